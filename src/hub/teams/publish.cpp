// Publishing an own app or a Gallery entry to a team as a numbered depot
// version: packed reproducibly, its manifest signed, encrypted under a
// fresh content key sealed to each receiving device; and the later grants
// of that key to devices that joined since.
#include <algorithm>
#include <set>

#include "base/sys/clock.h"
#include "base/sys/digest.h"
#include "base/sys/kept_makes.h"
#include "base/sys/log.h"
#include "base/sys/pack.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/utf8.h"
#include "hub/builder/history.h"
#include "hub/core/identity.h"
#include "hub/teams/inspect.h"
#include "hub/teams/install.h"
#include "hub/teams/teams.h"

namespace tessary::teams {
namespace {

// The role names postVersion accepts in a share. Any other name is refused there before the app is
// packed or uploaded.
const std::set<std::string>& teamRoles() {
  static const std::set<std::string> kRoles = {"owner", "coowner", "builder", "member", "cashier", "kitchen"};
  return kRoles;
}

// The key of st.published: team "t1", app "notes", version 3 gives "t1/notes/3". postVersion
// stores the content key under it and contentKey looks it up, so both must build it here.
std::string publishedKey(const std::string& team, const std::string& app, int64_t version) {
  return base::format("%s/%s/%d", team, app, version);
}

// Public() is taken first, so the private part never reaches a request or a manifest. It serves
// both the signing key and the ECDH key.
json publicJWK(const core::JWK& k) { return json::parse(base::toJSON(k.Public().toJSON())); }

// The entry of `app` in the depot's list (GET /<team>/apps); the last one
// when it is listed twice.
const json* depotEntry(const json& apps, const std::string& app) {
  // The result points into `apps`, so the caller has to keep that value alive and unchanged while
  // using it. Null means the app is not listed or there is no list.
  const json* found = nullptr;
  if (const json* list = base::memberFold(apps, "apps"); list && list->is_array()) {
    for (const json& a : *list) {
      if (a.is_object() && textMember(a, "id") == app) found = &a;
    }
  }
  return found;
}

}  // namespace

// Picks the devices that may hold a version's content key, by device id. Owners and co-owners are
// always wanted, whatever was asked. postVersion uses this for the first sealing and grantMissing
// for later ones, so a change here moves both together.
std::map<std::string, core::JWK> recipients(const json& records, const std::vector<std::string>& roles,
                                            const std::vector<std::string>& persons) {
  std::set<std::string> wanted = {"owner", "coowner"};
  wanted.insert(roles.begin(), roles.end());
  std::set<std::string> chosen(persons.begin(), persons.end());
  int64_t now = base::nowMs() / 1000;
  std::map<std::string, core::JWK> out;
  if (!records.is_array()) return out;
  for (const json& r : records) {
    if (!r.is_object() || !memberActive(r, now)) continue;
    // Role or person is enough: with roles {"cashier"} and one chosen person who is a "kitchen"
    // member, that person's devices get in, as do the cashiers, but no other kitchen device.
    if (!wanted.count(textMember(r, "role")) && !chosen.count(textMember(r, "person"))) continue;
    std::string id = textMember(r, "id");
    const json* pub = base::memberFold(r, "pub");
    // A record with a bad id or without a readable public key is passed over, so one such device
    // does not stop the share for the rest.
    if (!teamIDOK(id) || !pub) continue;
    auto key = core::parseJWK(*pub);
    if (!key) continue;
    out.emplace(id, *key);
  }
  return out;
}

// Sends the public signing key once per device. The flag is set only after the PUT succeeded, so a
// failed one is tried again at the next share; activate sets the same flag. The caller's `d` stays
// as it was, since only the stored record is updated.
TeamStatus Teams::ensureSignKey(const TeamDevice& d) {
  if (d.SignkeyOK) return {};
  json body = {{"pub", publicJWK(d.Sign)}};
  TRY(callWith("PUT", "/" + d.Business + "/signkey", &d, &body, nullptr));
  update(d.Business, [](TeamDevice& rec) { rec.SignkeyOK = true; });
  return {};
}

// Finds out whether a version whose POST got no answer was stored after all, and in which state.
// Any doubt, such as a failed request, a missing number or another signature, gives nullopt, and
// postVersion then returns its first error.
std::optional<std::string> Teams::takenState(const TeamDevice& d, const std::string& app, int64_t number,
                                             const std::string& signature) {
  json apps, got;
  if (!callWith("GET", "/" + d.Business + "/apps", &d, nullptr, &apps)) return std::nullopt;
  std::optional<std::string> state;
  const json* entry = depotEntry(apps, app);
  if (const json* versions = entry ? base::memberFold(*entry, "versions") : nullptr; versions && versions->is_array()) {
    for (const json& rec : *versions) {
      const json* num = rec.is_object() ? base::memberFold(rec, "version") : nullptr;
      if (num && intOf(*num) == number) state = textMember(rec, "state");
    }
  }
  // Another device may have shared the same number meanwhile: the version
  // is this one only when it carries this one's signature.
  if (!state) return std::nullopt;
  auto path = base::format("/%s/apps/%s/%d", d.Business, app, number);
  if (!callWith("GET", path, &d, nullptr, &got) || textMember(got, "signature") != signature) return std::nullopt;
  return state;
}

// Builds one version in a fixed order: number, receivers, archive, manifest, signature,
// encryption, sealed keys, upload. Each step uses the ones before it, and the checks on notes,
// roles, members and size all come before the POST.
TeamResult<Posted> Teams::postVersion(const TeamDevice& d, const std::vector<std::string>& roles,
                                      const std::string& notes, const DepotVersion& v) {
  // Counted in characters and not bytes, so an accented letter of two bytes uses up one.
  if (base::utf8::runeCount(notes) > kNotesLimit) return teamFail("release notes are limited to 2,000 characters");
  TRY(ensureSignKey(d));
  const std::string& team = d.Business;
  json apps, members;
  TRY(callWith("GET", "/" + team + "/apps", &d, nullptr, &apps));
  int64_t number = 1;
  if (const json* entry = depotEntry(apps, v.app)) {
    const json* l = base::memberFold(*entry, "latest");
    // With latest 4 the next number is 5; an app not in the depot, or listed without a latest,
    // starts at 1. The number goes into the manifest, the encryption and every sealed key, so it
    // must be settled before those.
    number = (l ? intOf(*l) : 0) + 1;
  }
  TRY(callWith("GET", "/" + team + "/members", &d, nullptr, &members));
  const json* memberList = base::memberFold(members, "members");
  json records = memberList && memberList->is_array() ? *memberList : json::array();

  // Sets drop repeats and sort, so roles "member", "builder", "member" reach the audience as
  // "builder", "member".
  std::set<std::string> roleSet;
  for (const auto& r : roles) {
    if (!teamRoles().count(r)) return teamFail(base::format("%q is not a team role", r));
    roleSet.insert(r);
  }
  int64_t now = base::nowMs() / 1000;
  std::set<std::string> activePersons;
  for (const json& r : records) {
    if (r.is_object() && memberActive(r, now)) activePersons.insert(textMember(r, "person"));
  }
  std::set<std::string> chosen;
  for (const auto& m : v.members) {
    // Members are chosen by person, not by device, and one person may have several devices. The
    // empty pick is refused separately, because an active record with an empty person would put ""
    // among the active ones.
    if (m.empty() || !activePersons.count(m)) return teamFail("one of the chosen members is no longer in the team");
    chosen.insert(m);
  }
  std::vector<std::string> roleList(roleSet.begin(), roleSet.end());
  std::vector<std::string> memberPicks(chosen.begin(), chosen.end());
  auto receivers = recipients(records, roleList, memberPicks);

  std::vector<base::PackEntry> entries;
  int64_t size = 0;
  json fileList = json::array();
  // v.files alone decides what is packed and in which order; a body not listed in it is left out,
  // and a listed path without a body is packed as an empty file.
  for (const auto& path : v.files) {
    auto it = v.bodies.find(path);
    std::string body = it == v.bodies.end() ? std::string() : it->second;
    size += static_cast<int64_t>(body.size());
    // Hash and size are taken before the body is moved into the archive entry below; after that
    // move the string can no longer be relied on.
    fileList.push_back({{"path", path}, {"sha256", base::sha256Hex(body)}, {"size", body.size()}});
    entries.push_back({path, std::move(body), 0644});
  }
  std::string packed = TRY(base::zipDeflate(entries));
  // The limit is on the compressed archive, while the manifest's "size" is the sum of the unpacked
  // bodies, so the two numbers differ.
  if (packed.size() > kPackedLimit) return teamFail("the app is bigger than 5 MB packed: the team depot takes up to 5 MB");

  json manifest = {{"app", v.app},
                   {"version", number},
                   {"name", v.name},
                   {"files", std::move(fileList)},
                   {"permissions", v.permissions},
                   {"hosts", v.hosts},
                   {"python", v.python},
                   {"publisher", {{"member", d.Account.empty() ? d.Member : d.Account}, {"device", d.Member}}},
                   {"time", now},
                   {"notes", notes},
                   {"size", size}};
  if (iconOK(v.icon)) manifest["icon"] = v.icon;
  if (!v.teamData.empty()) {
    json td = json::array();
    for (const auto& t : v.teamData) td.push_back({{"name", t.name}, {"write", t.write}});
    manifest["team_data"] = std::move(td);
  }
  // With a shared backend this device is the host. Its id and ECDH public key are added before
  // signing, so the signature covers them too.
  if (v.python == "shared") {
    manifest["host"] = d.Member;
    manifest["host_pub"] = publicJWK(d.ECDH);
  }
  // The signature is made over this canonical text, and the upload sends the same text parsed
  // back. Anything added to the manifest after this point would be neither signed nor sent.
  std::string canonical = TRY(core::canonicalJSON(manifest));
  std::string signature = TRY(core::signManifest(canonical, d.Sign));

  // Each version gets its own 32-byte key. The archive is encrypted once with it and only the key
  // is sealed per device, so a later grant needs no new upload of the files.
  std::string contentKey = base::randomBytes(32);
  core::Bundle bundle = TRY(core::encryptBundle(team, v.app, number, contentKey, packed));
  json keys = json::object();
  for (const auto& [member, pub] : receivers) {
    // Team, app, number and member go into the sealing, and contentKey passes the same four when
    // it unseals. They have to match on both sides.
    core::Sealed sealed = TRY(core::sealKey(team, v.app, number, member, pub, contentKey));
    keys[member] = json::parse(base::toJSON(sealed.toJSON()));
  }
  // The audience holds the roles and persons as asked, without the owners and co-owners that
  // recipients adds by itself. grantMissing reads it back from the version's record to find
  // devices that joined later.
  json upload = {{"app", v.app},
                 {"version", number},
                 {"manifest", json::parse(canonical)},
                 {"signature", signature},
                 {"keys", std::move(keys)},
                 {"bundle", {{"iv", bundle.IV}, {"ct", bundle.CT}}},
                 {"audience", {{"roles", roleList}, {"members", memberPicks}}}};
  json answer;
  if (auto posted = callWith("POST", "/" + team + "/apps", &d, &upload, &answer); !posted) {
    // The service may have taken the version and lost its answer on the way:
    // shared again, it would be published twice, its first key not kept.
    std::optional<std::string> state;
    // An error with isRelay is the service's own refusal, so nothing was stored and there is
    // nothing to look for. Only a missing answer is worth the two extra requests.
    if (!posted.error().isRelay) state = takenState(d, v.app, number, signature);
    if (!state) return std::unexpected(posted.error());
    base::Logf("teams: the answer to sharing %s v%d was lost; the team service has it", v.app, number);
    answer = json{{"state", *state}};
  }
  {
    std::lock_guard lock(mu);
    loadLocked();
    // Kept only once the service has the version, so a refused number leaves no key behind. The
    // key is raw bytes, hence the base64url text, which contentKey decodes again.
    st.published[publishedKey(team, v.app, number)] = base::base64URLEncode(contentKey);
    (void)saveLocked();
  }
  Posted out{number, textMember(answer, "state"), static_cast<int64_t>(receivers.size())};
  base::Logf("teams: shared %s v%d with %s (%s; %d files, %d devices)%s", v.app, number, d.Name, out.state,
             v.files.size(), out.devices, v.gallery.empty() ? std::string() : " (Gallery: " + v.gallery + ")");
  return out;
}

TeamResult<ordered_json> Teams::oncePerPress(const std::string& press, std::initializer_list<std::string_view> words,
                                             const std::function<TeamResult<ordered_json>()>& share) {
  const std::string asked = TRY(base::KeptMakes<ordered_json>::asked(press, words));
  // Not shared: pressed again, it is tried again.
  return presses_.once(asked, share, [](const TeamResult<ordered_json>& done) { return done.has_value(); });
}

// A press is told apart by all that shapes the share. Hosts not given count as "none" and an empty
// list as "[]", so those two are different asks.
TeamResult<ordered_json> Teams::publish(const PublishAsk& ask) {
  // What the share is: the same key asking for another share shares that one.
  const std::string hosts = ask.hosts ? base::toJSON(json(*ask.hosts)) : "none";
  return oncePerPress(ask.press,
                      {"share", ask.business, ask.app, base::toJSON(json(ask.roles)),
                       base::toJSON(json(ask.members)), ask.notes, hosts, ask.python},
                      [&] { return publishAsked(ask); });
}

// Reads the app, refuses what may not be shared, settles hosts and Python shape, then hands the
// version to postVersion. Apart from the host snapshot at the end, every refusal made here comes
// before the upload.
TeamResult<ordered_json> Teams::publishAsked(const PublishAsk& ask) {
  TeamDevice d = TRY(device(ask.business));
  if (!publishingDevice(d)) return teamFail("only an owner, co-owner or builder device of the team can share an app with it");
  if (!opts_.ownApp) return teamFail("publishing apps to a team is not part of this build yet");
  apphost::App app = TRY(opts_.ownApp(ask.app));
  if (!teamAppIDOK(app.id)) {
    return teamFail("the team depot takes app links of up to 30 letters, digits and dashes: rename the app first");
  }
  // Read whole as one version: not while an agent writes it (looked at
  // before and after, so a build that starts during the read is caught),
  // nor across an Undo or Restore moving the folder.
  auto notBuilt = [&]() -> TeamStatus {
    if (opts_.neighbours.ownAppBusy) TRY(opts_.neighbours.ownAppBusy(app.id));
    return {};
  };
  TRY(notBuilt());
  ShareInfo info;
  {
    // The folder is held only while inspectApp reads it, not during the requests that follow. The
    // bodies are in memory by then, so later edits to the folder do not change what is shared.
    auto held = builder::holdAppFolder(app);
    info = TRY(inspectApp(app));
  }
  TRY(notBuilt());
  if (!info.refused.empty()) return teamFail("not shared: " + info.refused.front());
  if (!info.secrets.empty()) {
    const SecretHit& s = info.secrets.front();
    return teamFail(base::format(
        "not shared: %s:%d looks like %s. Remove it; an app that needs a key asks each member for their own", s.file,
        s.line, s.what));
  }
  // Stays empty without the "net" permission, even when the ask names hosts. With it, the ask's
  // list replaces the hosts found in the app and is not merged with them.
  std::vector<std::string> hosts;
  if (std::find(info.permissions.begin(), info.permissions.end(), "net") != info.permissions.end()) {
    hosts = ask.hosts ? normHosts(*ask.hosts) : info.hosts;
    if (hosts.empty()) return teamFail("the app uses the network: say which hosts it talks to");
    for (const auto& h : hosts) {
      if (!teamHostOK(h)) return teamFail(base::format("%q is not a host name", h));
    }
  }
  std::string shape = info.python;
  // An empty ask, or one equal to the shape found, keeps that shape. Of the real changes only one
  // to "shared" can pass, and only when the app has Python with functions to call; the other
  // branches all refuse.
  if (!ask.python.empty() && ask.python != info.python) {
    if (ask.python == "shared") {
      if (info.python == "none") return teamFail("the app has no Python to run on the team's host");
      if (info.functions.empty()) {
        return teamFail("not shared: " + info.pyEntry + " defines no function members could call (def name(args): …)");
      }
      shape = "shared";
    } else if (ask.python == "sandboxed") {
      return teamFail("the app has no Python to run in the sandbox");
    } else if (ask.python == "none") {
      // Members would still be handed Python to run: not offered.
      return teamFail("the app has Python: share it as sandboxed");
    } else {
      return teamFail(base::format("%q is not a Python shape (none, sandboxed or shared)", ask.python));
    }
  }
  if (shape == "sandboxed") {
    json check;
    {
      // The lock covers just the copy of the check record, which is then examined without it.
      std::lock_guard lock(mu);
      loadLocked();
      if (auto it = st.pychecks.find(app.id); it != st.pychecks.end()) check = it->second;
    }
    const json* at = check.is_object() ? base::memberFold(check, "at") : nullptr;
    // A check counts only for exactly these files, by digest, and for kPyCheckFresh seconds. An
    // edit after the check or an old result both ask for a new one.
    bool current = at && textMember(check, "digest") == info.digest &&
                   base::nowMs() / 1000 - intOf(*at) <= kPyCheckFresh;
    if (!current) return teamFail("not shared: the app's Python has not been checked in the sandbox (Pyodide) yet");
    const json* ok = base::memberFold(check, "ok");
    // Only a boolean true passes; a missing "ok" or one of another type is treated as a failed
    // load.
    if (!(ok && ok->is_boolean() && ok->get<bool>())) {
      return teamFail("not shared: the app's Python does not load in the sandbox (Pyodide): " +
                      textMember(check, "error"));
    }
  }
  DepotVersion v;
  v.app = app.id;
  v.name = app.name;
  v.icon = app.icon;
  v.permissions = info.permissions;
  v.hosts = hosts;
  v.python = shape;
  v.files = info.files;
  v.bodies = std::move(info.bodies);
  v.teamData = info.teamData;
  v.members = ask.members;
  TeamFiles hostFiles;
  if (shape == "shared") {
    // The backend stays here: members get the front end only.
    hostFiles = v.bodies;
    std::vector<std::string> front;
    // With "index.html" and "main.py" the list shrinks to "index.html", so the Python file appears
    // neither in the archive nor in the manifest's file list.
    for (const auto& f : v.files) {
      if (!f.ends_with(".py")) front.push_back(f);
    }
    if (front.empty()) return teamFail("not shared: the app has no front end (index.html) for members");
    v.files = std::move(front);
    for (auto it = v.bodies.begin(); it != v.bodies.end();) {
      it = it->first.ends_with(".py") ? v.bodies.erase(it) : std::next(it);
    }
  }
  Posted posted = TRY(postVersion(d, ask.roles, ask.notes, v));
  ordered_json out = posted.answer(d.Name);
  out["python"] = shape;
  if (shape == "shared") {
    // The snapshot carries the version number, which is known only after postVersion. A failure
    // here comes when the version is already published, and the message says so.
    HostedApp rec{d.Business, app.id, app.name, app.icon, posted.version, info.pyEntry,
                  info.functions, base::nowMs() / 1000};
    if (auto kept = writeHostSnapshot(d.Business, rec, hostFiles); !kept) {
      return teamFail(base::format("published, but this computer could not keep the backend to host it: %s",
                                   kept.error().message));
    }
    out["hosted"] = true;
  }
  return out;
}

// Tries the key this computer kept when it published, and otherwise fetches the copy sealed to
// this device and opens it with its ECDH key. The lock is released before the request goes out.
TeamResult<std::string> Teams::contentKey(const TeamDevice& d, const std::string& app, int64_t version) {
  {
    std::lock_guard lock(mu);
    loadLocked();
    if (auto it = st.published.find(publishedKey(d.Business, app, version)); it != st.published.end()) {
      auto key = core::unb64url(it->second);
      // A kept key that does not decode ends the call with an error; it does not fall back to the
      // sealed copy.
      if (!key) return teamFail("the kept content key does not read");
      return *key;
    }
  }
  json got;
  TRY(callWith("GET", base::format("/%s/apps/%s/%d", d.Business, app, version), &d, nullptr, &got));
  const json* sealedJSON = base::memberFold(got, "sealed");
  core::Sealed sealed = TRY(core::sealedFromJSON(sealedJSON ? *sealedJSON : json()));
  return TRY(core::unsealKey(d.Business, app, version, d.Member, d.ECDH, sealed));
}

// Seals content keys to devices that are in a version's audience but hold no key yet. False means
// at least one send failed; having nothing to grant, or skipping a version whose key cannot be
// had, still gives true.
bool Teams::grantMissing(const TeamDevice& d, const HeldCatalog& c) {
  if (!c.members.is_array() || c.members.empty()) return true;
  const json* apps = base::memberFold(c.body, "apps");
  if (!apps || !apps->is_array()) return true;
  bool landed = true;
  for (const json& entry : *apps) {
    if (!entry.is_object()) continue;
    std::string app = textMember(entry, "id");
    const json* cur = base::memberFold(entry, "current");
    int64_t current = cur ? intOf(*cur) : 0;
    const json* versions = base::memberFold(entry, "versions");
    if (!teamAppIDOK(app) || !versions || !versions->is_array()) continue;
    for (const json& rec : *versions) {
      if (!rec.is_object()) continue;
      std::string state = textMember(rec, "state");
      const json* num = base::memberFold(rec, "version");
      int64_t version = num ? intOf(*num) : 0;
      // With current 3, version 3 and a pending 4 are looked at, an older 2 is not, and a revoked
      // one never is, even when it is the current.
      if (state == "revoked" || (state != "pending" && version != current)) continue;
      const json* audience = base::memberFold(rec, "audience");
      json none = json::object();
      const json& aud = audience && audience->is_object() ? *audience : none;
      auto want = recipients(c.members, textItems(base::memberFold(aud, "roles")),
                             textItems(base::memberFold(aud, "members")));
      // The audience is worked out again from today's members, then the devices already holding a
      // key are taken out: wanted a, b, c with keys for a and b leaves only c.
      for (const auto& held : textItems(base::memberFold(rec, "keys"))) want.erase(held);
      // Checked before contentKey, which may cost a request, so versions that everyone can already
      // open cost nothing.
      if (want.empty()) continue;
      auto key = contentKey(d, app, version);
      if (!key) continue;
      json keys = json::object();
      for (const auto& [member, pub] : want) {
        auto sealed = core::sealKey(d.Business, app, version, member, pub, *key);
        // A device whose key cannot be sealed is left out and the others still get theirs.
        if (sealed) keys[member] = json::parse(base::toJSON(sealed->toJSON()));
      }
      if (keys.empty()) continue;
      json body = {{"version", version}, {"keys", keys}};
      if (auto sent = callWith("POST", base::format("/%s/apps/%s/keys", d.Business, app), &d, &body, nullptr)) {
        base::Logf("teams: granted %s v%d to %d device(s) added since it was published", app, version, keys.size());
      } else {
        // One failed send does not end the pass: the remaining versions and apps are still tried,
        // and the result tells the caller that something did not land.
        landed = false;
        base::Logf("teams: could not grant %s v%d to %d new devices: %s", app, version, keys.size(),
                   friendly(sent.error()));
      }
    }
  }
  return landed;
}

}  // namespace tessary::teams
