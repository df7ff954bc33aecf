#include "hub/apphost/app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/sys/file_lock.h"
#include "base/sys/file_stamp.h"
#include "base/sys/files.h"
#include "base/sys/hook_slot.h"
#include "base/sys/jail.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/core/dirs.h"
#include "hub/core/plugin_id.h"

namespace tessary::apphost {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::json;
using base::Result;
using base::Status;
using base::fail;

// ---- neighbour hooks -------------------------------------------------------

// Every hook callable: the unset ones replaced by their "nothing" answers.
struct Neighbours {
  std::function<std::vector<FolderSpace>()> folderSpaces;
  std::function<std::string(const std::string&)> folderOfAppsDir;
  std::function<std::string(const std::string&)> histDir;
  std::function<std::vector<std::string>(const std::string&)> snapshots;
  std::function<AppSettings(const std::string&)> settings;
  std::function<AppNeighbours::FolderHolds(const AppDirs&, const std::string&)> holdFolders;
};

// The one spelling of a space's apps folder. Roots are compared as text, so the walk and the
// comparisons both have to get the path from here.
std::string spaceAppsDir(const FolderSpace& s) { return base::cleanPath(s.folder + "/apps"); }

Neighbours resolve(AppNeighbours n) {
  Neighbours r;
  r.folderSpaces = n.folderSpaces ? std::move(n.folderSpaces)
                                   : [] { return std::vector<FolderSpace>{}; };
  if (n.folderOfAppsDir) {
    r.folderOfAppsDir = std::move(n.folderOfAppsDir);
  } else {
    auto spaces = r.folderSpaces;
    r.folderOfAppsDir = [spaces](const std::string& dir) {
      for (const auto& s : spaces()) {
        if (spaceAppsDir(s) == dir) return s.id;
      }
      return std::string();
    };
  }
  r.histDir = n.histDir ? std::move(n.histDir) : [](const std::string& id) {
    return core::DataDir() + "/desk-apps-history/" + id;
  };
  r.snapshots = n.snapshots ? std::move(n.snapshots)
                             : [](const std::string&) { return std::vector<std::string>{}; };
  r.settings = n.settings ? std::move(n.settings) : [](const std::string&) { return AppSettings{}; };
  r.holdFolders = n.holdFolders ? std::move(n.holdFolders) : [](const AppDirs&, const std::string&) {
    return AppNeighbours::FolderHolds{};
  };
  return r;
}

// Starts out with the defaults, so lookups work before setAppNeighbours has been called.
base::HookSlot<Neighbours>& appNeighboursSlot() {
  static base::HookSlot<Neighbours> slot{resolve({})};
  return slot;
}
// One set per call, so a hook changed meanwhile cannot mix answers.
const Neighbours& appNeighbours() { return appNeighboursSlot().get(); }

// ---- the manifest ----------------------------------------------------------

struct Manifest {
  std::string name;
  std::string icon;
  std::string description;
  std::string entry;
  std::string url;
  std::string server;
  // Kept as raw JSON: appFrom takes a non-empty string as the file name and "main.py" for anything
  // else.
  json python;
  std::vector<std::string> permissions;
  // Raw too, like order, kit and site: flexInt reads them later, so a number or a text such as
  // "v3" will do and no kind of value makes decoding fail.
  json version;
  std::vector<std::string> sites;
  json order;
  std::vector<std::string> sync;
  std::map<std::string, std::string> provides;
  std::vector<std::string> reads;
  json kit;
  std::vector<std::string> runs;
  std::string role;
  json site;
  std::vector<UseEntry> uses;
};

const json* member(const json& obj, std::string_view key) { return base::memberFold(obj, key); }

// The words carry their article because wrongType puts them straight into its sentence. Signed,
// unsigned and floating numbers all end in the default.
const char* kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "a number";
  }
}

Error wrongType(std::string_view where, std::string_view want, const json& got) {
  return base::errorf("%q: want %s, got %s", where, want, kindOf(got));
}

// A null reads as absent, as an unset key does.
Status readText(const json* v, std::string_view where, std::string& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return fail(wrongType(where, "a string", *v));
  out = v->get<std::string>();
  return {};
}

// One item of another kind fails the whole list, and the error names the key, not the position. A
// null item becomes an empty text: ["a", null] gives "a" and "".
Status readTexts(const json* v, std::string_view where, std::vector<std::string>& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return fail(wrongType(where, "an array of strings", *v));
  out.clear();
  for (const auto& item : *v) {
    std::string s;
    TRY(readText(&item, where, s));
    out.push_back(std::move(s));
  }
  return {};
}

// A null value stays as a key with empty text. In "provides" that is a name without a function,
// which the list of providers skips.
Status readTextMap(const json* v, std::string_view where, std::map<std::string, std::string>& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return fail(wrongType(where, "an object of strings", *v));
  out.clear();
  for (auto it = v->begin(); it != v->end(); ++it) {
    std::string s;
    TRY(readText(&it.value(), where, s));
    out[it.key()] = std::move(s);
  }
  return {};
}

// A null item becomes an entry with three empty texts, and keys other than the three read here are
// ignored.
Status readUses(const json* v, std::vector<UseEntry>& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return fail(wrongType("uses", "an array", *v));
  out.clear();
  for (const auto& item : *v) {
    UseEntry u;
    if (!item.is_null()) {
      if (!item.is_object()) return fail(wrongType("uses", "an array of objects", item));
      TRY(readText(member(item, "lib"), "lib", u.lib));
      TRY(readText(member(item, "component"), "component", u.component));
      TRY(readText(member(item, "version"), "version", u.version));
    }
    out.push_back(std::move(u));
  }
  return {};
}

// A missing key becomes a JSON null, which flexInt reads as 0.
json readAny(const json* v) { return v ? *v : json(); }

// The keys this record reads, in the order they are decoded.
enum ManifestKey : size_t {
  // These values index both kManifestKeys and the array from manifestMembers, so a new key goes in
  // the same place in both lists, before kKeyCount.
  kName, kIcon, kDescription, kEntry, kURL, kServer, kPython, kPermissions, kVersion, kSites,
  kOrder, kSync, kProvides, kReads, kKit, kRuns, kRole, kSite, kUses, kKeyCount
};
// Must follow the order of ManifestKey. The compiler refuses a name too many, but not two swapped
// names or one too few.
constexpr std::array<std::string_view, kKeyCount> kManifestKeys = {
    "name", "icon", "description", "entry", "url", "server", "python", "permissions", "version",
    "sites", "order", "sync", "provides", "reads", "kit", "runs", "role", "site", "uses"};

// Each key's value: the key exactly, else the first key equal to it
// regardless of case (as `member` finds it), in one pass over the object.
std::array<const json*, kKeyCount> manifestMembers(const json& obj) {
  // The pointers lead into `obj` and are good only while it lives unchanged. With both "Name" and
  // "name" present, "name" is used, whichever comes first.
  std::array<const json*, kKeyCount> exact{}, folded{};
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    for (size_t i = 0; i < kKeyCount; ++i) {
      // Both comparisons need equal lengths, so most keys are ruled out here without a look at
      // their text.
      if (key.size() != kManifestKeys[i].size()) continue;
      if (key == kManifestKeys[i]) {
        exact[i] = &it.value();
        break;
      }
      if (base::equalFoldASCII(key, kManifestKeys[i])) {
        if (!folded[i]) folded[i] = &it.value();
        break;
      }
    }
  }
  for (size_t i = 0; i < kKeyCount; ++i) {
    if (!exact[i]) exact[i] = folded[i];
  }
  return exact;
}

// A null manifest reads as an empty one; other non-objects are refused.
Result<Manifest> decodeManifest(const json& j) {
  // Stops at the first key of the wrong kind. With both "icon" and "sites" wrong, the error is
  // about "icon", as it is read first.
  Manifest m;
  if (j.is_null()) return m;
  if (!j.is_object()) return fail(wrongType("plugin.json", "an object", j));
  const auto v = manifestMembers(j);
  TRY(readText(v[kName], "name", m.name));
  TRY(readText(v[kIcon], "icon", m.icon));
  TRY(readText(v[kDescription], "description", m.description));
  TRY(readText(v[kEntry], "entry", m.entry));
  TRY(readText(v[kURL], "url", m.url));
  TRY(readText(v[kServer], "server", m.server));
  m.python = readAny(v[kPython]);
  TRY(readTexts(v[kPermissions], "permissions", m.permissions));
  m.version = readAny(v[kVersion]);
  TRY(readTexts(v[kSites], "sites", m.sites));
  m.order = readAny(v[kOrder]);
  TRY(readTexts(v[kSync], "sync", m.sync));
  TRY(readTextMap(v[kProvides], "provides", m.provides));
  TRY(readTexts(v[kReads], "reads", m.reads));
  m.kit = readAny(v[kKit]);
  TRY(readTexts(v[kRuns], "runs", m.runs));
  TRY(readText(v[kRole], "role", m.role));
  m.site = readAny(v[kSite]);
  TRY(readUses(v[kUses], m.uses));
  return m;
}

// A manifest is a few hundred bytes; this is far beyond any real one.
constexpr size_t kManifestLimit = 16 << 20;

// ---- files -----------------------------------------------------------------

int64_t mtimeMs(const std::string& path) {
  // 0 stands for a file that cannot be looked at; it loses against any later time, and appJSON
  // leaves out a "changed" of 0.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The manifest names these paths, so they stay inside the app's folder.
std::optional<std::string> inside(const std::string& dir, const std::string& rel) {
  // None for an empty path as well as for one that jail refuses, so callers need a single test.
  if (rel.empty()) return std::nullopt;
  auto p = base::jail(dir, rel);
  if (!p) return std::nullopt;
  return *p;
}

// Whatever exists and is not a folder counts as a file.
bool fileIn(const std::string& dir, const std::string& rel) {
  struct stat st{};
  // Most often no link is on the way and the kernel answers at once; jail
  // decides the rest (a link that leads back in).
  if (rel.empty()) return false;
  if (auto clean = base::insidePath(rel)) {
    base::InsideOpener opener(dir);
    // O_PATH gives a handle good enough for fstat without opening the file for reading, so read
    // permission on the file itself is not needed.
    int fd = opener.open(*clean, O_PATH);
    if (fd >= 0) {
      // Once the open has worked its answer is final, also when it finds a folder; only a failed
      // open goes on to jail.
      bool file = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
      ::close(fd);
      return file;
    }
  }
  auto p = inside(dir, rel);
  return p && ::stat(p->c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// An empty file counts as none, so a blank notes file does not set the app's `notes`.
bool nonEmptyFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool hasText(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string lowerText(std::string_view s) { return base::utf8::toLowerText(s); }

// ---- app -------------------------------------------------------------------

// The roots' folders in search order, each given to `visit` until it
// answers true.
template <typename Visit>
void eachRootDir(const AppDirs& dirs, const std::vector<FolderSpace>& spaces, Visit visit) {
  // The order decides which copy of an app wins: plugins, mine, the folder spaces, drive, market.
  // An empty path means that root is not set up, and it is passed over.
  if (!dirs.plugins.empty() && visit(dirs.plugins)) return;
  if (!dirs.mine.empty() && visit(dirs.mine)) return;
  for (const auto& s : spaces) {
    if (!s.folder.empty() && visit(spaceAppsDir(s))) return;
  }
  if (!dirs.drive.empty() && visit(dirs.drive)) return;
  if (!dirs.market.empty()) visit(dirs.market);
}

Root rootAt(const std::string& dir, const AppDirs& dirs, const std::vector<FolderSpace>& spaces,
            const Neighbours& nb) {
  Root r;
  r.dir = dir;
  // `dir` comes from eachRootDir, so plain text comparison with the same strings is enough.
  r.own = (!dirs.mine.empty() && dir == dirs.mine) ||
          std::any_of(spaces.begin(), spaces.end(),
                      [&](const FolderSpace& s) { return !s.folder.empty() && spaceAppsDir(s) == dir; });
  // Without folder spaces no root is one's apps folder: no second look.
  if (!spaces.empty()) r.space = nb.folderOfAppsDir(dir);
  for (const auto& s : spaces) {
    // The test for an empty r.space keeps a root outside the spaces from matching a space whose id
    // is empty.
    if (!r.space.empty() && s.id == r.space) r.spaceFolder = s.folder;
  }
  // Own is asked first, so one's own folder counts as desk even if it is also the drive or market
  // folder. What is left over, the plugins folder, counts as phone.
  if (r.own) {
    r.source = AppSource::desk;
  } else if (dir == dirs.market) {
    r.source = AppSource::market;
  } else if (dir == dirs.drive) {
    r.source = AppSource::drive;
  } else {
    r.source = AppSource::phone;
  }
  return r;
}

std::vector<Root> rootsWith(const AppDirs& dirs, const Neighbours& nb) {
  // Asked once and handed on, so all roots are worked out from the same list of spaces.
  std::vector<FolderSpace> spaces = nb.folderSpaces();
  std::vector<Root> out;
  eachRootDir(dirs, spaces, [&](const std::string& dir) {
    out.push_back(rootAt(dir, dirs, spaces, nb));
    return false;
  });
  return out;
}

// Runs before the id becomes part of a path. The id that pluginID gives back is used from here on,
// and a team app's name is answered as not found without a look at the disk.
Result<std::string> lookupID(std::string_view idText) {
  std::string id = TRY(core::pluginID(idText));
  if (isTeamAppID(id)) return fail(Error::notFound(base::format("%q is a team app's name", id)));
  return id;
}

// A plugin.json read and decoded; the error is the parser's or the
// decoder's.
using ReadManifest = Result<Manifest>;

ReadManifest decodeText(const std::string& text) {
  auto parsed = base::parseJSON(text);
  if (!parsed) return fail(parsed.error());
  return decodeManifest(*parsed);
}

// Manifests read lately, by path, decoded: every request to an app's origin
// looks its app up (in each root until one has it), and its plugin.json
// rarely changes. Kept while the file stays as it was (file_stamp.h); a
// missing one is kept as none, so the roots before the app's own cost no
// more than it.
std::shared_ptr<const ReadManifest> loadManifest(const std::string& path) {
  // Null means there is no file to read; a value holding an error means the file is there but
  // broken. Lookups go on to the next root for the first and stop for the second.
  auto text = base::readRegularFile(path, kManifestLimit);
  if (!text) return nullptr;
  return std::make_shared<const ReadManifest>(decodeText(*text));
}

// None when there is no regular file (of at most the limit) to read.
std::shared_ptr<const ReadManifest> readManifest(const std::string& dir, const std::string& id) {
  // Shared by all lookups and made for 512 entries. The key is the full path, so the same id in
  // two roots has two entries.
  static base::StampedValues<std::shared_ptr<const ReadManifest>> cache(512);
  std::string path;
  // 13 is the length of "/" and "/plugin.json" together, so the path is built with one allocation.
  path.reserve(dir.size() + id.size() + 13);
  path.append(dir).append("/").append(id).append("/plugin.json");
  return cache.get(path, loadManifest);
}

Result<App> appFrom(const Root& root, const ReadManifest& read, const Neighbours& nb,
                    const std::string& id, AppFacts facts);

// The app of this id in the first of the roots that has it.
Result<App> appIn(const std::vector<Root>& rs, const Neighbours& nb, std::string_view idText,
                  AppFacts facts) {
  // Serves apps(), which has already worked out the roots and looks up many names in them.
  std::string id = TRY(lookupID(idText));
  for (const auto& r : rs) {
    // A broken manifest ends the search here with its error, so a later root's copy does not stand
    // in for it.
    if (auto text = readManifest(r.dir, id)) return appFrom(r, *text, nb, id, facts);
  }
  return fail(Error::notFound(base::format("no app %q", id)));
}

// The same, with only the root that has it worked out.
Result<App> appFound(const AppDirs& dirs, const Neighbours& nb, std::string_view idText,
                     AppFacts facts) {
  std::string id = TRY(lookupID(idText));
  std::vector<FolderSpace> spaces = nb.folderSpaces();
  // Stays empty only when no root has a manifest; an error from appFrom is a find as well, and is
  // returned as it is.
  std::optional<Result<App>> found;
  eachRootDir(dirs, spaces, [&](const std::string& dir) {
    auto text = readManifest(dir, id);
    if (!text) return false;
    Root root = rootAt(dir, dirs, spaces, nb);
    found = appFrom(root, *text, nb, id, facts);
    return true;
  });
  if (found) return std::move(*found);
  return fail(Error::notFound(base::format("no app %q", id)));
}

// `facts` sets how much is looked up. `all` adds settings, snapshots, change time and notes, while
// `served` returns before the checks for the server and Python files. The defaults for name, icon,
// entry and version are filled in either way.
Result<App> appFrom(const Root& root, const ReadManifest& read, const Neighbours& nb,
                    const std::string& id, AppFacts facts) {
  if (!read) return fail(base::errorf("%s: plugin.json is not valid JSON: %v", id, read.error()));
  // Read in place: the kept manifest serves every request for the app.
  const Manifest& m = *read;

  App a;
  a.id = id;
  a.dir = root.dir + "/" + id;
  a.name = m.name;
  a.icon = m.icon;
  a.description = m.description;
  a.entry = m.entry;
  a.permissions = m.permissions;
  a.version = flexInt(m.version);
  a.sites = m.sites;
  a.order = flexInt(m.order);
  a.sync = m.sync;
  a.provides = m.provides;
  a.runs = m.runs;
  a.kit = flexInt(m.kit);
  a.reads = m.reads;
  a.site = flexInt(m.site);
  a.uses = m.uses;
  a.role = appRole(m.role);

  a.own = root.own;
  a.folder = root.space;
  a.source = root.source;
  bool all = facts == AppFacts::all;
  if (all) {
    AppSettings settings = nb.settings(id);
    // Snapshots and the build button are for one's own apps; discussData is taken over for any
    // app.
    if (a.own) {
      a.snapshots = static_cast<int64_t>(nb.snapshots(id).size());
      a.buildButton = settings.buildButton;
    }
    a.discussData = settings.discussData;
  }

  if (a.name.empty()) a.name = id;
  if (a.icon.empty()) a.icon = "🧩";
  // Has to come before the change time, which looks at the entry file and would miss the default
  // "index.html".
  if (a.entry.empty()) a.entry = "index.html";

  if (all) {
    int64_t changed = mtimeMs(a.dir + "/plugin.json");
    // The later of two times, the manifest's and the entry file's: 1000 and 5000 give 5000. A
    // change to another file does not show, and an entry outside the app's folder is not counted.
    if (auto entry = inside(a.dir, a.entry)) changed = std::max(changed, mtimeMs(*entry));
    a.changed = changed;

    std::string notes = !a.folder.empty() && !root.spaceFolder.empty()
                            ? root.spaceFolder + "/notes/" + id + ".md"
                            : nb.histDir(id) + "/notes.md";
    a.notes = nonEmptyFile(notes);
  }

  // 0 is what flexInt gives for a missing or unreadable version, so such an app counts as version
  // 1.
  if (a.version == 0) a.version = 1;
  // A url of another scheme is dropped without an error, and appJSON then writes null.
  if (base::startsWith(m.url, "http://") || base::startsWith(m.url, "https://")) a.url = m.url;
  if (facts == AppFacts::served) return a;
  if (fileIn(a.dir, m.server)) a.server = m.server;
  // Without the "python" permission the file is not even looked for. `python` then stays unset,
  // and the app's "provides" does not reach the list of actions.
  if (hasText(a.permissions, "python")) {
    std::string py = m.python.is_string() && !m.python.get<std::string>().empty()
                         ? m.python.get<std::string>()
                         : "main.py";
    if (fileIn(a.dir, py)) a.python = py;
  }
  return a;
}

// `prefix` is the path so far relative to the app, ending in "/", so a file comes out as
// "lib/a.js". A folder that cannot be read adds nothing.
void walkFiles(const fs::path& dir, const std::string& prefix, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code sec;
    // Looks at the entry itself, not at what a link points to: a linked folder is listed as a
    // single name and not entered, so the walk cannot run in a circle.
    auto st = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      // These folders are skipped at every depth. Files beginning with a dot are still listed, as
      // the test is for folders.
      if (name[0] == '.' || name == "data" || name == "__pycache__" || name == "node_modules") continue;
      walkFiles(it->path(), prefix + name + "/", out);
    } else {
      out.push_back(prefix + name);
    }
  }
}

}  // namespace

std::string_view sourceName(AppSource s) {
  switch (s) {
    case AppSource::desk: return "desk";
    case AppSource::drive: return "drive";
    case AppSource::market: return "market";
    case AppSource::shared: return "shared";
    // Leaves the switch so that the last line also answers a value outside the enumeration.
    case AppSource::phone: break;
  }
  return "phone";
}

// Keys come out in the order they are set here. "url", "server" and "python" are null when unset,
// whereas keys set under an `if` are left out at zero, empty or false, so a reader must take a
// missing key as that default.
base::ordered_json appJSON(const App& a) {
  using base::ordered_json;
  auto optional = [](const std::optional<std::string>& s) {
    return s ? ordered_json(*s) : ordered_json(nullptr);
  };
  auto list = [](const std::vector<std::string>& v) {
    ordered_json arr = ordered_json::array();
    for (const auto& s : v) arr.push_back(s);
    return arr;
  };
  ordered_json o = ordered_json::object();
  o["id"] = a.id;
  o["name"] = a.name;
  o["icon"] = a.icon;
  o["description"] = a.description;
  o["entry"] = a.entry;
  o["url"] = optional(a.url);
  o["server"] = optional(a.server);
  o["python"] = optional(a.python);
  o["permissions"] = list(a.permissions);
  o["version"] = a.version;
  o["sites"] = list(a.sites);
  if (a.order != 0) o["order"] = a.order;
  if (!a.sync.empty()) o["sync"] = list(a.sync);
  if (!a.provides.empty()) {
    ordered_json p = ordered_json::object();
    for (const auto& [k, v] : a.provides) p[k] = v;  // a std::map: keys in byte order
    o["provides"] = std::move(p);
  }
  o["own"] = a.own;
  if (!a.runs.empty()) o["runs"] = list(a.runs);
  if (a.kit != 0) o["kit"] = a.kit;
  if (!a.role.empty()) o["role"] = a.role;
  if (!a.reads.empty()) o["reads"] = list(a.reads);
  o["source"] = std::string(sourceName(a.source));
  if (a.snapshots != 0) o["snapshots"] = a.snapshots;
  if (a.buildButton) o["build_button"] = true;
  if (a.discussData) o["discuss_data"] = true;
  if (a.changed != 0) o["changed"] = a.changed;
  if (a.notes) o["notes"] = true;
  if (a.site != 0) o["site"] = a.site;
  if (!a.uses.empty()) {
    ordered_json uses = ordered_json::array();
    for (const auto& u : a.uses) {
      uses.push_back({{"lib", u.lib}, {"component", u.component}, {"version", u.version}});
    }
    o["uses"] = std::move(uses);
  }
  if (!a.folder.empty()) o["folder"] = a.folder;
  return o;
}

AppDirs appDirs(const core::Config& cfg, std::string mine) {
  AppDirs d;
  // Without a plugins repository the path stays empty, and eachRootDir skips it.
  if (!cfg.PluginsRepo.empty()) d.plugins = base::cleanPath(cfg.PluginsRepo + "/plugins");
  d.mine = std::move(mine);
  d.drive = core::DataDir() + "/drive-apps";
  d.market = core::DataDir() + "/apps";
  return d;
}

std::vector<Root> roots(const AppDirs& dirs) { return rootsWith(dirs, appNeighbours()); }

Result<App> app(const AppDirs& dirs, std::string_view id, AppFacts facts) {
  return appFound(dirs, appNeighbours(), id, facts);
}

std::vector<App> apps(const AppDirs& dirs) {
  const auto& nb = appNeighbours();
  auto rs = rootsWith(dirs, nb);
  std::vector<App> out;
  std::set<std::string> taken;
  for (const auto& root : rs) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(root.dir, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      // is_directory follows links, so a linked app folder is listed too.
      if (it->is_directory(sec)) names.push_back(it->path().filename().string());
    }
    // The system gives folder entries in no set order; sorting makes the result the same each
    // time, also for apps that tie in the final sort.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (taken.count(name)) continue;
      auto a = appIn(rs, nb, name, AppFacts::all);
      if (!a) {
        // Not marked taken: a later root's folder of this name is tried
        // again, and finds the same first manifest.
        skipOnce(root.dir, name, a.error());
        continue;
      }
      taken.insert(name);
      out.push_back(std::move(*a));
    }
  }
  // The lower-case name is worked out once per app instead of at every comparison.
  std::vector<std::pair<std::string, App>> keyed;
  keyed.reserve(out.size());
  for (auto& a : out) keyed.emplace_back(lowerText(a.name), std::move(a));
  // By order first, then by lower-case name; a missing order is 0. Zoo (0), bar (0) and Alpha (2)
  // come out as bar, Zoo, Alpha.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
    if (x.second.order != y.second.order) return x.second.order < y.second.order;
    return x.first < y.first;
  });
  out.clear();
  for (auto& [key, a] : keyed) out.push_back(std::move(a));
  return out;
}

std::vector<std::string> listFiles(const App& app) {
  std::vector<std::string> out;
  walkFiles(app.dir, "", out);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
// The latest error for each root and name. It serves both to keep the log short and to answer
// leftOutApps.
struct SkipMemory {
  std::mutex mu;
  std::map<std::string, LeftOutApp> logged;  // "<root>/<name>" -> the entry
};
SkipMemory& skipMemory() {
  static SkipMemory m;
  return m;
}
}  // namespace

// Logs an app when it is first left out and again when its error text changes: errors A, A, B give
// two lines. Without this, every listing would repeat them.
void skipOnce(const std::string& root, const std::string& name, const Error& err) {
  auto& m = skipMemory();
  {
    std::lock_guard lock(m.mu);
    // try_emplace leaves an existing entry alone, so the old error is still there to compare with.
    auto [it, fresh] = m.logged.try_emplace(root + "/" + name, LeftOutApp{root, name, err.message()});
    if (!fresh) {
      if (it->second.error == err.message()) return;
      it->second.error = err.message();
    }
  }
  // Only the root's last folder name goes into the log, e.g. "drive-apps". The lock is already
  // released, so writing the log holds up nobody.
  std::string base = fs::path(base::cleanPath(root)).filename().string();
  base::Logf("Desk: %s is left out (%s): %v", name, base, err);
}

// Gives copies made under the lock, ordered by "<root>/<name>", so the caller may keep them while
// others add entries.
std::vector<LeftOutApp> leftOutApps() {
  auto& m = skipMemory();
  std::lock_guard lock(m.mu);
  std::vector<LeftOutApp> out;
  out.reserve(m.logged.size());
  for (const auto& [key, entry] : m.logged) out.push_back(entry);
  return out;
}

// Reads a whole number leniently and gives 0 for what it cannot read: "v2.7" gives 2, " 12 " gives
// 12, "-3" and "abc" give 0. Real numbers may be negative: -2.9 gives -2.
int64_t flexInt(const json& v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Must come before the integer test, which is also true for unsigned values; one above the
  // signed range would wrap there instead of stopping at kMax.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // As a double this literal is 2^63, the first value that no longer fits, hence >=. Converting
    // a double out of range is undefined in C++, so both ends are caught before the cast.
    if (d >= 9223372036854775807.0) return kMax;
    if (d <= -9223372036854775808.0) return kMin;
    return static_cast<int64_t>(d);  // toward zero: the whole part, sign kept
  }
  if (!v.is_string()) return 0;
  std::string_view s = base::trimSpace(v.get_ref<const std::string&>());
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  // Without a dot, find gives npos and substr keeps the whole text.
  s = base::trimSpace(s.substr(0, s.find('.')));
  int64_t n = 0;
  if (!base::parseInt(s, n) || n < 0) return 0;
  return n;
}

// " Viewer " gives "viewer". An unknown role becomes empty instead of an error, so the app still
// loads, without a role.
std::string appRole(std::string_view text) {
  std::string r = base::toLowerASCII(base::trimSpace(text));
  if (r == "viewer" || r == "service" || r == "controller") return r;
  return "";
}

bool isTeamAppID(std::string_view id) {
  // ^([a-z0-9][a-z0-9-]{0,29})--t-([a-f0-9]{24})$
  constexpr size_t kHex = 24;
  constexpr std::string_view kMark = "--t-";
  // The shortest id has 29 characters, 1 + 4 + 24. The test also keeps the subtractions below from
  // wrapping under zero.
  if (id.size() < 1 + kMark.size() + kHex) return false;
  std::string_view hex = id.substr(id.size() - kHex);
  // Cut from the end, where the lengths are fixed: the name may hold "--t-" itself, so a search
  // from the front could stop too early.
  std::string_view mark = id.substr(id.size() - kHex - kMark.size(), kMark.size());
  std::string_view name = id.substr(0, id.size() - kHex - kMark.size());
  if (mark != kMark || name.size() > 30) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A hyphen is fine except as the first character.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-');
    if (!ok) return false;
  }
  return true;
}

void setAppNeighbours(AppNeighbours n) {
  appNeighboursSlot().set(resolve(std::move(n)));
  // Pages kept were made with the hooks before.
  base::FileWatch::forgotten();
}

std::string histDir(const std::string& id) { return appNeighbours().histDir(id); }

std::vector<std::string> snapshots(const std::string& id) { return appNeighbours().snapshots(id); }

AppNeighbours::FolderHolds holdFolders(const AppDirs& dirs, const std::string& id) {
  return appNeighbours().holdFolders(dirs, id);
}

std::mutex& manifestLock(const std::string& appDir) {
  // One lock for the folder however it is named (the agent's tools reach it
  // by its real path, the desk through the apps folder, which may be a link).
  return base::fileLock(base::cleanPath(base::realPath(appDir).value_or(appDir) + "/plugin.json"));
}

}  // namespace tessary::apphost
