// A second writer of an app folder placed between two steps of a change
// that runs on the test's thread: from inside the change's step, `during`
// starts the writer on a thread of its own and returns once the writer
// waits for the app folder's lock (it passed `waitStep` of builder's stage
// hook and sleeps) or, holding it, is done. The writer calls holding() once
// it holds the folder, and takes no lock of this helper's before then, so a
// writer found asleep there waits for the folder.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>

#include "base/sys/result.h"
#include "hub/builder/history.h"

namespace tessary::phone::phonetest {

class SecondWriter {
 public:
  explicit SecondWriter(std::string waitStep) : waitStep_(std::move(waitStep)) {
    builder::detail::setStageHook([this](std::string_view step) {
      if (step == waitStep_ && onWriter()) atWait_ = true;
    });
  }
  ~SecondWriter() { builder::detail::setStageHook({}); }

  void during(std::function<base::Status()> write) {
    result_ = std::async(std::launch::async, [this, write = std::move(write)] {
      onWriter() = true;
      tid_ = static_cast<long>(::syscall(SYS_gettid));
      auto st = write();
      tell(done_);
      return st;
    });
    using namespace std::chrono_literals;
    for (;;) {
      if (holds_) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return done_.load(); });
        return;
      }
      if (atWait_ && sleeping(tid_) && !holds_) return;
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 1ms);
    }
  }
  void holding() {
    if (onWriter()) tell(holds_);
  }
  bool started() const { return result_.valid(); }
  base::Status result() { return result_.get(); }

 private:
  static bool& onWriter() {
    static thread_local bool writer = false;
    return writer;
  }
  // Whether the thread `tid` of this process sleeps, as one does that waits
  // for a lock held elsewhere.
  static bool sleeping(long tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(f, line);
    size_t at = line.rfind(')');
    return at != std::string::npos && at + 2 < line.size() && line[at + 2] == 'S';
  }
  void tell(std::atomic<bool>& flag) {
    flag = true;
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  std::string waitStep_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> atWait_ = false, holds_ = false, done_ = false;
  std::atomic<long> tid_ = 0;
  std::future<base::Status> result_;
};

}  // namespace tessary::phone::phonetest
