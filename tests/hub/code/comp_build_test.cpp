// POST /api/apps/component_build: the refusals before a build starts, and
// whole asks through the real program with the stand-in agent calling the
// component tools over MCP.
#include "hub/code/comp_build.h"
#include "hub/code/side_ask.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/text/encoding.h"
#include "base/text/format.h"

#include "code_fixture.h"
#include "fakes/desk_program.h"
#include "test_support.h"

namespace tessary::code {
namespace {

using tessary::testing::agentLog;
using tessary::testing::AskStream;
using tessary::testing::Program;

// Checks the component build endpoint at three levels: refusals through the handler in process,
// partFocus as a plain function, and whole asks through a started Program. The whole asks follow a
// scenario file that must be on disk before Program is made, and its runs are used up in order,
// one for each ask that is accepted. What happened is read back from the event stream, from the
// agent's log in agent.jsonl, and from the files under data. In the long test each ask builds on
// the state the one before it left, so its steps cannot be reordered.
class BuildRefusals : public CodeTest {
 protected:
  Answer post(const json& body) { return postTo(componentBuildAPI, base::toJSON(body)); }
};

// The rows also pin the order of the checks. The first names a library that does not exist and
// still gets the prompt's refusal, so the prompt is checked first. The row with "LIB" expects the
// component refusal, not the library one, although its key is in capitals. The last row is a valid
// ask that gets as far as needing a runner, hence 503 and not 400.
TEST_F(BuildRefusals, StatusAndWords) {
  addComponent("feeds", "feed_reader", "1.0.0");
  json file = {{"name", "a.txt"}, {"mime", "text/plain"}, {"data", "eA=="}};
  json nine = json::array();
  for (int i = 0; i < 9; i++) nine.push_back(file);
  expectRefusals(componentBuildAPI, {
      {"blank prompt before the library", {{"lib", "x"}, {"comp", "y"}, {"prompt", " \n "}}, 400,
       "say what to build or change"},
      {"nine attachments", {{"lib", "feeds"}, {"comp", "feed_reader"}, {"prompt", "go"}, {"attachments", nine}},
       400, "at most 8 files with one ask"},
      {"unknown library", {{"lib", "x"}, {"comp", "feed_reader"}, {"prompt", "go"}}, 400, "no library \"x\""},
      {"unknown component", {{"LIB", "feeds"}, {"comp", "feed"}, {"prompt", "go"}}, 400, "no such component"},
      {"not a string", {{"lib", 3}, {"prompt", "go"}}, 400, "\"lib\" must be a string"},
      {"no runner", {{"lib", "feeds"}, {"comp", "feed_reader"}, {"prompt", "go"}}, 503, "the hub is not running"},
  });
  // Refused attachments must leave nothing on disk, so the count has to be checked before any file
  // is saved.
  EXPECT_FALSE(fs::exists(core::DataDir() + "/component-builds/feeds/feed_reader/_attached"));
  // The prompt alone is as long as the limit, so the JSON around it takes the body a few bytes
  // over.
  auto big = post(json{{"prompt", std::string(kSideAskBodyLimit, 'x')}});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body["error"], "request too large");
}

// The id is trimmed before the lookup. A part without a name is called by its id, and one without
// a path loses the "at ..." words. An unknown or empty id gives an empty string, so the prompt
// then simply has no such lead.
TEST(PartFocus, NamesThePartItsIdAndPath) {
  ComponentInfo c;
  c.meta.parts = {{"chess", "Chess", "", "", "games/chess.py", {}}, {"go", "", "", "", "", {}}};
  EXPECT_EQ(partFocus(" chess ", c),
            "The person is on the page of the plug-in Chess (chess) at games/chess.py. Work on it; change the "
            "rest of the component only as far as this asks, and keep its \"parts\" entry true.\n\n");
  EXPECT_EQ(partFocus("go", c),
            "The person is on the page of the plug-in go (go). Work on it; change the rest of the component "
            "only as far as this asks, and keep its \"parts\" entry true.\n\n");
  EXPECT_EQ(partFocus("checkers", c), "");
  EXPECT_EQ(partFocus("", c), "");
}

// Gives the permission bits as octal text, so a mode of 0100600 reads "600": the mask drops the
// file type. A failed stat gives "missing", which shows up in the comparison instead of a stray
// number.
std::string modeText(const std::string& path) {
  struct ::stat st;
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return base::format("%o", st.st_mode & 0777);
}

TEST(ComponentBuild, AsksStreamKeepOneVersionAndGoOnInOneConversation) {
  TempDir dir;
  // This file does not exist until the test writes it. Until then the second run stays in its
  // wait_file step, which keeps that build running for as long as the test needs.
  std::string held = dir.file("go-on");
  json write = {{"tool", "write_file"}, {"input", {{"path", "a.py"}, {"content", "A = 1\n"}}}};
  // One entry for each accepted ask. The first makes four tool calls: a path outside the
  // component, a write, an edit of the file just written, and a library listing.
  json runs = json::array({
      {{"steps", json::array({{{"tool", "write_file"}, {"input", {{"path", "../x"}, {"content", "x"}}}},
                              write,
                              {{"tool", "edit_file"}, {"input", {{"path", "a.py"}, {"old", "1"}, {"new", "2"}}}},
                              {{"tool", "library"}, {"input", json::object()}},
                              {{"text", "a.py holds A = 2 now."}}})}},
      // The page leaves at once; the build goes on until the test lets it.
      {{"steps", json::array({{{"wait_file", held}, {"timeout", 60}}, {{"text", "still here"}}})}},
      {{"steps", json::array({{{"text", "fresh"}}})}},
  });
  json scenario = {{"log", dir.file("agent.jsonl")}, {"runs", runs}};
  writeAll(dir.file("scenario.json"), base::toJSON(scenario));
  Program program(dir, dir.file("scenario.json"));
  std::string comp = dir.file("data/components/games/boards");
  writeAll(dir.file("data/components/games/tessary-library.json"), R"({"name":"Games"})");
  writeAll(comp + "/component.json",
           R"({"name":"Boards","version":"1.2.0","parts":[{"id":"chess","name":"Chess","path":"games/chess.py"}]})");
  writeAll(comp + "/__init__.py", "");
  auto st = program.start();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  const std::string route = "/api/apps/component_build";

  // 1. Two changes in one ask: one version, before the first of them.
  auto first = AskStream(program, {{"lib", "games"}, {"comp", "boards"}, {"prompt", " add a ", }, {"part", "chess"}},
                         AskStream::Reader::stays, route)
                   .finish();
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_FALSE(first.events.empty());
  EXPECT_EQ(first.events.front()["type"], "start");
  EXPECT_EQ(first.events.back()["type"], "done");
  auto calls = agentLog(dir.file("agent.jsonl"), "tool");
  ASSERT_EQ(calls.size(), 4u);
  // The write to "../x" is refused, yet the run goes on to its other calls.
  EXPECT_EQ(calls[0]["result"]["isError"], true);
  EXPECT_NE(base::toJSON(calls[3]["result"]).find("boards 1.2.0 (this one): "), std::string::npos) << calls[3];
  EXPECT_EQ(readAll(comp + "/a.py"), "A = 2\n");
  // From the boards folder "../x" would land here, beside the component.
  EXPECT_FALSE(fs::exists(dir.file("data/components/games/x")));
  std::string builds = dir.file("data/component-builds/games/boards");
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(builds + "/versions")) kept.push_back(e.path().filename());
  ASSERT_EQ(kept.size(), 1u);
  // Both changes touched a.py and the copy has no such file, so it was taken before the write and
  // not between the write and the edit.
  EXPECT_FALSE(fs::exists(builds + "/versions/" + kept[0] + "/a.py"));
  EXPECT_EQ(modeText(builds), "700");
  ASSERT_TRUE(program.waitForLog("desk: component build games/boards (session "));

  auto starts = agentLog(dir.file("agent.jsonl"), "start");
  ASSERT_EQ(starts.size(), 1u);
  // The prompt is put together from the part's lead, the facts about the component and the
  // person's words, with " add a " trimmed to "add a".
  EXPECT_EQ(starts[0]["prompt"],
            "The person is on the page of the plug-in Chess (chess) at games/chess.py. Work on it; change the "
            "rest of the component only as far as this asks, and keep its \"parts\" entry true.\n\n"
            "The component: Boards (boards) in library Games (games), version 1.2.0, folder " + comp +
            ".\nUsed by (pinned copies): nobody yet\n\nThe person says:\n\nadd a");
  EXPECT_NE(starts[0]["system"].get<std::string>().find("You build one component of Tessary"), std::string::npos);

  // 2. The next ask goes on in the same conversation; its page leaves and
  // the build's events end up in chat.json.
  {
    // This reader drops its connection after the first line, while the agent is held in wait_file,
    // so the build has to outlive its page.
    AskStream gone(program, {{"lib", "games"}, {"comp", "boards"}, {"prompt", "more"}},
                   AskStream::Reader::leavesAfterFirstLine, route);
    ASSERT_TRUE(program.waitForLog("desk: component build games/boards (session "));
    // A second build while this one runs finds the side slot taken.
    auto busy = program.post(route, R"({"lib":"games","comp":"boards","prompt":"again"})");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(json::parse(busy.body),
              json({{"ok", false},
                    {"error", "another discussion or a space is being worked on: try again when it finishes"}}));
    gone.finish();
  }
  // The hub must have noticed the closed page before the agent is let go. Otherwise the build
  // could finish with the page still counted as open, and the line awaited below would not come.
  ASSERT_TRUE(program.waitForLog("went away; the build goes on"));
  writeAll(held, "");
  ASSERT_TRUE(program.waitForLog("desk: chat:comp:games/boards finished with its page closed"));
  starts = agentLog(dir.file("agent.jsonl"), "start");
  // Two starts after three posts: the ask refused with 409 started no agent and used up no run of
  // the scenario.
  ASSERT_EQ(starts.size(), 2u);
  // The session the first ask kept (build-session) is the one resumed.
  auto ends = agentLog(dir.file("agent.jsonl"), "end");
  ASSERT_GE(ends.size(), 1u);
  EXPECT_FALSE(ends[0]["session_id"].get<std::string>().empty());
  // The first run's end gives the session id, and the second start must resume that same id.
  EXPECT_EQ(resumed(starts[1]), ends[0]["session_id"]);
  EXPECT_EQ(modeText(builds + "/build-session"), "600");
  auto chat = json::parse(readAll(builds + "/chat.json"));
  // The agent said this only after the page had left, so finding it here shows that events nobody
  // was reading are kept.
  EXPECT_NE(base::toJSON(chat).find("still here"), std::string::npos) << chat;

  // 3. fresh starts a new conversation.
  auto third = AskStream(program, {{"lib", "games"}, {"comp", "boards"}, {"prompt", "anew"}, {"fresh", true}},
                         AskStream::Reader::stays, route)
                   .finish();
  ASSERT_EQ(third.status, 200);
  starts = agentLog(dir.file("agent.jsonl"), "start");
  ASSERT_EQ(starts.size(), 3u);
  // An empty id means that no session was resumed, though one was kept from the earlier asks.
  EXPECT_EQ(resumed(starts[2]), "") << starts[2];

  // Undo puts the component back as it was before the first ask.
  auto undo = program.post("/api/apps/components", R"({"op":"undo","lib":"games","comp":"boards"})");
  // The second and third asks changed no files, so the only copy to go back to is the one from
  // before the first ask.
  EXPECT_EQ(json::parse(undo.body)["ok"], true) << undo.body;
  EXPECT_FALSE(fs::exists(comp + "/a.py"));
  EXPECT_TRUE(fs::exists(comp + "/__init__.py"));
}

// A second ask of one component while its build runs (another tab, or the
// ask sent again after its answer was lost) is refused; the files the
// running ask carries stay as they were for its agent to look at.
TEST(ComponentBuild, ARefusedSecondAskLeavesTheRunningAsksFiles) {
  TempDir dir;
  std::string go = dir.file("go");
  // The agent waits first and looks at the attachment afterwards, which leaves time for the second
  // ask to be refused in between.
  json steps = json::array({{{"wait_file", go}, {"timeout", 60}},
                            {{"tool", "view_attachment"}, {"input", {{"name", "notes.txt"}}}},
                            {{"text", "Looked."}}});
  writeAll(dir.file("scenario.json"), base::toJSON(json{{"log", dir.file("agent.jsonl")}, {"steps", steps}}));
  Program program(dir, dir.file("scenario.json"));
  writeAll(dir.file("data/components/games/tessary-library.json"), R"({"name":"Games"})");
  writeAll(dir.file("data/components/games/boards/component.json"), R"({"name":"Boards","version":"1.2.0"})");
  auto st = program.start();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  const std::string route = "/api/apps/component_build";
  // Both asks attach a file of the same name, and its content is the ask's own words. If the
  // second replaced the first's file, the text the agent sees would tell.
  auto ask = [](const std::string& words) {
    return json{{"lib", "games"},
                {"comp", "boards"},
                {"prompt", words},
                {"attachments",
                 json::array({json{
                     {"name", "notes.txt"}, {"mime", "text/plain"}, {"data", base::base64Encode(words)}}})}};
  };
  AskStream first(program, ask("the first ask's file"), AskStream::Reader::stays, route);
  // The start event shows that the first ask holds the slot. Without this wait the second post
  // could get there first, and the wrong ask would be refused.
  ASSERT_TRUE(first.waitFor("\"start\""));
  auto busy = program.post(route, base::toJSON(ask("the second ask's file")));
  EXPECT_EQ(busy.status, 409) << busy.body;
  // Released only after the 409 has come back, so the agent reads the file after the second ask
  // has done whatever it does.
  writeAll(go, "");
  EXPECT_EQ(first.finish().status, 200);
  auto calls = agentLog(dir.file("agent.jsonl"), "tool");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(base::toJSON(calls[0]["result"]).find("the first ask's file"), std::string::npos) << calls[0];
}

}  // namespace
}  // namespace tessary::code
