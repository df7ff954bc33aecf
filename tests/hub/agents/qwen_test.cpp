// The Qwen Code back-end: its command lines, its one-shot answers, and a
// build with the stand-in `qwen` whose earlier session is gone.
#include "hub/agents/brain_qwen.h"

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "agents_fixture.h"
#include "base/sys/env.h"
#include "hub/agents/builder.h"

namespace tessary::agents {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using tessary::testing::TempDir;

const std::vector<std::string> kExcludeArgs = {
    "--exclude-tools", "read_file",  "write_file",  "edit",           "notebook_edit",
    "run_shell_command", "glob",     "grep",        "list_directory", "read_many_files",
    "web_fetch",       "web_search", "save_memory", "task",           "todo_write",
    "skill",           "exit_plan_mode", "get_goal", "update_goal",   "ask_user_question"};

// Prepare writes the MCP settings file and gives the arguments that name it; Args puts them into
// the full command line. A fresh build is started under its own session id, a resumed one under
// the id it was given.
TEST(QwenArgs, AFreshBuildAndAResumedOne) {
  QwenBrain brain;
  core::Config cfg = core::Defaults();
  cfg.BuildMaxTurns = 12;
  auto info = infoFor(cfg);
  BuildRequest req;
  req.BuildID = "b0b0b0b0";
  req.Prompt = "make a timer";
  // The blanks at the end must go before the local note is added, so that exactly one empty line
  // stands between the two texts.
  req.System = "You build apps. \t\n";
  req.Local = true;
  Build build(req);
  Prepared p = brain.Prepare(info, build);
  ASSERT_FALSE(p.error.has_value());
  // Four arguments: the config option, its file at index 1, the allowed-servers option and the
  // server's name. They reappear in that order in the full line.
  ASSERT_EQ(p.extra.size(), 4u);
  std::string file = p.extra[1];
  EXPECT_TRUE(fs::path(file).filename().string().starts_with("corvane-mcp-"));
  auto args = brain.Args(info, build, req, p.extra);
  std::vector<std::string> want = {"make a timer",
                                   "--system-prompt",
                                   "You build apps.\n\n" + std::string(kWhereRunningLocal),
                                   "--mcp-config",
                                   file,
                                   "--allowed-mcp-server-names",
                                   "corvane",
                                   "--approval-mode",
                                   "yolo",
                                   "--max-session-turns",
                                   "12",
                                   "--output-format",
                                   "stream-json",
                                   "--session-id",
                                   build.SessionID()};
  want.insert(want.end(), kExcludeArgs.begin(), kExcludeArgs.end());
  EXPECT_EQ(args, want);
  EXPECT_TRUE(std::regex_match(build.SessionID(), kUUID)) << build.SessionID();
  // Ties the file to this build by its id. It looks for raw text, so it also depends on the JSON
  // being compact with "args" first in the entry. It must come before cleanup(), which deletes the
  // file.
  EXPECT_NE(tessary::testing::readAll(file).find(R"("corvane":{"args":["--mcp","b0b0b0b0"])"),
            std::string::npos);
  p.cleanup();
  EXPECT_FALSE(fs::exists(file));

  // With an earlier session the line has --resume and no --session-id. The extra arguments are
  // empty here because no settings file was prepared for this build.
  req.SessionID = "s-old";
  req.Model = "qwen3-coder-plus";
  req.ModelChosen = true;
  Build resumed(req);
  args = brain.Args(info, resumed, req, {});
  EXPECT_EQ(after(args, "-m"), "qwen3-coder-plus");
  EXPECT_EQ(after(args, "--resume"), "s-old");
  EXPECT_FALSE(has(args, "--session-id"));
}

TEST(QwenOneShot, CommandLinesAndAnswers) {
  QwenBrain brain;
  // Takes its list by value, so each expected line is a fresh copy with the exclusions at its end.
  auto with = [](std::vector<std::string> a) {
    a.insert(a.end(), kExcludeArgs.begin(), kExcludeArgs.end());
    return a;
  };
  // A system prompt of blanks counts as none and an empty model adds no option, so both are absent
  // and not passed as empty arguments. One-shots run in the "plan" approval mode, builds in
  // "yolo".
  EXPECT_EQ(brain.OneShotArgs("hi", " ", ""),
            with({"hi", "--approval-mode", "plan", "--output-format", "json"}));
  EXPECT_EQ(brain.OneShotArgs("hi", "Be brief.", "qwen-x"),
            with({"hi", "--approval-mode", "plan", "--output-format", "json", "--system-prompt",
                  "Be brief.", "-m", "qwen-x"}));
  struct Case {
    const char* name;
    const char* out;
    const char* text;
    bool ok;
  };
  // Text that is not JSON is the answer itself, trimmed. An array is searched for its result
  // element: " 4 " gives "4". For an error the result's text is used, or error.message when that
  // text is blank. An empty result fails even without is_error, and a lone object or a broken
  // array gives no text.
  const Case cases[] = {
      {"plain text", "  The answer is 4.\n", "The answer is 4.", true},
      {"the result element",
       R"([{"type":"system"},{"type":"assistant"},{"type":"result","is_error":false,"result":" 4 "}])",
       "4", true},
      {"an error result", R"([{"type":"result","is_error":true,"result":"quota"}])", "quota", false},
      {"an error object",
       R"([{"type":"result","is_error":true,"result":" ","error":{"message":" no key "}}])",
       "no key", false},
      {"an empty result", R"([{"type":"result","result":""}])", "", false},
      {"no result element", R"([{"type":"assistant"}])", "", false},
      {"an object", R"({"type":"result","result":"4"})", "", false},
      {"a broken array", "[{\"type\":", "", false},
      {"nothing", " \n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, ok] = brain.OneShotParse(c.out);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(ok, c.ok);
  }
}

// Builds here with the stand-in `qwen` playing a scenario, its log in a
// folder of the test's own; the stand-in's settings go with it.
struct QwenBuilds {
  QwenBuilds() {
    cfg.Agent = "qwen";
    cfg.Qwen = fakeAgent();
    cfg.BuildCwd = tmp.file("builds");
    cfg.Memory = false;
    base::setEnv("FAKE_AGENT_LOG", log);
    base::setEnv("FAKE_AGENT_DIALECT", "qwen");
  }
  ~QwenBuilds() {
    base::unsetEnv("FAKE_AGENT_LOG");
    base::unsetEnv("FAKE_AGENT_DIALECT");
    base::unsetEnv("FAKE_AGENT_SCENARIO");
  }
  // Has to come before the build starts, because the agent's process gets its environment at its
  // start.
  void play(const json& scenario) { base::setEnv("FAKE_AGENT_SCENARIO", scenario.dump()); }

  // Must stay above `log`: members are initialised in this order, and `log` takes its path from
  // this folder.
  TempDir tmp;
  core::Config cfg = core::Defaults();
  std::string log = tmp.file("agent.log");
};

TEST(QwenRun, ALostSessionLeadsToOneNewAttempt) {
  QwenBuilds q;
  q.play(json{{"steps", {{{"text", "Made it."}}}}, {"sessions_dir", q.tmp.file("sessions")}, {"mcp_status", "connected"}});
  const std::string& log = q.log;
  auto builder = Builder::make("tok-1", "http", q.cfg, "/bin/false");
  BuildRequest req;
  req.Prompt = "make a timer";
  req.Project = "desk-app:timer";
  req.SessionID = "gone-session";
  auto b = builder->StartLocal(
      [](const std::string&, const json&) { return json{{"ok", true}, {"text", ""}}; }, req);
  ASSERT_TRUE(b);
  // The events are read up to "done", then the process is waited for, then the build is handed
  // back. The log is read after that, when both runs have written to it.
  auto events = eventsUntilDone(*b);
  ASSERT_TRUE(waitFinished(*b));
  builder->Finish(b);

  auto starts = logEvents(log, "start");
  ASSERT_EQ(starts.size(), 2u) << json(events).dump();
  auto first = starts[0]["argv"].get<std::vector<std::string>>();
  auto second = starts[1]["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(first[0], "make a timer");
  EXPECT_EQ(after(first, "--resume"), "gone-session");
  EXPECT_FALSE(has(second, "--resume"));
  // Stops the test when the option is missing, because the lines below dereference it.
  ASSERT_TRUE(after(second, "--session-id").has_value());
  EXPECT_TRUE(std::regex_match(*after(second, "--session-id"), kUUID));
  EXPECT_EQ(starts[1]["excluded_tools"].size(), 19u);
  EXPECT_EQ(starts[1]["allowed_servers"], json::array({"corvane"}));
  std::vector<std::string> texts;
  for (const auto& e : events)
    if (e["type"] == "assistant") texts.push_back(e["text"]);
  EXPECT_EQ(texts, std::vector<std::string>{"Made it."});
  EXPECT_EQ(events.back()["type"], "done");
  // The event names the new session and not "gone-session", so a later request can resume the one
  // that exists.
  EXPECT_EQ(events.back()["session_id"], *after(second, "--session-id"));
}

// A build asked for as a list of points ("- ...") or with an option's name
// first: Qwen Code, which takes the prompt as its first argument, gets it
// as the prompt and builds, instead of failing on an option it never had.
TEST(QwenRun, APromptThatLooksLikeAnOptionIsBuilt) {
  QwenBuilds q;
  q.play(json{{"steps", {{{"text", "Made it."}}}}, {"mcp_status", "connected"}});
  const std::string& log = q.log;
  auto builder = Builder::make("tok-1", "http", q.cfg, "/bin/false");
  for (const std::string prompt : {"- a red title\n- a footer", "--yolo"}) {
    SCOPED_TRACE(prompt);
    // Both prompts share one log. Removing it makes the count of starts below that of this round
    // alone.
    std::filesystem::remove(log);
    BuildRequest req;
    req.Prompt = prompt;
    req.Project = "desk-app:points";
    auto b = builder->StartLocal(
        [](const std::string&, const json&) { return json{{"ok", true}, {"text", ""}}; }, req);
    ASSERT_TRUE(b);
    auto events = eventsUntilDone(*b);
    ASSERT_TRUE(waitFinished(*b));
    builder->Finish(b);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "done");
    for (const auto& e : events) EXPECT_NE(e["type"], "error") << e.dump();
    auto starts = logEvents(log, "start");
    ASSERT_EQ(starts.size(), 1u) << json(events).dump();
    // Compared after trimming, so blanks placed around the prompt on the command line do not count
    // as a change to it.
    EXPECT_EQ(base::trimSpace(starts[0]["prompt"].get<std::string>()), prompt);
  }
}

}  // namespace
}  // namespace tessary::agents
