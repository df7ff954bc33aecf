// One-shot SHA-256 of bytes in memory, so callers need no OpenSSL header.
// Pure functions; any thread may call.
#pragma once

#include <string>
#include <string_view>

namespace tessary::core {

// The 32 raw bytes of the digest.
std::string sha256(std::string_view bytes);
// The digest as 64 lower-case hex digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace tessary::core
