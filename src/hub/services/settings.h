// A deployment's settings and its alert switch: saved in its record and,
// once it has been deployed, written to its machine first (config.json,
// .tessary/alerts), so a machine that did not take a change leaves the
// record as it was. Each save changes only its own field of the stored
// record under computer.json's lock, so a settings save and an alerts save
// made at once both stay. Each save waits for the deployment's turn
// (DeployTurn), as deploys and undos do, since they lay these files too.
// Any thread; never called with that turn held.
#pragma once

#include <map>
#include <string>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/targets.h"
#include "hub/services/deployments.h"

namespace tessary::services {

// The alert limit's bounds, in seconds.
inline constexpr int64_t kMinStale = 10;
inline constexpr int64_t kMaxStale = 86'400;

// Each declared setting's stored value, else its default when it has one.
base::json currentValues(const deployRecord& record);

// Checks and stores the given values (null removes one); gives the stored
// record.
[[nodiscard]] base::Result<deployRecord> setValues(apphost::Desk& desk, const core::Cancel& cancel,
                                                   const std::map<std::string, base::json>& values,
                                                   const deployRecord& record);

// Alerts off or on, and the heartbeat limit (0 keeps the current one);
// gives the stored record.
[[nodiscard]] base::Result<deployRecord> setAlerts(apphost::Desk& desk, const core::Cancel& cancel, bool off,
                                                   int64_t stale, const deployRecord& record);

}  // namespace tessary::services
