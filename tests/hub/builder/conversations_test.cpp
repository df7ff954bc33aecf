// Conversations against the real program with the stand-in agent: a build
// that goes on after its page closed lands in the chat with a notice, a
// page that polls build_state follows it without one, and a long session
// starts afresh with a recap.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "base/text/text.h"
#include "fakes/desk_program.h"
#include "hub/talk/screen_note.h"
#include "test_support.h"

namespace tessary::builder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json;
using tessary::testing::agentLog;
using tessary::testing::Asked;
using tessary::testing::AskStream;
using tessary::testing::Program;
using testing::readAll;
using tessary::testing::TempDir;
using testing::writeAll;

class Conversations : public ::testing::Test {
 protected:
  void start(const json& scenario) {
    writeAll(dir.file("scenario.json"), base::toJSON(scenario));
    program.emplace(dir, dir.file("scenario.json"),
                    std::map<std::string, std::string>{{"VELLUMARK_NOTIFY_LOG", dir.file("notices")}});
    auto st = program->start();
    ASSERT_TRUE(st.has_value()) << st.error().message();
    std::string app = program->appsDir() + "/notes";
    fs::create_directories(app);
    writeAll(app + "/plugin.json", R"({"name":"My Notes","entry":"index.html","version":1})");
    writeAll(app + "/index.html", "<p>notes</p>");
    fs::create_directories(program->histDir("notes"));
  }
  std::string notices() { return fs::exists(dir.file("notices")) ? readAll(dir.file("notices")) : ""; }
  json chat() { return json::parse(readAll(program->histDir("notes") + "/chat.json")); }
  json post(const std::string& op, const json& body) {
    auto a = program->post("/api/apps/" + op, base::toJSON(body));
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body);
  }

  TempDir dir;
  std::optional<Program> program;
};

// The ask's clean-up keeps the session a moment after the stream's end,
// with nothing to wait on from outside: the file's text once it is not
// `old` any more (at most 20 s).
std::string changedFrom(const std::string& path, const std::string& old) {
  std::string now;
  for (int i = 0; i < 2000; i++) {
    now = fs::exists(path) ? readAll(path) : "";
    if (now != old) break;
    std::this_thread::sleep_for(10ms);
  }
  return now;
}

json heldScenario(const TempDir& dir) {
  return {{"log", dir.file("agent.jsonl")},
          {"steps",
           {{{"wait_file", dir.file("go")}, {"timeout", 60}},
            {{"tool", "read_file"}, {"input", {{"path", "index.html"}}}},
            {{"text", "Tags are in."}}}}};
}

TEST_F(Conversations, ABuildWhosePageClosedLandsInTheChatWithANotice) {
  start(heldScenario(dir));
  json old = json::array();
  for (int i = 0; i < 200; i++) old.push_back({{"role", "user"}, {"text", std::to_string(i)}});
  writeAll(program->histDir("notes") + "/chat.json", base::toJSON(old));
  {
    AskStream page(*program, {{"id", "notes"}, {"prompt", "add tags"}}, AskStream::Reader::leavesAfterFirstLine);
    ASSERT_TRUE(program->waitForLog("went away; the build goes on"));
  }
  writeAll(dir.file("go"), "");
  // The steps, the answer and the before-and-after entry.
  ASSERT_TRUE(program->waitForLog("desk: notes finished with its page closed (3 entries added to its chat)"));
  json kept = chat();
  ASSERT_EQ(kept.size(), 150u);
  EXPECT_EQ(kept[144]["text"], "199");
  // This page never logged its ask: the program did.
  EXPECT_EQ(kept[145], json({{"role", "user"}, {"text", "add tags"}}));
  EXPECT_EQ(kept[146], json({{"role", "note"}, {"text", "Tessary went on with this while the page was closed."}}));
  EXPECT_EQ(kept[147], json({{"role", "steps"}, {"steps", {"read_file index.html"}}}));
  EXPECT_EQ(kept[148], json({{"role", "ai"}, {"text", "Tags are in."}}));
  EXPECT_EQ(kept[149]["role"], "compare");
  EXPECT_FALSE(kept[149].value("before", "").empty()) << kept[149];
  // The notice follows the chat; the build's end is then seen by the router.
  for (int i = 0; i < 500 && notices().empty(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(notices(), "My Notes\tThe change is ready.\n");
}

TEST_F(Conversations, APageThatFollowsTheBuildGetsNoNoticeAndStopWorks) {
  start(heldScenario(dir));
  {
    AskStream page(*program, {{"id", "notes"}, {"prompt", "add tags"}}, AskStream::Reader::leavesAfterFirstLine);
    ASSERT_TRUE(program->waitForLog("went away; the build goes on"));
  }
  // A page opened again finds the build and follows it.
  EXPECT_EQ(post("build_state", {{"id", "notes"}}), json({{"ok", true}, {"running", true}}));
  EXPECT_EQ(post("build_state", {{"id", ""}}), json({{"ok", true}, {"running", true}}));
  EXPECT_EQ(post("build_state", {{"id", "other"}}), json({{"ok", true}, {"running", false}}));
  writeAll(dir.file("go"), "");
  ASSERT_TRUE(program->waitForLog("desk: notes finished with its page closed (3 entries added to its chat)"));
  json kept = chat();
  ASSERT_GE(kept.size(), 2u);
  EXPECT_EQ(kept[kept.size() - 2], json({{"role", "ai"}, {"text", "Tags are in."}}));
  EXPECT_EQ(kept.back()["role"], "compare");

  // The next build is stopped as the page's Stop does it: build_stop, then
  // the page ends its request. Nothing is added to the chat then.
  fs::remove(dir.file("go"));
  size_t entries = chat().size();
  AskStream page(*program, {{"id", "notes"}, {"prompt", "add dates"}});
  ASSERT_TRUE(page.waitFor("\"start\""));
  EXPECT_EQ(post("build_stop", {{"id", "notes"}}), json({{"ok", true}, {"stopped", true}}));
  Asked stopped = page.finish();
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(post("build_stop", {{"id", "other"}}), json({{"ok", true}, {"stopped", false}}));
  EXPECT_EQ(chat().size(), entries);
  EXPECT_EQ(notices(), "");
}

TEST_F(Conversations, ALongConversationStartsANewSessionWithARecap) {
  start({{"log", dir.file("agent.jsonl")}, {"steps", {{{"text", "Done."}}}}});
  std::string hd = program->histDir("notes");
  writeAll(hd + "/chat.json", R"([{"role":"user","text":"make notes"},{"role":"ai","text":"Notes are ready."}])");
  writeAll(hd + "/session", "11111111-1111-4111-8111-111111111111\n");
  writeAll(hd + "/session.size", "200000");

  Asked fresh = AskStream(*program, {{"id", "notes"}, {"prompt", "  add tags "}}).finish();
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.compacted, "1");
  auto starts = agentLog(dir.file("agent.jsonl"), "start");
  ASSERT_EQ(starts.size(), 1u);
  auto argv = starts[0]["argv"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--session-id"), argv.end()) << starts[0]["argv"];
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--resume"), argv.end());
  std::string prompt = starts[0].value("prompt", "");
  EXPECT_TRUE(prompt.starts_with("(From Tessary: this conversation had grown long, so it continues in a new "
                                 "session to save tokens."))
      << prompt;
  EXPECT_NE(prompt.find("The person: make notes\n\nYou: Notes are ready.\n\n(End of the earlier conversation.)"),
            std::string::npos);
  std::string session(base::trimSpace(changedFrom(hd + "/session", "11111111-1111-4111-8111-111111111111\n")));
  EXPECT_NE(session, "11111111-1111-4111-8111-111111111111");
  // A new session counts from this turn: the ask, 2,000 and "Done.".
  EXPECT_EQ(readAll(hd + "/session.size"), std::to_string(8 + 2000 + 5));

  // Just under the threshold the session goes on, and grows by this turn.
  writeAll(hd + "/session.size", "199999");
  json screen = {{"title", "Notes"}, {"path", "/app/notes/"}, {"text", "3 notes"}};
  Asked resumed = AskStream(*program, {{"id", "notes"}, {"prompt", "sort them"}, {"screen", screen}}).finish();
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(resumed.compacted, "0");
  starts = agentLog(dir.file("agent.jsonl"), "start");
  ASSERT_EQ(starts.size(), 2u);
  argv = starts[1]["argv"].get<std::vector<std::string>>();
  auto resume = std::find(argv.begin(), argv.end(), "--resume");
  ASSERT_NE(resume, argv.end());
  EXPECT_EQ(*(resume + 1), session);
  std::string note = talk::screenNote(screen);
  EXPECT_NE(starts[1].value("prompt", "").find(note), std::string::npos);
  EXPECT_EQ(changedFrom(hd + "/session.size", "199999"), std::to_string(199999 + note.size() + 9 + 2000 + 5));
}

}  // namespace
}  // namespace tessary::builder
