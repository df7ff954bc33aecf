/*
 * Tests that one program holds an id at a time and that later launches reach it. claimInstance
 * ends in one of two ways here: with a lock, when the caller now holds the id, or with passed,
 * when the holder took its arguments. The holder's callback decides which by returning true or
 * false. The last test plays the holder itself over a raw socket, which pins down the name and the
 * bytes both sides exchange.
 */
#include "platform/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

namespace tessary::platform {
namespace {

TEST(SingleInstance, ALaterLaunchHandsItsArgumentsToTheFirst) {
  // The process id keeps test runs at the same time from claiming each other's id.
  const std::string id = "com.vellumark.hub.window.test" + std::to_string(::getpid());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> launches;
  auto first = claimInstance(id, {}, [&](const std::vector<std::string>& args) {
    std::lock_guard lock(mu);
    launches.push_back(args);
    cv.notify_all();
    return true;
  });
  ASSERT_TRUE(first.lock) << first.error;
  EXPECT_FALSE(first.passed);

  // The empty argument and the one with a blank must arrive unchanged, so arguments cannot be
  // joined by blanks on the way.
  auto second = claimInstance(id, {"--after-update", "", "a b"}, {});
  EXPECT_FALSE(second.lock);
  EXPECT_TRUE(second.passed) << second.error;
  auto third = claimInstance(id, {}, {});
  EXPECT_TRUE(third.passed);
  {
    // The callback may run on another thread, so the list is read under the lock and only once
    // both launches are in it.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return launches.size() == 2; }));
    EXPECT_EQ(launches[0], (std::vector<std::string>{"--after-update", "", "a b"}));
    EXPECT_TRUE(launches[1].empty());
  }

  // Another id is its own; once the first ends, the id is free again.
  auto other = claimInstance(id + ".1234abcd", {}, {});
  EXPECT_TRUE(other.lock);
  // Dropping the lock is what frees the id.
  first.lock.reset();
  auto again = claimInstance(id, {}, {});
  EXPECT_TRUE(again.lock) << again.error;
}

// A holder that is ending takes no launch: the launch waits until the id is
// free and then holds it itself, so the program starts again.
TEST(SingleInstance, ALaunchToAHolderThatIsEndingWaitsAndHoldsTheIdOnceItIsFree) {
  const std::string id = "com.vellumark.hub.window.ending" + std::to_string(::getpid());
  std::mutex mu;
  std::condition_variable cv;
  int refused = 0;
  auto first = claimInstance(id, {}, [&](const std::vector<std::string>&) {
    std::lock_guard lock(mu);
    ++refused;
    cv.notify_all();
    // False refuses the launch, which then keeps trying instead of reporting passed.
    return false;
  });
  ASSERT_TRUE(first.lock) << first.error;
  // Runs on its own thread, as the call does not return while the holder refuses.
  auto later = std::async(std::launch::async, [&] { return claimInstance(id, {"again"}, {}); });
  {
    std::unique_lock lock(mu);
    // More than one refusal is fine, since the launch may ask repeatedly.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return refused > 0; }));
  }
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the launch ended, handed to a holder that is ending";
  first.lock.reset();
  ASSERT_EQ(later.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto second = later.get();
  EXPECT_TRUE(second.lock) << second.error;
  EXPECT_FALSE(second.passed);
}

// The holder binds the name, then listens: a launch in between is refused
// by the system, and must neither run beside the holder nor be lost.
TEST(SingleInstance, ALaunchBetweenTheHoldersBindAndListenReachesItOnceItListens) {
  const std::string id = "com.vellumark.hub.window.bound" + std::to_string(::getpid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = "tessary-instance:" + std::to_string(::getuid()) + ":" + id;
  // The first byte stays zero, which on Linux puts the name in the abstract namespace: no file is
  // made, and the name goes away with the socket. The length must then cover exactly the name, as
  // no ending zero marks it.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);

  auto later = std::async(std::launch::async, [&] { return claimInstance(id, {"x"}, {}); });
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "a launch went its own way while the name was held";
  ASSERT_EQ(::listen(fd, 8), 0);
  int c = -1;
  // Up to 400 polls of 50 ms, so about 20 seconds for the launch to try again.
  for (int i = 0; i < 400 && c < 0; i++) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) c = ::accept(fd, nullptr, nullptr);
  }
  ASSERT_GE(c, 0) << "the launch never reached the holder";
  char buf[16];
  ssize_t n = 0, got;
  while ((got = ::read(c, buf + n, sizeof buf - static_cast<size_t>(n))) > 0) n += got;
  // Each argument is followed by a zero byte, so "x" arrives as two bytes; the explicit length
  // keeps that zero in the expected string. The loop above reads until the launch has finished
  // sending.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), std::string("x\0", 2));
  // The answer "1" says that the holder took the arguments, which makes the claim report passed.
  ASSERT_EQ(::send(c, "1", 1, MSG_NOSIGNAL), 1);
  ::close(c);
  auto claim = later.get();
  EXPECT_TRUE(claim.passed) << claim.error;
  EXPECT_FALSE(claim.lock);
  ::close(fd);
}

}  // namespace
}  // namespace tessary::platform
