#include "hub/agents/build.h"

#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "agents_fixture.h"
#include "base/sys/clock.h"
#include "hub/core/tool_call.h"

namespace tessary::agents {
namespace {

using namespace testing;

// A missing id becomes 32 hex digits, an empty project becomes "general" and null tools become an
// empty list. The log name takes the first eight characters of the id, so the shorter "abc"
// appears whole.
TEST(NewBuild, FillsWhatTheRequestLeavesOut) {
  BuildRequest req;
  req.Tools = nullptr;
  Build build(req);
  EXPECT_TRUE(std::regex_match(build.ID(), std::regex("^[0-9a-f]{32}$"))) << build.ID();
  EXPECT_EQ(build.Project(), "general");
  EXPECT_EQ(base::toJSON(build.Tools()), "[]");
  EXPECT_EQ(build.logName(), "build " + build.ID().substr(0, 8));

  req.BuildID = "abc";
  req.Project = "desk-app:timer";
  req.SessionID = "s1";
  Build named(req);
  EXPECT_EQ(named.ID(), "abc");
  EXPECT_EQ(named.logName(), "build abc");
  EXPECT_EQ(named.Project(), "desk-app:timer");
  EXPECT_EQ(named.SessionID(), "s1");
}

TEST(UUID4, VersionFourLowerCase) {
  // The third group must start with 4, the UUID version, and the fourth with 8, 9, a or b, the
  // variant.
  std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string a = uuid4(), b = uuid4();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, b);
}

TEST(LocalCall, RunsTheExecutorAndReportsACutResult) {
  BuildRequest req;
  Build build(req);
  json seenInput;
  // With an executor set, Call() answers on the calling thread, so these tests need no second
  // thread and no Deliver().
  build.setLocal([&](const std::string& name, const json& input) {
    seenInput = input;
    if (name == "picture") {
      return json{
          {"ok", true}, {"text", "a cat"}, {"image_b64", "AAAA"}, {"image_mime", "image/png"}};
    }
    if (name == "odd") return json{{"ok", "yes"}, {"text", 5}};
    return json{{"ok", true}, {"text", std::string(10000, 'x')}};
  });

  json result = build.Call("read_file", {{"path", "index.html"}});
  EXPECT_EQ(result["text"].get<std::string>().size(), 10000u) << "the agent gets everything";
  EXPECT_EQ(seenInput, (json{{"path", "index.html"}}));
  auto events = drain(build);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(
      events[0],
      (json{{"type", "tool_call"}, {"name", "read_file"}, {"input", seenInput}, {"local", true}}));
  EXPECT_EQ(events[1]["ok"], true);
  EXPECT_EQ(events[1]["text"].get<std::string>().size(), 4000u);
  // The count follows the full 10000 characters the agent received, plus 200, and not the 4000
  // kept in the event.
  EXPECT_EQ(build.Seen(), 10200);
  // A completed tool call is enough to count as an answer, without any assistant text.
  EXPECT_TRUE(build.answered());

  EXPECT_EQ(build.Call("picture", json::object())["image_b64"], "AAAA");
  (void)drain(build);
  // The picture's events were drained above, so index 1 below is this call's result. Its numeric
  // "text" turns into an empty string in the event.
  build.Call("odd", json::object());
  events = drain(build);
  EXPECT_EQ(events[1]["ok"], false) << "an \"ok\" that is not a boolean counts as failed";
  EXPECT_EQ(events[1]["text"], "");
  EXPECT_FALSE(build.changed()) << "local calls never mark the build";
}

// What a tool runs or waits on (a test run, a command) reads
// toolCallGone(): it ends when the call's caller goes, and also when the
// build is stopped, which ends the agent but not a call under way.
TEST(LocalCall, AStopOrTheCallersGoingEndsTheCallUnderWay) {
  for (bool stopBuild : {true, false}) {
    SCOPED_TRACE(stopBuild ? "the build is stopped" : "the caller goes");
    Build build{BuildRequest{}};
    std::promise<void> started;
    build.setLocal([&](const std::string&, const json&) {
      started.set_value();
      bool ranOn = base::waitFor(core::toolCallGone(), std::chrono::minutes(2));
      return json{{"ok", ranOn}, {"text", ranOn ? "ran on" : "ended"}};
    });
    std::stop_source caller;
    auto call = std::async(std::launch::async, [&] {
      core::ToolCallScope scope(caller.get_token());
      return build.Call("run_tests", json::object());
    });
    started.get_future().wait();
    if (stopBuild) {
      build.Cancel();
    } else {
      caller.request_stop();
    }
    EXPECT_EQ(call.get()["text"], "ended");
    EXPECT_FALSE(core::toolCallGone().stop_requested()) << "the test's thread is no call";
  }
}

class PhoneCall : public ::testing::Test {
 protected:
  static BuildTimings quick() {
    BuildTimings t;
    // Long enough for the tests that answer promptly, short enough for the one that lets the wait
    // run out.
    t.phoneWait = 1s;
    return t;
  }
  // The call id of the next tool_call event.
  std::string nextCallID(Build& b) {
    // The event doubles as the signal that the call is waiting: tests deliver to this id straight
    // away and expect true, so a call must be registered before its event goes out.
    auto e = nextEvent(b);
    EXPECT_TRUE(e.has_value());
    return e ? e->value("call_id", "") : "";
  }
  Build build_{BuildRequest{}, quick()};
};

TEST_F(PhoneCall, TheFirstAnswerWinsAndChangesMarkTheBuild) {
  // std::launch::async is required, because a deferred call would not start until get(), and
  // nextCallID() would wait for an event that cannot come.
  auto call = std::async(std::launch::async, [&] {
    return build_.Call("write_file", {{"path", "a"}});
  });
  std::string id = nextCallID(build_);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(build_.Deliver({{"call_id", id}, {"ok", true}, {"text", "written"}}));
  // Pending or already taken: either way the first answer stands.
  (void)build_.Deliver({{"call_id", id}, {"ok", false}, {"text", "second"}});
  json result = call.get();
  EXPECT_EQ(result["text"], "written");
  EXPECT_TRUE(build_.changed());
  EXPECT_FALSE(build_.Deliver({{"call_id", id}, {"ok", true}})) << "no longer pending";
}

// Marking the build takes both a tool that changes something and a result with "ok" true. The
// failed edit lacks the second and the successful read lacks the first.
TEST_F(PhoneCall, AFailedChangeDoesNotMarkTheBuild) {
  auto call =
      std::async(std::launch::async, [&] { return build_.Call("edit_file", json::object()); });
  EXPECT_TRUE(build_.Deliver({{"call_id", nextCallID(build_)}, {"ok", false}, {"text", "no"}}));
  call.get();
  auto read =
      std::async(std::launch::async, [&] { return build_.Call("read_file", json::object()); });
  EXPECT_TRUE(build_.Deliver({{"call_id", nextCallID(build_)}, {"ok", true}}));
  read.get();
  EXPECT_FALSE(build_.changed());
}

// The timeout ends the call with a failed result, not an exception, and forgets its id, so a late
// Deliver() is refused.
TEST_F(PhoneCall, APhoneThatNeverAnswers) {
  tessary::testing::LogCapture::get().take();
  auto call =
      std::async(std::launch::async, [&] { return build_.Call("see_plugin", json::object()); });
  std::string id = nextCallID(build_);
  json result = call.get();
  EXPECT_EQ(
      result,
      (json{{"ok", false},
            {"text", "the phone did not answer within 1s; it may have lost the connection"}}));
  EXPECT_FALSE(build_.Deliver({{"call_id", id}, {"ok", true}})) << "a late answer is refused";
  EXPECT_TRUE(tessary::testing::LogCapture::get().contains(
      "build " + build_.ID().substr(0, 8) + ": see_plugin — no answer from the phone in 1s"));
}

TEST_F(PhoneCall, CancelEndsEveryPendingCall) {
  auto a = std::async(std::launch::async, [&] { return build_.Call("one", json::object()); });
  // Waiting for both ids before Cancel() makes sure both calls are pending; otherwise one might
  // start afterwards and pass by the immediate refusal tested last.
  nextCallID(build_);
  auto b = std::async(std::launch::async, [&] { return build_.Call("two", json::object()); });
  nextCallID(build_);
  build_.Cancel();
  json cancelled{{"ok", false}, {"text", "build cancelled"}};
  EXPECT_EQ(a.get(), cancelled);
  EXPECT_EQ(b.get(), cancelled);
  EXPECT_TRUE(build_.Stopped());
  EXPECT_EQ(build_.Call("three", json::object()), cancelled) << "later calls end at once";
}

// Session and error events do not make a session worth keeping; assistant text does. Seen() is 5,
// the length of "hello", so the other two events add nothing to it.
TEST(KeptSession, OnlyOnceTheAgentAnswered) {
  BuildRequest req;
  req.SessionID = "s1";
  Build build(req);
  build.emit({{"type", "session"}, {"session_id", "s1"}});
  build.emit({{"type", "error"}, {"message", "x"}});
  EXPECT_EQ(build.KeptSession(), "");
  build.emit({{"type", "assistant"}, {"text", "hello"}});
  EXPECT_EQ(build.KeptSession(), "s1");
  EXPECT_EQ(build.Seen(), 5);
}

TEST(Emit, NeverDropsWhileRunningAndGivesUpOnceTheReaderHasGone) {
  BuildTimings t;
  t.readerGrace = 1500ms;
  Build build(BuildRequest{}, t);
  // 256 events fill the queue exactly, which the blocked emitter below depends on.
  for (int i = 0; i < 256; ++i) build.emit({{"type", "delta"}, {"n", i}});

  // A full queue holds the emitter until the reader makes room.
  auto blocked = std::async(std::launch::async, [&] {
    build.emit({{"type", "delta"}, {"n", 256}});
  });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  // Popping the oldest event, number 0, frees one slot; event 256 takes it and the queue is full
  // again.
  EXPECT_EQ((*build.Events().tryPop())["n"], 0);
  blocked.get();

  // Stopped, and nobody reads: the wait is bounded, then events that do
  // not fit are dropped without waiting.
  auto stuck = std::async(std::launch::async, [&] { build.emit({{"type", "delta"}, {"n", 257}}); });
  build.Cancel();
  EXPECT_EQ(stuck.wait_for(10s), std::future_status::ready);
  auto start = std::chrono::steady_clock::now();
  build.emit({{"type", "error"}, {"message", "x"}});
  build.emit({{"type", "done"}});
  // The bound is half of the 1500ms grace, so if either emit waited again this would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 750ms) << "no second wait";
  EXPECT_EQ(build.Events().size(), 256u);
}

TEST(Emit, AStoppedBuildsEventsStillReachAReaderThatIsThere) {
  BuildTimings t;
  t.readerGrace = 5s;
  Build build(BuildRequest{}, t);
  for (int i = 0; i < 256; ++i) build.emit({{"type", "delta"}, {"n", i}});
  build.Cancel();
  auto last = std::async(std::launch::async, [&] { build.emit({{"type", "done"}}); });
  // The first read frees a slot for "done", which stays behind the 256 earlier events, so all of
  // those must be read before it appears.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(nextEvent(build).has_value());
  last.get();
  auto done = nextEvent(build, 1s);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ((*done)["type"], "done");
}

TEST(Attach, AStoppedBuildKillsTheAgentAtOnce) {
  Build build(BuildRequest{});
  build.Cancel();
  base::SpawnOptions so;
  so.argv = {"sleep", "30"};
  so.pipeStdin = so.pipeStdout = false;
  auto child = std::make_shared<base::Child>(must(base::Child::spawn(so)));
  EXPECT_FALSE(build.attach(child));
  // 128 plus signal 9, SIGKILL, gives 137. The sleep of 30 seconds would have returned 0 on its
  // own.
  EXPECT_EQ(child->wait(), 128 + 9);
}

// Pieces under one key are joined in order of arrival, and taking them clears that key while
// leaving others alone. A tool id that was not noted gives an empty name.
TEST(Deltas, CollectedPerKeyAndTakenOnce) {
  Build build(BuildRequest{});
  build.deltas("a", "Hel");
  build.deltas("a", "lo");
  build.deltas("b", "x");
  EXPECT_EQ(build.takeDeltas("a"), "Hello");
  EXPECT_EQ(build.takeDeltas("a"), "");
  EXPECT_EQ(build.takeDeltas("b"), "x");
  build.noteTool("t1", "Read");
  EXPECT_EQ(build.toolName("t1"), "Read");
  EXPECT_EQ(build.toolName("t2"), "");
}

}  // namespace
}  // namespace tessary::agents
