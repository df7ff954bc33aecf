// Pictures that the phone sends: base64 text checked once for size and type
// and then kept as it came, so it reaches the asker unchanged as a data URL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/sys/result.h"

namespace tessary::phone {

inline constexpr size_t kMaxPictures = 8;
inline constexpr size_t kMaxPictureBytes = 4u << 20;

// "image/jpeg", "image/png" or "image/webp" by the bytes' signature; empty
// for anything else (GIF included).
std::string pictureType(std::string_view bytes);

// The sniffed type of a picture in standard base64: "a picture could not be
// read" (bad base64 or nothing), "a picture is too big", "not a picture".
[[nodiscard]] base::Result<std::string> checkPicture(std::string_view base64);

// "data:<mime>;base64,<data>".
std::string dataURL(std::string_view mime, std::string_view base64);

}  // namespace tessary::phone
