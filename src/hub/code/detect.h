// Looking into a proposed code folder once: what it holds, the Build and
// Test commands of its build system, its git branch and where Claude Code
// is on that machine. Writes nothing.
#pragma once

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/code/code_project.h"

namespace tessary::code {

// p already cleaned. The object {"kinds", "commands", "git", "branch",
// "claude", "claude_found", "conventions"}.
[[nodiscard]] base::Result<base::ordered_json> detectCodeProj(const CodeProject& p);

// Whether the folder's scripts/env.sh defines vorn_release.
bool envHasBB(const CodeProject& p);

}  // namespace tessary::code
