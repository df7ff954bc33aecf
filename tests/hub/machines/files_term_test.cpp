// A terminal opened from the Files tab, for real: on a virtual screen of its
// own (CTest runs this file on a virtual screen of its own) the system's terminal starts a
// shell, xdotool types a command into it as the person would, and the
// command's marker file shows the window ran it.
#include "hub/machines/files_term.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/sys/process.h"
#include "test_support.h"

namespace tessary::machines {
namespace {

using namespace std::chrono_literals;
using tessary::testing::TempDir;

// Waits for `name` to appear in `dir` (written and closed, or moved in).
bool waitForFile(const std::string& dir, const std::string& name, std::chrono::milliseconds limit) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  bool seen = ::inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) >= 0 &&
              std::filesystem::exists(dir + "/" + name);
  auto end = std::chrono::steady_clock::now() + limit;
  while (!seen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    alignas(inotify_event) char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    seen = std::filesystem::exists(dir + "/" + name);
  }
  ::close(fd);
  return seen;
}

base::RunResult run(std::vector<std::string> argv) {
  base::RunOptions o;
  o.spawn.argv = std::move(argv);
  o.spawn.pipeStdin = false;
  o.spawn.stderrTo = base::StderrTo::separate;
  o.timeout = 60s;
  auto r = base::runProcess(o);
  return r ? *r : base::RunResult{};
}

TEST(FilesTerminalTest, theSystemTerminalRunsWhatIsTypedIntoIt) {
  if (base::envOr("TESSARY_TEST_XVFB") != "1" || base::envOr("DISPLAY").empty()) {
    GTEST_SKIP() << "no virtual screen";
  }
  TempDir tmp;
  base::setEnv("HOME", tmp.path());
  ASSERT_TRUE(termLaunch({"sh"}).has_value());
  // No window manager here: focus the terminal by hand, then type through
  // XTEST (xterm ignores keys sent straight to its window).
  std::string typed = "touch '" + tmp.file("marker") + "'; exit";
  // A separate call: after a search, xdotool would send the keys to the
  // found window directly.
  auto r = run({"xdotool", "search", "--sync", "--onlyvisible", "--class", "XTerm", "windowfocus", "--sync"});
  ASSERT_EQ(r.exitCode, 0) << r.errOutput;
  r = run({"xdotool", "type", "--delay", "20", typed});
  ASSERT_EQ(r.exitCode, 0) << r.errOutput;
  ASSERT_EQ(run({"xdotool", "key", "Return"}).exitCode, 0);
  EXPECT_TRUE(waitForFile(tmp.path(), "marker", 60s));
}

}  // namespace
}  // namespace tessary::machines
