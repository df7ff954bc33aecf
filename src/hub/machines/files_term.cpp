/*
 * Lists the tmux sessions of a root's machine, or opens a terminal window in a folder or session
 * there. For a window, filesTermAPI checks the folder and the session name first, because the
 * steps after it only quote them. The command then passes through filesTermCmd (what the shell
 * runs), filesTermArgv (how that machine is reached) and filesTerminal, which either logs the
 * argument list or hands it to termLaunch. Nothing is kept between calls.
 */
#include "hub/machines/files_term.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/sys/log.h"
#include "base/sys/process.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/core/targets.h"
#include "hub/machines/files_ops.h"
#include "hub/machines/files_session.h"

namespace tessary::machines {
namespace {

using core::detail::shellQuote;

constexpr int kTermSeconds = 20;
// Debian's alternative for the person's chosen terminal.
constexpr const char* kTerminal = "x-terminal-emulator";

// Spelled out as ASCII ranges, so the answer does not depend on the locale and every byte of a
// non-ASCII character is refused.
bool tmuxNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '@' || c == '%' || c == '+' || c == '=' || c == '-';
}

// Text that is no number counts as 0, so one odd field does not cost the whole session row.
int tmuxInt(std::string_view s) {
  int64_t v = 0;
  return base::parseInt(s, v) ? static_cast<int>(v) : 0;
}

}  // namespace

bool tmuxNameOK(std::string_view name) {
  // The limit counts bytes; since only ASCII passes below, that is also the number of characters.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!tmuxNameChar(c)) return false;
  }
  return true;
}

// Expects four tab-separated fields: name, windows, attached, activity. "main\t3\t1\t1700000000"
// gives {"main", 3, 1, 1700000000}.
std::vector<tmuxSession> parseTmux(std::string_view text) {
  std::vector<tmuxSession> out;
  for (auto& ln : base::split(text, "\n")) {
    std::string_view l = ln;
    while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    auto f = base::split(l, "\t");
    // Blank lines and lines of another shape are dropped silently; they do not fail the list.
    if (f.size() != 4 || f[0].empty()) continue;
    int64_t act = 0;
    if (!base::parseInt(f[3], act)) act = 0;
    out.push_back({f[0], tmuxInt(f[1]), tmuxInt(f[2]), act});
  }
  return out;
}

// The home part has to stay outside the single quotes, or the shell would not expand it. Root
// "~/work/" with dir "a b" first joins to "~/work/a b" and then gives "$HOME"/'work/a b'.
std::string filesCdExpr(const filesRoot& root, const std::string& dir) {
  std::string folder = root.path;
  if (!dir.empty()) {
    // Drops the root's own trailing slash so the join does not double it; a bare "/" is kept.
    if (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
    folder += "/" + dir;
  }
  if (folder == "~") return "\"$HOME\"";
  if (folder.starts_with("~/")) return "\"$HOME\"/" + shellQuote(folder.substr(2));
  return shellQuote(folder);
}

std::string filesTermCmd(const filesRoot& root, const std::string& dir, const std::string& tmux, bool watch,
                         bool create) {
  // -A attaches when the session already exists, so asking twice does not fail. Creating wins over
  // `watch`, which is used only when attaching.
  if (create) return "tmux new -A -s " + shellQuote(tmux) + " -c " + filesCdExpr(root, dir);
  if (tmux.empty()) return "cd " + filesCdExpr(root, dir) + " && exec \"${SHELL:-sh}\" -l";
  // The "=" asks tmux for an exact name; without it "dev" could also match a session called
  // "dev2". -r attaches read-only.
  return std::string("tmux attach") + (watch ? " -r" : "") + " -t " + shellQuote("=" + tmux);
}

// The command stays one argument in all three forms, so only the shell at the far end splits it.
std::vector<std::string> filesTermArgv(const filesRoot& root, const std::string& command) {
  if (root.machine.starts_with("wsl:")) {
    return {"wsl.exe", "-d", root.machine.substr(4), "--", "sh", "-c", command};
  }
  // -t forces a terminal, which ssh does not allocate by itself when given a command; "--" keeps a
  // machine name from being read as an option.
  if (!root.machine.empty()) return {"ssh", "-t", "--", root.machine, command};
  return {"sh", "-c", command};
}

base::Status termLaunch(const std::vector<std::string>& argv) {
  std::string path = base::envOr("PATH");
  // Both programs are looked up before the spawn, so a missing one comes back as an error and not
  // as a window that closes at once. An empty argv throws from at(0).
  TRY(base::lookPath(argv.at(0), path));
  TRY(base::lookPath(kTerminal, path));
  base::SpawnOptions o;
  o.argv = {kTerminal, "-e"};
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  o.pipeStdin = false;
  o.pipeStdout = false;
  o.stderrTo = base::StderrTo::discard;
  // A session of its own detaches the window from this program's terminal and its signals.
  o.newSession = true;
  // Not tracked: the window lives on its own; only its end is reaped.
  TRY(base::spawnReaped(o));
  return {};
}

base::Status filesTerminal(const std::vector<std::string>& argv) {
  std::string log = base::envOr("VELLUMARK_TERMINAL_LOG");
  if (log.empty()) return termLaunch(argv);
  base::json list = base::json::array();
  for (const auto& a : argv) list.push_back(a);
  std::string text = base::toJSON(list) + "\n";
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::Error::fromErrno("open", log, errno));
  ssize_t n = ::write(fd, text.data(), text.size());
  // Saved before close(), which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return base::fail(base::Error::fromErrno("write", log, err));
  return {};
}

base::Result<base::ordered_json> filesTermAPI(const std::string& op, const filesRoot& root, const std::string& hide,
                                              const std::string& dir, const std::string& tmux, bool watch,
                                              bool create) {
  if (op == "tmux") {
    auto out = TRY(filesRunIn(root, kTermSeconds, std::nullopt, filesTmuxScript(), {}));
    base::ordered_json sessions = base::ordered_json::array();
    for (const auto& s : parseTmux(out.rest)) {
      base::ordered_json o = base::ordered_json::object();
      o["name"] = s.name;
      o["windows"] = s.windows;
      o["attached"] = s.attached;
      o["activity"] = s.activity;
      sessions.push_back(std::move(o));
    }
    base::ordered_json a = base::ordered_json::object();
    a["ok"] = true;
    // False when the script's first line is anything but "OK"; the request itself still succeeds,
    // then with whatever sessions were parsed.
    a["tmux"] = base::trimSpace(out.first) == "OK";
    a["sessions"] = std::move(sessions);
    return a;
  }
  if (!filesRelOK(dir)) return base::fail(std::string("not a path inside the folder"));
  if (!tmux.empty() && !tmuxNameOK(tmux)) {
    return base::fail(std::string("a tmux session name: letters, digits and . _ - @ % + ="));
  }
  if (create && tmux.empty()) return base::fail(std::string("which tmux session?"));
  // Lists the folder only to learn whether it can be reached: the listing is thrown away, an error
  // ends the request. Once the window is open, a failed cd would show only there. Attaching to an
  // existing session uses no folder and skips this.
  if (create || tmux.empty()) {
    TRY(filesRunIn(root, kTermSeconds, std::nullopt, filesListScript(), {root.path, dir, hide}));
  }
  std::string cmd = filesTermCmd(root, dir, tmux, watch, create);
  if (auto st = filesTerminal(filesTermArgv(root, cmd)); !st) {
    return base::fail("could not open a terminal: " + st.error().message());
  }
  base::Logf("files: terminal on %s: %s", filesWhere(root), cmd);
  base::ordered_json a = base::ordered_json::object();
  a["ok"] = true;
  a["at"] = base::nowMs() / 1000;
  return a;
}

}  // namespace tessary::machines
