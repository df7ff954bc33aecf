// The one process-wide request that keeps the computer from falling asleep
// while the service runs (the display may still turn off). On Linux it is a
// logind inhibitor lock: logind hands back a descriptor and keeps the lock
// until every copy of it is closed. Hold, Release and Active are safe from
// any thread.
#pragma once

#include <string>

namespace tessary::platform::keepawake {

// The reason every caller gives while the service runs.
inline constexpr const char* kRunning = "Vellumark Tessary is running";

// Takes the request unless it is in force already (then the first reason
// stays). Empty on success, else why; on failure nothing is held and the
// next Hold tries again.
[[nodiscard]] std::string Hold(const std::string& reason);
// Gives the request back; nothing when none is in force.
void Release();
bool Active();

}  // namespace tessary::platform::keepawake
