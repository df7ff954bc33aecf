// The agents' operations of the desk's shell route: the agent list,
// sign-in, installation and the workspace check.
#pragma once

namespace tessary::agents {

void registerShellFns();

}  // namespace tessary::agents
