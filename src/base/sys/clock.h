// The one clock. Tests may set it so timers and "ago" texts are testable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>

namespace tessary::base {

// Milliseconds since the Unix epoch.
int64_t nowMs();
// Replaces the clock; an empty function restores the system clock. Safe
// while other threads read it: a call under way finishes on the clock it
// began with.
void setClockForTest(std::function<int64_t()> clock);

// Waits `d`, or less when `stop` fires: false once stopped. The background
// loops wait through a `Waiter`, so a test can run them on its own time.
bool waitFor(std::stop_token stop, std::chrono::milliseconds d);
using Waiter = std::function<bool(std::stop_token, std::chrono::milliseconds)>;

// A stop that fires with `outer` or once `limit` has passed, whichever comes
// first; the timer ends with the object.
class LimitedStop {
 public:
  LimitedStop(std::stop_token outer, std::chrono::milliseconds limit);
  LimitedStop(const LimitedStop&) = delete;
  LimitedStop& operator=(const LimitedStop&) = delete;
  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Forward {
    std::stop_source* to;
    void operator()() const { to->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Forward> forward_;
  std::jthread timer_;  // last: it ends (and is joined) first
};

}  // namespace tessary::base
