// What the conversations use of later subsystems, filled in by the wiring
// at start-up (before any session runs) and only read afterwards. An empty
// hook keeps the behaviour written beside it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/text/json.h"
#include "hub/core/targets.h"
#include "hub/core/workspace.h"

namespace tessary::talk {

// A command's run: the tool result {"ok", "text"}. The command ends when
// `cancel` stops, and runs at most its time-out when one is set.
using CommandStep = std::function<base::json(const core::Cancel& cancel)>;

struct TalkNeighbours {
  // The production guard: runs `run` at once when the command reaches no
  // machine marked production or only reads, else asks the person first
  // and gives their refusal, or the run's answer once they allow it. `from`
  // names the asking session; `cwd` is the folder the command runs in on
  // this computer ("" for the program's own). Empty: every command runs at
  // once.
  std::function<base::json(const std::string& on, const std::string& command, const std::string& from,
                           const CommandStep& run, const std::string& cwd)>
      guard;
  // A space's code folder as an agent's workspace (named after the space,
  // its machine, Claude Code's path there and the space's further
  // repositories on that machine as extra folders). Empty, or none: the
  // space has no code folder.
  std::function<std::optional<core::Workspace>(const std::string& spaceID)> codeWorkspace;
};
void setTalkNeighbours(TalkNeighbours n);
const TalkNeighbours& talkNeighbours();

// `run` through the production guard.
base::json guardedRun(const std::string& on, const std::string& command, const std::string& from,
                      const CommandStep& run, const std::string& cwd = "");

}  // namespace tessary::talk
