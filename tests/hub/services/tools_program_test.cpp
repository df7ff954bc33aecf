// The deployment tools through the real program, headless, with the
// stand-in agent as its Claude Code: a build's agent lists deployments
// (none, then fifteen), is refused a removal and a production machine, and
// is sent to the person for a deploy over a change made on the sshd's
// machine; the bridge ops answer an app's page.
#include <filesystem>

#include <gmock/gmock.h>

#include "base/net/http_client.h"
#include "base/sys/env.h"
#include "base/text/json.h"
#include "fakes/desk_program.h"
#include "fakes/sshd.h"
#include "test_support.h"

namespace tessary {
namespace {

using base::json;
using testing::AskStream;
using testing::Program;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// The sshd this fixture shares serves a home folder that the test process can also read and write
// directly, so the test plants and checks files "on the machine" through remoteHome() without ssh.
class ToolsProgramTest : public fakes::WithSshd {};

// One build of notes whose agent makes these tool calls; each call's
// answer text, in order.
std::vector<std::string> agentCalls(Program& p, const TempDir& dir, const json& steps) {
  // The closing text step goes onto a copy, so `steps` still holds just the tool calls and its
  // size can be compared with the number of answers at the end.
  json all = steps;
  all.push_back({{"text", "Done."}});
  writeAll(dir.file("scenario.json"), json({{"log", dir.file("agent.jsonl")}, {"steps", all}}).dump());
  // The test calls this helper twice with the same folder, so the log is emptied first; otherwise
  // the second call would also collect the first one's answers.
  writeAll(dir.file("agent.jsonl"), "");
  AskStream ask(p, {{"id", "notes"}, {"prompt", "look at the servers"}});
  testing::Asked done = ask.finish();
  EXPECT_EQ(done.status, 200);
  std::vector<std::string> out;
  std::string log = readAll(dir.file("agent.jsonl"));
  // `at` is the start of a line and moves past its newline. For "a\nb" it goes 0, 2, then 3, which
  // is the size and ends the loop. A last line without a newline still works, because substr cuts
  // an overlong length at the end of the string.
  for (size_t at = 0; at < log.size();) {
    size_t nl = log.find('\n', at);
    // Exceptions are off, so a line that is not JSON becomes a discarded value, fails the
    // is_object test below and is skipped instead of ending the test.
    json e = json::parse(log.substr(at, nl - at), nullptr, false);
    at = nl == std::string::npos ? log.size() : nl + 1;
    if (!e.is_object() || e.value("event", "") != "tool") continue;
    std::string text;
    for (const auto& c : e["result"].value("content", json::array())) text += c.value("text", "");
    out.push_back(text);
  }
  EXPECT_EQ(out.size(), steps.size()) << log << done.body.substr(0, 3000);
  return out;
}

TEST_F(ToolsProgramTest, AnAgentSeesDeploymentsAndActsOnlyWhereItMay) {
  TempDir dir;
  std::string remote = sshd_->remoteHome() + "/notes-tools";
  std::filesystem::remove_all(remote);
  writeAll(dir.file("apps/notes/plugin.json"), R"({"name":"Notes","entry":"index.html"})");
  writeAll(dir.file("apps/notes/index.html"), "<h1>Notes</h1>");
  writeAll(dir.file("apps/many/plugin.json"), R"({"name":"Many"})");
  Program p(dir, dir.file("scenario.json"),
            {{"HOME", base::envOr("HOME")}, {"PATH", base::envOr("PATH")}});
  ASSERT_TRUE(p.start().has_value());

  EXPECT_EQ(agentCalls(p, dir, json::array({{{"tool", "servers"}, {"input", json::object()}}})),
            std::vector<std::string>{"(nothing deployed)"});

  // Registers as the person does, through the program's HTTP API, and hands back the new id, which
  // the later calls use to name the deployment.
  auto reg = [&](json record) {
    auto w = p.post("/api/apps/servers", json({{"op", "register"}, {"record", record}}).dump());
    json got = json::parse(w.body);
    EXPECT_EQ(got["ok"], true) << w.body;
    return got["deployment"].value("id", "");
  };
  for (int i = 0; i < 15; ++i) reg({{"app", "many"}, {"dir", dir.file("many-" + std::to_string(i))}});
  std::string web = reg({{"app", "notes"}, {"machine", sshd_->sharedAlias()}, {"dir", "~/notes-tools"}});
  std::string prod = reg({{"app", "notes"}, {"machine", "db-prod"}, {"dir", "/srv/notes"}});
  EXPECT_EQ(p.post("/api/computer", R"({"production":"db-prod","on":true})").status, 200);
  // This first deploy has to succeed before the page is edited below: the agent's deploy can only
  // be held back over a change if there is a deployed state to compare the machine with.
  json deployed = json::parse(p.post("/api/apps/servers", json({{"op", "deploy"}, {"id", web}}).dump()).body);
  ASSERT_EQ(deployed["ok"], true) << deployed.dump();
  writeAll(remote + "/index.html", "<h1>changed there</h1>");

  auto answers = agentCalls(p, dir,
                            json::array({{{"tool", "servers"}, {"input", {{"app", "many"}}}},
                                         {{"tool", "server_action"}, {"input", {{"id", web}, {"op", "remove"}}}},
                                         {{"tool", "server_action"}, {"input", {{"id", prod}, {"op", "deploy"}}}},
                                         {{"tool", "server_action"}, {"input", {{"id", web}, {"op", "deploy"}}}}}));
  // An ASSERT, because the checks below index answers[0] to answers[3] and would read past the end
  // of a shorter list.
  ASSERT_EQ(answers.size(), 4u);
  size_t headers = 0;
  // Each search starts one past the last hit, so every "## " heading counts once. Fifteen
  // deployments are registered for "many" but twelve are listed, and the closing line stands for
  // the other three.
  for (size_t at = answers[0].find("## "); at != std::string::npos; at = answers[0].find("## ", at + 1)) ++headers;
  EXPECT_EQ(headers, 12u);
  EXPECT_THAT(answers[0], ::testing::EndsWith("… (more: name one app)\n"));
  EXPECT_EQ(answers[1], "op is deploy, start, stop or restart");
  // The production deployment was registered but not deployed, so this answer comes from the mark
  // set through /api/computer and not from any change found on the machine.
  EXPECT_EQ(answers[2],
            "db-prod is marked production in Tessary (Settings → Machines), so deploy there is the person's to do on "
            "Tessary's page (the Services page or the card on the drawing), where Tessary asks them first. Tell them "
            "what to press and why.");
  EXPECT_THAT(answers[3], ::testing::StartsWith("needs the person's yes: on " + sshd_->sharedAlias()));
  EXPECT_THAT(answers[3], ::testing::EndsWith(". Ask the person to press Deploy on the Services page and confirm."));
  // The edited page is still there, which shows that the agent's deploy stopped before it copied
  // anything over it.
  EXPECT_EQ(readAll(remote + "/index.html"), "<h1>changed there</h1>");
  json list = json::parse(p.post("/api/apps/servers", R"({"op":"list"})").body);
  for (const auto& d : list["deployments"]) {
    // The agent's "remove" was refused as an op, so it must not show up as the last thing done to
    // this deployment.
    if (d["id"] == web) {
      EXPECT_EQ(d["last"]["op"], "deploy") << d.dump();
    }
  }

  // The app's page sees its services and streams through the bridge.
  auto bridge = [&](const std::string& op, const std::string& body) {
    // The bridge is addressed under the app's own host name, and the Origin header carries the
    // same name and port, so the request looks like one from the notes page itself.
    auto r = p.request("POST", "/bridge/notes/" + op, "notes.localhost:" + std::to_string(p.deskPort()));
    r.headers.emplace_back("Origin", "http://notes.localhost:" + std::to_string(p.deskPort()));
    r.body = body;
    auto a = base::httpRequest(r);
    EXPECT_TRUE(a.has_value());
    return a ? json::parse(a->body, nullptr, false) : json();
  };
  // Notes has two deployments by now, yet neither was registered with services, so streams are
  // refused and the list below is empty.
  EXPECT_EQ(bridge("stream", R"({"name":"Prices"})"),
            json({{"ok", false}, {"error", "notes has no services on a server, so no streams"}}));
  EXPECT_EQ(bridge("services", R"({"op":"list"})"), json({{"ok", true}, {"value", json::array()}}));
  EXPECT_EQ(bridge("services", R"({"op":"pause"})"),
            json({{"ok", false}, {"error", "status, control or settings"}}));
  std::filesystem::remove_all(remote);
}

}  // namespace
}  // namespace tessary
