// Opening the desktop's file manager on a file (Explorer with the file
// selected on Windows; here the desktop's handler for folders, through
// xdg-open, on the file's folder).
#pragma once

#include <string>
#include <vector>

namespace tessary::platform {

// The argument vector that shows `path` in the file manager; started
// without a shell.
std::vector<std::string> showInFolderCommand(const std::string& path);

}  // namespace tessary::platform
