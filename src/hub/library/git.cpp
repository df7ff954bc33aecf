#include "hub/library/git.h"

#include <cerrno>
#include <cstdio>

#include "hub/core/format.h"
#include "hub/core/plugins_repo.h"
#include "hub/core/procenv.h"
#include "hub/core/text.h"
#include "hub/library/library.h"

namespace tessary::library {
namespace {

constexpr std::chrono::seconds kGitTimeout{60};

std::string trimmed(const GitOutput& g) { return std::string(core::trimSpace(g.output)); }

}  // namespace

GitOutput git(const std::string& folder, const std::vector<std::string>& args) {
  core::GitRun run = core::runGit(folder, kGitTimeout, args);
  GitOutput g;
  g.output = std::move(run.out);
  g.output += run.err;
  g.error = std::move(run.error);
  return g;
}

GitOutput gitAsHub(const std::string& folder, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-c", std::string("user.name=") + kHubName, "-c",
                                  std::string("user.email=") + kHubEmail};
  all.insert(all.end(), args.begin(), args.end());
  return git(folder, all);
}

bool versioned(const std::string& folder) {
  if (!core::gitAvailable()) return false;
  GitOutput g = git(folder, {"rev-parse", "--is-inside-work-tree"});
  return g.ok() && trimmed(g) == "true";
}

core::Status gitMove(const std::string& folder, const std::string& from, const std::string& to) {
  if (versioned(folder)) {
    GitOutput g = git(folder, {"mv", "--", from, to});
    if (!g.ok()) return core::fail(core::errorf("git mv: %s", g.output));
    return {};
  }
  std::string a = folder + "/" + from, b = folder + "/" + to;
  if (std::rename(a.c_str(), b.c_str()) != 0) {
    return core::fail(core::Error::fromErrno("rename", a, errno));
  }
  return {};
}

bool hasRemote(const std::string& folder) {
  GitOutput g = git(folder, {"remote"});
  return g.ok() && !core::trimSpace(g.output).empty();
}

core::Result<std::string> commit(const std::string& folder, const std::string& author,
                                 const std::string& message, std::vector<std::string> paths) {
  if (!core::gitAvailable()) return std::string();
  if (!versioned(folder)) {
    GitOutput init = git(folder, {"init", "--quiet"});
    if (!init.ok()) return core::fail(core::errorf("git init: %s", init.output));
    paths = {"."};
  }
  if (!paths.empty()) {
    std::vector<std::string> add = {"add", "-A", "--"};
    add.insert(add.end(), paths.begin(), paths.end());
    GitOutput g = git(folder, add);
    if (!g.ok()) return core::fail(core::errorf("git add: %s", g.output));
  }
  GitOutput status = git(folder, {"status", "--porcelain"});
  if (status.ok() && core::trimSpace(status.output).empty()) {
    return core::fail(core::Error("nothing changed"));
  }
  GitOutput c = gitAsHub(folder, {"commit", "--quiet",
                                  "--author=" + author + " <" + kAuthorEmail + ">", "-m", message});
  if (!c.ok()) return core::fail(core::errorf("git commit: %s", c.output));
  GitOutput head = git(folder, {"rev-parse", "--short", "HEAD"});
  return trimmed(head);
}

}  // namespace tessary::library
