// Builds a page left behind: build_state and build_stop over the running
// app builds and the side runs, and the chat entries and notice of a build
// that ended with nobody watching. In process, with stand-in builds.
#include "hub/builder/build_state.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/text/json.h"
#include "hub/apphost/notify.h"
#include "hub/builder/chat.h"
#include "hub/builder/history.h"
#include "hub/core/dirs.h"
#include "stand_in_build.h"
#include "test_support.h"
#include "fakes/no_builder.h"

namespace tessary::builder {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

using buildtest::StandInBuild;

class StandInBuilder : public fakes::NoBuilder {
 public:
  std::shared_ptr<core::Build> ActiveFor(const std::string& slot) override {
    for (auto& b : running) {
      if (b->Project() == slot) return b;
    }
    return nullptr;
  }
  // The newest is the last.
  std::shared_ptr<core::Build> Active() override { return running.empty() ? nullptr : running.back(); }
  std::vector<std::shared_ptr<core::Build>> Running() override { return running; }
  std::shared_ptr<core::Build> Side() override {
    std::lock_guard lock(sideMu);
    return side;
  }
  std::shared_ptr<core::Build> StartSide(core::LocalTools, core::BuildRequest r) override {
    std::lock_guard lock(sideMu);
    if (side) return nullptr;
    side = std::make_shared<StandInBuild>("new", r.Project);
    return side;
  }

  std::vector<std::shared_ptr<core::Build>> running;
  // Guards side, which the tests' helper threads clear while the code under test keeps asking for
  // it. The running list has no lock and is changed by the test thread alone.
  std::mutex sideMu;
  std::shared_ptr<core::Build> side;
};

class BuildState : public ::testing::Test {
 protected:
  // History and preferences live in the data directory, which outlasts a single test. Left in
  // place, an earlier chat, a language or a notify_off setting would change what the next test
  // sees.
  void SetUp() override {
    fs::remove_all(core::DataDir() + "/desk-apps-history");
    fs::remove(core::DataDir() + "/desk_prefs.json");
    notices = tmp.file("notices");
    apphost::setNotifier(apphost::notifyLog(notices));
    base::setClockForTest([this] { return now; });
    cfg = core::Defaults();
    cfg.DeskPort = 0;
    cfg.PluginsRepo = tmp.file("repo");
    cfg.AppsDir = tmp.file("mine");
    desk = apphost::Desk::NewDesk(cfg);
    builder = std::make_shared<StandInBuilder>();
    desk->SetBuilder(builder);
  }
  // The notifier and the clock are global hooks, and the clock's lambda holds this fixture's this
  // pointer. Both have to be reset before the fixture is destroyed.
  void TearDown() override {
    apphost::setNotifier({});
    base::setClockForTest({});
  }

  // Goes through the same handler for both requests: stop false asks for the state, true stops the
  // build. It expects status 200, so a request meant to fail has to call buildStateAPI directly.
  json ask(const json& body, bool stop) {
    base::Request r;
    r.method = "POST";
    r.body = base::toJSON(body);
    auto w = buildStateAPI(*desk, r, stop);
    EXPECT_EQ(w.status, 200) << w.body;
    return json::parse(w.body);
  }
  std::string noticesSent() { return fs::exists(notices) ? readAll(notices) : ""; }

  TempDir tmp;
  core::Config cfg;
  std::shared_ptr<apphost::Desk> desk;
  std::shared_ptr<StandInBuilder> builder;
  std::string notices;
  // Milliseconds, and it stands still unless a test changes it, so recorded watch times can be
  // compared for equality and "five seconds ago" is now - 5000.
  int64_t now = 1'741'943'702'123;
};

TEST_F(BuildState, FindsAndStopsTheBuildsOfTheDesk) {
  auto app = std::make_shared<StandInBuild>("b1", "desk-app:notes");
  builder->running.push_back(app);
  auto side = std::make_shared<StandInBuild>("b2", "side");
  auto forget = sideRun("discuss:notes/t1", side);

  struct Case {
    const char* name;
    json body;
    bool running;
  } cases[] = {
      {"the app build", {{"id", "notes"}}, true},
      {"the newest build, an app build", {{"id", ""}}, true},
      {"an app with no build", {{"id", "other"}}, false},
      {"the discussion's side run", {{"kind", "discuss"}, {"id", "notes"}, {"thread", "t1"}}, true},
      {"another thread", {{"kind", "discuss"}, {"id", "notes"}, {"thread", "t2"}}, false},
      {"an unknown kind falls back to the app", {{"kind", "nonsense"}, {"id", "notes"}}, true},
      {"a side kind with no run", {{"kind", "space"}, {"id", "notes"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(c.body, false), json({{"ok", true}, {"running", c.running}}));
  }
  {
    std::lock_guard lock(desk->watchMu);
    EXPECT_EQ(desk->watched["notes"], now);
    EXPECT_EQ(desk->watched["discuss:notes/t1"], now);
    EXPECT_FALSE(desk->watched.contains("other"));
  }

  EXPECT_EQ(ask({{"kind", "discuss"}, {"id", "notes"}, {"thread", "t1"}}, true),
            json({{"ok", true}, {"stopped", true}}));
  EXPECT_TRUE(side->Stopped());
  // Stopped, it runs on until its end is written to its chat and its entry goes.
  EXPECT_EQ(ask({{"kind", "discuss"}, {"id", "notes"}, {"thread", "t1"}}, false)["running"], true);
  forget();
  EXPECT_EQ(ask({{"kind", "discuss"}, {"id", "notes"}, {"thread", "t1"}}, false)["running"], false);
  EXPECT_EQ(ask({{"id", "other"}}, true), json({{"ok", true}, {"stopped", false}}));
  EXPECT_FALSE(app->Stopped());
  EXPECT_EQ(ask({{"id", ""}}, true), json({{"ok", true}, {"stopped", true}}));
  EXPECT_TRUE(app->Stopped());
  EXPECT_EQ(ask({{"id", "notes"}}, false)["running"], false);

  // The newest build is not an app build: an empty id stops nothing.
  auto general = std::make_shared<StandInBuild>("b3", "general");
  builder->running.push_back(general);
  EXPECT_EQ(ask({{"id", ""}}, true), json({{"ok", true}, {"stopped", false}}));
  EXPECT_FALSE(general->Stopped());

  // A newer run under the key is not removed by the older one's end.
  auto newer = std::make_shared<StandInBuild>("b4", "side");
  auto forgetNewer = sideRun("discuss:notes/t1", newer);
  forget();
  EXPECT_EQ(sideRunOf("discuss:notes/t1"), newer);
  forgetNewer();
  EXPECT_EQ(sideRunOf("discuss:notes/t1"), nullptr);

  base::Request bad;
  bad.body = "{nope";
  EXPECT_EQ(buildStateAPI(*desk, bad, false).status, 400);
}

TEST(ChatEntriesOf, TurnsEventsIntoTheChatsEntries) {
  std::vector<core::Event> events = {
      {{"type", "start"}, {"build_id", "b"}},
      {{"type", "tool_call"}, {"name", "write_file"}, {"input", {{"path", "index.html"}}}},
      {{"type", "tool_result"}, {"name", "write_file"}, {"ok", true}},
      {{"type", "tool_call"}, {"name", "run_python"}, {"input", {{"path", ""}, {"function", "summary"}}}},
      {{"type", "tool_call"}, {"name", "walkthrough"}, {"input", {{"title", " Add a glass "}}}},
      {{"type", "tool_call"}, {"name", "options"}, {"input", {{"question", "Which?"}, {"options", {"a"}}}}},
      {{"type", "assistant"}, {"text", "Done."}},
      {{"type", "tool_call"}, {"name", "show_on_app"}, {"input", {{"marks", {{{"n", 1}}}}}}},
      {{"type", "tool_call"}, {"name", "walkthrough"}, {"input", {{"title", "Add a glass"}, {"steps", 2}}}},
      {{"type", "assistant"}, {"text", ""}},
      {{"type", "done"}},
  };
  ChatEntries made = chatEntriesOf(events);
  EXPECT_FALSE(made.failed);
  EXPECT_EQ(made.entries, json::parse(R"([
    {"role":"steps","steps":["write_file index.html","run_python summary","options"]},
    {"role":"ai","text":"Done."},
    {"role":"marks","marks":[{"n":1}]},
    {"role":"walk","title":"Add a glass"}])"));

  made = chatEntriesOf({{{"type", "tool_call"}, {"name", "read_file"}, {"input", json::object()}},
                        {{"type", "error"}}});
  EXPECT_TRUE(made.failed);
  EXPECT_EQ(made.entries, json::parse(R"([{"role":"steps","steps":["read_file"]},
                                          {"role":"bad","text":"the AI failed"}])"));
  // The agent's exit that a stop brought about is no failure of the turn.
  made = chatEntriesOf({{{"type", "assistant"}, {"text", "Working."}},
                        {{"type", "error"}, {"message", "exited 137"}, {"stopped", true}},
                        {{"type", "done"}, {"stopped", true}}});
  EXPECT_FALSE(made.failed);
  EXPECT_EQ(made.entries, json::parse(R"([{"role":"ai","text":"Working."}])"));

  json tagged = json::parse(R"([{"role":"walk"},{"role":"storyboard"},{"role":"ai"}])");
  tagChat(tagged, "discuss:notes/t1");
  EXPECT_EQ(tagged, json::parse(R"([{"role":"walk","chat":"discuss"},{"role":"storyboard"},{"role":"ai"}])"));
}

TEST_F(BuildState, ABuildThatEndedUnwatchedLandsInTheChat) {
  fs::create_directories(cfg.AppsDir + "/notes");
  writeAll(cfg.AppsDir + "/notes/plugin.json", R"({"name":"My Notes"})");
  std::string chat = histDir("notes") + "/chat.json";
  fs::create_directories(histDir("notes"));
  writeAll(chat, R"([{"role":"user","text":"add tags"}])");
  std::vector<core::Event> events = {{{"type", "assistant"}, {"text", "Tags are in."}}, {{"type", "done"}}};

  // Nobody has asked about notes in this test, so it counts as unwatched. The existing entry stays
  // first, then comes one note, then the build's own entries. The notice takes its title from the
  // name in plugin.json.
  finishUnwatched(*desk, "notes", events);
  EXPECT_EQ(json::parse(readAll(chat)), json::parse(R"([{"role":"user","text":"add tags"},
      {"role":"note","text":"Tessary went on with this while the page was closed."},
      {"role":"ai","text":"Tags are in."}])"));
  EXPECT_EQ(noticesSent(), "My Notes\tThe change is ready.\n");

  // Followed by a page 5 s ago: no notice; 7 s ago: one.
  {
    std::lock_guard lock(desk->watchMu);
    desk->watched["notes"] = now - 5000;
  }
  finishUnwatched(*desk, "notes", events);
  EXPECT_EQ(noticesSent(), "My Notes\tThe change is ready.\n");
  {
    std::lock_guard lock(desk->watchMu);
    desk->watched["notes"] = now - 7000;
  }
  // A failed build, in Spanish; an app without a name is titled by its id.
  writeAll(core::DataDir() + "/desk_prefs.json", R"({"lang":"es"})");
  // No chat exists for this app, so the file is created with just the new entries. The note and
  // the notice follow the language setting, while the build's error message is kept as it came.
  finishUnwatched(*desk, "gone-app", {{{"type", "error"}, {"message", "no tokens left"}}});
  EXPECT_EQ(noticesSent(), "My Notes\tThe change is ready.\n"
                           "gone-app\tLa compilación se detuvo por un problema. Ábrela para verlo.\n");
  EXPECT_EQ(json::parse(readAll(histDir("gone-app") + "/chat.json")), json::parse(R"([
      {"role":"note","text":"Tessary siguió con esto mientras la página estaba cerrada."},
      {"role":"bad","text":"no tokens left"}])"));

  // Notifications off: the chat still gets its entries.
  writeAll(core::DataDir() + "/desk_prefs.json", R"({"notify_off":true})");
  // This variant is given the chat file, key, title and notice text by the caller. Entry 0 is the
  // note, so the walk is entry 1, tagged "space" from the key space:lab.
  finishUnwatchedChat(*desk, histDir("space:lab") + "/chat.json", "space:lab", "Lab", "The answer is ready.",
                      {{{"type", "tool_call"}, {"name", "walkthrough"}, {"input", {{"title", "Go"}}}}});
  EXPECT_EQ(noticesSent().find("Lab"), std::string::npos);
  EXPECT_EQ(json::parse(readAll(histDir("space:lab") + "/chat.json"))[1],
            json::parse(R"({"role":"walk","title":"Go","chat":"space"})"));
}

// The page that asked for a change adds its before-and-after entry at the
// turn's end; when that page went away (a reload mid-build) the program
// keeps the version with the run and adds it on the same terms.
TEST_F(BuildState, AChangeThatEndedUnwatchedGetsItsBeforeAndAfter) {
  fs::create_directories(cfg.AppsDir + "/notes");
  writeAll(cfg.AppsDir + "/notes/plugin.json", R"({"name":"My Notes"})");
  const core::Event said = {{"type", "assistant"}, {"text", "Tags are in."}};
  const core::Event done = {{"type", "done"}};
  const core::Event choice = {{"type", "tool_call"},
                              {"name", "ask_on_app"},
                              {"input", {{"question", "Which?"}, {"choices", json::array({json::object(), json::object()})}}}};
  struct Case {
    const char* name;
    std::vector<core::Event> events;
    std::string before;
    bool compare;
  };
  const Case cases[] = {
      {"ended well", {said, done}, "20240301-000000", true},
      {"a new app keeps no version", {said, done}, "", false},
      {"failed", {said, {{"type", "error"}, {"message", "no tokens left"}}, done}, "20240301-000000", false},
      {"cut off before its end", {said}, "20240301-000000", false},
      {"asks the person", {said, choice, done}, "20240301-000000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string chat = histDir("notes") + "/chat.json";
    fs::remove(chat);
    finishUnwatched(*desk, "notes", c.events, RunTurn{"", c.before});
    json log = json::parse(readAll(chat));
    ASSERT_FALSE(log.empty());
    json want = {{"role", "compare"}, {"before", c.before}};
    EXPECT_EQ(log.back() == want, c.compare) << log.dump();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const json& e) { return e["role"] == "compare"; }),
              c.compare ? 1 : 0);
  }
}

// A page that writes its chat as the build goes, cut off mid-turn, saved
// only part of the turn; the build's end merges in every entry of the run
// the chat lacks (the steps too) and the before-and-after entry, each once.
TEST_F(BuildState, TheEndOfABuildItsPageLeftMergesInWhatTheChatLacks) {
  const std::string before = "20250314T091502.123";
  const RunTurn turn{"add tags", before};
  const std::vector<core::Event> run = {
      {{"type", "start"}, {"build_id", "b"}},
      {{"type", "assistant"}, {"text", "Working on it."}},
      {{"type", "tool_call"}, {"name", "write_file"}, {"input", {{"path", "index.html"}}}},
      {{"type", "tool_result"}, {"name", "write_file"}, {"ok", true}},
      {{"type", "assistant"}, {"text", "Tags are in."}},
      {{"type", "done"}},
  };
  const json ask = {{"role", "user"}, {"text", "add tags"}};
  const json working = {{"role", "ai"}, {"text", "Working on it."}};
  const json step = {{"role", "steps"}, {"steps", {"write_file index.html"}}};
  const json note = {{"role", "note"}, {"text", "Tessary went on with this while the page was closed."}};
  const json answer = {{"role", "ai"}, {"text", "Tags are in."}};
  const json compare = {{"role", "compare"}, {"before", before}};
  const json earlier = {{"role", "user"}, {"text", "make notes"}};
  const json made = {{"role", "ai"}, {"text", "Made."}};

  struct Case {
    const char* name;
    json saved;
    std::vector<core::Event> events;
    json stored;
  } cases[] = {
      {"the page saved the ask and the first words; the step was on its way",
       {ask, working}, run, {ask, working, note, step, answer, compare}},
      {"the page saved the step too (a reload mid-turn)",
       {ask, working, step}, run, {ask, working, step, note, answer, compare}},
      {"the page saved the first words half written",
       {ask, {{"role", "ai"}, {"text", "Working on"}}}, run, {ask, working, note, step, answer, compare}},
      {"the page saved nothing of the turn, not even its ask",
       {earlier, step, made}, run, {earlier, step, made, ask, note, working, step, answer, compare}},
      {"an earlier turn's same step is not this turn's",
       {earlier, step, made, ask}, run, {earlier, step, made, ask, note, working, step, answer, compare}},
      {"the page had it all but the end: nothing twice",
       {ask, working, step, answer, compare}, run, {ask, working, step, answer, compare, note}},
      {"a step made twice counts twice",
       {ask, step},
       {{{"type", "tool_call"}, {"name", "write_file"}, {"input", {{"path", "index.html"}}}},
        {{"type", "tool_call"}, {"name", "write_file"}, {"input", {{"path", "index.html"}}}},
        {{"type", "done"}}},
       {ask, step, note, step, compare}},
      {"a failed build has no before-and-after",
       {ask}, {{{"type", "error"}, {"message", "no tokens left"}}, {{"type", "done"}}},
       {ask, note, {{"role", "bad"}, {"text", "no tokens left"}}}},
      {"a build that asked the person has none either",
       {ask},
       {{{"type", "tool_call"}, {"name", "options"}, {"input", {{"question", "Which?"}, {"options", {"a", "b"}}}}},
        {{"type", "done"}}},
       {ask, note, {{"role", "options"}, {"question", "Which?"}, {"options", {"a", "b"}}}}},
      {"a build stopped by its silence never ended",
       {ask, working}, {run.begin(), run.end() - 1}, {ask, working, note, step, answer}},
  };
  std::string chat = histDir("notes") + "/chat.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(histDir("notes"));
    writeAll(chat, base::toJSON(c.saved));
    finishUnwatched(*desk, "notes", c.events, turn);
    EXPECT_EQ(json::parse(readAll(chat)), c.stored);
  }

  // The ask as the page logs one with files.
  EXPECT_EQ(askEntryText("add tags", {"a.png", "b.csv"}), "add tags\n\n\U0001F4CE a.png, b.csv");
}

// The Agent writes its turn into the chat in the clean-up after the stream:
// the run is found until that is done, so a page that reads the chat once
// build_state says the run ended reads the whole turn.
TEST_F(BuildState, ASideRunIsFoundUntilItsCleanUpIsDone) {
  auto side = std::make_shared<StandInBuild>("b4", "desk-agent:_all");
  // Outlives the test when the clean-up never came.
  auto foundInCleanUp = std::make_shared<std::promise<bool>>();
  // Taken before the run starts, since the clean-up fulfils the promise on another thread.
  auto found = foundInCleanUp->get_future();
  {
    // Dropped unsent, as when the page went away: the run goes on.
    base::Response w = keepSide(*desk, side, "desk:agent:_all", "agent:_all", tmp.file("chat.json"), "Agent", "",
                                [foundInCleanUp, side] { foundInCleanUp->set_value(sideRunOf("agent:_all") == side); });
  }
  // No event has been pushed yet, so the run cannot have ended and the answer does not depend on
  // timing. Without a thread, the key is just kind and id: agent:_all.
  EXPECT_EQ(ask({{"kind", "agent"}, {"id", "_all"}}, false)["running"], true);
  side->push({{"type", "assistant"}, {"text", "Done."}});
  side->push({{"type", "done"}});
  // The limit only bounds a hang. It has to be an ASSERT, because get() on a promise that is never
  // fulfilled would block the test for good.
  ASSERT_EQ(found.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(found.get()) << "the run was gone before its clean-up";
  // Removed as the clean-up returns, on the same worker thread.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       sideRunOf("agent:_all") && std::chrono::steady_clock::now() < until;) {
    // The promise is fulfilled inside the clean-up, a moment before the key is removed, so
    // checking once right after get() could still find the run.
    std::this_thread::yield();
  }
  EXPECT_EQ(sideRunOf("agent:_all"), nullptr);
  EXPECT_EQ(ask({{"kind", "agent"}, {"id", "_all"}}, false)["running"], false);
}

// A turn its asker writes at the end (the Agent, an ask from the phone)
// whose page went away meanwhile: what the run said then goes in with the
// ask, in the asker's one write, each entry once. Before, the run's end
// wrote its part first, and a page reading the chat in between found the
// answer without its ask (and, for a whole run, the sent part twice).
TEST_F(BuildState, AnAskersTurnTakesInWhatTheRunSaidUnwatchedInOneWrite) {
  const json ask = {{"role", "user"}, {"text", "tidy up"}};
  const json working = {{"role", "ai"}, {"text", "Working on it."}};
  const json step = {{"role", "steps"}, {"steps", {"write_file a.txt"}}};
  const json answer = {{"role", "ai"}, {"text", "Tidied."}};
  const json note = {{"role", "note"}, {"text", "Tessary went on with this while the page was closed."}};
  const core::Event workingSaid = {{"type", "assistant"}, {"text", "Working on it."}};
  const core::Event stepMade = {{"type", "tool_call"}, {"name", "write_file"}, {"input", {{"path", "a.txt"}}}};
  const core::Event answerSaid = {{"type", "assistant"}, {"text", "Tidied."}};
  struct Case {
    const char* name;
    core::KeepFrom from;
    bool sameChat;
    std::vector<core::Event> unwatched;
    json stored;
  } cases[] = {
      {"kept from the leaving: what was sent, then the rest", core::KeepFrom::leaving, true,
       {stepMade, answerSaid}, {ask, working, note, step, answer}},
      {"the whole run kept: what was sent is in it once", core::KeepFrom::start, true,
       {workingSaid, stepMade, answerSaid}, {ask, note, working, step, answer}},
      {"a run for another chat writes its own", core::KeepFrom::leaving, false,
       {stepMade, answerSaid}, {ask, working}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat = tmp.file("agent.json");
    fs::remove(chat);
    auto turn = std::make_shared<TurnAtEnd>(c.sameChat ? chat : tmp.file("other.json"));
    auto side = std::make_shared<StandInBuild>("b5", "desk-agent:_all");
    auto ended = std::make_shared<std::promise<bool>>();
    auto written = ended->get_future();
    {
      TurnWrittenAtEnd atEnd(turn);
      // Dropped unsent, as when the page went away.
      base::Response w = keepSide(*desk, side, "desk:agent:_all", "agent:_all", chat, "Agent", "",
                                  [ended, turn, chat, working] {
                                    bool untouched = !fs::exists(chat);
                                    turn->write({{"role", "user"}, {"text", "tidy up"}}, json::array({working}),
                                                [&](json entries) {
                                                  (void)updateChat(turn->chatPath(),
                                                                   [&](json& list) { list = std::move(entries); });
                                                });
                                    ended->set_value(untouched);
                                  },
                                  c.from);
    }
    for (const auto& e : c.unwatched) side->push(e);
    side->push({{"type", "done"}});
    ASSERT_EQ(written.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    bool untouched = written.get();
    EXPECT_EQ(json::parse(readAll(turn->chatPath())), c.stored);
    if (c.sameChat) {
      EXPECT_TRUE(untouched) << "the run wrote its part before the asker's write";
    } else {
      EXPECT_EQ(json::parse(readAll(chat)), json::array({note, step, answer}));
    }
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         sideRunOf("agent:_all") && std::chrono::steady_clock::now() < until;) {
      std::this_thread::yield();
    }
  }
}

TEST(AwaitStoppedSide, WaitsOnlyForAStoppedSideBuildAndAtMostTenSeconds) {
  using Clock = std::chrono::steady_clock;
  // Measures on the steady clock, which the test clock of the fixture does not touch.
  auto took = [](StandInBuilder& b) {
    auto t0 = Clock::now();
    awaitStoppedSide(b);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  };
  StandInBuilder none;
  EXPECT_LT(took(none).count(), 50);

  StandInBuilder running;
  running.side = std::make_shared<StandInBuild>("b1", "desk-space:work");
  EXPECT_LT(took(running).count(), 50) << "a side build that was not stopped is the caller's 409";

  // Stopped: the wait lasts until the slot is free, its end first.
  StandInBuilder stopped;
  auto build = std::make_shared<StandInBuild>("b2", "desk-space:work");
  build->Cancel();
  stopped.side = build;
  // Finished comes at about 300 ms and the free slot at about 500. A wait that ended at Finished
  // would miss the 450 ms bound below. The thread is declared after what it refers to, so it is
  // joined before those are destroyed.
  std::jthread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    build->Finished().fire();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(stopped.sideMu);
    stopped.side = nullptr;
  });
  auto waited = took(stopped);
  EXPECT_GE(waited.count(), 450);
  EXPECT_LT(waited.count(), 5000);

  // One that ended by itself and is still being cleaned up is waited for too.
  StandInBuilder ending;
  auto ended = std::make_shared<StandInBuild>("b4", "desk-space:other");
  // Finished is fired but Cancel was never called, so the stopped flag alone cannot be what
  // decides whether to wait.
  ended->Finished().fire();
  ending.side = ended;
  std::jthread freer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard lock(ending.sideMu);
    ending.side = nullptr;
  });
  auto freed = took(ending);
  EXPECT_GE(freed.count(), 250);
  EXPECT_LT(freed.count(), 5000);

  // One that never goes: ten seconds, then the caller goes on.
  StandInBuilder stuck;
  auto hung = std::make_shared<StandInBuild>("b3", "desk-space:work");
  // Neither Finished nor a free slot ever comes, so only the time limit can end this wait. The
  // test therefore takes about ten seconds by design.
  hung->Cancel();
  stuck.side = hung;
  auto gaveUp = took(stuck);
  EXPECT_GE(gaveUp.count(), 9900);
  EXPECT_LT(gaveUp.count(), 15000);
}

TEST(StartSideWhenFree, AnEndedTurnsSlotIsWaitedForARunningOneRefuses) {
  StandInBuilder b;
  auto ended = std::make_shared<StandInBuild>("old", "desk-space:a");
  ended->Finished().fire();
  b.side = ended;
  std::jthread freer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(b.sideMu);
    b.side = nullptr;
  });
  core::BuildRequest r;
  r.Project = "desk-space:b";
  auto build = startSideWhenFree(b, nullptr, r);
  ASSERT_TRUE(build);
  EXPECT_EQ(build->Project(), "desk-space:b");

  StandInBuilder busy;
  busy.side = std::make_shared<StandInBuild>("running", "desk-space:a");
  // This build is neither stopped nor finished, so it is refused and not waited for; no thread
  // here would ever free the slot.
  EXPECT_FALSE(startSideWhenFree(busy, nullptr, r));

  // One that was stopped and takes seconds to end (its agent killed on a
  // busy machine) is waited for: the ask after a Stop is no 409.
  StandInBuilder stopping;
  auto stopped = std::make_shared<StandInBuild>("stopped", "desk-comp:a");
  stopped->Cancel();
  stopping.side = stopped;
  // The slot stays taken for 2.5 seconds, far longer than in the first case, so a start that gave
  // up after a short wait would return null here.
  std::jthread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    stopped->Finished().fire();
    std::lock_guard lock(stopping.sideMu);
    stopping.side = nullptr;
  });
  auto next = startSideWhenFree(stopping, nullptr, r);
  ASSERT_TRUE(next) << "refused while the stopped build was ending";
  EXPECT_EQ(next->Project(), "desk-space:b");
}

}  // namespace
}  // namespace tessary::builder
