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

// The verifying key: an uncompressed P-256 point, unpadded base64url.
std::string_view galleryKey();

namespace detail {
// Forgets the cached list.
void forgetGalleryList();
}  // namespace detail

}  // namespace tessary::teams
