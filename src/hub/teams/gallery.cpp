#include "hub/teams/gallery.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/net/http_client.h"
#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "hub/core/crypto.h"
#include "hub/core/identity.h"
#include "hub/core/version.h"

#ifndef TESSARY_GALLERY_KEY
#error "TESSARY_GALLERY_KEY: the Gallery's verifying key is a build setting"
#endif

namespace tessary::teams {
namespace {

using base::json;

// The maker's web app, where the Gallery's files are published.
constexpr const char* kGalleryDefault = "https://vellumark.com/corvane/webapp/";
constexpr std::string_view kSignedPrefix = "tessary-gallery|";
constexpr std::chrono::seconds kGalleryTimeout{30};

struct ListCache {
  std::mutex mu;
  std::optional<GalleryFiles> files;  // mu
  int64_t at = 0;                     // mu; ms
};

ListCache& listCache() {
  static ListCache c;
  return c;
}

base::Error unreadableList() { return base::Error("the Gallery's signed list is not readable"); }

base::Result<core::JWK> galleryKeyOf(std::string_view text) {
  auto point = core::unb64url(text);
  if (!point || point->size() != 65 || (*point)[0] != 0x04) {
    return base::fail("the Gallery's verifying key of this build is not a P-256 point");
  }
  core::JWK k;
  k.X = base::base64URLEncode(std::string_view(*point).substr(1, 32));
  k.Y = base::base64URLEncode(std::string_view(*point).substr(33, 32));
  return k;
}

// The envelope checked and its payload's files.
base::Result<GalleryFiles> verifyList(const std::string& body) {
  auto envelope = base::parseJSON(body);
  if (!envelope || !envelope->is_object()) return base::fail(unreadableList());
  const json* key = base::memberFold(*envelope, "key");
  const json* payload = base::memberFold(*envelope, "payload");
  const json* sig = base::memberFold(*envelope, "sig");
  if (!key || !key->is_string() || key->get<std::string>() != kGalleryKeyID) {
    return base::fail(unreadableList());
  }
  auto signer = TRY(galleryKeyOf(galleryKey()));
  std::string payloadText = payload && payload->is_string() ? payload->get<std::string>() : "";
  std::string sigText = sig && sig->is_string() ? sig->get<std::string>() : "";
  while (!sigText.empty() && sigText.back() == '=') sigText.pop_back();
  std::string message = std::string(kSignedPrefix) + payloadText;
  if (!payload || !payload->is_string() || !core::verifyManifest(message, sigText, signer)) {
    return base::fail("the Gallery's signed list does not verify");
  }
  auto content = base::parseJSON(payloadText);
  if (!content || !content->is_object()) return base::fail(unreadableList());
  const json* gallery = base::memberFold(*content, "gallery");
  const json* source = base::memberFold(*content, "source");
  const json* files = base::memberFold(*content, "files");
  if (!gallery || !gallery->is_number_integer() || gallery->get<int64_t>() != 1 || !source ||
      !source->is_string() || source->get<std::string>() != "vellumark" || !files ||
      !files->is_object()) {
    return base::fail(unreadableList());
  }
  GalleryFiles out;
  for (auto it = files->begin(); it != files->end(); ++it) {
    if (it->is_string()) out[it.key()] = it->get<std::string>();
  }
  return out;
}

}  // namespace

const std::string& galleryBase() {
  static const std::string base = [] {
    auto v = base::getEnv("TESSARY_GALLERY_BASE");
    if (!v || v->size() <= 3 || !v->starts_with("http")) return std::string(kGalleryDefault);
    std::string s = *v;
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s + "/";
  }();
  return base;
}

std::string_view galleryKey() { return TESSARY_GALLERY_KEY; }

base::Result<std::string> galleryGet(const std::string& path, size_t limit) {
  base::HttpRequest req;
  req.url = galleryBase() + path;
  req.headers = {{"User-Agent", std::string("vellumark-tessary/") + core::kVersion}};
  req.timeout = kGalleryTimeout;
  req.maxBytes = base::kNoLimit;
  // A longer body is cut at the limit, so its digest fails the checks.
  std::string body;
  int status = 0;
  req.onHead = [&](int s, const auto&) { status = s; };
  req.onBody = [&](std::string_view chunk) {
    if (status != 200) return true;
    body.append(chunk.substr(0, std::min(chunk.size(), limit - body.size())));
    return body.size() < limit;
  };
  auto resp = base::httpRequest(req);
  if (!resp) return base::fail("the Gallery did not answer");
  if (resp->status != 200) {
    return base::fail(base::format("the Gallery answered %s", base::statusLine(resp->status)));
  }
  return body;
}

base::Result<GalleryFiles> gallerySignedList(bool fresh) {
  auto& c = listCache();
  std::lock_guard lock(c.mu);
  int64_t now = base::nowMs();
  if (!fresh && c.files && now - c.at < std::chrono::milliseconds(kGalleryListKept).count()) {
    return *c.files;
  }
  auto body = TRY(galleryGet("gallery/signed.json", kGalleryListLimit));
  auto files = TRY(verifyList(body));
  c.files = files;
  c.at = now;
  return files;
}

namespace detail {
void forgetGalleryList() {
  auto& c = listCache();
  std::lock_guard lock(c.mu);
  c.files.reset();
  c.at = 0;
}
}  // namespace detail

}  // namespace tessary::teams
