/*
 * Checks how the program picks its mode from its arguments, and what the built program then does.
 * The first tests call chooseMode, cmdName and preferNewName directly. The tests on the Program
 * fixture launch the real executable through runWithEnv, with its folders set inside a temporary
 * one, and judge it by its exit code, its output and the files it leaves. Each gets a new fixture,
 * so it does not see another test's log or moved folders.
 */
#include "shell/modes.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/text/text.h"
#include "hub/core/version.h"
#include "test_support.h"

namespace tessary::shell {
namespace {

namespace fs = std::filesystem;
using tessary::testing::programPath;
using tessary::testing::readAll;
using tessary::testing::runWithEnv;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

TEST(ChooseMode, TheFirstTestThatHoldsDecides) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
    // Rows that leave this out expect false, so they also check that the flag is not reported
    // without --after-update.
    bool afterUpdate = false;
  };
  // For some flags the count of arguments matters: "--mcp" needs exactly one value, so none or two
  // fall back to the window, while "--version extra" stays cli. Case matters too: "--Headless"
  // opens the window.
  const Case cases[] = {
      {{}, Mode::window},
      {{"--mcp", "b1"}, Mode::buildMCP},
      {{"--mcp"}, Mode::window},
      {{"--mcp", "b1", "x"}, Mode::window},
      {{"--tray"}, Mode::tray},
      {{"--tray", "x"}, Mode::window},
      {{"--library-mcp"}, Mode::libraryMCP},
      {{"mcp"}, Mode::agentsMCP},
      {{"mcp", "--no-memory"}, Mode::agentsMCP},
      {{"memory"}, Mode::memoryCLI},
      {{"library", "list"}, Mode::libraryCLI},
      {{"--remote"}, Mode::window},
      {{"--remote", "box"}, Mode::remoteWindow},
      {{"--remote", "box", "/srv"}, Mode::remoteWindow},
      {{"--headless"}, Mode::cli},
      {{"--pair", "--new"}, Mode::cli},
      {{"--version", "extra"}, Mode::cli},
      {{"--update"}, Mode::cli},
      {{"--check-update"}, Mode::cli},
      {{"chrome-extension://abc/"}, Mode::nativeHost},
      {{"--window"}, Mode::window},
      {{"--window", "http://127.0.0.1:8898/desk/"}, Mode::extraWindow},
      {{"--Headless"}, Mode::window},
      {{"--after-update", "--headless"}, Mode::cli, true},
      {{"--after-update"}, Mode::window, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::join(c.args, " "));
    ModeChoice m = chooseMode(c.args);
    EXPECT_EQ(m.mode, c.mode);
    EXPECT_EQ(m.afterUpdate, c.afterUpdate);
  }
  EXPECT_EQ(chooseMode({"memory"}).args, std::vector<std::string>{"memory"});
  // The leading flag is taken off, but the mode's own word stays in front.
  EXPECT_EQ(chooseMode({"--after-update", "memory", "a"}).args,
            (std::vector<std::string>{"memory", "a"}));
}

// The folder, the case and a .exe ending are ignored, but the rest must match in full:
// "vellumark-hub2" and an empty path both give the new name.
TEST(CmdName, OnlyTheOldNameAnswersAsIt) {
  EXPECT_EQ(cmdName("/opt/x/Vellumark-Hub.EXE"), "vellumark-hub");
  EXPECT_EQ(cmdName("vellumark-hub"), "vellumark-hub");
  EXPECT_EQ(cmdName("/usr/bin/vellumark-tessary"), "vellumark-tessary");
  EXPECT_EQ(cmdName("vellumark-hub2"), "vellumark-tessary");
  EXPECT_EQ(cmdName(""), "vellumark-tessary");
}

TEST(PreferNewName, TakesTheNewNameOnlyWhenItIsARegularFile) {
  TempDir tmp;
  writeAll(tmp.file("vellumark-hub.exe"), "x");
  EXPECT_EQ(preferNewName(tmp.file("vellumark-hub.exe")), tmp.file("vellumark-hub.exe"));
  fs::create_directory(tmp.file("vellumark-tessary.exe"));
  EXPECT_EQ(preferNewName(tmp.file("vellumark-hub.exe")), tmp.file("vellumark-hub.exe"));
  fs::remove(tmp.file("vellumark-tessary.exe"));
  writeAll(tmp.file("vellumark-tessary.exe"), "x");
  // The old name is matched in any case, and the result has the new name's own spelling.
  EXPECT_EQ(preferNewName(tmp.file("Vellumark-HUB.exe")), tmp.file("vellumark-tessary.exe"));
  EXPECT_EQ(preferNewName(tmp.file("other.exe")), tmp.file("other.exe"));
}

class Program : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.path()},
            {"CORVANE_HOME", home.file("h")},
            {"CORVANE_DATA", home.file("d")},
            {"TMPDIR", home.path()}};
  }
  TempDir home;
};

TEST_F(Program, VersionPrintsTheCommandNameAndVersion) {
  std::string want = std::string(" ") + core::kVersion + "\n";
  auto r = runWithEnv({programPath(), "--version", "extra"}, env());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "vellumark-tessary" + want);

  // The name comes from the file that was launched: the same program copied to another name prints
  // that name.
  fs::copy_file(programPath(), home.file("vellumark-hub"));
  fs::permissions(home.file("vellumark-hub"), fs::perms::owner_all);
  r = runWithEnv({home.file("vellumark-hub"), "--version"}, env());
  EXPECT_EQ(r.output, "vellumark-hub" + want);
}

TEST_F(Program, ModesOfLaterPartsAnswerOneLineAndFail) {
  struct Case {
    std::vector<std::string> args;
    const char* prefix;
  };
  const Case cases[] = {
      {{"--mcp", "b1"}, "corvane mcp: "},
      {{"mcp", "--nope"}, "mcp: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    std::vector<std::string> argv = {programPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runWithEnv(argv, env());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.output.starts_with(c.prefix)) << r.output;
    // One newline in all, so a second line fails the test even when the prefix fits.
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1);
  }
}

TEST_F(Program, OtherWindowsRefuseWhatIsNotTheirsWithCode2) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"--window", "http://localhost:8898/desk/"}, "--window: only Tessary's own address\n"},
      {{"--window", "https://127.0.0.1:8898/desk/"}, "--window: only Tessary's own address\n"},
      {{"--remote", "-x"}, "--remote: a host name from ~/.ssh/config, like my-server\n"},
      {{"--remote", "wsl:Ubuntu", "/srv"}, "--remote: a host name from ~/.ssh/config, like my-server\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {programPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runWithEnv(argv, env());
    EXPECT_EQ(r.exitCode, 2) << c.args[1];
    EXPECT_EQ(r.output, c.said);
  }
}

TEST_F(Program, WindowModeWritesTheBannerAndTheFailureToAppLog) {
  auto r = runWithEnv({programPath()}, env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.output.starts_with("Error: ")) << r.output;
  std::string log = readAll(home.file("d/app.log"));
  EXPECT_TRUE(log.starts_with(std::string("--- vellumark-tessary ") + core::kVersion + " started "))
      << log;
  EXPECT_NE(log.find(" exe=/"), std::string::npos);
  EXPECT_NE(log.find("\nFATAL: "), std::string::npos);
}

TEST_F(Program, AppLogFallsBackToTheTemporaryFolder) {
  auto e = env();
  e.erase("CORVANE_DATA");
  writeAll(home.file("not-a-folder"), "");
  // A plain file where the cache folder should be: no folder can be made below it, which forces
  // the next choice.
  e["XDG_CACHE_HOME"] = home.file("not-a-folder");
  e["TMPDIR"] = home.file("t");
  fs::create_directories(home.file("t"));
  runWithEnv({programPath()}, e);
  EXPECT_TRUE(fs::exists(home.file("t/vellumark-hub/app.log")));
}

TEST_F(Program, OldFoldersMoveToTheNewNamesWithNotesInTheOutput) {
  std::string oldData = home.file(".local/share/corvane");
  std::string newData = home.file(".local/share/vellumark-tessary");
  writeAll(oldData + "/builds/readme", "kept");
  writeAll(home.file(".config/corvane/config.json"), "{}");
  // Conversation folders are named after a path with each byte that is no letter or digit turned
  // into "-": "/a/.local" becomes "-a--local".
  std::string key = oldData;
  for (char& c : key) {
    // Without the cast a negative char, as in a non-ASCII path, would be undefined behaviour in
    // isalnum.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  fs::create_directories(home.file(".claude/projects/" + key + "-builds-app"));

  // Without CORVANE_HOME and CORVANE_DATA the default folders under HOME are used, which is where
  // the old ones were written.
  std::map<std::string, std::string> onlyHome = {{"HOME", home.path()}};
  auto r = runWithEnv({programPath(), "--version"}, onlyHome);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.output.find("folders: moved " + oldData + " to " + newData +
                          ", with a link at the old name\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("folders: moved " + home.file(".config/corvane")), std::string::npos);
  EXPECT_NE(r.output.find("folders: carried 1 AI conversation folders over to the new path"),
            std::string::npos);
  EXPECT_EQ(readAll(newData + "/builds/readme"), "kept");
  // symlink_status looks at the link itself; status would follow it and report the folder.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(oldData)));
  std::string newKey = newData;
  for (char& c : newKey) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  EXPECT_TRUE(fs::exists(home.file(".claude/projects/" + newKey + "-builds-app")));

  // A second run finds the link at the old name and must move nothing and say nothing.
  r = runWithEnv({programPath(), "--version"}, onlyHome);
  EXPECT_EQ(r.output.find("folders: "), std::string::npos) << r.output;
}

}  // namespace
}  // namespace tessary::shell
