// A store's write stopped part-way by a SIGKILL at a chosen moment, in a
// forked child: what the file holds afterwards is the test. (A full disk
// is file_size_limit.h.)
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace tessary::testing {

// Runs `write(i)` for i = 0, 1, 2, ... in a child, killed after `after`.
inline void writeUntilKilled(const std::function<void(int)>& write, std::chrono::microseconds after) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int i = 0;; ++i) write(i);
  }
  // The moment of the kill is the point of the test.
  std::this_thread::sleep_for(after);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

}  // namespace tessary::testing
