/*
 * Encrypts and authenticates byte strings with AES-GCM through OpenSSL's EVP interface. The key is
 * loaded into one context for sealing and one for opening; each message restarts its context with
 * a nonce, then passes the extra data, the body and the tag, in that order. The free functions
 * build a cipher for a single message: one side puts the nonce in front of what seal appends, the
 * other cuts it off and hands the rest to open.
 */
#include "base/sys/gcm.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/text/format.h"

namespace tessary::base {
namespace {

const EVP_CIPHER* cipherFor(size_t keyBytes) {
  switch (keyBytes) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

// Reports the oldest error in this thread's OpenSSL queue and drops the rest, so that a later
// failure is not explained by a stale entry. With an empty queue only the name of the step is
// given.
Error sslFailure(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return Error(format("aes-gcm: %s failed", what));
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return Error(format("aes-gcm: %s: %s", what, buf));
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// The key is set once; each call only sets the nonce.
struct Aead::Ctx {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Ctx() {
    // Freeing a null context does nothing, so a Ctx of which only one half could be made is
    // cleaned up too.
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

Aead::Aead(std::unique_ptr<Ctx> ctx) : ctx_(std::move(ctx)) {}
Aead::~Aead() = default;
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;

Result<Aead> gcm(std::string_view key) {
  const EVP_CIPHER* cipher = cipherFor(key.size());
  if (!cipher) return fail(format("aes: invalid key size %d", key.size()));
  auto ctx = std::make_unique<Aead::Ctx>();
  ctx->enc = EVP_CIPHER_CTX_new();
  ctx->dec = EVP_CIPHER_CTX_new();
  if (!ctx->enc || !ctx->dec) return fail(sslFailure("context"));
  // Cipher and key go in here with no nonce yet; seal and open pass null for both and so keep the
  // key already set up.
  if (EVP_EncryptInit_ex(ctx->enc, cipher, nullptr, bytes(key), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx->dec, cipher, nullptr, bytes(key), nullptr) != 1) {
    return fail(sslFailure("key"));
  }
  return Aead(std::move(ctx));
}

Status Aead::seal(std::string_view nonce, std::string_view aad, std::string_view plain,
                  std::string& out) {
  if (nonce.size() != kGcmNonce) return fail("aes-gcm: the nonce must be 12 bytes");
  EVP_CIPHER_CTX* c = ctx_->enc;
  int n = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, bytes(nonce)) != 1) return fail(sslFailure("nonce"));
  if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return fail(sslFailure("data"));
  }
  size_t at = out.size();
  // With 12 bytes already in `out` and 5 of plaintext it grows to 33: ciphertext at 12 to 16, tag
  // at 17 to 32. A failure in the steps below cuts it back to 12. `plain` must not point into
  // `out`, as growing may move the buffer.
  out.resize(at + plain.size() + kGcmTag);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + at);
  // OpenSSL counts in int: big inputs go in pieces.
  constexpr size_t kStep = size_t{1} << 30;
  for (size_t done = 0; done < plain.size(); done += kStep) {
    size_t len = std::min(kStep, plain.size() - done);
    if (EVP_EncryptUpdate(c, dst + done, &n, bytes(plain) + done, static_cast<int>(len)) != 1) {
      out.resize(at);
      return fail(sslFailure("seal"));
    }
  }
  // GCM has no padding, so the final call writes no further bytes, but the tag can be read only
  // once it has run.
  if (EVP_EncryptFinal_ex(c, dst + plain.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTag), dst + plain.size()) != 1) {
    out.resize(at);
    return fail(sslFailure("seal"));
  }
  return {};
}

Result<std::string> Aead::open(std::string_view nonce, std::string_view aad, std::string_view sealed) {
  if (nonce.size() != kGcmNonce) return fail("aes-gcm: the nonce must be 12 bytes");
  if (sealed.size() < kGcmTag) return fail("message authentication failed");
  EVP_CIPHER_CTX* c = ctx_->dec;
  int n = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, bytes(nonce)) != 1) return fail(sslFailure("nonce"));
  if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return fail(sslFailure("data"));
  }
  // The reverse split: 21 sealed bytes give a body of 5 and a tag of 16. A lone tag gives an empty
  // body, and the loop below is skipped.
  std::string_view body = sealed.substr(0, sealed.size() - kGcmTag);
  std::string tag(sealed.substr(body.size()));
  std::string out(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  constexpr size_t kStep = size_t{1} << 30;
  for (size_t done = 0; done < body.size(); done += kStep) {
    size_t len = std::min(kStep, body.size() - done);
    if (EVP_DecryptUpdate(c, dst + done, &n, bytes(body) + done, static_cast<int>(len)) != 1) {
      return fail(sslFailure("open"));
    }
  }
  // The expected tag must be in place before the final call, which compares it; until then the
  // bytes in `out` are unverified.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTag), tag.data()) != 1) {
    return fail(sslFailure("open"));
  }
  if (EVP_DecryptFinal_ex(c, dst + body.size(), &n) != 1) {
    ERR_clear_error();
    // Bytes that failed their tag are nobody's plaintext: leave none behind.
    OPENSSL_cleanse(out.data(), out.size());
    return fail("message authentication failed");
  }
  return out;
}

Result<std::string> sealWithNonce(std::string_view key, std::string_view nonce, std::string_view aad,
                                  std::string_view plain) {
  Aead aead = TRY(gcm(key));
  std::string out;
  out.reserve(kGcmNonce + plain.size() + kGcmTag);
  out.append(nonce);
  TRY(aead.seal(nonce, aad, plain, out));
  return out;
}

Result<std::string> Seal(std::string_view key, std::string_view aad, std::string_view plain) {
  unsigned char nonce[kGcmNonce];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return fail(sslFailure("random source"));
  return sealWithNonce(key, std::string_view(reinterpret_cast<char*>(nonce), sizeof nonce), aad, plain);
}

Result<std::string> Open(std::string_view key, std::string_view aad, std::string_view envelope) {
  // Checked first because the substr past the nonce would throw on an envelope shorter than 12
  // bytes.
  if (envelope.size() < kEnvelopeMin) return fail("envelope too short");
  Aead aead = TRY(gcm(key));
  return aead.open(envelope.substr(0, kGcmNonce), aad, envelope.substr(kGcmNonce));
}

}  // namespace tessary::base
