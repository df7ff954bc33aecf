#include "base/net/worker_pool.h"

#include <algorithm>
#include <system_error>

#include "base/sys/log.h"

namespace tessary::base {

WorkerPool::WorkerPool(std::chrono::milliseconds idleExit, size_t most)
    : idleExit_(idleExit), most_(most) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  exited_.wait(lock, [&] { return threads_ == 0; });
  std::vector<std::thread> workers = std::move(workers_);
  lock.unlock();
  for (auto& w : workers) {
    if (w.joinable()) w.join();
  }
}

void WorkerPool::post(std::function<void()> task) {
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size()) {
    // Woken after the unlock, the worker finds the lock free.
    lock.unlock();
    cv_.notify_one();
    return;
  }
  // At the cap the task waits: a worker takes the next task as it finishes.
  if (most_ != 0 && threads_ >= most_) return;
  // Workers that left after their idle time have returned from run: their
  // join waits only for their thread's end.
  for (auto id : ended_) {
    auto it = std::find_if(workers_.begin(), workers_.end(), [id](const std::thread& w) { return w.get_id() == id; });
    if (it == workers_.end()) continue;
    it->join();
    workers_.erase(it);
  }
  ended_.clear();
  ++threads_;
  try {
    workers_.emplace_back([this] { run(); });
  } catch (const std::system_error& e) {
    // No thread to be had now: the task waits for a worker that finishes.
    --threads_;
    if (threads_ == 0) throw;
  }
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  while (true) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        Logf("WARNING: background task failed: %s", e.what());
      }
      task = nullptr;  // its captures go before the lock is taken again
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = cv_.wait_for(lock, idleExit_, [&] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  --threads_;
  ended_.push_back(std::this_thread::get_id());
  exited_.notify_all();
}

}  // namespace tessary::base
