// The Claude Code back-end: wires the build's MCP server into `claude`
// through a temporary configuration file, runs it with every built-in tool
// shut off so it acts only through the build's tools, and turns its
// streamed JSON lines into build events. Stateless; any thread.
#pragma once

#include "hub/agents/agent_install.h"
#include "hub/agents/brain.h"
#include "hub/agents/signin.h"

namespace tessary::agents {

class ClaudeBrain final : public FixedBrain,
                          public StdinPrompter,
                          public ImageViewer,
                          public Signer,
                          public Installer {
 public:
  ClaudeBrain();
  std::vector<std::string> Args(const BuilderInfo& b, Build& build, const BuildRequest& req,
                                const std::vector<std::string>& extra) const override;
  std::vector<std::string> OneShotArgs(const std::string& prompt, const std::string& system,
                                       const std::string& model) const override;
  std::pair<std::string, bool> OneShotParse(std::string_view out) const override;
  bool Parse(std::string_view line, Build& build) const override;
  Prepared Prepare(const BuilderInfo& b, Build& build) const override;
  std::vector<std::string> StatusArgs() const override { return {"auth", "status", "--json"}; }
  std::string AuthFrom(int code, std::string_view out) const override {
    return claudeAuthFrom(code, out);
  }
  std::vector<std::string> LoginArgs() const override { return {"auth", "login"}; }
  bool LoginNeedsCode() const override { return true; }
  InstallScript Script() const override { return claudeInstallScript(); }

  std::pair<std::vector<std::string>, std::string> OneShotStdinArgs(
      const std::string& prompt, const std::string& system,
      const std::string& model) const override;
  ImageRun OneShotImageArgs(const std::string& prompt, const std::string& system,
                            const std::string& model, const std::vector<std::string>& files,
                            std::span<const Image> images) const override;
};

// The shared line parser (also for the Qwen Code back-end and workspace
// runs): one output line into events; true when it was the final result.
bool parseClaudeLine(std::string_view line, Build& build);

// The MCP configuration text: {"mcpServers":{"corvane":{...}}}, compact.
std::string claudeMCPConfig(const MCPCommand& c);
// Writes that text to a new "corvane-mcp-*.json" (mode 0600) in the temporary
// folder and sets `path`; the clean-up removes the file. No extra arguments.
Prepared prepareMCPConfigFile(const BuilderInfo& b, Build& build, std::string& path);

}  // namespace tessary::agents
