// The OpenCode back-end: `opencode run` gets, for each build, one
// configuration in its environment (the person's own providers and models,
// every permission denied but the build's tools, an agent whose prompt is
// the build's system text, the build's MCP server) and variables that turn
// its other configuration sources, updates and downloads off; the prompt
// arrives on standard input. Nothing of the person's OpenCode files is
// written. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/agents/brain.h"

namespace tessary::agents {

const Brain& opencodeBrain();

// One run's configuration, from the build's MCP entry and prompt file (each
// may be none).
json opencodeConfig(const std::optional<json>& mcp, const std::string& promptFile);
// The nine environment entries that carry the configuration and shut the
// agent's other sources off.
std::vector<std::string> opencodeEnv(const json& config);
// XDG_CONFIG_HOME, empty when unset.
std::string realConfigHome();
// The five keys of the person's OpenCode configuration that a run keeps.
json opencodeUserConfig();
// JSON with comments and trailing commas as plain JSON.
std::string stripJSONC(std::string_view text);
// The first position at or after `pos` that is neither white space nor a
// comment; the length when none is left.
size_t nextSignificant(std::string_view text, size_t pos);
// The words of an OpenCode error record.
std::string opencodeError(const json& rec);

}  // namespace tessary::agents
