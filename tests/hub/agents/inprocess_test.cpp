// The in-process agent loop against the starter stand-in and the own-key
// model stand-in: events, tools, the session file and the loop's limits.
#include "hub/agents/inprocess.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agents_fixture.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "fakes/model_server.h"
#include "fakes/starter_server.h"
#include "hub/agents/own_ai.h"
#include "hub/agents/services.h"
#include "hub/agents/starter.h"
#include "hub/core/dirs.h"
#include "test_support.h"

namespace tessary::agents {
namespace {

namespace fs = std::filesystem;
using base::json;
using fakes::FakeModelServer;
using fakes::FakeResponse;
using fakes::FakeStarterServer;
using tessary::testing::LogCapture;
using tessary::testing::modeOf;

// Points the starter and the own-key services at local servers through the environment and clears
// the process-wide settings and hooks around each test. Without a saved key the loop talks to
// starter_; the derived fixture saves one, and then model_ answers.
class InProcessTest : public ::testing::Test {
 protected:
  // The addresses go into the environment before the two installs. Changing the starter's variable
  // later is not enough by itself: the test that does so calls setStarterAddress() afterwards.
  void SetUp() override {
    fs::create_directories(core::HomeDir());
    base::setEnv("VELLUMARK_STARTER_URL", starter_.url());
    base::setEnv("VELLUMARK_OWN_AI_BASES", model_.basesVar());
    installOwnAI();
    installInProcess();
    ASSERT_TRUE(saveOwnAI("", {}, {}, ""));
    // Waits are noted instead of slept, so a test that sees 10, 20 and 30 seconds of waiting still
    // ends at once and can check the exact lengths.
    detail::setOwnWaitForTest([this](std::chrono::milliseconds d) { waits_.push_back(d.count()); });
    LogCapture::get().take();
  }
  // The wait hook captures this fixture, and a test may set a starter hook that captures its own
  // locals, so both must be gone before the next test runs. The saved key goes too, or a later
  // build would not use the starter.
  void TearDown() override {
    detail::setOwnWaitForTest(nullptr);
    detail::setStarterCallForTest(nullptr);
    agentServices() = {};
    base::unsetEnv("VELLUMARK_STARTER_URL");
    base::unsetEnv("VELLUMARK_OWN_AI_BASES");
    ASSERT_TRUE(saveOwnAI("", {}, {}, ""));
  }

  // The default project is an app, which matters: after a change the loop looks at an app's page
  // again, but not at a desk-space project. The two tools differ in that see_app's schema has no
  // properties, which the first test relies on.
  static BuildRequest request(const std::string& prompt, const std::string& session = "",
                              const std::string& project = "desk-app:notes") {
    BuildRequest req;
    req.Prompt = prompt;
    req.System = "You build apps.";
    req.Project = project;
    req.SessionID = session;
    req.Tools =
        json::array({json{{"name", "write_file"},
                          {"description", "Writes a file."},
                          {"input_schema",
                           {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}},
                     json{{"name", "see_app"},
                          {"description", "Looks."},
                          {"input_schema", {{"type", "object"}}}}});
    return req;
  }

  // The app's tools: each call recorded; see_app gives a picture.
  LocalTools tools() {
    // Runs on the build's thread, so calls_ is to be read after that thread is joined. An unknown
    // name is answered like write_file, and a missing path gives just "wrote ".
    return [this](const std::string& name, const json& input) {
      calls_.push_back(name);
      if (name == "see_app")
        return json{{"ok", true}, {"text", "looks fine"}, {"image_b64", "AAAA"}};
      if (name == "read_log") return json{{"ok", true}, {"text", log_}};
      return json{{"ok", true}, {"text", "wrote " + input.value("path", "")}};
    };
  }

  // The loop runs on a second thread while this one reads its events up to done. The join comes
  // before the return because the loop may still be working after that event; once joined, calls_,
  // waits_ and the session file are settled. With cancelFirst the build is stopped before the loop
  // begins.
  std::vector<json> run(const BuildRequest& req, bool cancelFirst = false) {
    build_ = std::make_shared<Build>(req);
    build_->setLocal(tools());
    if (cancelFirst) build_->Cancel();
    std::thread t([&] { runStarter(*build_, req); });
    auto events = testing::eventsUntilDone(*build_);
    t.join();
    return events;
  }

  static std::vector<json> ofType(const std::vector<json>& events, const std::string& type) {
    std::vector<json> out;
    for (const auto& e : events)
      if (e["type"] == type) out.push_back(e);
    return out;
  }
  // Gives the last error's message, or an empty string when there was none, so comparing with ""
  // checks that a build did not fail.
  static std::string errorOf(const std::vector<json>& events) {
    auto errors = ofType(events, "error");
    return errors.empty() ? "" : errors.back()["message"].get<std::string>();
  }
  // A file that is missing or cannot be read is not reported here; the comparison in the test then
  // fails on the value.
  static json session(const std::string& id) {
    json list;
    base::readJSONFile(starterSessionPath(id), list);
    return list;
  }

  FakeStarterServer starter_;
  FakeModelServer model_;
  // In milliseconds, in the order the waits were asked for.
  std::vector<int64_t> waits_;
  std::vector<std::string> calls_;
  // The text read_log answers with. While it stays empty, the look after a change finds no page
  // errors and adds no turn.
  std::string log_;
  // Kept after run() returns so that a test can still ask the build for its log name.
  std::shared_ptr<Build> build_;
};

TEST_F(InProcessTest, AStarterBuildStreamsRunsToolsAndKeepsItsSession) {
  starter_.script(
      {FakeStarterServer::turn({"Writing ", "it."}, json::array({FakeStarterServer::call(
                                                        "write_file", {{"path", "index.html"}})})),
       FakeStarterServer::turn({}, json::array({FakeStarterServer::call("see_app")})),
       FakeStarterServer::turn({"Done."})});
  auto events = run(request("make notes"));
  std::vector<std::string> types = testing::typesOf(events);
  // The second turn is a bare tool call, so it adds no delta and no assistant event between the
  // two pairs of tool events.
  EXPECT_EQ(types, (std::vector<std::string>{"session", "delta", "delta", "assistant", "tool_call",
                                             "tool_result", "tool_call", "tool_result", "delta",
                                             "assistant", "done"}));
  std::string id = events[0]["session_id"];
  EXPECT_TRUE(RE2::FullMatch(id, "starter-[0-9a-f]{16}")) << id;
  EXPECT_EQ(events[1]["text"], "Writing ");
  EXPECT_EQ(events[3]["text"], "Writing it.");
  EXPECT_EQ(events.back(), (json{{"type", "done"}, {"changed_plugins", true}, {"session_id", id}}));
  // The look-again: read_log, see_app, read_log, with no events.
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"write_file", "see_app", "read_log", "see_app", "read_log"}));

  auto bodies = starter_.bodies();
  // One request for each scripted turn. The look after the change found nothing new, so there is
  // no fourth.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]["systemInstruction"]["parts"][0]["text"], "You build apps.");
  EXPECT_EQ(bodies[0]["generationConfig"]["temperature"], 0.2);
  json decls = bodies[0]["tools"][0]["functionDeclarations"];
  EXPECT_TRUE(decls[0].contains("parameters"));
  // An object schema without properties is sent with no parameters at all, while write_file keeps
  // its own.
  EXPECT_FALSE(decls[1].contains("parameters"));
  EXPECT_EQ(starter_.requests()[0].query, "alt=sse");
  // The picture went to the model while the build ran.
  json lastUser = bodies[2]["contents"][4];
  // Entry 4 is the result of see_app: prompt, write_file call, its result, see_app call, its
  // result. The picture follows the function response as a part of its own.
  EXPECT_EQ(lastUser["parts"][1]["inlineData"],
            (json{{"mimeType", "image/jpeg"}, {"data", "AAAA"}}));

  std::string path = starterSessionPath(id);
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(modeOf(fs::path(path).parent_path()), 0700);
  json kept = session(id);
  // The five entries of the last request plus the model's closing "Done." make six.
  ASSERT_EQ(kept.size(), 6u) << kept.dump();
  // In the file a short text takes the picture's place, so the kept conversation does not carry
  // the image data.
  EXPECT_EQ(kept[4]["parts"][1], (json{{"text", "[a picture was here]"}}));
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // The next ask continues the conversation.
  starter_.script({FakeStarterServer::turn({"Sure."})});
  auto again = run(request("now blue", id));
  EXPECT_EQ(again[0]["session_id"], id);
  json contents = starter_.bodies().back()["contents"];
  // Six kept entries and the new prompt. The earlier conversation comes from the session file,
  // since each run makes a new Build.
  ASSERT_EQ(contents.size(), 7u);
  EXPECT_EQ(contents[0]["parts"][0]["text"], "make notes");
  EXPECT_EQ(contents[6],
            (json{{"role", "user"}, {"parts", json::array({{{"text", "now blue"}}})}}));
}

TEST_F(InProcessTest, StarterFailures) {
  struct Case {
    const char* name;
    std::vector<FakeResponse> script;
    std::string want;
    // Counts requests, the first one included, so three repeats give 4.
    size_t calls;
    std::vector<int64_t> waits;
  };
  // What decides a repeat is the kind of failure: 503, and 429 unless it names the daily limit,
  // are asked again after 10, 20 and 30 seconds. A daily limit, a 500 or a stream that was cut
  // ends the build after one request. When the repeats run out, 503 and 429 still end with
  // different texts.
  const std::vector<Case> cases = {
      {"daily limit, once",
       {FakeStarterServer::failure(429, "DAILY_LIMIT")},
       kStarterDailyLimit,
       1,
       {}},
      {"busy, three repeats",
       {FakeStarterServer::failure(503, "")},
       kStarterCouldNotAnswer,
       4,
       {10000, 20000, 30000}},
      {"429 without daily limit is repeated",
       {FakeStarterServer::failure(429, "RESOURCE_EXHAUSTED")},
       kStarterBusy,
       4,
       {10000, 20000, 30000}},
      {"chunks without a final event",
       {FakeStarterServer::cut({"half"})},
       kStarterCouldNotAnswer,
       1,
       {}},
      {"other failure", {FakeStarterServer::failure(500, "")}, kStarterCouldNotAnswer, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps its requests from case to case, so each case counts from where the last one
    // ended.
    size_t before = starter_.requests().size();
    waits_.clear();
    starter_.script(c.script);
    LogCapture::get().take();
    auto events = run(request("hi"));
    EXPECT_EQ(errorOf(events), c.want);
    EXPECT_EQ(events.back()["type"], "done");
    EXPECT_EQ(starter_.requests().size() - before, c.calls);
    EXPECT_EQ(waits_, c.waits);
    // Four requests mark the cases that were repeated, the ones that write these log lines.
    if (c.calls == 4) {
      auto lines = LogCapture::get().take();
      std::string label = build_->logName();
      for (const char* want :
           {": starter busy, asking again in 10s", ": starter busy, asking again in 20s",
            ": starter busy, asking again in 30s", ": starter turn 1 (again): "}) {
        bool seen = false;
        // The build's label and the message must stand together in one line, so a line from
        // another build cannot satisfy the check.
        for (const auto& l : lines) seen = seen || l.find(label + want) != std::string::npos;
        EXPECT_TRUE(seen) << want;
      }
    }
  }
}

TEST_F(InProcessTest, TheStreamedFormFallsBackAndAQueryGetsAnAmpersand) {
  // The address now has a query of its own, so the streamed form must add its parameter with "&";
  // the other tests see "alt=sse" alone.
  base::setEnv("VELLUMARK_STARTER_URL", starter_.url("key=1"));
  setStarterAddress();
  // The 404 answers the streamed request, and the loop then asks again without alt=sse. That whole
  // answer gives an assistant event and no deltas.
  starter_.script({FakeResponse::text(404, "no"),
                   FakeStarterServer::plain(json::array({{{"text", "Plain."}}}))});
  auto events = run(request("hi"));
  EXPECT_EQ(ofType(events, "assistant").at(0)["text"], "Plain.");
  EXPECT_TRUE(ofType(events, "delta").empty());
  auto reqs = starter_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query, "key=1&alt=sse");
  EXPECT_EQ(reqs[1].query, "key=1");
}

TEST_F(InProcessTest, FortyStepsStopTheBuildWithTheToolResultsKept) {
  // One scripted answer serves for the whole build, so the model asks for see_app on each turn and
  // would never end by itself.
  starter_.script({FakeStarterServer::turn({}, json::array({FakeStarterServer::call("see_app")}))});
  auto events = run(request("loop"));
  EXPECT_EQ(errorOf(events), "Stopped after 40 steps. Say \"continue\" to go on.");
  EXPECT_EQ(starter_.requests().size(), 40u);
  json kept = session(events[0]["session_id"]);
  // The prompt, then a call and its result for each of 40 steps: 1 + 2 × 40 = 81. The result of
  // the last call is in the file, so a "continue" does not start from a call without an answer.
  ASSERT_EQ(kept.size(), 81u);
  EXPECT_EQ(kept.back()["role"], "user");
  EXPECT_TRUE(kept.back()["parts"][0].contains("functionResponse"));
}

TEST_F(InProcessTest, MalformedCallsAndEmptyAnswers) {
  // Built from a cut stream with its body replaced: one final event that has a finish reason but
  // no content.
  FakeResponse malformed = FakeStarterServer::cut({});
  malformed.body =
      "data: " +
      base::toJSON(
          json{{"x_final",
                {{"candidates", json::array({{{"finishReason", "MALFORMED_FUNCTION_CALL"}}})}}}}) +
      "\n\n";
  starter_.script({malformed, FakeStarterServer::turn({"Fixed."})});
  auto once = run(request("a"));
  EXPECT_EQ(errorOf(once), "");
  // Entry 0 is the prompt, so the notice follows it directly: the malformed turn itself leaves no
  // entry in the conversation.
  EXPECT_EQ(starter_.bodies().back()["contents"][1]["parts"][0]["text"], kMalformedNotice);

  // Now each answer is malformed. The model gets one more chance within a build, and the second
  // failure ends it as no answer.
  starter_.script({malformed});
  auto twice = run(request("b"));
  EXPECT_EQ(errorOf(twice), kNoAnswer);

  // A part marked as thought does not count as an answer and is not shown, so a turn holding
  // nothing else ends like an empty one.
  starter_.script(
      {FakeStarterServer::turn({}, json::array({{{"text", "hmm"}, {"thought", true}}}))});
  auto thought = run(request("c"));
  EXPECT_EQ(errorOf(thought), kNoAnswer);
  EXPECT_TRUE(ofType(thought, "assistant").empty());
}

TEST_F(InProcessTest, ACancelledBuildStillEndsAndSaves) {
  auto events = run(request("never sent"), true);
  EXPECT_EQ(testing::typesOf(events), (std::vector<std::string>{"session", "done"}));
  EXPECT_EQ(events[1]["changed_plugins"], false);
  // The stop is seen before the first request, yet the prompt is saved, so a later ask in this
  // session still knows it.
  EXPECT_TRUE(starter_.requests().empty());
  EXPECT_EQ(
      session(events[0]["session_id"]),
      (json::array({{{"parts", json::array({{{"text", "never sent"}}})}, {"role", "user"}}})));
}

// Stop pressed while the model's answer is being carried out: the calls
// that answer holds after the stop are not made.
TEST_F(InProcessTest, AStopDuringAToolCallRunsNoMoreOfTheAnswer) {
  starter_.script({FakeStarterServer::turn(
                       {"Writing."}, json::array({FakeStarterServer::call("write_file", {{"path", "a"}}),
                                                  FakeStarterServer::call("write_file", {{"path", "b"}}),
                                                  FakeStarterServer::call("write_file", {{"path", "c"}})})),
                   FakeStarterServer::turn({"Done."})});
  auto req = request("make notes");
  build_ = std::make_shared<Build>(req);
  auto inner = tools();
  // The stop comes from inside the first tool call, after its work is done. Its result is still
  // reported, which is why one tool_result is expected, but "b" and "c" are not run and the second
  // scripted turn is not asked for.
  build_->setLocal([&](const std::string& name, const json& input) {
    json result = inner(name, input);
    if (calls_.size() == 1) build_->Cancel();
    return result;
  });
  std::thread t([&] { runStarter(*build_, req); });
  auto events = testing::eventsUntilDone(*build_);
  t.join();
  EXPECT_EQ(calls_, (std::vector<std::string>{"write_file"}));
  EXPECT_EQ(ofType(events, "tool_result").size(), 1u);
  EXPECT_EQ(starter_.requests().size(), 1u);
  EXPECT_EQ(events.back()["type"], "done");
}

TEST_F(InProcessTest, ASessionIdThatCouldNameAnotherFileStartsANewSession) {
  // A well-formed conversation, so that loading it by mistake would show: the request would hold
  // two entries instead of one.
  std::string outside = core::DataDir() + "/secret.json";
  ASSERT_TRUE(
      base::writeFileAtomic(outside, "[{\"role\":\"user\",\"parts\":[{\"text\":\"x\"}]}]", 0600));
  // The first four hold characters that a session id may not have; the last is well formed but has
  // no file. Either way the build goes on under a fresh id.
  for (std::string id : {"../secret", "..", "a.b", "a\\b", "missing-one"}) {
    SCOPED_TRACE(id);
    auto events = run(request("hi", id));
    std::string got = events[0]["session_id"];
    EXPECT_TRUE(got.starts_with("starter-")) << got;
    EXPECT_EQ(starter_.bodies().back()["contents"].size(), 1u);
  }
}

TEST_F(InProcessTest, TheAppIsAskedToFixNewPageErrorsAtMostTwice) {
  starter_.script({FakeStarterServer::turn({"Writing."}, json::array({FakeStarterServer::call(
                                                             "write_file", {{"path", "a"}})})),
                   FakeStarterServer::turn({"Done."})});
  // Each look sees one more error line than the one before.
  int looks = 0;
  auto req = request("make");
  build_ = std::make_shared<Build>(req);
  // The error line carries the number of looks so far: 0 before the first, then 1, then 2. Each
  // look thus finds a line that was not in the log before, and would go on finding one without a
  // limit.
  build_->setLocal([&](const std::string& name, const json&) {
    if (name == "see_app") ++looks;
    if (name == "read_log")
      return json{{"ok", true}, {"text", "GET /x\nGET /error " + std::to_string(looks)}};
    return json{{"ok", true}, {"text", "ok"}};
  });
  std::thread t([&] { runStarter(*build_, req); });
  auto events = testing::eventsUntilDone(*build_);
  t.join();
  EXPECT_EQ(looks, 2);
  auto bodies = starter_.bodies();
  // The write, the "Done.", and one turn for each of the two looks.
  ASSERT_EQ(bodies.size(), 4u);
  std::string asked = bodies[2]["contents"].back()["parts"][0]["text"];
  // Just the new line is quoted: "GET /x" was in the log before the look, so it is left out.
  EXPECT_EQ(
      asked,
      "Tessary opened the app after your last change, and its page now reports:\n\nGET /error 1"
      "\n\nFix it, then look again (see_app, then read_log). Say in one line what was wrong.");

  // Another project is never asked.
  looks = 0;
  starter_.script({FakeStarterServer::turn({"W."}, json::array({FakeStarterServer::call(
                                                       "write_file", {{"path", "a"}})})),
                   FakeStarterServer::turn({"Done."})});
  auto other = request("make", "", "desk-space:s");
  build_ = std::make_shared<Build>(other);
  build_->setLocal([&](const std::string& name, const json&) {
    if (name == "see_app") ++looks;
    return json{{"ok", true}, {"text", "GET /error x"}};
  });
  std::thread t2([&] { runStarter(*build_, other); });
  testing::eventsUntilDone(*build_);
  t2.join();
  // Although the log holds an error line here too, see_app is not called even once for this kind
  // of project.
  EXPECT_EQ(looks, 0);
}

TEST_F(InProcessTest, SavesOfOneSessionAtOnceLeaveOneWholeFile) {
  // Fifty entries of 4000 characters make about 200 KB, large enough for a half-written file to be
  // met by the reader. The two conversations differ in their letter, so a mixture would equal
  // neither.
  auto conversation = [](char fill) {
    json c = json::array();
    for (int i = 0; i < 50; ++i)
      c.push_back(
          json{{"role", "user"}, {"parts", json::array({{{"text", std::string(4000, fill)}}})}});
    return c;
  };
  const json a = conversation('a'), b = conversation('b');
  std::atomic<bool> done{false};
  int unreadable = 0;
  std::thread reader([&] {
    while (!done) {
      json got;
      // Before the first save there is no file, which is no failure; only a file that exists but
      // does not parse is counted.
      if (fs::exists(starterSessionPath("starter-same")) &&
          !base::readJSONFile(starterSessionPath("starter-same"), got))
        ++unreadable;
    }
  });
  std::thread one([&] {
    for (int i = 0; i < 100; ++i) saveStarterSession("starter-same", a);
  });
  std::thread two([&] {
    for (int i = 0; i < 100; ++i) saveStarterSession("starter-same", b);
  });
  one.join();
  two.join();
  // Set after both writers are joined, so the reader watches through the last save. Its count is
  // read after its own join and needs no lock.
  done = true;
  reader.join();
  EXPECT_EQ(unreadable, 0);
  // Either save may come last; what matters is that the file is one of the two in full.
  json kept = session("starter-same");
  EXPECT_TRUE(kept == a || kept == b);
  EXPECT_FALSE(fs::exists(starterSessionPath("starter-same") + ".tmp"));
}

// A stopped build whose model call still runs after its reader let it go
// (the Builder forgets such a build after a while, and the next one of the
// same session may start) ends after that later build saved the session:
// it does not lay its older conversation over the later one.
TEST_F(InProcessTest, AStoppedBuildThatEndsLateLeavesALaterBuildsSession) {
  auto said = [](const char* role, const char* text) {
    return json{{"parts", json::array({{{"text", text}}})}, {"role", role}};
  };
  // Gives both builds a session to continue, so that each starts from the same two entries.
  saveStarterSession("starter-kept", json::array({said("user", "before"), said("model", "Sure.")}));
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, released = false;
  // Takes the place of the call to the starter. A conversation that ends in "first" is held until
  // released is set; another is answered at once. It captures this test's locals, so the late
  // thread has to be joined before they go.
  detail::setStarterCallForTest([&](const json& body, const TextSink&) {
    auto answer = [](const char* text) {
      return OwnAnswer{json{{"candidates",
                             json::array({{{"content", {{"parts", json::array({{{"text", text}}})}}}}})}},
                       200, std::nullopt};
    };
    if (body["contents"].back()["parts"][0].value("text", "") != "first") return answer("Second.");
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return answer("First.");
  });
  auto firstAsk = request("first", "starter-kept");
  // Held in a local because run() puts the second build into build_.
  auto first = std::make_shared<Build>(firstAsk);
  first->setLocal(tools());
  std::thread late([&] { runStarter(*first, firstAsk); });
  {
    std::unique_lock lock(mu);
    // Waits until the first build is inside its model call: by then it has loaded the session, and
    // what it holds will be older than what the second build saves.
    cv.wait(lock, [&] { return asked; });
  }
  first->Cancel();

  auto events = run(request("second", "starter-kept"));
  EXPECT_EQ(ofType(events, "assistant").at(0)["text"], "Second.");
  const json later = session("starter-kept");
  // The second build's turn follows the two kept entries directly. The first build's prompt is not
  // there, as that build has saved nothing yet.
  EXPECT_EQ(later, json::array({said("user", "before"), said("model", "Sure."), said("user", "second"),
                                said("model", "Second.")}));
  {
    std::lock_guard lock(mu);
    // Only now does the first build's call return, after the later conversation is in the file.
    released = true;
    cv.notify_all();
  }
  auto firstEvents = testing::eventsUntilDone(*first);
  late.join();
  EXPECT_EQ(firstEvents.back()["type"], "done");
  // The stopped build still sends its done event but must leave the file as it was, without
  // "first" or "First." in it.
  EXPECT_EQ(session("starter-kept"), later);
}

class OwnKeyLoopTest : public InProcessTest {
 protected:
  // Saves a key and the model "m1" for one service and makes it the active one. Only "custom" is
  // given an address here; the named services find the local server through the variable set in
  // SetUp.
  void use(const std::string& service) {
    std::map<std::string, std::string> models = {{service, "m1"}};
    ASSERT_TRUE(saveOwnAI(service, {{service, "sk-loop"}}, models,
                          service == "custom" ? model_.url("/v1") : ""));
    ASSERT_TRUE(activeOwnAI());
  }
};

TEST_F(OwnKeyLoopTest, ChatCompletionsStreamDrivesTheLoop) {
  use("custom");
  // The tool's input arrives in two pieces, {"path" and :"index.html"}, neither of which is JSON
  // alone. They have to be joined before they are parsed, as the tool_call check below shows.
  model_.script(fakes::kChatPath,
                {FakeModelServer::events(FakeModelServer::chatToolChunks(
                     "call_9", "write_file", {"{\"path\"", ":\"index.html\"}"})),
                 FakeModelServer::events(FakeModelServer::chatChunks({"All ", "done."}))});
  auto events = run(request("make"));
  auto deltas = ofType(events, "delta");
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[0]["text"], "All ");
  EXPECT_EQ(ofType(events, "tool_call").at(0)["input"], (json{{"path", "index.html"}}));
  EXPECT_EQ(events.back()["changed_plugins"], true);
  EXPECT_TRUE(starter_.requests().empty());
  // The tool's result went back on the next turn.
  auto reqs = model_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  json messages = json::parse(reqs[1].body)["messages"];
  EXPECT_EQ(messages.back()["role"], "tool");
  // The id ties the result to the call it answers, so it must be the one the model gave.
  EXPECT_EQ(messages.back()["tool_call_id"], "call_9");
}

TEST_F(OwnKeyLoopTest, AnthropicThinkingGoesBackButNotIntoTheFile) {
  use("anthropic");
  // The signature belongs to the thinking text, and both must go back unchanged with the tool's
  // result.
  json thinking = {{"thinking", {"Plan"}}, {"signature", "S1"}};
  model_.script(fakes::kMessagesPath,
                {FakeModelServer::events(FakeModelServer::anthropicEvents(
                     json::array({thinking,
                                  {{"text", {"Ok"}}},
                                  {{"tool", "tu_1"}, {"name", "see_app"}, {"json", {"{}"}}}}),
                     "tool_use")),
                 FakeModelServer::events(
                     FakeModelServer::anthropicEvents(json::array({{{"text", {"Fine."}}}})))});
  auto events = run(request("look"));
  EXPECT_EQ(errorOf(events), "");
  auto reqs = model_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  json messages = json::parse(reqs[1].body)["messages"];
  // Entry 0 is the prompt and entry 1 the model's first turn, with the thinking block ahead of its
  // text and tool call.
  json assistant = messages[1];
  ASSERT_EQ(assistant["role"], "assistant");
  EXPECT_EQ(assistant["content"][0],
            (json{{"type", "thinking"}, {"thinking", "Plan"}, {"signature", "S1"}}));
  std::string kept = base::toJSON(session(events[0]["session_id"]));
  // The thinking is needed while the build runs but not kept: neither the key that carries it nor
  // its signature may reach the session file.
  EXPECT_EQ(kept.find("claude_block"), std::string::npos);
  EXPECT_EQ(kept.find("S1"), std::string::npos);
}

TEST_F(OwnKeyLoopTest, OwnFailuresEndTheBuildWithTheOwnText) {
  use("anthropic");
  model_.script(fakes::kMessagesPath, {FakeModelServer::events(FakeModelServer::anthropicEvents(
                                          json::array({{{"text", {"Long"}}}}), "max_tokens"))});
  // The stream is complete but its stop reason says the room ran out, so the turn counts as failed
  // even though it brought text.
  auto full = run(request("big"));
  EXPECT_EQ(errorOf(full),
            "Claude could not answer (error 422): Claude ran out of room in one answer. Say "
            "\"continue\", or ask for a smaller step.");

  // A 503 is repeated by the streamed call, with its own waits, not the loop's.
  model_.script(
      fakes::kMessagesPath,
      {FakeModelServer::failure(503, "busy"),
       FakeModelServer::anthropicBlocks(json::array({{{"type", "text"}, {"text", "Whole."}}}))});
  waits_.clear();
  auto retried = run(request("again"));
  EXPECT_EQ(errorOf(retried), "");
  EXPECT_EQ(ofType(retried, "assistant").at(0)["text"], "Whole.");
  // One wait of 4 seconds. The loop's own repeats would have begun with 10000.
  EXPECT_EQ(waits_, (std::vector<int64_t>{4000}));
}

// A turn whose stream was cut (after its text, or inside a tool call's
// input) ends the build as failed, with the text already shown kept and
// nothing run or asked again; the whole stream goes on as usual.
TEST_F(OwnKeyLoopTest, ACutStreamEndsTheBuildAsFailed) {
  using Cut = FakeModelServer::Cut;
  json fc = {{"functionCall", {{"name", "write_file"}, {"args", {{"path", "a.html"}}}}}};
  // One service's events for a text answer and for a tool call. The cut numbers tell how many
  // events go out before the stream ends: with 2 of google's text events "Hel" and "lo" are both
  // sent, and what is missing is the end of the answer.
  struct Kind {
    const char* service;
    const char* path;
    std::vector<json> text;  // "Hel", "lo"
    size_t textCut;
    std::vector<json> call;  // "Hel", then write_file {"path": "a.html"}
    size_t callCut;
  };
  const Kind kinds[] = {
      {"google", fakes::kGooglePath, FakeModelServer::googleChunks({"Hel", "lo"}), 2,
       FakeModelServer::googleChunks({"Hel"}, json::array({fc})), 2},
      {"anthropic", fakes::kMessagesPath,
       FakeModelServer::anthropicEvents(json::array({{{"text", {"Hel", "lo"}}}})), 4,
       FakeModelServer::anthropicEvents(
           json::array({{{"text", {"Hel"}}},
                        {{"tool", "tu_1"},
                         {"name", "write_file"},
                         {"json", {"{\"path\":", "\"a.html\"}"}}}}),
           "tool_use"),
       6},
      {"custom", fakes::kChatPath, FakeModelServer::chatChunks({"Hel", "lo"}), 2,
       [] {
         auto events = FakeModelServer::chatToolChunks("c1", "write_file",
                                                       {"{\"path\":", "\"a.html\"}"});
         // The tool chunks hold no text, so a text chunk is put in front to give this service the
         // same "Hel" before its call as the others.
         events.insert(events.begin(),
                       json{{"choices", json::array({{{"delta", {{"content", "Hel"}}}}})}});
         return events;
       }(),
       3},
  };
  for (const auto& k : kinds) {
    use(k.service);
    // Built after use(), since the service's name comes from the active settings. It is compared
    // as a prefix because the two ways of cutting may add different endings.
    std::string cutText =
        activeOwnAI()->Name + " could not answer (error 502): the answer stopped part way";
    struct Case {
      const char* name;
      std::vector<FakeResponse> script;
      std::string shown;
      bool failed;
    };
    // A cut answer shows the text that came before the cut. The whole call takes two turns, "Hel"
    // with the call and then "Hello", so its deltas join to "HelHello".
    const Case cases[] = {
        {"text cut", {FakeModelServer::cutEvents(k.text, k.textCut, Cut::closed)}, "Hello", true},
        {"text dropped", {FakeModelServer::cutEvents(k.text, k.textCut, Cut::dropped)}, "Hello",
         true},
        {"tool input cut", {FakeModelServer::cutEvents(k.call, k.callCut, Cut::closed)}, "Hel",
         true},
        {"tool input dropped", {FakeModelServer::cutEvents(k.call, k.callCut, Cut::dropped)},
         "Hel", true},
        {"whole text", {FakeModelServer::events(k.text)}, "Hello", false},
        {"whole call", {FakeModelServer::events(k.call), FakeModelServer::events(k.text)},
         "HelHello", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(k.service) + ": " + c.name);
      model_.script(k.path, c.script);
      size_t asked = model_.requests().size();
      calls_.clear();
      // A desk-space project keeps the look after a change out of this test; for an app it would
      // add tool calls and could add requests.
      auto events = run(request("make", "", "desk-space:notes"));
      std::string shown;
      for (const auto& d : ofType(events, "delta")) shown += d["text"].get<std::string>();
      EXPECT_EQ(shown, c.shown);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back()["type"], "done");
      if (!c.failed) {
        EXPECT_EQ(errorOf(events), "");
        EXPECT_EQ(ofType(events, "assistant").back()["text"], "Hello");
        continue;
      }
      std::string error = errorOf(events);
      EXPECT_TRUE(error.starts_with(cutText)) << error;
      // The deltas were already shown, but a cut turn gets no closing assistant event, and a tool
      // call whose input may be incomplete is not run.
      EXPECT_TRUE(ofType(events, "assistant").empty());
      EXPECT_TRUE(ofType(events, "tool_call").empty());
      EXPECT_TRUE(calls_.empty());
      EXPECT_EQ(events.back()["changed_plugins"], false);
      // Exactly one more request: a cut stream is neither repeated nor asked for again in the
      // plain form, which would show the text twice.
      EXPECT_EQ(model_.requests().size(), asked + 1);
    }
  }
}

}  // namespace
}  // namespace tessary::agents
