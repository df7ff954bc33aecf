// Service control and logs through a deployment's runner: start, stop or
// restart its services, the tail of one service's log, the one-line summary
// of the services for the AI, and the bridge op "services" through which an
// app's own page sees and runs the services of its own deployments. No
// state of its own; any thread, any number at once (the saves go through
// the store's one lock).
#pragma once

#include <string>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/bridge.h"
#include "hub/core/targets.h"
#include "hub/services/deployments.h"

namespace tessary::services {

// How many lines a log read gives when the count asked for is not 1 to
// 2000.
inline constexpr int64_t kLogLines = 200;
inline constexpr int64_t kMaxLogLines = 2000;

// Whether a name may reach a runner command or a log file name.
bool isServiceName(const std::string& name);

// "start", "stop" or "restart" of one service (every one when `name` is
// empty). The runner's output; on failure also the error with the output's
// last lines. `key`: the page's own for one press. A restart sent again
// with it (its answer lost, or while it runs) is given what the first
// restart did instead of restarting again; a failed one may be tried
// again. A start or stop finds the service as it leaves it, so it is run
// again; an empty key keys nothing.
[[nodiscard]] core::ShResult controlService(apphost::Desk& desk, const core::Cancel& cancel,
                                            const std::string& name, const std::string& action,
                                            const deployRecord& record, const std::string& key = "");

// The last `lines` lines of logs/<name>.log, secret-looking values masked.
[[nodiscard]] base::Result<std::string> serviceLog(apphost::Desk& desk, const core::Cancel& cancel,
                                                   const std::string& name, int64_t lines,
                                                   const deployRecord& record);

// "; services: web (python app.py) [ok];" for the AI; empty without services.
std::string servicesText(const deployRecord& record);

// The stored record with a new look, set under the store's lock on the
// record as it is then; the given record with it when that save fails.
deployRecord storeStatus(const deployRecord& record, const machines::deployStatus& status);
// Sets `status` on a stored record unless it holds a look begun later: looks
// run side by side, and one begun before a start may end after the start's.
void keepNewerLook(deployRecord& stored, machines::deployStatus status);

// The bridge op "services" of `app`: list, status, log, control, settings
// and set_settings on the app's own deployments that list services.
// `key` as for controlService.
[[nodiscard]] base::Result<base::json> appServices(apphost::Desk& desk, const apphost::BridgeContext& ctx,
                                                   const apphost::App& app, const std::string& op,
                                                   const std::string& name, const base::json& values,
                                                   const std::string& action, const std::string& key = "");

// What a bridge op's context bounds a machine run to.
core::Cancel cancelOf(const apphost::BridgeContext& ctx);

}  // namespace tessary::services
