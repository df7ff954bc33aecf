// Changing an app's link: the checks and their sentences, what moves with
// the link (folders, aliases, runs, read permissions, preferences), the
// redirects of the old link, and the recovery of a change a killed run
// left behind.
#include "hub/spaces/app_links.h"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/text/json.h"
#include "hub/apphost/reads.h"
#include "hub/apphost/reminders.h"
#include "hub/apphost/serving.h"
#include "hub/builder/history.h"
#include "space_fixture.h"
#include "test_support.h"
#include "fakes/during_undo.h"

namespace tessary::spaces {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::LogCapture;
using tessary::testing::readAll;
using tessary::testing::writeAll;

// Starts each test with one app, myapp, and no trace of earlier link changes. The data folder
// outlasts a single test, so aliases, the journal, read permissions, runs and the marketplace
// folder are removed by hand.
class AppLinks : public SpacesTest {
 protected:
  void SetUp() override {
    SpacesTest::SetUp();
    for (const char* f : {"/desk_aliases.json", "/desk_rename.json", "/reads.json"}) fs::remove(core::DataDir() + f);
    fs::remove_all(core::DataDir() + "/runs");
    fs::remove_all(core::DataDir() + "/drive-prev");
    fs::remove_all(core::DataDir() + "/apps");
    addApp("myapp", {{"name", "My app"}, {"icon", "🧪"}});
    // Empties the captured log after the setup, so that a sentence found later was written by the
    // test itself.
    LogCapture::get().take();
  }

  // Sends the body to the API as a page would and checks the status on the way. A refusal can come
  // with status 200, so callers have to look at ok as well.
  json rename(const json& body, int status = 200) {
    return answerOf([](apphost::Desk& d, const base::Request& r) { return renameAPI(d, r); }, body, status);
  }
  // For calls that must fail: checks that ok is false and returns the sentence for comparison.
  std::string refusal(const json& body, int status) {
    json a = rename(body, status);
    EXPECT_EQ(a["ok"], false) << a;
    return a.value("error", "");
  }
  std::string appDir(const std::string& id) const { return cfg.AppsDir + "/" + id; }
};

// Two kinds of refusal are told apart by status: a link or name that can't be used answers 400, a
// good link that is already taken answers 200 with ok false.
TEST_F(AppLinks, RefusesWithTheRightSentence) {
  // A marketplace app and a deleted app's kept history.
  std::string market = core::DataDir() + "/apps/weather";
  fs::create_directories(market);
  writeAll(market + "/plugin.json", R"({"name":"Weather"})");
  // A history folder with no app beside it is what remains of a deleted app. It keeps the link
  // taken, or a new app would come into the old one's history.
  fs::create_directories(builder::histDir("gone-app"));
  addApp("other", {{"name", "Other"}});
  // One alias leads to an existing app and blocks its old link for others; the other leads nowhere
  // and must not.
  writeAll(core::DataDir() + "/desk_aliases.json", R"({"old-other":"other","stale":""})");

  struct Case {
    const char* name;
    json body;
    int status;
    std::string error;
  } cases[] = {
      {"capital and underscore", {{"id", "myapp"}, {"newId", "Bad_Link"}}, 400,
       "a link may only have lowercase letters, digits and single hyphens (my-app-2)"},
      {"two hyphens", {{"id", "myapp"}, {"newId", "a--b"}}, 400,
       "a link may only have lowercase letters, digits and single hyphens (my-app-2)"},
      {"hyphen at the end", {{"id", "myapp"}, {"newId", "ab-"}}, 400,
       "a link may only have lowercase letters, digits and single hyphens (my-app-2)"},
      {"31 characters", {{"id", "myapp"}, {"newId", std::string(31, 'a')}}, 400, "a link has at most 30 characters"},
      {"no such app", {{"id", "nope"}, {"newId", "x"}}, 400, "no app \"nope\""},
      {"marketplace", {{"id", "weather"}, {"newId", "my-weather"}}, 400,
       "Weather comes from Vellumark: make your own copy first (⋯ → Make my own copy), then change its link"},
      {"taken", {{"id", "myapp"}, {"newId", "other"}}, 200, "other is taken by another app"},
      {"deleted app", {{"id", "myapp"}, {"newId", "gone-app"}}, 200,
       "gone-app is taken (an app that was deleted keeps its link)"},
      {"another app's old link", {{"id", "myapp"}, {"newId", "old-other"}}, 200,
       "old-other is the old link of another app"},
      {"long name", {{"id", "myapp"}, {"newId", "myapp"}, {"name", std::string(81 * 3, '\xe4')}}, 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) continue;
    EXPECT_EQ(refusal(c.body, c.status), c.error);
    // The same request as a check has to give the same sentence, so that a person is not told yes
    // while typing and no on saving.
    json check = c.body;
    check["check"] = true;
    EXPECT_EQ(refusal(check, c.status), c.error);
  }
  // Code points, not bytes: 80 Chinese characters pass, 81 do not.
  std::string han = "汉";
  // Eighty of these are 240 bytes, so a limit counted in bytes would refuse a name that is short
  // enough.
  std::string eighty, eightyOne;
  for (int i = 0; i < 80; ++i) eighty += han;
  eightyOne = eighty + han;
  EXPECT_EQ(refusal({{"id", "myapp"}, {"newId", "myapp"}, {"name", eightyOne}}, 400),
            "a name has at most 80 characters");
  // The new link equals the old one: this changes the name alone and does not trip over the link
  // being taken by the app itself.
  json named = rename({{"id", "myapp"}, {"newId", "myapp"}, {"name", eighty}});
  EXPECT_EQ(named["ok"], true) << named;
  EXPECT_EQ(named["app"]["name"], eighty);
  // The stale alias (no current link) is no obstacle.
  EXPECT_EQ(rename({{"id", "myapp"}, {"newId", "stale"}, {"check", true}})["ok"], true);
  // Thirty characters is the longest link that passes; the table above has the refusal for 31.
  EXPECT_EQ(rename({{"id", "myapp"}, {"newId", std::string(30, 'a')}, {"check", true}})["ok"], true);
  // A body over the limit.
  EXPECT_EQ(refusal({{"id", "myapp"}, {"pad", std::string(kRenameBody, 'x')}}, 400), "request too large");
}

// A check answers with the address the app would have and leaves out the app's record, since
// nothing was changed. The folders, the aliases and the name in the manifest are then looked at
// one by one.
TEST_F(AppLinks, ACheckChangesNothing) {
  json a = rename({{"id", "myapp"}, {"newId", "my-new"}, {"name", "New"}, {"check", true}});
  EXPECT_EQ(a, json::parse(R"({"ok":true,"url":"http://my-new.localhost/app/my-new/"})"));
  EXPECT_TRUE(fs::exists(appDir("myapp")));
  EXPECT_FALSE(fs::exists(appDir("my-new")));
  EXPECT_FALSE(fs::exists(aliasesPath()));
  EXPECT_EQ(json::parse(readAll(appDir("myapp") + "/plugin.json"))["name"], "My app");
}

// Puts the old link in the places that are known to hold it, changes it once and reads each place
// back. A new place that stores app ids needs a line in both halves of this test.
TEST_F(AppLinks, EverythingMovesWithTheLink) {
  std::string data = core::DataDir();
  writeAll(builder::histDir("myapp") + "/chat.json", "[]");
  // The keys are deliberately out of order: the moved record is written anew with sorted keys,
  // which shows that the app field was changed in the JSON and not by replacing text.
  writeAll(data + "/runs/myapp/r1.json", R"({"id":"r1","app":"myapp","status":"done","b":1})");
  writeAll(data + "/runs/myapp/r1.events", "line\n");
  // JSON that is no run record. It must move with the folder and keep its content.
  writeAll(data + "/runs/myapp/notes.json", "[1,2]");
  writeAll(data + "/drive-prev/myapp.json", R"({"kept":true})");
  // The link stands on both sides of a permission, as the app that reads and as the app that is
  // read.
  writeAll(data + "/reads.json", R"({"myapp":{"other":true},"other":{"myapp":false}})");
  // Ids sit at several depths, the undo state among them. Restoring an undo that still named the
  // old link would bring back an app that is not there. The number 3 and the extra field are
  // things the change does not know and has to leave alone.
  json spaces = json::array({{{"id", "mine"},
                              {"groups", {{{"id", "own"}, {"ids", {"myapp", "x", 3}}}}},
                              {"hidden", {"myapp"}},
                              {"packApps", {"myapp"}},
                              {"undo", {{"groups", {{{"ids", {"myapp"}}}}}, {"removed", {"myapp"}}}},
                              {"extra", "kept"}}});
  base::json prefs{{"desk:spaces", {{"v", 1}, {"current", "mine"}, {"spaces", spaces}}},
                   {"desk:build:last", "myapp"},
                   {"desk:apps:layout", {{"groups", {{{"ids", {"myapp"}}}}}}}};
  writeAll(prefsFile(), base::toJSON(prefs));

  // The spaces around the name must be gone in both the answer and the manifest.
  json a = rename({{"id", "myapp"}, {"newId", "my-new"}, {"name", "  My new  "}});
  ASSERT_EQ(a["ok"], true) << a;
  EXPECT_EQ(a["url"], "http://my-new.localhost/app/my-new/");
  EXPECT_EQ(a["app"]["id"], "my-new");
  EXPECT_EQ(a["app"]["name"], "My new");
  EXPECT_TRUE(LogCapture::get().contains("desk: myapp is now my-new (the old link redirects)"));

  EXPECT_FALSE(fs::exists(appDir("myapp")));
  // The manifest is rewritten with sorted keys and an indent of two, and the icon stays a readable
  // character instead of an escape.
  EXPECT_EQ(readAll(appDir("my-new") + "/plugin.json"),
            "{\n  \"icon\": \"🧪\",\n  \"name\": \"My new\"\n}\n");
  EXPECT_FALSE(fs::exists(builder::histDir("myapp")));
  EXPECT_EQ(readAll(builder::histDir("my-new") + "/chat.json"), "[]");
  // The journal exists during the change alone. One left behind would make the next recovery act
  // on a change that is already complete.
  EXPECT_FALSE(fs::exists(renameJournalPath()));
  EXPECT_EQ(readAll(aliasesPath()), "{\n \"myapp\": \"my-new\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat(aliasesPath().c_str(), &st), 0);
  // The file's rights are part of the contract here: its owner writes it and others may read it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_FALSE(fs::exists(data + "/runs/myapp"));
  EXPECT_EQ(readAll(data + "/runs/my-new/r1.json"), R"({"app":"my-new","b":1,"id":"r1","status":"done"})");
  EXPECT_EQ(readAll(data + "/runs/my-new/r1.events"), "line\n");
  EXPECT_EQ(readAll(data + "/runs/my-new/notes.json"), "[1,2]");
  EXPECT_EQ(readAll(data + "/drive-prev/my-new.json"), R"({"kept":true})");
  // The outer key and the inner key have both changed, and the values true and false stayed with
  // their apps.
  EXPECT_EQ(json::parse(readAll(data + "/reads.json")),
            json::parse(R"({"my-new":{"other":true},"other":{"my-new":false}})"));

  json stored = storedPrefs();
  EXPECT_EQ(stored["desk:build:last"], "my-new");
  EXPECT_EQ(stored["desk:apps:layout"]["groups"][0]["ids"], json::parse(R"(["my-new"])"));
  json mine = storedSpace("mine");
  // The new id takes the old one's position, so the order on screen is kept.
  EXPECT_EQ(mine["groups"][0]["ids"], json::parse(R"(["my-new","x",3])"));
  EXPECT_EQ(mine["hidden"], json::parse(R"(["my-new"])"));
  EXPECT_EQ(mine["packApps"], json::parse(R"(["my-new"])"));
  EXPECT_EQ(mine["undo"]["groups"][0]["ids"], json::parse(R"(["my-new"])"));
  EXPECT_EQ(mine["undo"]["removed"], json::parse(R"(["my-new"])"));
  EXPECT_EQ(mine["extra"], "kept");
}

TEST_F(AppLinks, ChainsCollapseAndAnOldLinkCanBeTakenBack) {
  ASSERT_EQ(rename({{"id", "myapp"}, {"newId", "b"}})["ok"], true);
  ASSERT_EQ(rename({{"id", "b"}, {"newId", "c"}})["ok"], true);
  // The second change also moves the first alias: myapp led to b and now leads to c directly. A
  // lookup takes one step and cannot run in a circle.
  EXPECT_EQ(readAll(aliasesPath()), "{\n \"b\": \"c\",\n \"myapp\": \"c\"\n}");
  // Back to an old link of its own: that alias goes, the other two lead here.
  ASSERT_EQ(rename({{"id", "c"}, {"newId", "myapp"}})["ok"], true);
  EXPECT_EQ(readAll(aliasesPath()), "{\n \"b\": \"myapp\",\n \"c\": \"myapp\"\n}");
  // Deleting the app drops every alias that leads to it.
  dropAliases(*desk, "myapp");
  // The file remains, holding an empty object.
  EXPECT_EQ(readAll(aliasesPath()), "{}");
}

TEST_F(AppLinks, TheOldLinkRedirects) {
  ASSERT_EQ(rename({{"id", "myapp"}, {"newId", "my-new"}})["ok"], true);
  // The serving code gets the aliases through this hook and does not read them itself, so the test
  // has to supply them and take the hook away at the end.
  apphost::ServingNeighbours nb;
  nb.aliases = [](apphost::Desk&) { return aliases(); };
  apphost::setServingNeighbours(nb);
  // Builds a request by hand, with the query split from the path as a server would do. An app's
  // own host goes to serveAppHost; otherwise the first five characters, "/app/", are cut off and
  // serveApp gets myapp/x.js.
  auto ask = [&](const std::string& method, const std::string& target, const std::string& host) {
    base::Request r;
    r.method = method;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    r.headers.emplace_back("host", host);
    return host.starts_with("myapp.") ? apphost::serveAppHost(*desk, r, "myapp")
                                      : apphost::serveApp(*desk, r, r.path.substr(5));
  };
  struct Case {
    const char* method;
    const char* target;
    const char* host;
    int status;
    const char* where;
  } cases[] = {
      {"GET", "/app/myapp/x.js?a=1", "myapp.localhost:8898", 302, "http://my-new.localhost:8898/app/my-new/x.js?a=1"},
      {"HEAD", "/", "myapp.localhost:8898", 302, "http://my-new.localhost:8898/app/my-new/"},
      {"GET", "/app", "myapp.localhost:8898", 302, "http://my-new.localhost:8898/app/my-new/"},
      {"GET", "/app/myapp/x.js?a=1", "127.0.0.1:8898", 302, "http://my-new.localhost:8898/app/my-new/x.js?a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " on " + c.host);
    auto w = ask(c.method, c.target, c.host);
    EXPECT_EQ(w.status, c.status) << w.body;
    const std::string* where = w.header("location");
    EXPECT_EQ(where ? *where : "", c.where);
  }
  // A POST is not redirected, since a browser may repeat it as a GET and lose its body. It gets a
  // 404 whose text gives the new address.
  for (const char* host : {"myapp.localhost:8898", "127.0.0.1:8898"}) {
    auto w = ask("POST", "/app/myapp/api", host);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "this app's link changed to http://my-new.localhost:8898/app/my-new/\n");
  }
  // The old host redirects its app's addresses and no others.
  EXPECT_EQ(ask("GET", "/other", "myapp.localhost:8898").status, 404);
  apphost::setServingNeighbours({});
}

// Recovery reads the two links from the journal and goes by where the app's folder stands: still
// under the old link means go back, already under the new one means finish. The parts share one
// data folder, so the history restored by the first is what the second moves.
TEST_F(AppLinks, AChangeCutOffIsRolledBackOrFinished) {
  // Only the history folder moved: it goes back.
  writeAll(builder::histDir("b") + "/chat.json", "[]");
  // The state of a run killed between its two moves: the journal is written and the history is at
  // b, while the app's folder is still at myapp.
  writeAll(renameJournalPath(), R"({"from":"myapp","to":"b"})");
  recoverRename(*desk);
  EXPECT_TRUE(fs::exists(builder::histDir("myapp") + "/chat.json"));
  EXPECT_FALSE(fs::exists(builder::histDir("b")));
  EXPECT_FALSE(fs::exists(renameJournalPath()));
  // Rolled back means no redirect either: an alias from myapp to b would hide the app that is
  // still there.
  EXPECT_FALSE(fs::exists(aliasesPath()));
  EXPECT_TRUE(LogCapture::get().contains("desk: a change of link from myapp to b did not finish; myapp is as it was"));

  // Both folders moved: the rest is done.
  fs::rename(appDir("myapp"), appDir("c"));
  writeAll(core::DataDir() + "/runs/myapp/r1.json", R"({"app":"myapp","id":"r1"})");
  // The app's folder is at c now, but the history is still under myapp from the first part and the
  // run has not moved, so recovery has real work left.
  writeAll(renameJournalPath(), R"({"from":"myapp","to":"c"})");
  recoverRename(*desk);
  EXPECT_TRUE(fs::exists(builder::histDir("c") + "/chat.json"));
  // Finishing includes the redirect, without which the old link would lead nowhere.
  EXPECT_EQ(readAll(aliasesPath()), "{\n \"myapp\": \"c\"\n}");
  EXPECT_EQ(json::parse(readAll(core::DataDir() + "/runs/c/r1.json"))["app"], "c");
  EXPECT_FALSE(fs::exists(renameJournalPath()));
  EXPECT_TRUE(LogCapture::get().contains("desk: finished changing myapp's link to c"));

  // A journal that names no app is only removed.
  writeAll(renameJournalPath(), R"({"from":"../x","to":"c"})");
  // A name with "../" in it is no link and must not be joined into a path. The journal is still
  // removed, so it is not read again at the next start.
  recoverRename(*desk);
  EXPECT_FALSE(fs::exists(renameJournalPath()));
  EXPECT_TRUE(fs::exists(appDir("c")));
}

// A link change while an Undo is part way through the app's files waits for
// it, wherever the Undo is (its version staged; the app's files moved out,
// its manifest with them; the version's first file in): the app moves
// whole, as the Undo left it, and nothing stays beside the old folder. A
// check meanwhile answers as for the app at rest.
TEST_F(AppLinks, AChangeDuringAnUndoMovesTheAppWhole) {
  // Three moments of the Undo with different files in place. At moved-old the app's folder has no
  // manifest, so a change that did not wait would take the app for missing.
  for (const char* at : {"committed", "moved-old", "installed"}) {
    SCOPED_TRACE(at);
    // Clears both links, since the round before left the app and its history under my-new and that
    // link would now be taken.
    for (const char* id : {"myapp", "my-new"}) {
      fs::remove_all(appDir(id));
      fs::remove_all(builder::histDir(id));
    }
    // The alias of the round before would otherwise lead away from the app that is added again
    // next.
    fs::remove(aliasesPath());
    addApp("myapp", {{"name", "My app"}, {"icon", "🧪"}});
    writeAll(appDir("myapp") + "/index.html", "one");
    auto a = apphost::app(desk->dirs(), "myapp");
    ASSERT_TRUE(a.has_value()) << a.error().message();
    // The version the Undo goes back to holds index.html with "one" and no extra.js. Both edits
    // below come after it.
    ASSERT_TRUE(builder::snapshot(*a).has_value());
    writeAll(appDir("myapp") + "/index.html", "two");
    writeAll(appDir("myapp") + "/extra.js", "x");

    // The check waits for the folder, then the change does.
    auto undone = tessary::testing::duringUndo(
        at,
        [&] {
          json checked = rename({{"id", "myapp"}, {"newId", "my-new"}, {"check", true}});
          EXPECT_EQ(checked["ok"], true) << checked;
          json got = rename({{"id", "myapp"}, {"newId", "my-new"}});
          EXPECT_EQ(got["ok"], true) << got;
        },
        [&] { return builder::revertApp(*a); });
    // The Undo must succeed too. It holds an app loaded before the change, so a folder moved away
    // under it would make it fail.
    EXPECT_TRUE(undone.has_value()) << undone.error().message();
    EXPECT_FALSE(fs::exists(appDir("myapp")));
    EXPECT_EQ(readAll(appDir("my-new") + "/index.html"), "one");
    // Added after the snapshot, so the Undo takes it away. Its presence would mean that the folder
    // moved before the Undo was done.
    EXPECT_FALSE(fs::exists(appDir("my-new") + "/extra.js"));
    EXPECT_TRUE(fs::exists(appDir("my-new") + "/plugin.json"));
    // my-new has to be the one entry left: a remnant of myapp or a staging folder of the Undo
    // would show up here as an app of its own.
    for (const auto& e : fs::directory_iterator(cfg.AppsDir)) {
      EXPECT_TRUE(e.path().filename() == "my-new") << e.path();
    }
  }
}

// A reminder tick landing between the folder's move and the reminders' move
// finds no folder under the old link: the app is not gone, and its
// reminders come through under the new one.
TEST_F(AppLinks, ATickMidChangeKeepsTheAppsReminders) {
  fs::remove(apphost::remindersPath());
  {
    apphost::RemindFile f;
    apphost::Reminder r;
    r.app = "myapp";
    r.rid = "r";
    r.title = "Water the plants";
    // A day ahead, 86,400,000 milliseconds, so the tick finds it not yet due and has no reason to
    // send or remove it.
    r.at = base::nowMs() + 86'400'000;
    f.items[apphost::remindKey("myapp", "r")] = r;
    f.allowed["myapp"] = true;
    ASSERT_TRUE(f.save().has_value());
  }
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu and set on the tick's thread. Either one lets the change go on.
  bool tickWaits = false, tickDone = false;
  std::thread tick;
  // Tells that the tick is about to wait for the apps, which is as far as it gets while the change
  // holds them.
  apphost::detail::setTickHook([&](std::string_view step) {
    if (step != "apps-wait") return;
    std::lock_guard lock(mu);
    tickWaits = true;
    cv.notify_all();
  });
  // Runs inside the change, right after the folder has moved and while the reminders still name
  // the old link. The tick needs a thread of its own, as the change is stopped here and goes on
  // when this returns.
  detail::setMoveHook([&](std::string_view step) {
    if (step != "moved") return;
    tick = std::thread([&] {
      // Runs without mu, because the tick's hook takes that lock on the same thread.
      apphost::remindTick(*desk, base::nowMs());
      std::lock_guard lock(mu);
      tickDone = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    // Waiting for tickDone alone would hang: a tick that waits for the change cannot end before
    // the change does. A tick that does not wait ends at once, and the checks below show what it
    // did to the reminders.
    cv.wait(lock, [&] { return tickWaits || tickDone; });
  });
  json a = rename({{"id", "myapp"}, {"newId", "my-new"}});
  // Joined before the hooks are cleared and the locals go, since the tick uses both. The test for
  // joinable covers a change that failed before its folder moved.
  if (tick.joinable()) tick.join();
  detail::setMoveHook({});
  apphost::detail::setTickHook({});
  ASSERT_EQ(a["ok"], true) << a;
  apphost::RemindFile f = apphost::loadReminders();
  // The file is removed once it is read into f and before the next ASSERT, so a failure in these
  // checks does not leave the reminder to later tests.
  fs::remove(apphost::remindersPath());
  ASSERT_EQ(f.items.size(), 1u);
  // The link is part of the key as well as a field of the reminder, and both have to change;
  // otherwise a lookup by the new key would miss it.
  EXPECT_EQ(f.items.begin()->first, apphost::remindKey("my-new", "r"));
  EXPECT_EQ(f.items.begin()->second.app, "my-new");
  EXPECT_EQ(f.items.begin()->second.title, "Water the plants");
  // The permission to remind moves along, so the person is not asked again under the new link.
  EXPECT_EQ(f.allowed.count("my-new"), 1u);
}

TEST_F(AppLinks, AFailedMoveChangesNothing) {
  writeAll(builder::histDir("myapp") + "/chat.json", "[]");
  // The folder's move fails (another root's file system is not involved:
  // the apps folder entry is a file that cannot be renamed over).
  fs::remove_all(appDir("myapp"));
  // Calls moveApp directly, because the API would refuse an app that does not exist before it came
  // to the move.
  auto st = moveApp(*desk, "myapp", "b");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("nothing was changed: ")) << st.error().message();
  // The history is back in its place. With the journal and the alias gone too, nothing is left for
  // recovery to act on, and the old link does not redirect.
  EXPECT_TRUE(fs::exists(builder::histDir("myapp") + "/chat.json"));
  EXPECT_FALSE(fs::exists(builder::histDir("b")));
  EXPECT_FALSE(fs::exists(renameJournalPath()));
  EXPECT_FALSE(fs::exists(aliasesPath()));
}

}  // namespace
}  // namespace tessary::spaces
