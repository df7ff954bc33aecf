/*
 * Keeps watches on relay boards for the desk's apps and shows at most one notification per app and
 * pass when watched boards change. The bridge call adds and removes watches in a JSON file that
 * one mutex guards. A timed pass copies that file under the mutex and asks the relay about the
 * boards without it. It then takes the mutex again to merge baselines and cursors into whatever
 * the file holds by then. A board's first look only records summaries; later looks open the
 * encrypted answers, compare them with the stored summaries and turn differences into events. The
 * merged file is saved before anything is shown.
 */
#include "hub/phone/live_boards.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <utility>

#include <re2/re2.h>

#include "base/net/http_client.h"
#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/gcm.h"
#include "base/sys/log.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/raw_json.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/apphost/notify.h"
#include "hub/apphost/reminders.h"
#include "hub/builder/history.h"
#include "hub/core/config.h"
#include "hub/core/crypto.h"
#include "hub/core/dirs.h"
#include "hub/core/plugin_id.h"
#include "hub/phone/mailbox.h"

namespace tessary::phone {
namespace {

using base::json;
using base::ordered_json;

constexpr const char* kNoAnswer = "the relay did not answer";
// The private form: 0x50, a 65-byte point, a 12-byte nonce, then the
// ciphertext and its tag.
constexpr unsigned char kPrivateForm = 0x50;
constexpr size_t kPointBytes = 65;
// 66 bytes ahead of the shortest envelope. openWithSK checks this before it cuts the point out, so
// its fixed offsets stay inside the data.
constexpr size_t kPrivateMin = 1 + kPointBytes + base::kEnvelopeMin;

// Order of importance: when several kinds of event meet, liveBody takes its words from the
// earliest kind here and only counts the others.
const std::vector<std::string>& kindOrder() {
  static const std::vector<std::string> order = {"new", "ask", "paid", "field", "change"};
  return order;
}

// A kind not in the list gets 5, the list's size, and so sorts last.
size_t kindRank(const std::string& kind) {
  const auto& o = kindOrder();
  return static_cast<size_t>(std::find(o.begin(), o.end(), kind) - o.begin());
}

std::string askWords(const std::string& lang) {
  static const std::map<std::string, std::string> words = {
      {"en", "New question"}, {"zh", "新问题"}, {"zh-hant", "新問題"}, {"es", "Nueva pregunta"}, {"pt", "Nova pergunta"}};
  auto it = words.find(lang);
  return it == words.end() ? words.at("en") : it->second;
}

// A missing key and a value that is not a text both give "", so callers need only test for empty:
// {"id": 5} reads like no id at all.
std::string memberText(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string specLabel(const LiveSpec& spec, const std::string& name) {
  auto it = spec.labels.find(name);
  return it == spec.labels.end() ? "" : it->second;
}

std::string valueWords(const LiveSpec& spec, const std::string& f) {
  auto it = spec.values.find(f);
  return it == spec.values.end() ? "" : it->second;
}

// Strips every double quote at both ends, not just one pair, and leaves those inside alone. A text
// of nothing but quotes becomes "".
std::string trimQuotes(std::string s) {
  size_t from = s.find_first_not_of('"');
  if (from == std::string::npos) return "";
  size_t to = s.find_last_not_of('"');
  return s.substr(from, to - from + 1);
}

// A value's text: a text as it is, else its JSON text without the double
// quotes around it.
std::string liveText(const json& v) { return v.is_string() ? v.get<std::string>() : trimQuotes(base::toJSON(v)); }

// The mark as the relay is handed it back after "&have=".
std::string revText(const json& rev) { return rev.is_string() ? trimQuotes(rev.get<std::string>()) : liveText(rev); }

// No fraction and no exponent, so the value can go into a URL: 1.7e12 becomes 1700000000000.
std::string wholeText(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", d);
  return buf;
}

// --- JSON of the file -------------------------------------------------------

// A number's text as a JSON number (kept as text should it not read).
ordered_json numberValue(const std::string& text) {
  // With exceptions off, text that does not parse gives a discarded value instead of a throw, and
  // is_number is false for that.
  ordered_json v = ordered_json::parse(text, nullptr, false);
  return v.is_number() ? v : ordered_json(text);
}

// Empty parts are left out, and specFrom reads a missing part as empty, so a spec comes back from
// the file unchanged.
ordered_json specJSON(const LiveSpec& s) {
  ordered_json j = ordered_json::object();
  if (!s.list.empty()) j["list"] = s.list;
  if (!s.key.empty()) j["key"] = s.key;
  if (!s.field.empty()) j["field"] = s.field;
  if (!s.values.empty()) j["values"] = s.values;
  if (!s.labels.empty()) j["labels"] = s.labels;
  return j;
}

// Applies no length limits; cleanLiveSpec has done that before a spec is stored. Members of the
// wrong type are skipped.
LiveSpec specFrom(const json& j) {
  LiveSpec s;
  if (!j.is_object()) return s;
  s.list = memberText(j, "list");
  s.key = memberText(j, "key");
  s.field = memberText(j, "field");
  for (const char* m : {"values", "labels"}) {
    auto it = j.find(m);
    if (it == j.end() || !it->is_object()) continue;
    auto& into = std::string(m) == "values" ? s.values : s.labels;
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (e->is_string()) into[e.key()] = e->get<std::string>();
    }
  }
  return s;
}

ordered_json summaryJSON(const LiveSummary& s) {
  ordered_json j;
  j["paid"] = s.paid;
  j["h"] = s.h;
  if (!s.ids.empty()) j["ids"] = s.ids;
  // Written only when set, so a field that was absent stays distinct from one holding an empty
  // text; classify compares the two as different.
  if (s.f) j["f"] = *s.f;
  return j;
}

LiveSummary summaryFrom(const json& j) {
  LiveSummary s;
  if (!j.is_object()) return s;
  if (auto it = j.find("paid"); it != j.end() && it->is_number()) s.paid = it->get<double>();
  s.h = memberText(j, "h");
  if (auto it = j.find("ids"); it != j.end() && it->is_array()) {
    for (const auto& id : *it) {
      if (id.is_string()) s.ids.push_back(id.get<std::string>());
    }
  }
  if (auto it = j.find("f"); it != j.end() && it->is_string()) s.f = it->get<std::string>();
  return s;
}

// --- The relay --------------------------------------------------------------

struct Got {
  // True only for a 404. It is a value and not an error because the two lead to different ends:
  // liveTick drops a watch whose board is gone, but keeps one after an error and asks again on the
  // next pass.
  bool gone = false;
  std::string body;
};

// 404 is gone; 200 is the body; any other status, or no answer, an error.
base::Result<Got> liveGet(const std::string& url, const std::string& bearer) {
  base::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"User-Agent", relayUserAgent()}};
  // Only the messages call carries a token; the answers call passes an empty one and sends no
  // header.
  if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
  req.timeout = kBoardCallLimit;
  req.maxBytes = kBoardBodyMax;
  req.redirects = base::RedirectMode::none;
  req.proxy = base::ProxyUse::none;
  auto got = base::httpRequest(req);
  if (!got) {
    if (got.error().kind() == base::ErrorKind::tooLarge) {
      return base::fail("the relay's answer does not read: more than 32 MiB");
    }
    return base::fail(kNoAnswer);
  }
  if (got->status == 404) return Got{true, ""};
  if (got->status != 200) return base::fail(base::format("relay %d", got->status));
  return Got{false, std::move(got->body)};
}

base::Error unreadable(std::string_view why) {
  return base::Error(base::format("the relay's answer does not read: %s", why));
}

struct Answers {
  // The relay's own number text, not a double, which would turn 9007199254740993 into
  // 9007199254740992 and so ask from another place.
  std::string last;
  std::optional<json> rev;
  std::vector<std::pair<std::string, std::string>> items;  // rid, a
};

// One answer of the wrong shape fails the whole body. checkBoard then leaves the watch as it was,
// so the same answers are asked for again rather than skipped. A missing or null "last" gives "",
// which keeps the old cursor.
base::Result<Answers> readAnswers(const std::string& body) {
  auto members = base::rawMembers(body);
  if (!members) return base::fail(unreadable(members.error().message()));
  Answers out;
  if (auto it = members->find("last"); it != members->end() && it->second != "null") {
    auto v = base::parseJSON(it->second);
    if (!v || !v->is_number()) return base::fail(unreadable("last is not a number"));
    out.last = it->second;
  }
  if (auto it = members->find("rev"); it != members->end()) {
    auto v = base::parseJSON(it->second);
    if (!v) return base::fail(unreadable(v.error().message()));
    out.rev = std::move(*v);
  }
  if (auto it = members->find("answers"); it != members->end() && it->second != "null") {
    auto list = base::parseJSON(it->second);
    if (!list || !list->is_array()) return base::fail(unreadable("answers is not a list"));
    for (const auto& a : *list) {
      if (!a.is_object()) return base::fail(unreadable("an answer is not an object"));
      // A missing or null rid or text is let through and read as ""; only a value of another type
      // is an error.
      auto rid = a.find("rid"), text = a.find("a");
      if ((rid != a.end() && !rid->is_string() && !rid->is_null()) ||
          (text != a.end() && !text->is_string() && !text->is_null())) {
        return base::fail(unreadable("an answer's rid or a is not a text"));
      }
      out.items.emplace_back(memberText(a, "rid"), memberText(a, "a"));
    }
  }
  return out;
}

struct Messages {
  double last = 0;
  std::vector<json> msgs;
};

// Empty when the body has the wrong shape. A missing "last" counts as 0, which cannot move the
// cursor back because checkBoard takes the larger of old and new.
std::optional<Messages> readMessages(const std::string& body) {
  auto v = base::parseJSON(body);
  if (!v || !v->is_object()) return std::nullopt;
  Messages out;
  if (auto it = v->find("last"); it != v->end() && !it->is_null()) {
    if (!it->is_number()) return std::nullopt;
    out.last = it->get<double>();
  }
  if (auto it = v->find("msgs"); it != v->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    out.msgs.assign(it->begin(), it->end());
  }
  return out;
}

// A message nobody has answered yet: its `o` absent, null, false or 0.
bool unanswered(const json& m) {
  // A message that is not an object has no `o` to show, so it counts as unanswered.
  if (!m.is_object()) return true;
  auto o = m.find("o");
  if (o == m.end() || o->is_null()) return true;
  if (o->is_boolean()) return !o->get<bool>();
  if (o->is_number_integer()) return o->get<int64_t>() == 0;
  // Anything else in `o`, such as a text, an object or 0.0, counts as answered.
  return false;
}

// --- Opening ----------------------------------------------------------------

base::Result<std::string> openGCM(std::string_view key, std::string_view envelope) {
  return base::Open(key, "", envelope);
}

// The sender's point travels in front of the envelope; the board's private key and that point give
// the shared secret. After the form byte come 65 bytes of point: 0x04 for an uncompressed one, x
// in bytes 1 to 32, y in bytes 33 to 64. The envelope starts at byte 66.
base::Result<std::string> openWithSK(const json& sk, std::string_view bytes) {
  if (bytes.size() < kPrivateMin || static_cast<unsigned char>(bytes[0]) != kPrivateForm) {
    return base::fail("not private");
  }
  auto d = base::base64Decode(sk.is_object() ? memberText(sk, "d") : "");
  if (!d) return base::fail("bad private key");
  std::string_view point = bytes.substr(1, kPointBytes);
  if (point[0] != 0x04) return base::fail("not a P-256 point");
  core::JWK own;
  // The stored key is decoded and written again as base64url, the form a JWK's members have.
  own.D = base::base64URLEncode(*d);
  core::JWK peer;
  peer.X = base::base64URLEncode(point.substr(1, 32));
  peer.Y = base::base64URLEncode(point.substr(33, 32));
  // The shared x coordinate is the AES-256 key as it is, with no derivation.
  std::string secret = TRY(core::ecdhSecret(own, peer));
  return openGCM(secret, bytes.substr(1 + kPointBytes));
}

// The board's shared key, used for answers that are not in the private form or that the private
// key does not open.
base::Result<std::string> openWithK(const std::string& k, std::string_view bytes) {
  auto key = base::base64Decode(k);
  if (!key || bytes.size() < base::kEnvelopeMin) return base::fail("not readable");
  return openGCM(*key, bytes);
}

// --- Watches ----------------------------------------------------------------

const RE2& boardIDPattern() {
  // The id goes into the relay's URL without escaping, so nothing but these 20 hex digits may
  // pass.
  static const RE2 re("^[0-9a-f]{20}$");
  return re;
}
const RE2& tokenPattern() {
  // The token ends up in the Authorization header; this alphabet has no space or line break.
  static const RE2 re("^[A-Za-z0-9_-]{32,64}$");
  return re;
}

// The order comes from the map, which is sorted by board id.
json sortedIDs(const std::map<std::string, BoardWatch>& watches, const std::string& app) {
  json ids = json::array();
  for (const auto& [id, w] : watches) {
    if (w.app == app) ids.push_back(id);
  }
  return ids;
}

json saveFailure(const base::Error& e) { return {{"on", false}, {"why", "error"}, {"error", e.message()}}; }

// Runs with watchesMu held by liveNotifyBridge, first looks at the relay included, so it must not
// lock again. It works on a loaded copy: nothing takes effect until the save at the end.
json switchOn(const apphost::App& app, const json& request) {
  LiveSpec spec = detail::cleanLiveSpec(request.contains("spec") ? request["spec"] : json());
  const std::string base = liveRelay();
  auto watches = loadWatches();
  const json* boards = request.contains("boards") && request["boards"].is_array() ? &request["boards"] : nullptr;
  json added = json::array();
  json failed = json::array();
  size_t looked = 0;
  // Every entry counts towards the limit, malformed ones too, and entries beyond it are not looked
  // at. Without a list the loop does not run.
  for (size_t i = 0; boards && i < boards->size() && looked < kBoardsPerCall; ++i, ++looked) {
    const json& entry = (*boards)[i];
    if (!entry.is_object()) continue;
    std::string id = memberText(entry, "id"), t = memberText(entry, "t"), k = memberText(entry, "k");
    // Malformed entries appear neither in "boards" nor in "failed".
    if (!RE2::FullMatch(id, boardIDPattern()) || !RE2::FullMatch(t, tokenPattern()) || k.empty()) continue;
    auto old = watches.find(id);
    // A board belongs to one app at a time: the first to watch it keeps it until it turns the
    // board off.
    if (old != watches.end() && old->second.app != app.id) {
      failed.push_back({{"id", id}, {"why", "forbidden"}});
      continue;
    }
    // Only a new board can hit the limit. Turning on one already watched still works when the file
    // is full, for instance to replace its keys or spec.
    if (old == watches.end() && watches.size() >= kWatchesMax) {
      failed.push_back({{"id", id}, {"why", "too_many"}});
      continue;
    }
    BoardWatch w;
    w.id = id;
    w.app = app.id;
    w.k = k;
    if (auto sk = entry.find("sk"); sk != entry.end() && sk->is_object()) w.sk = *sk;
    w.t = t;
    w.spec = spec;
    // An "on" for a board already looked at takes the new keys and spec but keeps baseline and
    // cursors. A fresh look here would swallow the changes made since the last pass.
    if (old != watches.end() && old->second.known) {
      w.known = old->second.known;
      w.last = old->second.last;
      w.rev = old->second.rev;
      w.mlast = old->second.mlast;
    } else {
      // With `known` unset this look only sets the baseline, so records already on the board raise
      // no events.
      auto check = detail::checkBoard(base, w);
      if (check.gone) {
        failed.push_back({{"id", id}, {"why", "gone"}});
        continue;
      }
      // An error does not refuse the board: it is saved without a baseline, and the next pass that
      // reaches the relay makes one.
      if (check.error) base::Logf("live notify: %s: first look: %s", app.id, check.error->message());
    }
    watches[id] = std::move(w);
    added.push_back(id);
  }
  if (auto st = saveWatches(watches); !st) return saveFailure(st.error());
  // A call that names no boards is answered with "on" true and empty lists. One that names some is
  // on only if at least one was added.
  bool named = boards && !boards->empty();
  json answer;
  answer["on"] = !named || !added.empty();
  answer["boards"] = added;
  answer["failed"] = failed;
  answer["why"] = !failed.empty() && added.empty() ? "network" : "";
  return answer;
}

// A missing or empty list turns off all the app's boards, so {"boards": []} means every one and
// not none. Named boards of another app are passed over. The answer lists what the app still
// watches.
json switchOff(const apphost::App& app, const json& request) {
  auto watches = loadWatches();
  const json* boards = request.contains("boards") && request["boards"].is_array() ? &request["boards"] : nullptr;
  if (!boards || boards->empty()) {
    std::erase_if(watches, [&](const auto& e) { return e.second.app == app.id; });
  } else {
    for (const auto& entry : *boards) {
      if (!entry.is_object()) continue;
      auto it = watches.find(memberText(entry, "id"));
      if (it != watches.end() && it->second.app == app.id) watches.erase(it);
    }
  }
  if (auto st = saveWatches(watches); !st) return saveFailure(st.error());
  return {{"on", false}, {"boards", sortedIDs(watches, app.id)}};
}

// The app as it stands before or after an Undo, a Restore or a bring that
// moves its files, never in between, where it would read as gone and its
// watches be dropped. Its folder is held in every root, there or not: a
// bring's swap has it away for a moment.
std::optional<apphost::App> appAsItStands(apphost::Desk& d, const std::string& id) {
  // The locks live until the function returns, so the lookup below runs with all of them held;
  // what is returned is no longer guarded.
  std::vector<std::unique_lock<std::mutex>> held;
  // The id becomes part of a path here, so one that is no plugin id takes no locks and goes
  // straight to the lookup.
  if (core::pluginID(id)) {
    for (const auto& root : apphost::roots(d.dirs())) {
      apphost::App folder;
      folder.id = id;
      folder.dir = root.dir + "/" + id;
      held.push_back(builder::holdAppFolder(folder));
    }
  }
  auto app = apphost::app(d.dirs(), id, apphost::AppFacts::inUse);
  if (!app) return std::nullopt;
  return std::move(*app);
}

// A watch's baseline and cursors as one text: an "on" again keeps them, a
// watch made anew after an "off" has its own.
std::string whereItStands(const BoardWatch& w) {
  ordered_json j = detail::watchJSON(w);
  // What stays is last, rev, mlast and known. The keys and the spec are erased because an "on"
  // again may replace them during a pass, and that must not make the watch look like a new one.
  for (const char* key : {"id", "app", "k", "sk", "t", "spec"}) j.erase(key);
  return base::toJSON(j);
}

}  // namespace

std::string watchesPath() { return core::DataDir() + "/boards_notify.json"; }

// Guards the file, as no map is kept in memory. Whoever changes it must hold this from loadWatches
// to saveWatches, or a write in between is lost. Neither of those two takes it, and it is not
// recursive.
std::mutex& watchesMu() {
  static std::mutex mu;
  return mu;
}

// A file that is missing or does not read gives an empty map, not an error. The file's key names
// the board in the map, whatever "id" the entry holds.
std::map<std::string, BoardWatch> loadWatches() {
  std::map<std::string, BoardWatch> out;
  json file;
  if (!base::readJSONFile(watchesPath(), file) || !file.is_object()) return out;
  for (auto it = file.begin(); it != file.end(); ++it) {
    if (auto w = detail::watchFromJSON(*it)) out[it.key()] = std::move(*w);
  }
  return out;
}

base::Status saveWatches(const std::map<std::string, BoardWatch>& watches) {
  (void)base::makeDirs(core::DataDir(), 0755);
  ordered_json file = ordered_json::object();
  for (const auto& [id, w] : watches) file[id] = detail::watchJSON(w);
  // The entries hold the boards' keys and tokens; mode 0600 leaves the file to its owner.
  return base::writeFileAtomic(watchesPath(), TRY(base::encodeJSON(file)), 0600);
}

json liveNotifyBridge(const apphost::App& app, const json& request) {
  // Only an object can yield a non-empty op, so switchOn and switchOff may look up members of the
  // request without checking it again.
  std::string op = request.is_object() ? memberText(request, "op") : "";
  std::lock_guard lock(watchesMu());
  if (op == "state") {
    return {{"supported", true}, {"why", ""}, {"permission", "granted"}, {"boards", sortedIDs(loadWatches(), app.id)}};
  }
  if (op == "on") return switchOn(app, request);
  if (op == "off") return switchOff(app, request);
  return {{"on", false}, {"why", "error"}, {"error", "unknown call"}};
}

// An empty `to` drops the app's watches; an empty `from` or an unchanged name does nothing.
void renameWatches(const std::string& from, const std::string& to) {
  if (from.empty() || from == to) return;
  std::lock_guard lock(watchesMu());
  auto watches = loadWatches();
  bool changed = false;
  for (auto it = watches.begin(); it != watches.end();) {
    if (it->second.app != from) {
      ++it;
      continue;
    }
    changed = true;
    if (to.empty()) {
      it = watches.erase(it);
    } else {
      // Baseline and cursors stay, so what changed before the rename is still told of. A pass
      // under way finds another app on the watch and leaves it alone.
      it->second.app = to;
      ++it;
    }
  }
  if (changed) (void)saveWatches(watches);
}

// The mutex is held only to copy the file and later to merge, so an app's "on" or "off" need not
// wait for the pass's calls to the relay.
void liveTick(apphost::Desk& d) {
  std::map<std::string, BoardWatch> watches;
  {
    std::lock_guard lock(watchesMu());
    watches = loadWatches();
  }
  if (watches.empty()) return;
  std::map<std::string, std::string> stood;  // by board, as the pass began
  // Taken before checkBoard moves the watches on; the merge compares it with the file to tell
  // whether a watch was replaced meanwhile.
  for (const auto& [id, w] : watches) stood[id] = whereItStands(w);

  const std::string base = liveRelay();
  std::set<std::string> drop;
  std::map<std::string, std::vector<LiveEvent>> found;  // by board
  for (auto& [id, w] : watches) {
    if (!appAsItStands(d, w.app)) {
      drop.insert(id);
      continue;
    }
    auto check = detail::checkBoard(base, w);
    if (check.gone) {
      drop.insert(id);
      continue;
    }
    // A look without events has still moved the cursors in `watches`, and the merge below stores
    // them. After an error the watch is unchanged, so storing it changes nothing.
    if (check.error || check.events.empty()) continue;
    found[id] = std::move(check.events);
  }

  std::map<std::string, std::vector<LiveEvent>> events;
  std::map<std::string, LiveSpec> specs;
  {
    std::lock_guard lock(watchesMu());
    auto fresh = loadWatches();
    // Walks the file as it is now, not the copy: a board turned off meanwhile does not come back,
    // and one added meanwhile stays.
    for (auto it = fresh.begin(); it != fresh.end();) {
      auto seen = watches.find(it->first);
      // Never over a watch another app took meanwhile, nor over one made
      // anew (turned off and on again), which starts from its own look.
      if (seen == watches.end() || seen->second.app != it->second.app ||
          stood[it->first] != whereItStands(it->second)) {
        ++it;
        continue;
      }
      // Comes after the check above, so a board that was dropped and then watched anew, or taken
      // by another app, is not erased.
      if (drop.contains(it->first)) {
        it = fresh.erase(it);
        continue;
      }
      // Only these four are copied. Keys, token and spec stay as the file has them, since an "on"
      // during the pass may have changed them.
      it->second.known = seen->second.known;
      it->second.last = seen->second.last;
      it->second.rev = seen->second.rev;
      it->second.mlast = seen->second.mlast;
      // Only a board still watched by its app is told of: one the app
      // turned off while the pass asked the relay says nothing.
      if (auto f = found.find(it->first); f != found.end()) {
        auto& list = events[seen->second.app];
        list.insert(list.end(), f->second.begin(), f->second.end());
        // An app gets one message for all its boards, worded by the spec of its last board, in id
        // order, that had events.
        specs[seen->second.app] = seen->second.spec;
      }
      ++it;
    }
    // Unsaved, the next pass finds the same records again: they are shown
    // once, by the pass that keeps them.
    if (!saveWatches(fresh)) return;
  }

  // Off: the pass has moved every watch on, and its events are dropped.
  if (!apphost::notifyOn()) return;
  for (const auto& [appID, list] : events) {
    // Looked up again because the app may have been removed or given another name while the pass
    // asked the relay.
    auto app = appAsItStands(d, appID);
    if (!app) continue;
    std::string body = detail::liveBody(specs[appID], list);
    // Empty when the spec has no words for the event, and then nothing is shown.
    if (body.empty()) continue;
    // A failed notification is only logged. The cursors are already saved, so the next pass does
    // not find these events again.
    if (auto st = apphost::notify(app->name, body); !st) {
      base::Logf("live notify: %s: %s", appID, st.error().message());
    }
  }
}

// Unset, unreadable, zero or negative gives the default. The parsed value is in nanoseconds, and
// the cast cuts 500000 of them to 0 ms, which the lower bound lifts to 1 ms so that the loop does
// not spin.
std::chrono::milliseconds liveEvery() {
  auto every = apphost::detail::parseDuration(base::envOr("VELLUMARK_LIVE_EVERY"));
  if (!every || *every <= 0) return kDefaultLiveEvery;
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(*every)));
}

void LiveNotifyLoop(std::shared_ptr<apphost::Desk> d, std::stop_token stop, base::Waiter wait) {
  // Read once, so a later change of the variable does not reach a running loop. The wait comes
  // before the tick: the first pass is one interval after the start.
  const auto every = liveEvery();
  while (wait(stop, every)) liveTick(*d);
}

// Trailing slashes go because callers append "/b/" and the id. A variable holding nothing but
// slashes ends up empty and gives the default relay.
std::string liveRelay() {
  std::string s = base::envOr("VELLUMARK_LIVE_RELAY");
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (!s.empty()) return s;
  s = core::kDefaultRelay;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

namespace detail {

// The spec comes from the app, so texts are cut to a length in runes and only the five known
// labels are kept. Anything but an object gives an empty spec, with which only an "ask" still has
// words to show.
LiveSpec cleanLiveSpec(const json& spec) {
  LiveSpec s;
  if (!spec.is_object()) return s;
  auto name = [&](const char* key) { return base::utf8::headRunes(memberText(spec, key), kSpecNameMax); };
  s.list = name("list");
  s.key = name("key");
  s.field = name("field");
  if (auto it = spec.find("labels"); it != spec.end() && it->is_object()) {
    for (const char* l : {"new", "many", "change", "paid", "ask"}) {
      if (auto v = it->find(l); v != it->end() && v->is_string()) {
        s.labels[l] = base::utf8::headRunes(v->get<std::string>(), kLabelMax);
      }
    }
  }
  if (auto it = spec.find("values"); it != spec.end() && it->is_object()) {
    // A json object iterates its names in byte order.
    size_t taken = 0;
    for (auto v = it->begin(); v != it->end() && taken < kValuesMax; ++v, ++taken) {
      // A value whose words are not a text keeps its name with "", which classify treats as having
      // no words. It still counts towards the limit.
      std::string words = v->is_string() ? base::utf8::headRunes(v->get<std::string>(), kLabelMax) : "";
      s.values[base::utf8::headRunes(v.key(), kValueNameMax)] = words;
    }
  }
  return s;
}

std::optional<json> openAnswer(const BoardWatch& w, const std::string& a) {
  auto bytes = base::base64Decode(a);
  if (!bytes) return std::nullopt;
  std::optional<std::string> plain;
  if (w.sk) {
    if (auto p = openWithSK(*w.sk, *bytes)) plain = std::move(*p);
  }
  // Reached without a private key and also when that key did not open the bytes, so a board with
  // both keys can read either form. Empty if neither works or the plain text is not JSON.
  if (!plain) {
    auto p = openWithK(w.k, *bytes);
    if (!p) return std::nullopt;
    plain = std::move(*p);
  }
  auto v = base::parseJSON(*plain);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Gives the largest payment mark found in the record, or 0 for none. A "paid" object counts once
// it names a method; its mark is "at", or 1 when that is missing, 0 or no number. {"paid":
// {"method": "card"}} gives 1; add a nested one with "at": 1800 and the result is 1800. classify
// sees a payment when this number rises.
double paidAt(const json& v, int depth) {
  if (depth > kPaidDepth || v.is_null()) return 0;
  double best = 0;
  if (v.is_object()) {
    if (auto paid = v.find("paid"); paid != v.end() && paid->is_object()) {
      auto method = paid->find("method");
      bool named = method != paid->end() && !method->is_null() && !(method->is_string() && method->get_ref<const std::string&>().empty());
      if (named) {
        auto at = paid->find("at");
        best = at != paid->end() && at->is_number() && at->get<double>() != 0 ? at->get<double>() : 1;
      }
    }
    // "paid" was handled above and uses up none of the width. Together with the depth limit this
    // bounds the walk; members beyond the limits are not looked at.
    size_t seen = 0;
    for (auto it = v.begin(); it != v.end() && seen < kPaidWidth; ++it) {
      if (it.key() == "paid") continue;
      ++seen;
      best = std::max(best, paidAt(*it, depth + 1));
    }
    return best;
  }
  if (v.is_array()) {
    size_t seen = 0;
    for (auto it = v.begin(); it != v.end() && seen < kPaidWidth; ++it, ++seen) {
      best = std::max(best, paidAt(*it, depth + 1));
    }
  }
  return best;
}

LiveSummary summarize(const LiveSpec& spec, const json& record) {
  LiveSummary s;
  // Eight bytes, 16 hex digits, stand for the record. Object names are sorted when written, so the
  // same members sent in another order give the same hash and no event.
  s.h = base::hexEncode(base::sha256(base::toJSON(record)).substr(0, 8));
  s.paid = paidAt(record, 0);
  if (!spec.list.empty() && record.is_object()) {
    if (auto list = record.find(spec.list); list != record.end() && list->is_array()) {
      const std::string key = spec.key.empty() ? "id" : spec.key;
      for (const auto& item : *list) {
        if (!item.is_object()) continue;
        auto v = item.find(key);
        if (v == item.end() || v->is_null()) continue;
        // Ids are compared as text, so 7 and "7" are the same item.
        std::string id = base::utf8::headRunes(liveText(*v), kItemIDMax);
        if (!id.empty()) s.ids.push_back(std::move(id));
      }
      // Drops from the front, so the items latest in the list are the ones remembered.
      if (s.ids.size() > kItemIDsKept) s.ids.erase(s.ids.begin(), s.ids.end() - kItemIDsKept);
    }
  }
  if (!spec.field.empty() && record.is_object()) {
    if (auto v = record.find(spec.field); v != record.end() && !v->is_null()) {
      s.f = base::utf8::headRunes(liveText(*v), kItemIDMax);
    }
  }
  return s;
}

// The first case that fits wins, so one record gives at most one event: new list items, then a
// payment, then a field value that has words, then a plain change. A record not seen before is a
// "field" event if its value has words, else "new". An equal hash gives none.
std::optional<LiveEvent> classify(const LiveSpec& spec, const LiveSummary* known, const LiveSummary& now) {
  auto fieldWords = [&]() { return !spec.field.empty() && now.f ? valueWords(spec, *now.f) : std::string(); };
  if (known) {
    if (known->h == now.h) return std::nullopt;
    if (!spec.list.empty()) {
      std::set<std::string> had(known->ids.begin(), known->ids.end());
      // Had 1 and 2, now 2, 3 and 4: fresh is 2. If items only went away it is 0, and the later
      // cases decide.
      int64_t fresh = std::count_if(now.ids.begin(), now.ids.end(), [&](const auto& id) { return !had.contains(id); });
      if (fresh > 0) return LiveEvent{"new", "", fresh};
    }
    if (now.paid > known->paid) return LiveEvent{"paid", "", 1};
    // Compares optionals, so a field appearing for the first time counts as changed too.
    if (!spec.field.empty() && now.f && known->f != now.f && !fieldWords().empty()) {
      return LiveEvent{"field", *now.f, 1};
    }
    return LiveEvent{"change", "", 1};
  }
  if (!spec.field.empty() && now.f && !fieldWords().empty()) return LiveEvent{"field", *now.f, 1};
  // A new record with three list items counts as 3; one with an empty list, or no list at all, as
  // 1.
  int64_t n = !spec.list.empty() && now.ids.size() > 1 ? static_cast<int64_t>(now.ids.size()) : 1;
  return LiveEvent{"new", "", n};
}

std::string liveBody(const LiveSpec& spec, std::vector<LiveEvent> events) {
  if (events.empty()) return "";
  // Stable, so among events of the same kind the one found first gives the words.
  std::stable_sort(events.begin(), events.end(),
                   [](const LiveEvent& a, const LiveEvent& b) { return kindRank(a.kind) < kindRank(b.kind); });
  const LiveEvent& first = events.front();
  std::string words;
  if (first.kind == "field") {
    words = valueWords(spec, first.f);
    // classify makes a "field" event only for a value with words, but the spec here may be that of
    // another of the app's boards.
    if (words.empty()) words = specLabel(spec, "change");
  } else if (first.kind == "ask") {
    words = specLabel(spec, "ask");
    if (words.empty()) words = askWords(apphost::deskLang());
  } else if (first.kind == "new" && first.n > 1 && !specLabel(spec, "many").empty()) {
    words = specLabel(spec, "many");
    // Only the first "%d" is replaced, and the label is not used as a format, so any other percent
    // sign stays as written.
    if (auto at = words.find("%d"); at != std::string::npos) words.replace(at, 2, std::to_string(first.n));
  } else {
    words = specLabel(spec, first.kind);
    if (words.empty()) words = specLabel(spec, "change");
  }
  if (words.empty()) return "";
  // Counts what the words do not cover. A "new" of 2 and a "paid" of 1 start at -2, add 3 and
  // append " (+1)".
  int64_t more = -first.n;
  for (const auto& e : events) more += e.n;
  if (more >= 1) words += base::format(" (+%d)", more);
  return words;
}

// Asks the relay for what came after the cursor, turns it into events and moves `w` on. When it
// returns an error or gone, `w` is untouched, so the next look repeats the same question.
BoardCheck checkBoard(const std::string& base, BoardWatch& w) {
  BoardCheck out;
  // Whether an earlier look succeeded, even one that found nothing: an empty map still counts, so
  // the first record on an empty board is an event.
  const bool baseline = w.known.has_value();
  std::string cursor = baseline && !w.last.empty() ? w.last : "0";
  std::string url = base + "/b/" + w.id + "?since=" + cursor;
  // Handed back as the relay gave it, without further escaping.
  if (w.rev && !w.rev->is_null()) url += "&have=" + revText(*w.rev);
  auto got = liveGet(url, "");
  if (!got) {
    out.error = got.error();
    return out;
  }
  if (got->gone) {
    out.gone = true;
    return out;
  }
  auto answers = readAnswers(got->body);
  if (!answers) {
    out.error = answers.error();
    return out;
  }

  auto known = w.known ? *w.known : std::map<std::string, LiveSummary>{};
  for (const auto& [rid, a] : answers->items) {
    auto record = openAnswer(w, a);
    // An answer that does not open is passed over without an error, and the cursor still moves
    // past it.
    if (!record) continue;
    if (record->is_object()) {
      if (auto tv = record->find("_tv"); tv != record->end() && !tv->is_null()) continue;
    }
    LiveSummary s = summarize(w.spec, *record);
    if (baseline) {
      auto had = known.find(rid);
      if (auto e = classify(w.spec, had == known.end() ? nullptr : &had->second, s)) out.events.push_back(*e);
    }
    // Stored only after classify, which reads the old summary through a pointer into this map.
    // Should one body hold a rid twice, the second is compared with the first. Above kKnownMax the
    // lowest rids in byte order go, and such a record counts as new if it comes again.
    known[rid] = std::move(s);
  }
  while (known.size() > kKnownMax) known.erase(known.begin());

  if (!w.t.empty() && w.sk) {
    std::string mcursor = w.mlast ? wholeText(*w.mlast) : "0";
    auto mgot = liveGet(base + "/b/" + w.id + "/m?since=" + mcursor, w.t);
    // A failure here is no error of the look: the answers' progress is kept, and `mlast` stays put
    // so the same messages are asked for again.
    if (mgot && !mgot->gone) {
      if (auto m = readMessages(mgot->body)) {
        // The first look at the messages only sets the cursor; those already waiting raise no
        // event.
        if (w.mlast && baseline) {
          int64_t n = std::count_if(m->msgs.begin(), m->msgs.end(), unanswered);
          if (n > 0) out.events.push_back({"ask", "", n});
        }
        w.mlast = w.mlast ? std::max(*w.mlast, m->last) : m->last;
      }
    }
  }

  w.known = std::move(known);
  if (!answers->last.empty()) w.last = answers->last;
  // Replaced even when the relay sent none, so an old mark is not handed back with the next
  // question.
  w.rev = answers->rev;
  return out;
}

ordered_json watchJSON(const BoardWatch& w) {
  ordered_json j;
  j["id"] = w.id;
  j["app"] = w.app;
  j["k"] = w.k;
  // Goes through text because the two JSON types order their members differently.
  if (w.sk) j["sk"] = ordered_json::parse(base::toJSON(*w.sk));
  j["t"] = w.t;
  j["spec"] = specJSON(w.spec);
  if (!w.last.empty()) j["last"] = numberValue(w.last);
  if (w.rev) j["rev"] = ordered_json::parse(base::toJSON(*w.rev));
  if (w.mlast) j["mlast"] = *w.mlast;
  if (w.known) {
    ordered_json known = ordered_json::object();
    for (const auto& [rid, s] : *w.known) known[rid] = summaryJSON(s);
    j["known"] = std::move(known);
  } else {
    // Null means no look has succeeded yet, {} that one found no records. watchFromJSON keeps the
    // two apart; mixing them up would announce a board's old records or swallow its first new one.
    j["known"] = nullptr;
  }
  return j;
}

// Refuses only what is not an object. Members missing or of the wrong type are left empty, and a
// `known` that is null stays unset, so the next look sets the baseline.
std::optional<BoardWatch> watchFromJSON(const json& v) {
  if (!v.is_object()) return std::nullopt;
  BoardWatch w;
  w.id = memberText(v, "id");
  w.app = memberText(v, "app");
  w.k = memberText(v, "k");
  if (auto sk = v.find("sk"); sk != v.end() && sk->is_object()) w.sk = *sk;
  w.t = memberText(v, "t");
  if (auto spec = v.find("spec"); spec != v.end()) w.spec = specFrom(*spec);
  if (auto last = v.find("last"); last != v.end() && last->is_number()) w.last = base::toJSON(*last);
  if (auto rev = v.find("rev"); rev != v.end()) w.rev = *rev;
  if (auto m = v.find("mlast"); m != v.end() && m->is_number()) w.mlast = m->get<double>();
  if (auto known = v.find("known"); known != v.end() && known->is_object()) {
    std::map<std::string, LiveSummary> k;
    for (auto it = known->begin(); it != known->end(); ++it) k[it.key()] = summaryFrom(*it);
    w.known = std::move(k);
  }
  return w;
}

}  // namespace detail

}  // namespace tessary::phone
