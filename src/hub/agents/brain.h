// The agent back-ends: one `Brain` per coding-agent command line, in a fixed
// registry, and how one is chosen and found. Back-ends hold no state: every
// operation may be called from any thread at the same time. Also the model
// choice, the prompt files and the MCP wiring that every back-end shares.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/agents/agentfeed.h"
#include "hub/agents/build.h"
#include "hub/core/config.h"

namespace tessary::agents {

// What a back-end needs of the Builder that runs the build: a copy taken
// when the build starts.
struct BuilderInfo {
  core::Config cfg;
  std::string token;   // the hub's bearer token
  std::string scheme;  // "https" or "http", as the hub serves
  std::string exe;     // this program, the build-session MCP server
};

// What Prepare gives: extra arguments, and a clean-up that the run loop
// calls exactly once when the attempt ends (also after an error).
struct Prepared {
  std::vector<std::string> extra;
  std::function<void()> cleanup = [] {};
  std::optional<base::Error> error;
};

// A picture given with a one-shot prompt.
struct Image {
  std::string Mime;
  std::string Data;  // standard base64
};

// One-shot output to (answer, whether it is a real answer).
using OneShotParser = std::function<std::pair<std::string, bool>(std::string_view out)>;

class Brain {
 public:
  virtual ~Brain() = default;
  virtual std::vector<std::string> Args(const BuilderInfo& b, Build& build, const BuildRequest& req,
                                        const std::vector<std::string>& extra) const = 0;
  virtual std::string Binary(const core::Config& cfg) const = 0;
  virtual bool Builds() const = 0;
  virtual std::string Caveat() const = 0;
  virtual std::string DefaultModel() const = 0;
  virtual std::string ID() const = 0;
  virtual std::string Label() const = 0;
  virtual std::vector<std::string> OneShotArgs(const std::string& prompt, const std::string& system,
                                               const std::string& model) const = 0;
  virtual std::pair<std::string, bool> OneShotParse(std::string_view out) const = 0;
  // True when the line was the final result and "done" was emitted (or the
  // retry armed). Called only from the thread that reads the output.
  virtual bool Parse(std::string_view line, Build& build) const = 0;
  virtual Prepared Prepare(const BuilderInfo& b, Build& build) const = 0;
  virtual bool Verified() const = 0;

  // Sign-in and installation through the program: whether the back-end is
  // also a Signer (signin.h) or an Installer (agent_install.h).
  bool canSignIn() const;
  bool canInstall() const;
  // Whether the build's MCP server, as this back-end wires it, offers the
  // memory tools; the system text names them only then.
  virtual bool offersMemory() const { return true; }
};

// Optional interfaces, found with dynamic_cast.
class StdinPrompter {
 public:
  virtual ~StdinPrompter() = default;
  // Arguments and standard input.
  virtual std::pair<std::vector<std::string>, std::string> OneShotStdinArgs(
      const std::string& prompt, const std::string& system, const std::string& model) const = 0;
};

struct ImageRun {
  std::vector<std::string> args;
  std::string input;
  OneShotParser parse;
};

class ImageViewer {
 public:
  virtual ~ImageViewer() = default;
  // `files` are bare names in the one-shot's scratch folder.
  virtual ImageRun OneShotImageArgs(const std::string& prompt, const std::string& system,
                                    const std::string& model, const std::vector<std::string>& files,
                                    std::span<const Image> images) const = 0;
};

class OneShotEnver {
 public:
  virtual ~OneShotEnver() = default;
  virtual std::vector<std::string> OneShotEnv() const = 0;
};

// ---- The registry ----

// The six back-ends in their fixed order.
std::span<const Brain* const> registry();
const Brain* BrainByID(std::string_view id);
// Never none: the setting, else the first that builds and is found, else
// the first found, else Claude Code.
const Brain* PickBrain(const core::Config& cfg);
// The agent picker's rows, in registry order.
json Agents(const core::Config& cfg);
// Whether an agent executable exists: a path with "/" must be a file; a bare
// name is looked up on the search path.
bool found(const std::string& path);
// An override (with "~" expanded), else the usual install folders, else the
// search path, else the bare name.
std::string resolve(const std::string& override, const std::string& command);

// The build-session MCP server the back-end wires into its agent.
struct MCPCommand {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};
MCPCommand mcpCommand(const BuilderInfo& b, const Build& build);
// Writes the hub token to a new file only the owner can read, for wiring
// that would otherwise put the token on a command line (where every local
// user can read it). The caller removes the file.
[[nodiscard]] base::Result<std::string> writeTokenFile(const std::string& token);

// "--resume" and the build's session id; without one, "--session-id" and a
// new UUID, which becomes the build's session id at once.
void addSessionArgs(Build& build, std::vector<std::string>& args);

// A one-shot's text: the system text, two line feeds and the prompt; the
// prompt alone when the system text is blank.
std::string withSystem(const std::string& system, const std::string& prompt);

// A text given to an agent as one argument (a prompt): one that begins
// with "-" gets a line feed in front, so that no option parser takes it for
// one of its options.
std::string asArgument(std::string text);

// The first value among the keys that is a non-blank string, trimmed.
std::string text(const json& m, std::initializer_list<const char*> keys);

// ---- Model choice ----

// The choice before mapping past retired models.
std::string modelChoice(const Brain& brain, const BuilderInfo& b, const BuildRequest& req);
// The model a build's command line names; empty: none.
std::string modelFor(const Brain& brain, const BuilderInfo& b, const BuildRequest& req);
bool modelFits(std::string_view agentID, std::string_view model);
// Adds the flag and the model a build's command line names, when there is
// one.
void addModelArgs(const Brain& brain, const BuilderInfo& b, const BuildRequest& req,
                  const char* flag, std::vector<std::string>& args);

// ---- Prompts ----

extern const std::string_view kWhereRunningLocal;
extern const std::string_view kWhereRunningPhone;
// The request's system text without trailing blanks, line feeds and tabs,
// two line feeds, and the placement note for a local or a phone build; a
// request that offers run_command is not told it has no shell.
std::string buildSystemText(const BuildRequest& req);
// Writes the text to "build-prompts/<slug of the id>.md" (mode 0600) in the
// data folder, first deleting prompt files older than 24 hours.
[[nodiscard]] base::Result<std::string> promptFile(const std::string& buildID,
                                                   const std::string& text);

// The fixed answers of a back-end.
struct BrainFacts {
  const char* id;
  const char* label;
  bool verified;
  bool builds;
  const char* caveat;
  const char* defaultModel;
  // The setting that names the executable, and the command looked for
  // without it (`resolve`).
  std::string core::Config::*setting;
  const char* command;
};

// A back-end whose fixed answers are data; it drives its agent through the
// rest of the interface.
class FixedBrain : public Brain {
 public:
  explicit FixedBrain(const BrainFacts& facts) : facts_(facts) {}
  std::string Binary(const core::Config& cfg) const override {
    return resolve(cfg.*facts_.setting, facts_.command);
  }
  bool Builds() const final { return facts_.builds; }
  std::string Caveat() const final { return facts_.caveat; }
  std::string DefaultModel() const final { return facts_.defaultModel; }
  std::string ID() const final { return facts_.id; }
  std::string Label() const final { return facts_.label; }
  bool Verified() const final { return facts_.verified; }

 private:
  BrainFacts facts_;
};

}  // namespace tessary::agents
