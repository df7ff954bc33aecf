// Kept versions of a component: a copy of its folder taken before an AI
// build changes it, and Undo, which puts the newest copy back. Also the one
// rule that keeps a path from an agent or a page inside one component
// folder, and the tree copy that versions and pinned copies share. A
// version, an undo and a pinned copy of one folder hold its copy lock, so
// two undos at once step back one version each and no copy is taken of a
// folder an undo has half put back; the agent's own edits take no lock.
// Any thread may call these.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "hub/code/libraries.h"

namespace tessary::code {

// <data folder>/component-builds/<library id>/<component id>.
std::string componentBuildDir(const std::string& lib, const std::string& comp);

// Copies the tree at `from` into `to` (made with its parents): folders 0755,
// files 0644 with their bytes. Folders named ".git" or "__pycache__" below
// the top are left out with their contents. Links are never followed: with
// Links::keep each is made again as a link with the same target, with
// Links::skip it is left out. The first error stops the copy.
enum class Links { keep, skip };
[[nodiscard]] base::Status copyTree(const std::string& from, const std::string& to, Links links);

// The lock of a component's (or module's) folder for the copies above;
// not re-entrant: the functions here that take it are not called under it.
std::mutex& folderCopyLock(const std::string& folder);

// The copy of a component into an app (no links, so nothing in the app's
// copy leads out of it), the same walk as a version. The caller holds the
// component folder's copy lock (folderCopyLock(from)).
[[nodiscard]] base::Status copyCompTree(const std::string& from, const std::string& to);

// A new version of the component; its name (a UTC stamp). The copy is made
// in a folder beside versions/ and moved in only when complete, so a copy
// that fails leaves no version behind.
[[nodiscard]] base::Result<std::string> snapshotComponent(const std::string& comp,
                                                          const LibraryInfo& lib);
// The kept versions' names, oldest first.
std::vector<std::string> componentVersions(const std::string& lib, const std::string& comp);
// What an undo checks under the folder's copy lock before it changes
// anything; its error is the undo's answer. A build's first change takes a
// version under the same lock, so a build that the check does not see
// changes nothing before the undo is done.
using UndoCheck = std::function<base::Status()>;
// Puts the newest version back and uses it up; "nothing to undo". With
// `at` (the newest version the page showed), an undo whose version is gone
// already (its answer was lost and it was pressed again, or another tab's
// undo took it) changes nothing and answers builder::kUndoneAlready, and
// one whose page read an older list builder::kStaleUndo. The
// version is copied whole beside the folder (a hidden ".<name>.undo-…")
// and swapped in by one rename, the folder's own .git moved along; it is
// removed only after the swap. What a killed undo leaves beside the folder
// goes at the next undo or version of it.
[[nodiscard]] base::Status undoComponent(const std::string& comp, const LibraryInfo& lib,
                                         std::string_view at = {}, const UndoCheck& check = {});

// The same for any folder whose versions are kept under `build`/versions
// (a component's or a module's build folder).
[[nodiscard]] base::Result<std::string> snapshotFolder(const std::string& folder, const std::string& build);
std::vector<std::string> keptVersions(const std::string& build);
[[nodiscard]] base::Status undoFolder(const std::string& folder, const std::string& build,
                                      std::string_view at = {}, const UndoCheck& check = {});

// Removes everything in `folder` except an entry named ".git".
[[nodiscard]] base::Status clearTree(const std::string& folder);

// The file `path` names inside `root`, or one of the refusals:
// "a path inside the component, like core.py or tests/test_core.py",
// "only files inside this component" (also when a link inside the root
// leads out), "not .git", "not __pycache__".
[[nodiscard]] base::Result<std::string> compPath(const std::string& root, std::string_view path);

}  // namespace tessary::code
