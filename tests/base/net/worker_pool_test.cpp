#include "base/net/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace tessary::base {
namespace {

// Tasks that hold their worker until let go: with no cap each gets a worker
// of its own at once; with one, the rest wait, and every task still runs.
TEST(WorkerPool, AtItsCapTasksWaitForAWorkerAndAllRun) {
  struct Case {
    const char* name;
    size_t cap;
    size_t workers;  // right after the tasks are posted
  };
  const Case cases[] = {{"no cap", 0, 6}, {"a cap of two", 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::condition_variable cv;
    int running = 0, most = 0, done = 0;
    bool open = false;
    {
      WorkerPool pool(std::chrono::seconds(60), c.cap);
      for (int i = 0; i < 6; ++i) {
        pool.post([&] {
          std::unique_lock lock(m);
          most = std::max(most, ++running);
          cv.wait(lock, [&] { return open; });
          --running;
          ++done;
        });
      }
      EXPECT_EQ(pool.threads(), c.workers);
      {
        std::lock_guard lock(m);
        open = true;
      }
      cv.notify_all();
    }
    EXPECT_EQ(done, 6);
    if (c.cap != 0) EXPECT_LE(most, static_cast<int>(c.cap));
  }
}

}  // namespace
}  // namespace tessary::base
