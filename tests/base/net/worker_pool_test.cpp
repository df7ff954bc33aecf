#include "base/net/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <atomic>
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
    if (c.cap != 0) {
      EXPECT_LE(most, static_cast<int>(c.cap));
    }
  }
}

// A pool's end waits for its workers' whole end, their thread-local state
// too (OpenSSL keeps some there): none of it may be freed while the program
// exits after the pool is gone. Workers that left after their idle time are
// joined as the pool takes on new ones.
std::atomic<int> gThreadStarts{0}, gThreadEnds{0};
struct SlowThreadEnd {
  SlowThreadEnd() { gThreadStarts.fetch_add(1); }
  ~SlowThreadEnd() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gThreadEnds.fetch_add(1);
  }
};
thread_local SlowThreadEnd tSlowEnd;

TEST(WorkerPool, ItsEndWaitsForTheWorkersThreadLocalState) {
  gThreadStarts = 0;
  gThreadEnds = 0;
  {
    WorkerPool pool(std::chrono::milliseconds(20));
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; i++) {
      pool.post([&ran] {
        (void)&tSlowEnd;
        ran.fetch_add(1);
      });
    }
    while (ran.load() < 3) std::this_thread::yield();
    // Those workers leave after their idle time; the next ones join them.
    while (pool.threads() > 0) std::this_thread::yield();
    pool.post([&ran] {
      (void)&tSlowEnd;
      ran.fetch_add(1);
    });
    while (ran.load() < 4) std::this_thread::yield();
  }
  // Each worker that ran a task made the state once (one may run two).
  EXPECT_GE(gThreadStarts.load(), 2);
  EXPECT_EQ(gThreadEnds.load(), gThreadStarts.load());
}

}  // namespace
}  // namespace tessary::base
