// The spaces in a backup and back: built-in groups named in five
// languages, folder spaces left out, a restore that starts from the home
// space, skips ids it has or cannot use, drops what only this computer may
// set, and gives 0 when its write fails.
#include "hub/spaces/space_backup.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "space_fixture.h"
#include "test_support.h"

namespace tessary::spaces {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::LogCapture;
using tessary::testing::writeAll;

class SpaceBackup : public SpacesTest {
 protected:
  void SetUp() override {
    SpacesTest::SetUp();
    detail::forgetForTest();
  }
};

TEST_F(SpaceBackup, BuiltInGroupsAreNamedAndUndoAndFolderSpacesStayOut) {
  std::string folder = tmp.file("project");
  fs::create_directories(folder);
  storeSpaces(json::array({
      {{"id", "mine"},
       {"groups", {{{"id", "own"}, {"ids", {"a"}}}, {{"id", "have"}, {"name", nullptr}}, {{"id", "g7"}},
                   {{"id", "g0"}, {"name", "Mine"}}}},
       {"undo", {{"hidden", {"a"}}}}},
      {{"id", "proj"}, {"folder", folder}},
  }));
  json prefs = storedPrefs();
  prefs["desk:spaces"]["current"] = "proj";
  writeAll(prefsFile(), base::toJSON(prefs));

  json backup = json::parse(spacesForBackup());
  ASSERT_EQ(backup["spaces"].size(), 1u) << backup;
  EXPECT_EQ(backup["current"], "mine");
  EXPECT_EQ(backup["v"], 1);
  json groups = backup["spaces"][0]["groups"];
  EXPECT_FALSE(backup["spaces"][0].contains("undo"));
  EXPECT_EQ(groups[0]["name"], "Your apps");
  EXPECT_EQ(groups[0]["label"], json::parse(R"({"en":"Your apps","es":"Tus apps","pt":"Seus apps",
      "zh":"你的应用","zh-hant":"你的應用程式"})"));
  EXPECT_EQ(groups[1]["name"], "From Vellumark");
  EXPECT_EQ(groups[1]["label"].size(), 5u);
  EXPECT_FALSE(groups[2].contains("name"));  // not a built-in group
  EXPECT_EQ(groups[3]["name"], "Mine");      // named already
  EXPECT_FALSE(groups[3].contains("label"));

  storeSpaces(json::array({{{"id", "proj"}, {"folder", folder}}}));
  EXPECT_EQ(spacesForBackup(), "");
  fs::remove(prefsFile());
  EXPECT_EQ(spacesForBackup(), "");
}

TEST_F(SpaceBackup, ARestoreIntoNoSpacesStartsFromHome) {
  json prefs = {{"desk:apps:layout", {{"groups", {{{"id", "own"}, {"ids", {"a", "b"}}}}}}}};
  writeAll(prefsFile(), base::toJSON(prefs));
  std::string longID(81, 'x');
  json backup = {{"v", 1},
                 {"current", "work"},
                 {"spaces", {{{"id", "mine"}, {"name", "theirs"}},
                             {{"id", "work"}, {"name", "Work"}, {"folder", "/etc"}, {"folder_state", "gone"},
                              {"undo", {{"hidden", {"a"}}}}, {"extra", 1}},
                             {{"id", longID}},
                             {{"id", ""}},
                             {{"id", 7}},
                             {{"id", "work"}, {"name", "second"}},
                             {{"id", std::string(80, 'y')}}}}};
  // An id of 80 bytes fits a backup but not a space's folder: it is skipped.
  EXPECT_EQ(takeSpaces(base::toJSON(backup)), 1);
  json stored = storedPrefs()["desk:spaces"];
  EXPECT_EQ(stored["current"], "mine");
  EXPECT_EQ(stored["v"], 1);
  ASSERT_EQ(stored["spaces"].size(), 2u) << stored;
  EXPECT_EQ(stored["spaces"][0], json::parse(R"({"id":"mine","kind":"own","name":"","icon":"🏠",
      "groups":[{"id":"own","ids":["a","b"]}]})"));
  EXPECT_EQ(stored["spaces"][1], json::parse(R"({"id":"work","name":"Work","extra":1})"));

  // All there already: nothing written.
  auto before = tessary::testing::readAll(prefsFile());
  EXPECT_EQ(takeSpaces(base::toJSON(backup)), 0);
  EXPECT_EQ(tessary::testing::readAll(prefsFile()), before);
  for (const char* text : {"", "[]", "{\"spaces\":{}}", "{\"spaces\":[3]}", "not json"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(takeSpaces(text), 0);
  }
}

TEST_F(SpaceBackup, NothingTakenWritesNothingAndAFailedWriteGivesZero) {
  // No spaces here and none usable there: not even the home space is written.
  EXPECT_EQ(takeSpaces(R"({"spaces":[{"id":""}]})"), 0);
  EXPECT_FALSE(fs::exists(prefsFile()));

  // A folder where the preferences file goes: the write fails.
  fs::create_directories(prefsFile() + "/x");
  LogCapture::get().take();
  EXPECT_EQ(takeSpaces(R"({"spaces":[{"id":"work"}]})"), 0);
  auto logged = LogCapture::get().take();
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& l) {
    return l.find("desk: the backup's spaces could not be kept: ") != std::string::npos;
  })) << ::testing::PrintToString(logged);
  fs::remove_all(prefsFile());
}

}  // namespace
}  // namespace tessary::spaces
