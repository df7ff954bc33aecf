// The shell that runs a person's command line on this computer (PowerShell
// on Windows; bash here), and the plain POSIX shell for scripts.
#pragma once

#include <string>
#include <vector>

namespace tessary::platform {

// The argument vector that runs `command` in this computer's command shell.
std::vector<std::string> localCommandLine(const std::string& command);
// The argument vector that runs a script with the POSIX shell.
std::vector<std::string> posixShellLine(const std::string& script);
// The argument vector that runs a person's configured action command (cmd /C
// on Windows; sh -c here).
std::vector<std::string> actionCommandLine(const std::string& command);

}  // namespace tessary::platform
