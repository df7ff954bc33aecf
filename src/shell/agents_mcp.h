// The agents' MCP server (`mcp`): any MCP client on this computer reaches
// the memory and journal tools, the library, the program's browser and the
// local apps' tools through it. One client session per process; requests
// are answered one at a time.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/app.h"

namespace tessary::shell {

extern const char* const kAgentsMCPInstructionsHead;

// The browser's tools, filled by whoever owns the browser; while empty the
// server offers no web tools.
struct WebToolHooks {
  // Definitions {"name", "description", "input_schema"}.
  std::function<base::json()> definitions;
  // {"ok", "text", "image_b64"?, "image_mime"?} for a name and arguments.
  std::function<base::json(const std::string& name, const base::json& args)> call;
};
void setWebToolHooks(WebToolHooks hooks);

struct AppTool {
  apphost::App app;
  std::string function;
  base::json definition;
};
struct AppTools {
  std::map<std::string, AppTool> byName;
  std::vector<base::json> definitions;  // sorted by name
  std::vector<std::string> notes;
};
// `call` runs one of the app's Python functions.
using PyCall = std::function<base::Result<std::string>(const apphost::App& app, const std::string& function,
                                                       const base::json& args)>;
AppTools mcpApps(const std::vector<apphost::App>& apps, const PyCall& call);

// Whether the journal rebuild started beside the requests still runs: the
// process must then end without running static destructors under it.
bool journalRebuildRunning();

// Serves until `in` ends; the error that ended it otherwise.
[[nodiscard]] base::Status AgentsMCP(const std::vector<std::string>& args, int in, int out);

}  // namespace tessary::shell
