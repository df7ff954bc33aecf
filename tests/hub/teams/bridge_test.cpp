// The team-app bridge on a real desk server: what a team app may do with
// its key-value data, its files and the look, what it is refused (403 with
// team_app) or never offered (404), the body limit, and the log line.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "hub/apphost/app_host_fixture.h"
#include "hub/apphost/serving.h"
#include "hub/core/dirs.h"
#include "hub/core/hub.h"
#include "hub/teams/origin.h"
#include "hub/teams/team_apps.h"
#include "running_service.h"
#include "teams_fixture.h"
#include "test_support.h"

namespace tessary::teams {
namespace {

namespace fs = std::filesystem;
using apphost::testing::AppHostServer;
using teams::testing::kTeam;
using tessary::testing::LogCapture;

// Drives the team-app bridge over HTTP and compares each answer's status and body exactly. Before
// a test the fixture installs two apps of one team: "notes", which may use kv and files and has
// Python "none", and "calc", with no permissions and Python "shared". teamCall sends one bridge
// request as the app's own page would, and run plays a table of such calls in order. Tests then
// look at the app's folder on disk, because a right answer alone does not show that a refused
// write left the files as they were.
class TeamBridgeCalls : public AppHostServer {
 protected:
  void SetUp() override {
    AppHostServer::SetUp();
    apphost::ServingNeighbours sn;
    // The app host reaches the team code through this table, so the handler is set before a test
    // sends its first bridge call.
    sn.serveTeamHost = serveTeamHost;
    apphost::setServingNeighbours(sn);
    data = core::DataDir();
    // Tests may share one data folder. Clearing it first keeps the lists of apps, files and keys
    // down to what this test installs.
    fs::remove_all(teamAppsRoot(data));
    install("notes", {"kv", "files"}, "none");
    install("calc", {}, "shared");
    LogCapture::get().take();
  }
  void TearDown() override {
    fs::remove_all(teamAppsRoot(data));
    AppHostServer::TearDown();
  }
  // Lays the files down before the state that lists them. The paths in s.files are what the bridge
  // later treats as signed: index.html, app.js and data/seed.txt. The ASSERT at the end leaves
  // only this helper when it fails, so the calling test still goes on.
  void install(const std::string& app, std::vector<std::string> permissions, const std::string& python) {
    TeamAppState s;
    s.business = kTeam;
    s.id = app;
    s.version = 1;
    s.name = app;
    s.permissions = std::move(permissions);
    s.python = python;
    for (const auto& [path, bytes] : std::map<std::string, std::string>{
             {"index.html", "<p>n</p>"}, {"app.js", "1;"}, {"data/seed.txt", "seed"}}) {
      std::string place = teamAppDir(data, kTeam, app) + "/" + path;
      fs::create_directories(fs::path(place).parent_path());
      tessary::testing::writeAll(place, bytes);
      s.files.push_back(path);
    }
    ASSERT_TRUE(writeTeamState(data, s).has_value());
  }
  std::string dir(const std::string& app = "notes") const { return teamAppDir(data, kTeam, app); }
  // The app's key appears in the path, in the host name and in the Origin, and all three must name
  // the same app for the call to pass as one from its own page. To call as another app, pass its
  // id rather than changing one of the three.
  base::HttpResponse teamCall(const std::string& op, const std::string& body, const std::string& app = "notes") {
    std::string id = teamAppKey(kTeam, app);
    return send("POST", "/bridge/" + id + "/" + op, at(id + ".localhost"), body,
                {{"Origin", origin(id)}, {"Sec-Fetch-Site", "same-origin"}});
  }
  // The answer is the whole body as text, so the order of its JSON keys counts as well as their
  // values.
  struct Case {
    const char* name;
    std::string op;
    base::json body;
    int status;
    std::string answer;
  };
  // Rows run in order against the same server and folder, so a row may depend on what an earlier
  // one stored. A failing row does not stop the rest, and the trace names it. The two headers are
  // checked for refusals and unknown methods too, not just for successes.
  void run(const std::vector<Case>& cases, const std::string& app = "notes") {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto a = teamCall(c.op, base::toJSON(c.body), app);
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.body, c.answer);
      EXPECT_EQ(a.header("content-type"), "application/json; charset=utf-8");
      EXPECT_EQ(a.header("cache-control"), "no-store");
    }
  }
  std::string data;
};

// Two refusals with different reasons. A row that expects one of them also pins which rule
// answered: index.html is both signed and code-like outside data/, and it gets the signed text.
const std::string kCodeLike =
    R"({"ok":false,"error":"a team app may write code-like files only under data/","team_app":true})";
const std::string kSigned = R"({"ok":false,"error":"a team app may not change its own signed files","team_app":true})";

// The rows tell one story: a key that was never set reads as null with ok true, and setting null
// removes a key from the list. The numeric key 1000000 becomes the text "1e+06", so reading it
// back takes that spelling and not "1000000".
TEST_F(TeamBridgeCalls, KeyValueDataIsTheAppsOwnAndOutlivesTheServer) {
  run({
      {"never set", "kvGet", {{"key", "a"}}, 200, R"({"ok":true,"value":null})"},
      {"set", "kvSet", {{"key", "a"}, {"value", "1"}}, 200, R"({"ok":true,"value":null})"},
      {"set another", "kvSet", {{"key", "b"}, {"value", {{"n", 2}}}}, 200, R"({"ok":true,"value":null})"},
      {"read back", "kvGet", {{"key", "a"}}, 200, R"({"ok":true,"value":"1"})"},
      {"keys sorted", "kvKeys", base::json::object(), 200, R"({"ok":true,"value":["a","b"]})"},
      {"null removes", "kvSet", {{"key", "b"}, {"value", nullptr}}, 200, R"({"ok":true,"value":null})"},
      {"gone from the keys", "kvKeys", base::json::object(), 200, R"({"ok":true,"value":["a"]})"},
      {"a number key is its text", "kvSet", {{"key", 1000000}, {"value", "m"}}, 200, R"({"ok":true,"value":null})"},
      {"read as text", "kvGet", {{"key", "1e+06"}}, 200, R"({"ok":true,"value":"m"})"},
  });
  // The removed key "b" has left no trace, and the keys are in byte order, which puts the digit of
  // "1e+06" before "a".
  EXPECT_EQ(tessary::testing::readAll(dir() + "/data/kv.json"), R"({"1e+06":"m","a":"1"})");

  // Another server on the same data folder, as after a restart.
  stop.request_stop();
  // The old thread uses the fixture's server and desk, so it must end before they are replaced.
  serving.join();
  // A stop source that has been asked to stop stays that way. With the old one the new server
  // would be told to stop at once.
  stop = std::stop_source();
  desk = apphost::Desk::NewDesk(cfg);
  auto s = apphost::ListenDesk(cfg);
  ASSERT_TRUE(s.has_value());
  server = std::move(*s);
  // The new listener may have been given another port, and later calls must reach this one.
  port = server->ports()[0];
  // The thread reads stop, server and desk through this, so none of them may be replaced again
  // before it is joined.
  serving = std::thread([this] { (void)apphost::ServeDesk(stop.get_token(), *server, desk); });
  run({{"after a restart", "kvGet", {{"key", "a"}}, 200, R"({"ok":true,"value":"1"})"}});
}

// The app's folder moved away (its new version laid in, its removal) while
// its page saves: the write fails, and no folder is made around it.
TEST_F(TeamBridgeCalls, AWriteAfterTheAppsFolderMovedAwayMakesNoFolder) {
  const std::string away = dir() + "-away";
  ASSERT_EQ(::rename(dir().c_str(), away.c_str()), 0);
  for (const char* op : {"kvSet", "writeFile"}) {
    SCOPED_TRACE(op);
    // One body serves both methods: kvSet finds its key and value in it, writeFile its path and
    // content. The path has a folder that does not exist yet, so a write that made missing parents
    // would bring the app's folder back.
    auto a = teamCall(op, base::toJSON(base::json{
                              {"path", "data/new/x.txt"}, {"content", "x"}, {"key", "k"}, {"value", "v"}}));
    EXPECT_NE(a.body.find(R"("ok":false)"), std::string::npos) << a.body;
    EXPECT_FALSE(fs::exists(dir()));
  }
}

// Three rules meet here. Code-like files may be written only under data/, whatever the case of
// their ending; signed files may not be written anywhere, data/ included; and a path may not leave
// the folder. The first two answer 403, the last 200 with ok false. The signed check works on the
// resolved path: sub\..\index.html comes down to index.html. The list of files at the end leaves
// out what lies under data/, though seed.txt and page.html are there.
TEST_F(TeamBridgeCalls, WritesOnlyWhereTheRulesAllow) {
  run({
      {"a page outside data/", "writeFile", {{"path", "page.html"}, {"content", "<p>"}}, 403, kCodeLike},
      {"styles in capitals", "writeFile", {{"path", "styles/x.CSS"}, {"content", "a{}"}}, 403, kCodeLike},
      {"a new json", "writeFile", {{"path", "conf.json"}, {"content", "{}"}}, 403, kCodeLike},
      {"a page under data/", "writeFile", {{"path", "data/page.html"}, {"content", "<p>mine</p>"}}, 200,
       R"({"ok":true,"value":null})"},
      {"a text file", "writeFile", {{"path", "notes.txt"}, {"content", "hello"}}, 200, R"({"ok":true,"value":null})"},
      {"a signed page", "writeFile", {{"path", "index.html"}, {"content", "x"}}, 403, kSigned},
      {"a signed file under data/", "writeFile", {{"path", "data/seed.txt"}, {"content", "x"}}, 403, kSigned},
      {"a back slash names the signed file", "writeFile", {{"path", "sub\\..\\index.html"}, {"content", "x"}}, 403,
       kSigned},
      {"out of the folder", "writeFile", {{"path", "../x"}, {"content", "x"}}, 200,
       R"({"ok":false,"error":"path escapes the repository: ../x"})"},
      {"its own stored data", "readFile", {{"path", "data/seed.txt"}}, 200, R"({"ok":true,"value":"seed"})"},
      {"what it wrote", "readFile", {{"path", "notes.txt"}}, 200, R"({"ok":true,"value":"hello"})"},
      {"a missing file", "readFile", {{"path", "nope.txt"}}, 200, R"({"ok":false,"error":"no such file"})"},
      {"reading out of the folder", "readFile", {{"path", "../../x"}}, 200,
       R"({"ok":false,"error":"path escapes the repository: ../../x"})"},
      {"the files", "listFiles", base::json::object(), 200,
       R"({"ok":true,"value":["app.js","index.html","notes.txt"]})"},
  });
  EXPECT_EQ(tessary::testing::readAll(dir() + "/data/page.html"), "<p>mine</p>");
  EXPECT_EQ(tessary::testing::readAll(dir() + "/index.html"), "<p>n</p>");
  EXPECT_FALSE(fs::exists(dir() + "/page.html"));
  // This is where "../x" would have landed, beside the app's folder.
  EXPECT_FALSE(fs::exists(fs::path(dir()).parent_path() / "x"));
  EXPECT_EQ(apphost::testing::fileMode(dir() + "/notes.txt"), 0644);

  // data/ as a link to the app's own folder: the write would reach the signed page.
  fs::remove_all(dir() + "/data");
  // A relative target is read from the folder that holds the link, so "." makes data/ the app's
  // folder itself. Then data/new.js is really new.js, a code-like file outside data/, and is
  // refused although its spelling alone would be allowed.
  fs::create_directory_symlink(".", dir() + "/data");
  run({{"through a link", "writeFile", {{"path", "data/index.html"}, {"content", "x"}}, 403, kSigned},
       {"a code-like file through a link", "writeFile", {{"path", "data/new.js"}, {"content", "x"}}, 403, kCodeLike}});
  EXPECT_EQ(tessary::testing::readAll(dir() + "/index.html"), "<p>n</p>");
  EXPECT_FALSE(fs::exists(dir() + "/new.js"));
}

// Three kinds of answer are kept apart. Methods that exist but are closed to team apps give 403
// with a reason, methods this bridge does not have give 404, and rpcStatus answers 200 even for an
// app without a backend, so a page can ask before it calls. The http, ai and rpc rows depend on
// "notes" having neither the net nor the ai permission and Python "none".
TEST_F(TeamBridgeCalls, RefusesWhatReachesThisComputerAndOffersNoOtherOps) {
  const std::string agent =
      R"({"ok":false,"error":"team apps cannot use this computer's agent or its workspaces","team_app":true})";
  run({
      {"py", "py", {{"function", "add"}}, 403,
       R"({"ok":false,"error":"a team app's Python never runs on this computer's Python: it runs in the app's )"
       R"(own page (Pyodide) or on the team's host","team_app":true})"},
      {"run", "run", base::json::object(), 403, agent},
      {"runs", "runs", base::json::object(), 403, agent},
      {"agent", "agent", base::json::object(), 403, agent},
      {"recipes", "recipes", base::json::object(), 403, agent},
      {"workspace", "workspace", base::json::object(), 403, agent},
      {"hub", "hub", base::json::object(), 403,
       R"({"ok":false,"error":"team apps cannot use this computer's hub actions","team_app":true})"},
      {"hubActions", "hubActions", base::json::object(), 403,
       R"({"ok":false,"error":"team apps cannot use this computer's hub actions","team_app":true})"},
      {"appsRead", "appsRead", {{"id", "clock"}}, 403,
       R"({"ok":false,"error":"team apps cannot read other apps' data","team_app":true})"},
      {"http without net", "http", {{"url", "https://api.example.test/x"}}, 403,
       R"({"ok":false,"error":"this team app's signed manifest does not include the \"net\" permission","team_app":true})"},
      {"ai without ai", "ai", {{"prompt", "hi"}}, 403,
       R"({"ok":false,"error":"this team app's signed manifest does not include the \"ai\" permission","team_app":true})"},
      {"rpc without a backend", "rpc", {{"function", "f"}}, 403,
       R"({"ok":false,"error":"this team app has no backend on the team's host","team_app":true})"},
      {"rpcStatus", "rpcStatus", base::json::object(), 200, R"({"ok":true,"value":{"shared":false}})"},
      {"remind", "remind", base::json::object(), 404, R"({"ok":false,"error":"unknown bridge method remind"})"},
      {"the own bridge's can", "can", base::json::object(), 404, R"({"ok":false,"error":"unknown bridge method can"})"},
      {"tv", "tv", base::json::object(), 404, R"({"ok":false,"error":"unknown bridge method tv"})"},
      {"legacyStorage", "legacyStorage", base::json::object(), 200,
       R"({"ok":true,"value":{"ready":true,"items":{}}})"},
      {"probe", "probe", base::json::object(), 200, R"({"ok":true,"value":null})"},
  });
  // Refused before any argument is read, whatever the body holds.
  auto a = teamCall("py", R"({"function":{"deep":[1,2,3]},"args":"x"})");
  EXPECT_EQ(a.status, 403);

  // A shared app whose state names no host device: nothing is sent.
  run({{"rpc", "rpc", {{"function", "f"}, {"args", {1}}}, 200,
        R"({"ok":false,"error":"this team app has no shared backend","host_offline":false})"},
       {"rpcStatus", "rpcStatus", base::json::object(), 200,
        R"({"ok":true,"value":{"shared":true,"online":false,"known":false}})"}},
      "calc");
}

// A team app's ask goes to the agent chosen since the desk was made.
TEST_F(TeamBridgeCalls, AnAskIsGivenTheAgentAsSavedNow) {
  install("asker", {"ai"}, "none");
  tessary::testing::RunningService service(R"({"desk_port":0,"library_port":0,"relay":"","tls":false})");
  ASSERT_EQ(service.error(), "");
  ASSERT_EQ(service.set({{"agent", "codex"}}), tessary::testing::RunningService::saved());
  std::string agent;
  core::hubRoutes().oneShot = [&agent](const std::string&, const std::string&, const std::string&,
                                       const base::json&, const core::Config& cfg) {
    agent = cfg.Agent;
    return base::json{{"ok", true}, {"text", "hi"}};
  };
  auto a = teamCall("ai", base::toJSON(base::json{{"prompt", "hi"}}), "asker");
  // Cleared before the checks, so the hook is gone whether or not they pass.
  core::hubRoutes().oneShot = nullptr;
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(agent, "codex");
}

TEST_F(TeamBridgeCalls, BodiesLogLookAndTheTeamsApps) {
  // Blanks between two braces are valid JSON, an empty object, so only the size can be the reason
  // for the refusal.
  std::string big(31'000'000, ' ');
  big.front() = '{';
  big.back() = '}';
  auto tooBig = teamCall("kvGet", big);
  EXPECT_EQ(tooBig.status, 400);
  EXPECT_EQ(tooBig.body, R"({"ok":false,"error":"request too large"})");
  // The body must be a JSON object: an array and a cut-off object are both refused. An empty body
  // is taken, so a method without arguments needs none.
  EXPECT_EQ(teamCall("probe", "[1]").status, 400);
  EXPECT_EQ(teamCall("probe", "{").status, 400);
  EXPECT_EQ(teamCall("probe", "").body, R"({"ok":true,"value":null})");

  LogCapture::get().take();
  run({{"a long line", "log", {{"level", "info"}, {"message", std::string(5000, 'm')}}, 200,
        R"({"ok":true,"value":null})"}});
  // Of the 5000 letters 2000 are kept. Comparing the end of the line leaves room for whatever the
  // log puts in front, yet still pins the length, because the app's key and level must stand right
  // before the letters.
  std::string want = teamAppKey(kTeam, "notes") + "/info " + std::string(2000, 'm');
  bool found = false;
  for (const auto& line : LogCapture::get().take()) found = found || line.ends_with(want);
  EXPECT_TRUE(found);

  run({
      {"set the theme", "look", {{"key", "desk:theme"}, {"value", "dark"}}, 200, R"({"ok":true,"value":null})"},
      {"the look", "look", base::json::object(), 200, R"({"ok":true,"value":{"desk:theme":"dark"}})"},
      {"another key", "look", {{"key", "desk:font"}, {"value", "x"}}, 200,
       R"({"ok":false,"error":"look: only desk:theme and desk:size, short values"})"},
  });

  auto apps = teamCall("listPlugins", "{}");
  ASSERT_EQ(apps.status, 200);
  base::json v = base::json::parse(apps.body);
  std::vector<std::string> ids;
  for (const auto& p : v["value"]) ids.push_back(p["id"]);
  // "notes" was installed first but "calc" is listed first, so the order does not follow
  // installation.
  EXPECT_EQ(ids, (std::vector<std::string>{teamAppKey(kTeam, "calc"), teamAppKey(kTeam, "notes")}));
  EXPECT_EQ(v["value"][0]["source"], "team");
}

}  // namespace
}  // namespace tessary::teams
