#include "hub/library/git.h"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/sys/procenv.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/core/git.h"
#include "hub/core/plugins_repo.h"
#include "hub/library/library.h"

namespace tessary::library {
namespace {

std::atomic<int64_t> gGitTimeoutSecs{60};

bool present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string linkOf(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Another process has `lock` open, or is a git working in `top`: git runs
// its hooks with the lock closed, and it is still that git's.
bool lockInUse(const std::string& top, const std::string& lock) {
  DIR* procs = ::opendir("/proc");
  if (!procs) return true;  // nothing to go on: the lock stays
  const std::string self = std::to_string(::getpid());
  bool used = false;
  while (!used) {
    dirent* e = ::readdir(procs);
    if (!e) break;
    std::string pid = e->d_name;
    if (!digits(pid) || pid == self) continue;
    std::string dir = "/proc/" + pid;
    std::string comm = base::readRegularFile(dir + "/comm", 64).value_or("");
    std::string cwd = linkOf(dir + "/cwd");
    used = comm.starts_with("git") && (cwd == top || cwd.starts_with(top + "/"));
    DIR* fds = used ? nullptr : ::opendir((dir + "/fd").c_str());
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] != '.' && linkOf(dir + "/fd/" + f->d_name) == lock) used = true;
    }
    ::closedir(fds);
  }
  ::closedir(procs);
  return used;
}

// After a git of the library was killed at its time limit: the index lock
// that it left (none was there when it started) is removed once no other git
// works in the folder, and so are the temporary indexes of partial commits
// whose git is gone.
void dropLeftLocks(const std::string& folder, bool lockedBefore) {
  char real[PATH_MAX];
  if (!::realpath(folder.c_str(), real)) return;
  const std::string top = real, gitDir = top + "/.git", lock = gitDir + "/index.lock";
  if (!lockedBefore && present(lock)) {
    // The killed git's hooks may take a moment to be gone.
    for (int look = 0; look < 5; ++look) {
      if (!lockInUse(top, lock)) {
        if (::unlink(lock.c_str()) == 0) {
          base::Logf("library: removed the index lock that git, killed at its time limit, left in %s", top);
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  DIR* d = ::opendir(gitDir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (!n.starts_with("next-index-") || !n.ends_with(".lock")) continue;
    std::string_view pid = n.substr(11, n.size() - 16);
    if (!digits(pid) || pid.size() > 9) continue;
    if (::kill(static_cast<pid_t>(std::stol(std::string(pid))), 0) != 0 && errno == ESRCH) {
      ::unlink((gitDir + "/" + std::string(n)).c_str());
    }
  }
  ::closedir(d);
}

// Paths given to git as the names they are, never as patterns.
std::vector<std::string> literal(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(literalPath(p));
  return out;
}

}  // namespace

std::string literalPath(std::string_view path) { return ":(literal)" + std::string(path); }

GitOutput git(const std::string& folder, const std::vector<std::string>& args) {
  bool lockedBefore = present(folder + "/.git/index.lock");
  core::GitRun run = core::runGit(folder, std::chrono::seconds(gGitTimeoutSecs.load()), args);
  if (run.error && run.error->is(base::ErrorKind::timeout)) dropLeftLocks(folder, lockedBefore);
  GitOutput g;
  g.output = std::move(run.out);
  g.output += run.err;
  g.error = std::move(run.error);
  return g;
}

// -c works only before the git command's name, so gitAsHub puts these in front; the commit then
// needs no user set up on the machine.
std::vector<std::string> hubIdentity() {
  return {"-c", std::string("user.name=") + kHubName, "-c", std::string("user.email=") + kHubEmail};
}

GitOutput gitAsHub(const std::string& folder, const std::vector<std::string>& args) {
  std::vector<std::string> all = hubIdentity();
  all.insert(all.end(), args.begin(), args.end());
  return git(folder, all);
}

bool versioned(const std::string& folder) {
  if (!core::gitAvailable()) return false;
  // Inside a .git folder git succeeds too but prints "false", so the output is compared as well.
  GitOutput g = git(folder, {"rev-parse", "--is-inside-work-tree"});
  return g.ok() && trimmed(g) == "true";
}

base::Status gitMove(const std::string& folder, const std::string& from, const std::string& to) {
  if (versioned(folder)) {
    GitOutput g = git(folder, {"mv", "--", from, to});
    if (!g.ok()) return base::fail(base::errorf("git mv: %s", g.output));
    return {};
  }
  std::string a = folder + "/" + from, b = folder + "/" + to;
  if (int err = base::renameNoReplace(a, b)) {
    if (err == EEXIST) return base::fail(base::errorf("%s exists", to));
    return base::fail(base::Error::fromErrno("rename", a, err));
  }
  return {};
}

bool hasRemote(const std::string& folder) {
  GitOutput g = git(folder, {"remote"});
  return g.ok() && !base::trimSpace(g.output).empty();
}

std::string headOf(const std::string& folder) {
  GitOutput g = git(folder, {"rev-parse", "HEAD"});
  return g.ok() ? trimmed(g) : "";
}

std::vector<std::string> commitFiles(const std::string& folder, const std::string& rev) {
  GitOutput g = git(folder, {"show", "-z", "--name-only", "--no-renames", "--format=", rev});
  std::vector<std::string> out;
  if (!g.ok()) return out;
  for (std::string& p : base::split(g.output, std::string_view("\0", 1))) {
    std::string_view name = base::trimSpace(p);
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

base::Result<std::string> commit(const std::string& folder, const std::string& author,
                                 const std::string& message, std::vector<std::string> paths,
                                 Staged staged) {
  if (!core::gitAvailable()) return std::string();
  auto add = [&folder](const std::vector<std::string>& which) {
    std::vector<std::string> args = {"add", "-A", "--"};
    for (auto& p : literal(which)) args.push_back(std::move(p));
    return git(folder, args);
  };
  // Each git run is a process: the common case (a work tree, something to
  // commit) asks git nothing it does not need, and a failed step finds out
  // afterwards whether the folder was versioned, or the tree clean.
  std::optional<GitOutput> added;
  if (!paths.empty() && staged == Staged::no) added = add(paths);
  if ((!added || !added->ok()) && !versioned(folder)) {
    GitOutput init = git(folder, {"init", "--quiet"});
    if (!init.ok()) return base::fail(base::errorf("git init: %s", init.output));
    paths = {"."};
    added = add(paths);
  }
  if (added && !added->ok()) return base::fail(base::errorf("git add: %s", added->output));
  std::vector<std::string> args = {"commit", "--quiet", "--author=" + author + " <" + kAuthorEmail + ">",
                                   "-m", message};
  if (!paths.empty() && paths != std::vector<std::string>{"."}) {
    // Only the act's own paths, as they are in the work tree.
    args.push_back("--");
    for (auto& p : literal(paths)) args.push_back(std::move(p));
  }
  GitOutput c = gitAsHub(folder, args);
  if (!c.ok()) {
    GitOutput status = git(folder, {"status", "--porcelain"});
    if (status.ok() && base::trimSpace(status.output).empty()) {
      return base::fail(base::Error("nothing changed"));
    }
    return base::fail(base::errorf("git commit: %s", c.output));
  }
  GitOutput head = git(folder, {"rev-parse", "--short", "HEAD"});
  return trimmed(head);
}

namespace detail {
void setGitTimeoutForTest(std::chrono::seconds timeout) { gGitTimeoutSecs.store(timeout.count()); }
}  // namespace detail

}  // namespace tessary::library
