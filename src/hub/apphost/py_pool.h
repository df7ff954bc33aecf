// One long-lived Python process per app with a Python backend, started by
// its first call and reused, one JSON line in and one line out per call.
// Any thread may use a pool: its lock guards the process map, and each
// process's own lock makes one app's calls run one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "hub/apphost/app.h"
#include "hub/core/process.h"
#include "hub/core/result.h"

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
  explicit PyProc(core::Child child) : child_(std::move(child)) {}
  // Stops the process tree, closes its input and wakes its waiters.
  void stop();

  std::string id_;
  std::mutex mu_;  // held for the whole of one call; guards outBuf_
  core::Child child_;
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
  [[nodiscard]] core::Status prepare();
  // The app's live process, started when needed.
  [[nodiscard]] core::Result<std::shared_ptr<PyProc>> get(const App& app);
  // Calls a top-level function of the app's Python and gives the answer
  // line, trimmed. Errors are those of the call itself (no Python, a start
  // failure, the process had exited, a broken pipe, no answer, the time
  // limit), after which the process is gone; a Python error comes back
  // inside an answer with "ok" false and the process lives on.
  [[nodiscard]] core::Result<std::string> call(const App& app, const std::string& function,
                                               const json& args);
  // Stops that process, and forgets it when the map still holds it.
  void kill(const std::string& id, const std::shared_ptr<PyProc>& proc);
  // Stops the app's process so that the next call starts a fresh one.
  void closeApp(const std::string& id);
  void closeAll();

  const std::string& dir() const { return dir_; }
  // For tests: the time limit of one call.
  void setCallLimit(std::chrono::milliseconds limit) { callLimit_ = limit; }

 private:
  [[nodiscard]] core::Status prepareLocked();
  [[nodiscard]] core::Result<std::shared_ptr<PyProc>> start(const App& app);
  void forget(const std::string& id, const std::shared_ptr<PyProc>& proc);

  std::string dir_;
  std::mutex mu_;  // guards procs_ and ready_, held for the whole of get
  std::map<std::string, std::shared_ptr<PyProc>> procs_;
  bool ready_ = false;
  std::atomic<std::chrono::milliseconds> callLimit_{kPyCallLimit};
};

}  // namespace tessary::apphost
