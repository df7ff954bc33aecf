// The one clock. Tests may set it so timers and "ago" texts are testable.
#pragma once

#include <cstdint>
#include <functional>

namespace tessary::core {

// Milliseconds since the Unix epoch.
int64_t nowMs();
// Replaces the clock; an empty function restores the system clock. Set it
// before threads that read it start.
void setClockForTest(std::function<int64_t()> clock);

}  // namespace tessary::core
