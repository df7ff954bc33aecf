// The space tools' table and executor, new spaces and copies of apps, over
// a real desk and the real space store.
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "hub/core/dirs.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/spaces/new_space.h"
#include "hub/spaces/space_docs.h"
#include "hub/spaces/space_store.h"
#include "hub/spaces/space_tools.h"
#include "hub/spaces/tasks.h"
#include "space_fixture.h"
#include "store_faults.h"
#include "test_support.h"

namespace tessary::spaces {
namespace {

namespace fs = std::filesystem;
using base::json;

// Calls the space tools as an AI's turn does, by name with a JSON input, and compares the answers
// with what reached the stored spaces, the app folders and the tasks. An executor from
// spaceToolsLocal is bound to one space and to full or discussion mode, and it remembers the makes
// of its turn. Code map, site and deployment features come in through a shared table of hooks,
// which the fixture empties before and after a test. Some tests hold the spaces lock from their
// own thread to see what a copy does before and after it gets the lock.
std::vector<std::string> namesOf(const json& defs) {
  std::vector<std::string> out;
  for (const json& d : defs) out.push_back(d.value("name", ""));
  return out;
}

// Starts with one app, a, in the group Main of the space work, and with no hook filled.
class SpaceTools : public SpacesTest {
 protected:
  void SetUp() override {
    SpacesTest::SetUp();
    setSpaceToolNeighbours({});
    addApp("a", {{"name", "App A"}});
    storeSpaces(json::array({json{{"id", "work"}, {"kind", "own"}, {"name", "Work"},
                                  {"groups", json::array({json{{"id", "g1"}, {"name", "Main"}, {"ids", {"a"}}}})}}}));
  }
  // The hooks are shared state, and some capture a test's local variables by reference, so they
  // have to be cleared before a later test could call them.
  void TearDown() override {
    setSpaceToolNeighbours({});
    SpacesTest::TearDown();
  }
  // Makes a new executor for every call, so two equal calls count as two turns and a make is done
  // twice. A test about repeats has to keep one executor instead.
  json call(bool full, const std::string& name, const json& input = json::object()) {
    return spaceToolsLocal(*desk, "work", full)(name, input);
  }
  static json answer(bool ok, const std::string& text) { return json{{"ok", ok}, {"text", text}}; }
};

TEST_F(SpaceTools, TheTableOffersSixReadersOrAllFifteen) {
  std::vector<std::string> six = {"list_apps", "read_space", "read_system", "tasks", "space_docs", "code_map"};
  EXPECT_EQ(namesOf(spaceTools(false)), six);
  std::vector<std::string> all = six;
  for (const char* n : {"add_code_repo", "set_code_folder", "set_code_map", "add_to_notes", "copy_system",
                        "write_document", "copy_apps", "new_space", "set_space"}) {
    all.push_back(n);
  }
  EXPECT_EQ(namesOf(spaceTools(true)), all);
  EXPECT_EQ(spaceToolNames(), all);
  json on = spaceTools(true);
  json off = spaceTools(false);
  // The discussion table must be the start of the full one, definition for definition and not just
  // by name.
  for (size_t i = 0; i < off.size(); ++i) EXPECT_EQ(on[i], off[i]) << i;
  for (const json& d : on) {
    SCOPED_TRACE(d.value("name", "?"));
    const json& s = d["input_schema"];
    EXPECT_EQ(s.value("type", ""), "object");
    for (const json& key : s.value("required", json::array())) EXPECT_TRUE(s["properties"].contains(key));
  }
}

TEST_F(SpaceTools, TheCodeMapsOwnDefinitionsReplaceTheTablesOnce) {
  SpaceToolNeighbours n;
  // The first definition has the name of a table entry and replaces it in place; the second has a
  // name the table does not know and must not be added. So the count stays at 6 and code_map stays
  // at index 5.
  n.codeMapToolDefs = json::array({json{{"name", "code_map"}, {"description", "the map, as G sees it"},
                                        {"input_schema", {{"type", "object"}, {"properties", json::object()}}}},
                                   json{{"name", "not_ours"}, {"description", "x"}}});
  setSpaceToolNeighbours(n);
  json off = spaceTools(false);
  EXPECT_EQ(off[5]["description"], "the map, as G sees it");
  EXPECT_EQ(namesOf(off).size(), 6u);
}

TEST_F(SpaceTools, TheExecutorsOwnAnswers) {
  struct Case {
    const char* what;
    bool full;
    const char* name;
    json input;
    json want;
  };
  // In a discussion copy_apps, new_space, add_to_notes and write_document are answered like
  // unknown names, while set_space and copy_system get a sentence that points to Build. A name of
  // blanks counts as no name, and apps given as a string are refused like an empty list.
  const Case cases[] = {
      {"unknown, full", true, "frobnicate", json::object(), answer(false, "no such tool: frobnicate")},
      {"unknown, discussion", false, "frobnicate", json::object(), answer(false, "no such tool: frobnicate")},
      {"copy_apps in a discussion", false, "copy_apps", json{{"apps", {"a"}}}, answer(false, "no such tool: copy_apps")},
      {"new_space in a discussion", false, "new_space", json{{"name", "X"}, {"groups", json::array()}},
       answer(false, "no such tool: new_space")},
      {"add_to_notes in a discussion", false, "add_to_notes", json{{"text", "x"}},
       answer(false, "no such tool: add_to_notes")},
      {"write_document in a discussion", false, "write_document", json{{"path", "a.md"}, {"content", "x"}},
       answer(false, "no such tool: write_document")},
      {"set_space in a discussion", false, "set_space", json{{"groups", json::array()}},
       answer(false, "a discussion does not change the space; the person can ask in Build")},
      {"copy_system in a discussion", false, "copy_system", json{{"name", "t"}, {"machines", json::object()}},
       answer(false, "a discussion does not change the system; the person can ask in Build")},
      {"set_space refused", true, "set_space", json{{"groups", json::array()}},
       answer(false, "nothing changed: groups: 1 to 30")},
      {"copy_apps of nothing", true, "copy_apps", json{{"apps", json::array()}}, answer(false, "nothing copied: 1 to 12 apps")},
      {"copy_apps of no list", true, "copy_apps", json{{"apps", "a"}}, answer(false, "nothing copied: 1 to 12 apps")},
      {"new_space without a name", true, "new_space", json{{"name", "  "}, {"groups", json::array()}},
       answer(false, "no space made: a name, please")},
      {"write_document of five two-byte characters", true, "write_document",
       json{{"path", "plan.md"}, {"content", "ééééé"}},
       answer(true, "wrote plan.md (10 bytes) in the space's documents; the person sees it in the space's Documents "
                    "view and can undo it")},
      {"add_to_notes", true, "add_to_notes", json{{"text", "The server is web1."}}, answer(true, "added to this space's Notes")},
  };
  // The last two cases succeed, yet the prefs file must be the same at the end: documents and
  // notes are stored outside it.
  std::string before = testing::readAll(prefsFile());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(call(c.full, c.name, c.input), c.want);
  }
  EXPECT_EQ(testing::readAll(prefsFile()), before) << "a refused change wrote the space";
  EXPECT_EQ(*readSpaceDoc("work", "plan.md"), "ééééé");
}

TEST_F(SpaceTools, HooksNotFilledAnswerNotOkWithASentence) {
  // Calling an empty std::function throws, so the executor has to check a hook first and answer
  // with a sentence the AI can pass on.
  for (const char* name : {"code_map", "set_code_map", "add_code_repo", "set_code_folder", "read_system"}) {
    SCOPED_TRACE(name);
    json r = call(true, name, json{{"path", "/x"}, {"part", ""}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["text"].get<std::string>().find("not part of this build yet"), std::string::npos) << r;
  }
  json copy = call(true, "copy_system", json{{"name", "t"}, {"machines", json::object()}});
  EXPECT_EQ(copy["ok"], false);
  EXPECT_NE(copy["text"].get<std::string>().find("not part of this build yet"), std::string::npos);
}

TEST_F(SpaceTools, TheCodeMapHookGetsTheSpaceTheNameAndFull) {
  std::vector<std::string> seen;
  SpaceToolNeighbours n;
  // One hook serves several code map tools and tells them apart by the name it is given. The extra
  // key in its answer must not reach the caller, which gets ok and text alone.
  n.codeMapTool = [&](apphost::Desk&, const std::string& space, const std::string& name, const json& input,
                      bool full) {
    seen.push_back(space + " " + name + " " + input.value("path", "") + (full ? " full" : " discuss"));
    return json{{"ok", true}, {"text", "mapped"}, {"extra", 1}};
  };
  setSpaceToolNeighbours(n);
  EXPECT_EQ(call(true, "set_code_folder", json{{"path", "/src"}}), answer(true, "mapped"));
  EXPECT_EQ(call(false, "code_map"), answer(true, "mapped"));
  // With full off the hook itself refuses the changing ones.
  EXPECT_EQ(call(false, "set_code_map"), answer(true, "mapped"));
  // A missing path gives an empty string, hence the two blanks before discuss in the last two
  // entries.
  EXPECT_EQ(seen, (std::vector<std::string>{"work set_code_folder /src full", "work code_map  discuss",
                                            "work set_code_map  discuss"}));
}

TEST_F(SpaceTools, ASpaceRemovedMeanwhileIsGoneForEveryCall) {
  // The executor is kept across the drop, so the space has to be looked up again at every call.
  // That check comes before the name is looked at: the unknown lsit_apps gets the same answer as
  // the real tools.
  auto tools = spaceToolsLocal(*desk, "work", true);
  EXPECT_EQ(tools("list_apps", json::object())["ok"], true);
  ASSERT_TRUE(dropSpace("work"));
  for (const char* name : {"list_apps", "read_space", "set_space", "tasks", "new_space", "write_document", "lsit_apps"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(tools(name, json::object()), answer(false, "the space is gone"));
  }
}

TEST_F(SpaceTools, SetSpaceSavesOneVersionAndSaysHowItWasLaidOut) {
  json r = call(true, "set_space", json{{"groups", json::array({json{{"name", "Main"}, {"ids", {"a"}}}})}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["text"],
            "saved: 1 groups, 0 apps to build, 0 links, 0 notes. Tessary laid the drawing out along the arrows (the "
            "person hasn't arranged it by hand), so places you gave were not used. The person sees it now and can "
            "undo it.");
  // One call must make one version, so that a single Undo takes the whole change back.
  EXPECT_EQ(versionFiles("work").size(), 1u);
}

TEST_F(SpaceTools, ASiteSpaceRefusesSetSpaceAndReadsItsPages) {
  addApp("site", {{"name", "My Site"}, {"site", 1}});
  // Replaces the fixture's record of work with a space over the app site. Its drawing comes from
  // the pages, so a set_space is refused and must leave the prefs file as it was.
  storeSpaces(json::array({json{{"id", "work"}, {"kind", "own"}, {"name", "Web"}, {"site", "site"},
                                {"groups", json::array()}}}));
  std::string before = testing::readAll(prefsFile());
  EXPECT_EQ(call(true, "set_space", json{{"groups", json::array({json{{"name", "X"}}})}}),
            answer(false, "this space is a site: its drawing is read from the site's pages; change the pages, the "
                          "menu (_layout/header.html) or plan_pages instead"));
  EXPECT_EQ(testing::readAll(prefsFile()), before);

  SpaceToolNeighbours n;
  n.siteMapText = [](apphost::Desk&, const apphost::App& a) { return "pages of " + a.id + "\n"; };
  // The second page has a brief in place of a purpose, and 300 of its 310 characters are shown.
  // The quotes in its name come out escaped.
  n.sitePlanned = [](const json&) {
    return json::array({json{{"file", "about.html"}, {"name", "About"}, {"purpose", "who we are"}},
                        json{{"file", "blog.html"}, {"name", "Blog \"news\""}, {"brief", std::string(310, 'b')}}});
  };
  setSpaceToolNeighbours(n);
  EXPECT_EQ(call(false, "read_space")["text"],
            "A site space over the site My Site (app id site):\npages of site\nPages planned on the drawing, not "
            "written yet:\n- about.html \"About\": who we are\n- blog.html \"Blog \\\"news\\\"\": " +
                std::string(300, 'b') + "\n");
  n.sitePlanned = nullptr;
  setSpaceToolNeighbours(n);
  EXPECT_EQ(call(false, "read_space")["text"], "A site space over the site My Site (app id site):\npages of site\n");
}

TEST_F(SpaceTools, NewSpacesGetFreeIdsAndNoVersions) {
  json groups = json::array({json{{"name", "Try"}, {"ids", {"a"}}}});
  // Blanks around the name are cut before the id is made, so this name and the later Trial and
  // trial share the base trial and are told apart by a number.
  json first = call(true, "new_space", json{{"name", " Trial "}, {"groups", groups}});
  ASSERT_EQ(first["ok"], true) << first;
  EXPECT_EQ(first["text"].get<std::string>().rfind("made the space \"Trial\" (id trial), beside this one, which is "
                                                   "unchanged. saved: 1 groups",
                                                   0),
            0u)
      << first;
  EXPECT_TRUE(first["text"].get<std::string>().ends_with(" The person opens it from the space tabs."));
  // An icon of five emoji is not accepted, but the space is still made and gets the folder icon.
  json second = call(true, "new_space", json{{"name", "Trial"}, {"icon", "🧪🧪🧪🧪🧪"}, {"groups", groups}});
  ASSERT_EQ(second["ok"], true) << second;
  EXPECT_NE(second["text"].get<std::string>().find("(id trial-2)"), std::string::npos);
  // A leftover folder of a dropped space counts as taken.
  fs::create_directories(spaceDir("trial-3"));
  auto fourth = newSpaceFrom(*desk, json{{"name", "trial"}, {"groups", groups}});
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->id, "trial-4");
  // So does one the person deleted in the desk page, named in the gone list.
  json prefs = storedPrefs();
  // The id trial-5 has neither a record nor a folder, so this list alone tells that it is taken.
  // The next free id is then trial-6.
  prefs["desk:spaces:gone"] = json::array({"trial-5"});
  testing::writeAll(prefsFile(), base::toJSON(prefs));
  auto sixth = newSpaceFrom(*desk, json{{"name", "trial"}, {"groups", groups}});
  ASSERT_TRUE(sixth);
  EXPECT_EQ(sixth->id, "trial-6");
  for (const char* id : {"trial", "trial-2", "trial-4"}) {
    SCOPED_TRACE(id);
    // The arrangement belongs to the space's first write, so there is no earlier state to keep as
    // a version.
    EXPECT_FALSE(fs::exists(spaceDir(id) + "/versions"));
    json s = storedSpace(id);
    EXPECT_EQ(s["kind"], "own");
    EXPECT_EQ(s["groups"][0]["ids"], json::array({"a"}));
  }
  EXPECT_EQ(storedSpace("trial")["icon"], "📁");
  EXPECT_EQ(storedSpace("trial")["name"], "Trial");
  EXPECT_EQ(storedSpace("trial-2")["icon"], "📁");
  EXPECT_EQ(storedSpace("work")["name"], "Work") << "the calling space was changed";
}

// A new space is stored with its arrangement or not at all: a kill at any
// moment of making spaces leaves none that has only its bare first group.
TEST_F(SpaceTools, AKilledNewSpaceIsNeverLeftHalfMade) {
  json groups = json::array({json{{"name", "Main"}, {"ids", {"a"}}}});
  auto make = [&](int i) { (void)newSpaceFrom(*desk, json{{"name", "k" + std::to_string(i)}, {"groups", groups}}); };
  // Times four undisturbed makes to set the range for the kill. us/8 is half an average make, and
  // the upper end lies 1 ms after all four: with 40 ms measured, the delays fall between 5 and 41
  // ms.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) make(1000 + i);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  // The fixed seed repeats the same random sequence on every run of the test, but the delays still
  // follow the measured time.
  std::mt19937 rng(4711);
  std::uniform_int_distribution<int64_t> when(us / 8, us + 1000);
  int made = 0;
  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE(run);
    testing::writeUntilKilled(make, std::chrono::microseconds(when(rng)));
    json stored = storedPrefs();
    for (const auto& s : stored["desk:spaces"]["spaces"]) {
      // Skips the fixture's space work. Spaces from earlier rounds are still stored and are
      // checked again.
      if (!s.value("name", "").starts_with("k")) continue;
      ++made;
      EXPECT_EQ(s["groups"].size(), 1u) << s;
      EXPECT_EQ(s["groups"][0].value("name", ""), "Main") << s;
      EXPECT_EQ(s["groups"][0]["ids"], json::array({"a"})) << s;
    }
  }
  EXPECT_GT(made, 4);
}

TEST_F(SpaceTools, NewSpaceNamesAndRefusals) {
  // Runs of other characters become one dash, and dashes at the ends are dropped; if nothing
  // remains, the base is space. In the third case 39 letters, a dash and b make 41 characters, the
  // cut to 40 leaves the dash last, and removing it leaves 39.
  EXPECT_EQ(spaceIDBase("Plan & Build: 2027!"), "plan-build-2027");
  EXPECT_EQ(spaceIDBase(" ★ ★ "), "space");
  EXPECT_EQ(spaceIDBase(std::string(39, 'a') + " b"), std::string(39, 'a'));

  // This is 45 characters in 46 bytes. The cut to 40 falls within the x part, for the name and for
  // the id.
  std::string long45 = std::string(44, 'x') + "é";
  auto made = newSpaceFrom(*desk, json{{"name", long45}, {"icon", "🚀"}, {"groups", json::array({json{{"name", "G"}}})}});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(storedSpace(made->id)["name"], std::string(40, 'x'));
  EXPECT_EQ(storedSpace(made->id)["icon"], "🚀");
  EXPECT_EQ(made->id, std::string(40, 'x'));

  // An arrangement refused leaves no space behind.
  auto refused = newSpaceFrom(*desk, json{{"name", "Nope"}, {"groups", json::array()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "groups: 1 to 30");
  EXPECT_TRUE(storedSpace("nope").is_null());
}

TEST_F(SpaceTools, WithNoSpaceStoredTheHomeSpaceIsWrittenFirst) {
  fs::remove(prefsFile());
  // The prefs hold a layout of the desk's apps but no spaces. The home space takes over the
  // layout's groups and is stored first; without that step the new space would be the sole entry
  // and the group g7 would not be in the list.
  testing::writeAll(prefsFile(),
                    base::toJSON(json{{"desk:apps:layout",
                                       json{{"groups", json::array({json{{"id", "g7"}, {"ids", {"a"}}}})}}}}));
  auto made = newSpaceFrom(*desk, json{{"name", "Trial"}, {"groups", json::array({json{{"name", "T"}}})}});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->id, "trial");
  json spaces = storedPrefs()["desk:spaces"];
  ASSERT_EQ(spaces["spaces"].size(), 2u) << spaces;
  EXPECT_EQ(spaces["spaces"][0],
            (json{{"id", "mine"}, {"kind", "own"}, {"name", ""}, {"icon", "🏠"}, {"hidden", json::array()},
                  {"removed", json::array()}, {"groups", json::array({json{{"id", "g7"}, {"ids", {"a"}}}})}}));
  EXPECT_EQ(spaces["spaces"][1]["id"], "trial");
}

// Adds b and c, where c depends on b in two ways: through reads in its manifest, which a copy
// rewrites, and through a path in its code, which is reported and left as it is. The bare c in
// that code must not be reported.
class CopyApps : public SpaceTools {
 protected:
  void SetUp() override {
    SpaceTools::SetUp();
    addApp("b", {{"name", "App B"}});
    addApp("c", {{"name", "App C"}, {"reads", {"b"}}});
    testing::writeAll(cfg.AppsDir + "/c/app.js", "fetch('/app/b/data'); // c reads b; the id c itself is fine");
    testing::writeAll(cfg.AppsDir + "/b/app.js", "nothing of the others");
  }
};

TEST_F(CopyApps, CopiesReadTheirCopiesAndCodeThatNamesAnOriginalIsListed) {
  // c is given twice but copied once. Its new name 7 is no string, so the default applies and App
  // C becomes app-c-copy, while b named Bee becomes bee. c also comes before b, yet its copy has
  // to read bee.
  json r = call(true, "copy_apps", json{{"apps", {"c", "b", "c"}}, {"names", {{"b", "Bee"}, {"c", 7}}}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["text"],
            "copied into the space Work: c → app-c-copy; b → bee; Code that still names an original (its Build "
            "should point it at the copy): app-c-copy/app.js names b. Shared things outside the folders (a Redis "
            "port or database, a file path) are still the same as the originals': change them in the copies' "
            "settings or their Build before deploying.");
  json manifest = json::parse(testing::readAll(cfg.AppsDir + "/app-c-copy/plugin.json"));
  EXPECT_EQ(manifest["reads"], json::array({"bee"}));
  EXPECT_TRUE(testing::readAll(cfg.AppsDir + "/app-c-copy/plugin.json").ends_with("}\n"));
  // With no group given, the copies go to the first group, after the app already there and in the
  // order they were asked for.
  EXPECT_EQ(storedSpace("work")["groups"][0]["ids"], json::array({"a", "app-c-copy", "bee"}));
  // The originals are as they were.
  EXPECT_EQ(json::parse(testing::readAll(cfg.AppsDir + "/c/plugin.json"))["reads"], json::array({"b"}));
}

TEST_F(CopyApps, RefusalsCopyNothing) {
  // The same app thirteen times: the count is checked before repeats are merged, or this would
  // pass as one app.
  json thirteen = json::array();
  for (int i = 0; i < 13; ++i) thirteen.push_back("a");
  EXPECT_EQ(call(true, "copy_apps", json{{"apps", thirteen}}), answer(false, "nothing copied: 1 to 12 apps"));
  EXPECT_EQ(call(true, "copy_apps", json{{"apps", {"a"}}, {"space", "elsewhere"}}),
            answer(false, "nothing copied: no space elsewhere"));
  // The app a could be copied on its own, but ghost makes the whole request fail, so no copy of a
  // may be left among the folders listed below.
  json missing = call(true, "copy_apps", json{{"apps", {"a", "ghost"}}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_TRUE(missing["text"].get<std::string>().starts_with("nothing copied: ghost: "));
  EXPECT_TRUE(missing["text"].get<std::string>().ends_with(" (only apps the person made can be copied)"));
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(cfg.AppsDir)) folders.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(CopyApps, TheGroupIsTheLastOfThatNameOrTheFirst) {
  // Two groups share the name Same, which must lead to g2, the last of them; the unknown nowhere
  // falls back to g1, the first. The space empty has no groups, so one with the id g0 is made for
  // the copy.
  storeSpaces(json::array({json{{"id", "work"}, {"name", "Work"},
                                {"groups", json::array({json{{"id", "g1"}, {"name", "Same"}, {"ids", json::array()}},
                                                        json{{"id", "g2"}, {"name", "Same"}, {"ids", json::array()}}})}},
                           json{{"id", "empty"}, {"name", "Empty"}}}));
  ASSERT_EQ(call(true, "copy_apps", json{{"apps", {"a"}}, {"group", "Same"}})["ok"], true);
  ASSERT_EQ(call(true, "copy_apps", json{{"apps", {"b"}}, {"group", "nowhere"}})["ok"], true);
  json groups = storedSpace("work")["groups"];
  EXPECT_EQ(groups[0]["ids"], json::array({"app-b-copy"}));
  EXPECT_EQ(groups[1]["ids"], json::array({"app-a-copy"}));
  ASSERT_EQ(call(true, "copy_apps", json{{"apps", {"c"}}, {"space", "empty"}})["ok"], true);
  EXPECT_EQ(storedSpace("empty")["groups"], json::array({json{{"id", "g0"}, {"ids", {"app-c-copy"}}}}));
}

// Starts copy_apps of app b while the test holds the spaces lock (as a
// write of the spaces elsewhere would) and waits until the copy is on disk.
class CopyUnderHeldLock : public CopyApps {
 protected:
  // The lock goes to the caller, who decides when the copy may go on. It has to be released before
  // the returned future is waited for or destroyed: the copy needs the lock to finish, and a
  // std::async future waits for its task in the destructor.
  std::future<json> copyWhileLocked(std::unique_lock<std::mutex>& held) {
    held = std::unique_lock(spacesLock());
    auto copying = std::async(std::launch::async, [&] { return call(true, "copy_apps", json{{"apps", {"b"}}}); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The wait ends when the manifest appears, when the copy returns early or after 60 seconds, so
    // a copy that blocks on the lock makes the test fail and not hang.
    while (!fs::exists(copyManifest()) && std::chrono::steady_clock::now() < deadline) {
      if (copying.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) break;
    }
    return copying;
  }
  std::string copyManifest() const { return cfg.AppsDir + "/app-b-copy/plugin.json"; }
};

TEST_F(CopyUnderHeldLock, TheCopyIsMadeOutsideTheSpacesLock) {
  std::unique_lock<std::mutex> held;
  auto copying = copyWhileLocked(held);
  EXPECT_TRUE(fs::exists(copyManifest())) << "the copy waited for the spaces lock";
  // Read while the lock is still held: the copy exists on disk but may not show up in the group
  // yet, because the space is written under the lock.
  EXPECT_EQ(storedSpace("work")["groups"][0]["ids"], json::array({"a"}));
  held.unlock();
  EXPECT_EQ(copying.get()["ok"], true);
  EXPECT_EQ(storedSpace("work")["groups"][0]["ids"], json::array({"a", "app-b-copy"}));
}

TEST_F(CopyUnderHeldLock, ASpaceDeletedDuringTheCopyLeavesNoCopy) {
  std::unique_lock<std::mutex> held;
  auto copying = copyWhileLocked(held);
  // (No ASSERT while the lock is held: the copy's future would wait for it.)
  EXPECT_TRUE(fs::exists(copyManifest()));
  // This runs on the thread that holds the lock, and a std::mutex can't be locked twice by one
  // thread, so a helper called here must not take the spaces lock itself.
  storeSpaces(json::array());  // the writer holding the lock deletes the space
  held.unlock();
  // The space was there when the copy began, so it has to be looked up again once the lock is
  // free. When it is gone, the copy already on disk is removed.
  EXPECT_EQ(copying.get(), answer(false, "nothing copied: no space work"));
  EXPECT_FALSE(fs::exists(cfg.AppsDir + "/app-b-copy"));
}

// One turn's tools, as the agent's tool link calls them: a make sent again
// after its answer was lost (the link timed out or was cut) is given the
// first's answer; another input, or another turn, makes anew.
TEST_F(CopyApps, AMakeSentAgainInOneTurnIsMadeOnce) {
  auto turn = spaceToolsLocal(*desk, "work", true);
  json groups = json::array({json{{"name", "Try"}, {"ids", {"a"}}}});
  struct Case {
    const char* name;
    std::string tool;
    json input;
  };
  const Case cases[] = {
      {"new_space", "new_space", json{{"name", "Trial"}, {"groups", groups}}},
      {"copy_apps", "copy_apps", json{{"apps", {"b"}}}},
      {"add_to_notes", "add_to_notes", json{{"text", "the port is 8080"}}},
      {"a task added", "tasks", json{{"op", "add"}, {"title", "Check the copy"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json first = turn(c.tool, c.input);
    ASSERT_EQ(first["ok"], true) << first;
    // The answers must match word for word. A second make would show in them: the space would be
    // trial-2 and the copied app app-b-copy-2.
    EXPECT_EQ(turn(c.tool, c.input), first);
  }
  json spaces = storedPrefs()["desk:spaces"]["spaces"];
  ASSERT_EQ(spaces.size(), 2u) << spaces;
  EXPECT_EQ(spaces[1]["id"], "trial");
  EXPECT_EQ(storedSpace("work")["groups"][0]["ids"], json::array({"a", "app-b-copy"}));
  EXPECT_FALSE(fs::exists(cfg.AppsDir + "/app-b-copy-2"));
  EXPECT_EQ(readTasks("work").tasks.size(), 1u);

  // Other words are another make; so is the same ask in the next turn.
  json other = turn("new_space", json{{"name", "Trial"}, {"icon", "🧪"}, {"groups", groups}});
  EXPECT_NE(other["text"].get<std::string>().find("(id trial-2)"), std::string::npos) << other;
  json next = spaceToolsLocal(*desk, "work", true)("copy_apps", json{{"apps", {"b"}}});
  ASSERT_EQ(next["ok"], true) << next;
  EXPECT_EQ(storedSpace("work")["groups"][0]["ids"], json::array({"a", "app-b-copy", "app-b-copy-2"}));
}

// The repeat of a copy still under way (its answer not yet given when the
// link gave up) waits for the first and copies nothing itself.
TEST_F(CopyUnderHeldLock, ACopySentAgainWhileTheFirstWaitsIsMadeOnce) {
  // Both calls go through this one executor from two threads at once, so its memory of makes has
  // to stand concurrent use and must also cover a make that has not finished.
  auto turn = spaceToolsLocal(*desk, "work", true);
  std::unique_lock held(spacesLock());
  auto first = std::async(std::launch::async, [&] { return turn("copy_apps", json{{"apps", {"b"}}}); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(copyManifest()) && std::chrono::steady_clock::now() < deadline) {
    if (first.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) break;
  }
  // Sent again while the first waits: it waits too, whenever it comes.
  auto again = std::async(std::launch::async, [&] { return turn("copy_apps", json{{"apps", {"b"}}}); });
  held.unlock();
  json a = first.get(), b = again.get();
  ASSERT_EQ(a["ok"], true) << a;
  // Equal answers show that the repeat was given the first's result; a copy of its own would have
  // been named app-b-copy-2.
  EXPECT_EQ(b, a);
  EXPECT_FALSE(fs::exists(cfg.AppsDir + "/app-b-copy-2"));
  EXPECT_EQ(storedSpace("work")["groups"][0]["ids"], json::array({"a", "app-b-copy"}));
}

TEST_F(CopyApps, DeploymentNotesComeFromTheHook) {
  SpaceToolNeighbours n;
  std::vector<std::string> pairs;
  // The hook gets pairs of original and copy id, here b and bee. Its notes go into the answer as
  // they are, between the list of copies and the remark on shared things.
  n.copyDeployments = [&](apphost::Desk&, const std::vector<std::pair<std::string, std::string>>& p) {
    for (const auto& [a, b] : p) pairs.push_back(a + ">" + b);
    return std::vector<std::string>{"web1:~/b → web1:~/bee (not deployed: the person presses Deploy on the Services page)"};
  };
  setSpaceToolNeighbours(n);
  json r = call(true, "copy_apps", json{{"apps", {"b"}}, {"names", {{"b", "Bee"}}}});
  EXPECT_EQ(pairs, (std::vector<std::string>{"b>bee"}));
  EXPECT_NE(r["text"].get<std::string>().find(
                " b → bee; servers: web1:~/b → web1:~/bee (not deployed: the person presses Deploy on the Services "
                "page). Shared things"),
            std::string::npos)
      << r;
}

}  // namespace
}  // namespace tessary::spaces
