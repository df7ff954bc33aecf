// The Antigravity back-end: its step texts, results and one-shot answers,
// and builds with the stand-in `agy`, whose registration of the build's
// server comes and goes around the run.
#include "hub/agents/brain_antigravity.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "agents_fixture.h"
#include "base/sys/files.h"
#include "hub/agents/mcp.h"
#include "run_fixture.h"

namespace tessary::agents {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const Brain& agy() { return antigravityBrain(); }

// One line as the agent prints it; the defaults make a piece of an unfinished answer. dump()
// escapes line breaks inside the text, so the result stays on a single line.
std::string step(int index, const char* piece, const char* state = "IN_PROGRESS",
                 const char* type = "agent_response") {
  return json{{"event", "step_update"},
              {"step_update",
               {{"step_index", index}, {"step_type", type}, {"text_delta", piece}, {"state", state}}}}
      .dump();
}

// Pieces are collected by step index and sent as one event when their step is DONE. Step 1 ends
// before step 0, so "Second" comes ahead of "Hello!", although step 0 began first.
TEST(AntigravityParse, StepsAreJoinedAndEmittedAtTheirDone) {
  Build build(BuildRequest{});
  // The session id is trimmed. A step of another type gives no event, nor does one with nothing
  // but blanks. An index with a fraction is cut towards zero, so 4.7 becomes 4 and -5.9 becomes
  // -5, and a missing one counts as 0.
  const std::string lines[] = {
      R"({"event":"init","conversation_id":" c-1 "})",
      step(0, "Hel"),
      step(1, "Sec"),
      step(0, "lo", "IN_PROGRESS"),
      step(1, "ond", "DONE"),
      step(0, "!", "DONE"),
      step(2, "ignored", "DONE", "tool_call"),
      step(3, " \n\t"),
      step(3, "", "DONE"),
      R"({"event":"step_update","step_update":{"step_index":4.7,"step_type":"agent_response","text_delta":"Four","state":"DONE"}})",
      R"({"event":"step_update","step_update":{"step_type":"agent_response","text_delta":"No index"}})",
      R"({"event":"step_update","step_update":{"step_index":-5.9,"step_type":"agent_response","text_delta":"Minus"}})",
      R"({"event":"step_update","step_update":{"step_index":1e20,"step_type":"agent_response","text_delta":"Far"}})",
  };
  for (const auto& l : lines) EXPECT_FALSE(agy().Parse(l, build)) << l;
  EXPECT_EQ(json(drain(build)), json::array({{{"type", "session"}, {"session_id", "c-1"}},
                                             {{"type", "assistant"}, {"text", "Second"}},
                                             {{"type", "assistant"}, {"text", "Hello!"}},
                                             {{"type", "assistant"}, {"text", "Four"}}}));
  EXPECT_EQ(build.SessionID(), "c-1");
  // Step 0 gives only the late piece, which shows that its DONE had emptied what was collected
  // before.
  EXPECT_EQ(build.takeDeltas("0"), "No index") << "a step without DONE stays in the build, as 0";
  EXPECT_EQ(build.takeDeltas("-5"), "Minus");
  // 1e20 is beyond the largest 64-bit integer, yet the key has all its digits.
  EXPECT_EQ(build.takeDeltas("100000000000000000000"), "Far");
}

TEST(AntigravityParse, TheResultEndsTheTurn) {
  // What a result without details gives. Here the usage is an empty object, while a usage object
  // that lacks its numbers gives three nulls.
  const json bare = {{"type", "done"},
                     {"changed_plugins", false},
                     {"session_id", ""},
                     {"turns", nullptr},
                     {"usage", json::object()}};
  std::string longError(2100, 'x');
  // A status other than SUCCESS puts an error event ahead of the done event, and the turn ends all
  // the same. The words come from "error"; if that is blank, from "response"; if there is none
  // either, from the trimmed status. The error of 2100 characters is cut to 2000.
  const LineCase cases[] = {
      {"no result object", R"({"event":"result"})", json::array({bare}), true},
      {"a success with usage",
       R"({"event":"result","result":{"status":"SUCCESS","conversation_id":"c-2","num_turns":3,
           "usage":{"input_tokens":10,"output_tokens":5,"cache_read_tokens":4}}})",
       json::array({{{"type", "done"},
                     {"changed_plugins", false},
                     {"session_id", "c-2"},
                     {"turns", 3},
                     {"usage",
                      {{"input_tokens", 10}, {"output_tokens", 5}, {"cache_read_input_tokens", 4}}}}}), true},
      {"usage without its numbers", R"({"event":"result","result":{"usage":{}}})",
       json::array({{{"type", "done"},
                     {"changed_plugins", false},
                     {"session_id", ""},
                     {"turns", nullptr},
                     {"usage",
                      {{"input_tokens", nullptr},
                       {"output_tokens", nullptr},
                       {"cache_read_input_tokens", nullptr}}}}}), true},
      {"another status, no words", R"({"event":"result","result":{"status":" CANCELLED "}})",
       json::array({{{"type", "error"}, {"message", "the turn ended as CANCELLED"}}, bare}), true},
      {"another status with the error",
       R"({"event":"result","result":{"status":"FAILED","error":" ","response":"quota gone"}})",
       json::array({{{"type", "error"}, {"message", "quota gone"}}, bare}), true},
      {"a long error",
       R"({"event":"result","result":{"status":"FAILED","error":")" + longError + R"("}})",
       json::array({{{"type", "error"}, {"message", std::string(2000, 'x')}}, bare}), true},
  };
  expectLines(agy(), cases);
  // Unknown events, text that is no JSON and a blank conversation id are passed over: they neither
  // end the turn nor leave an event behind.
  Build build(BuildRequest{});
  EXPECT_FALSE(agy().Parse(R"({"event":"progress"})", build));
  EXPECT_FALSE(agy().Parse("not json", build));
  EXPECT_FALSE(agy().Parse(R"({"event":"init","conversation_id":"  "})", build));
  EXPECT_TRUE(drain(build).empty());
}

TEST(AntigravityArgs, BuildAndOneShotCommandLines) {
  core::Config cfg = core::Defaults();
  BuilderInfo info{cfg, "tok", "http", "/opt/tessary/vellumark-tessary"};
  BuildRequest req;
  req.Prompt = "hello";
  req.System = "You build apps.";
  req.Local = true;
  Build fresh(req);
  // The system text has no option of its own. It goes in front of the prompt, with the note for a
  // local run in between, each set off by an empty line.
  const std::vector<std::string> head = {
      "--print",         "You build apps.\n\n" + std::string(kWhereRunningLocal) + "\n\nhello",
      "--output-format", "stream-json",
      "--mode",          "accept-edits"};
  EXPECT_EQ(agy().Args(info, fresh, req, {}), head);
  req.SessionID = "c-7";
  cfg.Models["antigravity"] = "gemini-3-pro";
  Build resumed(req);
  // The head stays the same for a resumed session: the system text is sent again, and the model
  // and the conversation are added at the end.
  auto want = head;
  want.insert(want.end(), {"--model", "gemini-3-pro", "--conversation", "c-7"});
  EXPECT_EQ(agy().Args(BuilderInfo{cfg, "tok", "http", "x"}, resumed, req, {}), want);

  // A one-shot question runs in plan mode and in the sandbox, and asks for plain json instead of
  // the stream. An empty system text adds no blank lines, and an empty model no --model.
  EXPECT_EQ(agy().OneShotArgs("hi", "", ""),
            (std::vector<std::string>{"--print", "hi", "--output-format", "json", "--mode",
                                      "plan", "--sandbox"}));
  EXPECT_EQ(agy().OneShotArgs("hi", "Be brief.", "gemini-x"),
            (std::vector<std::string>{"--print", "Be brief.\n\nhi", "--output-format", "json",
                                      "--mode", "plan", "--sandbox", "--model", "gemini-x"}));
}

// ---- builds with the stand-in ----

class AntigravityRun : public StandInRun {
 protected:
  AntigravityRun() : StandInRun("antigravity", &core::Config::Antigravity) {}
  void SetUp() override {
    StandInRun::SetUp();
    base::setEnv("FAKE_AGENT_HOME", tmp_.file("agy-home"));
  }
  void TearDown() override {
    StandInRun::TearDown();
    base::unsetEnv("FAKE_AGENT_HOME");
  }
  // Null when the file cannot be read, which is not the same as an empty object. A test that
  // expects the empty object therefore passes only if the file is there and holds no entry.
  json registrations() {
    json regs;
    if (!base::readJSONFile(tmp_.file("agy-home/.fake-agy/mcp.json"), regs)) return json();
    return regs;
  }
  // The log's events of these kinds, in order.
  std::vector<json> steps() {
    std::vector<json> out;
    for (auto& rec : readLog(log_)) {
      std::string e = rec.value("event", "");
      // Other log events are dropped and the order is kept, so the places 0, 1 and 2 show that the
      // registration came before the run and the removal after it.
      if (e == "mcp_add" || e == "start" || e == "mcp_remove") out.push_back(rec);
    }
    return out;
  }
  // The registered token file, checked to hold no token value on the way.
  static std::string tokenFileOf(const json& add) {
    return add["env"].value(kHubTokenFileEnv, "");
  }
};

TEST_F(AntigravityRun, RegisteredForTheRunAndRemovedAfterIt) {
  scenario({{"steps", {{{"text", "Here is what I found."}}}}});
  BuildRequest req;
  req.Prompt = "hello";
  req.System = "You build apps.";
  auto b = start(req);
  ASSERT_TRUE(b);
  auto events = eventsUntilDone(*b);
  ASSERT_TRUE(waitFinished(*b));
  builder()->Finish(b);
  EXPECT_EQ(textsOf(events), std::vector<std::string>{"Here is what I found."});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["usage"],
            (json{{"input_tokens", 10}, {"output_tokens", 5}, {"cache_read_input_tokens", 4}}));

  // Read only once the build has finished, since the removal is logged after the agent's run.
  auto log = steps();
  ASSERT_EQ(log.size(), 3u) << json(log).dump();
  const json& add = log[0];
  EXPECT_EQ(add["event"], "mcp_add");
  auto argv = add["argv"].get<std::vector<std::string>>();
  std::vector<std::string> tail = {"corvane", tessary::testing::programPath(), "--mcp", b->ID()};
  // Twelve words in all: 2 for "mcp add", 6 for three --env pairs and 4 for the tail. The check
  // comes first because the iterator arithmetic below needs that many.
  ASSERT_GE(argv.size(), 2 + 6 + tail.size());
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 2),
            (std::vector<std::string>{"mcp", "add"}));
  EXPECT_EQ(std::vector<std::string>(argv.end() - 4, argv.end()), tail);
  EXPECT_EQ(argv.size(), 2 + 6 + tail.size()) << "one --env per hub variable";
  // The token file's path differs from run to run, so it is taken from the record itself. The
  // comparison shows that these three variables are the only ones passed.
  EXPECT_EQ(add["env"],
            (json{{"CORVANE_HUB_PORT", std::to_string(cfg_.Port)},
                  {"CORVANE_HUB_SCHEME", "http"},
                  {kHubTokenFileEnv, tokenFileOf(add)}}));
  // Other processes can read a command line, so the token itself must not be in it; only the path
  // of a file is handed over.
  EXPECT_EQ(base::toJSON(add["argv"]).find(kToken), std::string::npos);
  EXPECT_EQ(add.value("ps", "").find(kToken), std::string::npos);
  EXPECT_EQ(log[1]["event"], "start");
  // Recorded when the agent started, so the entry was in place by then and named this very build.
  EXPECT_EQ(log[1]["registrations"]["corvane"]["args"], json::array({"--mcp", b->ID()}));
  EXPECT_EQ(log[1]["argv"][0], "--print");
  EXPECT_EQ(log[2]["event"], "mcp_remove");
  EXPECT_EQ(log[2]["argv"], json::array({"mcp", "remove", "corvane"}));
  // Checked before the file's absence, because an empty path does not exist either and would let
  // the next check pass for nothing.
  EXPECT_FALSE(tokenFileOf(add).empty());
  EXPECT_FALSE(fs::exists(tokenFileOf(add)));
  EXPECT_EQ(registrations(), json::object());
}

TEST_F(AntigravityRun, AStoppedBuildIsUnregisteredToo) {
  // The file is not created by the test, so within the 60 seconds only the Cancel below can end
  // the step.
  scenario({{"steps", {{{"wait_file", tmp_.file("never")}, {"timeout", 60}}}}});
  BuildRequest req;
  req.Prompt = "hello";
  auto b = start(req);
  ASSERT_TRUE(b);
  // Waits up to 500 times 20 ms, 10 seconds, for the agent to start. A Cancel before that would
  // not test a stop in the middle of a run.
  for (int i = 0; i < 500 && logEvents(log_, "start").empty(); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(logEvents(log_, "start").size(), 1u);
  b->Cancel();
  auto events = eventsUntilDone(*b);
  ASSERT_TRUE(waitFinished(*b));
  builder()->Finish(b);
  auto log = steps();
  ASSERT_EQ(log.size(), 3u) << json(log).dump();
  EXPECT_EQ(log[2]["event"], "mcp_remove");
  EXPECT_FALSE(fs::exists(tokenFileOf(log[0])));
  EXPECT_EQ(registrations(), json::object());
}

TEST_F(AntigravityRun, AFailedRegistrationStartsNoRun) {
  // Together with the error line this is more than the 200 characters that are kept. The checks
  // below want the end of the output, where the reason stands, with its trailing blanks removed.
  std::string noise(300, 'n');
  scenario({{"mcp_add_fails", noise + "\nerror: the config is locked  "}});
  BuildRequest req;
  req.Prompt = "hello";
  auto events = build(req);
  ASSERT_EQ(events.size(), 2u) << json(events).dump();
  std::string message = events[0]["message"];
  const std::string head = "could not register the phone with Antigravity: ";
  ASSERT_TRUE(message.starts_with(head)) << message;
  EXPECT_TRUE(message.ends_with("\nerror: the config is locked")) << message;
  EXPECT_LE(message.size(), head.size() + 200);
  EXPECT_EQ(events[1]["type"], "done");
  auto log = steps();
  // There is no start, and no removal either, as nothing was registered. The token file still has
  // to go.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["event"], "mcp_add");
  EXPECT_FALSE(fs::exists(tokenFileOf(log[0])));
}

TEST_F(AntigravityRun, AResumedBuildContinuesTheConversation) {
  scenario({{"steps", {{{"text", "again"}}}}});
  BuildRequest req;
  req.Prompt = "hello";
  req.SessionID = "conv-1";
  auto events = build(req);
  // The request's session id goes to the agent as its conversation, and the same id comes back
  // with the done event, so the next build can continue it too.
  EXPECT_EQ(after(lastArgv(), "--conversation"), "conv-1");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["session_id"], "conv-1");
}

}  // namespace
}  // namespace tessary::agents
