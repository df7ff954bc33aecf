// Deployment records: one app's files in one folder of one machine, with
// what the hub knows about running them there. They live in the
// "deployments" object of computer.json; every read and write here holds
// that file's one lock (machines::computerLock), so never call these with
// it held. Registration is the one way a record is made or described anew;
// other parts change stored records through updateDeployment. Any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "hub/core/targets.h"
#include "hub/machines/computer_file.h"

namespace tessary::apphost {
class Desk;
struct App;
}  // namespace tessary::apphost

namespace tessary::services {

using machines::deployRecord;
using machines::deployResult;

// Every record but the machines' tunnels, by app then id in byte order.
std::vector<deployRecord> listDeployments();
// Tunnels too; "no such deployment" (notFound) when there is none.
[[nodiscard]] base::Result<deployRecord> getDeployment(const std::string& id);
// Stores the record under the id, or removes the id when none is given. A
// computer.json that cannot be read is never written over.
[[nodiscard]] base::Status saveDeployment(const std::string& id, std::optional<deployRecord> record);
// Removes the record when `still` holds for it, under the lock throughout;
// nothing is written when it does not, or there is no such record.
[[nodiscard]] base::Status removeDeploymentIf(const std::string& id,
                                              const std::function<bool(const deployRecord&)>& still);
// The read-change-write of one stored record, under the lock throughout.
[[nodiscard]] base::Status updateDeployment(const std::string& id,
                                            const std::function<base::Status(deployRecord&)>& change);

// "web1 (via gate):~/notes", "this computer:~/notes".
std::string where(const deployRecord& record);
// The local folder whose files are sent: the app's folder, or its `from`.
std::string srcDir(const deployRecord& record, const apphost::App& app);
// One folder: the same machine (via is not compared) and the same dir
// without trailing "/".
bool sameFolder(const deployRecord& a, const deployRecord& b);
// The apps of the other records that name the record's folder, in order.
std::vector<std::string> clashesOf(const std::vector<deployRecord>& records, const deployRecord& record);

// Normalises the record in place; the first rule it breaks is the error.
[[nodiscard]] base::Status checkDeployRecord(deployRecord& record);
// Whether an id may name a deployment: it reaches crontab comments, file
// names and the runner's unit and container names. A letter or digit, then
// letters, digits, ".", "_" and "-", 128 at most.
bool isDeploymentID(std::string_view id);
// slugOf(app), "-" and six hex digits of machine|via|dir.
std::string deployIDFor(const deployRecord& record);

// What a caller left out of a record it registers again, so that the
// stored one stays: a form that has no fields for them.
struct Unsaid {
  bool services = false;
  bool settings = false;
};
// Checks, identifies, merges with the stored record and stores; gives the
// stored record. `by` is "person", "builder", "tessary" or a caller's name.
[[nodiscard]] base::Result<deployRecord> registerDeployment(apphost::Desk& desk, const std::string& by,
                                                            deployRecord record, Unsaid unsaid = {});
// Records an action's outcome as the record's `last`; an unknown id, or a
// save that fails, changes nothing.
void noteResult(const std::string& id, const std::string& op, const base::Status& outcome,
                std::string_view text);

// Where the deployment's scripts run: its machine over ssh (with `via` as
// jump host), or this computer.
std::unique_ptr<core::target> targetOf(const deployRecord& record);
// The folder in double quotes for a script, "~/" written as "$HOME/"; safe
// because checkDeployRecord admits only letters, digits and "._/-".
std::string shellDir(const std::string& dir);
// Any other word of a script: single-quoted.
std::string shellWord(std::string_view word);

}  // namespace tessary::services
