/*
 * Extends this process's PATH with folders where command-line installers put programs, keeping
 * those that exist and are not listed yet. PATH itself is the shared state; one lock covers
 * reading, checking and setting it, so two concurrent additions do not lose each other's folders.
 */
#include "base/sys/procenv.h"

#include <mutex>
#include <set>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/text.h"

namespace tessary::base {
namespace {

std::mutex& pathLock() {
  static std::mutex m;
  return m;
}

}  // namespace

std::vector<std::string> installerDirs() {
  std::vector<std::string> dirs;
  std::string appData = envOr("APPDATA");
  if (!appData.empty()) dirs.push_back(appData + "/npm");
  std::string home = userHomeDir();
  if (!home.empty()) {
    dirs.push_back(home + "/.local/bin");
    dirs.push_back(home + "/.bun/bin");
  }
  return dirs;
}

void appendPath(const std::vector<std::string>& dirs) {
  std::lock_guard lock(pathLock());
  std::string old = envOr("PATH");
  std::set<std::string> present;
  if (!old.empty()) {
    for (auto& entry : split(old, ":")) present.insert(std::move(entry));
  }
  std::vector<std::string> added;
  for (const auto& dir : dirs) {
    if (dir.empty() || present.contains(dir) || !isDir(dir)) continue;
    // Remembered at once, so a folder given twice is added once.
    present.insert(dir);
    added.push_back(dir);
  }
  // Going on with an empty list would leave a trailing ":" on PATH, which stands for the current
  // folder.
  if (added.empty()) return;
  std::string list = join(added, ":");
  // An empty PATH gets no leading ":", which would put "." on the path.
  setEnv("PATH", old.empty() ? list : old + ":" + list);
  Logf("PATH: added %s", list);
}

void FixPath() { appendPath(installerDirs()); }

void killTree(Child& child) { child.killTree(); }


}  // namespace tessary::base
