// The space store: reads, replacements with their kept versions, drops,
// the Undo op over the versions, and the two texts an AI is shown.
#include "hub/spaces/space_store.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/sys/stamps.h"
#include "hub/apphost/app.h"
#include "hub/builder/history.h"
#include "hub/spaces/space_fixture.h"
#include "hub/spaces/space_text.h"

namespace tessary::spaces {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::modeOf;
using tessary::testing::readAll;
using tessary::testing::writeAll;

// Drives the space store through its C++ calls and through the Undo endpoint, then checks what
// reached the disk: the prefs value, its revision number and the version files. A replacement puts
// the old record into the space's versions folder under a millisecond stamp, and Undo takes the
// newest file back out. The fixture's clock, now, supplies the time, so a test moves it by hand
// where stamps matter. The undo helper calls the handler directly on the desk, without a server,
// which leaves its status and exact body to compare.
class Store : public SpacesTest {
 protected:
  // The body goes in as raw text and not as json, so a test can also send an empty, broken or
  // oversized one.
  base::Response undo(const std::string& body) {
    base::Request r;
    r.method = "POST";
    r.body = body;
    return spaceUndoAPI(*desk, r);
  }
  // Named as the store names it, also for an id outside the form.
  std::string versionsDir(const std::string& id) { return core::DataDir() + "/desk-spaces/" + id + "/versions"; }
};

TEST_F(Store, ReadsTheHomeSpaceBeforeItIsStoredAndNamesSpaces) {
  // With nothing stored, the home space is still made up on a read, with an empty name that
  // spaceName turns into the shown default. Another unknown id gives an error instead.
  auto home = readSpace("mine");
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(base::toJSON(*home), R"({"groups":[],"icon":"🏠","id":"mine","kind":"own","name":""})");
  EXPECT_EQ(spaceName(*home), "My apps");
  auto other = readSpace("work");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "no such space");

  // A stored name can be a string, an object by language or a value of the wrong type. The English
  // entry decides: if it is empty or missing, the Spanish one is not used and the default is
  // shown.
  struct Case {
    const char* name;
    const char* shown;
  } cases[] = {
      {R"("Kitchen")", "Kitchen"},
      {R"({"en":"Garden","es":"Jardín"})", "Garden"},
      {R"({"en":"","es":"Jardín"})", "My apps"},
      {R"({"es":"Jardín"})", "My apps"},
      {"12", "My apps"},
      {R"("")", "My apps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spaceName(json{{"name", json::parse(c.name)}}), c.shown);
  }
}

TEST_F(Store, AFirstWriteMakesTheValueAndKeepsNoVersion) {
  // With no record to replace there is nothing to keep. The write also builds the value around the
  // record: the new space becomes the current one and the revision starts at 1.
  ASSERT_TRUE(writeSpace("work", json{{"id", "work"}, {"name", "Work"}}));
  auto prefs = storedPrefs();
  EXPECT_EQ(base::toJSON(prefs["desk:spaces"]), R"({"current":"work","spaces":[{"id":"work","name":"Work"}],"v":1})");
  EXPECT_EQ(prefs["desk:spaces:rev"], 1);
  EXPECT_FALSE(fs::exists(versionsDir("work")));
}

TEST_F(Store, EveryReplacementKeepsTheOldRecordAndTheNewest30Stay) {
  // The fixture puts v0 in place, so the 31 writes that follow keep v0 to v30: 31 versions for 30
  // places.
  storeSpaces(json::array({{{"id", "work"}, {"name", "v0"}, {"pack", "p"}, {"later", {{"k", 1}}}}}));
  for (int i = 1; i <= 31; ++i) {
    auto rec = readSpace("work");
    ASSERT_TRUE(rec.has_value());
    (*rec)["name"] = "v" + std::to_string(i);
    // Several writes can fall in one millisecond; none may overwrite another.
    if (i % 3 == 0) now += 1;
    // The clock moves on every third write, so the stamps have to run ahead of it: at i=1 v0 is
    // kept as .045, at i=2 v1 takes .046, and at i=3 the clock reaches .046, which is already in
    // use.
    ASSERT_TRUE(writeSpace("work", *rec));
  }
  auto names = versionFiles("work");
  ASSERT_EQ(names.size(), 30u);
  // The oldest (the record named "v0") went; the newest holds "v30".
  EXPECT_EQ(json::parse(readAll(versionsDir("work") + "/" + names.front()))["name"], "v1");
  EXPECT_EQ(readAll(versionsDir("work") + "/" + names.back()),
            R"({"id":"work","later":{"k":1},"name":"v30","pack":"p"})");
  // "v0" took .045 and went; "v1", kept in the same millisecond, took .046.
  EXPECT_EQ(names.front(), "20261115T093012.046.json");
  EXPECT_EQ(modeOf(versionsDir("work") + "/" + names.back()) & 0777, 0644u);
  // Keys no operation knows went through every write.
  EXPECT_EQ(base::toJSON(storedSpace("work")), R"({"id":"work","later":{"k":1},"name":"v31","pack":"p"})");
  EXPECT_EQ(storedPrefs()["desk:spaces:rev"], 32);
}

TEST_F(Store, UpdateSpaceChangesOnlyWhatItsFunctionChangesAndAnErrorWritesNothing) {
  storeSpaces(json::array({{{"id", "a"}, {"name", "A"}}, {{"id", "b"}, {"name", "B"}}}), 7);
  std::string before = readAll(prefsFile());
  // The function changes its record before it fails, so a change made ahead of the error must be
  // discarded. Comparing the whole prefs file would also show a revision that was counted up.
  auto refused = updateSpace("a", [](json& r) -> base::Status {
    r["name"] = "changed";
    return base::fail("no thanks");
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "no thanks");
  EXPECT_EQ(readAll(prefsFile()), before);
  auto missing = updateSpace("zzz", [](json&) -> base::Status { return {}; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "no such space");

  // The record a must stay as it was beside b. The revision goes from 7 to 8, so the two failed
  // updates above counted nothing.
  ASSERT_TRUE(updateSpace("b", [](json& r) -> base::Status {
    r["icon"] = "🌱";
    return {};
  }));
  EXPECT_EQ(base::toJSON(storedPrefs()["desk:spaces"]["spaces"]),
            R"([{"id":"a","name":"A"},{"icon":"🌱","id":"b","name":"B"}])");
  EXPECT_EQ(storedPrefs()["desk:spaces:rev"], 8);
  EXPECT_EQ(versionFiles("b").size(), 1u);
  // The home space exists for an update before it is stored.
  ASSERT_TRUE(updateSpace("mine", [](json& r) -> base::Status {
    r["view"] = "tiles";
    return {};
  }));
  EXPECT_EQ(storedSpace("mine")["view"], "tiles");
}

TEST_F(Store, DropTakesEveryRecordOfTheIdAndKeepsWhatIsNotARecord) {
  // Two records share the id a, with a bare string between the first and b. The drop has to go
  // through the whole list, not stop at the first match, and get past an entry that is no object.
  storeSpaces(json::array({{{"id", "a"}}, "stray", {{"id", "b"}}, {{"id", "a"}, {"dup", true}}}));
  ASSERT_TRUE(dropSpace("a"));
  EXPECT_EQ(base::toJSON(storedPrefs()["desk:spaces"]["spaces"]), R"(["stray",{"id":"b"}])");
  EXPECT_FALSE(fs::exists(versionsDir("a")));
  // Without a prefs file there is nothing to drop: that counts as success and must not create the
  // file.
  fs::remove(prefsFile());
  EXPECT_TRUE(dropSpace("a"));
  EXPECT_FALSE(fs::exists(prefsFile()));
}

TEST_F(Store, UndoStepsBackThroughTheVersionsAndLeavesNoRedoPoint) {
  storeSpaces(json::array({{{"id", "work"}, {"name", "one"}}}));
  for (const char* name : {"two", "three"}) {
    now += 5;
    ASSERT_TRUE(writeSpace("work", json{{"id", "work"}, {"name", name}}));
  }
  ASSERT_EQ(versionFiles("work").size(), 2u);
  // The newest version, two, becomes the record and its file is used up, so left is 1. The
  // replaced three is not kept: otherwise the next Undo would return to three instead of reaching
  // one.
  auto w = undo(R"({"space":"work"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"left":1,"ok":true})");
  EXPECT_EQ(storedSpace("work")["name"], "two");
  EXPECT_EQ(undo(R"({"space":"work"})").body, R"({"left":0,"ok":true})");
  EXPECT_EQ(storedSpace("work")["name"], "one");
  EXPECT_EQ(undo(R"({"space":"work"})").body, R"({"error":"nothing to undo","ok":false})");
  EXPECT_EQ(storedSpace("work")["name"], "one");
}

// An Undo the page sent again with the key of one whose answer was lost
// goes back one version, however often it comes, while the space stays as
// the first left it; a change since, or another key, is undone anew.
TEST_F(Store, AnUndoSentAgainWithItsKeyGoesBackOnce) {
  storeSpaces(json::array({{{"id", "work"}, {"name", "one"}}}));
  for (const char* name : {"two", "three", "four"}) {
    now += 5;
    ASSERT_TRUE(writeSpace("work", json{{"id", "work"}, {"name", name}}));
  }
  // The first pass restores three and leaves 2 versions. The other passes must give the same
  // answer and stay on three; without the key they would go on to two and one.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(undo(R"({"space":"work","key":"k1"})").body, R"({"left":2,"ok":true})");
    EXPECT_EQ(storedSpace("work")["name"], "three");
  }
  // The same key over another space is its own undo.
  EXPECT_EQ(undo(R"({"space":"other","key":"k1"})").body, R"({"error":"nothing to undo","ok":false})");
  EXPECT_EQ(undo(R"({"space":"work","key":"k2"})").body, R"({"left":1,"ok":true})");
  EXPECT_EQ(storedSpace("work")["name"], "two");
  // Changed since (another tab's save): k2 again takes that change back.
  now += 5;
  // This write keeps two as a version again, so the folder holds one and two. The record is no
  // longer what k2 left, so k2 counts as a new undo: it restores two, and one version remains.
  ASSERT_TRUE(writeSpace("work", json{{"id", "work"}, {"name", "five"}}));
  EXPECT_EQ(undo(R"({"space":"work","key":"k2"})").body, R"({"left":1,"ok":true})");
  EXPECT_EQ(storedSpace("work")["name"], "two");
  EXPECT_EQ(undo(R"({"space":"work","key":")" + std::string(101, 'k') + R"("})").body,
            R"({"error":"the key is too long","ok":false})");
  EXPECT_EQ(storedSpace("work")["name"], "two");
}

TEST_F(Store, UndoOfAFullHistoryLosesNoOlderVersion) {
  storeSpaces(json::array({{{"id", "work"}, {"name", "v0"}}}));
  for (int i = 1; i <= 30; ++i) ASSERT_TRUE(writeSpace("work", json{{"id", "work"}, {"name", "v" + std::to_string(i)}}));
  ASSERT_EQ(versionFiles("work").size(), 30u);
  // The history is full with v0 to v29. Keeping the current v30 before going back would make a
  // 31st version and push out v0; Undo just takes v29 out, so 29 remain.
  EXPECT_EQ(undo(R"({"space":"work"})").body, R"({"left":29,"ok":true})");
  EXPECT_EQ(json::parse(readAll(versionsDir("work") + "/" + versionFiles("work").front()))["name"], "v0");
}

// The clock set back after versions were kept (a wrong clock put right):
// a record replaced then is kept as the newest version, so a full history
// drops its oldest, not the one just kept, and Undo brings back the record
// just replaced.
TEST_F(Store, AVersionKeptAfterTheClockWentBackIsTheNewest) {
  storeSpaces(json::array({{{"id", "work"}, {"name", "v0"}}}));
  for (int i = 1; i <= 30; ++i) ASSERT_TRUE(writeSpace("work", json{{"id", "work"}, {"name", "v" + std::to_string(i)}}));
  std::string newest = versionFiles("work").back();
  // One hour back, in milliseconds. A stamp taken straight from this clock would sort before the
  // 30 kept ones, and trimming to 30 would then throw away the version just made.
  now -= 3'600'000;
  ASSERT_TRUE(writeSpace("work", json{{"id", "work"}, {"name", "v31"}}));
  auto names = versionFiles("work");
  ASSERT_EQ(names.size(), 30u);
  // The first 19 characters are the stamp without .json, as in 20261115T093012.046. The new
  // version must lie one millisecond after the newest earlier one.
  EXPECT_EQ(base::stampTime(names.back().substr(0, 19)), base::stampTime(newest.substr(0, 19)) + 1) << names.back();
  EXPECT_EQ(json::parse(readAll(versionsDir("work") + "/" + names.front()))["name"], "v1");
  EXPECT_EQ(undo(R"({"space":"work"})").body, R"({"left":29,"ok":true})");
  EXPECT_EQ(storedSpace("work")["name"], "v30");
  EXPECT_EQ(undo(R"({"space":"work"})").body, R"({"left":28,"ok":true})");
  EXPECT_EQ(storedSpace("work")["name"], "v29");
}

TEST_F(Store, UndoBringsBackASpaceNoLongerListed) {
  // The stored list has no demo, just a version file for it. Undo must find that by the id's
  // folder and add the record to the list, with the unknown key keep intact.
  storeSpaces(json::array({{{"id", "other"}}}));
  writeAll(versionsDir("demo") + "/20261101T080000.000.json", R"({"id":"demo","name":"Demo","keep":[1]})");
  EXPECT_EQ(undo(R"({"space":"demo"})").body, R"({"left":0,"ok":true})");
  EXPECT_EQ(base::toJSON(storedSpace("demo")), R"({"id":"demo","keep":[1],"name":"Demo"})");
  EXPECT_EQ(undo(R"({"space":"demo"})").body, R"({"error":"nothing to undo","ok":false})");
}

TEST_F(Store, UndoRefusals) {
  storeSpaces(json::array({{{"id", "work"}}}));
  // Two kinds of unreadable version are set up: text that is no JSON, and JSON that is no object.
  // Demo has a readable one, so its refusal below comes from the form of the id, not from a lack
  // of versions.
  writeAll(versionsDir("work") + "/20261101T080000.000.json", "{not json");
  writeAll(versionsDir("Demo") + "/20261101T080000.000.json", R"({"id":"Demo"})");
  writeAll(versionsDir("list") + "/20261101T080000.000.json", "[1]");
  // An empty body counts as one that names no space and is answered with status 200, while broken
  // JSON gets 400. A null answer means that the body is not compared.
  struct Case {
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {R"({"space":"work"})", 200, R"({"error":"that version can't be read","ok":false})"},
      {R"({"space":"list"})", 200, R"({"error":"that version can't be read","ok":false})"},
      {R"({"space":"mine"})", 200, R"({"error":"nothing to undo","ok":false})"},
      {R"({"space":"Demo"})", 200, R"({"error":"nothing to undo","ok":false})"},
      {R"({"space":"a b"})", 200, R"({"error":"nothing to undo","ok":false})"},
      {R"({"space":"-x"})", 200, R"({"error":"nothing to undo","ok":false})"},
      {R"({"space":7})", 200, R"({"error":"nothing to undo","ok":false})"},
      {"", 200, R"({"error":"nothing to undo","ok":false})"},
      {"{", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto w = undo(c.body);
    EXPECT_EQ(w.status, c.status);
    if (c.answer) {
      EXPECT_EQ(w.body, c.answer);
    }
  }
  // A failed restore leaves the versions as they were.
  EXPECT_EQ(versionFiles("work").size(), 1u);
  auto big = undo(R"({"space":"work","pad":")" + std::string(10'000, 'x') + "\"}");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(json::parse(big.body)["ok"], false);
}

TEST_F(Store, AFolderSpaceWhoseFolderIsGoneTakesNoChangeAndLosesNoVersion) {
  std::string folder = tmp.file("Proj");
  fs::create_directories(folder);
  // The writes below put name and icon into tessary-space.json inside the folder, so without the
  // folder part of the record has no place to go. They keep two versions: this bare record, then
  // one.
  storeSpaces(json::array({{{"id", "proj"}, {"folder", folder}}}));
  for (const char* name : {"one", "two"}) {
    now += 5;
    ASSERT_TRUE(writeSpace("proj", json{{"id", "proj"}, {"folder", folder}, {"name", name}, {"icon", "📁"}}));
  }
  ASSERT_EQ(json::parse(readAll(folder + "/tessary-space.json"))["name"], "two");
  ASSERT_EQ(versionFiles("proj").size(), 2u);
  fs::remove_all(folder);
  std::string stored = readAll(prefsFile());
  const std::string refused = folder + ": the space's changes were not saved: the folder is gone";

  // The three ways to change the record must end in the same sentence. An empty string stands for
  // success, so a write that wrongly goes through fails the comparison too.
  struct Case {
    const char* name;
    std::function<std::string()> write;  // the error, "" when it went through
  } cases[] = {
      {"undo", [&] { return json::parse(undo(R"({"space":"proj"})").body).value("error", ""); }},
      {"a whole record", [&] {
         auto st = writeSpace("proj", json{{"id", "proj"}, {"folder", folder}, {"name", "three"}});
         return st ? std::string() : st.error().message();
       }},
      {"an update", [&] {
         auto st = updateSpace("proj", [](json& r) -> base::Status {
           r["groups"] = json::array({{{"id", "g0"}, {"ids", {"notes"}}}});
           return {};
         });
         return st ? std::string() : st.error().message();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(), refused);
    EXPECT_EQ(readAll(prefsFile()), stored);
    EXPECT_EQ(versionFiles("proj").size(), 2u);
    EXPECT_FALSE(fs::exists(folder));
  }

  // Back in place, the undo goes through.
  fs::create_directories(folder);
  // The file is put back with the name and icon of the last write. Undo then restores one, and the
  // bare first record is the 1 in left.
  writeAll(folder + "/tessary-space.json", base::stableJSON(json{{"icon", "📁"}, {"name", "two"}}));
  EXPECT_EQ(undo(R"({"space":"proj"})").body, R"({"left":1,"ok":true})");
  EXPECT_EQ(json::parse(readAll(folder + "/tessary-space.json"))["name"], "one");
}

TEST_F(Store, ASiteSpaceUndoesItsOwnSiteAndOtherwiseItsRecord) {
  // The space site points at an app that exists, gone at one that does not. That decides whether
  // Undo works on the app's history or on the record's versions.
  addApp("shop", {{"name", "Shop"}});
  storeSpaces(json::array({{{"id", "site"}, {"site", "shop"}}, {{"id", "gone"}, {"site", "nothing-here"}}}));
  // No kept version of the site's app: nothing to undo, whatever the record has.
  writeAll(versionsDir("site") + "/20261101T080000.000.json", R"({"id":"site","name":"old"})");
  EXPECT_EQ(undo(R"({"space":"site"})").body, R"({"error":"nothing to undo","ok":false})");
  EXPECT_EQ(versionFiles("site").size(), 1u);
  // With one, the site's page goes back and the record stays as it is.
  auto shop = apphost::app(desk->dirs(), "shop");
  ASSERT_TRUE(shop.has_value());
  // The snapshot holds the page as addApp made it, and the change after it is what Undo takes
  // back. The key site in the answer tells that the app went back and not the record.
  ASSERT_TRUE(builder::snapshot(*shop).has_value());
  writeAll(cfg.AppsDir + "/shop/index.html", "<p>changed");
  EXPECT_EQ(undo(R"({"space":"site"})").body, R"({"left":0,"ok":true,"site":true})");
  EXPECT_EQ(readAll(cfg.AppsDir + "/shop/index.html"), "<p>shop");
  EXPECT_EQ(versionFiles("site").size(), 1u);
  // A site that is not there: the record goes back.
  writeAll(versionsDir("gone") + "/20261101T080000.000.json", R"({"id":"gone","name":"old"})");
  EXPECT_EQ(undo(R"({"space":"gone"})").body, R"({"left":0,"ok":true})");
  EXPECT_EQ(storedSpace("gone")["name"], "old");
}

// A site space's Undo sent again with its key after a lost answer puts back
// no older version: the history's own refusal says the first did it.
TEST_F(Store, ASiteSpacesUndoSentAgainWithItsKeyGoesBackOnce) {
  addApp("shop", {{"name", "Shop"}});
  storeSpaces(json::array({{{"id", "site"}, {"site", "shop"}}}));
  auto shop = apphost::app(desk->dirs(), "shop");
  ASSERT_TRUE(shop.has_value());
  for (const char* page : {"<p>one", "<p>two"}) {
    writeAll(cfg.AppsDir + "/shop/index.html", page);
    now += 1000;
    ASSERT_TRUE(builder::snapshot(*shop).has_value());
  }
  writeAll(cfg.AppsDir + "/shop/index.html", "<p>three");
  EXPECT_EQ(undo(R"({"space":"site","key":"k1"})").body, R"({"left":1,"ok":true,"site":true})");
  EXPECT_EQ(readAll(cfg.AppsDir + "/shop/index.html"), "<p>two");
  // Unlike a record's undo, the repeat does not get the first answer again but an error, while the
  // page stays on two. A caller must not read this refusal as an undo that did not happen.
  EXPECT_EQ(undo(R"({"space":"site","key":"k1"})").body,
            R"({"error":"that version was put back already, so nothing more was undone","ok":false})");
  EXPECT_EQ(readAll(cfg.AppsDir + "/shop/index.html"), "<p>two");
  EXPECT_EQ(undo(R"({"space":"site","key":"k2"})").body, R"({"left":0,"ok":true,"site":true})");
  EXPECT_EQ(readAll(cfg.AppsDir + "/shop/index.html"), "<p>one");
}

TEST_F(Store, TheTextsAnAIIsShown) {
  addApp("budget", {{"name", "Budget"}, {"icon", "💰"}, {"description", "Money in and out"},
                    {"runs", {"desk", "phone"}}, {"reads", {"bank"}}});
  addApp("bank", {{"name", "Bank"}, {"icon", "🏦"}, {"description", "Accounts"}});
  json space{{"id", "home"},
             {"name", "Home"},
             {"groups",
              {{{"id", "g1"}, {"name", "Money \"out\""}, {"ids", {"budget", "phone-only"}}},
               {{"id", "own"}, {"ids", json::array()}}}}};
  // The list joins the desk's apps with the ids in the space's groups: phone-only is no app here,
  // so its line comes from the group alone. An app outside the space is listed too, marked as
  // such, and brackets appear where an app has runs or reads.
  EXPECT_EQ(listAppsText(*desk, space),
            "bank  🏦 Bank: Accounts — not in this space\n"
            "budget  💰 Budget: Money in and out [runs: desk, phone] [reads the data of: bank] — in this "
            "space, group \"Money \\\"out\\\"\"\n"
            "phone-only  (in this space, on the person's phone only)\n");
  // The key canvas is written as null although the space has none, and the id is left out.
  EXPECT_EQ(spaceText(space),
            "{\n \"canvas\": null,\n \"groups\": [\n  {\n   \"id\": \"g1\",\n   \"ids\": [\n    \"budget\",\n    "
            "\"phone-only\"\n   ],\n   \"name\": \"Money \\\"out\\\"\"\n  },\n  {\n   \"id\": \"own\",\n   \"ids\": "
            "[]\n  }\n ],\n \"name\": \"Home\"\n}");
}

}  // namespace
}  // namespace tessary::spaces
