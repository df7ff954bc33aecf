// The one process-wide request that keeps the computer from falling asleep
// while the service runs (the display may still turn off). Hold, Release and
// Active are safe from any thread.
#pragma once

#include <functional>
#include <string>

#include "hub/core/result.h"

namespace tessary::keepawake {

// The reason every caller gives while the service runs.
inline constexpr const char* kRunning = "Vellumark Tessary is running";

// Takes the request unless it is in force already (then the first reason
// stays). On failure nothing is held and the next Hold tries again.
[[nodiscard]] core::Status Hold(const std::string& reason);
// Gives the request back; nothing when none is in force.
void Release();
bool Active();

// The platform's request, given back by calling the function (once, from any
// thread).
using ReleaseFn = std::function<void()>;
[[nodiscard]] core::Result<ReleaseFn> hold(const std::string& reason);

}  // namespace tessary::keepawake
