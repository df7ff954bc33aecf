// The hub's side of the memory: the set-up it runs in the background at
// every start and saved settings change, and the memory note added to the
// system text of its own agent sessions.
#pragma once

#include <string>

#include "hub/core/builds.h"
#include "hub/core/config.h"

namespace tessary::shell {

// Starts one set-up on a thread of its own and returns at once; its
// outcome is only logged.
void StartMemorySetup(const core::Config& cfg);
// Asks the set-ups under way to stop and waits for them to end.
void EndMemorySetups();

// Appends the memory note to the request's system text when the hub's
// memory is on; `tools` names the server that offers the memory tools.
void sessionMemory(core::BuildRequest& req, const std::string& tools, const core::Config& cfg);

}  // namespace tessary::shell
