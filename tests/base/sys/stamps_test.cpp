// The time a new kept thing is named by (the stamps themselves are read
// back in builder's Stamps.ReadBack).
#include "base/sys/stamps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sys/clock.h"
#include "test_support.h"

namespace tessary::base {
namespace {

// Now's time, unless a kept name (a stamp at its start, whatever follows)
// is at or after it: then just after the newest of them.
TEST(Stamps, AKeptThingIsNamedAfterTheNewestKept) {
  testing::HandClock clock(testing::kNow);
  const int64_t now = testing::kNow;
  struct Case {
    const char* what;
    std::vector<std::string> names;
    int64_t want;
  } cases[] = {
      {"nothing kept", {}, now},
      {"all older", {stampOf(now - 5), stampOf(now - 1) + ".json"}, now},
      {"one at now", {stampOf(now)}, now + 1},
      {"the clock went back", {stampOf(now + 3'600'000) + ".json", stampOf(now + 7) + "-before-removing-a.json"},
       now + 3'600'001},
      {"names that are no stamps", {"deleted-" + stampOf(now + 9), "build-chats", ".keeping-ab12", "x"}, now},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(keptStampTime(c.names), c.want);
  }
}

}  // namespace
}  // namespace tessary::base
