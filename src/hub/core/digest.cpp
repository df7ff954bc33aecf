/*
 * Hashes bytes in memory through OpenSSL's one-shot EVP call; the hex form encodes that same raw
 * digest, so the two agree.
 */
#include "hub/core/digest.h"

#include <openssl/evp.h>

#include "hub/core/encoding.h"

namespace tessary::core {

std::string sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::string sha256Hex(std::string_view bytes) { return hexEncode(sha256(bytes)); }

}  // namespace tessary::core
