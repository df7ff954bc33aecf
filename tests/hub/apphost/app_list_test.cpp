/*
 * Checks what the desk answers about its apps, models, look settings, handed-over browser storage
 * and app pictures, by HTTP request or by calling the function behind the answer. The fixture
 * starts a server on a free port for each of its tests, and the test then compares the JSON that
 * comes back or the file left on disk. What lies outside the app host is replaced through hook
 * structs handed to the set...Neighbours functions. Those hooks and the data folder belong to the
 * process, not to one desk, so a test must install its hooks after the fixture's SetUp, which
 * clears them. Tables of cases over one file or one set of saved settings run in order, and a case
 * may build on what the one before it left.
 */
#include "hub/apphost/app_list.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app_host_fixture.h"
#include "base/sys/env.h"
#include "base/sys/process.h"
#include "base/text/encoding.h"
#include "hub/core/version.h"
#include "running_service.h"

namespace tessary::apphost {
namespace {

using base::json;
using testing::AppHostServer;
using testing::fileMode;
using tessary::testing::LogCapture;
using tessary::testing::readAll;
using tessary::testing::writeAll;

// The desk here is made with one workspace on this computer and one reached over SSH, so the tests
// can tell those first settings from ones saved later.
class AppList : public AppHostServer {
 protected:
  // Called from the fixture's SetUp after the folders are set and before the desk is made. A
  // change to the settings after that point would not be in what the desk was made from.
  void configure(core::Config& c) override {
    core::Workspace local;
    local.Name = "site";
    local.Path = "/srv/site";
    core::Workspace remote;
    remote.Name = "api";
    remote.Path = "/home/me/api";
    remote.SSH = "box";
    c.Workspaces = {local, remote};
  }
  // Asks the fixture's own server, with `host` deciding which origin is addressed. The status and
  // the no-store header are checked on each call, so callers look only at the content.
  json list(const std::string& host, testing::Headers headers = {}) {
    auto w = send("GET", "/api/plugins", host, "", std::move(headers));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header("cache-control"), "no-store");
    return json::parse(w.body);
  }
};

TEST_F(AppList, ListsTheAppsWithTheFactsOfThisComputer) {
  // An empty manifest is enough for an app to be listed: the checks below show the name falling
  // back to the folder's id, and the icon, entry page and version being filled in.
  addApp(mineDir(), "bare", "{}");
  // The same id in two roots: the plugins folder comes first.
  addApp(pluginsDir(), "dup", R"({"name": "Phone copy"})");
  // Three folders give two entries, as an id is listed once. This copy, in the second root, is the
  // one left out, and the entry kept says "phone" as its source.
  addApp(mineDir(), "dup", R"({"name": "My copy"})");

  json j = list(at("127.0.0.1"));
  // Fatal on purpose: the lines below index both entries. "bare" comes before "dup" although it
  // lies in the second root, so the list is not simply one root after the other.
  ASSERT_EQ(j["plugins"].size(), 2u);
  const json& bare = j["plugins"][0];
  EXPECT_EQ(bare["id"], "bare");
  EXPECT_EQ(bare["name"], "bare");
  EXPECT_EQ(bare["icon"], "🧩");
  EXPECT_EQ(bare["entry"], "index.html");
  EXPECT_EQ(bare["version"], 1);
  EXPECT_EQ(bare["source"], "desk");
  EXPECT_EQ(j["plugins"][1]["name"], "Phone copy");
  EXPECT_EQ(j["plugins"][1]["source"], "phone");

  EXPECT_EQ(j["repo"], cfg.PluginsRepo);
  EXPECT_EQ(j["hub"], true);
  EXPECT_EQ(j["app_origins"], true);
  EXPECT_EQ(j["version"], core::kVersion);
  EXPECT_EQ(j["extension_dir"], core::DataDir() + "/extension");
  // The SSH host comes out as "remote"; a workspace on this computer has no such key at all,
  // rather than an empty one.
  EXPECT_EQ(j["workspaces"],
            json::parse(R"([{"name":"site","path":"/srv/site"},
                            {"name":"api","path":"/home/me/api","remote":"box"}])"));
  EXPECT_EQ(j["agent_id"], "claude");
  // Whether Python is there depends on the computer running the test, so only the type is checked.
  // A later test fixes the value through a hook.
  EXPECT_TRUE(j["python_available"].is_boolean());

  // The same list on an app's origin, without the cross-site headers.
  auto app = send("GET", "/api/plugins", at("bare.localhost"), "", {{"Origin", kMakerOrigin}});
  // Only the apps are compared here. The Origin sent is the same in both requests and the Host
  // differs, so it is the addressed origin that decides about the cross-site header.
  EXPECT_EQ(json::parse(app.body)["plugins"], j["plugins"]);
  EXPECT_EQ(app.header("access-control-allow-origin"), "");
  auto deskAnswer = send("GET", "/api/plugins", at("127.0.0.1"), "", {{"Origin", kMakerOrigin}});
  EXPECT_EQ(deskAnswer.header("access-control-allow-origin"), kMakerOrigin);
}

// The desk was made with two workspaces; the list follows the settings as
// saved since, as the apps' agent sessions do.
TEST_F(AppList, TheWorkspacesListedAreThoseSavedNow) {
  // Holds the saved settings for this test. The requests still go to the fixture's desk, which was
  // made earlier, so a list taken from that desk's own copy of the settings would fail.
  tessary::testing::RunningService service(R"({"desk_port":0,"library_port":0,"relay":"","tls":false})");
  ASSERT_EQ(service.error(), "");
  const json site = json::parse(R"([{"name":"site","path":"/srv/site"}])");
  // The empty list is the telling case: it must come back as no workspaces, not fall back to the
  // two the desk was made with.
  for (const json& saved : {site, json::array()}) {
    SCOPED_TRACE(saved.dump());
    ASSERT_EQ(service.set({{"workspaces", saved}}), tessary::testing::RunningService::saved());
    EXPECT_EQ(list(at("127.0.0.1"))["workspaces"], saved);
  }
}

// The code chat runs Claude Code whichever agent is chosen: it is offered
// Claude Code's models, also while the starter AI answers the rest.
TEST_F(AppList, TheCodeChatIsOfferedClaudeCodesModels) {
  struct Case {
    const char* name;
    const char* agent;
    bool starter;
  };
  const Case cases[] = {{"Codex chosen", "codex", false}, {"the starter AI", "codex", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppListNeighbours n;
    // The hook refers to the case itself, not to a copy. That holds because the array outlives the
    // requests, and TearDown clears the hooks before another test runs.
    n.agent = [&c](const core::Config&) {
      AgentFacts a;
      a.id = c.agent;
      a.label = "ChatGPT (Codex)";
      a.models = {{"gpt-9", "GPT 9", ""}};
      a.defaultModel = "gpt-9";
      a.starter = c.starter;
      return a;
    };
    n.codeAgent = [](const core::Config&) {
      AgentFacts a;
      a.id = "claude";
      a.models = {{"claude-a", "Claude A", ""}, {"claude-b", "Claude B", "2.0"}};
      a.defaultModel = "claude-b";
      return a;
    };
    // Hands names back unchanged, so the defaults checked below are exactly those given by the two
    // agents above.
    n.effectiveModel = [](const std::string&, const std::string& m) { return m; };
    setAppListNeighbours(n);
    json j = list(at("localhost"));
    // A model whose third field is empty has no "min_version" key; "Claude B" has one because its
    // field is "2.0". The code chat's models are the same in both cases, while "models" is emptied
    // by the starter.
    EXPECT_EQ(j["code_models"],
              json::parse(R"([{"id":"claude-a","label":"Claude A"},{"id":"claude-b","label":"Claude B","min_version":"2.0"}])"));
    EXPECT_EQ(j["code_model_default"], "claude-b");
    EXPECT_EQ(j["models"], json::parse(c.starter ? "[]" : R"([{"id":"gpt-9","label":"GPT 9"}])"));
  }
}

// The models chosen since the desk was made are those the list offers as
// the defaults, for the apps' agent and for the code chat alike.
TEST_F(AppList, TheModelsListedAreThoseSavedNow) {
  AppListNeighbours n;
  n.agent = [](const core::Config&) {
    AgentFacts a;
    a.id = "codex";
    a.defaultModel = "gpt-9";
    return a;
  };
  // The code chat's agent has its own id, so its default is looked up under "claude" while the
  // apps' agent is looked up under "codex".
  n.codeAgent = [](const core::Config&) {
    AgentFacts a;
    a.id = "claude";
    a.defaultModel = "claude-b";
    return a;
  };
  n.effectiveModel = [](const std::string&, const std::string& m) { return m; };
  setAppListNeighbours(n);
  tessary::testing::RunningService service(R"({"desk_port":0,"library_port":0,"relay":"","tls":false})");
  ASSERT_EQ(service.error(), "");
  struct Case {
    json saved;
    const char* model;
    const char* codeModel;
  };
  // In the second case "claude-c" reaches only the code chat: the single "model" setting stands in
  // for Claude alone, so Codex goes back to its own "gpt-9". In the third the blank "model" counts
  // as none, and Claude gets "claude-b".
  const Case cases[] = {
      {{{"models", {{"codex", "gpt-8"}, {"claude", "claude-a"}}}}, "gpt-8", "claude-a"},
      {{{"models", json::object()}, {"model", "claude-c"}}, "gpt-9", "claude-c"},
      {{{"model", ""}}, "gpt-9", "claude-b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved.dump());
    ASSERT_EQ(service.set(c.saved), tessary::testing::RunningService::saved());
    json j = list(at("127.0.0.1"));
    EXPECT_EQ(j["model_default"], c.model);
    EXPECT_EQ(j["code_model_default"], c.codeModel);
  }
}

// Both the starter and an own service empty the list of models, each by itself. The agent's label
// and its recommended model are still answered, so a page must not take "m2" as a sign that there
// are models to choose from.
TEST_F(AppList, NoModelsWhileTheStarterOrAnOwnServiceIsUsed) {
  struct Case {
    const char* name;
    bool starter;
    const char* ownAI;
    const char* models;
  };
  const Case cases[] = {
      {"the agent", false, "", R"([{"id":"m1","label":"M1"},{"id":"m2","label":"M2","min_version":"2.1"}])"},
      {"the starter AI", true, "", "[]"},
      {"an own model service", false, "Mine", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppListNeighbours n;
    n.agent = [&c](const core::Config&) {
      AgentFacts a;
      a.id = "codex";
      a.label = "ChatGPT (Codex)";
      a.models = {{"m1", "M1", ""}, {"m2", "M2", "2.1"}};
      a.recommended = "m2";
      a.starter = c.starter;
      a.ownAI = c.ownAI;
      return a;
    };
    n.pythonAvailable = [] { return false; };
    setAppListNeighbours(n);
    json j = list(at("localhost"));
    EXPECT_EQ(j["models"], json::parse(c.models));
    EXPECT_EQ(j["starter"], c.starter);
    EXPECT_EQ(j["own_ai"], c.ownAI);
    EXPECT_EQ(j["agent_label"], "ChatGPT (Codex)");
    EXPECT_EQ(j["model_recommended"], "m2");
    EXPECT_EQ(j["python_available"], false);
  }
}

// Calls the function directly, without a server. The order it must keep is the agent's entry in
// the settings, then "model" for Claude only, then the agent's default, and last the repair of the
// name.
TEST(DefaultModel, TheSettingsThenTheAgentsDefaultThenRepaired) {
  struct Case {
    const char* name;
    const char* agent;
    std::map<std::string, std::string> models;
    const char* model;
    const char* agentDefault;
    const char* want;
  };
  // In the first case " gpt-x " is trimmed and wins over both "opus" and "d". In the fourth the
  // entry of two spaces trims to nothing and "model" is empty too, so "sonnet" is used. With
  // nothing set anywhere the result is an empty text, not an error.
  const Case cases[] = {
      {"the agent's own entry, trimmed", "codex", {{"codex", " gpt-x "}}, "opus", "d", "gpt-x"},
      {"Claude falls back to model", "claude", {{"codex", "gpt-x"}}, " opus ", "d", "opus"},
      {"others never take model", "codex", {}, "opus", "d", "d"},
      {"a blank entry counts as none", "claude", {{"claude", "  "}}, "", "sonnet", "sonnet"},
      {"nothing at all", "gemini", {}, "", "", ""},
      {"a retired name is repaired", "claude", {{"claude", "old-model"}}, "", "", "new-model"},
  };
  AppListNeighbours n;
  // Renames one model and leaves the rest alone, so the last case shows that a name taken from the
  // settings is repaired as well.
  n.effectiveModel = [](const std::string&, const std::string& m) {
    return m == "old-model" ? std::string("new-model") : m;
  };
  setAppListNeighbours(n);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Config cfg;
    cfg.Models = c.models;
    cfg.Model = c.model;
    AgentFacts a;
    a.id = c.agent;
    a.defaultModel = c.agentDefault;
    EXPECT_EQ(defaultModel(cfg, a), c.want);
  }
  // A plain TEST has no fixture to clear the hooks, so it is done here; otherwise the renaming
  // would stay in place for tests that follow in this process.
  setAppListNeighbours({});
}

using Look = AppHostServer;

TEST_F(Look, OnlyTwoKeysWithShortValues) {
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    bool ok;
    std::string file;  // after the call
  };
  // The cases share one file and must stay in this order. Forty bytes are accepted and 41 refused,
  // with the 40 of the case before left in place. Keys are written sorted, so "desk:size" stands
  // before "desk:theme" although the theme was saved first.
  const Case cases[] = {
      {"theme", "desk:theme", "dark", true, R"({"desk:theme":"dark"})"},
      {"size, 40 bytes", "desk:size", std::string(40, 'x'), true,
       R"({"desk:size":")" + std::string(40, 'x') + R"(","desk:theme":"dark"})"},
      {"41 bytes", "desk:size", std::string(41, 'y'), false,
       R"({"desk:size":")" + std::string(40, 'x') + R"(","desk:theme":"dark"})"},
      {"another key", "desk:lang", "en", false,
       R"({"desk:size":")" + std::string(40, 'x') + R"(","desk:theme":"dark"})"},
      {"an empty value removes", "desk:theme", "", true,
       R"({"desk:size":")" + std::string(40, 'x') + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = setLook(*desk, c.key, c.value);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(st.error().is(base::ErrorKind::badRequest));
      EXPECT_EQ(st.error().message(), "look: only desk:theme and desk:size, short values");
    }
    // Read after refused calls too, as a refusal must leave the file as it was.
    EXPECT_EQ(readAll(lookPath()), c.file);
  }
  EXPECT_EQ(fileMode(lookPath()), 0644);
}

TEST_F(Look, ChangesAtTheSameMomentAreAllKept) {
  // Each thread writes only its own key. If reading, changing and writing the file were not one
  // step, a thread could write back an old value of the other's key or drop it. A failed ASSERT in
  // here ends only that thread's loop.
  auto many = [this](const std::string& key) {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(setLook(*desk, key, key + std::to_string(i)));
  };
  std::thread a(many, "desk:theme"), b(many, "desk:size");
  a.join();
  b.join();
  // The counter runs from 0 to 49, so the last value of each key ends in 49. The read comes after
  // both joins, when no write can be under way.
  EXPECT_EQ(look(), (TextMap{{"desk:size", "desk:size49"}, {"desk:theme", "desk:theme49"}}));
}

using HandOver = AppHostServer;

TEST_F(HandOver, KeepsTheAppsKeysOnceInAPrivateFile) {
  LogCapture::get().take();
  // Seven keys are sent and three kept. "desk:v1:tabs", "desk:gemini-key", "desk:catalog" and
  // "vellumark-theme" are dropped, while "desk:theme" and "desk:v2" stay, so the "desk:" prefix
  // alone does not decide.
  auto first = send("POST", "/api/legacy_storage", at("127.0.0.1"),
                    R"({"items": {"notes:list": "[1]", "desk:v1:tabs": "t", "desk:gemini-key": "k",
                                  "desk:catalog": "c", "vellumark-theme": "dark", "desk:theme": "dark",
                                  "desk:v2": "kept"}})");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"ok":true,"kept":true,"keys":3})");
  EXPECT_EQ(readAll(legacyPath()), R"({"desk:theme":"dark","desk:v2":"kept","notes:list":"[1]"})");
  // Readable and writable by the owner only, unlike the look file, which is 0644.
  EXPECT_EQ(fileMode(legacyPath()), 0600);
  EXPECT_TRUE(LogCapture::get().contains(
      "desk: kept 3 localStorage keys from the shared origin for the apps' one-time copy"));

  // A second hand-over is no error: it answers ok with "kept" false and no count, and "x" is
  // neither added to the first set nor put in its place.
  auto second = send("POST", "/api/legacy_storage", at("127.0.0.1"), R"({"items": {"x": "y"}})");
  EXPECT_EQ(second.body, R"({"ok":true,"kept":false})");
  EXPECT_EQ(readAll(legacyPath()), R"({"desk:theme":"dark","desk:v2":"kept","notes:list":"[1]"})");
  EXPECT_EQ(legacy(), (TextMap{{"desk:theme", "dark"}, {"desk:v2", "kept"}, {"notes:list", "[1]"}}));
}

TEST_F(HandOver, OnlyTheDesksOwnKeysWriteAnEmptyObject) {
  auto w = send("POST", "/api/legacy_storage", at("127.0.0.1"),
                R"({"items": {"desk:catalog": "c", "vellumark-theme": "light"}})");
  // Nothing is left after the desk's own keys are dropped, yet the hand-over counts as kept, with
  // 0 keys, and a file is written.
  EXPECT_EQ(w.body, R"({"ok":true,"kept":true,"keys":0})");
  EXPECT_EQ(readAll(legacyPath()), "{}");
}

TEST_F(HandOver, BadBodiesAreRefusedAndWriteNothing) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // The value in the first case is 8,388,608 bytes by itself, so the JSON round it takes the body
  // just over 8 MiB. The last error names the key at fault.
  const Case cases[] = {
      {"over 8 MiB", R"({"items": {"k": ")" + std::string(8 << 20, 'v') + R"("}})",
       "request too large"},
      {"a list", "[]", "the body is not a JSON object"},
      {"items not an object", R"({"items": [1]})", "items: not an object of texts"},
      {"a value that is not text", R"({"items": {"n": 1}})", "items: the value of \"n\" is not a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = send("POST", "/api/legacy_storage", at("127.0.0.1"), c.body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(json::parse(w.body), json({{"ok", false}, {"error", c.error}}));
    // SetUp removed the file, so its absence after each case shows that neither this body nor an
    // earlier one was stored in part.
    EXPECT_FALSE(std::filesystem::exists(legacyPath()));
  }
}

class Stills : public AppHostServer {
 protected:
  void SetUp() override {
    AppHostServer::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // set-up would go on with no server running.
    if (HasFatalFailure()) return;
    addApp(mineDir(), "notes", "{}", {{"index.html", "<body>notes</body>"}});
    hist = tmp.file("hist");
    for (const char* v : {"20240301-000000", "20240201-000000", "20240101-000000"}) {
      std::filesystem::create_directories(hist + "/notes/" + v);
    }
    AppNeighbours an;
    an.histDir = [this](const std::string& id) { return hist + "/" + id; };
    // Newest first. The tests for the version "after" another rely on this order.
    an.snapshots = [](const std::string&) {
      return std::vector<std::string>{"20240301-000000", "20240201-000000", "20240101-000000"};
    };
    setAppNeighbours(an);
    StillNeighbours sn;
    // Runs while the test waits in its request, so `seen` is read only once the answer has
    // arrived.
    sn.seeApp = [this](Desk&, const StillRequest& s) -> base::Result<Still> {
      seen.push_back(s);
      return Still{"image/png", "QUJD"};
    };
    // The builder's check stands behind the hook; a stand-in here.
    sn.cssProblem = [](const std::string& css) {
      return css.find('<') == std::string::npos ? std::string() : std::string("it has markup in it");
    };
    setStillNeighbours(sn);
  }
  // The status is 200 by default even for failures, because most are told through "ok" in the
  // body; a body that is too large is the case that needs 400.
  json still(const std::string& body, int status = 200) {
    auto w = send("POST", "/api/apps/app_still", at("127.0.0.1"), body);
    EXPECT_EQ(w.status, status);
    return json::parse(w.body);
  }
  std::string hist;
  std::vector<StillRequest> seen;
};

TEST_F(Stills, LiveOrAtAKeptVersionOrWithATrialStyle) {
  std::string style = "body{color:red}";
  // The style travels in the page's query, so it is encoded in the URL form of base64.
  std::string styled = "desk_style=" + base::base64URLEncode(style);
  struct Case {
    const char* name;
    std::string body;
    std::string path;  // what the page is opened at
    std::string version;  // the version pictured, "" for the live app
  };
  // "before" names the version pictured; with side "after" it is the next newer one. After
  // 20240101 comes 20240201, and after 20240301 there is none, so the live app is opened at an
  // empty path. A trial style adds a query to the path and does not change which version is
  // pictured.
  const Case cases[] = {
      {"live", R"({"id": "notes", "width": 800, "height": 600, "dark": true})", "", ""},
      {"a kept version", R"({"id": "notes", "before": "20240201-000000"})", "~was/20240201-000000/",
       "20240201-000000"},
      {"the version after", R"({"id": "notes", "before": "20240101-000000", "side": "after"})",
       "~was/20240201-000000/", "20240201-000000"},
      {"after the newest is the live app",
       R"({"id": "notes", "before": "20240301-000000", "side": "after"})", "", ""},
      {"a trial style", R"({"id": "notes", "css": ")" + style + R"("})", "?" + styled, ""},
      {"a trial style at a version",
       R"({"id": "notes", "before": "20240101-000000", "css": ")" + style + R"("})",
       "~was/20240101-000000/?" + styled, "20240101-000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    json j = still(c.body);
    EXPECT_EQ(j, json({{"ok", true},
                       {"image", "data:image/png;base64,QUJD"},
                       {"live", c.version.empty()},
                       {"version", c.version}}));
    // One picture per request is enough here, as the list of versions does not change meanwhile.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, "notes");
    EXPECT_EQ(seen[0].path, c.path);
  }
  seen.clear();
  // Sent again because the loop empties `seen` for each case and checks only the id and path, not
  // the size and the dark flag.
  still(R"({"id": "notes", "width": 800, "height": 600, "dark": true})");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].width, 800);
  EXPECT_EQ(seen[0].height, 600);
  EXPECT_TRUE(seen[0].dark);
}

// The next change keeps a version of the app before it touches it: one
// kept while the live app is pictured as the newest change left it means
// the picture may show the next change, so the kept version is pictured.
TEST_F(Stills, TheAppAfterTheNewestChangeIsTheVersionKeptWhilePicturingIt) {
  // Shared, so that the picture hook can add a version which the snapshots hook then returns on
  // its next call.
  auto kept = std::make_shared<std::vector<std::string>>(
      std::vector<std::string>{"20240301-000000", "20240201-000000", "20240101-000000"});
  AppNeighbours an;
  an.histDir = [this](const std::string& id) { return hist + "/" + id; };
  an.snapshots = [kept](const std::string&) { return *kept; };
  setAppNeighbours(an);
  StillNeighbours sn;
  sn.seeApp = [this, kept, next = std::make_shared<bool>(true)](
                  Desk&, const StillRequest& s) -> base::Result<Still> {
    seen.push_back(s);
    // True on the first call only. The flag is shared rather than held by value, so it can be
    // changed from a const lambda and copies of the hook agree on it. Inserting at the front keeps
    // the list newest first.
    if (std::exchange(*next, false)) kept->insert(kept->begin(), "20240401-000000");
    // The picture depends on the path, so the answer shows which of the two was used.
    return Still{"image/png", s.path.empty() ? "TElWRQ==" : "S0VQVA=="};
  };
  setStillNeighbours(sn);

  json j = still(R"({"id": "notes", "before": "20240301-000000", "side": "after"})");
  EXPECT_EQ(j, json({{"ok", true},
                     {"image", "data:image/png;base64,S0VQVA=="},
                     {"live", false},
                     {"version", "20240401-000000"}}));
  // The live app is pictured first. By then 20240401 has been kept, which makes it the version
  // after 20240301, so a second picture is taken there and the first is not used.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "");
  EXPECT_EQ(seen[1].path, "~was/20240401-000000/");

  // With nothing kept meanwhile, the live picture stands.
  seen.clear();
  // Now 20240401 is the newest and the flag is spent, so nothing newer turns up and one look is
  // enough.
  j = still(R"({"id": "notes", "before": "20240401-000000", "side": "after"})");
  EXPECT_EQ(j["version"], "");
  EXPECT_EQ(j["live"], true);
  ASSERT_EQ(seen.size(), 1u);
}

TEST_F(Stills, FailuresAnswerInsideTheAnswer) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    json want;
  };
  // Only the pruned version carries "gone", which tells it apart from an app that does not exist.
  // The long style has no "<" in it, so its refusal comes from the size and not from the style
  // check.
  const Case cases[] = {
      {"a pruned version", R"({"id": "notes", "before": "20230101-000000"})", 200,
       {{"ok", false}, {"gone", true}, {"error", "that version is not kept any more"}}},
      {"an app that is not there", R"({"id": "ghost"})", 200,
       {{"ok", false}, {"error", "no app \"ghost\""}}},
      {"markup in the style", R"({"id": "notes", "css": "</style><script>"})", 200,
       {{"ok", false}, {"error", "that look can't be shown: it has markup in it"}}},
      {"a body over 10,000 bytes", R"({"id": "notes", "css": ")" + std::string(10'000, 'a') + "\"}",
       400, {{"ok", false}, {"error", "request too large"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(still(c.body, c.status), c.want);
  }
  // All four are turned down before the picture hook is called.
  EXPECT_TRUE(seen.empty());

  StillNeighbours failing;
  failing.seeApp = [](Desk&, const StillRequest&) -> base::Result<Still> {
    return base::fail("no Chrome, Chromium or Edge on this computer, so the app cannot be looked at");
  };
  setStillNeighbours(failing);
  // The hook's own message is passed on word for word as the error, still with status 200 and
  // without "gone".
  EXPECT_EQ(still(R"({"id": "notes"})"),
            json({{"ok", false},
                  {"error", "no Chrome, Chromium or Edge on this computer, so the app cannot be looked at"}}));
}

}  // namespace
}  // namespace tessary::apphost
