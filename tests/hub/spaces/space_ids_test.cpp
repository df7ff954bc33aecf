// Space ids name folders: one outside the form, however it came in (a
// backup, a page's save, a file written by hand), is never stored and never
// leads a route outside the data folder.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "hub/spaces/desk_prefs.h"
#include "hub/spaces/space_backup.h"
#include "hub/spaces/space_docs.h"
#include "hub/spaces/space_fixture.h"
#include "hub/spaces/space_store.h"
#include "hub/spaces/tasks.h"

namespace tessary::spaces {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::LogCapture;
using tessary::testing::readAll;
using tessary::testing::writeAll;

// Brings malformed space ids in through a backup, a save of the whole preference value and a
// preferences file written directly, then checks what is stored and what the functions and routes
// answer. The first two ways must drop the bad records and log it; the third leaves them in the
// file, so there each lookup has to refuse them. A folder placed beside the data folder serves as
// the target that a path built from an id could reach, and it is compared with its first state at
// the end.
const std::vector<std::string> kBadIDs = {
    "../../outside", "a/b", "..", ".", "work\nnext", "Work", "-work", std::string(49, 'a'), "a b", "a\\b",
};

class SpaceIDs : public SpacesTest {
 protected:
  void SetUp() override {
    SpacesTest::SetUp();
    // From desk-spaces in the data folder, the id "../../outside" climbs two levels and lands
    // exactly here.
    outside = fs::path(core::DataDir()).parent_path() / "outside";
    fs::remove_all(outside);
    fs::create_directories(outside / "code");
    writeAll((outside / "tasks.json").string(), "theirs");
    writeAll((outside / "code" / "keep.txt").string(), "keep");
  }
  void TearDown() override {
    // The base class clears only paths in the data folder, and this one lies beside it.
    fs::remove_all(outside);
    SpacesTest::TearDown();
  }
  std::vector<std::string> storedIDs() const {
    std::vector<std::string> ids;
    json prefs = storedPrefs();
    // value() needs an object, so this suits only stores whose records all are objects. A record
    // without an id gives an empty string.
    for (const auto& s : prefs["desk:spaces"]["spaces"]) ids.push_back(s.value("id", ""));
    return ids;
  }
  void expectOutsideAsItWas() const {
    EXPECT_EQ(readAll((outside / "tasks.json").string()), "theirs");
    EXPECT_EQ(readAll((outside / "code" / "keep.txt").string()), "keep");
    std::vector<std::string> names;
    // The walk includes the folder "code" as well as the files, so an added or removed entry
    // changes the list. Directory order is not fixed, hence the sort.
    for (const auto& e : fs::recursive_directory_iterator(outside)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"code", "keep.txt", "tasks.json"}));
  }
  fs::path outside;
};

TEST_F(SpaceIDs, ABackupsSpacesOutsideTheFormAreSkippedWithALogLine) {
  json spaces = json::array({{{"id", "work"}, {"name", "Work"}}});
  for (const auto& id : kBadIDs) spaces.push_back({{"id", id}, {"name", "bad"}});
  LogCapture::get().take();
  // The count is of the backup's spaces that were kept, here "work" alone. "mine" is stored too,
  // though the backup does not hold it.
  EXPECT_EQ(takeSpaces(base::toJSON(json{{"spaces", spaces}})), 1);
  EXPECT_EQ(storedIDs(), (std::vector<std::string>{"mine", "work"}));
  EXPECT_TRUE(LogCapture::get().contains("desk: the backup's space \"../../outside\" was not kept: its id is not in the form"));
  // The newline in the id is logged as a backslash and an n, so an id cannot break the log line in
  // two.
  EXPECT_TRUE(LogCapture::get().contains("desk: the backup's space \"work\\nnext\" was not kept: its id is not in the form"));
}

TEST_F(SpaceIDs, AWriteOfTheWholeValueKeepsOnlyIDsInTheForm) {
  // As the desk page's "prefs" op stores it: the value whole.
  json spaces = json::array({{{"id", "mine"}}, {{"id", "work-2"}}, "not a record", {{"name", "no id"}}});
  for (const auto& id : kBadIDs) spaces.push_back({{"id", id}});
  spaces.push_back({{"id", json::array({"../x"})}});
  DeskPrefs prefs{{"desk:spaces", base::toJSON(json{{"v", 1}, {"current", "mine"}, {"spaces", spaces}})}};
  LogCapture::get().take();
  ASSERT_TRUE(writeDeskPrefs(prefs));
  // The value went in as JSON text and is read back here as an object.
  json kept = storedPrefs()["desk:spaces"]["spaces"];
  // Only records with an id outside the form are dropped, among them the one whose id is an array.
  // A record with no id and an entry that is no record stay, in their order.
  EXPECT_EQ(kept, (json::array({{{"id", "mine"}}, {{"id", "work-2"}}, "not a record", {{"name", "no id"}}})));
  EXPECT_TRUE(LogCapture::get().contains("desk: a space with the id \"a/b\" was not kept: its id is not in the form"));
}

TEST_F(SpaceIDs, AStoredIDOutsideTheFormIsNoSuchSpaceAndNamesNoFolder) {
  json records = json::array();
  for (const auto& id : kBadIDs) records.push_back({{"id", id}, {"name", "bad"}});
  // Writes the file directly, past the filter in writeDeskPrefs, so the bad ids really are stored
  // when they are looked up.
  storeSpaces(records);
  for (const auto& id : kBadIDs) {
    SCOPED_TRACE(id);
    auto read = readSpace(id);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is(base::ErrorKind::notFound));
    EXPECT_EQ(read.error().message(), "no such space");
    EXPECT_EQ(spaceDir(id), kNoSpaceDir);
    // The change itself reports success, so the refusal can only come from the lookup of the id.
    auto updated = updateSpace(id, [](json&) { return base::Status{}; });
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message(), "no such space");
    auto written = writeSpace(id, json{{"id", id}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "no such space");

    auto tasks = answerOf(tasksAPI, {{"space", id}, {"op", "add"}, {"title", "x"}}, 404);
    EXPECT_EQ(tasks.value("error", ""), "no such space");
    auto docs = answerOf(spaceDocsAPI, {{"space", id}, {"op", "new"}, {"path", "a.md"}}, 404);
    EXPECT_EQ(docs.value("error", ""), "no such space");
  }
  expectOutsideAsItWas();
  // SetUp removed this folder, so its absence shows that none of the calls above made a space
  // folder.
  EXPECT_FALSE(fs::exists(core::DataDir() + "/desk-spaces"));
  // A well-formed id does get a path, although no such space is stored: spaceDir goes by the form
  // alone.
  EXPECT_EQ(spaceDir("work-2"), core::DataDir() + "/desk-spaces/work-2");
}

}  // namespace
}  // namespace tessary::spaces
