// The Gemini CLI back-end: its settings file, command lines, records and
// one-shot answers, and builds with the stand-in `gemini` through the hub.
#include "hub/agents/brain_gemini.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agents_fixture.h"
#include "hub/agents/run.h"
#include "run_fixture.h"

namespace tessary::agents {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using tessary::testing::TempDir;

// The order counts as well as the names: the tests turn this list into a JSON array and compare it
// with the one in the settings file, and arrays are equal only when their elements match in
// sequence. A tool added to the back-end has to be added here at the same place, and the count of
// 15 checked below has to follow.
const std::vector<std::string> kExcluded = {
    "run_shell_command", "write_file", "replace",        "edit",
    "read_file",         "read_many_files", "list_directory", "glob",
    "search_file_content", "grep",     "web_fetch",      "google_web_search",
    "save_memory",       "write_todos", "codebase_investigator"};

// Takes the config by value, so setting the port leaves the caller's copy alone. The values are
// fixed so that they can be found again in the settings file: port 8899 comes back there as the
// string "8899", and the token, scheme and program path as given here.
BuilderInfo httpInfoWithPort(core::Config cfg) {
  cfg.Port = 8899;
  return BuilderInfo{std::move(cfg), "tok-123", "http", "/opt/tessary/vellumark-tessary"};
}

TEST(GeminiPrepare, TheSettingsFileAndItsCleanUp) {
  TempDir tmp;
  core::Config cfg = core::Defaults();
  cfg.BuildCwd = tmp.file("builds");
  cfg.Memory = false;
  auto info = httpInfoWithPort(cfg);
  BuildRequest req;
  // The build id is set by hand because it turns up in the file, as the argument after --mcp.
  req.BuildID = "b0b0b0b0";
  Build build(req);
  Prepared p = geminiBrain().Prepare(info, build);
  ASSERT_FALSE(p.error.has_value()) << p.error->message();
  EXPECT_EQ(p.extra, (std::vector<std::string>{"--allowed-mcp-server-names", "corvane"}));
  std::string path = cfg.BuildCwd + "/.gemini/settings.json";
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds. The file must be private to its
  // owner because it carries the hub token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = tessary::testing::readAll(path);
  // One list for two places: the excluded tools are expected both under the top-level excludeTools
  // and under tools.exclude.
  json excluded(kExcluded);
  json want = {{"mcpServers",
                {{"corvane",
                  {{"command", "/opt/tessary/vellumark-tessary"},
                   {"args", {"--mcp", "b0b0b0b0"}},
                   {"env",
                    {{"CORVANE_HUB_TOKEN", "tok-123"},
                     {"CORVANE_HUB_PORT", "8899"},
                     {"CORVANE_HUB_SCHEME", "http"}}},
                   {"trust", true}}}}},
               {"excludeTools", excluded},
               {"tools", {{"exclude", excluded}}}};
  EXPECT_EQ(json::parse(text), want);
  // The parsed value says nothing sure about the order in which the keys were written, so the raw
  // text is checked too: mcpServers opens the file and command opens the server's entry.
  EXPECT_TRUE(text.starts_with(R"({"mcpServers":{"corvane":{"command":)")) << text;
  EXPECT_EQ(geminiExcludedTools().size(), 15u);
  p.cleanup();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_directory(cfg.BuildCwd + "/.gemini")) << "the folder stays";

  // A build folder that is a file: the error as it came, nothing to undo.
  tessary::testing::writeAll(tmp.file("plain"), "x");
  // No .gemini folder can be made beneath a plain file, so Prepare has to report an error and hand
  // back no extra arguments. The first Prepared was already cleaned up above, so replacing it
  // loses nothing.
  cfg.BuildCwd = tmp.file("plain");
  p = geminiBrain().Prepare(httpInfoWithPort(cfg), build);
  ASSERT_TRUE(p.error.has_value());
  EXPECT_TRUE(p.extra.empty());
}

TEST(GeminiArgs, TheSameLineWithOrWithoutASession) {
  core::Config cfg = core::Defaults();
  auto info = httpInfoWithPort(cfg);
  BuildRequest req;
  req.Prompt = "make a timer";
  req.System = "You build apps.\n";
  // Local puts the kWhereRunningLocal paragraph between the system text and the prompt.
  req.Local = true;
  std::vector<std::string> extra = {"--allowed-mcp-server-names", "corvane"};
  // The system text ends in a newline of its own, yet exactly one blank line follows it here: its
  // end is trimmed before the parts are joined with two newlines. Joined untrimmed, there would be
  // three.
  std::vector<std::string> want = {
      "-p",   "You build apps.\n\n" + std::string(kWhereRunningLocal) + "\n\nmake a timer",
      "-o",   "stream-json",
      "--approval-mode", "yolo",
      "--skip-trust", "--allowed-mcp-server-names",
      "corvane"};
  Build fresh(req);
  EXPECT_EQ(geminiBrain().Args(info, fresh, req, extra), want);
  // A session id adds nothing to the command line: the same vector is expected for the resumed
  // build, with no argument that names the earlier session.
  req.SessionID = "s-earlier";
  Build resumed(req);
  EXPECT_EQ(geminiBrain().Args(info, resumed, req, extra), want);

  // With the default config the line above has no -m at all; the option appears once a model is
  // set under "gemini", and it goes before the extra arguments.
  cfg.Models["gemini"] = "gemini-3-pro";
  auto args = geminiBrain().Args(httpInfoWithPort(cfg), fresh, req, extra);
  EXPECT_EQ(after(args, "-m"), "gemini-3-pro");
  EXPECT_EQ(args.back(), "corvane") << "the extra arguments come last";
}

TEST(GeminiParse, RecordsIntoEvents) {
  // Longer than the 2000 characters an error message may keep, so the case that uses it shows the
  // cut: 2500 in, 2000 out.
  std::string longText(2500, 'e');
  // The session id is empty because the records that end a turn in these cases name none.
  const json done = {{"type", "done"}, {"changed_plugins", false}, {"session_id", ""}};
  // Each case gives a name, one output line, the events expected from it and whether the line ends
  // the turn. Fields are tried in turn: a blank session_id gives way to sessionId, a type that is
  // missing or no string to event, a message that is no string to error. Texts come out trimmed,
  // and unknown records or plain text give no events.
  const LineCase cases[] = {
      {"init", R"({"type":"init","session_id":" s-1 "})",
       json::array({{{"type", "session"}, {"session_id", "s-1"}}}), false},
      {"a session by its other names", R"({"type":"session","session_id":" ","sessionId":"s-2"})",
       json::array({{{"type", "session"}, {"session_id", "s-2"}}}), false},
      {"a system record without an id", R"({"type":"system"})", json::array(), false},
      {"a message", R"({"type":"message","role":"assistant","content":" Hi "})",
       json::array({{{"type", "assistant"}, {"text", "Hi"}}}), false},
      {"an event without a type", R"({"event":"text","text":"From event"})",
       json::array({{{"type", "assistant"}, {"text", "From event"}}}), false},
      {"a type that is no string", R"({"type":7,"event":"content","delta":"D"})",
       json::array({{{"type", "assistant"}, {"text", "D"}}}), false},
      {"an error goes on", R"({"type":"error","message":")" + longText + R"("})",
       json::array({{{"type", "error"}, {"message", std::string(2000, 'e')}}}), false},
      {"an error by its error field", R"({"type":"error","message":5,"error":"quota"})",
       json::array({{{"type", "error"}, {"message", "quota"}}}), false},
      {"a result with its response", R"({"type":"result","response":"All done."})",
       json::array({{{"type", "assistant"}, {"text", "All done."}}, done}), true},
      {"a bare end", R"({"event":"turn.completed"})", json::array({done}), true},
      // A failed turn's result ends the build as failed, never as done alone.
      {"a failed result",
       R"({"type":"result","status":"error","error":{"type":"X","message":" Reached max turns "}})",
       json::array({{{"type", "error"}, {"message", "Reached max turns"}}, done}), true},
      {"a failed result without a message", R"({"type":"result","status":"error"})",
       json::array({{{"type", "error"}, {"message", "the turn failed"}}, done}), true},
      {"a result with an error text", R"({"type":"result","error":"quota"})",
       json::array({{{"type", "error"}, {"message", "quota"}}, done}), true},
      {"a successful result", R"({"type":"result","status":"success","stats":{}})",
       json::array({done}), true},
      {"a tool record", R"({"type":"tool_use","tool_name":"x"})", json::array(), false},
      {"not JSON", "Loaded cached credentials.", json::array(), false},
  };
  expectLines(geminiBrain(), cases);
  // Both records go through the same Build, since the id from init is kept there: the result names
  // no session, yet its done event carries s-9.
  Build build(BuildRequest{});
  geminiBrain().Parse(R"({"type":"init","session_id":"s-9"})", build);
  geminiBrain().Parse(R"({"type":"result"})", build);
  EXPECT_EQ(drain(build).back()["session_id"], "s-9");
}

TEST(GeminiOneShot, CommandLines) {
  // A system text of white space alone counts as none, so the prompt stands without a blank line
  // before it, and an empty model leaves out -m. One-shot answers use json and plan where builds
  // use stream-json and yolo.
  EXPECT_EQ(geminiBrain().OneShotArgs("hi", " \n", ""),
            (std::vector<std::string>{"-p", "hi", "-o", "json", "--approval-mode", "plan",
                                      "--skip-trust"}));
  EXPECT_EQ(geminiBrain().OneShotArgs("hi", "Be brief.", "gemini-x"),
            (std::vector<std::string>{"-p", "Be brief.\n\nhi", "-o", "json", "--approval-mode",
                                      "plan", "--skip-trust", "-m", "gemini-x"}));
}

// ---- builds with the stand-in ----

class GeminiRun : public StandInRun {
 protected:
  // Tells the shared fixture which program to play and, by pointer to member, which field of
  // core::Config belongs to it.
  GeminiRun() : StandInRun("gemini", &core::Config::Gemini) {}
};

TEST_F(GeminiRun, TheSettingsFileCarriesTheBuildsTools) {
  serveHub();
  BuildRequest req = readingBuild();
  json gotInput;
  auto events = build(req, readFileTools(gotInput));
  expectRead(gotInput);
  EXPECT_EQ(textsOf(events), std::vector<std::string>{"Read it."});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["type"], "session");
  EXPECT_EQ(events.back()["type"], "done");
  // The id announced at the start must be the one the build ends with, as a later ask continues by
  // it.
  EXPECT_EQ(events.back()["session_id"], events.front()["session_id"]);

  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  const json& first = s[0];
  // The expected folder is made canonical because a process reports its working directory with
  // symbolic links resolved, and a temporary folder may lie behind one.
  EXPECT_EQ(fs::path(first["cwd"].get<std::string>()), fs::canonical(cfg_.BuildCwd));
  EXPECT_EQ(first["settings_mode"], "600");
  const json& server = first["settings"]["mcpServers"]["corvane"];
  EXPECT_EQ(server["command"], tessary::testing::programPath());
  // The second argument is the build's id, which is not known beforehand, so just the count and
  // the first argument are checked.
  ASSERT_EQ(server["args"].size(), 2u);
  EXPECT_EQ(server["args"][0], "--mcp");
  EXPECT_EQ(server["env"]["CORVANE_HUB_TOKEN"], kToken);
  EXPECT_EQ(server["trust"], true);
  EXPECT_EQ(first["excluded_tools"], json(kExcluded));
  EXPECT_EQ(first["settings"]["tools"]["exclude"], json(kExcluded));
  EXPECT_EQ(first["allowed_servers"], json::array({"corvane"}));
  // The language line is joined straight onto the system text; blank lines separate only the
  // system text, the place paragraph and the prompt.
  std::vector<std::string> want = {"-p",
                                   "You build apps." + deskLanguageLine(deskLang()) + "\n\n" +
                                       std::string(kWhereRunningLocal) + "\n\nlook at the page",
                                   "-o",
                                   "stream-json",
                                   "--approval-mode",
                                   "yolo",
                                   "--skip-trust",
                                   "--allowed-mcp-server-names",
                                   "corvane"};
  EXPECT_EQ(lastArgv(), want);
  // Read after the build has ended: the file with the token is gone and the folder is left.
  EXPECT_FALSE(fs::exists(cfg_.BuildCwd + "/.gemini/settings.json"));
  EXPECT_TRUE(fs::is_directory(cfg_.BuildCwd + "/.gemini"));
}

TEST_F(GeminiRun, ASecondAppBuildWaitsForTheSharedSettings) {
  std::string gate = tmp_.file("gate");
  // The first build hangs at the gate until the test writes that file, which keeps it running
  // while the second is tried. The timeout ends the wait should the gate never open.
  scenario({{"steps", {{{"wait_file", gate}, {"timeout", 30}}, {{"text", "ok"}}}}});
  BuildRequest req;
  req.Prompt = "first";
  req.Project = "desk-app:a";
  auto first = start(req);
  ASSERT_TRUE(first);
  // The other project has no build of its own, so the refusal comes from the agent being in use.
  // WhyBusy gives the reason, and start returns null for the same state.
  EXPECT_EQ(builder()->WhyBusy("desk-app:b"), kAgentBusy);
  req.Project = "desk-app:b";
  EXPECT_FALSE(start(req));
  tessary::testing::writeAll(gate, "");
  auto events = eventsUntilDone(*first);
  EXPECT_EQ(textsOf(events), std::vector<std::string>{"ok"});
  EXPECT_TRUE(waitFinished(*first));
  builder()->Finish(first);
  EXPECT_EQ(builder()->WhyBusy("desk-app:b"), "");
}

// The side build (a space's, a discussion's, Fix's) reads the same settings
// file: while an app build's agent is still starting, one beside it would
// hand that agent its own tools.
TEST_F(GeminiRun, ASideBuildWaitsForTheSharedSettingsToo) {
  serveHub();
  std::string slowStart = tmp_.file("slow-start");
  std::string sideGate = tmp_.file("side-gate");
  BuildRequest req = readingBuild();
  // The first run waits before it reads its settings, then calls read_file; the second belongs to
  // the side build and waits at its own gate.
  scenario(
      {{"runs",
        {{{"start_wait_file", slowStart},
          {"steps", {{{"tool", "read_file"}, {"input", {{"path", "index.html"}}}}, {{"text", "Read it."}}}}},
         {{"steps", {{{"wait_file", sideGate}, {"timeout", 30}}, {{"text", "side"}}}}}}}});
  json gotInput;
  auto app = start(req, readFileTools(gotInput));
  ASSERT_TRUE(app);
  std::string settings = cfg_.BuildCwd + "/.gemini/settings.json";
  // From here the settings file is written but the agent has not read it, which is the moment when
  // another build could replace it.
  ASSERT_TRUE(tessary::testing::waitUntil([&] { return fs::exists(settings); }));

  json sideGot;
  BuildRequest sideReq = req;
  sideReq.Project = "desk-doctor:fix";
  auto side = builder()->StartSide(readFileTools(sideGot), sideReq);
  EXPECT_FALSE(side) << "it would write over the settings the app build's agent has yet to read";
  // Entered only if the check above failed, since EXPECT lets the test go on. It lets the side
  // agent start first, so that the checks below show whose tools were called.
  if (side) {
    ASSERT_TRUE(tessary::testing::waitUntil([&] { return logEvents(log_, "start").size() == 1; }));
  }
  tessary::testing::writeAll(slowStart, "");
  auto events = eventsUntilDone(*app);
  EXPECT_EQ(textsOf(events), std::vector<std::string>{"Read it."});
  EXPECT_TRUE(waitFinished(*app));
  builder()->Finish(app);
  EXPECT_EQ(gotInput, (json{{"path", "index.html"}})) << "the app's own tool answered its call";
  EXPECT_TRUE(sideGot.is_null()) << "the side build's tools got " << sideGot.dump();
  // Written even when the side build was refused: the one started further down meets this gate
  // already open and does not wait.
  tessary::testing::writeAll(sideGate, "");
  if (side) {
    (void)eventsUntilDone(*side);
    EXPECT_TRUE(waitFinished(*side));
    builder()->Finish(side);
  }

  // Once the app build is done the side build runs, and an app build
  // waits for it in turn.
  side = builder()->StartSide(readFileTools(sideGot), sideReq);
  ASSERT_TRUE(side);
  // The rule holds both ways: a running side build makes the agent busy for app builds too, until
  // it is finished.
  EXPECT_EQ(builder()->WhyBusy("desk-app:page"), kAgentBusy);
  EXPECT_FALSE(start(req));
  (void)eventsUntilDone(*side);
  EXPECT_TRUE(waitFinished(*side));
  builder()->Finish(side);
  EXPECT_EQ(builder()->WhyBusy("desk-app:page"), "");
}

}  // namespace
}  // namespace tessary::agents
