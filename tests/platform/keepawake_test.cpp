#include "platform/keepawake.h"

#include <gtest/gtest.h>

#include "fakes/dbus_bus.h"
#include "test_support.h"

namespace tessary::platform::keepawake {
namespace {

using namespace std::chrono_literals;
using testing::FakeLogind;
using testing::PrivateBus;
using testing::TempDir;

constexpr const char* kReason = kRunning;

// The stand-in's next line, or "" when it has nothing to say for a while.
std::string nextLine(FakeLogind& logind, std::chrono::milliseconds wait = 5s) {
  return logind.lines().next(wait).value_or("");
}

struct SystemBus {
  explicit SystemBus(const std::string& address) { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }
  ~SystemBus() {
    // The lock belongs to the whole process, so it is dropped here to keep it out of the next
    // scope.
    Release();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
};

TEST(KeepAwake, HoldsOneLogindLockUntilReleased) {
  TempDir dir;
  FakeLogind logind(dir);
  ASSERT_TRUE(logind.start().has_value());
  SystemBus bus(logind.address());

  ASSERT_EQ(Hold(kReason), "");
  EXPECT_EQ(nextLine(logind), "inhibit sleep:idle\tVellumark Tessary\tVellumark Tessary is running\tblock");
  EXPECT_TRUE(Active());

  // Held already: no second lock, the first reason stays.
  ASSERT_EQ(Hold("another reason"), "");
  EXPECT_TRUE(Active());
  // Silence costs the full wait, hence 300 ms instead of 5 s.
  EXPECT_EQ(nextLine(logind, 300ms), "");

  Release();
  EXPECT_FALSE(Active());
  EXPECT_EQ(nextLine(logind), "released 1");
  Release();  // nothing held: nothing happens
  EXPECT_FALSE(Active());

  // Twice held, once released: nothing is held.
  ASSERT_EQ(Hold(kReason), "");
  ASSERT_EQ(Hold(kReason), "");
  Release();
  EXPECT_FALSE(Active());
  EXPECT_EQ(nextLine(logind), "inhibit sleep:idle\tVellumark Tessary\tVellumark Tessary is running\tblock");
  // Number 2, although Hold succeeded four times: the repeated calls took no lock.
  EXPECT_EQ(nextLine(logind), "released 2");
}

TEST(KeepAwake, AFailedHoldHoldsNothingAndIsTriedAgain) {
  TempDir dir;
  {
    SystemBus none("unix:path=" + dir.file("no-bus"));
    // Nothing made this socket file, so connecting fails before logind is asked.
    EXPECT_EQ(Hold(kReason), "system bus: No such file or directory");
    EXPECT_FALSE(Active());
  }
  PrivateBus empty(dir);
  ASSERT_TRUE(empty.start().has_value());
  {
    // This bus answers but has no logind on it, which gives the other error prefix.
    SystemBus noLogind(empty.address());
    std::string why = Hold(kReason);
    EXPECT_TRUE(why.starts_with("logind: ")) << why;
    EXPECT_FALSE(Active());
  }
  FakeLogind logind(dir);
  ASSERT_TRUE(logind.start().has_value());
  SystemBus bus(logind.address());
  ASSERT_EQ(Hold(kReason), "");
  EXPECT_TRUE(Active());
  EXPECT_TRUE(logind.lines().waitFor("inhibit sleep:idle", 5s));
}

}  // namespace
}  // namespace tessary::platform::keepawake
