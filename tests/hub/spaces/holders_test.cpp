// Holders that builds claim, a claim beside an arrangement of the same
// space, and what a build is told about the apps beside its app.
#include "hub/spaces/holders.h"

#include <barrier>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "hub/spaces/arrange.h"
#include "hub/spaces/space_fixture.h"
#include "hub/spaces/space_store.h"

namespace tessary::spaces {
namespace {

using base::json;

// Tests how a planned card, a holder, is replaced by the app built for it, and what text a build
// gets about neighbouring apps. The sample space gives each claim rule something to act on:
// references to "h:h1" in places and arrows, holders whose group is gone, a hidden app, and an
// entry that is not an object. A test stores a space, calls claimHolder or spaceNeighbours, and
// compares the stored record or the text. One test runs a claim and an arrangement in two threads,
// since both read and rewrite the same record.
json plannedSpace() {
  return json::parse(R"({
    "id": "home", "name": "Home", "hidden": ["cook", "a"],
    "groups": [{"id": "g1", "name": "Kitchen", "ids": ["a"]}, {"id": "g2", "name": "Shop", "ids": ["cook"]}],
    "canvas": {
      "pos": {"h:h1": {"x": 40, "y": 60}, "a": {"x": 1, "y": 2}},
      "links": [{"id": "l1", "from": "a", "to": "h:h1", "label": ""}, {"id": "l2", "from": "h:h1", "to": "g:g2"}, "odd"],
      "holders": [{"id": " h1 ", "gid": "g1", "gname": "Kitchen", "name": "Cook", "purpose": "recipes"},
                  {"id": "h2", "gid": "gone", "gname": "Shop", "name": "List"},
                  {"id": "h3", "gid": "gone", "gname": "nothing", "name": "Other"}]
    }
  })");
}

class Holders : public SpacesTest {
 protected:
  // Both sets of callbacks are process-wide, so they are cleared here or the next test would see
  // this one's deployments and folder spaces.
  void TearDown() override {
    setHolderNeighbours({});
    apphost::setAppNeighbours({});
    SpacesTest::TearDown();
  }
};

TEST_F(Holders, TheAppTakesTheHoldersCardGroupArrowsAndPlace) {
  storeSpaces(json::array({plannedSpace()}));
  // The holder's id is stored as " h1 " with blanks around it, so this also shows that blanks are
  // ignored when ids are compared. A successful claim returns the record as it was before the
  // change.
  auto before = claimHolder("home", "h1", "cook");
  ASSERT_TRUE(before.has_value()) << before.error().message();
  EXPECT_EQ(*before, plannedSpace());
  json s = storedSpace("home");
  // "cook" left its old group for the holder's, at the end.
  EXPECT_EQ(base::toJSON(s["groups"]), R"([{"id":"g1","ids":["a","cook"],"name":"Kitchen"},{"id":"g2","ids":[],"name":"Shop"}])");
  // The place moves from the key "h:h1" to the app's id with the same x and y, so the app appears
  // where the holder was.
  EXPECT_EQ(base::toJSON(s["canvas"]["pos"]), R"({"a":{"x":1,"y":2},"cook":{"x":40,"y":60}})");
  // Both ends of an arrow are renamed: the holder is `to` in l1 and `from` in l2. The entry "odd"
  // is no arrow and is carried along unchanged.
  EXPECT_EQ(base::toJSON(s["canvas"]["links"]),
            R"([{"from":"a","id":"l1","label":"","to":"cook"},{"from":"cook","id":"l2","to":"g:g2"},"odd"])");
  EXPECT_EQ(s["canvas"]["holders"].size(), 2u);
  // Claiming a holder makes the app visible: "cook" leaves the hidden list, while "a" stays
  // hidden.
  EXPECT_EQ(s["hidden"], json::parse(R"(["a"])"));
  // One version was kept for this change; the failed claim below must not add another.
  EXPECT_EQ(versionFiles("home").size(), 1u);

  // The second claim of the same holder finds none and writes nothing.
  std::string stored = tessary::testing::readAll(prefsFile());
  auto again = claimHolder("home", "h1", "cook2");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "no such holder");
  EXPECT_EQ(tessary::testing::readAll(prefsFile()), stored);
  EXPECT_EQ(versionFiles("home").size(), 1u);
}

// Both holders name a group id that no longer exists. For h2 the name "Shop" still finds g2, so
// "new" goes there after "cook"; for h3 the name fits nothing either, so the first group, g1,
// takes it.
TEST_F(Holders, TheTargetGroupFollowsTheHoldersIdThenNameThenTheFirst) {
  struct Case {
    const char* holder;
    const char* groups;
  } cases[] = {
      {"h2", R"([{"id":"g1","ids":["a"],"name":"Kitchen"},{"id":"g2","ids":["cook","new"],"name":"Shop"}])"},
      {"h3", R"([{"id":"g1","ids":["a","new"],"name":"Kitchen"},{"id":"g2","ids":["cook"],"name":"Shop"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    // Stored afresh for each case, or the app placed by the case before would still be in a group.
    storeSpaces(json::array({plannedSpace()}));
    ASSERT_TRUE(claimHolder("home", c.holder, "new"));
    EXPECT_EQ(base::toJSON(storedSpace("home")["groups"]), c.groups);
  }
  // A space without groups gets one unnamed group with just the new app.
  json bare = plannedSpace();
  bare.erase("groups");
  storeSpaces(json::array({bare}));
  ASSERT_TRUE(claimHolder("home", "h1", "new"));
  json groups = storedSpace("home")["groups"];
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["name"], "");
  EXPECT_EQ(groups[0]["ids"], json::parse(R"(["new"])"));
  // The id is made up during the claim, so only its length can be checked.
  EXPECT_EQ(groups[0]["id"].get<std::string>().size(), 9u);
  // No drawing, or no such space.
  storeSpaces(json::array({{{"id", "plain"}}}));
  // A space without a canvas gives the same error as one without that holder; only an unknown
  // space gets its own.
  EXPECT_EQ(claimHolder("plain", "h1", "x").error().message(), "no such holder");
  EXPECT_EQ(claimHolder("nope", "h1", "x").error().message(), "no such space");
}

// The arrangement keeps g1 with the new app in it and adds a note; the claim
// moves the app to the holder's group and takes the holder away. Whichever
// runs first, both changes must be in the stored record.
TEST_F(Holders, AClaimAndAnArrangementAtOnceBothStay) {
  for (const char* id : {"a", "cook"}) addApp(id, {{"name", id}});
  auto apps = spaceApps(*desk);
  json input = json::parse(R"({"groups":[{"id":"g1","name":"Kitchen","ids":["a","cook"]}],
                               "notes":[{"x":0,"y":0,"text":"from the AI"}]})");
  // Which thread comes first differs from run to run, so the race is repeated, each time from a
  // fresh record that still has its holder.
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    json space = json::parse(R"({"id":"home","groups":[{"id":"g1","name":"Kitchen","ids":["a"]}],
      "canvas":{"hand":true,"holders":[{"id":"h1","gid":"g1","name":"Cook"}]}})");
    storeSpaces(json::array({space}));
    // Lets both threads go at the same moment. Without it the first could be done before the
    // second has even started, and the calls would hardly overlap.
    std::barrier start(2);
    // Each result is written by one thread and read only after the joins, so neither needs a lock.
    base::Result<std::string> arranged;
    base::Result<json> claimed;
    std::thread ai([&] {
      start.arrive_and_wait();
      arranged = applySpace(apps, "home", input);
    });
    std::thread build([&] {
      start.arrive_and_wait();
      claimed = claimHolder("home", "h1", "cook");
    });
    // Both joins come before the first ASSERT: a failed one leaves the function, and destroying a
    // thread that is not joined ends the whole process.
    ai.join();
    build.join();
    ASSERT_TRUE(arranged.has_value()) << arranged.error().message();
    ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
    json s = storedSpace("home");
    // Both changes put "cook" into g1, so it must be there exactly once whichever came first.
    EXPECT_EQ(s["groups"][0]["ids"], json::parse(R"(["a","cook"])"));
    EXPECT_EQ(s["canvas"]["holders"], json::array());
    ASSERT_EQ(s["canvas"]["notes"].size(), 1u);
    EXPECT_EQ(s["canvas"]["notes"][0]["text"], "from the AI");
  }
}

TEST_F(Holders, TheSpacesHoldingAnApp) {
  // The second space is left out for its malformed id. The third counts although it is archived,
  // and although "x" is only in its second group.
  storeSpaces(json::array({
      {{"id", "one"}, {"groups", {{{"ids", {"x"}}}}}},
      {{"id", "Bad id"}, {"groups", {{{"ids", {"x"}}}}}},
      {{"id", "two"}, {"archived", true}, {"groups", {{{"ids", {"y"}}}, {{"ids", {"x", "z"}}}}}},
  }));
  EXPECT_EQ(spacesHolding("x"), (std::vector<std::string>{"space:one", "space:two"}));
  EXPECT_TRUE(spacesHolding("w").empty());
}

TEST_F(Holders, WhatABuildIsToldOfTheAppsBesideIt) {
  addApp("solo", {{"name", "Solo"}});
  // The description has blanks and a line feed around it; the text for the build shows it trimmed,
  // as its entry must stay on one line.
  addApp("notes", {{"name", "Notes"}, {"description", "  Quick notes\n"}, {"reads", {"solo", "cal"}}});
  // An app from the phones' folder is not the person's own.
  std::filesystem::create_directories(cfg.PluginsRepo + "/plugins/shop");
  tessary::testing::writeAll(cfg.PluginsRepo + "/plugins/shop/plugin.json", R"({"name":"Shop"})");
  // Covers the odd inputs of the text: a name given per language, a name with quotes that must be
  // escaped, an id without an app ("phone-only"), which is left out, and a purpose of 170
  // characters, which is cut to 160.
  storeSpaces(json::array({
      {{"id", "alone"}, {"name", {{"en", "Just me"}}}, {"groups", {{{"ids", {"solo"}}}}}},
      {{"id", "work"},
       {"name", "Work \"desk\""},
       {"groups", {{{"ids", {"notes", "phone-only"}}}, {{"ids", {"solo", "shop"}}}}},
       {"canvas", {{"holders", {{{"name", "Planner"}, {"purpose", std::string(170, 'p')}}}}}}},
  }));
  // An app in no space gets an empty string, without even the introduction.
  EXPECT_EQ(spaceNeighbours(*desk, "unheld"), "");

  // An empty host stands for this computer. Both deployments belong to "notes" and end up one
  // after the other on its line.
  setHolderNeighbours({.listDeployments = [] {
    return std::vector<DeployLine>{{"notes", "", "", "/srv/notes", {"web", "sync"}},
                                   {"notes", "box", "jump", "/opt/n", {}}};
  }});
  std::string text = spaceNeighbours(*desk, "solo");
  // "solo" itself is not listed, so its first space is a heading with nothing under it.
  EXPECT_EQ(text,
            "\n\n# The apps beside this one\n\nThe other apps in this app's space(s). You can read and change the "
            "person's own ones with your tools (app: <id>), see what their builders did (read_build_chat), and "
            "read their streams; a version of each is kept before your first change. Keep what connects them "
            "(ids, stream names, settings, data shapes) consistent across them."
            "\n\n## The space \"Just me\" (id alone)\n"
            "\n\n## The space \"Work \\\"desk\\\"\" (id work)\n"
            "- notes (Notes): Quick notes [reads solo, cal] [on this computer:/srv/notes: "
            "services web, sync] [on box (via jump):/opt/n]\n"
            "- shop (Shop) [from outside: read-only]\n"
            "- not built yet: Planner: " +
                std::string(160, 'p') + "\n");
}

TEST_F(Holders, AnAppOfAFolderSpaceHearsOfThatSpaceFirst) {
  std::string folder = tmp.file("project");
  std::filesystem::create_directories(folder + "/apps/tool");
  tessary::testing::writeAll(folder + "/apps/tool/plugin.json", R"({"name":"Tool"})");
  // A folder space's name is its folder file's.
  tessary::testing::writeAll(folder + "/tessary-space.json", R"({"name":"Project"})");
  // Set before the new desk is made, so that the desk finds the folder space and the app inside
  // it.
  apphost::AppNeighbours n;
  n.folderSpaces = [folder] { return std::vector<apphost::FolderSpace>{{"proj", folder}}; };
  apphost::setAppNeighbours(std::move(n));
  desk = apphost::Desk::NewDesk(cfg);
  // The record has no groups: "tool" belongs to the space only by lying in its folder.
  storeSpaces(json::array({{{"id", "proj"}, {"name", "Project"}, {"folder", folder}}}));
  // Cuts off the introduction, which the test above compares in full, and keeps the text from the
  // first space heading on.
  EXPECT_EQ(spaceNeighbours(*desk, "tool").substr(spaceNeighbours(*desk, "tool").find("\n\n## ")),
            "\n\n## The space \"Project\" (id proj)\n");
}

}  // namespace
}  // namespace tessary::spaces
