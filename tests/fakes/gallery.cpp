/*
 * Serves an in-memory set of files over HTTP together with a signed manifest of their SHA-256
 * sums, and can be told to misbehave. Adding a file records its sum and signs the manifest again,
 * while other calls change bytes behind the signature, spoil the signature or make requests fail.
 * One mutex covers this state, since requests are answered from it while tests change it.
 */
#include "fakes/gallery.h"

#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/text/encoding.h"
#include "base/text/json.h"
#include "hub/core/identity.h"

namespace tessary::fakes {

FakeGallery::FakeGallery() {
  base::setEnv("TESSARY_GALLERY_KEY", publicKey());
  server_.route("GET", "/gallery-base/*", [this](const FakeRequest& req) {
    std::string path = req.path.substr(std::string("/gallery-base/").size());
    std::lock_guard lock(mu_);
    // Negative drops the connection, positive is sent as the status, and zero serves the files.
    if (failWith_ < 0) {
      FakeResponse w;
      w.hangUp = true;
      return w;
    }
    if (failWith_ > 0) return FakeResponse::text(failWith_, "down for the night");
    auto it = files_.find(path);
    if (it == files_.end()) return FakeResponse::text(404, "no such file");
    return FakeResponse::json(200, it->second);
  });
  std::lock_guard lock(mu_);
  // Signed once while empty, so a manifest exists before the first `put`.
  sign();
}

core::JWK FakeGallery::testKey() {
  core::JWK k;
  k.X = "JV-e8WpLFmLW6ity3ETQYT_gGC4pLSMmZed_8uuYC9k";
  k.Y = "By_onoLGIWVBhf5YWRK9zZlWCa72QC4PpMofhMPWnUQ";
  k.D = "pNhs6x4CAaRwJZNUHLV42Ay-Sd3t-Jefebaf0SYUN_g";
  return k;
}

std::string FakeGallery::publicKey() {
  core::JWK k = testKey();
  // The byte 4 marks an uncompressed curve point, followed by X and then Y.
  return base::base64URLEncode("\x04" + core::unb64url(k.X).value() + core::unb64url(k.Y).value());
}

void FakeGallery::put(const std::string& path, const std::string& bytes) {
  std::lock_guard lock(mu_);
  files_[path] = bytes;
  // A new file also brings back a good signature after `spoilSignature`.
  spoiled_ = false;
  signed_[path] = base::sha256Hex(bytes);
  sign();
}

void FakeGallery::changeAfterSigning(const std::string& path, const std::string& bytes) {
  std::lock_guard lock(mu_);
  // The recorded sum is left alone, so the manifest no longer matches these bytes.
  files_[path] = bytes;
}

void FakeGallery::failWith(int status) {
  std::lock_guard lock(mu_);
  failWith_ = status;
}

void FakeGallery::spoilSignature() {
  std::lock_guard lock(mu_);
  spoiled_ = true;
  sign();
}

// The caller must hold `mu_`.
void FakeGallery::sign() {
  base::json files = base::json::object();
  for (const auto& [path, sum] : signed_) files[path] = sum;
  std::string payload = base::toJSON(base::json{{"gallery", 1}, {"source", "vellumark"}, {"files", files}});
  // When spoiled, the signature covers one extra trailing blank that the published payload lacks,
  // so verification fails although the manifest is well formed.
  std::string signedBytes = "tessary-gallery|" + (spoiled_ ? payload + " " : payload);
  std::string sig = core::signManifest(signedBytes, testKey()).value();
  // Stored in `files_` but not in `signed_`, so the manifest never lists itself.
  files_["gallery/signed.json"] =
      base::toJSON(base::json{{"key", "vellumark-gallery-1"}, {"payload", payload}, {"sig", sig}});
}

}  // namespace tessary::fakes
