// Looking again at a space's deployments: each deployment of the space's
// apps is probed at most once a minute (every one when forced), six at a
// time, and its status stored on its record. The lookedAt table lives in
// memory for the program's life, under its own lock, which is taken before
// computer.json's. Any thread; several looks may run at once.
#pragma once

#include <functional>
#include <string>

#include "hub/core/targets.h"
#include "hub/services/deployments.h"

namespace tessary::services {

inline constexpr int kLooksAtOnce = 6;
inline constexpr int64_t kLookAgainMs = 60'000;

// Returns when every look has ended; at once when the space cannot be read.
// A look that ends after the cancellation's time-out stores nothing.
void lookSpace(apphost::Desk& desk, const core::Cancel& cancel, const std::string& spaceID, bool force);

namespace detail {
using Probe = std::function<machines::deployStatus(const core::Cancel&, const deployRecord&)>;
void lookSpaceWith(const core::Cancel& cancel, const std::string& spaceID, bool force, const Probe& probe);
void forgetLooksForTest();
}  // namespace detail

}  // namespace tessary::services
