// The crypto module against published vectors (RFC 5869, NIST's GCM, ECDH
// and ECDSA sets, kept here as hex), against python3-cryptography through
// tests/fakes/team_check.py, and the team edge cases.
#include "hub/core/crypto.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/text/encoding.h"
#include "base/text/json.h"
#include "hub/core/identity.h"
#include "test_support.h"

namespace tessary::core {
namespace {

using base::json;
using base::ordered_json;

// Turns two digits at a time into one byte, so "0b" gives 11. The bound i + 1 < size keeps substr
// on whole pairs, and a lone last digit adds nothing.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}
// The result carries no padding: 32 bytes become 43 characters, 64 bytes become 86. The size
// checks further down rest on this.
std::string b64u(std::string_view bytes) { return base::base64URLEncode(bytes); }

// Without dHex the key has no private part and stands for a public key. The curve is left at JWK's
// own default, P-256.
JWK keyOf(std::string_view xHex, std::string_view yHex, std::string_view dHex = "") {
  JWK k;
  k.X = b64u(unhex(xHex));
  k.Y = b64u(unhex(yHex));
  if (!dHex.empty()) k.D = b64u(unhex(dHex));
  return k;
}

// NIST ECC CDH (KAS ECC static unified, ZZ only), P-256, count 2.
const JWK kIUT = keyOf("e8b020e8c3cc25d3e5e83e76077f3d5ccdabd7ad76121b724a171414e73f793c",
                       "98dfb6863fbdbc1d2083f6c41e502645ae9b7a0fdb38904f7483ef883bc2a57b",
                       "8087ab163864bfa81001c72f736b6d94e7612559ac4c847d06ba2171840684d6");
// The other party of the same NIST vector. The sealed box test reuses it as the fixed one-time
// key, which is why "epk" there shows this point: the bytes 5a 39 55 at the start of x become
// "WjlV".
const JWK kCAVS = keyOf("5a3955c54a49645ed818f3774ea10971a1db88c370d8966c5a6e88234ed5d820",
                        "03b13f0dad73f64532f42b8b2fa6d1450d9ab24896e95c24674298f2da07ccda",
                        "20aa736f4eca7e46a852831f08ebeb709154ba5e220a34adda0ec60982c792f6");

// Runs one request through the python3-cryptography check.
json check(const json& request) {
  // The script gets a bare PATH instead of this process's environment, so the result does not
  // depend on the developer's Python settings. It needs python3 at this fixed path with the
  // cryptography package installed.
  auto r = testing::runWithEnv({"/usr/bin/python3", testing::sourcePath() + "/tests/fakes/team_check.py"},
                               {{"PATH", "/usr/bin:/bin"}}, base::toJSON(request));
  // With exceptions turned off, output that is not JSON gives a discarded value, so the failure
  // can print what the script wrote.
  auto v = json::parse(r.output, nullptr, false);
  EXPECT_FALSE(v.is_discarded()) << r.output << r.errOutput;
  // value() throws on a discarded value. On an empty object it gives the caller's fallback, and
  // the caller then fails as an ordinary mismatch.
  if (v.is_discarded()) return json::object();
  EXPECT_FALSE(v.contains("error")) << v.dump();
  return v;
}

// Goes through text to get a plain json, the type the requests are built from. A private key keeps
// its "d", so callers pass Public() where the script must not have it.
json jwkJSON(const JWK& k) { return json::parse(base::toJSON(k.toJSON())); }

TEST(CryptoVectors, PrimitivesMatchPublishedVectors) {
  // RFC 5869, test case 1.
  auto okm = hkdfSHA256(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), unhex("000102030405060708090a0b0c"),
                        unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm.has_value()) << okm.error().message();
  EXPECT_EQ(base::hexEncode(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

  // NIST GCM, gcmEncryptExtIV256: Keylen 256, IVlen 96, PTlen 128, AADlen 128, Taglen 128, count 0.
  std::string key = unhex("92e11dcdaa866f5ce790fd24501f92509aacf4cb8b1339d50c9c1240935dd08b");
  std::string iv = unhex("ac93a1a6145299bde902f21a");
  std::string aad = unhex("1e0889016f67601c8ebea4943bc23ad6");
  auto ct = aesGCMSeal(key, iv, aad, unhex("2d71bcfa914e4ac045b2aa60955fad24"));
  ASSERT_TRUE(ct.has_value()) << ct.error().message();
  // The output is the ciphertext with the tag directly behind it: 16 bytes each here, written as
  // two literals that the language joins into one.
  EXPECT_EQ(base::hexEncode(*ct), "8995ae2e6df3dbf96fac7b7137bae67f" "eca5aa77d51d4a0a14d9c51e1da474ab");
  auto pt = aesGCMOpen(key, iv, aad, *ct);
  ASSERT_TRUE(pt.has_value());
  EXPECT_EQ(base::hexEncode(*pt), "2d71bcfa914e4ac045b2aa60955fad24");
  std::string changed = *ct;
  // One flipped ciphertext bit is enough for the tag check to fail, and no plaintext is returned.
  changed[0] ^= 1;
  EXPECT_EQ(aesGCMOpen(key, iv, aad, changed).error().message(), "message authentication failed");
  // AES-256 takes exactly 32 key bytes. A key of 31 is refused, not padded.
  EXPECT_FALSE(aesGCMSeal(key.substr(0, 31), iv, aad, "x").has_value());

  // NIST KAS ECC CDH, P-256: both sides reach Z.
  auto z = ecdhSecret(kIUT, kCAVS.Public());
  ASSERT_TRUE(z.has_value()) << z.error().message();
  EXPECT_EQ(base::hexEncode(*z), "0cb890a0dcc277c3dde0f91b4322a32e6365d7ec85316185d3286b4977849410");
  // Each side combines its own private key with the other's public key and must reach the same
  // secret. The empty fallback makes a failure here show as a mismatch.
  EXPECT_EQ(ecdhSecret(kCAVS, kIUT.Public()).value_or(""), *z);

  // NIST FIPS 186-3 SigVer, [P-256,SHA-256], the passing case; S changed fails.
  std::string msg = unhex(
      "e1130af6a38ccb412a9c8d13e15dbfc9e69a16385af3c3f1e5da954fd5e7c45fd75e2b8c36699228e92840c0562fbf3772f07e17"
      "f1add56588dd45f7450e1217ad239922dd9c32695dc71ff2424ca0dec1321aa47064a044b7fe3c2b97d03ce470a592304c5ef21"
      "eed9f93da56bb232d1eeb0035f9bf0dfafdcc4606272b20a3");
  JWK q = keyOf("e424dc61d4bb3cb7ef4344a7f8957a0c5134e16f7a67c074f82e6e12f49abf3c",
                "970dfb77c0d12786542cb031a8f05aac2f0f843df4f78958639b5c4a6acb6a6e");
  std::string r = unhex("bf96b99aa49c705c910be33142017c642ff540c76349b9dab72f981fd9347f4f");
  std::string s = unhex("17c55095819089c2e03b9cd415abdf12444e323075d98f31920b9e0f57ec871c");
  // The signature is r and s joined as raw bytes, 32 each, not the DER form that OpenSSL produces
  // by default. The message goes in unhashed, so verifyManifest has to do the SHA-256 step itself.
  EXPECT_TRUE(verifyManifest(msg, b64u(r + s), q));
  std::string s2 = s;
  // Changes the last byte of s from 1c to 1d.
  s2[31] ^= 1;
  EXPECT_FALSE(verifyManifest(msg, b64u(r + s2), q));
}

TEST(CryptoVectors, SealedBoxBytesMatchPythonCryptography) {
  // The one-time key and nonce fixed; python3-cryptography made these bytes.
  std::string aad = "tessary-team-v1|rec|1";
  // sealWith takes the one-time key and the nonce from its caller, which makes the output
  // repeatable. That suits tests only: GCM loses its protection when a nonce is used twice under
  // one key, and sealTo, which the other tests use, takes neither.
  auto sealed = detail::sealWith(kTeamDataLabel, aad, "hello, team", kIUT.Public(), kCAVS, unhex("000102030405060708090a0b"));
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  // "hello, team" is 11 bytes and the tag 16, so ct holds 27 bytes, or 36 characters. The
  // comparison also pins the order of the fields.
  EXPECT_EQ(base::toJSON(sealed->toJSON()),
            R"({"epk":{"kty":"EC","crv":"P-256","x":"WjlVxUpJZF7YGPN3TqEJcaHbiMNw2JZsWm6II07V2CA",)"
            R"("y":"A7E_Da1z9kUy9CuLL6bRRQ2askiW6VwkZ0KY8toHzNo"},"iv":"AAECAwQFBgcICQoL",)"
            R"("ct":"CXKPxBLh-UsxOP1jx-gauYh9BH6LWObPV2Zq"})");
  EXPECT_EQ(openSealed(kTeamDataLabel, aad, kIUT, *sealed).value_or("?"), "hello, team");
  // Pins the exact emoji for fixed input. A change to the table or to how it is indexed shows up
  // here, whereas the edge test below checks only that the result is stable and distinct.
  EXPECT_EQ(verifyEmoji("0123456789abcdef01234567", "89abcdef0123456789abcdef", kIUT.Public()), "🐶 🥕 🐱 🦋");
}

TEST(CryptoVectors, CanonicalJSONOfTheExamples) {
  // Keys are sorted by byte value, so "B" (0x42) comes before "a" (0x61) and "b" (0x62). The é
  // stays as UTF-8, and the newline is written as an escape.
  json v = json::object({{"b", 1}, {"a", json::array({true, nullptr, "x\n"})}, {"B", "é"}});
  EXPECT_EQ(canonicalJSON(v).value_or("?"), "{\"B\":\"é\",\"a\":[true,null,\"x\\n\"],\"b\":1}");
  EXPECT_EQ(canonicalJSON(json("a\x1f/<>&\x7f\"\\\b\t\f\r")).value_or("?"),
            "\"a\\u001f/<>&\x7f\\\"\\\\\\b\\t\\f\\r\"");
  EXPECT_EQ(canonicalJSON(json::object()).value_or("?"), "{}");
  EXPECT_EQ(canonicalJSON(json::array()).value_or("?"), "[]");
  // 2^53 is the largest double that is accepted, and it is written without fraction or exponent.
  // The refusal table below has the next double, 2^53 + 2.
  EXPECT_EQ(canonicalJSON(json(9007199254740992.0)).value_or("?"), "9007199254740992");
  EXPECT_EQ(canonicalJSON(json(-9007199254740992.0)).value_or("?"), "-9007199254740992");
  EXPECT_EQ(canonicalJSON(json(-7)).value_or("?"), "-7");
  // Whole numbers read from text are exact, so they may go past 2^53, here up to the largest
  // signed 64-bit value.
  EXPECT_EQ(canonicalJSONText("9223372036854775807").value_or("?"), "9223372036854775807");
  EXPECT_EQ(canonicalJSONText("-0").value_or("?"), "0");
  EXPECT_EQ(canonicalJSONText(" { \"z\" : [ 1 , 2 ] , \"a\" : { } } ").value_or("?"), "{\"a\":{},\"z\":[1,2]}");
  // A record whose empty "d" is left out reads as the object without it.
  EXPECT_EQ(canonicalJSON(kIUT.Public().toJSON()).value_or("?"),
            canonicalJSON(json::object({{"kty", "EC"}, {"crv", "P-256"}, {"x", kIUT.X}, {"y", kIUT.Y}})).value_or("!"));
}

// Drops the value and keeps the error, so calls with different result types can share the one
// function type in the table.
template <typename T>
base::Status status(const base::Result<T>& r) {
  if (r) return {};
  return base::fail(r.error());
}

// The error is a borrowed pointer. It refers to a literal or to one of the strings noOpen, noKey
// and noBundle, which must therefore outlive the table.
struct Refusal {
  const char* name;
  std::function<base::Status()> run;
  const char* error;
};

TEST(CryptoEdges, RefusalsAsOneTable) {
  auto ecdh = must(newECDHKey());
  auto other = must(newECDHKey());
  std::string content(32, 'k');
  std::string team = "0123456789abcdef01234567", app = "notes", memberA = "aaaaaaaaaaaaaaaaaaaaaaaa",
              memberB = "bbbbbbbbbbbbbbbbbbbbbbbb";
  // The valid grant that the rows vary: team, app, version 3 and member A. Changing the member,
  // the version or the opening key alone must already make it fail.
  auto grantA = must(sealKey(team, app, 3, memberA, ecdh.Public(), content));
  auto box = must(sealTo(kTeamRPCLabel, "aad", "message", ecdh.Public()));
  auto bundle = must(encryptBundle(team, app, 3, content, "packed files"));
  // Takes the envelope by value, so the original stays intact for the other rows and for the
  // closing checks.
  auto withIV = [](Sealed s, size_t n) {
    s.IV = b64u(std::string(n, '\0'));
    return s;
  };
  // Decodes, flips a bit and encodes again, so the text remains valid base64url and the refusal
  // comes from the authentication and not from decoding.
  auto ctChanged = [](Sealed s) {
    std::string ct = must(unb64url(s.CT));
    ct[0] ^= 1;
    s.CT = b64u(ct);
    return s;
  };
  const std::string noOpen = "the sealed message does not open here (another app, call or caller, or changed)";
  const std::string noKey = "this computer's sealed key does not open (it was not sealed to this device)";
  const std::string noBundle = "the bundle does not decrypt: it was changed, or it is not this app's version";
  // The lambdas hold references to the locals above and run in the loop below, within the same
  // scope. Nonces of 11 and 13 bytes, either side of the required 12, are refused as malformed,
  // with another message than a seal that does not open. Twenty digits exceed the signed 64-bit
  // range although they would fit an unsigned one, and 1e3 is refused for its spelling although
  // its value is whole.
  std::vector<Refusal> cases = {
      {"another AAD", [&] { return status(openSealed(kTeamRPCLabel, "aae", ecdh, box)); }, noOpen.c_str()},
      {"another label", [&] { return status(openSealed(kTeamDataLabel, "aad", ecdh, box)); }, noOpen.c_str()},
      {"another key", [&] { return status(openSealed(kTeamRPCLabel, "aad", other, box)); }, noOpen.c_str()},
      {"a ct byte", [&] { return status(openSealed(kTeamRPCLabel, "aad", ecdh, ctChanged(box))); }, noOpen.c_str()},
      {"11-byte iv, box", [&] { return status(openSealed(kTeamRPCLabel, "aad", ecdh, withIV(box, 11))); }, "bad envelope"},
      {"13-byte iv, box", [&] { return status(openSealed(kTeamRPCLabel, "aad", ecdh, withIV(box, 13))); }, "bad envelope"},
      {"11-byte iv, grant", [&] { return status(unsealKey(team, app, 3, memberA, ecdh, withIV(grantA, 11))); }, "bad sealed key"},
      {"13-byte iv, grant", [&] { return status(unsealKey(team, app, 3, memberA, ecdh, withIV(grantA, 13))); }, "bad sealed key"},
      {"11-byte iv, bundle", [&] { return status(decryptBundle(team, app, 3, content, b64u(std::string(11, 'i')), bundle.CT)); }, "bad bundle"},
      {"13-byte iv, bundle", [&] { return status(decryptBundle(team, app, 3, content, b64u(std::string(13, 'i')), bundle.CT)); }, "bad bundle"},
      {"member B", [&] { return status(unsealKey(team, app, 3, memberB, ecdh, grantA)); }, noKey.c_str()},
      {"member B's key", [&] { return status(unsealKey(team, app, 3, memberA, other, grantA)); }, noKey.c_str()},
      {"version 4", [&] { return status(unsealKey(team, app, 4, memberA, ecdh, grantA)); }, noKey.c_str()},
      {"bundle as version 4", [&] { return status(decryptBundle(team, app, 4, content, bundle.IV, bundle.CT)); }, noBundle.c_str()},
      {"bundle of another app", [&] { return status(decryptBundle(team, "other", 3, content, bundle.IV, bundle.CT)); }, noBundle.c_str()},
      {"1.5", [] { return status(canonicalJSON(json(1.5))); }, "only whole numbers"},
      {"infinity", [] { return status(canonicalJSON(json(std::numeric_limits<double>::infinity()))); }, "only whole numbers"},
      {"2^53 + 2", [] { return status(canonicalJSON(json(9007199254740994.0))); }, "only whole numbers"},
      {"twenty digits", [] { return status(canonicalJSONText("12345678901234567890")); }, "only whole numbers"},
      {"1e3 as text", [] { return status(canonicalJSONText("[1e3]")); }, "only whole numbers"},
      {"not UTF-8, value", [] { return status(canonicalJSON(json::array({"ok", std::string("\xff")}))); }, "not UTF-8"},
      {"not UTF-8, key", [] { return status(canonicalJSON(json::object({{std::string("k\xc3"), 1}}))); }, "not UTF-8"},
      {"not a P-256 key", [] { JWK k; k.Crv = "P-384"; return status(point(k)); }, "not a P-256 key"},
      {"x of 31 bytes", [] { return status(parseJWK(json(base::toJSON(json{{"kty", "EC"}, {"crv", "P-256"}, {"x", b64u(std::string(31, 'x'))}, {"y", ""}})))); }, "bad key x"},
      {"y not base64url", [&] { JWK k = ecdh.Public(); k.Y = "!!"; return status(point(k)); }, "bad key y"},
      {"a number as key", [] { return status(parseJWK(json(5))); }, "no key"},
      {"no key", [] { return status(parseJWK(json())); }, "no key"},
      {"short d", [&] { JWK k = ecdh; k.D = b64u("short"); return status(openSealed("l", "a", k, box)); }, "bad private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    // Has to be an ASSERT, since reading error() from a result that holds a value is not allowed.
    // It ends the test, so rows after a failing one are not run.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // What the refusals above leave out opens.
  EXPECT_EQ(unsealKey(team, app, 3, memberA, ecdh, grantA).value_or(""), content);
  EXPECT_EQ(decryptBundle(team, app, 3, content, bundle.IV, bundle.CT).value_or(""), "packed files");
  // Without a member the text stops at the version, with no trailing bar. A member becomes a fifth
  // field, and that is the form the interop test uses for a grant.
  EXPECT_EQ(depotAAD(team, app, 3, ""), "tessary-team-depot-v1|0123456789abcdef01234567|notes|3");
  EXPECT_EQ(depotAAD(team, app, 3, memberA), "tessary-team-depot-v1|0123456789abcdef01234567|notes|3|" + memberA);
}

TEST(CryptoEdges, KeysSignaturesAndEmoji) {
  auto sign = must(newSigningKey());
  EXPECT_EQ(sign.X.size(), 43u);
  EXPECT_EQ(sign.D.size(), 43u);
  auto sig = signManifest("{\"a\":1}", sign);
  ASSERT_TRUE(sig.has_value()) << sig.error().message();
  EXPECT_EQ(sig->size(), 86u);
  EXPECT_TRUE(verifyManifest("{\"a\":1}", *sig, sign.Public()));
  EXPECT_FALSE(verifyManifest("{\"a\":2}", *sig, sign.Public()));
  // The signature covers bytes, not the meaning of the JSON. A single added space breaks it, so
  // both sides must work on the same canonical text.
  EXPECT_FALSE(verifyManifest("{\"a\":1} ", *sig, sign.Public()));
  std::string raw = must(unb64url(*sig));
  // Raw signatures must be exactly 64 bytes; both 63 and 65 are refused.
  EXPECT_FALSE(verifyManifest("{\"a\":1}", b64u(raw.substr(0, 63)), sign.Public()));
  EXPECT_FALSE(verifyManifest("{\"a\":1}", b64u(raw + "x"), sign.Public()));
  EXPECT_TRUE(verifyManifest("{\"a\":1}", *sig + "==", sign.Public()));

  // unb64u takes the same bytes with or without padding.
  EXPECT_EQ(unb64url("YQ==").value_or("?"), "a");
  EXPECT_EQ(unb64url("YQ").value_or("?"), "a");

  // parseJWK drops "d", from an object or a text.
  EXPECT_EQ(parseJWK(jwkJSON(sign)).value_or(JWK{}).D, "");
  auto fromText = parseJWK(json(base::toJSON(sign.toJSON())));
  ASSERT_TRUE(fromText.has_value());
  EXPECT_EQ(fromText->X, sign.X);
  EXPECT_EQ(fromText->D, "");

  // A point off the curve is refused by OpenSSL's own test.
  JWK off = sign.Public();
  std::string y = must(unb64url(off.Y));
  // For a given x only y and p - y lie on the curve, so flipping the lowest bit of y all but
  // certainly leaves it.
  y[31] ^= 1;
  off.Y = b64u(y);
  EXPECT_FALSE(sealTo("l", "a", "m", off).has_value());

  // The emoji: stable, four of the table, and apart for one changed character.
  std::string team = "0123456789abcdef01234567", member = "89abcdef0123456789abcdef";
  std::string e = verifyEmoji(team, member, sign.Public());
  EXPECT_EQ(e, verifyEmoji(team, member, sign.Public()));
  EXPECT_EQ(std::count(e.begin(), e.end(), ' '), 3);
  std::string team2 = team, member2 = member;
  team2[0] = '1';
  member2[23] = '0';
  JWK key2 = sign.Public();
  // Picks the replacement by what is there. Writing 'A' outright would leave the key unchanged
  // whenever that character already was 'A'.
  key2.X[5] = key2.X[5] == 'A' ? 'B' : 'A';
  EXPECT_NE(verifyEmoji(team2, member, sign.Public()), e);
  EXPECT_NE(verifyEmoji(team, member2, sign.Public()), e);
  EXPECT_NE(verifyEmoji(team, member, key2), e);

  // Twelve random bytes give 24 hex digits. The token's 43 characters are the length of 32 bytes
  // in unpadded base64url.
  EXPECT_EQ(randomHex(12).size(), 24u);
  EXPECT_EQ(randomToken().size(), 43u);
  EXPECT_NE(randomToken(), randomToken());
}

TEST(CryptoInterop, PythonCryptographyOpensSealsAndVerifies) {
  auto mine = must(newECDHKey());
  std::string aad = "tessary-team-rpc-v1|call|7";
  // What this program seals, python opens.
  auto sealed = must(sealTo(kTeamRPCLabel, aad, "to python", mine.Public()));
  // The AAD travels as hex, so the script gets the exact bytes whatever they hold. The key
  // includes its private part, which python needs to open the box.
  json opened = check({{"op", "open"}, {"label", kTeamRPCLabel}, {"aad_hex", base::hexEncode(aad)},
                       {"key", jwkJSON(mine)}, {"sealed", json::parse(base::toJSON(sealed.toJSON()))}});
  EXPECT_EQ(opened.value("message_hex", ""), base::hexEncode("to python"));
  // What python seals, this program opens.
  json theirs = check({{"op", "seal"}, {"label", kTeamDataLabel}, {"aad_hex", base::hexEncode(aad)},
                       {"message_hex", base::hexEncode("from python")}, {"key", jwkJSON(mine.Public())}});
  auto box = sealedFromJSON(theirs["sealed"]);
  ASSERT_TRUE(box.has_value()) << box.error().message();
  EXPECT_EQ(openSealed(kTeamDataLabel, aad, mine, *box).value_or("?"), "from python");
  // A content key granted by python opens with this device's key.
  std::string grantAAD = depotAAD("0123456789abcdef01234567", "notes", 2, "aaaaaaaaaaaaaaaaaaaaaaaa");
  // Sixty-four 'a' digits are 32 bytes of 0xaa, the length of a content key. The AAD must equal
  // what unsealKey builds from the same team, app, version and member, otherwise the grant does
  // not open.
  json grant = check({{"op", "seal"}, {"label", kDepotLabel}, {"aad_hex", base::hexEncode(grantAAD)},
                      {"message_hex", std::string(64, 'a')}, {"key", jwkJSON(mine.Public())}});
  EXPECT_EQ(unsealKey("0123456789abcdef01234567", "notes", 2, "aaaaaaaaaaaaaaaaaaaaaaaa", mine,
                      must(sealedFromJSON(grant["sealed"]))).value_or(""),
            std::string(32, '\xaa'));
  // Signatures both ways, and the emoji.
  auto sign = must(newSigningKey());
  std::string text = must(canonicalJSON(json{{"app", "notes"}, {"version", 2}}));
  json verified = check({{"op", "verify"}, {"bytes_hex", base::hexEncode(text)},
                         {"signature", must(signManifest(text, sign))}, {"key", jwkJSON(sign.Public())}});
  EXPECT_EQ(verified.value("ok", false), true);
  // Signing needs the private part, so the whole key is sent here, unlike in the verify request
  // above.
  json signedByPython = check({{"op", "sign"}, {"bytes_hex", base::hexEncode(text)}, {"key", jwkJSON(sign)}});
  // ECDSA signatures normally contain a random part, so the two sides verify each other's
  // signature instead of comparing bytes.
  EXPECT_TRUE(verifyManifest(text, signedByPython.value("signature", ""), sign.Public()));
  json emoji = check({{"op", "emoji"}, {"team", "0123456789abcdef01234567"}, {"member", "89abcdef0123456789abcdef"},
                      {"key", jwkJSON(mine.Public())}});
  EXPECT_EQ(emoji.value("emoji", ""), verifyEmoji("0123456789abcdef01234567", "89abcdef0123456789abcdef", mine.Public()));
}

}  // namespace
}  // namespace tessary::core
