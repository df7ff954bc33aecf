// Verified installation of team app versions: download, the publisher's
// key (roster, pin), the signature, the manifest's rules, the content key,
// the bundle and every file's hash, and only then the files swapped in.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/sys/clock.h"
#include "base/sys/digest.h"
#include "base/sys/files.h"
#include "base/sys/folder_swap.h"
#include "base/sys/jail.h"
#include "base/sys/log.h"
#include "base/sys/unpack.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/teams/install.h"
#include "hub/teams/team_apps.h"
#include "hub/teams/teams.h"

namespace tessary::teams {
namespace {

namespace fs = std::filesystem;

// These two limits equal kShareMaxFiles and kShareMaxBytes in inspect.h, so a version that sharing
// accepts at its limit still installs here. Change both sides together.
constexpr size_t kMaxFiles = 1000;
constexpr uint64_t kMaxUnpacked = 20'971'520;


// Compares only the four public members of the elliptic-curve key, so other members in either JWK
// make no difference to the match.
bool sameKey(const core::JWK& a, const core::JWK& b) {
  return a.Kty == b.Kty && a.Crv == b.Crv && a.X == b.X && a.Y == b.Y;
}


// Every file under the staging folder, 0644 in 0755 folders.
TeamStatus stage(const std::string& staging, const TeamFiles& files) {
  // A leftover staging folder from an interrupted install goes first. Its files would otherwise be
  // swapped in together with the new ones.
  base::removeTree(staging);
  // Every failure after this point goes through here, so a half-written staging folder never stays
  // behind. The caller then has nothing to clean up.
  auto failed = [&](TeamError e) {
    base::removeTree(staging);
    return std::unexpected(std::move(e));
  };
  if (auto made = base::makeDirs(staging, 0755); !made) return failed(made.error());
  for (const auto& [path, bytes] : files) {
    // Paths are checked again at the moment of writing, because the galleryFiles hook can supply
    // files that never went through depotPathOK in checkBundle.
    auto place = base::jail(staging, path);
    if (!place) return failed(TeamError("unsafe path " + path));
    if (auto made = base::makeDirs(fs::path(*place).parent_path().string(), 0755); !made) return failed(made.error());
    // plain write: into the staging folder, which is put in place whole.
    if (auto wrote = base::writeFile(*place, bytes, 0644); !wrote) return failed(wrote.error());
    ::chmod(place->c_str(), 0644);
  }
  return {};
}

}  // namespace

bool teamHostOK(std::string_view h) {
  // ^(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}$
  auto labelChar = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  size_t dot = h.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view last = h.substr(dot + 1);
  if (last.size() < 2 || last.size() > 63) return false;
  if (!std::all_of(last.begin(), last.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return false;
  // The rest keeps its closing dot, so find always hits and remove_prefix(end + 1) stays in range.
  // For "api.example.com" it starts as "api.example.", then "example.", then empty. A leading or
  // doubled dot gives an empty label and is refused.
  for (std::string_view rest = h.substr(0, dot + 1); !rest.empty();) {
    size_t end = rest.find('.');
    std::string_view label = rest.substr(0, end);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), labelChar)) return false;
    rest.remove_prefix(end + 1);
  }
  return true;
}

// Accepts a relative, "/"-separated path of 1 to 200 bytes. Used for the manifest's file list and
// for the entry named in plugin.json.
bool depotPathOK(std::string_view p) {
  if (p.empty() || p.size() > 200 || p.front() == '/' || p.find('\\') != std::string_view::npos) return false;
  // The unsigned type matters: where char is signed, the bytes of a UTF-8 name would be negative,
  // fall below 0x20 and be refused as control characters.
  for (unsigned char c : p) {
    if (c < 0x20) return false;
  }
  // The loop runs once more when at equals the length, which catches a trailing slash: for "a/"
  // the second round starts at 2, finds an empty part and refuses the path.
  for (size_t at = 0; at <= p.size();) {
    size_t end = p.find('/', at);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  // The top-level data folder is kept out of what a version may deliver. Only that exact name
  // counts: "data/x" is refused, while "database.txt" and "lib/data/x" pass.
  return p != "data" && !p.starts_with("data/");
}

// Applies the rules for team apps to a manifest whose signature installVersion has already
// verified. Later steps rely on what is settled here, such as host_pub being present when python
// is "shared".
TeamStatus checkManifest(const json& m, const std::string& app, int64_t version) {
  const json* a = base::memberFold(m, "app");
  const json* v = base::memberFold(m, "version");
  // A valid signature alone does not say which version was asked for. Without this comparison, a
  // correctly signed manifest of another app or an older version would be accepted in its place.
  if (!a || !a->is_string() || *a != app || !v || !v->is_number() || intOf(*v) != version) {
    return teamFail("the signed manifest is for another app or version: not installed");
  }
  std::vector<std::string> perms;
  if (const json* list = base::memberFold(m, "permissions"); list && list->is_array()) {
    for (const json& p : *list) {
      // A permission that is not a string is turned into its JSON text only so that the refusal
      // can quote it.
      std::string name = p.is_string() ? p.get<std::string>() : base::toJSON(p);
      if (!p.is_string() || !teamPermission(name)) {
        return teamFail(base::format("the app asks for %q, which team apps may not have: not installed", name));
      }
      perms.push_back(name);
    }
  }
  std::vector<std::string> hosts;
  if (const json* list = base::memberFold(m, "hosts"); list && list->is_array()) {
    for (const json& h : *list) hosts.push_back(h.is_string() ? h.get<std::string>() : base::toJSON(h));
  }
  bool net = std::find(perms.begin(), perms.end(), "net") != perms.end();
  // Both must be present or both absent. "net" with no hosts compares true with false and is
  // refused, and so is a host list without "net". A hosts member that is not an array counts as
  // empty.
  if (net != !hosts.empty()) return teamFail("the app's network permission and its hosts disagree: not installed");
  for (const auto& h : hosts) {
    if (!teamHostOK(h)) return teamFail(base::format("the app declares a bad host %q: not installed", h));
  }
  const json* py = base::memberFold(m, "python");
  // A missing or non-text python member becomes the empty string, which matches none of the three
  // accepted values and ends in the refusal below. A manifest has to say "none" explicitly.
  std::string python = py && py->is_string() ? py->get<std::string>() : "";
  if (python == "shared") {
    const json* host = base::memberFold(m, "host");
    const json* pub = base::memberFold(m, "host_pub");
    if (!host || !host->is_string() || !teamIDOK(host->get<std::string>()) || !pub || pub->is_null()) {
      return teamFail("the app's Python runs on the team's host, but its signed manifest names no host key: not installed");
    }
    auto key = core::parseJWK(*pub);
    if (!key || !core::ecdhPublic(*key)) {
      return teamFail("the team host's key in the manifest is not a P-256 key: not installed");
    }
  } else if (python != "none" && python != "sandboxed") {
    return teamFail("team apps never run Python natively on a member's computer: not installed");
  }
  const json* files = base::memberFold(m, "files");
  size_t n = files && files->is_array() ? files->size() : 0;
  if (n < 1 || n > kMaxFiles) return teamFail("the manifest lists no files, or too many");
  return {};
}

// Unpacks the zip in memory and returns its files only if they match the manifest's list exactly:
// none extra, none missing, none twice, each with the listed size and SHA-256. Nothing touches the
// disk here.
TeamResult<TeamFiles> checkBundle(std::string_view archive, const json& manifest) {
  struct Want {
    std::string sha;
    uint64_t size = 0;
    bool seen = false;
  };
  std::map<std::string, Want> want;
  // Keeps the manifest's own order, so that the first missing file reported is the first one
  // listed, not the first by name.
  std::vector<std::string> order;
  if (const json* files = base::memberFold(manifest, "files"); files && files->is_array()) {
    for (const json& f : *files) {
      std::string path = textMember(f, "path");
      if (!depotPathOK(path)) return teamFail(base::format("the manifest has an unsafe path %q: not installed", path));
      const json* size = base::memberFold(f, "size");
      int64_t n = size ? intOf(*size) : 0;
      // A negative size is clamped to 0 before the cast, since -1 as uint64_t would become a huge
      // number. Such an entry can then match only an empty file.
      Want w{textMember(f, "sha256"), n < 0 ? 0 : static_cast<uint64_t>(n), false};
      if (!want.emplace(path, w).second) return teamFail(base::format("the manifest lists %q twice: not installed", path));
      order.push_back(path);
    }
  }
  TeamFiles out;
  uint64_t total = 0;
  std::optional<TeamError> refusal;
  // Answers how many bytes an entry may unpack to, and refuses unlisted names and repeats. The
  // extra byte lets an overlong file show itself: with 10 bytes listed the limit is 11, and an
  // eleventh byte fails the size test in take.
  auto limit = [&](const std::string& name) -> base::Result<uint64_t> {
    auto it = want.find(name);
    if (it == want.end()) {
      return base::fail(base::format("the bundle has a file the signed manifest does not list (%s): not installed", name));
    }
    if (it->second.seen) return base::fail(base::format("the bundle has %s twice: not installed", name));
    // Memory stays bounded however large a size the manifest claims.
    if (total + it->second.size > kMaxUnpacked) return base::fail("the app is bigger than 20 MB unpacked: not installed");
    return it->second.size + 1;
  };
  auto take = [&](const std::string& name, std::string bytes) -> base::Status {
    Want& w = want[name];
    w.seen = true;
    if (bytes.size() != w.size || base::sha256Hex(bytes) != w.sha) {
      return base::fail(base::format("%s does not match its hash in the signed manifest: not installed", name));
    }
    total += bytes.size();
    if (total > kMaxUnpacked) return base::fail("the app is bigger than 20 MB unpacked: not installed");
    out.emplace(name, std::move(bytes));
    return {};
  };
  TRY(base::readEntries(archive, base::ArchiveFormat::zip, "the bundle is not a zip file: not installed", limit, take));
  // Reading the archive proves only that what it holds was listed. This pass proves the reverse,
  // that everything listed was in it.
  for (const auto& path : order) {
    if (!want[path].seen) return teamFail(base::format("the bundle is missing %s: not installed", path));
  }
  return out;
}

// Fills at most one of the two lists, depending on the device's role; other roles get both empty
// and true. False means the call failed without an answer from the service, while a refusal by the
// service counts as an answer.
bool Teams::fetchLists(const TeamDevice& d, json& members, json& roster) {
  members = json::array();
  roster = json::array();
  json answer;
  auto look = [&](const std::string& what, const char* key, json& into) {
    auto got = callWith("GET", "/" + d.Business + "/" + what, &d, nullptr, &answer);
    if (!got) return got.error().isRelay;  // the service refused: that is its answer
    if (const json* m = base::memberFold(answer, key); m && m->is_array()) into = *m;
    return true;
  };
  if (adminDevice(d)) return look("members", "members", members);
  if (d.Role == "cashier" || d.Role == "builder") return look("targets", "targets", roster);
  return true;
}

// Chooses the key that must have signed the version. The team's list wins over the key delivered
// with the version, which counts alone only when the list has no entry for the publisher. Either
// way the result must equal the pinned key, if there is one.
TeamResult<core::JWK> Teams::signerKey(const TeamDevice& d, const std::string& publisher, const json& offered) {
  auto offer = core::parseJWK(offered);
  json members, roster;
  (void)fetchLists(d, members, roster);
  const json& list = adminDevice(d) ? members : roster;
  std::optional<core::JWK> fromRoster;
  for (const json& e : list) {
    if (textMember(e, "id") != publisher) continue;
    const json* sign = base::memberFold(e, "sign");
    auto key = sign ? core::parseJWK(*sign) : core::parseJWK(json());
    // A listed publisher without a usable key ends the install here. It does not fall back to the
    // offered key, which the team's list could not confirm.
    if (!key) return teamFail("the publisher has no signing key in the team's roster: not installed");
    fromRoster = *key;
  }
  core::JWK candidate;
  if (fromRoster) {
    if (offer && !sameKey(*offer, *fromRoster)) {
      return teamFail("the publisher's key with this version differs from the team's roster: not installed");
    }
    candidate = *fromRoster;
  } else {
    if (!offer) return teamFail("no signing key for the publisher: not installed");
    candidate = *offer;
  }
  // Taken only after fetchLists has returned, so mu is not held by this method during its network
  // call.
  std::lock_guard lock(mu);
  loadLocked();
  if (auto pin = st.pins.find(d.Business + "/" + publisher); pin != st.pins.end()) {
    auto pinned = core::parseJWK(pin->second);
    if (!pinned || !sameKey(*pinned, candidate)) {
      return teamFail("the publisher's signing key changed since this computer first saw it: not installed");
    }
  }
  return candidate;
}

// Remembers the first key seen for a publisher in a team; try_emplace leaves an existing pin
// alone. installVersion calls this last, so a version that failed a check leaves no pin behind.
void Teams::pinKey(const std::string& team, const std::string& publisher, const core::JWK& key) {
  std::lock_guard lock(mu);
  loadLocked();
  // A team left meanwhile took its pins with it.
  if (!st.devices.count(team)) return;
  auto [it, added] = st.pins.try_emplace(team + "/" + publisher, json::parse(base::toJSON(key.Public().toJSON())));
  if (added) (void)saveLocked();
}

// Finds the version the team offers now, works out what the person has agreed to, and hands both
// to installVersion. With shown empty, no particular version is known to have been on the card.
TeamStatus Teams::install(const std::string& team, const std::string& app, bool update,
                          std::optional<int64_t> shown) {
  if (!teamAppIDOK(app)) return teamFail("no such team app");
  TeamDevice d = TRY(device(team));
  if (d.Pending) return teamFail("the owner has not approved this computer yet");
  json cat;
  TRY(callWith("GET", "/" + team + "/apps", &d, nullptr, &cat));
  const json* entry = nullptr;
  if (const json* apps = base::memberFold(cat, "apps"); apps && apps->is_array()) {
    for (const json& e : *apps) {
      if (textMember(e, "id") == app) {
        entry = &e;
        break;
      }
    }
  }
  const json* version = served(entry);
  if (!version) return teamFail("the team does not offer this app to you");
  if (const json* paused = base::memberFold(*entry, "paused"); paused && paused->is_object()) {
    return teamFail("your team paused this app; it can be installed again when they resume it");
  }
  int64_t v = intOf(*base::memberFold(*version, "version"));
  // Held through the whole of installVersion and also taken by the removals. The installed state
  // is read after it, so a second press that had to wait sees what the first one installed.
  std::lock_guard lock(instMu);
  auto have = readTeamState(opts_.dataDir, team, app);
  // Pressed again after its answer was lost, or in a second tab at once:
  // the first press installed this very version, which is not downloaded
  // and swapped in again. One that wraps a Gallery app may have new files
  // under the same version: only the Gallery's list tells.
  if (have && have->version == v && have->galleryID.empty()) return {};
  bool installed = have.has_value();
  // The person allowed the version the card showed. A newer update is
  // weighed against the installed version, as the catalog pass does, and
  // waits for the person when it asks for more; a first install is refused.
  if (shown && *shown != v && !(update && installed)) {
    return teamFail(
        base::format("the team offers version %d of this app now: look at what it asks, then install it", v));
  }
  // A first install counts as agreed because the check above has already refused a differing shown
  // version. For an installed app, only an update to the version shown, or one with no version
  // given, counts.
  bool consented = !installed || (update && (!shown || *shown == v));
  // What the card showed: the catalog's copy of the manifest, beside what
  // the installed version has and what a waiting update of this version asks.
  TeamAppState seen;
  const json* listed = base::memberFold(*version, "manifest");
  seen.permissions = textItems(listed ? base::memberFold(*listed, "permissions") : nullptr);
  seen.hosts = textItems(listed ? base::memberFold(*listed, "hosts") : nullptr);
  if (have) {
    auto add = [&seen](const std::vector<std::string>& perms, const std::vector<std::string>& hosts) {
      seen.permissions.insert(seen.permissions.end(), perms.begin(), perms.end());
      seen.hosts.insert(seen.hosts.end(), hosts.begin(), hosts.end());
    };
    add(have->permissions, have->hosts);
    // A waiting update was recorded with what it asks, so pressing update on that same version
    // agrees to it. Requests recorded for a different version are left out.
    if (have->update && have->update->version == v) add(have->update->permissions, have->update->hosts);
  }
  return installVersion(d, app, v, consented, &seen);
}

// Runs the checks in a fixed order, signature, manifest, keys, then files, and changes the app's
// folder only after all have passed. install holds instMu around this call, which keeps a removal
// from running in between.
TeamStatus Teams::installVersion(const TeamDevice& d, const std::string& app, int64_t v, bool consented,
                                 const TeamAppState* shown) {
  const std::string& team = d.Business;
  json got;
  if (auto call = callWith("GET", base::format("/%s/apps/%s/%d", team, app, v), &d, nullptr, &got); !call) {
    if (call.error().isRelay && call.error().code == "not_found") {
      return teamFail("this computer has no key for that version yet (the owner's Tessary grants it at its next sync)");
    }
    return std::unexpected(call.error());
  }
  // The signature covers this exact text, so it is kept as received and verified as such. Parsing
  // and writing it out again could change spacing or key order and break the match.
  std::string signedText = textMember(got, "signed");
  auto parsed = base::parseJSON(signedText);
  if (!parsed || !parsed->is_object()) return teamFail("the version's manifest is not readable: not installed");
  const json& m = *parsed;
  const json* publisher = base::memberFold(m, "publisher");
  // Read before the signature is verified, because it tells whose key to look up. The rest of the
  // manifest is not used until verifyManifest has succeeded.
  std::string pubDevice = publisher ? textMember(*publisher, "device") : "";
  const json* offered = base::memberFold(got, "sign");
  core::JWK key = TRY(signerKey(d, pubDevice, offered ? *offered : json()));
  if (!core::verifyManifest(signedText, textMember(got, "signature"), key)) {
    return teamFail("the signature does not match the publisher's key: not installed");
  }
  TRY(checkManifest(m, app, v));
  const json* sealedJSON = base::memberFold(got, "sealed");
  core::Sealed sealed = TRY(core::sealedFromJSON(sealedJSON ? *sealedJSON : json()));
  std::string contentKey = TRY(core::unsealKey(team, app, v, d.Member, d.ECDH, sealed));
  const json* bundle = base::memberFold(got, "bundle");
  std::string archive = TRY(core::decryptBundle(team, app, v, contentKey, bundle ? textMember(*bundle, "iv") : "",
                                                bundle ? textMember(*bundle, "ct") : ""));
  TeamFiles files = TRY(checkBundle(archive, m));

  // A version that wraps a Gallery app takes the Gallery's files.
  GalleryPick gallery;
  json plugin;
  bool hasPlugin = false;
  if (auto it = files.find("plugin.json"); it != files.end()) {
    if (auto p = base::parseJSON(it->second)) {
      plugin = std::move(*p);
      hasPlugin = true;
    }
  }
  if (hasPlugin && base::memberFold(plugin, "gallery") && base::memberFold(plugin, "gallery")->is_object()) {
    if (!opts_.neighbours.galleryFiles) return teamFail("the Gallery is not part of this build yet: not installed");
    gallery = TRY(opts_.neighbours.galleryFiles(d, plugin, m, files));
    // The hook may have changed files, so plugin.json is looked up again. If it is gone or
    // unreadable now, the wrapper's own copy must not supply the icon, entry and kit below.
    hasPlugin = false;
    if (auto it = files.find("plugin.json"); it != files.end()) {
      if (auto p = base::parseJSON(it->second)) {
        plugin = std::move(*p);
        hasPlugin = true;
      }
    }
  }

  // Taken from the signed manifest even when the Gallery supplied the files, so these are the
  // permissions and hosts that consent is measured against.
  std::vector<std::string> perms = textItems(base::memberFold(m, "permissions"));
  std::vector<std::string> hosts = textItems(base::memberFold(m, "hosts"));
  // The card showed less than the publisher signed: what the person allowed
  // is not this. An installed app waits for the person again, below.
  if (auto beyond = consented && shown ? additions(perms, hosts, *shown) : std::vector<std::string>{};
      !beyond.empty()) {
    if (!readTeamState(opts_.dataDir, team, app)) {
      return teamFail(base::format("the signed version asks for more than the team's list shows (%s): not installed",
                                   base::join(beyond, ", ")));
    }
    // Dropping consent sends an installed app into the next block, which compares with what was
    // allowed earlier and records the request instead of installing.
    consented = false;
  }
  if (!consented) {
    if (auto installed = readTeamState(opts_.dataDir, team, app)) {
      auto adds = additions(perms, hosts, *installed);
      if (!adds.empty()) {
        // Saved with the installed version's state, which otherwise stays as it was. The app keeps
        // running at its old version, and install reads this record when the person agrees.
        installed->update = TeamPending{v, adds, perms, hosts};
        TRY(writeTeamState(opts_.dataDir, *installed));
        return teamFail("this version asks for more than you allowed: Tessary asks you first");
      }
    }
  }

  // A team left while the version came would get its app back.
  if (!device(team)) return teamFail("this computer left that team: not installed");
  const std::string dir = teamAppDir(opts_.dataDir, team, app);
  base::recoverSwap(dir, "teams");
  TRY(stage(dir + ".new", files));
  base::SwapOptions swap;
  swap.who = "teams";
  swap.rename = opts_.rename;
  TRY(opts_.neighbours.swapAppFolder(dir, dir + ".new", swap));

  // Built afresh rather than from the old state, so a waiting update recorded earlier disappears
  // once a version is installed.
  TeamAppState s;
  s.business = team;
  s.id = app;
  s.version = v;
  s.name = textMember(m, "name");
  s.permissions = perms;
  s.hosts = hosts;
  s.python = textMember(m, "python");
  s.publisherMember = publisher ? textMember(*publisher, "member") : "";
  s.publisherDevice = pubDevice;
  s.notes = textMember(m, "notes");
  if (const json* t = base::memberFold(m, "time")) s.time = intOf(*t);
  // Milliseconds to whole seconds: 1700000000123 becomes 1700000000.
  s.installed = base::nowMs() / 1000;
  if (std::string icon = textMember(m, "icon"); iconOK(icon)) s.icon = icon;
  s.galleryID = gallery.id;
  s.gallerySHA = gallery.sha;
  if (s.python == "shared") {
    s.host = textMember(m, "host");
    // The dereference relies on checkManifest, which refuses "shared" without a host_pub member.
    if (auto hk = core::parseJWK(*base::memberFold(m, "host_pub"))) s.hostPub = *hk;
  }
  for (const auto& [path, bytes] : files) s.files.push_back(path);  // a std::map: byte order
  if (hasPlugin && plugin.is_object()) {
    if (std::string icon = textMember(plugin, "icon"); !icon.empty()) s.icon = icon;
    // An entry that breaks the path rules is ignored without failing the install, and the state
    // keeps its default.
    if (std::string entry = textMember(plugin, "entry"); !entry.empty() && depotPathOK(entry)) s.entry = entry;
    if (const json* kit = base::memberFold(plugin, "kit")) s.kit = apphost::flexInt(*kit);
  }
  // The name is for display and comes from the catalog already held. Without one the install still
  // succeeds and the name stays empty.
  if (auto held = heldCatalog(team)) {
    json only = {{"device", pubDevice}};
    s.publisherName = publisherName(*held, d, &only);
  }
  TRY(writeTeamState(opts_.dataDir, s));
  pinKey(team, pubDevice, key);
  base::Logf("teams: installed %s v%d of %s (%d files, signature and hashes checked)", app, v, team, s.files.size());
  return {};
}

TeamStatus Teams::removeApp(const std::string& team, const std::string& app) {
  // Waits for a running install, so none puts the app back after it went.
  std::lock_guard lock(instMu);
  TRY(removeTeamApp(opts_.dataDir, team, app));
  return {};
}

void Teams::removeApps(const std::string& team) {
  std::lock_guard lock(instMu);
  removeAppsLocked(team);
}

// The caller must hold instMu, as removeApps does. When the neighbour hook is set it does the
// whole removal, and removeTeamApps is not called here.
void Teams::removeAppsLocked(const std::string& team) {
  if (opts_.neighbours.removeTeamApps) return opts_.neighbours.removeTeamApps(team);
  removeTeamApps(opts_.dataDir, team);
}

}  // namespace tessary::teams
