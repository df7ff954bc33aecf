#include "hub/builder/log_ring.h"

#include <mutex>

#include "hub/core/log.h"

namespace tessary::builder {
namespace {

struct Ring {
  std::mutex mu;
  std::vector<std::string> lines;
};

Ring& ring() {
  static Ring r;
  return r;
}

void add(const std::string& line) {
  auto& r = ring();
  std::lock_guard lock(r.mu);
  r.lines.push_back(line);
  if (r.lines.size() > kRingMax) {
    // A fresh list of the newest lines, so a cut comes once every kRingKeep.
    std::vector<std::string> kept(r.lines.end() - kRingKeep, r.lines.end());
    r.lines.swap(kept);
  }
}

}  // namespace

void startLogRing() {
  static std::once_flag once;
  std::call_once(once, [] { core::OnLog(add); });
}

std::vector<std::string> appLog(std::string_view appID) {
  // " notes/" finds the page console and Python lines (after the time and a
  // blank); "desk: notes " the desk's own lines about the app.
  std::string own = " " + std::string(appID) + "/";
  std::string desk = "desk: " + std::string(appID) + " ";
  std::vector<std::string> out;
  auto& r = ring();
  std::lock_guard lock(r.mu);
  for (const auto& line : r.lines) {
    if (line.find(own) != std::string::npos || line.find(desk) != std::string::npos) {
      out.push_back(line);
    }
  }
  if (out.size() > kAppLogLines) out.erase(out.begin(), out.end() - kAppLogLines);
  return out;
}

namespace detail {
size_t ringSize() {
  auto& r = ring();
  std::lock_guard lock(r.mu);
  return r.lines.size();
}
}  // namespace detail

}  // namespace tessary::builder
