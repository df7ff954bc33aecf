// The store's folder spaces: a record split between desk_prefs.json and the
// folder's tessary-space.json on every write, joined on every read, and a
// folder file that was not served, is conflicted or is gone never written.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/sys/jail.h"
#include "base/text/json.h"
#include "hub/core/dirs.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/spaces/folder_git.h"
#include "space_fixture.h"
#include "test_support.h"

namespace tessary::spaces {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::LogCapture;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// Runs the desk preference store against real files: a test puts a record or raw bytes on disk,
// goes through readDeskPrefsOf and writeDeskPrefs, then checks the files, the joined JSON and the
// log. The fixture's write makes a read first, because a folder file may be replaced only while
// its present bytes are among the versions handed out by a serving read. That memory, the
// neighbour callbacks, the log and the preference file outlive a single test, so SetUp puts them
// back to a known start. The plain tests after the fixture's cover the ignore files and the exact
// text passed on when a space is removed.
class FolderStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The preference file is not inside `tmp`, so one left by an earlier test would be read here
    // as this test's own. Removing a file that does not exist is no error.
    fs::remove(prefsFile());
    detail::forgetForTest();
    setPrefsNeighbours({});
    // The folder's own name matters: a joined record takes it as its `name` when the folder file
    // gives none, which the tests of unusable files compare against.
    folder = tmp.file("Project One");
    fs::create_directories(folder);
    LogCapture::get().take();
  }
  // The callbacks are process-wide and may refer to a test's local variables, so they must not
  // outlast the test.
  void TearDown() override { setPrefsNeighbours({}); }

  // Writes `spaces` as "desk:spaces" through the store, after a read (with
  // `serve`) as a writer makes it.
  void write(const json& spaces, bool serve = true) {
    // Held over both the read and the write, so that no other writer's change can land between
    // them and be overwritten.
    std::lock_guard lock(spacesLock());
    // With `serve` the folder file's present bytes are remembered as served, and the write below
    // may replace them. With false, only what earlier reads served counts.
    DeskPrefs prefs = readDeskPrefsOf(serve);
    prefs[kSpacesKey] = base::toJSON(json{{"v", 1}, {"current", "p"}, {"spaces", spaces}});
    // ASSERT leaves only this helper, not the test that called it; the test goes on and is still
    // marked as failed.
    ASSERT_TRUE(writeDeskPrefs(prefs).has_value());
  }
  // Gives the spaces as a page would see them, joined. With the default `serve` this also has an
  // effect: a write after it may replace the folder file.
  json read(bool serve = true) {
    DeskPrefs prefs = readDeskPrefsOf(serve);
    return json::parse(prefs[kSpacesKey])["spaces"];
  }
  // Goes round the store to show the local half alone. On disk "desk:spaces" is a JSON object,
  // while in DeskPrefs the same value is text that has to be parsed.
  json stored() { return json::parse(readAll(prefsFile()))["desk:spaces"]["spaces"]; }
  std::string spaceFile() { return folder + "/tessary-space.json"; }

  TempDir tmp;
  std::string folder;
};

TEST_F(FolderStore, ARecordIsSplitOnWriteAndJoinedOnRead) {
  // Has one key of each sort: `id`, `folder`, `view` and `undo` are local, `name` belongs to the
  // folder file, `canvas` is divided between the two, and `kind` and `folder_state` are stored in
  // neither.
  json record{{"id", "p"},     {"folder", folder},  {"view", "grid"}, {"undo", json::array({1})},
              {"kind", "own"}, {"folder_state", "conflict"}, {"name", "Project One"},
              {"canvas", {{"view", {{"x", 1}}}}}};
  // This write succeeds in spite of the folder state because the record changes nothing of the
  // folder's: the name is the one the folder gives anyway and the canvas holds only a view. A
  // different name would make the whole write fail, as
  // ChangesToASpaceReadWithAFolderStateAreRefusedWhole shows.
  write(json::array({record}));
  // Local keys only here; the canvas keeps only its view.
  EXPECT_EQ(stored(), json::parse(R"([{"canvas":{"view":{"x":1}},"folder":")" + folder +
                                  R"(","id":"p","undo":[1],"view":"grid"}])"));
  // The folder state was the record's: its split is refused and nothing written.
  EXPECT_FALSE(fs::exists(spaceFile()));
  EXPECT_TRUE(LogCapture::get().contains("desk: folder space p: " + folder + ": not written (conflict)"));

  record.erase("folder_state");
  record["name"] = "Shop";
  record["icon"] = "🛒";
  record["canvas"]["pos"] = {{"a", 1}};
  write(json::array({record}));
  // Compared as text, so the file's form counts as well as its content. `pos` went to the folder
  // while the view beside it in the same canvas stayed local.
  EXPECT_EQ(readAll(spaceFile()), base::stableJSON(json::parse(R"({"canvas":{"pos":{"a":1}},"icon":"🛒","name":"Shop"})")));
  // The first write of a folder file also creates the ignore file.
  EXPECT_EQ(readAll(folder + "/.gitignore"),
            "# Tessary: each person's own app data stays on their computer\napps/*/data/\n");
  json joined = read()[0];
  EXPECT_EQ(joined["kind"], "own");
  EXPECT_EQ(joined["name"], "Shop");
  // The canvas is merged key by key: `pos` comes from the folder file and `view` from the
  // preferences. Taking either canvas whole would lose the other half.
  EXPECT_EQ(joined["canvas"], json::parse(R"({"pos":{"a":1},"view":{"x":1}})"));
  EXPECT_FALSE(joined.contains("folder_state"));

  // The file cannot set the local keys, `kind` or a folder state.
  writeAll(spaceFile(), R"({"id":"x","kind":"team","folder_state":"bad","view":"v","name":"Other"})");
  joined = read()[0];
  EXPECT_EQ(joined["id"], "p");
  EXPECT_EQ(joined["kind"], "own");
  EXPECT_EQ(joined["view"], "grid");
  EXPECT_EQ(joined["name"], "Other");
  EXPECT_FALSE(joined.contains("folder_state"));
  // The helper's read serves the hand-written bytes first, so they may be replaced. The keys that
  // file had no right to set go away with this write, and the canvas is left as an empty object
  // because its only key, the view, is local.
  write(json::array({joined}));
  EXPECT_EQ(json::parse(readAll(spaceFile())), json::parse(R"({"canvas":{},"name":"Other"})"));
}

TEST_F(FolderStore, AFolderFileNotServedSinceItChangedIsLeftAsItIs) {
  json record{{"id", "p"}, {"folder", folder}, {"view", "grid"}, {"name", "Shop"}};
  // There is no folder file yet, so this write creates it, and the rest of the test has something
  // to protect.
  write(json::array({record}));
  ASSERT_TRUE(fs::exists(spaceFile()));

  // A restart: nothing has been served since, so the page's change reaches
  // only the local keys.
  detail::forgetForTest();
  std::string before = readAll(spaceFile());
  record["name"] = "Changed";
  record["view"] = "list";
  // Passing false keeps the helper from serving the file, which would make the change acceptable.
  // The write still reports success: the new view is stored, and the new name is dropped with a
  // log line.
  write(json::array({record}), false);
  EXPECT_EQ(readAll(spaceFile()), before);
  EXPECT_EQ(stored()[0]["view"], "list");
  EXPECT_TRUE(LogCapture::get().contains("desk: folder space p: " + spaceFile() +
                                         ": changed outside Tessary since it was read, left as it is"));

  // Served once, a hand edit is accepted; edited again after that, not.
  writeAll(spaceFile(), R"({"name":"By hand"})");
  // The result is not needed; the call is made to have the bytes of "By hand" remembered as
  // served.
  read(true);
  record["name"] = "Mine";
  write(json::array({record}), false);
  EXPECT_EQ(json::parse(readAll(spaceFile()))["name"], "Mine");
  writeAll(spaceFile(), R"({"name":"By hand again"})");
  record["name"] = "Mine again";
  // The last bytes served or written are no longer the ones on disk, so this write has to leave
  // the second hand edit alone.
  write(json::array({record}), false);
  EXPECT_EQ(readAll(spaceFile()), R"({"name":"By hand again"})");
}

TEST_F(FolderStore, UnusableFolderFilesShowTheirStateAndAreNeverWritten) {
  struct Case {
    const char* name;
    std::string bytes;  // empty: the folder is removed
    const char* state;
    const char* logged;
  } cases[] = {
      {"conflict", "{\n<<<<<<< HEAD\n\"name\":\"a\"\n=======\n", "conflict",
       ": has a merge conflict or is not JSON, left as it is"},
      {"conflict at the start", "<<<<<<< ours\n{}", "conflict", ": has a merge conflict or is not JSON, left as it is"},
      {"not JSON", "{nope", "bad", ": has a merge conflict or is not JSON, left as it is"},
      {"an array", "[1]", "bad", ": changed outside Tessary since it was read, left as it is"},
      {"null", "null", "bad", ": changed outside Tessary since it was read, left as it is"},
      {"gone", "", "gone", ": no such folder"},
  };
  // The array and `null` are valid JSON but not objects, so they are "bad" too, yet the log gives
  // them the message for an unserved file even though the write has just read them with `serve`.
  // The other unreadable files get the message about a conflict or bad JSON.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(folder);
    // Written past the store, so that the stored record is in place without any folder file having
    // been made by a write.
    writeAll(prefsFile(), base::toJSON(json{{"desk:spaces", {{"v", 1}, {"spaces", {{{"id", "p"}, {"folder", folder}, {"view", 1}}}}}}}));
    if (std::string(c.name) == "gone") {
      fs::remove_all(folder);
    } else {
      writeAll(spaceFile(), c.bytes);
    }
    json joined = read()[0];
    // With no usable folder file the join still gives a complete record: the local keys, `kind`,
    // the folder's own name, and the state that tells the page why the rest is absent.
    EXPECT_EQ(joined, (json{{"id", "p"}, {"folder", folder}, {"view", 1}, {"kind", "own"},
                            {"name", "Project One"}, {"folder_state", c.state}}));
    // Without the state the record looks like an ordinary change, so the write is not refused as a
    // whole. The store has to find the file unusable by itself, and the new icon ends up in
    // neither file.
    joined.erase("folder_state");
    joined["icon"] = "x";
    // The read above may have logged as well; emptying the capture ties the line expected below to
    // the write.
    LogCapture::get().take();
    write(json::array({joined}));
    EXPECT_EQ(stored(), json::parse(R"([{"folder":")" + folder + R"(","id":"p","view":1}])"));
    if (std::string(c.name) != "gone") {
      EXPECT_EQ(readAll(spaceFile()), c.bytes);
    }
    // A missing folder is logged by the folder's path, since there is no file in it to name.
    std::string file = std::string(c.name) == "gone" ? folder : spaceFile();
    EXPECT_TRUE(LogCapture::get().contains("desk: folder space p: " + file + c.logged));
  }
}

TEST_F(FolderStore, ChangesToASpaceReadWithAFolderStateAreRefusedWhole) {
  std::string gone = tmp.file("Gone");
  // The revision is stored too, so the comparison of the whole file below also proves that a
  // refused write does not count it up.
  writeAll(prefsFile(), base::toJSON(json{{"desk:spaces", {{"v", 1}, {"spaces", {{{"id", "p"}, {"folder", gone}, {"view", 1}}}}}},
                                          {"desk:spaces:rev", 4}}));
  std::string before = readAll(prefsFile());
  // The local variable hides the method of the same name, hence `this->`.
  json read = this->read()[0];
  ASSERT_EQ(read["folder_state"], "gone");
  const std::string refused = gone + ": the space's changes were not saved: ";
  struct Case {
    const char* name;
    const char* state;
    json extra;
    std::string error;  // empty: written
  } cases[] = {
      {"a note on the canvas", "gone", {{"canvas", {{"notes", {{{"id", "n1"}, {"text", "hi"}}}}}}}, refused + "the folder is gone"},
      {"a group", "gone", {{"groups", {{{"id", "g0"}, {"ids", {"notes"}}}}}}, refused + "the folder is gone"},
      {"a new name", "conflict", {{"name", "Renamed"}}, refused + "tessary-space.json has a merge conflict"},
      {"archived", "bad", {{"archived", true}}, refused + "tessary-space.json cannot be read"},
      {"as read, with the page's empty groups and the view moved", "gone",
       {{"groups", json::array()}, {"canvas", {{"view", {{"x", 5}}}, {"notes", json::array()}}}}, ""},
      {"as read", "gone", json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(prefsFile(), before);
    json record = read;
    // The folder is really gone in all the cases. That "conflict" and "bad" still give their own
    // messages shows that the refusal goes by the state in the record, not by a new look at the
    // disk.
    record["folder_state"] = c.state;
    // This merge is shallow: a `canvas` or `groups` in `extra` replaces the whole key of the
    // record.
    record.update(c.extra);
    // Another space changes in the same write: it is refused with it.
    json other{{"id", "o"}, {"name", "Other"}};
    // The fixture's write cannot be used here, as it asserts success, so its steps are repeated
    // with the lock held.
    std::lock_guard lock(spacesLock());
    DeskPrefs prefs = readDeskPrefsOf(false);
    prefs[kSpacesKey] = base::toJSON(json{{"v", 1}, {"current", "p"}, {"spaces", {record, other}}});
    auto st = writeDeskPrefs(prefs);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      // Only the local keys are stored, the moved view among them.
      json want{{"id", "p"}, {"folder", gone}, {"view", 1}};
      // Empty `groups` and `notes` count as no change, since a page adds them to a record that has
      // none; they are not stored either. Only the view, x moved to 5, is kept.
      if (c.extra.contains("canvas")) want["canvas"] = {{"view", {{"x", 5}}}};
      EXPECT_EQ(stored()[0], want);
      EXPECT_EQ(stored()[1], other);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
      // The same bytes as before: the other space "o" is missing as well, so nothing of a refused
      // write is saved in part.
      EXPECT_EQ(readAll(prefsFile()), before);
    }
    // Neither an accepted nor a refused write may bring a missing folder back.
    EXPECT_FALSE(fs::exists(gone));
  }
}

TEST_F(FolderStore, TheNinthServedVersionDropsTheFirst) {
  writeAll(prefsFile(), base::toJSON(json{{"desk:spaces", {{"v", 1}, {"spaces", {{{"id", "p"}, {"folder", folder}}}}}}}));
  std::string first;
  // Eight versions are remembered for a folder. After the read at i = 7 the memory holds n = 0 to
  // 7 and the first is still known; the read at i = 8 pushes it out.
  for (int i = 0; i < 9; ++i) {
    std::string bytes = "{\"n\":" + std::to_string(i) + "}";
    if (i == 0) first = bytes;
    writeAll(spaceFile(), bytes);
    read(true);
    // A version is looked up by the cleaned folder path and the sum of the file's bytes, so both
    // must be formed as the store forms them.
    EXPECT_EQ(wasServed(base::cleanPath(folder), sumOf(first)), i < 8) << i;
  }
}

TEST(FolderGitignore, TheIgnoreLineIsAddedOnce) {
  TempDir tmp;
  const std::string block = "# Tessary: each person's own app data stays on their computer\napps/*/data/\n";
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {"no file", std::nullopt, block},
      {"empty", "", block},
      {"no final line feed", "node_modules/", "node_modules/\n" + block},
      {"with a final line feed", "x\n", "x\n" + block},
      {"a spaced line", "  apps/*/data/ \n", "  apps/*/data/ \n"},
  };
  // A last line without a line feed is ended first, or the block would run on into
  // "node_modules/". The spaced line counts as already there once its blanks are ignored, and that
  // file stays as it is, without the comment line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = tmp.file(c.name);
    fs::create_directories(dir);
    // No value means no file at all, which is a different start from an empty file.
    if (c.before) writeAll(dir + "/.gitignore", *c.before);
    ASSERT_TRUE(ensureFolderGitignore(dir).has_value());
    EXPECT_EQ(readAll(dir + "/.gitignore"), c.after);
  }
}

TEST(LibraryGitignore, PythonsCachesAreIgnoredOnce) {
  TempDir tmp;
  writeAll(tmp.file("lib/.gitignore"), "dist/");
  ASSERT_TRUE(ensureLibraryGitignore(tmp.file("lib")).has_value());
  // The second call must find the lines the first one added and leave the file alone.
  ASSERT_TRUE(ensureLibraryGitignore(tmp.file("lib")).has_value());
  EXPECT_EQ(readAll(tmp.file("lib/.gitignore")), "dist/\n# Tessary: Python's caches\n__pycache__/\n*.pyc\n");
}

TEST(DeskPrefsKeptCopies, RemovedSpacesGoToTheCopyAndPlainSpacesPassByteForByte) {
  fs::remove(prefsFile());
  std::vector<std::pair<std::string, std::vector<std::string>>> handed;
  // The callback holds a reference to the local `handed`, so it is taken out again before the test
  // ends.
  setPrefsNeighbours({[&](const std::string& old, const std::vector<std::string>& ids) { handed.push_back({old, ids}); }});
  // "z" stands before "b" on purpose: parsing and writing this again would sort the keys, so equal
  // text proves that a list without folder spaces is passed on untouched.
  const std::string spaces = R"({"v":1,"spaces":[{"id":"a","z":1,"b":2},{"id":"b"}]})";
  {
    std::lock_guard lock(spacesLock());
    DeskPrefs prefs{{kSpacesKey, spaces}};
    ASSERT_TRUE(writeDeskPrefs(prefs).has_value());
    EXPECT_EQ(prefs[kSpacesKey], spaces);
  }
  EXPECT_TRUE(handed.empty());  // no old file
  // The revision starts at 1 when there was no file before.
  EXPECT_EQ(readAll(prefsFile()), R"({"desk:spaces":)" + spaces + R"(,"desk:spaces:rev":1})");
  std::string old = readAll(prefsFile());
  {
    std::lock_guard lock(spacesLock());
    DeskPrefs prefs = readDeskPrefsOf(true);
    prefs[kSpacesKey] = R"({"v":1,"spaces":[{"id":"b"}]})";
    ASSERT_TRUE(writeDeskPrefs(prefs).has_value());
  }
  ASSERT_EQ(handed.size(), 1u);
  // The callback gets the whole text of the file as it was before the write, with the ids that
  // were in the old list and are not in the new one: {a, b} against {b} gives "a".
  EXPECT_EQ(handed[0].first, old);
  EXPECT_EQ(handed[0].second, std::vector<std::string>{"a"});
  setPrefsNeighbours({});
  // An entry that is no object is skipped, and a numeric id is turned into text, 7 into "7". Text
  // that cannot be parsed gives an empty list, not an error.
  EXPECT_EQ(spaceIDsIn(R"({"spaces":[{"id":"x"},3,{"id":7}]})"), (std::vector<std::string>{"x", "7"}));
  EXPECT_TRUE(spaceIDsIn("nope").empty());
}

TEST_F(FolderStore, TheFolderSpaceListFollowsTheFile) {
  EXPECT_TRUE(folderSpaces().empty());
  // Only the second space is listed: the first has no folder and the third has a relative one. The
  // "/./" is cleaned away, so paths can be compared as text.
  write(json::array({json{{"id", "mine"}}, json{{"id", "p"}, {"folder", folder + "/./"}},
                     json{{"id", "r"}, {"folder", "relative/x"}}}));
  auto list = folderSpaces();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "p");
  EXPECT_EQ(list[0].folder, folder);
  // Another hand's change is seen through the file's modification time.
  writeAll(prefsFile(), R"({"desk:spaces":{"spaces":[]}})");
  // The first entry is the access time, the second the modification time, set to one second after
  // the epoch. A fixed old time is sure to differ from the last write's, even if both writes fall
  // into one clock tick.
  struct ::timespec times[2] = {{0, UTIME_NOW}, {1, 0}};
  ::utimensat(AT_FDCWD, prefsFile().c_str(), times, 0);
  EXPECT_TRUE(folderSpaces().empty());
}

}  // namespace
}  // namespace tessary::spaces
