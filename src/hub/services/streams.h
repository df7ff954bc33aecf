// Streams: rows of JSON that a deployment's service writes on its machine,
// one file a UTC day under streams/<name>/, read here over the deployment's
// target. The newest 2000 rows of each stream are kept in memory for 1.5 s,
// so a page that polls costs at most one small run per 1.5 s a stream. One
// process-wide lock guards the table of caches (held only to find or make
// one); each cache's own lock is held across its read, machine run
// included. Caches live as long as the program.
#pragma once

#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/bridge.h"
#include "hub/core/targets.h"
#include "hub/services/deployments.h"

namespace tessary::services {

inline constexpr size_t kCachedRows = 2000;
inline constexpr int64_t kStreamFreshMs = 1500;
inline constexpr int64_t kDefaultRows = 500;
inline constexpr int64_t kMaxRows = 5000;

// ^[a-z0-9][a-z0-9._-]{0,63}$
bool isStreamName(const std::string& name);

struct StreamRows {
  std::vector<std::string> rows;  // each as the machine holds it
  std::vector<double> ts;         // the time of each row
};

// One run on the machine: the last `n` rows newer than `since` (Unix
// seconds; 0 reads the last two day files).
[[nodiscard]] base::Result<StreamRows> fetchStream(const core::Cancel& cancel, const std::string& name, int64_t n,
                                                   double since, const deployRecord& record);
// The cached read of at most `limit` rows newer than `since`.
[[nodiscard]] base::Result<std::vector<std::string>> readStream(const core::Cancel& cancel, const std::string& name,
                                                                int64_t limit, double since,
                                                                const deployRecord& record);
// The app's first deployment that lists a service.
[[nodiscard]] base::Result<deployRecord> producerDeployment(const std::string& appID);

// The bridge op "stream": "read" (or no op) and "list", of the app's own
// streams or, through the read gate, another app's.
[[nodiscard]] base::Result<base::json> appStream(apphost::Desk& desk, const apphost::BridgeContext& ctx,
                                                 const apphost::App& app, const std::string& op,
                                                 const std::string& otherApp, int64_t limit, double since,
                                                 const std::string& name);

}  // namespace tessary::services
