// The hub's side of the service runner: the runner files packed for one
// deployment, shipped into its folder, reloaded there, and the crontab
// lines that bring the services back after a restart and watch them. Any
// thread may call; installServices edits the machine's crontab through the
// one per-machine crontab lock (machines::cronEdit).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/sys/pack.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/targets.h"
#include "hub/services/deployments.h"

namespace tessary::services {

// Files that later parts add to the pack: the machine tunnel's files for its
// own deployment, a website's server files. Empty: none.
struct RunnerPackHooks {
  std::function<std::vector<base::PackEntry>(const deployRecord&)> publicFiles, siteFiles;
};
void setRunnerPackHooks(RunnerPackHooks hooks);

// "# tessary-svc:<id>"
std::string cronTag(const std::string& id);
// The settings file: each setting's stored value, else its default; sorted
// keys, two-blank indentation and a final line feed.
std::string configJSON(const deployRecord& record);
// "on" or "off", a tab, the stale limit and a line feed.
std::string alertLine(const deployRecord& record);

// .tessary/runner, .tessary/id, .tessary/port (a port above 0), and for
// Docker the default Dockerfile and its ignore list.
std::vector<base::PackEntry> runnerFiles(const deployRecord& record);
// The gzip tar of every runner file for the record.
[[nodiscard]] base::Result<std::string> svcFiles(const std::string& title, const deployRecord& record);

// Shell steps, run in the deployment folder under "set -e", that unpack the
// gzip tar on standard input beside the folder's files and, only once all
// of it came, move each file into its place: a connection cut on the way
// leaves the last whole install as it was. The unpack first removes the
// staging folders of installs whose shell is gone (killed past its traps).
std::string unpackAside();
std::string moveUnpackedIn();

// Ships and reloads the runner and sets its three crontab lines, or winds it
// down when the record lists no services. Gives a warning (empty when all
// went well) or the error.
[[nodiscard]] base::Result<std::string> installServices(apphost::Desk& desk, const core::Cancel& cancel,
                                                        const deployRecord& record);

// The lines whose trimmed text does not end with `tag`, in order.
std::vector<std::string> withoutTag(std::vector<std::string> lines, const std::string& tag);

}  // namespace tessary::services
