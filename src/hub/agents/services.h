// What the build runner uses of neighbouring services that are not wired
// in yet: each hook is filled by the wiring (or the service's own file) once
// its service lands, and an empty hook keeps the behaviour written beside
// it. Set the hooks at start-up, before any build runs; read-only after.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/sys/result.h"
#include "hub/agents/build.h"
#include "hub/core/config.h"

namespace tessary::agents {

class Brain;

struct AgentServices {
  // The shell tool wrapper: adds "run_command" to a desk project's tools
  // and system text and wraps the executor. Empty: request and executor
  // stay as they are.
  std::function<LocalTools(BuildRequest& req, LocalTools tools)> withShell;
  // The memory store's session note appended to the system text, naming
  // the MCP server that offers the memory tools. Empty: no note.
  std::function<void(BuildRequest& req, const std::string& server, const core::Config& cfg)>
      sessionMemory;
  // The sign-in check: a sentence for the person when the agent is missing
  // or not signed in. Empty: every agent counts as signed in.
  std::function<std::optional<base::Error>(const Brain& brain, const std::string& binary)>
      requireSignedIn;
  // The person's own model key and the free starter AI. Empty: neither
  // serves.
  std::function<bool(const core::Config& cfg)> activeOwnAI;
  std::function<bool(const core::Config& cfg)> useStarter;
  // The in-process agent loop for one attempt, when one of the two serves.
  std::function<void(const core::Config& cfg, Build& build, const BuildRequest& req)> runInProcess;
  // One-shot answers of the own model and of the starter AI.
  std::function<json(const std::string&prompt, const std::string&system, const json&images,
                     const core::Config&cfg)>
      ownOneShot, starterOneShot;
};
AgentServices& agentServices();

bool activeOwnAI(const core::Config& cfg);
bool useStarter(const core::Config& cfg);
std::optional<base::Error> RequireSignedIn(const Brain& brain, const std::string& binary);

// The desk's language code from desk_prefs.json in the data folder ("lang"),
// empty when the file or the key is missing or unreadable.
std::string deskLang();

}  // namespace tessary::agents
