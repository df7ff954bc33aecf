// The one crypto module, over OpenSSL 3: HKDF-SHA256, AES-256-GCM, P-256
// keys in JSON Web Key form, ECDH and ECDSA, the sealed box a team device
// opens with its key, the grants and encryption of team app versions,
// canonical JSON for what is signed, and the verification emoji. Every
// function is a pure computation on its arguments (the secure random source
// aside), keeps no state and may run on any thread at the same time.
//
// What other devices compute from the same inputs must match byte for
// byte: the labels, encodings and the emoji table are shared with them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/sys/result.h"

namespace tessary::core {

// The labels a key or ciphertext is bound to (HKDF salts and prefixes).
inline constexpr std::string_view kDepotLabel = "tessary-team-depot-v1";
inline constexpr std::string_view kTeamDataLabel = "tessary-team-v1";
inline constexpr std::string_view kTeamRPCLabel = "tessary-team-rpc-v1";
inline constexpr std::string_view kVerifyPrefix = "tessary-team-verify|";

// --- The primitives ---------------------------------------------------------

// HKDF-SHA256 (RFC 5869): `length` bytes from the key material, salt and info.
[[nodiscard]] base::Result<std::string> hkdfSHA256(std::string_view ikm, std::string_view salt,
                                                   std::string_view info, size_t length = 32);
// scrypt (RFC 7914): `length` bytes from the password and salt with cost N,
// block size r and parallelism p, within OpenSSL's default memory bound
// raised to what N and r need.
[[nodiscard]] base::Result<std::string> scryptKey(std::string_view password, std::string_view salt,
                                                  uint64_t N, uint32_t r, uint32_t p, size_t length);
// AES-GCM with a 16-byte tag: the ciphertext followed by the tag. The key's
// length picks the AES size (32 bytes: AES-256); another length is the
// cipher's error. `iv` is the nonce (12 bytes as every caller uses it).
[[nodiscard]] base::Result<std::string> aesGCMSeal(std::string_view key, std::string_view iv,
                                                   std::string_view aad, std::string_view plain);
// The reverse; a wrong key, nonce, additional data or changed byte is the
// error "message authentication failed".
[[nodiscard]] base::Result<std::string> aesGCMOpen(std::string_view key, std::string_view iv,
                                                   std::string_view aad, std::string_view sealed);

// --- Keys -------------------------------------------------------------------

// One P-256 key; D is empty for a public key.
struct JWK {
  std::string Kty = "EC";
  std::string Crv = "P-256";
  std::string X, Y, D;

  JWK Public() const { return JWK{Kty, Crv, X, Y, ""}; }
  // {"kty","crv","x","y"[,"d"]} in that order; "d" only when set.
  nlohmann::ordered_json toJSON() const;
};

// A JWK's members read case-blind from an object; none when it is not one.
// Nothing is checked here (parseJWK and point do that).
[[nodiscard]] base::Result<JWK> jwkFromJSON(const nlohmann::json& object);

// 0x04, x, y: 65 bytes. Refuses another kty or crv ("not a P-256 key") and an
// x or y that is not 32 bytes of base64url ("bad key x", "bad key y").
// Does not look whether the point is on the curve.
[[nodiscard]] base::Result<std::string> point(const JWK& key);

// `point`, then OpenSSL's own test that the point lies on P-256.
[[nodiscard]] base::Status ecdhPublic(const JWK& key);

// A key given as a JSON object or as a text holding one, always in its
// public form; anything else is "no key".
[[nodiscard]] base::Result<JWK> parseJWK(const nlohmann::json& value);

// Fresh key pairs from the secure random source, "d" included.
[[nodiscard]] base::Result<JWK> newECDHKey();
[[nodiscard]] base::Result<JWK> newSigningKey();

// The 32-byte x coordinate of the shared point of `own` (its d alone is
// read) and `peer` (checked to lie on the curve).
[[nodiscard]] base::Result<std::string> ecdhSecret(const JWK& own, const JWK& peer);

// --- The sealed box ---------------------------------------------------------

struct Sealed {
  JWK EPK;         // public form of the one-time key
  std::string IV;  // 12 bytes, unpadded base64url
  std::string CT;  // ciphertext and tag, unpadded base64url

  nlohmann::ordered_json toJSON() const;
};
// {"epk","iv","ct"}, keys case-blind; a missing or mistyped member is "bad envelope".
[[nodiscard]] base::Result<Sealed> sealedFromJSON(const nlohmann::json& object);

// To `recipient`'s public key: a one-time key, ECDH, HKDF (salt `label`,
// info `aad`), AES-256-GCM with `aad`.
[[nodiscard]] base::Result<Sealed> sealTo(std::string_view label, std::string_view aad,
                                          std::string_view message, const JWK& recipient);
// Refuses an iv that is not 12 bytes or a ct that does not decode ("bad
// envelope") and anything that does not authenticate ("the sealed message
// does not open here (another app, call or caller, or changed)").
[[nodiscard]] base::Result<std::string> openSealed(std::string_view label, std::string_view aad,
                                                   const JWK& own, const Sealed& sealed);

// --- Team app versions ------------------------------------------------------

// "tessary-team-depot-v1|<team>|<app>|<version>", then "|<member>" when set.
std::string depotAAD(std::string_view team, std::string_view app, int64_t version,
                     std::string_view member);
// One version's content key granted to one member device.
[[nodiscard]] base::Result<Sealed> sealKey(std::string_view team, std::string_view app,
                                           int64_t version, std::string_view member,
                                           const JWK& memberECDH, std::string_view contentKey);
// The 32-byte content key; "bad sealed key" for a bad iv or ct, else
// "this computer's sealed key does not open (it was not sealed to this device)".
[[nodiscard]] base::Result<std::string> unsealKey(std::string_view team, std::string_view app,
                                                  int64_t version, std::string_view member,
                                                  const JWK& ownECDH, const Sealed& sealed);

struct Bundle {
  std::string IV, CT;  // unpadded base64url
};
[[nodiscard]] base::Result<Bundle> encryptBundle(std::string_view team, std::string_view app,
                                                 int64_t version, std::string_view contentKey,
                                                 std::string_view packed);
// "bad bundle" for a bad iv or ct, else "the bundle does not decrypt: it
// was changed, or it is not this app's version".
[[nodiscard]] base::Result<std::string> decryptBundle(std::string_view team, std::string_view app,
                                                      int64_t version, std::string_view contentKey,
                                                      std::string_view iv, std::string_view ct);

// --- Signatures over canonical JSON -----------------------------------------

// No blanks; object keys sorted by their bytes; only whole numbers (a
// double up to 2^53 in magnitude); texts as UTF-8 with the short escapes,
// \u00XX below 0x20 and everything else as it stands. Errors: "only whole
// numbers", "not UTF-8".
[[nodiscard]] base::Result<std::string> canonicalJSON(const nlohmann::json& value);
// A record: written as JSON, read back with numbers held as their text, so
// a number that is not a base-10 64-bit integer ("1.5", "1e3") is refused.
[[nodiscard]] base::Result<std::string> canonicalJSON(const nlohmann::ordered_json& record);
// JSON text read with numbers held as their text (as for a record).
[[nodiscard]] base::Result<std::string> canonicalJSONText(std::string_view text);

// ECDSA P-256 over SHA-256 of the bytes: r and s, 32 bytes each, in
// unpadded base64url (86 characters).
[[nodiscard]] base::Result<std::string> signManifest(std::string_view bytes, const JWK& signing);
// Never says why it is false.
bool verifyManifest(std::string_view bytes, std::string_view signature, const JWK& signer);

// --- Others -----------------------------------------------------------------

// Four emoji joined by blanks, from SHA-256 of the prefix, team, member and
// the key's {"crv","kty","x","y"}.
std::string verifyEmoji(std::string_view team, std::string_view member, const JWK& ecdhPublic);
// 2n lower-case hex digits of n random bytes.
std::string randomHex(size_t n);
// 32 random bytes, unpadded base64url (43 characters).
std::string randomToken();

namespace detail {
// The 64 emoji of verifyEmoji, one code point each.
extern const char* const kVerifyEmoji[64];
// sealTo with the one-time key and nonce given (tests check bytes against
// another implementation with it).
[[nodiscard]] base::Result<Sealed> sealWith(std::string_view label, std::string_view aad,
                                            std::string_view message, const JWK& recipient,
                                            const JWK& oneTime, std::string_view nonce);
}  // namespace detail

}  // namespace tessary::core
