/*
 * Answers the desk page's team requests and owns the one Teams object they act on. teamsAPI
 * refuses requests from other sites, starts the team loops, reads and type-checks a POST body,
 * then walks a chain of op names; the share ops sit in a helper that hands back nothing when the
 * op is not its own. Results go through the answerOf and answerFail helpers, so an op that ran
 * gives HTTP 200 with an ok flag, and other statuses mean the request itself was turned away. The
 * neighbours must be set before the first teamsOf call, which copies them into the object it
 * makes.
 */
#include "hub/teams/routes.h"

#include <map>
#include <optional>
#include <mutex>
#include <utility>

#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/apphost/desk.h"
#include "hub/builder/app_ops.h"
#include "hub/core/config.h"
#include "hub/core/dirs.h"
#include "hub/teams/gallery.h"

namespace tessary::teams {
namespace {

enum class Kind { text, boolean, integer, texts, textObject };

// The request keys the ops read, and their JSON types.
const std::map<std::string, Kind, std::less<>>& requestKeys() {
  static const std::map<std::string, Kind, std::less<>> kKeys = {
      {"email", Kind::text},     {"code", Kind::text},    {"link", Kind::text},     {"name", Kind::text},
      {"business", Kind::text},  {"id", Kind::text},      {"digest", Kind::text},   {"error", Kind::text},
      {"notes", Kind::text},     {"python", Kind::text},  {"gallery", Kind::text},  {"icon", Kind::text},
      {"setup", Kind::text},     {"ok", Kind::boolean},   {"drop", Kind::boolean},  {"roles", Kind::texts},
      {"members", Kind::texts},  {"hosts", Kind::texts},  {"delete", Kind::texts},  {"set", Kind::textObject},
      {"version", Kind::integer}, {"press", Kind::text},
  };
  return kKeys;
}

// An empty list or object passes. For an object, the loop visits the values, not the keys.
bool allTexts(const json& v, bool object) {
  if (object ? !v.is_object() : !v.is_array()) return false;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
  }
  return true;
}

// A key of the wrong type fails the whole request, as a typed decoder would.
base::Status checkTypes(const json& body) {
  if (!body.is_object()) return base::fail("the request is not a JSON object");
  for (const auto& [key, v] : body.items()) {
    // The table holds lower-case names, so "Email" is checked as "email". Names outside the table
    // and null values are passed over, which makes null count as not given.
    auto it = requestKeys().find(base::toLowerASCII(key));
    if (it == requestKeys().end() || v.is_null()) continue;
    bool ok = false;
    const char* want = "";
    switch (it->second) {
      case Kind::text: ok = v.is_string(); want = "a text"; break;
      case Kind::boolean: ok = v.is_boolean(); want = "true or false"; break;
      // 3 passes, while 3.0 is held as a floating-point number and is refused.
      case Kind::integer: ok = v.is_number_integer(); want = "a whole number"; break;
      case Kind::texts: ok = allTexts(v, false); want = "a list of texts"; break;
      case Kind::textObject: ok = allTexts(v, true); want = "an object of texts"; break;
    }
    if (!ok) return base::fail("\"" + it->first + "\" must be " + want);
  }
  return {};
}

// The ok flag needs an object to sit in, so a result of another shape, such as a list, is dropped
// and the answer is just the flag.
base::Response answerOK(ordered_json out) {
  if (!out.is_object()) out = ordered_json::object();
  out["ok"] = true;
  base::Response w;
  base::writeJSONTo(w, 200, out);
  return w;
}

// A failed op is still HTTP 200, and the page tells it by ok being false. The code is filled in
// only for errors that came from the relay; a local error such as hostOfflineError goes out with
// an empty one, though it carries a code inside.
base::Response answerFail(const TeamError& e) {
  base::Response w;
  base::writeJSONTo(w, 200, ordered_json{{"ok", false}, {"error", friendly(e)}, {"code", e.isRelay ? e.code : ""}});
  return w;
}

template <typename T>
base::Response answerOf(const TeamResult<T>& r) {
  // The result is turned into text and parsed again as ordered_json, which keeps the keys in the
  // order toJSON wrote them.
  if (!r) return answerFail(r.error());
  return answerOK(ordered_json::parse(base::toJSON(*r)));
}

base::Response answerOf(const TeamStatus& r) { return r ? answerOK(ordered_json::object()) : answerFail(r.error()); }


// Gives an empty list when the key is missing, null or not a list, so the caller cannot tell these
// from a list sent empty.
std::vector<std::string> textsOf(const json& body, std::string_view key) {
  std::vector<std::string> out;
  if (const json* v = base::memberFold(body, key); v && v->is_array()) {
    for (const auto& e : *v) out.push_back(e.get<std::string>());
  }
  return out;
}

bool flagOf(const json& body, std::string_view key) {
  const json* v = base::memberFold(body, key);
  return v && v->is_boolean() && v->get<bool>();
}

// The share ops: own apps and Gallery apps going to a team.
std::optional<base::Response> shareAPI(Teams& teams, const json& body, const std::string& op) {
  if (op == "share/check") return answerOf(teams.shareCheck(textMember(body, "id")));
  if (op == "share/pycheck") {
    return answerOf(teams.recordPyCheck(textMember(body, "id"), textMember(body, "digest"), flagOf(body, "ok"),
                                        textMember(body, "error")));
  }
  if (op == "share/publish") {
    PublishAsk ask;
    ask.app = textMember(body, "id");
    ask.business = textMember(body, "business");
    ask.roles = textsOf(body, "roles");
    ask.members = textsOf(body, "members");
    ask.notes = textMember(body, "notes");
    // ask.hosts is assigned only when the body carries a list; otherwise it keeps the default
    // PublishAsk gives it.
    if (const json* h = base::memberFold(body, "hosts"); h && h->is_array()) ask.hosts = textsOf(body, "hosts");
    ask.python = textMember(body, "python");
    ask.press = textMember(body, "press");
    return answerOf(teams.publish(ask));
  }
  if (op == "share/gallery") {
    GalleryAsk ask;
    ask.business = textMember(body, "business");
    ask.gallery = textMember(body, "gallery");
    ask.name = textMember(body, "name");
    ask.icon = textMember(body, "icon");
    ask.setup = textMember(body, "setup");
    ask.roles = textsOf(body, "roles");
    ask.members = textsOf(body, "members");
    ask.notes = textMember(body, "notes");
    ask.press = textMember(body, "press");
    return answerOf(teams.publishGallery(ask));
  }
  if (op == "share/gallery/list") {
    auto apps = galleryChoices();
    // The gallery's error is turned into a TeamError here because answerFail takes no other kind.
    if (!apps) return answerFail(TeamError(apps.error()));
    return answerOK(ordered_json{{"apps", ordered_json::parse(base::toJSON(*apps))}});
  }
  if (op == "share/gallery/check") return answerOf(teams.galleryCheck(textMember(body, "gallery")));
  // No value means the op is not a share op, and teamsAPI goes on down its own chain.
  return std::nullopt;
}

// Browsers set this header themselves and page scripts cannot change it. They send "none" for a
// request the person started directly, such as a typed address.
bool crossSite(const base::Request& r) {
  const std::string* site = r.header("sec-fetch-site");
  return site && *site != "same-origin" && *site != "none";
}

}  // namespace

base::Response teamsAPI(Teams& teams, const base::Request& r, const std::string& op) {
  // Comes before startAll, so a refused request starts no loops.
  if (crossSite(r)) return base::plainAnswer(403, "refused: Tessary's own page only");
  // Runs on each accepted request and skips teams whose loop is already there, so a newly joined
  // team gets one by the next request at the latest.
  teams.startAll();
  json body = json::object();
  if (r.method == "POST") {
    auto read = base::readJSON(r, kTeamsBodyLimit, body);
    if (read) read = checkTypes(body);
    if (!read) {
      base::Response w;
      base::writeJSONTo(w, 400, ordered_json{{"ok", false}, {"error", read.error().message()}});
      return w;
    }
  } else if (op != "state" && op != "apps" && op != "hosted") {
    return base::plainAnswer(404, "not found");
  }

  if (op == "state") return answerOK(teams.state());
  if (op == "apps") return answerOK({{"teams", teams.shelves()}});
  if (op == "install" || op == "update") {
    // The version the card showed, when the page names it.
    std::optional<int64_t> shown;
    // Left without a value when the page names no version, which install can tell apart from any
    // number.
    if (const json* v = base::memberFold(body, "version"); v && v->is_number_integer()) shown = v->get<int64_t>();
    return answerOf(teams.install(textMember(body, "business"), textMember(body, "id"), op == "update", shown));
  }
  if (op == "remove") return answerOf(teams.removeApp(textMember(body, "business"), textMember(body, "id")));
  if (op == "signin") return answerOf(teams.signin(textMember(body, "email")));
  if (op == "verify") return answerOf(teams.verify(textMember(body, "email"), textMember(body, "code")));
  if (op == "signout") {
    teams.signout();
    return answerOK(ordered_json::object());
  }
  if (op == "peek") return answerOf(teams.peek(std::string(base::trimSpace(textMember(body, "link")))));
  if (op == "join") {
    auto joined = teams.join(textMember(body, "link"), textMember(body, "name"));
    if (!joined) return answerFail(joined.error());
    // The fields are picked by hand because the joined record also holds this device's private
    // keys; only the public half goes into the emoji. Teams::state computes them from the same
    // three values, so both show the same ones.
    return answerOK({{"business", joined->Business},
                     {"pending", joined->Pending},
                     {"role", joined->Role},
                     {"verify", core::verifyEmoji(joined->Business, joined->Member, joined->ECDH.Public())}});
  }
  if (op == "forget") {
    teams.forget(textMember(body, "business"));
    return answerOK(ordered_json::object());
  }
  if (op == "refresh") {
    // Asks the teams one after another on this request's thread. A team that fails does not fail
    // the op; its text shows up in that team's error field of the state.
    teams.refreshNow();
    return answerOK(teams.state());
  }
  if (auto shared = shareAPI(teams, body, op)) return std::move(*shared);
  if (op == "hosted") return answerOK(ordered_json{{"hosted", teams.hostedList()}});
  if (op == "host/stop") {
    return answerOf(teams.stopHostingApp(textMember(body, "business"), textMember(body, "id"), flagOf(body, "drop"),
                                         textMember(body, "key")));
  }
  if (op == "host/settings") {
    std::map<std::string, std::string> set;
    if (const json* s = base::memberFold(body, "set"); s && s->is_object()) {
      // The setting names keep their case here; only the keys of the request body itself are
      // matched without regard to it.
      for (const auto& [k, v] : s->items()) set[k] = v.get<std::string>();
    }
    return answerOf(teams.setHostSettings(textMember(body, "business"), textMember(body, "id"), set,
                                          textsOf(body, "delete")));
  }
  return base::plainAnswer(404, "not found");
}

namespace {
// Guards both the neighbours slot and the object made in teamsOf.
std::mutex gTeamsMu;
TeamNeighbours& neighboursSlot() {
  static TeamNeighbours n;
  return n;
}
}  // namespace

// Takes effect only before the first teamsOf call. That call copies the slot into the options, and
// a later change here does not reach the object already made.
void setTeamNeighbours(TeamNeighbours n) {
  std::lock_guard lock(gTeamsMu);
  neighboursSlot() = std::move(n);
}

std::shared_ptr<Teams> teamsOf() {
  // One for the process: each Start makes a new desk, and a second copy of
  // teams.json would save over what the first one saved.
  static std::shared_ptr<Teams> made;
  // Held while the object is made, so two first callers cannot each make one. The mutex is not
  // recursive: nothing Teams::make runs may come back to teamsOf or setTeamNeighbours on this
  // thread.
  std::lock_guard lock(gTeamsMu);
  if (!made) {
    TeamsOptions o;
    o.dataDir = core::DataDir();
    // The settings key as saved now: a change applies to the next call.
    o.relaySetting = [] {
      auto saved = core::Load();
      // A config that does not load reads the same as an empty setting.
      return saved ? saved->TeamsRelay : std::string();
    };
    o.neighbours = neighboursSlot();
    // In the folders of the desk being served now, not the first one's.
    o.ownApp = [](const std::string& id) { return builder::servedOwnApp(id); };
    made = Teams::make(std::move(o));
  }
  return made;
}

}  // namespace tessary::teams
