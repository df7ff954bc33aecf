#include "hub/builder/log_ring.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "base/sys/log.h"
#include "base/text/encoding.h"
#include "hub/core/shell_api.h"

namespace tessary::builder {
namespace {

struct Ring {
  std::mutex mu;
  std::vector<std::string> lines;
  int64_t seq = 0;
  // Made once per process: a page that sees it change reads from 0, as the
  // new run counts its lines anew.
  const std::string id = base::randURL(12);
};

// Never destroyed, as the log's listeners: a line may come while the
// process exits.
Ring& ring() {
  static auto* r = new Ring;
  return *r;
}

void add(const std::string& line) {
  auto& r = ring();
  std::lock_guard lock(r.mu);
  r.lines.push_back(line);
  ++r.seq;
  if (r.lines.size() > kRingMax) {
    // A fresh list of the newest lines, so a cut comes once every kRingKeep.
    std::vector<std::string> kept(r.lines.end() - kRingKeep, r.lines.end());
    r.lines.swap(kept);
  }
}

}  // namespace

void startLogRing() {
  static std::once_flag once;
  std::call_once(once, [] { base::OnLog(add); });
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

std::vector<std::string> logTail(size_t n) {
  auto& r = ring();
  std::lock_guard lock(r.mu);
  n = std::min(n, r.lines.size());
  return {r.lines.end() - static_cast<std::ptrdiff_t>(n), r.lines.end()};
}

base::ordered_json logsAfter(int64_t seq) {
  auto& r = ring();
  std::lock_guard lock(r.mu);
  int64_t want = seq <= 0 ? static_cast<int64_t>(r.lines.size()) : std::max<int64_t>(r.seq - seq, 0);
  size_t n = std::min(static_cast<size_t>(want), r.lines.size());
  base::ordered_json out = base::ordered_json::object();
  out["seq"] = r.seq;
  out["ring"] = r.id;
  out["lines"] = base::ordered_json(std::vector<std::string>(r.lines.end() - static_cast<std::ptrdiff_t>(n), r.lines.end()));
  return out;
}

void registerLogShellFns() {
  core::registerShellFn("Logs", [](const base::json&, const base::Request&, core::Runner&) -> base::Result<base::ordered_json> {
    return base::ordered_json(logTail(kRingKeep));
  });
  core::registerShellFn("LogsAfter", [](const base::json& arg, const base::Request&, core::Runner&) -> base::Result<base::ordered_json> {
    // Anything but a number asks from the start; a number past the range
    // of a count asks for nothing.
    int64_t seq = 0;
    if (arg.is_number_unsigned()) {
      seq = static_cast<int64_t>(std::min<uint64_t>(arg.get<uint64_t>(), INT64_MAX));
    } else if (arg.is_number_integer()) {
      seq = arg.get<int64_t>();
    } else if (arg.is_number_float()) {
      double d = arg.get<double>();
      seq = d >= 9.2e18 ? INT64_MAX : d <= 0 ? 0 : static_cast<int64_t>(d);
    }
    return logsAfter(seq);
  });
}

namespace detail {
size_t ringSize() {
  auto& r = ring();
  std::lock_guard lock(r.mu);
  return r.lines.size();
}
}  // namespace detail

}  // namespace tessary::builder
