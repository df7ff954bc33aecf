// Base64, URL-safe base64, hex, base32, and identifiers from the secure random source.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::base {

std::string base64Encode(std::string_view bytes);
// URL-safe alphabet ("-", "_"), no "=" padding.
std::string base64URLEncode(std::string_view bytes);
// Either alphabet, padding optional; nothing on a bad digit.
std::optional<std::string> base64Decode(std::string_view text);
std::string hexEncode(std::string_view bytes);
// RFC 4648 base32, lower case, no padding.
std::string base32Lower(std::string_view bytes);

// n bytes from the secure random source.
std::string randomBytes(size_t n);
// n random bytes as 2n lower-case hex digits.
std::string randHex(size_t n);
// n random bytes as unpadded URL-safe base64 (ceil(8n/6) characters).
std::string randURL(size_t n);

}  // namespace tessary::base
