// One long-lived Python process per app with a Python backend, started by
// its first call and reused, one JSON line in and one line out per call.
// Any thread may use a pool: its lock guards the process map, and each
// process's own lock makes one app's calls run one at a time. The program's
// other processes (its MCP server) run pools of their own on the same app
// folders, so a call also holds a lock file of the app's folder, in the
// runtime folder, that every pool shares.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "base/sys/file_lock.h"
#include "base/sys/process.h"
#include "base/sys/result.h"
#include "hub/apphost/app.h"

namespace tessary::apphost {

using json = nlohmann::json;

// How long one call may take before its process is stopped.
inline constexpr std::chrono::seconds kPyCallLimit{180};

// One running app process. Made and owned by the pool (and, while a call
// runs, by that call too); the last owner's release stops the process and
// joins its two threads, which never own it.
class PyProc {
 public:
  ~PyProc();
  PyProc(const PyProc&) = delete;
  PyProc& operator=(const PyProc&) = delete;

  pid_t pid() const { return child_.pid(); }
  // Set once the process has exited or was stopped.
  bool dead() const { return dead_.load(); }

 private:
  friend class PyPool;
  explicit PyProc(base::Child child) : child_(std::move(child)) {}
  // Stops the process tree, closes its input and wakes its waiters.
  void stop();

  std::string id_;
  std::unique_ptr<base::LockFile> appLock_;  // the app's lock across processes
  // Held for the whole of one call and released by whichever thread ends
  // it (a call begun on an I/O thread may end on a worker); guards outBuf_.
  std::binary_semaphore callLock_{1};
  base::Child child_;
  std::atomic<bool> dead_{false};
  std::string outBuf_;  // standard output read past the last answer line
  std::mutex inMu_;     // guards the standard input descriptor (writes, close)
  // Written once the process has ended or was stopped, never drained: wakes
  // the standard error reader and a call that waits for an answer, also when
  // something the process left behind holds its pipes open.
  int endR_ = -1, endW_ = -1;
  std::atomic<bool> ended_{false};
  std::thread errReader_, watcher_;
};

class PyPool {
 public:
  // `dir` is the runtime folder that receives the three Python files.
  explicit PyPool(std::string dir);
  ~PyPool();  // stops every process
  PyPool(const PyPool&) = delete;
  PyPool& operator=(const PyPool&) = delete;

  // Puts the Python files in place once; takes the pool's lock.
  [[nodiscard]] base::Status prepare();
  // The app's live process, started when needed.
  [[nodiscard]] base::Result<std::shared_ptr<PyProc>> get(const App& app);
  // Calls a top-level function of the app's Python and gives the answer
  // line, trimmed. Errors are those of the call itself (no Python, a start
  // failure, the process had exited, a broken pipe, no answer, the time
  // limit), after which the process is gone; a Python error comes back
  // inside an answer with "ok" false and the process lives on.
  [[nodiscard]] base::Result<std::string> call(const App& app, const std::string& function,
                                               const json& args);
  // call() on a thread of its own, handing the answer or error to `done`
  // there. The pool's destructor stops the processes and waits for these
  // threads, so none outlives the pool.
  void callInBackground(App app, std::string function, json args,
                        std::function<void(base::Result<std::string>)> done);
  // A call made by a thread that must not wait long (an I/O thread).
  struct Quick {
    // Set when the call is over: its answer line or its error.
    std::optional<base::Result<std::string>> done;
    // Else, when set, waits for the rest of the answer (up to the time
    // limit, so on a thread that may block); it holds the call lock until
    // it has run or is dropped. When neither is set the process was not
    // running or another call held it: use call() instead.
    std::function<base::Result<std::string>()> rest;
  };
  // call() only when the app's process runs and is free, the request goes
  // out without waiting, and the answer is awaited for at most `wait`.
  Quick tryCall(const App& app, const std::string& function, const json& args,
                std::chrono::microseconds wait);

  // Stops that process, and forgets it when the map still holds it.
  void kill(const std::string& id, const std::shared_ptr<PyProc>& proc);
  // Stops the app's process so that the next call starts a fresh one.
  void closeApp(const std::string& id);
  void closeAll();

  const std::string& dir() const { return dir_; }
  // For tests: the time limit of one call.
  void setCallLimit(std::chrono::milliseconds limit) { callLimit_ = limit; }

 private:
  [[nodiscard]] base::Status prepareLocked();
  [[nodiscard]] base::Result<std::shared_ptr<PyProc>> start(const App& app);
  using Clock = std::chrono::steady_clock;
  struct CallHold;
  // Takes the app's lock across processes for a call whose process lock is
  // held, waiting until `deadline` or until the process is stopped.
  [[nodiscard]] base::Status lockApp(const std::shared_ptr<PyProc>& proc, Clock::time_point deadline);
  // Writes the request of a call whose lock is held; an error stops the
  // process.
  [[nodiscard]] base::Status send(const std::string& id, const std::shared_ptr<PyProc>& proc,
                                  const std::string& line);
  // The answer line of the call in progress. Until `spinUntil` it polls
  // without sleeping, so an answer that comes soon costs no wake-up; then
  // it sleeps until `deadline`, or, with `stopAtSpin`, gives none.
  std::optional<base::Result<std::string>> await(const std::string& id,
                                                 const std::shared_ptr<PyProc>& proc,
                                                 Clock::time_point spinUntil,
                                                 Clock::time_point deadline, bool stopAtSpin);
  void forget(const std::string& id, const std::shared_ptr<PyProc>& proc);

  std::string dir_;
  std::mutex mu_;  // guards procs_ and ready_, held for the whole of get
  std::map<std::string, std::shared_ptr<PyProc>> procs_;
  bool ready_ = false;
  std::atomic<std::chrono::milliseconds> callLimit_{kPyCallLimit};
  bool closing_ = false;  // guarded by mu_: the destructor runs, start nothing
  std::mutex backMu_;     // guards background_
  std::condition_variable backDone_;
  int background_ = 0;  // callInBackground threads not yet ended
};

}  // namespace tessary::apphost
