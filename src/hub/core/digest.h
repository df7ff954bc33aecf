// One-shot SHA-256, so callers need no OpenSSL header. Any thread may call.
#pragma once

#include <string>
#include <string_view>

namespace tessary::core {

// The 32 raw bytes of the digest.
std::string sha256(std::string_view bytes);

}  // namespace tessary::core
