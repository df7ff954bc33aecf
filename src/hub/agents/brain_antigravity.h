// The Google Antigravity back-end: `agy` keeps its MCP servers in its own
// configuration, so each build registers its server as "corvane" with
// "mcp add" before the run and takes it away with "mcp remove" after it
// (builds with it run alone). Its print mode reaches no MCP server, so it is
// listed as not building apps; it answers one-shot prompts. The pieces of
// each agent step are joined and the step emitted whole. Stateless; any
// thread.
#pragma once

#include "hub/agents/brain.h"

namespace tessary::agents {

const Brain& antigravityBrain();

}  // namespace tessary::agents
