// An act another request makes while an app's Undo or Restore is half way:
// run on a thread of its own when the Undo reaches a step, the Undo going on
// once the act waits for the app's folder or has ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "hub/builder/history.h"

namespace tessary::testing {

// What `undo` gives, `act` having run beside it from `step` on ("moved-old":
// the app's files out, the version's not yet in).
template <typename Undo>
auto duringUndo(std::string_view step, const std::function<void()>& act, Undo undo) {
  std::mutex mu;
  std::condition_variable cv;
  bool waits = false, done = false;
  std::thread other;
  builder::detail::setStageHook([&](std::string_view at) {
    if (at == "folder-wait") {
      std::lock_guard lock(mu);
      waits = true;
      cv.notify_all();
      return;
    }
    if (at != step || other.joinable()) return;
    other = std::thread([&] {
      act();
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waits || done; });
  });
  auto undone = undo();
  if (other.joinable()) other.join();
  builder::detail::setStageHook({});
  return undone;
}

// Restores of an app one after another until this goes: each puts the
// newest kept version back and keeps the present one, so the app's files
// swing between two versions the whole time.
class RestoresMeanwhile {
 public:
  explicit RestoresMeanwhile(apphost::App app)
      : thread_([this, app = std::move(app)] {
          while (!done_) {
            auto kept = builder::snapshots(app.id);
            ASSERT_FALSE(kept.empty());
            auto st = builder::restoreApp(app, kept.front());
            ASSERT_TRUE(st.has_value()) << st.error().message();
          }
        }) {}
  RestoresMeanwhile(const RestoresMeanwhile&) = delete;
  RestoresMeanwhile& operator=(const RestoresMeanwhile&) = delete;
  ~RestoresMeanwhile() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace tessary::testing
