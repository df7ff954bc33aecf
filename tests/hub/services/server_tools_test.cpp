// The agents' deployment tools on this computer's own folders: the list
// with its limit of twelve looks, the refusals (wrong op, production,
// another's app, unknown id), a deploy over a change made there, the log's
// line counts, and the text of one deployment.
#include "hub/services/server_tools.h"

#include <filesystem>

#include <gmock/gmock.h>

#include "base/sys/clock.h"
#include "hub/core/dirs.h"
#include "hub/machines/prod_marks.h"
#include "hub/services/history.h"
#include "hub/services/servers_api.h"
#include "runner_support.h"
#include "services_fixture.h"

namespace tessary::services {
namespace {

namespace fs = std::filesystem;
using base::json;
using testing::readAll;
using testing::writeAll;

// Calls the agents' tools by name through serverTool and compares three things: the answer's text,
// the record getDeployment gives, and the entries of deployHist. A test goes from registered(),
// which stores a deployment and hands back its id, to tool(), which takes that id in its input.
// Unless a test names a machine, the folder is one under tmp on this computer, so its files can be
// written and read directly. The last test needs no desk: it hands hand-made records to
// serverText, which writes the text of one deployment.
class ServerToolsTest : public DeskFixture {
 protected:
  // The base comes first because mine() reads the desk it makes. The deploys folder lies under the
  // data folder, not in tmp, so what an earlier test left there has to be removed by hand.
  void SetUp() override {
    DeskFixture::SetUp();
    addApp(mine(), "notes", R"({"name":"Notes"})", {{"app.py", "print('v1')\n"}});
    fs::remove_all(core::DataDir() + "/deploys");
  }
  void TearDown() override {
    (void)machines::setProdMark("db1", false);
    fs::remove_all(core::DataDir() + "/deploys");
    DeskFixture::TearDown();
  }

  std::string registered(const std::string& app, json more = json::object()) {
    json record = {{"app", app}, {"dir", tmp.file("srv-" + app)}};
    // Keys in more win over the two defaults, so a test can swap the folder or add a machine
    // without repeating the rest.
    for (auto it = more.begin(); it != more.end(); ++it) record[it.key()] = *it;
    auto r = machines::deployFromJSON(record);
    EXPECT_TRUE(r.has_value());
    auto saved = registerDeployment(*desk, "person", *r);
    // EXPECT, not ASSERT: googletest's ASSERT macros return without a value and so cannot stand in
    // a function that gives a string. After a failed save the caller gets an empty id.
    EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().message());
    return saved ? saved->id : "";
  }

  json tool(const std::string& name, json input) { return serverTool(*desk, name, input); }
  std::string text(const json& answer) { return answer.value("text", ""); }
};

TEST_F(ServerToolsTest, DefinitionsAndWrongCalls) {
  const json& defs = serverToolDefs();
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0]["name"], "servers");
  EXPECT_EQ(defs[1]["input_schema"]["required"], json({"id"}));
  EXPECT_EQ(defs[2]["input_schema"]["required"], json({"id", "op"}));
  EXPECT_THAT(defs[2]["description"].get<std::string>(), ::testing::StartsWith("When the person asks: op \"deploy\""));

  EXPECT_EQ(tool("servers", json::object()), json({{"ok", true}, {"text", "(nothing deployed)"}}));
  // The app's name is trimmed first: " notes " comes back as notes.
  EXPECT_EQ(text(tool("servers", {{"app", " notes "}})), "(nothing deployed for notes)");
  EXPECT_EQ(tool("server_bogus", json::object()), json({{"ok", false}, {"text", "no such tool"}}));
  EXPECT_EQ(text(tool("server_log", {{"id", "nope"}})), "no such deployment: servers lists the ids");
  EXPECT_EQ(text(tool("server_action", {{"id", "nope"}, {"op", "start"}})),
            "no such deployment: servers lists the ids");

  std::string id = registered("notes");
  for (const char* op : {"remove", "restart", "", "pause"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(tool("server_action", {{"id", id}, {"op", op}}),
              json({{"ok", false}, {"text", "op is deploy, start, stop or restart"}}));
  }
  // A refused op leaves last unset, while a known op that fails is stored: stop without a stop
  // command still makes last->op "stop".
  EXPECT_FALSE(getDeployment(id)->last.has_value());
  EXPECT_EQ(text(tool("server_action", {{"id", id}, {"op", "stop"}})), "no stop command is registered for it");
  EXPECT_EQ(getDeployment(id)->last->op, "stop");

  // The app is gone from this computer, or was never the person's own.
  addApp(desk->dirs().market, "bought", R"({"name":"Bought"})");
  std::string theirs = registered("bought");
  // Removed after registering, so the record still stands and the refusal comes from the look for
  // the app, not from an unknown id.
  fs::remove_all(mine() + "/notes");
  for (const auto& [which, app] : std::vector<std::pair<std::string, std::string>>{{id, "notes"}, {theirs, "bought"}})
    EXPECT_EQ(text(tool("server_action", {{"id", which}, {"op", "deploy"}})),
              app + " is not the person's own app here: the person acts on it on the Services page");
}

TEST_F(ServerToolsTest, ProductionMachinesStayThePersons) {
  std::string id = registered("notes", {{"machine", "db1"}, {"dir", "/srv/notes"}});
  ASSERT_TRUE(machines::setProdMark("db1", true).has_value());
  // remove is not an op of this tool, yet here it gets the production text, with the op as it was
  // given. So the machine's mark is looked at before the op's name.
  for (const char* op : {"deploy", "remove"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(text(tool("server_action", {{"id", id}, {"op", op}})),
              std::string("db1 is marked production in Tessary (Settings → Machines), so ") + op +
                  " there is the person's to do on Tessary's page (the Services page or the card on the drawing), "
                  "where Tessary asks them first. Tell them what to press and why.");
  }
  EXPECT_TRUE(deployHist(id).empty());
}

TEST_F(ServerToolsTest, AnAgentsDeployNeverReplacesAChangeMadeThere) {
  std::string id = registered("notes");
  json first = tool("server_action", {{"id", id}, {"op", "deploy"}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_THAT(text(first), ::testing::StartsWith("deployed.\n## " + id + " — notes on this computer:"));
  auto before = getDeployment(id);
  EXPECT_EQ(before->last->op, "deploy");
  // by tells the two ways in apart: the agents' tool writes builder, while the page's op writes
  // person.
  EXPECT_EQ(deployHist(id).back().by, "builder");

  writeAll(tmp.file("srv-notes") + "/app.py", "changed there\n");
  json asked = tool("server_action", {{"id", id}, {"op", "deploy"}});
  EXPECT_EQ(asked["ok"], false);
  EXPECT_THAT(text(asked), ::testing::StartsWith("needs the person's yes: on this computer:"));
  EXPECT_THAT(text(asked), ::testing::EndsWith(
                               ". Ask the person to press Deploy on the Services page and confirm."));
  EXPECT_EQ(readAll(tmp.file("srv-notes") + "/app.py"), "changed there\n");
  // last still describes the first deploy: a deploy that stops to ask is not stored as an action.
  EXPECT_EQ(machines::deployJSON(*getDeployment(id))["last"], machines::deployJSON(*before)["last"]);

  json undone = tool("server_action", {{"id", id}, {"op", "rollback"}});
  EXPECT_EQ(getDeployment(id)->last->op, "rollback");
  EXPECT_EQ(deployHist(id).back().by, "builder") << undone.dump();
}

TEST_F(ServerToolsTest, TwelveLooksAtMost) {
  // Each gets its own folder, as the same app in the same folder would be the same record again.
  // Fifteen is three over the limit.
  for (int i = 0; i < 15; ++i) registered("notes", {{"dir", tmp.file("many-" + std::to_string(i))}});
  json got = tool("servers", {{"app", "notes"}});
  ASSERT_EQ(got["ok"], true);
  std::string t = text(got);
  size_t headers = 0;
  // A deployment's text starts with one "## ", so counting them counts the deployments shown. at +
  // 1 steps past the one just found.
  for (size_t at = t.find("## "); at != std::string::npos; at = t.find("## ", at + 1)) ++headers;
  EXPECT_EQ(headers, 12u);
  EXPECT_THAT(t, ::testing::EndsWith("\n\n… (more: name one app)\n"));
  size_t looked = 0;
  // A look stores its status in the record, so the limit holds for the looks themselves and not
  // just for the text: the other 3 of 15 keep none.
  for (const auto& d : listDeployments()) looked += d.status.has_value();
  EXPECT_EQ(looked, 12u);
}

TEST_F(ServerToolsTest, LogLines) {
  std::string id = registered("notes", {{"log", "app.log"}});
  fs::create_directories(tmp.file("srv-notes"));
  std::string log;
  // 300 lines, more than the 200 given by default, so that a default answer differs from the whole
  // file.
  for (int i = 0; i < 300; ++i) log += std::to_string(i) + "\n";
  writeAll(tmp.file("srv-notes") + "/app.log", log);
  struct Case {
    json lines;
    long want;
  };
  // Zero, a negative number, a string and a key left out (nullptr here) fall back to 200. 12.7 is
  // cut to 12, where rounding would give 13.
  for (const Case& c : std::vector<Case>{{0, 200}, {-5, 200}, {"50", 200}, {12.7, 12}, {nullptr, 200}}) {
    SCOPED_TRACE(c.lines.dump());
    json input = {{"id", id}};
    if (!c.lines.is_null()) input["lines"] = c.lines;
    std::string t = text(tool("server_log", input));
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), c.want);
  }
  EXPECT_EQ(text(tool("server_log", {{"id", id}, {"service", "Web"}})), "which service");
}

TEST(ServerText, OneDeploymentForTheAgent) {
  deployRecord r;
  r.id = "notes-1";
  r.app = "notes";
  r.machine = "web1";
  r.via = "gate";
  r.dir = "~/notes";
  EXPECT_EQ(serverText(r), "## notes-1 — notes on web1 (via gate):~/notes\nnever deployed by Tessary\n\n");

  r.deployed = 1;
  r.last = machines::deployResult{2, "stop web", false, "exit status 1 boom", ""};
  machines::deployStatus st;
  st.reached = false;
  st.error = "ssh: no route";
  machines::svcState ok;
  ok.name = "web";
  ok.health = "ok";
  // The service is there to be left out: with reached false, the text stops at the error and says
  // nothing of the services the status holds.
  st.services = {ok};
  r.status = st;
  std::string unreached = serverText(r);
  EXPECT_THAT(unreached, ::testing::HasSubstr("last action: stop web at "));
  EXPECT_THAT(unreached, ::testing::HasSubstr(" — FAILED: exit status 1 boom\n"));
  EXPECT_THAT(unreached, ::testing::EndsWith("not reached: ssh: no route\n\n"));
  EXPECT_THAT(unreached, ::testing::Not(::testing::HasSubstr("service")));

  st.reached = true;
  st.dir_exists = true;
  st.changed = {"a.py"};
  st.behind = {"b.py"};
  st.running = false;
  machines::svcState web;
  web.name = "web";
  web.health = "error";
  // Cut to 300 characters: the expected text goes straight from the 300 e's to the heartbeat, so
  // TAIL must be gone.
  web.error = std::string(300, 'e') + "TAIL";
  web.age = 4.6;
  web.restarts = 3;
  web.alert = "down";
  machines::svcState worker;
  worker.name = "worker";
  worker.health = "stale";
  worker.note = "busy";
  // A negative age stands for no heartbeat and is left out. The other ages are rounded: 4.6 reads
  // 5s, 2.4 reads 2s.
  worker.age = -1;
  st.services = {web, worker};
  st.streams = {{"prices", 100, 2.4}, {"empty", 0, -1}};
  st.alerts = machines::alertState{true, false};
  st.warning = "cron is missing";
  r.status = st;
  r.last = machines::deployResult{2, "deploy", true, "", std::string(400, 't')};
  std::string t = serverText(r);
  EXPECT_THAT(t, ::testing::HasSubstr(" — ok: " + std::string(300, 't') + "\n"));
  // One unbroken piece, so the order of the lines is checked along with their wording.
  EXPECT_THAT(t, ::testing::HasSubstr("changed on the server since the deploy: a.py\n"
                                      "changed here since the deploy (deploy to send them): b.py\n"
                                      "not running\n"
                                      "- service web: error, error: " +
                                      std::string(300, 'e') +
                                      ", heartbeat 5s ago, 3 restarts, alerting: down\n"
                                      "- service worker: stale, busy\n"
                                      "- stream prices: newest row 2s ago\n"
                                      "- stream empty: no rows yet\n"
                                      "alerts on (Tessary Link is not on that machine: they can't be sent)\n"
                                      "note: cron is missing\n\n"));
}

}  // namespace
}  // namespace tessary::services
