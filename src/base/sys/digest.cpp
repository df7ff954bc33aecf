/*
 * Computes SHA-256 and SHA-1 through OpenSSL's EVP interface. Text in memory is hashed in one
 * call, while a file is fed in pieces to a Sha256 object, which owns its context from constructor
 * to destructor. The hex forms encode the raw digest bytes.
 */
#include "base/sys/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys/sys.h"
#include "base/text/encoding.h"

namespace tessary::base {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }

std::string Sha256::digest() {
  // Sized for the largest EVP digest; `n` receives the real length.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string Sha256::hexDigest() { return hexEncode(digest()); }

std::string sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::string sha256Hex(std::string_view bytes) { return hexEncode(sha256(bytes)); }

std::string sha1Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha1(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

Result<std::string> sha256File(const std::string& path) {
  int fd = TRY(sys::open(path, O_RDONLY | O_CLOEXEC));
  sys::FdCloser closer(fd);
  Sha256 sha;
  // 256 KiB, kept off the stack; each thread has its own, so concurrent calls don't mix bytes.
  static thread_local char buf[1 << 18];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it returned data, so it is tried again.
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read", path, errno));
    }
    if (n == 0) break;
    sha.update(std::string_view(buf, static_cast<size_t>(n)));
  }
  return sha.hexDigest();
}

}  // namespace tessary::base
