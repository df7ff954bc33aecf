// Other machines' answers: the tunnels of remote windows end with the
// service.
#include "hub/core/runner.h"
#include "hub/machines/remote.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

void wireMachines(HookSets&) { core::runnerHooks().stopRemoteTunnels = machines::StopRemoteTunnels; }

}  // namespace tessary::wire
