// The Codex back-end: its command lines, its records, its error advice, and
// builds with the stand-in `codex` through the hub and the MCP server.
#include "hub/agents/brain_codex.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agents_fixture.h"
#include "base/sys/env.h"
#include "base/sys/process.h"
#include "hub/agents/builder.h"
#include "hub/agents/inprocess.h"
#include "hub/agents/signin.h"
#include "hub/agents/services.h"
#include "hub/core/dirs.h"
#include "hub/core/hub.h"
#include "run_fixture.h"

namespace tessary::agents {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using tessary::testing::LogCapture;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// Nine features, each spelled as a flag and a name, so eighteen strings. The build test compares
// whole vectors, which makes this order part of what is checked.
const std::vector<std::string> kDisables = {
    "--disable", "shell_tool",   "--disable", "unified_exec",         "--disable", "shell_snapshot",
    "--disable", "browser_use",  "--disable", "browser_use_external", "--disable", "in_app_browser",
    "--disable", "computer_use", "--disable", "apps",                 "--disable", "view_image"};

// The config comes in by value, so the caller's copy keeps its own port. The port, scheme and
// program path set here must match the literals in overridesFor, and "tok-123" is the text later
// looked for in the token file and in the arguments.
BuilderInfo infoWithPort(core::Config cfg) {
  cfg.Port = 8899;
  return BuilderInfo{std::move(cfg), "tok-123", "https", "/opt/tessary/vellumark-tessary"};
}

// Eight "-c" pairs, sixteen strings. The token file is a parameter because its path is known only
// once Prepare has run. The "b0b0b0b0" in the args entry has to equal the BuildID the test sets.
std::vector<std::string> overridesFor(const std::string& tokenFile) {
  return {"-c", "mcp_servers={}",
          "-c", R"(mcp_servers.corvane.command="/opt/tessary/vellumark-tessary")",
          "-c", R"(mcp_servers.corvane.args=["--mcp","b0b0b0b0"])",
          "-c", R"(mcp_servers.corvane.env={CORVANE_HUB_TOKEN_FILE=")" + tokenFile +
                    R"(",CORVANE_HUB_PORT="8899",CORVANE_HUB_SCHEME="https"})",
          "-c", R"(mcp_servers.corvane.default_tools_approval_mode="approve")",
          "-c", R"(approval_policy="never")",
          "-c", R"(web_search="disabled")",
          "-c", R"(sandbox_mode="read-only")"};
}

TEST(CodexArgs, FreshAndResumedBuildsInOrder) {
  CodexBrain brain;
  // One expected command line serves both rounds: turning memory on, even with a memory project
  // set, must change neither the arguments nor the environment handed to the server.
  for (core::Switch memory : {core::Switch(false), core::Switch(true)}) {
    SCOPED_TRACE(memory.value() ? "memory on" : "memory off");
    core::Config cfg = core::Defaults();
    cfg.Memory = memory;
    auto info = infoWithPort(cfg);
    BuildRequest req;
    req.BuildID = "b0b0b0b0";
    req.Prompt = "make a timer";
    // The system text already ends in a blank line. The expected prompt shows that no second one
    // is added before the text that follows it.
    req.System = "You build apps.\n\n";
    req.Local = true;
    req.MemoryProject = "proj";
    Build build(req);
    Prepared p = brain.Prepare(info, build);
    ASSERT_FALSE(p.error.has_value());
    // Checked with ASSERT because the next lines index into the vector. The pairs run 0-1, 2-3,
    // 4-5, 6-7, so element 7 is the value of the fourth override, the one with the environment
    // table.
    ASSERT_EQ(p.extra.size(), 34u) << "sixteen overrides, eighteen --disable";
    // FILE=" is six characters long, so adding 6 lands on the first character of the path; the
    // next line cuts at the closing quote.
    std::string tokenFile = p.extra[7].substr(p.extra[7].find("FILE=\"") + 6);
    tokenFile = tokenFile.substr(0, tokenFile.find('"'));
    std::vector<std::string> want = {"exec", "--json", "--skip-git-repo-check"};
    for (const auto& v : overridesFor(tokenFile)) want.push_back(v);
    want.insert(want.end(), kDisables.begin(), kDisables.end());
    // The prompt is one last argument: system text, then the note for a local build, then the
    // request. No model was chosen, so no "-m" comes before it.
    want.push_back("You build apps.\n\n" + std::string(kWhereRunningLocal) + "\n\nmake a timer");
    EXPECT_EQ(brain.Args(info, build, req, p.extra), want);

    // The file must still exist here, so these checks stand before cleanup. Only the owner may
    // read or write it, and it holds the bare token with no newline.
    struct stat st{};
    ASSERT_EQ(::stat(tokenFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(tessary::testing::readAll(tokenFile), "tok-123");
    // The arguments carry just the path of the token file. Other users of the machine can often
    // read a process's command line, so the token itself must appear in none of them.
    for (const auto& a : want) EXPECT_EQ(a.find("tok-123"), std::string::npos) << a;
    p.cleanup();
    EXPECT_FALSE(fs::exists(tokenFile));

    // The same overrides are used again although the file they name is now gone. That does no
    // harm, as Args only puts strings together and nothing is started.
    req.SessionID = "thread-7";
    req.Model = "gpt-6-luna";
    req.ModelChosen = true;
    Build resumed(req);
    auto args = brain.Args(info, resumed, req, p.extra);
    // Guards the begin() + 5 and size() - 3 below, which would run outside a shorter vector.
    ASSERT_GE(args.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
              (std::vector<std::string>{"exec", "resume", "thread-7", "--json",
                                        "--skip-git-repo-check"}));
    EXPECT_EQ(args[args.size() - 3], "-m");
    EXPECT_EQ(args[args.size() - 2], "gpt-6-luna");
    // Five leading words, the 34 strings from Prepare, then "-m", the model and the prompt: 42 in
    // all.
    EXPECT_EQ(args.size(), 5 + 34 + 3u);
  }
}

TEST(CodexArgs, TheServerTableHoldsOnlyTheHubVariables) {
  // The table follows the order of the key list, not the sorted order of the map. Variables
  // outside the list, here the memory and project ones, are dropped, and quotes inside a value are
  // escaped.
  std::map<std::string, std::string> env = {{"CORVANE_HUB_MEMORY", "1"},
                                            {"CORVANE_HUB_SCHEME", "http"},
                                            {"VELLUMARK_PROJECT", "p"},
                                            {"CORVANE_HUB_PORT", "1"},
                                            {"CORVANE_HUB_TOKEN_FILE", "/t/a \"b\""}};
  EXPECT_EQ(tomlTable(env, {"CORVANE_HUB_TOKEN_FILE", "CORVANE_HUB_PORT", "CORVANE_HUB_SCHEME"}),
            R"({CORVANE_HUB_TOKEN_FILE="/t/a \"b\"",CORVANE_HUB_PORT="1",CORVANE_HUB_SCHEME="http"})");
  // A listed key with no value in the environment is left out rather than written as an empty
  // string.
  EXPECT_EQ(tomlTable({}, {"CORVANE_HUB_PORT"}), "{}");
}

// ---- records ----

std::shared_ptr<Build> buildWithSession(const std::string& session = "") {
  BuildRequest req;
  req.BuildID = "0123456789abcdef0123456789abcdef";
  req.SessionID = session;
  return std::make_shared<Build>(req);
}

// Each case gives a name, one output line, the events it must yield and a flag that is true just
// for the records that end a turn, turn.completed and turn.failed.
TEST(CodexParse, TurnsRecordsIntoEvents) {
  // Longer than the limit on error text: 2500 characters go in and the case below expects 2000 to
  // come out.
  std::string longText(2500, 'e');
  // Texts and ids are trimmed, and a blank id yields no event. Message text falls back from "text"
  // to "message" when it is empty, and to "content" when it is not a string. The cached count is
  // renamed but not subtracted, so 10 input tokens with 4 cached stay 10. A failed turn yields an
  // error and then a "done" without usage, while a completed turn lacking usage carries an empty
  // object.
  const LineCase cases[] = {
      {"the thread", R"({"type":"thread.started","thread_id":" th-1 "})",
       json::array({{{"type", "session"}, {"session_id", "th-1"}}}), false},
      {"a blank thread", R"({"type":"thread.started","thread_id":"  "})", json::array(), false},
      {"a message", R"({"type":"item.completed","item":{"type":"agent_message","text":" Hi "}})",
       json::array({{{"type", "assistant"}, {"text", "Hi"}}}), false},
      {"an updated message",
       R"({"type":"item.updated","item":{"type":"assistant_message","text":"","message":"Hel"}})",
       json::array({{{"type", "assistant"}, {"text", "Hel"}}}), false},
      {"a message item by content",
       R"({"type":"item.completed","item":{"type":"message","text":5,"content":"C"}})",
       json::array({{{"type", "assistant"}, {"text", "C"}}}), false},
      {"a tool item", R"({"type":"item.completed","item":{"type":"mcp_tool_call","tool":"x"}})",
       json::array(), false},
      {"an error item", R"({"type":"item.completed","item":{"type":"error","message":" bad "}})",
       json::array({{{"type", "error"}, {"message", "bad"}}}), false},
      {"an error record around JSON",
       R"({"type":"error","message":"{\"error\":{\"message\":\"quota gone\"}}"})",
       json::array({{{"type", "error"}, {"message", "quota gone"}}}), false},
      {"a long error", R"({"type":"error","message":")" + longText + R"("})",
       json::array({{{"type", "error"}, {"message", std::string(2000, 'e')}}}), false},
      {"a finished turn",
       R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":4,"output_tokens":5}})",
       json::array({{{"type", "done"},
                     {"changed_plugins", false},
                     {"session_id", ""},
                     {"usage",
                      {{"input_tokens", 10}, {"output_tokens", 5}, {"cache_read_input_tokens", 4}}}}}),
       true},
      {"a finished turn without usage", R"({"type":"turn.completed"})",
       json::array({{{"type", "done"},
                     {"changed_plugins", false},
                     {"session_id", ""},
                     {"usage", json::object()}}}),
       true},
      {"a failed turn", R"({"type":"turn.failed","error":{"message":"no network"}})",
       json::array({{{"type", "error"}, {"message", "no network"}},
                    {{"type", "done"}, {"changed_plugins", false}, {"session_id", ""}}}),
       true},
      {"a failed turn without words", R"({"type":"turn.failed"})",
       json::array({{{"type", "error"}, {"message", "the turn failed"}},
                    {{"type", "done"}, {"changed_plugins", false}, {"session_id", ""}}}),
       true},
      {"not JSON", "thinking...", json::array(), false},
      {"another type", R"({"type":"turn.started"})", json::array(), false},
  };
  CodexBrain brain;
  expectLines(brain, cases);
  // The table looks at single lines; this part feeds several records to one build to show what the
  // build remembers between them.
  auto build = buildWithSession();
  brain.Parse(R"({"type":"thread.started","thread_id":"th-9"})", *build);
  EXPECT_EQ(build->SessionID(), "th-9");
  // The same item with the same text, twice. Both updates must come through as events, since Parse
  // does not drop repeats.
  for (int i = 0; i < 2; ++i) {
    brain.Parse(R"({"type":"item.updated","item":{"id":"i1","type":"agent_message","text":"x"}})",
                *build);
  }
  brain.Parse(R"({"type":"turn.completed"})", *build);
  auto events = drain(*build);
  EXPECT_EQ(typesOf(events),
            (std::vector<std::string>{"session", "assistant", "assistant", "done"}));
  // The turn.completed record names no thread, so this id can only come from the build, where the
  // thread.started record put it.
  EXPECT_EQ(events.back()["session_id"], "th-9");
}

TEST(CodexAdvice, ARefusedModelBecomesAdvice) {
  const std::string refusal =
      "The 'gpt-5.9' model is not supported when using Codex with a ChatGPT account.";
  // The advice is split where the example model goes, so the same two pieces check it with and
  // without an example.
  const std::string head =
      "Your ChatGPT plan can't use the model \"gpt-5.9\" that this computer's Codex settings ask "
      "for. In Vellumark Tessary, open Settings → Your AI → Model and enter a current one";
  const std::string tail = ", or remove the model line from ~/.codex/config.toml.";
  detail::resetAgentFeed();
  EXPECT_EQ(codexPlainError(refusal), head + " (for example gpt-6.1-sol)" + tail);
  // The same refusal wrapped in JSON: codexMessage first takes out the inner message, then gives
  // it the same rewriting.
  EXPECT_EQ(codexMessage(R"({"error":{"message":")" + refusal + R"("}})"),
            head + " (for example gpt-6.1-sol)" + tail);
  // Offering the refused model as the example would send the user round in a circle, so the
  // bracketed part is left out.
  EXPECT_EQ(codexPlainError("The 'gpt-6.1-sol' model is not supported when using Codex with a "
                            "ChatGPT account."),
            "Your ChatGPT plan can't use the model \"gpt-6.1-sol\" that this computer's Codex "
            "settings ask for. In Vellumark Tessary, open Settings → Your AI → Model and enter a "
            "current one" +
                tail)
      << "the recommendation itself gives no example";
  // Text that is not a model refusal passes through unchanged.
  EXPECT_EQ(codexPlainError("rate limited"), "rate limited");
  // With an empty inner message there is nothing better to show, so the raw JSON comes back whole
  // instead of a blank error.
  EXPECT_EQ(codexMessage(R"({"error":{"message":""}})"), R"({"error":{"message":""}})");

  // A list that recommends nothing for Codex.
  writeAll(feedCache(), R"({"agents":{"claude":{"recommended":"claude-opus-5"}}})");
  // Reset after the write, so the next call works from the new list and not from one read earlier.
  detail::resetAgentFeed();
  EXPECT_EQ(codexPlainError(refusal), head + tail);
  // Later tests expect gpt-6.1-sol as the recommendation, so the list without a Codex entry must
  // not outlive this test, neither on disk nor in memory.
  std::filesystem::remove(feedCache());
  detail::resetAgentFeed();
}

// ---- one-shot command lines ----

TEST(CodexOneShot, CommandLinesAndAnswers) {
  CodexBrain brain;
  // The part shared by the one-shot forms below. Unlike a build, it attaches no server, asks for
  // an ephemeral run and sets the sandbox with a flag rather than a "-c" override.
  const std::vector<std::string> head = {"exec",
                                         "--json",
                                         "--skip-git-repo-check",
                                         "--ephemeral",
                                         "-c",
                                         R"(approval_policy="never")",
                                         "-c",
                                         "mcp_servers={}",
                                         "-c",
                                         R"(web_search="disabled")",
                                         "--sandbox",
                                         "read-only",
                                         "--disable",
                                         "shell_tool",
                                         "--disable",
                                         "browser_use",
                                         "--disable",
                                         "computer_use",
                                         "--disable",
                                         "apps"};
  // Copies the head on each call, so one expectation cannot add to the next.
  auto with = [&head](std::vector<std::string> rest) {
    auto a = head;
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  };
  EXPECT_EQ(brain.OneShotArgs("hi", "", ""), with({"hi"}));
  // A system text of spaces counts as none: the prompt goes out alone, with no blank line before
  // it.
  EXPECT_EQ(brain.OneShotArgs("hi", "  ", "gpt-6-luna"), with({"-m", "gpt-6-luna", "hi"}));
  EXPECT_EQ(brain.OneShotArgs("hi", "Be brief.", ""), with({"Be brief.\n\nhi"}));
  // A lone "-" takes the place of the prompt, and the system text and prompt travel together in
  // the input instead.
  auto [args, input] = brain.OneShotStdinArgs("hi", "Be brief.", "m1");
  EXPECT_EQ(args, with({"-m", "m1", "-"}));
  EXPECT_EQ(input, "Be brief.\n\nhi");
  EXPECT_EQ(brain.OneShotStdinArgs("hi", "", "").second, "hi");
  // One flag for each picture, then "--" so that the prompt cannot be read as an option or as one
  // more picture. The input stays empty because the prompt is an argument here.
  ImageRun run = brain.OneShotImageArgs("what is it?", "", "", {"picture1.png", "picture2.jpg"}, {});
  EXPECT_EQ(run.args,
            with({"--image=picture1.png", "--image=picture2.jpg", "--", "what is it?"}));
  EXPECT_TRUE(run.input.empty());

  struct Case {
    const char* name;
    const char* out;
    const char* text;
    bool ok;
  };
  // The last answer wins and lines that are not JSON are skipped. An answer counts as success even
  // after an error. With no answer, the last failure gives the text, unwrapped from nested JSON,
  // and the result is not ok. With neither, the text is empty and the result is not ok.
  const Case cases[] = {
      {"the later answer",
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"one\"}}\n"
       "not json\n\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\" two \"}}\n",
       "two", true},
      {"an answer after an error",
       "{\"type\":\"error\",\"message\":\"retrying\"}\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"message\",\"content\":\"fine\"}}\n",
       "fine", true},
      {"the last failure",
       "{\"type\":\"error\",\"message\":\"first\"}\n"
       "{\"type\":\"turn.failed\",\"error\":{\"message\":\"{\\\"error\\\":{\\\"message\\\":\\\"second\\\"}}\"}}\n",
       "second", false},
      {"nothing", "{\"type\":\"turn.completed\"}\n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, ok] = brain.OneShotParse(c.out);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(ok, c.ok);
    // The image run carries its own parser, which must give the same results as the plain one.
    auto [t2, ok2] = run.parse(c.out);
    EXPECT_EQ(t2, c.text);
    EXPECT_EQ(ok2, c.ok);
  }
}

// ---- builds with the stand-in ----

class CodexRunTest : public StandInRun {
 protected:
  CodexRunTest() : StandInRun("codex", &core::Config::Codex) {}
  void SetUp() override {
    StandInRun::SetUp();
    // Points Codex's settings folder into the test's own directory, so a config.toml on the
    // developer's machine cannot change the model these tests expect. The folder is not created
    // here; tests that need it do so.
    base::setEnv("CODEX_HOME", tmp_.file("codex-home"));
  }
  void TearDown() override {
    StandInRun::TearDown();
    base::unsetEnv("CODEX_HOME");
  }
  // A desk app build asked to say hello; its events.
  std::vector<json> hello() {
    // Prompt and project are fixed, so a test varies the outcome through the scenario and cfg_,
    // both set before the call.
    BuildRequest req;
    req.Prompt = "hello";
    req.Project = "desk-app:m";
    return build(req);
  }
};

TEST_F(CodexRunTest, ToolCallsReachTheBuildWithNoTokenInTheProcessList) {
  serveHub();
  BuildRequest req = readingBuild();
  // Filled in by the tool while the build runs and checked afterwards, so it has to outlive the
  // build.
  json gotInput;
  auto events = build(req, readFileTools(gotInput));
  expectRead(gotInput);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_EQ(events.back()["usage"],
            (json{{"input_tokens", 10}, {"output_tokens", 5}, {"cache_read_input_tokens", 4}}));
  std::vector<std::string> texts;
  for (const auto& e : events)
    if (e["type"] == "assistant") texts.push_back(e["text"]);
  // Comparing the whole list also shows that tool calls leave no assistant text of their own.
  EXPECT_EQ(texts, std::vector<std::string>{"Read it."});
  EXPECT_FALSE(events.back()["session_id"].get<std::string>().empty()) << "the thread id";

  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  const json& start = s[0];
  // Turned into one string so that a single search covers every argument.
  std::string argv = base::toJSON(start["argv"]);
  EXPECT_EQ(argv.find("tok-secret-42"), std::string::npos) << argv;
  ASSERT_TRUE(start["ps"].is_string());
  // Shows that the process listing really holds the command line. Without this, the search for the
  // token below would also pass on an empty listing.
  EXPECT_NE(start["ps"].get<std::string>().find("exec --json"), std::string::npos) << start["ps"];
  EXPECT_EQ(start["ps"].get<std::string>().find("tok-secret-42"), std::string::npos);
  auto mcp = logEvents(log_, "mcp");
  ASSERT_EQ(mcp.size(), 1u);
  EXPECT_EQ(mcp[0]["status"], "connected");
  EXPECT_EQ(mcp[0]["token_file_mode"], "600");
  std::string tokenFile =
      start["config"]["mcp_servers"]["corvane"]["env"]["CORVANE_HUB_TOKEN_FILE"].get<std::string>();
  EXPECT_FALSE(tokenFile.empty());
  EXPECT_FALSE(fs::exists(tokenFile)) << "removed after the build";
  EXPECT_EQ(start["config"]["sandbox_mode"], "read-only");
  // One for each pair in kDisables.
  EXPECT_EQ(start["disabled"].size(), 9u);
}

// A retired model is replaced wherever it would take effect: at the top of Codex's own file or in
// the hub's settings. Inside a profile it is left alone. A current model in Codex's file needs no
// "-m", while one from the hub's settings is passed on as it stands.
TEST_F(CodexRunTest, TheModelOnTheCommandLine) {
  struct Case {
    const char* name;
    const char* config;  // Codex's own config.toml; null: none
    const char* setting;  // the "models" entry for codex
    const char* want;     // null: no -m
  };
  const Case cases[] = {
      {"a retired model in Codex's settings", "model = 'gpt-5.9'\n", "", "gpt-6.1-sol"},
      {"the same line in a profile", "[profiles.x]\nmodel = 'gpt-5.9'\n", "", nullptr},
      {"a current model in Codex's settings", "model = 'gpt-6-luna'\n", "", nullptr},
      {"a retired model in the settings", nullptr, "gpt-5.9-codex", "gpt-6.1-sol"},
      {"a current model in the settings", nullptr, "gpt-6-luna", "gpt-6-luna"},
  };
  scenario({{"steps", {{{"text", "ok"}}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share one fixture, so the file and the setting of the previous case are cleared first;
    // the cases with no config need the folder to be absent.
    fs::remove_all(tmp_.file("codex-home"));
    if (c.config) {
      fs::create_directories(tmp_.file("codex-home"));
      writeAll(tmp_.file("codex-home/config.toml"), c.config);
    }
    cfg_.Models.clear();
    if (*c.setting) cfg_.Models["codex"] = c.setting;
    // Empties the captured log, so the count below covers this build alone.
    LogCapture::get().take();
    auto events = hello();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "done");
    auto argv = lastArgv();
    if (c.want) {
      EXPECT_EQ(after(argv, "-m"), c.want);
    } else {
      EXPECT_FALSE(has(argv, "-m"));
    }
    auto lines = LogCapture::get().take();
    size_t healed = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("model ") && l.find(" is no longer available to codex") != std::string::npos;
    });
    // One log line for each replacement and none otherwise. The null check comes first because a
    // std::string cannot be built from a null pointer.
    EXPECT_EQ(healed, c.want && std::string(c.want) == "gpt-6.1-sol" ? 1u : 0u);
  }
}

// The refused model reaches the agent unchanged, since the advice names it, so this covers the
// path where the refusal comes back from the run itself.
TEST_F(CodexRunTest, ARefusedModelEndsWithTheAdvice) {
  scenario({{"refuse_model", "gpt-5.5-pro"}});
  cfg_.Models["codex"] = "gpt-5.5-pro";
  auto events = hello();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back()["type"], "done");
  // The advice comes just before the closing "done"; the size check above keeps this index in
  // range.
  const json& err = events[events.size() - 2];
  EXPECT_EQ(err["type"], "error");
  EXPECT_EQ(err["message"],
            "Your ChatGPT plan can't use the model \"gpt-5.5-pro\" that this computer's Codex "
            "settings ask for. In Vellumark Tessary, open Settings → Your AI → Model and enter a "
            "current one (for example gpt-6.1-sol), or remove the model line from "
            "~/.codex/config.toml.");
}

TEST_F(CodexRunTest, OnlyAgentsWhoseServerHasMemoryToolsAreToldOfThem) {
  cfg_.Memory = true;
  // Adds a sentence that is easy to find, naming the server. Whether it turns up in what an agent
  // receives tells whether the hook was used for that agent.
  agentServices().sessionMemory = [](BuildRequest& req, const std::string& server,
                                     const core::Config&) {
    req.System += "\n\nThe memory and journal tools are among your " + server + " tools.";
  };
  scenario({{"steps", {{{"text", "ok"}}}}});
  BuildRequest req;
  req.Prompt = "hello";
  req.System = "You build apps.";
  req.Project = "desk-app:m";
  build(req);
  ASSERT_EQ(starts().size(), 1u);
  // Codex gets its system text inside the prompt, the last argument, so that is where the sentence
  // would show.
  EXPECT_EQ(lastArgv().back().find("memory and journal tools"), std::string::npos);
  auto env = starts()[0]["config"]["mcp_servers"]["corvane"]["env"];
  EXPECT_FALSE(env.contains("CORVANE_HUB_MEMORY"));

  base::unsetEnv("FAKE_AGENT_DIALECT");
  cfg_.Agent = "claude";
  cfg_.Claude = fakeAgent();
  build(req);
  // Starts add up over the test, so the new one is at index 1.
  ASSERT_EQ(starts().size(), 2u);
  EXPECT_NE(starts()[1]["system"].get<std::string>().find(
                "The memory and journal tools are among your corvane tools."),
            std::string::npos);
}

// Codex signed in with an API key says so in its own words; whatever it
// says, a build asks once: the starter's choice and the build's own check
// take the answer the first one found, and so does the desk's status.
TEST_F(CodexRunTest, ABuildAsksWhetherCodexIsSignedInOnce) {
  installInProcess();
  // Set after installInProcess, so this is the check that stands when the build runs.
  agentServices().requireSignedIn = checkSignedIn;
  struct Case {
    const char* name;
    const char* status;
    const char* want;
  } cases[] = {
      {"an API key", "API key configured - sk-proj-abc123", "yes"},
      {"an answer that cannot be read", "Signed in somehow", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A path of its own, so no earlier answer is in the cache.
    cfg_.Codex = tmp_.file("codex-" + std::to_string(++n));
    fs::create_symlink(fakeAgent(), cfg_.Codex);
    scenario({{"auth_raw", c.status}, {"steps", {{{"text", "ok"}}}}});
    // The log grows over both rounds, so the count is taken as a difference from here.
    size_t before = logEvents(log_, "auth").size();
    auto events = hello();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "done");
    EXPECT_EQ(starts().size(), static_cast<size_t>(n)) << "the agent ran, not the starter";
    // Asked before the final count on purpose: if this call started the program again, the
    // difference would be 2 instead of 1.
    EXPECT_EQ(AuthState(*BrainByID("codex"), cfg_.Codex), c.want);
    EXPECT_EQ(logEvents(log_, "auth").size() - before, 1u);
  }
}

}  // namespace
}  // namespace tessary::agents
