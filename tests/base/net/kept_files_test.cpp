#include "base/net/kept_files.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "test_support.h"

namespace tessary::base {
namespace {

using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// The file's times set `ago` seconds back, so that each change leaves
// another modification time whatever the file system's clock grain.
void age(const std::string& path, time_t ago) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - ago;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct ::stat statOf(const std::string& path) {
  struct ::stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// What a kept body sends.
std::string sent(const KeptFiles::Body& body) {
  if (!body) return "(none)";
  std::string out(body->size, '\0');
  EXPECT_EQ(::pread(body->fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

// A minute on, every file here has settled and may be kept.
class KeptFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setClockForTest([] {
      auto now = std::chrono::system_clock::now().time_since_epoch();
      return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() + 60'000;
    });
  }
  void TearDown() override { setClockForTest(nullptr); }
  TempDir tmp;
};

TEST_F(KeptFilesTest, BytesAreSharedWhileTheFileStaysAsItWas) {
  KeptFiles kept(1 << 20, 1 << 16);
  std::string path = tmp.file("page.html");
  writeAll(path, "one");
  age(path, 100);
  auto one = kept.keep(statOf(path), "<s>", "<s>one");
  EXPECT_EQ(sent(one), "<s>one");
  EXPECT_EQ(kept.find(statOf(path), "<s>"), one) << "the very body, not a copy";
  EXPECT_EQ(kept.find(statOf(path), "<other>"), nullptr) << "another variant is another answer";
  // Both variants of one file are kept side by side.
  auto other = kept.keep(statOf(path), "<other>", "<other>one");
  EXPECT_EQ(kept.find(statOf(path), "<s>"), one);
  EXPECT_EQ(kept.find(statOf(path), "<other>"), other);
  EXPECT_EQ(sent(other), "<other>one");
  // Nobody can change what answers are sending.
  EXPECT_LT(::pwrite(one->fd, "x", 1, 0), 0);
  EXPECT_NE(::ftruncate(one->fd, 0), 0);
  EXPECT_EQ(sent(one), "<s>one");

  struct Change {
    const char* what;
    std::string bytes;
    bool replace;  // a new file renamed over it, else written in place
    bool chmodOnly;
    time_t ago;
  };
  const Change changes[] = {
      {"same size in place, other time", "two", false, false, 90},
      {"replaced by a rename", "three", true, false, 80},
      {"longer in place", "four!!", false, false, 70},
      {"its mode changed", "", false, true, 0},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    auto before = statOf(path);
    kept.keep(before, "<s>", "<s>old");
    ASSERT_NE(kept.find(before, "<s>"), nullptr);
    if (c.chmodOnly) {
      ASSERT_EQ(::chmod(path.c_str(), (before.st_mode & 0777) ^ 0040), 0);
    } else if (c.replace) {
      writeAll(path + ".tmp", c.bytes);
      age(path + ".tmp", c.ago);
      ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0);
    } else {
      writeAll(path, c.bytes);
      age(path, c.ago);
    }
    EXPECT_EQ(kept.find(statOf(path), "<s>"), nullptr);
  }
}

TEST_F(KeptFilesTest, WhatIsNotKept) {
  KeptFiles kept(64 << 10, 1 << 10);
  std::string path = tmp.file("f");
  writeAll(path, "x");
  age(path, 100);
  EXPECT_EQ(kept.keep(statOf(path), "", std::string(2 << 10, 'b')), nullptr);
  EXPECT_EQ(kept.find(statOf(path), ""), nullptr) << "larger than the largest kept";
  EXPECT_EQ(kept.find(statOf(tmp.path()), ""), nullptr);
  EXPECT_EQ(kept.keep(statOf(tmp.path()), "", "a folder"), nullptr);
  EXPECT_EQ(kept.find(statOf(tmp.path()), ""), nullptr) << "only regular files";

  // A file changed just now: a second write within the clock's grain could
  // not be told apart, so it is read every time.
  setClockForTest(nullptr);
  writeAll(path, "fresh");
  EXPECT_EQ(kept.keep(statOf(path), "", "fresh"), nullptr);
  EXPECT_EQ(kept.find(statOf(path), ""), nullptr);
}

TEST_F(KeptFilesTest, AFullStoreMakesRoomAndKeepsTheNewest) {
  // 16 KiB in all: room for a few files of 1 KiB in each of its parts.
  KeptFiles kept(16 << 10, 1 << 10);
  std::vector<std::string> paths;
  for (int i = 0; i < 200; ++i) {
    std::string path = tmp.file("f" + std::to_string(i));
    writeAll(path, std::to_string(i));
    age(path, 100);
    std::string bytes(1000, static_cast<char>('a' + i % 26));
    kept.keep(statOf(path), "", bytes);
    ASSERT_EQ(sent(kept.find(statOf(path), "")), bytes) << "the newest is kept, file " << i;
    paths.push_back(path);
  }
  size_t still = 0;
  for (const auto& p : paths) still += kept.find(statOf(p), "") != nullptr;
  EXPECT_LE(still * 1000, size_t{16} << 10) << "no more than the store holds";
  EXPECT_GT(still, 0u);
}


// By path, on a thread with a file watch as the I/O threads have: the body
// is found with no open while nothing on the way to the file changes, and
// each way of changing it (by anyone) makes the next lookup open it again.
TEST_F(KeptFilesTest, ByPathABodyIsFoundUntilTheWayToItsFileChanges) {
  namespace fs = std::filesystem;
  KeptFiles kept(1 << 20, 1 << 16);
  KeptFiles other(1 << 20, 1 << 16);
  std::string root = tmp.file("root");
  std::string dir = root + "/apps/one";
  std::string path = dir + "/index.html";
  // What a request finds by path; on a miss it opens, keeps and notes the
  // body as the desk does.
  auto lookUp = [&](KeptFiles& k, std::string_view variant, bool& opened) {
    FileWatch::Scope request;
    opened = false;
    if (auto body = k.findAt(path, variant)) return sent(body);
    opened = true;
    auto token = k.watchAt(path);
    struct ::stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::string("(gone)");
    auto body = k.find(st, variant);
    if (!body) body = k.keep(st, variant, readAll(path) + std::string(variant));
    if (token) k.keptAt(path, variant, *token, body);
    return sent(body);
  };
  struct Change {
    const char* what;
    std::function<void()> make;
    std::string seen;
  };
  const Change changes[] = {
      {"written in place, same size", [&] { writeAll(path, "fir5t"); }, "fir5t<s>"},
      {"replaced by a rename",
       [&] {
         writeAll(path + ".tmp", "renamed");
         ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0);
       },
       "renamed<s>"},
      {"removed", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }, "(gone)"},
      {"come back", [&] { writeAll(path, "back"); }, "back<s>"},
      {"its folder replaced",
       [&] {
         writeAll(root + "/apps/one.new/index.html", "new folder");
         fs::rename(dir, root + "/apps/one.old");
         fs::rename(root + "/apps/one.new", dir);
       },
       "new folder<s>"},
      {"the folder above swapped",
       [&] {
         writeAll(root + "/apps.new/one/index.html", "new tree");
         fs::rename(root + "/apps", root + "/apps.old");
         fs::rename(root + "/apps.new", root + "/apps");
       },
       "new tree<s>"},
  };
  std::thread([&] {
    FileWatch::enableHere();
    ASSERT_NE(FileWatch::here(), nullptr) << "no inotify instance to be had";
    writeAll(path, "first");
    bool opened = false;
    EXPECT_EQ(lookUp(kept, "<s>", opened), "first<s>");
    EXPECT_TRUE(opened);
    EXPECT_EQ(lookUp(kept, "<s>", opened), "first<s>");
    EXPECT_FALSE(opened) << "found by path";
    EXPECT_EQ(lookUp(kept, "<t>", opened), "first<t>");
    EXPECT_TRUE(opened) << "another variant is another body";
    EXPECT_EQ(lookUp(other, "<s>", opened), "first<s>");
    EXPECT_TRUE(opened) << "another store knows nothing of this one's";
    for (const auto& c : changes) {
      SCOPED_TRACE(c.what);
      c.make();
      EXPECT_EQ(lookUp(kept, "<s>", opened), c.seen);
      EXPECT_TRUE(opened);
      if (c.seen == "(gone)") continue;
      EXPECT_EQ(lookUp(kept, "<s>", opened), c.seen);
      EXPECT_FALSE(opened) << "found by path again";
    }
  }).join();
  // A thread with no watch never finds by path.
  EXPECT_EQ(kept.findAt(path, "<s>"), nullptr);
}

}  // namespace
}  // namespace tessary::base
