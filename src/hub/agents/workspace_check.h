// Whether a workspace can be used: a name, a full path that exists on the
// machine it names, a git repository in it, and for another machine that
// ssh reaches it without a password and where Claude Code is there. One
// sentence for the person; runs on the caller's thread (up to 20 s).
#pragma once

#include <string>

#include "base/text/json.h"
#include "hub/core/workspace.h"

namespace tessary::agents {

struct WorkspaceCheck {
  bool OK = false;
  std::string Message;
  std::string Claude;
  bool Git = false;
};
base::ordered_json workspaceCheckToJSON(const WorkspaceCheck& c);

WorkspaceCheck CheckWorkspace(const core::Workspace& ws);
// A ".git" in the folder or at most three folder levels down, never inside
// "node_modules".
bool hasGit(const std::string& folder);

namespace detail {
// The command line the other machine's shell runs.
std::string remoteProbe(const std::string& folder);
}  // namespace detail

}  // namespace tessary::agents
