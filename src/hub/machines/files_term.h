// Terminals and tmux from a space's Files view: the tmux sessions of a
// root's machine, and a terminal window on this computer that runs ssh
// (or wsl.exe) into a root's folder or a tmux session there. The program
// only starts the window; it carries none of its input or output. Any
// thread may call these; each request starts at most one process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/machines/files_conf.h"

namespace tessary::machines {

struct tmuxSession {
  std::string name;
  int windows = 0;
  int attached = 0;
  int64_t activity = 0;
};

// "tmux" lists the sessions; any other op opens a terminal.
[[nodiscard]] base::Result<base::ordered_json> filesTermAPI(const std::string& op, const filesRoot& root,
                                                            const std::string& hide, const std::string& dir,
                                                            const std::string& tmux, bool watch, bool create);

std::vector<tmuxSession> parseTmux(std::string_view text);
// 1 to 64 of letters, digits and . _ @ % + = -
bool tmuxNameOK(std::string_view name);
// The folder as one shell word ("$HOME"/'rest' or 'path').
std::string filesCdExpr(const filesRoot& root, const std::string& dir);
std::string filesTermCmd(const filesRoot& root, const std::string& dir, const std::string& tmux, bool watch,
                         bool create);
std::vector<std::string> filesTermArgv(const filesRoot& root, const std::string& command);
// Writes the argument list to VELLUMARK_TERMINAL_LOG when set, else opens
// the terminal window.
[[nodiscard]] base::Status filesTerminal(const std::vector<std::string>& argv);
// Starts `x-terminal-emulator -e <argv>` and does not wait for it.
[[nodiscard]] base::Status termLaunch(const std::vector<std::string>& argv);

}  // namespace tessary::machines
