/*
 * Tests how the apps folder is chosen, checked and moved, from small path helpers up to a running
 * Runner. The first tests call plain functions; CopyTest then copies and renames whole trees,
 * ChangeTest drives a move against a fake service that records the calls, and RunnerMoveTest runs
 * the same move through the hooks of a real Runner. Permission errors come from dropping
 * capabilities of the test's thread, and a second drive is looked for in /dev/shm. The data
 * folder, the environment, the hooks and the captured log are shared by the whole process, so the
 * fixtures put them in a known state before a test uses them.
 */
#include "base/sys/files.h"
#include "hub/apphost/apps_dir.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/sys/sys.h"
#include "hub/core/dirs.h"
#include "hub/core/hub.h"
#include "hub/core/runner.h"
#include "test_support.h"

namespace tessary::apphost {
namespace {

namespace fs = std::filesystem;
using tessary::testing::LogCapture;
using tessary::testing::onNextLog;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Takes from this thread root's power to read and write past permission
// bits while it lives, so permission failures happen as they would for the
// person (tests run as root in CI). A no-op for anyone else.
class PermissionsApply {
 public:
  // Version 3 of the call uses two data elements, for the capabilities 0 to 31 and from 32 up, and
  // both bits cleared here are in the first. They leave the effective set alone: the permitted set
  // keeps them, which is what lets the destructor raise them again.
  PermissionsApply() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    // Zero means the calling thread. Linux keeps capabilities per thread, so work handed to
    // another thread that already runs would still get past the permission bits.
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct data[2];
    std::memcpy(data, saved_, sizeof data);
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = ::syscall(SYS_capset, &header_, data) == 0;
  }
  ~PermissionsApply() {
    if (dropped_) (void)::syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  // Stays false when reading or setting the capabilities failed, so the destructor puts back
  // nothing that was not taken.
  bool dropped_ = false;
};

// The name goes into the JSON as it is, so it must hold no quote or backslash. The name "a" gives
// the manifest {"name":"a"}, which a later test compares as text.
void makeApp(const std::string& folder, const std::string& name, const std::string& body = "<p>") {
  writeAll(folder + "/" + name + "/plugin.json", R"({"name":")" + name + R"("})");
  writeAll(folder + "/" + name + "/index.html", body);
}

// Looks at a link itself and not at its target, and keeps the nine permission bits without the
// file type. If the path can't be read, it records a failure and gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Lies in the process's data folder and not in a test's TempDir, so apps put there stay until a
// fixture removes them.
std::string defaultApps() { return core::DataDir() + "/desk-apps"; }

// Blank settings mean the default folder. Others are trimmed, "~/" is replaced, and the path is
// cleaned, so "  /srv//apps/./x/../y/ " becomes /srv/apps/y even where no such folder exists.
// Resolving links gives one folder one name, however the setting spells it.
TEST(AppsDirOf, FollowsTheSettingOrFallsBackToTheDataFolder) {
  TempDir t;
  fs::create_directories(t.file("real"));
  fs::create_directory_symlink(t.file("real"), t.file("link"));
  struct Case {
    const char* name;
    std::string setting, want;
  };
  const Case cases[] = {
      {"empty", "", core::DataDir() + "/desk-apps"},
      {"only blanks", "  \t", core::DataDir() + "/desk-apps"},
      {"home folder sign", "~/my-apps", base::userHomeDir() + "/my-apps"},
      {"cleaned", "  /srv//apps/./x/../y/ ", "/srv/apps/y"},
      {"links resolved", t.file("link"), t.file("real")},
      {"links resolved below", t.file("link") + "/../real", t.file("real")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Config cfg;
    cfg.AppsDir = c.setting;
    EXPECT_EQ(appsDirOf(cfg), c.want);
  }
}

// The comparison goes by whole path parts after cleaning, and a folder counts as within itself. So
// "/a/bc" is not in "/a/b", "/a/b/../c" is judged as "/a/c", and "..b" is an ordinary name, not a
// step up. A relative and an absolute path are not within each other, in either direction.
TEST(Within, ComparesCleanedPaths) {
  struct Case {
    const char* path;
    const char* folder;
    bool want;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},     {"/a/b/c/d", "/a/b", true}, {"/a/b/", "/a//b", true},
      {"/a/bc", "/a/b", false},   {"/a", "/a/b", false},      {"/a/b/../c", "/a/b", false},
      {"/a/b/./c", "/a/b", true}, {"/a/..b", "/a", true},     {"/x", "/", true},
      {"a/b", "a", true},         {"a", "/a", false},         {"/a", "a", false},
      {"../a", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
    EXPECT_EQ(within(c.path, c.folder), c.want);
  }
}

TEST(CheckAppsDir, RefusesFoldersThatCannotHoldTheApps) {
  TempDir t;
  fs::create_directories(t.file("repo"));
  fs::create_directories(core::DataDir());
  // Tests run before this one in the same process may have made the data
  // folder's default apps folder; a refusal must not make it.
  fs::remove_all(core::DataDir() + "/apps");
  // A link from the test's folder into the data folder, for a path whose last parts do not exist
  // yet. The check has to resolve the part that does exist to notice where "new/apps" would end
  // up.
  fs::create_directory_symlink(core::DataDir(), t.file("data-link"));
  writeAll(t.file("file"), "x");
  std::string home = base::userHomeDir();
  core::Config cfg;
  cfg.PluginsRepo = t.file("repo");
  const std::string inside = "that folder is inside Tessary's own files: choose one of yours";
  const std::string contains =
      "Tessary's own files are inside that folder: choose a folder of its own";
  struct Case {
    const char* name;
    std::string path, want;
  };
  // The row for .local holds only while the data folder lies somewhere below it in the home
  // folder. The last row passes the checks on the place and fails at making the folder, so its
  // message comes from mkdir.
  const Case cases[] = {
      {"relative", "apps", "a full path to a folder, please: apps"},
      {"top of the drive", "/", "not the top of a drive: choose a folder inside it"},
      {"top, written oddly", "//.", "not the top of a drive: choose a folder inside it"},
      {"home folder", home + "/", "not your whole home folder: choose a folder inside it"},
      {"inside the data folder", core::DataDir() + "/apps", inside},
      {"the data folder itself", core::DataDir(), inside},
      {"inside the program's home", core::HomeDir() + "/apps", inside},
      {"inside the plugins repository", t.file("repo") + "/apps", inside},
      {"around the data folder", home + "/.local", contains},
      {"the data folder through a link", t.file("data-link") + "/new/apps", inside},
      {"under a file", t.file("file") + "/apps",
       "could not make the folder: mkdir " + t.file("file") + "/apps: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = checkAppsDir(c.path, cfg);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
  }
  // One of the rows asked for exactly this folder, so a check that made the folder first and
  // refused afterwards would show here.
  EXPECT_FALSE(fs::exists(core::DataDir() + "/apps"));
}

// Neither mine nor mine/apps exists, so missing parents are made too. The check tries a real write
// with a file of its own, and that file must be gone afterwards, or it would lie among the
// person's apps.
TEST(CheckAppsDir, MakesTheFolderAndLeavesNoTestFile) {
  TempDir t;
  std::string path = t.file("mine/apps");
  ASSERT_TRUE(checkAppsDir(path, core::Config{}).has_value());
  EXPECT_TRUE(base::isDir(path));
  EXPECT_TRUE(fs::is_empty(path));
}

TEST(CheckAppsDir, RefusesAFolderWhereThePersonMayNotWrite) {
  TempDir t;
  fs::create_directories(t.file("locked"));
  ::chmod(t.file("locked").c_str(), 0555);
  // Mode 0555 allows reading and entering but not writing, which root would get past without this.
  // It is declared after the TempDir and so ends first, which gives the power back before the
  // folder is cleaned up.
  PermissionsApply apply;
  auto st = checkAppsDir(t.file("locked"), core::Config{});
  ASSERT_FALSE(st.has_value());
  // The rest of the test file's name is not pinned down, so only the start and the end of the
  // message are compared.
  EXPECT_THAT(st.error().message(), StartsWith("Tessary can't write in that folder: open " +
                                               t.file("locked") + "/.tessary-write-test-"));
  EXPECT_THAT(st.error().message(), EndsWith(": Permission denied"));
}

TEST(EnsureAppsGitignore, AppendsTheBlockOnceAfterALineEnd) {
  const std::string block =
      std::string("# Vellumark Tessary: what each app saves stays out of git\n") +
      "*/data/\n__pycache__/\n";
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  };
  const Case cases[] = {
      {"no file", std::nullopt, block},
      {"empty file", "", block},
      {"ends with a line end", "node_modules/\n", "node_modules/\n" + block},
      {"no final line end", "node_modules/", "node_modules/\n" + block},
      {"already there, with blanks", "a\n  */data/\t\nb", "a\n  */data/\t\nb"},
      {"only a look-alike", "x/data/\n", "x/data/\n" + block},
      {"windows line ends", "a\r\n*/data/\r\n", "a\r\n*/data/\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    // A missing file and an empty one are separate cases with the same result, the block alone.
    if (c.before) writeAll(t.file(".gitignore"), *c.before);
    ASSERT_TRUE(ensureAppsGitignore(t.path()).has_value());
    EXPECT_EQ(readAll(t.file(".gitignore")), c.after);
    // The second call finds the block that the first one wrote and must leave the text unchanged,
    // so it can be repeated freely.
    ASSERT_TRUE(ensureAppsGitignore(t.path()).has_value());
    EXPECT_EQ(readAll(t.file(".gitignore")), c.after);
    // Checks that at least the owner may write and everyone may read; further bits are allowed.
    EXPECT_EQ(modeOf(t.file(".gitignore")) & 0644, 0644u);
  }
}

TEST(EnsureAppsGitignore, AnUnreadableFileIsAnError) {
  TempDir t;
  // A folder in the file's place makes the read fail even for root, so no permissions need to be
  // dropped. The failure must be reported and not be taken for a missing file, which would just be
  // created.
  fs::create_directories(t.file(".gitignore"));
  auto st = ensureAppsGitignore(t.path());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "read " + t.file(".gitignore") + ": Is a directory");
}

// The hash comes as 64 small hex digits. A file that can't be opened gives an error with its path,
// not the hash of nothing.
TEST(FileHash, IsTheContentsSHA256) {
  TempDir t;
  writeAll(t.file("abc"), "abc");
  EXPECT_EQ(fileHash(t.file("abc")).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = fileHash(t.file("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + t.file("none") + ": No such file or directory");
}

// The source tree has one of each thing a copy may treat differently: files at several depths, an
// executable, an empty folder, a folder without write permission, a relative link and a named
// pipe. A rename and a copy agree on the files but not on the closed folder and the pipe, which is
// how the tests tell which of the two took place.
class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The modes of new files and folders depend on the process's mask, so it is fixed here and put
    // back in TearDown.
    oldMask_ = ::umask(022);
    src = t.file("src");
    writeAll(src + "/a.txt", "alpha");
    writeAll(src + "/sub/deep/b.bin", std::string(200000, '\x07'));
    writeAll(src + "/run.sh", "#!/bin/sh\n");
    ::chmod((src + "/run.sh").c_str(), 0750);
    fs::create_directories(src + "/empty");
    fs::create_directories(src + "/closed");
    // The file has to be written before its folder is closed, since with mode 0500 an ordinary
    // user could no longer add it.
    writeAll(src + "/closed/c.txt", "gamma");
    ::chmod((src + "/closed").c_str(), 0500);
    // The target is relative, so the link in a copy leads to the copy's own a.txt and not back
    // into the source.
    fs::create_symlink("a.txt", src + "/link");
    ::mkfifo((src + "/pipe").c_str(), 0644);
  }
  void TearDown() override {
    // Folders left without write permission would outlive the test.
    std::error_code ec;
    // The iterator enters a folder when it is moved on, which is after the loop body has opened
    // that folder up, so the walk can also get into closed ones. The error_code forms end the loop
    // on a failure instead of throwing out of TearDown.
    for (auto it = fs::recursive_directory_iterator(t.path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    ::umask(oldMask_);
  }
  // Holds after a rename and after a copy alike, and also for an untouched source. The mode of
  // closed is left out because the two ways differ there. The link is compared by its stored text,
  // so one rewritten to a full path would fail.
  void expectFiles(const std::string& dir) {
    EXPECT_EQ(readAll(dir + "/a.txt"), "alpha");
    EXPECT_EQ(readAll(dir + "/sub/deep/b.bin"), std::string(200000, '\x07'));
    EXPECT_EQ(readAll(dir + "/closed/c.txt"), "gamma");
    EXPECT_EQ(modeOf(dir + "/run.sh"), 0750u);
    EXPECT_TRUE(base::isDir(dir + "/empty"));
    EXPECT_EQ(fs::read_symlink(dir + "/link"), "a.txt");
  }
  // A copy adds the owner's write bit to folders, so 0500 becomes 0700; without it an ordinary
  // user could not fill the new folder. The pipe is left out: opening one to read waits until a
  // writer comes.
  void expectCopied(const std::string& dst) {
    expectFiles(dst);
    EXPECT_EQ(modeOf(dst + "/closed"), 0700u);  // the owner may write in every copied folder
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst + "/pipe")));
  }
  TempDir t;
  std::string src;
  mode_t oldMask_ = 0;
};

// The parent "out" does not exist, so the copy has to make it.
TEST_F(CopyTest, CopiesTheTreeWithModesAndLinks) {
  ASSERT_TRUE(copyTree(src, t.file("out/copy")).has_value());
  expectCopied(t.file("out/copy"));
}

TEST_F(CopyTest, ACopyThatDiffersFromItsSourceFails) {
  // Writes other bytes but reports success, so nothing except a comparison of the copy with its
  // source can notice. The expected message names a.txt, so the walk must come to it before the
  // other files.
  auto wrong = [](int, int to, const std::string&) -> base::Status {
    return base::sys::writeAll(to, "not the same", "copy");
  };
  auto st = detail::copyTreeWith(src, t.file("copy"), wrong);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "the copy of " + src + "/a.txt does not match");
}

TEST_F(CopyTest, MoveDirRenamesWithinOneDrive) {
  // With the parent in place and on the same drive a plain rename works, which keeps the closed
  // mode and the pipe.
  fs::create_directories(t.file("moved"));
  ASSERT_TRUE(moveDir(src, t.file("moved/here")).has_value());
  EXPECT_FALSE(fs::exists(src));
  expectFiles(t.file("moved/here"));
  EXPECT_EQ(modeOf(t.file("moved/here/closed")), 0500u);  // renamed, not copied
  EXPECT_TRUE(fs::is_fifo(t.file("moved/here/pipe")));
}

// Renaming fails when the parent of the target is missing, so the tree is copied and the source
// removed. The changed folder mode and the missing pipe show that it was a copy.
TEST_F(CopyTest, MoveDirIntoAMissingParentCopies) {
  ASSERT_TRUE(moveDir(src, t.file("moved/here")).has_value());
  EXPECT_FALSE(fs::exists(src));
  expectCopied(t.file("moved/here"));
}

// Not every failed rename may turn into a copy. With these three errors a copy would mix two
// folders, run into a file, or put the tree inside itself, so the rename's own error is returned
// and nothing is touched.
TEST_F(CopyTest, MoveDirNeverCopiesOverOrIntoWhatItWouldLose) {
  writeAll(t.file("full/x"), "keep");
  writeAll(t.file("plain-file"), "keep");
  struct Case {
    const char* name;
    std::string dst, want;
  };
  const Case cases[] = {
      {"a folder with files", t.file("full"),
       "rename " + src + " " + t.file("full") + ": Directory not empty"},
      {"a file", t.file("plain-file"),
       "rename " + src + " " + t.file("plain-file") + ": Not a directory"},
      {"inside the source", src + "/sub/inner",
       "rename " + src + " " + src + "/sub/inner: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = moveDir(src, c.dst);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    // The rows share one source, so each of them must leave it whole for the next.
    expectFiles(src);
  }
  EXPECT_EQ(readAll(t.file("full/x")), "keep");
  EXPECT_FALSE(fs::exists(t.file("full/a.txt")));
  EXPECT_EQ(readAll(t.file("plain-file")), "keep");
  EXPECT_FALSE(fs::exists(src + "/sub/inner"));
}

// A folder on another drive than the temporary folder, where renaming fails.
class OtherDrive {
 public:
  OtherDrive() {
    std::string tmpl = "/dev/shm/tessary-test-XXXXXX";
    // mkdtemp replaces the X's in the string's own buffer. If it fails, path_ stays empty and the
    // tests that need a second drive are skipped.
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~OtherDrive() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // Empty when there is no such drive.
  std::string path(const std::string& near) const {
    // Two folders with the same device number are on one drive, where a rename would succeed and
    // the copy would go untested. That case, a missing folder and a failed stat all give an empty
    // path.
    struct stat a{}, b{};
    if (path_.empty() || ::stat(path_.c_str(), &a) != 0 || ::stat(near.c_str(), &b) != 0 ||
        a.st_dev == b.st_dev) {
      return "";
    }
    return path_;
  }

 private:
  std::string path_;
};

TEST_F(CopyTest, MoveDirAcrossDrivesCopiesVerifiesAndRemovesTheSource) {
  OtherDrive other;
  std::string drive = other.path(t.path());
  if (drive.empty()) GTEST_SKIP() << "no second drive";
  ASSERT_TRUE(moveDir(src, drive + "/moved").has_value());
  EXPECT_FALSE(fs::exists(src));
  expectCopied(drive + "/moved");
}

TEST_F(CopyTest, AFailedMoveAcrossDrivesLeavesTheSourceWhole) {
  OtherDrive other;
  std::string drive = other.path(t.path());
  if (drive.empty()) GTEST_SKIP() << "no second drive";
  writeAll(src + "/sub/secret", "s");
  ::chmod((src + "/sub/secret").c_str(), 0);
  base::Status st;
  {
    // The block ends before the checks, so they read the files with full power again, and so does
    // the cleanup of the second drive.
    PermissionsApply apply;
    st = moveDir(src, drive + "/moved");
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "open " + src + "/sub/secret: Permission denied");
  // What was copied before the failure has to be removed as well, or half an app would be left at
  // the new place.
  EXPECT_FALSE(fs::exists(drive + "/moved"));
  expectFiles(src);
  EXPECT_TRUE(fs::exists(src + "/sub/secret"));
}

// The old folder has two apps and three things that are not apps: a loose file, a folder without a
// manifest, and a file named like an app. They must stay behind when the apps go. The apps are
// made in the order b, a, so a sorted result can't come from the order of creation.
class AppsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A move back to the default folder ends there, and apps left by an earlier test would take
    // the names it needs.
    fs::remove_all(defaultApps());
    oldDir = t.file("old");
    newDir = t.file("new");
    makeApp(oldDir, "b");
    makeApp(oldDir, "a");
    writeAll(oldDir + "/notes.txt", "mine");
    fs::create_directories(oldDir + "/no-app");
    writeAll(oldDir + "/file-app", "a file, not a folder");
    fs::create_directories(newDir);
  }
  TempDir t;
  std::string oldDir, newDir;
};

TEST_F(AppsTest, AppFoldersAreTheSubfoldersWithPluginJSON) {
  // The link leads to a folder that has a manifest, yet it is not counted as an app.
  fs::create_directory_symlink(oldDir + "/a", oldDir + "/c-link");
  EXPECT_EQ(appFolders(oldDir), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(appFolders(t.file("missing")).empty());
}

TEST_F(AppsTest, CopyAppsCopiesOnlyApps) {
  auto names = copyApps(oldDir, newDir);
  ASSERT_TRUE(names.has_value()) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(readAll(newDir + "/a/plugin.json"), R"({"name":"a"})");
  EXPECT_FALSE(fs::exists(newDir + "/notes.txt"));
  EXPECT_FALSE(fs::exists(newDir + "/no-app"));
  EXPECT_TRUE(fs::exists(oldDir + "/a/plugin.json"));  // copying removes nothing
}

TEST_F(AppsTest, CopyAppsRefusesANameTakenInTheNewFolder) {
  // A plain file takes the name as much as a folder does. Since a sorts before b, the check below
  // that a is missing shows that the refusal leaves no copy behind.
  writeAll(newDir + "/b", "something of the person's");
  auto names = copyApps(oldDir, newDir);
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(names.error().message(),
            R"(the new folder already has a "b": move it away or choose another folder)");
  EXPECT_FALSE(fs::exists(newDir + "/a"));
  EXPECT_EQ(readAll(newDir + "/b"), "something of the person's");
}

// The apps go in sorted order, so a is copied when b fails at its secret file and c has not had
// its turn. The finished copy of a must go along with the unfinished one of b, and the old folder
// keeps all three.
TEST_F(AppsTest, ACopyThatFailsHalfWayLeavesNoCopies) {
  makeApp(oldDir, "c");
  writeAll(oldDir + "/b/data/secret", "s");
  ::chmod((oldDir + "/b/data/secret").c_str(), 0);
  base::Result<std::vector<std::string>> names;
  {
    PermissionsApply apply;
    names = copyApps(oldDir, newDir);
  }
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(names.error().message(), "could not copy b, so nothing moved: open " + oldDir +
                                         "/b/data/secret: Permission denied");
  EXPECT_TRUE(fs::is_empty(newDir));
  EXPECT_EQ(appFolders(oldDir), (std::vector<std::string>{"a", "b", "c"}));
}

// Stands in for the Runner: records what the move asked of it.
struct FakeService {
  bool running = false, building = false;
  std::string busyApp;
  base::Status startResult, saveResult;
  std::vector<std::string> calls;
  std::vector<core::Config> saved;

  // The callbacks hold a pointer to this object, so it has to outlive the service and stay in
  // place. They write into one list, which lets a test check the order of calls across stop, save
  // and start.
  AppsDirService service() {
    AppsDirService s;
    s.state = [this] {
      calls.push_back("state");
      AppsDirService::State st;
      st.running = running;
      st.building = building;
      // With no busy app the function stays empty, so the move also has to cope with a state that
      // has no busy check.
      if (!busyApp.empty()) st.busy = [this](const std::string& app) { return app == busyApp; };
      return st;
    };
    s.stop = [this] { calls.push_back("stop"); };
    s.start = [this] {
      calls.push_back("start");
      return startResult;
    };
    s.save = [this](const core::Config& c) {
      calls.push_back("save");
      // Recorded before the result is given, so a save that fails leaves its settings here too.
      saved.push_back(c);
      return saveResult;
    };
    return s;
  }
};

class ChangeTest : public AppsTest {
 protected:
  void SetUp() override {
    AppsTest::SetUp();
    current.AppsDir = oldDir;
    // Blanks, a doubled slash and a slash at the end make the setting differ as text from newDir,
    // so a saved value equal to newDir must have been cleaned.
    next.AppsDir = "  " + t.path() + "//new/ ";
    LogCapture::get().take();
  }
  void expectOldWhole() {
    EXPECT_EQ(appFolders(oldDir), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(readAll(oldDir + "/a/index.html"), "<p>");
  }
  core::Config current, next;
  FakeService fake;
};

// The service is not running, so it is neither stopped nor started. The apps leave the old folder,
// but the person's own file stays in it.
TEST_F(ChangeTest, MovesTheAppsAndSavesTheCleanedFolder) {
  ASSERT_TRUE(changeAppsDir(fake.service(), current, next).has_value());
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"state", "save"}));
  ASSERT_EQ(fake.saved.size(), 1u);
  EXPECT_EQ(fake.saved[0].AppsDir, newDir);
  EXPECT_EQ(appFolders(newDir), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(appFolders(oldDir).empty());
  EXPECT_EQ(readAll(oldDir + "/notes.txt"), "mine");
  EXPECT_TRUE(LogCapture::get().contains("apps: 2 moved from " + oldDir + " to " + newDir));
}

// The copy is made while the service is stopped, and the save comes before the start, so that the
// service comes up on the new folder. A failed start is what the caller gets, but it does not undo
// the move.
TEST_F(ChangeTest, ARunningServiceStopsForTheCopyAndStartsAfterTheSave) {
  fake.running = true;
  fake.startResult = base::fail("port taken");
  auto st = changeAppsDir(fake.service(), current, next);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "port taken");  // the start's result, the move done
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"state", "stop", "save", "start"}));
  EXPECT_EQ(appFolders(newDir), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ChangeTest, ARefusalBeforeTheStopChangesNothing) {
  struct Case {
    const char* name;
    bool building;
    std::string busyApp, newSetting, want;
  };
  const Case cases[] = {
      {"a build", true, "", "", "a build or a discussion is running: try again when it finishes"},
      {"a busy app", false, "b", "", "b is busy: try again when it finishes"},
      {"new inside old", false, "", "old/inner",
       "one folder can't be inside the other: choose a folder of its own"},
      {"old inside new", false, "", ".",
       "one folder can't be inside the other: choose a folder of its own"},
      {"a relative path", false, "", "-", "a full path to a folder, please: relative/apps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService f;
    // The service counts as running, so a refusal that came too late would show as a stop in the
    // calls.
    f.running = true;
    f.building = c.building;
    f.busyApp = c.busyApp;
    core::Config n = next;
    // A small code for the folder: empty keeps the usual new one, "-" gives a relative path, and
    // other text is joined to the temporary folder. So "old/inner" lies inside the old folder, and
    // "." is the folder around it.
    if (c.newSetting == "-") {
      n.AppsDir = "relative/apps";
    } else if (!c.newSetting.empty()) {
      n.AppsDir = t.path() + "/" + c.newSetting;
    }
    auto st = changeAppsDir(f.service(), current, n);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    // Asking for the state is allowed before a refusal, so only the stop is counted.
    EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "stop"), 0);
    EXPECT_TRUE(f.saved.empty());
    EXPECT_TRUE(appFolders(newDir).empty());
    expectOldWhole();
  }
}

// Both settings mean newDir once cleaned, so nothing is moved and the service is not even asked
// for its state. The new text is still saved, in its cleaned form.
TEST_F(ChangeTest, TheSameFolderWrittenDifferentlyOnlySaves) {
  fake.running = true;
  current.AppsDir = newDir;
  makeApp(newDir, "z");
  ASSERT_TRUE(changeAppsDir(fake.service(), current, next).has_value());
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"save"}));
  EXPECT_EQ(fake.saved[0].AppsDir, newDir);
  EXPECT_EQ(appFolders(newDir), (std::vector<std::string>{"z"}));
}

// Two things fail here: the copy, as the name "a" is taken, and the start that follows it. The
// caller gets the copy's error, the cause of the trouble, and the failed start goes to the log.
// There is no save in the calls, so the settings still name the old folder.
TEST_F(ChangeTest, AFailedCopyStartsTheServiceAgainAndKeepsTheOldFolder) {
  fake.running = true;
  fake.startResult = base::fail("port taken");
  fs::create_directories(newDir + "/a");
  auto st = changeAppsDir(fake.service(), current, next);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            R"(the new folder already has a "a": move it away or choose another folder)");
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"state", "stop", "start"}));
  EXPECT_TRUE(LogCapture::get().contains("WARNING: Tessary did not start again: port taken"));
  expectOldWhole();
}

// The old apps may be removed only once the save has worked. When it fails, the copies are removed
// instead, and the service starts again with the old folder still whole.
TEST_F(ChangeTest, AFailedSaveRemovesTheCopies) {
  fake.running = true;
  fake.saveResult = base::fail("disk full");
  auto st = changeAppsDir(fake.service(), current, next);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "disk full");
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"state", "stop", "save", "start"}));
  EXPECT_TRUE(fs::is_empty(newDir));
  expectOldWhole();
}

// Mode 0500 lets the file be read and copied but not removed, as removing needs write permission
// on its folder. By then the new folder is saved and complete, so the move counts as done and the
// leftover is a warning. App a is removed all the same.
TEST_F(ChangeTest, AnOldCopyThatWontGoIsOnlyAWarning) {
  writeAll(oldDir + "/b/data/x", "x");
  ::chmod((oldDir + "/b/data").c_str(), 0500);
  base::Status st;
  {
    PermissionsApply apply;
    st = changeAppsDir(fake.service(), current, next);
  }
  ::chmod((oldDir + "/b/data").c_str(), 0700);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(
      LogCapture::get().contains("WARNING: moved b, but its old copy could not all be "
                                 "removed from " +
                                 oldDir + ": unlink " + oldDir + "/b/data/x: Permission denied"));
  EXPECT_EQ(readAll(newDir + "/b/data/x"), "x");
  EXPECT_FALSE(fs::exists(oldDir + "/a"));
}

// The blank setting is saved as empty and not as a full path, so it goes on meaning the default.
// That folder lies inside the data folder, where checkAppsDir refuses a path, so an empty setting
// has to get through without that refusal.
TEST_F(ChangeTest, AnEmptySettingMovesTheAppsBackToTheDefaultFolder) {
  next.AppsDir = " ";
  ASSERT_TRUE(changeAppsDir(fake.service(), current, next).has_value());
  EXPECT_EQ(fake.saved[0].AppsDir, "");
  EXPECT_EQ(appFolders(defaultApps()), (std::vector<std::string>{"a", "b"}));
}

// The Runner hands a change of folder to the move, as the wiring sets it up.
class RunnerMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service restarts on its port in the middle of a test.
    int port = tessary::testing::freeSteadyPort();
    base::setEnv("CORVANE_PORT", std::to_string(port));
    base::setEnv("CORVANE_BIND", "127.0.0.1");
    // The settings file names no apps folder, so a test begins with its app in the default one.
    writeAll(core::configPath(), R"({"desk_port":0,"library_port":0,"relay":"","tls":false})");
    auto& hooks = core::runnerHooks();
    hooks.appsDirOf = appsDirOf;
    // Calls the form that takes a Runner, while ChangeTest uses the one with a service. The change
    // is passed on as a function, so it can be applied to the settings as they are when the move
    // saves.
    hooks.changeAppsDir = [](core::Runner& r, const core::Config& cur, const core::Config& nxt,
                             const std::function<base::Status(core::Config&)>& change) {
      return changeAppsDir(r, cur, nxt, change);
    };
    fs::remove_all(defaultApps());
    makeApp(defaultApps(), "a");
    LogCapture::get().take();
  }
  void TearDown() override {
    // The hooks belong to the process, so left in place they would act on Runners made by later
    // tests.
    core::runnerHooks().appsDirOf = nullptr;
    core::runnerHooks().changeAppsDir = nullptr;
    base::unsetEnv("CORVANE_PORT");
    base::unsetEnv("CORVANE_BIND");
  }
  TempDir t;
};

// The "hub stopped" line is the sign that the service was restarted for the move. The new folder
// is checked in the Runner's settings and in the saved file, as one could be right without the
// other.
TEST_F(RunnerMoveTest, SetConfigMovesTheAppsOfARunningServiceAndSaves) {
  core::Runner r;
  ASSERT_TRUE(r.Prepare().has_value());
  ASSERT_TRUE(r.Start().has_value());
  core::Config c = r.config();
  c.AppsDir = t.file("apps");
  auto st = r.SetConfig(c);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(LogCapture::get().contains("hub stopped"));
  EXPECT_TRUE(r.runState().running);
  EXPECT_EQ(appFolders(t.file("apps")), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(appFolders(defaultApps()).empty());
  EXPECT_EQ(r.config().AppsDir, t.file("apps"));
  EXPECT_EQ(core::Load().value().AppsDir, t.file("apps"));

  // Clears the "hub stopped" line of the move, or the check below would find it and fail.
  LogCapture::get().take();
  c.Model = "another";  // same folder: saved, the service left alone
  ASSERT_TRUE(r.SetConfig(c).has_value());
  EXPECT_FALSE(LogCapture::get().contains("hub stopped"));
  EXPECT_EQ(r.config().Model, "another");
  r.Stop();
}

// Another settings change (a desk tab, the window's other switches) saved
// while the apps are being copied stays: the move writes its folder over
// the settings as they are by then, not the whole record it began with.
TEST_F(RunnerMoveTest, AChangeSavedDuringTheMoveStays) {
  core::Runner r;
  ASSERT_TRUE(r.Prepare().has_value());
  ASSERT_TRUE(r.Start().has_value());
  // The callback runs when the service has stopped and the move is still under way. The other
  // thread is started and joined inside it, so its change is complete before the move goes on. A
  // move that held a lock UpdateConfig needs at this point would make the join wait for ever.
  onNextLog("hub stopped", [&r] {
    std::thread other([&r] {
      auto st = r.UpdateConfig([](core::Config& c) {
        c.Model = "chosen meanwhile";
        return base::Status{};
      });
      EXPECT_TRUE(st.has_value()) << st.error().message();
    });
    other.join();
  });
  std::string moved = t.file("apps");
  auto st = r.UpdateConfig([&moved](core::Config& c) {
    // The two changes touch different fields, so afterwards the folder, KeepAwake and Model must
    // all have their new values.
    c.AppsDir = moved;
    c.KeepAwake = false;
    return base::Status{};
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(appFolders(moved), (std::vector<std::string>{"a"}));
  core::Config saved = core::Load().value();
  EXPECT_EQ(saved.AppsDir, moved);
  EXPECT_FALSE(saved.KeepAwake);
  EXPECT_EQ(saved.Model, "chosen meanwhile");
  EXPECT_EQ(r.config().Model, "chosen meanwhile");
  EXPECT_EQ(r.config().AppsDir, moved);
  EXPECT_TRUE(r.runState().running);
  r.Stop();
}

// The folder changed twice quickly: the second move, asked while the first
// copies, would copy from the folder the first empties and leave the
// settings on a folder without the apps.
TEST_F(RunnerMoveTest, ASecondMoveWhileOneRunsIsRefusedAndTheAppsStayTogether) {
  core::Runner r;
  ASSERT_TRUE(r.Prepare().has_value());
  ASSERT_TRUE(r.Start().has_value());
  std::string first = t.file("first"), second = t.file("second");
  // Takes the folder by value into the inner function, so the change does not depend on the
  // caller's string. The same helper serves the first move, the refused one and the later one.
  auto moveTo = [&r](const std::string& folder) {
    return r.UpdateConfig([folder](core::Config& c) {
      c.AppsDir = folder;
      return base::Status{};
    });
  };
  base::Status during;
  // The second move must be refused at once and not wait its turn: the first can't go on until
  // this thread is joined.
  onNextLog("hub stopped", [&] { std::thread([&] { during = moveTo(second); }).join(); });
  auto st = moveTo(first);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // A default Status counts as success, so this also fails if the callback did not run.
  ASSERT_FALSE(during.has_value());
  EXPECT_EQ(during.error().message(), "the apps folder is being moved already: try again when it finishes");
  EXPECT_EQ(core::Load().value().AppsDir, first);
  EXPECT_EQ(appFolders(first), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(fs::exists(second + "/a"));
  EXPECT_TRUE(r.runState().running);

  // Once the first is done, the next move starts from where it left them.
  st = moveTo(second);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(appFolders(second), (std::vector<std::string>{"a"}));
  // Checked as well as the new folder, so the apps are in one place only and not copied twice.
  EXPECT_TRUE(appFolders(first).empty());
  EXPECT_EQ(core::Load().value().AppsDir, second);
  r.Stop();
}

// A Start asked while the apps are being copied (the window's Start, a
// tray's, a new pairing key's restart) would serve the apps from the folder
// the move empties and keep the old folder's settings after it: it is
// refused, and the move itself starts the service on the new folder.
TEST_F(RunnerMoveTest, AStartDuringTheMoveIsRefusedAndTheServiceRunsOnTheNewFolder) {
  core::Runner r;
  ASSERT_TRUE(r.Prepare().has_value());
  ASSERT_TRUE(r.Start().has_value());
  base::Status during;
  // This Start comes from another thread while the service is down, when an ordinary one would go
  // ahead. It has to return at once, as the move is held up until the join.
  onNextLog("hub stopped", [&] { std::thread([&] { during = r.Start(); }).join(); });
  std::string moved = t.file("apps");
  auto st = r.UpdateConfig([&moved](core::Config& c) {
    c.AppsDir = moved;
    return base::Status{};
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_FALSE(during.has_value());
  // error() may be read only when there is one, and the EXPECT above does not end the test.
  if (!during) {
    EXPECT_EQ(during.error().message(), "the apps folder is being moved: try again when it finishes");
  }
  core::Runner::RunState run = r.runState();
  ASSERT_TRUE(run.running);
  ASSERT_TRUE(run.hub);
  // Reads the folder from the running hub's own settings: the Runner's could be right while the
  // hub still serves from the old folder.
  EXPECT_EQ(appsDirOf(run.hub->Cfg), moved);
  EXPECT_EQ(appFolders(moved), (std::vector<std::string>{"a"}));
  r.Stop();

  // Once it is done, a Start is the ordinary one again.
  ASSERT_TRUE(r.Start().has_value());
  EXPECT_EQ(appsDirOf(r.runState().hub->Cfg), moved);
  r.Stop();
}

// The service is not started here, so the refusal does not depend on a running hub. config() gives
// a copy to edit, and the saved file must still have the empty setting that SetUp left.
TEST_F(RunnerMoveTest, ARefusedFolderKeepsTheSettings) {
  core::Runner r;
  ASSERT_TRUE(r.Prepare().has_value());
  core::Config c = r.config();
  c.AppsDir = base::userHomeDir();
  auto st = r.SetConfig(c);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "not your whole home folder: choose a folder inside it");
  EXPECT_EQ(core::Load().value().AppsDir, "");
  EXPECT_EQ(appFolders(defaultApps()), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace tessary::apphost
