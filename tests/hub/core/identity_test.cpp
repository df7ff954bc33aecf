#include "hub/core/identity.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/sys/clock.h"
#include "base/sys/log.h"
#include "base/text/encoding.h"
#include "base/text/text.h"
#include "hub/core/dirs.h"
#include "test_support.h"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;
using tessary::testing::fullModeOf;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// Listeners stay for the life of the process: one for the whole binary.
struct LogRecorder {
  std::mutex lock;
  std::vector<std::string> lines;
  static LogRecorder& get() {
    static LogRecorder* r = [] {
      auto* rec = new LogRecorder;
      base::OnLog([rec](const std::string& line) {
        std::lock_guard l(rec->lock);
        rec->lines.push_back(line);
      });
      return rec;
    }();
    return *r;
  }
  void clear() {
    std::lock_guard l(lock);
    lines.clear();
  }
  std::vector<std::string> all() {
    std::lock_guard l(lock);
    return lines;
  }
};

// Each test gets a home folder of its own that does not exist yet.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {HomeDir(), DataDir()};
    detail::setDirs({tmp_.file("home/.config/vellumark-tessary"), tmp_.file("data")});
    LogRecorder::get().clear();
  }
  void TearDown() override {
    detail::setDirs(saved_);
    base::setClockForTest({});
  }
  std::string home() const { return HomeDir(); }

 private:
  TempDir tmp_;
  Dirs saved_;
};

const std::regex kHubIDForm("[a-z2-7]{16}");
const std::regex kB64URL43("[A-Za-z0-9_-]{43}");

// ---- identity.json

TEST_F(HomeTest, IdentityIsMadeOnceThenKept) {
  auto first = LoadIdentity(false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(std::regex_match(first->HubID, kHubIDForm)) << first->HubID;
  EXPECT_TRUE(std::regex_match(first->Key, kB64URL43)) << first->Key;

  EXPECT_EQ(readAll(identityPath()),
            R"({"hub_id":")" + first->HubID + R"(","key":")" + first->Key + R"("})");
  EXPECT_EQ(fullModeOf(identityPath()), 0600u);
  EXPECT_EQ(fullModeOf(home()), 0700u);
  EXPECT_FALSE(fs::exists(identityPath() + ".tmp"));

  auto again = LoadIdentity(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->HubID, first->HubID);
  EXPECT_EQ(again->Key, first->Key);
}

TEST_F(HomeTest, RotationMakesANewIdentityAndKeepsTheCertificate) {
  auto cert = EnsureCert();
  ASSERT_TRUE(cert) << cert.error().message();
  auto old = must(LoadIdentity(false));
  auto oldToken = must(AuthToken(old));

  auto rotated = LoadIdentity(true);
  ASSERT_TRUE(rotated) << rotated.error().message();
  EXPECT_NE(rotated->HubID, old.HubID);
  EXPECT_NE(rotated->Key, old.Key);
  EXPECT_NE(must(AuthToken(*rotated)), oldToken);
  EXPECT_EQ(readAll(identityPath()), encodeIdentity(*rotated));
  EXPECT_EQ(fullModeOf(identityPath()), 0600u);

  auto kept = must(LoadIdentity(false));
  EXPECT_EQ(kept.Key, rotated->Key);
  EXPECT_EQ(must(EnsureCert()).fingerprint, cert->fingerprint);
}

TEST_F(HomeTest, DamagedIdentityFileIsReplaced) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"not JSON", "{\"hub_id\":"},
      {"empty file", ""},
      {"no key", R"({"hub_id":"abcdefghijklmnop"})"},
      {"no hub id", R"({"key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"})"},
      {"empty key", R"({"hub_id":"abcdefghijklmnop","key":""})"},
      {"key not a string", R"({"hub_id":"abcdefghijklmnop","key":7})"},
      {"not an object", R"(["abcdefghijklmnop","k"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(identityPath(), c.text);
    auto id = LoadIdentity(false);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_TRUE(std::regex_match(id->HubID, kHubIDForm));
    EXPECT_TRUE(std::regex_match(id->Key, kB64URL43));
    EXPECT_EQ(readAll(identityPath()), encodeIdentity(*id));
  }
}

TEST_F(HomeTest, IdentityWithBothValuesIsTakenAsItIs) {
  // Values are not checked for form, and other keys do no harm.
  std::string text = R"({"key":"k-1","extra":true,"hub_id":"h1"})";
  writeAll(identityPath(), text);
  auto id = LoadIdentity(false);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->HubID, "h1");
  EXPECT_EQ(id->Key, "k-1");
  EXPECT_EQ(readAll(identityPath()), text);
}

TEST_F(HomeTest, UnreadableIdentityFileIsAnErrorAndNothingIsWritten) {
  fs::create_directories(identityPath());  // reading a folder fails, and not as "missing"
  auto id = LoadIdentity(false);
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().message().find("identity.json"), std::string::npos) << id.error().message();
  EXPECT_TRUE(fs::is_directory(identityPath()));
  EXPECT_FALSE(fs::exists(identityPath() + ".tmp"));
}

// ---- derivation

// HKDF-SHA256 through OpenSSL's other interface, with the labels written out
// so that a change of the shared constants shows here.
std::string hkdfReference(const std::string& ikm, const std::string& info) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  unsigned char salt[32] = {};
  unsigned char out[32];
  size_t len = sizeof out;
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt, sizeof salt) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), u(ikm), static_cast<int>(ikm.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), u(info), static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out, &len) <= 0) {
    ADD_FAILURE() << "reference HKDF failed";
    return "";
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

TEST(Derive, KnownVector) {
  // Bytes 0..31; the expected values were computed apart from this program
  // (RFC 5869 with HMAC-SHA256, salt 32 zero bytes).
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  const std::string token = "JjtD9tn42_Keb4m_Q4ZLY5D5aKQ9N_KzgwWNKlrdg1U";
  const std::string relayHex = "39c1d5e14bb1cf33fdccd326a78c8e7d045cab8d06883be9f9b1bde9cf690ff0";

  struct Case {
    const char* name;
    std::string hubID;
    std::string key;
  };
  const Case cases[] = {
      {"plain", "abcdefghijklmnop", key},
      {"other hub id", "zzzzzzzzzzzzzzzz", key},
      {"no hub id", "", key},
      {"padded", "abcdefghijklmnop", key + "="},
      {"padded twice", "abcdefghijklmnop", key + "=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = AuthToken(c.hubID, c.key);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(*t, token);
    auto relay = derive(c.hubID, c.key, "corvane-e2e");
    ASSERT_TRUE(relay);
    EXPECT_EQ(base::hexEncode(*relay), relayHex);
  }
}

TEST(Derive, MatchesHKDFForFreshKeys) {
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    std::string raw = base::randomBytes(32);
    Identity id{"abcdefghijklmnop", base::base64URLEncode(raw)};
    auto token = AuthToken(id);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 43u);
    EXPECT_EQ(*token, base::base64URLEncode(hkdfReference(raw, "corvane-auth")));
    EXPECT_EQ(must(derive(id.HubID, id.Key, "corvane-e2e")), hkdfReference(raw, "corvane-e2e"));
  }
}

TEST(Derive, KeyThatIsNotURLSafeBase64Fails) {
  struct Case {
    const char* name;
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {"blank", "abc def", "illegal base64 data at input byte 3"},
      {"standard alphabet", "ab+/", "illegal base64 data at input byte 2"},
      {"padding inside", "ab=c", "illegal base64 data at input byte 2"},
      {"one digit too many", "AAAAA", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = AuthToken("h", c.key);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.error);
    EXPECT_FALSE(derive("h", c.key, "corvane-e2e"));
  }
}

TEST(Derive, Unb64urlStripsTrailingPadding) {
  EXPECT_EQ(must(unb64url("_-8")), "\xff\xef");
  EXPECT_EQ(must(unb64url("_-8=")), "\xff\xef");
  EXPECT_EQ(must(unb64url("")), "");
}

// ---- certificate

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr parseCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                               BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

std::string derOf(X509* cert) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert, &buf);
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return der;
}

std::string sha256URL(const std::string& bytes) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  return base::base64URLEncode(std::string(reinterpret_cast<char*>(sum), sizeof sum));
}

int64_t asUnix(const ASN1_TIME* t) {
  struct tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return static_cast<int64_t>(timegm(&tm));
}

bool logged(std::string_view needle) {
  for (const auto& line : LogRecorder::get().all()) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string freshECKeyPEM() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

TEST_F(HomeTest, NewCertificateHasTheFixedFormAndFiles) {
  const int64_t made = 1'700'000'000;
  base::setClockForTest([made] { return made * 1000 + 250; });
  auto cert = EnsureCert();
  ASSERT_TRUE(cert) << cert.error().message();

  EXPECT_EQ(fullModeOf(keyPath()), 0600u);
  EXPECT_EQ(fullModeOf(certPath()), 0644u);
  EXPECT_EQ(fullModeOf(home()), 0700u);
  EXPECT_EQ(readAll(keyPath()), cert->keyPEM);
  EXPECT_EQ(readAll(certPath()), cert->certPEM);
  EXPECT_TRUE(base::startsWith(cert->keyPEM, "-----BEGIN EC PRIVATE KEY-----\n")) << cert->keyPEM;
  EXPECT_TRUE(base::startsWith(cert->certPEM, "-----BEGIN CERTIFICATE-----\n"));

  auto x = parseCert(cert->certPEM);
  ASSERT_TRUE(x);
  EXPECT_EQ(cert->fingerprint, sha256URL(derOf(x.get())));
  EXPECT_TRUE(std::regex_match(cert->fingerprint, kB64URL43));

  // Subject and issuer: the common name alone.
  X509_NAME* subject = X509_get_subject_name(x.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "corvane-hub");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x.get())), 0);

  EXPECT_EQ(asUnix(X509_get0_notBefore(x.get())), made - 3600);
  EXPECT_EQ(asUnix(X509_get0_notAfter(x.get())), made + 3650LL * 86400);

  // Key, signature and extensions.
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  ASSERT_NE(pub, nullptr);
  char curve[32] = {};
  size_t curveLen = 0;
  EXPECT_EQ(EVP_PKEY_get_utf8_string_param(pub, "group", curve, sizeof curve, &curveLen), 1);
  EXPECT_STREQ(curve, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(x.get(), pub), 1);  // self-signed
  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_key_usage(x.get()), uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), uint32_t(XKU_SSL_SERVER));
  EXPECT_GE(X509_get_ext_by_NID(x.get(), NID_basic_constraints, -1), 0);
  EXPECT_EQ(X509_check_ca(x.get()), 0);
  EXPECT_LT(X509_get_ext_by_NID(x.get(), NID_subject_alt_name, -1), 0);

  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr), BN_free);
  EXPECT_FALSE(BN_is_negative(serial.get()));
  EXPECT_LE(BN_num_bits(serial.get()), 127);
}

TEST_F(HomeTest, MatchingPairIsKeptEvenPastItsEnd) {
  // Made 3651 days ago: expired now, and still used.
  int64_t past = base::nowMs() - 3651LL * 86400 * 1000;
  base::setClockForTest([&] { return past; });
  auto made = EnsureCert();
  ASSERT_TRUE(made) << made.error().message();
  base::setClockForTest({});

  std::string keyBefore = readAll(keyPath());
  auto again = EnsureCert();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->fingerprint, made->fingerprint);
  EXPECT_EQ(readAll(keyPath()), keyBefore);
  EXPECT_FALSE(logged("certificate unreadable"));
}

TEST_F(HomeTest, MissingFileMakesANewPairWithoutALogLine) {
  const char* missing[] = {"hub.key", "hub.crt"};
  std::string fp = must(EnsureCert()).fingerprint;
  for (const char* name : missing) {
    SCOPED_TRACE(name);
    fs::remove(home() + "/" + name);
    auto cert = EnsureCert();
    ASSERT_TRUE(cert) << cert.error().message();
    EXPECT_NE(cert->fingerprint, fp);
    EXPECT_TRUE(fs::exists(keyPath()) && fs::exists(certPath()));
    fp = cert->fingerprint;
  }
  EXPECT_FALSE(logged("certificate unreadable"));
}

TEST_F(HomeTest, BadPairIsLoggedAndRemade) {
  struct Case {
    const char* name;
    const char* file;         // which file to spoil
    std::string content;      // what it then holds; empty: another valid key
    std::string reason;
  };
  const Case cases[] = {
      // A crash between the two writes of a new pair leaves this behind.
      {"new key beside the old certificate", "hub.key", "",
       "private key does not match certificate"},
      {"certificate not PEM", "hub.crt", "garbage", "no certificate in "},
      {"key not PEM", "hub.key", "garbage", "no private key in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fp = must(EnsureCert()).fingerprint;
    LogRecorder::get().clear();
    writeAll(home() + "/" + c.file, c.content.empty() ? freshECKeyPEM() : c.content);

    auto cert = EnsureCert();
    ASSERT_TRUE(cert) << cert.error().message();
    EXPECT_NE(cert->fingerprint, fp);
    EXPECT_TRUE(detail::loadCertPair(certPath(), keyPath()));
    auto lines = LogRecorder::get().all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("certificate unreadable (" + c.reason), std::string::npos) << lines[0];
    EXPECT_TRUE(base::endsWith(lines[0], ") — minting a new one; paired phones must scan again"))
        << lines[0];
    EXPECT_EQ(fullModeOf(keyPath()), 0600u);
  }
}

// ---- two makers at once

// What `first` gives, `second` having run on a thread of its own from the
// moment `first` reached `at`; `first` goes on once `second` waits for the
// making lock or has ended.
template <typename T>
std::pair<T, T> secondMakerAt(std::string_view at, const std::function<T()>& first,
                              const std::function<T()>& second) {
  std::mutex mu;
  std::condition_variable cv;
  bool waits = false, done = false;
  std::optional<T> other;
  std::thread thread;
  const auto firstThread = std::this_thread::get_id();
  detail::setMakingHook([&](std::string_view step) {
    if (std::this_thread::get_id() != firstThread) {
      if (step != "lock-wait") return;
      std::lock_guard lock(mu);
      waits = true;
      cv.notify_all();
      return;
    }
    if (step != at || thread.joinable()) return;
    thread = std::thread([&] {
      T got = second();
      std::lock_guard lock(mu);
      other.emplace(std::move(got));
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waits || done; });
  });
  T mine = first();
  if (thread.joinable()) thread.join();
  detail::setMakingHook({});
  EXPECT_TRUE(other.has_value()) << "the second maker never ran";
  return {std::move(mine), other ? std::move(*other) : mine};
}

// Two starts at once on a new computer (two windows opened together, a
// window and the command line): each takes the identity and certificate
// the files keep, so the link one shows pairs with the service the other
// runs. The second used to make its own over the first's.
TEST_F(HomeTest, TwoMakersAtOnceTakeOneIdentityAndOneCertificate) {
  using Made = base::Result<Identity>;
  auto [mine, other] = secondMakerAt<Made>("identity-drawn", [] { return LoadIdentity(false); },
                                           [] { return LoadIdentity(false); });
  ASSERT_TRUE(mine) << mine.error().message();
  ASSERT_TRUE(other) << other.error().message();
  auto kept = must(LoadIdentity(false));
  EXPECT_EQ(mine->Key, kept.Key);
  EXPECT_EQ(other->Key, kept.Key);
  EXPECT_EQ(mine->HubID, kept.HubID);

  using Cert = base::Result<HubCert>;
  auto [a, b] = secondMakerAt<Cert>("key-written", [] { return EnsureCert(); }, [] { return EnsureCert(); });
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  auto onDisk = detail::loadCertPair(certPath(), keyPath());
  ASSERT_TRUE(onDisk) << onDisk.error().message();
  EXPECT_EQ(a->fingerprint, onDisk->fingerprint);
  EXPECT_EQ(b->fingerprint, onDisk->fingerprint);
  EXPECT_FALSE(logged("certificate unreadable"));
}

// A new key asked while another start makes the first identity: the new
// key is the one kept, and the start that waited takes it, not its own.
TEST_F(HomeTest, ARotationDuringAFirstMakingIsTheOneKept) {
  using Made = base::Result<Identity>;
  auto [first, rotated] = secondMakerAt<Made>("identity-drawn", [] { return LoadIdentity(false); },
                                              [] { return LoadIdentity(true); });
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(rotated) << rotated.error().message();
  auto kept = must(LoadIdentity(false));
  EXPECT_EQ(rotated->Key, kept.Key);
}

TEST(Fingerprint, IsSHA256InURLSafeBase64) {
  // SHA-256 of "abc", from FIPS 180-2.
  EXPECT_EQ(fingerprintDER("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  EXPECT_EQ(fingerprintDER("").size(), 43u);
}

// ---- pairing link

TEST(PairingLink, QueryHasTheFixedOrderAndEscapes) {
  const Identity id{"abcdefghijklmnop", "k-_Z9"};
  Config base;
  base.Port = 8899;
  base.Relay = "";
  base.Web = "https://phone.example/app";

  struct Case {
    const char* name;
    std::string fp;
    std::string relay;
    int port;
    std::string wantQuery;
  };
  const Case cases[] = {
      {"tls, no relay", "f_P-1", "", 8899,
       "fp=f_P-1&hub=abcdefghijklmnop&key=k-_Z9&lan=https%3A%2F%2F192.0.2.7%3A8899&v=1"},
      {"no tls", "", "", 8899,
       "hub=abcdefghijklmnop&key=k-_Z9&lan=http%3A%2F%2F192.0.2.7%3A8899&v=1"},
      {"relay and another port", "fp", "wss://relay.example/a b?c=d", 9000,
       "fp=fp&hub=abcdefghijklmnop&key=k-_Z9&lan=https%3A%2F%2F192.0.2.7%3A9000"
       "&relay=wss%3A%2F%2Frelay.example%2Fa+b%3Fc%3Dd&v=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = base;
    cfg.Relay = c.relay;
    cfg.Port = c.port;
    EXPECT_EQ(detail::pairingURL(id, c.fp, cfg, "192.0.2.7"),
              "https://phone.example/app#pair?" + c.wantQuery);
  }
}

TEST(PairingLink, BaseAddressFollowsTheWebSetting) {
  EXPECT_TRUE(base::endsWith(builtinWebApp(), "/corvane/open/"));
  EXPECT_TRUE(base::endsWith(olderWebApp(), "/corvane/webapp/"));
  EXPECT_EQ(builtinWebApp().substr(0, builtinWebApp().size() - 14),
            olderWebApp().substr(0, olderWebApp().size() - 16));

  struct Case {
    const char* name;
    std::string web;
    std::string wantBase;
  };
  const Case cases[] = {
      {"empty", "", builtinWebApp()},
      {"older built-in page", olderWebApp(), builtinWebApp()},
      {"current built-in page", builtinWebApp(), builtinWebApp()},
      {"own page with slash", "https://my.example/p/", "https://my.example/p/"},
      {"own page without slash", "https://my.example/p", "https://my.example/p"},
  };
  const Identity id{"h", "k"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.Web = c.web;
    cfg.Relay = "";
    EXPECT_EQ(detail::pairingURL(id, "", cfg, "10.1.2.3"),
              c.wantBase + "#pair?hub=h&key=k&lan=http%3A%2F%2F10.1.2.3%3A" +
                  std::to_string(cfg.Port) + "&v=1");
  }
}

TEST(PairingLink, UsesThisComputersAddress) {
  const Identity id{"h", "k"};
  Config cfg;
  cfg.Relay = "";
  cfg.Web = "";
  std::string ip = LanIP();
  in_addr addr{};
  EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &addr), 1) << ip;
  EXPECT_EQ(PairingURL(id, "fp", cfg),
            builtinWebApp() + "#pair?fp=fp&hub=h&key=k&lan=https%3A%2F%2F" + ip + "%3A8899&v=1");
}

TEST(PairingLink, QueryEscape) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"https://x:1/", "https%3A%2F%2Fx%3A1%2F"},
      {"+&=#%", "%2B%26%3D%23%25"},
      {"\xc3\xa9\x01", "%C3%A9%01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(queryEscape(c.in), c.want);
  }
}

}  // namespace
}  // namespace tessary::core
