// Handing a code folder, or a file at a line, to the person's VS Code (or a
// fork of it): the program named by TESSARY_EDITOR_CMD or found on the
// search path, else the vscode:// link through the system's link handler.
// The editor runs on by itself; a thread of its own waits for it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sys/result.h"
#include "hub/code/code_project.h"

namespace tessary::code {

// The editor program to start, or empty.
std::string editorCLI();

// The new start line of the file's first changed hunk; 1 without one.
int64_t firstChangedLine(const CodeProject& p, std::string_view file, std::string_view label);

// The editor's arguments and the equivalent link, for the folder's absolute
// path, a file relative to it (may be empty) and a line (0: none).
std::pair<std::vector<std::string>, std::string> editorArgs(const CodeProject& p, std::string_view folder,
                                                            std::string_view file, int64_t line);

// "vscode" or "link": which way the folder went to the editor.
[[nodiscard]] base::Result<std::string> openInVSCode(const CodeProject& p, std::string_view file, int64_t line,
                                                     std::string_view label);

}  // namespace tessary::code
