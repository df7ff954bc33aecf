/*
 * Adds the folders where installers put programs to this process's PATH, and answers whether git
 * can be found there. gitAvailable searches the PATH that FixPath has extended, so FixPath belongs
 * before the first question; otherwise a miss can stand for up to a minute. Separate locks guard
 * the PATH change and the cached answer.
 */
#include "hub/core/procenv.h"

#include <mutex>
#include <optional>
#include <set>

#include "hub/core/clock.h"
#include "hub/core/dirs.h"
#include "hub/core/env.h"
#include "hub/core/log.h"
#include "hub/core/text.h"

namespace tessary::core {
namespace {

constexpr int64_t kGitRecheckMs = 60'000;

std::mutex& pathLock() {
  static std::mutex m;
  return m;
}

struct GitCache {
  std::mutex lock;
  bool found = false;
  std::optional<int64_t> checkedAtMs;
};

GitCache& gitCache() {
  static GitCache c;
  return c;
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
    // Recorded at once, so a folder named twice in `dirs` is added once.
    present.insert(dir);
    added.push_back(dir);
  }
  if (added.empty()) return;
  // New folders go last, so programs already found through PATH keep winning.
  std::string list = join(added, ":");
  // An empty PATH gets no leading ":", which would put "." on the path.
  setEnv("PATH", old.empty() ? list : old + ":" + list);
  Logf("PATH: added %s", list);
}

void FixPath() { appendPath(installerDirs()); }

bool gitAvailable() {
  auto& c = gitCache();
  std::lock_guard lock(c.lock);
  // A find is kept for the life of the process, and only a miss expires: it is repeated until its
  // age reaches 60,000 ms, then git is looked up again.
  if (c.found) return true;
  int64_t now = nowMs();
  if (c.checkedAtMs) {
    int64_t age = now - *c.checkedAtMs;
    // A clock set back makes the answer stale rather than kept longer.
    if (age >= 0 && age < kGitRecheckMs) return false;
  }
  c.found = lookPath("git", envOr("PATH")).has_value();
  c.checkedAtMs = now;
  return c.found;
}

const Error& errNoGit() {
  static const Error e(
      "git is not installed on this computer — install it (git-scm.com) and restart the "
      "hub to keep versions and sync with a remote");
  return e;
}

// Compares texts, so copies of the error, such as the one in a GitRun, are recognised too.
bool isErrNoGit(const Error& e) { return e.message() == errNoGit().message(); }

void killTree(Child& child) { child.killTree(); }

namespace detail {
void resetGitCacheForTest() {
  auto& c = gitCache();
  std::lock_guard lock(c.lock);
  c.found = false;
  c.checkedAtMs.reset();
}
}  // namespace detail

}  // namespace tessary::core
