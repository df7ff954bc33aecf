// Child processes: one helper starts them all. An argument vector, never a
// shell string (unless running a shell command is the job); the child leads
// a process group of its own, is the subreaper of what it starts and carries
// a mark in its environment, so killTree stops everything it started, in its
// group or not, with its environment or without.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"

namespace tessary::base {

enum class StderrTo { stdout_, separate, discard, inherit };

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH unless it has a "/"
  std::string cwd;                // empty: this process's folder
  // nullopt: this process's whole environment; else exactly these variables.
  // Either way the child gets one more, its mark (see Child::killTree).
  std::optional<std::map<std::string, std::string>> env;
  bool pipeStdin = true;
  bool pipeStdout = true;
  StderrTo stderrTo = StderrTo::stdout_;
  // A session of its own instead of a process group: no terminal's signals
  // reach it, and it outlives this process (the update script). It gets no
  // mark.
  bool newSession = false;
  // Killed when the thread that starts it ends, the program's end included
  // (a kill that no shutdown code sees). For a child the starting thread
  // waits on (runProcess): a browser left behind would run on, unwatched.
  bool endsWithParent = false;
};

// A started child. Not copyable; moving keeps the process. The destructor
// closes the pipes and reaps the child if it has ended, but does not kill it.
class Child {
 public:
  [[nodiscard]] static Result<Child> spawn(const SpawnOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  int stdinFd() const { return in_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }
  void closeStdin();
  // Takes ownership of the output descriptor (the caller closes it).
  int releaseStdout();

  // Blocks until the child ends: its exit code, or 128 + the signal.
  int wait();
  // The exit status if the child has ended, without blocking.
  std::optional<int> tryWait();
  // While the child runs: stops it and SIGKILLs every process in its tree,
  // which holds all it started (also what cleared its environment and left
  // the group, since the child is their subreaper). Then SIGKILL to the
  // child's whole process group, to the child, and to every process of this
  // user whose environment holds the child's mark: a variable unique to the
  // child that its descendants inherit, also those that moved to a group or
  // session of their own. Any thread may call it, also while another waits;
  // after the child itself has ended, what it left running with its mark or
  // in its group is still stopped.
  void killTree();
  bool exited() const { return status_.load() != kRunning; }

 private:
  Child() = default;
  bool leaderRuns() const;
  void signalLeader(int sig);
  pid_t pid_ = -1;
  int pidfd_ = -1;  // holds the child, so no signal reaches another process by its pid
  int in_ = -1, out_ = -1, err_ = -1;
  std::string mark_;  // "TESSARY_RUN_<hex>", set in the child's environment to "1"
  static constexpr int kRunning = INT_MIN;
  // Written by the thread that reaps the child, read by killTree from any.
  std::atomic<int> status_{kRunning};
};

// Starts a child that nothing waits for (a window, a browser, an editor): a
// thread of its own reaps it when it ends. Gives its pid.
[[nodiscard]] Result<pid_t> spawnReaped(const SpawnOptions& options);

// What a child that ended by itself left running (see runProcess).
enum class Leftovers { stay, end };

struct RunOptions {
  SpawnOptions spawn;
  std::string input;                   // given on standard input, then closed
  std::chrono::nanoseconds timeout{0};  // 0: none
  std::stop_token stop;                // a stop kills the child like a time-out
  // Output kept: the first `keepHead` and the last `keepTail` bytes.
  size_t keepHead = static_cast<size_t>(-1);
  size_t keepTail = 0;
  // With StderrTo::separate: the first `keepErr` bytes of standard error are
  // kept, the rest read and dropped (a child that floods it costs no memory).
  size_t keepErr = static_cast<size_t>(-1);
  // Standard output as it is read, before keepHead and keepTail apply: a
  // caller that writes a long output away keeps only its ends in memory.
  std::function<void(std::string_view chunk)> onOutput;
  // After the child has ended, how long to wait for output that processes it
  // left behind still write.
  std::chrono::milliseconds drainAfterExit{2000};
  // `end`: what the child left running is killed once it has ended, as
  // after a stop (a test run's helper servers).
  Leftovers leftovers = Leftovers::stay;
};

struct RunResult {
  // The output kept: everything, or the head and the tail joined at
  // `headBytes` when `leftOut` bytes between them were dropped.
  std::string output;
  std::string errOutput;  // with StderrTo::separate
  size_t headBytes = 0;
  size_t leftOut = 0;
  int exitCode = -1;  // 128 + signal when the child was killed
  bool timedOut = false;
  bool stopped = false;
  std::chrono::nanoseconds elapsed{0};
};

// Starts the child, feeds it the input, collects its output and waits; a
// stop or a time-out kills its whole tree. What a child that ended by
// itself left running stays: a script that starts a keeper in the
// background ("setsid keeper &", "nohup keeper &") and ends at once relies
// on that, unless `leftovers` says otherwise. The error is only for a child
// that could not start.
[[nodiscard]] Result<RunResult> runProcess(const RunOptions& options);

// The program's path on the search path `pathList` (":"-separated), or an
// error "exec: %q: executable file not found in $PATH".
[[nodiscard]] Result<std::string> lookPath(const std::string& name, const std::string& pathList);

// Kills every process of this user whose command line holds the argument
// `arg` and waits, at most `limit`, until none is left. For helpers that
// left their group (a browser's sandboxed ones) and outlive its kill.
void killProcessesWithArg(const std::string& arg, std::chrono::milliseconds limit);

}  // namespace tessary::base
