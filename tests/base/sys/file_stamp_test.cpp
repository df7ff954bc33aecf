#include "base/sys/file_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <chrono>
#include <ctime>
#include <string>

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

// Every way the file can change makes the next get load it again; while it
// stays as it was, the kept value answers without a read.
TEST(StampedValues, AKeptValueHoldsUntilItsFileChangesInAnyWay) {
  TempDir tmp;
  std::string path = tmp.file("record.json");
  // A minute on, every file here has settled and may be kept.
  auto later = [] {
    setClockForTest([] {
      auto now = std::chrono::system_clock::now().time_since_epoch();
      return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() + 60'000;
    });
  };
  later();
  StampedValues<std::string> kept;
  int loads = 0;
  auto load = [&](const std::string& p) {
    ++loads;
    return std::string(fileStamp(p)->exists ? readAll(p) : "none");
  };

  // Nothing there: kept as nothing, until the file comes.
  EXPECT_EQ(kept.get(path, load), "none");
  EXPECT_EQ(kept.get(path, load), "none");
  EXPECT_EQ(loads, 1);
  writeAll(path, "one");
  age(path, 60);
  EXPECT_EQ(kept.get(path, load), "one");
  EXPECT_EQ(kept.get(path, load), "one");
  EXPECT_EQ(loads, 2);

  struct Change {
    const char* what;
    std::string bytes;
    bool replace;  // a new file renamed over it, else written in place
    time_t ago;
  };
  const Change changes[] = {
      {"same size in place, other time", "two", false, 50},
      {"replaced by a rename", "three", true, 40},
      {"longer in place", "four!!", false, 30},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    int before = loads;
    if (c.replace) {
      writeAll(path + ".tmp", c.bytes);
      age(path + ".tmp", c.ago);
      ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0);
    } else {
      writeAll(path, c.bytes);
      age(path, c.ago);
    }
    EXPECT_EQ(kept.get(path, load), c.bytes);
    EXPECT_EQ(loads, before + 1);
  }

  // A file changed just now is read at every get: a second write within the
  // clock's grain could not be told apart.
  setClockForTest(nullptr);
  writeAll(path, "fresh");
  int before = loads;
  EXPECT_EQ(kept.get(path, load), "fresh");
  EXPECT_EQ(kept.get(path, load), "fresh");
  EXPECT_EQ(loads, before + 2);

  // A writer's forget() drops what is kept; gone, it reads as nothing again.
  later();
  EXPECT_EQ(kept.get(path, load), "fresh");
  before = loads;
  kept.forget();
  EXPECT_EQ(kept.get(path, load), "fresh");
  EXPECT_EQ(loads, before + 1);
  ASSERT_EQ(std::remove(path.c_str()), 0);
  EXPECT_EQ(kept.get(path, load), "none");
  setClockForTest(nullptr);
}

}  // namespace
}  // namespace tessary::base
