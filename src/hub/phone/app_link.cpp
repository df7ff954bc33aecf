/*
 * Packs an app's files, and on request its data, into one JSON bundle, then either seals it and
 * drops it at the relay behind a link or queues it for the owner's phone. Both ways go through
 * bundleFor, which reads under the app folder's lock and applies the size limits and the rules on
 * what stays home. The link path settles the inbox before it bundles, since that step can edit the
 * plugin.json that travels.
 */
#include "hub/phone/app_link.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/sys/files.h"
#include "base/sys/gcm.h"
#include "base/sys/log.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/utf8.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/history.h"
#include "hub/builder/router.h"
#include "hub/core/identity.h"
#include "hub/phone/args.h"
#include "hub/phone/inbox.h"
#include "hub/phone/mailbox.h"
#include "hub/phone/outbox.h"
#include "hub/phone/peeks.h"
#include "hub/phone/steps.h"

namespace tessary::phone {
namespace {

namespace fs = std::filesystem;
using base::fail;
using base::json;
using base::ordered_json;

constexpr size_t kMaxLinkFiles = 500;
// Counts raw text bytes, while kMaxSealed bounds the finished drop, so a link can pass this limit
// and still be refused in sendApp.
constexpr size_t kMaxLinkText = size_t{4} << 20;
constexpr size_t kMaxSealed = size_t{1} << 20;
constexpr size_t kSmallBody = 10'000;
constexpr const char* kTooLarge = "this app is too large to send as a link";

bool hidden(const std::string& p) { return p.starts_with(".") || p.find("/.") != std::string::npos; }

// A zero byte is valid UTF-8, so it is looked for separately.
bool isText(std::string_view bytes) {
  return bytes.find('\0') == std::string_view::npos && base::utf8::valid(bytes);
}

// Regular files under the data folder, "/"-separated, in name order; links
// are not followed, as for the app's own files.
std::vector<std::string> dataFiles(const std::string& dataDir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error_code nothing is thrown here: a missing data folder sets ec and gives an empty
  // list, and an error midway ends the walk with the names found so far.
  fs::recursive_directory_iterator it(dataDir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() != fs::file_type::regular) continue;
    out.push_back(fs::relative(it->path(), dataDir, sec).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool inPycache(const std::string& r) {
  return r.starts_with("__pycache__/") || r.find("/__pycache__/") != std::string::npos;
}

// The size of the file at `path`, none when it cannot be looked at.
std::optional<uint64_t> sizeOf(const std::string& path) {
  struct ::stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// A file that cannot be looked at or read is skipped, but going over the size limit fails the
// whole bundle. When nothing qualifies, the bundle gets no "data" key.
base::Status addData(const apphost::App& app, const builder::OwnerOnly& oo, ordered_json& bundle, int64_t& count) {
  ordered_json kv = ordered_json::object(), py = ordered_json::object();
  json stored;
  if (base::readJSONFile(app.dir + "/data/kv.json", stored) && stored.is_object()) {
    for (auto& [k, v] : stored.items()) {
      if (v.is_string() && !oo.keys.contains(k) && !k.starts_with("_")) kv[k] = v;
    }
  }
  // Data files travel in base64 inside the sealed link: more bytes than
  // the sealed limit can never fit, so none is read past that.
  uint64_t total = 0;
  for (const auto& r : dataFiles(app.dir + "/data")) {
    // Names here are relative to the data folder, but the owner-only rules are asked with the path
    // from the app folder, so "data/" goes back in front.
    if (r == "kv.json" || oo.excludes("data/" + r) || inPycache(r)) continue;
    std::string path = app.dir + "/data/" + r;
    auto size = sizeOf(path);
    if (!size) continue;
    // Compared with what is left: after 900,000 bytes, 148,576 remain, so a file of 150,000 is
    // refused.
    if (*size > kMaxSealed - total) return fail(kTooLarge);
    // The file may have grown since it was measured, so the read gets the same remaining limit.
    auto bytes = base::readRegularFile(path, kMaxSealed - total);
    if (!bytes) continue;
    total += bytes->size();
    py[r] = {{"b64", base::base64Encode(*bytes)}};
  }
  count = static_cast<int64_t>(kv.size() + py.size());
  if (count > 0) bundle["data"] = {{"kv", kv}, {"files", ordered_json::object()}, {"py", py}};
  return {};
}

}  // namespace

base::Result<AppBundle> bundleFor(const apphost::App& app, bool withData, BundleFor who) {
  // Read as one state of the app: an Undo, a Restore or a lay-down that
  // moves its files comes before or after, never between the listing and
  // the reads.
  auto held = builder::holdAppFolder(app);
  std::string text = TRY(base::readFile(app.dir + "/plugin.json"));
  auto parsed = base::parseJSON(text);
  if (!parsed) return fail(base::errorf("plugin.json is not valid JSON: %v", parsed.error()));
  if (!parsed->is_object()) {
    return fail(base::errorf("plugin.json is not valid JSON: cannot unmarshal %s into an object",
                             parsed->type_name()));
  }
  json manifest = std::move(*parsed);
  builder::OwnerOnly oo = builder::ownerOnlyOf(manifest);
  bool owner = who == BundleFor::owner;
  bool backend = manifest.contains("backend") && manifest["backend"].is_string() &&
                 !manifest["backend"].get<std::string>().empty();

  ordered_json files = ordered_json::object();
  std::vector<std::string> notText;
  size_t total = 0;
  auto listed = builder::appFiles(app.dir, builder::WithData::no);
  phoneStep("listed");
  for (const auto& p : listed) {
    if (!owner && oo.excludes(p)) continue;
    if (hidden(p)) continue;
    if (owner && backend && p.ends_with(".py")) continue;
    // Measured before it is read: a file that cannot fit is never read.
    std::string path = app.dir + "/" + p;
    if (auto size = sizeOf(path); size && *size > kMaxLinkText - total) return fail(kTooLarge);
    std::string bytes = TRY(base::readFile(path));
    if (bytes.size() > kMaxLinkText - total) return fail(kTooLarge);
    // Only text counts toward total; other files are collected so that one message can name them
    // all.
    if (isText(bytes)) {
      total += bytes.size();
      files[p] = std::move(bytes);
    } else {
      notText.push_back(p);
    }
  }
  if (!notText.empty()) {
    std::string names;
    for (const auto& p : notText) names += (names.empty() ? "" : ", ") + p;
    return fail(base::errorf(
        "apps travel as text files, and %s %s not text (a picture?). Ask the builder to put it in the page "
        "itself, then send the app",
        names, notText.size() == 1 ? "is" : "are"));
  }
  if (files.size() > kMaxLinkFiles || total > kMaxLinkText) return fail(kTooLarge);
  // The manifest is rewritten only when it has "local"; otherwise the text read from disk travels.
  // The other permissions keep their order, so ["hub","reply"] becomes ["reply"].
  if (!owner && manifest.contains("local")) {
    manifest.erase("local");
    if (auto it = manifest.find("permissions"); it != manifest.end() && it->is_array()) {
      json kept = json::array();
      for (auto& v : *it) {
        if (v != json("hub")) kept.push_back(v);
      }
      *it = std::move(kept);
    }
    files["plugin.json"] = base::toJSONIndent(manifest, "  ");
  }
  AppBundle out;
  out.bundle = {{"corvane", 1}, {"id", app.id}, {"files", std::move(files)}};
  // The folder lock is still held, so the data belongs to the same state of the app as the files.
  if (withData) TRY(addData(app, oo, out.bundle, out.dataItems));
  return out;
}

base::Result<json> sendApp(apphost::Desk& d, const std::string& id, bool withData) {
  apphost::App app = TRY(apphost::app(d.dirs(), id));
  // Must come before bundleFor: a first inbox is written into plugin.json, and a bundle made
  // earlier would lack it.
  if (app.own && std::find(app.permissions.begin(), app.permissions.end(), "reply") != app.permissions.end()) {
    TRY(ensureInbox(d.cfg(), app));
  }
  AppBundle b = TRY(bundleFor(app, withData, BundleFor::link));
  std::string key = base::randomBytes(32);
  std::string sealed = TRY(base::Seal(key, kLinkAAD, base::toJSON(b.bundle)));
  if (sealed.size() > kMaxSealed) return fail(kTooLarge);
  std::string dropID = base::randHex(10);
  std::string dropToken = base::randURL(32);
  std::string relay = shareRelayURL(d.cfg());
  TRY(relayDrop(relay, dropID, dropToken, sealed));
  // A browser does not send the part after "#" to the server, so loading the page does not hand
  // over the key.
  std::string link = core::builtinWebApp() + "#get=" + dropID + "&k=" + base::base64URLEncode(key);
  // The relay is named only when it is not the default, and escaped so that it stays one value of
  // the fragment.
  if (relay != core::kDefaultRelay) link += "&r=" + core::queryEscape(relay);
  base::Logf("desk: %s sent as a link (%d bytes sealed, data items %d)", app.id, sealed.size(), b.dataItems);
  return json{{"ok", true}, {"link", link}, {"files", b.bundle["files"].size()}, {"data", b.dataItems}};
}

base::Response sendOp(apphost::Desk& d, const base::Request&, const json& body) {
  auto sent = sendApp(d, body.value("id", ""), body.value("with_data", false));
  if (!sent) return builder::errorAnswer(200, sent.error().message());
  return builder::okAnswer(*sent);
}

// A body that cannot be read gives 400; later failures give 200 with the error in the answer, as
// in sendOp. App data is not included this way.
base::Response toPhoneAPI(apphost::Desk& d, const base::Request& r) {
  json body;
  if (auto read = base::readJSON(r, kSmallBody, body); !read) {
    return builder::errorAnswer(400, read.error().message());
  }
  auto app = builder::ownApp(d, argText(body, "id"));
  if (!app) return builder::errorAnswer(200, app.error().message());
  auto b = bundleFor(*app, false, BundleFor::owner);
  if (!b) return builder::errorAnswer(200, b.error().message());
  auto origins = readPhoneOrigins();
  // An app with no recorded origin goes out with an empty phone_id.
  auto origin = origins.find(app->id);
  ordered_json item = {{"kind", "app"},
                       {"id", app->id},
                       {"name", app->name},
                       {"bundle", std::move(b->bundle)},
                       {"phone_id", origin == origins.end() ? "" : origin->second}};
  if (auto queued = queueForPhone(std::move(item)); !queued) {
    return builder::errorAnswer(200, queued.error().message());
  }
  base::Logf("desk: %s waits for the phone", app->id);
  return builder::okAnswer({{"seen", base::fileExists(phoneSeenPath())}});
}

}  // namespace tessary::phone
