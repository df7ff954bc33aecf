/*
 * Stores the record of each installed team app on disk and reads loosely typed JSON values. A
 * TeamAppState goes out through encodeTeamState and writeTeamState and comes back through
 * readTeamState and decodeTeamState, and installedTeamApps is built on that same read. Decoding is
 * lenient about members but strict about identity: a wrong type becomes an empty value, while a
 * record whose ids differ from its path counts as absent. Team and app ids become path parts, so
 * they must pass teamIDOK and teamAppIDOK before a path is built from them.
 */
#include "hub/teams/team_apps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>

#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/utf8.h"

namespace tessary::teams {
namespace {

namespace fs = std::filesystem;

bool hexLower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A member that is missing or not a string reads as "", so an absent icon or entry replaces the
// struct's default with an empty text; encodeTeamState always writes both.
std::string text(const json& o, std::string_view key) {
  const json* v = base::memberFold(o, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

}  // namespace

// Capital hex digits fail. An id that passes has no slash or dot, so as a path part it cannot lead
// out of the team-apps folder.
bool teamIDOK(std::string_view id) { return id.size() == 24 && std::all_of(id.begin(), id.end(), hexLower); }

// No dot passes, which keeps app folders apart from .state and from the .new and .old folders that
// removeTeamApp deletes.
bool teamAppIDOK(std::string_view id) {
  if (id.empty() || id.size() > 30 || id[0] == '-') return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string plainText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return base::formatFloatShortest(v.get<double>());
  return base::toJSON(v);
}

std::string plainTextOf(const json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it == object.end() ? "" : plainText(*it);
}

ordered_json jsonList(const std::vector<std::string>& v) {
  // Starting from array() makes an empty vector come out as [] and not as null.
  ordered_json a = ordered_json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

std::string teamAppKey(std::string_view team, std::string_view app) {
  // An app id may itself contain "--t-", but a valid team id has 24 characters, so the last 28
  // characters of the key are the suffix and the rest is the app.
  return std::string(app) + "--t-" + std::string(team);
}

// Zero or empty optional members are left out, and decodeTeamState reads their absence back as the
// same value. The two must change together: a member added only here is lost at the next read and
// write.
std::string encodeTeamState(const TeamAppState& s) {
  ordered_json o = {{"business", s.business}, {"id", s.id}, {"version", s.version},
                    {"name", s.name},         {"icon", s.icon}, {"entry", s.entry}};
  if (s.kit != 0) o["kit"] = s.kit;
  o["permissions"] = jsonList(s.permissions);
  o["hosts"] = jsonList(s.hosts);
  o["python"] = s.python;
  if (!s.host.empty()) o["host"] = s.host;
  // Just these four members of the key are stored; decodeTeamState fills the fifth with an empty
  // string.
  o["host_pub"] = {{"kty", s.hostPub.Kty}, {"crv", s.hostPub.Crv}, {"x", s.hostPub.X}, {"y", s.hostPub.Y}};
  o["publisher"] = {{"member", s.publisherMember}, {"device", s.publisherDevice}};
  if (!s.publisherName.empty()) o["publisher_name"] = s.publisherName;
  if (!s.notes.empty()) o["notes"] = s.notes;
  o["time"] = s.time;
  o["files"] = jsonList(s.files);
  o["installed"] = s.installed;
  if (!s.disabled.empty()) o["disabled"] = s.disabled;
  if (s.update) {
    o["update"] = {{"version", s.update->version},
                   {"adds", jsonList(s.update->adds)},
                   {"permissions", jsonList(s.update->permissions)},
                   {"hosts", jsonList(s.update->hosts)}};
  }
  if (!s.updateError.empty()) o["update_error"] = s.updateError;
  if (!s.galleryID.empty()) o["gallery_id"] = s.galleryID;
  if (!s.gallerySHA.empty()) o["gallery_sha"] = s.gallerySHA;
  return base::toJSON(o);
}

// Fails only for text that is no JSON object. Missing members are tolerated, and whether the
// record belongs to the app asked for is left to readTeamState.
std::optional<TeamAppState> decodeTeamState(std::string_view raw) {
  auto parsed = base::parseJSON(raw);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& o = *parsed;
  TeamAppState s;
  s.business = text(o, "business");
  s.id = text(o, "id");
  // A missing version becomes a JSON null, which intOf reads as 0.
  s.version = intOf(base::memberFold(o, "version") ? *base::memberFold(o, "version") : json());
  s.name = text(o, "name");
  s.icon = text(o, "icon");
  s.entry = text(o, "entry");
  if (const json* k = base::memberFold(o, "kit")) s.kit = intOf(*k);
  s.permissions = textItems(base::memberFold(o, "permissions"));
  s.hosts = textItems(base::memberFold(o, "hosts"));
  s.python = text(o, "python");
  s.host = text(o, "host");
  if (const json* k = base::memberFold(o, "host_pub"); k && k->is_object()) {
    s.hostPub = core::JWK{text(*k, "kty"), text(*k, "crv"), text(*k, "x"), text(*k, "y"), ""};
  }
  if (const json* p = base::memberFold(o, "publisher"); p && p->is_object()) {
    s.publisherMember = text(*p, "member");
    s.publisherDevice = text(*p, "device");
  }
  s.publisherName = text(o, "publisher_name");
  s.notes = text(o, "notes");
  if (const json* t = base::memberFold(o, "time")) s.time = intOf(*t);
  s.files = textItems(base::memberFold(o, "files"));
  if (const json* t = base::memberFold(o, "installed")) s.installed = intOf(*t);
  s.disabled = text(o, "disabled");
  // An object here, even an empty one, means an update is waiting; any other value leaves s.update
  // unset.
  if (const json* u = base::memberFold(o, "update"); u && u->is_object()) {
    TeamPending p;
    if (const json* v = base::memberFold(*u, "version")) p.version = intOf(*v);
    p.adds = textItems(base::memberFold(*u, "adds"));
    p.permissions = textItems(base::memberFold(*u, "permissions"));
    p.hosts = textItems(base::memberFold(*u, "hosts"));
    s.update = std::move(p);
  }
  s.updateError = text(o, "update_error");
  s.galleryID = text(o, "gallery_id");
  s.gallerySHA = text(o, "gallery_sha");
  return s;
}

std::string teamAppsRoot(const std::string& dataDir) { return dataDir + "/team-apps"; }

std::string teamAppDir(const std::string& dataDir, const std::string& team, const std::string& app) {
  return teamAppsRoot(dataDir) + "/" + team + "/" + app;
}

std::string teamStatePath(const std::string& dataDir, const std::string& team, const std::string& app) {
  return teamAppsRoot(dataDir) + "/" + team + "/.state/" + app + ".json";
}

std::optional<TeamAppState> readTeamState(const std::string& dataDir, const std::string& team,
                                          const std::string& app) {
  // The ids are checked before they go into a path, so a bad id touches no file.
  if (!teamIDOK(team) || !teamAppIDOK(app)) return std::nullopt;
  // The state is small; anything much bigger is not one.
  auto bytes = base::readRegularFile(teamStatePath(dataDir, team, app), size_t{4} << 20);
  if (!bytes) return std::nullopt;
  auto s = decodeTeamState(*bytes);
  // A state file copied or renamed to another app's or team's path is treated as not installed.
  if (!s || s->id != app || s->business != team) return std::nullopt;
  return s;
}

// The record's own business and id choose the path, and they are not checked here, so the caller
// must have valid ones. The folder has to exist before the atomic write.
base::Status writeTeamState(const std::string& dataDir, const TeamAppState& s) {
  std::string path = teamStatePath(dataDir, s.business, s.id);
  TRY(base::makeDirs(fs::path(path).parent_path().string(), 0755));
  TRY(base::writeFileAtomic(path, encodeTeamState(s), 0600));
  ::chmod(path.c_str(), 0600);
  return {};
}

std::vector<TeamAppState> installedTeamApps(const std::string& dataDir, const std::string& team) {
  std::vector<TeamAppState> out;
  std::error_code ec;
  // With the error code passed, a missing .state folder gives an empty list instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(teamAppsRoot(dataDir) + "/" + team + "/.state", ec)) {
    std::string name = e.path().filename().string();
    // ".json" has 5 characters, so "notes.json" gives the app id "notes" and a file named just
    // ".json" is skipped.
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    if (auto s = readTeamState(dataDir, team, name.substr(0, name.size() - 5))) out.push_back(std::move(*s));
  }
  std::sort(out.begin(), out.end(), [](const TeamAppState& a, const TeamAppState& b) { return a.id < b.id; });
  return out;
}

void removeTeamApps(const std::string& dataDir, const std::string& team) {
  // Without this check an empty id would make the path below the team-apps root itself, and the
  // apps of all teams would be deleted.
  if (!teamIDOK(team)) return;
  std::error_code ec;
  fs::remove_all(teamAppsRoot(dataDir) + "/" + team, ec);
}

base::Status removeTeamApp(const std::string& dataDir, const std::string& team, const std::string& app) {
  if (!teamIDOK(team) || !teamAppIDOK(app)) return base::fail("no such team app");
  std::error_code ec;
  std::string dir = teamAppDir(dataDir, team, app);
  // The folders go first and the state file last, so an interrupted removal still leaves the app
  // listed and it can be removed again.
  fs::remove_all(dir, ec);
  fs::remove_all(dir + ".new", ec);
  fs::remove_all(dir + ".old", ec);
  std::string state = teamStatePath(dataDir, team, app);
  // A state file that is already gone counts as removed, so a repeated call succeeds.
  if (::unlink(state.c_str()) != 0 && errno != ENOENT) {
    return base::fail(base::Error::fromErrno("unlink", state, errno));
  }
  base::Logf("teams: removed the team app %s of %s", app, team);
  return {};
}

// With kv installed, a version asking for kv and net on a new host h gives net, h. The result does
// not mark which items are permissions and which are hosts.
std::vector<std::string> additions(const std::vector<std::string>& perms, const std::vector<std::string>& hosts,
                                   const TeamAppState& s) {
  std::vector<std::string> out;
  for (const auto& p : perms) {
    if (std::find(s.permissions.begin(), s.permissions.end(), p) == s.permissions.end()) out.push_back(p);
  }
  for (const auto& h : hosts) {
    if (std::find(s.hosts.begin(), s.hosts.end(), h) == s.hosts.end()) out.push_back(h);
  }
  return out;
}

bool teamPermission(std::string_view p) {
  static constexpr std::string_view kAllowed[] = {"kv", "files", "ai", "net", "notify", "reminders", "python"};
  return std::find(std::begin(kAllowed), std::end(kAllowed), p) != std::end(kAllowed);
}

// A name in neither table gets false from both functions, so a caller can tell an unknown
// permission from a refused one.
bool refusedTeamPermission(std::string_view p) {
  static constexpr std::string_view kRefused[] = {"hub",    "agent",    "read-apps", "microphone",
                                                  "camera", "location", "native",    "native-python"};
  return std::find(std::begin(kRefused), std::end(kRefused), p) != std::end(kRefused);
}

// Counts code points, not bytes: 1 to 16 of them, at least one above 255. "🧩" passes as a single
// code point, "AB" fails for want of a wide one. Blanks, control characters, quotes and markup
// characters are refused anywhere.
bool iconOK(std::string_view t) {
  if (!base::utf8::valid(t)) return false;
  size_t n = 0;
  bool wide = false;
  for (size_t i = 0; i < t.size();) {
    auto d = base::utf8::decode(t, i);
    char32_t c = d.rune;
    i += d.size;
    ++n;
    if (c < 33 || c == '<' || c == '>' || c == '&' || c == '"' || c == '\'' || c == '\\' || c == '`') return false;
    if (c > 255) wide = true;
  }
  return n >= 1 && n <= 16 && wide;
}

int64_t intOf(const json& v) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Must come before the is_number_integer test, which is also true for unsigned values; a value
  // above the signed maximum is held at that maximum.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. The range test comes before
    // the cast because casting a double that does not fit is undefined behaviour.
    double d = v.get<double>();
    // As the processor's truncating conversion gives for what does not fit.
    if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return kMin;
    return static_cast<int64_t>(d);
  }
  // Number texts are not parsed: the string "7" gives 0, as do null, booleans, lists and objects.
  return 0;
}

// The result points into the given entry, so it is valid only while that entry lives unchanged.
const json* served(const json* entry) {
  if (!entry || !entry->is_object()) return nullptr;
  const json* current = base::memberFold(*entry, "current");
  // A null must stop here, since intOf would turn it into 0 and could match a record with version
  // 0.
  if (!current || current->is_null()) return nullptr;
  int64_t want = intOf(*current);
  const json* versions = base::memberFold(*entry, "versions");
  if (!versions || !versions->is_array()) return nullptr;
  for (const json& v : *versions) {
    if (!v.is_object()) continue;
    const json* n = base::memberFold(v, "version");
    const json* st = base::memberFold(v, "state");
    // A record with the right number but another state does not end the search; a later approved
    // one with that number still counts.
    if (n && intOf(*n) == want && st && st->is_string() && *st == "approved") return &v;
  }
  return nullptr;
}

std::vector<std::string> textItems(const json* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const json& e : *v) {
    // Items of other types are dropped one by one: ["kv", 3, "net"] gives kv and net.
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace tessary::teams
