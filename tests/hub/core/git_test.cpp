#include "hub/core/git.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "test_support.h"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

// PATH points at an empty folder and the clock is the test's.
class GitLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    base::setEnv("PATH", bin_);
    base::setClockForTest([this] { return now_.load(); });
    // The cached answer belongs to the process, so one left by an earlier test would decide this
    // one.
    detail::resetGitCacheForTest();
  }
  void TearDown() override {
    // The clock reads now_ through this, so it must be taken out before the fixture is destroyed.
    base::setClockForTest({});
    detail::resetGitCacheForTest();
  }
  void installGit() {
    testing::writeAll(bin_ + "/git", "#!/bin/sh\nexit 0\n");
    ::chmod((bin_ + "/git").c_str(), 0755);
  }
  void removeGit() { fs::remove(bin_ + "/git"); }

  static constexpr int64_t kStart = 1'700'000'000'000;
  EnvGuard env_;
  TempDir tmp_;
  // Built from tmp_, so it has to be declared after it.
  std::string bin_ = tmp_.file("bin");
  std::atomic<int64_t> now_{kStart};
};

TEST_F(GitLookup, AYesIsKeptForTheProcess) {
  installGit();
  EXPECT_TRUE(gitAvailable());
  removeGit();
  now_ = kStart + 10LL * 24 * 3'600'000;
  EXPECT_TRUE(gitAvailable());
  // The answer above came from the cache: looked up afresh, git is gone.
  detail::resetGitCacheForTest();
  EXPECT_FALSE(gitAvailable());
}

TEST_F(GitLookup, ANoIsLookedUpAgainOnceItIsAMinuteOld) {
  EXPECT_FALSE(gitAvailable());
  installGit();
  now_ = kStart + 59'999;
  EXPECT_FALSE(gitAvailable());
  now_ = kStart + 60'000;
  EXPECT_TRUE(gitAvailable());

  // A no found on a later look-up starts its own minute.
  removeGit();
  detail::resetGitCacheForTest();
  now_ = kStart;
  EXPECT_FALSE(gitAvailable());
  now_ = kStart + 60'000;
  EXPECT_FALSE(gitAvailable());
  installGit();
  // The second no dates from 60'000, so here it is 59'999ms old and expires at 120'000.
  now_ = kStart + 119'999;
  EXPECT_FALSE(gitAvailable());
  now_ = kStart + 120'000;
  EXPECT_TRUE(gitAvailable());
}

TEST_F(GitLookup, AClockSetBackDoesNotKeepANo) {
  EXPECT_FALSE(gitAvailable());
  installGit();
  // The no is now minus an hour old. Checking only for an age under a minute would keep it.
  now_ = kStart - 3'600'000;
  EXPECT_TRUE(gitAvailable());
}

TEST(NoGit, IsOneRecognisableError) {
  EXPECT_EQ(errNoGit().message(),
            "git is not installed on this computer — install it (git-scm.com) and restart the hub "
            "to keep versions and sync with a remote");
  EXPECT_EQ(&errNoGit(), &errNoGit());
  // A copy must still be recognised, so comparing addresses wouldn't do.
  base::Error returned = errNoGit();  // as a caller passes it up
  EXPECT_TRUE(isErrNoGit(returned));
  EXPECT_FALSE(isErrNoGit(base::Error("git push: exit status 1")));
  EXPECT_FALSE(isErrNoGit(base::Error()));
}

// Each reader of the folder's status (the code panel, a space's folders,
// the code map) names a line's file alike: a name holding " -> " is one
// file unless the line is a rename's or a copy's.
TEST(PorcelainFile, NamesTheFileALineIsAbout) {
  struct Case {
    const char* line;
    const char* file;
  } cases[] = {
      {" M src/a.cpp", "src/a.cpp"},
      {"?? notes -> a.txt", "notes -> a.txt"},
      {"R  old.txt -> new.txt", "new.txt"},
      {"RM old.txt -> a -> b.txt", "a -> b.txt"},
      {" C x -> y", "y"},
      {"?? \"sp ace.txt\"", "sp ace.txt"},
      {"M ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(porcelainFile(c.line), c.file) << c.line;
}

}  // namespace
}  // namespace tessary::core
