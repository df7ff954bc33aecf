#include "hub/code/pins.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "base/sys/files.h"
#include "base/sys/kept_makes.h"
#include "base/sys/log.h"
#include "base/sys/sys.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "hub/builder/build_state.h"
#include "hub/builder/history.h"
#include "hub/code/comp_versions.h"
#include "hub/code/side_ask.h"

namespace tessary::code {
namespace {

namespace fs = std::filesystem;
using apphost::App;
using apphost::UseEntry;
using base::json;

constexpr const char* kInitLine =
    "# Components this app uses, pinned copies (Vellumark Tessary: Components). Change them in "
    "their library, then update.\n";
// A manifest is small; anything this large is not one.
constexpr size_t kMaxManifest = 4 << 20;

// Two pins or unpins of one app must not interleave; one lock over all
// pinning is enough.
std::mutex& pinLock() {
  static std::mutex mu;
  return mu;
}

// A missing key and a value that is not a string both read as "", so an entry with a numeric
// version still loads, with an empty version.
std::string text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

[[nodiscard]] base::Status removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return base::fail(base::format("remove %s: %s", path, ec.message()));
  return {};
}

base::Result<App> ownApp(apphost::Desk& desk, const std::string& appID, const char* refusal) {
  auto app = TRY(apphost::app(desk.dirs(), appID));
  if (!app.own) return base::fail(refusal);
  return app;
}

// The caller holds the app folder's lock.
base::Status keepVersion(const App& app) {
  if (auto kept = builder::snapshotHeld(app); !kept)
    return base::fail(
        base::format("could not save %s first, so nothing changed: %v", app.name, kept.error()));
  return {};
}

// What a pin or unpin holds from the app's look-up to its manifest's write:
// the desk's appsMu (a desk change), which a build ask holds until its
// build is filed, then the app's folder, which Undo and Restore hold.
struct AppHeld {
  std::unique_lock<std::mutex> apps;
  std::vector<std::unique_lock<std::mutex>> folders;
};
AppHeld holdApp(apphost::Desk& desk, const std::string& appID, PinBy by) {
  AppHeld h;
  // A build's own tool runs while its ask is done with appsMu; it is no
  // change from outside the build.
  if (by == PinBy::desk) h.apps = std::unique_lock(desk.appsMu);
  h.folders = builder::holdAppFolders(desk.dirs(), appID);
  return h;
}

// The app as held, refused while a build of it runs when the person asks.
base::Result<App> heldOwnApp(apphost::Desk& desk, const std::string& appID, const char* refusal, PinBy by) {
  auto app = TRY(ownApp(desk, appID, refusal));
  if (by == PinBy::desk) TRY(builder::notBusy(desk, app.id));
  return app;
}

// The component's version as its folder says now; `listed` when it does
// not read.
std::string versionNow(const std::string& folder, const std::string& listed) {
  auto raw = base::readFileLimited(folder + "/component.json", kMaxManifest);
  if (!raw) return listed;
  auto v = base::parseJSON(*raw);
  ComponentMeta meta;
  if (!v || !v->is_object() || !readComponentMeta(*v, meta) || meta.version.empty()) return listed;
  return meta.version;
}

}  // namespace

base::Result<PluginDoc> pluginDoc(const App& app) {
  auto raw = TRY(base::readFileLimited(app.dir + "/plugin.json", kMaxManifest));
  auto v = base::parseJSON(raw);
  if (!v || !v->is_object()) return base::fail("its plugin.json is not readable");
  PluginDoc d;
  d.doc = std::move(*v);
  if (auto it = d.doc.find("uses"); it != d.doc.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (!item.is_object()) continue;
      d.uses.push_back({text(item, "lib"), text(item, "component"), text(item, "version")});
    }
  }
  return d;
}

// The list in `uses` replaces whatever "uses" `doc` still holds. Entries are rebuilt from their
// three fields, so an item that pluginDoc passed over is not written back.
base::Status savePluginDoc(const App& app, json doc, const std::vector<UseEntry>& uses) {
  if (uses.empty()) {
    doc.erase("uses");
  } else {
    json list = json::array();
    for (const auto& u : uses)
      list.push_back(json{{"lib", u.lib}, {"component", u.component}, {"version", u.version}});
    doc["uses"] = std::move(list);
  }
  // A generic object: its keys come out sorted, those of other parts kept.
  return base::writeFileAtomic(app.dir + "/plugin.json", base::toJSONIndent(doc) + "\n", 0644);
}

base::Status copyIntoApp(const App& app, const std::string& comp, const LibraryInfo& lib) {
  std::string pinned = app.dir + "/_components";
  TRY(base::makeDirs(pinned, 0755));
  TRY(writeNew(pinned + "/__init__.py", kInitLine));
  // The copy is made whole beside the one pinned before and swapped in by
  // one rename: a copy that fails or is cut leaves the earlier copy, which
  // the manifest still names. Its name is hidden, so no import finds it.
  const std::string copy = pinned + "/" + comp, prefix = "." + comp + ".pin-";
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(pinned, ec)) {
    if (e.path().filename().string().starts_with(prefix)) left.push_back(e.path().string());
  }
  for (const auto& l : left) removeQuietly(l);
  const std::string fresh = pinned + "/" + prefix + base::randHex(6);
  base::Status made = copyCompTree(lib.folder + "/" + comp, fresh);
  if (made) made = removeTree(fresh + "/tests");
  if (!made) {
    removeQuietly(fresh);
    return made;
  }
  base::Status placed = base::sys::swapIn(fresh, copy);
  // The earlier copy, swapped out (or the new one, not placed); one left by
  // a kill goes at the next pin.
  removeQuietly(fresh);
  return placed;
}

namespace {

// Which pins a call makes: every one asked, or (an update) only one of an app
// that still pins another version when it is looked at under the locks.
enum class PinWhen { always, behind };

struct Repinned {
  Pinned pinned;
  std::string from;  // the version the app pinned before
};

// The pin of useComponent; none when `when` is behind and the app pins the
// version there is.
base::Result<std::optional<Repinned>> pinInto(apphost::Desk& desk, const std::string& comp,
                                              const std::string& appID, const LibraryInfo& lib, PinBy by,
                                              PinWhen when, std::string_view key = {}) {
  const ComponentInfo* c = validCompID(comp) ? lib.component(comp) : nullptr;
  if (!c) return base::fail(base::Error::notFound(kNoSuchComponent));
  const std::string asked = TRY(base::KeptMakes<Pinned>::asked(key, {lib.id, comp, appID}));
  std::lock_guard lock(pinLock());
  // The latest pins by the page's key, read and kept under the pin lock.
  static base::KeptMakes<Pinned> made;
  auto held = holdApp(desk, appID, by);
  auto app = TRY(heldOwnApp(desk, appID, "only apps made on this computer can use components", by));
  auto doc = TRY(pluginDoc(app));
  auto pinsIt = [&](const Pinned& p) {
    return std::any_of(doc.uses.begin(), doc.uses.end(), [&](const UseEntry& u) {
      return u.lib == p.lib && u.component == p.comp && u.version == p.version;
    });
  };
  if (auto first = made.made(asked, pinsIt)) return Repinned{*first, first->version};
  for (const auto& u : doc.uses) {
    if (u.component == comp && u.lib != lib.id)
      return base::fail(base::format("%s already uses a %s from %s: one component of a name per app",
                                     app.name, comp, u.lib));
  }
  // A build of the component that starts after this look takes its first
  // version under this lock, so it changes nothing until the copy is made.
  const std::string folder = lib.folder + "/" + comp;
  std::lock_guard copying(folderCopyLock(folder));
  if (sideBuildRuns(desk, componentBuildProject(lib.id, comp))) return base::fail(kPinWhileBuilding);
  const std::string version = versionNow(folder, c->meta.version);
  std::string from;
  for (const auto& u : doc.uses) {
    if (u.lib == lib.id && u.component == comp && from.empty()) from = u.version;
  }
  // An update sent twice, or in two tabs: the second finds the first's pin.
  if (when == PinWhen::behind && from == version) return std::nullopt;
  TRY(keepVersion(app));
  TRY(copyIntoApp(app, comp, lib));
  {
    // Read again: the manifest may have changed while the copy was made.
    std::lock_guard held(apphost::manifestLock(app.dir));
    doc = TRY(pluginDoc(app));
    bool matched = false;
    for (auto& u : doc.uses) {
      if (u.lib == lib.id && u.component == comp) {
        u.version = version;
        matched = true;
      }
    }
    if (!matched) doc.uses.push_back({lib.id, comp, version});
    TRY(savePluginDoc(app, std::move(doc.doc), doc.uses));
  }
  desk.py().closeApp(app.id);
  base::Logf("desk: components: %s uses %s/%s %s", app.id, lib.id, comp, version);
  made.keep(asked, Pinned{lib.id, comp, version});
  return Repinned{Pinned{lib.id, comp, version}, from};
}

}  // namespace

base::Result<Pinned> useComponent(apphost::Desk& desk, const std::string& comp,
                                  const std::string& appID, const LibraryInfo& lib, PinBy by,
                                  std::string_view key) {
  auto pinned = TRY(pinInto(desk, comp, appID, lib, by, PinWhen::always, key));
  return pinned->pinned;
}

base::Status unuseComponent(apphost::Desk& desk, const std::string& comp, const std::string& appID,
                            const LibraryInfo& lib) {
  std::lock_guard lock(pinLock());
  auto held = holdApp(desk, appID, PinBy::desk);
  auto app = TRY(heldOwnApp(desk, appID, "only apps made on this computer", PinBy::desk));
  auto othersOf = [&](const PluginDoc& doc) {
    std::vector<UseEntry> kept;
    for (const auto& u : doc.uses) {
      if (!(u.lib == lib.id && u.component == comp)) kept.push_back(u);
    }
    return kept;
  };
  auto doc = TRY(pluginDoc(app));
  if (othersOf(doc).size() == doc.uses.size())
    return base::fail(base::format("%s does not use %s", app.name, comp));
  TRY(keepVersion(app));
  bool none;
  {
    // Read again: the manifest may have changed while the version was kept.
    std::lock_guard held(apphost::manifestLock(app.dir));
    doc = TRY(pluginDoc(app));
    auto kept = othersOf(doc);
    none = kept.empty();
    TRY(savePluginDoc(app, std::move(doc.doc), kept));
  }
  std::string pinned = app.dir + "/_components";
  if (validCompID(comp)) removeQuietly(pinned + "/" + comp);
  if (none) removeQuietly(pinned);
  desk.py().closeApp(app.id);
  return {};
}

base::Result<Updated> updateEverywhere(apphost::Desk& desk, const std::string& comp,
                                       const TestRunFn& test, const LibraryInfo& lib) {
  const ComponentInfo* c = validCompID(comp) ? lib.component(comp) : nullptr;
  if (!c) return base::fail(base::Error::notFound(kNoSuchComponent));
  const std::string version = c->meta.version;
  auto ran = TRY(test());
  Updated out;
  out.passed = ran.passed;
  out.line = ran.line;
  if (!ran.passed) return out;
  for (const auto& app : apphost::apps(desk.dirs())) {
    auto doc = pluginDoc(app);
    if (!doc) continue;
    const UseEntry* behindOne = nullptr;
    for (const auto& u : doc->uses) {
      if (u.lib == lib.id && u.component == comp && u.version != version) {
        behindOne = &u;
        break;
      }
    }
    if (!behindOne) continue;
    auto pinned = pinInto(desk, comp, app.id, lib, PinBy::desk, PinWhen::behind);
    if (!pinned) {
      out.failed[app.id] = pinned.error().message();
      continue;
    }
    if (!*pinned) continue;
    out.updated.push_back(
        base::format("%s: %s \u2192 %s", app.id, (*pinned)->from, (*pinned)->pinned.version));
  }
  return out;
}

}  // namespace tessary::code
