// Workspace runs: Claude Code (the shared fake agent) in a person's folder,
// here or through a stand-in ssh, with the command line, the traced tool
// uses, the one repeat with a new session, and cancel.
#include "hub/agents/workspace.h"

#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agents_fixture.h"
#include "base/sys/env.h"
#include "fakes/sshd.h"
#include "hub/agents/builder.h"

namespace tessary::agents {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using tessary::testing::LogCapture;
using tessary::testing::TempDir;

// A leading ~/ stays outside the quotes so the shell there still expands it to the home folder;
// ~user is quoted whole and taken literally. A quote inside a path closes the string, adds an
// escaped quote and opens it again, so it's becomes 'it'\''s'.
TEST(RemotePath, QuotesForAShell) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"~/my proj", "~/'my proj'"},
      {"/srv/it's", "'/srv/it'\\''s'"},
      {"/srv/api", "'/srv/api'"},
      {"~user/x", "'~user/x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(remotePath(c.path), c.want);
  }
}

// The first comparison covers the whole list, so it also shows that unset fields add no arguments
// and fixes their order.
TEST(WorkspaceArgs, AcceptEditsAndFreeRuns) {
  detail::ArgsInput in;
  in.maxTurns = 60;
  in.system = "sys";
  in.model = "gpt-5";
  in.session = "s-1";
  auto a = detail::workspaceArgs(in);
  EXPECT_EQ(a, (std::vector<std::string>{
                   "-p", "--output-format", "stream-json", "--verbose", "--permission-mode",
                   "acceptEdits", "--allowedTools",
                   "Bash,Read,Edit,Write,MultiEdit,Glob,Grep,LS,WebFetch,WebSearch,Task,TodoWrite,"
                   "NotebookEdit",
                   "--max-turns", "60", "--append-system-prompt", "sys", "--session-id", "s-1"}))
      << "a model that is not Claude's is not passed";

  // The same input goes on with system and session still set. The prompt file must therefore win
  // over the inline text, and resume over the session id.
  in.model = "claude-sonnet-4-5";
  in.systemFile = "/tmp/p.md";
  in.addDirs = {"/a", "/b"};
  in.resume = "old";
  in.mcpConfig = "/tmp/m.json";
  a = detail::workspaceArgs(in);
  EXPECT_EQ(after(a, "--allowedTools")->substr(0, 5), "Bash,");
  // An MCP config adds its server's tools to the end of the allowed list; without that, the run
  // could not use them unasked.
  EXPECT_TRUE(after(a, "--allowedTools")->ends_with(",NotebookEdit,mcp__vellumark"));
  EXPECT_EQ(after(a, "--append-system-prompt-file"), "/tmp/p.md");
  EXPECT_FALSE(has(a, "--append-system-prompt"));
  EXPECT_EQ(after(a, "--model"), "claude-sonnet-4-5");
  EXPECT_EQ(after(a, "--resume"), "old");
  EXPECT_FALSE(has(a, "--session-id"));
  EXPECT_EQ(after(a, "--mcp-config"), "/tmp/m.json");
  // Two --add-dir pairs, the resume pair and the config pair make eight arguments.
  std::vector<std::string> tail(a.end() - 8, a.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--add-dir", "/a", "--add-dir", "/b", "--resume", "old",
                                            "--mcp-config", "/tmp/m.json"}));

  // A free run gets five times the setting but at least 300 turns: 80 gives 400, while 10 would
  // give 50 and is raised to 300.
  struct Turns {
    int setting;
    const char* want;
  } turns[] = {{60, "300"}, {80, "400"}, {10, "300"}};
  for (const auto& t : turns) {
    SCOPED_TRACE(t.setting);
    detail::ArgsInput f;
    f.free = true;
    f.maxTurns = t.setting;
    auto fa = detail::workspaceArgs(f);
    EXPECT_EQ(after(fa, "--max-turns"), t.want);
    EXPECT_EQ(after(fa, "--permission-mode"), "bypassPermissions");
    EXPECT_TRUE(has(fa, "--include-partial-messages"));
    // Bypassing permissions leaves nothing for a list of allowed tools to do.
    EXPECT_FALSE(has(fa, "--allowedTools"));
  }
}

TEST(WorkspaceArgs, RemoteScriptFindsClaudeAndQuotesEveryArgument) {
  // The third field is the ssh host and the fourth the path of Claude there. It is empty here, so
  // the script has to search for it.
  core::Workspace ws{"api", "~/my proj", "build1", "", {}};
  std::string script = detail::remoteScript(ws, {"-p", "it's"});
  EXPECT_TRUE(script.starts_with("CL=$(command -v claude || ls -d ~/.vscode-server/"));
  // An empty search result ends with 127, the shell's own code for a command not found. The
  // shell's pid and a random number make up the mark, to keep the runs on one machine apart.
  EXPECT_NE(
      script.find("; [ -n \"$CL\" ] || { echo \"Claude Code is not installed on this machine\" >&2; exit "
                  "127; }; cd ~/'my proj' && { M=TESSARY_RUN_$$_$RANDOM; ("),
      std::string::npos)
      << script;
  // The agent takes the shell's place with the run's mark, beside the
  // watcher that ends its group and its marked processes when the session
  // there is gone.
  EXPECT_TRUE(script.ends_with("</dev/null >/dev/null 2>&1 & exec env \"$M=1\" \"$CL\" '-p' 'it'\\''s'; }"))
      << script;
  // A given path replaces the search, but the check that follows it stays.
  ws.Claude = "/opt/it's/claude";
  EXPECT_TRUE(detail::remoteScript(ws, {}).starts_with("CL='/opt/it'\\''s/claude'; [ -n"));
  // ssh hands its command to the remote shell as one string, so the script is quoted once more as
  // a single argument of bash -lc. The login shell reads the profile, which often sets PATH.
  // BatchMode makes ssh fail instead of asking for a password, and -- keeps a host that starts
  // with a dash from being read as an option.
  EXPECT_EQ(detail::sshCommand("build1", "echo 'x'"),
            (std::vector<std::string>{"ssh", "-T", "-o", "BatchMode=yes", "--", "build1",
                                      "bash -lc 'echo '\\''x'\\'''"}));
}

// Trailing blanks, tabs and line breaks of the given text are trimmed, so exactly one empty line
// stands before the added heading.
TEST(WorkspaceSystem, EndsWithWhereItRuns) {
  std::string s = detail::workspaceSystem("Be brief. \n\t\n");
  EXPECT_TRUE(s.starts_with("Be brief.\n\n# Where you are running\n\nYou are Claude Code"));
  EXPECT_TRUE(s.ends_with("already found is in\nthe prompt."));
}

class WorkspaceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = core::Defaults();
    cfg_.Agent = "codex";  // the workspace run is Claude Code's whatever the agent
    cfg_.Claude = fakeAgent();
    cfg_.Memory = false;
    // An unusual number, to be found again behind --max-turns.
    cfg_.BuildMaxTurns = 9;
    fs::create_directories(tmp_.file("proj"));
    ws_ = core::Workspace{"proj", tmp_.file("proj"), "", "", {}};
    log_ = tmp_.file("agent.log");
    base::setEnv("FAKE_AGENT_LOG", log_);
    LogCapture::get().take();
  }
  void TearDown() override {
    base::unsetEnv("FAKE_AGENT_LOG");
    base::unsetEnv("FAKE_AGENT_SCENARIO");
    // Finishes what a test left open. A test that finishes a build itself takes it out of
    // started_, so that it is not finished twice.
    for (auto& b : started_) builder_->Finish(b);
  }
  // A child process gets a copy of the environment when it starts, so this has to come before
  // start().
  void scenario(const json& s) { base::setEnv("FAKE_AGENT_SCENARIO", s.dump()); }

  // Makes the builder on the first call from cfg_ as it is then. A refused run comes back as null
  // and is not kept for TearDown.
  std::shared_ptr<core::Build> start(BuildRequest req) {
    if (!builder_) builder_ = Builder::make("tok", "http", cfg_, "/bin/false");
    if (req.Project.empty()) req.Project = "ws:proj";
    auto b = builder_->StartWorkspace(ws_, std::move(req));
    if (b) started_.push_back(b);
    return b;
  }
  // One entry for each agent process, so the size also counts repeats.
  std::vector<json> starts() { return logEvents(log_, "start"); }
  static std::vector<std::string> argvOf(const json& s) {
    return s["argv"].get<std::vector<std::string>>();
  }
  // Gives the first line holding the text, or an empty string. The whole log is taken out, so
  // lines that do not match are gone for a later call.
  std::string logged(const std::string& part) {
    for (const auto& line : LogCapture::get().take()) {
      if (line.find(part) != std::string::npos) return line;
    }
    return "";
  }

  TempDir tmp_;
  core::Config cfg_;
  core::Workspace ws_;
  std::string log_;
  std::shared_ptr<Builder> builder_;
  std::vector<std::shared_ptr<core::Build>> started_;
};

// A Claude Code record of one built-in tool use and its result.
std::vector<json> toolUseSteps(const std::string& name, const json& input,
                               const std::string& result) {
  // The result record carries no tool name, only the id t1. The run has to remember the name from
  // the call with that id to put it on the tool_result event.
  json use{
      {"type", "assistant"},
      {"message",
       {{"role", "assistant"},
        {"content", {{{"type", "tool_use"}, {"id", "t1"}, {"name", name}, {"input", input}}}}}}};
  json back{
      {"type", "user"},
      {"message",
       {{"role", "user"},
        {"content", {{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", result}}}}}}};
  // dump() writes no line breaks, so each record stays one line, as the stream-json output needs.
  return {json{{"raw", use.dump()}}, json{{"raw", back.dump()}}};
}

TEST_F(WorkspaceRun, RunsInTheFolderWithThePromptOnItsInput) {
  auto steps = toolUseSteps("Write", {{"file_path", "notes.md"}}, "wrote notes.md");
  steps.push_back({{"text", "Done: notes.md"}});
  scenario({{"steps", steps}});
  BuildRequest req;
  req.Prompt = "-tidy the notes";  // an option-looking prompt is safe on standard input
  req.System = "Only the notes.";
  auto build = start(req);
  ASSERT_TRUE(build);
  auto events = eventsUntilDone(*build);
  ASSERT_TRUE(waitFinished(*build));

  ASSERT_EQ(typesOf(events),
            (std::vector<std::string>{"session", "tool_call", "tool_result", "assistant", "done"}))
      << events[0].dump();
  EXPECT_EQ(events[1]["name"], "Write");
  EXPECT_EQ(events[1]["input"]["file_path"], "notes.md");
  EXPECT_EQ(events[2]["name"], "Write");
  EXPECT_EQ(events[2]["text"], "wrote notes.md");
  EXPECT_EQ(events.back()["changed_plugins"], false);
  EXPECT_TRUE(events.back()["turns"].is_number());
  EXPECT_TRUE(events.back()["cost_usd"].is_number());

  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  auto argv = argvOf(s[0]);
  // The temporary folder may lie behind a symbolic link, while a process reports its resolved
  // folder.
  EXPECT_EQ(s[0]["cwd"], fs::canonical(ws_.Path).string());
  EXPECT_EQ(s[0]["prompt"], "-tidy the notes");
  EXPECT_EQ(s[0]["prompt_source"], "stdin");
  EXPECT_EQ(after(argv, "--permission-mode"), "acceptEdits");
  EXPECT_EQ(after(argv, "--max-turns"), "9");
  EXPECT_TRUE(after(argv, "--append-system-prompt-file").has_value());
  // Here the system text travels in a file, so this checks what the agent read from it, not the
  // argument.
  EXPECT_TRUE(s[0]["system"].get<std::string>().starts_with(
      "Only the notes.\n\n# Where you are running\n"));
  EXPECT_FALSE(has(argv, "--mcp-config")) << "memory is off";
  // The id is chosen on this side and passed to the agent, and the first and last events must both
  // report that same id.
  auto session = after(argv, "--session-id");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(events[0]["session_id"], *session);
  EXPECT_EQ(events.back()["session_id"], *session);
  EXPECT_NE(logged("workspace " + build->ID().substr(0, 8) + ": started in " + ws_.Path +
                   " session=" + session->substr(0, 8) + " resume=false"),
            "");
}

TEST_F(WorkspaceRun, WithMemoryOnItsOwnMCPServerIsWiredAndTheFileRemoved) {
  cfg_.Memory = true;
  // Sends the run's temporary files to the test's own folder.
  base::setEnv("TMPDIR", tmp_.path());
  scenario({{"steps", {{{"text", "ok"}}}}});
  BuildRequest req;
  req.Prompt = "look";
  auto build = start(req);
  ASSERT_TRUE(build);
  eventsUntilDone(*build);
  ASSERT_TRUE(waitFinished(*build));
  base::unsetEnv("TMPDIR");

  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  auto argv = argvOf(s[0]);
  auto path = after(argv, "--mcp-config");
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(fs::path(*path).filename().string().starts_with("vellumark-mcp-"));
  // The config file is already removed by now, so its contents come from what the agent noted
  // while it ran. The command is the program path given to Builder::make.
  EXPECT_EQ(s[0]["mcp_config"]["vellumark"]["command"], "/bin/false");
  EXPECT_EQ(s[0]["mcp_config"]["vellumark"]["args"], json({"mcp", "--no-apps"}));
  EXPECT_TRUE(after(argv, "--allowedTools")->ends_with(",mcp__vellumark"));
  EXPECT_FALSE(fs::exists(*path));
}

TEST_F(WorkspaceRun, ALostSessionIsStartedAfreshOnce) {
  // The agent's sessions folder does not hold gone-session, so its attempt to resume fails.
  scenario({{"sessions_dir", tmp_.file("sessions")}, {"steps", {{{"text", "fresh"}}}}});
  BuildRequest req;
  req.Prompt = "go on";
  req.SessionID = "gone-session";
  auto build = start(req);
  ASSERT_TRUE(build);
  auto events = eventsUntilDone(*build);
  ASSERT_TRUE(waitFinished(*build));

  EXPECT_EQ(typesOf(events), (std::vector<std::string>{"session", "assistant", "done"}))
      << "the first attempt's failure is not shown";
  auto s = starts();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(after(argvOf(s[0]), "--resume"), "gone-session");
  // The second start gets a new id instead of --resume, and the done event reports that id, so the
  // caller can continue from the session that exists.
  auto fresh = after(argvOf(s[1]), "--session-id");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(*fresh, "gone-session");
  EXPECT_EQ(events.back()["session_id"], *fresh);
  EXPECT_NE(logged("workspace " + build->ID().substr(0, 8) +
                   ": the earlier session could not be continued; starting a new one"),
            "");
}

TEST_F(WorkspaceRun, AnEndWithoutAResultIsAnError) {
  // The agent writes to standard error and leaves without a result record.
  scenario({{"steps", {{{"stderr", "boom\n"}}, {{"exit", 3}}}}});
  BuildRequest req;
  req.Prompt = "x";
  auto build = start(req);
  ASSERT_TRUE(build);
  auto events = eventsUntilDone(*build);
  ASSERT_EQ(typesOf(events), (std::vector<std::string>{"session", "error", "done"}));
  // The message joins the exit code and the error text, with the line break of "boom" trimmed. A
  // done event still follows, so a reader waiting for it is not left hanging.
  EXPECT_EQ(events[1]["message"], "Claude Code exited 3: boom");
  EXPECT_NE(logged(": exited 3 without a result: boom"), "");
}

TEST_F(WorkspaceRun, AMissingFolderCannotStart) {
  ws_.Path = tmp_.file("nowhere");
  BuildRequest req;
  req.Prompt = "x";
  auto build = start(req);
  ASSERT_TRUE(build);
  auto events = eventsUntilDone(*build);
  // No process came to life, so there is no session event before the error, unlike in a run that
  // fails after its start.
  ASSERT_EQ(typesOf(events), (std::vector<std::string>{"error", "done"}));
  EXPECT_TRUE(events[0]["message"].get<std::string>().starts_with(
      "could not start Claude Code in the workspace: "));
}

TEST_F(WorkspaceRun, OneAtATimeAndCancelStopsTheAgent) {
  // This file is never written, so the agent would wait for up to 60 seconds and only the cancel
  // can end it sooner.
  std::string hold = tmp_.file("hold");
  scenario({{"steps", {{{"text", "working"}}, {{"wait_file", hold}, {"timeout", 60}}}}});
  BuildRequest req;
  req.Prompt = "long job";
  auto build = start(req);
  ASSERT_TRUE(build);
  // Reading these two events first makes sure that the agent is at work before it is cancelled.
  ASSERT_EQ(nextEvent(*build).value()["type"], "session");
  ASSERT_EQ(nextEvent(*build).value()["type"], "assistant");

  BuildRequest other;
  other.Prompt = "another";
  // Another project, so the refusal comes from the single slot and not from two runs in the same
  // folder.
  other.Project = "ws:other";
  EXPECT_EQ(start(other), nullptr) << "a workspace run runs alone";
  EXPECT_EQ(builder_->Running().size(), 1u);

  build->Cancel();
  auto rest = eventsUntilDone(*build);
  // A cancelled run still closes its events with done.
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back()["type"], "done");
  EXPECT_TRUE(waitFinished(*build));
  EXPECT_TRUE(build->Stopped());
  builder_->Finish(build);
  started_.clear();
  EXPECT_TRUE(builder_->Running().empty());
}

// Over SSH: a stand-in ssh runs the remote script with bash here, so the
// quoting is what a real host would get.
TEST_F(WorkspaceRun, OverSSHTheScriptRunsInTheRemoteFolder) {
  std::string bin = tmp_.file("bin");
  fs::create_directories(bin);
  // Notes its arguments one to a line, then leaves the last one in $last by looping over them all
  // and runs it through a shell, as a real server does with the command it receives.
  writeScript(bin + "/ssh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + tmp_.file("ssh.args") +
                                "\"\nfor last; do :; done\nexec /bin/sh -c \"$last\"\n");
  std::string path = base::envOr("PATH");
  base::setEnv("PATH", bin + ":" + path);
  // A space and a quote in the name would break the script if either level of quoting were wrong.
  fs::create_directories(tmp_.file("it's here"));
  ws_ = core::Workspace{"far", tmp_.file("it's here"), "build1", fakeAgent(), {}};
  scenario({{"steps", {{{"text", "remote ok"}}}}});
  BuildRequest req;
  req.Prompt = "remote job";
  req.System = "It's far.";
  auto build = start(req);
  ASSERT_TRUE(build);
  auto events = eventsUntilDone(*build);
  // Put back once the run is over, since ssh is looked up while it starts.
  base::setEnv("PATH", path);

  ASSERT_EQ(typesOf(events), (std::vector<std::string>{"session", "assistant", "done"}));
  auto args = base::split(tessary::testing::readAll(tmp_.file("ssh.args")), "\n");
  ASSERT_GE(args.size(), 5u);
  // Only the options and the host are compared; the script that follows them is long and is proved
  // by the agent's own report below.
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
            (std::vector<std::string>{"-T", "-o", "BatchMode=yes", "--", "build1"}))
      << "a host that looks like an option stays a host";
  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["cwd"], fs::canonical(ws_.Path).string());
  EXPECT_EQ(s[0]["prompt"], "remote job");
  auto argv = argvOf(s[0]);
  EXPECT_FALSE(has(argv, "--mcp-config"));
  // A prompt file written here would not exist on another machine, so the text goes inline. The 20
  // characters are "It's far.", two line breaks and the start of the heading.
  EXPECT_EQ(after(argv, "--append-system-prompt").value_or("").substr(0, 20),
            "It's far.\n\n# Where y");
  EXPECT_NE(logged(": started in build1:" + ws_.Path), "");
}


TEST_F(WorkspaceRun, TheSideSlotHoldsOneRun) {
  // Keeps the first run in its slot until the test writes this file.
  std::string hold = tmp_.file("hold");
  scenario({{"steps", {{{"text", "working"}}, {{"wait_file", hold}, {"timeout", 60}}}}});
  builder_ = Builder::make("tok", "http", cfg_, "/bin/false");
  BuildRequest req;
  req.Prompt = "side job";
  req.Project = "ws:proj";
  auto side = builder_->StartWorkspaceSide(ws_, req);
  ASSERT_TRUE(side);
  started_.push_back(side);
  EXPECT_EQ(builder_->StartWorkspaceSide(ws_, req), nullptr);
  EXPECT_EQ(builder_->Side(), side);
  // The run can be found by its id and as the side run, but not by its project.
  EXPECT_EQ(builder_->Get(side->ID()), side);
  EXPECT_EQ(builder_->ActiveFor("ws:proj"), nullptr) << "the side slot is no running slot";
  ASSERT_EQ(nextEvent(*side).value()["type"], "session");
  // Lets the agent past its waiting step, so the run ends by itself.
  tessary::testing::writeAll(hold, "");
  auto events = eventsUntilDone(*side);
  EXPECT_EQ(events.back()["type"], "done");
  ASSERT_TRUE(waitFinished(*side));
  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(after(argvOf(s[0]), "--permission-mode"), "acceptEdits");
  builder_->Finish(side);
  started_.clear();
  // The slot is empty once the run has been finished.
  EXPECT_EQ(builder_->Side(), nullptr);
}

TEST_F(WorkspaceRun, OwnAgentsRunFreeOnePerKey) {
  std::string hold = tmp_.file("hold");
  scenario({{"steps", {{{"text", "working"}}, {{"wait_file", hold}, {"timeout", 60}}}}});
  cfg_.Memory = true;
  // Five times 60 is the 300 turns expected below.
  cfg_.BuildMaxTurns = 60;
  builder_ = Builder::make("tok", "http", cfg_, "/bin/false");
  BuildRequest req;
  req.Prompt = "mine";
  req.Project = "ws:proj";
  auto mine = builder_->StartAgent("computer", ws_, req);
  ASSERT_TRUE(mine);
  started_.push_back(mine);
  EXPECT_EQ(builder_->StartAgent("computer", ws_, req), nullptr) << "that key is busy";
  auto space = builder_->StartAgent("space:garden", ws_, req);
  ASSERT_TRUE(space) << "another key runs beside it";
  started_.push_back(space);
  EXPECT_EQ(builder_->Get(mine->ID()), mine);
  EXPECT_EQ(builder_->Get(space->ID()), space);
  EXPECT_EQ(builder_->ActiveFor("ws:proj"), nullptr);
  EXPECT_TRUE(builder_->Running().empty());
  ASSERT_EQ(nextEvent(*mine).value()["type"], "session");
  ASSERT_EQ(nextEvent(*space).value()["type"], "session");
  // Both agents wait for the same file, so one write frees the two of them.
  tessary::testing::writeAll(hold, "");
  eventsUntilDone(*mine);
  eventsUntilDone(*space);
  ASSERT_TRUE(waitFinished(*mine));
  ASSERT_TRUE(waitFinished(*space));
  auto s = starts();
  ASSERT_EQ(s.size(), 2u);
  // The two agents write to one log in no fixed order, so both entries must pass the same checks.
  for (const auto& one : s) {
    auto argv = argvOf(one);
    EXPECT_EQ(after(argv, "--permission-mode"), "bypassPermissions");
    EXPECT_EQ(after(argv, "--max-turns"), "300");
    EXPECT_TRUE(has(argv, "--include-partial-messages"));
    EXPECT_FALSE(has(argv, "--allowedTools"));
    // Unlike a run that accepts edits, a free run is not given --no-apps.
    EXPECT_EQ(one["mcp_config"]["vellumark"]["args"], json({"mcp"}));
  }
  builder_->Finish(mine);
  // mine was added first, so this drops it and leaves space for TearDown to finish.
  started_.erase(started_.begin());
  // The hold file is still there, so this run does not stop at the waiting step.
  auto again = builder_->StartAgent("computer", ws_, req);
  ASSERT_TRUE(again) << "the key is free again";
  started_.push_back(again);
  EXPECT_TRUE(waitFinished(*again));
}

TEST_F(WorkspaceRun, AFreeRunWithMemoryOffHasNoMemoryTools) {
  scenario({{"steps", {{{"text", "ok"}}}}});
  cfg_.Memory = false;
  cfg_.BuildMaxTurns = 80;
  builder_ = Builder::make("tok", "http", cfg_, "/bin/false");
  BuildRequest req;
  req.Prompt = "mine";
  auto run = builder_->StartAgent("computer", ws_, req);
  ASSERT_TRUE(run);
  started_.push_back(run);
  eventsUntilDone(*run);
  ASSERT_TRUE(waitFinished(*run));
  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(after(argvOf(s[0]), "--max-turns"), "400");
  // With memory off, a free run keeps its MCP server and just loses the memory tools, while a run
  // that accepts edits gets no server at all.
  EXPECT_EQ(s[0]["mcp_config"]["vellumark"]["args"], json({"mcp", "--no-memory"}));
}

// A real sshd on this computer stands in for the other machine.
class WorkspaceOverSSH : public fakes::WithSshd {
 protected:
  // A long run in ~/far there of the stand-in agent doing `scn`, after the
  // script's `first` lines, once the agent has said it started in `log`.
  void startFarRun(TempDir& tmp, const json& scn, const std::string& log, const std::string& first = "") {
    // The lines of first run before the agent. exec then puts the agent in the wrapper's process,
    // so no extra shell stays between it and the script that started it, and "$@" passes the
    // arguments on unchanged.
    std::string wrapper = writeScript(tmp.file("claude"), "#!/bin/sh\n" + first + "FAKE_AGENT_SCENARIO='" +
                                                              scn.dump() + "' exec '" + fakeAgent() + "' \"$@\"\n");
    builder_ = Builder::make("tok", "http", core::Defaults(), "/bin/false");
    core::Workspace ws{"far", "~/far", sshd_->alias(), wrapper, {}};
    BuildRequest req;
    req.Prompt = "long job";
    run_ = builder_->StartAgent("computer", ws, req);
    ASSERT_TRUE(run_);
    // Waits for the agent's own log entry, since the callers read its pid as soon as this returns.
    ASSERT_TRUE(tessary::testing::waitUntil([&] { return logEvents(log, "start").size() == 1; }))
        << sshd_->log();
  }

  // The run stopped as Stop does, to its end.
  void stopRun() {
    // The events are read to their end and the run has stopped before Finish lets go of it.
    run_->Cancel();
    (void)eventsUntilDone(*run_);
    ASSERT_TRUE(waitFinished(*run_));
    builder_->Finish(run_);
  }

  std::shared_ptr<Builder> builder_;
  std::shared_ptr<core::Build> run_;
};

TEST_F(WorkspaceOverSSH, TheRunWorksInTheRemoteFolder) {
  TempDir tmp;
  std::string log = tmp.file("agent.log");
  // The workspace names this folder as ~/far project, so the home folder must expand there and the
  // space must survive the quoting.
  std::string folder = sshd_->remoteHome() + "/far project";
  fs::create_directories(folder);
  json scn{{"log", log}, {"steps", {{{"text", "remote ok"}}}}};
  // Nothing of this process's environment reaches the session: the agent
  // gets its scenario from a wrapper.
  std::string wrapper = writeScript(
      tmp.file("claude"), "#!/bin/sh\nFAKE_AGENT_SCENARIO='" + scn.dump() + "' exec '" +
                              fakeAgent() + "' \"$@\"\n");
  core::Config cfg = core::Defaults();
  // Memory is on, so a missing MCP config below comes from the run being remote and not from the
  // setting.
  cfg.Memory = true;
  auto builder = Builder::make("tok", "http", cfg, "/bin/false");
  core::Workspace ws{"far", "~/far project", sshd_->alias(), wrapper, {}};
  BuildRequest req;
  req.Prompt = "remote job";
  auto run = builder->StartAgent("computer", ws, req);
  ASSERT_TRUE(run);
  auto events = eventsUntilDone(*run);
  ASSERT_TRUE(waitFinished(*run));
  builder->Finish(run);
  ASSERT_GE(events.size(), 2u) << sshd_->log();
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_EQ(events[events.size() - 2]["type"], "assistant") << events[0].dump();
  auto s = logEvents(log, "start");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["cwd"], fs::canonical(folder).string());
  EXPECT_EQ(s[0]["prompt"], "remote job");
  auto argv = s[0]["argv"].get<std::vector<std::string>>();
  EXPECT_FALSE(has(argv, "--mcp-config")) << "no MCP server on another machine";
  EXPECT_EQ(after(argv, "--permission-mode"), "bypassPermissions");
}

// A stop kills the ssh client here; the agent on the other machine must
// not go on working in the folder.
TEST_F(WorkspaceOverSSH, AStoppedRunEndsTheAgentThere) {
  TempDir tmp;
  std::string folder = sshd_->remoteHome() + "/far";
  fs::create_directories(folder);
  std::string log = tmp.file("agent.log");
  // Holds the agent in the middle of its work; the step after it leaves a file that shows whether
  // it went on.
  std::string gate = tmp.file("gate");
  std::string after = tmp.file("went-on");
  json scn{{"log", log},
           {"steps",
            {{{"text", "working"}},
             {{"wait_file", gate}, {"timeout", 60}},
             {{"shell", "touch '" + after + "'"}},
             {{"text", "done"}}}}};
  // A fatal assertion in a helper returns from the helper alone, so this wrapper is what ends the
  // test when the start fails.
  ASSERT_NO_FATAL_FAILURE(startFarRun(tmp, scn, log));
  // The other machine is really this computer, so the pid can be checked directly.
  int pid = logEvents(log, "start")[0]["pid"].get<int>();
  ASSERT_NO_FATAL_FAILURE(stopRun());
  // Signal 0 sends nothing and just asks whether the process is there. The end may take a while,
  // as the watcher there first has to notice that the session is gone.
  EXPECT_TRUE(tessary::testing::waitUntil([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(30)))
      << "the agent still runs on the other machine";
  // The gate opens only after the wait, so an agent that outlived the stop would now go on and
  // leave its file.
  tessary::testing::writeAll(gate, "");
  // A survivor gets ten seconds to show itself and is then killed, so that the test leaves nothing
  // running.
  if (::kill(pid, 0) == 0) {
    (void)tessary::testing::waitUntil([&] { return fs::exists(after); }, std::chrono::seconds(10));
    ::kill(pid, SIGKILL);
  }
  EXPECT_FALSE(fs::exists(after)) << "it went on after the stop";
}

// What the agent there started in a session of its own (out of the group
// the watcher ends) goes with a stop too.
TEST_F(WorkspaceOverSSH, AStoppedRunEndsWhatTheAgentLeftThere) {
  TempDir tmp;
  std::string folder = sshd_->remoteHome() + "/far";
  fs::create_directories(folder);
  std::string log = tmp.file("agent.log");
  // The inner shell prints its pid and becomes sleep under the same pid; sending sleep's output
  // away lets the command substitution end at once. Writing to another name and moving it means
  // the file is never seen half written. All this happens before the agent starts, so the file is
  // there once startFarRun returns.
  std::string pidFile = tmp.file("left");
  json scn{{"log", log}, {"steps", {{{"text", "working"}}, {{"wait_file", tmp.file("never")}, {"timeout", 60}}}}};
  // The pid is told once it has its session.
  ASSERT_NO_FATAL_FAILURE(startFarRun(
      tmp, scn, log,
      "echo $(setsid /bin/sh -c 'echo $$; exec sleep 300 >/dev/null 2>&1' </dev/null &) > '" + pidFile +
          ".new' && mv '" + pidFile + ".new' '" + pidFile + "'\n"));
  pid_t left = static_cast<pid_t>(std::stoi(tessary::testing::readAll(pidFile)));
  // Proves that the process was alive before the stop; otherwise one that never ran would pass the
  // check below.
  ASSERT_EQ(::kill(left, 0), 0);
  ASSERT_NO_FATAL_FAILURE(stopRun());
  bool ended = tessary::testing::waitUntil([&] { return ::kill(left, 0) != 0; }, std::chrono::seconds(30));
  EXPECT_TRUE(ended) << "what the agent left still runs on the other machine";
  // A failed test must not leave the five-minute sleep behind.
  if (!ended) ::kill(left, SIGKILL);
}

}  // namespace
}  // namespace tessary::agents
