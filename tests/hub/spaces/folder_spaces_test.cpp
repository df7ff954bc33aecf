// Folder spaces: which folders may become spaces, opening them, the
// signature the desk polls, apps moved or copied in, and the notes kept in
// the folder or in the data folder.
#include "hub/spaces/folder_spaces.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/sys/jail.h"
#include "fakes/during_undo.h"
#include "hub/apphost/app.h"
#include "hub/apphost/notify.h"
#include "hub/builder/build_ask.h"
#include "hub/builder/build_state.h"
#include "hub/builder/history.h"
#include "hub/builder/stand_in_build.h"
#include "hub/spaces/app_links.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/spaces/notes.h"
#include "hub/spaces/space_store.h"
#include "space_fixture.h"

namespace tessary::spaces {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::readAll;
using tessary::testing::writeAll;

// Shared ground for the folder space tests. The desk, temporary folder and app folders come from
// SpacesTest, so its SetUp has to run before anything here touches them. The helpers send JSON to
// the two routes, while openProject calls openSpaceFolder directly.
class FolderSpaces : public SpacesTest {
 protected:
  void SetUp() override {
    SpacesTest::SetUp();
    // Takes no desk, so what it clears lies outside the fixture and would carry over from one test
    // to the next in the same process. It comes before findFolderSpaceApps, so that call's effect
    // is not cleared again.
    detail::forgetForTest();
    findFolderSpaceApps();
  }
  // A refused folder is still answered with status 200 and "ok": false, so the default fits
  // refusals too. Pass another status for a request that is itself malformed, such as an unknown
  // op.
  json folders(const json& body, int status = 200) { return answerOf(foldersAPI, body, status); }
  json toFolderOp(const json& body) { return answerOf(toFolderAPI, body); }
  // A folder space "p" opened on a fresh folder.
  std::string openProject() {
    // The folder is not made beforehand: opening it does that. The id comes from the last part of
    // the path, so "Project" gives "project", which tests spell out as "space:project" and in
    // paths under desk-spaces.
    std::string dir = tmp.file("work/Project");
    auto id = openSpaceFolder(*desk, dir, "", "");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // helper returns a string. A failed open therefore carries on, and value_or keeps the next
    // check from reading an empty result.
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    EXPECT_EQ(id.value_or(""), "project");
    // Callers compare this path with refusal messages character by character, so it is returned in
    // cleaned form.
    return base::cleanPath(dir);
  }
};

TEST_F(FolderSpaces, CheckRefusesFoldersThatCannotBeSpaces) {
  std::string home = base::userHomeDir();
  // Opened first so that the "/apps/x" row below has a space to fall inside of.
  std::string project = openProject();
  // Messages are compared whole, paths included. The NUL row needs the explicit length 8 (six for
  // "/tmp/p", one for the NUL, one for "q"): built from a plain literal, the string would end at
  // the NUL and test "/tmp/p" instead. In "\x7fq" the escape stops because q is no hex digit; a
  // letter from a to f there would be swallowed by it.
  struct Case {
    std::string dir;
    std::string error;
  } cases[] = {
      {"  ", "choose a folder"},
      {"~", "not your whole home folder: choose a folder inside it"},
      {"projects/x", "a full path to a folder, please: projects/x"},
      {"/", "not the top of a drive: choose a folder inside it"},
      {fs::path(core::DataDir()).parent_path().string(),
       "not inside Tessary's own files, or holding them: " + core::DataDir()},
      {core::DataDir() + "/x", "not inside Tessary's own files, or holding them: " + core::DataDir()},
      {project + "/apps/x", "that folder is already a space here, or inside one (" + project + ")"},
      {std::string("/tmp/p\0q", 8), "a folder path without control characters, please: \"/tmp/p\\x00q\""},
      {"/tmp/p\nq", "a folder path without control characters, please: \"/tmp/p\\nq\""},
      {"/tmp/p\x7fq", "a folder path without control characters, please: \"/tmp/p\\x7fq\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // Equality on the whole object also shows that a refusal carries no "dir", "exists" or other
    // fields beside the error.
    EXPECT_EQ(folders({{"op", "check"}, {"dir", c.dir}}), (json{{"ok", false}, {"error", c.error}}));
  }
}

// A folder not made yet is judged where it would be made: under a link
// into the data folder, neither "check" nor "open" lets it by, and nothing
// is made there.
TEST_F(FolderSpaces, ANewFolderUnderALinkIsJudgedWhereItWouldBe) {
  std::string links = tmp.file("links");
  fs::create_directories(links);
  fs::create_directory_symlink(core::DataDir(), links + "/data");
  // Points one level above the data folder. The third path below climbs through this link and
  // comes back down by the data folder's own name, so neither the link nor its target is the data
  // folder itself.
  fs::create_directory_symlink(fs::path(core::DataDir()).parent_path(), links + "/above");
  std::string refusal = "not inside Tessary's own files, or holding them: " + core::DataDir();
  // Three ways in: a new folder below the link, the link itself, and the way round through the
  // parent. None has the data folder's path as its text prefix, so comparing the paths as typed
  // would let them all through.
  for (const std::string& dir : {links + "/data/new/one", links + "/data", links + "/above/" +
                                     fs::path(core::DataDir()).filename().string() + "/new"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(folders({{"op", "check"}, {"dir", dir}}), (json{{"ok", false}, {"error", refusal}}));
    EXPECT_EQ(folders({{"op", "open"}, {"dir", dir}}), (json{{"ok", false}, {"error", refusal}}));
  }
  // One check covers both paths that would make something: "data/new/one" and the one through
  // "above" each need "new" directly under the data folder.
  EXPECT_FALSE(fs::exists(core::DataDir() + "/new"));
  // Elsewhere, the answer is where the folder would be made.
  fs::create_directories(tmp.file("real"));
  fs::create_directory_symlink(tmp.file("real"), links + "/elsewhere");
  // The answer names the link's target, not the path asked for: "links/elsewhere/new/one" comes
  // back as "real/new/one", though "new/one" does not exist yet.
  EXPECT_EQ(folders({{"op", "check"}, {"dir", links + "/elsewhere/new/one"}})["dir"], tmp.file("real") + "/new/one");
}

// A link whose folder is gone, or a file, where the folder would be:
// "check" says so, and "open" gives the same answer, not the raw mkdir one.
TEST_F(FolderSpaces, CheckRefusesALinkToNothingOrAFileInTheFoldersPlace) {
  std::string dir = tmp.file("places");
  fs::create_directories(dir);
  // A symlink can be made without its target, which is how the dangling one comes about. The next
  // one points at itself, so following it never reaches a folder; it is expected to read as a
  // missing target too.
  fs::create_directory_symlink(tmp.file("gone"), dir + "/dangling");
  fs::create_directory_symlink(dir + "/loop", dir + "/loop");
  writeAll(dir + "/notes.txt", "a file");
  // The message names the entry that stands in the way, not the path asked for: "/dangling/new" is
  // refused with "/dangling", and "/notes.txt/new" with "/notes.txt".
  struct Case {
    std::string dir;
    std::string error;
  } cases[] = {
      {dir + "/dangling", dir + "/dangling is a link to a folder that is not there"},
      {dir + "/dangling/new", dir + "/dangling is a link to a folder that is not there"},
      {dir + "/loop", dir + "/loop is a link to a folder that is not there"},
      {dir + "/notes.txt", dir + "/notes.txt is a file, not a folder"},
      {dir + "/notes.txt/new", dir + "/notes.txt is a file, not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(folders({{"op", "check"}, {"dir", c.dir}}), (json{{"ok", false}, {"error", c.error}}));
    EXPECT_EQ(folders({{"op", "open"}, {"dir", c.dir}}), (json{{"ok", false}, {"error", c.error}}));
  }
  // The open calls must not have made the missing target through the link either.
  EXPECT_FALSE(fs::exists(tmp.file("gone")));
  // A plain new name beside the bad entries passes, so the refusals come from those entries and
  // not from the parent they share.
  EXPECT_EQ(folders({{"op", "check"}, {"dir", dir + "/new"}})["ok"], true);
}

TEST_F(FolderSpaces, CheckTellsWhatTheFolderHolds) {
  std::string missing = tmp.file("new/one");
  // For a folder not made yet the answer has no "space" or "apps" at all, which the whole-object
  // comparison holds to.
  EXPECT_EQ(folders({{"op", "check"}, {"dir", missing}}),
            (json{{"ok", true}, {"dir", missing}, {"exists", false}, {"git", false}}));
  std::string odd = tmp.file("odd");
  // Valid JSON, but an array where an object belongs. The check still succeeds and reports the
  // space as an empty object.
  writeAll(odd + "/tessary-space.json", "[1,2]");
  fs::create_directories(odd + "/apps/a");
  fs::create_directories(odd + "/apps/b");
  // A plain file among the apps, so that the count of 2 below shows it is left out. Folders a and
  // b count although they hold no plugin.json.
  writeAll(odd + "/apps/file.txt", "");
  json got = folders({{"op", "check"}, {"dir", odd + "/./"}});
  EXPECT_EQ(got["dir"], odd);
  EXPECT_EQ(got["space"], json::object());
  EXPECT_EQ(got["apps"], 2);
  writeAll(odd + "/tessary-space.json", R"({"name":"Odd"})");
  // An icon missing from the file is reported as null rather than dropped, so a reader of the
  // answer finds the key either way.
  EXPECT_EQ(folders({{"op", "check"}, {"dir", odd}})["space"], (json{{"name", "Odd"}, {"icon", nullptr}}));
  EXPECT_EQ(folders({{"op", "nope"}}, 400)["error"], "no such op");
}

TEST_F(FolderSpaces, OpeningFoldersMakesSpacesWithFreeIDs) {
  // These preferences have a layout but no "desk:spaces" yet. The first open has to turn that
  // layout into the space "mine", or the person's own groups would be lost; the stored list below
  // shows group "own" kept.
  writeAll(prefsFile(), R"({"desk:apps:layout":{"groups":[{"id":"own","ids":["a"]}]}})");
  std::string first = tmp.file("a/My Project");
  // The id follows the folder's name, not the name given: "My Project" becomes "my-project" while
  // " Shop " is trimmed and goes into the folder's file.
  json got = folders({{"op", "open"}, {"dir", first}, {"name", " Shop "}, {"icon", "🛒"}});
  EXPECT_EQ(got, (json{{"ok", true}, {"space", "my-project"}, {"clashes", nullptr}}));
  EXPECT_EQ(readAll(first + "/tessary-space.json"),
            base::stableJSON(json::parse(R"({"groups":[{"id":"g0","ids":[]}],"icon":"🛒","name":"Shop"})")));
  EXPECT_TRUE(fs::is_directory(first + "/apps"));
  EXPECT_TRUE(fs::exists(first + "/.gitignore"));
  // For a folder space the preferences keep just the id and the path. Name, icon and groups stay
  // in tessary-space.json, so they travel with the folder.
  json stored = storedPrefs()["desk:spaces"];
  EXPECT_EQ(stored["current"], "my-project");
  EXPECT_EQ(stored["spaces"], json::parse(R"([{"groups":[{"id":"own","ids":["a"]}],"icon":"🏠","id":"mine","kind":"own","name":""},)"
                                          R"({"folder":")" + first + R"(","id":"my-project"}])"));

  // A folder whose file is already in the stable form gets nothing written.
  std::string second = tmp.file("b/My Project");
  fs::create_directories(second);
  std::string file = base::stableJSON(json{{"name", "Theirs"}});
  writeAll(second + "/tessary-space.json", file);
  // Same last path part as the first folder, so the id gets "-2". The name passed in is dropped
  // because the folder's own file already has one.
  EXPECT_EQ(folders({{"op", "open"}, {"dir", second}, {"name", "Ignored"}})["space"], "my-project-2");
  EXPECT_EQ(readAll(second + "/tessary-space.json"), file);
  EXPECT_FALSE(fs::exists(second + "/.gitignore"));
  EXPECT_EQ(storedPrefs()["desk:spaces"]["current"], "my-project-2");

  // "!!!" leaves nothing usable for an id, so the fallback "project" is taken.
  EXPECT_EQ(folders({{"op", "open"}, {"dir", tmp.file("c/!!!")}})["space"], "project");
  EXPECT_EQ(folders({{"op", "open"}, {"dir", first}})["error"],
            "that folder is already a space here, or inside one (" + first + ")");

  // A NUL would have made the folder cut at it.
  std::string cut = tmp.file("d/p");
  // The length 2 keeps the NUL and the "q" after it in the path; without it the string would be
  // empty and an ordinary folder would be opened.
  EXPECT_EQ(folders({{"op", "open"}, {"dir", cut + std::string("\0q", 2)}})["ok"], false);
  EXPECT_FALSE(fs::exists(cut));
}

// A deleted space leaves its folder under desk-spaces (documents, chat,
// kept versions) and its id in the gone list: a folder opened under that
// name gets another id, so neither the old space's files nor its Undo come
// back in the new one.
TEST_F(FolderSpaces, AnOpenedFolderNeverTakesTheIDOfADeletedSpace) {
  // Two ids are taken in different ways: "project-2" by the gone list, and "project" by the
  // leftover folder written next. Neither is a live space, yet both are skipped, which leaves
  // "project-3".
  writeAll(prefsFile(), base::toJSON(json{{"desk:spaces", {{"v", 1}, {"current", "mine"}, {"spaces", {{{"id", "mine"}}}}}},
                                          {"desk:spaces:gone", {"project-2"}}}));
  writeAll(core::DataDir() + "/desk-spaces/project/versions/20261101T000000.000.json",
           R"({"id":"project","name":"The deleted one"})");
  json got = folders({{"op", "open"}, {"dir", tmp.file("work/Project")}});
  ASSERT_EQ(got["ok"], true) << got;
  EXPECT_EQ(got["space"], "project-3");
  // Undo looks for kept versions by space id. Had the new space been given "project", the deleted
  // one's version written above would have been there for it to find.
  EXPECT_EQ(answerOf(spaceUndoAPI, {{"space", "project-3"}}), (json{{"ok", false}, {"error", "nothing to undo"}}));
  EXPECT_EQ(storedSpace("project-3")["folder"], tmp.file("work/Project"));
}

// Two tabs (or a retry whose first answer was lost) open one folder at
// the same moment: it becomes one space, and the other is told it is one.
TEST_F(FolderSpaces, OneFolderOpenedTwiceAtOnceIsOneSpace) {
  constexpr int kTabs = 4;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // A new folder each round, since the one before is a space by then and all four calls would be
    // refused.
    std::string dir = tmp.file("same/Folder" + std::to_string(round));
    std::atomic<int> ready{0};
    // Each thread writes its own slot and the slots are read after the joins, so no lock is
    // needed. The "not run" filler matches no expected message, so a slot left unwritten fails the
    // test.
    std::vector<base::Result<std::string>> got(kTabs, base::fail("not run"));
    std::vector<std::thread> tabs;
    for (int i = 0; i < kTabs; ++i) {
      tabs.emplace_back([&, i] {
        // A start gate: each thread counts itself in and spins until all four have arrived, so the
        // opens overlap instead of running one after another.
        ready.fetch_add(1);
        while (ready.load() < kTabs) std::this_thread::yield();
        got[i] = openSpaceFolder(*desk, dir, "", "");
      });
    }
    for (auto& t : tabs) t.join();
    int opened = 0;
    for (const auto& g : got) {
      if (g) {
        ++opened;
      } else {
        EXPECT_EQ(g.error().message(), "that folder is already a space here, or inside one (" + dir + ")");
      }
    }
    EXPECT_EQ(opened, 1);
    json stored = storedPrefs();
    int holding = 0;
    // Adds one for each stored space that holds this folder. Spaces without a folder, such as
    // "mine", fall back to an empty string and add nothing. Two entries here would mean the check
    // and the store were not one step.
    for (const auto& s : stored["desk:spaces"]["spaces"]) holding += s.value("folder", "") == dir;
    EXPECT_EQ(holding, 1) << stored;
  }
}

TEST_F(FolderSpaces, TheSignatureFollowsTheFoldersMetadata) {
  // The signature's value while no folder space is open; opening one has to move it off this
  // value.
  EXPECT_EQ(folders({{"op", "sig"}}), (json{{"ok", true}, {"sig", "e3b0c44298fc1c14"}}));
  std::string project = openProject();
  std::string before = folderSig();
  EXPECT_EQ(before, folders({{"op", "sig"}})["sig"]);
  EXPECT_NE(before, "e3b0c44298fc1c14");
  writeAll(project + "/NOTES.md", "hello");
  std::string touched = folderSig();
  EXPECT_NE(touched, before);
  // An app's own data is not looked at.
  fs::create_directories(project + "/apps/a/data");
  // Taken again after the app's folders are made, since making them may change the signature by
  // itself. What is compared below is then just the change inside data.
  std::string withApp = folderSig();
  writeAll(project + "/apps/a/data/kv.json", "{}");
  // Sets the folder's time well away from the present, so the test does not depend on the file
  // system's clock being fine enough to show the write above.
  fs::last_write_time(project + "/apps/a/data", fs::file_time_type::clock::now() - std::chrono::hours(5));
  EXPECT_EQ(folderSig(), withApp);
}

TEST_F(FolderSpaces, MovingAnAppKeepsItsLinkAndCarriesItsNotes) {
  std::string project = openProject();
  addApp("shop", {{"name", "Shop"}});
  // Before the move the notes sit with the app's history, outside the app folder, so moving that
  // folder alone would leave them behind.
  writeAll(apphost::histDir("shop") + "/notes.md", "buy milk\n");

  json got = toFolderOp({{"id", "shop"}, {"space", "project"}, {"move", true}});
  ASSERT_EQ(got["ok"], true) << got;
  EXPECT_EQ(got["app"]["id"], "shop");
  EXPECT_EQ(got["app"]["folder"], "project");
  EXPECT_TRUE(fs::exists(project + "/apps/shop/plugin.json"));
  EXPECT_FALSE(fs::exists(cfg.AppsDir + "/shop"));
  EXPECT_EQ(readAll(project + "/notes/shop.md"), "buy milk\n");
  EXPECT_FALSE(fs::exists(apphost::histDir("shop") + "/notes.md"));
  // A repeated move is refused rather than answered as done, so a caller that lost the first
  // answer sees this message.
  EXPECT_EQ(toFolderOp({{"id", "shop"}, {"space", "project"}, {"move", true}})["error"],
            "Shop is in that folder already");
  EXPECT_EQ(toFolderOp({{"id", "shop"}, {"space", "mine"}})["error"], "that space is not kept in a folder here");
}

// A move asked while an Undo has the app's files out waits for it: the
// app goes into the folder whole, as the Undo left it, and nothing of it
// is laid down again where it was.
TEST_F(FolderSpaces, AMoveDuringAnUndoTakesTheAppWhole) {
  std::string project = openProject();
  addApp("shop", {{"name", "Shop"}});
  writeAll(cfg.AppsDir + "/shop/data/kv.json", R"({"n":1})");
  auto a = apphost::app(desk->dirs(), "shop");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  // The version the Undo goes back to. It has to be kept before index.html is overwritten, or
  // there would be no earlier page to restore.
  ASSERT_TRUE(builder::snapshot(*a).has_value());
  writeAll(cfg.AppsDir + "/shop/index.html", "changed");

  json got;
  // The move is asked at the Undo's "moved-old" step. The checks after it need both to succeed,
  // with the restored page and the app's data in the project folder.
  auto undone = tessary::testing::duringUndo(
      "moved-old", [&] { got = toFolderOp({{"id", "shop"}, {"space", "project"}, {"move", true}}); },
      [&] { return builder::revertApp(*a); });
  ASSERT_TRUE(undone.has_value()) << undone.error().message();
  ASSERT_EQ(got["ok"], true) << got;
  EXPECT_EQ(readAll(project + "/apps/shop/index.html"), "<p>shop");
  EXPECT_TRUE(fs::exists(project + "/apps/shop/plugin.json"));
  EXPECT_EQ(readAll(project + "/apps/shop/data/kv.json"), R"({"n":1})");
  EXPECT_FALSE(fs::exists(cfg.AppsDir + "/shop"));
  EXPECT_FALSE(fs::exists(cfg.AppsDir + "/shop.restore-tmp"));
}

// A build ask cleans up just after its build has ended (its attached
// files; a new app's folder and history, by its id): a move into a folder
// or a new link landing in between is refused as busy, as while it builds.
TEST_F(FolderSpaces, AnAppIsNotMovedWhileItsBuildAskCleansUp) {
  openProject();
  apphost::setNotifier(apphost::notifyLog(tmp.file("notices")));
  auto runner = std::make_shared<builder::buildtest::StandInRunner>();
  desk->SetBuilder(runner);
  // Each change is tried three times: during the build, in the gap after it, and once the ask has
  // ended. The last try succeeds and moves or renames the app, so the cases use separate apps.
  struct Case {
    const char* name;
    const char* id;
    const char* appName;
    std::function<json(const std::string& id)> change;
    std::string refusal;
  } cases[] = {
      {"a move into the folder", "shop", "Shop",
       [&](const std::string& id) { return toFolderOp({{"id", id}, {"space", "project"}, {"move", true}}); },
       "Shop is being built or has a run going: move it when that finishes"},
      {"a new link", "till", "Till",
       [&](const std::string& id) { return answerOf(renameAPI, {{"id", id}, {"newId", id + "-two"}}); },
       "Till is being built or has a run going: change its link when that finishes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    addApp(c.id, {{"name", c.appName}});
    base::Request r;
    r.method = "POST";
    r.body = base::toJSON(json{{"id", c.id}, {"prompt", "add tags"}});
    // Held in an optional so that the response can be destroyed partway through the test, standing
    // for a page that closed.
    std::optional<base::Response> answer = builder::buildApp(*desk, r);
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(c.change(c.id).value("error", ""), c.refusal) << "while it is built";

    // Stays empty if the hook never reaches "finished", so the check below can tell a gap that was
    // not tried from a change that was wrongly let through.
    std::optional<json> inGap;
    builder::detail::setAskEndHook([&](std::string_view step) {
      if (step == "finished") inGap = c.change(c.id);
    });
    answer.reset();  // the page went away: the build goes on unwatched
    runner->endAll();
    // Waits for the cleanup to end before inGap is read and the app is expected to be free.
    builder::awaitEarlierAsk(c.id);
    // The hook holds references to inGap and c, which end with this pass of the loop. It is
    // cleared before the ASSERT, which could leave the test early with the hook still set.
    builder::detail::setAskEndHook({});
    ASSERT_TRUE(inGap.has_value());
    EXPECT_EQ(inGap->value("error", ""), c.refusal) << *inGap;
    EXPECT_TRUE(fs::exists(cfg.AppsDir + "/" + c.id + "/plugin.json"));
    EXPECT_FALSE(builder::appBusy(*desk, c.id));
    EXPECT_EQ(c.change(c.id)["ok"], true) << "once the ask has ended";
  }
  apphost::setNotifier({});
}

TEST_F(FolderSpaces, NotesWithAKeyStopAMoveButNotACopy) {
  std::string project = openProject();
  addApp("keys", {{"name", "Keys"}});
  // The copy is expected to take this data along but not the notes, which is why the key in them
  // does not stop it.
  writeAll(cfg.AppsDir + "/keys/data/kv.json", R"({"n":1})");
  writeAll(apphost::histDir("keys") + "/notes.md", "api key: sk-abcdefghijklmnopqrstuvwxyz123\n");
  json got = toFolderOp({{"id", "keys"}, {"space", "project"}, {"move", true}});
  EXPECT_EQ(got["error"],
            "Keys's notes hold what looks like a password, key or token, and the folder's notes are shared with your "
            "team: take it out of the notes (keep it in Tessary's own notes, Settings → Notes), then move the app");
  EXPECT_TRUE(fs::exists(cfg.AppsDir + "/keys/plugin.json"));
  got = toFolderOp({{"id", "keys"}, {"space", "project"}, {"move", false}});
  ASSERT_EQ(got["ok"], true) << got;
  std::string copy = got["app"]["id"];
  EXPECT_NE(copy, "keys");
  EXPECT_EQ(got["app"]["folder"], "project");
  EXPECT_EQ(readAll(project + "/apps/" + copy + "/data/kv.json"), R"({"n":1})");
  EXPECT_FALSE(fs::exists(project + "/notes/" + copy + ".md"));

  // A Gallery app is copied without its data.
  std::string market = desk->dirs().market + "/weather";
  writeAll(market + "/plugin.json", R"({"name":"Weather"})");
  writeAll(market + "/index.html", "<p>sun");
  writeAll(market + "/data/kv.json", R"({"city":"Lima"})");
  got = toFolderOp({{"id", "weather"}, {"space", "project"}, {"move", false}});
  ASSERT_EQ(got["ok"], true) << got;
  std::string weather = got["app"]["id"];
  EXPECT_TRUE(fs::exists(project + "/apps/" + weather + "/index.html"));
  EXPECT_FALSE(fs::exists(project + "/apps/" + weather + "/data/kv.json"));
  // The refusal depends on where the app came from: the same Gallery app was copied just above
  // without trouble.
  EXPECT_EQ(toFolderOp({{"id", "weather"}, {"space", "project"}, {"move", true}})["error"],
            "Weather was not made in Tessary on this computer, so it can be copied into the folder, not moved");
}

TEST_F(FolderSpaces, NotesLiveInTheFolderOrTheDataFolder) {
  std::string project = openProject();
  // Twelve bytes a line overshoot to 200,004, and the resize cuts that to exactly 200,000. The
  // limit counts 1,000 bytes to a KB, so one byte more is already refused.
  std::string most;
  while (most.size() < 200'000) most += "a note line\n";
  most.resize(200'000);
  // The rows run in order on one desk and build on each other: the refused writes to
  // "space:project" come after the largest accepted text, which must still be in the file at the
  // end.
  struct Case {
    const char* name;
    std::string scope;
    std::string text;
    std::string error;  // empty: stored
  } cases[] = {
      {"the most", "space:project", most, ""},
      {"one byte more", "space:project", most + "x", "notes of at most 200 KB, please"},
      {"a secret in the folder", "space:project", "password: hunter2xyz",
       "these notes are in the project's folder, which your team shares: leave passwords, keys and tokens out "
       "(keep them in Tessary's own notes, Settings → Notes, which stay on this computer)"},
      {"a secret of one's own", "tessary", "password: hunter2xyz", ""},
      {"a capital letter", "space:Bad", "x", "no such space"},
      {"no such app", "nope", "x", "no such app"},
      {"a space with no folder", "space:other", "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = writeNotes(*desk, c.scope, c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(readNotes(*desk, c.scope), c.text);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  EXPECT_EQ(notesPath(*desk, "space:project").value_or(""), project + "/NOTES.md");
  EXPECT_EQ(notesPath(*desk, "tessary").value_or(""), core::DataDir() + "/desk-tessary-notes.md");
  // "other" was never opened as a folder, so its notes go under the data folder. A well-formed id
  // is enough for that; "space:Bad" fails on its capital.
  EXPECT_EQ(notesPath(*desk, "space:other").value_or(""), core::DataDir() + "/desk-spaces/other/notes.md");
  EXPECT_EQ(readAll(project + "/NOTES.md"), most);

  // Blank notes delete the file; the old text stays as the previous version.
  ASSERT_TRUE(writeNotes(*desk, "space:project", "  \n").has_value());
  EXPECT_FALSE(fs::exists(project + "/NOTES.md"));
  EXPECT_EQ(readAll(core::DataDir() + "/desk-spaces/project/notes.folder.prev.md"), most);
  // The previous version can hold private text, so it is readable and writable by its owner alone.
  EXPECT_EQ(tessary::testing::modeOf(core::DataDir() + "/desk-spaces/project/notes.folder.prev.md"), 0600u);
  ASSERT_TRUE(writeNotes(*desk, "tessary", "").has_value());
  EXPECT_EQ(readAll(core::DataDir() + "/desk-tessary-notes.prev.md"), "password: hunter2xyz");
}

}  // namespace
}  // namespace tessary::spaces
