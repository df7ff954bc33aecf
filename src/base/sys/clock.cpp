/*
 * Reads wall-clock time through a replaceable function and builds interruptible waits on stop
 * tokens. The waits don't consult the replaced clock.
 */
#include "base/sys/clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessary::base {
namespace {
// Never destroyed: detached threads may read the clock while the process exits.
std::function<int64_t()>& testClock() {
  static auto* f = new std::function<int64_t()>;
  return *f;
}
}  // namespace

int64_t nowMs() {
  if (auto& f = testClock()) return f();
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void setClockForTest(std::function<int64_t()> clock) { testClock() = std::move(clock); }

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
