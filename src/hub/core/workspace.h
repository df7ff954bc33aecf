// A project folder an agent may work in, as the settings list it.
#pragma once

#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::core {

struct Config;

struct Workspace {
  std::string Name;
  std::string Path;    // as the machine that holds it writes paths
  std::string SSH;     // empty: this computer; an SSH host; or "wsl:<distro>"
  std::string Claude;  // Claude Code's path there; empty: looked for
  std::vector<std::string> AddDirs;  // never in JSON
};

base::ordered_json workspaceToJSON(const Workspace& w);
[[nodiscard]] base::Status workspaceFromJSON(const base::json& j, Workspace& w);

// Appends the workspaces that CORVANE_WORKSPACES names: entries separated by
// ":", each "name=path" with an optional "@host".
void WorkspacesFromEnv(Config& c);

}  // namespace tessary::core
