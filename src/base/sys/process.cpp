#include "base/sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/sys/env.h"
#include "base/sys/sys.h"
#include "base/text/encoding.h"
#include "base/text/format.h"

extern char** environ;

namespace tessary::base {
namespace {

// A child that closes its input early must not kill us with SIGPIPE.
const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool isExecutableFile(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Keeps the first `head` and the last `tail` bytes of a stream.
struct HeadTail {
  size_t head, tail;
  std::string first, last;
  size_t total = 0;

  void add(const char* p, size_t n) {
    total += n;
    if (first.size() < head) {
      size_t take = std::min(n, head - first.size());
      first.append(p, take);
      p += take;
      n -= take;
    }
    if (n == 0 || tail == 0) return;
    last.append(p, n);
    if (last.size() > 2 * tail + 65536) last.erase(0, last.size() - tail);
  }

  void finish(RunResult& r) {
    size_t kept = first.size() + last.size();
    if (last.size() > tail) {
      last.erase(0, last.size() - tail);
    }
    r.headBytes = first.size();
    r.leftOut = total - first.size() - last.size();
    (void)kept;
    r.output = std::move(first);
    r.output += last;
  }
};

}  // namespace

Result<std::string> lookPath(const std::string& name, const std::string& pathList) {
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return fail(format("exec: %q: %s", name, std::strerror(errno ? errno : ENOENT)));
  }
  size_t start = 0;
  while (start <= pathList.size()) {
    size_t end = pathList.find(':', start);
    if (end == std::string::npos) end = pathList.size();
    std::string dir = pathList.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = std::move(dir);
    candidate.push_back('/');
    candidate.append(name);
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return fail(Error::notFound(format("exec: %q: executable file not found in $PATH", name)));
}

namespace {

// Where the child's standard descriptors 0, 1 and 2 come from: a pipe's
// end (`fd`), /dev/null opened with `nullFlags`, or this process's own
// (neither), as both ways of starting a child set them up.
struct StdSource {
  int fd = -1;
  int nullFlags = -1;
};
std::array<StdSource, 3> stdSources(const SpawnOptions& o, const int inPipe[2], const int outPipe[2],
                                    const int errPipe[2]) {
  std::array<StdSource, 3> to;
  to[0] = o.pipeStdin ? StdSource{inPipe[0], -1} : StdSource{-1, O_RDONLY};
  to[1] = o.pipeStdout ? StdSource{outPipe[1], -1} : StdSource{-1, O_WRONLY};
  switch (o.stderrTo) {
    case StderrTo::stdout_:
      to[2] = to[1];
      break;
    case StderrTo::separate:
      to[2] = StdSource{errPipe[1], -1};
      break;
    case StderrTo::discard:
      to[2] = StdSource{-1, O_WRONLY};
      break;
    case StderrTo::inherit:
      break;
  }
  return to;
}

// posix_spawn with what it cannot set: a vfork whose child makes only
// async-signal-safe calls before its exec. The exec's failure comes back
// through a pipe closed on exec, as posix_spawn's would. A marked child is
// made the subreaper of what it starts (kept across its exec): a
// descendant whose parent ends is handed to the child, not to init, so
// everything a run started stays in the child's tree while the child runs,
// also what cleared its environment and left the group.
int spawnForked(const SpawnOptions& o, bool subreaper, const std::string& program,
                const std::array<StdSource, 3>& sources, char* const argv[], char* const envp[],
                pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  pid_t parent = ::getpid();
  // vfork, as posix_spawn does: no copy of this (large, many-threaded)
  // process's memory. The child borrows this thread's stack until its exec,
  // so no handler of ours may run there: signals stay blocked until the
  // child has reset them all.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pid = ::vfork();
  if (pid == 0) {
    auto failed = [&] {
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    struct sigaction plain{};
    plain.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (o.endsWithParent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failed();
      // The program ended between the fork and the prctl.
      if (::getppid() != parent) ::_exit(127);
    }
    if (subreaper && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) failed();
    if (o.newSession ? ::setsid() < 0 : ::setpgid(0, 0) != 0) failed();
    for (int target = 0; target < 3; ++target) {
      const StdSource& from = sources[static_cast<size_t>(target)];
      int fd = from.fd;
      if (from.nullFlags >= 0 && (fd = ::open("/dev/null", from.nullFlags)) < 0) failed();
      if (fd >= 0 && ::dup2(fd, target) < 0) failed();
      if (from.nullFlags >= 0 && fd != target) ::close(fd);
    }
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) failed();
    // Set to close at the exec rather than closed: the report pipe must
    // stay open until then.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) failed();
    ::execve(program.c_str(), argv, envp);
    failed();
  }
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return forkErr;
  }
  ::close(report[1]);
  int e = 0;
  ssize_t n;
  while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return e != 0 ? e : ECHILD;
  }
  return 0;
}

// The variable that marks a child and everything it starts. A variable of
// its own per child, so a run started inside another run carries both
// marks and either's stop finds it.
constexpr std::string_view kMarkPrefix = "TESSARY_RUN_";
constexpr size_t kEnvironMax = 8u << 20;
// How long a stop goes on ending marked processes that keep starting others.
constexpr auto kMarkedKillLimit = std::chrono::seconds(2);
// How long a process whose environment reads empty is looked at again: a
// new program's takes far less to set up; one started with none stays so.
constexpr auto kUnsureLimit = std::chrono::milliseconds(200);

bool environHas(const std::string& text, const std::string& entry) {
  size_t at = 0;
  while ((at = text.find(entry, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\0') return true;
    at += entry.size();
  }
  return false;
}

// What one look at a process's environment found.
enum class Marked { no, yes, unsure };

// A process held by its descriptor, so its pid is never taken for another
// one's while it is looked at and signalled.
struct Held {
  pid_t pid;
  int fd;  // -1 without process descriptors
};

bool killHeld(const Held& h) {
  int rc = h.fd >= 0 ? static_cast<int>(::syscall(SYS_pidfd_send_signal, h.fd, SIGKILL, nullptr, 0))
                     : ::kill(h.pid, SIGKILL);
  return rc == 0;
}

void release(Held& h) {
  if (h.fd >= 0) ::close(h.fd);
  h.fd = -1;
}

// The parent and the state letter of a process, from its stat line.
struct StatLine {
  pid_t ppid = -1;
  char state = 0;
};
std::optional<StatLine> readStat(const std::string& dir) {
  auto stat = readFileLimited(dir + "/stat", 4096);
  if (!stat) return std::nullopt;
  // The name in parentheses may hold anything; the fields follow the last ")".
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 4 >= stat->size()) return std::nullopt;
  StatLine line;
  line.state = (*stat)[close + 2];
  line.ppid = static_cast<pid_t>(std::strtol(stat->c_str() + close + 4, nullptr, 10));
  return line;
}

bool ended(char state) { return state == 'Z' || state == 'X'; }

// A live process whose environment reads empty is between two programs
// (its new one not yet set up): looked at again. A zombie's reads empty
// for good.
Marked markedAt(const std::string& dir, const std::string& entry, char state) {
  if (entry.empty()) return Marked::no;
  auto env = readFileLimited(dir + "/environ", kEnvironMax);
  if (!env) return Marked::no;
  if (!env->empty()) return environHas(*env, entry) ? Marked::yes : Marked::no;
  return ended(state) ? Marked::no : Marked::unsure;
}

Marked markedAt(const std::string& dir, const std::string& entry) {
  auto stat = readStat(dir);
  return stat ? markedAt(dir, entry, stat->state) : Marked::no;
}

// SIGKILL to every live process of this user that descends from `leader`
// (-1: none) or whose environment holds `entry`; how many were signalled.
// The leader itself is left to the caller. Those whose mark it could not
// tell yet go to `unsure`.
int killRunOnce(pid_t leader, const std::string& entry, std::vector<Held>& unsure) {
  struct Seen {
    Held held;
    pid_t ppid;
    Marked marked;
  };
  std::vector<Seen> seen;
  uid_t me = ::geteuid();
  pid_t self = ::getpid();
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self || pid == leader) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != me) continue;
    Held h{pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
    if (h.fd < 0 && errno != ENOSYS) continue;
    // Read after the process is held: what is read is the held one's.
    auto stat = readStat(it->path().string());
    if (!stat || ended(stat->state)) {
      release(h);
      continue;
    }
    seen.push_back({h, stat->ppid, markedAt(it->path().string(), entry, stat->state)});
  }

  std::vector<bool> inTree(seen.size(), false);
  if (leader > 0) {
    std::multimap<pid_t, size_t> byParent;
    for (size_t i = 0; i < seen.size(); ++i) byParent.emplace(seen[i].ppid, i);
    std::vector<pid_t> parents{leader};
    while (!parents.empty()) {
      pid_t parent = parents.back();
      parents.pop_back();
      auto [from, to] = byParent.equal_range(parent);
      for (auto i = from; i != to; ++i) {
        if (inTree[i->second]) continue;
        inTree[i->second] = true;
        parents.push_back(seen[i->second].held.pid);
      }
    }
  }

  int signalled = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    Seen& s = seen[i];
    if (inTree[i] || s.marked == Marked::yes) {
      if (killHeld(s.held)) ++signalled;
    } else if (s.marked == Marked::unsure) {
      unsure.push_back(s.held);
      continue;
    }
    release(s.held);
  }
  return signalled;
}

// Until no process descends from `leader` or carries the mark any more (a
// killed one's environment reads empty once it has died), within the limit.
// A stopped leader starts nothing new meanwhile, and as their subreaper it
// takes what its killed descendants leave, so the next round finds those.
void killRun(pid_t leader, const std::string& mark) {
  std::string entry = mark.empty() ? std::string() : mark + "=1";
  auto until = std::chrono::steady_clock::now() + kMarkedKillLimit;
  for (;;) {
    std::vector<Held> unsure;
    int signalled = killRunOnce(leader, entry, unsure);
    // Those between two programs are looked at again until they have
    // their new one's environment or have ended.
    auto unsureUntil = std::min(until, std::chrono::steady_clock::now() + kUnsureLimit);
    while (!entry.empty() && !unsure.empty() && std::chrono::steady_clock::now() < unsureUntil) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::erase_if(unsure, [&](Held& h) {
        Marked m = markedAt("/proc/" + std::to_string(h.pid), entry);
        if (m == Marked::unsure) return false;
        if (m == Marked::yes && killHeld(h)) ++signalled;
        release(h);
        return true;
      });
    }
    for (Held& h : unsure) release(h);
    if (signalled == 0 || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Result<pid_t> spawnReaped(const SpawnOptions& options) {
  Result<Child> child = Child::spawn(options);
  if (!child) return std::unexpected(std::move(child.error()));
  pid_t pid = child->pid();
  std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
  return pid;
}

Result<Child> Child::spawn(const SpawnOptions& o) {
  if (o.argv.empty()) return fail("exec: no command");
  std::string pathList;
  if (o.env) {
    auto it = o.env->find("PATH");
    pathList = it != o.env->end() ? it->second : "";
  } else {
    pathList = envOr("PATH");
  }
  std::string program = TRY(lookPath(o.argv[0], pathList));

  Child c;
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {inPipe, outPipe, errPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if ((o.pipeStdin && ::pipe2(inPipe, O_CLOEXEC) != 0) ||
      (o.pipeStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
      (o.stderrTo == StderrTo::separate && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
    int e = errno;
    cleanup();
    return fail(Error::fromErrno("pipe2", "", e));
  }

  posix_spawn_file_actions_t fa;
  const auto sources = stdSources(o, inPipe, outPipe, errPipe);
  posix_spawn_file_actions_init(&fa);
  for (int target = 0; target < 3; ++target) {
    const StdSource& from = sources[static_cast<size_t>(target)];
    if (from.fd >= 0) posix_spawn_file_actions_adddup2(&fa, from.fd, target);
    else if (from.nullFlags >= 0) posix_spawn_file_actions_addopen(&fa, target, "/dev/null", from.nullFlags, 0);
  }
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  // A child gets its three standard streams and nothing else of ours: a
  // socket, pipe or file that some code opened without close-on-exec would
  // otherwise live on in every child (a connection the program closed stays
  // open while an agent it started runs).
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.newSession) {
    flags |= POSIX_SPAWN_SETSID;  // a session leader leads its own group too
  } else {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A child detached on purpose (it outlives this process) gets no mark.
  if (!o.newSession) c.mark_ = std::string(kMarkPrefix) + randHex(16);
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  char** envArg = environ;
  if (o.env) {
    for (const auto& [k, v] : *o.env) envStore.push_back(k + "=" + v);
  } else if (!c.mark_.empty()) {
    for (char** e = environ; e && *e; ++e) envStore.emplace_back(*e);
  }
  if (!c.mark_.empty()) envStore.push_back(c.mark_ + "=1");
  if (o.env || !c.mark_.empty()) {
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  pid_t pid = -1;
  bool marked = !c.mark_.empty();
  int rc = o.endsWithParent || marked
               ? spawnForked(o, marked, program, sources, argv.data(), envArg, pid)
               : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envArg);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    cleanup();
    if (rc == ENOENT && !o.cwd.empty() && ::access(o.cwd.c_str(), F_OK) != 0) {
      return fail(format("chdir %s: %s", o.cwd, std::strerror(rc)));
    }
    return fail(format("fork/exec %s: %s", program, std::strerror(rc)));
  }
  c.pid_ = pid;
  // Opened while nothing can have reaped the child, so it holds this one.
  c.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  c.in_ = inPipe[1];
  c.out_ = outPipe[0];
  c.err_ = errPipe[0];
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      pidfd_(o.pidfd_),
      in_(o.in_),
      out_(o.out_),
      err_(o.err_),
      mark_(std::move(o.mark_)),
      status_(o.status_.load()) {
  o.pid_ = -1;
  o.pidfd_ = -1;
  o.in_ = o.out_ = o.err_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

Child::~Child() {
  closeFd(pidfd_);
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  if (pid_ > 0 && !exited()) (void)tryWait();
}

void Child::closeStdin() { closeFd(in_); }

int Child::releaseStdout() {
  int fd = out_;
  out_ = -1;
  return fd;
}

int Child::wait() {
  if (exited()) return status_;
  if (pid_ <= 0) return -1;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decodeStatus(st) : -1;
  return status_;
}

std::optional<int> Child::tryWait() {
  if (exited()) return status_.load();
  if (pid_ <= 0) return std::nullopt;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = decodeStatus(st);
  else if (r < 0 && errno == ECHILD) status_ = -1;
  if (!exited()) return std::nullopt;
  return status_.load();
}

bool Child::leaderRuns() const {
  if (exited() || pidfd_ < 0) return false;
  pollfd p{pidfd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

void Child::signalLeader(int sig) {
  if (pidfd_ >= 0) (void)::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
  else if (!exited()) ::kill(pid_, sig);
}

void Child::killTree() {
  if (pid_ <= 0) return;
  // While the child runs, all it started is in its tree (it is their
  // subreaper): stopped, it starts nothing more while that tree is ended,
  // leaves first. Its own end would hand what is left to another parent.
  if (leaderRuns()) {
    signalLeader(SIGSTOP);
    // Still running after the stop: the parent links read meanwhile are its.
    if (leaderRuns()) killRun(pid_, mark_);
  }
  // Unreaped, the leader holds its id, so the group of that number is the
  // child's. Once reaped the id is free: another program may lead a group
  // of that number now, and what is left of the child's is found by its mark.
  if (!exited()) ::kill(-pid_, SIGKILL);
  signalLeader(SIGKILL);
  // What the child left running when it ended by itself, out of its group
  // (a session of its own, a daemon's double fork), still carries its mark.
  if (!mark_.empty()) killRun(-1, mark_);
}

Result<RunResult> runProcess(const RunOptions& o) {
  SpawnOptions so = o.spawn;
  so.pipeStdout = true;
  auto start = std::chrono::steady_clock::now();
  auto spawned = Child::spawn(so);
  if (!spawned) return fail(spawned.error());
  Child& child = *spawned;

  // Wakes the poll below when the stop token fires.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    child.killTree();
    child.wait();
    return fail(Error::fromErrno("pipe2", "", errno));
  }
  // Reset before the wake pipe is closed: a stop arriving late must not
  // write into a descriptor number that another thread has reused.
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  onStop.emplace(o.stop, [&] {
    char b = 1;
    (void)!::write(wake[1], &b, 1);
  });

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));

  RunResult r;
  HeadTail out{o.keepHead, o.keepTail, {}, {}};
  std::string errText;
  size_t inputSent = 0;
  int inFd = child.stdinFd();
  if (inFd >= 0) {
    if (o.input.empty()) {
      child.closeStdin();
      inFd = -1;
    } else {
      ::fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
  }
  int outFd = child.stdoutFd();
  int errFd = child.stderrFd();
  auto deadline = o.timeout.count() > 0 ? start + o.timeout
                                        : std::chrono::steady_clock::time_point::max();
  std::optional<std::chrono::steady_clock::time_point> drainUntil;
  bool killed = false;
  char buf[65536];

  while (true) {
    auto now = std::chrono::steady_clock::now();
    bool ended = child.tryWait().has_value();
    // A child that ended by itself did not time out, even when the deadline
    // passes while the output it left open is drained.
    if (!killed && !ended && (now >= deadline || o.stop.stop_requested())) {
      if (o.stop.stop_requested()) r.stopped = true;
      else r.timedOut = true;
      child.killTree();
      killed = true;
      // Output that the killed group left in the pipe is still read.
      drainUntil = now + std::chrono::milliseconds(500);
    }
    if (ended && !drainUntil) drainUntil = now + o.drainAfterExit;
    if (ended && outFd < 0 && errFd < 0) break;
    if (drainUntil && now >= *drainUntil) break;

    // Once killed, only the drain bounds the wait: the deadline has passed,
    // and polling against it would spin.
    auto until = killed ? *drainUntil : drainUntil ? std::min(*drainUntil, deadline) : deadline;
    int waitMs = -1;
    if (until != std::chrono::steady_clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
      waitMs = static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
    }
    if (pidfd < 0 && !ended) waitMs = waitMs < 0 ? 20 : std::min(waitMs, 20);

    pollfd fds[5];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1;
    if (outFd >= 0) { iOut = n; fds[n++] = {outFd, POLLIN, 0}; }
    if (errFd >= 0) { iErr = n; fds[n++] = {errFd, POLLIN, 0}; }
    if (inFd >= 0) { iIn = n; fds[n++] = {inFd, POLLOUT, 0}; }
    if (!killed && !ended) fds[n++] = {wake[0], POLLIN, 0};
    if (pidfd >= 0 && !ended) fds[n++] = {pidfd, POLLIN, 0};
    int pr = ::poll(fds, static_cast<nfds_t>(n), waitMs);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // At the end of a stream the descriptor is only dropped from the poll;
    // the Child closes it.
    auto readFrom = [&](int& fd, int idx, auto&& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        sink(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd = -1;
      }
    };
    readFrom(outFd, iOut, [&](const char* p, size_t k) {
      if (o.onOutput) o.onOutput(std::string_view(p, k));
      out.add(p, k);
    });
    readFrom(errFd, iErr, [&](const char* p, size_t k) {
      size_t room = o.keepErr - std::min(o.keepErr, errText.size());
      errText.append(p, std::min(k, room));
    });
    if (iIn >= 0 && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(inFd, o.input.data() + inputSent, o.input.size() - inputSent);
      if (w > 0) inputSent += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || inputSent == o.input.size()) {
        child.closeStdin();
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) child.closeStdin();
  if ((!child.exited() && !killed) || o.leftovers == Leftovers::end) child.killTree();
  r.exitCode = child.wait();
  r.elapsed = std::chrono::steady_clock::now() - start;
  out.finish(r);
  r.errOutput = std::move(errText);
  if (pidfd >= 0) ::close(pidfd);
  onStop.reset();
  ::close(wake[0]);
  ::close(wake[1]);
  return r;
}

namespace {

// The pids whose command line has `arg` as one of its arguments; zombies,
// whose command line is empty, are not among them.
std::vector<pid_t> pidsWithArg(const std::string& arg) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmd = readFileLimited(e.path().string() + "/cmdline", 1 << 20);
    if (!cmd) continue;
    size_t start = 0;
    while (start < cmd->size()) {
      size_t end = cmd->find('\0', start);
      if (end == std::string::npos) end = cmd->size();
      if (std::string_view(*cmd).substr(start, end - start) == arg) {
        out.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      start = end + 1;
    }
  }
  return out;
}

}  // namespace

void killProcessesWithArg(const std::string& arg, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto pids = pidsWithArg(arg);
    if (pids.empty() || std::chrono::steady_clock::now() >= until) return;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tessary::base
