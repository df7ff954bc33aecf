// The person's apps folder: where it is, which folders may be one, the
// .gitignore block that keeps the apps' data out of git, the verified folder
// copy and move, and the change of folder with the service stopped around it.
// Plain functions on the file system; callers keep one move at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "hub/core/config.h"

namespace tessary::core {
class Runner;
}

namespace tessary::apphost {

inline constexpr const char* kDefaultAppsFolder = "desk-apps";
inline constexpr const char* kAppsGitignoreBlock =
    "# Vellumark Tessary: what each app saves stays out of git\n"
    "*/data/\n"
    "__pycache__/\n";

// The apps folder of these settings: `apps_dir` trimmed, "~" expanded,
// cleaned and with links resolved (the cleaned path when that fails); the
// data folder's "desk-apps" when the setting is empty.
std::string appsDirOf(const core::Config& settings);

// Whether `path` is `folder` or lies inside it, by the texts alone (both
// cleaned; an absolute and a relative path are never inside each other).
bool within(const std::string& path, const std::string& folder);

// The refusal when `path` may not be the apps folder; creates the folder and
// proves it writable.
[[nodiscard]] base::Status checkAppsDir(const std::string& path, const core::Config& settings);

// Appends `block` to the folder's .gitignore (made when missing; a line
// feed first when its last line has none) unless a line, trimmed, is `line`.
[[nodiscard]] base::Status ensureIgnoreBlock(const std::string& folder, std::string_view line,
                                             std::string_view block);
// Appends the block to the folder's .gitignore unless a line is "*/data/".
[[nodiscard]] base::Status ensureAppsGitignore(const std::string& folder);

// The SHA-256 of the file's content, in lower-case hex.
[[nodiscard]] base::Result<std::string> fileHash(const std::string& path);

// Copies the tree at `source` to `destination`, each regular file checked
// against its source's SHA-256. On failure what was copied stays; callers
// remove it.
[[nodiscard]] base::Status copyTree(const std::string& source, const std::string& destination);

// Renames, or when that fails and the destination does not exist, copies,
// verifies and removes the source. A failed copy removes what it made, so
// the source stays complete.
[[nodiscard]] base::Status moveDir(const std::string& source, const std::string& destination);

// The names of the folder's direct subfolders that hold a plugin.json, in
// name order; none when the folder cannot be read.
std::vector<std::string> appFolders(const std::string& folder);

// Copies every app folder of `oldDir` into `newDir`, all or nothing: the
// names copied, or an error with no copy left behind.
[[nodiscard]] base::Result<std::vector<std::string>> copyApps(const std::string& oldDir,
                                                              const std::string& newDir);

// What the change of folder needs of the running service.
struct AppsDirService {
  struct State {
    bool running = false;
    bool building = false;                             // a build or a side build is on
    std::function<bool(const std::string& app)> busy;  // empty without a desk
  };
  std::function<State()> state;  // read in one go under the service's lock
  std::function<void()> stop;
  std::function<base::Status()> start;
  std::function<base::Status(const core::Config&)> save;
};

// Moves the apps from the folder of `current` to that of `next` and saves
// `next`, stopping a running service around the copy. On failure the apps
// and the saved settings stay as they were.
[[nodiscard]] base::Status changeAppsDir(const AppsDirService& service, const core::Config& current,
                                         core::Config next);
// The same for the Runner, whose SetConfig calls it through its hooks.
// `change`, when given, is made again over the settings saved meanwhile.
[[nodiscard]] base::Status changeAppsDir(core::Runner& runner, const core::Config& current,
                                         const core::Config& next,
                                         const std::function<base::Status(core::Config&)>& change = nullptr);

namespace detail {
// Copies one regular file's content between open descriptors; a test
// supplies one that writes something else to prove the check.
using CopyContent = std::function<base::Status(int from, int to, const std::string& source)>;
[[nodiscard]] base::Status copyTreeWith(const std::string& source, const std::string& destination,
                                        const CopyContent& copyContent);
}  // namespace detail

}  // namespace tessary::apphost
