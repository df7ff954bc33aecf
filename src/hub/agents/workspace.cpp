/*
 * Runs Claude Code in a project directory, here or on another machine through ssh or WSL, and
 * reports its output as events of a Build. runWorkspace makes one attempt, and a second with a new
 * session when the agent no longer knows the one to resume. Each attempt builds the command from
 * the detail functions, starts the child, feeds it the prompt on one thread, reads stderr on
 * another and scans stdout on its own. Then the process group is killed, the child reaped and the
 * threads joined, in that order. Finished fires once, after the last event.
 */
#include "hub/agents/workspace.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/sys/env.h"
#include "base/sys/log.h"
#include "base/sys/sys.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/agents/brain_claude.h"
#include "hub/agents/services.h"
#include "hub/agents/signin.h"
#include "hub/core/command.h"

namespace tessary::agents {

const std::string_view kWhereRunningWorkspace =
    "# Where you are running\n\nYou are Claude Code inside one of this person's own project "
    "directories, started\nfrom a companion in their browser. You have your usual tools here "
    "(files, shell,\nthis project's CLAUDE.md and skills). Work as you would from the terminal: "
    "read the\nproject's conventions first, keep changes small and tested, and report what you "
    "did\nand what you ran. The person's memory and research journal are the \"vellumark\"\n"
    "command when the project has it (vellumark memory search / journal search /\njournal add / "
    "memory add); anything relevant the companion already found is in\nthe prompt.";

namespace {

constexpr const char* kAcceptEditsTools =
    "Bash,Read,Edit,Write,MultiEdit,Glob,Grep,LS,WebFetch,WebSearch,Task,TodoWrite,NotebookEdit";
// The name must be the same in the MCP config and in the allowed tools, where it becomes "mcp__"
// plus this name; workspaceArgs and runWorkspaceOnce both take it from here.
constexpr const char* kMCPServer = "vellumark";
constexpr size_t kWorkspaceErrTail = 1500;
constexpr size_t kWorkspaceLogTail = 300;
// How long the agent may live on after its output has ended.
constexpr auto kExitWait = std::chrono::seconds(15);

// For attempts that end without a result from the agent: the error is followed by "done", so the
// events still come to a close.
void workspaceEndWith(Build& build, const std::string& message) {
  build.emit(json{{"type", "error"}, {"message", message}});
  build.emit(json{{"type", "done"}, {"changed_plugins", false}, {"session_id", build.SessionID()}});
}

// Waits for the child to end, at most `limit`, without reaping it (its
// group id must stay its own until the group is killed). Whether it ended.
bool waitExit(const base::Child& child, std::chrono::milliseconds limit) {
  // A pidfd becomes readable when the process ends and leaves it unreaped; WNOWAIT does the same
  // for the fallback.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (fd < 0) {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    return true;
  }
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (rc < 0 && errno == EINTR);
  ::close(fd);
  // 1 means the child ended; 0 (the limit passed) and -1 (poll failed) both count as still
  // running.
  return rc == 1;
}

// Removes the MCP config file on every way out of runWorkspaceOnce. It is not copyable, since two
// owners would both unlink the path; an empty path means no file was written.
class WorkspaceCleanup {
 public:
  WorkspaceCleanup() = default;
  WorkspaceCleanup(const WorkspaceCleanup&) = delete;
  WorkspaceCleanup& operator=(const WorkspaceCleanup&) = delete;
  ~WorkspaceCleanup() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  std::string path;
};

// Called only when `free` or `memory` is true, so the last line always means memory without a free
// run.
std::vector<std::string> mcpArgs(bool free, bool memory) {
  if (free)
    return memory ? std::vector<std::string>{"mcp"}
                  : std::vector<std::string>{"mcp", "--no-memory"};
  return {"mcp", "--no-apps"};
}

// `req` is a copy: what this attempt does to it, such as adding the memory note, does not carry
// over into a second attempt.
void runWorkspaceOnce(const RunContext& ctx, Build& build, const core::Workspace& ws,
                      BuildRequest req) {
  const core::Config& cfg = ctx.info.cfg;
  std::string label = "workspace " + build.ID().substr(0, 8);
  if (build.SessionID().empty()) build.setSessionID(uuid4());
  // Taken from the request, because the build has a session ID by now even when nothing is
  // resumed.
  bool resuming = !req.SessionID.empty();
  build.setResumed(resuming);
  bool remote = !ws.SSH.empty();
  if (!remote && cfg.memory()) {
    if (auto& note = agentServices().sessionMemory) note(req, kMCPServer, cfg);
  }

  detail::ArgsInput in;
  in.free = req.Free;
  in.maxTurns = cfg.BuildMaxTurns;
  in.system = detail::workspaceSystem(req.System);
  in.model = detail::workspaceModel(cfg, req);
  in.addDirs = ws.AddDirs;
  in.resume = req.SessionID;
  in.session = build.SessionID();

  const Brain* claude = BrainByID("claude");
  WorkspaceCleanup mcpFile;
  base::SpawnOptions so;
  std::string place;
  if (remote) {
    // The system prompt goes inline here, as a file written on this computer could not be read
    // over there. A missing agent is noticed by the script itself, whose message comes back
    // through stderr.
    std::string script = detail::remoteScript(ws, detail::workspaceArgs(in));
    if (ws.SSH.starts_with("wsl:")) {
      auto argv = core::wslCommand(ws.SSH, script);
      if (!argv) return workspaceEndWith(build, argv.error().message());
      so.argv = std::move(*argv);
    } else {
      so.argv = detail::sshCommand(ws.SSH, script);
    }
    place = ws.SSH + ":" + ws.Path;
  } else {
    std::string binary = claude->Binary(cfg);
    // The folder's work needs Claude Code itself, whichever agent the person chose.
    if (!found(binary)) return workspaceEndWith(build, claude->Label() + " is not installed on this computer");
    if (auto err = RequireSignedIn(*claude, binary)) return workspaceEndWith(build, err->message());
    // If no file can be made, systemFile stays empty and workspaceArgs passes the text on the
    // command line instead.
    if (auto file = promptFile(build.ID(), in.system)) {
      in.systemFile = *file;
    }
    if (req.Free || cfg.memory()) {
      json config{
          {"mcpServers",
           {{kMCPServer, {{"command", ctx.info.exe}, {"args", mcpArgs(req.Free, cfg.memory())}}}}}};
      // Without the file the agent still runs, only without the program's tools.
      if (auto path = writeTempJSON(config)) {
        mcpFile.path = *path;
        in.mcpConfig = *path;
      }
    }
    so.argv.push_back(binary);
    // Must come after systemFile and mcpConfig are filled in, since the arguments are built from
    // them.
    auto args = detail::workspaceArgs(in);
    so.argv.insert(so.argv.end(), args.begin(), args.end());
    so.cwd = base::expandHome(ws.Path);
    place = ws.Path;
  }

  so.env = cleanEnvMap();
  so.pipeStdin = true;
  so.pipeStdout = true;
  // Kept apart from stdout, which carries the JSON stream that scanStream reads.
  so.stderrTo = base::StderrTo::separate;
  auto spawned = base::Child::spawn(so);
  if (!spawned) {
    return workspaceEndWith(build,
                   "could not start Claude Code in the workspace: " + spawned.error().message());
  }
  auto child = std::make_shared<base::Child>(std::move(*spawned));
  build.attach(child);  // a cancel that came before kills it here
  std::string session = build.SessionID();
  base::Logf("%s: started in %s session=%s resume=%v", label, place, session.substr(0, 8),
             resuming);

  // On its own thread because a pipe holds only so much: with a long prompt, this side could block
  // on writing while the agent blocks on output nobody reads. Closing stdin tells the agent that
  // the prompt is complete.
  std::thread feeder([child, prompt = req.Prompt] {
    (void)base::sys::writeAll(child->stdinFd(), prompt, "agent input");
    child->closeStdin();
  });
  std::string errOut;
  std::thread errReader = readErrTail(child->stderrFd(), errOut);

  bool final = scanStream(*child, build, *claude);
  bool ended = waitExit(*child, std::chrono::duration_cast<std::chrono::milliseconds>(kExitWait));
  // Detached before wait() reaps the child, since its pid may belong to another process
  // afterwards. The group is killed even when the agent ended by itself: something it left running
  // could hold stderr open, and errReader.join() would then not return.
  build.detach();
  child->killTree();
  int status = child->wait();
  feeder.join();
  errReader.join();
  if (final) return;

  std::string tail(base::trimSpace(tailBytes(errOut, kWorkspaceErrTail)));
  if (tail.empty()) tail = "(no output)";
  // An agent that outlived the 15 seconds was killed here, so its status says nothing of its own
  // and -1 is reported.
  int code = ended ? status : -1;
  base::Logf("%s: exited %d without a result: %s", label, code, tailBytes(tail, kWorkspaceLogTail));
  // Returns without an event: runWorkspace picks the armed retry up through takeRetry and either
  // starts again or sends "done".
  if (resuming && base::toLowerASCII(tail).find("no conversation found") != std::string::npos &&
      build.armRetryIfUnanswered()) {
    return;
  }
  workspaceEndWith(build, base::format("Claude Code exited %d: %s", code, tail));
}

}  // namespace

// Within single quotes a POSIX shell treats nothing as special, so only the quote itself needs
// care: it closes the string, adds an escaped quote and opens it again. it's becomes 'it'\''s',
// and empty text becomes ''.
std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// The shell expands a tilde only when it is unquoted, so "~/my dir" becomes ~/'my dir'.
std::string remotePath(std::string_view path) {
  if (path.starts_with("~/")) return "~/" + shellQuote(path.substr(2));
  return shellQuote(path);
}

// On success the file belongs to the caller, who must remove it; on failure it is already gone.
// The 5 is the length of ".json", which mkstemps leaves in place behind the random letters.
base::Result<std::string> writeTempJSON(const json& value) {
  std::string tmpl = base::tempDir() + "/vellumark-mcp-XXXXXX.json";
  int fd = ::mkstemps(tmpl.data(), 5);  // mode 0600
  if (fd < 0) return base::fail(base::Error::fromErrno("open", tmpl, errno));
  auto written = base::sys::writeAll(fd, base::toJSON(value), tmpl);
  int closed = ::close(fd);
  // Saved at once, because the unlink below may change errno.
  int closeErr = errno;
  if (!written || closed != 0) {
    ::unlink(tmpl.c_str());
    if (!written) return base::fail(written.error());
    return base::fail(base::Error::fromErrno("close", tmpl, closeErr));
  }
  return tmpl;
}

void runWorkspace(const RunContext& ctx, const std::shared_ptr<Build>& build,
                  core::Workspace workspace, BuildRequest req) {
  runWorkspaceOnce(ctx, *build, workspace, req);
  switch (build->takeRetry()) {
    case Build::Retry::due:
      base::Logf("workspace %s: the earlier session could not be continued; starting a new one",
                 build->ID().substr(0, 8));
      // Both IDs must be cleared: the empty one in the build makes the next attempt draw a new
      // UUID, and the empty one in the request makes it start rather than resume. A start that
      // does not resume cannot arm another retry, so there are two attempts at most.
      build->setSessionID("");
      req.SessionID.clear();
      runWorkspaceOnce(ctx, *build, workspace, req);
      break;
    case Build::Retry::stopped:
      // The first attempt said nothing and the repeat is off; the events
      // still end with "done".
      build->emit(
          json{{"type", "done"}, {"changed_plugins", false}, {"session_id", build->SessionID()}});
      break;
    case Build::Retry::none:
      break;
  }
  build->Finished().fire();
}

namespace detail {

std::string workspaceSystem(const std::string& system) {
  std::string s = system;
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) {
    s.pop_back();
  }
  return s + "\n\n" + std::string(kWhereRunningWorkspace);
}

// The first non-blank name wins: the request's, the one set for "claude", the general one, then
// the default. A name of only spaces counts as blank.
std::string workspaceModel(const core::Config& cfg, const BuildRequest& req) {
  std::string model(base::trimSpace(req.Model));
  if (model.empty()) {
    if (auto it = cfg.Models.find("claude"); it != cfg.Models.end()) {
      model = base::trimSpace(it->second);
    }
  }
  if (model.empty()) model = base::trimSpace(cfg.Model);
  if (model.empty()) {
    if (const Brain* claude = BrainByID("claude")) model = defaultModel(*claude, cfg);
  }
  return model;
}

std::vector<std::string> workspaceArgs(const ArgsInput& in) {
  std::vector<std::string> a;
  std::string allowed = kAcceptEditsTools;
  if (!in.mcpConfig.empty()) allowed += ",mcp__" + std::string(kMCPServer);
  if (in.free) {
    // A free run gets five times the configured turns but at least 300: 40 gives 300, 100 gives
    // 500.
    int turns = std::max(5 * in.maxTurns, 300);
    a = {"-p",
         "--output-format",
         "stream-json",
         "--verbose",
         "--include-partial-messages",
         "--permission-mode",
         "bypassPermissions",
         "--max-turns",
         std::to_string(turns)};
  } else {
    a = {"-p",
         "--output-format",
         "stream-json",
         "--verbose",
         "--permission-mode",
         "acceptEdits",
         "--allowedTools",
         allowed,
         "--max-turns",
         std::to_string(in.maxTurns)};
  }
  if (!in.systemFile.empty()) {
    a.insert(a.end(), {"--append-system-prompt-file", in.systemFile});
  } else {
    a.insert(a.end(), {"--append-system-prompt", in.system});
  }
  // The general setting may name another agent's model; such a name is left out and Claude Code
  // uses its own default.
  if (in.model.starts_with("claude")) a.insert(a.end(), {"--model", in.model});
  for (const auto& dir : in.addDirs) a.insert(a.end(), {"--add-dir", dir});
  // Either an old session is continued or a new one gets the ID chosen here; the two flags are not
  // passed together.
  if (!in.resume.empty()) {
    a.insert(a.end(), {"--resume", in.resume});
  } else {
    a.insert(a.end(), {"--session-id", in.session});
  }
  if (!in.mcpConfig.empty()) a.insert(a.end(), {"--mcp-config", in.mcpConfig});
  return a;
}

std::string remoteScript(const core::Workspace& ws, const std::vector<std::string>& args) {
  // Without a configured path, the one on PATH is preferred, then the newest copy among the VS
  // Code server's extensions; sort -V puts 2.0.10 after 2.0.9.
  std::string finder =
      ws.Claude.empty()
          ? "CL=$(command -v claude || ls -d "
            "~/.vscode-server/extensions/anthropic.claude-code-*/resources/native-binary/claude "
            "2>/dev/null | sort -V | tail -1)"
          : "CL=" + shellQuote(ws.Claude);
  finder +=
      "; [ -n \"$CL\" ] || { echo \"Claude Code is not installed on this machine\" >&2; exit "
      "127; };";
  // Without a terminal, a stop here (the ssh client killed) tells nothing
  // to the agent there: its session's process ends, and the agent would
  // work on. A watcher in the agent's process group ends the group once
  // that process is gone (the same end as the group's kill here), also
  // what the agent left running when it ended by itself. What left the
  // group (a session of its own) still carries the agent's mark, a
  // variable named for this run that the watcher looks for in every
  // process's environment, as the program does here.
  std::string watcher =
      "{ M=TESSARY_RUN_$$_$RANDOM; ( trap '' TERM HUP PIPE; "
      "e() { for p in /proc/[0-9]*; do tr '\\0' '\\n' <\"$p/environ\" 2>/dev/null | grep -qx \"$M=1\" "
      "&& kill -\"$1\" \"${p#/proc/}\" 2>/dev/null; done; }; "
      "while kill -0 \"$PPID\" 2>/dev/null || [ -d \"/proc/$PPID\" ]; do "
      "sleep 1; done; kill -TERM 0; e TERM; sleep 2; e KILL; kill -KILL 0 ) </dev/null >/dev/null 2>&1 & "
      "exec env \"$M=1\"";
  // The "&&" keeps the agent from starting in the wrong directory when cd fails. The watcher
  // ignores TERM so that it survives its own first signal to the group, and reads from /dev/null
  // so that the prompt on stdin is left to the agent. exec puts the agent in the shell's place,
  // and only it and its children carry the mark. "$CL" is expanded on the other machine, while the
  // arguments are quoted to arrive as they are.
  std::vector<std::string> words = {finder, "cd", remotePath(ws.Path), "&&", watcher, "\"$CL\""};
  for (const auto& arg : args) words.push_back(shellQuote(arg));
  return base::join(words, " ") + "; }";
}

// ssh hands its command to the remote user's shell as one string, so the script is quoted once
// more to reach bash as a single word. The login shell (-l) loads the profile, where PATH may be
// set for finding claude. BatchMode makes ssh fail rather than wait for a password nobody can
// type.
std::vector<std::string> sshCommand(const std::string& host, const std::string& script) {
  // "--": a host that begins with "-" must not become an option.
  return {"ssh", "-T", "-o", "BatchMode=yes", "--", host, "bash -lc " + shellQuote(script)};
}

}  // namespace detail

}  // namespace tessary::agents
