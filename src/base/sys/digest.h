// SHA-256 (and SHA-1 for short names) over OpenSSL, the one digest helper, so callers need no OpenSSL
// header: whole texts, files and streams fed piece by piece. The functions
// are pure; each Sha256 object is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "base/sys/result.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace tessary::base {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The 32 raw bytes; the object is spent afterwards.
  std::string digest();
  // 64 lower-case hex digits; the object is spent afterwards.
  std::string hexDigest();

 private:
  ::evp_md_ctx_st* ctx_;
};

// The 32 raw bytes of the digest.
std::string sha256(std::string_view bytes);
// 64 lower-case hex digits.
std::string sha256Hex(std::string_view bytes);
// SHA-1 in 40 lower-case hex digits, for short content names only.
std::string sha1Hex(std::string_view bytes);
// The file's digest, read in pieces.
[[nodiscard]] Result<std::string> sha256File(const std::string& path);

}  // namespace tessary::base
