// The system view through the real program: the "system" op on a space
// whose app runs a service on the sshd's machine (looked at afresh), the
// "system_copy" op planning and recording a copy without touching the
// machine, and a space Build whose prompt carries the brief and whose AI
// (the model stand-in) calls read_system and copy_system.
#include <filesystem>

#include <gmock/gmock.h>

#include "base/sys/env.h"
#include "base/text/json.h"
#include "fakes/desk_program.h"
#include "fakes/model_server.h"
#include "fakes/sshd.h"
#include "runner_support.h"
#include "test_support.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using base::json;
using fakes::FakeModelServer;
using fakes::FakeResponse;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::AskStream;
using testing::Program;
using testing::TempDir;
using testing::writeAll;

// A heartbeat every 0.2 s, as the runner's services write it.
const char* const kHeartbeatService = R"(import json, os, time
while True:
    with open('status/web.json.new', 'w') as f:
        json.dump({'t': time.time(), 'note': '<img src=x onerror=alert(1)>'}, f)
    os.replace('status/web.json.new', 'status/web.json')
    time.sleep(0.2)
)";

// One scripted model reply that asks for a single tool, with the whole input sent as one piece of
// arguments.
FakeResponse toolCall(const std::string& id, const std::string& name, const json& input) {
  return FakeModelServer::events(FakeModelServer::chatToolChunks(id, name, {base::toJSON(input)}));
}

class SystemProgramTest : public fakes::WithSshd {
 protected:
  // Parses without exceptions, so an answer that is not JSON fails the object check with its
  // status and body printed. The status is handed out only when a pointer is given, for the calls
  // where the HTTP code matters.
  json call(Program& p, const std::string& op, const json& body, int* status = nullptr) {
    auto w = p.post("/api/apps/" + op, body.dump());
    if (status) *status = w.status;
    json got = json::parse(w.body, nullptr, false);
    EXPECT_TRUE(got.is_object()) << w.status << " " << w.body;
    return got;
  }
};

TEST_F(SystemProgramTest, TheRouteTheCopyAndTheBriefInAPrompt) {
  TempDir dir;
  const std::string alias = sshd_->sharedAlias();
  const std::string remote = sshd_->remoteHome() + "/shop-h8";
  // Both folders live in the sshd's home, outside the test's TempDir, so remains of an earlier run
  // could still be there. A leftover "-test" folder would fail the check below that copying sends
  // nothing.
  fs::remove_all(remote);
  fs::remove_all(remote + "-test");
  writeAll(dir.file("apps/shop/plugin.json"), R"({"name":"Shop","entry":"index.html"})");
  writeAll(dir.file("apps/shop/index.html"), "<h1>Shop</h1>");
  // The service has to write real heartbeats, since the test waits for it to be seen running.
  writeAll(dir.file("apps/shop/web.py"), kHeartbeatService);
  writeAll(dir.file("apps/stock/plugin.json"), R"({"name":"Stock"})");
  // The spaces are written before the program starts. Shop and Stock are in the group Sales, while
  // the holder "abc" is a part that is only planned, with no app behind it.
  writeAll(dir.file("data/desk_prefs.json"),
           base::toJSON(json{{"desk:spaces",
                              {{"v", 1},
                               {"current", "work"},
                               {"spaces", json::array({json{{"id", "work"},
                                                            {"name", "Work"},
                                                            {"groups", json::array({json{{"id", "g1"},
                                                                                         {"name", "Sales"},
                                                                                         {"ids", {"shop", "stock"}}}})},
                                                            {"canvas",
                                                             {{"holders", json::array({json{{"id", "abc"},
                                                                                            {"name", "Till"},
                                                                                            {"purpose", "takes money"}}})}}}}})}}}}));
  FakeModelServer model;
  // HOME and PATH are passed on explicitly to the program's environment.
  Program p(dir, "", {{"HOME", base::envOr("HOME")}, {"PATH", base::envOr("PATH")}});
  ASSERT_TRUE(p.start().has_value());

  int status = 0;
  // The built-in space "mine" has no parts here, as both apps belong to "work". Its lists and maps
  // are still present and empty, so a reader of the answer need not test for missing keys.
  json home = call(p, "system", {{"space", "mine"}}, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(home["ok"], true);
  EXPECT_EQ(home["system"]["space"], json({{"id", "mine"}, {"name", "My apps"}}));
  EXPECT_EQ(home["system"]["parts"], json::array());
  EXPECT_EQ(home["brief"], "");
  EXPECT_EQ(home["glances"], json::object());
  EXPECT_EQ(home["unread"], json::object());
  EXPECT_EQ(home["flows"], json::array());
  EXPECT_EQ(call(p, "system", {{"space", "nope"}}, &status), json({{"ok", false}, {"error", "no such space"}}));
  EXPECT_EQ(status, 404);
  // The key in capitals still gets as far as looking for the part, and an unknown part answers 404
  // just as an unknown space does.
  EXPECT_EQ(call(p, "system", {{"SPACE", "work"}, {"part", "x"}}, &status), json({{"ok", false}, {"error", "no such part"}}));
  EXPECT_EQ(status, 404);
  EXPECT_EQ(p.post("/api/apps/system", "{").status, 400);
  EXPECT_EQ(p.post("/api/apps/system", std::string(10'001, ' ')).status, 400);

  // The shop runs on the sshd's machine; a look stores what it finds.
  json reg = call(p, "servers",
                  {{"op", "register"},
                   {"record",
                    {{"app", "shop"},
                     {"machine", alias},
                     {"dir", "~/shop-h8"},
                     {"services", json::array({json{{"name", "web"}, {"run", "python3 web.py"}}})},
                     {"settings", json::array({json{{"key", "port"}, {"type", "number"}}})},
                     {"values", {{"port", 8080}}}}}});
  ASSERT_EQ(reg["ok"], true) << reg.dump();
  const std::string id = reg["deployment"]["id"];
  // Registering only stores the record; the service runs on the sshd's machine after this call. On
  // failure the sshd's log is printed as well, because the cause may lie on that side.
  json deployed = call(p, "servers", {{"op", "deploy"}, {"id", id}});
  ASSERT_EQ(deployed["ok"], true) << deployed.dump() << "\n" << sshd_->log();

  json sys;
  // Captures sys by reference, so it searches whichever answer was stored last, including the one
  // from the latest round of the wait below.
  auto shopPart = [&](const std::string& want) -> json {
    for (const auto& part : sys["system"]["parts"])
      if (part["id"] == want) return part;
    return json();
  };
  // The service needs a moment before its first heartbeat can be seen, so the test asks again
  // until it shows as running. Each round sets look and force to have the machine looked at afresh
  // instead of reading what was stored before.
  EXPECT_TRUE(services::waitUntil([&] {
    sys = call(p, "system", {{"space", "work"}, {"look", true}, {"force", true}});
    return shopPart("shop/web").value("state", "") == "running";
  })) << sys.dump();
  json shop = shopPart("shop");
  EXPECT_EQ(shop["state"], "running");
  EXPECT_EQ(shop["group"], "Sales");
  EXPECT_EQ(shop["where"], json::array({alias + ":~/shop-h8"}));
  ASSERT_EQ(shop["deploys"].size(), 1u);
  EXPECT_EQ(shop["deploys"][0]["reached"], true);
  EXPECT_EQ(shop["deploys"][0]["can_run"], true);
  // The comparison is exact: only the name and health are in this entry, and the note with markup
  // that the heartbeat carries is not.
  EXPECT_EQ(shop["deploys"][0]["services"][0], json({{"name", "web"}, {"health", "ok"}}));
  EXPECT_GT(shop["deploys"][0]["checked"].get<int64_t>(), 0);
  bool machineSeen = false;
  for (const auto& m : sys["system"]["machines"]) {
    if (m["name"] != alias) continue;
    machineSeen = true;
    EXPECT_EQ(m["reached"], true);
    // The machine lists the service ahead of the app it belongs to, and the order counts in this
    // comparison.
    EXPECT_EQ(m["parts"], json::array({"shop/web", "shop"}));
  }
  EXPECT_TRUE(machineSeen) << sys["system"]["machines"].dump();
  // Three kinds of line are covered: Shop is deployed and shows its state and place, Stock has no
  // deployment and shows only its name and id, and Till is marked planned. Till is in no group, so
  // it comes after Sales.
  EXPECT_THAT(sys["brief"].get<std::string>(),
              StartsWith("The system this space holds, as Tessary last saw it (read_system has the detail; part: <id> "
                         "for one part):\n[Sales]\n- Shop (shop): running on " + alias + ":~/shop-h8\n- Stock (stock)\n"
                         "[no group]\n- Till (planned, abc)\n"));
  json view = call(p, "system", {{"space", "work"}, {"part", "shop"}});
  EXPECT_EQ(view["ok"], true);
  EXPECT_EQ(view["part"]["services"][0]["id"], "shop/web");
  EXPECT_TRUE(view["part"]["problems"].is_null());

  // A copy: refused names, the plan, then the records, and nothing sent.
  EXPECT_EQ(call(p, "system_copy", {{"space", "work"}, {"name", "Test"}}, &status),
            json({{"ok", false}, {"error", "a copy's name: up to 24 lowercase letters, digits and -, e.g. test"}}));
  EXPECT_EQ(status, 400);
  // Planning changes nothing, so the same request can be sent again with make set. The twin would
  // share the machine with its original, hence the folder with "-test" added and the note about
  // port 8080.
  json planned = call(p, "system_copy", {{"space", "work"}, {"name", "test"}}, &status);
  EXPECT_EQ(status, 200);
  ASSERT_EQ(planned["ok"], true) << planned.dump();
  EXPECT_THAT(planned["text"].get<std::string>(), StartsWith("Would record the copy \"test\": 1 deployments"));
  EXPECT_THAT(planned["text"].get<std::string>(),
              HasSubstr("    check values.port = 8080 (the original on the same machine uses this port)"));
  ASSERT_EQ(planned["rows"].size(), 1u);
  EXPECT_EQ(planned["rows"][0]["where"], alias + ":~/shop-h8-test");
  EXPECT_EQ(planned["skipped"], json::array());
  json made = call(p, "system_copy", {{"space", "work"}, {"name", "test"}, {"make", true}});
  ASSERT_EQ(made["ok"], true) << made.dump();
  ASSERT_EQ(made["made"].size(), 1u);
  EXPECT_THAT(made["text"].get<std::string>(), StartsWith("Recorded the copy \"test\""));
  json list = call(p, "servers", {{"op", "list"}});
  bool twin = false;
  // The twin is looked up through the servers op, to prove that it was stored and not just
  // reported. It is marked as made by a person, since the request came through the route and not
  // from the AI's tool.
  for (const auto& d : list["deployments"]) {
    if (d["id"] != made["made"][0]) continue;
    twin = true;
    EXPECT_EQ(d["copy"], "test");
    EXPECT_EQ(d["copy_of"], id);
    EXPECT_EQ(d["by"], "person");
    EXPECT_FALSE(d.contains("deployed"));
  }
  EXPECT_TRUE(twin) << list.dump();
  // The sshd's home is an ordinary folder on this computer, so a plain file check shows that
  // recording the copy created nothing there.
  EXPECT_FALSE(fs::exists(remote + "-test"));
  // Asks without look this time: the copy is in the stored records and needs no visit to the
  // machine.
  sys = call(p, "system", {{"space", "work"}});
  EXPECT_EQ(sys["system"]["copies"], json::parse(R"([{"name":"test","deploys":1,"machines":[")" + alias + R"("]}])"));

  // The space's Build: its prompt carries the brief; its AI reads the
  // system and plans another copy.
  ASSERT_EQ(p.post("/api/apps/own_ai", base::toJSON(json{{"set", true},
                                                         {"provider", "custom"},
                                                         {"key", "sk-test-123456789"},
                                                         {"model", "m1"},
                                                         {"base", model.url("/v1/")}}))
                .status,
            200);
  // Three replies each ask for a tool and the fourth is plain text, which ends the turn. That
  // makes four requests, and each one after the first carries the result of the tool asked for
  // just before.
  model.script(fakes::kChatPath,
               {toolCall("c1", "read_system", {{"part", "abc"}}),
                toolCall("c2", "read_system", {{"part", "x"}}),
                toolCall("c3", "copy_system", {{"name", "stage"}, {"machines", json::object()}}),
                FakeModelServer::events(FakeModelServer::chatChunks({"Looked."}))});
  auto turn = AskStream(p, json{{"space", "work"}, {"prompt", "what runs where?"}}, AskStream::Reader::stays,
                        "/api/apps/space_build")
                  .finish();
  ASSERT_EQ(turn.status, 200) << turn.body;
  auto reqs = model.requests();
  // Has to stop the test on a mismatch, as the checks below index up to the fourth request.
  ASSERT_EQ(reqs.size(), 4u);
  std::string prompt;
  const json first = json::parse(reqs[0].body);
  for (const auto& m : first["messages"]) {
    // A message's content can be a string or a structured value, so the latter is turned into text
    // to search the whole prompt in one go.
    prompt += m["content"].is_string() ? m["content"].get<std::string>() : base::toJSON(m["content"]);
  }
  EXPECT_THAT(prompt, HasSubstr("\n\nThe system this space holds, as Tessary last saw it (read_system has the detail; "
                                "part: <id> for one part):\n"));
  EXPECT_THAT(prompt, HasSubstr("Copies of this system (copy_system; their deployments show as (name) where): test on " +
                                alias + " (1 deployments)."));
  // Request i ends with the result of tool call i, counting requests from 0, so 1 is the first
  // read_system. Returns the result's text field if there is one, otherwise the content as it
  // came, which is why the first check parses it again as JSON.
  auto toolText = [&](size_t i) {
    json last = json::parse(reqs[i].body)["messages"].back();
    std::string content = last["content"].is_string() ? last["content"].get<std::string>() : base::toJSON(last["content"]);
    json answer = json::parse(content, nullptr, false);
    return answer.is_object() && answer["text"].is_string() ? answer["text"].get<std::string>() : content;
  };
  // The AI may name a planned part by its bare id, and the answer gives it with "h:" in front.
  EXPECT_EQ(json::parse(toolText(1))["part"]["id"], "h:abc");
  EXPECT_EQ(toolText(2), "no part x in this space");
  // One deployment, not two: the copy starts from the original system, so the twin in "test" is
  // not copied along. No make was given, so this stays a plan.
  EXPECT_THAT(toolText(3), StartsWith("Would record the copy \"stage\": 1 deployments"));

  // The purge must come before the folder is removed, because it relies on the svc.sh inside it.
  // The file is checked first, as it exists only once something was deployed.
  if (fs::exists(remote + "/.tessary/svc.sh")) services::svc(remote, {"purge"});
  fs::remove_all(remote);
  ::unlink(sshd_->remoteCrontab().c_str());
}

}  // namespace
}  // namespace tessary
