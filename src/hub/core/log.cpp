/*
 * Stamps a message with the local time of day and hands the finished line to the listeners
 * registered so far. It writes nowhere itself, so a line logged before the first OnLog reaches
 * nobody.
 */
#include "hub/core/log.h"

#include <ctime>
#include <mutex>
#include <vector>

#include "hub/core/clock.h"

namespace tessary::core {
namespace {
std::mutex& listenersLock() {
  static std::mutex m;
  return m;
}
std::vector<LogListener>& listeners() {
  static std::vector<LogListener> l;
  return l;
}
}  // namespace

void OnLog(LogListener listener) {
  std::lock_guard lock(listenersLock());
  listeners().push_back(std::move(listener));
}

void logLine(std::string_view message) {
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::time_t t = static_cast<std::time_t>(nowMs() / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(message);
  // Listeners are called on a copy with the lock released, so one may itself log or register
  // another without deadlocking.
  std::vector<LogListener> copy;
  {
    std::lock_guard lock(listenersLock());
    copy = listeners();
  }
  for (const auto& l : copy) l(line);
}

}  // namespace tessary::core
