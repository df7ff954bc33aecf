// KeptAnswers: a make sent again waits for the first and gets its answer; a
// make that ends without an answer leaves the next one of its ask to make it;
// makes of other asks do not wait for each other.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/kept_makes.h"

namespace tessary::base {
namespace {

// A gate that the test opens, and that tells when a make waits at it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool open = false;
  void pass() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool awaited(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(KeptAnswers, ARepeatWaitsForTheFirstAndOtherAsksDoNot) {
  KeptAnswers<std::string> kept;
  Gate gate;
  std::atomic<int> made{0};
  std::string answers[3];
  std::vector<std::thread> sends;
  sends.emplace_back([&] {
    answers[0] = kept.once("a", [&] {
      ++made;
      gate.pass();
      return std::string("first");
    });
  });
  ASSERT_TRUE(gate.awaited(1));
  sends.emplace_back([&] { answers[1] = kept.once("a", [&] { ++made; return std::string("second"); }); });
  // Another ask is made while the first still waits at the gate.
  EXPECT_EQ(kept.once("b", [&] { return std::string("other"); }), "other");
  gate.release();
  for (auto& t : sends) t.join();
  EXPECT_EQ(answers[0], "first");
  EXPECT_EQ(answers[1], "first");
  EXPECT_EQ(kept.once("a", [&] { ++made; return std::string("later"); }), "first");
  EXPECT_EQ(made.load(), 1);
  // No key: made every time.
  EXPECT_EQ(kept.once("", [] { return std::string("x"); }), "x");
  EXPECT_EQ(kept.once("", [] { return std::string("y"); }), "y");
}

TEST(KeptAnswers, AMakeEndedWithoutAnAnswerIsMadeByTheNext) {
  KeptAnswers<int> kept;
  EXPECT_THROW(kept.once("a", []() -> int { throw std::runtime_error("cut"); }), std::runtime_error);
  EXPECT_EQ(kept.once("a", [] { return 2; }), 2);
  EXPECT_EQ(kept.once("a", [] { return 3; }), 2);
}

TEST(KeptAnswers, OnlyTheNewestAreKept) {
  KeptAnswers<int> kept(2);
  for (int i = 0; i < 3; ++i) (void)kept.once("k" + std::to_string(i), [i] { return i; });
  EXPECT_EQ(kept.once("k0", [] { return 10; }), 10);
  EXPECT_EQ(kept.once("k2", [] { return 12; }), 2);
}

}  // namespace
}  // namespace tessary::base
