// AES-GCM over OpenSSL and the sealed envelope built on it: a 12-byte nonce,
// the ciphertext and its 16-byte tag, bound to a caller-given string. The
// key's length picks AES-128, -192 or -256. An Aead is used by one thread at
// a time; the free functions may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/sys/result.h"

namespace tessary::base {

inline constexpr size_t kGcmNonce = 12;
inline constexpr size_t kGcmTag = 16;
// The shortest envelope: nonce and tag around an empty plaintext.
inline constexpr size_t kEnvelopeMin = kGcmNonce + kGcmTag;

class Aead {
 public:
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;

  // Appends the ciphertext and tag of `plain` under `nonce` (12 bytes) to
  // `out`.
  [[nodiscard]] Status seal(std::string_view nonce, std::string_view aad, std::string_view plain,
                            std::string& out);
  // The plaintext of ciphertext-and-tag `sealed`; "message authentication
  // failed" when the key, nonce, data or bytes differ.
  [[nodiscard]] Result<std::string> open(std::string_view nonce, std::string_view aad,
                                         std::string_view sealed);

 private:
  friend Result<Aead> gcm(std::string_view key);
  struct Ctx;
  explicit Aead(std::unique_ptr<Ctx> ctx);
  std::unique_ptr<Ctx> ctx_;
};

// The cipher for a 16-, 24- or 32-byte key; any other length gives
// "aes: invalid key size <n>".
[[nodiscard]] Result<Aead> gcm(std::string_view key);

// A fresh random nonce, then the sealed plaintext.
[[nodiscard]] Result<std::string> Seal(std::string_view key, std::string_view aad,
                                       std::string_view plain);
// The same with the nonce given (12 bytes): for fixed vectors only.
[[nodiscard]] Result<std::string> sealWithNonce(std::string_view key, std::string_view nonce,
                                                std::string_view aad, std::string_view plain);
// "envelope too short" below 28 bytes, else the cipher's error or the
// plaintext.
[[nodiscard]] Result<std::string> Open(std::string_view key, std::string_view aad,
                                       std::string_view envelope);

}  // namespace tessary::base
