// Claude Code as a full coding agent inside a workspace: the person's own
// project folder on this computer, on an SSH host or in a WSL distribution.
// The agent keeps its usual tools there and what it does comes back as
// build events. Runs on the build's own thread; the helpers are pure.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "hub/agents/build.h"
#include "hub/agents/run.h"
#include "hub/core/config.h"
#include "hub/core/workspace.h"

namespace tessary::agents {

// The placement note every workspace run's system text ends with.
extern const std::string_view kWhereRunningWorkspace;

// The text in single quotes for a POSIX shell, each "'" written "'\''".
std::string shellQuote(std::string_view text);
// A path for a POSIX shell: "~/" and the rest quoted, or all of it quoted.
std::string remotePath(std::string_view path);

// Writes the value's JSON to a new "vellumark-mcp-*.json" in the temporary
// folder (mode 0600); on failure nothing is left behind.
[[nodiscard]] base::Result<std::string> writeTempJSON(const json& value);

// One run: at most two attempts (the second with a new session when the
// one to continue is gone), then the build's finished signal.
void runWorkspace(const RunContext& ctx, const std::shared_ptr<Build>& build,
                  core::Workspace workspace, BuildRequest req);

namespace detail {
// The request's system text without trailing blanks, "\n\n" and the note.
std::string workspaceSystem(const std::string& system);
// The request's model, else the settings' Claude model, else `model`, else
// the back-end's default; every one trimmed.
std::string workspaceModel(const core::Config& cfg, const BuildRequest& req);
struct ArgsInput {
  bool free = false;
  int maxTurns = 60;       // build_max_turns
  std::string systemFile;  // set: "--append-system-prompt-file"
  std::string system;      // else the text inline
  std::string model;       // passed only when it is a Claude model
  std::vector<std::string> addDirs;
  std::string resume;     // the request's session id
  std::string session;    // the build's, when there is none to resume
  std::string mcpConfig;  // this computer only
};
std::vector<std::string> workspaceArgs(const ArgsInput& in);
// The bash command that finds Claude Code on the other machine, enters the
// folder and runs it with the arguments.
std::string remoteScript(const core::Workspace& ws, const std::vector<std::string>& args);
// The ssh command line of a run on that host.
std::vector<std::string> sshCommand(const std::string& host, const std::string& script);
}  // namespace detail

}  // namespace tessary::agents
