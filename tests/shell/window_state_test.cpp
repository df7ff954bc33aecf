/*
 * Checks how a window's size and maximised flag are stored and read back, when a start counts as
 * the first after an update, which frame is chosen, and how a window is raised. A fake window
 * feeds the save and raise functions, and a temporary folder takes their files. The tests compare
 * exact bytes and permission bits on disk, so a change in the stored format shows up here. Several
 * tests build on the file left by their previous step, so the order of the calls inside them
 * matters.
 */
#include "shell/window_state.h"

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "file_size_limit.h"
#include "test_support.h"

namespace tessary::shell {
namespace {

using tessary::testing::modeOf;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// The tests set the plain fields to pose as a window in some state. Just the three actions are
// recorded, in one list, so their order can be compared; the state queries leave no trace there.
struct FakeControls : WindowControls {
  bool min = false, max = false;
  int w = 1000, h = 600;
  std::vector<std::string> calls;
  bool minimised() override { return min; }
  bool maximised() override { return max; }
  int width() override { return w; }
  int height() override { return h; }
  void unminimise() override { calls.push_back("unminimise"); }
  void show() override { calls.push_back("show"); }
  void setAlwaysOnTop(bool on) override { calls.push_back(on ? "top" : "untop"); }
};

TEST(WindowState, LoadKeepsOnlySizesInRange) {
  struct Case {
    const char* file;  // nullptr: no file
    WindowState want;
  };
  // Both ends of the range are accepted: 640 and 8000 for the width, 5000 for the height. One size
  // out of range discards both, but the flag survives: 639x700 with max true loads as 1120x780,
  // still maximised. A number given as a string counts as no size.
  const Case cases[] = {
      {nullptr, {1120, 780, false}},
      {"not json", {1120, 780, false}},
      {R"({"w":900,"h":700,"max":false})", {900, 700, false}},
      {R"({"w":639,"h":700,"max":true})", {1120, 780, true}},
      {R"({"w":640,"h":520,"max":false})", {640, 520, false}},
      {R"({"w":8000,"h":5000,"max":true})", {8000, 5000, true}},
      {R"({"w":8001,"h":700})", {1120, 780, false}},
      {R"({"w":900,"h":5001,"max":true})", {1120, 780, true}},
      {R"({"w":0,"h":0,"max":true})", {1120, 780, true}},
      {R"({"w":"900","h":700})", {1120, 780, false}},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so the case without a file can't find the one of another case.
    TempDir dir;
    if (c.file) writeAll(dir.file("window.json"), c.file);
    EXPECT_EQ(loadWindowState(dir.path()), c.want) << (c.file ? c.file : "(none)");
  }
}

TEST(WindowState, SaveWritesTheSizeOrKeepsTheStoredOneWhenMaximised) {
  TempDir dir;
  FakeControls win;
  win.w = 900;
  win.h = 700;
  saveWindowState(dir.path(), &win);
  EXPECT_EQ(readAll(dir.file("window.json")), R"({"w":900,"h":700,"max":false})");
  EXPECT_EQ(modeOf(dir.file("window.json")), 0644u);

  // 3000 stands for the width of the maximised window. It must not replace the stored 900, which
  // is the size to return to.
  win.max = true;
  win.w = 3000;
  saveWindowState(dir.path(), &win);
  EXPECT_EQ(readAll(dir.file("window.json")), R"({"w":900,"h":700,"max":true})");
  EXPECT_EQ(loadWindowState(dir.path()), (WindowState{900, 700, true}));

  // A minimised window saves nothing: max is now false, yet the stored true stays. A null window
  // leaves the file alone too.
  win.min = true;
  win.max = false;
  saveWindowState(dir.path(), &win);
  EXPECT_EQ(readAll(dir.file("window.json")), R"({"w":900,"h":700,"max":true})");
  saveWindowState(dir.path(), nullptr);
  EXPECT_EQ(readAll(dir.file("window.json")), R"({"w":900,"h":700,"max":true})");
}

TEST(WindowState, AFullDiskLeavesTheStoredFilesWhole) {
  TempDir dir;
  FakeControls win;
  saveWindowState(dir.path(), &win);
  ASSERT_FALSE(justUpdated(dir.path(), "1.0.0"));
  const std::string window = readAll(dir.file("window.json")), version = readAll(dir.file("last-version"));
  // A new width makes the next text differ from the stored one, so a write that got through would
  // be noticed.
  win.w = 1200;
  {
    // Four bytes are too few for either file: even "1.0.1" needs five.
    tessary::testing::FileSizeLimit full(4);
    saveWindowState(dir.path(), &win);
    (void)justUpdated(dir.path(), "1.0.1");
  }
  EXPECT_EQ(readAll(dir.file("window.json")), window);
  EXPECT_EQ(readAll(dir.file("last-version")), version);
}

TEST(WindowState, MaximisedWithNoEarlierFileStoresZeros) {
  TempDir dir;
  const std::string data = dir.file("data");  // made by the save
  FakeControls win;
  win.max = true;
  saveWindowState(data, &win);
  EXPECT_EQ(readAll(data + "/window.json"), R"({"w":0,"h":0,"max":true})");
  EXPECT_EQ(modeOf(data), 0755u);
  // The stored zeros are out of range, so the load gives the default size and keeps the flag.
  EXPECT_EQ(loadWindowState(data), (WindowState{1120, 780, true}));
}

TEST(WindowState, JustUpdatedOnlyOnTheFirstStartOfAnotherVersion) {
  TempDir dir;
  EXPECT_FALSE(justUpdated(dir.path(), "1.2.0"));
  EXPECT_EQ(readAll(dir.file("last-version")), "1.2.0");
  EXPECT_EQ(modeOf(dir.file("last-version")), 0644u);
  EXPECT_FALSE(justUpdated(dir.path(), "1.2.0"));
  EXPECT_TRUE(justUpdated(dir.path(), "1.3.0"));
  EXPECT_FALSE(justUpdated(dir.path(), "1.3.0"));
  // An empty version file counts like a missing one: no earlier version is known, so nothing was
  // updated.
  writeAll(dir.file("last-version"), "");
  EXPECT_FALSE(justUpdated(dir.path(), "1.4.0"));
}

TEST(WindowFrame, OnlyExactlyOneSelectsTheSystemFrame) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* frame;
  };
  const Case cases[] = {{nullptr, "custom"}, {"1", ""}, {"1 ", "custom"}, {"0", "custom"}, {"", "custom"}};
  for (const auto& c : cases) {
    // The environment belongs to the whole process, so the unset case has to clear what may be
    // there already.
    if (c.value) base::setEnv("CORVANE_SYSTEM_FRAME", c.value);
    else base::unsetEnv("CORVANE_SYSTEM_FRAME");
    EXPECT_EQ(Frame(), c.frame) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(frameless(), std::string(c.frame) == "custom");
  }
  base::unsetEnv("CORVANE_SYSTEM_FRAME");
}

TEST(WindowRaise, ShowsThenHoldsOnTopForAWhile) {
  FakeControls win;
  std::vector<std::chrono::milliseconds> waits;
  // The wait is passed in, so the test takes no real 400 ms. Noting it in the window's own list
  // proves that it falls between "top" and "untop".
  raiseWindow(&win, [&](std::chrono::milliseconds d) {
    waits.push_back(d);
    win.calls.push_back("wait");
  });
  EXPECT_EQ(win.calls, (std::vector<std::string>{"unminimise", "show", "top", "wait", "untop"}));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(400)}));
  // Without a window there must not even be a wait; calling this function fails the test.
  raiseWindow(nullptr, [&](std::chrono::milliseconds) { ADD_FAILURE(); });
}

}  // namespace
}  // namespace tessary::shell
