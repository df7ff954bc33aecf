// Components pinned into apps: the copy, the manifest's "uses", the kept
// version of the app, unpinning, and updating every app behind.
#include "hub/code/pins.h"

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "hub/apphost/app.h"
#include "hub/builder/history.h"
#include "code_fixture.h"
#include "fakes/slot_builder.h"
#include "test_support.h"

namespace tessary::code {
namespace {

using tessary::testing::LogCapture;
using tessary::testing::modeOf;

// Compared byte for byte with the __init__.py that pinning writes, so a change to that text in the
// pinning code has to be made here too.
const char* const kInit =
    "# Components this app uses, pinned copies (Vellumark Tessary: Components). Change them in "
    "their library, then update.\n";

// Gives each test one component, feed_reader 1.0.0 in the library "feeds", and one app, "notes",
// that is allowed to use it. comp_ and notes_ are their folders on disk, so a test can edit files
// directly between ops, for instance to raise the component's version.
class Pins : public CodeTest {
 protected:
  void SetUp() override {
    CodeTest::SetUp();
    // The files mix what a copy must drop (the top-level tests, .git, __pycache__) with a
    // look-alike it must keep: pkg/tests is nested, so the rule for "tests" does not reach it.
    comp_ = addComponent("feeds", "feed_reader", "1.0.0",
                         {{"__init__.py", "def hello(name):\n    return f'hello, {name}'\n"},
                          {"core.py", "X = 1\n"},
                          {"pkg/mod.py", "Y = 2\n"},
                          {"tests/__init__.py", ""},
                          {"tests/test_it.py", passingTest("feed_reader")},
                          {".git/HEAD", "ref"},
                          {"pkg/__pycache__/mod.pyc", "bytes"},
                          {"pkg/tests/keep.py", "inner tests stay"}});
    // The keys are out of order at two levels, "zeta" is unknown to the desk, and "alpha" holds
    // characters that get escaped, so rewriting the manifest shows how each of these is treated.
    notes_ = addApp(mine(), "notes",
                    R"({"zeta":{"b":1,"a":[3,{"y":1,"x":2}]},"name":"Notes","alpha":"<&>","version":2})");
  }
  // Reads the file again on every call, so it shows the manifest as the last op left it. A broken
  // manifest throws and fails the test.
  json manifest(const std::string& dir) { return json::parse(readAll(dir + "/plugin.json")); }
  std::string comp_, notes_;
};

TEST_F(Pins, UseCopiesTheComponentAndRecordsItsVersion) {
  LogCapture::get().take();
  EXPECT_EQ(ok({{"op", "use"}, {"lib", "feeds"}, {"comp", "feed_reader"}, {"app", "notes"}})["version"],
            "1.0.0");
  // A version of the app was kept first, as it was before.
  auto kept = builder::snapshots("notes");
  // Stops the test here if there is no version, because the next check indexes kept[0].
  ASSERT_EQ(kept.size(), 1u);
  // The kept version has no _components folder, which shows it was taken before the copy was made.
  EXPECT_FALSE(fs::exists(builder::histDir("notes") + "/" + kept[0] + "/_components"));

  std::string copy = notes_ + "/_components/feed_reader";
  EXPECT_EQ(readAll(copy + "/core.py"), "X = 1\n");
  EXPECT_EQ(readAll(copy + "/pkg/mod.py"), "Y = 2\n");
  EXPECT_EQ(readAll(copy + "/pkg/tests/keep.py"), "inner tests stay");
  EXPECT_FALSE(fs::exists(copy + "/tests"));
  EXPECT_FALSE(fs::exists(copy + "/.git"));
  EXPECT_FALSE(fs::exists(copy + "/pkg/__pycache__"));
  EXPECT_EQ(modeOf(copy + "/core.py"), 0644u);
  EXPECT_EQ(modeOf(copy + "/pkg"), 0755u);
  EXPECT_EQ(readAll(notes_ + "/_components/__init__.py"), kInit);

  // Keys sorted at every level, unknown ones kept, "<" ">" "&" escaped.
  EXPECT_EQ(readAll(notes_ + "/plugin.json"),
            "{\n  \"alpha\": \"\\u003c\\u0026\\u003e\",\n  \"name\": \"Notes\",\n  \"uses\": [\n"
            "    {\n      \"component\": \"feed_reader\",\n      \"lib\": \"feeds\",\n"
            "      \"version\": \"1.0.0\"\n    }\n  ],\n  \"version\": 2,\n  \"zeta\": {\n"
            "    \"a\": [\n      3,\n      {\n        \"x\": 2,\n        \"y\": 1\n      }\n    ],\n"
            "    \"b\": 1\n  }\n}\n");
  EXPECT_EQ(modeOf(notes_ + "/plugin.json"), 0644u);
  EXPECT_TRUE(LogCapture::get().contains("desk: components: notes uses feeds/feed_reader 1.0.0"));

  // The app's Python imports the pinned copy.
  put(notes_ + "/probe.py",
      "from _components.feed_reader import hello\nfrom _components.feed_reader.core import X\n"
      "print(hello('n'), X)\n");
  // PYTHONPATH is the app's folder, so _components resolves as a top-level package. -B stops
  // Python from writing __pycache__ folders into the app and its copy.
  auto ran = tessary::testing::runWithEnv({"python3", "-B", notes_ + "/probe.py"},
                                          {{"PYTHONPATH", notes_}, {"PATH", base::envOr("PATH")}});
  EXPECT_EQ(ran.output, "hello, n 1\n");

  // Pinning again re-copies in place: one entry, the edited __init__.py stays.
  put(notes_ + "/_components/__init__.py", "# mine\n");
  // This file is in the copy but not in the component. It must vanish on the next pin, which tells
  // a replaced folder from one merely written over.
  put(notes_ + "/_components/feed_reader/stale.py", "old");
  // The request names no version: a pin takes whatever component.json says at that moment, here
  // 1.1.0.
  put(comp_ + "/component.json", R"({"name":"feed_reader","version":"1.1.0"})");
  ok({{"op", "use"}, {"lib", "feeds"}, {"comp", "feed_reader"}, {"app", "notes"}});
  EXPECT_EQ(readAll(notes_ + "/_components/__init__.py"), "# mine\n");
  EXPECT_FALSE(fs::exists(notes_ + "/_components/feed_reader/stale.py"));
  EXPECT_EQ(manifest(notes_)["uses"],
            json::parse(R"([{"component":"feed_reader","lib":"feeds","version":"1.1.0"}])"));
  // Re-pinning keeps a version of the app too: one from the first pin and one from this, so 2.
  EXPECT_EQ(builder::snapshots("notes").size(), 2u);
}

// A pin again whose copy fails on the way (here a path too long for the
// app's deeper folder; a full disk or a kill alike) leaves the app's
// earlier copy whole, as its manifest still names it, not half of each.
TEST_F(Pins, APinWhoseCopyFailsLeavesTheEarlierCopyWhole) {
  const std::string lib = tmp_.file("l"), src = lib + "/feed_reader";
  put(src + "/component.json", R"({"name":"feed_reader","version":"1.0.0"})");
  put(src + "/__init__.py", "V = 1\n");
  ASSERT_EQ(ok({{"op", "add_folder"}, {"folder", lib}})["lib"], "l");
  ok({{"op", "use"}, {"lib", "l"}, {"comp", "feed_reader"}, {"app", "notes"}});
  const std::string copy = notes_ + "/_components/feed_reader";
  ASSERT_EQ(readAll(copy + "/__init__.py"), "V = 1\n");

  // 1.1.0 holds a file whose path fits in the library but not in the app.
  ASSERT_GT(copy.size(), src.size() + 8);
  std::string rel = "zz";
  while (src.size() + 1 + rel.size() + 201 < 4090) rel += "/" + std::string(200, 'd');
  rel += "/" + std::string(4090 - src.size() - 2 - rel.size(), 'f');
  ASSERT_EQ(src.size() + 1 + rel.size(), 4090u);
  put(src + "/" + rel, "deep");
  put(src + "/__init__.py", "V = 2\n");
  put(src + "/added.py", "new\n");
  put(src + "/component.json", R"({"name":"feed_reader","version":"1.1.0"})");

  auto refusal = refused({{"op", "use"}, {"lib", "l"}, {"comp", "feed_reader"}, {"app", "notes"}});
  EXPECT_NE(refusal.find("File name too long"), std::string::npos) << refusal;
  EXPECT_EQ(readAll(copy + "/__init__.py"), "V = 1\n");
  EXPECT_FALSE(fs::exists(copy + "/added.py"));
  EXPECT_EQ(manifest(notes_)["uses"], json::parse(R"([{"component":"feed_reader","lib":"l","version":"1.0.0"}])"));
  // Nothing half made is left beside it.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(notes_ + "/_components")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"__init__.py", "feed_reader"}));
}

TEST_F(Pins, TheAppsPythonStartsAfreshWithTheNewCopy) {
  // greet imports the component inside the function, so main.py loads and pid can be called before
  // anything is pinned. With the import at the top, the first call would fail.
  put(notes_ + "/main.py",
      "import os\n\ndef pid():\n    return os.getpid()\n\n"
      "def greet():\n    from _components.feed_reader import hello\n    return hello('py')\n");
  auto app = apphost::app(desk_->dirs(), "notes");
  ASSERT_TRUE(app.has_value()) << app.error().message();
  // This call gets the app's Python running before the pin, and its process id is what the later
  // one is compared with.
  auto before = desk_->py().call(*app, "pid", json::object());
  ASSERT_TRUE(before.has_value()) << before.error().message();
  ok({{"op", "use"}, {"lib", "feeds"}, {"comp", "feed_reader"}, {"app", "notes"}});
  auto after = desk_->py().call(*app, "pid", json::object());
  ASSERT_TRUE(after.has_value()) << after.error().message();
  // A different process id means the old process was not used again. Python keeps imported modules
  // in memory, so a process that lived on could go on serving the earlier copy.
  EXPECT_NE(json::parse(*before)["result"], json::parse(*after)["result"]);
  auto greet = desk_->py().call(*app, "greet", json::object());
  ASSERT_TRUE(greet.has_value()) << greet.error().message();
  EXPECT_EQ(json::parse(*greet)["result"], "hello, py") << *greet;
}

TEST_F(Pins, RefusalsChangeNothing) {
  // A second library with the same component id: both copies would need the folder
  // _components/feed_reader, so an app can hold only one of them.
  addComponent("other", "feed_reader", "2.0.0");
  std::string weather = addApp(desk_->dirs().market, "weather", R"({"name":"Weather"})");
  ok({{"op", "use"}, {"lib", "feeds"}, {"comp", "feed_reader"}, {"app", "notes"}});
  // Read after a successful pin, so the comparison at the end also covers an existing "uses" entry
  // and the version kept for it.
  std::string before = readAll(notes_ + "/plugin.json");
  auto versions = builder::snapshots("notes").size();

  // Each body is sent as it stands and must be refused with exactly this text. The last case names
  // the right component but the wrong library, so unpinning has to match both.
  struct Case {
    const char* name;
    json body;
    std::string error;
  } cases[] = {
      {"the same id from another library", {{"op", "use"}, {"lib", "other"}, {"comp", "feed_reader"}, {"app", "notes"}},
       "Notes already uses a feed_reader from feeds: one component of a name per app"},
      {"an app from the marketplace", {{"op", "use"}, {"lib", "feeds"}, {"comp", "feed_reader"}, {"app", "weather"}},
       "only apps made on this computer can use components"},
      {"unpinned from the marketplace", {{"op", "unuse"}, {"lib", "feeds"}, {"comp", "feed_reader"}, {"app", "weather"}},
       "only apps made on this computer"},
      {"no such component", {{"op", "use"}, {"lib", "feeds"}, {"comp", "nothing"}, {"app", "notes"}}, "no such component"},
      {"no such app", {{"op", "use"}, {"lib", "feeds"}, {"comp", "feed_reader"}, {"app", "nope"}}, "no app \"nope\""},
      {"not pinned", {{"op", "unuse"}, {"lib", "other"}, {"comp", "feed_reader"}, {"app", "notes"}},
       "Notes does not use feed_reader"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused(c.body), c.error);
  }
  // The six refusals left the manifest's bytes alone and kept no version, so the checks have to
  // run before the app's version is kept, not after.
  EXPECT_EQ(readAll(notes_ + "/plugin.json"), before);
  EXPECT_EQ(builder::snapshots("notes").size(), versions);
  EXPECT_FALSE(fs::exists(weather + "/_components"));
  EXPECT_TRUE(builder::snapshots("weather").empty());
}

TEST_F(Pins, TheLastUnpinRemovesTheFolderAndTheKey) {
  // Its top-level "tests" is a file: it stays out of the copy too.
  addComponent("feeds", "clock", "0.3.0", {{"__init__.py", ""}, {"tests", "not a folder"}});
  ok({{"op", "use"}, {"lib", "feeds"}, {"comp", "feed_reader"}, {"app", "notes"}});
  ok({{"op", "use"}, {"lib", "feeds"}, {"comp", "clock"}, {"app", "notes"}});
  EXPECT_EQ(manifest(notes_)["uses"].size(), 2u);
  EXPECT_TRUE(fs::exists(notes_ + "/_components/clock/__init__.py"));
  EXPECT_FALSE(fs::exists(notes_ + "/_components/clock/tests"));
  // Pinning the first again keeps the list's order.
  ok({{"op", "use"}, {"lib", "feeds"}, {"comp", "feed_reader"}, {"app", "notes"}});
  // The entry is replaced where it stands. Had it been removed and appended, clock would now be
  // first.
  EXPECT_EQ(manifest(notes_)["uses"][0]["component"], "feed_reader");
  EXPECT_EQ(manifest(notes_)["uses"].size(), 2u);

  ok({{"op", "unuse"}, {"lib", "feeds"}, {"comp", "feed_reader"}, {"app", "notes"}});
  EXPECT_FALSE(fs::exists(notes_ + "/_components/feed_reader"));
  EXPECT_TRUE(fs::exists(notes_ + "/_components/clock/__init__.py"));
  EXPECT_EQ(manifest(notes_)["uses"], json::parse(R"([{"component":"clock","lib":"feeds","version":"0.3.0"}])"));

  // The library is used for its id only: a component gone from it unpins.
  fs::remove_all(own() + "/feeds/clock");
  ok({{"op", "unuse"}, {"lib", "feeds"}, {"comp", "clock"}, {"app", "notes"}});
  // With the last entry gone the whole folder goes, its __init__.py included, and "uses" is
  // dropped rather than left as an empty list.
  EXPECT_FALSE(fs::exists(notes_ + "/_components"));
  EXPECT_FALSE(manifest(notes_).contains("uses"));
  EXPECT_EQ(manifest(notes_)["name"], "Notes");
  // Each successful op kept one version: three pins (feed_reader, clock, feed_reader again) and
  // two unpins make 5.
  EXPECT_EQ(builder::snapshots("notes").size(), 5u);
}

TEST_F(Pins, UpdateRepinsTheAppsBehindOnlyWhenTheTestsPass) {
  std::string tasks = addApp(mine(), "tasks", R"({"name":"Tasks"})");
  std::string weather = addApp(desk_->dirs().market, "weather", R"({"name":"Weather"})");
  ok({{"op", "use"}, {"lib", "feeds"}, {"comp", "feed_reader"}, {"app", "notes"}});
  ok({{"op", "use"}, {"lib", "feeds"}, {"comp", "feed_reader"}, {"app", "tasks"}});
  // A copy from elsewhere that names the component: it cannot be re-pinned.
  put(weather + "/plugin.json",
      R"({"name":"Weather","uses":[{"lib":"feeds","component":"feed_reader","version":"0.9.0"}]})");

  put(comp_ + "/component.json", R"({"name":"feed_reader","version":"1.1.0"})");
  put(comp_ + "/core.py", "X = 2\n");
  auto list = ok({{"op", "list"}});
  // Held by reference, and list is assigned anew further down, so read c only before that.
  const json& c = *componentOf(list, "feeds", "feed_reader");
  EXPECT_EQ(c["used_by"], json::parse(R"(["notes@1.0.0","tasks@1.0.0","weather@0.9.0"])"));
  // The count covers each app whose pinned version differs from 1.1.0, weather included, although
  // an update cannot move it.
  EXPECT_EQ(c["behind"], 3);

  // Failing tests: nothing changes.
  put(comp_ + "/tests/test_it.py", kFailingTest);
  // Failing tests are not a refusal: the op still answers ok, and "passed" and "line" carry the
  // result.
  auto failing = ok({{"op", "update"}, {"lib", "feeds"}, {"comp", "feed_reader"}});
  EXPECT_EQ(failing["passed"], false);
  EXPECT_TRUE(failing["line"].get<std::string>().ends_with("FAILED (failures=1)")) << failing["line"];
  // When nothing was updated this is null, not an empty list, while "failed" stays an object. Code
  // reading the answer has to allow for both.
  EXPECT_EQ(failing["updated"], nullptr);
  EXPECT_EQ(failing["failed"], json::object());
  EXPECT_EQ(readAll(notes_ + "/_components/feed_reader/core.py"), "X = 1\n");
  EXPECT_EQ(manifest(tasks)["uses"][0]["version"], "1.0.0");

  put(comp_ + "/tests/test_it.py", passingTest("feed_reader"));
  auto up = ok({{"op", "update"}, {"lib", "feeds"}, {"comp", "feed_reader"}});
  EXPECT_EQ(up["passed"], true);
  EXPECT_EQ(up["updated"], json::parse("[\"notes: 1.0.0 \u2192 1.1.0\",\"tasks: 1.0.0 \u2192 1.1.0\"]"));
  // One app's refusal does not stop the others: weather is reported here under its id while notes
  // and tasks were updated.
  EXPECT_EQ(up["failed"], json::parse(R"({"weather":"only apps made on this computer can use components"})"));
  EXPECT_EQ(readAll(notes_ + "/_components/feed_reader/core.py"), "X = 2\n");
  EXPECT_EQ(manifest(tasks)["uses"][0]["version"], "1.1.0");

  // Nobody is behind now but the copy from elsewhere.
  list = ok({{"op", "list"}});
  // Three were behind and two moved to 1.1.0, which leaves weather at 0.9.0.
  EXPECT_EQ((*componentOf(list, "feeds", "feed_reader"))["behind"], 1);
  auto again = ok({{"op", "update"}, {"lib", "feeds"}, {"comp", "feed_reader"}});
  EXPECT_EQ(again["updated"], nullptr);
}

// Another change of plugin.json while a pin is made (a rename, the inbox, the
// agent's edit), read before the pin and written during it: the pin waits for
// it and writes its "uses" over the manifest as it is then, so both stay.
TEST_F(Pins, AChangeOfTheManifestMadeWhilePinningStays) {
  std::thread pin;
  {
    std::unique_lock held(apphost::manifestLock(notes_));
    json renamed = manifest(notes_);
    renamed["name"] = "Renamed";
    pin = std::thread([this] { ok({{"op", "use"}, {"lib", "feeds"}, {"comp", "feed_reader"}, {"app", "notes"}}); });
    while (!fs::exists(notes_ + "/_components/feed_reader/core.py")) std::this_thread::yield();
    put(notes_ + "/plugin.json", renamed.dump());
  }
  pin.join();
  json now = manifest(notes_);
  EXPECT_EQ(now["name"], "Renamed");
  EXPECT_EQ(now["uses"], json::parse(R"([{"component":"feed_reader","lib":"feeds","version":"1.0.0"}])"));

  {
    std::unique_lock held(apphost::manifestLock(notes_));
    json renamed = manifest(notes_);
    renamed["name"] = "Again";
    pin = std::thread([this] { ok({{"op", "unuse"}, {"lib", "feeds"}, {"comp", "feed_reader"}, {"app", "notes"}}); });
    while (builder::snapshots("notes").size() < 2) std::this_thread::yield();
    put(notes_ + "/plugin.json", renamed.dump());
  }
  pin.join();
  now = manifest(notes_);
  EXPECT_EQ(now["name"], "Again");
  EXPECT_FALSE(now.contains("uses"));
}

// Use pressed again in its dialog after the answer was lost carries the
// dialog's key: it is given the version the first pinned, with no second
// version of the app kept, while the app still pins it; the same key for
// another app, or after the pin is gone, pins; no key pins again as asked.
TEST_F(Pins, UseSentAgainWithItsKeyPinsOnce) {
  std::string tasks = addApp(mine(), "tasks", R"({"name":"Tasks"})");
  auto use = [](const char* app, const char* key) {
    json body = {{"op", "use"}, {"lib", "feeds"}, {"comp", "feed_reader"}, {"app", app}};
    if (*key) body["key"] = key;
    return body;
  };
  EXPECT_EQ(ok(use("notes", "k1"))["version"], "1.0.0");
  put(comp_ + "/component.json", R"({"name":"feed_reader","version":"1.1.0"})");
  struct Case {
    const char* name;
    const char* app;
    const char* key;
    const char* version;  // answered
    size_t notes, tasks;  // kept versions of each app afterwards
  } cases[] = {
      {"the same press again", "notes", "k1", "1.0.0", 1, 0},
      {"the same key for another app", "tasks", "k1", "1.1.0", 1, 1},
      {"without a key", "notes", "", "1.1.0", 2, 1},
      {"the first key once its pin is replaced", "notes", "k1", "1.1.0", 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ok(use(c.app, c.key))["version"], c.version);
    EXPECT_EQ(builder::snapshots("notes").size(), c.notes);
    EXPECT_EQ(builder::snapshots("tasks").size(), c.tasks);
  }
  EXPECT_EQ(manifest(notes_)["uses"][0]["version"], "1.1.0");
  EXPECT_EQ(manifest(tasks)["uses"][0]["version"], "1.1.0");
}

// Update pressed in two tabs at once: each app behind is pinned again once,
// with one version of it kept; the update that comes second finds it up to
// date and lists nothing.
TEST_F(Pins, UpdateInTwoTabsAtOnceRepinsEachAppOnce) {
  ok({{"op", "use"}, {"lib", "feeds"}, {"comp", "feed_reader"}, {"app", "notes"}});
  put(comp_ + "/component.json", R"({"name":"feed_reader","version":"1.1.0"})");
  auto lib = findLibrary(*desk_, "feeds");
  ASSERT_TRUE(lib.has_value());
  const auto versions = builder::snapshots("notes").size();
  // Both tabs' tests end together, so each looks at the apps behind before
  // the other pins.
  std::latch tested(2);
  TestRunFn passing = [&]() -> base::Result<TestResult> {
    tested.arrive_and_wait();
    return TestResult{1, true, "Ran 1 test in 0.001s \u00b7 OK"};
  };
  std::vector<base::Result<Updated>> got(2);
  std::vector<std::thread> tabs;
  for (int i = 0; i < 2; ++i)
    tabs.emplace_back([&, i] { got[i] = updateEverywhere(*desk_, "feed_reader", passing, *lib); });
  for (auto& t : tabs) t.join();
  std::vector<std::string> updated;
  for (const auto& g : got) {
    ASSERT_TRUE(g.has_value()) << g.error().message();
    EXPECT_TRUE(g->failed.empty());
    updated.insert(updated.end(), g->updated.begin(), g->updated.end());
  }
  EXPECT_EQ(updated, std::vector<std::string>{"notes: 1.0.0 \u2192 1.1.0"});
  EXPECT_EQ(builder::snapshots("notes").size(), versions + 1);
  EXPECT_EQ(manifest(notes_)["uses"], json::parse(R"([{"component":"feed_reader","lib":"feeds","version":"1.1.0"}])"));
}

// A pin or unpin while the app's own build runs would lay a copy under the
// agent, and keep a version of the app half built that a later Undo puts
// back: refused with the app named, nothing kept or changed; an update
// goes on with the other apps; once the build is done the pin goes.
TEST_F(Pins, APinOfAnAppBeingBuiltWaitsForTheBuild) {
  std::string tasks = addApp(mine(), "tasks", R"({"name":"Tasks"})");
  ok({{"op", "use"}, {"lib", "feeds"}, {"comp", "feed_reader"}, {"app", "notes"}});
  ok({{"op", "use"}, {"lib", "feeds"}, {"comp", "feed_reader"}, {"app", "tasks"}});
  put(comp_ + "/component.json", R"({"name":"feed_reader","version":"1.1.0"})");
  put(comp_ + "/core.py", "X = 2\n");
  auto builds = std::make_shared<fakes::SlotBuilder>();
  desk_->SetBuilder(builds);
  builds->hold("desk-app:notes");
  const std::string before = readAll(notes_ + "/plugin.json");
  const auto versions = builder::snapshots("notes").size();

  const std::string busy = "Notes is being built right now: try when that finishes";
  struct Case {
    const char* name;
    json body;
  } cases[] = {
      {"pinned again", {{"op", "use"}, {"lib", "feeds"}, {"comp", "feed_reader"}, {"app", "notes"}}},
      {"unpinned", {{"op", "unuse"}, {"lib", "feeds"}, {"comp", "feed_reader"}, {"app", "notes"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused(c.body), busy);
  }
  auto up = ok({{"op", "update"}, {"lib", "feeds"}, {"comp", "feed_reader"}});
  EXPECT_EQ(up["updated"], json::parse("[\"tasks: 1.0.0 \u2192 1.1.0\"]"));
  EXPECT_EQ(up["failed"], json({{"notes", busy}}));
  EXPECT_EQ(readAll(notes_ + "/plugin.json"), before);
  EXPECT_EQ(readAll(notes_ + "/_components/feed_reader/core.py"), "X = 1\n");
  EXPECT_EQ(builder::snapshots("notes").size(), versions);
  EXPECT_EQ(readAll(tasks + "/_components/feed_reader/core.py"), "X = 2\n");

  builds->hold("");
  EXPECT_EQ(ok({{"op", "use"}, {"lib", "feeds"}, {"comp", "feed_reader"}, {"app", "notes"}})["version"], "1.1.0");
  EXPECT_EQ(readAll(notes_ + "/_components/feed_reader/core.py"), "X = 2\n");
}

// A pin on its way when a build of the app starts: the ask holds the desk's
// app lock until its build is filed, and the pin, which asks under that
// lock, sees the build and is refused instead of laying its copy under it.
TEST_F(Pins, APinOnItsWayWhenTheAppsBuildStartsIsRefused) {
  auto builds = std::make_shared<fakes::SlotBuilder>();
  desk_->SetBuilder(builds);
  OpAnswer got;
  {
    std::unique_lock asking(desk_->appsMu);
    std::thread tab([&] { got = call({{"op", "use"}, {"lib", "feeds"}, {"comp", "feed_reader"}, {"app", "notes"}}); });
    builds->hold("desk-app:notes");
    asking.unlock();
    tab.join();
  }
  EXPECT_EQ(got.body, json({{"ok", false}, {"error", "Notes is being built right now: try when that finishes"}}))
      << got.raw;
  EXPECT_FALSE(fs::exists(notes_ + "/_components"));
  EXPECT_TRUE(builder::snapshots("notes").empty());
}

// Calls pluginDoc directly, without an op. A wrong "uses" is read as far as it goes, but a file
// that is no JSON object is an error.
TEST_F(Pins, PluginDocReadsLeniently) {
  struct Case {
    const char* name;
    const char* manifest;
    // How many entries survive. In the second case the list has two items: the object is kept with
    // its numeric "lib" read as empty, and the bare 7 is dropped, leaving 1.
    size_t uses;
    // Empty means the read must succeed.
    std::string error;
  } cases[] = {
      {"not a list", R"({"uses":"x"})", 0, ""},
      {"a field of another type", R"({"uses":[{"lib":3,"component":"c","version":"1"},7]})", 1, ""},
      {"not an object", R"([1])", 0, "its plugin.json is not readable"},
      {"not JSON", R"({nope)", 0, "its plugin.json is not readable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    apphost::App app;
    // The same folder serves every case, and each one overwrites the manifest of the one before.
    app.dir = tmp_.file("doc");
    put(app.dir + "/plugin.json", c.manifest);
    auto d = pluginDoc(app);
    if (!c.error.empty()) {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().message(), c.error);
      // A failed result holds no document, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->uses.size(), c.uses);
    // Cases without entries have no uses[0] to look at.
    if (c.uses) {
      EXPECT_EQ(d->uses[0].lib, "");
      EXPECT_EQ(d->uses[0].component, "c");
    }
  }
}

}  // namespace
}  // namespace tessary::code
