#include "base/sys/file_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/sys/file_stamp.h"
#include "test_support.h"

namespace tessary::base {
namespace {

namespace fs = std::filesystem;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// Runs `fn` on a thread of its own with a watch, as an I/O thread has.
void onWatchingThread(const std::function<void()>& fn) {
  std::thread([&] {
    FileWatch::enableHere();
    ASSERT_NE(FileWatch::here(), nullptr) << "no inotify instance to be had";
    fn();
  }).join();
}

// A minute on, every file here has settled and may be kept.
void later() {
  setClockForTest([] {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() + 60'000;
  });
}

// A kept value is trusted without a stat while the watch is quiet, and each
// way the file can change (by anyone) is seen by the next request's lookup:
// written in place, replaced by a rename, removed, come back, its folder or
// the folder above it replaced, a link put in its place.
TEST(FileWatch, AKeptValueSeesEveryChangeMadeBeforeTheLookup) {
  TempDir tmp;
  std::string root = tmp.file("root");
  std::string dir = root + "/apps/one";
  std::string path = dir + "/record.json";
  writeAll(path, "first");
  later();
  StampedValues<std::string> kept;
  int loads = 0;
  auto load = [&](const std::string& p) {
    ++loads;
    struct ::stat st{};
    return std::string(::stat(p.c_str(), &st) == 0 ? readAll(p) : "none");
  };
  auto lookUp = [&] {
    FileWatch::Scope request;
    return kept.get(path, load);
  };

  struct Change {
    const char* what;
    std::function<void()> make;
    std::string seen;
  };
  // A fresh folder tree holding the record with `bytes`, laid out at `at`.
  auto tree = [](const std::string& at, const std::string& rel, const std::string& bytes) {
    writeAll(at + "/" + rel, bytes);
  };
  const Change changes[] = {
      {"written in place, same size", [&] { writeAll(path, "fir5t"); }, "fir5t"},
      {"replaced by a rename",
       [&] {
         writeAll(path + ".tmp", "renamed");
         ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0);
       },
       "renamed"},
      {"removed", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }, "none"},
      {"come back", [&] { writeAll(path, "back"); }, "back"},
      {"its folder replaced",
       [&] {
         tree(root + "/apps/one.new", "record.json", "new folder");
         fs::rename(dir, root + "/apps/one.old");
         fs::rename(root + "/apps/one.new", dir);
         fs::remove_all(root + "/apps/one.old");
       },
       "new folder"},
      {"the folder above swapped",
       [&] {
         tree(root + "/apps.new", "one/record.json", "new tree");
         fs::rename(root + "/apps", root + "/apps.old");
         fs::rename(root + "/apps.new", root + "/apps");
       },
       "new tree"},
      {"the old folder changed after the swap",
       [&] { writeAll(root + "/apps.old/one/record.json", "old tree"); }, "new tree"},
      {"a link in its place",
       [&] {
         writeAll(root + "/elsewhere.json", "linked");
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::symlink((root + "/elsewhere.json").c_str(), path.c_str()), 0);
       },
       "linked"},
      {"the link's target written", [&] { writeAll(root + "/elsewhere.json", "target"); }, "target"},
  };

  onWatchingThread([&] {
    EXPECT_EQ(lookUp(), "first");
    EXPECT_EQ(lookUp(), "first");
    EXPECT_EQ(loads, 1);
    for (const auto& c : changes) {
      SCOPED_TRACE(c.what);
      c.make();
      EXPECT_EQ(lookUp(), c.seen);
      int after = loads;
      EXPECT_EQ(lookUp(), c.seen);
      EXPECT_EQ(loads, after) << "kept again once read";
    }
    // Another file in the same folder changing leaves the value kept.
    int before = loads;
    writeAll(root + "/apps/one/other.json", "x");
    EXPECT_EQ(lookUp(), "target");
    EXPECT_EQ(loads, before);
  });
  setClockForTest(nullptr);
}

// Within one request the queue is read once; the next request reads it.
TEST(FileWatch, OneRequestReadsTheQueueOnce) {
  TempDir tmp;
  std::string path = tmp.file("a/b/c.json");
  writeAll(path, "1");
  onWatchingThread([&] {
    FileWatch* w = FileWatch::here();
    auto token = w->token(path);
    ASSERT_TRUE(token);
    {
      FileWatch::Scope request;
      EXPECT_TRUE(w->holds(*token));
      writeAll(path, "2");
      EXPECT_TRUE(w->holds(*token)) << "the change came after this request began";
    }
    FileWatch::Scope next;
    EXPECT_FALSE(w->holds(*token));
  });
}

}  // namespace
}  // namespace tessary::base
