/*
 * Checks how the installer folders are found and joined to PATH, and how killTree ends a child
 * together with what it started. The PATH tests share the ProcessEnv fixture: each sets the
 * variables, calls appendPath or FixPath, then compares both PATH and the captured log lines
 * exactly. Taking the log also empties it, so a second take in one test shows just what was logged
 * since the first. The killTree tests work on real processes and read the outcome from exit codes
 * and signals.
 */
#include "base/sys/procenv.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/sys/log.h"
#include "test_support.h"

namespace tessary::base {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::EnvGuard;
using testing::LogCapture;


class ProcessEnv : public ::testing::Test {
 protected:
  // Lines logged by earlier tests are thrown away here, since the tests compare the whole captured
  // log.
  void SetUp() override { LogCapture::get().take(); }
  // Missing parents are created too, so dir("home/.local/bin") works in one call, and a folder
  // that exists already is no error.
  std::string dir(const std::string& name) {
    fs::create_directories(tmp_.file(name));
    return tmp_.file(name);
  }
  EnvGuard env_;
  TempDir tmp_;
};

TEST_F(ProcessEnv, InstallerDirsFollowAppDataAndHome) {
  std::string home = dir("home");
  setEnv("HOME", home);
  // The optional keeps an unset APPDATA apart from an empty one; both must leave out the npm
  // folder.
  struct Case {
    const char* name;
    std::optional<std::string> appData;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"APPDATA unset", std::nullopt, {home + "/.local/bin", home + "/.bun/bin"}},
      {"APPDATA empty", "", {home + "/.local/bin", home + "/.bun/bin"}},
      {"APPDATA set", "/x/roaming",
       {"/x/roaming/npm", home + "/.local/bin", home + "/.bun/bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.appData) setEnv("APPDATA", *c.appData);
    else unsetEnv("APPDATA");
    EXPECT_EQ(installerDirs(), c.want);
  }
}

TEST_F(ProcessEnv, AppendPathAddsExistingNewFoldersOnceInOrder) {
  std::string a = dir("a"), b = dir("b"), c = dir("c");
  testing::writeAll(tmp_.file("file"), "x");
  // A link to a folder counts as a folder and is added under the link's own path, not its
  // target's. A link to a plain file is refused like the file itself.
  fs::create_directory_symlink(c, tmp_.file("link"));
  fs::create_symlink(tmp_.file("file"), tmp_.file("filelink"));
  setEnv("PATH", "/usr/bin:" + a);

  // Of these only b and the link are new folders: a is in PATH already, and the second b must not
  // be added again.
  appendPath({"", a, tmp_.file("missing"), tmp_.file("file"), tmp_.file("filelink"), b, b,
              tmp_.file("link")});

  EXPECT_EQ(envOr("PATH"), "/usr/bin:" + a + ":" + b + ":" + tmp_.file("link"));
  EXPECT_EQ(LogCapture::get().take(),
            std::vector<std::string>{"PATH: added " + b + ":" + tmp_.file("link")});
}

TEST_F(ProcessEnv, AppendPathLeavesPathAloneWhenNothingIsNew) {
  std::string a = dir("a"), b = dir("b");
  // Empty entries and a trailing ":" must survive as they are.
  std::string path = "/usr/bin::" + a + ":" + b + ":";
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
  };
  const Case cases[] = {
      {"every candidate already there", {a, b, a}},
      {"no candidate exists", {tmp_.file("missing"), tmp_.file("gone/deeper")}},
      {"no candidates", {}},
      {"only empty candidates", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // PATH is set afresh for each case, so a change made by one cannot hide in the next.
    setEnv("PATH", path);
    appendPath(c.candidates);
    EXPECT_EQ(envOr("PATH"), path);
    EXPECT_EQ(LogCapture::get().take(), std::vector<std::string>{});
  }
}

TEST_F(ProcessEnv, LetterCaseAndTrailingSlashMakeADifferentEntry) {
  std::string tools = dir("tools"), bin = dir("bin");
  // Entries are compared as text: "TOOLS" does not stand for "tools", nor "bin/" for "bin", so
  // both candidates are appended. The TOOLS folder is never created; what PATH already holds need
  // not exist.
  std::string path = tmp_.file("TOOLS") + ":" + bin + "/";
  setEnv("PATH", path);
  appendPath({tools, bin});
  EXPECT_EQ(envOr("PATH"), path + ":" + tools + ":" + bin);
  EXPECT_EQ(LogCapture::get().take(),
            std::vector<std::string>{"PATH: added " + tools + ":" + bin});
}

TEST_F(ProcessEnv, AnEmptyPathGetsNoLeadingSeparator) {
  std::string a = dir("a");
  for (bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "PATH unset" : "PATH empty");
    if (unset) unsetEnv("PATH");
    else setEnv("PATH", "");
    appendPath({a});
    EXPECT_EQ(envOr("PATH"), a);
  }
}

TEST_F(ProcessEnv, FixPathAddsTheInstallerFoldersThatExist) {
  std::string home = dir("home");
  setEnv("HOME", home);
  unsetEnv("APPDATA");
  setEnv("PATH", "/usr/bin");
  // Only this one of the two home folders exists, so the first call must pass over .bun/bin.
  dir("home/.local/bin");

  FixPath();
  EXPECT_EQ(envOr("PATH"), "/usr/bin:" + home + "/.local/bin");
  EXPECT_EQ(LogCapture::get().take(),
            std::vector<std::string>{"PATH: added " + home + "/.local/bin"});

  // Folders made later are picked up by the next call, in installerDirs order.
  setEnv("APPDATA", tmp_.file("roaming"));
  dir("roaming/npm");
  dir("home/.bun/bin");
  FixPath();
  // The npm folder comes first in installerDirs but lands behind .local/bin, because new folders
  // are only appended and present entries keep their place.
  EXPECT_EQ(envOr("PATH"), "/usr/bin:" + home + "/.local/bin:" + tmp_.file("roaming/npm") + ":" +
                               home + "/.bun/bin");
  EXPECT_EQ(LogCapture::get().take(),
            std::vector<std::string>{"PATH: added " + tmp_.file("roaming/npm") + ":" + home +
                                     "/.bun/bin"});

  // With every folder already in PATH, a further call changes nothing and logs nothing.
  std::string before = envOr("PATH");
  FixPath();
  EXPECT_EQ(envOr("PATH"), before);
  EXPECT_EQ(LogCapture::get().take(), std::vector<std::string>{});
}

// Reads one line from the descriptor; empty at the end of the stream.
std::string readLine(int fd) {
  // Reading byte by byte leaves everything after the line break in the pipe, and returns without
  // waiting for the stream to end.
  std::string line;
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  return line;
}

TEST(KillTree, EndsTheChildAndWhatItStarted) {
  SpawnOptions o;
  // The shell prints the process id of its background sleep, then stays in a second sleep, so both
  // generations are alive when killTree is called.
  o.argv = {"sh", "-c", "sleep 30 & echo $!; sleep 30"};
  o.pipeStdin = false;
  auto child = Child::spawn(o);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  std::string line = readLine(child->stdoutFd());
  ASSERT_FALSE(line.empty());
  pid_t grandchild = static_cast<pid_t>(std::stol(line));
  // A pidfd lets the test await the end of a process that is not its child.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
  // The pidfd has to be opened before the kill; afterwards the number might belong to no process,
  // or to another one.
  ASSERT_GE(pidfd, 0) << "pidfd_open: " << std::strerror(errno);

  killTree(*child);

  EXPECT_EQ(child->wait(), 128 + SIGKILL);
  // Signal 0 only asks whether the process exists. A zombie would still count as existing, so this
  // also shows that wait collected the child.
  EXPECT_NE(::kill(child->pid(), 0), 0);
  // A pidfd becomes readable when its process ends. The ten seconds are shorter than the sleep of
  // 30, so a sleep that ends by itself cannot pass the test.
  pollfd p{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10'000), 1) << "the background sleep outlived killTree";
  ::close(pidfd);
}

TEST(KillTree, LeavesAChildThatIsNotRunningAlone) {
  SpawnOptions o;
  o.argv = {"true"};
  o.pipeStdin = false;
  auto child = Child::spawn(o);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  ASSERT_EQ(child->wait(), 0);
  // The child has been waited for, so its number may be in use by another process. The second wait
  // must still give the first exit code, 0.
  killTree(*child);
  EXPECT_EQ(child->wait(), 0);

  // A moved-from Child has no process: nothing may be signalled for it.
  Child moved = std::move(*child);
  // The -1 matters: passed to kill(), it would signal every process this one is allowed to signal.
  ASSERT_EQ(child->pid(), -1);
  killTree(*child);
  EXPECT_EQ(moved.wait(), 0);
}

}  // namespace
}  // namespace tessary::base
