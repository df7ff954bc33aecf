// The hub's identity: its id and the hub key kept in identity.json, the
// bearer token and relay key derived from the key, the self-signed TLS
// certificate, and the pairing link that a phone scans. Making an identity
// or a certificate takes one lock file in the home folder, held off across
// processes too; reading good files takes none. The Runner keeps the results
// under its own lock. Any thread may call.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/sys/result.h"
#include "hub/core/config.h"

namespace tessary::core {

struct Identity {
  std::string HubID;  // 10 random bytes, lower-case base32: 16 characters
  std::string Key;    // 32 random bytes, unpadded URL-safe base64: 43 characters
};

// identity.json's text: {"hub_id":"...","key":"..."}, no final line break.
std::string encodeIdentity(const Identity& id);
std::string identityPath();

// The kept identity, or a new one (written to identity.json) when `rotate`
// is set or the file is missing, not JSON or lacks either value. Any other
// read error is returned and nothing is written. A making waits for another
// one under way, and without `rotate` then takes what that one wrote.
[[nodiscard]] base::Result<Identity> LoadIdentity(bool rotate);

// Trailing "=" removed, the rest decoded as unpadded URL-safe base64.
[[nodiscard]] base::Result<std::string> unb64url(std::string_view text);
// HKDF-SHA256 of the decoded key with the shared salt and `label` as info:
// 32 raw bytes. The hub id takes no part.
[[nodiscard]] base::Result<std::string> derive(std::string_view hubID, std::string_view key,
                                         std::string_view label);
// The hub server's bearer token: derive with the token label, unpadded
// URL-safe base64 (43 characters).
[[nodiscard]] base::Result<std::string> AuthToken(std::string_view hubID, std::string_view key);
[[nodiscard]] base::Result<std::string> AuthToken(const Identity& id);

// The TLS certificate and its key as PEM text, and the fingerprint that the
// pairing link carries.
struct HubCert {
  std::string certPEM;
  std::string keyPEM;
  std::string fingerprint;
};

// Loads hub.key and hub.crt from the home folder, or makes a new pair when
// either is missing, unreadable or the two do not belong together; a pair
// another start is making meanwhile is waited for and taken.
[[nodiscard]] base::Result<HubCert> EnsureCert();
std::string certPath();
std::string keyPath();

// SHA-256 of the bytes, unpadded URL-safe base64.
std::string fingerprintDER(std::string_view der);

// The IPv4 address of the interface that leads to other hosts; "127.0.0.1"
// without a route. Sends nothing.
std::string LanIP();

// The phone web app's current page and the one older builds saved.
std::string builtinWebApp();
std::string olderWebApp();

// A URL query component: letters, digits and "-_.~" stay, a blank is "+",
// any other byte "%XX".
std::string queryEscape(std::string_view s);

// <web app>#pair?fp=..&hub=..&key=..&lan=..&relay=..&v=1, keys sorted, fp
// only with a fingerprint and relay only when set. Computed on every call.
std::string PairingURL(const Identity& id, const std::string& fingerprint, const Config& cfg);

namespace detail {
// PairingURL with the LAN address given.
std::string pairingURL(const Identity& id, const std::string& fingerprint, const Config& cfg,
                       const std::string& lanIP);
// Reads the pair and checks that the key belongs to the certificate.
[[nodiscard]] base::Result<HubCert> loadCertPair(const std::string& certFile, const std::string& keyFile);
// For tests: called at each step of making an identity or a certificate
// ("lock-wait": about to wait for the making lock; "identity-drawn": new
// values drawn, not written; "key-written": hub.key written, hub.crt not).
void setMakingHook(std::function<void(std::string_view step)> hook);
}  // namespace detail

}  // namespace tessary::core
