// The shell's answers: the program's own path, and the memory in the
// person's other agents, set up at every start and saved settings change;
// the hub's own sessions get the memory note.
#include "hub/agents/services.h"
#include "hub/core/runner.h"
#include "hub/core/update.h"
#include "hub/wire/hook_sets.h"
#include "shell/memory_setup.h"
#include "shell/modes.h"

namespace tessary::wire {

void wireShell(HookSets&) {
  core::setSelfExe(shell::SelfExe);
  core::runnerHooks().startMemorySetup = shell::StartMemorySetup;
  core::runnerHooks().endMemorySetups = shell::EndMemorySetups;
  agents::agentServices().sessionMemory = shell::sessionMemory;
}

}  // namespace tessary::wire
