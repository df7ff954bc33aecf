// One folder listed 100 times through the machine's Files session against
// 100 one-shot `ssh <alias> sh -c '<list script>' ...` runs, over the
// tests' loopback sshd in the same run.
// Run by hand: ninja -C build files_bench && build/tests/files_bench
#include <chrono>
#include <cstdio>
#include <string>

#include "base/sys/files.h"
#include "base/sys/process.h"
#include "fakes/sshd.h"
#include "hub/machines/files_ops.h"
#include "hub/machines/files_session.h"
#include "test_support.h"

namespace {

namespace machines = tessary::machines;
using Clock = std::chrono::steady_clock;
// Both loops use this count, so the ratio of their total times is also the ratio per listing.
constexpr int kRounds = 100;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  auto sshd = tessary::fakes::TestSshd::start();
  if (!sshd) {
    std::fprintf(stderr, "no sshd: %s\n", sshd.error().message().c_str());
    return 1;
  }
  tessary::testing::TempDir dir;
  // Makes f0.log to f49.log, two bytes each, so each listing has entries to report.
  for (int i = 0; i < 50; ++i) tessary::testing::writeAll(dir.file("f" + std::to_string(i) + ".log"), "x\n");
  machines::filesRoot root((*sshd)->alias(), dir.path());
  std::vector<std::string> args = {root.path, "", ".env\n*.key"};

  // No listing runs before this clock starts, so whatever the first call has to set up counts in
  // the session's time.
  auto t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    auto out = machines::filesRunIn(root, 30, std::nullopt, machines::filesListScript(), args);
    if (!out) {
      std::fprintf(stderr, "session: %s\n", out.error().message().c_str());
      return 1;
    }
  }
  double session = seconds(Clock::now() - t0);

  auto t1 = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    tessary::base::RunOptions o;
    o.spawn = machines::filesCmd(root, machines::filesListScript(), args).value();
    // Kept apart so that what ssh prints on stderr can't get in front of the "OK" checked below.
    o.spawn.stderrTo = tessary::base::StderrTo::separate;
    auto run = tessary::base::runProcess(o);
    // A zero exit isn't enough: the output must also begin with "OK", or a failed listing would be
    // timed as a good one.
    if (!run || run->exitCode != 0 || !run->output.starts_with("OK")) {
      std::fprintf(stderr, "one-shot failed\n");
      return 1;
    }
  }
  double oneShot = seconds(Clock::now() - t1);
  // For example, 0.5 s against 5 s prints 0.100, within the goal; a higher ratio is only printed
  // and the exit code stays 0.
  std::printf("session %.3f s, one-shot ssh %.3f s, ratio %.3f (goal at most 0.2)\n", session, oneShot,
              session / oneShot);
  // Runs before the locals are destroyed, while the sshd and the listed folder still exist.
  machines::closeFilesSessionsForTest();
  return 0;
}
