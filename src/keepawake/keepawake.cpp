/*
 * Guards one process-wide request with a mutex: Hold stores the platform's release function,
 * Release calls and clears it, and Active reads the flag.
 */
#include "keepawake/keepawake.h"

#include <mutex>

namespace tessary::keepawake {
namespace {

struct State {
  std::mutex mu;
  bool held = false;
  ReleaseFn release;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

core::Status Hold(const std::string& reason) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.held) return {};
  // A failure leaves here, before held is set.
  s.release = TRY(hold(reason));
  s.held = true;
  return {};
}

void Release() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.held) return;
  if (s.release) s.release();
  s.release = nullptr;
  s.held = false;
}

bool Active() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.held;
}

}  // namespace tessary::keepawake
