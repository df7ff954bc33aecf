#include "base/sys/clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tessary::base {
namespace {
// A clock a test sets is swapped in whole while other threads may be reading
// it: each reader takes its own reference, so a clock replaced or cleared
// mid-call stays alive until that call returns. `set` spares the system
// clock's readers the shared reference. Never destroyed: detached threads may
// read the clock while the process exits.
struct TestClock {
  std::atomic<bool> set{false};
  std::atomic<std::shared_ptr<const std::function<int64_t()>>> clock;
};
TestClock& testClock() {
  static auto* c = new TestClock;
  return *c;
}
}  // namespace

int64_t nowMs() {
  auto& t = testClock();
  if (t.set.load(std::memory_order_acquire)) {
    if (auto f = t.clock.load()) return (*f)();
  }
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void setClockForTest(std::function<int64_t()> clock) {
  auto& t = testClock();
  std::shared_ptr<const std::function<int64_t()>> next;
  if (clock) next = std::make_shared<const std::function<int64_t()>>(std::move(clock));
  t.set.store(next != nullptr, std::memory_order_release);
  t.clock.store(std::move(next));
}

bool waitFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false, so a spurious wake goes back to waiting.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

LimitedStop::LimitedStop(std::stop_token outer, std::chrono::milliseconds limit)
    : forward_(outer, Forward{&source_}), timer_([this, limit](std::stop_token own) {
        // Destroying the timer stops `own`, so the wait returns false and the source isn't fired.
        if (waitFor(own, limit)) source_.request_stop();
      }) {}

}  // namespace tessary::base
