#include "hub/core/builds.h"

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

namespace tessary::core {
namespace {

using namespace std::chrono_literals;

// The number n marks an event, so a test can tell which one came out and in what order.
Event ev(int n) { return base::json{{"type", "assistant"}, {"n", n}}; }

TEST(EventQueue, HoldsTwoHundredFiftySixInOrder) {
  EventQueue q;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(q.tryPush(ev(i))) << i;
  // tryPush does not wait: with 256 events queued it answers false and drops the new one, and the
  // queue is as before.
  EXPECT_FALSE(q.tryPush(ev(256)));
  EXPECT_EQ(q.size(), 256u);
  for (int i = 0; i < 256; ++i) {
    auto e = q.tryPop();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ((*e)["n"], i);
  }
  EXPECT_FALSE(q.tryPop().has_value());
}

TEST(EventQueue, PushWaitsForRoomUntilStopped) {
  EventQueue q;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(q.tryPush(ev(i)));

  // Room made by a reader lets the waiting push through.
  auto waiting = std::async(std::launch::async, [&] { return q.push(ev(256)); });
  // The timeout shows that push is blocked and has not failed at once.
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  ASSERT_TRUE(q.tryPop().has_value());
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(q.size(), 256u);

  // A stop releases a push that has no room, and it adds nothing.
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return q.push(ev(999), stop.get_token()); });
  EXPECT_EQ(stopped.wait_for(20ms), std::future_status::timeout);
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(q.size(), 256u);
  // Event 0 made room and 256 took it, so 1 to 256 are left in order; 999 is not among them.
  for (int i = 1; i <= 256; ++i) EXPECT_EQ((*q.tryPop())["n"], i);
}

TEST(EventQueue, OnNextTakesAQueuedEventAtOnce) {
  EventQueue q;
  ASSERT_TRUE(q.tryPush(ev(1)));
  ASSERT_TRUE(q.tryPush(ev(2)));
  std::vector<int> got;
  auto self = std::this_thread::get_id();
  std::thread::id ranOn;
  // With an event already queued, the callback runs on this thread before onNext returns. That is
  // why got and ranOn can be read right after without a lock.
  auto cancel = q.onNext([&](Event e) {
    got.push_back(e["n"]);
    ranOn = std::this_thread::get_id();
  });
  EXPECT_EQ(got, std::vector<int>{1});
  EXPECT_EQ(ranOn, self);
  // False means that the callback has been taken already, so it is too late to stop it.
  EXPECT_FALSE(cancel()) << "it has run";
  EXPECT_EQ(q.size(), 1u);
}

TEST(EventQueue, OnNextWaitsForThePushAndSkipsTheQueue) {
  EventQueue q;
  std::promise<std::pair<int, std::thread::id>> got;
  // With the queue empty the callback is kept and later runs on the pusher's thread, inside
  // tryPush. The event goes to it directly and is not queued, so the size stays 0.
  auto cancel = q.onNext([&](Event e) { got.set_value({e["n"], std::this_thread::get_id()}); });
  std::thread::id pusher;
  std::thread t([&] {
    pusher = std::this_thread::get_id();
    EXPECT_TRUE(q.tryPush(ev(7)));
  });
  // The join comes before pusher is read, as the other thread writes it.
  t.join();
  auto [n, ranOn] = got.get_future().get();
  EXPECT_EQ(n, 7);
  EXPECT_EQ(ranOn, pusher);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_FALSE(cancel());
  // One-shot: the next event stays queued.
  EXPECT_TRUE(q.tryPush(ev(8)));
  EXPECT_EQ(q.size(), 1u);
}

TEST(EventQueue, CancelledWaitNeverRuns) {
  EventQueue q;
  bool ran = false;
  auto cancel = q.onNext([&](Event) { ran = true; });
  EXPECT_TRUE(cancel());
  EXPECT_FALSE(cancel()) << "a second cancel has nothing to cancel";
  ASSERT_TRUE(q.tryPush(ev(1)));
  EXPECT_FALSE(ran);
  EXPECT_EQ(q.size(), 1u);

  // A newer wait replaces an older one, whose cancel then answers false.
  q.tryPop();
  int which = 0;
  auto first = q.onNext([&](Event) { which = 1; });
  auto second = q.onNext([&](Event) { which = 2; });
  EXPECT_FALSE(first());
  ASSERT_TRUE(q.tryPush(ev(2)));
  EXPECT_EQ(which, 2);
  EXPECT_FALSE(second());
}

// The first latch proves that the callback is running, and the second keeps it there while cancel
// is called. A cancel that waited for the callback would hang here, since release is counted down
// only afterwards.
TEST(EventQueue, CancelAnswersFalseWhileTheCallbackRuns) {
  EventQueue q;
  std::latch entered(1), release(1);
  auto cancel = q.onNext([&](Event) {
    entered.count_down();
    release.wait();
  });
  std::thread t([&] { q.tryPush(ev(1)); });
  entered.wait();
  EXPECT_FALSE(cancel());
  release.count_down();
  t.join();
}

TEST(Signal, FiresOnceAndRunsEachCallbackOnce) {
  Signal s;
  EXPECT_FALSE(s.fired());
  int a = 0, b = 0, c = 0;
  s.onFire([&] { ++a; });
  auto cancelB = s.onFire([&] { ++b; });
  // True means it was taken off in time, so b stays 0 through both calls of fire.
  EXPECT_TRUE(cancelB());
  s.fire();
  s.fire();
  EXPECT_TRUE(s.fired());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  // After the fire a callback runs at once; nothing is left to cancel.
  auto cancelC = s.onFire([&] { ++c; });
  EXPECT_EQ(c, 1);
  EXPECT_FALSE(cancelC());
  // On a signal that has fired, wait returns true at once.
  EXPECT_TRUE(s.wait());
}

// The result tells the two ends apart: true for a fire, false for a stop. Either may come before
// the other thread has begun to wait, and the answer must be the same then.
TEST(Signal, WaitEndsOnFireOrStop) {
  Signal s;
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return s.wait(stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(stopped.get());

  auto waited = std::async(std::launch::async, [&] { return s.wait(); });
  std::thread([&] { s.fire(); }).join();
  EXPECT_TRUE(waited.get());
}

TEST(BuildRequest, ReadsKeysInAnyLetterCase) {
  struct Case {
    const char* name;
    const char* body;
    BuildRequest want;
  };
  auto req = [](std::string id, std::string project, std::string prompt, std::string system,
                std::string model, std::string session) {
    BuildRequest r;
    r.BuildID = id;
    r.Project = project;
    r.Prompt = prompt;
    r.System = system;
    r.Model = model;
    r.SessionID = session;
    return r;
  };
  // Keys match in any letter case, but an exact key beats another spelling of it. A null counts as
  // not given and an unknown key is passed over, whatever its type.
  const Case cases[] = {
      {"exact keys",
       R"({"build_id":"b","project":"p","prompt":"hi","system":"s","model":"m","session_id":"x"})",
       req("b", "p", "hi", "s", "m", "x")},
      {"other letter case", R"({"BUILD_ID":"b","Prompt":"hi","Session_Id":"x"})",
       req("b", "", "hi", "", "", "x")},
      {"exact key wins", R"({"Prompt":"other","prompt":"exact"})", req("", "", "exact", "", "", "")},
      {"unknown keys and nulls", R"({"prompt":"hi","colour":3,"model":null,"tools":null})",
       req("", "", "hi", "", "", "")},
      {"empty object", "{}", req("", "", "", "", "", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildRequest got;
    auto st = buildRequestFromJSON(base::json::parse(c.body), got);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(got.BuildID, c.want.BuildID);
    EXPECT_EQ(got.Project, c.want.Project);
    EXPECT_EQ(got.Prompt, c.want.Prompt);
    EXPECT_EQ(got.System, c.want.System);
    EXPECT_EQ(got.Model, c.want.Model);
    EXPECT_EQ(got.SessionID, c.want.SessionID);
    // None of these bodies has a tools list, and the null one gives the same result: an empty
    // array, not a null.
    EXPECT_EQ(got.Tools, base::json::array());
  }

  BuildRequest withTools;
  ASSERT_TRUE(buildRequestFromJSON(
      base::json::parse(R"({"TOOLS":[{"name":"camera","input_schema":{}}]})"), withTools));
  EXPECT_EQ(withTools.Tools, base::json::parse(R"([{"name":"camera","input_schema":{}}])"));
}

TEST(BuildRequest, RefusesWrongTypes) {
  struct Case {
    const char* body;
    const char* error;
  };
  // The message names the field by its own spelling, so "Build_ID" is reported as "build_id". For
  // tools the type is checked twice: the value must be a list, and then each entry an object.
  const Case cases[] = {
      {R"({"prompt":42})", R"(cannot unmarshal number into the field "prompt" of type string)"},
      {R"({"Build_ID":true})",
       R"(cannot unmarshal boolean into the field "build_id" of type string)"},
      {R"({"tools":{"name":"x"}})",
       R"(cannot unmarshal object into the field "tools" of type list of objects)"},
      {R"({"tools":["camera"]})", R"(cannot unmarshal string into the field "tools" of type object)"},
      {R"(["prompt"])", "cannot unmarshal array into the build request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    BuildRequest got;
    auto st = buildRequestFromJSON(base::json::parse(c.body), got);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_TRUE(st.error().is(base::ErrorKind::badRequest));
  }
}

TEST(StandInBuilder, RunsOneBuildThatEndsWithAnError) {
  auto builder = standInBuilder(Config{});
  BuildRequest req;
  req.Prompt = "make a timer";
  auto build = builder->start(nullptr, req);
  ASSERT_TRUE(build);
  // Without an id in the request the builder makes one of 32 lower-case hex digits.
  ASSERT_EQ(build->ID().size(), 32u);
  EXPECT_EQ(build->ID().find_first_not_of("0123456789abcdef"), std::string::npos);
  // The build is over as soon as start returns, with both of its events waiting in the queue, so a
  // reader that comes late still gets the error and then "done".
  EXPECT_TRUE(build->Finished().fired());
  EXPECT_EQ(build->Events().tryPop(),
            base::json::parse(R"({"type":"error","message":"builds are not part of this build yet"})"));
  EXPECT_EQ(build->Events().tryPop(), base::json::parse(R"({"type":"done"})"));
  EXPECT_FALSE(build->Events().tryPop().has_value());

  // Filed until Finish: no room for a second build.
  EXPECT_EQ(builder->start(nullptr, req), nullptr);
  EXPECT_EQ(builder->Get(build->ID()), build);
  EXPECT_EQ(builder->Active(), build);
  EXPECT_EQ(builder->Running().size(), 1u);
  EXPECT_EQ(builder->Side(), nullptr);

  builder->Finish(build);
  EXPECT_EQ(builder->Get(build->ID()), nullptr);
  EXPECT_EQ(builder->Active(), nullptr);
  EXPECT_TRUE(builder->Running().empty());

  // An id in the request is used as it is, so the caller can know it before the answer arrives.
  req.BuildID = "phone-chosen-id";
  auto next = builder->start(nullptr, req);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ID(), "phone-chosen-id");
  EXPECT_EQ(builder->start(nullptr, req), nullptr);
  EXPECT_FALSE(next->Stopped());
  next->Cancel();
  EXPECT_TRUE(next->Stopped());
  // Deliver answers false, as this build has no call that waits for a result.
  EXPECT_FALSE(next->Deliver(base::json{{"call_id", "c1"}}));
}

TEST(StandInBuilder, AnswersForItsOneAgent) {
  auto builder = standInBuilder(Config{});
  EXPECT_EQ(builder->agent().id, "claude");
  EXPECT_EQ(builder->agent().label, "Claude Code");
  EXPECT_EQ(builder->Agents(), base::json::array());
  // "auto" is accepted along with the agent's own id; an id the builder does not have is refused.
  EXPECT_TRUE(builder->switchAgent("auto"));
  EXPECT_TRUE(builder->switchAgent("claude"));
  EXPECT_FALSE(builder->switchAgent("codex"));
}

TEST(NewBuilder, UsesTheFactoryOnceSet) {
  EXPECT_EQ(NewBuilder("t", "http", Config{})->agent().id, "claude");
  std::string seen;
  auto standIn = standInBuilder(Config{});
  // The factory gets the token and the scheme as they were given, and the builder it returns is
  // passed on as the same object, which the pointer comparison below shows.
  setBuilderFactory([&](const std::string& token, const std::string& scheme, const Config&) {
    seen = token + " " + scheme;
    return standIn;
  });
  EXPECT_EQ(NewBuilder("tok", "https", Config{}), standIn);
  EXPECT_EQ(seen, "tok https");
  // The factory is global and refers to local variables of this test, so it must be cleared before
  // they go. The last check shows that NewBuilder then makes a builder of its own again.
  setBuilderFactory(nullptr);
  EXPECT_NE(NewBuilder("t", "http", Config{}), standIn);
}

}  // namespace
}  // namespace tessary::core
