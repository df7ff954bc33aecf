#include "hub/core/identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/net/http_request.h"
#include "base/sys/clock.h"
#include "base/sys/file_lock.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/encoding.h"
#include "base/text/json.h"
#include "hub/core/crypto.h"
#include "hub/core/dirs.h"
#include "hub/core/pairing_labels.h"
#include "hub/core/ssl_owned.h"

namespace tessary::core {
namespace {

// Each alias below ties an OpenSSL type to its free function, so the many early returns through
// TRY and fail release whatever was made up to that point.
template <auto Free>
using Deleter = SslFree<Free>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using EncoderPtr = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX_free>>;

constexpr const char* kCommonName = "corvane-hub";

std::function<void(std::string_view)>& makingHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}
void step(std::string_view at) {
  if (auto& hook = makingHook()) hook(at);
}
constexpr int kValidDays = 3650;

[[nodiscard]] base::Result<std::string> secureRandom(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes reports success only as 1; any other result must become an error, since the buffer
  // would otherwise pass for random while still holding zeros.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return fail(sslError("secure random source"));
  }
  return out;
}

// The written file has exactly `mode`, whatever the umask.
[[nodiscard]] base::Status writePrivate(const std::string& path, std::string_view bytes, mode_t mode) {
  TRY(base::writeFileAtomic(path, bytes, mode));
  // When this fails the new content is already in place, yet the caller gets an error and does not
  // go on to use it.
  if (::chmod(path.c_str(), mode) != 0) return base::fail(base::Error::fromErrno("chmod", path, errno));
  return {};
}

// Key files sit in a folder only the owner may enter when we make it.
[[nodiscard]] base::Status makeHome() { return base::makeDirs(HomeDir(), 0700); }

[[nodiscard]] base::Result<Identity> newIdentity() {
  Identity id;
  id.HubID = base::base32Lower(TRY(secureRandom(10)));
  id.Key = base::base64URLEncode(TRY(secureRandom(32)));
  step("identity-drawn");
  TRY(makeHome());
  TRY(writePrivate(identityPath(), encodeIdentity(id), 0600));
  return id;
}

// A missing field and one that is not a string both come back as "", which LoadIdentity takes as a
// reason to make a new identity.
std::string identityStringField(const base::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The kept identity; none when a new one is due (no file, not JSON, a value
// missing). Any other read error is returned.
[[nodiscard]] base::Result<std::optional<Identity>> readIdentity() {
  auto text = base::readFile(identityPath());
  if (!text && !text.error().is(base::ErrorKind::notFound)) return base::fail(text.error());
  if (text) {
    if (auto j = base::parseJSON(*text); j && j->is_object()) {
      Identity id{identityStringField(*j, "hub_id"), identityStringField(*j, "key")};
      if (!id.HubID.empty() && !id.Key.empty()) return id;
    }
  }
  return std::nullopt;
}

// Held while identity.json or the certificate pair is made, across the
// program's processes and threads: two starts at once on a new computer
// would each write their own over the other's, leaving a link that pairs
// with neither, or a key beside the other's certificate. Those who wait
// read again what the holder made. Readers of a whole, good file never take it.
[[nodiscard]] base::Result<base::ProcessLock> holdMaking() {
  TRY(makeHome());
  step("lock-wait");
  return base::ProcessLock(HomeDir() + "/identity.lock");
}

// The data pointer belongs to the BIO, so the bytes are copied into a string before the caller
// lets the BIO go.
[[nodiscard]] base::Result<std::string> pemToString(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n <= 0 || data == nullptr) return fail(sslError("PEM encoding"));
  return std::string(data, static_cast<size_t>(n));
}

[[nodiscard]] base::Result<std::string> derOf(X509* cert) {
  // With a null output i2d_X509 only reports the length; the second call writes. That call also
  // moves the pointer it is given past the end, hence the separate p.
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return fail(sslError("certificate encoding"));
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert, &p) != n) return fail(sslError("certificate encoding"));
  return der;
}

// `value` is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so ext still frees its own.
[[nodiscard]] base::Status addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return fail(sslError("certificate extension"));
  return {};
}

// Carries makePair's result to EnsureCert, which writes it out as two files; the fingerprint is
// worked out only when the pair is loaded.
struct NewPair {
  std::string keyPEM;
  std::string certPEM;
};

// A fresh P-256 key and a self-signed certificate for it, both as PEM.
[[nodiscard]] base::Result<NewPair> makePair() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(sslError("key making"));

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return fail(sslError("certificate making"));
  }
  // A serial below 2^127: 16 random bytes with the top bit cleared.
  std::string serial = TRY(secureRandom(16));
  // A set top bit would need an extra zero byte in front to keep the DER integer positive; for
  // example 0xff becomes 0x7f and the serial stays within 16 bytes.
  serial[0] = static_cast<char>(serial[0] & 0x7f);
  BnPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()),
                     static_cast<int>(serial.size()), nullptr));
  // Writes straight into the serial that the certificate owns, so the returned pointer is only
  // tested and must not be freed.
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) {
    return fail(sslError("certificate serial"));
  }
  time_t now = static_cast<time_t>(base::nowMs() / 1000);
  // The start lies 3600 seconds back, so a client whose clock runs up to an hour behind does not
  // reject a fresh certificate as not yet valid.
  if (!ASN1_TIME_adj(X509_getm_notBefore(cert.get()), now, 0, -3600) ||
      !ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, kValidDays, 0)) {
    return fail(sslError("certificate validity"));
  }
  NamePtr name(X509_NAME_new());
  // The same name goes in as subject and issuer, as a self-signed certificate needs. The setters
  // copy the name and take their own reference to the key, so both owners here still release
  // theirs.
  if (!name ||
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(kCommonName), -1, -1,
                                 0) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return fail(sslError("certificate making"));
  }
  TRY(addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"));
  TRY(addExtension(cert.get(), NID_ext_key_usage, "serverAuth"));
  TRY(addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"));
  // Signing comes last because the signature covers all the fields and extensions set above; a
  // change after it would make the signature invalid. The result is the signature's length, so
  // zero or less means failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return fail(sslError("certificate signing"));
  }

  NewPair out;
  {
    // "type-specific" is SEC 1 for an EC key: one "EC PRIVATE KEY" block.
    EncoderPtr enc(OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM",
                                                 "type-specific", nullptr));
    unsigned char* data = nullptr;
    size_t len = 0;
    // A context can be made even when no encoder fits the key, hence the count check. With data
    // null and len 0, OSSL_ENCODER_to_data allocates the buffer itself, which is why it is
    // released with OPENSSL_free after the copy.
    if (!enc || OSSL_ENCODER_CTX_get_num_encoders(enc.get()) == 0 ||
        OSSL_ENCODER_to_data(enc.get(), &data, &len) != 1) {
      return fail(sslError("key encoding"));
    }
    out.keyPEM.assign(reinterpret_cast<char*>(data), len);
    OPENSSL_free(data);
  }
  {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
      return fail(sslError("certificate encoding"));
    }
    out.certPEM = TRY(pemToString(bio.get()));
  }
  return out;
}

// The scheme and host of a web address, without any path.
std::string originOf(std::string_view url) {
  size_t scheme = url.find("://");
  size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The search starts behind "://", or its slashes would be taken for the start of the path.
  // Without a later slash the result is npos and substr keeps the whole text.
  size_t slash = url.find('/', from);
  return std::string(url.substr(0, slash));
}

}  // namespace

std::string identityPath() { return HomeDir() + "/identity.json"; }
std::string certPath() { return HomeDir() + "/hub.crt"; }
std::string keyPath() { return HomeDir() + "/hub.key"; }

std::string encodeIdentity(const Identity& id) {
  base::ordered_json j;
  j["hub_id"] = id.HubID;
  j["key"] = id.Key;
  return base::toJSON(j);
}

base::Result<Identity> LoadIdentity(bool rotate) {
  if (!rotate) {
    if (auto kept = TRY(readIdentity())) return *kept;
  }
  base::ProcessLock making = TRY(holdMaking());
  // Another start may have made one while this one waited for the lock.
  if (!rotate) {
    if (auto kept = TRY(readIdentity())) return *kept;
  }
  return newIdentity();
}

base::Result<std::string> unb64url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // acc collects 6 bits per digit and gives up a byte once 8 are there. "TWE" has the values 19,
  // 22 and 4: after two digits acc is 1238 with 12 bits, and 1238 >> 4 is 77, "M"; the third makes
  // 10 bits, and the low byte of 79236 >> 2 is 97, "a". The last 2 bits are dropped. On long input
  // acc wraps, which is well defined for unsigned and loses only bits already written out.
  unsigned acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return base::fail(base::format("illegal base64 data at input byte %d", i));
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // One digit alone carries fewer than 8 bits.
  if (text.size() % 4 == 1) return base::fail(base::format("illegal base64 data at input byte %d", text.size() - 1));
  return out;
}

base::Result<std::string> derive(std::string_view /*hubID*/, std::string_view key,
                           std::string_view label) {
  // A key that is not valid base64 shows up here, since LoadIdentity only asks for a non-empty
  // string.
  std::string secret = TRY(unb64url(key));
  // The label is what separates the secrets: the same key with another label gives unrelated
  // bytes, so changing a label invalidates whatever the other side derived with it.
  return hkdfSHA256(secret, std::string_view(reinterpret_cast<const char*>(kDeriveSalt.data()), kDeriveSalt.size()),
                    label, 32);
}

base::Result<std::string> AuthToken(std::string_view hubID, std::string_view key) {
  return base::base64URLEncode(TRY(derive(hubID, key, kTokenLabel)));
}

base::Result<std::string> AuthToken(const Identity& id) { return AuthToken(id.HubID, id.Key); }

std::string fingerprintDER(std::string_view der) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), sum);
  return base::base64URLEncode(std::string_view(reinterpret_cast<char*>(sum), sizeof sum));
}

namespace detail {

base::Result<HubCert> loadCertPair(const std::string& certFile, const std::string& keyFile) {
  HubCert out;
  out.certPEM = TRY(base::readFile(certFile));
  out.keyPEM = TRY(base::readFile(keyFile));

  // The BIO reads from the string's own memory without copying, so certPEM must not change while
  // it is in use; the same holds for keyPEM below.
  BioPtr certBio(BIO_new_mem_buf(out.certPEM.data(), static_cast<int>(out.certPEM.size())));
  X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return fail(sslError("no certificate in " + certFile));

  BioPtr keyBio(BIO_new_mem_buf(out.keyPEM.data(), static_cast<int>(out.keyPEM.size())));
  PkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr)
                     : nullptr);
  if (!key) return fail(sslError("no private key in " + keyFile));

  // A crash between the two writes of a new pair leaves a key beside the
  // old certificate; this catches it.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    // This path returns a plain message instead of one from sslError, so the entry OpenSSL queued
    // for the mismatch is dropped here; left in the thread's queue, it could be taken for the
    // cause of a later failure.
    ERR_clear_error();
    return base::fail("private key does not match certificate");
  }
  // Hashes the DER form, not the PEM text, so line breaks or text around the PEM block do not
  // alter the fingerprint.
  out.fingerprint = fingerprintDER(TRY(derOf(cert.get())));
  return out;
}

void setMakingHook(std::function<void(std::string_view step)> hook) { makingHook() = std::move(hook); }

}  // namespace detail

base::Result<HubCert> EnsureCert() {
  std::string crt = certPath();
  std::string key = keyPath();
  auto both = [&] { return base::fileExists(key) && base::fileExists(crt); };
  if (both()) {
    if (auto pair = detail::loadCertPair(crt, key)) return pair;
  }
  // A pair that does not load may be another start's half made.
  base::ProcessLock making = TRY(holdMaking());
  if (both()) {
    auto pair = detail::loadCertPair(crt, key);
    if (pair) return pair;
    Logf("certificate unreadable (%v) — minting a new one; paired phones must scan again",
         pair.error());
  }
  NewPair made = TRY(makePair());
  // The key first: a crash before the certificate lands leaves a pair that
  // does not match, which the next load rejects and replaces.
  TRY(writePrivate(key, made.keyPEM, 0600));
  step("key-written");
  TRY(base::writeFileAtomic(crt, made.certPEM, 0644));
  return detail::loadCertPair(crt, key);
}

std::string LanIP() {
  std::string ip = "127.0.0.1";
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ip;
  // Connecting a UDP socket sends nothing: the system only picks the route
  // and with it the local address.
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(1);
  ::inet_pton(AF_INET, "10.255.255.255", &peer.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // If any step fails, ip keeps the loopback address it started with. The local address is known
  // only after connect, so getsockname has to follow it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      local.sin_family == AF_INET) {
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) ip = buf;
  }
  ::close(fd);
  return ip;
}

// Only scheme and host of kDefaultWeb count; a path in it is dropped before the fixed one is
// added.
std::string builtinWebApp() { return originOf(kDefaultWeb) + "/corvane/open/"; }
std::string olderWebApp() { return originOf(kDefaultWeb) + "/corvane/webapp/"; }

std::string queryEscape(std::string_view s) { return base::urlEncodeQueryValue(s); }

namespace detail {

std::string pairingURL(const Identity& id, const std::string& fingerprint, const Config& cfg,
                       const std::string& lanIP) {
  // An empty fingerprint means the hub runs without TLS, so the scheme of "lan" and the presence
  // of "fp" always go together.
  std::string scheme = fingerprint.empty() ? "http" : "https";
  // Sorted by key, as a query encoder writes them.
  std::vector<std::pair<std::string, std::string>> values;
  if (!fingerprint.empty()) values.emplace_back("fp", fingerprint);
  // Nothing sorts the list later: the order of these calls is the order in the link, so a new key
  // has to be added at its alphabetical place.
  values.emplace_back("hub", id.HubID);
  values.emplace_back("key", id.Key);
  values.emplace_back("lan", scheme + "://" + lanIP + ":" + std::to_string(cfg.Port));
  if (!cfg.Relay.empty()) values.emplace_back("relay", cfg.Relay);
  values.emplace_back("v", "1");

  std::string query;
  for (const auto& [k, v] : values) {
    if (!query.empty()) query += '&';
    // Escaping keeps a value from breaking the query apart; the "://" inside "lan", for instance,
    // becomes "%3A%2F%2F".
    query += queryEscape(k) + "=" + queryEscape(v);
  }
  std::string base = cfg.Web;
  // A saved setting that still names the older page is moved to the current one; any other address
  // the user set is kept as it is.
  if (base.empty() || base == olderWebApp()) base = builtinWebApp();
  // The values stand behind "#", a part that browsers do not send to the web server, so the hub
  // key stays out of the page request.
  return base + "#pair?" + query;
}

}  // namespace detail

std::string PairingURL(const Identity& id, const std::string& fingerprint, const Config& cfg) {
  return detail::pairingURL(id, fingerprint, cfg, LanIP());
}

}  // namespace tessary::core
