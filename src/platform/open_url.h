// Opening an address in the person's default browser (the shell's opener on
// Windows; xdg-open here).
#pragma once

#include <string>
#include <vector>

namespace tessary::platform {

// The argument vector that opens `url`, given as one argument, no shell.
std::vector<std::string> openURLCommand(const std::string& url);

}  // namespace tessary::platform
