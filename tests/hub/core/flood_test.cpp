// The real program under a low open-file limit, flooded with connections
// that never say anything.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/desk_program.h"
#include "test_support.h"

namespace tessary::testing {
namespace {

using namespace std::chrono_literals;

// The CPU time the process has used so far.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  // After the name: state is field 3; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

TEST(Flood, IdleConnectionsPastTheOpenFileLimitStopNeitherTheHubNorTheDesk) {
  TempDir dir;
  Program program(dir, "{}");
  // A hard limit as low as the soft one: raising it at start cannot help.
  program.runUnder({"prlimit", "--nofile=256:256", "--"});
  auto st = program.start();
  ASSERT_TRUE(st.has_value()) << st.error().message();

  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) {
    int fd = connectLoopback(program.hubPort());
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_GT(idle.size(), 300u);
  // The hub works through them, then rests.
  std::this_thread::sleep_for(1s);
  auto before = cpuTime(program.pid());
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpuTime(program.pid()) - before, 300ms) << "the program spins";

  auto desk = program.get("/desk/");
  EXPECT_EQ(desk.status, 200);
  if (desk.status != 200) {
    // Whether the program ended, and what it said last, tell a refused port's cause.
    ADD_FAILURE() << "the program " << (program.running() ? "still runs" : "has ended");
    while (auto line = program.nextLog(500ms)) ADD_FAILURE() << "its log: " << *line;
  }
  base::HttpRequest health;
  health.url = "http://127.0.0.1:" + std::to_string(program.hubPort()) + "/health";
  health.timeout = 10s;
  auto h = base::httpRequest(health);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->status, 200);
  EXPECT_TRUE(program.running());
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace tessary::testing
