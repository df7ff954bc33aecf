#include "hub/core/git.h"

#include <cstdint>
#include <mutex>
#include <optional>

#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/sys/process.h"

namespace tessary::core {
namespace {

constexpr int64_t kGitRecheckMs = 60'000;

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

std::vector<std::string> gitSafeOptions(GitHooks hooks) {
  // Names beyond ASCII come as they are, not as git's octal escapes.
  std::vector<std::string> o = {"--literal-pathspecs", "-c", "core.fsmonitor=false", "-c", "core.quotepath=false"};
  if (hooks == GitHooks::off) o.insert(o.end(), {"-c", "core.hooksPath=/dev/null"});
  return o;
}

std::string gitWord(GitHooks hooks) {
  std::string out = "git";
  for (const auto& o : gitSafeOptions(hooks)) out += " " + o;
  return out;
}

std::string porcelainFile(std::string_view line) {
  if (line.size() <= 3) return "";
  const bool two = line.substr(0, 2).find_first_of("RC") != std::string_view::npos;
  std::string_view file = line.substr(3);
  if (auto arrow = file.find(" -> "); two && arrow != std::string_view::npos) file = file.substr(arrow + 4);
  if (file.starts_with('"')) file.remove_prefix(1);
  if (file.ends_with('"')) file.remove_suffix(1);
  return std::string(file);
}

bool gitAvailable() {
  auto& c = gitCache();
  // Held through the lookup, so callers arriving together wait for one search instead of each
  // starting their own.
  std::lock_guard lock(c.lock);
  if (c.found) return true;
  int64_t now = base::nowMs();
  if (c.checkedAtMs) {
    int64_t age = now - *c.checkedAtMs;
    // A clock set back makes the answer stale rather than kept longer.
    if (age >= 0 && age < kGitRecheckMs) return false;
  }
  c.found = base::lookPath("git", base::envOr("PATH")).has_value();
  c.checkedAtMs = now;
  return c.found;
}

const base::Error& errNoGit() {
  static const base::Error e(
      "git is not installed on this computer — install it (git-scm.com) and restart the "
      "hub to keep versions and sync with a remote");
  return e;
}

// Compared by text, so a copy of the error matches too, but one with words added around it does
// not.
bool isErrNoGit(const base::Error& e) { return e.message() == errNoGit().message(); }

namespace detail {
void resetGitCacheForTest() {
  auto& c = gitCache();
  std::lock_guard lock(c.lock);
  c.found = false;
  c.checkedAtMs.reset();
}
}  // namespace detail

}  // namespace tessary::core
