// The run_command tool of the desk's AI sessions: its definition, the
// "Commands" section of the system text, and the executor wrapper that
// answers it (through the production guard) and passes every other tool
// on. The wrapper holds nothing shared; any number of sessions may run
// commands at once.
#pragma once

#include <string>

#include "base/text/json.h"
#include "hub/core/builds.h"

namespace tessary::talk {

inline constexpr const char* kRunCommand = "run_command";

// The tool definition {"name", "description", "input_schema"}.
const base::json& runCommandTool();
// The section appended to the system text: a blank line, "# Commands" and
// its paragraph, a final newline.
const std::string& commandsSection();

// For a request whose project begins "desk-" that does not offer
// run_command yet: adds the tool and the section (the request changes in
// place) and gives the wrapper. Otherwise, and with no executor, the
// request and executor stay as they are.
core::LocalTools withShell(core::BuildRequest& request, core::LocalTools tools);

}  // namespace tessary::talk
