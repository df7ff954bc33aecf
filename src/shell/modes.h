// The process modes: one executable serves every role, and the first
// arguments choose which. Also the command's own name in messages, the path
// of the running executable, app.log and the web view's data folder.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tessary::shell {

enum class Mode {
  buildMCP,      // --mcp <build id>
  tray,          // --tray
  libraryMCP,    // --library-mcp
  agentsMCP,     // mcp ...
  memoryCLI,     // memory ...
  libraryCLI,    // library ...
  remoteWindow,  // --remote <host> [path]
  cli,           // --headless, --pair, --version, --update, --check-update
  nativeHost,    // chrome-extension://...
  extraWindow,   // --window <desk address>
  window,        // anything else
};

struct ModeChoice {
  Mode mode = Mode::window;
  std::vector<std::string> args;  // the arguments, less "--after-update"
  bool afterUpdate = false;
};

// `args` are the process arguments without the program path.
ModeChoice chooseMode(std::vector<std::string> args);

// "vellumark-hub" or "vellumark-tessary", from the program path.
std::string cmdName(const std::string& argv0);
// Set once by main from argument zero; cmdName() then uses it.
void setArgv0(const std::string& argv0);
std::string cmdName();

// The running executable, links resolved, preferring the new name.
std::string SelfExe();
std::string preferNewName(const std::string& path);

std::string webviewDataPath();

// Opens app.log for appending in the first usable candidate folder, writes
// the start banner, adds the log listener and logs the folder notes. The
// file stays open for the life of the process; none when no folder works.
std::FILE* openAppLog();

// The headless command line; args begin with the command word.
int cli(const std::vector<std::string>& args);

// Runs the chosen mode and gives the process's exit code.
int runMode(const ModeChoice& choice);

}  // namespace tessary::shell
