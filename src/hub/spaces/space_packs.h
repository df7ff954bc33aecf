// The Gallery's ready-made spaces ("packs"), passed to the desk page only
// when the list's SHA-256 is the one the Gallery's signed list gives, and
// the spaces as a backup carries them. The Gallery client belongs to the
// teams subsystem and reaches here through GalleryHooks; unset, the packs
// answer that the Gallery is not part of this build yet.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"

namespace tessary::spaces {

inline constexpr const char* kPacksPath = "gallery/spaces.json";
inline constexpr size_t kPacksLimit = 4'194'304;

struct GalleryHooks {
  // The file's bytes, cut at `limit`.
  std::function<base::Result<std::string>(const std::string& path, size_t limit)> get;
  // Gallery path -> hex SHA-256 of a verified list; `fresh` skips the cache.
  std::function<base::Result<std::map<std::string, std::string>>(bool fresh)> signedList;
};
void setGalleryHooks(GalleryHooks hooks);
const GalleryHooks& galleryHooks();

// The packs, a list of objects. Errors: the fetch's, the signed list's, "the
// Gallery's list of spaces is not as Vellumark signed it", "the Gallery's
// list of spaces is not readable".
[[nodiscard]] base::Result<base::json> signedSpacePacks();

// POST /api/apps/space_packs; the body is not read; always status 200.
base::Response spacePacksAPI(apphost::Desk& d, const base::Request& r);

}  // namespace tessary::spaces
