// A stop that fires with the caller's or after its limit.
#include "base/sys/clock.h"

#include <gtest/gtest.h>

namespace tessary::base {
namespace {

using namespace std::chrono_literals;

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
