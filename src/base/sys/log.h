// The one log call. A line is the local time (hh:mm:ss), a blank and the
// message; it goes to every listener, in the order they were added, on the
// calling thread. Listeners are never removed. Any thread may log.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/text/format.h"

namespace tessary::base {

using LogListener = std::function<void(const std::string& line)>;

void OnLog(LogListener listener);
// Formats nothing: `message` is taken as it is.
void logLine(std::string_view message);

template <typename... Args>
void Logf(std::string_view fmt, const Args&... args) {
  logLine(format(fmt, args...));
}

}  // namespace tessary::base
