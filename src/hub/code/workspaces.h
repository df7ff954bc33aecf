// The retired C++ workspaces: folders of the person's own C++ code with
// their own build and test commands and modules (subfolders that an AI
// build may change). None can be added any more; the ones in
// cpp-workspaces.json keep working until they move into a space. One lock,
// workspacesLock(), is held by every read-change-write of the file; the
// lookups hold it only while reading, and commands run without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/code/libraries.h"

namespace tessary::code {

struct CppModule {
  std::string id;
  std::string path;  // relative to the root, "/" between folders
  std::string name;  // the last folder of the path; fills "{module}"
  int64_t files = 0;
  std::optional<TestResult> run;
  std::string step;  // "build" or "test" after a failed run
  int64_t undo = 0;
  std::string undoAt;  // in the listing: the newest kept version, which an undo names
};

struct CppWorkspace {
  std::string id, name, source, root, build, test;
  bool confirmed = false;
  std::string found;
  bool git = false;
  std::vector<CppModule> modules;
  std::string error;

  const CppModule* module(std::string_view id) const;
};
base::ordered_json cppWorkspaceJSON(const CppWorkspace& w);
// What a record of the file holds; kinds that do not fit read as empty.
CppWorkspace cppWorkspaceFrom(const base::json& v);

using CppWorkspaceMap = std::map<std::string, CppWorkspace>;

std::mutex& workspacesLock();
// cpp-workspaces.json; a missing or unreadable file is none.
CppWorkspaceMap readCppWorkspaces();
// Compact, ids in order, mode 0600; the caller holds workspacesLock().
[[nodiscard]] base::Status saveCppWorkspaces(const CppWorkspaceMap& all);
// For display, with "git", "error", "files" and "undo" worked out, by name
// without regard to case. Reads without the lock.
std::vector<CppWorkspace> cppWorkspaces();
// "no C++ workspace %q"; the caller holds workspacesLock().
[[nodiscard]] base::Result<CppWorkspace> findCppWorkspace(const std::string& id);
// Takes workspacesLock() only for the read.
[[nodiscard]] base::Result<CppWorkspace> lookUpCppWorkspace(const std::string& id);

// The module of that path: a new one, or the one there already.
[[nodiscard]] base::Result<CppModule> addCppModule(const std::string& ws, const std::string& path);

struct CppRun {
  int64_t at = 0;
  bool passed = false;
  std::string line;
  std::string step;
  std::string output;  // the last 30,000 bytes
};
// The build, then the test command, in the root; with a module, "{module}"
// is its name (quoted for the shell when it holds anything but letters,
// digits, ".", "_" and "-"). 20 minutes for both.
[[nodiscard]] base::Result<CppRun> runCpp(std::stop_token stop, const CppWorkspace& w,
                                          const CppModule* module);
// Keeps a module's last run; nothing when either has gone.
void saveModuleRun(const std::string& ws, const std::string& module, const TestResult& run,
                   const std::string& step);

// A module name as the shell gets it in place of "{module}".
std::string moduleArg(std::string_view name);

// The "ws_" ops of the components route but "ws_undo".
[[nodiscard]] base::Result<base::json> workspaceAPI(apphost::Desk& desk, const std::string& op,
                                                    const std::map<std::string, std::string>& fields);
// "ws_undo": the lookup under the lock, then the undo without it; `at` as
// undoModule.
[[nodiscard]] base::Status undoWorkspaceModule(const std::string& ws, const std::string& module,
                                               const std::string& at = {},
                                               const std::function<base::Status()>& check = {});
// The workspaces' lines of the page AI's component listing; "" for none.
std::string workspacesListText();

struct WslPath {
  std::string distro, path;
  bool ok = false;
};
// A path through the WSL share (\\wsl.localhost\<distro>\... or \\wsl$\...).
WslPath wslPath(std::string_view windowsPath);

// Moving a workspace into a space needs the spaces' code folders and map
// settings; until they are here, "ws_move" says it is not built. The hook
// gives the note for the person.
using MoveWorkspace =
    std::function<base::Result<std::string>(const std::string& ws, const std::string& space)>;
void setMoveWorkspace(MoveWorkspace move);

struct WorkspaceHooks;
// The components route's hooks filled by the workspaces above.
WorkspaceHooks workspaceHooksHere();

namespace detail {
// The limit of one run (20 minutes); tests shorten it.
void setCppLimitForTest(std::chrono::milliseconds limit);
}  // namespace detail

}  // namespace tessary::code
