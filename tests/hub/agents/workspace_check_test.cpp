// The workspace check through the desk's shell route, here and against a
// real sshd on this computer.
#include "hub/agents/workspace_check.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "agents_fixture.h"
#include "fakes/sshd.h"
#include "shell_fixture.h"
#include "test_support.h"
#include "skip_outside_ci.h"

namespace tessary::agents {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using tessary::testing::TempDir;

// Sends workspaces to the hub's CheckWorkspace function and compares the sentences it returns. The
// sshd and the runner are started once for the suite, sshd first, and taken down in reverse. The
// empty SetUp replaces the one from WithSshd, so tests of local folders run without an sshd, and
// those that use ssh call needSshd first. The "other machine" is this computer, so the tests
// prepare its folders directly on disk.
class CheckTest : public fakes::WithSshd, public ShellRoute {
 protected:
  static void SetUpTestSuite() {
    WithSshd::SetUpTestSuite();
    startRunner();
  }
  static void TearDownTestSuite() {
    stopRunner();
    WithSshd::TearDownTestSuite();
  }
  // Sentence checks need no sshd.
  void SetUp() override {}
  static json check(const json& ws) { return shell("CheckWorkspace", {ws}); }
  void needSshd() {
    if (!sshd_) TESSARY_SKIP_OUTSIDE_CI("no sshd: " + reason_);
  }
  // Claude Code at ~/.local/bin on the other machine, or nowhere.
  void remoteClaude(bool there) {
    std::string bin = sshd_->remoteHome() + "/.local/bin";
    fs::create_directories(bin);
    if (there) {
      writeScript(bin + "/claude", "#!/bin/sh\n");
    } else {
      // Removing a file that is not there is no error, so this works whether or not an earlier
      // test put one.
      fs::remove(bin + "/claude");
    }
  }
};

TEST_F(CheckTest, TheSentencesBeforeAnythingIsReached) {
  struct Case {
    json ws;
    const char* message;
  } cases[] = {
      {{{"name", "  "}, {"path", "/srv/app"}}, "give the workspace a name"},
      {{{"name", "a"}, {"path", "projects"}}, "the folder must be a full path, e.g. /home/you/projects"},
      {{{"name", "a"}, {"path", "~/projects"}},
       "the folder must be a full path, e.g. /home/you/projects"},
      {{{"name", "a"}, {"path", "/srv/app"}, {"ssh", "wsl:Ubuntu"}},
       "the ssh host is a name from ~/.ssh/config or user@host"},
      {{{"name", "a"}, {"path", "/srv/app"}, {"ssh", "-oX"}},
       "the ssh host is a name from ~/.ssh/config or user@host"},
      {{{"name", "a"}, {"path", "/no/such/folder"}}, "/no/such/folder is not a folder on this computer"},
  };
  // The rows fail one rule at a time: name, full path, ssh host, then the folder itself.
  // "~/projects" is refused, not expanded, and "-oX" is no host because ssh would read a leading
  // dash as an option.
  for (const auto& c : cases) {
    json got = check(c.ws);
    EXPECT_EQ(got["ok"], false) << c.ws.dump();
    EXPECT_EQ(got["message"], c.message) << c.ws.dump();
  }
  // A value that is not an object is treated as a workspace without a name. The route still
  // answers normally, which shell checks.
  EXPECT_EQ(check("not a workspace")["message"], "give the workspace a name");
}

TEST_F(CheckTest, OnThisComputerGitIsLookedForThreeLevelsDownOutsideNodeModules) {
  TempDir tmp;
  // Counting from the folder, a is level one, b two and .git three, the deepest level searched.
  // The next folder has it at level four, so it is missed. An empty folder named .git is enough to
  // count as a repository.
  fs::create_directories(tmp.file("three/a/b/.git"));
  fs::create_directories(tmp.file("four/a/b/c/.git"));
  // This .git is also at level three, so only the rule about node_modules can hide it.
  fs::create_directories(tmp.file("deps/node_modules/x/.git"));
  json three = check({{"name", "w"}, {"path", tmp.file("three")}});
  // Compares the whole answer, so a check on this computer must not carry a "claude" field.
  EXPECT_EQ(three, json({{"ok", true}, {"message", "The folder is there."}, {"git", true}}));
  for (const char* folder : {"four", "deps"}) {
    json got = check({{"name", "w"}, {"path", tmp.file(folder)}});
    // A missing repository is advice and not a failure: the check still passes.
    EXPECT_EQ(got["ok"], true);
    EXPECT_EQ(got["git"], false) << folder;
    EXPECT_EQ(got["message"],
              "The folder is there. It holds no git repository yet: Build needs one for each "
              "website (every change is a commit).");
  }
}

TEST_F(CheckTest, OverSSHTheFolderGitAndClaudeAreReported) {
  needSshd();
  std::string host = sshd_->alias();
  std::string home = sshd_->remoteHome();
  fs::create_directories(home + "/plain");
  fs::create_directories(home + "/deep/a/b/.git");
  fs::create_directories(home + "/deeper/a/b/c/.git");

  // Put in place before the first check, so the answers below can name its path.
  remoteClaude(true);
  std::string claude = home + "/.local/bin/claude";
  json plain = check({{"name", "w"}, {"path", home + "/plain"}, {"ssh", host}});
  EXPECT_EQ(plain["ok"], true) << plain.dump();
  EXPECT_EQ(plain["claude"], claude);
  EXPECT_EQ(plain["git"], false);
  EXPECT_EQ(plain["message"], "Reached " + host + "; Claude Code is at " + claude +
                                  ". The folder holds no git repository yet: Build needs one for "
                                  "each website.");
  json deep = check({{"name", "w"}, {"path", home + "/deep"}, {"ssh", host}});
  EXPECT_EQ(deep["git"], true);
  EXPECT_EQ(deep["message"], "Reached " + host + "; Claude Code is at " + claude + ".");
  // The limit of three levels holds over ssh too: here .git is at level four.
  EXPECT_EQ(check({{"name", "w"}, {"path", home + "/deeper"}, {"ssh", host}})["git"], false);

  json missing = check({{"name", "w"}, {"path", home + "/gone"}, {"ssh", host}});
  // The login worked, but a missing folder fails the check, and the sentence names the host in
  // place of "this computer".
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["message"], home + "/gone is not a folder on " + host);

  remoteClaude(false);
  json none = check({{"name", "w"}, {"path", home + "/deep"}, {"ssh", host}});
  // Unlike a missing repository, a missing Claude Code fails the check, even with the folder and
  // its repository found.
  EXPECT_EQ(none["ok"], false);
  EXPECT_EQ(none["git"], true) << "git is still reported";
  EXPECT_FALSE(none.contains("claude"));
  EXPECT_EQ(none["message"], "Reached " + host +
                                 ", but Claude Code is not installed there (or not where the hub "
                                 "looks). Install it on " +
                                 host + ", then check again.");
}

TEST_F(CheckTest, ARefusedLoginGivesSshsOwnWordsAndTheAdvice) {
  needSshd();
  std::string host = sshd_->wrongKeyAlias();
  // /tmp exists, so the failure can only come from the login.
  json got = check({{"name", "w"}, {"path", "/tmp"}, {"ssh", host}});
  EXPECT_EQ(got["ok"], false);
  std::string m = got["message"];
  // Only the start, the end and "Permission denied" are compared, because the words between are
  // ssh's own and may differ between systems.
  EXPECT_TRUE(m.starts_with("ssh " + host + " failed: ")) << m;
  EXPECT_NE(m.find("Permission denied"), std::string::npos) << m;
  EXPECT_TRUE(m.ends_with(" (the hub logs in without a password: set up a key, and add the host "
                          "to ~/.ssh/config)"))
      << m;
}

}  // namespace
}  // namespace tessary::agents
