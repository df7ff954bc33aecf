// The one clock. Tests may set it so timers and "ago" texts are testable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

namespace tessary::core {

// Milliseconds since the Unix epoch.
int64_t nowMs();
// Replaces the clock; an empty function restores the system clock. Set it
// before threads that read it start.
void setClockForTest(std::function<int64_t()> clock);

// Waits `d`, or less when `stop` fires: false once stopped. The background
// loops wait through a `Waiter`, so a test can run them on its own time.
bool waitFor(std::stop_token stop, std::chrono::milliseconds d);
using Waiter = std::function<bool(std::stop_token, std::chrono::milliseconds)>;

}  // namespace tessary::core
