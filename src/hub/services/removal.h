// Removing a deployment for good (its services and crontab lines taken
// away, a copy of its folder kept on this computer first, the folder
// deleted, the record forgotten), reading the app's own log file, and
// running its own start and stop commands. Each runs on the caller's
// thread and waits for its scripts; the store's lock is held only inside
// its reads and saves. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/sys/result.h"
#include "hub/core/targets.h"
#include "hub/services/deployments.h"

namespace tessary::services {

// <data folder>/servers-removed
std::string removedDir();

// What a removal gives: where the copy of the folder was kept (empty when
// there was no folder, or no copy yet) and the error that stopped it.
struct RemoveOutcome {
  std::string kept;
  base::Status error;
};
RemoveOutcome removeDeployment(apphost::Desk& desk, const core::Cancel& cancel, const deployRecord& record);

// The last `lines` lines of the record's log file, secret-looking values
// masked.
[[nodiscard]] base::Result<std::string> deploymentLog(apphost::Desk& desk, const core::Cancel& cancel,
                                                      int64_t lines, const deployRecord& record);

// The record's own start (true) or stop command in its folder. `key`: the
// page's own for one press; a start sent again with it (its answer lost)
// is given what the first start did, as a record without a pattern that
// names its process cannot tell that it runs. A failed start, a stop and
// an empty key are run each time.
[[nodiscard]] core::ShResult runDeployCommand(apphost::Desk& desk, const core::Cancel& cancel, bool start,
                                              const deployRecord& record, const std::string& key = "");

namespace detail {
// Standard base64 with padding, read as it arrives; white space anywhere
// is passed over. Decoded bytes go to `out` as whole groups come in.
class Base64Stream {
 public:
  // False once the text can no longer be base64.
  bool add(std::string_view text, std::string& out);
  // Whether everything added was whole base64 (no group left open).
  bool whole() const { return !bad_ && n_ == 0; }

 private:
  int vals_[4] = {0, 0, 0, 0};
  int n_ = 0, pad_ = 0;
  bool ended_ = false, bad_ = false;
};
}  // namespace detail

}  // namespace tessary::services
