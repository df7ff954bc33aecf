// One app: a folder named after its id that holds a plugin.json, found in
// the first of several root folders that has it, and read afresh into an
// `App` at every call. Nothing here holds a lock or a cache of its own, so
// any request thread may call it; the neighbour hooks are set at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/config.h"

namespace tessary::apphost {

// Where an app came from, as the "source" key writes it.
enum class AppSource { phone, desk, drive, market, shared };
std::string_view sourceName(AppSource s);

// A component pinned into the app, passed through as the manifest has it.
struct UseEntry {
  std::string lib;
  std::string component;
  std::string version;
};

struct App {
  std::string id;
  std::string name;
  std::string icon;
  std::string description;
  std::string entry;
  std::optional<std::string> url;
  std::optional<std::string> server;
  std::optional<std::string> python;
  std::vector<std::string> permissions;
  int64_t version = 0;
  std::vector<std::string> sites;
  int64_t order = 0;
  std::vector<std::string> sync;
  std::map<std::string, std::string> provides;
  bool own = false;
  std::vector<std::string> runs;
  int64_t kit = 0;
  std::string role;
  std::vector<std::string> reads;
  AppSource source = AppSource::phone;
  int64_t snapshots = 0;
  bool buildButton = false;
  bool discussData = false;
  int64_t changed = 0;  // ms since the epoch
  bool notes = false;
  int64_t site = 0;
  std::vector<UseEntry> uses;
  std::string folder;  // the folder space whose apps folder holds the app

  // The app's folder. Never written to JSON; the only way to its files.
  std::string dir;
};

// The record as every answer that carries apps writes it: keys in field
// order, the optional ones left out at their zero value.
base::ordered_json appJSON(const App& app);

// The root folders' places, fixed for a desk's life.
struct AppDirs {
  std::string plugins;  // the phones' plugins folder
  std::string mine;     // the person's apps folder; empty when there is none
  std::string drive;    // apps copied from Drive
  std::string market;   // marketplace apps
};

// The places for these settings: plugins_repo joined with "plugins", the
// data folder's "drive-apps" and "apps", and `mine` as the caller worked it
// out from the settings.
AppDirs appDirs(const core::Config& cfg, std::string mine);

struct Root {
  std::string dir;
  bool own = false;         // the person's or a folder space's apps folder
  AppSource source = AppSource::phone;
  std::string space;        // the folder space whose apps folder this is
  std::string spaceFolder;  // that space's own folder
};

// In search order; worked out afresh (folder spaces come and go). The first
// root that holds an id wins everywhere.
std::vector<Root> roots(const AppDirs& dirs);

// How much of an app a lookup works out. `all` is the record as the app
// list shows it; `inUse` leaves out what only the list reads (`changed`,
// `notes`, `snapshots` stay 0, `buildButton` and `discussData` false), which
// costs a walk of the folder or a file read each, for the lookups of every
// served file and bridge call. `served` leaves out as well whether the app's
// server and Python files are there (`server` and `python` stay empty): a
// look in the folder each, which serving its files never needs.
enum class AppFacts { all, inUse, served };

// One app by id. Errors: "bad plugin id: %q", "%q is a team app's name",
// "no app %q" (notFound), "%s: plugin.json is not valid JSON: %v".
[[nodiscard]] base::Result<App> app(const AppDirs& dirs, std::string_view id,
                                    AppFacts facts = AppFacts::all);

// The lock of the app folder's plugin.json, held by every change of the file
// in this program from its read to its write (and by whole writes), so that
// none writes back a copy read before another's change. Take no other lock
// while holding it.
std::mutex& manifestLock(const std::string& appDir);

// Every app, sorted by order and then by name regardless of case; broken
// ones are left out and logged once (skipOnce).
std::vector<App> apps(const AppDirs& dirs);

// The app's files relative to its folder, "/"-separated and sorted; hidden
// folders and "data", "__pycache__" and "node_modules" are not entered.
std::vector<std::string> listFiles(const App& app);

// Logs "Desk: <name> is left out (<root's last element>): <error>" the first
// time and again whenever the error for that folder changes. Thread-safe.
void skipOnce(const std::string& root, const std::string& name, const base::Error& err);

// One app folder that skipOnce has seen fail, with its latest error; kept
// for the life of the process.
struct LeftOutApp {
  std::string root;  // the apps folder
  std::string name;  // the app folder's name
  std::string error;
};
// What skipOnce remembers, in no particular order. Thread-safe.
std::vector<LeftOutApp> leftOutApps();

// A manifest's flexible whole number: a JSON number's whole part, or a text
// like "3", "2.1" or "v2.1"; anything else is 0. Never fails.
int64_t flexInt(const base::json& v);

// "viewer", "service" or "controller" from a manifest's role, trimmed and
// lower-cased; any other text gives "".
std::string appRole(std::string_view text);

// Team apps' ids ("<name>--t-<24 hex digits>"): never served as folders.
bool isTeamAppID(std::string_view id);

// What the app records read of neighbouring subsystems. Each is filled in by
// its owner at start-up, before any desk runs; an empty hook reads as
// nothing: no folder spaces, no kept versions, switches off.
struct FolderSpace {
  std::string id;
  std::string folder;
};
struct AppSettings {
  bool buildButton = false;
  bool discussData = false;
};
struct AppNeighbours {
  // The spaces that have a folder, in their order.
  std::function<std::vector<FolderSpace>()> folderSpaces;
  // The space whose folder joined with "apps" is `dir`; empty for none.
  // When unset, worked out from folderSpaces.
  std::function<std::string(const std::string& dir)> folderOfAppsDir;
  // The app's history folder; when unset, the data folder's
  // "desk-apps-history/<id>".
  std::function<std::string(const std::string& id)> histDir;
  // The names of the app's kept versions.
  std::function<std::vector<std::string>(const std::string& id)> snapshots;
  // The app's own switches.
  std::function<AppSettings(const std::string& id)> settings;
  // Holds the folder locks of the app `id` in every root, as an Undo or a
  // Restore holds its own while the app's files are out; none when unset.
  using FolderHolds = std::vector<std::unique_lock<std::mutex>>;
  std::function<FolderHolds(const AppDirs& dirs, const std::string& id)> holdFolders;
};
void setAppNeighbours(AppNeighbours n);

// The app's history folder and the names of its kept versions (newest
// first), through the hooks above.
std::string histDir(const std::string& id);
std::vector<std::string> snapshots(const std::string& id);
// The app's folder locks through the hook above: held, no Undo or Restore
// of the app is part way. Never call with one of them held.
AppNeighbours::FolderHolds holdFolders(const AppDirs& dirs, const std::string& id);

}  // namespace tessary::apphost
