#include "hub/agents/run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/sys/sys.h"
#include "base/text/text.h"
#include "hub/agents/services.h"

extern char** environ;

namespace tessary::agents {
namespace {

constexpr size_t kRunStdinPromptOver = 8000;
constexpr size_t kLongestLine = 64u << 20;
constexpr size_t kRunReadChunk = 1u << 20;
// The most one turn of reading takes before the loop looks again.
constexpr size_t kReadAtOnce = 4u << 20;
constexpr size_t kErrTail = 1500;
constexpr size_t kLogTail = 300;
// Only the end of the error output is ever used.
constexpr size_t kErrKept = 64u << 10;
// How long output is still read after the agent has ended; its group has
// been killed by then, so the pipe closes at once unless something escaped
// the group.
constexpr auto kDrainAfterExit = std::chrono::seconds(2);

struct Language {
  const char* code;
  const char* name;
};
constexpr Language kLanguages[] = {
    {"en", "English"},
    {"zh", "Simplified Chinese (简体中文)"},
    {"zh-hant", "Traditional Chinese (繁體中文)"},
    {"es", "Spanish"},
    {"pt", "Portuguese"},
};

// Runs `fn` once when it goes out of scope.
class Cleanup {
 public:
  explicit Cleanup(std::function<void()> fn) : fn_(std::move(fn)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

// A prompt the agent's argument parser would take for one of its options.
bool looksLikeOption(std::string_view prompt) { return prompt.starts_with("-"); }

void endWith(Build& build, const std::string& message, bool changed) {
  build.emit(json{{"type", "error"}, {"message", message}});
  build.emit(
      json{{"type", "done"}, {"changed_plugins", changed}, {"session_id", build.SessionID()}});
}

// The model named on the command line, for the log.
std::string modelOf(const std::vector<std::string>& args) {
  for (const char* flag : {"--model", "-m"}) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == flag) return args[i + 1];
    }
  }
  return "(the agent's own default)";
}

// Waits for the child to end without reaping it, so its process id (and
// that of its group) cannot be taken by another process yet. The exit
// code, or -1 when it did not exit by itself.
int waitUnreaped(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  return info.si_code == CLD_EXITED ? info.si_status : -1;
}

bool endedUnreaped(pid_t pid) {
  siginfo_t info{};
  info.si_pid = 0;
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid == pid;
}

}  // namespace

OutputScanner::OutputScanner(int fd, Build& build, const Brain& brain)
    : fd_(fd), build_(build), brain_(brain) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

OutputScanner::Read OutputScanner::readNow() {
  std::lock_guard lock(mu_);
  if (closed_) return Read::ended;
  // Once a line overflowed (maybe met by a tool call's reading), every
  // later reading says so, so the loop stops the agent.
  if (overflowed_) return Read::tooLong;
  if (chunk_.empty()) chunk_.resize(kRunReadChunk);
  // Bounded, so an agent that never stops writing still lets the loop see
  // its end; what it wrote before a call is at most a pipe's worth.
  for (size_t took = 0; took < kReadAtOnce;) {
    ssize_t got = ::read(fd_, chunk_.data(), chunk_.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN ? Read::more : Read::ended;
    }
    if (got == 0) return Read::ended;
    took += static_cast<size_t>(got);
    if (take(std::string_view(chunk_.data(), static_cast<size_t>(got))) == Read::tooLong) {
      return Read::tooLong;
    }
  }
  return Read::more;
}

OutputScanner::Read OutputScanner::take(std::string_view bytes) {
  pending_.append(bytes);
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', std::max(start, scanned_))) != std::string::npos;
       start = nl + 1) {
    feed(std::string_view(pending_).substr(start, nl - start));
  }
  pending_.erase(0, start);
  scanned_ = pending_.size();
  if (pending_.size() <= kLongestLine) return Read::more;
  pending_.clear();
  scanned_ = 0;
  overflowed_ = true;
  return Read::tooLong;
}

void OutputScanner::feed(std::string_view line) {
  auto t = base::trimSpace(line);
  if (!t.empty() && brain_.Parse(t, build_)) final_ = true;
}

void OutputScanner::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  feed(pending_);
  pending_.clear();
}

bool OutputScanner::final() const {
  std::lock_guard lock(mu_);
  return final_;
}

bool scanStream(base::Child& child, Build& build, const Brain& brain) {
  int fd = child.stdoutFd();
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  auto scanner = std::make_shared<OutputScanner>(fd, build, brain);
  build.setCatchUp([scanner] { (void)scanner->readNow(); });
  std::optional<std::chrono::steady_clock::time_point> drainUntil;

  while (true) {
    auto now = std::chrono::steady_clock::now();
    if (drainUntil && now >= *drainUntil) break;
    int waitMs = -1;
    if (drainUntil) {
      waitMs = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(*drainUntil - now).count() + 1);
    } else if (pidfd < 0) {
      waitMs = 200;  // without a process descriptor, look for the end now and then
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    nfds_t n = pidfd >= 0 && !drainUntil ? 2 : 1;
    int pr = ::poll(fds, n, waitMs);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!drainUntil && ((n == 2 && (fds[1].revents & POLLIN)) ||
                        (pidfd < 0 && pr == 0 && endedUnreaped(child.pid())))) {
      // The agent has ended (not yet reaped, so its group id is still its
      // own): what it left running goes now, and what it wrote is still
      // read from the pipe.
      child.killTree();
      drainUntil = std::chrono::steady_clock::now() + kDrainAfterExit;
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    auto read = scanner->readNow();
    if (read == OutputScanner::Read::ended) break;
    if (read == OutputScanner::Read::tooLong) {
      // An agent left writing into a pipe nobody empties would hang until
      // cancelled.
      base::Logf("%s: an output line of more than 64 MiB; the agent was stopped", build.logName());
      child.killTree();
      break;
    }
  }
  build.setCatchUp(nullptr);
  scanner->close();
  if (pidfd >= 0) ::close(pidfd);
  return scanner->final();
}

std::vector<std::string> cleanEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("CLAUDECODE=") || entry.starts_with("CLAUDE_CODE_ENTRYPOINT=")) continue;
    env.emplace_back(entry);
  }
  return env;
}

std::thread readErrTail(int fd, std::string& out) {
  return std::thread([fd, &out] {
    char buf[65536];
    while (true) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
      if (out.size() > 2 * kErrKept) out.erase(0, out.size() - kErrKept);
    }
  });
}

bool sessionGone(std::string_view text) {
  std::string lower = base::toLowerASCII(text);
  return lower.find("no conversation found") != std::string::npos ||
         lower.find("session not found") != std::string::npos;
}

std::string deskLanguageLine(std::string_view code) {
  std::string name = "English";
  for (const auto& l : kLanguages) {
    if (code == l.code) name = l.name;
  }
  return "\n\nLanguage: Tessary is set to " + name + ". Write every answer to the person in " +
         name +
         ", even when code, names, notes or files are in another language; switch only if the "
         "person asks you to. Code and identifiers stay as they are.";
}

bool inProcessProject(std::string_view project) {
  for (const char* p :
       {"desk-app:", "desk-space:", "desk-doctor:", "desk-component:", "desk-module:"}) {
    if (project.starts_with(p)) return true;
  }
  return false;
}

void run(const RunContext& ctx, const std::shared_ptr<Build>& build, BuildRequest req) {
  runOnce(ctx, *build, req);
  switch (build->takeRetry()) {
    case Build::Retry::due:
      base::Logf("%s: the earlier session could not be continued; starting a new one",
                 build->logName());
      build->setSessionID("");
      req.SessionID.clear();
      runOnce(ctx, *build, req);
      break;
    case Build::Retry::stopped:
      // The first attempt said nothing and the repeat is off: the stream
      // still ends with "done".
      build->emit(json{{"type", "done"},
                       {"changed_plugins", build->changed()},
                       {"session_id", build->SessionID()}});
      break;
    case Build::Retry::none:
      break;
  }
  build->Finished().fire();
}

void runOnce(const RunContext& ctx, Build& build, BuildRequest req) {
  const core::Config& cfg = ctx.info.cfg;
  if (build.Project().starts_with("desk-")) req.System += deskLanguageLine(deskLang());
  build.setResumed(!req.SessionID.empty());
  (void)base::makeDirs(cfg.BuildCwd, 0755);
  const Brain* brain = ctx.brain ? ctx.brain : PickBrain(cfg);

  auto& services = agentServices();
  if (build.isLocal() && inProcessProject(build.Project()) && services.runInProcess &&
      (activeOwnAI(cfg) || useStarter(cfg))) {
    services.runInProcess(cfg, build, req);
    return;
  }

  std::string binary = brain->Binary(cfg);
  if (auto err = RequireSignedIn(*brain, binary)) return endWith(build, err->message(), false);

  Prepared prep = brain->Prepare(ctx.info, build);
  Cleanup cleanup(prep.cleanup);
  if (prep.error) return endWith(build, prep.error->message(), false);

  std::vector<std::string> args = brain->Args(ctx.info, build, req, prep.extra);
  std::string input;
  bool stdinPrompt = false;
  if (brain->ID() == "opencode") {
    input = req.Prompt;
    stdinPrompt = true;
  } else if (brain->ID() == "claude" &&
             (req.Prompt.size() > kRunStdinPromptOver || looksLikeOption(req.Prompt)) &&
             args.size() >= 2 && args[0] == "-p" && args[1] == req.Prompt) {
    args.erase(args.begin() + 1);
    input = req.Prompt;
    stdinPrompt = true;
  }

  base::SpawnOptions so;
  so.argv.push_back(binary);
  so.argv.insert(so.argv.end(), args.begin(), args.end());
  so.cwd = cfg.BuildCwd;
  std::map<std::string, std::string> env;
  auto addEnv = [&](const std::string& entry) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) return;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  };
  for (const auto& e : cleanEnv()) addEnv(e);
  for (const auto& e : build.agentEnv()) addEnv(e);
  so.env = std::move(env);
  so.pipeStdin = stdinPrompt;
  so.pipeStdout = true;
  so.stderrTo = base::StderrTo::separate;

  auto spawned = base::Child::spawn(so);
  if (!spawned) {
    return endWith(build, "could not start " + brain->Label() + ": " + spawned.error().message(),
                   false);
  }
  auto child = std::make_shared<base::Child>(std::move(*spawned));
  build.attach(child);

  std::string session = build.SessionID();
  base::Logf("%s: started agent=%s project=%s model=%s session=%s resume=%v", build.logName(),
             brain->ID(), build.Project(), modelOf(args),
             session.empty() ? std::string("(new)") : session.substr(0, 8), !req.SessionID.empty());

  std::thread feeder;
  if (stdinPrompt) {
    feeder = std::thread([child, input = std::move(input)] {
      (void)base::sys::writeAll(child->stdinFd(), input, "agent input");
      child->closeStdin();
    });
  }
  std::string errOut;
  std::thread errReader = readErrTail(child->stderrFd(), errOut);

  bool final = scanStream(*child, build, *brain);
  int code = waitUnreaped(child->pid());
  // A Cancel from now on has nothing to stop; it must not signal an id
  // that is about to be free.
  build.detach();
  // Whatever the agent left running (its MCP server, tools it started)
  // goes with it, before the build can give up its slot.
  child->killTree();
  child->wait();
  if (feeder.joinable()) feeder.join();
  errReader.join();

  if (final) return;
  std::string tail(base::trimSpace(tailBytes(errOut, kErrTail)));
  base::Logf("%s: %s exited %d without a result: %s", build.logName(), brain->ID(), code,
             tailBytes(tail, kLogTail));
  if (sessionGone(tail) && build.armRetryIfUnanswered()) return;
  endWith(build,
          base::format("%s exited %d: %s", brain->Label(), code,
                       tail.empty() ? std::string("(no output)") : tail),
          build.changed());
}

}  // namespace tessary::agents
