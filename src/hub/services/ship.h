// Shipping a deployment: the deploy itself (look, refuse to replace files
// changed on the machine without the person's yes, keep what it replaces,
// unpack, set up the services, record history and sums) and adoption of the
// files already there. Both wait for the deployment's turn (DeployTurn) and
// change only their own fields of the stored record, under computer.json's
// lock. Any thread; the cancellation bounds every shell run.
#pragma once

#include <cstddef>
#include <string>

#include "base/sys/result.h"
#include "hub/core/targets.h"
#include "hub/services/deployments.h"
#include "hub/services/history.h"

namespace tessary::services {

// The text of the one error a deploy over changed files wraps; its message
// always begins with it.
inline constexpr std::string_view kNeedsYes = "needs the person's yes";
base::Error errNeedsYes();
// Whether the error is, or wraps, errNeedsYes.
bool needsYes(const base::Error& error);

// The compressed archive one deploy may copy, in bytes.
inline constexpr size_t kMaxArchive = 50u << 20;
[[nodiscard]] base::Status archiveFits(size_t bytes);

// "20260317-140705.123", UTC.
std::string deployStamp(int64_t ms);

// `force`: the person said yes to replacing files changed there. The record
// must be stored: once the deploy has its turn it works on the stored one.
// The outcome's status is the look the deploy made (empty when it failed
// before looking); callers store it and note the result.
DeployOutcome deployAs(apphost::Desk& desk, const core::Cancel& cancel, bool force, const std::string& by,
                       const deployRecord& record);

// Takes the files on the machine as deployed, sending nothing; gives the
// stored record.
[[nodiscard]] base::Result<deployRecord> adopt(apphost::Desk& desk, const core::Cancel& cancel,
                                               const deployRecord& record);

}  // namespace tessary::services
