// The clock tests set while other threads read it, and a stop that fires
// with the caller's or after its limit.
#include "base/sys/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tessary::base {
namespace {

using namespace std::chrono_literals;

TEST(Clock, SetAndClearedWhileOtherThreadsReadIt) {
  // Background loops read the clock while a test moves or clears it: every
  // read is the system's time or one a test clock gave, never a call into a
  // clock half replaced or already gone.
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        int64_t t = nowMs();
        if (t != 7 && t != 8 && t < 1'600'000'000'000) bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    // Held on the heap, so a clock freed under a reader reads freed memory.
    std::string seven(64, '7');
    setClockForTest([seven] { return int64_t(seven.size() == 64 ? 7 : -1); });
    setClockForTest([eight = std::string(64, '8')] { return int64_t(eight[0] == '8' ? 8 : -1); });
    setClockForTest(nullptr);
  }
  done = true;
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(nowMs(), 1'600'000'000'000);
}

TEST(LimitedStop, FiresAtTheLimitOrWithTheOuterStop) {
  std::stop_source outer;
  {
    LimitedStop s(outer.get_token(), 20ms);
    EXPECT_FALSE(s.token().stop_requested());
    // Stopped by its limit, not the outer stop.
    EXPECT_FALSE(waitFor(s.token(), 10s));
    EXPECT_FALSE(outer.stop_requested());
  }
  {
    LimitedStop s(outer.get_token(), 1h);
    outer.request_stop();
    EXPECT_TRUE(s.token().stop_requested());
  }
  // An outer stop that fired already: stopped from the start; and an
  // object ended early takes its timer with it.
  LimitedStop fired(outer.get_token(), 1h);
  EXPECT_TRUE(fired.token().stop_requested());
  LimitedStop early(std::stop_token{}, 1h);
}

}  // namespace
}  // namespace tessary::base
