/*
 * Backs the test suites with temporary folders, file and environment helpers, child runs, log
 * capture, port picking and line queues. Helpers that change something outside themselves, such as
 * a folder, the settings file or environment variables, put it back in their destructors, so they
 * are meant to live as locals of a test. The log listeners and the port leases are created on
 * first use and kept for the life of the process, because other threads may still reach them. Two
 * kinds of lock file under /tmp coordinate separate test runs: a named lock held by an object, and
 * one byte per port held by the process.
 */
#include "test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "hub/core/config.h"
#include "skip_outside_ci.h"

namespace tessary::testing {

TempDir::TempDir() {
  std::string tmpl = base::tempDir() + "/tessary-test-XXXXXX";
  char* made = ::mkdtemp(tmpl.data());
  path_ = made ? made : tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken its own rights off the folder; without them the removal below could not
  // list or empty it. The error code keeps both calls from throwing out of a destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

bool inCI() {
  // Read once: tests change the environment as they go.
  static const bool ci = base::envOr("CI") == "true";
  return ci;
}

std::string programPath() { return base::envOr("TESSARY_BIN", TESSARY_PROGRAM); }
std::string testProgramPath() { return base::envOr("TESSARY_TEST_BIN", TESSARY_TEST_PROGRAM); }
std::string sourcePath() { return base::envOr("TESSARY_SOURCE", TESSARY_SOURCE_DIR); }

// Follows symbolic links. A result of 0 means either a missing path or a file with no permission
// bits. Setuid, setgid and sticky are masked off: a file of mode 04755 gives 0755 here and 04755
// from fullModeOf.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it is looked at once even with a zero limit, and
  // a change during the last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A file that cannot be read gives the same empty string as an empty file, so a test that cares
// about the difference must check existence itself.
std::string readAll(const std::string& path) { return base::readFile(path).value_or(""); }

void writeAll(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> keysOf(const base::ordered_json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

// Keys are relative to the folder: for /t/a, the file /t/a/b/c.txt is stored under b/c.txt. Empty
// folders leave no entry, so adding or removing one does not show in a comparison.
std::map<std::string, std::string> tree(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = readAll(e.path().string());
  }
  return out;
}

base::json parsed(const base::HttpResponse& r) {
  auto j = base::parseJSON(r.body);
  // An expectation rather than an assertion, since this function returns a value: the test is
  // marked failed but goes on with null.
  EXPECT_TRUE(j) << r.status << " " << r.body;
  return j ? *j : base::json();
}

unsigned fullModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string addApp(const std::string& root, const std::string& id, const std::string& manifest,
                   const std::map<std::string, std::string>& files) {
  namespace fs = std::filesystem;
  std::string dir = root + "/" + id;
  fs::create_directories(dir);
  writeAll(dir + "/plugin.json", manifest);
  for (const auto& [path, bytes] : files) {
    fs::create_directories(fs::path(dir + "/" + path).parent_path());
    writeAll(dir + "/" + path, bytes);
  }
  return dir;
}

// A definition without a name still takes its place, so the positions match those of the input.
std::vector<std::string> namesOf(const base::json& defs) {
  std::vector<std::string> out;
  for (const base::json& d : defs) out.push_back(d.value("name", ""));
  return out;
}

base::RunResult runWithEnv(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env,
                           const std::string& input) {
  base::RunOptions o;
  o.spawn.argv = argv;
  std::map<std::string, std::string> e = env;
  // A PATH given by the caller wins, even an empty one; the test's own is filled in just when the
  // key is absent.
  if (!e.count("PATH")) e["PATH"] = base::envOr("PATH", "/usr/bin:/bin");
  o.spawn.env = e;
  o.input = input;
  o.timeout = std::chrono::seconds(60);
  auto r = base::runProcess(o);
  // A program that did not start comes back as an ordinary result with the reason in its output,
  // so callers have no separate error to handle.
  if (!r) {
    base::RunResult failed;
    failed.output = "could not start: " + r.error().message();
    return failed;
  }
  return *r;
}

// The listener keeps a pointer to the capture, so the object is left undeleted. The static's
// initializer runs once even when threads race here, which keeps each message from being recorded
// twice.
LogCapture& LogCapture::get() {
  static LogCapture* c = [] {
    auto* made = new LogCapture;
    base::OnLog([made](const std::string& line) {
      std::lock_guard lock(made->mu_);
      // Cuts through the first space, which drops the time stamp. A line without a space is kept
      // whole, because npos + 1 wraps to 0.
      made->lines_.push_back(line.substr(line.find(' ') + 1));
    });
    return made;
  }();
  return *c;
}

std::vector<std::string> LogCapture::take() {
  std::lock_guard lock(mu_);
  return std::exchange(lines_, {});
}

// Compares whole messages, unlike onNextLog, which looks for a piece of text. Messages already
// handed out by take() are no longer found.
bool LogCapture::contains(const std::string& message) {
  std::lock_guard lock(mu_);
  return std::find(lines_.begin(), lines_.end(), message) != lines_.end();
}

void onNextLog(const std::string& text, std::function<void()> hook) {
  struct Pending {
    std::mutex mu;
    std::string text;
    std::function<void()> hook;
  };
  // One listener serves every call, and later calls just replace the text and hook it looks at. An
  // empty hook disarms it.
  static Pending* pending = [] {
    auto* made = new Pending;
    base::OnLog([made](const std::string& line) {
      std::function<void()> run;
      {
        std::lock_guard lock(made->mu);
        if (!made->hook || line.find(made->text) == std::string::npos) return;
        // Taken out under the lock, so of two threads logging a matching line at once just one
        // gets the hook. It runs after the lock is released, so the hook may itself log or call
        // onNextLog without deadlock.
        run = std::exchange(made->hook, nullptr);
      }
      run();
    });
    return made;
  }();
  std::lock_guard lock(pending->mu);
  pending->text = text;
  pending->hook = std::move(hook);
}

MachineLock::MachineLock(const std::string& name) {
  // /tmp and not the test's temporary root: every run on this computer
  // shares the ports, whatever its TMPDIR.
  std::string path = "/tmp/tessary-" + name + ".lock";
  // Close-on-exec keeps a program started by the test from inheriting the descriptor and holding
  // the lock after this object is gone.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
    return;
  }
  (void)::fchmod(fd_, 0666);  // another user's run locks it too
  // Blocks without a time limit until the other holder lets go; a signal that interrupts the wait
  // starts it again.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ADD_FAILURE() << "cannot lock " << path << ": " << std::strerror(errno);
    break;
  }
}

MachineLock::~MachineLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// A port picked here is free when picked, and taken only when the test's
// program binds it later: between the two, a test run in parallel could
// pick it too. Each pick holds a lock on the port's byte of one file that
// every run on this computer shares, for as long as the process lives.
class PortLeases {
 public:
  bool take(int port) {
    std::lock_guard lock(mu_);
    // The set catches a second pick within this process, which the file lock would not: locks
    // taken through the same open file do not conflict with each other.
    if (fd_ < 0 || !mine_.insert(port).second) return false;
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = port;
    l.l_len = 1;
    // The lock belongs to the open file description, so it lasts while that stays open; fd_ is not
    // closed in this class. Port 12345 locks the single byte at offset 12345, which need not exist
    // in the file.
    if (::fcntl(fd_, F_OFD_SETLK, &l) == 0) return true;
    mine_.erase(port);
    return false;
  }

  static PortLeases& shared() {
    static PortLeases* leases = new PortLeases;
    return *leases;
  }

 private:
  PortLeases() {
    const char* path = "/tmp/tessary-ports.lock";
    fd_ = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) (void)::fchmod(fd_, 0666);  // another user's run leases too
  }

  std::mutex mu_;
  int fd_ = -1;
  // Ports leased by this process, guarded by mu_. A successful lease stays in it, so the same port
  // is not handed out twice.
  std::set<int> mine_;
};

}  // namespace

int freeSteadyPort() {
  std::random_device seed;
  std::mt19937 rng(seed());
  std::uniform_int_distribution<int> pick(10000, 32000);
  for (int i = 0; i < 500; i++) {
    int port = pick(rng);
    // Leased before it is probed, so two runs cannot both probe the same port and both return it.
    // A port that then turns out to be in use stays leased, and the next draw goes elsewhere.
    if (!PortLeases::shared().take(port)) continue;
    base::ServerOptions o;
    o.binds = {"127.0.0.1:" + std::to_string(port)};
    o.ioThreads = 1;
    // The probing server is a temporary, destroyed at the end of the condition, before the caller
    // receives the port.
    if (base::HttpServer::listen(o)) return port;
  }
  ADD_FAILURE() << "no free port between 10000 and 32000 that no other test holds";
  return 0;
}

int freeLoopbackPort() { return freeSteadyPort(); }

// Must be called from a running test, whose suite and name become the filter of the inner run. The
// marker variable tells the two runs apart: the inner one finds it set to 1 and returns true at
// once instead of nesting further.
bool inOwnPidNamespace() {
  constexpr const char* kInside = "TESSARY_OWN_PID_NAMESPACE";
  if (base::getEnv(kInside).value_or("") == "1") return true;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  base::RunOptions o;
  // The shell is the namespace's first process: it reaps what the test's
  // killed processes leave, so their numbers come free. It waits for the
  // test rather than becoming it.
  o.spawn.argv = {"unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c", "\"$0\" \"$@\"; exit $?", self,
                  std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  auto env = base::environment();
  env[kInside] = "1";
  o.spawn.env = env;
  o.timeout = std::chrono::seconds(240);
  auto r = base::runProcess(o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (r) EXPECT_EQ(r->exitCode, 0) << "the run in a namespace of its own:\n" << r->output;
  return false;
}

std::optional<base::Child> leaderNumbered(pid_t want) {
  base::SpawnOptions leader;
  leader.argv = {"sleep", "300"};
  leader.newSession = true;
  leader.pipeStdin = false;
  // Other processes of the namespace may take the number first: tried
  // until it lands.
  for (int round = 0; round < 200; ++round) {
    // The kernel hands out the number after the last one used: to get 500, 499 is written and the
    // next process started becomes 500.
    writeAll("/proc/sys/kernel/ns_last_pid", std::to_string(want - 1));
    auto c = base::Child::spawn(leader);
    if (!c) return std::nullopt;
    if (c->pid() == want) return std::move(*c);
    // A child with the wrong number is killed and reaped before the next try, so failed rounds
    // leave no sleeping processes behind.
    c->killTree();
    c->wait();
  }
  return std::nullopt;
}


void LineQueue::push(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  cv_.notify_all();
}

// With x pending, the chunk ab, newline, cd pushes xab and leaves cd pending for the next chunk.
// An empty line is pushed as an empty string.
void LineQueue::split(std::string& pending, std::string_view chunk) {
  pending.append(chunk);
  size_t nl;
  while ((nl = pending.find('\n')) != std::string::npos) {
    push(pending.substr(0, nl));
    pending.erase(0, nl + 1);
  }
}

// Stops at end of stream or at a read error, and closes the queue either way so a waiting test
// wakes early. The close here is the queue's own; the descriptor stays with the caller.
void LineQueue::readFrom(int fd) {
  std::string pending;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) split(pending, std::string_view(buf, static_cast<size_t>(n)));
  close();
}

void LineQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<std::string> LineQueue::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return !lines_.empty() || closed_; });
  // Checked instead of closed_, so lines queued before the close are still handed out, and none is
  // returned once they are used up.
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

bool LineQueue::waitFor(const std::string& text, std::chrono::milliseconds limit) {
  return waitForLine([&](const std::string& line) { return line.find(text) != std::string::npos; }, limit)
      .has_value();
}

std::optional<std::string> LineQueue::waitForLine(const std::function<bool(const std::string&)>& match,
                                                  std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The limit covers the whole search, not each line: with 1000 ms, an unwanted line after 300
    // ms leaves 700 for the next. A limit of zero returns none even if a line is queued.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = next(left);
    if (!line || match(*line)) return line;
  }
}

// had_ is computed from path_, which works because path_ is declared first in the class. It
// records whether the file existed, so the destructor knows whether to rewrite it or delete it.
SettingsFile::SettingsFile() : path_(core::configPath()), had_(::access(path_.c_str(), F_OK) == 0) {
  if (had_) old_ = readAll(path_);
}

SettingsFile::~SettingsFile() {
  if (had_) writeAll(path_, old_);
  else ::unlink(path_.c_str());
}

void SettingsFile::write(const base::json& settings) {
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  writeAll(path_, base::toJSON(settings));
}

EnvGuard::EnvGuard() {
  // Each value is kept as an optional, so a variable that was unset is unset again rather than
  // left as an empty string.
  for (const char* name : {"PATH", "HOME", "APPDATA"}) saved_.emplace_back(name, base::getEnv(name));
}

EnvGuard::~EnvGuard() {
  for (const auto& [name, value] : saved_) {
    if (value) base::setEnv(name, *value);
    else base::unsetEnv(name);
  }
}

}  // namespace tessary::testing
