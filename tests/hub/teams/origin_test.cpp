// Team app origins on a real desk server: routes, the strict headers, the
// page record before the bridge client, data/ never served, the turned-off
// page and the same-team app list.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "hub/apphost/app_host_fixture.h"
#include "hub/apphost/serving.h"
#include "hub/core/dirs.h"
#include "hub/teams/origin.h"
#include "hub/teams/team_apps.h"
#include "teams_fixture.h"
#include "test_support.h"

namespace tessary::teams {
namespace {

namespace fs = std::filesystem;
using apphost::testing::AppHostServer;
using teams::testing::kTeam;

// A second team with an app of the same name, notes, so that a mix-up between teams shows as the
// wrong app being served or listed.
const std::string kOther = "76543210fedcba9876543210";

class TeamOrigin : public AppHostServer {
 protected:
  void SetUp() override {
    // The base comes first, since the data folder asked for below belongs to the server it sets
    // up.
    AppHostServer::SetUp();
    apphost::ServingNeighbours sn;
    sn.serveTeamHost = serveTeamHost;
    apphost::setServingNeighbours(sn);
    data = core::DataDir();
    // Clears team apps left in the data folder, so the app list holds nothing but the ones
    // installed here.
    fs::remove_all(teamAppsRoot(data));
    install(kTeam, "notes", {{"index.html", "<!doctype html><html><head><title>N</title></head><body>n</body></html>"},
                             {"app.js", "let a = 1;\n"},
                             {"sub/index.html", "<p>sub</p>"},
                             {"data/kv.json", "{\"secret\":1}"}},
            [](TeamAppState& s) { s.hosts = {"api.example.test", "Bad.Host"}; s.permissions = {"kv", "net"}; });
    // The relative target is resolved from the app's own folder, so d leads to notes/data. The
    // link can be made only after install has created that folder, and it gives the routes a path
    // to the data without the word data in it.
    fs::create_directory_symlink("data", teamAppDir(data, kTeam, "notes") + "/d");
    install(kTeam, "todo", {{"index.html", "todo"}});
    install(kTeam, "shut", {{"index.html", "shut"}}, [](TeamAppState& s) { s.disabled = "Your team paused this app"; });
    install(kOther, "notes", {{"index.html", "other"}});
  }
  void TearDown() override {
    // Removed while the server's folder still exists, before the base tears it down.
    fs::remove_all(teamAppsRoot(data));
    AppHostServer::TearDown();
  }
  // Puts the files on disk and then writes the matching state record. The change callback lets a
  // caller set hosts, permissions or a pause.
  void install(const std::string& team, const std::string& app, const std::map<std::string, std::string>& files,
               const std::function<void(TeamAppState&)>& change = {}) {
    TeamAppState s;
    s.business = team;
    s.id = app;
    s.version = 1;
    s.name = app;
    for (const auto& [path, bytes] : files) {
      std::string place = teamAppDir(data, team, app) + "/" + path;
      fs::create_directories(fs::path(place).parent_path());
      tessary::testing::writeAll(place, bytes);
      // Files under data/ are put on disk but left out of the record's file list, as they are the
      // app's stored data and not part of the app.
      if (!path.starts_with("data/")) s.files.push_back(path);
    }
    // Runs after the defaults are filled in and before the record is written, so a caller can
    // override any of them.
    if (change) change(s);
    ASSERT_TRUE(writeTeamState(data, s).has_value());
  }
  // Each app has its own host, made from the team and app key under .localhost. Requests choose
  // their app by this name and not by a separate port.
  std::string host(const std::string& app, const std::string& team = kTeam) {
    return at(teamAppKey(team, app) + ".localhost");
  }
  std::string data;
};

// One table for every kind of route at an app's host. An app may reach its own files and bridge; a
// page request for another app of the same team is redirected to that app's host, and apps of
// other teams or the computer's own look absent.
TEST_F(TeamOrigin, Routes) {
  const std::string notes = teamAppKey(kTeam, "notes");
  const std::string todo = teamAppKey(kTeam, "todo");
  // The two 404 texts matter: "not found" is the answer for a refused path, "no such file" for an
  // allowed path with nothing there. The data rows expect the first, so a blocked path cannot pass
  // as a merely missing file. In the row encoded twice, %252F turns into %2F after one decoding
  // and into a slash after the second.
  struct Case {
    const char* name;
    std::string method, path, host;
    int status;
    std::string body;      // the answer's body, or its start for pages ("" skips)
    std::string location;  // for redirects
  } cases[] = {
      {"root", "GET", "/", host("notes"), 302, "", "/app/" + notes + "/"},
      {"no final slash", "GET", "/app/" + notes, host("notes"), 302, "", "/app/" + notes + "/"},
      {"a file", "GET", "/app/" + notes + "/app.js", host("notes"), 200, "let a = 1;\n", ""},
      {"a folder's index", "GET", "/app/" + notes + "/sub/", host("notes"), 200, "", ""},
      {"data", "GET", "/app/" + notes + "/data/kv.json", host("notes"), 404, "not found\n", ""},
      {"data encoded twice", "GET", "/app/" + notes + "/data%252Fkv.json", host("notes"), 404, "not found\n", ""},
      {"data folder", "GET", "/app/" + notes + "/data", host("notes"), 404, "not found\n", ""},
      {"data after a doubled slash", "GET", "/app/" + notes + "//data/kv.json", host("notes"), 404, "not found\n", ""},
      {"data with a backslash", "GET", "/app/" + notes + "/data%5ckv.json", host("notes"), 404, "not found\n", ""},
      {"data after a dot", "GET", "/app/" + notes + "/./data/kv.json", host("notes"), 404, "not found\n", ""},
      {"data after an encoded climb", "GET", "/app/" + notes + "/x/%2e%2e/data/kv.json", host("notes"), 404,
       "not found\n", ""},
      {"data through a link", "GET", "/app/" + notes + "/d/kv.json", host("notes"), 404, "not found\n", ""},
      {"a missing file", "GET", "/app/" + notes + "/nope.js", host("notes"), 404, "no such file\n", ""},
      {"same team's app", "GET", "/app/" + todo + "/x?y=1", host("notes"), 302, "",
       "http://" + host("todo") + "/app/" + todo + "/x?y=1"},
      {"same team's app, POST", "POST", "/app/" + todo + "/x", host("notes"), 404, "not found\n", ""},
      {"another team's app", "GET", "/app/" + teamAppKey(kOther, "notes") + "/", host("notes"), 404, "not found\n", ""},
      {"an own app", "GET", "/app/clock/", host("notes"), 404, "not found\n", ""},
      {"paused", "GET", "/app/" + teamAppKey(kTeam, "shut") + "/", host("shut"), 403, "", ""},
      {"not installed", "GET", "/", host("gone"), 403, "", ""},
      {"not installed, POST", "POST", "/bridge/x/y", host("gone"), 404,
       R"({"ok":false,"error":"this team app is not installed on this computer"})", ""},
      {"bridge client when not installed", "GET", "/ostrel-shim.js", host("gone"), 200, "", ""},
      {"team Python module", "GET", "/team-py/ostrel.py", host("notes"), 200, "", ""},
      {"own bridge", "POST", "/bridge/" + notes + "/getItem", host("notes"), 404,
       R"({"ok":false,"error":"unknown bridge method getItem"})", ""},
      {"another's bridge", "POST", "/bridge/" + todo + "/getItem", host("notes"), 403,
       "refused: an app may only use its own bridge\n", ""},
      {"a bad bridge route", "POST", "/bridge/" + notes + "/get_item", host("notes"), 404, "unknown bridge route\n", ""},
      {"paused bridge", "POST", "/bridge/" + teamAppKey(kTeam, "shut") + "/getItem", host("shut"), 403,
       R"({"ok":false,"error":"this team app is turned off: Your team paused this app"})", ""},
      {"POST app list", "POST", "/api/plugins", host("notes"), 404, "not found\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = send(c.method, c.path, c.host, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(a.status, c.status);
    // Rows with an empty body check the status only; the paused and not-installed pages are looked
    // at after the loop.
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(a.header("location"), c.location);
    }
    // Outside the conditions on purpose: redirects, refusals and bridge answers must carry these
    // headers as well as pages.
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(a.header("referrer-policy"), "no-referrer");
  }
  // The reason stored in the state record must reach the person who opens the paused app, not just
  // the fact that it is off.
  auto paused = send("GET", "/app/" + teamAppKey(kTeam, "shut") + "/", host("shut"));
  EXPECT_NE(paused.body.find("<title>Turned off</title>"), std::string::npos);
  EXPECT_NE(paused.body.find("<p id=\"reason\">Your team paused this app</p>"), std::string::npos);
  auto gone = send("GET", "/", host("gone"));
  EXPECT_NE(gone.body.find("It is not installed on this computer."), std::string::npos);
}

// The page is changed on its way out: the record and the client script are put into the head, and
// the policy is built from the app's declared hosts.
TEST_F(TeamOrigin, PagesCarryTheRecordBeforeTheClientUnderAStrictPolicy) {
  const std::string notes = teamAppKey(kTeam, "notes");
  auto a = send("GET", "/app/" + notes + "/", host("notes"));
  ASSERT_EQ(a.status, 200);
  std::string p = std::to_string(port);
  // The whole policy is compared, so an extra source fails the test. Bad.Host is declared too but
  // does not appear here, while the record below lists both hosts.
  EXPECT_EQ(a.header("content-security-policy"),
            "default-src 'self' 'unsafe-inline' 'unsafe-eval' 'wasm-unsafe-eval' data: blob: https://api.example.test; "
            "base-uri 'self'; form-action 'self'; frame-ancestors 'self' http://127.0.0.1:" + p + " http://localhost:" +
                p + apphost::kWindowPageOrigins);
  EXPECT_EQ(a.header("cache-control"), "no-store");
  // The script is matched as exact text, so key order and spacing count. The app has no Python,
  // which gives "py" null and "python" "none".
  size_t record = a.body.find(
      "<script>window.OSTREL_TEAM={\"app\":\"notes\",\"business\":\"" + kTeam +
      "\",\"hosts\":[\"api.example.test\",\"Bad.Host\"],\"py\":null,\"pyodide\":\"/pyodide/v0.28.3/full/\","
      "\"python\":\"none\",\"shared\":false}</script>");
  size_t client = a.body.find("/ostrel-shim.js");
  ASSERT_NE(record, std::string::npos) << a.body;
  ASSERT_NE(client, std::string::npos);
  // The client runs after the record in the page, so OSTREL_TEAM is already set when it starts.
  EXPECT_LT(record, client);
  // "<head>" is six characters long, so the record must begin directly after the tag, ahead of
  // everything the app put there.
  EXPECT_EQ(a.body.find("<head>") + 6, record);
  // Not installed: no hosts in the policy.
  auto gone = send("GET", "/", host("gone"));
  EXPECT_EQ(gone.header("content-security-policy").find("https://"), std::string::npos);
}

// Of the four installed apps only two may appear: shut is paused and the second notes belongs to
// another team. The answer depends on the host that asks.
TEST_F(TeamOrigin, AppListHoldsTheTeamsAppsThatAreOn) {
  auto a = send("GET", "/api/plugins", host("notes"));
  ASSERT_EQ(a.status, 200);
  json v = json::parse(a.body);
  EXPECT_EQ(v["team"], true);
  std::vector<std::string> ids;
  for (const auto& p : v["plugins"]) {
    ids.push_back(p["id"]);
    EXPECT_EQ(p["source"], "team");
  }
  // The comparison is exact, so the order of the list counts as well as its members.
  EXPECT_EQ(ids, (std::vector<std::string>{teamAppKey(kTeam, "notes"), teamAppKey(kTeam, "todo")}));
}

// Builds records in memory and needs no server. Of the three files only the two ending in .py are
// listed, in the order they have in the state.
TEST(TeamRecord, SandboxedPythonListsItsFilesInOrder) {
  TeamAppState s;
  s.id = "calc";
  s.business = kTeam;
  s.python = "sandboxed";
  s.files = {"index.html", "lib/util.py", "main.py"};
  EXPECT_NE(teamRecordScript(s).find("\"py\":[\"lib/util.py\",\"main.py\"]"), std::string::npos);
  // With no Python file left the list is null and not an empty array, even though python is still
  // sandboxed.
  s.files = {"index.html"};
  EXPECT_NE(teamRecordScript(s).find("\"py\":null"), std::string::npos);
  s.python = "shared";
  // An HTML parser ends a script at the first closing tag, even inside a string, so a host holding
  // one would cut the record short.
  s.hosts = {"a</script>.test"};
  std::string shared = teamRecordScript(s);
  EXPECT_NE(shared.find("\"shared\":true"), std::string::npos);
  // The search includes .test because the record's own closing tag is expected in the text; only
  // the one from the host name must be gone.
  EXPECT_EQ(shared.find("</script>.test"), std::string::npos);
}

}  // namespace
}  // namespace tessary::teams
