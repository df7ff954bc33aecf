// A space's tasks: the changes and their refusals, the AI's tool, the
// view's planned and looks-fixed tasks, pruning, undo and the prompt text.
#include "hub/spaces/tasks.h"

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hub/spaces/space_store.h"
#include "space_fixture.h"

namespace tessary::spaces {
namespace {

using base::json;
using tessary::testing::readAll;
using tessary::testing::writeAll;

// A day in milliseconds, 24 * 3'600'000 = 86'400'000. The stored times below are offsets from the
// fixture's now in this unit, so now - 25 * 3'600'000 is 25 hours back.
constexpr int64_t kDay = 86'400'000;

struct T {
  std::string id{}, title{}, state = "open", part{}, kind{};
  int64_t made = 0, done = 0, seen = 0;
};
// Builds a task as it would lie in the file, for writeTasks. That goes round taskChange, so a test
// can store closing times in the past, such as a task dropped 61 days ago. The note and the author
// keep SpaceTask's defaults.
SpaceTask task(const T& t) {
  SpaceTask out;
  out.id = t.id;
  out.title = t.title;
  out.state = t.state;
  out.part = t.part;
  out.kind = t.kind;
  out.made = t.made;
  out.done = t.done;
  out.seen = t.seen;
  return out;
}

// Tests act on the one space "home". change and refusal call taskChange directly, while route goes
// through the tasksAPI handler; most checks then read the stored file again instead of trusting
// the answer.
class Tasks : public SpacesTest {
 protected:
  void SetUp() override {
    SpacesTest::SetUp();
    storeSpaces(json::array({{{"id", "home"}, {"name", "Home"}, {"groups", json::array()}}}));
  }
  void TearDown() override {
    // One test installs a task system. It is set through a free function and not held by the
    // fixture, so it has to be cleared here or the next test would still see it.
    setTaskSystem({});
    SpacesTest::TearDown();
  }
  // For changes that must succeed. A refusal is recorded as a failure with its message, and the
  // empty task returned lets the test run on without reading a missing value.
  SpaceTask change(const json& in, std::string_view by = "person") {
    auto t = taskChange("home", by, in);
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
    return t ? *t : SpaceTask{};
  }
  // An accepted change gives "", so comparing with the expected error also fails when the change
  // went through.
  std::string refusal(const json& in, std::string_view by = "person") {
    auto t = taskChange("home", by, in);
    return t ? "" : t.error().message();
  }
  json route(const json& body) {
    json b = body;
    b["space"] = "home";
    return answerOf(tasksAPI, b);
  }
};

TEST_F(Tasks, AddEditStateOrderDelete) {
  SpaceTask t1 = change({{"op", "add"}, {"title", "  ship  it\nnow "}});
  // The exact text fixes the order of the keys and shows that an empty note, part or kind and a
  // zero done or seen are left out.
  EXPECT_EQ(base::toJSON(taskJSON(t1)),
            R"({"id":"t1","title":"ship it now","state":"open","by":"person","made":)" + std::to_string(now) + "}");
  // "next" is the last number given out, not the coming one: it is 1 once t1 exists.
  EXPECT_EQ(readAll(spaceDir("home") + "/tasks.json"), R"({"tasks":[)" + base::toJSON(taskJSON(t1)) + R"(],"next":1})");
  // A title that is too long is cut to 200 characters, not refused.
  EXPECT_EQ(change({{"op", "add"}, {"title", std::string(250, 'x')}}).title, std::string(200, 'x'));
  // An unknown kind is stored as none, and a task added as done gets its closing time at once.
  change({{"op", "add"}, {"title", "third"}, {"kind", "other"}, {"state", "done"}});
  SpaceTask t3 = readTasks("home").tasks[2];
  EXPECT_EQ(t3.kind, "");
  EXPECT_EQ(t3.state, "done");
  EXPECT_EQ(t3.done, now);

  // The author is part of a row because the delete is refused for who asks, here "build", and not
  // for what is asked.
  struct Refusal {
    json in;
    std::string by;
    std::string error;
  } refusals[] = {
      {{{"op", "add"}, {"title", "  \n "}}, "person", "a task needs a title"},
      {{{"op", "add"}, {"title", 7}}, "person", "a task needs a title"},
      {{{"op", "edit"}, {"id", "t9"}, {"title", "x"}}, "person", "no task \"t9\" in this space"},
      {{{"op", "edit"}, {"id", "t1"}, {"title", " "}}, "person", "a task needs a title"},
      {{{"op", "state"}, {"id", "t1"}, {"state", "later"}}, "person", "state is open, doing, done or dropped"},
      {{{"op", "state"}, {"id", "h:h1"}, {"state", "done"}}, "person", "no task \"h:h1\" in this space"},
      {{{"op", "delete"}, {"id", "t1"}}, "build", "only the person deletes a task; set its state to dropped instead"},
      {{{"op", "nope"}}, "person", "unknown op \"nope\""},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.in.dump());
    EXPECT_EQ(refusal(r.in, r.by), r.error);
  }
  EXPECT_EQ(readTasks("home").tasks[0].title, "ship it now");

  // Reopening clears the closing time: t3 was added as done, so its done goes from now back to 0.
  change({{"op", "state"}, {"id", "t3"}, {"state", "open"}});
  EXPECT_EQ(readTasks("home").tasks[2].done, 0);
  change({{"op", "edit"}, {"id", "t1"}, {"note", " why "}, {"part", " app/web "}});
  EXPECT_EQ(readTasks("home").tasks[0].note, "why");
  EXPECT_EQ(readTasks("home").tasks[0].part, "app/web");

  // The named ids come first in the order given, the unknown "zz" is skipped, and t2, which was
  // not named, follows behind.
  change({{"op", "order"}, {"ids", {"t3", "t1", "zz"}}});
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& t : readTasks("home").tasks) out.push_back(t.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"t3", "t1", "t2"}));
  EXPECT_EQ(change({{"op", "delete"}, {"id", "t1"}}).id, "t1");
  EXPECT_EQ(ids(), (std::vector<std::string>{"t3", "t2"}));
}

// An add sent again with its key (its answer lost) is the task it made,
// even when the two arrive at once; the same key with other words, an add
// without a key, or a key whose task was deleted since, adds.
TEST_F(Tasks, AnAddSentAgainWithItsKeyAddsOnce) {
  std::vector<std::thread> both;
  // Sized before the threads start, so each one writes its own element and nothing is moved under
  // them; they are read after both joins.
  std::vector<std::string> ids(2);
  for (int i = 0; i < 2; ++i) {
    both.emplace_back([&, i] { ids[i] = change({{"op", "add"}, {"title", "rent"}, {"key", "k-rent"}}).id; });
  }
  for (auto& t : both) t.join();
  EXPECT_EQ(ids[0], "t1");
  EXPECT_EQ(ids[1], "t1");
  // A key matches together with the words of its add: a part makes this one t2, another title
  // makes the next t3.
  EXPECT_EQ(change({{"op", "add"}, {"title", "rent"}, {"key", "k-rent"}, {"part", "bills"}}).id, "t2");
  EXPECT_EQ(change({{"op", "add"}, {"title", "plants"}, {"key", "k-rent"}}).id, "t3");
  EXPECT_EQ(change({{"op", "add"}, {"title", "rent"}}).id, "t4");
  EXPECT_EQ(change({{"op", "add"}, {"title", "rent"}}).id, "t5");
  change({{"op", "delete"}, {"id", "t1"}});
  // The key's first task is gone, so the add counts as new. It gets t6, as the number t1 is not
  // given out again.
  EXPECT_EQ(change({{"op", "add"}, {"title", "rent"}, {"key", "k-rent"}}).id, "t6");
  EXPECT_EQ(refusal({{"op", "add"}, {"title", "rent"}, {"key", std::string(101, 'k')}}),
            "the key is too long");
  // Six tasks were made and t1 was deleted, which leaves five; the refused key added none.
  EXPECT_EQ(readTasks("home").tasks.size(), 5u);
}

TEST_F(Tasks, OpenLimitProblemTasksAndPruning) {
  std::vector<SpaceTask> many;
  for (int i = 1; i <= 499; ++i) many.push_back(task({.id = "t" + std::to_string(i), .title = "x", .made = now}));
  // The two closed tasks lie on either side of the pruning age: 61 days is dropped at the write
  // and 59 days is kept, so 501 tasks go in and 500 are stored.
  many.push_back(task({.id = "t500", .title = "old", .state = "dropped", .made = now, .done = now - 61 * kDay}));
  many.push_back(task({.id = "t501", .title = "recent", .state = "done", .made = now, .done = now - 59 * kDay}));
  ASSERT_TRUE(writeTasks("home", many, 501).has_value());
  EXPECT_EQ(readTasks("home").tasks.size(), 500u);  // pruned at the write
  // The limit counts open tasks, not stored ones. The done t501 takes no place, so 499 open tasks
  // leave room for one more.
  EXPECT_EQ(change({{"op", "add"}, {"title", "the 500th"}}).id, "t502");
  EXPECT_EQ(refusal({{"op", "add"}, {"title", "one more"}}), "this space has 500 open tasks; close some first");

  change({{"op", "state"}, {"id", "t1"}, {"state", "done"}});
  SpaceTask p = change({{"op", "add"}, {"title", "fix it"}, {"kind", "problem"}, {"part", "web"}});
  EXPECT_EQ(p.seen, now);
  // With t1 done, the problem added and t2 dropped, 499 tasks are open. The add below therefore
  // cannot be refused for the limit, and only the match with the open problem decides.
  change({{"op", "state"}, {"id", "t2"}, {"state", "dropped"}});
  std::string before = readAll(tasksPath("home"));
  std::string prevBefore = readAll(spaceDir("home") + "/tasks.prev.json");
  // An open problem task of the same part is returned in spite of the other title. Neither file is
  // written, so undo still leads back to the last real change.
  EXPECT_EQ(change({{"op", "add"}, {"title", "again"}, {"kind", "problem"}, {"part", "web"}}).id, p.id);
  EXPECT_EQ(readAll(tasksPath("home")), before);
  EXPECT_EQ(readAll(spaceDir("home") + "/tasks.prev.json"), prevBefore);
  change({{"op", "state"}, {"id", p.id}, {"state", "done"}});
  EXPECT_NE(change({{"op", "add"}, {"title", "again"}, {"kind", "problem"}, {"part", "web"}}).id, p.id);
}

TEST_F(Tasks, TheToolOfTheAI) {
  // The rows run in order on one list: the first makes t1, the second moves it to doing, and the
  // last lists it so. The add's kind and state are ignored, hence "(open)" in its answer.
  struct Case {
    json in;
    bool ok;
    std::string text;
  } cases[] = {
      {{{"op", "add"}, {"title", "write docs"}, {"kind", "problem"}, {"state", "done"}}, true,
       "t1 add: write docs (open); the person sees it in the space's Tasks"},
      {{{"op", "set"}, {"id", "t1"}, {"state", "doing"}}, true,
       "t1 state: write docs (doing); the person sees it in the space's Tasks"},
      {{{"op", "set"}, {"id", "h:h1"}, {"state", "done"}}, false,
       "that is a planned app: building it (Build this, or a new app from the holder) makes it done"},
      {{{"op", "delete"}, {"id", "t1"}}, false, "only the person deletes a task; set its state to dropped instead"},
      {{{"op", "list"}}, true, "- t1 write docs (doing)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    auto r = tasksRun(*desk, "home", "build", c.in);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.text, c.text);
  }
  // at() throws on an empty list, where an index would read past its end.
  SpaceTask t = readTasks("home").tasks.at(0);
  EXPECT_EQ(t.kind, "");
  EXPECT_EQ(t.by, "build");
  auto gone = tasksRun(*desk, "nope", "build", {{"op", "list"}});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.text, "no such space");
}

TEST_F(Tasks, TheViewAndItsText) {
  // t1 and t2 were both last seen 25 hours ago and differ in whether a problem still names them;
  // t3 was seen an hour ago. The others test the order, the week's count and the leaving out of
  // closed tasks.
  std::vector<SpaceTask> stored = {
      task({.id = "t1", .title = "open problem", .part = "web", .kind = "problem", .made = now - 3 * kDay,
       .seen = now - 25 * 3'600'000}),
      task({.id = "t2", .title = "named problem", .part = "api", .kind = "problem", .made = now, .seen = now - 25 * 3'600'000}),
      task({.id = "t3", .title = "fresh problem", .part = "db", .kind = "problem", .made = now, .seen = now - 3'600'000}),
      task({.id = "t4", .title = "working", .state = "doing", .part = "web/page", .made = now}),
      task({.id = "t5", .title = "shipped", .state = "done", .made = now, .done = now - 2 * kDay}),
      task({.id = "t6", .title = "dropped", .state = "dropped", .made = now, .done = now}),
  };
  ASSERT_TRUE(writeTasks("home", stored, 6).has_value());
  std::vector<SysPart> parts = {{"web", "app", "Web", ""}, {"h:h1", "planned", "Recipes", "what to cook"}};
  // The problem lies at api/svc, beneath t2's part api, and still counts as naming it.
  std::vector<SysProblem> problems = {{"api/svc", "the service is down"}};
  TaskView v = tasksFor("home", parts, problems, now);
  // Six stored tasks, and one made from the planned part.
  ASSERT_EQ(v.tasks.size(), 7u);
  EXPECT_TRUE(v.tasks[0].looksFixed);
  EXPECT_FALSE(v.tasks[1].looksFixed);  // a problem names it
  EXPECT_FALSE(v.tasks[2].looksFixed);  // seen an hour ago
  // t5, done two days ago, counts; t6 was closed now but dropped, so it does not.
  EXPECT_EQ(v.doneWeek, 1);
  EXPECT_EQ(base::toJSON(taskJSON(v.tasks[6])),
            R"({"id":"h:h1","title":"Build Recipes","state":"open","part":"h:h1","kind":"build",)"
            R"("note":"what to cook","by":"tessary","made":0})");
  // Work in progress comes first, then the open tasks in stored order, then the planned one.
  EXPECT_EQ(tasksText(v.tasks, v.doneWeek, 0),
            "- t4 working (doing; part web/page)\n"
            "- t1 open problem (part web; looks fixed: no problem named it for a day)\n"
            "- t2 named problem (part api)\n"
            "- t3 fresh problem (part db)\n"
            "- h:h1 Build Recipes\n"
            "Done in the last week: 1\n");
  // A limit of 2 shows two of the five open tasks and counts the other three, while the limit 0
  // above shows them all. A week without done tasks has no closing line.
  EXPECT_EQ(tasksText(v.tasks, 0, 2), "- t4 working (doing; part web/page)\n"
                                      "- t1 open problem (part web; looks fixed: no problem named it for a day)\n"
                                      "- and 3 more (tasks has them all)\n");
  EXPECT_EQ(tasksText({}, 0, 0), "(no open tasks)\n");
  EXPECT_EQ(readAll(tasksPath("home")).find("looks_fixed"), std::string::npos);

  // A problem still named is stamped, once in ten minutes, without a copy.
  seeProblemTasks("home", problems);
  EXPECT_EQ(readTasks("home").tasks[1].seen, now);
  EXPECT_EQ(readTasks("home").tasks[0].seen, now - 25 * 3'600'000);
  // A copy here would make the stamp the change that undo takes back.
  EXPECT_FALSE(std::filesystem::exists(spaceDir("home") + "/tasks.prev.json"));
}

TEST_F(Tasks, TheRouteUndoesAndAnswersTheView) {
  EXPECT_EQ(route({{"op", "undo"}})["error"], "nothing to undo");
  json one = route({{"op", "add"}, {"title", "  ship  it\nnow "}});
  EXPECT_EQ(one["tasks"][0]["id"], "t1");
  EXPECT_EQ(one["tasks"][0]["by"], "person");
  // The first write had no earlier list to keep, so there is nothing to go back to until the
  // second add.
  EXPECT_EQ(one["can_undo"], false);
  EXPECT_EQ(route({{"op", "undo"}})["error"], "nothing to undo");
  json two = route({{"op", "add"}, {"title", "second"}});
  EXPECT_EQ(two["tasks"].size(), 2u);
  EXPECT_EQ(two["can_undo"], true);
  // Undo swaps the list with the kept copy: two tasks become one, and the next undo makes them two
  // again.
  EXPECT_EQ(route({{"op", "undo"}})["tasks"].size(), 1u);
  EXPECT_EQ(route({{"op", "undo"}})["tasks"].size(), 2u);

  setTaskSystem([](apphost::Desk&, const std::string&) -> base::Result<TaskSystem> {
    return TaskSystem{{{"web", "app", "Web", ""}}, {{"web", "down"}, {"web", "slow"}, {"db", "full"}}};
  });
  route({{"op", "add"}, {"title", "db"}, {"kind", "problem"}, {"part", "db"}});
  json view = route({{"op", "list"}});
  EXPECT_EQ(view["names"].dump(), R"({"web":"Web"})");
  // Of the three problems one is listed: web's first. Its second is not repeated, and db's, for
  // which a problem task was just added, is absent.
  EXPECT_EQ(view["problems"].dump(), R"([{"part":"web","what":"down"}])");
  EXPECT_EQ(answerOf(tasksAPI, {{"space", "nope"}}, 404)["error"], "no such space");
}

// Undo takes back the change the page showed: after an AI's change, or
// pressed again because the first answer was lost, it is refused and the
// list stays; an undo on the list as it is now goes ahead.
TEST_F(Tasks, AnUndoNamesTheListItWasShown) {
  route({{"op", "add"}, {"title", "first"}});
  json mine = route({{"op", "state"}, {"id", "t1"}, {"state", "done"}});
  ASSERT_TRUE(mine["list"].is_string());
  change({{"op", "add"}, {"title", "the AI's"}}, "discuss");
  std::string before = testing::readAll(tasksPath("home"));
  EXPECT_EQ(route({{"op", "undo"}, {"list", mine["list"]}}), (json{{"ok", false}, {"error", kTasksMovedOn}}));
  EXPECT_EQ(testing::readAll(tasksPath("home")), before);

  // This now is the route's answer and hides the fixture's time. A body without an op answers the
  // view, whose "list" names the list as it stands.
  json now = route({});
  json undone = route({{"op", "undo"}, {"list", now["list"]}});
  ASSERT_EQ(undone["ok"], true) << undone;
  EXPECT_EQ(undone["tasks"].size(), 1u) << "the AI's task was the last change";
  // The same press again, as a retry whose answer was lost would send it.
  std::string after = testing::readAll(tasksPath("home"));
  // The first undo changed the list, so the old name no longer fits. Without that check the retry
  // would swap the AI's task back in.
  EXPECT_EQ(route({{"op", "undo"}, {"list", now["list"]}})["error"], kTasksMovedOn);
  EXPECT_EQ(testing::readAll(tasksPath("home")), after);
  // A second undo on the list it was shown brings the change back.
  EXPECT_EQ(route({{"op", "undo"}, {"list", undone["list"]}})["tasks"].size(), 2u);
}

TEST_F(Tasks, ABuiltHolderIsADoneTask) {
  json record = {{"canvas", {{"holders", {{{"id", "h1"}, {"name", " Recipes "}}, {{"id", "h2"}, {"name", ""}}}}}}};
  // The last argument is the built app's id and becomes the task's part. The title takes the
  // holder's trimmed name, or its id when the name is empty, as for h2.
  noteHolderBuilt("home", record, "h1", "recipes");
  noteHolderBuilt("home", record, "h2", "other");
  auto tasks = readTasks("home").tasks;
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(base::toJSON(taskJSON(tasks[0])),
            R"({"id":"t1","title":"Build Recipes","state":"done","part":"recipes","kind":"build","by":"tessary",)"
            R"("made":)" + std::to_string(now) + R"(,"done":)" + std::to_string(now) + "}");
  EXPECT_EQ(tasks[1].title, "Build h2");
}

TEST_F(Tasks, AFolderSpaceKeepsThemInItsFolder) {
  std::string folder = tmp.file("project");
  std::filesystem::create_directories(folder);
  storeSpaces(json::array({{{"id", "proj"}, {"folder", folder}}}));
  ASSERT_TRUE(taskChange("proj", "person", {{"op", "add"}, {"title", "a"}}).has_value());
  // The second add is what makes a previous copy exist, since the first finds no file to keep.
  ASSERT_TRUE(taskChange("proj", "person", {{"op", "add"}, {"title", "b"}}).has_value());
  EXPECT_TRUE(std::filesystem::exists(folder + "/TASKS.json"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/TASKS.prev.json"));
  EXPECT_FALSE(std::filesystem::exists(spaceDir("proj") + "/tasks.json"));
}

}  // namespace
}  // namespace tessary::spaces
