// The desk preferences: the store's one writer with the spaces' revision,
// and the desk page's "prefs" op over it, wired as the program wires them.
#include "hub/spaces/desk_prefs.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/builder/chat.h"
#include "hub/core/dirs.h"
#include "space_fixture.h"
#include "test_support.h"

namespace tessary::spaces {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// Joins the chat's preference op to the real store by handing it the store's reader, writer and
// lock, so that post() goes through the same steps as a request from the desk page, down to the
// file on disk.
class Prefs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is the same for the tests of this file, so what the previous one stored has to go
    // first.
    fs::remove(prefsFile());
    builder::ChatNeighbours n;
    n.readDeskPrefs = readDeskPrefsOf;
    n.writeDeskPrefs = writeDeskPrefs;
    n.spacesLock = spacesLock;
    builder::setChatNeighbours(std::move(n));
    cfg = core::Defaults();
    cfg.DeskPort = 0;
    cfg.PluginsRepo = tmp.file("repo");
    cfg.AppsDir = tmp.file("mine");
    desk = apphost::Desk::NewDesk(cfg);
  }
  // The three functions are set for the whole program; clearing them keeps this wiring out of
  // later tests.
  void TearDown() override { builder::setChatNeighbours({}); }

  // Calls the op directly, without a server in between.
  base::Response post(const std::string& body) {
    base::Request r;
    r.method = "POST";
    r.body = body;
    return builder::deskPrefs(*desk, r);
  }

  TempDir tmp;
  core::Config cfg;
  std::shared_ptr<apphost::Desk> desk;
};

TEST_F(Prefs, AnEmptyAskReadsEveryKeyAndWritesNothing) {
  // The blank in [1, 2] is deliberate. It comes back unchanged, which shows that a stored value is
  // passed on as its text and not parsed and printed again.
  std::string stored = R"({"desk:spaces":{"v":1,"spaces":[]},"desk:spaces:rev":3,"lang":"es","x":[1, 2]})";
  writeAll(prefsFile(), stored);
  // An empty body, an empty object and an empty or null "set" are all plain reads.
  for (const char* body : {"", "{}", R"({"set":{}})", R"({"set":null})"}) {
    SCOPED_TRACE(body);
    auto w = post(body);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, R"({"ok":true,"prefs":{"desk:spaces":{"v":1,"spaces":[]},"desk:spaces:rev":3,"lang":"es","x":[1, 2]}})");
  }
  EXPECT_EQ(readAll(prefsFile()), stored);
  EXPECT_EQ(post("").body, R"({"ok":true,"prefs":{"desk:spaces":{"v":1,"spaces":[]},"desk:spaces:rev":3,"lang":"es","x":[1, 2]}})");
  fs::remove(prefsFile());
  EXPECT_EQ(post("{}").body, R"({"ok":true,"prefs":{}})");
}

TEST_F(Prefs, SpacesWrittenOnAnOlderRevisionAreRefusedWhole) {
  std::string stored = R"({"desk:spaces":{"v":1},"desk:spaces:rev":5,"lang":"en"})";
  writeAll(prefsFile(), stored);
  // The base, 4, is behind the stored revision, 5. The change of "lang" in the same request is
  // dropped too, since a request is stored whole or not at all. The conflict is told in the body
  // with status 200, along with the stored preferences, so the page can go on from them.
  auto w = post(R"({"set":{"desk:spaces":{"v":1,"spaces":[{"id":"a"}]},"lang":"pt"},"base":{"desk:spaces":4}})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"conflict":"desk:spaces","error":"the spaces were changed elsewhere","ok":false,"prefs":{"desk:spaces":{"v":1},"desk:spaces:rev":5,"lang":"en"}})");
  EXPECT_EQ(readAll(prefsFile()), stored);

  // On the stored revision it goes through and raises it.
  w = post(R"({"set":{"desk:spaces":{"v":1,"spaces":[{"id":"a"}]}},"base":{"desk:spaces":5}})");
  EXPECT_EQ(w.body, R"({"ok":true,"prefs":{"desk:spaces":{"v":1,"spaces":[{"id":"a"}]},"desk:spaces:rev":6,"lang":"en"}})");
}

TEST_F(Prefs, WithNoRevisionYetAnyBaseIsAcceptedAndTheRevisionBecomes1) {
  // There is no stored revision to compare the base with, so 9 is accepted. The count starts at 1
  // and does not take over the number that was sent.
  auto w = post(R"({"set":{"desk:spaces":{"v":1,"spaces":[]}},"base":{"desk:spaces":9}})");
  EXPECT_EQ(w.body, R"({"ok":true,"prefs":{"desk:spaces":{"v":1,"spaces":[]},"desk:spaces:rev":1}})");
  struct stat st{};
  ASSERT_EQ(::stat(prefsFile().c_str(), &st), 0);
  // The mask leaves the permission bits and drops those for the file type.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(readAll(prefsFile()), R"({"desk:spaces":{"v":1,"spaces":[]},"desk:spaces:rev":1})");
}

TEST_F(Prefs, KeysAreWrittenAsSentWithinTheirLimits) {
  // A key may have 80 characters; one of 81 is left out without failing the request. The revision
  // 77 sent by the page is left out as well, as the store alone counts it.
  std::string key80(80, 'k'), key81(81, 'k');
  auto w = post(R"({"set":{"desk:spaces:rev":77,")" + key80 + R"(":1,")" + key81 +
                R"(":2,"desk:model":{"b":"\u00e9","a":[ 1 , 2 ]},"gone":null}})");
  EXPECT_EQ(w.status, 200) << w.body;
  std::string want = R"({"desk:model":{"b":"\u00e9","a":[1,2]},")" + key80 + R"(":1})";
  EXPECT_EQ(readAll(prefsFile()), want);
  EXPECT_EQ(w.body, R"({"ok":true,"prefs":)" + want + "}");

  // null removes a key; other keys keep the spaces' revision as it was.
  writeAll(prefsFile(), R"({"desk:spaces":{"v":1},"desk:spaces:rev":2,"gone":true,"lang":"en"})");
  w = post(R"({"set":{"gone":null,"lang":"zh"}})");
  EXPECT_EQ(w.body, R"({"ok":true,"prefs":{"desk:spaces":{"v":1},"desk:spaces:rev":2,"lang":"zh"}})");
}

TEST_F(Prefs, BadBodiesAreRefused) {
  // The string in the last row has 1,048,576 characters by itself, so the JSON around it takes the
  // body over that size.
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"not JSON", "{nope"},
      {"a list", "[]"},
      {"set of the wrong type", R"({"set":[1]})"},
      {"over the limit", R"({"set":{"a":")" + std::string(1 << 20, 'x') + R"("}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = post(c.body);
    EXPECT_EQ(w.status, 400) << w.body;
    EXPECT_EQ(json::parse(w.body)["ok"], false);
  }
  EXPECT_FALSE(fs::exists(prefsFile()));
}

TEST_F(Prefs, AChangeToASpaceWhoseFolderIsGoneIsRefusedWithWhy) {
  // A path that is not created at any point, which is what the store finds when the folder of a
  // space is gone.
  std::string gone = tmp.file("Gone");
  std::string stored = R"({"desk:spaces":{"v":1,"spaces":[{"folder":")" + gone + R"(","id":"p"}]},"desk:spaces:rev":2})";
  writeAll(prefsFile(), stored);
  // The page sends the space as it read it, with a note added.
  auto w = post(R"({"set":{"desk:spaces":{"v":1,"spaces":[{"folder":")" + gone +
                R"(","folder_state":"gone","id":"p","kind":"own","name":"Gone","canvas":{"notes":[{"id":"n","text":"hi"}]}}]}},"base":{"desk:spaces":2}})");
  // As with a conflict, the refusal is in the body and the status stays 200.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(json::parse(w.body),
            (json{{"ok", false}, {"error", gone + ": the space's changes were not saved: the folder is gone"}}));
  EXPECT_EQ(readAll(prefsFile()), stored);
  // Saving must not make the folder again, or an empty one would stand where the person's was.
  EXPECT_FALSE(fs::exists(gone));
}

// The steps build on each other: each reads the file that the one before left and changes part of
// it, so their order matters. The spaces are compared as text without blanks. Added blanks
// therefore don't raise the revision, but the same content with its keys in another order does,
// and so does taking the spaces out (2 to 3).
TEST(DeskPrefsStore, TheRevisionFollowsTheStoredSpaces) {
  fs::remove(prefsFile());
  struct Step {
    const char* name;
    std::string spaces;  // empty: no such key
    std::string lang;
    int rev;             // 0: none stored
  } steps[] = {
      {"only another key", "", "\"en\"", 0},
      {"the first spaces", R"({"v":1,"spaces":[]})", "\"en\"", 1},
      {"another key changes", R"({"v":1,"spaces":[]})", "\"es\"", 1},
      {"only blanks differ", R"({ "v" : 1, "spaces" : [ ] })", "\"es\"", 1},
      {"another key order", R"({"spaces":[],"v":1})", "\"es\"", 2},
      {"spaces removed", "", "\"es\"", 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Held from the read to the write, so no other writer can change the file in between. It is
    // released at the end of the step.
    std::lock_guard lock(spacesLock());
    DeskPrefs prefs = readDeskPrefsOf(false);
    if (s.spaces.empty()) prefs.erase(kSpacesKey);
    else prefs[kSpacesKey] = s.spaces;
    // The values are JSON texts, which is why the quotes are part of the string.
    prefs["lang"] = s.lang;
    ASSERT_TRUE(writeDeskPrefs(prefs).has_value());
    DeskPrefs stored = readDeskPrefsOf(false);
    if (s.rev == 0) {
      EXPECT_FALSE(stored.contains(kSpacesRevKey));
    } else {
      EXPECT_EQ(stored[kSpacesRevKey], std::to_string(s.rev));
      // The writer puts the new revision into the caller's map too, so the caller can answer with
      // it without reading the file again.
      EXPECT_EQ(prefs[kSpacesRevKey], std::to_string(s.rev));
    }
  }
  // A value that is not JSON fails the write and leaves the file.
  std::string before = readAll(prefsFile());
  DeskPrefs bad = readDeskPrefsOf(false);
  bad["x"] = "{nope";
  EXPECT_FALSE(writeDeskPrefs(bad).has_value());
  EXPECT_EQ(readAll(prefsFile()), before);
}

TEST(DeskAliases, AreReadFromTheDataFolder) {
  fs::remove(core::DataDir() + "/desk_aliases.json");
  EXPECT_TRUE(aliases().empty());
  writeAll(core::DataDir() + "/desk_aliases.json", R"({"old":"new","bad":3})");
  // An entry that is not a string is skipped and the others still count, whereas a file that is
  // not JSON gives an empty map.
  EXPECT_EQ(aliases(), (std::map<std::string, std::string>{{"old", "new"}}));
  writeAll(core::DataDir() + "/desk_aliases.json", "nope");
  EXPECT_TRUE(aliases().empty());
}

}  // namespace
}  // namespace tessary::spaces
