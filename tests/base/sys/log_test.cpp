#include "base/sys/log.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/sys/log_peer.h"

namespace tessary::base {
namespace {

// Listeners stay for the life of the process, so each test adds its own and
// looks only at what it logged itself after adding them.
struct Recorder {
  // A listener runs on the thread that logs, which need not be the one reading the lines.
  std::mutex lock;
  std::vector<std::string> lines;

  void add(const std::string& line) {
    std::lock_guard l(lock);
    lines.push_back(line);
  }
  // Gives a copy, so the caller compares without holding the lock.
  std::vector<std::string> all() {
    std::lock_guard l(lock);
    return lines;
  }
  void clear() {
    std::lock_guard l(lock);
    lines.clear();
  }
  // Cuts the stamp: eight characters of "HH:MM:SS" and the blank make 9. An empty message leaves a
  // line of exactly 9, which gives "". A shorter line would make substr throw.
  std::vector<std::string> messages() {
    std::lock_guard l(lock);
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(line.substr(9));
    return out;
  }
};

std::shared_ptr<Recorder> record() {
  auto r = std::make_shared<Recorder>();
  // The listener holds its own share of the recorder, which therefore outlives the test along with
  // the listener.
  OnLog([r](const std::string& line) { r->add(line); });
  return r;
}

std::string localStamp(int64_t ms) {
  // Whole seconds only: 1700000645123 ms becomes 1700000645 s, and the .123 does not show.
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

class TestClock : public ::testing::Test {
 protected:
  // Runs even when an assertion ends a test early. The clock must not stay set, since one of them
  // reads a local variable of its test.
  void TearDown() override { setClockForTest({}); }
};

TEST_F(TestClock, ALineIsTheLocalTimeABlankAndTheMessage) {
  constexpr int64_t t = 1'700'000'645'123;  // 2023-11-14 22:24:05.123 UTC
  setClockForTest([] { return t; });
  auto r = record();

  Logf("build %s: %d files %q", "ab12cd34", 3, "x y");
  EXPECT_EQ(r->all(), std::vector<std::string>{localStamp(t) + " build ab12cd34: 3 files \"x y\""});
  r->clear();

  // In a known zone the stamp is exact: 24-hour, two digits each.
  std::optional<std::string> tz = getEnv("TZ");
  // The C library takes up a changed TZ at tzset, so each change here is followed by one.
  setEnv("TZ", "UTC0");
  ::tzset();
  Logf("in utc");
  // 22 hours before 22:24:05 is 00:24:05, which shows midnight as 00 and the leading zeros.
  setClockForTest([] { return t - 22 * 3'600'000; });
  Logf("morning");
  // An unset TZ is unset again and not left empty. This comes before the check, as the lines are
  // already recorded.
  if (tz) setEnv("TZ", *tz);
  else unsetEnv("TZ");
  ::tzset();
  EXPECT_EQ(r->all(), (std::vector<std::string>{"22:24:05 in utc", "00:24:05 morning"}));
}

TEST_F(TestClock, APeersRepeatedLineIsLoggedOnceAMinuteWithACount) {
  tessary::testing::HandClock now(1'700'000'000'000);
  auto r = record();
  for (int i = 0; i < 5000; ++i) logFromPeer("192.168.1.9", "401 wrong token");
  logFromPeer("192.168.1.7", "401 wrong token");
  logFromPeer("192.168.1.9", "404 unknown route");
  now += 59'000;
  logFromPeer("192.168.1.9", "401 wrong token");
  now += 1'000;
  logFromPeer("192.168.1.9", "401 wrong token");
  logFromPeer("192.168.1.9", "401 wrong token");
  now += 60'000;
  logFromPeer("192.168.1.9", "401 wrong token");
  EXPECT_EQ(r->messages(), (std::vector<std::string>{
                               "401 wrong token",
                               "401 wrong token",
                               "404 unknown route",
                               "401 wrong token (5000 more since the last such line)",
                               "401 wrong token (1 more since the last such line)",
                           }));
}

TEST(Log, TrailingNewlinesGoInnerOnesStay) {
  auto r = record();
  struct Case {
    const char* name;
    const char* message;
    const char* want;
  };
  const Case cases[] = {
      {"two final newlines", "done\n\n", "done"},
      {"inner newline kept", "first\nsecond\n", "first\nsecond"},
      {"inner blank line kept", "a\n\nb", "a\n\nb"},
      {"only newlines", "\n\n", ""},
      {"final blanks are not newlines", "x \n", "x "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r->clear();
    // The message is itself the format, so the cases must hold no percent sign.
    Logf(c.message);
    EXPECT_EQ(r->messages(), std::vector<std::string>{c.want});
  }
}

TEST(Log, ListenersGetEveryLineInTheOrderTheyWereAdded) {
  // Both listeners write to one recorder, so its order shows that a line has reached both before
  // the next one is delivered.
  auto seq = std::make_shared<Recorder>();
  OnLog([seq](const std::string& line) { seq->add("A " + line.substr(9)); });
  OnLog([seq](const std::string& line) { seq->add("B " + line.substr(9)); });
  Logf("one");
  Logf("two");
  EXPECT_EQ(seq->all(), (std::vector<std::string>{"A one", "B one", "A two", "B two"}));
}

TEST(Log, ALineLoggedBeforeAListenerIsNotReplayedToIt) {
  Logf("before");
  auto r = record();
  Logf("after");
  EXPECT_EQ(r->messages(), std::vector<std::string>{"after"});
}

TEST(Log, AListenerMayLogAndAddListeners) {
  // Listeners of earlier runs of this test (--gtest_repeat) are still there:
  // each run marks its own lines.
  static std::atomic<int> runs{0};
  const std::string tag = "reentrant" + std::to_string(runs++);
  struct Seen {
    std::shared_ptr<Recorder> outer = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> late = std::make_shared<Recorder>();
  } seen;
  OnLog([seen, tag](const std::string& line) {
    // The blank after the tag keeps run 1 from taking the lines of run 10.
    if (line.find(tag + " ") == std::string::npos) return;
    seen.outer->add(line);
    // Only the "outer" line goes further. Without this the "inner" line logged below would come
    // back here and log itself without end.
    if (!line.ends_with(tag + " outer")) return;
    auto late = seen.late;
    // Added before "inner" is logged, so the new listener gets that line, although "outer" is
    // still being delivered.
    OnLog([late, tag](const std::string& l) {
      if (l.find(tag + " ") != std::string::npos) late->add(l);
    });
    Logf("%s inner", tag);
  });

  // Run on a thread of its own, so a deadlock fails the test instead of
  // hanging it.
  std::promise<void> finished;
  auto done = finished.get_future();
  std::thread t([&finished, tag] {
    Logf("%s outer", tag);
    Logf("%s after", tag);
    finished.set_value();
  });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Destroying a std::thread that was neither joined nor detached ends the program, and joining
    // a locked one would hang.
    t.detach();
    FAIL() << "Logf inside a listener locked itself out";
  }
  t.join();
  EXPECT_EQ(seen.outer->messages(),
            (std::vector<std::string>{tag + " outer", tag + " inner", tag + " after"}));
  // Added while "outer" was being delivered: it gets only the later lines.
  EXPECT_EQ(seen.late->messages(), (std::vector<std::string>{tag + " inner", tag + " after"}));
}

TEST(Log, ThreadsLogWhileListenersAreAdded) {
  constexpr int kThreads = 4, kLines = 250;
  // A line counts as broken when its text is there but does not start right after the stamp, as
  // when two lines run together.
  struct Counts {
    std::atomic<int> whole{0}, broken{0};
  };
  auto counts = std::make_shared<Counts>();  // the listener outlives the test
  OnLog([counts](const std::string& line) {
    if (line.find("concurrent ") == std::string::npos) return;
    if (line.size() > 9 && line.substr(9).starts_with("concurrent ")) ++counts->whole;
    else ++counts->broken;
  });
  {
    // The block's end joins the threads, so the counts are final when they are checked.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([i] {
        for (int n = 0; n < kLines; ++n) Logf("concurrent %d %d", i, n);
      });
    }
    // Makes the list of listeners grow while the threads are delivering lines to it.
    for (int i = 0; i < 50; ++i) OnLog([](const std::string&) {});
  }
  EXPECT_EQ(counts->whole, kThreads * kLines);
  EXPECT_EQ(counts->broken, 0);
}

}  // namespace
}  // namespace tessary::base
