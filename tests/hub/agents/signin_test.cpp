// Sign-in: the status readings, the cached answer and its one background
// check, the refusal of a build, and sign-ins driven through the desk's
// shell route as a browser desk drives them.
#include "hub/agents/signin.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "agents_fixture.h"
#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/text/format.h"
#include "hub/agents/builder.h"
#include "hub/agents/services.h"
#include "hub/agents/shell_fns.h"
#include "hub/core/config.h"
#include "hub/core/dirs.h"
#include "hub/core/runner.h"
#include "hub/core/shell_api.h"
#include "shell_fixture.h"
#include "test_support.h"

namespace tessary::agents {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using tessary::testing::LogCapture;
using tessary::testing::TempDir;

TEST(AuthFrom, ReadsEachAgentsStatus) {
  struct Case {
    const char* agent;
    int code;
    const char* out;
    const char* want;
  } cases[] = {
      {"claude", 0, " {\"loggedIn\":true,\"authMethod\":\"claude.ai\"}\n", "yes"},
      {"claude", 1, "{\"loggedIn\":false}", "no"},
      {"claude", 0, "warning: old config\n{\"loggedIn\":true}", ""},
      {"claude", 0, "{\"authMethod\":\"x\"}", ""},
      {"codex", 0, "Logged in using ChatGPT", "yes"},
      {"codex", 1, "Logged in using ChatGPT", ""},
      {"codex", 1, "Not logged in", "no"},
      {"codex", 0, "logged in", ""},
      {"codex", 0, "API key configured - sk-proj-abc123\n", "yes"},
      {"codex", 1, "API key configured - sk-proj-abc123", ""},
  };
  // An empty result means "cannot tell" and is kept apart from "no". A warning ahead of Claude's
  // JSON or a missing loggedIn gives it, and so do Codex's signed-in words when the exit code is
  // 1.
  for (const auto& c : cases) {
    std::string got = std::string(c.agent) == "claude" ? claudeAuthFrom(c.code, c.out)
                                                       : codexAuthFrom(c.code, c.out);
    EXPECT_EQ(got, c.want) << c.agent << " " << c.code << " " << c.out;
  }
}

TEST(LastLine, SkipsBlanksAndCutsTheCodePrompt) {
  EXPECT_EQ(lastLine("one\ntwo\n\n  \n"), "two");
  // The prompt ends without a line break, so the error lands on the same line and the text up to
  // "> " has to be cut.
  EXPECT_EQ(lastLine("Visit ...\nPaste code here if prompted > OAuth error: invalid code\n"),
            "OAuth error: invalid code");
  // With no line worth showing, the input comes back whole and not as an empty string.
  EXPECT_EQ(lastLine("\n \n"), "\n \n");
}

// A stand-in agent under its own path, so each test has its own cache entry.
std::string agentAt(const TempDir& dir, const std::string& name) {
  fs::create_directories(dir.file("bin"));
  std::string path = dir.file("bin/" + name);
  // create_symlink throws if the path exists, so a name can be used once per folder.
  fs::create_symlink(fakeAgent(), path);
  return path;
}

// The log lies in the test's own temporary folder, so authChecks starts from zero in each test.
class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = tmp_.file("agent.log");
    base::setEnv("FAKE_AGENT_LOG", log_);
  }
  void TearDown() override {
    base::unsetEnv("FAKE_AGENT_LOG");
    base::unsetEnv("FAKE_AGENT_SCENARIO");
    // A test's clock reads a local variable by reference, so it must not outlive the test.
    base::setClockForTest(nullptr);
  }
  void scenario(const json& s) { base::setEnv("FAKE_AGENT_SCENARIO", s.dump()); }
  size_t authChecks() { return logEvents(log_, "auth").size(); }
  // Polls for at most 400 x 25 ms, ten seconds, and then counts once more for the result.
  bool waitChecks(size_t n) {
    for (int i = 0; i < 400 && authChecks() < n; ++i) std::this_thread::sleep_for(25ms);
    return authChecks() >= n;
  }

  TempDir tmp_;
  std::string log_;
};

TEST_F(SignInTest, ABuildWithAnAgentThatIsNotSignedInEndsWithTheSentence) {
  agentServices().requireSignedIn = checkSignedIn;
  scenario({{"logged_in", false}});
  core::Config cfg = core::Defaults();
  cfg.Agent = "claude";
  cfg.Claude = agentAt(tmp_, "claude");
  auto builder = Builder::make("tok", "http", cfg, "/bin/false");
  BuildRequest req;
  req.Prompt = "make it";
  auto build = builder->Start(req);
  ASSERT_TRUE(build);
  auto events = eventsUntilDone(*build);
  // Exactly these two events: the refusal comes before any output of the agent.
  ASSERT_EQ(typesOf(events), (std::vector<std::string>{"error", "done"}));
  EXPECT_EQ(events[0]["message"],
            "Claude (Claude Code) is not signed in on this computer — open Vellumark Tessary and "
            "press Sign in");
  builder->Finish(build);
  agentServices().requireSignedIn = nullptr;
}

TEST_F(SignInTest, TheAgentListStartsOneCheckAndTrustsItsAnswerForTwoMinutes) {
  tessary::testing::HandClock now(base::nowMs());
  core::Config cfg = core::Defaults();
  cfg.Claude = agentAt(tmp_, "claude");
  auto signedIn = [&] {
    for (const auto& row : Agents(cfg)) {
      if (row["id"] == "claude") return row["signed_in"].get<std::string>();
    }
    return std::string("?");
  };
  EXPECT_EQ(signedIn(), "") << "the first answer is not known yet";
  ASSERT_TRUE(waitChecks(1));
  std::string answer;
  for (int i = 0; i < 400 && answer.empty(); ++i) {
    answer = signedIn();
    if (answer.empty()) std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(answer, "yes");
  now += 110'000;
  EXPECT_EQ(signedIn(), "yes");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(authChecks(), 1u) << "no second check within 2 minutes";

  now += 20'000;
  EXPECT_EQ(signedIn(), "yes") << "the old answer while the new check runs";
  EXPECT_TRUE(waitChecks(2));
  detail::waitForAuthChecks();  // it reads the clock
}

// A background check that read "not signed in" before a sign-in ended, and
// answers after it: the sign-in's "yes" stays.
TEST_F(SignInTest, ACheckBegunBeforeASignInDoesNotUndoIt) {
  std::string flag = tmp_.file("logged-in"), hold = tmp_.file("hold");
  writeAll(flag, "false");
  fs::create_directories(hold);
  scenario({{"logged_in_file", flag}, {"auth_hold", hold}});
  std::string exe = agentAt(tmp_, "claude");
  const Brain& claude = *BrainByID("claude");
  EXPECT_EQ(AuthState(claude, exe), "");
  for (int i = 0; i < 400 && !fs::exists(hold + "/taken"); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(fs::exists(hold + "/taken"));

  ASSERT_TRUE(StartSignIn(claude, exe).has_value());
  for (int i = 0; i < 400 && SignInState().URL.empty(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(SignInCode("abc").has_value());
  SignInStatus st;
  for (int i = 0; i < 400 && !(st = SignInState()).Done; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(st.OK) << st.Error;
  EXPECT_EQ(AuthState(claude, exe), "yes");

  writeAll(hold + "/go", "");
  detail::waitForAuthChecks();
  EXPECT_EQ(AuthState(claude, exe), "yes");
}

// The stand-in's FIFO, kept where the end of the process cannot free it.
const char* gReleasePath = nullptr;

// The program may end while a background check runs: the check goes on
// through the end of the process and the program still ends cleanly.
TEST(AuthState, ACheckStillRunningAsTheProcessEndsLetsItEndCleanly) {
  // This style runs the test binary afresh for the child, so it does not inherit a fork of a
  // process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Registered before the back-ends are made: it runs after every
        // static object made from here on has been destroyed. Only then is
        // the stand-in let go, and the check reads its answer.
        std::atexit([] {
          // Open at both ends, so this waits for no reader, and held until
          // the check ends, so the line stays for it.
          int fd = ::open(gReleasePath, O_RDWR);
          (void)!::write(fd, "go\n", 3);
          detail::waitForAuthChecks();
          ::close(fd);
        });
        std::string home = base::userHomeDir();
        gReleasePath = (new std::string(home + "/release"))->c_str();
        ::mkfifo(gReleasePath, 0600);
        std::string codex = writeScript(
            home + "/codex",
            base::format("#!/bin/sh\nread go < '%s'\necho 'Logged in using ChatGPT'\n",
                         gReleasePath));
        (void)AuthState(*BrainByID("codex"), codex);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

class ShellSignIn : public SignInTest, public ShellRoute {
 protected:
  static void SetUpTestSuite() {
    bin_ = new TempDir;
    agentAt(*bin_, "claude");
    agentAt(*bin_, "codex");
    base::setEnv("CORVANE_CLAUDE", bin_->file("bin/claude"));
    base::setEnv("CORVANE_CODEX", bin_->file("bin/codex"));
    startRunner();
  }
  static void TearDownTestSuite() {
    // The runner goes first, because its agents' paths point into bin_.
    stopRunner();
    delete bin_;
  }
  // Gives a login up to 800 x 25 ms, twenty seconds. On a timeout it returns the latest state
  // without failing, so the caller's own expectations show what was wrong.
  static json waitDone() {
    for (int i = 0; i < 800; ++i) {
      json st = shell("SignInState");
      if (st["done"] == true) return st;
      std::this_thread::sleep_for(25ms);
    }
    return shell("SignInState");
  }
  static json waitURL() {
    for (int i = 0; i < 800; ++i) {
      json st = shell("SignInState");
      if (st.contains("url")) return st;
      std::this_thread::sleep_for(25ms);
    }
    return shell("SignInState");
  }

  static inline TempDir* bin_ = nullptr;
};

TEST_F(ShellSignIn, ClaudeShowsTheAddressAndTakesTheCode) {
  std::string flag = tmp_.file("logged-in");
  scenario({{"logged_in_file", flag},
            {"login_lines", {"Opening the browser...", "Open https://example.test/a?b=1.",
                             "or https://second.test/ later"}}});
  json st = shell("SignIn", {"claude"});
  EXPECT_EQ(st["agent"], "claude");
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["needs_code"], true);
  st = waitURL();
  // The first address wins, and the full stop ending its sentence is not part of it: "a?b=1."
  // becomes "a?b=1".
  EXPECT_EQ(st["url"], "https://example.test/a?b=1");
  EXPECT_FALSE(st.contains("code_sent"));

  // An empty answer means the code was accepted, otherwise it is the sentence to show. A blank
  // code is turned down without ending the login, so the next call still works.
  EXPECT_EQ(shell("SignInCode", {"   "}), "paste the code the sign-in page showed");
  EXPECT_EQ(shell("SignInCode", {" abc \n"}), "");
  EXPECT_EQ(shell("SignInState")["code_sent"], true);
  st = waitDone();
  EXPECT_EQ(st["ok"], true) << st.dump();
  EXPECT_EQ(st["running"], false);
  EXPECT_FALSE(st.contains("error"));
  auto logins = logEvents(log_, "login");
  ASSERT_EQ(logins.size(), 1u);
  // The spaces and line break around the pasted code are gone by the time the agent reads it.
  EXPECT_EQ(logins[0]["code"], "abc");
  EXPECT_EQ(shell("SignInCode", {"abc"}), "no sign-in is waiting for a code");
}

TEST_F(ShellSignIn, ASecondSignInCancelsTheFirst) {
  scenario({{"login_lines", {"Visit https://claude.test/x"}}});
  // Drops earlier log lines, so the one searched for below must come from this test.
  LogCapture::get().take();
  shell("SignIn", {"claude"});
  // The first login must have got as far as its address, so that there is a running one to cancel.
  waitURL();
  // Codex: no code, it waits for the browser.
  scenario({{"login_lines", {"Open https://auth.test/codex"}},
            {"login_wait_file", tmp_.file("never")}});
  json second = shell("SignIn", {"codex"});
  EXPECT_EQ(second["agent"], "codex");
  EXPECT_EQ(second["needs_code"], false);
  // A login is running here, but Codex takes no code, so the sentence is the same as with no login
  // at all.
  EXPECT_EQ(shell("SignInCode", {"abc"}), "no sign-in is waiting for a code");
  EXPECT_EQ(shell("SignInState")["agent"], "codex");
  // SignInState already speaks of codex, so the end of the first login is looked for in the log.
  for (int i = 0; i < 400 && !LogCapture::get().contains("sign-in: claude login finished ok=false");
       ++i) {
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(LogCapture::get().contains("sign-in: claude login finished ok=false"));
  shell("CancelSignIn");
  json st = waitDone();
  EXPECT_EQ(st["ok"], false);
  EXPECT_EQ(st["error"], "cancelled");
}

TEST_F(ShellSignIn, ACodeOrCancelForASignInThatWasReplacedLeavesTheNewOne) {
  scenario({{"login_lines", {"Visit https://claude.test/x"}}});
  json first = shell("SignIn", {"claude"});
  waitURL();
  json second = shell("SignIn", {"claude"});
  ASSERT_TRUE(first["number"].is_number_integer()) << first.dump();
  ASSERT_TRUE(second["number"].is_number_integer()) << second.dump();
  EXPECT_NE(first["number"], second["number"]);
  EXPECT_EQ(shell("SignInState")["number"], second["number"]);
  waitURL();

  // What a page showing the first one sends: refused, or nothing done.
  EXPECT_EQ(shell("SignInCode", {"abc", first["number"]}), "no sign-in is waiting for a code");
  shell("CancelSignIn", {first["number"]});
  json st = shell("SignInState");
  EXPECT_EQ(st["running"], true) << st.dump();
  EXPECT_FALSE(st.contains("code_sent"));

  EXPECT_EQ(shell("SignInCode", {"xyz", second["number"]}), "");
  st = waitDone();
  EXPECT_EQ(st["ok"], true) << st.dump();
  auto logins = logEvents(log_, "login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["code"], "xyz");
}

TEST_F(ShellSignIn, AFailedLoginReportsItsLastLineAndOtherAgentsSignInElsewhere) {
  scenario({{"login_lines", {"Visit https://claude.test/x", "Paste code here > bad code"}},
            {"login_exit", 1}});
  shell("SignIn", {"claude"});
  shell("SignInCode", {"zzz"});
  json st = waitDone();
  EXPECT_EQ(st["ok"], false);
  EXPECT_EQ(st["error"], "bad code") << "the last line, without its code prompt";

  json qwen = shell("SignIn", {"qwen"});
  // The very first answer is already done, so there is nothing to poll for.
  EXPECT_EQ(qwen["done"], true);
  EXPECT_EQ(qwen["error"],
            "Qwen (Qwen Code) signs in from its own command line — run it once in a terminal");
  // Uses shellAnswer because this call is meant to be refused, which shell would report as a
  // failure.
  EXPECT_EQ(shellAnswer("Start")["error"], "not in a window on a server: Start");
}

TEST_F(ShellSignIn, ALoginThatLeavesAProcessBehindStillEnds) {
  // The helper it started (a browser opener, say) keeps the output open.
  std::string exe = writeScript(
      tmp_.file("claude"),
      "#!/bin/sh\n"
      "if [ \"$1\" = auth ] && [ \"$2\" = status ]; then echo '{\"loggedIn\":true}'; exit 0; fi\n"
      "sleep 30 &\n"
      "echo 'Visit https://claude.test/left'\n"
      "read code\n"
      "exit 0\n");
  // Called directly in order to pass the script's path. The shell calls below see the same login,
  // since its state is shared by the process.
  auto started = StartSignIn(*BrainByID("claude"), exe);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  waitURL();
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(shell("SignInCode", {"abc"}), "");
  json st = waitDone();
  EXPECT_EQ(st["ok"], true) << st.dump();
  // The background sleep holds the output open for 30 seconds, so finishing within 10 shows that
  // the login's end does not wait for the output to close.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
}

// A login that does not read its input (hung, or not at its prompt yet)
// while codes are sent, one of them a whole clipboard pasted by mistake:
// every send answers at once, and the sign-in can still be followed and
// cancelled.
TEST_F(ShellSignIn, ACodeALoginDoesNotReadNeverHoldsTheSignIn) {
  std::string pidFile = tmp_.file("login.pid");
  std::string exe = writeScript(
      tmp_.file("claude"),
      "#!/bin/sh\n"
      "if [ \"$1\" = auth ] && [ \"$2\" = status ]; then echo '{\"loggedIn\":false}'; exit 0; fi\n"
      "echo $$ > '" + pidFile + "'\n"
      "echo 'Visit https://claude.test/deaf'\n"
      "exec sleep 300\n");
  auto started = StartSignIn(*BrainByID("claude"), exe);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  waitURL();
  // Answers within the bound, or the login is ended so that the send
  // blocked in it comes back and the test can go on to fail.
  auto send = [&](const std::string& code) {
    auto sent = std::async(std::launch::async, [code] { return SignInCode(code, 0); });
    if (sent.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "a code of " << code.size() << " bytes held the sign-in";
      auto pid = std::stoi(tessary::testing::readAll(pidFile));
      ::kill(pid, SIGKILL);
    }
    return sent.get();
  };

  auto pasted = send(std::string(256 << 10, 'x'));
  ASSERT_FALSE(pasted.has_value());
  EXPECT_EQ(pasted.error().message(),
            "that is too long for a sign-in code: paste the code the sign-in page showed");
  EXPECT_FALSE(shell("SignInState").contains("code_sent"));

  // Codes sent again and again fill what the login would read; the one
  // that no longer fits is refused, not left waiting.
  std::string refused;
  for (int i = 0; i < 200 && refused.empty(); ++i) {
    auto again = send(std::string(2000, 'a' + i % 26));
    if (!again) refused = again.error().message();
  }
  EXPECT_EQ(refused, "the sign-in is not taking a code right now — wait a moment and send it again");
  EXPECT_EQ(shell("SignInState")["code_sent"], true);

  shell("CancelSignIn");
  json st = waitDone();
  EXPECT_EQ(st["ok"], false);
  EXPECT_EQ(st["error"], "cancelled");
}

}  // namespace
}  // namespace tessary::agents
