// Installing an agent through the desk's shell route: the vendor's script
// comes from a stand-in server (the test address override), runs with bash
// in the home folder, and the agent is looked for again at the end.
#include "hub/agents/agent_install.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "agents_fixture.h"
#include "base/sys/env.h"
#include "fakes/http_server.h"
#include "shell_fixture.h"
#include "test_support.h"

namespace tessary::agents {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using fakes::FakeHttpServer;
using fakes::FakeResponse;
using tessary::testing::LogCapture;
using tessary::testing::readAll;
using tessary::testing::TempDir;

constexpr const char* kClaudePath = "/install.sh";
constexpr const char* kCodexPath = "/openai/codex/releases/latest/download/install.sh";

TEST(StripANSI, LeavesPlainText) {
  // Whole colour sequences go and the text between them stays.
  EXPECT_EQ(stripANSI("\x1b[1;32mok\x1b[0m done"), "ok done");
  // An escape character with no "[" after it is kept as it is. The literal is in two pieces
  // because "b" is a hex digit and would otherwise be read as part of the \x1b escape.
  EXPECT_EQ(stripANSI("a\x1b" "b"), "a\x1b" "b");
  // A sequence the text ends in the middle of is dropped too, so half a colour code does not show.
  EXPECT_EQ(stripANSI("left\x1b[12"), "left");
  std::string rest;
  // Carriage return and line feed each end a line, so "20%\r\n" gives "20%" and then an empty
  // line. "hal" has no end yet and is handed back in `rest`.
  EXPECT_EQ(scanLinesOrCR("10%\r20%\r\nnext\nhal", rest),
            (std::vector<std::string>{"10%", "20%", "", "next"}));
  EXPECT_EQ(rest, "hal");
}

// Gives each test its own home folder, temporary folder and script server, while one runner serves
// the whole suite. A test routes a script with serve(), starts it through the shell route and
// polls with waitDone().
class InstallTest : public ::testing::Test, public ShellRoute {
 protected:
  static void SetUpTestSuite() {
    // Cleared before the runner starts, so that values inherited from the machine running the
    // tests have no part in them.
    base::unsetEnv("CORVANE_CLAUDE");
    base::unsetEnv("CORVANE_CODEX");
    startRunner();
  }
  static void TearDownTestSuite() { stopRunner(); }
  void SetUp() override {
    // The environment belongs to the whole process, so the old home is kept for TearDown to put
    // back.
    oldHome_ = base::envOr("HOME");
    base::setEnv("HOME", home_.path());
    base::setEnv("TMPDIR", tmp_.path());
    base::setEnv("TESSARY_AGENT_INSTALL_BASE", server_.url());
  }
  void TearDown() override {
    // An install a failed test left running is stopped and waited for first: it still uses the
    // home folder, the temporary folder and the server, which go away after this.
    shell("CancelInstall");
    waitDone();
    base::setEnv("HOME", oldHome_);
    base::unsetEnv("TMPDIR");
    base::unsetEnv("TESSARY_AGENT_INSTALL_BASE");
  }
  void serve(const std::string& path, const std::string& script) {
    server_.route("GET", path, FakeResponse::text(200, script));
  }
  static json waitDone() {
    // Polls for up to 1200 × 25 ms = 30 s. After that the state is returned as it stands, so a
    // stuck install fails the caller's checks and does not hang the suite.
    for (int i = 0; i < 1200; ++i) {
      json st = shell("InstallState");
      if (st["running"] != true) return st;
      std::this_thread::sleep_for(25ms);
    }
    return shell("InstallState");
  }
  // Temporary scripts still lying about.
  std::vector<std::string> scripts() {
    // Looks in the folder SetUp named as TMPDIR; an empty result after an install means its
    // downloaded script was deleted.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) {
      if (e.path().filename().string().starts_with("vellumark-install-")) {
        out.push_back(e.path().string());
      }
    }
    return out;
  }

  FakeHttpServer server_;
  // Becomes HOME. It is apart from tmp_, so files a script puts in the home folder do not mix with
  // the downloaded scripts that scripts() looks for.
  TempDir home_;
  TempDir tmp_;
  std::string oldHome_;
};

TEST_F(InstallTest, AScriptThatPutsClaudeInPlaceEndsOKWithItsLastPlainLines) {
  // Longer than the 300 bytes a reported line may have, to show the cut.
  std::string longLine(500, 'x');
  // The doubled backslashes reach bash as \033 and \r, which its printf turns into real escape and
  // carriage return characters. The output so holds colours, a progress line that rewrites itself,
  // an overlong line and a check mark.
  serve(kClaudePath,
        "#!/bin/bash\n"
        "printf '\\033[1;34mSetting up Claude Code\\033[0m\\n'\n"
        "for p in 10 40 70 100; do printf 'Downloading %s%%\\r' $p; done\n"
        "printf '\\n" + longLine + "\\n'\n"
        "pwd > \"$HOME/where\"\n"
        "mkdir -p \"$HOME/.local/bin\"\n"
        "printf '#!/bin/sh\\necho 2.0.1\\n' > \"$HOME/.local/bin/claude\"\n"
        "chmod 755 \"$HOME/.local/bin/claude\"\n"
        "printf '\\033[32m✔\\033[0m Installed\\n'\n");
  // Empties the log, so the checks below see this install's lines only.
  LogCapture::get().take();
  json first = shell("Install", {"claude"});
  EXPECT_EQ(first["agent"], "claude");
  EXPECT_EQ(first["label"], "Claude (Claude Code)");
  EXPECT_EQ(first["running"], true);
  json st = waitDone();
  EXPECT_EQ(st["ok"], true) << st.dump();
  EXPECT_EQ(st["done"], true);
  EXPECT_EQ(st["binary"], home_.file(".local/bin/claude"));
  auto lines = st["lines"].get<std::vector<std::string>>();
  ASSERT_LE(lines.size(), 6u);
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    EXPECT_LE(l.size(), 300u);
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
    EXPECT_EQ(l.find('\r'), std::string::npos) << l;
  }
  EXPECT_EQ(lines.back(), "✔ Installed");
  EXPECT_EQ(lines[lines.size() - 2], std::string(300, 'x'));
  // The script prints a bare line feed between the last progress step and the long line. That
  // these two are still neighbours here shows that empty lines are not reported.
  EXPECT_EQ(lines[lines.size() - 3], "Downloading 100%");
  // The script wrote its working directory to this file: it ran in the home folder.
  EXPECT_EQ(base::trimSpace(readAll(home_.file("where"))), home_.path());
  auto got = server_.requestsTo(kClaudePath);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].header("user-agent").starts_with("vellumark-tessary/"));
  EXPECT_TRUE(scripts().empty());
  // Asked before the loop below, whose take() empties the log.
  EXPECT_TRUE(LogCapture::get().contains("install: claude from " + server_.url(kClaudePath)));
  bool hashed = false;
  for (const auto& line : LogCapture::get().take()) {
    if (line.find("install: the installer from " + server_.url(kClaudePath) + " has SHA-256 ") !=
        std::string::npos) {
      // The line has to end in 64 lowercase hex digits, the length of a SHA-256. The size is
      // tested first because size() - 64 would wrap round on a shorter line.
      hashed = line.size() >= 64 && line.find_first_not_of("0123456789abcdef", line.size() - 64) ==
                                        std::string::npos;
    }
  }
  EXPECT_TRUE(hashed) << "the script's SHA-256 is logged before it runs";
}

TEST_F(InstallTest, OnlyClaudeAndCodexInstallHere) {
  // These are refused in Install's own answer, with "done" already set, so there is nothing to
  // wait for.
  for (const char* id : {"qwen", "gemini", "antigravity", "opencode"}) {
    json st = shell("Install", {id});
    EXPECT_EQ(st["agent"], id);
    EXPECT_EQ(st["done"], true);
    EXPECT_TRUE(st["error"].get<std::string>().ends_with(" is installed from its own website"))
        << st.dump();
  }
  EXPECT_EQ(shell("Install", {"qwen"})["error"], "Qwen (Qwen Code) is installed from its own website");
  EXPECT_EQ(shell("Install", {"nobody"})["error"], "no such agent: nobody");
}

TEST_F(InstallTest, DownloadsThatAreNotTheScriptAreRefusedBeforeAnythingRuns) {
  // The script creates this file when it runs, so its absence after a case proves that nothing was
  // run.
  std::string ran = home_.file("ran");
  std::string script = "#!/bin/bash\ntouch '" + ran + "'\n";
  FakeHttpServer other;
  other.route("GET", kClaudePath, FakeResponse::text(200, script));
  // A connection that breaks part-way: what came is half a script, never run.
  FakeResponse shortBody = FakeResponse::text(200, script);
  // Promises more bytes than the script has and then closes, so the client can tell that the body
  // is incomplete.
  shortBody.headers.emplace_back("Content-Length", "1000");
  shortBody.cut = FakeResponse::Cut::close;
  FakeResponse chunked = FakeResponse::text(200, script);
  chunked.stream = [](fakes::FakeStream& s) {
    s.write("echo more\n");
    s.cut();
  };
  struct Case {
    const char* name;
    FakeResponse answer;
    // Read in three ways below: text ending in ": " is only the start of the message, an empty
    // text marks the redirect to another host, and the rest must match exactly.
    std::string error;
  } cases[] = {
      {"cut short", shortBody, "could not download the installer: "},
      {"chunks cut", chunked, "could not download the installer: "},
      {"web page", FakeResponse::text(200, "  <!DOCTYPE html><html>sign in to the portal</html>"),
       "the installer download returned a web page instead of a script — check the network and "
       "try again"},
      {"too large", FakeResponse::text(200, script + std::string(2 << 20, '#')),
       "the installer is larger than expected — not run"},
      {"other host",
       FakeResponse::redirect(302, "http://localhost:" + std::to_string(other.port()) + kClaudePath),
       ""},
      {"missing", FakeResponse::text(404, "no"),
       "could not download the installer: " + server_.url(kClaudePath) + " answered 404 Not Found"},
  };
  for (auto& c : cases) {
    // Replaces the answer of the case before on the same path.
    server_.route("GET", kClaudePath, c.answer);
    shell("Install", {"claude"});
    json st = waitDone();
    EXPECT_EQ(st["ok"], false) << c.name;
    std::string error = st.value("error", "");
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
    } else if (c.error.empty()) {
      EXPECT_TRUE(error.starts_with("could not download the installer: ")) << error;
      EXPECT_NE(error.find("is not one of the vendor's download addresses"), std::string::npos)
          << error;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
    EXPECT_FALSE(fs::exists(ran)) << c.name;
    EXPECT_TRUE(scripts().empty()) << c.name;
  }
  // The redirect was refused before it was followed: the other server did not even see a request.
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(InstallTest, ACleanExitWithoutTheAgentAndAFailureAreReported) {
  // A process left behind keeps the output open; the install still ends.
  serve(kCodexPath, "#!/bin/bash\nenv > \"$HOME/env\"\nsleep 30 &\necho 'all done'\n");
  // The script's background sleep holds the output open for 30 s. Ending in under 10 s shows that
  // the install does not wait for the output to close.
  auto begun = std::chrono::steady_clock::now();
  shell("Install", {"codex"});
  json st = waitDone();
  EXPECT_EQ(st["ok"], false);
  // Exit status 0 is not enough: the agent is looked for afterwards and is not there.
  EXPECT_EQ(st["error"], "the installer finished but ChatGPT (Codex) is still not found");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_NE(readAll(home_.file("env")).find("CODEX_NON_INTERACTIVE=1\n"), std::string::npos);

  serve(kCodexPath, "#!/bin/bash\necho 'fetching'\necho 'error: no network' >&2\nexit 3\n");
  shell("Install", {"codex"});
  st = waitDone();
  // The message quotes the last line of output, and error output counts as output.
  EXPECT_EQ(st["error"], "the installer failed: error: no network");
  EXPECT_EQ(st["lines"].back(), "error: no network");

  // An error exit that still left the agent in place is a success.
  serve(kCodexPath,
        "#!/bin/bash\nmkdir -p \"$HOME/.local/bin\"\nprintf '#!/bin/sh\\n' > "
        "\"$HOME/.local/bin/codex\"\nchmod 755 \"$HOME/.local/bin/codex\"\nexit 1\n");
  // Has to be the last case, as it leaves a codex in the home folder that the first one needs to
  // be missing.
  shell("Install", {"codex"});
  st = waitDone();
  EXPECT_EQ(st["ok"], true) << st.dump();
  EXPECT_EQ(st["binary"], home_.file(".local/bin/codex"));
}

TEST_F(InstallTest, CancelStopsTheScriptAndDeletesItAndOneInstallRunsAtATime) {
  std::string started = home_.file("started");
  // Written whole, then named: the test reads it as soon as it is there.
  serve(kClaudePath, "#!/bin/bash\necho \"$0\" > '" + started + ".part' && mv '" + started +
                         ".part' '" + started + "'\nsleep 60\n");
  shell("Install", {"claude"});
  // Waits up to 400 × 25 ms = 10 s for the script to be running, so that the cancel below meets a
  // live process.
  for (int i = 0; i < 400 && !fs::exists(started); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(fs::exists(started));
  // The script wrote its own $0, which is the path of the downloaded copy.
  std::string path(base::trimSpace(readAll(started)));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("vellumark-install-"));

  json again = shell("Install", {"codex"});
  // The refusal names the agent that was asked for, while InstallState goes on reporting the one
  // that runs.
  EXPECT_EQ(again["error"], "an install is already running");
  EXPECT_EQ(again["agent"], "codex");
  EXPECT_EQ(shell("InstallState")["agent"], "claude");

  shell("CancelInstall");
  // The script sleeps for 60 s and waitDone gives up after 30, so only the cancel can end it in
  // time.
  json st = waitDone();
  EXPECT_EQ(st["ok"], false);
  EXPECT_EQ(st["error"], "cancelled");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(InstallTest, ACancelForAnInstallThatEndedLeavesTheNextOne) {
  serve(kClaudePath, "#!/bin/bash\necho 'no network'\nexit 1\n");
  json first = shell("Install", {"claude"});
  EXPECT_EQ(waitDone()["error"], "the installer failed: no network");
  std::string started = home_.file("started");
  // The second script loops until this file exists, which holds the install open while the late
  // cancel arrives.
  std::string gate = home_.file("gate");
  serve(kClaudePath, "#!/bin/bash\ntouch '" + started + "'\nwhile [ ! -e '" + gate +
                         "' ]; do sleep 0.05; done\nmkdir -p \"$HOME/.local/bin\"\n"
                         "printf '#!/bin/sh\\necho 2.0.1\\n' > \"$HOME/.local/bin/claude\"\n"
                         "chmod 755 \"$HOME/.local/bin/claude\"\n");
  json second = shell("Install", {"claude"});
  ASSERT_TRUE(first["number"].is_number_integer()) << first.dump();
  ASSERT_TRUE(second["number"].is_number_integer()) << second.dump();
  EXPECT_NE(first["number"], second["number"]);
  for (int i = 0; i < 400 && !fs::exists(started); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(fs::exists(started));

  // The Cancel of a page that still showed the first one: the second goes on
  // to its end.
  shell("CancelInstall", {first["number"]});
  // Opened only after the cancel, so the second install cannot have ended before it.
  tessary::testing::writeAll(gate, "");
  json st = waitDone();
  EXPECT_EQ(st["ok"], true) << st.dump();
  EXPECT_EQ(st["number"], second["number"]);
  EXPECT_EQ(st["binary"], home_.file(".local/bin/claude"));
}

}  // namespace
}  // namespace tessary::agents
