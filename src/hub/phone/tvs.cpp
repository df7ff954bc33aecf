/*
 * Keeps the list of paired TVs and turns requests from the phone, the desk page and apps into
 * sealed messages on the relay. tvRoute handles pairing, while tvAPI and tvBridgeOp rebuild what
 * they were sent from allowed members and pass it to tvPost, which stamps the sender, seals and
 * posts. Pictures and HTML go through tvDrop first, and the message then carries the drop's id and
 * key. The TV lock covers each read-change-write of tvs.json, and a per-TV turn covers a whole
 * send. The TV lock is released before a turn is taken, so a slow relay does not hold up changes
 * to the list.
 */
#include "hub/phone/tvs.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/net/http_client.h"
#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/gcm.h"
#include "base/sys/log.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/bridge.h"
#include "hub/builder/router.h"
#include "hub/core/dirs.h"
#include "hub/core/runner.h"
#include "hub/phone/mailbox.h"
#include "hub/phone/remote_desk.h"

namespace tessary::phone {
namespace {

using base::json;

constexpr size_t kPhoneBody = 10'000;
// Room for a base64 picture: 3,000,000 characters decode to about 2.25 MB, while kTVDropMax bytes
// need about 1.4 million. A picture somewhat too large therefore gets past this cap and is refused
// by tvDrop, whose message names the limit.
constexpr size_t kDeskBody = 3'000'000;
constexpr size_t kAppNameMax = 40;
constexpr size_t kAppTextMax = 2000;
constexpr size_t kRefusalShown = 300;
constexpr auto kRelayLimit = std::chrono::seconds(30);
constexpr const char* kTVGone = "the TV is gone (it made a new code): add it again on the phone";

// Not recursive: addTV, renameTV and forgetTV hold it while they call readTVs and writeTVs, so
// those two must not take it themselves.
std::mutex& tvLock() {
  static std::mutex mu;
  return mu;
}

std::string tvsPath() { return core::DataDir() + "/tvs.json"; }

// ^[A-Za-z0-9_-]{lo,hi}$
bool urlSafe(std::string_view s, size_t lo, size_t hi) {
  // The ranges are plain ASCII and do not depend on the locale. tvPost puts the id into the relay
  // address unescaped, so the check in tvRoute has to keep out characters such as "/", "?" and
  // "%".
  if (s.size() < lo || s.size() > hi) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string tvText(const json& obj, std::string_view key) {
  const json* v = builder::bodyKey(obj, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// An app's member as text: empty when absent or not text.
std::string appText(const json& msg, const char* key) {
  // find on a value that is not an object gives end(), so a body or message of the wrong type
  // reads as empty text here and needs no check of its own.
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : "";
}

// A page's member as it sent it, null when absent.
json asSent(const json& msg, const char* key) {
  auto it = msg.find(key);
  return it == msg.end() ? json() : *it;
}

std::string relayOf(const core::Config& cfg) { return shareRelayURL(cfg); }

// isBoard only chooses how a refusal is worded. On a board a 404 means the TV is gone, and other
// statuses carry the start of the relay's answer; for a drop the status alone is given.
base::Status relayPost(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string body, bool isBoard) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = headers;
  req.headers.emplace_back("user-agent", relayUserAgent());
  req.body = std::move(body);
  req.timeout = kRelayLimit;
  req.redirects = base::RedirectMode::none;
  std::string head;
  req.onBody = [&head](std::string_view chunk) {
    // head never grows past kRefusalShown, so the subtraction cannot wrap. A first chunk of 500
    // bytes adds 300 and returns false; one of 120 bytes leaves room for 180 more.
    head.append(chunk.substr(0, std::min(chunk.size(), kRefusalShown - head.size())));
    return head.size() < kRefusalShown;
  };
  auto res = base::httpRequest(req);
  if (!res) return base::fail(base::format("the relay: %s", res.error().message()));
  if (res->ok()) return {};
  if (!isBoard) return base::fail(base::format("relay %d", res->status));
  if (res->status == 404) return base::fail(kTVGone);
  return base::fail(base::format("relay %d: %s", res->status, std::string(base::trimSpace(head))));
}

// A TV's turn to be sent to: one lock per TV id, kept for the process.
std::mutex& sendTurn(const std::string& id) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> turns;
  // This lock covers the lookup only and is gone before the caller locks the returned mutex, so
  // waiting for one TV does not block sends to another. Entries are never erased, which keeps the
  // returned reference valid.
  std::lock_guard lock(mu);
  auto& turn = turns[id];
  if (!turn) turn = std::make_unique<std::mutex>();
  return *turn;
}

// Sends in the background, in the TV's turn; the outcome goes nowhere.
void postLater(TVRecord tv, json msg, core::Config cfg) {
  // The thread is detached and outlives the call, so it owns copies of everything it uses. It
  // posts to the record it was given and not through tvSendTo: after a forget the TV is no longer
  // in tvs.json, and a lookup would find nothing to send to.
  std::thread([tv = std::move(tv), msg = std::move(msg), cfg = std::move(cfg)]() mutable {
    std::lock_guard turn(sendTurn(tv.ID));
    (void)tvPost(tv, std::move(msg), cfg);
  }).detach();
}

// Only an entry that is not an object is dropped. Missing or mistyped members become empty text or
// 0, so such an entry stays in the list and is written back at the next change.
std::optional<TVRecord> recordFrom(const json& v) {
  if (!v.is_object()) return std::nullopt;
  TVRecord tv;
  tv.ID = appText(v, "id");
  tv.K = appText(v, "k");
  tv.Name = appText(v, "name");
  auto at = v.find("at");
  if (at != v.end() && at->is_number()) tv.At = at->get<int64_t>();
  return tv;
}

// Apps and the desk page get this list, so it leaves out K, the key that seals the TV's messages.
json tvList(const std::vector<TVRecord>& tvs) {
  json out = json::array();
  for (const auto& tv : tvs) out.push_back({{"id", tv.ID}, {"name", tv.Name}});
  return out;
}

base::Response phoneError(int status, const std::string& text) { return core::Hub::fail(status, text); }

base::Status addTV(const std::string& id, const std::string& k, const std::string& name) {
  std::lock_guard lock(tvLock());
  auto tvs = readTVs();
  // A TV paired again replaces its old record, key included, and moves to the end of the list.
  // With both kept, findTV would return the older one and seal with the old key.
  std::erase_if(tvs, [&](const TVRecord& t) { return t.ID == id; });
  tvs.push_back({id, k, base::clipText(name, kTVNameMax), base::nowMs()});
  return writeTVs(tvs);
}

// An id that is not in the list changes nothing and still counts as success; tvAPI has looked the
// TV up before it calls this.
base::Status renameTV(const std::string& id, const std::string& name) {
  std::lock_guard lock(tvLock());
  auto tvs = readTVs();
  for (auto& t : tvs) {
    if (t.ID == id) t.Name = base::clipText(name, kTVNameMax);
  }
  return writeTVs(tvs);
}

// The desk page's "show": only what the page may send this way.
base::Status showFromDesk(const TVRecord& tv, const json& msg, const core::Config& cfg) {
  std::string kind = appText(msg, "kind");
  static const char* kKinds[] = {"text", "web", "board", "stop", "video"};
  // "image" and "html" are not taken here; the page sends a picture through the "picture" op of
  // tvAPI instead.
  if (std::none_of(std::begin(kKinds), std::end(kKinds), [&](const char* k) { return kind == k; })) {
    return base::fail("what to show?");
  }
  if ((kind == "web" || kind == "video") && !appText(msg, "url").starts_with("https://")) {
    return base::fail("an https address");
  }
  // A new object with just these members: an "app" or "from" sent by the page goes no further.
  // Members the page left out travel as null.
  return tvPost(tv, json{{"kind", kind}, {"text", asSent(msg, "text")}, {"url", asSent(msg, "url")},
                         {"link", asSent(msg, "link")}},
                cfg);
}

// The message is rebuilt for each kind, and "app" is set from the installed app's own name, so an
// app cannot show things under another name.
base::Status showFromApp(const apphost::App& app, const TVRecord& tv, const json& msg, const core::Config& cfg) {
  std::string kind = appText(msg, "kind");
  if (kind == "web" && !appText(msg, "url").starts_with("https://")) return base::fail("an https address");
  if (kind == "web" || kind == "text" || kind == "board" || kind == "stop") {
    return tvPost(tv,
                  json{{"kind", kind},
                       {"text", base::clipText(appText(msg, "text"), kAppTextMax)},
                       {"url", appText(msg, "url")},
                       {"link", appText(msg, "link")},
                       {"app", app.name}},
                  cfg);
  }
  if (kind == "video") {
    std::string url = appText(msg, "url");
    if (!url.starts_with("https://")) return base::fail("an https address");
    auto loop = msg.find("loop");
    // Only a JSON true loops the video; 1, "true" or an absent member mean no loop.
    bool looped = loop != msg.end() && loop->is_boolean() && loop->get<bool>();
    return tvPost(tv, json{{"kind", "video"}, {"url", url}, {"loop", looped}, {"app", app.name}}, cfg);
  }
  if (kind == "image") {
    std::string data = appText(msg, "data");
    constexpr std::string_view kMark = ";base64,";
    size_t mark = data.find(kMark);
    if (data.size() <= 10 || !data.starts_with("data:image/") || mark == std::string::npos) {
      return base::fail("a picture as a data: URL");
    }
    auto bytes = base::base64Decode(std::string_view(data).substr(mark + kMark.size()));
    if (!bytes) return base::fail("not a picture");
    // The type is what stands between "data:" and the mark. In "data:image/png;base64,AAAA" the
    // mark is at 14, so 9 characters from position 5 give "image/png". The prefix check puts the
    // mark at 11 or later, so mark - 5 cannot wrap.
    return tvPictureFrom(tv, *bytes, data.substr(5, mark - 5), app.name, cfg);
  }
  if (kind == "html") {
    // The drop must be at the relay before the message that points to it; if it fails, TRY returns
    // and the TV is told nothing.
    auto drop = TRY(tvDrop(appText(msg, "html"), cfg));
    return tvPost(tv, json{{"kind", "html"}, {"drop", drop}, {"app", app.name}}, cfg);
  }
  return base::fail("what to show?");
}

}  // namespace

base::ordered_json tvRecordJSON(const TVRecord& tv) {
  return {{"id", tv.ID}, {"k", tv.K}, {"name", tv.Name}, {"at", tv.At}};
}

std::vector<TVRecord> readTVs() {
  json v;
  std::vector<TVRecord> out;
  // Reading without the TV lock works because writeTVs replaces the file atomically: a reader gets
  // the old list or the new one, not a mix.
  if (!base::readJSONFile(tvsPath(), v) || !v.is_array()) return out;
  for (const auto& item : v) {
    if (auto tv = recordFrom(item)) out.push_back(std::move(*tv));
  }
  return out;
}

base::Status writeTVs(const std::vector<TVRecord>& tvs) {
  base::ordered_json list = base::ordered_json::array();
  for (const auto& tv : tvs) list.push_back(tvRecordJSON(tv));
  auto text = base::encodeJSON(list);
  if (!text) return base::fail(text.error());
  // The folder and the file are open to this user only, since the records hold the TVs' keys.
  TRY(base::makeDirs(core::DataDir(), 0700));
  return base::writeFileAtomic(tvsPath(), *text, 0600);
}

// Returns a copy as of this read. It can be out of date by the time a send starts, which is why
// tvSendTo looks the TV up again.
std::optional<TVRecord> findTV(const std::string& id) {
  for (auto& tv : readTVs()) {
    if (tv.ID == id) return tv;
  }
  return std::nullopt;
}

std::string tvDeviceID() {
  // Two first sends at once make one id, not two.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string path = core::DataDir() + "/tv-me";
  json v;
  if (base::readJSONFile(path, v) && v.is_string() && !v.get_ref<const std::string&>().empty()) {
    return v.get<std::string>();
  }
  std::string id = base::randHex(8);
  (void)base::writeFileAtomic(path, base::toJSON(json(id)), 0600);
  // A failed write is not reported: the id still serves this call, and the next call makes another
  // one.
  return id;
}

base::Result<std::string> tvSeal(const TVRecord& tv, std::string_view bytes) {
  std::string_view k = tv.K;
  while (k.ends_with('=')) k.remove_suffix(1);
  auto key = base::base64Decode(k);
  // tvRoute checks only the characters and length of a key, 20 to 64 of them. Its real size shows
  // here: 16 bytes are 22 base64 characters without padding and 32 bytes are 43, so a key of 30
  // characters can be paired but fails at its first send.
  if (!key || (key->size() != 16 && key->size() != 32)) return base::fail("bad TV key");
  return base::Seal(*key, "", bytes);
}

base::Result<json> tvDrop(std::string_view bytes, const core::Config& cfg) {
  // Each drop has its own key, which the relay is not given: it gets the id, the token and the
  // sealed bytes. The key goes back to the caller, to travel inside the message sealed for the TV.
  std::string key = base::randomBytes(32);
  std::string sealed = TRY(base::Seal(key, "", bytes));
  // Measured after sealing, so the content itself has to be a little smaller than kTVDropMax.
  if (sealed.size() > kTVDropMax) return base::fail("too large for the TV (1 MB at most)");
  std::string id = base::randHex(10);
  std::string token = base::randURL(32);
  TRY(relayPost(relayOf(cfg) + "/drop",
                {{"content-type", "application/octet-stream"}, {"x-drop-id", id}, {"x-drop-token", token}},
                std::move(sealed), false));
  return json{{"id", id}, {"k", base::base64URLEncode(key)}};
}

base::Status tvPost(const TVRecord& tv, json msg, const core::Config& cfg) {
  json out = msg.is_object() ? std::move(msg) : json::object();
  std::string app = appText(out, "app");
  // "app" does not reach the TV as a member. It becomes part of the sender's name: app "Clock" on
  // computer "Study" shows as "Clock · Study".
  out.erase("app");
  std::string name = computerName();
  if (!app.empty()) name = base::clipText(app, kAppNameMax) + " · " + name;
  // Set last, so a "from" or "at" already in the message is overwritten.
  out["from"] = json{{"id", tvDeviceID()}, {"name", name}};
  out["at"] = base::nowMs();
  auto text = base::encodeJSON(out);
  if (!text) return base::fail(text.error());
  std::string sealed = TRY(tvSeal(tv, *text));
  return relayPost(relayOf(cfg) + "/b/" + tv.ID + "/a?rid=" + base::randHex(8),
                   {{"content-type", "application/octet-stream"}}, std::move(sealed), true);
}

base::Status tvPictureFrom(const TVRecord& tv, std::string_view bytes, const std::string& mime,
                           const std::string& appName, const core::Config& cfg) {
  if (bytes.empty()) return base::fail("no picture");
  auto drop = TRY(tvDrop(bytes, cfg));
  json msg = {{"kind", "image"}, {"mime", mime.empty() ? "image/jpeg" : mime}, {"drop", drop}};
  if (!appName.empty()) msg["app"] = appName;
  return tvPost(tv, std::move(msg), cfg);
}

base::Status tvSendTo(const std::string& id, const std::function<base::Status(const TVRecord&)>& send) {
  // Held through the whole send, which for a picture is two relay posts with a limit of 30 seconds
  // each. The mutex is not recursive, so `send` must not call tvSendTo for the same TV.
  std::lock_guard turn(sendTurn(id));
  auto tv = findTV(id);
  if (!tv) return base::fail("no such TV");
  return send(*tv);
}

base::Status forgetTV(const std::string& id, const core::Config& cfg) {
  std::optional<TVRecord> gone;
  {
    // The block ends the TV lock before postLater. `gone` keeps the removed record because its key
    // is still needed to seal the "forget" message. An unknown id leaves `gone` empty, and the
    // call succeeds without sending.
    std::lock_guard lock(tvLock());
    auto tvs = readTVs();
    std::vector<TVRecord> kept;
    for (auto& t : tvs) {
      if (t.ID == id) gone = t;
      else kept.push_back(std::move(t));
    }
    TRY(writeTVs(kept));
  }
  if (gone) postLater(*gone, json{{"kind", "forget"}}, cfg);
  return {};
}

core::Config currentConfig(const core::Hub& hub) { return core::currentConfig(hub.Cfg); }

base::Response tvRoute(core::Hub& hub, const base::Request& r) {
  json body;
  if (auto read = base::readJSON(r, kPhoneBody, body); !read) return phoneError(400, read.error().message());
  if (!body.is_object()) return phoneError(400, "the body is not a JSON object");
  std::string op = tvText(body, "op");
  std::string id = tvText(body, "id");
  core::Config cfg = currentConfig(hub);
  if (op == "add") {
    std::string k = tvText(body, "k");
    if (!urlSafe(id, 6, 64) || !urlSafe(k, 20, 64)) return phoneError(400, "not a TV");
    std::string name(base::trimSpace(tvText(body, "name")));
    if (name.empty()) name = "TV";
    if (auto saved = addTV(id, k, name); !saved) {
      return phoneError(500, "the TV could not be kept on this computer: " + saved.error().message());
    }
    base::Logf("phone: the TV %q, for this computer too", name);
    // Sent in the background, so the phone's answer does not wait for the relay: "ok" means the TV
    // was saved, not that it was reached.
    postLater(TVRecord{id, k, base::clipText(name, kTVNameMax), 0}, json{{"kind", "hello"}}, cfg);
    return core::Hub::writeJSON(200, json{{"ok", true}});
  }
  if (op == "forget") {
    if (auto done = forgetTV(id, cfg); !done) {
      return phoneError(500, "the TV could not be forgotten on this computer: " + done.error().message());
    }
    return core::Hub::writeJSON(200, json{{"ok", true}});
  }
  return phoneError(400, "unknown op");
}

base::Result<json> tvBridgeOp(const apphost::App& app, const json& body, const core::Config& cfg) {
  // Checked before the op is read, so an app without the permission cannot even list the TVs.
  if (std::find(app.permissions.begin(), app.permissions.end(), "tv") == app.permissions.end()) {
    return base::fail(apphost::permissionRefusal("tv"));
  }
  std::string op = appText(body, "op");
  if (op == "list") return tvList(readTVs());
  if (op != "show") return base::fail("unknown op");
  // This lookup gives an early answer and the name for the log; the send itself uses `now`, the
  // record read again in the TV's turn.
  auto tv = findTV(appText(body, "tv"));
  if (!tv) return base::fail("no such TV");
  auto m = body.find("msg");
  json msg = m != body.end() && m->is_object() ? *m : json::object();
  TRY(tvSendTo(tv->ID, [&](const TVRecord& now) { return showFromApp(app, now, msg, cfg); }));
  base::Logf("tv: %s showed %s on %s", app.id, appText(msg, "kind"), tv->Name);
  return json{{"ok", true}};
}

base::Response tvAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto read = base::readJSON(r, kDeskBody, body); !read) {
    return builder::errorAnswer(400, read.error().message());
  }
  if (!body.is_object()) return builder::errorAnswer(400, "the body is not a JSON object");
  std::string op = tvText(body, "op");
  const core::Config& cfg = desk.cfg();
  if (op == "list") return builder::okAnswer({{"tvs", tvList(readTVs())}});
  auto tv = findTV(tvText(body, "tv"));
  // From here on failures answer with status 200 and an error text; 400 is kept for a body that
  // cannot be read. The TV is looked up before the op is compared, so an unknown op for an unknown
  // TV says "no such TV".
  if (!tv) return builder::errorAnswer(200, "no such TV");
  base::Status done;
  if (op == "show") {
    const json* m = builder::bodyKey(body, "msg");
    json msg = m && m->is_object() ? *m : json::object();
    done = tvSendTo(tv->ID, [&](const TVRecord& now) { return showFromDesk(now, msg, cfg); });
  } else if (op == "picture") {
    // Decoded before the turn is taken, so a broken picture is refused without waiting for another
    // send.
    auto bytes = base::base64Decode(tvText(body, "data"));
    done = bytes ? tvSendTo(tv->ID,
                            [&](const TVRecord& now) {
                              return tvPictureFrom(now, *bytes, tvText(body, "mime"), "", cfg);
                            })
                 : base::fail("not a picture");
  } else if (op == "rename") {
    done = renameTV(tv->ID, tvText(body, "name"));
  } else if (op == "forget") {
    done = forgetTV(tv->ID, cfg);
  } else {
    return builder::errorAnswer(200, "unknown op");
  }
  if (!done) return builder::errorAnswer(200, done.error().message());
  // `tv` was read before the op ran, so a rename is logged with the old name.
  base::Logf("tv: %s on %s", op, tv->Name);
  return builder::okAnswer();
}

}  // namespace tessary::phone
