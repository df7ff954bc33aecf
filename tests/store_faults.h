// A store's write stopped part-way by a SIGKILL at a chosen moment, in a
// forked child: what the file holds afterwards is the test. (A full disk
// is file_size_limit.h.)
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "file_size_limit.h"
#include "test_support.h"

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

// One store: its file and a write of its i-th text.
struct StoreCase {
  std::string name;
  std::string path;
  std::function<void(int)> write;
};

// A JSON object or list, as every store here holds.
inline bool wholeJSON(const std::string& text) {
  auto v = base::parseJSON(text);
  return v.has_value() && (v->is_array() || v->is_object());
}

// A write that the disk cannot take leaves each store's old text.
inline void expectFullDiskKeepsTheOldFile(const std::vector<StoreCase>& cases,
                                          const std::function<bool(const std::string&)>& whole = wholeJSON) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write(0);
    c.write(1);
    const std::string before = readAll(c.path);
    if (!whole(before)) {
      ADD_FAILURE() << "not whole before the test: " << before.substr(0, 200);
      continue;
    }
    {
      FileSizeLimit full(before.size() / 2);
      c.write(2);
    }
    EXPECT_EQ(readAll(c.path), before);
  }
}

// Writes killed at random moments (within about half of what four writes
// take) leave each store whole: the old text or a new one.
inline void expectKillsLeaveAWholeFile(const std::vector<StoreCase>& cases,
                                       const std::function<bool(const std::string&)>& whole = wholeJSON) {
  std::mt19937 rng(4711);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) c.write(i);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    std::uniform_int_distribution<int64_t> when(0, us / 2 + 1000);
    for (int run = 0; run < 12; ++run) {
      SCOPED_TRACE(run);
      writeUntilKilled(c.write, std::chrono::microseconds(when(rng)));
      std::string now = readAll(c.path);
      EXPECT_TRUE(whole(now)) << now.size() << " bytes: " << now.substr(0, 80);
    }
  }
}

}  // namespace tessary::testing
