// Digests of bytes in memory. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace tessary::core {

// The SHA-256 digest of the bytes as 64 lower-case hex digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace tessary::core
