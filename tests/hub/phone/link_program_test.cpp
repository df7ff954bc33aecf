// The real program sends an app as a link to the stand-in relay, answers
// its copy's reply on the bridge, fetches the reply on the desk and queues
// the app for the phone.
#include <gtest/gtest.h>

#include <regex>

#include "base/net/http_client.h"
#include "base/text/encoding.h"
#include "base/text/json.h"
#include "fakes/desk_program.h"
#include "fakes/relay.h"
#include "test_support.h"

namespace tessary {
namespace {

using base::json;
using testing::readAll;
using testing::writeAll;

// Runs the Python side of the protocol as a program of its own and reads its output as JSON.
// Parsing doesn't throw: output that isn't JSON gives a discarded value, and the checks on it
// fail.
json peer(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv = {"/usr/bin/python3", testing::sourcePath() + "/tests/fakes/reply_peer.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing::runWithEnv(argv, {}, input);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return json::parse(r.output, nullptr, false);
}

// Drives the built program over HTTP, in the two roles it serves: an app's page on the bridge and
// the desk's own interface.
class LinkProgram : public ::testing::Test {
 protected:
  json bridge(const std::string& app, const std::string& op, const json& body) {
    // Each app has a host name of its own under localhost. Host and Origin both carry it, as they
    // would in a request from a page served there.
    std::string host = app + ".localhost:" + std::to_string(program.deskPort());
    auto r = program.request("POST", "/bridge/" + app + "/" + op, host);
    r.headers.emplace_back("Origin", "http://" + host);
    r.body = base::toJSON(body);
    auto a = base::httpRequest(r);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
    return a ? json::parse(a->body, nullptr, false) : json();
  }
  json desk(const std::string& op, const json& body) {
    auto a = program.post("/api/apps/" + op, base::toJSON(body));
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body, nullptr, false);
  }

  // The order matters. The program is given the directory, so the directory comes first, and since
  // members are destroyed in reverse, the program goes before the relay and the files it uses.
  testing::TempDir dir;
  fakes::FakeRelay relay{"hub", "token"};
  testing::Program program{dir, "{}"};
};

TEST_F(LinkProgram, SendReplyFetchAndPhone) {
  writeAll(dir.file("apps/poll/plugin.json"), R"({"name":"Poll","permissions":["reply"]})");
  writeAll(dir.file("apps/poll/index.html"), "<p>poll</p>");
  writeAll(dir.file("apps/plain/plugin.json"), R"({"name":"Plain"})");
  writeAll(dir.file("apps/plain/index.html"), "<p>plain</p>");
  // The relay picks its port at run time, so its address can only be passed on here, at the start.
  ASSERT_TRUE(program.start(json{{"relay", relay.url()}}).has_value());

  json sent = desk("send", {{"id", "poll"}, {"with_data", true}});
  ASSERT_EQ(sent["ok"], true) << sent;
  std::string link = sent["link"];
  // The matches point into link, so that string has to stay alive and unchanged while m is in use.
  std::smatch m;
  // The first group is the id of the drop on the relay. The second is the key, 43 letters being 32
  // bytes in unpadded base64url. The relay's address comes last, percent-encoded.
  ASSERT_TRUE(std::regex_search(link, m,
                                std::regex("#get=([0-9a-f]{20})&k=([A-Za-z0-9_-]{43})&r=http%3A%2F%2F127\\.0\\.0\\.1%3A" +
                                           std::to_string(relay.port()) + "$")))
      << link;
  // Data was asked for, but the app has stored none, so the count is 0 and the bundle has no data
  // entry.
  EXPECT_EQ(sent["data"], 0);
  EXPECT_EQ(sent["files"], 2);
  EXPECT_TRUE(program.waitForLog("desk: poll has an inbox now ("));
  auto drop = relay.keptDrop(m[1]);
  ASSERT_TRUE(drop.has_value());
  json bundle = peer({"open-drop", m[2]}, drop->body);
  EXPECT_EQ(bundle["corvane"], 1);
  EXPECT_EQ(bundle["id"], "poll");
  EXPECT_FALSE(bundle.contains("data"));
  json manifest = json::parse(std::string(bundle["files"]["plugin.json"]));
  EXPECT_EQ(manifest["permissions"], json({"reply"}));
  // The id is taken from the bundle and not from the desk's files, so it is the one a copy of the
  // app would reply to.
  std::string iid = manifest["inbox"]["id"];

  json reply = bridge("poll", "reply", {{"data", {{"q", "yes"}}}});
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["value"]["seq"], 1);
  json owner = json::parse(readAll(dir.file("data/inboxes/poll/owner.json")));
  EXPECT_EQ(testing::modeOf(dir.file("data/inboxes/poll/owner.json")) & 0777, 0600u);
  EXPECT_EQ(testing::modeOf(dir.file("data/inboxes/poll/me.json")) & 0777, 0600u);
  auto kept = relay.replies(iid);
  ASSERT_EQ(kept.size(), 1u);
  // Opened by the peer with the private key from the desk's owner.json, which ties the key on disk
  // to the inbox in the bundle.
  json read = peer({"open-reply", owner["priv"], iid}, kept.begin()->second);
  EXPECT_EQ(read["said"]["data"], json({{"q", "yes"}}));
  EXPECT_EQ(read["verified"], true);

  // Noted so that the next two requests can be shown to stay off the relay: the same data again
  // gets the old number back, and look gives only a preview, although its data is new.
  size_t calls = relay.mailCalls().size();
  json again = bridge("poll", "reply", {{"data", {{"q", "yes"}}}});
  EXPECT_EQ(again["value"]["duplicate"], true) << again;
  EXPECT_EQ(again["value"]["seq"], 1);
  json look = bridge("poll", "reply", {{"data", {{"q", "no"}}}, {"look", true}});
  EXPECT_EQ(look["value"]["preview"], true) << look;
  EXPECT_EQ(relay.mailCalls().size(), calls);
  // The permission is checked for each app, and this one declares none.
  json refused = bridge("plain", "reply", {{"data", 1}});
  EXPECT_EQ(refused, json({{"ok", false}, {"error", "plugin.json does not declare the \"reply\" permission"}}));

  json fetched = desk("inbox", {{"id", "poll"}, {"op", "fetch"}});
  ASSERT_EQ(fetched["items"].size(), 1u) << fetched;
  EXPECT_EQ(fetched["items"][0]["verified"], true);
  // The desk works out the sender's fingerprint itself, and it has to equal the peer's.
  EXPECT_EQ(fetched["items"][0]["sender"], read["fingerprint"]);
  EXPECT_EQ(fetched["items"][0]["from"], "someone");
  EXPECT_EQ(fetched["unread"], 1);
  EXPECT_EQ(desk("inbox", {{"id", "poll"}, {"op", "fetch"}})["unread"], 0);
  // The app's own page can read the replies as well, and finds the one that the desk has fetched.
  json replies = bridge("poll", "replies", json::object());
  EXPECT_EQ(replies["value"].size(), 1u) << replies;

  // No phone talks to the program in this test, so the app is only queued, which the log line
  // confirms.
  EXPECT_EQ(desk("to_phone", {{"id", "poll"}}), json({{"ok", true}, {"seen", false}}));
  EXPECT_TRUE(program.waitForLog("desk: poll waits for the phone"));
}

}  // namespace
}  // namespace tessary
