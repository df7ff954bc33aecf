// Deploy history, plan and undo: the history file deploys/<id>.jsonl in the
// data folder (one entry a line, appended and read under one process-wide
// history lock), the shell fragment that keeps the files a deploy replaces
// under .tessary/prev/<stamp>/ on the machine, what a deploy would do, and
// the undo of the newest deploy not yet undone. Any thread may call these;
// none is called with the history lock or computer.json's lock held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/targets.h"
#include "hub/services/deployments.h"

namespace tessary::services {

// How many deploys keep their replaced files on the machine.
inline constexpr int kKeptDeploys = 3;
// How many entries a history read gives at most (the newest).
inline constexpr size_t kHistoryEntries = 200;

struct deployEntry {
  int64_t at = 0;  // milliseconds
  std::string op;  // "deploy" or "rollback"
  std::string by, stamp, of;
  int64_t files = 0;
  std::vector<std::string> changed, added;
  std::map<std::string, std::string> prev_sums;
  bool ok = false;
  std::string error, warning;
};
base::ordered_json entryJSON(const deployEntry& entry, bool withPrevSums = true);
std::optional<deployEntry> entryFromJSON(const base::json& object);

// Appends one line; a file that cannot be opened drops the entry.
void addDeployEntry(const std::string& id, const deployEntry& entry);
// The newest 200 readable entries, oldest first.
std::vector<deployEntry> deployHist(const std::string& id);
// The deploy an undo would take back: the newest good deploy with a stamp
// that no good undo names.
std::optional<deployEntry> undoableDeploy(const std::vector<deployEntry>& history);

// The deploy's one script, with the archive as its input: it unpacks into
// a folder of its own beside the files, keeps each file it replaces in
// .tessary/prev/<stamp> (the names of new ones in its .new), then moves the
// files into place and prints DONE. A failure at any step puts the kept
// files back and leaves no kept folder, so the folder is as it was and the
// three kept deploys stay. `dir` is the folder in shell form.
// One deploy or undo runs in a folder at a time, on the machine too (its
// shell's process id in .tessary/.busy), and each first puts back what a
// deploy killed mid-way had replaced.
std::string shipScript(const std::string& dir, const std::string& stamp, const std::vector<std::string>& files);
// The undo's script for the deploy of `stamp`: the kept files back, the
// files it added removed, then DONE (NOPREV when nothing is kept). Asked
// again after it ended, it says DONE again.
std::string undoScript(const std::string& dir, const std::string& stamp);

// What the machine holds after a deploy's or an undo's run whose answer
// did not come back whole: it ended there whole, it still runs there after
// a wait, or it did not happen (a deploy killed mid-way is put back first).
// Each look has a limit of its own, not the cut run's.
enum class ThereNow { whole, underWay, not_ };
ThereNow settleShip(const deployRecord& record, const std::string& stamp);
ThereNow settleUndo(const deployRecord& record, const std::string& stamp);
// The limit of what is left of a deploy or an undo found whole after a cut.
core::Cancel afterCut();

struct Changes {
  std::vector<std::string> changed, added;  // both sorted
};
Changes changedFiles(const std::map<std::string, std::string>& oldSums,
                     const std::map<std::string, std::string>& newSums);

struct deployPlan {
  std::string where;
  std::vector<std::string> send, new_;  // "new"
  int64_t same = 0;
  std::vector<std::string> overwrite, missing, services;
  std::string runner;
  // The plan in sentences for the person.
  std::string text() const;
};
base::ordered_json planJSON(const deployPlan& plan);
// Looks at the machine and reads every local file; changes nothing.
[[nodiscard]] base::Result<deployPlan> planDeploy(apphost::Desk& desk, const core::Cancel& cancel,
                                                  const deployRecord& record);

// What a deploy or an undo gives: the record as it now stands, the look
// after it, and the error (set also when the files went but the services
// failed).
struct DeployOutcome {
  deployRecord record;
  machines::deployStatus status;
  base::Status error;
  // The undo asked for is no longer the one to undo; nothing was done.
  bool stale = false;
};
// Puts back the files the newest undoable deploy replaced and removes the
// ones it added; waits for the deployment's turn (DeployTurn). `seenAt`,
// when not 0, is the `at` of the deploy the asker saw offered: another one
// is not undone in its place.
DeployOutcome rollback(apphost::Desk& desk, const core::Cancel& cancel, const std::string& by,
                       const deployRecord& record, int64_t seenAt = 0);

// At most n lines for the AI, newest first.
std::vector<std::string> histSummary(const std::string& id, size_t n);

// "Mar 5 14:07" in local time.
std::string deployTime(int64_t ms);

// One deploy, adoption, undo, removal or settings or alerts save of a
// deployment at a time: interleaved unpacks, undos and deletes lose files,
// and a deploy's config.json laid after a save's would undo it there.
// Held for the whole
// operation; a second one waits, and then works on the stored record.
class DeployTurn {
 public:
  explicit DeployTurn(const std::string& id);
  ~DeployTurn();
  DeployTurn(const DeployTurn&) = delete;
  DeployTurn& operator=(const DeployTurn&) = delete;

 private:
  std::string id_;
};

namespace detail {
// Whether a deploy, undo, adoption, removal or save waits for the turn of `id`.
bool turnAwaitedForTest(const std::string& id);
}  // namespace detail

}  // namespace tessary::services
