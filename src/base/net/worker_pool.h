// Threads for work that may block (handlers that call git, ssh, agents,
// Python). A task goes to an idle worker, or to a new one when none is idle,
// so one slow task never holds up another; with a cap on the workers, a task
// that finds them all busy waits for the first to finish. Idle workers end
// after a while. Any thread may post; the destructor waits until every
// task posted has run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessary::base {

class WorkerPool {
 public:
  // `most`: the most workers at once; 0 for no cap.
  explicit WorkerPool(std::chrono::milliseconds idleExit = std::chrono::seconds(60),
                      size_t most = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);
  size_t threads() const;

 private:
  void run();

  const std::chrono::milliseconds idleExit_;
  const size_t most_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable exited_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
  size_t threads_ = 0;
  bool stopping_ = false;
  // Every worker is joined, the ended ones at the next post and all of them
  // at the end: a worker's thread-local state (OpenSSL's among it) is gone
  // before the pool is, never while the program exits.
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> ended_;
};

}  // namespace tessary::base
