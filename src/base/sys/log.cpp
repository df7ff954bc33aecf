#include "base/sys/log.h"
#include "base/sys/log_peer.h"

#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "base/sys/clock.h"

namespace tessary::base {
namespace {
// Never destroyed: a thread still at work while the process exits may log.
std::mutex& listenersLock() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<LogListener>& listeners() {
  static auto* l = new std::vector<LogListener>;
  return *l;
}
constexpr int64_t kRepeatWindowMs = 60 * 1000;
// Past this many remembered lines the ones older than the window are dropped.
constexpr size_t kRepeatMemory = 4096;

struct Repeat {
  int64_t loggedAt = 0;
  int64_t leftOut = 0;
};
}  // namespace

void logFromPeer(std::string_view peer, std::string_view message) {
  static auto& mu = *new std::mutex;
  static auto& seen = *new std::map<std::string, Repeat>;
  std::string key(peer);
  key.push_back('\0');
  key.append(message);
  int64_t now = nowMs();
  int64_t leftOut = 0;
  {
    std::lock_guard lock(mu);
    if (seen.size() >= kRepeatMemory) {
      std::erase_if(seen, [&](const auto& e) { return now - e.second.loggedAt >= kRepeatWindowMs; });
    }
    auto it = seen.find(key);
    if (it != seen.end() && now - it->second.loggedAt < kRepeatWindowMs) {
      ++it->second.leftOut;
      return;
    }
    if (it != seen.end()) leftOut = it->second.leftOut;
    // A peer that fills the memory within the window is not remembered: its
    // lines are logged as they come rather than pushing others out.
    if (it == seen.end() && seen.size() >= kRepeatMemory) {
      logLine(message);
      return;
    }
    seen[key] = Repeat{now, 0};
  }
  if (leftOut > 0) {
    logLine(std::string(message) + " (" + std::to_string(leftOut) +
            " more since the last such line)");
  } else {
    logLine(message);
  }
}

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
  std::vector<LogListener> copy;
  {
    std::lock_guard lock(listenersLock());
    copy = listeners();
  }
  for (const auto& l : copy) l(line);
}

}  // namespace tessary::base
