// What the production guard's tests from this computer share: a marked
// host "prodbox" whose HostName is a second loopback address (127.0.0.2),
// "prod" naming it as 0x7f000002, insteadOf rules in the test's git
// configuration, ssh under other names (a link on PATH, a link and a copy
// in the fixture folder) and repositories whose remotes reach it or not.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/sys/env.h"
#include "hub/machines/plan_hosts.h"
#include "hub/machines/prod_marks.h"
#include "plan_test_support.h"

namespace tessary::machines {

// A marked host whose HostName is a second loopback address, and names and
// spellings that reach it; undone at the end of the test.
class FromHereHosts : public PlanTest {
 protected:
  void SetUp() override {
    PlanTest::SetUp();
    if (IsSkipped()) return;
    sshConfig_ = base::userHomeDir() + "/.ssh/config";
    oldConfig_ = testing::readAll(sshConfig_);
    testing::writeAll(sshConfig_, oldConfig_ +
                                      "Host prodbox\n  HostName 127.0.0.2\n"
                                      "Host prod\n  HostName 0x7f000002\n");
    gitConfig_ = base::userHomeDir() + "/.gitconfig";
    testing::writeAll(gitConfig_,
                      "[url \"prodbox:\"]\n  insteadOf = z:\n  pushInsteadOf = q:\n");
    oldPath_ = base::envOr("PATH");
    // A link to ssh under another name on PATH, and one and a copy in a folder.
    ASSERT_EQ(::mkdir(bin_.file("bin").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("/usr/bin/ssh", bin_.file("bin/myssh").c_str()), 0);
    ASSERT_EQ(::symlink("/usr/bin/ssh", bin_.file("x").c_str()), 0);
    testing::writeAll(bin_.file("copy"), testing::readAll("/usr/bin/ssh"));
    ASSERT_EQ(::chmod(bin_.file("copy").c_str(), 0755), 0);
    base::setEnv("PATH", bin_.file("bin") + ":" + oldPath_);
    // Repositories whose remotes reach the mark, one through insteadOf, and
    // one whose remote does not.
    git({"init", "-q", bin_.file("a")});
    git({"-C", bin_.file("a"), "remote", "add", "origin", "prodbox:repo"});
    git({"init", "-q", bin_.file("b")});
    git({"-C", bin_.file("b"), "remote", "add", "origin", "other.invalid:repo"});
    git({"init", "-q", bin_.file("c")});
    git({"-C", bin_.file("c"), "config", "url.me@0177.0.0.2:.insteadOf", "y:"});
    git({"-C", bin_.file("c"), "remote", "add", "origin", "y:repo"});
    clearRealHostsForTest();
  }
  void TearDown() override {
    if (!sshConfig_.empty()) {
      testing::writeAll(sshConfig_, oldConfig_);
      ::unlink(gitConfig_.c_str());
      base::setEnv("PATH", oldPath_);
    }
    PlanTest::TearDown();
  }
  void mark(const std::string& name) {
    ASSERT_TRUE(updateComputer([&](computerFile& f) {
                  if (!f.production) f.production.emplace();
                  (*f.production)[name] = true;
                  return base::Status();
                }).has_value());
  }
  static void git(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    auto r = runForOutput(std::stop_token(), args);
    ASSERT_TRUE(r && r->code == 0) << base::join(args, " ");
  }
  testing::TempDir bin_;
  std::string sshConfig_, oldConfig_, gitConfig_, oldPath_;
};

}  // namespace tessary::machines
