// Screen capture on an X display of its own (CTest runs this file once
// on a virtual screen of its own, where the screen is painted a known colour, and once
// without a display). xdotool drags and presses keys as the person would.
#include "shell/capture.h"

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/sys/process.h"
#include "base/text/encoding.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "test_support.h"

namespace tessary::shell {
namespace {

using namespace std::chrono_literals;
using tessary::testing::LogCapture;
using tessary::testing::TempDir;

// The form in which convert prints a pixel: 0x33 is 51, 0x66 is 102 and 0x99 is 153. It must match
// the colour SetUp gives to xsetroot.
constexpr const char* kPainted = "srgb(51,102,153)";  // #336699

// Gives the trimmed output, or an empty string when runProcess fails. The exit code is not looked
// at, so a caller can judge only by the text.
std::string run(std::vector<std::string> argv) {
  base::RunOptions o;
  o.spawn.argv = std::move(argv);
  o.spawn.pipeStdin = false;
  o.timeout = 30s;
  auto r = base::runProcess(o);
  return r ? std::string(base::trimSpace(r->output)) : "";
}

// Takes a picture one pixel in size at x, y of the root window, so p{0,0} is that pixel and not
// the screen's corner.
std::string pixelOfScreen(int x, int y) {
  return run({"convert", "x:root[1x1+" + std::to_string(x) + "+" + std::to_string(y) + "]", "-format",
              "%[pixel:p{0,0}]", "info:"});
}

// The PNG behind a data address: its size, and the colour of its first pixel.
struct Picture {
  int w = 0, h = 0;
  std::string colour;
};
Picture pictureOf(const std::string& address, const TempDir& dir) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_TRUE(base::startsWith(address, prefix));
  auto bytes = base::base64Decode(address.substr(prefix.size()));
  // A PNG has its signature in bytes 0 to 7, the length and name of its first chunk in 8 to 15,
  // the width in 16 to 19 and the height in 20 to 23, so 24 bytes are the least that can be read.
  // Anything less gives a picture of 0 by 0, which fails the size checks.
  if (!bytes || bytes->size() < 24) return {};
  tessary::testing::writeAll(dir.file("got.png"), *bytes);
  // The highest byte comes first: 0, 0, 0, 100 is 100. The bytes are read as unsigned, since a
  // signed one above 127 would turn negative and spoil the others when joined.
  auto be32 = [&](size_t at) {
    auto b = reinterpret_cast<const unsigned char*>(bytes->data() + at);
    return (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  };
  return {be32(16), be32(20), run({"convert", dir.file("got.png"), "-format", "%[pixel:p{0,0}]", "info:"})};
}

// Looks at the top level of the folder only, where a capture's work folder would lie if it had
// been left behind.
bool noCaptureFolders(const std::string& tmp) {
  for (const auto& e : std::filesystem::directory_iterator(tmp)) {
    if (base::startsWith(e.path().filename().string(), "tessary-capture-")) return false;
  }
  return true;
}

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only on the virtual screen: xsetroot would paint a person's desktop.
    if (base::envOr("TESSARY_TEST_XVFB") != "1" || base::envOr("DISPLAY").empty()) {
      GTEST_SKIP() << "no virtual screen";
    }
    run({"xsetroot", "-solid", "#336699"});
    // Captures make their work folders below TMPDIR, so noCaptureFolders has one empty place of
    // the test's own to look at.
    base::setEnv("TMPDIR", tmp_.path());
    base::unsetEnv("TESSARY_CAPTURE_AUTO");
  }
  void TearDown() override {
    base::unsetEnv("TMPDIR");
    base::unsetEnv("TESSARY_CAPTURE_AUTO");
  }

  // Starts a capture and waits until its overlay is drawn (the screen dimmed).
  std::future<base::Result<std::string>> startOverlay(const std::string& hint = "") {
    // CaptureScreen returns only when the person has dragged or cancelled, so it needs a thread of
    // its own while the test plays that person.
    auto f = std::async(std::launch::async, [hint] { return CaptureScreen(hint); });
    // Up to 200 waits of 50 ms give the overlay at least ten seconds. A capture that has already
    // ended will draw nothing more, so the loop stops early.
    for (int i = 0; i < 200 && pixelOfScreen(0, 0) == kPainted; ++i) {
      if (f.wait_for(50ms) == std::future_status::ready) break;
    }
    EXPECT_NE(pixelOfScreen(0, 0), kPainted) << "no overlay";
    // The destructor of a future from std::async waits for its task, so a test has to end the
    // overlay before the future goes.
    return f;
  }
  // xdotool prints the ids of the visible windows with exactly this title, so no output means no
  // overlay.
  static bool overlayShows() {
    return !run({"xdotool", "search", "--onlyvisible", "--name", "^Tessary capture$"}).empty();
  }
  // One xdotool run does the press, a move through the midpoint and the release in order. For
  // 20,30 to 120,80 the midpoint is 70,55.
  static void drag(int x0, int y0, int x1, int y1) {
    run({"xdotool", "mousemove", std::to_string(x0), std::to_string(y0), "mousedown", "1", "mousemove",
         std::to_string((x0 + x1) / 2), std::to_string((y0 + y1) / 2), "mousemove", std::to_string(x1),
         std::to_string(y1), "mouseup", "1"});
  }

  TempDir tmp_;
  TempDir pics_;
};

TEST_F(Capture, AutoRectangleComesBackWithoutAnOverlay) {
  base::setEnv("TESSARY_CAPTURE_AUTO", "0,0,10,10");
  auto got = CaptureScreen("never shown");
  ASSERT_TRUE(got) << got.error().message();
  auto pic = pictureOf(*got, pics_);
  EXPECT_EQ(pic.w, 10);
  EXPECT_EQ(pic.h, 10);
  EXPECT_EQ(pic.colour, kPainted);  // the undimmed screen
  EXPECT_FALSE(overlayShows());
  EXPECT_TRUE(noCaptureFolders(tmp_.path()));
}

TEST_F(Capture, ASmallDragIsDroppedAndTheNextOneIsTaken) {
  auto f = startOverlay("Drag over what the AI should see");
  // Meanwhile a second capture is refused at once.
  auto second = CaptureScreen("");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "a screen capture is already open");

  drag(10, 10, 13, 110);  // 3 × 100
  // Still waiting after 300 ms shows that the drag three pixels wide neither ended the capture nor
  // cancelled it.
  EXPECT_EQ(f.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(overlayShows());
  drag(20, 30, 120, 80);  // 100 × 50
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  auto got = f.get();
  ASSERT_TRUE(got) << got.error().message();
  auto pic = pictureOf(*got, pics_);
  EXPECT_EQ(pic.w, 100);
  EXPECT_EQ(pic.h, 50);
  // The overlay had dimmed the screen, yet the picture has the colour from before the dimming.
  EXPECT_EQ(pic.colour, kPainted);
  EXPECT_TRUE(noCaptureFolders(tmp_.path()));
}

TEST_F(Capture, EscapeAndTheRightButtonCancel) {
  struct Case {
    const char* name;
    std::vector<std::string> act;
  } cases[] = {
      {"escape", {"xdotool", "key", "Escape"}},
      {"right button", {"xdotool", "mousemove", "200", "200", "click", "3"}},
      {"right button mid-drag", {"xdotool", "mousemove", "5", "5", "mousedown", "1", "mousemove", "90", "90", "click", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = startOverlay();
    run(c.act);
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto got = f.get();
    ASSERT_TRUE(got) << got.error().message();
    // A cancel is a success with an empty address, not an error.
    EXPECT_EQ(*got, "");
    EXPECT_TRUE(noCaptureFolders(tmp_.path()));
    // The last case presses the left button and never lets go, so it is released here for whatever
    // uses the screen next.
    run({"xdotool", "mouseup", "1"});
  }
}

TEST_F(Capture, TheHintShowsCutTo120Characters) {
  std::string hint;
  // Every tenth character is an é of two bytes. The first 120 characters hold twelve of them and
  // take 132 bytes, so a cut counted in bytes would give another text.
  for (int i = 0; i < 200; ++i) hint += i % 10 == 9 ? "é" : std::string(1, static_cast<char>('a' + i % 9));
  auto f = startOverlay(hint);
  std::string shots = std::filesystem::path(tessary::testing::programPath()).parent_path() / "screenshots";
  std::filesystem::create_directories(shots);
  run({"import", "-window", "root", shots + "/capture-hint.png"});
  run({"xdotool", "key", "Escape"});
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  // The fallback text keeps a failed capture from passing as a cancelled one.
  EXPECT_EQ(f.get().value_or("failed"), "");

  // What reaches the script: a stand-in interpreter writes it down.
  std::string standin = tmp_.file("python");
  // The folder above that of the second argument is tmp_, so hint.txt lands where the test reads
  // it. printf adds no newline, which would upset the count of 120, and the word cancelled lets
  // CaptureScreen end without an error.
  tessary::testing::writeAll(standin,
                             "#!/bin/sh\nprintf '%s' \"$TESSARY_CAPTURE_HINT\" > \"$(dirname \"$2\")/../hint.txt\"\n"
                             "echo cancelled\n");
  std::filesystem::permissions(standin, std::filesystem::perms::owner_all);
  CaptureOptions o;
  o.python = standin;
  auto got = CaptureScreen(hint, o);
  ASSERT_TRUE(got) << got.error().message();
  std::string seen = tessary::testing::readAll(tmp_.file("hint.txt"));
  EXPECT_EQ(seen, base::utf8::headRunes(hint, 120));
  EXPECT_EQ(base::utf8::runeCount(seen), 120u);
}

// Stands outside the Capture fixture, so it runs without a virtual screen as well.
TEST(CaptureFails, WithoutADisplayTheRunFailsAndTheNextCanStart) {
  std::string display = base::envOr("DISPLAY");
  base::unsetEnv("DISPLAY");
  base::unsetEnv("TESSARY_CAPTURE_AUTO");
  // Empties the log, so that the line found below comes from this run.
  LogCapture::get().take();
  auto got = CaptureScreen("");
  ASSERT_FALSE(got);
  const std::string& said = got.error().message();
  EXPECT_TRUE(base::startsWith(said, "the screen capture did not run: exit status 1 ")) << said;
  EXPECT_NE(said.find("cannot open the X display"), std::string::npos) << said;
  EXPECT_TRUE(LogCapture::get().contains("capture: " + said));
  // The token is free again: the next one runs (and fails the same way).
  auto again = CaptureScreen("");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message(), "a screen capture is already open");

  // A script that runs past its limit is stopped and reported.
  TempDir dir;
  std::string slow = dir.file("python");
  // The word starting comes back at the end of the error message, which shows that output written
  // before the stop is kept. exec puts sleep in the shell's own process, so no child is left to
  // outlive it.
  tessary::testing::writeAll(slow, "#!/bin/sh\necho starting\nexec sleep 30\n");
  std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
  CaptureOptions o;
  o.python = slow;
  o.limit = 200ms;
  auto late = CaptureScreen("", o);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the screen capture did not run: it ran out of time starting");
  if (!display.empty()) base::setEnv("DISPLAY", display);
}

}  // namespace
}  // namespace tessary::shell
