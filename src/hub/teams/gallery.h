// The Gallery client: files under the Gallery's base address, and the
// signed list that names every file the program trusts from it with its
// SHA-256. The list is verified against the key built into the program and
// kept for five minutes; one lock, held for the whole of gallerySignedList
// (fetch included), guards that cache. galleryGet takes no lock. Any thread
// may call both.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::teams {

inline constexpr size_t kGalleryListLimit = 4'194'304;
inline constexpr size_t kGalleryAppLimit = 8'388'608;
inline constexpr std::chrono::seconds kGalleryListKept{300};
inline constexpr std::string_view kGalleryKeyID = "vellumark-gallery-1";

// TESSARY_GALLERY_BASE (longer than 3, beginning "http") without trailing
// "/" and with one "/" added; else the maker's web app address. Read once.
const std::string& galleryBase();

// GET of the base followed by `path`, 30 s at most; a body over `limit` is
// cut there. Errors: "the Gallery did not answer", "the Gallery answered %s".
[[nodiscard]] base::Result<std::string> galleryGet(const std::string& path, size_t limit);

// Gallery path -> lower-case hex SHA-256, from a list that verified. Without
// `fresh` a list fetched less than 300 s ago is given again. Errors: the
// fetch's, "the Gallery's signed list is not readable", "the Gallery's
// signed list does not verify". A failure leaves the cache as it was.
using GalleryFiles = std::map<std::string, std::string>;
[[nodiscard]] base::Result<GalleryFiles> gallerySignedList(bool fresh);

// The verifying key: an uncompressed P-256 point, unpadded base64url. The
// build's own, else TESSARY_GALLERY_KEY of the environment; empty: the
// Gallery is not set up, and its list fails with kGalleryNotSetUp.
std::string galleryKey();
inline constexpr const char* kGalleryNotSetUp = "the Gallery is not set up in this build: it has no verifying key";

// "^[a-z0-9][a-z0-9-]{0,39}$".
bool galleryIDOK(std::string_view id);

// Whether `sha` (hex) is the signed list's digest of `path`: the cached
// list first, then once a fresh one. The error is the first list's when it
// cannot be had; a fresh list that cannot be had counts as a mismatch.
[[nodiscard]] base::Result<bool> gallerySigned(const std::string& path, const std::string& sha);

// One Gallery app as Vellumark signed it: its files (path -> text), its
// plugin.json and the hex digest of its app file.
struct GalleryApp {
  std::map<std::string, std::string> files;
  base::json plugin;
  std::string sha;
};
[[nodiscard]] base::Result<GalleryApp> signedGalleryApp(const std::string& id);

// A file text of a Gallery app: a data address decoded, anything else as
// it stands (also a data address whose base64 does not decode).
std::string galleryFileBytes(const std::string& text);

// The files a team version naming Gallery app `id` installs: the Gallery's
// own (without its setup.json), bounded by the signed manifest's
// permissions and hosts, and the version's own setup.json.
struct GalleryInstall {
  std::map<std::string, std::string> files;
  base::json plugin;
  std::string sha;
};
[[nodiscard]] base::Result<GalleryInstall> fromGallery(const std::string& id, int64_t min,
                                                       const std::map<std::string, std::string>& versionFiles,
                                                       const base::json& manifest);

// The Gallery apps that may be offered to a team: no Python, no internet,
// ids a team app may have. Each {id,name,icon,description,outcome,version}.
[[nodiscard]] base::Result<base::json> galleryChoices();

namespace detail {
// Forgets the cached list.
void forgetGalleryList();
}  // namespace detail

}  // namespace tessary::teams
