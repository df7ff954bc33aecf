// The run loop end to end: the Builder starts a stand-in `claude` (the shared
// fake agent, or a small script where a test needs a process of its own
// shape) and the test reads the build's events.
#include "hub/agents/run.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "agents_fixture.h"
#include "base/net/http_client.h"
#include "base/sys/env.h"
#include "hub/agents/brain_claude.h"
#include "hub/agents/builder.h"
#include "hub/core/dirs.h"
#include "hub/core/hub.h"

namespace tessary::agents {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using tessary::testing::LogCapture;
using tessary::testing::TempDir;

// Alive and not a zombie.
bool alive(pid_t pid) {
  // An empty read stands for a process that is gone, and so does state Z: a killed child stays in
  // /proc as a zombie until its parent reaps it.
  std::string stat = tessary::testing::readAll("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The command name stands in parentheses and may itself hold spaces or a ')', so the search runs
  // from the end. In `42 (a) b) Z 1` the last ')' is the one before Z, and the state letter is two
  // characters on. A line too short to hold a state counts as alive.
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Waits for a process (not necessarily ours) to end: a killed one dies as
// soon as the signal is taken, which is not at once.
bool ends(pid_t pid, std::chrono::milliseconds limit = 10s) {
  // A pidfd can be opened for a process that is not our child, where waitpid would refuse. When it
  // cannot be opened, usually because the process has already been reaped, /proc decides.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return !alive(pid);
  pollfd p{fd, POLLIN, 0};
  // The descriptor turns readable when the process terminates, even if nobody has reaped it yet. A
  // timeout gives 0 and an error -1, and both count as not ended.
  int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return ready == 1;
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = core::Defaults();
    cfg_.Agent = "claude";
    cfg_.Claude = fakeAgent();
    cfg_.BuildCwd = tmp_.file("builds");
    cfg_.Memory = false;
    log_ = tmp_.file("agent.log");
    base::setEnv("FAKE_AGENT_LOG", log_);
    // The capture is shared by the whole program; emptying it here keeps lines of an earlier test
    // from satisfying this one's checks.
    LogCapture::get().take();
  }
  void TearDown() override {
    base::unsetEnv("FAKE_AGENT_LOG");
    base::unsetEnv("FAKE_AGENT_SCENARIO");
    // Several tests finish their builds themselves and the builds stay in started_, so Finish has
    // to bear a second call for the same build.
    for (auto& b : started_) builder_->Finish(b);
  }

  // With /bin/false for the MCP command the stand-in reports its server
  // connected all the same: those tests are about the agent's command line.
  void scenario(json s) {
    // A scenario that names its own mcp_status keeps it. The default depends on exe_ at this
    // moment, so a test that wants a real MCP server changes exe_ before it calls this.
    if (exe_ == "/bin/false" && !s.contains("mcp_status")) s["mcp_status"] = "connected";
    base::setEnv("FAKE_AGENT_SCENARIO", s.dump());
  }

  // Options count only when this call makes the Builder; with one already in builder_ they are
  // ignored. A null result is handed back for the test to assert on and is not kept for TearDown.
  std::shared_ptr<core::Build> startLocal(BuildRequest req, LocalTools tools = nullptr,
                                          BuilderOptions options = {}) {
    if (!builder_) builder_ = Builder::make("tok-1", "http", cfg_, exe_, options);
    // Without tools of its own a test gets a handler that answers every call with success and an
    // empty text.
    if (!tools)
      tools = [](const std::string&, const json&) { return json{{"ok", true}, {"text", ""}}; };
    auto b = builder_->StartLocal(std::move(tools), std::move(req));
    if (b) started_.push_back(b);
    return b;
  }

  std::vector<json> starts() { return logEvents(log_, "start"); }
  static std::vector<std::string> argvOf(const json& start) {
    return start["argv"].get<std::vector<std::string>>();
  }

  // Declared first and so destroyed last: the directory outlives the Builder and the builds that
  // have files in it.
  TempDir tmp_;
  core::Config cfg_;
  std::string log_;
  std::string exe_ = "/bin/false";  // no hub: the agent's MCP server would fail at once
  std::shared_ptr<Builder> builder_;
  std::vector<std::shared_ptr<core::Build>> started_;
};

TEST_F(RunTest, TheAgentGetsItsCommandLine) {
  cfg_.Models["claude"] = "claude-sonnet-9";
  cfg_.BuildMaxTurns = 7;
  scenario({{"steps", {{{"text", "All set."}}}}});
  BuildRequest req;
  req.Prompt = "make a timer";
  req.System = "You build apps.";
  req.Project = "desk-app:timer";
  auto build = startLocal(req);
  ASSERT_TRUE(build);
  auto events = eventsUntilDone(*build);
  // Reading "done" does not yet mean that the build's thread has finished, so the checks on files
  // it removes wait for this.
  ASSERT_TRUE(waitFinished(*build));

  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  auto argv = argvOf(s[0]);
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[0], "-p");
  EXPECT_EQ(argv[1], "make a timer");
  EXPECT_EQ(after(argv, "--model"), "claude-sonnet-9");
  EXPECT_EQ(after(argv, "--tools"), "ToolSearch,WebSearch");
  EXPECT_EQ(after(argv, "--allowedTools"), "mcp__corvane,WebSearch");
  EXPECT_EQ(after(argv, "--setting-sources"), "project,local");
  EXPECT_EQ(after(argv, "--permission-mode"), "dontAsk");
  EXPECT_EQ(after(argv, "--max-turns"), "7");
  EXPECT_EQ(after(argv, "--output-format"), "stream-json");
  EXPECT_TRUE(has(argv, "--verbose") && has(argv, "--include-partial-messages") &&
              has(argv, "--strict-mcp-config"));
  // The agent reports its directory with symbolic links resolved, so the expected path is resolved
  // too; a temporary directory may lie behind a link.
  EXPECT_EQ(s[0]["cwd"], fs::canonical(cfg_.BuildCwd).string());
  EXPECT_EQ(s[0]["prompt_source"], "argv");

  // The system text, from a prompt file only its owner may read.
  auto promptPath = after(argv, "--system-prompt-file");
  ASSERT_TRUE(promptPath.has_value());
  // Named after the build's ID, so two builds do not share a prompt file.
  EXPECT_EQ(*promptPath, core::DataDir() + "/build-prompts/" + build->ID() + ".md");
  struct stat st{};
  ASSERT_EQ(::stat(promptPath->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string system = s[0]["system"];
  // The order matters: the caller's text, the language line, which brings its own blank line in
  // front, then the text on where the agent runs. An empty language code gives the English line.
  EXPECT_EQ(system,
            "You build apps." + deskLanguageLine("") + "\n\n" + std::string(kWhereRunningLocal));

  // The MCP wiring, gone once the agent has ended.
  std::string mcpPath = s[0]["mcp_config_path"];
  // The build's ID goes to the MCP server as an argument, while the hub's token goes in the
  // environment, where it does not show in a process listing.
  EXPECT_EQ(s[0]["mcp_config"], (json{{"corvane",
                                       {{"command", "/bin/false"},
                                        {"args", {"--mcp", build->ID()}},
                                        {"env",
                                         {{"CORVANE_HUB_PORT", "8899"},
                                          {"CORVANE_HUB_SCHEME", "http"},
                                          {"CORVANE_HUB_TOKEN", "tok-1"}}}}}}));
  EXPECT_FALSE(fs::exists(mcpPath));

  // A new session under the id the command line named.
  std::string session = *after(argv, "--session-id");
  EXPECT_FALSE(has(argv, "--resume"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), (json{{"type", "session"}, {"session_id", session}}));
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_EQ(events.back()["session_id"], session);
  EXPECT_EQ(events.back()["turns"], 1);
  auto types = typesOf(events);
  EXPECT_NE(std::find(types.begin(), types.end(), "delta"), types.end());
  // The whole text comes after its streamed pieces and directly before "done", which is why it is
  // looked for from the end.
  EXPECT_EQ(events[events.size() - 2], (json{{"type", "assistant"}, {"text", "All set."}}));
  EXPECT_EQ(build->KeptSession(), session);

  // The line shows just the first 8 characters of the build and session IDs, so the expected text
  // is cut the same way.
  bool logged = false;
  for (const auto& line : LogCapture::get().take()) {
    if (line == "build " + build->ID().substr(0, 8) +
                    ": started agent=claude project=desk-app:timer model=claude-sonnet-9 session=" +
                    session.substr(0, 8) + " resume=false") {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(RunTest, LongPromptsAndOptionLookalikesGoOnStandardInput) {
  struct Case {
    const char* name;
    std::string prompt;
    const char* source;
  };
  // The limit is inclusive: 8000 bytes still travel on the command line, 8001 do not. The third
  // prompt has a mere 30 bytes, but its leading dashes send it to standard input, since as an
  // argument it could be taken for an option of the agent.
  const Case cases[] = {
      {"8000 bytes", std::string(8000, 'a'), "argv"},
      {"8001 bytes", std::string(8001, 'a'), "stdin"},
      {"a prompt that reads as an option", "--dangerously-skip-permissions", "stdin"},
  };
  scenario({{"steps", {{{"text", "ok"}}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is appended to across runs; without removing it the count of starts below would
    // include the previous case.
    fs::remove(log_);
    BuildRequest req;
    req.Prompt = c.prompt;
    // Gives desk-app:argv8000, desk-app:stdin8001 and desk-app:stdin30, so no case shares a
    // project with another.
    req.Project = "desk-app:" + std::string(c.source) + std::to_string(c.prompt.size());
    auto build = startLocal(req);
    ASSERT_TRUE(build);
    auto events = eventsUntilDone(*build);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "done");
    auto s = starts();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0]["prompt_source"], c.source);
    EXPECT_EQ(s[0]["prompt"], c.prompt);
    auto argv = argvOf(s[0]);
    // Compares two truths: the prompt is the second argument exactly when it was meant to go by
    // argv. A long prompt must therefore be absent from that place and not merely repeated on
    // standard input.
    EXPECT_EQ(argv[1] == c.prompt, std::string(c.source) == "argv");
    builder_->Finish(build);
  }
}

TEST_F(RunTest, ALostSessionIsStartedAfreshOnce) {
  struct Case {
    const char* name;
    json scenario;
  };
  const std::string old = "11111111-2222-4333-8444-555555555555";
  const Case cases[] = {
      {"the agent says so on its error output", {{"lose_session", true}}},
      {"the agent ends its turn in an error", {{"known_sessions", {old}}, {"resume_fails", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_);
    json s = c.scenario;
    s["steps"] = {{{"text", "Fresh start."}}};
    scenario(s);
    BuildRequest req;
    req.Prompt = "again";
    req.Project = "desk-app:notes";
    req.SessionID = old;
    LogCapture::get().take();
    auto build = startLocal(req);
    ASSERT_TRUE(build);
    auto events = eventsUntilDone(*build);
    auto types = typesOf(events);
    // The failed first attempt stays hidden: the reader sees the answer of the second run and no
    // error from the first.
    EXPECT_EQ(std::find(types.begin(), types.end(), "error"), types.end())
        << base::toJSON(json(events));

    auto runs = starts();
    // Exactly two runs, one that resumes and one that starts anew. More would mean that the repeat
    // can repeat itself.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(after(argvOf(runs[0]), "--resume"), old);
    auto fresh = after(argvOf(runs[1]), "--session-id");
    ASSERT_TRUE(fresh.has_value());
    EXPECT_NE(*fresh, old);
    EXPECT_FALSE(has(argvOf(runs[1]), "--resume"));
    // The closing event names the new session, so a caller that stores it continues there next
    // time and not in the lost one.
    EXPECT_EQ(events.back()["session_id"], *fresh);
    EXPECT_TRUE(LogCapture::get().contains("build " + build->ID().substr(0, 8) +
                                           ": the earlier session could not be continued; "
                                           "starting a new one"));
    ASSERT_TRUE(waitFinished(*build));
    builder_->Finish(build);
  }
}

TEST_F(RunTest, AGoneSessionAfterAnAnswerIsReportedNotRetried) {
  // What was said, whole or a streamed piece of it, stays the only attempt's.
  const std::string old = "11111111-2222-4333-8444-555555555555";
  // A whole message and a lone streamed piece are tried separately, because either one alone must
  // already rule out a repeat. Otherwise the reader would get a second answer after the start of
  // the first.
  for (const json& said : {json{{"text", "Working on it."}}, json{{"delta", "Working on"}}}) {
    SCOPED_TRACE(said.dump());
    fs::remove(log_);
    // The session is known, so the resume gets as far as speaking. The error output then holds a
    // phrase that sessionGone accepts, which without the words before it would lead to a new
    // start.
    scenario({{"known_sessions", {old}},
              {"steps", {said, {{"stderr", "No conversation found\n"}}, {{"exit", 1}}}}});
    BuildRequest req;
    req.Prompt = "go on";
    req.SessionID = old;
    auto build = startLocal(req);
    ASSERT_TRUE(build);
    auto events = eventsUntilDone(*build);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2],
              (json{{"type", "error"},
                    {"message", "Claude (Claude Code) exited 1: No conversation found"}}));
    // The old ID is kept, since no new session took its place.
    EXPECT_EQ(events.back(),
              (json{{"type", "done"}, {"changed_plugins", false}, {"session_id", old}}));
    EXPECT_EQ(starts().size(), 1u);
    ASSERT_TRUE(waitFinished(*build));
    builder_->Finish(build);
  }
}

TEST_F(RunTest, AnExitWithoutAResult) {
  scenario({{"result", false}});
  BuildRequest req;
  req.Prompt = "hello";
  auto build = startLocal(req);
  ASSERT_TRUE(build);
  auto events = eventsUntilDone(*build);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2],
            (json{{"type", "error"}, {"message", "Claude (Claude Code) exited 0: (no output)"}}));
  std::string session = *after(argvOf(starts()[0]), "--session-id");
  EXPECT_EQ(events.back(),
            (json{{"type", "done"}, {"changed_plugins", false}, {"session_id", session}}));
  EXPECT_TRUE(LogCapture::get().contains("build " + build->ID().substr(0, 8) +
                                         ": claude exited 0 without a result: "));
}

TEST_F(RunTest, AnAgentThatCannotStart) {
  // The path is set before the Builder exists. A binary that cannot be run does not make the start
  // return null: the failure arrives as an event, followed by "done", and no session event comes
  // before it.
  cfg_.Claude = tmp_.file("no-such-claude");
  BuildRequest req;
  req.Prompt = "hello";
  auto build = startLocal(req);
  ASSERT_TRUE(build);
  auto events = eventsUntilDone(*build);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(
      events[0]["message"].get<std::string>().starts_with("could not start Claude (Claude Code): "))
      << events[0];
  EXPECT_EQ(events[1]["type"], "done");
}

// A stand-in that starts a helper in its own process group, says that it
// began, and waits for ever.
std::string holdingAgent(const TempDir& tmp) {
  // Both process IDs, the helper's first and then the shell's own, are in the file before the init
  // line is printed. A test that has read the session event can therefore read the file without
  // waiting. A plain sh gives background jobs no group of their own, so the helper stays in the
  // agent's.
  return writeScript(tmp.file("holding-claude"),
                     "#!/bin/sh\n"
                     "sleep 300 &\n"
                     "echo $! > \"$HOLD_PIDS\"\n"
                     "echo $$ >> \"$HOLD_PIDS\"\n"
                     "echo '{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s-hold\"}'\n"
                     "wait\n");
}

std::vector<pid_t> pidsIn(const std::string& path) {
  std::vector<pid_t> pids;
  for (const auto& line : base::split(tessary::testing::readAll(path), "\n")) {
    // The final newline leaves an empty last piece, which std::stol would throw on.
    if (!line.empty()) pids.push_back(static_cast<pid_t>(std::stol(line)));
  }
  return pids;
}

TEST_F(RunTest, CancelKillsTheAgentsWholeProcessGroup) {
  cfg_.Claude = holdingAgent(tmp_);
  base::setEnv("HOLD_PIDS", tmp_.file("pids"));
  BuildRequest req;
  req.Prompt = "hold";
  auto build = startLocal(req);
  ASSERT_TRUE(build);
  auto first = nextEvent(*build);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["type"], "session");
  auto pids = pidsIn(tmp_.file("pids"));
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(alive(pids[0]));

  build->Cancel();
  auto events = eventsUntilDone(*build);
  // The session event was taken above, so just the error and "done" are left.
  ASSERT_EQ(events.size(), 2u);
  // The agent died from a signal and has no exit code of its own; -1 stands in for it.
  EXPECT_EQ(events[0],
            (json{{"type", "error"}, {"message", "Claude (Claude Code) exited -1: (no output)"}}));
  // The ID is the one the agent printed in its init line, which replaces the one the command line
  // proposed.
  EXPECT_EQ(events[1],
            (json{{"type", "done"}, {"changed_plugins", false}, {"session_id", "s-hold"}}));
  ASSERT_TRUE(waitFinished(*build));
  for (pid_t p : pids) EXPECT_TRUE(ends(p)) << p;
  base::unsetEnv("HOLD_PIDS");
}

// What a build's tools start in a session of their own (a dev server, a
// daemon that forks twice) is no member of the agent's group, yet Stop ends
// it. The agent is held until the stop, so only the stop can end it.
TEST_F(RunTest, CancelEndsWhatLeftTheAgentsGroup) {
  struct Case {
    const char* name;
    const char* leave;  // a script that leaves a process behind, its pid in $HOLD_PIDS
  };
  // With setsid the process gets a new session but exec keeps its pid, so the number written is
  // that of the sleep. With the double fork the process in the middle exits, which also cuts the
  // parent link to the agent. Both point their standard streams at /dev/null, so neither holds the
  // agent's output pipe open.
  const Case cases[] = {
      {"setsid", "setsid sh -c 'echo $$ >> \"$HOLD_PIDS\"; exec sleep 300' </dev/null >/dev/null 2>&1 &\n"},
      {"double fork",
       "python3 -c '\n"
       "import os\n"
       "if os.fork() == 0:\n"
       "    os.setsid()\n"
       "    if os.fork() == 0:\n"
       "        fd = os.open(\"/dev/null\", os.O_RDWR)\n"
       "        for n in (0, 1, 2): os.dup2(fd, n)\n"
       "        with open(os.environ[\"HOLD_PIDS\"], \"a\") as f: f.write(\"%d\\n\" % os.getpid())\n"
       "        os.execvp(\"sleep\", [\"sleep\", \"300\"])\n"
       "    os._exit(0)\n"
       "os.wait()\n"
       "'\n"},
  };
  // The version question is answered at once, without leaving a process behind. Otherwise the
  // script waits until the escaped process has written its pid before it prints the init line, so
  // the session event means that the file is ready. The last exec keeps the agent's pid equal to
  // the one in the .agent file.
  cfg_.Claude = writeScript(tmp_.file("escaping-claude"),
                            "#!/bin/sh\n"
                            "[ \"$1\" = --version ] && { echo 2.0.0; exit 0; }\n"
                            "echo $$ > \"$HOLD_PIDS.agent\"\n"
                            "sh \"$HOLD_LEAVE\"\n"
                            "until [ -s \"$HOLD_PIDS\" ]; do sleep 0.01; done\n"
                            "echo '{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s-esc\"}'\n"
                            "exec sleep 300\n");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pidsFile = tmp_.file("pids-" + std::to_string(n));
    // The counter moves on with the second name, so both files of a case carry the same number:
    // pids-0 with leave-0.sh, then pids-1 with leave-1.sh.
    std::string leave = tmp_.file("leave-" + std::to_string(n++) + ".sh");
    tessary::testing::writeAll(leave, c.leave);
    base::setEnv("HOLD_PIDS", pidsFile);
    base::setEnv("HOLD_LEAVE", leave);
    BuildRequest req;
    req.Prompt = "start a server";
    auto build = startLocal(req);
    ASSERT_TRUE(build);
    auto first = nextEvent(*build);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)["type"], "session");
    auto pids = pidsIn(pidsFile);
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_TRUE(alive(pids[0]));
    auto agent = pidsIn(pidsFile + ".agent");
    ASSERT_EQ(agent.size(), 1u);
    // The agent leads its own group, so its pid is the group's number. If the two were equal the
    // process would not have left, and the case would prove no more than the test before it.
    ASSERT_NE(::getpgid(pids[0]), agent[0]);

    build->Cancel();
    auto events = eventsUntilDone(*build);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "done");
    ASSERT_TRUE(waitFinished(*build));
    EXPECT_TRUE(ends(pids[0])) << "left the agent's group and outlived its Stop";
    // Cleans up after a failed check, so that a sleep of 300 seconds does not outlive the test
    // run.
    if (alive(pids[0])) ::kill(pids[0], SIGKILL);
    builder_->Finish(build);
  }
  base::unsetEnv("HOLD_PIDS");
  base::unsetEnv("HOLD_LEAVE");
}

TEST_F(RunTest, WhatTheAgentLeftRunningEndsWithIt) {
  // The helper inherits the agent's standard output and keeps it open after the agent has exited.
  // A build that waited for the end of the output would hang here until the sleep was over.
  cfg_.Claude = writeScript(tmp_.file("leaving-claude"),
                            "#!/bin/sh\n"
                            "sleep 300 &\n"
                            "echo $! > \"$HOLD_PIDS\"\n"
                            "echo '{\"type\":\"result\",\"subtype\":\"success\"}'\n");
  base::setEnv("HOLD_PIDS", tmp_.file("pids"));
  BuildRequest req;
  req.Prompt = "leave something behind";
  auto build = startLocal(req);
  ASSERT_TRUE(build);
  auto events = eventsUntilDone(*build);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "done");
  ASSERT_TRUE(waitFinished(*build));
  // Read after the build has finished; the pid was written before the result line, so it is there.
  auto pids = pidsIn(tmp_.file("pids"));
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(ends(pids[0])) << "killed before the build could give up its slot";
  base::unsetEnv("HOLD_PIDS");
}

TEST_F(RunTest, AReaderThatLetsGoStopsTheBuildAndFreesItsSlot) {
  // 400 events with nobody reading: the queue fills and the build's thread
  // waits. Finish then stops the build, and the thread does not hang on
  // the events nobody will read.
  scenario(
      {{"steps",
        {{{"burst", 400}, {"stamp", false}}, {{"wait_file", "/nonexistent"}, {"timeout", 120}}}}});
  // Short waits keep the test quick: Finish gives the build 300 ms, and the thread's patience with
  // an absent reader is 100 ms.
  BuilderOptions options;
  options.finishWait = 300ms;
  options.timings.readerGrace = 100ms;
  BuildRequest req;
  req.Prompt = "talk a lot";
  req.Project = "desk-app:chatty";
  auto build = startLocal(req, nullptr, options);
  ASSERT_TRUE(build);
  // Nothing announces a full queue, so it is looked at until it is.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (build->Events().size() < 256 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  // The queue holds 256 events, so the burst of 400 cannot fit and the thread is stuck with the
  // rest. An exact size shows that the limit holds and that the agent is really being held back.
  ASSERT_EQ(build->Events().size(), 256u);
  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  pid_t agent = s[0]["pid"].get<pid_t>();
  builder_->Finish(build);
  EXPECT_TRUE(build->Stopped());
  // An empty answer means the project is free again, and it is so as soon as Finish returns,
  // before the wait for the thread.
  EXPECT_EQ(builder_->WhyBusy("desk-app:chatty"), "");
  EXPECT_TRUE(waitFinished(*build, 10s));
  EXPECT_TRUE(ends(agent));
  // The events that did not fit are dropped: stopping neither empties the queue nor pushes more
  // into it.
  EXPECT_EQ(build->Events().size(), 256u);
  EXPECT_TRUE(LogCapture::get().contains("build " + build->ID().substr(0, 8) +
                                         ": still running when its reader let go; stopped"));
}

TEST_F(RunTest, AnOverlongOutputLineStopsTheAgent) {
  // 64 MiB is 67,108,864 bytes, so 70,000,000 without a newline pass the limit inside a single
  // line. The sleep after it keeps the agent from ending by itself, so the end has to come from
  // the build.
  cfg_.Claude = writeScript(tmp_.file("flooding-claude"),
                            "#!/bin/sh\n"
                            "head -c 70000000 /dev/zero | tr '\\0' x\n"
                            "sleep 300\n");
  BuildRequest req;
  req.Prompt = "flood";
  auto build = startLocal(req);
  ASSERT_TRUE(build);
  auto events = eventsUntilDone(*build);
  // No part of the long line reaches the reader as an event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["message"], "Claude (Claude Code) exited -1: (no output)");
  EXPECT_TRUE(
      LogCapture::get().contains("build " + build->ID().substr(0, 8) +
                                 ": an output line of more than 64 MiB; the agent was stopped"));
}

// A back-end whose agent is stopped just as its resumed session turns out
// to be gone: the repeat is dropped, and the stream still ends with "done".
class StoppedWhileGone final : public FixedBrain {
 public:
  // The fixed description points at the config's Claude path, but Binary overrides it with the
  // script, so cfg_ plays no part in what is run.
  explicit StoppedWhileGone(std::string script)
      : FixedBrain({"test", "Test agent", true, true, "", "", &core::Config::Claude, "test"}),
        script_(std::move(script)) {}
  std::string Binary(const core::Config&) const override { return script_; }
  std::vector<std::string> Args(const BuilderInfo&, Build&, const BuildRequest&,
                                const std::vector<std::string>&) const override {
    return {};
  }
  std::vector<std::string> OneShotArgs(const std::string&, const std::string&,
                                       const std::string&) const override {
    return {};
  }
  std::pair<std::string, bool> OneShotParse(std::string_view) const override { return {}; }
  Prepared Prepare(const BuilderInfo&, Build&) const override { return {}; }
  // Called with the script's one line of output. Nothing has been said yet, so the repeat can be
  // armed, and the cancel follows at once. This fixes an order that timing alone would rarely
  // produce.
  bool Parse(std::string_view, Build& build) const override {
    EXPECT_TRUE(build.armRetryIfUnanswered());
    build.Cancel();
    return true;
  }

 private:
  std::string script_;
};

TEST_F(RunTest, AStopDuringTheRepeatStillEndsWithDone) {
  StoppedWhileGone brain(writeScript(tmp_.file("gone-agent"), "#!/bin/sh\necho gone\n"));
  BuilderOptions options;
  options.brain = &brain;
  BuildRequest req;
  req.Prompt = "again";
  // A session to resume is needed, since a repeat makes sense only for one that was lost.
  req.SessionID = "s-gone";
  auto build = startLocal(req, nullptr, options);
  ASSERT_TRUE(build);
  auto events = eventsUntilDone(*build);
  // A single event: the stop leaves neither an error nor a second session, and "done" still
  // carries the ID the request came with.
  EXPECT_EQ(events, (std::vector<json>{
                        {{"type", "done"}, {"changed_plugins", false}, {"session_id", "s-gone"}}}));
  // The brain lives on this test's stack and the Builder holds a pointer to it, so the build's
  // thread must be through before the test returns.
  ASSERT_TRUE(waitFinished(*build));
  EXPECT_FALSE(LogCapture::get().contains("build " + build->ID().substr(0, 8) +
                                          ": the earlier session could not be continued; "
                                          "starting a new one"));
}

TEST(DeskLanguage, TheLineForEachCode) {
  struct Case {
    const char* code;
    const char* name;
  };
  // A code without an entry, here "fr", and an empty one both fall back to English.
  const Case cases[] = {{"en", "English"},
                        {"zh", "Simplified Chinese (简体中文)"},
                        {"zh-hant", "Traditional Chinese (繁體中文)"},
                        {"es", "Spanish"},
                        {"pt", "Portuguese"},
                        {"fr", "English"},
                        {"", "English"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::string n = c.name;
    EXPECT_EQ(deskLanguageLine(c.code),
              "\n\nLanguage: Tessary is set to " + n + ". Write every answer to the person in " +
                  n +
                  ", even when code, names, notes or files are in another language; switch only if "
                  "the person asks you to. Code and identifiers stay as they are.");
  }
}

TEST(CleanEnv, DropsWhatMarksAnotherClaudeCode) {
  base::setEnv("CLAUDECODE", "1");
  base::setEnv("CLAUDE_CODE_ENTRYPOINT", "cli");
  base::setEnv("CLAUDE_CODE_KEEP", "yes");
  // The list is taken while the variables are set, and they are removed before any check, so a
  // failure cannot leave them to later tests.
  auto env = cleanEnv();
  base::unsetEnv("CLAUDECODE");
  base::unsetEnv("CLAUDE_CODE_ENTRYPOINT");
  base::unsetEnv("CLAUDE_CODE_KEEP");
  // The "=" makes these exact names. CLAUDE_CODE_KEEP shares the prefix and must survive, which
  // shows that the names are dropped one by one and not by prefix.
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) {
                            return e.starts_with("CLAUDECODE=") ||
                                   e.starts_with("CLAUDE_CODE_ENTRYPOINT=");
                          }),
            0);
  EXPECT_NE(std::find(env.begin(), env.end(), "CLAUDE_CODE_KEEP=yes"), env.end());
}

TEST(SessionGone, EitherPhraseInAnyCase) {
  EXPECT_TRUE(sessionGone("Error: NO CONVERSATION FOUND with session ID: x"));
  EXPECT_TRUE(sessionGone("session Not Found"));
  // "not found" by itself is not enough: the words must be "session not found" or "no conversation
  // found".
  EXPECT_FALSE(sessionGone("conversation not found"));
}

// The whole way: the fake agent starts this program as the build's MCP
// server, which reaches the hub, which runs the tool in the build.
TEST_F(RunTest, AToolCallReachesTheBuildThroughTheHub) {
  cfg_.Bind = "127.0.0.1";
  // Port 0 lets the system pick a free one. It is known once Listen has bound it and is written
  // back to the config before the Builder is made, so that the agent's MCP server is told the
  // right port.
  cfg_.Port = 0;
  cfg_.TLS = false;
  cfg_.PluginsRepo = tmp_.file("plugins");
  auto hub = std::make_shared<core::Hub>("tok-1", false, cfg_);
  auto server = core::Listen(std::nullopt, cfg_);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  cfg_.Port = (*server)->ports()[0];
  exe_ = tessary::testing::programPath();
  // Made here and not by startLocal, because the hub must hold the same Builder that runs the
  // build: a tool call finds its build through it.
  builder_ = Builder::make("tok-1", "http", cfg_, exe_);
  hub->builder = builder_;
  std::stop_source stop;
  std::thread serving([&] { (void)core::Serve(stop.get_token(), **server, hub); });

  scenario(
      {{"steps",
        {{{"tool", "read_file"}, {"input", {{"path", "index.html"}}}}, {{"text", "Read it."}}}}});
  BuildRequest req;
  req.Prompt = "look at the page";
  req.Project = "desk-app:page";
  req.Tools = json::array({json{{"name", "read_file"},
                                {"description", "Reads a file of the app."},
                                {"input_schema", {{"type", "object"}}}}});
  json gotInput;
  // The handler runs while the hub is serving, on another thread than the test's, so gotInput is
  // read only after the build has finished and the server has been joined.
  auto build = startLocal(req, [&](const std::string& name, const json& input) {
    gotInput = input;
    return name == "read_file" ? json{{"ok", true}, {"text", "<h1>hi</h1>"}}
                               : json{{"ok", false}, {"text", "no such tool: " + name}};
  });
  ASSERT_TRUE(build);
  auto events = eventsUntilDone(*build);
  ASSERT_TRUE(waitFinished(*build));
  // The hub stops after the build has ended, since the agent's tool call travels through it.
  stop.request_stop();
  serving.join();

  EXPECT_EQ(gotInput, (json{{"path", "index.html"}}));
  std::vector<json> local;
  for (const auto& e : events) {
    // The call is marked local, its result is not, so the result is picked by type. Anything the
    // agent itself reports about the same call is left out.
    if (e.value("local", false) || e["type"] == "tool_result") local.push_back(e);
  }
  ASSERT_EQ(local.size(), 2u) << base::toJSON(json(events));
  EXPECT_EQ(
      local[0],
      (json{{"type", "tool_call"}, {"name", "read_file"}, {"input", gotInput}, {"local", true}}));
  EXPECT_EQ(
      local[1],
      (json{
          {"type", "tool_result"}, {"name", "read_file"}, {"ok", true}, {"text", "<h1>hi</h1>"}}));
  // The other end of the path: the text the handler returned has come back to the agent in the
  // shape of an MCP tool result.
  auto tools = logEvents(log_, "tool");
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["result"]["content"][0]["text"], "<h1>hi</h1>");
  EXPECT_EQ(events.back()["type"], "done");
}

// The phone's build route streams a build of this Builder.
TEST_F(RunTest, APhoneBuildStreamsThroughTheHub) {
  cfg_.Bind = "127.0.0.1";
  cfg_.Port = 0;
  cfg_.TLS = false;
  cfg_.PluginsRepo = tmp_.file("plugins");
  auto hub = std::make_shared<core::Hub>("tok-1", false, cfg_);
  auto server = core::Listen(std::nullopt, cfg_);
  ASSERT_TRUE(server.has_value());
  int port = (*server)->ports()[0];
  builder_ = Builder::make("tok-1", "http", cfg_, exe_);
  hub->builder = builder_;
  std::stop_source stop;
  std::thread serving([&] { (void)core::Serve(stop.get_token(), **server, hub); });

  // No streamed pieces, so the place of each line in the answer is fixed: start first, the
  // assistant's text third, "done" last.
  scenario({{"steps", {{{"text", "Hi from the hub."}, {"deltas", false}}}}});
  base::HttpRequest r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/hub/build";
  r.headers = {{"authorization", "Bearer tok-1"}};
  // The caller chooses the build's ID, and the first line of the stream repeats it.
  r.body = R"({"prompt":"say hi","build_id":"feedfacefeedfacefeedfacefeedface"})";
  auto answer = base::httpRequest(r);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  // The answer is one JSON object to a line; trimming first keeps the final newline from adding an
  // empty line that would be taken for the last event.
  auto lines = base::split(base::trimSpace(answer->body), "\n");
  ASSERT_GE(lines.size(), 4u) << answer->body;
  EXPECT_EQ(lines[0], R"({"build_id":"feedfacefeedfacefeedfacefeedface","type":"start"})");
  EXPECT_EQ(lines[2], R"({"text":"Hi from the hub.","type":"assistant"})");
  EXPECT_TRUE(lines.back().find(R"("type":"done")") != std::string::npos);
  auto system = starts()[0]["system"].get<std::string>();
  EXPECT_TRUE(system.ends_with(std::string(kWhereRunningPhone))) << "no language line off the desk";

  stop.request_stop();
  serving.join();
}

}  // namespace
// A tool call comes in on its own connection while the loop may not have
// read what the agent wrote just before it: the call reads it first, so
// the words come before the call. Here no loop reads at all.
TEST(OutputScanner, AToolCallReadsTheWordsWrittenBeforeIt) {
  using Kinds = std::vector<std::string>;
  // The pipe takes the place of the agent's standard output: the test writes what the agent would
  // print, and the scanner reads the other end.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ClaudeBrain brain;
  Build build(BuildRequest{});
  build.setLocal([](const std::string&, const json&) {
    return json{{"ok", true}, {"text", "done"}};
  });
  auto scanner = std::make_shared<OutputScanner>(fds[0], build, brain);
  // Call runs this before it reports the tool call, which is what puts the earlier words in front.
  // The lambda shares ownership, so the scanner lives as long as the build can reach it.
  build.setCatchUp([scanner] { (void)scanner->readNow(); });
  auto write = [&](std::string_view bytes) {
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  auto text = [](const std::string& words) {
    json content = json::array({{{"type", "text"}, {"text", words}}});
    return json{{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", content}}}}
        .dump();
  };
  auto delta = [](const std::string& words) {
    json piece = {{"type", "text_delta"}, {"text", words}};
    return json{{"type", "stream_event"},
                {"event", {{"type", "content_block_delta"}, {"delta", piece}}}}
        .dump();
  };
  auto kinds = [](const std::vector<json>& events) {
    Kinds out;
    for (const auto& e : events) {
      // The text wins over the name: a call has no text and shows as "tool_call:write_file", while
      // its result has both and shows as "tool_result:done".
      out.push_back(e.value("type", "") + ":" + e.value("text", e.value("name", "")));
    }
    return out;
  };

  write(delta("Working") + "\n" + delta(" on it.") + "\n" + text("Working on it.") + "\n");
  build.Call("write_file", {{"path", "a.txt"}});
  EXPECT_EQ(kinds(drain(build)),
            (Kinds{"delta:Working", "delta: on it.", "assistant:Working on it.",
                   "tool_call:write_file", "tool_result:done"}));

  // A line not yet ended waits for its end; the loop's next read takes it.
  std::string next = text("Written.");
  // Ten bytes are a broken piece of JSON. The call must neither parse nor discard them; the
  // scanner keeps them until the rest of the line arrives.
  write(next.substr(0, 10));
  build.Call("read_file", {{"path", "a.txt"}});
  EXPECT_EQ(kinds(drain(build)), (Kinds{"tool_call:read_file", "tool_result:done"}));
  write(next.substr(10) + "\n");
  // The line is complete and the pipe is still open, so there may be more to come.
  EXPECT_EQ(scanner->readNow(), OutputScanner::Read::more);
  EXPECT_EQ(kinds(drain(build)), (Kinds{"assistant:Written."}));

  // An overlong line met by a call's reading still stops the agent: the
  // loop's next reading says so.
  // One byte past the longest line: it overflows only once all is read,
  // so the writer never waits on a reading that has stopped.
  std::thread writer([&] {
    std::string megabyte(1u << 20, 'x');
    // 64 times 1,048,576 bytes is exactly the longest line allowed; the single byte after the loop
    // takes it over.
    for (int i = 0; i < 64; i++) write(megabyte);
    write("x");
  });
  std::atomic<bool> written{false};
  std::thread reader([&] {
    // Every call reads what is in the pipe at that moment. The events are drained each time, or
    // the build's queue would fill and hold up the next call.
    while (!written.load()) {
      build.Call("read_file", {{"path", "a.txt"}});
      (void)drain(build);
    }
    // The flag is set after the writer has ended, so this last call finds whatever is still in the
    // pipe, including the byte that overflows the line.
    build.Call("read_file", {{"path", "a.txt"}});
  });
  // The writer is joined first: were the reader told to stop earlier, the writer could block for
  // good on a full pipe.
  writer.join();
  written.store(true);
  reader.join();
  (void)drain(build);
  // The overflow was met inside a call, which has no way to stop the agent, so the scanner
  // remembers it and tells the next one who reads.
  EXPECT_EQ(scanner->readNow(), OutputScanner::Read::tooLong);

  // Once the loop has let go, a late call reads nothing.
  build.setCatchUp([scanner] { (void)scanner->readNow(); });
  scanner->close();
  // The read end is still open, so the bytes do get into the pipe; what keeps them out of the
  // build is the closed scanner.
  write(text("After the end.") + "\n");
  build.Call("read_file", {{"path", "a.txt"}});
  EXPECT_EQ(kinds(drain(build)), (Kinds{"tool_call:read_file", "tool_result:done"}));
  // Closing outweighs both the bytes still waiting and the overflow reported before.
  EXPECT_EQ(scanner->readNow(), OutputScanner::Read::ended);
  ::close(fds[1]);
  ::close(fds[0]);
}

}  // namespace tessary::agents
