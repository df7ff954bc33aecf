// Round-trip time of PyPool::call to a trivial function of a throw-away
// app: the pool's own cost, without the desk's HTTP route around it (see
// bench/py_call.sh for the route). Run by hand: build-x/tests/py_pool_bench
// [calls]. Not a test.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "hub/apphost/py_pool.h"
#include "hub/core/dirs.h"

using namespace tessary;

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  std::string tmpl = base::tempDir() + "/py-pool-bench-XXXXXX";
  std::string root = ::mkdtemp(tmpl.data());
  // Nothing of the person's folders is read or written.
  base::setEnv("HOME", root);
  base::setEnv("CORVANE_HOME", root + "/home");
  base::setEnv("CORVANE_DATA", root + "/data");
  core::initDirs(argv[0]);

  apphost::App app;
  app.id = "bench";
  app.dir = root + "/apps/bench";
  app.python = "main.py";
  if (!base::makeDirs(app.dir) ||
      !base::writeFile(app.dir + "/main.py", "def noop(a):\n    return a\n", 0644)) {
    std::fprintf(stderr, "cannot write the bench app under %s\n", root.c_str());
    return 1;
  }
  int rc = 0;
  {
    apphost::PyPool pool(root + "/pyrt");
    const base::json args = {{"n", 1}, {"text", "hello"}};
    std::vector<double> us;
    for (int i = 0; i < 100 + calls && rc == 0; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto answer = pool.call(app, "noop", args);
      auto took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start);
      if (!answer) {
        std::fprintf(stderr, "call failed: %s\n", answer.error().message().c_str());
        rc = 1;
      }
      if (i >= 100) us.push_back(took.count());  // the first start and warm-up left out
    }
    if (rc == 0) {
      std::sort(us.begin(), us.end());
      std::printf("PyPool::call, %d calls: median %.1f us, p99 %.1f us\n", calls, us[us.size() / 2],
                  us[std::min(us.size() - 1, us.size() * 99 / 100)]);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
