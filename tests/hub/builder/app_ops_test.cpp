/*
 * Exercises the operations on a person's apps (make, copy, duplicate, delete, remove, bring back,
 * list the trash), first by direct calls on a Desk and then over HTTP through the router. A
 * typical test lays app folders out on disk, runs an operation, and compares the answer, the
 * resulting file tree and the history folder. The data folder, the clock and the neighbour hooks
 * belong to the whole process, so set-up clears or replaces them before a Desk is made and
 * tear-down resets the hooks. The concurrent tests stop one operation at a known point, with a
 * hook, a held lock or a stalled download, start a second one there, and check that both end
 * whole.
 */
#include "hub/builder/app_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/sys/clock.h"
#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/text/json.h"
#include "fakes/http_server.h"
#include "fakes/zip.h"
#include "hub/apphost/app_host_fixture.h"
#include "hub/apphost/install.h"
#include "hub/apphost/market.h"
#include "hub/builder/history.h"
#include "hub/builder/router.h"
#include "hub/core/dirs.h"
#include "file_size_limit.h"
#include "test_support.h"
#include "fakes/during_undo.h"

namespace tessary::builder {
namespace {

namespace fs = std::filesystem;
using apphost::App;
using apphost::Desk;
using base::json;
using tessary::testing::addApp;
using tessary::testing::kNow;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// Empties the app roots and the history kept under the process-wide data folder. A history folder
// left by an earlier test would keep its id taken, so that a test expecting "notes" would be given
// "notes-2". Folders that do not exist are no error for remove_all.
void clearDataFolders() {
  for (const char* name : {"apps", "desk-apps-history", "drive-apps"}) {
    fs::remove_all(core::DataDir() + "/" + name);
  }
}

// Every regular file and link below `dir`, "/"-separated.
std::set<std::string> tree(const std::string& dir) {
  // Being a set, the result compares equal whatever order the file system lists entries in.
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // is_directory() follows links, so a link to a folder has to be let in by the second test.
    // Real folders are left out, which means an empty folder does not show in the result. The
    // iterator does not descend into linked folders.
    if (!it->is_directory() || it->is_symlink()) out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

// Throws on a body that is not JSON, which fails the test that asked.
json bodyOf(const base::Response& w) { return json::parse(w.body); }

// Holds one Desk per test together with what its hooks answer (`spaces`, `aliases`) and what they
// were told (`calls`). The hooks read these fields when they are called, so a test may fill them
// after set-up.
class AppOps : public ::testing::Test {
 protected:
  // The hooks go in before the Desk is made, and the data folder is emptied first so that the Desk
  // starts with no apps or history from earlier tests.
  void SetUp() override {
    clearDataFolders();
    apphost::AppNeighbours nb;
    nb.folderSpaces = [this] { return spaces; };
    apphost::setAppNeighbours(std::move(nb));
    // The hooks that change something only append a line to `calls`, so a test can check both
    // which of them ran and in what order. A preference that is dropped rather than renamed shows
    // as "pref notes->", with nothing after the arrow.
    setAppOpsNeighbours({
        .closeApp = [this](const std::string& id) { calls.push_back("close " + id); },
        .aliases = [this](Desk&) { return aliases; },
        .dropAliases = [this](Desk&, const std::string& id) { calls.push_back("drop " + id); },
        .renamePref = [this](Desk&, const std::string& from, const std::string& to) {
          calls.push_back("pref " + from + "->" + to);
        },
    });
    // With the clock standing still, each trash folder made in these tests has a name known
    // beforehand: "deleted-" or "removed-" followed by 20250314T091502.123.
    base::setClockForTest([] { return kNow; });
    cfg = core::Defaults();
    cfg.DeskPort = 0;
    cfg.PluginsRepo = tmp.file("repo");
    cfg.AppsDir = tmp.file("mine");
    desk = Desk::NewDesk(cfg);
  }
  // The hooks capture `this`, so they must be gone before the fixture is destroyed; otherwise a
  // later call would reach freed fields. This also drops hooks that a test body put in with
  // references to its own locals.
  void TearDown() override {
    base::setClockForTest({});
    apphost::setAppNeighbours({});
    setAppOpsNeighbours({});
  }

  std::string mine() const { return desk->dirs().mine; }
  std::string market() const { return desk->dirs().market; }
  std::string drive() const { return desk->dirs().drive; }
  std::string hist(const std::string& id) const { return core::DataDir() + "/desk-apps-history/" + id; }

  // Runs one operation's handler directly, with an empty request and the given JSON body, and
  // checks the content type of each answer. The status goes to `last` rather than being checked
  // here, because some refusals come with 200 and "ok" false while others come with 400.
  json call(base::Response (*op)(Desk&, const base::Request&, const json&), const json& body) {
    base::Response w = op(*desk, base::Request{}, body);
    last = w.status;
    EXPECT_EQ(*w.header("content-type"), "application/json; charset=utf-8");
    return bodyOf(w);
  }

  TempDir tmp;
  core::Config cfg;
  std::shared_ptr<Desk> desk;
  std::vector<apphost::FolderSpace> spaces;
  std::map<std::string, std::string> aliases;
  std::vector<std::string> calls;
  int last = 0;
};

// An id is the lower-cased name with runs of other characters turned into one dash, cut at 30
// characters, with no dash at either end. If it is in use, the first free number from 2 up is
// added.
TEST_F(AppOps, NewAppIDsAreFreeSlugsOfTheName) {
  struct Case {
    const char* name;
    const char* input;
    std::vector<std::string> inMine;     // app folders of the person
    std::vector<std::string> inMarket;   // Gallery app folders
    std::vector<std::string> histories;  // history folders of deleted apps
    std::map<std::string, std::string> aliases;
    std::string want;
  };
  // "Café Tracker!" gives "caf-tracker": the é and the blank form one run, and the final mark
  // leaves no dash. In the case that ends in a blank, the cut at 30 falls right after the blank,
  // whose dash is then trimmed, leaving 29 letters. With the alias old->new the id "old" counts as
  // taken, since it already leads elsewhere, while "new" stays free for use.
  const Case cases[] = {
      {"accents and marks", "Café Tracker!", {}, {}, {}, {}, "caf-tracker"},
      {"only marks", "!!!", {}, {}, {}, {}, "app"},
      {"empty", "", {}, {}, {}, {}, "app"},
      {"forty letters", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMN", {}, {}, {}, {},
       "abcdefghijklmnopqrstuvwxyzabcd"},
      {"cut ends in a blank", "abcdefghijklmnopqrstuvwxyzabc defgh", {}, {}, {}, {},
       "abcdefghijklmnopqrstuvwxyzabc"},
      {"runs become one dash", "  My -- Budget  2 ", {}, {}, {}, {}, "my-budget-2"},
      {"taken twice", "Budget", {"budget", "budget-2"}, {}, {}, {}, "budget-3"},
      {"taken in another root", "Budget", {}, {"budget"}, {}, {}, "budget-2"},
      {"a deleted app's history", "Notes", {}, {}, {"notes"}, {}, "notes-2"},
      {"an alias leads away", "Old", {}, {}, {}, {{"old", "new"}}, "old-2"},
      {"an alias into the id", "New", {}, {}, {}, {{"old", "new"}}, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Collects the folders made for this case, history folders included, so that they can be taken
    // away before the next one.
    std::vector<std::string> made;
    for (const auto& id : c.inMine) made.push_back(addApp(mine(), id, "{}"));
    for (const auto& id : c.inMarket) made.push_back(addApp(market(), id, "{}"));
    for (const auto& id : c.histories) {
      fs::create_directories(hist(id));
      made.push_back(hist(id));
    }
    aliases = c.aliases;
    EXPECT_EQ(newAppID(*desk, c.input), c.want);
    // Without this, the "budget" and "budget-2" folders of one case would still be there in the
    // next, which would then get "budget-3" instead of "budget-2".
    for (const auto& dir : made) fs::remove_all(dir);
  }
}

TEST_F(AppOps, ScaffoldLaysOutThePlaceholder) {
  auto a = scaffold(*desk, mine(), "abc", "a<b>&c \"q\" 'x'");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->id, "abc");
  EXPECT_TRUE(a->own);
  // Compared byte for byte, so key order, the two-space indent and the final newline are all part
  // of what is checked.
  EXPECT_EQ(readAll(mine() + "/abc/plugin.json"),
            "{\n  \"description\": \"\",\n  \"entry\": \"index.html\",\n  \"icon\": \"🧩\",\n"
            "  \"name\": \"a\\u003cb\\u003e\\u0026c \\\"q\\\" 'x'\",\n  \"permissions\": [],\n"
            "  \"version\": 1\n}\n");
  std::string page = readAll(mine() + "/abc/index.html");
  EXPECT_NE(page.find("<title>a&lt;b&gt;&amp;c &quot;q&quot; 'x'</title>"), std::string::npos) << page;
  EXPECT_TRUE(page.ends_with("<body><p>Being built…</p></body></html>\n"));
}

// A copy of a Gallery app starts over as the person's own: the version goes from 4 to 1, "inbox"
// is dropped, and the icon and permissions stay.
TEST_F(AppOps, CopyOfAGalleryAppIsTheirsWithoutItsData) {
  addApp(market(), "budget",
         R"({"name":"Budget","version":4,"inbox":{"on":true},"icon":"💰","permissions":["python"]})",
         {{"index.html", "<p>hi</p>"},
          {"main.py", "print(1)"},
          {"data/kv.json", R"({"total":5})"},
          {"_attached/a.png", "png"},
          {"node_modules/x/i.js", "x"},
          {"lib/__pycache__/m.pyc", "c"},
          {"lib/data/table.csv", "1,2"}});

  json got = call(copyOp, {{"id", "budget"}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  EXPECT_EQ(got["app"]["id"], "budget-mine");
  EXPECT_EQ(got["app"]["name"], "Budget (mine)");
  EXPECT_EQ(got["app"]["version"], 1);
  EXPECT_EQ(got["app"]["own"], true);
  EXPECT_EQ(got["app"]["source"], "desk");

  std::string dir = mine() + "/budget-mine";
  // Only the app's top-level data folder counts as its data, so "lib/data/table.csv" is copied
  // while "data/kv.json" is not. Attachments, node_modules and the nested __pycache__ are left out
  // as well.
  EXPECT_EQ(tree(dir), (std::set<std::string>{"plugin.json", "index.html", "main.py", "lib/data/table.csv"}));
  EXPECT_EQ(readAll(dir + "/plugin.json"),
            "{\n  \"icon\": \"💰\",\n  \"name\": \"Budget (mine)\",\n  \"permissions\": [\n    \"python\"\n"
            "  ],\n  \"version\": 1\n}\n");
  // The Gallery app itself is left as it was.
  EXPECT_TRUE(fs::exists(market() + "/budget/data/kv.json"));
}

// Unlike a Gallery copy, a copy from the drive root brings data/ along, though still not
// _attached/. The suffix differs too: "-computer" in the id and "(computer)" in the name.
TEST_F(AppOps, CopyOfADriveAppCarriesItsDataAndOwnAppsAreRefused) {
  addApp(drive(), "notes", R"({"name":"Notes","version":3})",
         {{"index.html", "x"}, {"data/kv.json", R"({"a":1})"}, {"_attached/p.png", "p"}});
  json got = call(copyOp, {{"id", "notes"}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  EXPECT_EQ(got["app"]["id"], "notes-computer");
  EXPECT_EQ(got["app"]["name"], "Notes (computer)");
  EXPECT_EQ(tree(mine() + "/notes-computer"),
            (std::set<std::string>{"plugin.json", "index.html", "data/kv.json"}));

  // The copy just made lies in the person's own root, so copying it again is refused. The refusal
  // comes with status 200, and only "ok" tells it from a success.
  got = call(copyOp, {{"id", "notes-computer"}});
  EXPECT_EQ(last, 200);
  EXPECT_EQ(got, json({{"ok", false}, {"error", "notes-computer is already yours to change"}}));

  got = call(copyOp, {{"id", "nothing"}});
  EXPECT_EQ(got["error"], "no app \"nothing\"");
}

// The owner_only list mixes the forms an entry can take. " secrets.json " is trimmed and names a
// file, "private/" covers a whole folder, and "score" names a key inside data/kv.json. The
// manifest and the entry page are copied although they are listed, since the duplicate could not
// run without them, and the empty string and the number 3 have no effect.
TEST_F(AppOps, DuplicateLeavesOwnerOnlyEntriesAndHiddenKeysBehind) {
  addApp(mine(), "game",
         R"({"name":"Game","version":7,"entry":"start.html","inbox":true,)"
         R"("owner_only":[" secrets.json ","private/","score","plugin.json","start.html","",3]})",
         {{"start.html", "s"},
          {"secrets.json", "k"},
          {"private/a.txt", "a"},
          {"private/deep/b.txt", "b"},
          {"privately.txt", "kept: not under private/"},
          {"data/kv.json", R"({"score":9,"_seen":1,"level":3,"name":"x"})"},
          {"data/saves/one.json", "{}"}});

  // A name of blanks only counts as no name, so the duplicate is called after its source: "Game
  // (copy)", with the id "game-copy".
  json got = call(duplicateOp, {{"id", "game"}, {"name", "   "}, {"space", ""}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  EXPECT_EQ(got["app"]["name"], "Game (copy)");
  EXPECT_EQ(got["app"]["id"], "game-copy");
  EXPECT_EQ(got["app"]["version"], 7);  // a duplicate keeps its version

  std::string dir = mine() + "/game-copy";
  // "private/" matches by folder and not by prefix of the text, so privately.txt stays although it
  // begins with the same letters.
  EXPECT_EQ(tree(dir), (std::set<std::string>{"plugin.json", "start.html", "privately.txt", "data/kv.json",
                                              "data/saves/one.json"}));
  // "score" is gone because owner_only lists it, and "_seen" because of its leading underscore,
  // without being listed.
  EXPECT_EQ(readAll(dir + "/data/kv.json"), R"({"level":3,"name":"x"})");
  json manifest = json::parse(readAll(dir + "/plugin.json"));
  EXPECT_FALSE(manifest.contains("inbox"));
  EXPECT_EQ(manifest["owner_only"].size(), 7u);  // the rule travels with the copy
}

// Covers the limit on the name's length, counted in characters, and the refusal to duplicate an
// app that is not the person's own.
TEST_F(AppOps, DuplicateRefusals) {
  addApp(mine(), "mine", R"({"name":"Mine"})");
  addApp(market(), "gal", R"({"name":"Gal"})");

  // Each é takes two bytes in UTF-8, so a limit counted in bytes would already refuse 40 of them.
  std::string long80;
  for (int i = 0; i < 80; ++i) long80 += "é";
  std::string long81 = long80 + "é";

  json got = call(duplicateOp, {{"id", "mine"}, {"name", long81}, {"space", ""}});
  EXPECT_EQ(got, json({{"ok", false}, {"error", "a name of 80 characters at most"}}));
  // The name is refused before anything is written: the source app is still the only thing in the
  // root.
  EXPECT_EQ(tree(mine()), (std::set<std::string>{"mine/plugin.json"}));

  got = call(duplicateOp, {{"id", "mine"}, {"name", long80}, {"space", ""}});
  EXPECT_EQ(got["ok"], true) << got.dump();  // 80 characters, 160 bytes

  got = call(duplicateOp, {{"id", "gal"}, {"name", ""}, {"space", ""}});
  EXPECT_EQ(got["error"],
            "gal was not made in Tessary on this computer, so Tessary does not change its code");
}

// The place is chosen in order: the given space if its folder exists, then the space the app
// itself lives in, then the person's own folder.
TEST_F(AppOps, DuplicateChoosesTheFolderSpace) {
  std::string proj = tmp.file("proj"), home = tmp.file("home-space");
  // No apps folder is made here, unlike for the home space below, so the case that goes to "work"
  // also shows that the duplicate makes it.
  fs::create_directories(proj);
  fs::create_directories(home + "/apps");
  spaces = {{"work", proj}, {"gone", tmp.file("no-such-folder")}, {"home", home}};
  addApp(mine(), "plain", R"({"name":"Plain"})");
  addApp(home + "/apps", "spaced", R"({"name":"Spaced"})");

  struct Case {
    const char* name;
    const char* id;
    const char* space;
    std::string wantDir;
  };
  // "gone" is a known space whose folder does not exist and "nope" is no space at all; both fall
  // through to the next choice instead of failing. For "spaced" that is its own space, and for
  // "plain", which lives in no space, the person's folder.
  const Case cases[] = {
      {"into the given space", "plain", "work", proj + "/apps"},
      {"given space is gone: the person's folder", "plain", "gone", mine()},
      {"unknown space: the person's folder", "plain", "nope", mine()},
      {"given space is gone: the app's own space", "spaced", "gone", home + "/apps"},
      {"no space given: the app's own space", "spaced", "", home + "/apps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = duplicateAppIn(*desk, c.id, "", c.space);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(fs::path(a->dir).parent_path().string(), c.wantDir);
    fs::remove_all(a->dir);
  }
}

// The id search finds "twin" free, so what has to stop this copy is the check of the target folder
// itself.
TEST_F(AppOps, ACopyNeverMergesIntoAFolderThatIsThere) {
  addApp(mine(), "tool", R"({"name":"Tool"})", {{"index.html", "new"}});
  auto a = apphost::app(desk->dirs(), "tool");
  ASSERT_TRUE(a);
  // A target outside the app roots, where the id search does not look.
  std::string target = tmp.file("elsewhere");
  fs::create_directories(target + "/twin");
  writeAll(target + "/twin/index.html", "theirs");
  auto got = copyAppTo(*desk, *a, "Twin", target, WithData::yes);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), target + "/twin is there already");
  // The refusal must also leave the folder's content alone: nothing is written into it, and it is
  // not cleared away as a half-made copy.
  EXPECT_EQ(readAll(target + "/twin/index.html"), "theirs");
}

// Three kinds of link are laid: to a file, to a folder, and in place of data/kv.json, a file that
// is read for its keys and not just copied.
TEST_F(AppOps, NoCopyFollowsALinkOutOfTheApp) {
  std::string outside = tmp.file("outside");
  fs::create_directories(outside + "/dir");
  writeAll(outside + "/secret.txt", "secret");
  writeAll(outside + "/dir/inner.txt", "inner");
  writeAll(outside + "/kv.json", R"({"stolen":true})");
  auto lay = [&](const std::string& dir) {
    fs::create_directories(dir + "/data");
    fs::create_symlink(outside + "/secret.txt", dir + "/secret.txt");
    fs::create_symlink(outside + "/dir", dir + "/linked");
    fs::create_symlink(outside + "/kv.json", dir + "/data/kv.json");
  };
  lay(addApp(mine(), "own", R"({"name":"Own"})", {{"index.html", "i"}}));
  // The second app lies in the drive root because copies from there carry data/. A Gallery copy
  // leaves data/ out, so it would not reach the linked kv.json.
  lay(addApp(drive(), "far", R"({"name":"Far"})", {{"index.html", "i"}}));

  auto dup = duplicateAppIn(*desk, "own", "Dup", "");
  ASSERT_TRUE(dup) << dup.error().message();
  // Links are left out altogether, neither followed nor copied as links; tree() would list a
  // copied link.
  EXPECT_EQ(tree(dup->dir), (std::set<std::string>{"plugin.json", "index.html"}));

  auto copy = copyApp(*desk, "far");
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(tree(copy->dir), (std::set<std::string>{"plugin.json", "index.html"}));
}

// The trash keeps what copies leave behind, attachments and node_modules included, so that
// bringing the app back restores the same set of files.
TEST_F(AppOps, DeleteKeepsTheAppWholeInTheTrashAndUndeleteBringsItBack) {
  std::map<std::string, std::string> files = {{"index.html", "<p>n</p>"},
                                              {"data/kv.json", R"({"a":1})"},
                                              {"_attached/p.png", "p"},
                                              {"node_modules/m.js", "m"}};
  addApp(mine(), "notes", R"({"name":"Notes","icon":"📝"})", files);
  std::set<std::string> before = tree(mine() + "/notes");

  json got = call(deleteOp, {{"id", "notes"}});
  ASSERT_EQ(got, json({{"ok", true}})) << got.dump();
  EXPECT_FALSE(fs::exists(mine() + "/notes"));
  std::string kept = hist("notes") + "/deleted-20250314T091502.123";
  EXPECT_EQ(tree(kept), before);
  // An app's open page is closed first, then aliases that lead to it are dropped, then its
  // preference is cleared.
  EXPECT_EQ(calls, (std::vector<std::string>{"close notes", "drop notes", "pref notes->"}));

  got = call(trashOp, json::object());
  ASSERT_EQ(got["ok"], true);
  ASSERT_EQ(got["apps"].size(), 1u);
  // The whole object is compared, which also shows that an app of the person's own has no
  // "gallery" key in the list.
  EXPECT_EQ(got["apps"][0], json({{"id", "notes"},
                                  {"at", "deleted-20250314T091502.123"},
                                  {"when", kNow},
                                  {"name", "Notes"},
                                  {"icon", "📝"}}));

  // The deleted app's history keeps its id taken.
  EXPECT_EQ(newAppID(*desk, "Notes"), "notes-2");

  got = call(undeleteOp, {{"id", "notes"}, {"at", "deleted-20250314T091502.123"}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  EXPECT_EQ(got["app"]["id"], "notes");
  EXPECT_EQ(tree(mine() + "/notes"), before);
  // Bringing an app back moves it out of the trash, so the list is empty again and the same copy
  // cannot be brought back twice.
  EXPECT_EQ(call(trashOp, json::object())["apps"], json::array());
}

// A delete while an Undo is part way through the app's files waits for it:
// the trash keeps the app whole, as the Undo left it, nothing is left
// beside the app, and a change asked afterwards makes no app again.
TEST_F(AppOps, ADeleteDuringAnUndoKeepsTheAppWhole) {
  addApp(mine(), "notes", R"({"name":"Notes"})", {{"index.html", "one"}, {"lib/a.js", "a1"}});
  auto a = apphost::app(desk->dirs(), "notes");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  // The first version holds "one". It is kept for the Restore tried at the end, and it is the
  // version that must remain once the Undo has used up the later one.
  auto older = snapshot(*a);
  ASSERT_TRUE(older.has_value()) << older.error().message();
  writeAll(mine() + "/notes/index.html", "two");
  // This second version, with "two" and "a1", is the one the Undo goes back to. The edits after it
  // ("three", "a3" and extra.js) are what it takes away, so each of them would show in the trash
  // if the delete had not waited.
  ASSERT_TRUE(snapshot(*a).has_value());
  writeAll(mine() + "/notes/index.html", "three");
  writeAll(mine() + "/notes/lib/a.js", "a3");
  writeAll(mine() + "/notes/extra.js", "x");

  // Half way through the Undo: the app's files are out, the version's
  // not yet in.
  auto undone = tessary::testing::duringUndo(
      "moved-old",
      [&] {
        auto st = deleteApp(*desk, *a);
        EXPECT_TRUE(st.has_value()) << st.error().message();
      },
      [&] { return revertApp(*a); });
  EXPECT_TRUE(undone.has_value()) << undone.error().message();
  EXPECT_FALSE(fs::exists(mine() + "/notes"));
  // The Undo's working folder beside the app must be gone too, or a leftover would remain in the
  // app root after the delete.
  EXPECT_FALSE(fs::exists(mine() + "/notes.restore-tmp"));
  std::string kept = hist("notes") + "/deleted-20250314T091502.123";
  EXPECT_EQ(tree(kept), (std::set<std::string>{"index.html", "lib/a.js", "plugin.json"}));
  EXPECT_EQ(readAll(kept + "/index.html"), "two");
  EXPECT_EQ(readAll(kept + "/lib/a.js"), "a1");

  // The page of another tab still shows the app: its Restore and Undo are
  // refused and make no folder.
  auto restored = restoreApp(*a, *older);
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error().message(), "no app \"notes\"");
  auto again = revertApp(*a);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "no app \"notes\"");
  EXPECT_FALSE(fs::exists(mine() + "/notes"));
  // Only the older version is left: the Undo used up the second one, the refused calls added none,
  // and the "deleted-" folder in the same history is not counted as a version.
  EXPECT_EQ(snapshots("notes"), std::vector<std::string>{*older});
}

// A removal from the Gallery while a writer of the app folder (here an
// Undo, half way through, the manifest out) holds its lock waits for it:
// it finds the app, the trash keeps it whole as the Undo left it, and
// nothing is laid back where the app was.
TEST_F(AppOps, AGalleryAppRemovalWaitsForTheAppFoldersWriter) {
  addApp(market(), "budget", R"({"name":"Budget"})", {{"index.html", "one"}, {"data/kv.json", R"({"t":1})"}});
  auto a = apphost::app(desk->dirs(), "budget");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  // The Undo goes back to this version, with "one" in the page; the "two" written next must not
  // reach the trash.
  ASSERT_TRUE(snapshot(*a).has_value());
  writeAll(market() + "/budget/index.html", "two");

  auto undone = tessary::testing::duringUndo(
      "moved-old",
      [&] {
        auto st = removeGalleryApp(*desk, "budget");
        EXPECT_TRUE(st.has_value()) << st.error().message();
      },
      [&] { return revertApp(*a); });
  EXPECT_TRUE(undone.has_value()) << undone.error().message();
  EXPECT_FALSE(fs::exists(market() + "/budget"));
  // Removed Gallery apps are kept under "removed-" and the person's own deleted apps under
  // "deleted-". The prefix is how the trash tells them apart when it lists them or brings them
  // back.
  std::string kept = hist("budget") + "/removed-20250314T091502.123";
  EXPECT_EQ(tree(kept), (std::set<std::string>{"data/kv.json", "index.html", "plugin.json"}));
  EXPECT_EQ(readAll(kept + "/index.html"), "one");
  EXPECT_EQ(readAll(kept + "/data/kv.json"), R"({"t":1})");
}

// An undelete while an Undo of a live app of the same id has its files out
// waits for it: the Undo ends whole, and the deleted app comes back beside
// it under a new id, with its own files only.
TEST_F(AppOps, AnUndeleteDuringAnUndoOfTheSameIDKeepsBothWhole) {
  addApp(mine(), "notes", R"({"name":"Old notes"})", {{"index.html", "deleted"}});
  auto gone = apphost::app(desk->dirs(), "notes");
  ASSERT_TRUE(gone.has_value()) << gone.error().message();
  // The first "notes" goes to the trash before the second is laid out, so that a live app and a
  // deleted one share an id.
  ASSERT_TRUE(deleteApp(*desk, *gone));
  addApp(mine(), "notes", R"({"name":"Notes"})", {{"index.html", "one"}});
  auto a = apphost::app(desk->dirs(), "notes");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(snapshot(*a).has_value());
  writeAll(mine() + "/notes/index.html", "two");

  // The optional tells an undelete that did not run from one that ran and failed; the check below
  // reports the two differently.
  std::optional<base::Result<App>> back;
  auto undone = tessary::testing::duringUndo(
      "moved-old", [&] { back = undeleteApp(*desk, "notes", "deleted-20250314T091502.123"); },
      [&] { return revertApp(*a); });
  ASSERT_TRUE(undone.has_value()) << undone.error().message();
  ASSERT_TRUE(back && *back) << (back ? back->error().message() : "no undelete");
  // While the Undo has the live app's files out, "notes" could look free. Getting "notes-2" shows
  // that the id was chosen after the files were back.
  EXPECT_EQ((*back)->id, "notes-2");
  EXPECT_EQ(tree(mine() + "/notes"), (std::set<std::string>{"index.html", "plugin.json"}));
  EXPECT_EQ(readAll(mine() + "/notes/index.html"), "one");
  EXPECT_EQ(tree(mine() + "/notes-2"), (std::set<std::string>{"index.html", "plugin.json"}));
  EXPECT_EQ(readAll(mine() + "/notes-2/index.html"), "deleted");
}

// Undeletes of one id at once (two kept copies, and one of them asked
// again after its answer was lost) each bring one copy back, under ids of
// their own, and the repeat finds nothing left to bring back.
TEST_F(AppOps, UndeletesOfOneIDAtOnceEachTakeAFreeID) {
  // The fourth entry repeats the first, so four requests compete for three folders.
  const std::vector<std::string> kept = {"deleted-20240101T000000.000", "deleted-20240102T000000.000",
                                         "deleted-20240103T000000.000", "deleted-20240101T000000.000"};
  // Only the three distinct folders are made. Each page holds its own folder's name, so the
  // content later tells which copy came back.
  for (size_t i = 0; i < 3; ++i) {
    addApp(hist("notes"), kept[i], R"({"name":"Notes"})", {{"index.html", kept[i]}});
  }
  // One slot for each thread, sized before they start, so the threads share no element and need no
  // lock. The slots are read after the joins.
  std::vector<std::optional<base::Result<App>>> got(kept.size());
  {
    std::vector<std::thread> pages;
    for (size_t i = 0; i < kept.size(); ++i) {
      pages.emplace_back([&, i] { got[i] = undeleteApp(*desk, "notes", kept[i]); });
    }
    for (auto& t : pages) t.join();
  }
  std::set<std::string> ids, brought;
  int refused = 0;
  for (const auto& g : got) {
    ASSERT_TRUE(g.has_value());
    // Either of the two requests for the same folder may come second, so the test counts the
    // refusals instead of expecting one at a fixed place.
    if (!*g) {
      EXPECT_EQ(g->error().message(), "no such deleted app");
      ++refused;
      continue;
    }
    ids.insert((*g)->id);
    brought.insert(readAll((*g)->dir + "/index.html"));
  }
  EXPECT_EQ(refused, 1);
  // Which copy gets which id depends on the order the threads ran in, so ids and contents are
  // compared as two separate sets.
  EXPECT_EQ(ids, (std::set<std::string>{"notes", "notes-2", "notes-3"}));
  EXPECT_EQ(brought, (std::set<std::string>{kept[0], kept[1], kept[2]}));
  EXPECT_EQ(trash(*desk).size(), 0u);
}

// Four entries are laid out and two are listed: a folder name without a trash prefix is a kept
// version, and a plain file is passed over even with the right name.
TEST_F(AppOps, TrashListsNewestFirstWithDefaults) {
  fs::create_directories(hist("a") + "/deleted-20240101T000000.000");
  fs::create_directories(hist("a") + "/20240105T000000.000");  // a kept version, not trash
  // A manifest that cannot be read does not hide the app from the list: its id stands in for the
  // name and the icon is empty.
  writeAll(hist("a") + "/deleted-20240101T000000.000/plugin.json", "not json");
  addApp(hist("b"), "removed-20240301T000000.500", R"({"name":"","icon":"🎲"})");
  writeAll(hist("b") + "/deleted-20240401T000000.000", "a file, not a folder");
  auto list = trash(*desk);
  ASSERT_EQ(list.size(), 2u);
  // The time comes from the folder's name, read as UTC, and not from the file system:
  // 20240301T000000.500 gives 1709251200500 milliseconds. An empty name gives way to the id, and
  // "gallery" is there only for a "removed-" folder. This entry comes first because March is newer
  // than January.
  EXPECT_EQ(base::toJSON(deletedJSON(list[0])),
            R"({"id":"b","at":"removed-20240301T000000.500","when":1709251200500,"name":"b","icon":"🎲","gallery":true})");
  EXPECT_EQ(base::toJSON(deletedJSON(list[1])),
            R"({"id":"a","at":"deleted-20240101T000000.000","when":1704067200000,"name":"a","icon":""})");
}

// For a person's own app an id in use is no refusal: it comes back as "notes-2" in their folder,
// with its name unchanged, even though the app now holding "notes" lies in another root.
TEST_F(AppOps, UndeleteUnderANewIDWhenTheOldOneIsInUse) {
  addApp(mine(), "notes", R"({"name":"Notes"})");
  auto a = apphost::app(desk->dirs(), "notes");
  ASSERT_TRUE(a);
  ASSERT_TRUE(deleteApp(*desk, *a));
  addApp(market(), "notes", R"({"name":"Gallery notes"})");  // installed since

  auto back = undeleteApp(*desk, "notes", "deleted-20250314T091502.123");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->id, "notes-2");
  EXPECT_EQ(back->name, "Notes");
  EXPECT_TRUE(back->own);
}

// A request may name only a real folder directly inside that id's history, with a trash prefix.
TEST_F(AppOps, UndeleteRefusesWhatIsNoTrashFolder) {
  // A folder that could be brought back is there, so the refusals below come from the arguments
  // and not from an empty history.
  fs::create_directories(hist("notes") + "/deleted-20250314T091502.123");
  fs::create_directories(hist("notes") + "/20250314T091502.123");
  fs::create_directories(hist("other") + "/deleted-x");
  // The link has an accepted name and leads to an existing folder, so it can be refused only for
  // being a link.
  fs::create_symlink(hist("other") + "/deleted-x", hist("notes") + "/deleted-link");
  struct Case {
    const char* id;
    const char* at;
    const char* want;
  };
  // The cases with an invalid id get a message of their own although their folder name is good, so
  // the id is checked apart from the folder. The others share one answer, whatever the reason.
  const Case cases[] = {
      {"notes", "deleted-../../other/deleted-x", "no such deleted app"},
      {"notes", "deleted-..\\x", "no such deleted app"},
      {"notes", "deleted-20990101T000000.000", "no such deleted app"},
      {"notes", "20250314T091502.123", "no such deleted app"},
      {"notes", "deleted-link", "no such deleted app"},
      {"notes", "", "no such deleted app"},
      {"Notes!", "deleted-20250314T091502.123", "bad plugin id: \"Notes!\""},
      {"../notes", "deleted-20250314T091502.123", "bad plugin id: \"../notes\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.at);
    auto got = undeleteApp(*desk, c.id, c.at);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  EXPECT_TRUE(fs::exists(hist("other") + "/deleted-x"));
}

// When an app in a folder space is deleted, the space's path is written into the kept folder, and
// the undelete reads it to find the way back.
TEST_F(AppOps, AnAppDeletedFromAFolderSpaceGoesBackThere) {
  std::string proj = tmp.file("proj");
  fs::create_directories(proj + "/apps");
  spaces = {{"work", proj}};
  for (bool folderStays : {true, false}) {
    SCOPED_TRACE(folderStays ? "project folder stays" : "project folder gone");
    // Lays the space's apps folder out for each round; the app root must exist before the app is
    // added.
    fs::create_directories(proj + "/apps");
    addApp(proj + "/apps", "tool", R"({"name":"Tool"})", {{"index.html", "t"}});
    auto a = apphost::app(desk->dirs(), "tool");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->folder, "work");
    ASSERT_TRUE(deleteApp(*desk, *a));
    std::string kept = hist("tool") + "/deleted-20250314T091502.123";
    // The note holds the path of the space's folder, not the space's name "work", and only the
    // owner may read or write it.
    EXPECT_EQ(readAll(kept + "/.tessary-folder"), proj);
    EXPECT_EQ(apphost::testing::fileMode(kept + "/.tessary-folder"), 0600);
    // The space stays listed in `spaces`, so the fall-back to the person's folder rests on the
    // folder being gone, not on the space being unknown.
    if (!folderStays) fs::remove_all(proj);

    auto back = undeleteApp(*desk, "tool", "deleted-20250314T091502.123");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(fs::path(back->dir).parent_path().string(), folderStays ? proj + "/apps" : mine());
    // The note is taken out on the way back, or it would show here as a file of the app.
    EXPECT_EQ(tree(back->dir), (std::set<std::string>{"plugin.json", "index.html"}));
    // Frees the id "tool" for the second round. The clock stands still, so that round also uses
    // the same trash name, which the undelete has just vacated.
    fs::remove_all(back->dir);
  }
}

// The record in .auto.json is what keeps the sync from installing a removed app again, so the
// removal adds the app's id to it.
TEST_F(AppOps, RemovingAGalleryAppKeepsTheMarketplaceFromReinstallingIt) {
  addApp(market(), "budget", R"({"name":"Budget"})", {{"data/kv.json", R"({"t":1})"}});
  writeAll(market() + "/.auto.json", R"({"installed":["reader"]})");

  json got = call(removeOp, {{"id", "budget"}});
  ASSERT_EQ(got, json({{"ok", true}})) << got.dump();
  EXPECT_FALSE(fs::exists(market() + "/budget"));
  // The ids are written in sorted order, which puts "budget" ahead of the "reader" that was there
  // before.
  EXPECT_EQ(readAll(market() + "/.auto.json"), "{\n \"installed\": [\n  \"budget\",\n  \"reader\"\n ]\n}");
  EXPECT_EQ(apphost::autoInstalled(*desk), (std::set<std::string>{"budget", "reader"}));
  // Only the page is closed. Aliases and preferences are left as they were, unlike when an app of
  // the person's own is deleted.
  EXPECT_EQ(calls, (std::vector<std::string>{"close budget"}));

  auto list = trash(*desk);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].gallery);
  EXPECT_EQ(list[0].at, "removed-20250314T091502.123");

  got = call(undeleteOp, {{"id", "budget"}, {"at", list[0].at}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  EXPECT_EQ(got["app"]["source"], "market");
  // The app comes back to the Gallery root under its old id, with the data it was removed with.
  EXPECT_EQ(readAll(market() + "/budget/data/kv.json"), R"({"t":1})");
  // The record only grows: bringing it back leaves it there.
  EXPECT_TRUE(apphost::autoInstalled(*desk).contains("budget"));
}

// A removal whose own-install list cannot be written (a full disk) would let
// the marketplace sync install the app again: it is refused, the app left
// where it was.
TEST_F(AppOps, AGalleryAppRemovalThatCannotBeRecordedLeavesTheApp) {
  addApp(market(), "budget", R"({"name":"Budget"})", {{"data/kv.json", R"({"t":1})"}});
  writeAll(market() + "/.auto.json", R"({"installed":["reader"]})");
  // Declared outside the block so that the answer outlives the limit: the checks and the second
  // removal must run with writing possible again.
  json got;
  {
    tessary::testing::FileSizeLimit full(8);
    got = call(removeOp, {{"id", "budget"}});
  }
  EXPECT_EQ(got["ok"], false) << got.dump();
  // value() with a default makes a missing "error" fail the check instead of throwing.
  EXPECT_TRUE(got.value("error", "").starts_with("budget was not removed: ")) << got.dump();
  EXPECT_EQ(readAll(market() + "/budget/data/kv.json"), R"({"t":1})");
  EXPECT_TRUE(trash(*desk).empty());
  EXPECT_EQ(apphost::autoInstalled(*desk), (std::set<std::string>{"reader"}));

  // The same request succeeds once the list can be written, so the failed attempt left nothing
  // behind that blocks a retry.
  ASSERT_EQ(call(removeOp, {{"id", "budget"}}), json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(market() + "/budget"));
  EXPECT_EQ(apphost::autoInstalled(*desk), (std::set<std::string>{"budget", "reader"}));
}

TEST_F(AppOps, RemoveAndBringBackRefusals) {
  addApp(mine(), "own", R"({"name":"Own"})");
  json got = call(removeOp, {{"id", "own"}});
  EXPECT_EQ(last, 200);
  EXPECT_EQ(got, json({{"ok", false}, {"error", "own is not an app from the Gallery"}}));
  EXPECT_TRUE(fs::exists(mine() + "/own/plugin.json"));
  // The refusal comes before the record is touched: an id that is no Gallery app must not end up
  // in the list.
  EXPECT_FALSE(fs::exists(market() + "/.auto.json"));

  addApp(market(), "gal", R"({"name":"Gal"})");
  ASSERT_TRUE(removeGalleryApp(*desk, "gal"));
  // With the id in use, a Gallery app is refused where a person's own app would come back under a
  // new id. The kept folder must stay in the trash, so that it can be brought back later.
  addApp(market(), "gal", R"({"name":"Gal again"})");
  got = call(undeleteOp, {{"id", "gal"}, {"at", "removed-20250314T091502.123"}});
  EXPECT_EQ(got["error"], "gal is installed again already");
  EXPECT_TRUE(fs::exists(hist("gal") + "/removed-20250314T091502.123"));
}

// The Gallery's sync updates an app while the person removes it: the
// removal stands (the update's folder goes to the trash with the app's
// data) and the app does not come back without its data.
TEST_F(AppOps, AGalleryAppRemovedDuringItsUpdateStaysRemoved) {
  fakes::FakeHttpServer maker;
  // Points the maker address at the fake server for this test. It is unset again below, as the
  // environment is shared by the whole process.
  base::setEnv("TESSARY_MAKER_URL", maker.url("/"));
  addApp(market(), "gal", R"({"name":"Gal","version":1})");
  writeAll(market() + "/gal/data/kv.json", R"({"t":1})");
  std::string zip = fakes::makeZip({{"plugin.json", R"({"name":"Gal","version":2})"}, {"index.html", "v2"}});
  std::promise<void> release;
  // A shared future can be copied into the route's handler, which has to be copyable, while the
  // promise stays here.
  std::shared_future<void> released = release.get_future().share();
  // The answer is held back until the test releases it, so the update stands in the middle of its
  // download when the removal begins.
  maker.route("GET", "/b/gal.zip", [&, released](const fakes::FakeRequest&) {
    released.wait();
    return fakes::FakeResponse::text(200, zip);
  });
  // The install's own result is not looked at: what counts is that the app is gone and its data
  // kept, however the install ends.
  std::thread update(
      [&] { (void)apphost::installBundle(*desk, "gal", maker.url("/b/gal.zip"), base::sha256Hex(zip), 2); });
  // Once the request has arrived, the update is known to be under way. A failure here still goes
  // on, so that the download is released and both threads are joined.
  EXPECT_TRUE(maker.waitForRequests(1));
  std::atomic<bool> removing{false};
  base::Status removed;
  std::thread remove([&] {
    // Tells only that the thread is about to ask for the removal, not that it is already waiting.
    removing = true;
    removed = removeGalleryApp(*desk, "gal");
  });
  while (!removing) std::this_thread::yield();
  release.set_value();
  // Both threads must end before `removed` and the folders are read, since nothing else orders
  // those reads after the writes.
  update.join();
  remove.join();
  base::unsetEnv("TESSARY_MAKER_URL");
  EXPECT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(market() + "/gal")) << "the removed app came back";
  // Looks for the data in whatever folders the history holds, as the test does not depend on what
  // the kept folder is called or whether others lie beside it.
  bool keptWithData = false;
  for (const auto& e : fs::directory_iterator(hist("gal"))) {
    keptWithData = keptWithData || readAll(e.path().string() + "/data/kv.json") == R"({"t":1})";
  }
  EXPECT_TRUE(keptWithData);
}

// Whether the thread `tid` of this process sleeps on a lock (a futex).
bool asleepOnALock(pid_t tid) {
  std::string call = readAll("/proc/self/task/" + std::to_string(tid) + "/syscall");
  return call.starts_with(std::to_string(SYS_futex) + " ");
}

// The sync finds an update while another install has the turn; the person
// removes the app meanwhile, and the removal's turn comes first: the sync
// must not lay the app down again once its own turn comes.
TEST_F(AppOps, AGalleryAppRemovedWhileTheSyncWaitsToUpdateItStaysRemoved) {
  fakes::FakeHttpServer maker;
  base::setEnv("TESSARY_MAKER_URL", maker.url("/"));
  addApp(market(), "gal", R"({"name":"Gal","version":1})");
  std::string zip = fakes::makeZip({{"plugin.json", R"({"name":"Gal","version":2})"}, {"index.html", "v2"}});
  maker.route("GET", "/b/gal.zip", fakes::FakeResponse::text(200, zip));
  // The index offers version 2 while version 1 is installed, so the sync finds something to
  // update. The digest matches the zip, which leaves no other reason for the update not to happen.
  json entry = {
      {"id", "m-gal"},   {"kind", "local"},
      {"plugin", "gal"}, {"name", "Gal"},
      {"version", 2},    {"bundle", {{"url", maker.url("/b/gal.zip")}, {"sha256", base::sha256Hex(zip)}}}};
  maker.route("GET", "/desk/market/index.json",
              fakes::FakeResponse::json(200, base::toJSON(json{{"apps", json::array({entry})}})));

  // Holding the install lock here parks both threads, so that the test decides who queues first.
  std::unique_lock another(desk->installMu);
  // Zero means that the thread has not started yet; the waits below test for it before looking the
  // id up under /proc.
  std::atomic<pid_t> removing{0}, syncing{0};
  base::Status removed;
  std::thread remove([&] {
    removing = ::gettid();
    removed = removeGalleryApp(*desk, "gal");
  });
  // The sync is started only after the removal sleeps on the lock, as the case depends on the
  // removal being first in the queue.
  ASSERT_TRUE(tessary::testing::waitUntil([&] { return removing && asleepOnALock(removing); }));
  apphost::MarketSync sync;
  std::thread sweep([&] {
    syncing = ::gettid();
    sync = apphost::SyncMarket(*desk, {});
  });
  // The lock wakes its sleepers in turn: the removal first.
  ASSERT_TRUE(tessary::testing::waitUntil(
      [&] { return apphost::installUnderway(*desk, "gal") && asleepOnALock(syncing); }));
  another.unlock();
  remove.join();
  sweep.join();
  base::unsetEnv("TESSARY_MAKER_URL");
  EXPECT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(market() + "/gal")) << "the removed app came back";
  EXPECT_TRUE(sync.status) << sync.status.error().message();
  // The update was given up, not failed: the sync succeeds as a whole and lists the app neither as
  // updated nor as failed.
  EXPECT_EQ(sync.result.updated, std::vector<std::string>{});
  EXPECT_EQ(sync.result.failed, std::vector<std::string>{});
}

// An Undo of an app asked while its duplicate is made, between the listing
// of its files and their copy: the duplicate is the app whole as it was
// (with the file the Undo takes away), and the Undo comes after it.
TEST_F(AppOps, AnUndoWhileADuplicateIsMadeTakesNothingHalf) {
  addApp(mine(), "notes", R"({"name":"Notes"})", {{"index.html", "one"}});
  auto a = apphost::app(desk->dirs(), "notes");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(snapshot(*a).has_value());
  writeAll(mine() + "/notes/index.html", "two");
  writeAll(mine() + "/notes/extra.js", "x");

  // Set by the Undo's own thread, so that the hook can look that thread up and see whether it is
  // waiting.
  std::atomic<pid_t> undoing{0};
  std::atomic<bool> undone{false};
  std::optional<base::Result<std::string>> put;
  std::thread undo;
  // The id is chosen once the files are listed.
  AppOpsNeighbours nb;
  // The aliases hook serves as a stopping point inside the duplicate: what runs here runs in the
  // middle of the operation, on its thread.
  nb.aliases = [&](Desk&) {
    // The hook may be asked more than once for one duplicate; the Undo is started only the first
    // time.
    if (!undo.joinable()) {
      undo = std::thread([&] {
        undoing = ::gettid();
        put = revertApp(*a);
        undone = true;
      });
      // Ends when the Undo either waits for the duplicate or has run through. Accepting the second
      // outcome lets a lost lock show as wrong files below instead of a wait that runs out.
      EXPECT_TRUE(tessary::testing::waitUntil([&] { return undone || (undoing && asleepOnALock(undoing)); }));
    }
    return std::map<std::string, std::string>{};
  };
  // Replaces the fixture's hooks with ones that refer to locals of this test; the fixture's
  // tear-down removes them before they could be called again.
  setAppOpsNeighbours(std::move(nb));
  auto copy = duplicateAppIn(*desk, "notes", "Twin", "");
  // The Undo can go on once the duplicate is done, so the join comes after it and before `put` is
  // read.
  undo.join();
  ASSERT_TRUE(copy.has_value()) << copy.error().message();
  EXPECT_EQ(copy->id, "twin");
  EXPECT_EQ(tree(copy->dir), (std::set<std::string>{"extra.js", "index.html", "plugin.json"}));
  // "two" and extra.js are the state before the Undo, and "one" without extra.js the state after
  // it. A mixture in either folder would mean that the two overlapped.
  EXPECT_EQ(readAll(copy->dir + "/index.html"), "two");
  ASSERT_TRUE(put && *put) << (put ? put->error().message() : "no Undo");
  EXPECT_EQ(tree(mine() + "/notes"), (std::set<std::string>{"index.html", "plugin.json"}));
  EXPECT_EQ(readAll(mine() + "/notes/index.html"), "one");
}

// A Gallery app removed while its own copy is made: the copy is the app
// whole, and the removal comes after it.
TEST_F(AppOps, AGalleryAppRemovedWhileItsCopyIsMadeIsCopiedWhole) {
  addApp(market(), "budget", R"({"name":"Budget"})", {{"index.html", "gallery"}, {"lib/a.js", "a"}});
  std::atomic<pid_t> removing{0};
  std::atomic<bool> ended{false};
  base::Status removed;
  std::thread remove;
  // The id is chosen before the files are listed.
  AppOpsNeighbours nb;
  nb.aliases = [&](Desk&) {
    // Starts the removal once, at the first question about aliases, however often the copy asks.
    if (!remove.joinable()) {
      remove = std::thread([&] {
        removing = ::gettid();
        removed = removeGalleryApp(*desk, "budget");
        ended = true;
      });
      // Goes on when the removal sleeps on a lock or has ended. If it had run through at this
      // point, the copy would find its source gone and the checks below would fail.
      EXPECT_TRUE(tessary::testing::waitUntil([&] { return ended || (removing && asleepOnALock(removing)); }));
    }
    return std::map<std::string, std::string>{};
  };
  setAppOpsNeighbours(std::move(nb));
  auto copy = copyApp(*desk, "budget");
  remove.join();
  ASSERT_TRUE(copy.has_value()) << copy.error().message();
  EXPECT_EQ(copy->id, "budget-mine");
  // The listing of the files comes after the removal was asked for, so finding them all shows that
  // the removal was made to wait.
  EXPECT_EQ(tree(copy->dir), (std::set<std::string>{"index.html", "lib/a.js", "plugin.json"}));
  EXPECT_EQ(readAll(copy->dir + "/index.html"), "gallery");
  // The removal is only put off, not refused: it succeeds after the copy, and the app leaves the
  // Gallery root.
  EXPECT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(market() + "/budget"));
}

// Copies asked at once whose names give one id (a Gallery app's own copy,
// duplicates from two tabs or an agent's call) each get a folder of their
// own, holding their own app whole.
TEST_F(AppOps, CopiesMadeAtOnceUnderOneNameEachTakeAFolderOfTheirOwn) {
  addApp(market(), "budget", R"({"name":"Budget"})", {{"index.html", "gallery"}});
  struct Case {
    std::string from;  // the app copied; its index.html holds its name
    std::function<base::Result<App>()> make;
  };
  // The Gallery copy is named "Budget (mine)" and the duplicates "Budget mine"; both give
  // "budget-mine", so all four compete for one id.
  std::vector<Case> cases = {{"gallery", [this] { return copyApp(*desk, "budget"); }}};
  for (const char* own : {"first", "second", "third"}) {
    addApp(mine(), own, R"({"name":"Own"})", {{"index.html", own}, {"lib/a.js", own}});
    cases.push_back({own, [this, own] { return duplicateAppIn(*desk, own, "Budget mine", ""); }});
  }
  // Every copy has looked for a free id before any goes on.
  std::latch looking(static_cast<std::ptrdiff_t>(cases.size()));
  AppOpsNeighbours nb;
  nb.aliases = [&](Desk&) {
    // Each copy runs on a thread of its own, so the flag starts false for each. Without it, a copy
    // that looks for an id again would arrive at the latch a second time, beyond its count.
    static thread_local bool waited = false;
    if (!waited) {
      waited = true;
      looking.arrive_and_wait();
    }
    return std::map<std::string, std::string>{};
  };
  setAppOpsNeighbours(std::move(nb));
  // One slot for each thread, so the results need no lock.
  std::vector<std::optional<base::Result<App>>> got(cases.size());
  {
    std::vector<std::thread> pages;
    for (size_t i = 0; i < cases.size(); ++i) pages.emplace_back([&, i] { got[i] = cases[i].make(); });
    for (auto& t : pages) t.join();
  }
  std::set<std::string> ids;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].from);
    ASSERT_TRUE(got[i].has_value());
    ASSERT_TRUE(*got[i]) << got[i]->error().message();
    const App& copy = **got[i];
    ids.insert(copy.id);
    ASSERT_TRUE(fs::is_directory(copy.dir)) << copy.dir;
    // The page names the app it came from, so a folder filled by two copies would show another
    // app's text here.
    EXPECT_EQ(readAll(copy.dir + "/index.html"), cases[i].from);
    std::set<std::string> files = {"index.html", "plugin.json"};
    // The Gallery app has no lib folder, so finding lib/a.js in its copy would mean that a
    // duplicate had written into the same folder.
    if (cases[i].from != "gallery") files.insert("lib/a.js");
    EXPECT_EQ(tree(copy.dir), files);
  }
  EXPECT_EQ(ids, (std::set<std::string>{"budget-mine", "budget-mine-2", "budget-mine-3", "budget-mine-4"}));
}

// This refusal comes with status 400, unlike those of copy and remove, which answer 200 with "ok"
// false.
TEST_F(AppOps, DeleteOfAnAppThePersonDoesNotOwnIsRefused) {
  addApp(market(), "gal", R"({"name":"Gal"})");
  json got = call(deleteOp, {{"id", "gal"}});
  EXPECT_EQ(last, 400);
  EXPECT_EQ(got["error"],
            "gal was not made in Tessary on this computer, so Tessary does not change its code");
  EXPECT_TRUE(fs::exists(market() + "/gal"));
  // The refusal comes before any hook runs, so the app's open page is not closed and its aliases
  // and preferences stay.
  EXPECT_TRUE(calls.empty());
}

// Times are in UTC and milliseconds: one and a half seconds past the epoch reads as 1500. Text
// that is no valid stamp reads as 0, be it a day that does not exist (30 February), hour 24, or a
// blank where the T belongs.
TEST(Stamps, ReadBack) {
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {"19700101T000001.500", 1500},
      {"20250314T091502.123", kNow},
      {"deleted-", 0},
      {"20250230T000000.000", 0},
      {"20250314T241502.123", 0},
      {"20250314 091502.123", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stampTime(c.text), c.want);
  }
  base::setClockForTest([] { return kNow; });
  // The stamp written for a time reads back as that same time, as the second case above shows; the
  // trash relies on this for its "when".
  EXPECT_EQ(stamp(), "20250314T091502.123");
  base::setClockForTest({});
}

// The same operations reached through the desk server and the router.
class AppOpsServer : public apphost::testing::AppHostServer {
 protected:
  // The folders are emptied before the base fixture starts up, and the operations are registered
  // after the router is installed.
  void SetUp() override {
    clearDataFolders();
    AppHostServer::SetUp();
    setAppOpsNeighbours({});
    installRouter();
    registerAppOps();
  }
  // Puts the app host's own routes back, for the tests that follow in this process.
  void TearDown() override {
    AppHostServer::TearDown();
    apphost::testing::installAppHostRoutes();
  }
  std::string market() const { return desk->dirs().market; }
};

TEST_F(AppOpsServer, CopyDeleteAndTrashOverHTTP) {
  addApp(market(), "budget", R"({"name":"Budget","version":2})", {{"index.html", "b"}});

  // The key is written "ID" here and "id" further down: keys of the body are matched without
  // regard to case.
  auto w = send("POST", "/api/apps/copy", at("127.0.0.1"), R"({"ID":"budget"})");
  EXPECT_EQ(w.status, 200);
  json got = json::parse(w.body);
  ASSERT_EQ(got["ok"], true) << w.body;
  EXPECT_EQ(got["app"]["id"], "budget-mine");

  w = send("POST", "/api/apps/delete", at("127.0.0.1"), R"({"id":"budget"})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(json::parse(w.body)["error"],
            "budget was not made in Tessary on this computer, so Tessary does not change its code");

  w = send("POST", "/api/apps/delete", at("127.0.0.1"), R"({"id":"budget-mine"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"ok":true})");

  // The trash takes no arguments, so a body that is not JSON is no error.
  w = send("POST", "/api/apps/trash", at("127.0.0.1"), "not even json");
  EXPECT_EQ(w.status, 200);
  got = json::parse(w.body);
  ASSERT_EQ(got["apps"].size(), 1u) << w.body;
  EXPECT_EQ(got["apps"][0]["id"], "budget-mine");
  EXPECT_EQ(got["apps"][0]["name"], "Budget (mine)");

  // A deleted app is in the trash but no longer an app, so removing it finds nothing. The answer
  // is still 200, with the refusal in the body.
  w = send("POST", "/api/apps/remove", at("127.0.0.1"), R"({"id":"budget-mine"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(json::parse(w.body)["error"], "no app \"budget-mine\"");
}

// The app's page calling its bridge while an Undo has the app's files (its
// manifest with them) out: the call waits for the Undo and is the app's as
// it is put back, not "no app".
TEST_F(AppOpsServer, APagesCallsDuringAnUndoAreTheAppsAfterIt) {
  // Adds the history's part to the neighbour hooks of the app host, which the base fixture sets up
  // without it.
  apphost::setAppNeighbours(withHistory({}));
  struct Case {
    const char* name;
    const char* op;
    const char* body;
    const char* path;  // what the app's folder then holds
    const char* bytes;
  };
  // In the first case both keys are expected: "mine" was there before the Undo and "typed" came
  // during it. Losing either would mean that the call wrote to a folder that was then replaced.
  const Case cases[] = {
      {"a key-value write", "kvSet", R"({"key": "typed", "value": "during the Undo"})", "data/kv.json",
       R"({"mine":1,"typed":"during the Undo"})"},
      {"a file of its data", "writeFile", R"({"path": "data/notes.txt", "content": "during the Undo"})",
       "data/notes.txt", "during the Undo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh app folder, so the data written by the one before is not
    // there.
    std::filesystem::remove_all(mineDir() + "/notes");
    addApp(mineDir(), "notes", R"({"name":"Notes"})", {{"index.html", "one"}, {"data/kv.json", R"({"mine":1})"}});
    auto a = apphost::app(desk->dirs(), "notes");
    ASSERT_TRUE(a.has_value()) << a.error().message();
    ASSERT_TRUE(snapshot(*a).has_value());
    writeAll(mineDir() + "/notes/index.html", "two");
    // Filled while the Undo is under way and read after it has ended.
    base::HttpResponse answer;
    auto undone = tessary::testing::duringUndo(
        "moved-old", [&] { answer = call("notes", c.op, c.body); }, [&] { return revertApp(*a); });
    ASSERT_TRUE(undone.has_value()) << undone.error().message();
    EXPECT_EQ(answer.body, R"({"ok":true,"value":null})");
    EXPECT_EQ(readAll(mineDir() + "/notes/" + c.path), c.bytes);
    // Shows that the Undo took effect as well: the page is back to "one" while the call's write is
    // kept beside it.
    EXPECT_EQ(readAll(mineDir() + "/notes/index.html"), "one");
  }
}

}  // namespace
}  // namespace tessary::builder
