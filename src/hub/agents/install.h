// Connects the build runner to the core at start-up: the Builder factory,
// the hub's one-shot route and the runner's agent line. Called once, from
// the wiring, before the Runner starts.
#pragma once

#include <functional>
#include <string>

namespace tessary::agents {

// `selfExe` gives this program's own path, the command of every build's
// MCP server.
void installAgents(std::function<std::string()> selfExe);

}  // namespace tessary::agents
