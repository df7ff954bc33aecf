/*
 * Reads and changes the process environment under one mutex, and derives the home, cache and
 * temporary folders from it. Values are copied out while the lock is held, so a later setEnv can't
 * alter what a caller has. The folder lookups treat an empty variable as unset.
 */
#include "base/sys/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

extern char** environ;

namespace tessary::base {
namespace {
// setenv and getenv race when two threads use them at once.
std::mutex& envLock() {
  static std::mutex m;
  return m;
}
}  // namespace

std::optional<std::string> getEnv(const std::string& name) {
  std::lock_guard lock(envLock());
  const char* v = ::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string envOr(const std::string& name, const std::string& fallback) {
  auto v = getEnv(name);
  // A variable set to the empty string gives that, not the fallback.
  return v ? *v : fallback;
}

void setEnv(const std::string& name, const std::string& value) {
  std::lock_guard lock(envLock());
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unsetEnv(const std::string& name) {
  std::lock_guard lock(envLock());
  ::unsetenv(name.c_str());
}

std::map<std::string, std::string> environment() {
  std::lock_guard lock(envLock());
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Skips entries without a name. The split is at the first '=', so "A=b=c" gives "A" and "b=c".
    if (eq == std::string::npos || eq == 0) continue;
    out.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return out;
}

std::string userHomeDir() {
  auto home = getEnv("HOME");
  if (home && !home->empty()) return *home;
  struct passwd pw{};
  struct passwd* result = nullptr;
  char buf[4096];
  // A user with no entry gives 0 with a null result, so both are checked.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result && pw.pw_dir) {
    return pw.pw_dir;
  }
  return "";
}

std::string userCacheDir() {
  auto xdg = getEnv("XDG_CACHE_HOME");
  if (xdg && !xdg->empty()) return *xdg;
  auto home = getEnv("HOME");
  if (home && !home->empty()) return *home + "/.cache";
  return "";
}

std::string tempDir() {
  auto t = getEnv("TMPDIR");
  if (t && !t->empty()) return *t;
  return "/tmp";
}

}  // namespace tessary::base
