/*
 * Checks AES-GCM envelopes, which hold a 12-byte nonce, then the ciphertext, then a 16-byte tag.
 * Seal makes an envelope and Open gives the text back only with the same key and the same data
 * string. sealWithNonce takes the nonce from the caller, so its result can be compared byte for
 * byte with fixed values. The tests go from round trips through refusals to those fixed values.
 */
#include "base/sys/gcm.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text/encoding.h"

namespace tessary::base {
namespace {

// Takes two digits per byte, so a last odd digit is dropped. Text that is not hex makes std::stoi
// throw.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Counts up from byte 0, so two calls with one length give equal keys. AES takes 16, 24 or 32
// bytes; the tests pass 20 to get a refusal.
std::string keyOf(size_t n) {
  std::string k;
  for (size_t i = 0; i < n; ++i) k.push_back(static_cast<char>(i));
  return k;
}

TEST(Envelope, RoundTripsForEachKeySize) {
  for (size_t n : {16, 24, 32}) {
    SCOPED_TRACE(n);
    std::string key = keyOf(n);
    for (std::string plain : {std::string(), std::string("x"), std::string(100'000, 'q')}) {
      auto env = Seal(key, "/hub/outbox", plain);
      ASSERT_TRUE(env.has_value()) << env.error().message();
      // The ciphertext is as long as the text, and nonce and tag add 12 + 16 = 28 bytes: 100000
      // bytes become 100028, and an empty text gives 28.
      EXPECT_EQ(env->size(), plain.size() + 28);
      auto back = Open(key, "/hub/outbox", *env);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      EXPECT_EQ(*back, plain);
    }
  }
}

TEST(Envelope, NoncesDifferBetweenSeals) {
  std::string key = keyOf(32);
  auto a = Seal(key, "", "same");
  auto b = Seal(key, "", "same");
  ASSERT_TRUE(a && b);
  // The first 12 bytes are the nonce. GCM must not use one twice under the same key, or both texts
  // would be covered by the same key stream.
  EXPECT_NE(a->substr(0, 12), b->substr(0, 12));
}

TEST(Envelope, RefusesBadKeysAndShortEnvelopes) {
  auto bad = Seal(keyOf(20), "", "hi");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "aes: invalid key size 20");
  // 40 bytes is more than the 28 an envelope needs, so only the key can be the reason for the
  // refusal.
  auto badOpen = Open(keyOf(20), "", std::string(40, 'x'));
  ASSERT_FALSE(badOpen.has_value());
  EXPECT_EQ(badOpen.error().message(), "aes: invalid key size 20");

  auto empty = Seal(keyOf(32), "aad", "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 28u);
  auto opened = Open(keyOf(32), "aad", *empty);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, "");

  // One byte under the 28 that the empty text sealed to, the shortest envelope there can be.
  auto shortOne = Open(keyOf(32), "aad", empty->substr(0, 27));
  ASSERT_FALSE(shortOne.has_value());
  EXPECT_EQ(shortOne.error().message(), "envelope too short");
}

TEST(Envelope, AnyChangeFailsToOpen) {
  std::string key = keyOf(32);
  auto env = Seal(key, "/hub/outbox", "a secret request body");
  ASSERT_TRUE(env.has_value());
  struct Case {
    const char* name;
    size_t flip;  // byte to change; npos: none
    std::string aad;
    std::string key;
  };
  const size_t none = std::string::npos;
  // Byte 3 lies in the nonce (0 to 11), byte 12 is the first of the ciphertext and the last byte
  // belongs to the tag. The other key differs from the right one in its last byte only. The
  // 16-byte key has a valid size, so it fails at the tag and not at the size check.
  const Case cases[] = {
      {"nonce byte", 3, "/hub/outbox", key},
      {"ciphertext byte", 12, "/hub/outbox", key},
      {"tag byte", env->size() - 1, "/hub/outbox", key},
      {"another data string", none, "/hub/outbox/item", key},
      {"no data string", none, "", key},
      {"another key", none, "/hub/outbox", keyOf(31) + "x"},
      {"a shorter key", none, "/hub/outbox", keyOf(16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string e = *env;
    // Flipping one bit changes the byte whatever it was, which writing a fixed value would not.
    if (c.flip != none) e[c.flip] = static_cast<char>(e[c.flip] ^ 0x01);
    auto got = Open(c.key, c.aad, e);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "message authentication failed");
  }
}

// Made once with python3-cryptography's AESGCM.
TEST(Envelope, FixedEnvelopeOpensAndSealsToItsBytes) {
  std::string key = keyOf(32);
  std::string nonce = unhex("cafebabefacedbaddecaf888");
  // 40 bytes: the 12 of the nonce above, 12 of ciphertext for the 12 characters of JSON, and 16 of
  // tag.
  std::string env = unhex(
      "cafebabefacedbaddecaf888f181c952cf173c397c5000a0e096fc3767b95521aff62404b64336c9");
  auto opened = Open(key, "/hub/outbox", env);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(*opened, R"({"items":[]})");
  auto sealed = sealWithNonce(key, nonce, "/hub/outbox", R"({"items":[]})");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(hexEncode(*sealed), hexEncode(env));
}

// The GCM reference cases with a 96-bit IV (AES-128, -192, -256).
TEST(Envelope, GcmReferenceCases) {
  // 60 bytes are three full 16-byte blocks and one of 12, so a partial last block is covered too.
  const std::string p60 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
  const std::string k128 = "feffe9928665731c6d6a8f9467308308";
  const std::string iv = "cafebabefacedbaddecaf888";
  const std::string aad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
  struct Case {
    std::string key, iv, aad, plain, cipher, tag;
  };
  // The two AES-128 rows with the 60-byte text share their ciphertext and differ in the tag: the
  // data string is authenticated but not encrypted. The longer keys are k128 followed by its own
  // first 8 bytes, or by itself.
  const Case cases[] = {
      {"00000000000000000000000000000000", "000000000000000000000000", "",
       "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
       "ab6e47d42cec13bdf53a67b21257bddf"},
      {k128, iv, "", p60,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
       "cc15abcc191161501aabab46b8fbac85"},
      {k128, iv, aad, p60,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {k128 + "feffe9928665731c", iv, aad, p60,
       "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9ccda2710",
       "2519498e80f1478f37ba55bd6d27618c"},
      {k128 + k128, iv, aad, p60,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    // Each hex digit is 4 bits, so 32 digits show as 128.
    SCOPED_TRACE(c.key.size() * 4);
    auto sealed = sealWithNonce(unhex(c.key), unhex(c.iv), unhex(c.aad), unhex(c.plain));
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
    EXPECT_EQ(hexEncode(*sealed), c.iv + c.cipher + c.tag);
    auto opened = Open(unhex(c.key), unhex(c.aad), unhex(c.iv + c.cipher + c.tag));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(hexEncode(*opened), c.plain);
  }
}

}  // namespace
}  // namespace tessary::base
