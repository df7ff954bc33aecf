// The free starter AI: when it serves, its relay call's answers and the
// one-shot prompt, against the starter stand-in.
#include "hub/agents/starter.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agents_fixture.h"
#include "base/sys/env.h"
#include "fakes/starter_server.h"
#include "hub/agents/builder.h"
#include "hub/agents/inprocess.h"
#include "hub/agents/oneshot.h"
#include "hub/agents/own_ai.h"
#include "hub/agents/services.h"
#include "hub/core/dirs.h"
#include "test_support.h"

namespace tessary::agents {
namespace {

namespace fs = std::filesystem;
using base::json;
using fakes::FakeResponse;
using fakes::FakeStarterServer;
using tessary::testing::LogCapture;

class StarterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(core::HomeDir());
    base::setEnv("VELLUMARK_STARTER_URL", starter_.url());
    base::setEnv("VELLUMARK_OWN_AI_BASES", "google=" + starter_.url());
    installOwnAI();
    installInProcess();
    // An own AI saved by an earlier test would take the builds from the starter.
    ASSERT_TRUE(saveOwnAI("", {}, {}, ""));
    cfg_ = core::Defaults();
    // These paths do not exist, which is how a test gets the "no agent" state.
    cfg_.Agent = "claude";
    cfg_.Claude = "/nonexistent/claude";
    cfg_.Gemini = "/nonexistent/gemini";
    // Drops what earlier tests logged, so that loggedWith sees just this test's lines.
    LogCapture::get().take();
  }
  void TearDown() override {
    // The tests put lambdas here that capture their locals by reference, so they must not outlive
    // the test.
    agentServices() = {};
    base::unsetEnv("VELLUMARK_STARTER_URL");
    base::unsetEnv("VELLUMARK_OWN_AI_BASES");
    ASSERT_TRUE(saveOwnAI("", {}, {}, ""));
  }

  FakeStarterServer starter_;
  core::Config cfg_;
  tessary::testing::TempDir tmp_;
};

// The starter serves when it is allowed, no own key is saved and there is no agent that is both
// found and signed in. An agent that is found but not signed in still leaves the work to the
// starter.
TEST_F(StarterTest, WhenTheStarterServes) {
  std::string agent = testing::writeScript(tmp_.file("claude"), "exit 0\n");
  struct Case {
    const char* name;
    // signedIn is what the hook below answers. The first row has it true with no agent and still
    // wants the starter, so being signed in counts for nothing without an agent.
    bool noStarter, ownKey, agentThere, signedIn;
    bool want;
  };
  const Case cases[] = {
      {"no agent", false, false, false, true, true},
      {"no_starter_ai, no agent", true, false, false, true, false},
      {"own key, no agent", false, true, false, true, false},
      {"a found, signed-in agent", false, false, true, true, false},
      {"a found agent that is not signed in", false, false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so the agent path of one row does not carry over to the next.
    core::Config cfg = cfg_;
    cfg.NoStarterAI = c.noStarter;
    if (c.agentThere) cfg.Claude = agent;
    // Saved in each row, the empty one too: the key of the third row would otherwise still be
    // there for the fourth.
    ASSERT_TRUE(c.ownKey ? saveOwnAI("google", {{"google", "k"}}, {}, "")
                         : saveOwnAI("", {}, {}, ""));
    agentServices().requireSignedIn = [&c](const Brain&,
                                           const std::string&) -> std::optional<base::Error> {
      if (c.signedIn) return std::nullopt;
      return base::Error("sign in first");
    };
    // PickBrain's result is used unchecked, so the rows without an agent rely on it still giving a
    // brain. The two forms of useStarter must agree.
    EXPECT_EQ(useStarter(*PickBrain(cfg), cfg), c.want);
    EXPECT_EQ(agents::useStarter(cfg), c.want) << "through the runner's hook";
  }
}

TEST_F(StarterTest, ThreeAppBuildsRunAtOnceEvenWithGeminiAndGetNoMemoryNote) {
  cfg_.Agent = "gemini";
  int notes = 0;
  agentServices().sessionMemory = [&](BuildRequest&, const std::string&, const core::Config&) {
    ++notes;
  };
  auto builder = Builder::make("tok", "http", cfg_, "/bin/false");
  std::vector<std::shared_ptr<core::Build>> started;
  // The delay of 300 ms holds the scripted answer back while the loop below goes on to start the
  // other builds.
  starter_.script(
      {FakeResponse::slow(std::chrono::milliseconds(300), FakeStarterServer::turn({"ok"}))});
  // All three are started before any is drained, so a limit of one build at a time would show as a
  // null build here.
  for (const char* app : {"a", "b", "c"}) {
    BuildRequest req;
    req.Project = std::string("desk-app:") + app;
    auto b = builder->StartLocal(
        [](const std::string&, const json&) {
          return json{{"ok", true}};
        },
        req);
    ASSERT_TRUE(b) << app;
    started.push_back(b);
  }
  for (auto& b : started) {
    auto events = testing::eventsUntilDone(*b);
    EXPECT_EQ(events.back()["type"], "done");
    EXPECT_TRUE(testing::waitFinished(*b));
    builder->Finish(b);
  }
  // One model turn for each build makes three requests.
  EXPECT_EQ(starter_.requests().size(), 3u);
  EXPECT_EQ(notes, 0) << "no memory tool reaches the in-process loop";
}

TEST_F(StarterTest, WithTheStarterOffABuildWithoutAnAgentSaysSo) {
  cfg_.NoStarterAI = true;
  int notes = 0;
  agentServices().sessionMemory = [&](BuildRequest&, const std::string&, const core::Config&) {
    ++notes;
  };
  auto builder = Builder::make("tok", "http", cfg_, "/bin/false");
  BuildRequest req;
  req.Project = "desk-app:a";
  auto b = builder->StartLocal(
      [](const std::string&, const json&) {
        return json{{"ok", true}};
      },
      req);
  // A build is handed back even though its agent cannot start; the failure arrives as its first
  // event.
  ASSERT_TRUE(b);
  auto events = testing::eventsUntilDone(*b);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "error");
  EXPECT_TRUE(
      events[0]["message"].get<std::string>().starts_with("could not start Claude (Claude Code): "))
      << events[0];
  EXPECT_TRUE(testing::waitFinished(*b));
  builder->Finish(b);
  // With the starter off, the failed start must not fall back to it.
  EXPECT_TRUE(starter_.requests().empty());
  EXPECT_EQ(notes, 1) << "an agent's build is told of its memory tools";
}

// Frames each event as server-sent events do, with a blank line to end it: {"a":1} becomes "data:
// {"a":1}" and two line breaks. The JSON has to stay on one line for this to hold.
std::string sseBody(const std::vector<json>& events) {
  std::string out;
  for (const auto& e : events) out += "data: " + base::toJSON(e) + "\n\n";
  return out;
}

FakeResponse streamed(const std::vector<json>& events) {
  FakeResponse r = FakeStarterServer::cut({});
  r.body = sseBody(events);
  return r;
}

json chunk(const std::string& text) {
  return json{
      {"candidates", json::array({{{"content", {{"parts", json::array({{{"text", text}}})}}}}})}};
}

// The event that ends the stream decides the status: a final gives 200, an error or a missing end
// gives 502, and a final that hit the length limit gives 422. The first deciding event wins, and a
// final beats an error inside the same event.
TEST_F(StarterTest, TheRelaysStreamedAnswers) {
  // The relay answers with the value under x_final, without this wrapper.
  json final = {{"x_final", FakeStarterServer::answerOf(json::array({{{"text", "all"}}}))}};
  json error = {{"error", {{"status", "INTERNAL"}}}};
  json outOfRoom = final;
  outOfRoom["x_final"]["candidates"][0]["finishReason"] = "MAX_TOKENS";
  const json roomRefused = {
      {"error", {{"message", "it ran out of room in one answer. Say \"continue\", or ask for a smaller step."}}}};
  struct Case {
    const char* name;
    std::vector<json> events;
    int status;
    json answer;
  };
  const std::vector<Case> cases = {
      {"final", {chunk("a"), final}, 200, final["x_final"]},
      {"an error wins over a later final", {chunk("a"), error, final}, 502, error},
      {"final and error in one event is final",
       {chunk("a"), json{{"x_final", final["x_final"]}, {"error", error["error"]}}},
       200,
       final["x_final"]},
      {"no final event",
       {chunk("a")},
       502,
       json{{"error", {{"message", "starter: the answer stopped part way"}}}}},
      // Half an answer, ended at the model's length limit, is not taken whole.
      {"a final answer ended at the length limit", {chunk("a"), outOfRoom}, 422, roomRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    starter_.script({streamed(c.events)});
    std::vector<std::string> pieces;
    TextSink sink = [&](const std::string& p) { pieces.push_back(p); };
    OwnAnswer a = starterRelay(json{{"contents", json::array()}}, &sink);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.answer, c.answer);
    // The piece has gone to the sink before the outcome is known, so it is there on failures too.
    // The final's own text, "all", is not sent to the sink.
    EXPECT_EQ(pieces, (std::vector<std::string>{"a"}));
  }
  // The same answer unstreamed.
  starter_.script({FakeResponse{200, {{"content-type", "application/json"}}, outOfRoom["x_final"].dump()}});
  // With no sink the relay reads a plain JSON answer, and the length limit turns the server's 200
  // into 422 here as well.
  OwnAnswer plain = starterRelay(json{{"contents", json::array()}}, nullptr);
  EXPECT_EQ(plain.status, 422);
  EXPECT_EQ(plain.answer, roomRefused);

  auto req = starter_.requests().back();
  EXPECT_EQ(req.header("origin"), "app://vellumark-tessary");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_TRUE(req.header("user-agent").starts_with("vellumark-tessary/"));
}

// Taking the lines empties the log, so a call sees just what was logged since the last one. The
// text may stand anywhere in a line.
bool loggedWith(const std::string& prefix) {
  for (const auto& l : LogCapture::get().take()) {
    if (l.find(prefix) != std::string::npos) return true;
  }
  return false;
}

TEST_F(StarterTest, OneShotsWithNoAgentGoToTheStarter) {
  json images = json::array(
      {{{"mime", "image/png"}, {"data", "AAAA"}}, {{"mime", "image/jpeg"}, {"data", "BBBB"}}});
  json cut = FakeStarterServer::answerOf(json::array({{{"text", "The first half of"}}}));
  cut["candidates"][0]["finishReason"] = "MAX_TOKENS";
  struct Case {
    const char* name;
    FakeResponse answer;
    json want;
  };
  // Both 429 answers are limits and only the status word tells them apart. Other failures, and
  // answers with no usable text, end in the same general message.
  const std::vector<Case> cases = {
      {"untrimmed", FakeStarterServer::plain(json::array({{{"text", "  hi "}}})),
       json{{"ok", true}, {"text", "  hi "}}},
      {"thoughts are not the answer",
       FakeStarterServer::plain(
           json::array({{{"text", "hmm"}, {"thought", true}}, {{"text", "Yes"}}})),
       json{{"ok", true}, {"text", "Yes"}}},
      {"thought only",
       FakeStarterServer::plain(json::array({{{"text", "hmm"}, {"thought", true}}})),
       json{{"ok", false}, {"text", kStarterCouldNotAnswer}}},
      {"daily limit", FakeStarterServer::failure(429, "DAILY_LIMIT"),
       json{{"ok", false}, {"text", kStarterDailyLimit}}},
      {"busy", FakeStarterServer::failure(429, "RESOURCE_EXHAUSTED"),
       json{{"ok", false}, {"text", kStarterBusy}}},
      {"other", FakeStarterServer::failure(500, ""),
       json{{"ok", false}, {"text", kStarterCouldNotAnswer}}},
      // Half an answer, ended at the model's length limit, is no answer.
      {"ended at the length limit", FakeResponse::json(200, base::toJSON(cut)),
       json{{"ok", false}, {"text", kStarterCouldNotAnswer}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    starter_.script({c.answer});
    EXPECT_EQ(OneShot("what?", "Be brief.", "", images, cfg_), c.want);
  }
  // Every row sent the same prompt, system text and images, so the last body stands for them all.
  // The prompt comes first, then the images in their given order.
  json body = starter_.bodies().back();
  EXPECT_EQ(body["contents"][0]["parts"],
            (json::array({{{"text", "what?"}},
                          {{"inlineData", {{"mimeType", "image/png"}, {"data", "AAAA"}}}},
                          {{"inlineData", {{"mimeType", "image/jpeg"}, {"data", "BBBB"}}}}})));
  EXPECT_EQ(body["systemInstruction"]["parts"][0]["text"], "Be brief.");
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(starter_.requests().back().query, "");
  // What follows is the time taken, which varies, so the match stops before it.
  EXPECT_TRUE(loggedWith("AI: starter 500 in "));

  // Nothing is expected to listen on port 1, so the connection itself fails. The address was set
  // up before this change, hence the call to setStarterAddress.
  base::setEnv("VELLUMARK_STARTER_URL", "http://127.0.0.1:1/relay");
  setStarterAddress();
  EXPECT_EQ(OneShot("x", "", "", json::array(), cfg_),
            (json{{"ok", false}, {"text", kStarterCouldNotAnswer}}));
  EXPECT_TRUE(loggedWith("AI: starter: POST http://127.0.0.1:1/relay: "));
}

}  // namespace
}  // namespace tessary::agents
