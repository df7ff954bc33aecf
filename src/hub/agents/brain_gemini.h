// The Gemini CLI back-end: `gemini` reads its MCP servers and tool
// exclusions from ".gemini/settings.json" in the folder it runs in, so each
// build writes that file into the shared build folder (builds with it run
// alone) and removes it afterwards; the system text travels with the prompt
// as "-p". Every build starts a new Gemini session. One-shot prompts travel
// as arguments (no standard input, no pictures). Stateless; any thread.
#pragma once

#include <span>
#include <string>

#include "hub/agents/brain.h"

namespace tessary::agents {

const Brain& geminiBrain();

// Gemini CLI's built-in tools, all excluded in the settings file.
std::span<const char* const> geminiExcludedTools();
// The settings file's text: the "corvane" server, trusted, and the
// exclusions under both of the keys Gemini CLI has read them from.
std::string geminiSettings(const MCPCommand& c);

}  // namespace tessary::agents
