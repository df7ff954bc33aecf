/*
 * Fetches the Gallery's files and accepts an app or the index only when its SHA-256 stands in a
 * list signed with the Gallery's key. The list is downloaded, checked and kept for a while in one
 * cache that all threads share under a mutex. A file is hashed exactly as received and looked up
 * by its path before it is parsed. fromGallery then holds the app against what the team's entry
 * allows and returns the files to install; putting them on disk is left to its caller.
 */
#include "hub/teams/gallery.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/net/http_client.h"
#include "base/sys/clock.h"
#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "hub/core/crypto.h"
#include "hub/core/identity.h"
#include "hub/core/version.h"
#include "hub/teams/install.h"
#include "hub/teams/team_apps.h"

#ifndef TESSARY_GALLERY_KEY
#error "TESSARY_GALLERY_KEY: the Gallery's verifying key is a build setting"
#endif

namespace tessary::teams {
namespace {

using base::json;

// The maker's web app, where the Gallery's files are published.
constexpr const char* kGalleryDefault = "https://vellumark.com/corvane/webapp/";
// Put in front of the payload when the signature is checked, so a signature the same key made over
// text without this prefix does not pass for one of the list.
constexpr std::string_view kSignedPrefix = "tessary-gallery|";
constexpr std::chrono::seconds kGalleryTimeout{30};

// One mutex guards both fields, since at tells the age of exactly the files beside it.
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
  // An uncompressed P-256 point is 65 bytes: the byte 0x04, then X and Y of 32 bytes each. That is
  // why X starts at 1 and Y at 33 below.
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
  // A list signed under another key id is turned down before any signature work.
  if (!key || !key->is_string() || key->get<std::string>() != kGalleryKeyID) {
    return base::fail(unreadableList());
  }
  auto signer = TRY(galleryKeyOf(galleryKey()));
  std::string payloadText = payload && payload->is_string() ? payload->get<std::string>() : "";
  std::string sigText = sig && sig->is_string() ? sig->get<std::string>() : "";
  while (!sigText.empty() && sigText.back() == '=') sigText.pop_back();
  // The signature covers the payload as text, so it is checked on the characters received. Parsing
  // and writing the JSON out again first could change spacing or key order and break a good
  // signature.
  std::string message = std::string(kSignedPrefix) + payloadText;
  if (!payload || !payload->is_string() || !core::verifyManifest(message, sigText, signer)) {
    return base::fail("the Gallery's signed list does not verify");
  }
  // Parsed only after the signature has held, so nothing inside the payload influences the check.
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
    // Entries whose digest is not text are left out, and files at those paths then count as not
    // signed.
    if (it->is_string()) out[it.key()] = it->get<std::string>();
  }
  return out;
}

}  // namespace

const std::string& galleryBase() {
  // Worked out once per process, so a change to the environment variable after the first call has
  // no effect.
  static const std::string base = [] {
    auto v = base::getEnv("TESSARY_GALLERY_BASE");
    if (!v || v->size() <= 3 || !v->starts_with("http")) return std::string(kGalleryDefault);
    std::string s = *v;
    while (!s.empty() && s.back() == '/') s.pop_back();
    // All trailing slashes are cut and one is put back, because paths are appended directly to the
    // base.
    return s + "/";
  }();
  return base;
}

std::string galleryKey() {
  constexpr std::string_view built = TESSARY_GALLERY_KEY;
  // A key set at build time wins; the environment is read only when the build left it empty.
  if (!built.empty()) return std::string(built);
  return base::getEnv("TESSARY_GALLERY_KEY").value_or("");
}

base::Result<std::string> galleryGet(const std::string& path, size_t limit) {
  // Without a key nothing from the Gallery can be trusted: it is not asked.
  if (galleryKey().empty()) return base::fail(kGalleryNotSetUp);
  base::HttpRequest req;
  req.url = galleryBase() + path;
  req.headers = {{"User-Agent", std::string("vellumark-tessary/") + core::kVersion}};
  req.timeout = kGalleryTimeout;
  // The size is held by onBody instead, which keeps the first limit bytes.
  req.maxBytes = base::kNoLimit;
  // A longer body is cut at the limit, so its digest fails the checks.
  std::string body;
  int status = 0;
  req.onHead = [&](int s, const auto&) { status = s; };
  req.onBody = [&](std::string_view chunk) {
    // The body of an error answer is read past but not kept; the status is judged after the
    // request.
    if (status != 200) return true;
    // With a limit of 10, 8 bytes held and a chunk of 5, only 2 are taken. The body thus never
    // grows past limit, and the subtraction cannot wrap around.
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

// With fresh set, the kept list is passed over and replaced. A failed download or check returns
// the error and leaves the old list and its time as they were, so a later call that is not fresh
// can still use it while it is young enough.
base::Result<GalleryFiles> gallerySignedList(bool fresh) {
  auto& c = listCache();
  // Held during the download too: callers that arrive together wait for one request and then find
  // its result, at the price of waiting as long as it takes.
  std::lock_guard lock(c.mu);
  // Taken before the download, so the age of the list counts from when it was asked for.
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

// The id becomes part of a path, so only lower-case letters, digits and dashes pass, with no dash
// in front and at most 40 characters. "my-app2" passes; "-app", "My" and "a/b" do not.
bool galleryIDOK(std::string_view id) {
  if (id.empty() || id.size() > 40) return false;
  auto ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!ok(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) { return ok(c) || c == '-'; });
}

// A digest missing from the kept list may only mean that the Gallery has published since, so a
// mismatch is tried once more against a fresh list. If the first list cannot be had, that is an
// error; if the second cannot, the answer is false.
base::Result<bool> gallerySigned(const std::string& path, const std::string& sha) {
  auto matches = [&](const GalleryFiles& list) {
    auto it = list.find(path);
    return it != list.end() && it->second == sha;
  };
  auto first = TRY(gallerySignedList(false));
  if (matches(first)) return true;
  auto fresh = gallerySignedList(true);
  return fresh && matches(*fresh);
}

// Binary files travel as data URLs. For "data:image/png;base64,AAAA" the part after ";base64,",
// which is 8 characters long, is decoded; text in any other form, or that does not decode, is
// returned unchanged.
std::string galleryFileBytes(const std::string& text) {
  if (!text.starts_with("data:")) return text;
  size_t at = text.find(";base64,");
  if (at == std::string::npos) return text;
  auto bytes = base::base64Decode(std::string_view(text).substr(at + 8));
  return bytes ? *bytes : text;
}

// The order is download, hash, compare, and only then parse, so the JSON reader sees no app file
// whose digest is not in the signed list.
base::Result<GalleryApp> signedGalleryApp(const std::string& id) {
  if (!galleryIDOK(id)) return base::fail("that is not a Gallery app");
  std::string path = "gallery/" + id + ".json";
  std::string body = TRY(galleryGet(path, kGalleryAppLimit));
  std::string sha = base::sha256Hex(body);
  auto list = gallerySigned(path, sha);
  if (!list || !*list) return base::fail("the Gallery app is not as Vellumark signed it: not installed");
  auto parsed = base::parseJSON(body);
  const json* files = parsed && parsed->is_object() ? base::memberFold(*parsed, "files") : nullptr;
  const json* ownID = parsed && parsed->is_object() ? base::memberFold(*parsed, "id") : nullptr;
  const json* plugin = files && files->is_object() ? base::memberFold(*files, "plugin.json") : nullptr;
  // The id inside the file must equal the one asked for, and plugin.json must be there as text,
  // since fromGallery reads the version and permissions from it.
  if (!ownID || !ownID->is_string() || ownID->get<std::string>() != id || !plugin || !plugin->is_string() ||
      plugin->get<std::string>().empty()) {
    return base::fail("the Gallery app is not readable: not installed");
  }
  auto manifest = base::parseJSON(plugin->get<std::string>());
  if (!manifest || !manifest->is_object()) return base::fail("the Gallery app's plugin.json is not readable: not installed");
  GalleryApp out;
  for (auto it = files->begin(); it != files->end(); ++it) {
    if (it->is_string()) out.files[it.key()] = it->get<std::string>();
  }
  out.plugin = std::move(*manifest);
  out.sha = sha;
  return out;
}

// min is the lowest version the team's entry accepts, manifest sets the most the app may ask for,
// and versionFiles supplies the team's own setup.json.
base::Result<GalleryInstall> fromGallery(const std::string& id, int64_t min,
                                         const std::map<std::string, std::string>& versionFiles,
                                         const json& manifest) {
  if (!galleryIDOK(id)) return base::fail("the entry names no Gallery app: not installed");
  GalleryApp app = TRY(signedGalleryApp(id));
  const json* v = base::memberFold(app.plugin, "version");
  // Both numbers are raised to at least 1, so an app without a version counts as 1 and an entry
  // with a min of 0 accepts it.
  int64_t have = std::max<int64_t>(v ? intOf(*v) : 0, 1);
  int64_t need = std::max<int64_t>(min, 1);
  if (have < need) return base::fail(base::format("the entry needs version %d of the Gallery app: not installed", need));
  auto allowedPerms = textItems(base::memberFold(manifest, "permissions"));
  auto allowedHosts = textItems(base::memberFold(manifest, "hosts"));
  auto has = [](const std::vector<std::string>& list, const std::string& x) {
    return std::find(list.begin(), list.end(), x) != list.end();
  };
  for (const auto& p : textItems(base::memberFold(app.plugin, "permissions"))) {
    // These two need no mention in the team's entry. Any other permission must be one that teams
    // know and also be listed there.
    if (p == "kv" || p == "files") continue;
    if (!teamPermission(p) || !has(allowedPerms, p)) {
      return base::fail(base::format(
          "this version of the Gallery app asks for %q, more than the team's entry allows: the team needs to publish it again",
          p));
    }
  }
  // Hosts have no such exceptions: each must appear in the entry letter for letter.
  for (const auto& h : textItems(base::memberFold(app.plugin, "hosts"))) {
    if (!has(allowedHosts, h)) {
      return base::fail(base::format(
          "this version of the Gallery app talks to %s, more than the team's entry allows: the team needs to publish it again",
          h));
    }
  }
  GalleryInstall out;
  size_t total = 0;
  for (const auto& [path, text] : app.files) {
    // The Gallery's own setup.json is left out; the one that came with the team's version, if
    // there is one, is put in below.
    if (!depotPathOK(path) || path == "setup.json") continue;
    std::string bytes = galleryFileBytes(text);
    // Counts the decoded bytes, not the longer base64 text. The limit tested after the loop is 20
    // × 1024 × 1024 bytes.
    total += bytes.size();
    out.files[path] = std::move(bytes);
  }
  if (total > 20'971'520) return base::fail("the app is bigger than 20 MB unpacked: not installed");
  if (auto setup = versionFiles.find("setup.json"); setup != versionFiles.end()) out.files["setup.json"] = setup->second;
  out.plugin = std::move(app.plugin);
  out.sha = app.sha;
  return out;
}

// Offers only what a team can add. The index must match the signed list like an app file, and one
// element that is not an object makes the whole index unreadable, while an entry with an unusable
// id is simply skipped.
base::Result<json> galleryChoices() {
  std::string body = TRY(galleryGet("gallery/index.json", kGalleryListLimit));
  std::string sha = base::sha256Hex(body);
  bool signedOK = TRY(gallerySigned("gallery/index.json", sha));
  if (!signedOK) return base::fail("the Gallery's list is not as Vellumark signed it");
  auto index = base::parseJSON(body);
  bool readable = index && index->is_array();
  for (size_t i = 0; readable && i < index->size(); ++i) readable = (*index)[i].is_object();
  if (!readable) return base::fail("the Gallery's list is not readable");
  json out = json::array();
  for (const json& e : *index) {
    const json* id = base::memberFold(e, "id");
    // The id has to satisfy both rules, because it names the Gallery file and also has to serve as
    // a team app's id.
    if (!id || !id->is_string() || !galleryIDOK(id->get<std::string>()) || !teamAppIDOK(id->get<std::string>())) {
      continue;
    }
    bool offered = true;
    if (const json* perms = base::memberFold(e, "permissions"); perms && perms->is_array()) {
      for (const json& p : *perms) {
        std::string word = p.is_string() ? p.get<std::string>() : "";
        // One permission that teams do not know, or "python" or "net", keeps the whole app off the
        // list. An entry without permissions is offered.
        if (!teamPermission(word) || word == "python" || word == "net") offered = false;
      }
    }
    if (!offered) continue;
    json item = json::object();
    for (const char* key : {"id", "name", "icon", "description", "outcome", "version"}) {
      const json* v = base::memberFold(e, key);
      // A missing field becomes null, so each item carries the same six keys.
      item[key] = v ? *v : json(nullptr);
    }
    out.push_back(std::move(item));
  }
  return out;
}

namespace detail {
// Empties the cache, so the next gallerySignedList call downloads the list whatever its fresh
// argument says.
void forgetGalleryList() {
  auto& c = listCache();
  std::lock_guard lock(c.mu);
  c.files.reset();
  c.at = 0;
}
}  // namespace detail

}  // namespace tessary::teams
