#include "hub/code/editor.h"

#include <thread>

#include <re2/re2.h>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/process.h"
#include "base/text/text.h"
#include "hub/code/git_line.h"
#include "platform/open_url.h"

namespace tessary::code {
namespace {

// The editor and the link handler run on by themselves; a thread of their
// own waits for each, so no finished process is left behind.
bool startReaped(std::vector<std::string> argv) {
  base::SpawnOptions so;
  so.argv = std::move(argv);
  so.pipeStdin = false;
  so.pipeStdout = false;
  so.stderrTo = base::StderrTo::discard;
  return base::spawnReaped(so).has_value();
}

// VS Code's remote name of the folder's machine: a WSL distribution by its
// own form, anything else as an ssh host.
std::string remoteName(const CodeProject& p) {
  // "wsl:Ubuntu" gives "wsl+Ubuntu" and "devbox" gives "ssh-remote+devbox".
  if (p.machine.starts_with("wsl:")) return "wsl+" + p.machine.substr(4);
  return "ssh-remote+" + p.machine;
}

std::string linkFor(const CodeProject& p, std::string_view where) {
  std::string path(where);
  if (p.machine.empty()) {
    for (char& c : path)
      if (c == '\\') c = '/';
    if (path.starts_with("/")) path.erase(0, 1);
    return "vscode://file/" + path;
  }
  if (!path.starts_with("/")) path.insert(0, "/");
  return "vscode://vscode-remote/" + remoteName(p) + path;
}

}  // namespace

// TESSARY_EDITOR_CMD wins and is returned without a look at the disk. openInVSCode uses the whole
// value as one program name, so it cannot carry arguments.
std::string editorCLI() {
  std::string named(base::trimSpace(base::envOr("TESSARY_EDITOR_CMD")));
  if (!named.empty()) return named;
  for (const char* name : {"code", "code-insiders", "codium"}) {
    auto found = base::lookPath(name, base::envOr("PATH"));
    if (found && base::fileExists(*found) && !base::isDir(*found)) return *found;
  }
  return "";
}

// With -U0 a hunk has no context lines, so its header names the changed line itself: "@@ -10,2
// +12,3 @@" gives 12. A failed command, a file without hunks and a "+0,0" header all end in 1.
int64_t firstChangedLine(const CodeProject& p, std::string_view file, std::string_view label) {
  auto [out, ok] = p.sh(gitLine(p, "diff-index -p -U0 HEAD -- " + p.qWord(file)), label, 30);
  (void)ok;
  static const re2::RE2 hunk(R"((?m)^@@ -\d+(?:,\d+)? \+(\d+))");
  int64_t line = 0;
  if (re2::RE2::PartialMatch(out, hunk, &line) && line > 0) return line;
  return 1;
}

std::pair<std::vector<std::string>, std::string> editorArgs(const CodeProject& p, std::string_view folder,
                                                            std::string_view file, int64_t line) {
  std::string target;
  if (!file.empty()) {
    target = std::string(folder);
    if (!target.ends_with("/")) target += "/";
    target += file;
    if (line > 0) target += ":" + std::to_string(line);
  }
  std::vector<std::string> args;
  if (!p.machine.empty()) args = {"--remote", remoteName(p)};
  args.emplace_back(folder);
  if (target.empty()) return {args, linkFor(p, folder)};
  args.push_back("--goto");
  args.push_back(target);
  return {args, linkFor(p, target)};
}

base::Result<std::string> openInVSCode(const CodeProject& p, std::string_view file, int64_t line,
                                       std::string_view label) {
  std::string folder = p.absPath(label);
  auto [args, link] = editorArgs(p, folder, file, line);
  if (std::string program = editorCLI(); !program.empty()) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // A program that does not start is no error yet: the link is tried next.
    if (startReaped(argv)) return std::string("vscode");
  }
  if (startReaped(platform::openURLCommand(link))) return std::string("link");
  return base::fail("VS Code was not found on this computer");
}

}  // namespace tessary::code
