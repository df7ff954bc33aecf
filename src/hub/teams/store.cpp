// The store file, the service address and the one service call.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "base/net/http_client.h"
#include "base/net/url.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/core/build_settings.h"
#include "hub/teams/teams.h"

namespace tessary::teams {
namespace {

// Keyed by the service's error codes. A code without an entry here is shown as it is by friendly,
// so a new code needs a line to get a sentence.
const std::map<std::string, std::string, std::less<>>& sentences() {
  static const std::map<std::string, std::string, std::less<>> kSentences = {
      {"access_denied", "This computer is no longer allowed in that team"},
      {"already_member", "This email is already in that team: add this computer as another device of yours instead"},
      {"app_limit", "The team has the most apps it may have (20): remove one first"},
      {"app_too_large", "The app is too big for the team depot (5 MB packed, 20 MB unpacked)"},
      {"apps_storage_limit", "The team's depot is full"},
      {"bundle_too_large", "The app is too big for the team depot (5 MB packed, 20 MB unpacked)"},
      {"code_expired", "The code expired: send a new one"},
      {"host_offline", "The team's host is offline"},
      {"invalid_host", "The team's host for this app is not an active device of the team"},
      {"invalid_icon", "The app's icon must be one emoji"},
      {"invalid_signature", "The relay could not check this computer's signature"},
      {"invitation_expired_or_used", "This invitation expired, was used, or is for another email"},
      {"member_limit", "The team has the most devices it may have"},
      {"owner_required", "Only the owner or a co-owner can do that"},
      {"pairing_expired_or_used", "This link expired or was used: ask for a new one"},
      {"permission_not_allowed", "The app asks for something team apps may not do yet"},
      {"preview_invitation_required", "This email has no invitation to a team"},
      {"python_native_not_allowed", "Team apps cannot run Python on members' computers"},
      {"rule_ai", "Your team's rules don't allow apps that use AI: ask the owner, or take AI out of this app"},
      {"rule_host",
       "This app talks to an internet address your team's rules don't allow: ask the owner to add it, or change the app"},
      {"same_email_required", "Adding a device needs the same team email it was made for"},
      {"sign_in_required", "Sign in with your team email again"},
      {"signing_key_required", "This computer's signing key is not registered yet: try again in a moment"},
      {"try_later", "Too many tries: wait a minute and try again"},
      {"version_not_increasing", "Another version was published at the same time: try again"},
      {"wrong_code", "That code is not right"},
  };
  return kSentences;
}

// A missing key, a value of another type and a parent that is not an object all read as false.
bool boolOf(const json& o, std::string_view key) {
  const json* v = o.is_object() ? base::memberFold(o, key) : nullptr;
  return v && v->is_boolean() && v->get<bool>();
}
// Anything that is not a number reads as zero, which the expiry check in state() takes as no
// expiry.
template <typename T>
T numberOf(const json& o, std::string_view key) {
  const json* v = o.is_object() ? base::memberFold(o, key) : nullptr;
  return v && v->is_number() ? v->get<T>() : T{};
}

// A missing key gives an empty JWK and no error; only a value that is present and does not parse
// is an error.
base::Result<core::JWK> keyOf(const json& o, std::string_view key) {
  const json* v = o.is_object() ? base::memberFold(o, key) : nullptr;
  if (!v) return core::JWK{};
  return core::jwkFromJSON(*v);
}

// Reads one device leniently: missing fields become empty, false or zero. A key that does not
// parse is left empty and adds a problem naming the team, while the rest of the device is kept.
TeamDevice deviceFrom(const json& o, std::vector<std::string>& problems, const std::string& team) {
  TeamDevice d;
  d.Business = textMember(o, "business");
  d.Name = textMember(o, "name");
  d.Member = textMember(o, "member");
  d.Token = textMember(o, "token");
  d.Role = textMember(o, "role");
  d.Kind = textMember(o, "kind");
  d.Account = textMember(o, "account");
  d.PersonName = textMember(o, "person_name");
  auto ecdh = keyOf(o, "ecdh");
  auto sign = keyOf(o, "sign");
  if (ecdh) d.ECDH = *ecdh;
  else problems.push_back(team + ": ecdh: " + ecdh.error().message());
  if (sign) d.Sign = *sign;
  else problems.push_back(team + ": sign: " + sign.error().message());
  d.Pending = boolOf(o, "pending");
  d.SignkeyOK = boolOf(o, "signkey_ok");
  d.Joined = numberOf<int64_t>(o, "joined");
  return d;
}

}  // namespace

// Gives an empty text for a missing key, a value that is not text, or an input that is not an
// object, so callers can pass a failed parse straight in.
std::string textMember(const json& o, std::string_view key) {
  const json* v = o.is_object() ? base::memberFold(o, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : "";
}

// Makes an error that carries the service's status and code, with isRelay set so that friendly
// looks the code up. relay(403, "access_denied") has the message "access_denied (HTTP 403)".
TeamError TeamError::relay(int status, std::string code) {
  // The message has to be built before the code is moved into its field below.
  TeamError e(base::format("%s (HTTP %d)", code, status));
  e.isRelay = true;
  e.status = status;
  e.code = std::move(code);
  return e;
}

// A local error already holds a sentence and is returned as it is; a relay error is looked up by
// code, falling back to the code itself.
std::string friendly(const TeamError& e) {
  if (!e.isRelay) return e.message;
  auto it = sentences().find(e.code);
  return it != sentences().end() ? it->second : e.code;
}
std::string friendly(const std::optional<TeamError>& e) { return e ? friendly(*e) : ""; }

std::string normEmail(std::string_view text) { return base::utf8::toLowerText(base::trimSpace(text)); }

ordered_json identityJSON(const TeamIdentity& id) {
  return {{"token", id.Token}, {"email", id.Email}, {"account", id.Account}, {"expires", id.Expires},
          {"can_create", id.CanCreate}};
}

// The stored form, with the token and both private keys, so it belongs in the store file only;
// state() picks its own fields for the page. The names must match those deviceFrom reads.
ordered_json deviceJSON(const TeamDevice& d) {
  ordered_json o = {{"business", d.Business}, {"name", d.Name}, {"member", d.Member},
                    {"token", d.Token},       {"role", d.Role}, {"kind", d.Kind}};
  // The two optional texts are left out when empty, and deviceFrom reads a missing one back as
  // empty.
  if (!d.Account.empty()) o["account"] = d.Account;
  if (!d.PersonName.empty()) o["person_name"] = d.PersonName;
  o["ecdh"] = d.ECDH.toJSON();
  o["sign"] = d.Sign.toJSON();
  o["pending"] = d.Pending;
  o["signkey_ok"] = d.SignkeyOK;
  o["joined"] = d.Joined;
  return o;
}

// Writes the whole store as indented JSON. The four maps are written even when empty, the identity
// only when there is one.
std::string encodeStore(const TeamStore& st) {
  ordered_json o = ordered_json::object();
  if (st.identity) o["identity"] = identityJSON(*st.identity);
  ordered_json devices = ordered_json::object(), pins = ordered_json::object(),
               published = ordered_json::object(), pychecks = ordered_json::object();
  for (const auto& [k, d] : st.devices) devices[k] = deviceJSON(d);
  // Pins and checks are plain JSON values, so they pass through text to become the ordered type.
  for (const auto& [k, v] : st.pins) pins[k] = ordered_json::parse(base::toJSON(v));
  for (const auto& [k, v] : st.published) published[k] = v;
  for (const auto& [k, v] : st.pychecks) pychecks[k] = ordered_json::parse(base::toJSON(v));
  o["devices"] = std::move(devices);
  o["pins"] = std::move(pins);
  o["published"] = std::move(published);
  o["pychecks"] = std::move(pychecks);
  return base::toJSONIndent(o, " ");
}

// Fails only when the text is not a JSON object. Smaller faults go into problems and the readable
// rest is returned, so a caller has to look at both.
base::Result<TeamStore> decodeStore(std::string_view text, std::vector<std::string>& problems) {
  json v = TRY(base::parseJSON(text));
  if (!v.is_object()) return base::fail("not a JSON object");
  TeamStore st;
  // An identity that is not an object is dropped without a problem, which leaves the store signed
  // out.
  if (const json* id = base::memberFold(v, "identity"); id && id->is_object()) {
    TeamIdentity t;
    t.Token = textMember(*id, "token");
    t.Email = textMember(*id, "email");
    t.Account = textMember(*id, "account");
    t.Expires = numberOf<double>(*id, "expires");
    t.CanCreate = boolOf(*id, "can_create");
    st.identity = std::move(t);
  }
  // A missing or null map counts as empty. One of another type is reported and skipped, and the
  // other maps are still read.
  auto mapOf = [&](std::string_view key, auto&& put) {
    const json* m = base::memberFold(v, key);
    if (!m || m->is_null()) return;
    if (!m->is_object()) {
      problems.push_back(std::string(key) + " is not an object");
      return;
    }
    for (const auto& [k, e] : m->items()) put(k, e);
  };
  mapOf("devices", [&](const std::string& k, const json& e) {
    if (e.is_object()) st.devices[k] = deviceFrom(e, problems, k);
    else problems.push_back("devices: " + k + " is not an object");
  });
  // A pin is kept whatever its JSON type, with no check here.
  mapOf("pins", [&](const std::string& k, const json& e) { st.pins[k] = e; });
  mapOf("published", [&](const std::string& k, const json& e) {
    if (e.is_string()) st.published[k] = e.get<std::string>();
    else problems.push_back("published: " + k + " is not a text");
  });
  mapOf("pychecks", [&](const std::string& k, const json& e) { st.pychecks[k] = e; });
  return st;
}

// The object has to be owned by a shared_ptr, because start() calls shared_from_this to keep it
// alive inside each loop.
std::shared_ptr<Teams> Teams::make(TeamsOptions options) {
  return std::shared_ptr<Teams>(new Teams(std::move(options)));
}

Teams::~Teams() = default;

std::string Teams::teamsFile() const { return opts_.dataDir + "/teams/teams.json"; }

// Picks the service address: the environment variable first, then the setting, then the built-in
// one. Trailing slashes are cut because callWith appends paths that begin with one. It takes no
// lock, so state() can call it while holding the store's.
std::string Teams::base() const {
  std::string chosen = base::envOr("CORVANE_TEAMS_RELAY", "");
  while (!chosen.empty() && chosen.back() == '/') chosen.pop_back();
  // The setting is read only when the variable is empty. A variable that is set but fails the
  // checks below leads to the built-in address, not to the setting.
  if (chosen.empty() && opts_.relaySetting) {
    chosen = std::string(base::trimSpace(opts_.relaySetting()));
    while (!chosen.empty() && chosen.back() == '/') chosen.pop_back();
  }
  if (!chosen.empty() && chosen.find_first_of(" \t\r\n") == std::string::npos) {
    if (auto u = base::parseURL(chosen)) {
      std::string host = u->host;
      // Takes the brackets off an IPv6 host, so "[::1]" compares equal to "::1" below.
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      if (u->scheme == "https") return chosen;
      // Requests carry the device's token, so plain http is accepted only for this same computer.
      if (u->scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "::1")) return chosen;
    }
  }
  return std::string(core::kMakerOrigin) + "/relay/teams";
}

// Call with mu held. Reads the file once per object; later calls return at once and the store in
// memory is what counts.
void Teams::loadLocked() {
  if (loaded) return;
  // Set before reading, so a file that fails is dealt with once and not on every call.
  loaded = true;
  st = TeamStore{};
  std::string path = teamsFile();
  struct ::stat sb{};
  // Only a file that does not exist means a first start. Any other failure, such as a permission
  // error, goes on to the read below and is handled as unreadable.
  if (::lstat(path.c_str(), &sb) != 0 && errno == ENOENT) return;  // a first start: an empty store
  auto text = base::readFile(path);
  std::vector<std::string> problems;
  std::string why;
  if (!text) {
    why = text.error().message();
  } else if (auto read = decodeStore(*text, problems)) {
    // The readable part is used even when there are problems. The file is then still moved aside,
    // so the entries that were dropped remain in that copy after the next save.
    st = std::move(*read);
    if (problems.empty()) return;
    why = base::join(problems, "; ");
  } else {
    why = read.error().message();
  }
  // What does not read is kept aside under a new name, never written over.
  std::string aside = base::format("%s.bad-%d", path, base::nowMs());
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    // With the unreadable file still in place, a save would replace it. This text makes saveLocked
    // refuse for the rest of the object's life.
    unsafeToSave_ = base::format("teams.json does not read (%s) and could not be moved aside: %s", why, ec.message());
    base::Logf("WARNING: teams: %s", unsafeToSave_);
    return;
  }
  ::chmod(aside.c_str(), 0600);
  base::Logf("WARNING: teams: teams.json does not read (%s); it was moved aside as %s", why, aside);
}

// Call with mu held, after loadLocked; saving before loading would write an empty store over the
// file.
base::Status Teams::saveLocked() {
  if (!unsafeToSave_.empty()) return base::fail(unsafeToSave_);
  std::string dir = opts_.dataDir + "/teams";
  TRY(base::makeDirs(dir, 0700));
  // The directory may already exist with wider rights, which the mode given to makeDirs need not
  // change.
  if (::chmod(dir.c_str(), 0700) != 0) return base::fail(base::Error::fromErrno("chmod", dir, errno));
  std::string path = teamsFile();
  // writeFileAtomic writes a copy beside it with the mode, then renames it.
  TRY(base::writeFileAtomic(path, encodeStore(st), 0600));
  if (::chmod(path.c_str(), 0600) != 0) return base::fail(base::Error::fromErrno("chmod", path, errno));
  return {};
}

// Returns a copy, so the caller can use it without the lock. The stored device may change or go
// away meanwhile, which is why the poll loop asks again each turn.
TeamResult<TeamDevice> Teams::device(const std::string& team) {
  std::lock_guard lock(mu);
  loadLocked();
  auto it = st.devices.find(team);
  if (it == st.devices.end()) return teamFail("this computer is not in that team");
  return it->second;
}

std::optional<TeamIdentity> Teams::identity() {
  std::lock_guard lock(mu);
  loadLocked();
  return st.identity;
}

// Runs the change and saves under one lock, so change must not call methods that take mu, such as
// device or identity. An unknown team is ignored. A failed save is only logged, and the change
// stays in memory.
void Teams::update(const std::string& team, const std::function<void(TeamDevice&)>& change) {
  std::lock_guard lock(mu);
  loadLocked();
  auto it = st.devices.find(team);
  if (it == st.devices.end()) return;
  change(it->second);
  if (auto saved = saveLocked(); !saved) base::Logf("WARNING: teams: %s", saved.error().message());
}

// Sends one JSON request and sorts the outcome: no response gives a local error, a refusal by the
// service gives a relay error, and otherwise the body goes into answer. Call it without holding
// mu, because identity() takes it.
TeamStatus Teams::callWith(const std::string& method, const std::string& path, const TeamDevice* device,
                           const json* body, json* answer, std::chrono::milliseconds timeout) {
  base::HttpRequest req;
  req.method = method;
  if (body) req.body = TRY(base::encodeJSON(*body));
  req.url = base() + path;
  req.headers.emplace_back("content-type", "application/json");
  if (device) req.headers.emplace_back("authorization", "Bearer " + device->Token);
  if (auto id = identity(); id && !id->Token.empty()) req.headers.emplace_back("x-team-identity", id->Token);
  // A zero timeout means the one from the options.
  req.timeout = timeout.count() > 0 ? timeout : opts_.timeout;
  // A redirect is not followed, so its status is not 200 and it ends as a relay error below.
  req.redirects = base::RedirectMode::none;
  // Cut at the cap rather than failed: what came is read as JSON below.
  std::string got;
  req.onBody = [&got](std::string_view chunk) {
    // The room left never goes below zero, since reading stops once the cap is reached. With 10
    // bytes left, a chunk of 30 adds its first 10 and returns false.
    size_t room = kAnswerCap - got.size();
    got.append(chunk.substr(0, room));
    return got.size() < kAnswerCap;
  };
  auto res = base::httpRequest(req);
  if (!res) return teamFail("the team service did not answer: " + res.error().message());
  int statusCode = res->status;
  json parsed = json::parse(got, nullptr, false);
  std::string code = textMember(parsed, "error");
  // An "error" text counts as a failure even with status 200. Another status without such a text,
  // or with a body that is not JSON, becomes "request_failed".
  if (statusCode != 200 || !code.empty()) {
    return std::unexpected(TeamError::relay(statusCode, code.empty() ? "request_failed" : code));
  }
  // Only a caller that wants the answer needs the body to be valid JSON. On any failure its
  // variable is left untouched.
  if (answer) {
    auto v = base::parseJSON(got);
    if (!v) return teamFail(v.error().message());
    *answer = std::move(*v);
  }
  return {};
}

}  // namespace tessary::teams
