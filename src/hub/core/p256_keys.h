// P-256 keys from their raw forms: the 65-byte uncompressed point and the
// 32-byte private scalar, as the relay mailbox formats carry them. Part of
// the crypto module (crypto.cpp); pure, any thread.
#pragma once

#include <string_view>

#include "base/sys/result.h"
#include "hub/core/crypto.h"

namespace tessary::core {

// The key of a 65-byte uncompressed point (0x04, x, y) that lies on P-256;
// "not a P-256 point" otherwise.
[[nodiscard]] base::Result<JWK> jwkFromPoint(std::string_view point65);
// The key pair of a 32-byte private scalar (1 to n-1), its public point
// computed; "not a P-256 private key" otherwise.
[[nodiscard]] base::Result<JWK> jwkFromScalar(std::string_view scalar32);

}  // namespace tessary::core
