/*
 * Seals messages, content keys and bundles, and signs bytes, using OpenSSL and the base AES-GCM
 * helper. Keys are held as JWK texts and become OpenSSL keys just before use, with peer points
 * tested against the curve. Sealing joins a one-time key with the recipient's by ECDH, runs the
 * secret through HKDF and encrypts; opening repeats the derivation from the one-time public key in
 * the box, so both sides must supply the same label and associated data. Canonical JSON gives
 * equal records equal bytes. OpenSSL failures are reported through sslError, which empties the
 * thread's error queue.
 */
#include "hub/core/crypto.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include "base/sys/digest.h"
#include "base/sys/gcm.h"
#include "base/text/encoding.h"
#include "base/text/json.h"
#include "base/text/utf8.h"
#include "hub/core/identity.h"
#include "hub/core/p256_keys.h"
#include "hub/core/ssl_owned.h"

namespace tessary::core {
namespace {

using base::fail;
using base::json;
using base::ordered_json;

using Pkey = std::unique_ptr<EVP_PKEY, SslFree<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, SslFree<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, SslFree<EVP_MD_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, SslFree<BN_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, SslFree<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, SslFree<OSSL_PARAM_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, SslFree<ECDSA_SIG_free>>;
using Kdf = std::unique_ptr<EVP_KDF, SslFree<EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, SslFree<EVP_KDF_CTX_free>>;

// decodeBox refuses any other length, so a change here makes boxes sealed earlier unreadable.
constexpr size_t kNonceBytes = 12;
// OpenSSL's name for the curve that a JWK calls "P-256".
constexpr char kGroup[] = "prime256v1";

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

[[nodiscard]] base::Result<std::string> secureBytes(size_t n) {
  std::string out(n, '\0');
  // Only 1 means success; RAND_bytes reports failure as 0 or -1, so a plain truth test would let
  // -1 through.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return fail(sslError("secure random source"));
  }
  return out;
}

// An unsigned big-endian number as exactly 32 bytes.
std::string fixed32(const BIGNUM* n) {
  // The padded form matters: about one number in 256 has a zero first byte, which the plain
  // conversion drops, and the 31 bytes left would be refused by point() or privateScalar().
  std::string out(32, '\0');
  BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

// Builds a P-256 key from OpenSSL parameters: `pub` (an uncompressed point,
// may be empty) and `priv` (32 bytes, may be empty).
[[nodiscard]] base::Result<Pkey> keyFromData(std::string_view pub, std::string_view priv) {
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) return fail(sslError("P-256 key"));
  // Declared out here because the builder only refers to the number until OSSL_PARAM_BLD_to_param
  // copies it. Freed at the end of the `if` below, it would be gone too early; the bytes of `pub`
  // must last as long.
  Bn d;
  if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0)) {
    return fail(sslError("P-256 key"));
  }
  if (!pub.empty() &&
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size())) {
    return fail(sslError("P-256 key"));
  }
  if (!priv.empty()) {
    d.reset(BN_bin2bn(bytesOf(priv), static_cast<int>(priv.size()), nullptr));
    if (!d || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get())) {
      return fail(sslError("P-256 key"));
    }
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return fail(sslError("P-256 key"));
  EVP_PKEY* raw = nullptr;
  // The selection names exactly the parts supplied: the public key alone, the curve with d alone,
  // or both halves. The callers here always pass at least one of them.
  int selection = priv.empty() ? EVP_PKEY_PUBLIC_KEY : pub.empty() ? EVP_PKEY_KEY_PARAMETERS | OSSL_KEYMGMT_SELECT_PRIVATE_KEY
                                                                   : EVP_PKEY_KEYPAIR;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) <= 0) {
    return fail(sslError("P-256 key"));
  }
  return Pkey(raw);
}

// The public key of the point, after OpenSSL's own test that it lies on the curve.
[[nodiscard]] base::Result<Pkey> publicKey(const JWK& key) {
  // point() tests only the form: key type, curve name and two 32-byte coordinates. Whether they
  // satisfy the curve's equation is decided by the check further down.
  std::string pt = TRY(point(key));
  Pkey pkey = TRY(keyFromData(pt, ""));
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return fail(sslError("P-256 public key"));
  return pkey;
}

[[nodiscard]] base::Result<std::string> privateScalar(const JWK& key) {
  auto d = unb64url(key.D);
  // A scalar whose leading zero bytes were dropped is refused, not padded.
  if (!d || d->size() != 32) return fail("bad private key");
  return *d;
}

// The ECDH private key: d alone.
[[nodiscard]] base::Result<Pkey> ecdhPrivate(const JWK& key) {
  // X and Y of `key` are not read, so a mismatch between them and D goes unnoticed here.
  std::string d = TRY(privateScalar(key));
  Pkey pkey = TRY(keyFromData("", d));
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  // For a key with d alone this tests the range: d must be at least 1 and below the order of the
  // curve.
  if (!check || EVP_PKEY_private_check(check.get()) != 1) return fail(sslError("P-256 private key"));
  return pkey;
}

// The ECDSA private key: the point and d (that they belong together is not tested).
[[nodiscard]] base::Result<Pkey> ecdsaPrivate(const JWK& key) {
  // Run for its checks alone; the key it builds is dropped, and the signing key is built again
  // below with d added.
  TRY(publicKey(key));
  std::string d = TRY(privateScalar(key));
  return keyFromData(TRY(point(key)), d);
}

[[nodiscard]] base::Result<JWK> newKey() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return fail(sslError("P-256 key generation"));
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  BIGNUM* d = nullptr;
  bool ok = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
            EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1 &&
            EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1;
  // Ownership is taken before `ok` is tested: when a later fetch fails, the numbers already
  // fetched are still freed, and the others are null, which BN_free accepts.
  Bn xs(x), ys(y), ds(d);
  if (!ok) return fail(sslError("P-256 key generation"));
  JWK out;
  out.X = base::base64URLEncode(fixed32(x));
  out.Y = base::base64URLEncode(fixed32(y));
  std::string scalar = fixed32(d);
  out.D = base::base64URLEncode(scalar);
  // Wipes the raw copy; out.D still carries the scalar as text for the caller.
  OPENSSL_cleanse(scalar.data(), scalar.size());
  return out;
}

// The iv and ct of a sealed value or bundle, or none when either is bad.
bool decodeBox(std::string_view iv, std::string_view ct, std::string& ivBytes, std::string& ctBytes) {
  auto i = unb64url(iv);
  auto c = unb64url(ct);
  // The outputs are written only when both parts decode and the iv has 12 bytes. The length of ct
  // is not tested here but left to the cipher.
  if (!i || i->size() != kNonceBytes || !c) return false;
  ivBytes = std::move(*i);
  ctBytes = std::move(*c);
  return true;
}

// The AES key of a sealed box, from the two keys' shared secret.
[[nodiscard]] base::Result<std::string> boxKey(const JWK& own, const JWK& peer, std::string_view label,
                                               std::string_view info) {
  // ECDH gives both sides the same secret: the sealer passes the one-time key as `own` and the
  // recipient as `peer`, the opener passes its own key and the one-time public key. `own` must
  // therefore carry D.
  std::string secret = TRY(ecdhSecret(own, peer));
  // The result is held, not unwrapped with TRY, so that the secret is wiped on failure as well.
  // The label serves as HKDF's salt, and 32 bytes make an AES-256 key.
  auto key = hkdfSHA256(secret, label, info, 32);
  OPENSSL_cleanse(secret.data(), secret.size());
  return key;
}

// Canonical JSON, written into one buffer. `numbersAsText`: the value was
// read from JSON text, so only integers that read as int64 are whole.
[[nodiscard]] base::Status canon(const json& v, bool numbersAsText, std::string& out) {
  // Writes straight into `out`, so after an error it holds a partial text; the public functions
  // that call this return the error and drop the buffer.
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out += "null";
      return {};
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return {};
    case json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      // 9223372036854775807 passes and the next number is refused, so each integer written fits an
      // int64.
      if (u > static_cast<uint64_t>(INT64_MAX)) return fail("only whole numbers");
      out += std::to_string(u);
      return {};
    }
    case json::value_t::number_float: {
      // Read from text, a float is "1.5", "1e3" or beyond 64 bits: refused.
      double d = v.get<double>();
      // A double built in memory passes when it is whole and within 2^53 either way, beyond which
      // doubles no longer hold every whole number: 3.0 is written as 3, and 2.5 is refused.
      if (numbersAsText || !std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9007199254740992.0) {
        return fail("only whole numbers");
      }
      out += std::to_string(static_cast<int64_t>(d));
      return {};
    }
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (!base::utf8::valid(s)) return fail("not UTF-8");
      out += '"';
      // Unsigned on purpose: as a signed char, the bytes of a multi-byte character would be
      // negative, fall below 0x20 and be escaped as control characters. This way they are copied
      // unchanged.
      for (unsigned char c : s) {
        switch (c) {
          case '\b': out += "\\b"; break;
          case '\t': out += "\\t"; break;
          case '\n': out += "\\n"; break;
          case '\f': out += "\\f"; break;
          case '\r': out += "\\r"; break;
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          default:
            if (c < 0x20) {
              static const char kHex[] = "0123456789abcdef";
              out += "\\u00";
              // The high half of the byte, then the low half: 0x1f gives the digits 1 and f after
              // the two zeros.
              out += kHex[c >> 4];
              out += kHex[c & 15];
            } else {
              out += static_cast<char>(c);
            }
        }
      }
      out += '"';
      return {};
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        TRY(canon(e, numbersAsText, out));
      }
      out += ']';
      return {};
    }
    case json::value_t::object: {
      // nlohmann's objects keep their keys in byte order already.
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        // The key goes through the string case, so it gets the same escapes and the same UTF-8
        // test as a value.
        TRY(canon(json(k), numbersAsText, out));
        out += ':';
        TRY(canon(e, numbersAsText, out));
      }
      out += '}';
      return {};
    }
    case json::value_t::binary:
      break;
  }
  return fail("only JSON values");
}

}  // namespace

base::Error sslError(std::string_view what) {
  std::string m(what);
  // Takes the newest entry of the queue; with an empty queue the message is just `what`. The queue
  // is cleared afterwards so that an old entry does not turn up in the text of a later, unrelated
  // failure.
  if (unsigned long e = ERR_peek_last_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    m += ": ";
    m += buf;
  }
  ERR_clear_error();
  return base::Error(std::move(m));
}

namespace detail {
// One code point each: animals, plants, food and things that read apart at
// a glance.
const char* const kVerifyEmoji[64] = {
    "🐶", "🐱", "🐭", "🐹", "🐰", "🦊", "🐻", "🐼",  //
    "🐨", "🐯", "🦁", "🐮", "🐷", "🐸", "🐵", "🐔",  //
    "🐧", "🐦", "🐤", "🦆", "🦉", "🐴", "🦄", "🐝",  //
    "🐛", "🦋", "🐌", "🐞", "🐢", "🐍", "🐙", "🦀",  //
    "🐠", "🐬", "🐳", "🦈", "🐊", "🐘", "🦒", "🐪",  //
    "🌵", "🌲", "🌻", "🍄", "🌙", "🌈", "🔥", "🍎",  //
    "🍌", "🍇", "🍓", "🍒", "🍍", "🥕", "🌽", "🍕",  //
    "🍩", "🎂", "🎈", "🎁", "🔑", "🔔", "🚀", "🚲",  //
};
}  // namespace detail

base::Result<std::string> scryptKey(std::string_view password, std::string_view salt, uint64_t N,
                                    uint32_t r, uint32_t p, size_t length) {
  std::string out(length, '\0');
  // 128 * N * r bytes of work memory, and a little more for the rest.
  uint64_t maxMem = 128 * N * r * p + (1u << 20);
  // OpenSSL refuses to run when the work memory would exceed the limit, so the limit grows with
  // the parameters: N = 32768, r = 8, p = 1 gives 33,554,432 + 1,048,576 = 34,603,008 bytes. N
  // must be a power of two above 1, or the call fails.
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), N, r, p, maxMem, reinterpret_cast<unsigned char*>(out.data()),
                     out.size()) != 1) {
    return fail(sslError("scrypt"));
  }
  return out;
}

base::Result<std::string> hkdfSHA256(std::string_view ikm, std::string_view salt,
                                     std::string_view info, size_t length) {
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return fail(sslError("HKDF"));
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return fail(sslError("HKDF"));
  // A writable array because the parameter constructor takes a non-const pointer; the length 0
  // given with it makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  // OpenSSL takes the octet strings as non-const; it only reads them.
  auto octets = [](const char* name, std::string_view s) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<char*>(s.data()), s.size());
  };
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_KEY, ikm),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  std::string out(length, '\0');
  // No mode is set, so OpenSSL does both steps, extract and expand. With SHA-256 it yields at most
  // 255 * 32 = 8160 bytes and fails beyond that.
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1) {
    return fail(sslError("HKDF"));
  }
  return out;
}

// GCM must not see the same iv twice under one key, and nothing here tests that. sealTo and
// encryptBundle draw a random iv for each call; a new caller has to do the same.
base::Result<std::string> aesGCMSeal(std::string_view key, std::string_view iv, std::string_view aad,
                                     std::string_view plain) {
  base::Aead aead = TRY(base::gcm(key));
  std::string out;
  TRY(aead.seal(iv, aad, plain, out));
  return out;
}

base::Result<std::string> aesGCMOpen(std::string_view key, std::string_view iv, std::string_view aad,
                                     std::string_view sealed) {
  base::Aead aead = TRY(base::gcm(key));
  return aead.open(iv, aad, sealed);
}

ordered_json JWK::toJSON() const {
  ordered_json o = {{"kty", Kty}, {"crv", Crv}, {"x", X}, {"y", Y}};
  // D is written whenever it is set, so a key meant for others has to go through Public() first,
  // as Sealed::toJSON does.
  if (!D.empty()) o["d"] = D;
  return o;
}

base::Result<JWK> jwkFromJSON(const json& object) {
  if (!object.is_object()) return fail("no key");
  // Starts with each member empty, not with JWK's own defaults, so that an object without "kty" or
  // "crv" is refused by point() and does not pass as a P-256 key.
  JWK k{"", "", "", "", ""};
  struct Field {
    const char* key;
    std::string JWK::*field;
  };
  for (Field f : {Field{"kty", &JWK::Kty}, Field{"crv", &JWK::Crv}, Field{"x", &JWK::X},
                  Field{"y", &JWK::Y}, Field{"d", &JWK::D}}) {
    const json* v = base::memberFold(object, f.key);
    // A null member counts as missing and stays empty; what may be empty is for the later checks
    // to decide.
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return fail(std::string("key member ") + f.key + " is not a text");
    k.*f.field = v->get<std::string>();
  }
  return k;
}

base::Result<std::string> point(const JWK& key) {
  if (key.Kty != "EC" || key.Crv != "P-256") return fail("not a P-256 key");
  auto x = unb64url(key.X);
  if (!x || x->size() != 32) return fail("bad key x");
  auto y = unb64url(key.Y);
  if (!y || y->size() != 32) return fail("bad key y");
  // The byte 4 marks an uncompressed point, so the result is 1 + 32 + 32 = 65 bytes, the layout
  // jwkFromPoint takes apart again.
  return "\x04" + *x + *y;
}

base::Result<JWK> parseJWK(const json& value) {
  JWK k;
  if (value.is_object()) {
    k = TRY(jwkFromJSON(value));
  } else if (value.is_string()) {
    // The key may also arrive as JSON text inside a JSON string; it is parsed once more and then
    // treated like an object.
    json parsed = TRY(base::parseJSON(value.get<std::string>()));
    k = TRY(jwkFromJSON(parsed));
  } else {
    return fail("no key");
  }
  // Run for its checks only. Membership of the curve is not tested here; publicKey does that when
  // the key is put to use.
  TRY(point(k));
  return k.Public();
}

base::Status ecdhPublic(const JWK& key) {
  // Succeeds when an OpenSSL key can be built from the point and passes the curve test; the key
  // itself is dropped.
  TRY(publicKey(key));
  return {};
}

base::Result<JWK> jwkFromPoint(std::string_view pt) {
  if (pt.size() != 65 || pt[0] != '\x04') return fail("not a P-256 point");
  JWK k;
  k.X = base::base64URLEncode(pt.substr(1, 32));
  // Y starts at 33, after the marker byte and the 32 bytes of X.
  k.Y = base::base64URLEncode(pt.substr(33, 32));
  if (!publicKey(k)) {
    ERR_clear_error();
    return fail("not a P-256 point");
  }
  return k;
}

base::Result<JWK> jwkFromScalar(std::string_view scalar) {
  if (scalar.size() != 32) return fail("not a P-256 private key");
  using Group = std::unique_ptr<EC_GROUP, SslFree<EC_GROUP_free>>;
  using Point = std::unique_ptr<EC_POINT, SslFree<EC_POINT_free>>;
  using BnCtx = std::unique_ptr<BN_CTX, SslFree<BN_CTX_free>>;
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnCtx ctx(BN_CTX_new());
  Bn d(BN_bin2bn(bytesOf(scalar), 32, nullptr));
  if (!group || !ctx || !d) return fail(sslError("P-256 key"));
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // A private key lies between 1 and the order minus 1. Zero would give the point at infinity,
  // which has no coordinates to store.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), order) >= 0) return fail("not a P-256 private key");
  Point pub(EC_POINT_new(group.get()));
  std::string out(65, '\0');
  // With the two middle arguments null, EC_POINT_mul multiplies the curve's generator by d, which
  // is the public point belonging to d.
  if (!pub || EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED,
                         reinterpret_cast<unsigned char*>(out.data()), out.size(), ctx.get()) != 65) {
    return fail(sslError("P-256 key"));
  }
  JWK k;
  k.X = base::base64URLEncode(std::string_view(out).substr(1, 32));
  k.Y = base::base64URLEncode(std::string_view(out).substr(33, 32));
  k.D = base::base64URLEncode(scalar);
  return k;
}

// Both give the same kind of P-256 key, and the JWK does not record the purpose, so the caller
// must keep the two apart.
base::Result<JWK> newECDHKey() { return newKey(); }
base::Result<JWK> newSigningKey() { return newKey(); }

base::Result<std::string> ecdhSecret(const JWK& own, const JWK& peer) {
  Pkey mine = TRY(ecdhPrivate(own));
  Pkey theirs = TRY(publicKey(peer));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0) {
    return fail(sslError("ECDH"));
  }
  std::string out(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) <= 0) {
    return fail(sslError("ECDH"));
  }
  out.resize(len);
  // This is the raw shared coordinate, not yet a key; boxKey runs it through HKDF before AES uses
  // it.
  return out;
}

ordered_json Sealed::toJSON() const { return {{"epk", EPK.Public().toJSON()}, {"iv", IV}, {"ct", CT}}; }

base::Result<Sealed> sealedFromJSON(const json& object) {
  if (!object.is_object()) return fail("bad envelope");
  const json* epk = base::memberFold(object, "epk");
  const json* iv = base::memberFold(object, "iv");
  const json* ct = base::memberFold(object, "ct");
  if (!epk || !iv || !ct || !iv->is_string() || !ct->is_string()) return fail("bad envelope");
  auto key = jwkFromJSON(*epk);
  if (!key) return fail("bad envelope");
  // iv and ct stay encoded, and the one-time key is not yet tested against the curve: a bad one is
  // accepted here and refused when the box is opened.
  return Sealed{key->Public(), iv->get<std::string>(), ct->get<std::string>()};
}

namespace detail {
base::Result<Sealed> sealWith(std::string_view label, std::string_view aad, std::string_view message,
                              const JWK& recipient, const JWK& oneTime, std::string_view nonce) {
  // `aad` is used twice, as HKDF's info and as the cipher's associated data. The caller supplies
  // one-time key and nonce, so equal arguments give an equal box; sealTo is the way in that draws
  // both afresh.
  std::string key = TRY(boxKey(oneTime, recipient, label, aad));
  std::string ct = TRY(aesGCMSeal(key, nonce, aad, message));
  OPENSSL_cleanse(key.data(), key.size());
  return Sealed{oneTime.Public(), base::base64URLEncode(nonce), base::base64URLEncode(ct)};
}
}  // namespace detail

base::Result<Sealed> sealTo(std::string_view label, std::string_view aad, std::string_view message,
                            const JWK& recipient) {
  // Tested first, so a bad recipient fails before a key or nonce is generated.
  TRY(publicKey(recipient));
  JWK oneTime = TRY(newKey());
  std::string nonce = TRY(secureBytes(kNonceBytes));
  return detail::sealWith(label, aad, message, recipient, oneTime, nonce);
}

base::Result<std::string> openSealed(std::string_view label, std::string_view aad, const JWK& own,
                                     const Sealed& sealed) {
  std::string key = TRY(boxKey(own, sealed.EPK, label, aad));
  std::string iv, ct;
  if (!decodeBox(sealed.IV, sealed.CT, iv, ct)) return fail("bad envelope");
  auto plain = aesGCMOpen(key, iv, aad, ct);
  OPENSSL_cleanse(key.data(), key.size());
  // The cipher's check fails in the same way for a wrong key, a different label or `aad`, and
  // altered bytes, so one message has to cover them all.
  if (!plain) return fail("the sealed message does not open here (another app, call or caller, or changed)");
  return plain;
}

// Team "t1", app "notes", version 3 and member "m7" give the label followed by |t1|notes|3|m7;
// without a member the text ends after the 3. Sealing and opening each rebuild this text, so a
// change to its form makes existing keys and bundles unreadable.
std::string depotAAD(std::string_view team, std::string_view app, int64_t version, std::string_view member) {
  std::string out(kDepotLabel);
  out += '|';
  out += team;
  out += '|';
  out += app;
  out += '|';
  out += std::to_string(version);
  if (!member.empty()) {
    out += '|';
    out += member;
  }
  return out;
}

base::Result<Sealed> sealKey(std::string_view team, std::string_view app, int64_t version,
                             std::string_view member, const JWK& memberECDH, std::string_view contentKey) {
  // The length of the content key is not tested here, but unsealKey accepts only 32 bytes.
  return sealTo(kDepotLabel, depotAAD(team, app, version, member), contentKey, memberECDH);
}

base::Result<std::string> unsealKey(std::string_view team, std::string_view app, int64_t version,
                                    std::string_view member, const JWK& ownECDH, const Sealed& sealed) {
  std::string aad = depotAAD(team, app, version, member);
  // The same steps as openSealed with the depot label, so the two must stay in step with sealTo.
  std::string key = TRY(boxKey(ownECDH, sealed.EPK, kDepotLabel, aad));
  std::string iv, ct;
  if (!decodeBox(sealed.IV, sealed.CT, iv, ct)) return fail("bad sealed key");
  auto plain = aesGCMOpen(key, iv, aad, ct);
  OPENSSL_cleanse(key.data(), key.size());
  // A box that opens to anything but 32 bytes is refused too, since it cannot be a content key.
  if (!plain || plain->size() != 32) {
    return fail("this computer's sealed key does not open (it was not sealed to this device)");
  }
  return plain;
}

base::Result<Bundle> encryptBundle(std::string_view team, std::string_view app, int64_t version,
                                   std::string_view contentKey, std::string_view packed) {
  std::string nonce = TRY(secureBytes(kNonceBytes));
  // The associated data names no member, so one encrypted bundle serves several members, each
  // given the same content key through sealKey.
  std::string ct = TRY(aesGCMSeal(contentKey, nonce, depotAAD(team, app, version, ""), packed));
  return Bundle{base::base64URLEncode(nonce), base::base64URLEncode(ct)};
}

base::Result<std::string> decryptBundle(std::string_view team, std::string_view app, int64_t version,
                                        std::string_view contentKey, std::string_view iv,
                                        std::string_view ct) {
  std::string ivBytes, ctBytes;
  if (!decodeBox(iv, ct, ivBytes, ctBytes)) return fail("bad bundle");
  // A key AES refuses is the cipher's own error, as for encryptBundle.
  TRY(base::gcm(contentKey));
  // Team, app and version are rebuilt from the arguments, so the bundle of version 3 does not open
  // when version 4 is asked for.
  auto plain = aesGCMOpen(contentKey, ivBytes, depotAAD(team, app, version, ""), ctBytes);
  if (!plain) return fail("the bundle does not decrypt: it was changed, or it is not this app's version");
  return plain;
}

base::Result<std::string> canonicalJSON(const json& value) {
  std::string out;
  // The value comes from memory, so whole doubles are accepted: 1.0 is written as 1.
  TRY(canon(value, false, out));
  return out;
}

base::Result<std::string> canonicalJSON(const ordered_json& record) {
  // Our encoder refuses only numbers that are not finite.
  auto text = base::encodeJSON(record);
  if (!text) return fail("only whole numbers");
  // Going through text gives up the record's own key order; the parsed object is sorted, so two
  // records that differ only in order give the same bytes.
  return canonicalJSONText(*text);
}

base::Result<std::string> canonicalJSONText(std::string_view text) {
  if (!base::utf8::valid(text)) return fail("not UTF-8");
  json v = TRY(base::parseJSON(text));
  std::string out;
  // The strict number rule applies: 1 passes, while 1.0 and 1e3 are refused although they are
  // whole.
  TRY(canon(v, true, out));
  return out;
}

base::Result<std::string> signManifest(std::string_view bytes, const JWK& signing) {
  Pkey key = TRY(ecdsaPrivate(signing));
  MdCtx md(EVP_MD_CTX_new());
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, bytesOf(bytes), bytes.size()) != 1) {
    return fail(sslError("ECDSA"));
  }
  // The first call gave only the largest possible size; the second sets `len` to the bytes really
  // written, and the decoder below reads just those.
  std::vector<unsigned char> der(len);
  if (EVP_DigestSign(md.get(), der.data(), &len, bytesOf(bytes), bytes.size()) != 1) {
    return fail(sslError("ECDSA"));
  }
  const unsigned char* p = der.data();
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return fail(sslError("ECDSA"));
  // DER varies in length, so r and s are taken out and padded to 32 bytes each: the signature is
  // always 64 bytes, the form verifyManifest expects.
  return base::base64URLEncode(fixed32(ECDSA_SIG_get0_r(sig.get())) + fixed32(ECDSA_SIG_get0_s(sig.get())));
}

bool verifyManifest(std::string_view bytes, std::string_view signature, const JWK& signer) {
  auto key = publicKey(signer);
  // Bad keys, malformed signatures and OpenSSL errors all end as false, so a caller cannot tell
  // them from a signature that does not match.
  if (!key) return false;
  auto raw = unb64url(signature);
  if (!raw || raw->size() != 64) return false;
  EcdsaSig sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytesOf(*raw), 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytesOf(*raw) + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. On this path they still belong to
  // this function and are freed by hand; either may be null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ERR_clear_error();
    return false;
  }
  unsigned char* der = nullptr;
  // With `der` null, OpenSSL allocates the buffer itself, so it has to be released with
  // OPENSSL_free.
  int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLen <= 0) {
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwned(der, [](unsigned char* p) { OPENSSL_free(p); });
  MdCtx md(EVP_MD_CTX_new());
  bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key->get()) == 1 &&
            EVP_DigestVerify(md.get(), der, static_cast<size_t>(derLen), bytesOf(bytes), bytes.size()) == 1;
  // A failed verification can leave entries in the error queue; they are cleared so that a later
  // sslError does not report them.
  ERR_clear_error();
  return ok;
}

std::string verifyEmoji(std::string_view team, std::string_view member, const JWK& ecdhPublic) {
  std::string text(kVerifyPrefix);
  text += team;
  text += '|';
  text += member;
  // Written by hand with the keys in sorted order and without d. Both devices hash this text, so a
  // single different byte would show them different emoji.
  text += "|{\"crv\":" + base::jsonString(ecdhPublic.Crv) + ",\"kty\":" + base::jsonString(ecdhPublic.Kty) +
          ",\"x\":" + base::jsonString(ecdhPublic.X) + ",\"y\":" + base::jsonString(ecdhPublic.Y) + "}";
  std::string sum = base::sha256(text);
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += ' ';
    // The low six bits pick one of the 64 entries: 0xc5 & 0x3f is 5, the fox. Four picks carry 24
    // bits of the hash, about 16.8 million combinations.
    out += detail::kVerifyEmoji[static_cast<unsigned char>(sum[i]) & 0x3f];
  }
  return out;
}

std::string randomHex(size_t n) { return base::randHex(n); }
std::string randomToken() { return base::randURL(32); }

}  // namespace tessary::core
