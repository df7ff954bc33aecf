/*
 * Pins down how ClaudeBrain talks to Claude Code in both directions. Parse() gets output lines one
 * at a time, turns them into events on a Build and returns true when a line ends the run; the
 * session id, noted tool names and the halt stay in the Build between lines, so most cases start
 * with a fresh one. The rest covers the command line, the prompt and MCP files written beside it,
 * and one-shot questions, whose arguments and answer parsers belong together.
 */
#include "hub/agents/brain_claude.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "agents_fixture.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "hub/core/dirs.h"

namespace tessary::agents {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The conditions that change what Parse() makes of the same line. All default to false, so a table
// row names just the ones it turns on.
struct BuildState {
  bool traced = false;
  bool resumed = false;
  bool answered = false;
};

// The default session "s-old" is what the expected "session" and "done" events repeat whenever the
// agent's line carries no usable id.
std::shared_ptr<Build> buildWith(const BuildState& s, const std::string& session = "s-old") {
  BuildRequest req;
  req.BuildID = "0123456789abcdef0123456789abcdef";
  req.SessionID = session;
  auto b = std::make_shared<Build>(req);
  b->setTrace(s.traced);
  b->setResumed(s.resumed);
  if (s.answered) {
    // Emitting assistant text is what makes the build count as answered. The event is drained at
    // once so that a case sees no events but its own.
    b->emit(json{{"type", "assistant"}, {"text", "earlier"}});
    (void)drain(*b);
  }
  return b;
}

struct ParseCase {
  const char* name;
  BuildState state;
  const char* line;
  // Also accepts the short forms that expectedEvents() spells out.
  const char* events;  // a JSON array
  // What Parse() must return. A failed resume gives true with no events at all, so the return
  // value and the events are checked separately.
  bool final;
};

// Fields of the wrong type are treated as missing and do not fail the line: a session id of 7
// keeps the old id, and "is_error" given as the string "true" or "yes" does not count as a
// failure. The "done" event has the same keys in all cases, with null for figures the agent left
// out. Deltas with a parent tool id come from a sub-agent and are dropped. Delta text keeps its
// spaces, since " Hel" is a fragment to be joined, while whole texts are trimmed.
const ParseCase kParseCases[] = {
    {"a text delta, untrimmed",
     {},
     R"({"type":"stream_event","parent_tool_use_id":null,"event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" Hel"}}})",
     R"([{"type":"delta","text":" Hel"}])",
     false},
    {"a sub-agent's delta",
     {},
     R"({"type":"stream_event","parent_tool_use_id":"toolu_9","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}}})",
     "[]",
     false},
    {"another stream event",
     {},
     R"({"type":"stream_event","event":{"type":"message_start"}})",
     "[]",
     false},
    {"an empty delta",
     {},
     R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":""}}})",
     "[]",
     false},
    {"init with a session id",
     {},
     R"({"type":"system","subtype":"init","session_id":"s-new"})",
     R"([{"type":"session","session_id":"s-new"}])",
     false},
    {"init without one repeats the id held",
     {},
     R"({"type":"system","subtype":"init"})",
     R"([{"type":"session","session_id":"s-old"}])",
     false},
    {"init with a session id of another type",
     {},
     R"({"type":"system","subtype":"init","session_id":7})",
     R"([{"type":"session","session_id":"s-old"}])",
     false},
    {"another system record", {}, R"({"type":"system","subtype":"compact_boundary"})", "[]", false},
    {"assistant texts, trimmed, blanks and others skipped",
     {},
     R"({"type":"assistant","message":{"content":[{"type":"text","text":"  Done.  "},{"type":"text","text":"  "},"junk",{"type":"thinking","thinking":"hm"},{"type":"text","text":"Next"}]}})",
     R"([{"type":"assistant","text":"Done."},{"type":"assistant","text":"Next"}])",
     false},
    {"an untraced tool use",
     {},
     R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})",
     "[]",
     false},
    {"a traced tool use",
     {.traced = true},
     R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})",
     R"([{"type":"tool_call","name":"Bash","input":{"command":"ls"},"trace":true}])",
     false},
    {"a traced tool use without name or input",
     {.traced = true},
     R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t2","input":"ls"}]}})",
     R"([{"type":"tool_call","name":"","input":null,"trace":true}])",
     false},
    {"an untraced tool result",
     {},
     R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"x"}]}})",
     "[]",
     false},
    {"a traced failed result for an id never noted",
     {.traced = true},
     R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"zz","content":"  boom  ","is_error":true}]}})",
     R"([{"type":"tool_result","name":"","ok":false,"text":"boom","trace":true}])",
     false},
    {"a traced result of text parts",
     {.traced = true},
     R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"zz","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}],"is_error":"yes"}]}})",
     R"([{"type":"tool_result","name":"","ok":true,"text":"ab","trace":true}])",
     false},
    {"success",
     {},
     R"({"type":"result","subtype":"success","is_error":false,"num_turns":3,"total_cost_usd":0.25,"result":"ok","usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":2,"cache_creation_input_tokens":1}})",
     R"([{"type":"done","changed_plugins":false,"session_id":"s-old","turns":3,"cost_usd":0.25,"usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":2,"cache_creation_input_tokens":1}}])",
     true},
    {"success without usage",
     {},
     R"({"type":"result","subtype":"success"})",
     R"([{"type":"done","changed_plugins":false,"session_id":"s-old","turns":null,"cost_usd":null,"usage":{"input_tokens":null,"output_tokens":null,"cache_read_input_tokens":null,"cache_creation_input_tokens":null}}])",
     true},
    {"a failed turn",
     {},
     R"({"type":"result","subtype":"success","is_error":true,"result":"  Credit balance is too low "})",
     R"([{"type":"error","message":"Credit balance is too low"},{"type":"done","changed_plugins":false,"session_id":"s-old","turns":null,"cost_usd":null,"usage":{"input_tokens":null,"output_tokens":null,"cache_read_input_tokens":null,"cache_creation_input_tokens":null}}])",
     true},
    {"a failed turn with a blank result names its subtype",
     {},
     R"({"type":"result","subtype":" error_during_execution ","is_error":true,"result":"  "})",
     R"(["error_during_execution"])",
     true},
    {"a failed turn with a result of another type",
     {},
     R"({"type":"result","subtype":"x","is_error":true,"result":42})",
     R"(["x"])",
     true},
    {"a failed turn with nothing to say",
     {},
     R"({"type":"result","is_error":true})",
     R"(["build failed"])",
     true},
    {"a resumed session failing before anything was said",
     {.resumed = true},
     R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"No conversation found"})",
     "[]",
     true},
    {"a resumed session failing after an answer",
     {.resumed = true, .answered = true},
     R"({"type":"result","is_error":true,"result":"overloaded"})",
     R"(["overloaded"])",
     true},
    {"stopped short",
     {},
     R"({"type":"result","subtype":"error_max_turns","is_error":false})",
     R"(["stopped: error_max_turns"])",
     true},
    {"an error flag that is not a boolean",
     {},
     R"({"type":"result","subtype":"success","is_error":"true","result":"fine"})",
     "null",
     true},
    {"not JSON", {}, "hello there", "[]", false},
    {"a JSON array", {}, "[1,2]", "[]", false},
    {"another record type", {}, R"({"type":"rate_limit_event"})", "[]", false},
};

// Short forms in the table: null stands for a bare "done", a list of one
// string for an error event with that message followed by "done".
json expectedEvents(const char* text) {
  json want = json::parse(text);
  // The check for an empty list comes first because indexing a non-const array past its end grows
  // it, which would turn an expected "[]" into a list holding null.
  if (want.is_null() || (!want.empty() && want[0].is_string())) {
    // Matches a Build from buildWith() that made no changes and a result line without turns, cost
    // or usage.
    json done{{"type", "done"},
              {"changed_plugins", false},
              {"session_id", "s-old"},
              {"turns", nullptr},
              {"cost_usd", nullptr},
              {"usage",
               {{"input_tokens", nullptr},
                {"output_tokens", nullptr},
                {"cache_read_input_tokens", nullptr},
                {"cache_creation_input_tokens", nullptr}}}};
    if (want.is_null()) return json::array({done});
    // The error precedes "done", because "done" is the last event of a run.
    return json::array({json{{"type", "error"}, {"message", want[0]}}, done});
  }
  return want;
}

TEST(ClaudeParse, TurnsTheAgentsLinesIntoEvents) {
  ClaudeBrain brain;
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.name);
    // A new Build per row keeps a session id or tool noted by one line from leaking into the next.
    auto build = buildWith(c.state);
    bool final = brain.Parse(c.line, *build);
    EXPECT_EQ(final, c.final);
    json got = json::array();
    // The events are gathered into one array, so their number and order are compared as well as
    // their contents.
    for (auto& e : drain(*build)) got.push_back(e);
    EXPECT_EQ(got, expectedEvents(c.events)) << got.dump();
  }
}

TEST(ClaudeParse, TheSessionComesFromInitAndFailedResumesArmOneRetry) {
  ClaudeBrain brain;
  auto build = buildWith({});
  brain.Parse(R"({"type":"system","subtype":"init","session_id":"s-new"})", *build);
  // The id from init replaces "s-old" at once, but KeptSession() holds it back until the assistant
  // text arrives, so a session that said nothing is not offered for resuming.
  EXPECT_EQ(build->SessionID(), "s-new");
  EXPECT_EQ(build->KeptSession(), "") << "nothing answered yet";
  brain.Parse(R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})",
              *build);
  EXPECT_EQ(build->KeptSession(), "s-new");

  auto resumed = buildWith({.resumed = true});
  // The resume failed before any answer, so Parse() reports the end and arms a retry instead of
  // sending an error.
  EXPECT_TRUE(brain.Parse(R"({"type":"result","is_error":true})", *resumed));
  // Taking the retry uses it up: the first call returns due and the second none, which limits a
  // failed resume to one repeat.
  EXPECT_EQ(resumed->takeRetry(), Build::Retry::due);
  EXPECT_EQ(resumed->takeRetry(), Build::Retry::none);

  // A stopped build is not repeated.
  auto stopped = buildWith({.resumed = true});
  // With the build cancelled, the same failure goes to the reader as an error and "done".
  stopped->Cancel();
  EXPECT_TRUE(brain.Parse(R"({"type":"result","is_error":true,"result":"x"})", *stopped));
  EXPECT_EQ(typesOf(drain(*stopped)), (std::vector<std::string>{"error", "done"}));
}

TEST(ClaudeParse, AnInitThatShowsTheToolsServerDownEndsTheBuild) {
  ClaudeBrain brain;
  struct Case {
    const char* name;
    const char* servers;  // the init record's "mcp_servers"
    const char* status;   // in the error; null: the build goes on
  };
  // Just the entry named "corvane" matters; another server's failure is ignored. Its status has to
  // be "connected", so "pending" ends the build just as "failed" does. A list that is missing, or
  // that lacks the entry, lets the build go on, since it proves nothing about the server.
  const Case cases[] = {
      {"connected", R"([{"name":"corvane","status":"connected"}])", nullptr},
      {"no list", "null", nullptr},
      {"failed", R"([{"name":"other","status":"connected"},{"name":"corvane","status":"failed"}])",
       "failed"},
      {"never connected", R"([{"name":"corvane","status":"pending"}])", "pending"},
      {"not given", R"([{"name":"other","status":"failed"}])", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto build = buildWith({});
    // Assembled as text so that the "no list" case leaves the key out altogether instead of
    // sending it as null.
    std::string init = std::string(R"({"type":"system","subtype":"init","session_id":"s-1")") +
                       (std::string(c.servers) == "null" ? "" : std::string(",\"mcp_servers\":") + c.servers) +
                       "}";
    bool final = brain.Parse(init, *build);
    auto events = drain(*build);
    if (!c.status) {
      EXPECT_FALSE(final);
      // The halt is what makes later lines be ignored, so a healthy init must leave it unset.
      EXPECT_FALSE(build->halted());
      EXPECT_EQ(typesOf(events), (std::vector<std::string>{"session"}));
      continue;
    }
    EXPECT_TRUE(final);
    EXPECT_TRUE(build->halted());
    // The session event still comes first, as the id is read from the same init record before the
    // error ends the build.
    ASSERT_EQ(typesOf(events), (std::vector<std::string>{"session", "error", "done"}));
    EXPECT_EQ(events[1]["message"],
              std::string("Claude Code could not reach this program's build tools (MCP server "
                          "\"corvane\": ") +
                  c.status + "), so the build was stopped before it changed anything");
    // What the agent says after that is not the build's any more.
    EXPECT_FALSE(brain.Parse(R"({"type":"result","subtype":"success","result":"fine"})", *build));
    EXPECT_TRUE(drain(*build).empty());
  }
}

// Errors are cut at 2000 characters and traced tool results at 4000, here from 3000 and 5000.
TEST(ClaudeParse, LongTextsAreCut) {
  ClaudeBrain brain;
  auto build = buildWith({.traced = true});
  std::string failure(3000, 'f');
  brain.Parse(json{{"type", "result"}, {"is_error", true}, {"result", failure}}.dump(), *build);
  auto events = drain(*build);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["message"], std::string(2000, 'f'));

  // Noting the tool under "t1" is what lets the result below carry the name "Read", as a result
  // line holds just the id. The events of both lines are drained together, the call first.
  brain.Parse(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Read","input":{}}]}})",
      *build);
  std::string result(5000, 'r');
  brain.Parse(json{{"type", "user"},
                   {"message",
                    {{"content",
                      json::array({json{
                          {"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", result}}})}}}}
                  .dump(),
              *build);
  events = drain(*build);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["name"], "Read") << "paired with the noted tool";
  EXPECT_EQ(events[1]["text"], std::string(4000, 'r'));
  // The 2000-character error and the tool call add nothing to the count. The result is counted at
  // its cut length, unlike a local call, where the full text counts.
  EXPECT_EQ(build->Seen(), 4000) << "a traced result counts what the agent took in";
}

// ---- The build command line ----

struct ToolsCase {
  const char* name;
  bool local;
  const char* project;
  // Expected value after --tools, the built-in tools the agent is offered.
  const char* tools;
  // Expected value after --allowedTools. WebSearch is in both lists or in neither.
  const char* allowed;
};

// WebSearch takes two things together: a local build and a project starting with desk-app: or
// desk-space:. The local repair assistant fails on the project, and the phone build of
// desk-app:timer fails on being local.
TEST(ClaudeArgs, OffersWebSearchOnlyToLocalAppAndSpaceBuilds) {
  const ToolsCase cases[] = {
      {"a desk app build", true, "desk-app:timer", "ToolSearch,WebSearch",
       "mcp__corvane,WebSearch"},
      {"a desk space build", true, "desk-space:home", "ToolSearch,WebSearch",
       "mcp__corvane,WebSearch"},
      {"the repair assistant", true, "desk-doctor:x", "ToolSearch", "mcp__corvane"},
      {"a phone build of an app", false, "desk-app:timer", "ToolSearch", "mcp__corvane"},
      {"a phone build", false, "general", "ToolSearch", "mcp__corvane"},
  };
  ClaudeBrain brain;
  auto info = infoFor(core::Defaults());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildRequest req;
    req.Prompt = "make it blue";
    req.Project = c.project;
    req.Local = c.local;
    Build build(req);
    // The last argument, the extra arguments from Prepare(), is left empty because these checks do
    // not concern the MCP wiring.
    auto args = brain.Args(info, build, req, {});
    EXPECT_EQ(after(args, "--tools"), c.tools);
    EXPECT_EQ(after(args, "--allowedTools"), c.allowed);
  }
}

TEST(ClaudeArgs, TheWholeCommandLineInOrder) {
  ClaudeBrain brain;
  core::Config cfg = core::Defaults();
  cfg.BuildMaxTurns = 42;
  auto info = infoFor(cfg);
  BuildRequest req;
  req.BuildID = "0123456789abcdef0123456789abcdef";
  req.Prompt = "make a timer";
  // The run of blanks, tab and line feeds at the end is there to be trimmed before the placement
  // note is added.
  req.System = "You build apps.\n\t \n";
  req.Project = "desk-app:timer";
  req.Local = true;
  Build build(req);
  auto args = brain.Args(info, build, req, {"--mcp-config", "/tmp/m.json", "--strict-mcp-config"});

  // The file is named after the build id, so it can be predicted here; an empty id would give a
  // random name.
  std::string promptPath = core::DataDir() + "/build-prompts/" + req.BuildID + ".md";
  // The request names no session, so the build holds a generated UUID, and that same id has to
  // appear after --session-id for a later resume to find the conversation.
  std::string session = build.SessionID();
  EXPECT_TRUE(std::regex_match(session, kUUID)) << session;
  std::vector<std::string> want = {"-p",
                                   "make a timer",
                                   "--model",
                                   "claude-opus-5",
                                   "--system-prompt-file",
                                   promptPath,
                                   "--mcp-config",
                                   "/tmp/m.json",
                                   "--strict-mcp-config",
                                   "--tools",
                                   "ToolSearch,WebSearch",
                                   "--setting-sources",
                                   "project,local",
                                   "--allowedTools",
                                   "mcp__corvane,WebSearch",
                                   "--permission-mode",
                                   "dontAsk",
                                   "--max-turns",
                                   "42",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--include-partial-messages",
                                   "--session-id",
                                   session};
  // Compares the complete list, so an added, moved or dropped flag shows up here. The MCP
  // arguments passed in come right after the prompt file and before --tools.
  EXPECT_EQ(args, want);

  struct stat st{};
  ASSERT_EQ(::stat(promptPath.c_str(), &st), 0);
  // Masking with 0777 leaves out the file-type bits. The prompt may be read and written by its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The trailing "\n\t \n" is gone and exactly one blank line separates the prompt from the note.
  EXPECT_EQ(tessary::testing::readAll(promptPath),
            "You build apps.\n\n" + std::string(kWhereRunningLocal));

  // With a session: it is resumed, and no new one is made.
  req.SessionID = "11111111-2222-4333-8444-555555555555";
  Build resumed(req);
  args = brain.Args(info, resumed, req, {});
  EXPECT_EQ(after(args, "--resume"), req.SessionID);
  EXPECT_FALSE(has(args, "--session-id"));
  EXPECT_EQ(resumed.SessionID(), req.SessionID);
}

TEST(ClaudeArgs, ThePlacementNotes) {
  // The lengths fix the wording of both notes, so an edit to either text must be made here as
  // well.
  EXPECT_EQ(kWhereRunningLocal.size(), 480u);
  EXPECT_EQ(kWhereRunningPhone.size(), 388u);
  BuildRequest phone;
  phone.System = "Tools run on the phone. ";
  EXPECT_EQ(buildSystemText(phone),
            "Tools run on the phone.\n\n" + std::string(kWhereRunningPhone));
  // Only trailing blanks, line feeds and tabs go.
  phone.System = "  keep\r";
  // The carriage return is not among the trimmed characters, so it stays and the separator follows
  // it. Leading spaces are kept too.
  EXPECT_EQ(buildSystemText(phone), "  keep\r\n\n" + std::string(kWhereRunningPhone));

  // A session that has run_command is not told it has no shell.
  BuildRequest desk;
  desk.Local = true;
  desk.System = "You help.";
  // The tool list, and not the project, decides on the shell sentence: one entry named
  // "run_command" is enough to change the note.
  desk.Tools = base::json::array({base::json{{"name", "see_plugin"}}, base::json{{"name", "run_command"}}});
  std::string text = buildSystemText(desk);
  EXPECT_EQ(text.find("no shell"), std::string::npos) << text;
  // The trailing line feed in the search text also checks where the altered sentence breaks its
  // line.
  EXPECT_NE(text.find("You have no other tools: no local files. When fetch_page is among\n"), std::string::npos)
      << text;
  // Taking run_command away again must bring back the standard local note unchanged.
  desk.Tools = base::json::array({base::json{{"name", "see_plugin"}}});
  EXPECT_EQ(buildSystemText(desk), "You help.\n\n" + std::string(kWhereRunningLocal));
}

// Failing to write the prompt file does not fail the build: Args() falls back to --system-prompt
// with the same text inline.
TEST(ClaudeArgs, TheSystemTextGoesOnTheCommandLineWhenNoPromptFileCanBeWritten) {
  // A file where the folder should be makes every prompt file fail.
  std::string dir = core::DataDir() + "/build-prompts";
  std::error_code ec;
  // The folder may exist from an earlier test, and a file cannot be created in its place until it
  // is gone.
  fs::remove_all(dir, ec);
  tessary::testing::writeAll(dir, "not a folder");
  ClaudeBrain brain;
  BuildRequest req;
  req.Prompt = "hi";
  Build build(req);
  auto args = brain.Args(infoFor(core::Defaults()), build, req, {});
  // Removed before the checks, so that a failing one cannot leave the file behind to block prompt
  // files in later tests.
  fs::remove(dir, ec);
  EXPECT_FALSE(has(args, "--system-prompt-file"));
  // The request has no system text, yet the blank-line separator stays in front of the note.
  EXPECT_EQ(after(args, "--system-prompt"), "\n\n" + std::string(kWhereRunningPhone));
}

TEST(PromptFile, OldFilesGoWhenTheNextOneIsWritten) {
  std::string dir = core::DataDir() + "/build-prompts";
  ASSERT_TRUE(base::makeDirs(dir, 0700));
  std::string old = dir + "/old.md", young = dir + "/young.md";
  tessary::testing::writeAll(old, "x");
  tessary::testing::writeAll(young, "y");
  auto now = fs::file_time_type::clock::now();
  // The ages of 25 and 23 hours lie on either side of the limit, so the test fixes it at about a
  // day without relying on exact timing.
  fs::last_write_time(old, now - std::chrono::hours(25));
  fs::last_write_time(young, now - std::chrono::hours(23));

  // Cleaning up happens as part of writing: this call stores its own file and removes the
  // 25-hour-old one.
  auto path = promptFile("Build ID/1", "text");
  ASSERT_TRUE(path.has_value());
  // The id is lower-cased, and the space and slash become hyphens, so "Build ID/1" names one file
  // in this folder and not a subfolder.
  EXPECT_EQ(*path, dir + "/build-id-1.md");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young));

  // An empty id gets a UUID as its file name, so builds without an id do not overwrite one
  // another's prompts.
  auto fresh = promptFile("", "text");
  ASSERT_TRUE(fresh.has_value());
  std::string name = fs::path(*fresh).stem().string();
  EXPECT_TRUE(std::regex_match(name, kUUID)) << name;
}

TEST(ClaudePrepare, WritesTheMCPWiringAndRemovesItAtCleanup) {
  struct Case {
    const char* name;
    core::Switch memory;
    const char* memoryProject;
    const char* wantEnv;
  };
  // An unset memory switch counts as on. The project variable is added just when memory is on and
  // a project is given, so turning memory off drops both variables even though "proj-a" is set.
  const Case cases[] = {
      {"memory on with a project", std::nullopt, "proj-a",
       R"({"CORVANE_HUB_MEMORY":"1","CORVANE_HUB_PORT":"8899","CORVANE_HUB_SCHEME":"https","CORVANE_HUB_TOKEN":"tok-123","VELLUMARK_PROJECT":"proj-a"})"},
      {"memory on without a project", true, "",
       R"({"CORVANE_HUB_MEMORY":"1","CORVANE_HUB_PORT":"8899","CORVANE_HUB_SCHEME":"https","CORVANE_HUB_TOKEN":"tok-123"})"},
      {"memory off", false, "proj-a",
       R"({"CORVANE_HUB_PORT":"8899","CORVANE_HUB_SCHEME":"https","CORVANE_HUB_TOKEN":"tok-123"})"},
  };
  ClaudeBrain brain;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Config cfg = core::Defaults();
    cfg.Memory = c.memory;
    BuildRequest req;
    req.BuildID = "b0b0b0b0";
    req.MemoryProject = c.memoryProject;
    Build build(req);
    // Prepare() writes the file and hands back the arguments that point to it, together with the
    // cleanup that removes it. The caller has to run that cleanup.
    Prepared p = brain.Prepare(infoFor(cfg), build);
    ASSERT_FALSE(p.error.has_value());
    ASSERT_EQ(p.extra.size(), 3u);
    EXPECT_EQ(p.extra[0], "--mcp-config");
    EXPECT_EQ(p.extra[2], "--strict-mcp-config");
    // Copied out because the path is still needed after cleanup, to check that the file is gone.
    const std::string path = p.extra[1];
    EXPECT_EQ(fs::path(path).parent_path().string(), base::tempDir());
    std::string name = fs::path(path).filename().string();
    EXPECT_TRUE(name.starts_with("corvane-mcp-") && name.ends_with(".json")) << name;
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file contains the hub token, so no other user may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Comparing as text works because the JSON library writes object keys in sorted order. The
    // build id after --mcp ties the started server to this build.
    EXPECT_EQ(
        tessary::testing::readAll(path),
        std::string(
            R"({"mcpServers":{"corvane":{"args":["--mcp","b0b0b0b0"],"command":"/opt/tessary/vellumark-tessary","env":)") +
            c.wantEnv + "}}}");
    p.cleanup();
    EXPECT_FALSE(fs::exists(path));
  }
}

// ---- One-shot command lines ----

TEST(ClaudeOneShot, CommandLines) {
  ClaudeBrain brain;
  // An empty server list together with --strict-mcp-config keeps the agent from loading MCP
  // servers configured elsewhere, and the empty --tools value leaves it without built-in tools, so
  // a one-shot question can just be answered.
  const std::string noServers = R"({"mcpServers":{}})";
  EXPECT_EQ(noServers.size(), 17u);
  // A system prompt of blanks counts as none, so no --system-prompt is passed, and an empty model
  // falls back to the default.
  EXPECT_EQ(brain.OneShotArgs("hi", "  ", ""),
            (std::vector<std::string>{"-p", "hi", "--model", "claude-opus-5", "--strict-mcp-config",
                                      "--mcp-config", noServers, "--tools", "", "--max-turns", "1",
                                      "--output-format", "json"}));
  auto withSystem = brain.OneShotArgs("hi", "Be brief.", "claude-haiku-9");
  EXPECT_EQ(after(withSystem, "--model"), "claude-haiku-9");
  // The system prompt is appended last, so the arguments before it are the same with or without
  // one.
  EXPECT_EQ(std::vector<std::string>(withSystem.end() - 2, withSystem.end()),
            (std::vector<std::string>{"--system-prompt", "Be brief."}));

  // The prompt moves from the command line to standard input, which avoids the system's limit on
  // argument length. That leaves 12 arguments where the form above has 13.
  auto [args, input] = brain.OneShotStdinArgs("a long prompt", "", "");
  EXPECT_EQ(input, "a long prompt");
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
            (std::vector<std::string>{"-p", "--model", "claude-opus-5"}));
  EXPECT_EQ(args.size(), 12u);

  Image pics[] = {{"image/png", "iVBORw0K"}, {"image/jpeg", "/9j/4AAQ"}};
  // Pictures are sent inside the message on standard input, so the file name given here shows up
  // in neither the arguments nor the input.
  ImageRun run = brain.OneShotImageArgs("what is this?", "sys", "", {"picture1.png"}, pics);
  EXPECT_EQ(run.args,
            (std::vector<std::string>{"-p", "--input-format", "stream-json", "--output-format",
                                      "stream-json", "--verbose", "--model", "claude-opus-5",
                                      "--strict-mcp-config", "--mcp-config", noServers, "--tools",
                                      "", "--max-turns", "1", "--system-prompt", "sys"}));
  // The pictures come before the question, in the order given, each with its own media type. The
  // closing line feed completes the message, as stream-json input is read line by line.
  EXPECT_EQ(
      run.input,
      R"({"message":{"content":[{"source":{"data":"iVBORw0K","media_type":"image/png","type":"base64"},"type":"image"},{"source":{"data":"/9j/4AAQ","media_type":"image/jpeg","type":"base64"},"type":"image"},{"text":"what is this?","type":"text"}],"role":"user"},"type":"user"})"
      "\n");
}

TEST(ClaudeOneShot, ReadingTheAnswer) {
  struct Case {
    const char* name;
    const char* out;
    const char* text;
    bool ok;
  };
  ClaudeBrain brain;
  // Parsing returns a text and a success flag. A reported failure keeps its message with the flag
  // false, so the caller can show it, while a blank answer or unreadable output gives an empty
  // text and false.
  const Case plain[] = {
      {"an answer", R"({"type":"result","result":"  Paris \n"})", "Paris", true},
      {"an empty answer", R"({"type":"result","result":"  "})", "", false},
      {"a failure", R"({"type":"result","is_error":true,"result":" Not logged in "})",
       "Not logged in", false},
      {"not JSON", "Paris", "", false},
      {"nothing", "", "", false},
  };
  for (const auto& c : plain) {
    SCOPED_TRACE(c.name);
    auto [text, ok] = brain.OneShotParse(c.out);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(ok, c.ok);
  }
  // Streamed output is searched line by line: other records and lines that are not JSON are
  // skipped, and the first "result" line settles the outcome, even when it reports a failure.
  const Case streamed[] = {
      {"the first result line wins",
       "{\"type\":\"system\"}\nnoise\n{\"type\":\"result\",\"result\":\"two cats\"}\n"
       "{\"type\":\"result\",\"result\":\"later\"}\n",
       "two cats", true},
      {"a failed result", "{\"type\":\"result\",\"is_error\":true,\"result\":\"too big\"}\n",
       "too big", false},
      {"no result line", "{\"type\":\"assistant\"}\n", "", false},
  };
  // The parser comes with the ImageRun because this form prints a stream of records where the
  // plain one prints a single object. It does not depend on the pictures, so none are given.
  ImageRun run = brain.OneShotImageArgs("p", "", "", {}, {});
  for (const auto& c : streamed) {
    SCOPED_TRACE(c.name);
    auto [text, ok] = run.parse(c.out);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(ok, c.ok);
  }
}

}  // namespace
}  // namespace tessary::agents
