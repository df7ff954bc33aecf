// Team app folders and state files, and the value rules of team apps:
// intOf, served, iconOK, depotPathOK and the manifest's rules.
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "hub/teams/install.h"
#include "hub/teams/team_apps.h"
#include "hub/teams/teams.h"
#include "teams_fixture.h"
#include "file_size_limit.h"
#include "test_support.h"

namespace tessary::teams {
namespace {

namespace fs = std::filesystem;
using teams::testing::kTeam;
using tessary::testing::LogCapture;
using tessary::testing::modeOf;
using tessary::testing::TempDir;

TEST(TeamValues, IntOf) {
  // Fractions are cut toward zero, so -3.9 gives -3. Text, booleans, null and lists give 0 rather
  // than being converted. NaN and 1e300 both give the smallest int64, while a whole number too
  // large for int64, such as 2^64-1, gives the largest.
  struct Case {
    const char* name;
    json value;
    int64_t want;
  } cases[] = {
      {"double 3.9", 3.9, 3},
      {"double -3.9", -3.9, -3},
      {"integer", json::parse("7"), 7},
      {"integer text", json::parse("7.0"), 7},  // a double with no fraction
      {"string 7", "7", 0},
      {"true", true, 0},
      {"null", nullptr, 0},
      {"list", json::array({1}), 0},
      {"NaN", std::nan(""), std::numeric_limits<int64_t>::min()},
      {"1e300", 1e300, std::numeric_limits<int64_t>::min()},
      {"2^64-1", json::parse("18446744073709551615"), std::numeric_limits<int64_t>::max()},
      {"most negative", json::parse("-9223372036854775808"), std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(intOf(c.value), c.want);
  }
}

TEST(TeamValues, Served) {
  // The served version is the first approved one whose number equals "current"; 2.0 matches 2. If
  // the current version is pending or revoked, no older approved one takes its place. List entries
  // that are not objects are passed over.
  struct Case {
    const char* name;
    const char* entry;
    int want;  // the served record's "size", or -1 for none
  } cases[] = {
      {"current pending", R"({"current":2,"versions":[{"version":1,"state":"approved"},{"version":2,"state":"pending"}]})", -1},
      {"first of two approved", R"({"current":2,"versions":[{"version":2,"state":"approved","size":1},{"version":2,"state":"approved","size":2}]})", 1},
      {"current as a double", R"({"current":2.0,"versions":["x",{"version":2,"state":"approved","size":5}]})", 5},
      {"revoked", R"({"current":1,"versions":[{"version":1,"state":"revoked"}]})", -1},
      {"no current", R"({"current":null,"versions":[{"version":1,"state":"approved"}]})", -1},
      {"versions not a list", R"({"current":1,"versions":{"version":1,"state":"approved"}})", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json e = json::parse(c.entry);
    const json* v = served(&e);
    EXPECT_EQ(v ? (*v)["size"].get<int>() : -1, c.want);
  }
  EXPECT_EQ(served(nullptr), nullptr);
}

TEST(TeamValues, IconOK) {
  // At least one symbol is needed, so letters alone fail, é included. A blank, a quote, an angle
  // bracket, a control character or a byte that is not valid UTF-8 spoils an icon that would
  // otherwise pass.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"🗒", true},       {"🧩", true},          {"a", false},       {"🗒 ", false},
      {"", false},        {"é", false},          {"🗒<", false},     {"🗒\"", false},
      {"\x01🗒", false},  {"\xff🗒", false},     {"☃", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(iconOK(c.text), c.ok);
  }
  std::string sixteen, seventeen;
  // Each apple is a single code point of four bytes, so the edge lies between 16 and 17 code
  // points, or 64 and 68 bytes.
  for (int i = 0; i < 16; ++i) sixteen += "🍎";
  seventeen = sixteen + "🍎";
  EXPECT_TRUE(iconOK(sixteen));
  EXPECT_FALSE(iconOK(seventeen));
}

TEST(TeamValues, DepotPaths) {
  // The app's own data lives in its top-level data folder, so no shipped file may be that folder
  // or lie in it; "database.js" and "sub/data/x" are not affected. Empty, "." and ".." parts are
  // refused, and so are backslashes and tabs, but \x7f and bytes that are not UTF-8 pass. The
  // literal "a\x7f" "b" is split because the b would otherwise be read as part of the hex number.
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"index.html", true},         {"lib/util.py", true},        {std::string(200, 'a'), true},
      {std::string(201, 'a'), false}, {"", false},                {"/etc/passwd", false},
      {"a\\b", false},              {"a//b", false},              {"a/", false},
      {"./a", false},               {"a/../b", false},            {"..", false},
      {"data", false},              {"data/kv.json", false},      {"database.js", true},
      {"sub/data/x", true},         {"a\tb", false},              {"a\x7f" "b", true},
      {"\xff\xfe.js", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(depotPathOK(c.path), c.ok);
  }
}

// Starts from a manifest that passes for the app notes at version 3. The update replaces whole
// top-level keys and does not merge lists, so {"permissions":["net"]} also drops "kv".
json manifestWith(const char* changes) {
  json m = json::parse(R"({"app":"notes","version":3,"permissions":["kv"],"hosts":[],"python":"none",
                         "files":[{"path":"index.html","sha256":"","size":0}]})");
  m.update(json::parse(changes));
  return m;
}

TEST(TeamValues, ManifestRules) {
  json files1001 = json::array();
  for (int i = 0; i < 1001; ++i) files1001.push_back({{"path", "f" + std::to_string(i)}});
  json files1000 = files1001;
  // Drops the last of the 1001 entries, which gives one list on each side of the limit.
  files1000.erase(files1000.size() - 1);
  // The "net" permission and a list of hosts must come together, and each host is a lower-case
  // name without a port. Python is "none" or "shared", and "shared" also needs a P-256 key for the
  // host. An empty Python value is refused like "native", not read as "none".
  struct Case {
    const char* name;
    json manifest;
    const char* error;  // "" passes
  } cases[] = {
      {"good", manifestWith("{}"), ""},
      {"another app", manifestWith(R"({"app":"other"})"), "the signed manifest is for another app or version: not installed"},
      {"another version", manifestWith(R"({"version":4})"), "the signed manifest is for another app or version: not installed"},
      {"refused permission", manifestWith(R"({"permissions":["kv","camera"]})"),
       "the app asks for \"camera\", which team apps may not have: not installed"},
      {"net without hosts", manifestWith(R"({"permissions":["net"]})"),
       "the app's network permission and its hosts disagree: not installed"},
      {"hosts without net", manifestWith(R"({"hosts":["api.example.test"]})"),
       "the app's network permission and its hosts disagree: not installed"},
      {"upper-case host", manifestWith(R"({"permissions":["net"],"hosts":["Api.example.test"]})"),
       "the app declares a bad host \"Api.example.test\": not installed"},
      {"host with a port", manifestWith(R"({"permissions":["net"],"hosts":["api.example.test:8080"]})"),
       "the app declares a bad host \"api.example.test:8080\": not installed"},
      {"good host", manifestWith(R"({"permissions":["net"],"hosts":["api.example.test"]})"), ""},
      {"shared without a key", manifestWith(R"({"python":"shared","host":"0123456789abcdef01234567"})"),
       "the app's Python runs on the team's host, but its signed manifest names no host key: not installed"},
      {"shared with a bad key",
       manifestWith(R"({"python":"shared","host":"0123456789abcdef01234567","host_pub":{"kty":"RSA"}})"),
       "the team host's key in the manifest is not a P-256 key: not installed"},
      {"native Python", manifestWith(R"({"python":"native"})"),
       "team apps never run Python natively on a member's computer: not installed"},
      {"no Python shape", manifestWith(R"({"python":""})"),
       "team apps never run Python natively on a member's computer: not installed"},
      {"no files", manifestWith(R"({"files":[]})"), "the manifest lists no files, or too many"},
      {"1000 files", manifestWith("{}"), ""},
      {"1001 files", manifestWith("{}"), "the manifest lists no files, or too many"},
  };
  // These indexes point at the "1000 files" and "1001 files" rows, the fifteenth and sixteenth. A
  // row added above them shifts both numbers.
  cases[14].manifest["files"] = files1000;
  cases[15].manifest["files"] = files1001;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = checkManifest(c.manifest, "notes", 3);
    EXPECT_EQ(r ? "" : r.error().message, c.error);
  }
}

TEST(TeamValues, PublisherNames) {
  HeldCatalog c;
  c.members = json::parse(R"([{"id":"aaaa0000bbbb1111cccc2222","name":"Olga","device":"Olga's laptop"},
                              {"id":"dddd","name":"Dan","device":""}])");
  // One id is listed twice, first with a role that is neither owner nor co-owner, and the search
  // has to go on to the second entry.
  c.roster = json::parse(R"([{"id":"eeee0000ffff1111aaaa4567","role":"kitchen"},
                             {"id":"eeee0000ffff1111aaaa4567","role":"coowner"},
                             {"id":"0123456789abcdef0123beef","role":"owner"},
                             {"id":"abcd","role":"coowner"}])");
  TeamDevice me;
  me.Member = "9999000099990000999900aa";
  // The computer's own id comes first, then the members, then the roster, and last a wording that
  // fits an owner or co-owner. Where only a role is known, the last four characters of the id are
  // added: eeee0000ffff1111aaaa4567 shows as …4567. The id "abcd" is only four long and is left
  // out.
  struct Case {
    const char* device;
    std::string want;
  } cases[] = {
      {"9999000099990000999900aa", "You (this computer)"},
      {"aaaa0000bbbb1111cccc2222", "Olga · Olga's laptop"},
      {"dddd", "Dan"},
      {"eeee0000ffff1111aaaa4567", "A co-owner (device …4567)"},
      {"0123456789abcdef0123beef", "The team's Owner (device …beef)"},
      {"abcd", "A co-owner"},
      {"112233445566778899001122", "The team's owner or a co-owner (device …1122)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.device);
    json p = {{"device", k.device}};
    EXPECT_EQ(Teams::publisherName(c, me, &p), k.want);
  }
  // With no publisher record there is no id to shorten, so the general wording stands alone.
  EXPECT_EQ(Teams::publisherName(c, me, nullptr), "The team's owner or a co-owner");
}

class TeamFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask is fixed so that the modes checked below do not depend on the shell that runs the
    // tests. It belongs to the whole process, so TearDown puts the old one back.
    old_ = ::umask(022);
    LogCapture::get().take();
  }
  void TearDown() override { ::umask(old_); }
  // Sets only what the tests need and leaves the other fields at their defaults, which the compact
  // state test spells out.
  TeamAppState stateOf(const std::string& app) {
    TeamAppState s;
    s.business = kTeam;
    s.id = app;
    s.version = 1;
    s.name = app;
    s.files = {"index.html"};
    return s;
  }
  TempDir dir;
  mode_t old_ = 0;
};

TEST_F(TeamFolders, StateIsCompactPrivateAndCarriesAnEmptyHostKey) {
  ASSERT_TRUE(writeTeamState(dir.path(), stateOf("notes")).has_value());
  std::string path = teamStatePath(dir.path(), kTeam, "notes");
  // Under umask 022 an ordinary new file would be 0644, so 0600 shows that the state's mode is set
  // on purpose. Its folder keeps the usual 0755.
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(modeOf(fs::path(path).parent_path().string()), 0755);
  // Pins the exact bytes, key order included. An app without a host key still writes "host_pub"
  // with four empty values instead of leaving it out.
  EXPECT_EQ(tessary::testing::readAll(path),
            R"({"business":"0123456789abcdef01234567","id":"notes","version":1,"name":"notes","icon":"🧩",)"
            R"("entry":"index.html","permissions":[],"hosts":[],"python":"none",)"
            R"("host_pub":{"kty":"","crv":"","x":"","y":""},"publisher":{"member":"","device":""},)"
            R"("time":0,"files":["index.html"],"installed":0})");
  auto back = readTeamState(dir.path(), kTeam, "notes");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(encodeTeamState(*back), encodeTeamState(stateOf("notes")));
}

TEST_F(TeamFolders, AFullDiskLeavesTheStateAsItWas) {
  ASSERT_TRUE(writeTeamState(dir.path(), stateOf("notes")).has_value());
  std::string path = teamStatePath(dir.path(), kTeam, "notes");
  const std::string before = tessary::testing::readAll(path);
  TeamAppState next = stateOf("notes");
  next.version = 2;
  {
    // The limit is half the size of the old file, so the new state cannot be written whole. The
    // block ends the limit before the file is read again. Writing straight over the old state
    // would have left it cut short.
    tessary::testing::FileSizeLimit full(before.size() / 2);
    EXPECT_FALSE(writeTeamState(dir.path(), next).has_value());
  }
  EXPECT_EQ(tessary::testing::readAll(path), before);
  EXPECT_EQ(modeOf(path), 0600);
}

TEST_F(TeamFolders, ListingSkipsWhatDoesNotRead) {
  // Written as b and then a, so the expected order shows that the listing sorts them.
  ASSERT_TRUE(writeTeamState(dir.path(), stateOf("b")).has_value());
  ASSERT_TRUE(writeTeamState(dir.path(), stateOf("a")).has_value());
  std::string folder = dir.path() + "/team-apps/" + kTeam + "/.state";
  // Three ways not to count: another file ending, a name with no id before .json, and JSON that
  // breaks off.
  tessary::testing::writeAll(folder + "/notes.txt", "{}");
  tessary::testing::writeAll(folder + "/.json", "{}");
  tessary::testing::writeAll(folder + "/broken.json", "{\"id\":");
  // A file whose id is not its name.
  TeamAppState other = stateOf("c");
  tessary::testing::writeAll(folder + "/d.json", encodeTeamState(other));
  // A state under a folder that is no team id.
  TeamAppState elsewhere = stateOf("e");
  // The state agrees with its folder here, so it is the malformed team id alone that keeps it from
  // being listed.
  elsewhere.business = "not-a-team";
  fs::create_directories(dir.path() + "/team-apps/not-a-team/.state");
  tessary::testing::writeAll(dir.path() + "/team-apps/not-a-team/.state/e.json", encodeTeamState(elsewhere));

  std::vector<std::string> ids;
  for (const auto& s : installedTeamApps(dir.path(), kTeam)) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(installedTeamApps(dir.path(), "not-a-team").empty());
}

TEST_F(TeamFolders, RemovalTakesTheDataAndTheTeamTakesEverything) {
  // The second app is there to show that removing the first leaves its neighbour's data in place.
  for (const char* app : {"notes", "todo"}) {
    ASSERT_TRUE(writeTeamState(dir.path(), stateOf(app)).has_value());
    fs::create_directories(teamAppDir(dir.path(), kTeam, app) + "/data");
    tessary::testing::writeAll(teamAppDir(dir.path(), kTeam, app) + "/data/kv.json", "{}");
  }
  // The .new folder beside an app has to go with it, or a part of the app would be left after the
  // removal.
  fs::create_directories(teamAppDir(dir.path(), kTeam, "notes") + ".new");
  ASSERT_TRUE(removeTeamApp(dir.path(), kTeam, "notes").has_value());
  EXPECT_FALSE(fs::exists(teamAppDir(dir.path(), kTeam, "notes")));
  EXPECT_FALSE(fs::exists(teamAppDir(dir.path(), kTeam, "notes") + ".new"));
  EXPECT_FALSE(readTeamState(dir.path(), kTeam, "notes"));
  EXPECT_TRUE(testing::logHas("teams: removed the team app notes of " + kTeam));
  // A second removal succeeds and logs again.
  ASSERT_TRUE(removeTeamApp(dir.path(), kTeam, "notes").has_value());
  EXPECT_TRUE(testing::logHas("teams: removed the team app notes"));
  // An id that would lead out of the team's folder is refused with an error, unlike an app that is
  // merely gone, whose removal succeeds.
  auto bad = removeTeamApp(dir.path(), kTeam, "../x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "no such team app");

  // This call returns nothing to check, so the test looks at the disk: with a team id that climbs
  // out of the folder, the remaining app still has its data.
  removeTeamApps(dir.path(), "../" + kTeam);
  EXPECT_TRUE(fs::exists(teamAppDir(dir.path(), kTeam, "todo") + "/data/kv.json"));
  removeTeamApps(dir.path(), kTeam);
  // The whole team folder goes, and with it the .state files and the app that was not removed by
  // itself.
  EXPECT_FALSE(fs::exists(dir.path() + "/team-apps/" + kTeam));
}

}  // namespace
}  // namespace tessary::teams
