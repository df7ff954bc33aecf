// The Qwen Code back-end: the MCP configuration file and the streamed JSON
// lines of Claude Code, read by Claude Code's line parser; its own command
// line, with the prompt first, the system text as an argument and every
// built-in tool of the agent excluded by name. One-shot prompts travel as
// arguments (no standard input, no pictures). Stateless; any thread.
#pragma once

#include "hub/agents/brain.h"

namespace tessary::agents {

class QwenBrain final : public FixedBrain {
 public:
  QwenBrain();
  std::vector<std::string> Args(const BuilderInfo& b, Build& build, const BuildRequest& req,
                                const std::vector<std::string>& extra) const override;
  std::vector<std::string> OneShotArgs(const std::string& prompt, const std::string& system,
                                       const std::string& model) const override;
  std::pair<std::string, bool> OneShotParse(std::string_view out) const override;
  bool Parse(std::string_view line, Build& build) const override;
  Prepared Prepare(const BuilderInfo& b, Build& build) const override;
};

// Qwen Code's built-in tools, all shut off on every command line.
std::span<const char* const> qwenExcludedTools();

}  // namespace tessary::agents
