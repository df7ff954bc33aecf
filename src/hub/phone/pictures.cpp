#include "hub/phone/pictures.h"

#include "base/text/encoding.h"

namespace tessary::phone {

std::string pictureType(std::string_view b) {
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.size() >= 14 && b.substr(0, 4) == "RIFF" && b.substr(8, 6) == "WEBPVP") return "image/webp";
  return "";
}

base::Result<std::string> checkPicture(std::string_view base64) {
  // The decoded size is known before decoding: refuse a huge text early.
  if (base64.size() / 4 * 3 > kMaxPictureBytes + 3) return base::fail("a picture is too big");
  // Standard alphabet only: the text goes into a data URL as it is.
  if (base64.find_first_of("-_") != std::string_view::npos) return base::fail("a picture could not be read");
  auto bytes = base::base64Decode(base64);
  if (!bytes || bytes->empty()) return base::fail("a picture could not be read");
  if (bytes->size() > kMaxPictureBytes) return base::fail("a picture is too big");
  std::string type = pictureType(*bytes);
  if (type.empty()) return base::fail("not a picture");
  return type;
}

std::string dataURL(std::string_view mime, std::string_view base64) {
  std::string out = "data:";
  out.append(mime).append(";base64,").append(base64);
  return out;
}

}  // namespace tessary::phone
