/*
 * Gives the time in whole milliseconds from the system clock, unless a replacement function is set
 * in one unlocked static that each reading checks first.
 */
#include "hub/core/clock.h"

#include <chrono>

namespace tessary::core {
namespace {
std::function<int64_t()>& testClock() {
  static std::function<int64_t()> f;
  return f;
}
}  // namespace

int64_t nowMs() {
  if (auto& f = testClock()) return f();
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void setClockForTest(std::function<int64_t()> clock) { testClock() = std::move(clock); }

}  // namespace tessary::core
