// The safety copies of the desk preferences on the test clock, through the
// store's real writer: when a copy is kept, its name, modes and pruning;
// the sources a lost space is read from, each refusal, and putting one
// space back, replacing or removing it.
#include "hub/repair/prefs_copies.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/sys/stamps.h"
#include "base/text/json.h"
#include "hub/core/dirs.h"
#include "hub/spaces/desk_prefs.h"
#include "test_support.h"

namespace tessary::repair {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::modeOf;
using tessary::testing::readAll;
using tessary::testing::writeAll;

std::string prefsFile() { return core::DataDir() + "/desk_prefs.json"; }

// Builds a space with one group g1 holding two ids and no canvas. The sources text later counts
// exactly that as "1 groups, 2 apps, 0 holders", so a change to this shape must be matched in that
// pattern.
json space(const std::string& id, const std::string& name = "") {
  return {{"id", id}, {"kind", "own"}, {"name", name}, {"groups", {{{"id", "g1"}, {"ids", {"a", "b"}}}}}};
}

class PrefsCopies : public ::testing::Test {
 protected:
  // Each test starts with no copies, versions or preferences file. The umask is fixed at 022,
  // under which a plainly created file would be 0644 and a folder 0755, so the 0600 and 0700
  // expected later have to come from the code that makes the copies.
  void SetUp() override {
    ::umask(022);
    std::error_code ec;
    fs::remove_all(prefsCopiesDir(), ec);
    fs::remove_all(core::DataDir() + "/desk-spaces", ec);
    fs::remove(prefsFile(), ec);
    spaces::detail::forgetForTest();
    // Hooks keepPrefsCopy into the preferences writer, so the tests that go through write() get
    // their copies as a side effect of the write. Other tests call keepPrefsCopy directly with the
    // old text and the removed ids.
    spaces::setPrefsNeighbours({keepPrefsCopy});
    now = 1797422400000;  // 2026-12-16T12:00:00Z
    base::setClockForTest([this] { return now.load(); });
  }
  // The clock lambda captures this fixture, so it has to be taken out before the fixture is
  // destroyed, and the writer's hook goes with it.
  void TearDown() override {
    spaces::setPrefsNeighbours({});
    base::setClockForTest(nullptr);
  }

  // Reads, changes and writes under one lock, replacing only the spaces key and carrying over
  // whatever else was read. A failed ASSERT in here ends this helper only; the calling test runs
  // on.
  void write(const std::vector<json>& list, const std::string& current = "mine") {
    std::lock_guard lock(spaces::spacesLock());
    spaces::DeskPrefs prefs = spaces::readDeskPrefsOf(true);
    prefs[spaces::kSpacesKey] = base::toJSON(json{{"v", 1}, {"current", current}, {"spaces", json(list)}});
    ASSERT_TRUE(spaces::writeDeskPrefs(prefs).has_value());
  }
  std::vector<std::string> copies() {
    std::vector<std::string> names;
    // A missing folder counts as no copies; iterating over it would throw.
    if (!fs::exists(prefsCopiesDir())) return names;
    for (auto& e : fs::directory_iterator(prefsCopiesDir())) names.push_back(e.path().filename().string());
    // Names begin with a fixed-width time stamp, so sorting by name puts the oldest first and
    // back() is the newest copy.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The newest copy's time set to the test clock's, so the quiet time is
  // measured on that clock alone.
  void settle() {
    auto names = copies();
    if (names.empty()) return;
    struct timespec times[2];
    // Splits milliseconds into seconds and nanoseconds: 1797422400001 becomes 1797422400 s and
    // 1000000 ns. Both the access and the modification time are set.
    times[0].tv_sec = times[1].tv_sec = now / 1000;
    times[0].tv_nsec = times[1].tv_nsec = (now % 1000) * 1'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, (prefsCopiesDir() + "/" + names.back()).c_str(), times, 0), 0);
  }
  // Parses the file again on each call, so checks see what reached the disk.
  json stored() { return json::parse(readAll(prefsFile()))["desk:spaces"]; }

  std::atomic<int64_t> now{0};
};

TEST_F(PrefsCopies, AWriteThatRemovesASpaceIsAlwaysCopiedAndOthersEveryTenMinutes) {
  write({space("mine"), space("work", "Work")});
  EXPECT_TRUE(copies().empty());  // there was no file before

  std::string before = readAll(prefsFile());
  // The old file still lists work and the new one doesn't. The copy must hold the old file byte
  // for byte, and its name carries the removed id.
  write({space("mine")});
  auto names = copies();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d{8}T\d{6}\.\d{3}-before-removing-work\.json)"))) << names[0];
  EXPECT_EQ(readAll(prefsCopiesDir() + "/" + names[0]), before);
  EXPECT_EQ(modeOf(prefsCopiesDir() + "/" + names[0]), 0600u);
  EXPECT_EQ(modeOf(prefsCopiesDir()), 0700u);
  settle();

  struct Step {
    const char* name;
    int64_t later;  // ms after the last step
    std::vector<json> spaces;
    size_t copies;
  };
  // The delays add up from the first copy at T: T+1 and T+599999 fall inside the ten minutes, and
  // T+600000 is exactly on the limit and is copied. The removal at T+600001 is copied despite the
  // quiet time, and T+600002 is only 1 ms after that copy, so nothing is kept.
  const Step steps[] = {
      {"a moment later, nothing removed", 1, {space("mine"), space("other")}, 1},
      {"just under ten minutes", 599'998, {space("mine"), space("other"), space("third")}, 1},
      {"ten minutes after the copy", 1, {space("mine"), space("other"), space("third"), space("x")}, 2},
      {"a removal right after", 1, {space("mine")}, 3},
      {"nothing removed right after that", 1, {space("mine"), space("y")}, 3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    size_t had = copies().size();
    now += step.later;
    write(step.spaces);
    ASSERT_EQ(copies().size(), step.copies);
    // Settles only when this step made a copy. Moving an older copy's time forward would restart
    // the ten minutes, and the third step would then find no copy due.
    if (step.copies > had) settle();
  }
  names = copies();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(\d{8}T\d{6}\.\d{3}\.json)"))) << names[1];
  // Several removed ids are joined in the order the old list had them: mine, other, third, x cut
  // down to mine gives other-third-x.
  EXPECT_TRUE(names[2].ends_with("-before-removing-other-third-x.json")) << names[2];

  // An empty old file keeps nothing.
  keepPrefsCopy("", {"gone"});
  EXPECT_EQ(copies().size(), 3u);
}

TEST_F(PrefsCopies, TheNewest100Stay) {
  fs::create_directories(prefsCopiesDir());
  for (int i = 0; i < 100; ++i) {
    char name[64];
    snprintf(name, sizeof name, "20200101T000000.%03d.json", i);
    writeAll(prefsCopiesDir() + "/" + name, "{}");
  }
  // The 101st copy pushes out the one ending .000, so .001 becomes the first. The id "a b" also
  // shows that a space in an id turns into a dash in the file name.
  keepPrefsCopy(R"({"desk:spaces":{}})", {"a b"});
  auto names = copies();
  ASSERT_EQ(names.size(), 100u);
  EXPECT_EQ(names.front(), "20200101T000000.001.json");
  EXPECT_TRUE(names.back().ends_with("-before-removing-a-b.json")) << names.back();
}

// The clock set back after copies were kept (a wrong clock put right): the
// copy kept before a removal is still the newest, so a full folder drops
// its oldest, not that copy, and it is listed first.
TEST_F(PrefsCopies, ACopyKeptAfterTheClockWentBackIsTheNewest) {
  fs::create_directories(prefsCopiesDir());
  // Fills the folder with stamps from now to now + 99 ms, which all lie an hour ahead once the
  // clock is moved back below.
  for (int i = 0; i < 100; ++i) writeAll(prefsCopiesDir() + "/" + base::stampOf(now + i) + ".json", "{}");
  std::string oldest = base::stampOf(now) + ".json";
  now -= 3'600'000;
  keepPrefsCopy(R"({"desk:spaces":{}})", {"work"});
  auto names = copies();
  ASSERT_EQ(names.size(), 100u);
  EXPECT_EQ(std::count(names.begin(), names.end(), oldest), 0);
  // The new stamp is the newest existing one plus 1 ms, not the clock's time: the last was the
  // original now + 99, so this is the original now + 100.
  EXPECT_EQ(names.back(), base::stampOf(now + 3'600'000 + 100) + "-before-removing-work.json");
  EXPECT_EQ(readAll(prefsCopiesDir() + "/" + names.back()), R"({"desk:spaces":{}})");
  // prefsCopies() lists newest first, the reverse of the sorted names from copies().
  EXPECT_EQ(prefsCopies().front().name, names.back());
}

// A newest copy changed after now (the clock went back since) was not
// changed minutes ago: the next change is copied, and the quiet time runs
// from that copy.
TEST_F(PrefsCopies, AfterTheClockWentBackTheNextChangeIsCopied) {
  write({space("mine"), space("work")});
  write({space("mine")});
  ASSERT_EQ(copies().size(), 1u);
  settle();
  now -= 3'600'000;
  write({space("mine"), space("other")});
  ASSERT_EQ(copies().size(), 2u);
  // Gives the second copy the moved-back time. That works because its name still sorts after the
  // first copy's, which makes it the one settle() picks.
  settle();
  now += 1;
  write({space("mine"), space("other"), space("third")});
  EXPECT_EQ(copies().size(), 2u);
}

TEST_F(PrefsCopies, SourcesOfALostSpace) {
  write({space("mine"), space("work", "Work")});
  write({space("mine")}, "mine");
  auto listed = prefsCopies();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].spaces, (std::vector<std::string>{"mine", "work"}));
  std::string copy = listed[0].name;
  writeAll(prefsCopiesDir() + "/99999999T999999.999.json", "not json");
  EXPECT_EQ(prefsCopies().size(), 1u);  // an unreadable copy is not listed

  std::string versions = core::DataDir() + "/desk-spaces/work/versions";
  // The stored id is deliberately "other" and the name an object by language. Reading it back must
  // give the id that was asked for, and the listing must show the plain text "Old work".
  writeAll(versions + "/20261201T000000.000.json", base::toJSON(json{{"id", "other"}, {"name", {{"en", "Old work"}}},
                                                                     {"canvas", {{"holders", {1, 2, 3}}}}}));
  // Valid JSON that is no space: it is refused as a source and must also be absent from the
  // listing, whose two lines are matched in full.
  writeAll(versions + "/null.json", "null");

  struct Case {
    const char* name;
    std::string id, source, error;
  };
  // The third case puts a folder before the name of a copy that does exist, so the refusal comes
  // from the form of the name and not from a missing file.
  const Case refusals[] = {
      {"no file", "work", "copy:", "no such source: space_sources lists them"},
      {"no colon", "work", "copy", "no such source: space_sources lists them"},
      {"a folder too", "work", "copy:x/" + copy, "no such source: space_sources lists them"},
      {"another kind", "work", "drive:x", "a source is copy:<file> or version:<file>"},
      {"no such copy", "work", "copy:nothing.json", "no such copy"},
      {"not in that copy", "play", "copy:" + copy, "that copy has no space play"},
      {"no such version", "work", "version:nothing.json", "no such version"},
      {"a null version", "work", "version:null.json", "no such version"},
      {"an id with no versions", "Work", "version:20261201T000000.000.json", "no such version"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto got = spaceFromSource(c.id, c.source);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
  auto fromCopy = spaceFromSource("work", "copy:" + copy);
  ASSERT_TRUE(fromCopy.has_value());
  EXPECT_EQ(*fromCopy, space("work", "Work"));
  auto fromVersion = spaceFromSource("work", "version:20261201T000000.000.json");
  ASSERT_TRUE(fromVersion.has_value());
  EXPECT_EQ((*fromVersion)["id"], "work");

  std::string text = spaceSourcesText("work");
  auto lines = base::json::array();
  // The dots of the file name are escaped so that they match only dots.
  std::regex copyLine("copy:" + std::regex_replace(copy, std::regex(R"(\.)"), R"(\.)") +
                      R"(  \(settings as of [A-Z][a-z]{2} \d{1,2} \d\d:\d\d\) "Work", 1 groups, 2 apps, 0 holders\n)");
  std::regex versionLine(
      R"(version:20261201T000000\.000\.json  \(before an AI build at [A-Z][a-z]{2} \d{1,2} \d\d:\d\d\) "Old work", 0 groups, 0 apps, 3 holders\n)");
  std::string head =
      "Newest first. A copy of the settings has the space as it was then; a version, as it was before one of its "
      "AI builds.\n";
  ASSERT_TRUE(text.starts_with(head)) << text;
  std::string rest = text.substr(head.size());
  // Cuts after the first line. With no newline, npos + 1 is 0, the first part is empty and the
  // match fails instead of the cut throwing.
  size_t cut = rest.find('\n') + 1;
  EXPECT_TRUE(std::regex_match(rest.substr(0, cut), copyLine)) << rest;
  EXPECT_TRUE(std::regex_match(rest.substr(cut), versionLine)) << rest;
  EXPECT_EQ(spaceSourcesText("nowhere"), "No copy of the space nowhere is kept anywhere.");

  // Back into the list, at its end.
  auto old = setSpaceTo("work", *fromCopy);
  ASSERT_TRUE(old.has_value()) << old.error().message();
  // The outer value says the write succeeded; the inner one is the space that was replaced, empty
  // here because work was not in the list.
  EXPECT_FALSE(old->has_value());
  EXPECT_EQ(stored()["spaces"], json::array({space("mine"), space("work", "Work")}));
}

TEST_F(PrefsCopies, SetSpaceToReplacesInPlaceRemovesAndKeepsOneSpace) {
  write({space("mine"), space("work", "Work"), space("play")}, "work");
  // The revision is a key beside desk:spaces, so stored() doesn't return it.
  int rev = json::parse(readAll(prefsFile()))["desk:spaces:rev"];

  auto old = setSpaceTo("work", space("work", "Renamed"));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(**old, space("work", "Work"));
  EXPECT_EQ(stored()["spaces"][1]["name"], "Renamed");
  EXPECT_EQ(json::parse(readAll(prefsFile()))["desk:spaces:rev"], rev + 1);

  now += 1;
  ASSERT_TRUE(setSpaceTo("work", std::nullopt).has_value());
  // The removed space was the current one, so current has to move to a space that is still in the
  // list.
  EXPECT_EQ(stored()["current"], "mine");
  EXPECT_TRUE(copies().back().ends_with("-before-removing-work.json"));
  ASSERT_TRUE(setSpaceTo("play", std::nullopt).has_value());

  // Only mine is left now. Refusing to remove it must leave the file unchanged to the byte,
  // revision included.
  std::string before = readAll(prefsFile());
  auto refused = setSpaceTo("mine", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Tessary keeps one space at least");
  EXPECT_EQ(readAll(prefsFile()), before);

  // No spaces yet: the home space is the start.
  fs::remove(prefsFile());
  // With no file, the list starts from the home space mine and work is added after it, which gives
  // two spaces with mine current.
  ASSERT_TRUE(setSpaceTo("work", space("work")).has_value());
  json s = stored();
  EXPECT_EQ(s["current"], "mine");
  ASSERT_EQ(s["spaces"].size(), 2u);
  EXPECT_EQ(s["spaces"][0]["icon"], "🏠");
}

}  // namespace
}  // namespace tessary::repair
