#include "hub/core/command.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "fakes/sshd.h"
#include "test_support.h"

namespace tessary::core {
namespace {

using namespace std::chrono_literals;
using testing::readAll;
using testing::TempDir;
using testing::LogCapture;


std::string text(const base::json& answer) { return answer.at("text").get<std::string>(); }
bool ok(const base::json& answer) { return answer.at("ok").get<bool>(); }

// The exit line and what follows it.
void expectExit(const base::json& answer, int code, const std::string& output) {
  ASSERT_TRUE(answer.is_object()) << answer;
  EXPECT_EQ(ok(answer), code == 0) << answer;
  std::string t = text(answer);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(t, m, std::regex(R"(^exit (-?\d+) in ([0-9hm.]+m?s)\n)"))) << t;
  EXPECT_EQ(m[1].str(), std::to_string(code));
  EXPECT_EQ(t.substr(m[0].length()), output);
}

// Whether the process ends within `limit`. A killed process closes its
// files before it has fully exited, so the end of the output comes first;
// its pidfd says when it is gone.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  bool ended = ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  ::close(fd);
  return ended;
}

TEST(RunCommand, RunsOnThisComputerWithTheExitLineFirst) {
  expectExit(runCommand({{"command", "echo hi"}}, "test"), 0, "hi\n");
  // Standard output and standard error together, in the order written.
  expectExit(runCommand({{"command", "echo out; echo err >&2; echo again; exit 3"}}, "test"), 3,
             "out\nerr\nagain\n");
  // Nothing printed: the exit line alone.
  expectExit(runCommand({{"command", "true"}}, "test"), 0, "");
  expectExit(runCommand({{"command", "  cat  "}, {"stdin", "given\ninput"}}, "test"), 0,
             "given\ninput");
  // Without "stdin" the command reads an empty input, it does not wait.
  expectExit(runCommand({{"command", "cat"}, {"timeout", 60}}, "test"), 0, "");
}

TEST(RunCommand, TimeOutStopsTheCommandAndEverythingItStarted) {
  // The time-out counts from the start of the shell, which on a busy
  // machine can take longer than a second: it grows until the shell got to
  // its first line, and each run must stop at its time-out.
  bool printed = false;
  for (int seconds : {1, 4, 15, 60}) {
    SCOPED_TRACE(seconds);
    TempDir tmp;
    std::string pidFile = tmp.file("pid");
    auto start = std::chrono::steady_clock::now();
    auto a = runCommand({{"command", "sleep 300 & echo $! > " + pidFile + "; echo before; sleep 300; echo x"},
                         {"timeout", seconds}},
                        "test");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(seconds));
    EXPECT_LT(took, std::chrono::seconds(seconds + 10));
    std::string stopped = base::format("stopped after %ds (timeout)\n", seconds);
    if (a != base::json{{"ok", false}, {"text", stopped + "before\n"}}) {
      ASSERT_EQ(a, (base::json{{"ok", false}, {"text", stopped}})) << "a shell this slow prints nothing";
      continue;
    }
    // The line comes after the pid is written, so the background sleep is known.
    pid_t grandchild = std::stoi(readAll(pidFile));
    EXPECT_TRUE(endsWithin(grandchild, 30s)) << "the command's background sleep outlived the time-out";
    printed = true;
    break;
  }
  EXPECT_TRUE(printed) << "the shell never printed within its time-out";

  EXPECT_EQ(runCommand({{"command", "sleep 60; echo x"}, {"timeout", 1}}, "test"),
            (base::json{{"ok", false}, {"text", "stopped after 1s (timeout)\n"}}));
  // A fraction is kept; the line shows whole seconds, rounded down.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runCommand({{"command", "sleep 60"}, {"timeout", 0.5}}, "test"),
            (base::json{{"ok", false}, {"text", "stopped after 0s (timeout)\n"}}));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 10s);
}

TEST(RunCommand, TimeoutRule) {
  struct Case {
    const char* name;
    base::json input;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"absent", base::json::object(), 120s},
      {"zero", {{"timeout", 0}}, 120s},
      {"negative", {{"timeout", -5}}, 120s},
      {"a string", {{"timeout", "30"}}, 120s},
      {"a boolean", {{"timeout", true}}, 120s},
      {"null", {{"timeout", nullptr}}, 120s},
      {"whole seconds", {{"timeout", 12}}, 12s},
      {"a fraction", {{"timeout", 0.5}}, 500ms},
      {"capped", {{"timeout", 5000}}, 900s},
      {"just above the cap", {{"timeout", 900.5}}, 900s},
      {"the cap", {{"timeout", 900}}, 900s},
      {"huge", {{"timeout", 1e300}}, 900s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::commandTimeout(c.input), c.want);
  }
}

TEST(RunCommand, CapsLongOutputToItsHeadAndTail) {
  // Numbered lines, so the kept parts show where they were cut.
  std::string full;
  for (int i = 1; i <= 20000; ++i) full += std::to_string(i) + "\n";
  ASSERT_EQ(full.size(), 108894u);
  std::string capped = full.substr(0, 20000) + "\n… 48894 characters left out …\n" +
                       full.substr(full.size() - 40000);
  expectExit(runCommand({{"command", "seq 1 20000"}}, "test"), 0, capped);
  expectExit(runCommand({{"command", "seq 1 20000"}, {"full", true}}, "test"), 0, full);
  // Only a true boolean switches the cap off.
  expectExit(runCommand({{"command", "seq 1 20000"}, {"full", "yes"}}, "test"), 0, capped);

  std::string b60000(60000, 'b');
  expectExit(runCommand({{"command", "head -c 60000 /dev/zero | tr '\\0' b"}}, "test"), 0, b60000);
  expectExit(runCommand({{"command", "head -c 60001 /dev/zero | tr '\\0' b"}}, "test"), 0,
             std::string(20000, 'b') + "\n… 1 characters left out …\n" + std::string(40000, 'b'));
}

TEST(RunCommand, WhereItRuns) {
  TempDir tmp;
  std::string folder = std::filesystem::canonical(tmp.path()).string();
  for (const char* on : {"", "localhost", "local", "this computer", "  localhost  "}) {
    SCOPED_TRACE(on);
    expectExit(runCommand({{"command", "pwd"}, {"on", on}, {"cwd", folder}}, "test"), 0,
               folder + "\n");
  }
  // A blank folder is no folder: the command runs where the program runs.
  expectExit(runCommand({{"command", "pwd"}, {"cwd", "   "}}, "test"), 0,
             std::filesystem::current_path().string() + "\n");
  auto missing = runCommand({{"command", "pwd"}, {"cwd", folder + "/missing"}}, "test");
  EXPECT_FALSE(ok(missing));
  EXPECT_TRUE(base::startsWith(text(missing), "could not run it: ")) << missing;
}

TEST(RunCommand, RefusedWithoutRunning) {
  TempDir tmp;
  std::string marker = tmp.file("ran");
  const std::string hostError = "on: a host name from the ssh config, like devbox or user@server";
  const std::string wslError = "wsl:<distro>, as wsl -l names it, e.g. wsl:Ubuntu-24.04";
  struct Case {
    const char* name;
    base::json input;
    std::string text;
  } cases[] = {
      {"no command", base::json::object(), "command is empty"},
      {"blank command", {{"command", " \n\t "}}, "command is empty"},
      {"a number", {{"command", 42}}, "command is empty"},
      {"not an object", base::json::array({"echo hi"}), "command is empty"},
      {"an option for a host", {{"command", "touch " + marker}, {"on", "-oProxyCommand=touch " + marker}}, hostError},
      {"a dash", {{"command", "touch " + marker}, {"on", "-x"}}, hostError},
      {"a blank in the host", {{"command", "touch " + marker}, {"on", "my host"}}, hostError},
      {"a port", {{"command", "touch " + marker}, {"on", "host:22"}}, hostError},
      {"a WSL name with a blank", {{"command", "touch " + marker}, {"on", "wsl:bad name"}}, wslError},
      {"no WSL name", {{"command", "touch " + marker}, {"on", "wsl:"}}, wslError},
      {"a WSL option", {{"command", "touch " + marker}, {"on", "wsl:-d"}}, wslError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runCommand(c.input, "test"), (base::json{{"ok", false}, {"text", c.text}}));
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunCommand, AProgramThatCannotStart) {
  // No wsl.exe on this computer: the run cannot start.
  EXPECT_EQ(runCommand({{"command", "echo hi"}, {"on", "wsl:Ubuntu-24.04"}}, "test"),
            (base::json{{"ok", false},
                  {"text", "could not run it: exec: \"wsl.exe\": executable file not found in $PATH"}}));
}

TEST(RunCommand, LogsWhatItRunsOnOneLineMasked) {
  auto& log = LogCapture::get();
  log.take();
  (void)runCommand({{"command", "echo  one\n\ttwo  "}}, "code notes");
  (void)runCommand({{"command", "true"}, {"on", "wsl:Ubuntu"}}, "watch app1");
  (void)runCommand({{"command", "true"}, {"on", "-bad"}}, "test");  // refused: not logged
  std::string token = "ghp_" + std::string(36, 'A').replace(3, 4, "1234");
  (void)runCommand({{"command", "echo token " + token}}, "x");
  std::string longCommand = "echo";
  while (longCommand.size() < 1000) longCommand += " word";
  (void)runCommand({{"command", longCommand}}, "long");
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "ai command (code notes): echo one two",
                            "ai command (watch app1 on wsl:Ubuntu): true",
                            "ai command (x): echo token [hidden]",
                            "ai command (long): " + longCommand.substr(0, 300),
                        }));
}

TEST(RunCommand, DurationOfTheExitLine) {
  // The run takes at least the sleep and at most what the caller waited,
  // which on a busy machine can be well past a second.
  auto start = std::chrono::steady_clock::now();
  auto t = text(runCommand({{"command", "sleep 0.2"}}, "test"));
  auto waited = std::chrono::steady_clock::now() - start;
  std::vector<std::string> allowed;
  for (auto d = 200ms; d <= waited + 100ms; d += 100ms) {
    allowed.push_back("exit 0 in " + detail::runTimeText(d) + "\n");
  }
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), t), allowed.end())
      << t << " after " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
      << "ms";
}

TEST(NormOn, ThisComputerIsEmpty) {
  struct Case {
    base::json input;
    std::string want;
  } cases[] = {
      {base::json::object(), ""},
      {{{"on", ""}}, ""},
      {{{"on", "  this computer "}}, ""},
      {{{"on", "local"}}, ""},
      {{{"on", "localhost"}}, ""},
      {{{"on", "Localhost"}}, "Localhost"},
      {{{"on", "This Computer"}}, "This Computer"},
      {{{"on", " web "}}, "web"},
      {{{"on", "wsl:Ubuntu"}}, "wsl:Ubuntu"},
      {{{"on", 7}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(normOn(c.input), c.want);
  }
}

TEST(WslCommand, ArgumentsAndNameCheck) {
  auto argv = wslCommand("wsl:Ubuntu-24.04", "ls -la; echo 'x'");
  ASSERT_TRUE(argv.has_value()) << argv.error().message();
  EXPECT_EQ(*argv, (std::vector<std::string>{"wsl.exe", "-d", "Ubuntu-24.04", "--exec", "bash",
                                             "-lc", "ls -la; echo 'x'"}));
  EXPECT_TRUE(wslCommand("wsl:" + std::string(64, 'd'), "x").has_value());
  for (std::string bad : std::vector<std::string>{"wsl:", "wsl:bad name", "wsl:-d", "wsl:.hidden", "wsl:a/b",
                          "wsl:" + std::string(65, 'd')}) {
    SCOPED_TRACE(bad);
    auto r = wslCommand(bad, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "wsl:<distro>, as wsl -l names it, e.g. wsl:Ubuntu-24.04");
  }
}

TEST(RunTimeText, RoundedToATenthOfASecond) {
  struct Case {
    std::chrono::nanoseconds run;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {40ms, "0s"},          {50ms, "100ms"},
      {449ms, "400ms"},     {950ms, "1s"},         {1460ms, "1.5s"},
      {60s, "1m0s"},        {123440ms, "2m3.4s"},  {3600050ms, "1h0m0.1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(detail::runTimeText(c.run), c.want);
  }
}

// Against a real sshd on 127.0.0.1 with the test's own keys.
using RunCommandOverSSH = fakes::WithSshd;

TEST_F(RunCommandOverSSH, RunsOnTheHost) {
  expectExit(runCommand({{"command", "echo hi"}, {"on", sshd_->alias()}}, "test"), 0, "hi\n");
  expectExit(runCommand({{"command", "cat; exit 4"}, {"on", sshd_->alias()}, {"stdin", "in"}}, "test"),
             4, "in");
  // "cwd" belongs to this computer only.
  TempDir tmp;
  auto a = runCommand({{"command", "pwd"}, {"on", sshd_->alias()}, {"cwd", tmp.path()}}, "test");
  EXPECT_TRUE(ok(a)) << a;
  EXPECT_EQ(text(a).find(tmp.path()), std::string::npos) << a;
}

TEST_F(RunCommandOverSSH, TimeOut) {
  // The time-out counts the login too, which on a busy machine can take
  // longer than a second: each run must stop at its time-out, and the
  // time-out grows until the remote command got to print its first line.
  for (int seconds : {1, 4, 15, 60}) {
    SCOPED_TRACE(seconds);
    auto start = std::chrono::steady_clock::now();
    // Longer than the time-out, which started before the login; no longer,
    // since the remote shell outlives the ssh that is stopped.
    auto a = runCommand({{"command", base::format("echo before; sleep %d; echo after", seconds + 5)},
                         {"on", sshd_->alias()},
                         {"timeout", seconds}},
                        "test");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(seconds));
    EXPECT_LT(took, std::chrono::seconds(seconds + 20));
    std::string stopped = base::format("stopped after %ds (timeout)\n", seconds);
    if (a == base::json{{"ok", false}, {"text", stopped + "before\n"}}) return;
    ASSERT_EQ(a, (base::json{{"ok", false}, {"text", stopped}})) << "a login this slow prints nothing";
  }
  FAIL() << "the remote command never printed within its time-out";
}

TEST_F(RunCommandOverSSH, ARefusedLoginIsAFailedCommand) {
  auto a = runCommand({{"command", "echo hi"}, {"on", sshd_->wrongKeyAlias()}}, "test");
  EXPECT_FALSE(ok(a));
  EXPECT_TRUE(base::startsWith(text(a), "exit 255 in ")) << a;
  EXPECT_NE(text(a).find("Permission denied"), std::string::npos) << a;
}

}  // namespace
}  // namespace tessary::core
