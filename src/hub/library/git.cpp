/*
 * Wraps the core git runner for the library and builds its commit step on top. git() folds a run
 * into one text and an error, gitAsHub adds the hub's identity, and the other functions are made
 * of such runs and keep nothing between them. A move in a versioned folder leaves its change
 * staged, so the commit that follows needs no paths. Nothing here locks; callers keep parallel
 * changes of one folder apart.
 */
#include "hub/library/git.h"

#include <cerrno>
#include <cstdio>

#include "base/sys/procenv.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/core/git.h"
#include "hub/core/plugins_repo.h"
#include "hub/library/library.h"

namespace tessary::library {
namespace {

constexpr std::chrono::seconds kGitTimeout{60};

}  // namespace

GitOutput git(const std::string& folder, const std::vector<std::string>& args) {
  core::GitRun run = core::runGit(folder, kGitTimeout, args);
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
  if (std::rename(a.c_str(), b.c_str()) != 0) {
    return base::fail(base::Error::fromErrno("rename", a, errno));
  }
  return {};
}

bool hasRemote(const std::string& folder) {
  GitOutput g = git(folder, {"remote"});
  return g.ok() && !base::trimSpace(g.output).empty();
}

base::Result<std::string> commit(const std::string& folder, const std::string& author,
                                 const std::string& message, std::vector<std::string> paths) {
  if (!core::gitAvailable()) return std::string();
  auto add = [&folder](const std::vector<std::string>& which) {
    std::vector<std::string> args = {"add", "-A", "--"};
    args.insert(args.end(), which.begin(), which.end());
    return git(folder, args);
  };
  // Each git run is a process: the common case (a work tree, something to
  // commit) asks git nothing it does not need, and a failed step finds out
  // afterwards whether the folder was versioned, or the tree clean.
  std::optional<GitOutput> added;
  if (!paths.empty()) added = add(paths);
  // In a folder that is not versioned yet, everything in it goes into the first commit, not just
  // paths. With no paths and a work tree, added stays empty and the commit takes what is staged.
  if ((!added || !added->ok()) && !versioned(folder)) {
    GitOutput init = git(folder, {"init", "--quiet"});
    if (!init.ok()) return base::fail(base::errorf("git init: %s", init.output));
    added = add({"."});
  }
  if (added && !added->ok()) return base::fail(base::errorf("git add: %s", added->output));
  GitOutput c = gitAsHub(folder, {"commit", "--quiet",
                                  "--author=" + author + " <" + kAuthorEmail + ">", "-m", message});
  if (!c.ok()) {
    // git commit also fails when there is nothing to commit, as after writing a page with its old
    // text; an empty status tells that case from a real failure.
    GitOutput status = git(folder, {"status", "--porcelain"});
    if (status.ok() && base::trimSpace(status.output).empty()) {
      return base::fail(base::Error("nothing changed"));
    }
    return base::fail(base::errorf("git commit: %s", c.output));
  }
  GitOutput head = git(folder, {"rev-parse", "--short", "HEAD"});
  return trimmed(head);
}

}  // namespace tessary::library
