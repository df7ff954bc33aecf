// Helpers shared by the tests: temporary folders, the program under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/clock.h"
#include "base/sys/process.h"
#include "base/text/json.h"

namespace tessary::base {
struct HttpResponse;
}  // namespace tessary::base

namespace tessary::testing {

// Waits for `done`, looking again every 20 ms, for at most `limit`: for what
// happens on the program's threads or in other processes, seen only through
// its files and logs. Whether it came.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

// A fresh folder under the test's temporary root, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The built program (TESSARY_BIN, else the build's own).
std::string programPath();
// The program's test build (TESSARY_TEST_BIN, else the build's own), which
// takes Google's settings from the environment.
std::string testProgramPath();
// The source tree (TESSARY_SOURCE, else the one the build was made from).
std::string sourcePath();

std::string readAll(const std::string& path);
// The permission bits of a path (0 when it is missing).
unsigned modeOf(const std::string& path);
void writeAll(const std::string& path, const std::string& text);

// The keys of an object in their stored order.
std::vector<std::string> keysOf(const base::ordered_json& o);
// Every file under `dir` with its bytes, for "nothing changed".
std::map<std::string, std::string> tree(const std::string& dir);
// An answer's body as JSON (a failure, and null, when it is not JSON).
base::json parsed(const base::HttpResponse& r);

// The permission bits with setuid, setgid and sticky (0 when it is missing).
unsigned fullModeOf(const std::string& path);
// An app folder `root`/`id` with the manifest and files (path -> bytes).
std::string addApp(const std::string& root, const std::string& id, const std::string& manifest,
                   const std::map<std::string, std::string>& files = {});
// The "name" of each definition ("" where it has none).
std::vector<std::string> namesOf(const base::json& defs);
// A time to set the clock to: 2025-03-14T09:15:02.123Z.
inline constexpr int64_t kNow = 1741943702123;

// Sets the program's clock to a time the test moves by hand. The time lives
// with the clock, not in the test's scope, so a thread that reads the clock
// after the test body has ended (a server or loop still stopping) reads a
// sound time, not a variable that is gone.
class HandClock {
 public:
  explicit HandClock(int64_t startMs) : ms_(std::make_shared<std::atomic<int64_t>>(startMs)) {
    base::setClockForTest([ms = ms_] { return ms->load(); });
  }
  HandClock(const HandClock&) = delete;
  HandClock& operator=(const HandClock&) = delete;
  int64_t ms() const { return ms_->load(); }
  void set(int64_t ms) { ms_->store(ms); }
  HandClock& operator+=(int64_t ms) {
    ms_->fetch_add(ms);
    return *this;
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> ms_;
};

// Runs a program with exactly these environment variables (and PATH).
base::RunResult runWithEnv(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env,
                           const std::string& input = "");

// Keeps PATH, HOME and APPDATA as they were, whatever a test does to them.
class EnvGuard {
 public:
  EnvGuard();
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every log message (without its time stamp) since the last take(). The
// listener is added on first use and stays for the process.
class LogCapture {
 public:
  static LogCapture& get();
  std::vector<std::string> take();
  bool contains(const std::string& message);

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Runs `hook` once, on the thread that logs it, the next time a message
// holding `text` is logged: a test's way in between two steps of the
// program. A later call replaces a hook that has not run.
void onNextLog(const std::string& text, std::function<void()> hook);

// The settings file (config.json) for the life of one test, then as it was.
class SettingsFile {
 public:
  SettingsFile();
  ~SettingsFile();
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;
  // Replaces the file with `settings`.
  void write(const base::json& settings);

 private:
  std::string path_;
  bool had_;
  std::string old_;
};

// Held while alive: the lock `name` of this whole computer, a flock on
// /tmp/tessary-<name>.lock. ctest's RESOURCE_LOCK orders one run's tests;
// this one also waits for another run's tests on the same fixed ports.
class MachineLock {
 public:
  explicit MachineLock(const std::string& name);
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_ = -1;
};

// A free port on 127.0.0.1 below the system's range for outgoing
// connections and port-0 binds, so no other process's connection or server
// can take it between the pick and the bind: for a port handed to a child
// process, or a server stopped and started again on the same port.
// Runs the test under way again in a process-number namespace of its own
// (with its own /proc), where numbers can be handed out on purpose without
// handing another test's number to someone else. True in that run, where
// the test goes on; false in the caller's, which has checked how that run
// went and returns.
bool inOwnPidNamespace();

// A "sleep 300" leading a session of its own numbered `want`, a number
// that is free now: another program that took a number a pid file or a
// child still names. Nothing when it could not be had. Only in a test run
// inOwnPidNamespace: it sets the namespace's next number.
std::optional<base::Child> leaderNumbered(pid_t want);

// A port on 127.0.0.1 that is free now and that no other test on this
// computer is handed while this process lives.
int freeSteadyPort();
// The same: every port a test picks for itself comes from there.
int freeLoopbackPort();

// Lines handed from a reading thread to the test, awaited with a deadline.
class LineQueue {
 public:
  void push(std::string line);
  void close();
  // Pushes each line of `chunk`, keeping an unfinished last line in `pending`.
  void split(std::string& pending, std::string_view chunk);
  // Reads `fd` to its end, line by line, then closes the queue.
  void readFrom(int fd);
  // The next line, or none when the stream ended or time ran out.
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits for a line containing `text`, dropping the ones before it.
  bool waitFor(const std::string& text,
               std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits for a line that `match` takes, dropping the ones before it; none
  // when the stream ended or time ran out.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

// A TCP connection to 127.0.0.1:<port>; -1 when it is refused.
inline int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server writes on one connection until it closes it, after
// `requests` are sent as they are.
inline std::string rawExchange(int port, const std::string& requests) {
  int fd = connectLoopback(port);
  std::string got;
  if (fd >= 0 &&
      ::write(fd, requests.data(), requests.size()) == static_cast<ssize_t>(requests.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  return got;
}

}  // namespace tessary::testing
