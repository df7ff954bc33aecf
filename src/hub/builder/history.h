// An app's history: the versions of its code kept in its history folder,
// Undo and Restore, and the went-back note for the next build ask. Any
// thread may call these; operations on one app folder take that folder's
// lock, so two of them never interleave. Undo and Restore stage the files
// beside the app ("<app>.restore-tmp") and move them in only after the stage
// is complete, so a kill leaves a stage that the next call on that app
// finishes or throws away.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "hub/apphost/app.h"

namespace tessary::builder {

// One kept version as the desk sees it.
struct AppVersion {
  std::string at;    // the version folder's name, a stamp
  int64_t when = 0;  // stampTime(at)
};

// The history folder of a key ("space:<id>", "agent:<key>", "tessary:fix",
// "comp:<lib>/<id>", "mod:<ws>/<id>", or an app id). Not made here.
std::string histDir(std::string_view key);
// Whether the key is a well-formed "space:<id>", "tessary:fix",
// "comp:<lib>/<id>" or "mod:<ws>/<id>" (keys that are never app ids).
bool specialKey(std::string_view key);
// The names of the key's kept versions, newest first.
std::vector<std::string> snapshots(std::string_view key);
std::vector<AppVersion> versions(std::string_view key);

// Asked by Undo and Restore once they hold the app folder's lock, before
// they change anything; a failure refuses the change. What makes itself
// known before it takes that lock (a build ask keeping its version) is seen
// here, and what comes after the look waits for the change to be done.
using ChangeCheck = std::function<base::Status()>;

// Keeps a version of the app as it is now; the 20 newest stay. Its name is
// the stamp of now, or of just after the newest kept version when the clock
// has gone back behind that, so the version kept last is always the newest.
[[nodiscard]] base::Result<std::string> snapshot(const apphost::App& app);
// The same for a caller that holds holdAppFolder(app) and changes the app's
// files under that hold (a hand edit): what moves the folder (a delete, an
// Undo) comes before or after both, never between.
[[nodiscard]] base::Result<std::string> snapshotHeld(const apphost::App& app);
// Undo: puts the newest version back and uses it up; the version's name.
// With `newest` (the version a page showed as the newest) it acts only
// while that is still the newest, so an Undo sent again after its answer
// was lost, or from a page that did not see a change made elsewhere, is
// refused (kStaleUndo, kUndoneAlready) instead of going back further.
[[nodiscard]] base::Result<std::string> revertApp(const apphost::App& app, std::string_view newest = {},
                                                  const ChangeCheck& check = {});
// Restore: keeps the present state as a new version, then puts `at` back.
// With `newest` as for Undo: one from a page whose list is old is refused
// (kStaleRestore); the same Restore sent again (its answer lost, or from a
// second tab with the same list) is answered as done while the version the
// first one kept is still the newest, and keeps no second copy.
[[nodiscard]] base::Status restoreApp(const apphost::App& app, const std::string& at,
                                      std::string_view newest = {}, const ChangeCheck& check = {});
inline constexpr const char* kUndoneAlready =
    "that version was put back already, so nothing more was undone";
inline constexpr const char* kStaleUndo =
    "the kept versions changed since this page read them, so nothing was undone: look at them again";
inline constexpr const char* kStaleRestore =
    "the kept versions changed since this page read them, so nothing was restored: look at them "
    "again";

// The app folder's lock, which Undo, Restore and keeping a version hold,
// taken once any stage a killed Undo or Restore left is finished: what
// moves the app folder away (a delete) holds it, so it never takes the app
// half changed, and a change asked afterwards finds no app.
[[nodiscard]] std::unique_lock<std::mutex> holdAppFolder(const apphost::App& app);
// The same for the folder named `id` in each root that has one, roots in
// order: held, the app is looked up as before or after an Undo or Restore,
// never without the manifest it has moved out.
// With `layingAt` (one of those folders), that folder is held in its turn
// even while it is not there: a writer that lays a new app down there holds
// it from its look-up on, so another that lays one at the same place (an
// undelete) waits and then finds it there.
[[nodiscard]] std::vector<std::unique_lock<std::mutex>> holdAppFolders(const apphost::AppDirs& dirs,
                                                                       const std::string& id,
                                                                       const std::string& layingAt = {});

// Finishes or throws away a stage that a killed Undo or Restore left beside
// the app folder; every call above does this first. finishLeftoverStages
// does it for every app in the roots.
void recoverHistory(const apphost::App& app);
void finishLeftoverStages(const apphost::AppDirs& dirs);

std::string wentBackFile(std::string_view key);
void noteWentBack(std::string_view key, std::string_view line);
// The note for the next build ask; reading it deletes the file.
std::string wentBackNote(std::string_view key);

// The app-file rule (appFiles), stamp and stampTime are declared in
// app_ops.h; the trash names its folders with the same stamps.

// Copies the relative paths in order (folders 0755, files 0644); the first
// failure stops it, what was copied stays.
[[nodiscard]] base::Status copyFiles(const std::string& from, const std::string& to,
                                     const std::vector<std::string>& files);
// Removes every empty folder below `dir`, deepest first; `dir` stays.
void removeEmptyDirs(const std::string& dir);

// What history needs of neighbours; set at start-up.
struct HistoryHooks {
  // Stops the app's Python process so its next call runs the code put back.
  std::function<void(const std::string& id)> closeApp;
};
void setHistoryHooks(HistoryHooks h);

// The app records' "histDir", "snapshots" and "holdFolders" hooks filled in
// on top of `n`.
apphost::AppNeighbours withHistory(apphost::AppNeighbours n);

// Registers "versions", "revert" and "restore" with the desk API router. The
// app records' hooks are set once at start-up, through withHistory.
void registerHistoryOps();

namespace detail {
// Called at the named steps of a staged Undo or Restore ("staged",
// "committed", "moved-old", "installed"), by holdAppFolder before it waits
// for the lock ("folder-wait"), by Undo and Restore before they wait for it
// ("change-wait"), by keeping a version before it waits ("keep-wait") and
// by snapshotHeld once it has kept one ("kept"); tests stop the process or
// hold a thread there.
void setStageHook(std::function<void(std::string_view step)> hook);
}  // namespace detail

}  // namespace tessary::builder
