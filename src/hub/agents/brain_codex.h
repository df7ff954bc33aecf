// The Codex back-end: runs `codex exec` with the build's MCP server and its
// safety settings given as "-c" configuration overrides (no file), Codex's
// own shell, browser, computer and picture tools switched off, and the
// system text in front of the prompt; turns its JSON records into build
// events and words its refusal of a model as advice. One-shot prompts run
// read-only without MCP servers, with pictures as files or the prompt on
// standard input. Stateless; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "hub/agents/agent_install.h"
#include "hub/agents/brain.h"
#include "hub/agents/signin.h"

namespace tessary::agents {

class CodexBrain final : public FixedBrain,
                         public StdinPrompter,
                         public ImageViewer,
                         public Signer,
                         public Installer {
 public:
  CodexBrain();
  std::vector<std::string> Args(const BuilderInfo& b, Build& build, const BuildRequest& req,
                                const std::vector<std::string>& extra) const override;
  std::vector<std::string> OneShotArgs(const std::string& prompt, const std::string& system,
                                       const std::string& model) const override;
  std::pair<std::string, bool> OneShotParse(std::string_view out) const override;
  bool Parse(std::string_view line, Build& build) const override;
  // Also writes the hub token file that the server entry names.
  Prepared Prepare(const BuilderInfo& b, Build& build) const override;
  std::vector<std::string> StatusArgs() const override { return {"login", "status"}; }
  std::string AuthFrom(int code, std::string_view out) const override {
    return codexAuthFrom(code, out);
  }
  std::vector<std::string> LoginArgs() const override { return {"login"}; }
  bool LoginNeedsCode() const override { return false; }
  InstallScript Script() const override { return codexInstallScript(); }
  // The server entry carries no memory switch.
  bool offersMemory() const override { return false; }

  std::pair<std::vector<std::string>, std::string> OneShotStdinArgs(
      const std::string& prompt, const std::string& system,
      const std::string& model) const override;
  ImageRun OneShotImageArgs(const std::string& prompt, const std::string& system,
                            const std::string& model, const std::vector<std::string>& files,
                            std::span<const Image> images) const override;
};

// The readable message inside a Codex error text (the "error" object's
// "message" when the text is such JSON), as advice when it refuses a model.
std::string codexMessage(std::string_view text);
// Advice in place of Codex's refusal of a model for a ChatGPT account; any
// other text unchanged.
std::string codexPlainError(std::string_view text);
// {KEY="value",...} for the given keys in order, those the map holds.
std::string tomlTable(const std::map<std::string, std::string>& env,
                      std::initializer_list<const char*> keys);

}  // namespace tessary::agents
