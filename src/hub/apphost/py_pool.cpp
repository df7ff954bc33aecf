#include "hub/apphost/py_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/sys/digest.h"
#include "base/sys/embedded.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/jail.h"
#include "base/sys/log.h"
#include "base/sys/procenv.h"
#include "base/sys/secrets.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/apphost/python_runtime.h"

namespace tessary::apphost {

using base::fail;

namespace {

constexpr const char* kRuntimeFiles[] = {"runner.py", "ostrel_host.py", "ostrel.py"};
// The apps' lock files: here rather than in an app's folder, which may be
// read-only or synced, and whose files are the app's own.
constexpr const char* kLockDir = "locks";
constexpr size_t kReadSize = size_t{1} << 20;
constexpr size_t kErrLineMax = size_t{1} << 20;

// The reader's 1 MiB buffer; one per thread, so calls of different apps
// read side by side.
char* readBuffer() {
  thread_local std::unique_ptr<char[]> buf(new char[kReadSize]);
  return buf.get();
}

// Waits for `fd` or the end pipe; the time-out in ms (-1: none). Gives
// which of them is readable.
struct Ready {
  bool fd = false, end = false, timedOut = false;
};
Ready waitReadable(int fd, int endFd, int timeoutMs) {
  pollfd p[2] = {{fd, POLLIN, 0}, {endFd, POLLIN, 0}};
  while (true) {
    int n = ::poll(p, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    Ready r;
    if (n == 0) {
      r.timedOut = true;
      return r;
    }
    r.fd = n < 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    r.end = (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    return r;
  }
}

// Logs each line of the process's standard error until it closes, or the
// process has ended and nothing more is waiting.
void readStderr(const std::string& id, int fd, int endFd) {
  std::string line;
  size_t dropped = 0;  // bytes of the current line past kErrLineMax
  auto flush = [&] {
    if (line.empty() && dropped == 0) return;
    std::string shown = base::maskSecrets(line).text;
    if (dropped > 0) {
      base::Logf("%s/py %s … (%d more bytes)", id, shown, dropped);
    } else {
      base::Logf("%s/py %s", id, shown);
    }
    line.clear();
    dropped = 0;
  };
  char buf[65536];
  while (true) {
    Ready r = waitReadable(fd, endFd, -1);
    if (!r.fd) break;  // ended, and nothing is left to read
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      size_t room = kErrLineMax - line.size();
      line.append(part.substr(0, room));
      dropped += part.size() > room ? part.size() - room : 0;
      if (nl == std::string_view::npos) break;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      flush();
      chunk.remove_prefix(nl + 1);
    }
  }
  flush();
}

// One lock file per app folder, named by its real path: the same folder
// reached by two ways is one app's data.
std::string lockPathOf(const std::string& pool, const App& app) {
  std::string where = base::realPath(app.dir).value_or(app.dir);
  return pool + "/" + kLockDir + "/" + base::sha256Hex(where).substr(0, 32) + ".lock";
}

std::string requestLine(const std::string& function, const json& args) {
  std::string line = "{\"args\":";
  line += base::toJSON(args);
  line += ",\"function\":";
  line += base::jsonString(function);
  line += "}\n";
  return line;
}

}  // namespace

PyProc::~PyProc() {
  stop();
  if (errReader_.joinable()) errReader_.join();
  if (watcher_.joinable()) watcher_.join();
  if (endR_ >= 0) ::close(endR_);
  if (endW_ >= 0) ::close(endW_);
}

PyPool::PyPool(std::string dir) : dir_(std::move(dir)) {}

PyPool::~PyPool() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  closeAll();
  // A background call wakes once its process is stopped.
  std::unique_lock lock(backMu_);
  backDone_.wait(lock, [&] { return background_ == 0; });
}

void PyPool::callInBackground(App app, std::string function, json args,
                              std::function<void(base::Result<std::string>)> done) {
  {
    std::lock_guard lock(backMu_);
    ++background_;
  }
  std::thread([this, app = std::move(app), function = std::move(function), args = std::move(args),
               done = std::move(done)] {
    done(call(app, function, args));
    std::lock_guard lock(backMu_);
    --background_;
    backDone_.notify_all();
  }).detach();
}

base::Status PyPool::prepare() {
  std::lock_guard lock(mu_);
  return prepareLocked();
}

base::Status PyPool::prepareLocked() {
  if (ready_) return {};
  TRY(base::makeDirs(dir_, 0755));
  TRY(base::makeDirs(dir_ + "/" + kLockDir, 0700));
  for (const char* name : kRuntimeFiles) {
    auto bytes = base::embeddedFile(std::string("assets/py/") + name);
    if (!bytes) return fail(base::format("%s is not part of this build", name));
    std::string path = dir_ + "/" + name;
    if (auto have = base::readFile(path); have && *have == *bytes) continue;
    // Atomic: another process of ours may be starting its runner from here.
    TRY(base::writeFileAtomic(path, *bytes, 0644));
  }
  ready_ = true;
  return {};
}

base::Result<std::shared_ptr<PyProc>> PyPool::get(const App& app) {
  std::lock_guard lock(mu_);
  if (closing_) return fail("the apps are closing");
  if (auto it = procs_.find(app.id); it != procs_.end() && !it->second->dead()) return it->second;
  TRY(prepareLocked());
  auto proc = TRY(start(app));
  procs_[app.id] = proc;
  return proc;
}

base::Result<std::shared_ptr<PyProc>> PyPool::start(const App& app) {
  // The interpreter itself: a launcher in front of it would be paid at
  // every start.
  auto python = pythonInterpreter();
  if (!python) {
    if (pyAsset().ok) {
      StartPythonSetup();
      return fail("Python is being set up on this computer for Tessary's apps — try again in a minute");
    }
    return fail(python.error());
  }

  base::SpawnOptions o;
  o.argv = {*python, "-u", dir_ + "/runner.py", app.id, app.dir, app.python.value_or("main.py")};
  o.cwd = app.dir;
  auto env = base::environment();
  env["PYTHONDONTWRITEBYTECODE"] = "1";
  env["PYTHONIOENCODING"] = "utf-8";
  o.env = std::move(env);
  o.stderrTo = base::StderrTo::separate;

  int end[2];
  if (::pipe2(end, O_CLOEXEC) != 0) {
    return fail("could not start python: " + base::Error::fromErrno("pipe2", "", errno).message());
  }
  auto child = base::Child::spawn(o);
  if (!child) {
    ::close(end[0]);
    ::close(end[1]);
    return fail("could not start python: " + child.error().message());
  }

  std::shared_ptr<PyProc> proc(new PyProc(std::move(*child)));
  proc->id_ = app.id;
  proc->appLock_ = std::make_unique<base::LockFile>(lockPathOf(dir_, app));
  proc->endR_ = end[0];
  proc->endW_ = end[1];
  PyProc* p = proc.get();
  // Neither thread owns the process: the last owner's destructor stops the
  // process and joins them.
  p->errReader_ = std::thread([p] { readStderr(p->id_, p->child_.stderrFd(), p->endR_); });
  p->watcher_ = std::thread([p] {
    p->child_.wait();
    p->dead_ = true;
    base::Logf("%s/py exited", p->id_);
    if (!p->ended_.exchange(true)) (void)!::write(p->endW_, "x", 1);
  });
  base::Logf("%s/py started (%s)", app.id, *python);
  return proc;
}

namespace {

// How long a waiting call polls before it sleeps: a quick function's answer
// then costs no wake-up, which on a virtual machine is tens of microseconds.
constexpr std::chrono::microseconds kSpin{250};

// A request line short enough to go into an idle process's empty pipe
// without ever waiting.
constexpr size_t kQuickLineMax = 16 * 1024;

}  // namespace

// Holds a process's call lock until it is released. A call whose request
// went out but whose answer was never read (its waiter was dropped) stops
// the process first: the next call must not read that answer as its own.
struct PyPool::CallHold {
  PyPool& pool;
  std::string id;
  std::shared_ptr<PyProc> proc;
  bool appLocked = false;  // the app's lock across processes is held
  bool pending = false;
  CallHold(PyPool& p, std::string i, std::shared_ptr<PyProc> pr)
      : pool(p), id(std::move(i)), proc(std::move(pr)) {}
  CallHold(const CallHold&) = delete;
  CallHold& operator=(const CallHold&) = delete;
  ~CallHold() {
    if (pending) pool.kill(id, proc);
    if (appLocked) proc->appLock_->unlock();
    proc->callLock_.release();
  }
};

base::Status PyPool::send(const std::string& id, const std::shared_ptr<PyProc>& proc,
                          const std::string& line) {
  int err = 0;
  {
    std::lock_guard in(proc->inMu_);
    int fd = proc->child_.stdinFd();
    std::string_view rest = line;
    if (fd < 0) err = EPIPE;
    while (err == 0 && !rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno != EINTR) err = errno;
        continue;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  if (err == 0) return {};
  kill(id, proc);
  return fail(base::format("python pipe: %s", std::strerror(err)));
}

std::optional<base::Result<std::string>> PyPool::await(const std::string& id,
                                                        const std::shared_ptr<PyProc>& proc,
                                                        Clock::time_point spinUntil,
                                                        Clock::time_point deadline,
                                                        bool stopAtSpin) {
  const int outFd = proc->child_.stdoutFd();
  std::string& buf = proc->outBuf_;
  size_t scanned = 0;
  while (true) {
    if (size_t nl = buf.find('\n', scanned); nl != std::string::npos) {
      std::string answer(base::trimSpace(std::string_view(buf).substr(0, nl)));
      buf.erase(0, nl + 1);
      return answer;
    }
    scanned = buf.size();
    auto now = Clock::now();
    bool spinning = now < spinUntil;
    if (!spinning && stopAtSpin) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    Ready r;
    if (left.count() <= 0) {
      r.timedOut = true;
    } else {
      r = waitReadable(outFd, proc->endR_, spinning ? 0 : static_cast<int>(left.count()) + 1);
      if (r.timedOut && !r.fd && spinning) {
        // The process just woken is often queued on this very CPU: let it run.
        std::this_thread::yield();
        continue;
      }
    }
    if (r.timedOut && !r.fd) {
      if (Clock::now() < deadline) continue;
      kill(id, proc);
      buf.clear();
      return fail("the Python call took more than 3 minutes; its process was stopped");
    }
    std::string why = "EOF";
    if (r.fd) {
      char* chunk = readBuffer();
      ssize_t n = ::read(outFd, chunk, kReadSize);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n < 0) why = std::strerror(errno);
    }
    // The output closed, or the process ended (or was stopped) with
    // something else still holding its output open.
    kill(id, proc);
    buf.clear();
    return fail(base::format("python answered nothing (%s) — see the hub log", why));
  }
}

base::Status PyPool::lockApp(const std::shared_ptr<PyProc>& proc, Clock::time_point deadline) {
  // No wait in flock itself: a stopped process (its app closed, the pool
  // going) must end the wait.
  auto pause = std::chrono::milliseconds(1);
  while (!proc->appLock_->tryLock()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return fail("the app is busy with a call from another Tessary process — try again");
    }
    pollfd p{proc->endR_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min(pause, left).count()));
    if (n > 0 || proc->dead()) return fail("the app's Python process was stopped");
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return {};
}

base::Result<std::string> PyPool::call(const App& app, const std::string& function, const json& args) {
  {
    // A process that ended on its own is reported once, so the caller
    // learns that the app's state went with it; the next call starts anew.
    std::shared_ptr<PyProc> gone;
    std::lock_guard lock(mu_);
    if (auto it = procs_.find(app.id); it != procs_.end() && it->second->dead()) {
      gone = std::move(it->second);
      procs_.erase(it);
      return fail("the app's Python process had exited — try again");
    }
  }
  auto proc = TRY(get(app));
  proc->callLock_.acquire();
  CallHold hold(*this, app.id, proc);
  if (proc->dead()) {
    forget(app.id, proc);
    return fail("the app's Python process had exited — try again");
  }
  TRY(lockApp(proc, Clock::now() + callLimit_.load()));
  hold.appLocked = true;
  TRY(send(app.id, proc, requestLine(function, args)));
  auto now = Clock::now();
  return *await(app.id, proc, now + kSpin, now + callLimit_.load(), false);
}

PyPool::Quick PyPool::tryCall(const App& app, const std::string& function, const json& args,
                              std::chrono::microseconds wait) {
  std::shared_ptr<PyProc> proc;
  {
    std::lock_guard lock(mu_);
    auto it = procs_.find(app.id);
    if (it == procs_.end() || it->second->dead()) return {};
    proc = it->second;
  }
  const std::string line = requestLine(function, args);
  if (line.size() > kQuickLineMax || !proc->callLock_.try_acquire()) return {};
  auto hold = std::make_shared<CallHold>(*this, app.id, proc);
  if (proc->dead()) return {};
  if (!proc->appLock_->tryLock()) return {};  // another process's call of the app runs
  hold->appLocked = true;
  Quick q;
  if (auto st = send(app.id, proc, line); !st) {
    q.done = fail(st.error());
    return q;
  }
  hold->pending = true;
  auto now = Clock::now();
  auto deadline = now + callLimit_.load();
  if (auto answer = await(app.id, proc, now + wait, deadline, true)) {
    hold->pending = false;
    q.done = std::move(*answer);
    return q;
  }
  q.rest = [this, hold, deadline] {
    auto answer = *await(hold->id, hold->proc, Clock::time_point(), deadline, false);
    hold->pending = false;
    return answer;
  };
  return q;
}

void PyProc::stop() {
  // Stopped before the input closes, so a write blocked on a full pipe
  // fails at once instead of holding the input's lock.
  base::killTree(child_);
  {
    std::lock_guard in(inMu_);
    child_.closeStdin();
  }
  if (endW_ >= 0 && !ended_.exchange(true)) (void)!::write(endW_, "x", 1);
}

void PyPool::kill(const std::string& id, const std::shared_ptr<PyProc>& proc) {
  if (!proc) return;
  proc->stop();
  proc->dead_ = true;
  forget(id, proc);
}

void PyPool::forget(const std::string& id, const std::shared_ptr<PyProc>& proc) {
  std::shared_ptr<PyProc> gone;  // released outside the lock: it joins threads
  std::lock_guard lock(mu_);
  if (auto it = procs_.find(id); it != procs_.end() && it->second == proc) {
    gone = std::move(it->second);
    procs_.erase(it);
  }
}

void PyPool::closeApp(const std::string& id) {
  std::shared_ptr<PyProc> proc;
  {
    std::lock_guard lock(mu_);
    auto it = procs_.find(id);
    if (it == procs_.end()) return;
    proc = std::move(it->second);
    procs_.erase(it);
  }
  proc->stop();
}

void PyPool::closeAll() {
  std::map<std::string, std::shared_ptr<PyProc>> procs;
  {
    std::lock_guard lock(mu_);
    procs.swap(procs_);
  }
  for (auto& [id, proc] : procs) proc->stop();
}

}  // namespace tessary::apphost
