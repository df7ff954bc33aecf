// Production marks: machines the person marked so that nothing changes
// there without their yes. Finds the mark a machine or a shell command
// reaches (also through another alias of the same host), tells commands
// that only read from the rest, and turns any other command into a
// one-step plan that waits on the approval page. Any thread may call
// these; the real-host cache has a lock of its own, never held while ssh
// runs.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/sys/result.h"
#include "hub/core/targets.h"

namespace tessary::machines {

// The marks whose value is true, sorted by bytes.
std::vector<std::string> prodMarks();
// Sets or removes one mark; the caller checked the name.
[[nodiscard]] base::Status setProdMark(const std::string& name, bool on);

// The mark that `machine` (an alias, user@host, "this computer", "" or
// "wsl:<name>") carries, or "".
std::string prodMarked(const std::string& machine);
// prodMarked of each machine, in order.
std::vector<std::string> rootsProd(const std::vector<std::string>& machines);

// The host a name reaches as `ssh -G` resolves it, lower case; "" for this
// computer. Cached for 10 minutes per name, failures too.
std::string realHostOf(const std::string& name);
void clearRealHostsForTest();

// Whether the shell command only reads: written in the small language of
// prod_marks_read.h, each simple command is words whose program, options
// and (for sed and awk) script are known to read. Anything else does not.
bool readsOnly(const std::string& command);
// The marks a command would reach, joined by ", ": its machine's, or (run
// here, in `cwd`) those of the hosts it reaches with ssh, scp, rsync, sftp
// or git, a host by its addresses; every mark when what it reaches cannot
// be read from its text (an expansion in a program's place, another name
// for those programs, xargs, a git remote that cannot be read, /dev/tcp).
// `machine` is "" for this computer.
std::string commandProd(const std::string& machine, const std::string& command, const std::string& cwd = "");

struct prodAnswer {
  bool ok = false;
  std::string text;
};
// Runs the command and gives its output and whether it succeeded. The
// command ends when `cancel` stops and runs at most its time-out (none:
// the command's own limit only).
using CommandRun = std::function<std::pair<std::string, bool>(const core::Cancel& cancel)>;

// Asks the person, with a plan that waits up to 5 minutes, whether the
// command may run on the marked machine; blocks the calling thread. The
// question ends when `callerGone` fires while it waits; once it has
// answered, a late yes runs nothing.
prodAnswer prodAsk(const std::string& mark, const std::string& machine, const std::string& command,
                   const std::string& asker, const CommandRun& run, std::stop_token callerGone = {});

// What a shell tool does with an AI's command: runs it at once when it
// reaches no mark or only reads; else asks. `machine` as the tool got it
// ("this computer", "local" and "localhost" are this computer); `cwd` the
// folder it runs in here ("" for this program's own).
prodAnswer guardedCommand(const std::string& machine, const std::string& command,
                          const std::string& asker, const CommandRun& run, std::stop_token callerGone = {},
                          const std::string& cwd = "");

}  // namespace tessary::machines
