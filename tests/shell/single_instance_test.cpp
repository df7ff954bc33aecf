/*
 * Checks that the first claim on an id keeps it and is handed the arguments of later claims, and
 * that the id is free again once its lock goes.
 */
#include "platform/single_instance.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace tessary::platform {
namespace {

TEST(SingleInstance, ALaterLaunchHandsItsArgumentsToTheFirst) {
  // The process id keeps test runs at the same time apart.
  const std::string id = "com.vellumark.hub.window.test" + std::to_string(::getpid());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> launches;
  auto first = claimInstance(id, {}, [&](const std::vector<std::string>& args) {
    std::lock_guard lock(mu);
    launches.push_back(args);
    cv.notify_all();
  });
  ASSERT_TRUE(first.lock) << first.error;
  EXPECT_FALSE(first.passed);

  auto second = claimInstance(id, {"--after-update", "", "a b"}, {});
  EXPECT_FALSE(second.lock);
  EXPECT_TRUE(second.passed) << second.error;
  auto third = claimInstance(id, {}, {});
  EXPECT_TRUE(third.passed);
  {
    // The callback may run on another thread after passed is already true, so wait for both
    // launches.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return launches.size() == 2; }));
    // An empty argument and one with a blank must arrive as they were sent.
    EXPECT_EQ(launches[0], (std::vector<std::string>{"--after-update", "", "a b"}));
    EXPECT_TRUE(launches[1].empty());
  }

  // Another id is its own; once the first ends, the id is free again.
  auto other = claimInstance(id + ".1234abcd", {}, {});
  EXPECT_TRUE(other.lock);
  first.lock.reset();
  auto again = claimInstance(id, {}, {});
  EXPECT_TRUE(again.lock) << again.error;
}

}  // namespace
}  // namespace tessary::platform
