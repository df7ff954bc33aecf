#include "base/net/kept_files.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "test_support.h"

namespace tessary::base {
namespace {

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

}  // namespace
}  // namespace tessary::base
