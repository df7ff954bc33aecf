// The glances op of the real program: the apps' card lines, the unread
// inbox replies, and a flow counted from one app reading another through
// the bridge, saved to flows.json some 10 s later.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/text/json.h"
#include "fakes/desk_program.h"
#include "hub/spaces/flows.h"
#include "test_support.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json;
using testing::Program;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// Starts the real program on a temporary folder and talks to it over HTTP, so routing, the app
// folders and the saved files are tested together. Apps and inboxes are written straight to disk
// while the program runs, and a request has to find them there. In the flow test a bridge read is
// counted in memory, shows in the next glances answer at once, and reaches the disk only after the
// save's delay. Each test has a program and folder of its own, so counts start from nothing.
class GlancesProgram : public ::testing::Test {
 protected:
  // A failed ASSERT here makes the test body be skipped, so no request goes to a program that did
  // not start.
  void SetUp() override { ASSERT_TRUE(program.start().has_value()); }

  // Without `kv` the app has no data file, which is how an app with nothing to show on its card
  // looks.
  void addApp(const std::string& id, const std::string& kv = "") {
    writeAll(program.appsDir() + "/" + id + "/plugin.json", R"({"name":")" + id + "\"}");
    if (!kv.empty()) writeAll(program.appsDir() + "/" + id + "/data/kv.json", kv);
  }
  json glances(const json& ids) {
    auto a = program.post("/api/apps/glances", base::toJSON(json{{"IDs", ids}}));
    EXPECT_EQ(a.status, 200) << a.body;
    // Parsed without exceptions: a body that is not JSON gives a discarded value, and the test
    // fails at its checks instead of by a throw.
    return json::parse(a.body, nullptr, false);
  }

  TempDir dir;
  // Must stay after `dir`: members are built in this order and destroyed in reverse, so the
  // program ends before its folder is removed.
  Program program{dir, "{}"};
};

TEST_F(GlancesProgram, CardLinesAndUnreadReplies) {
  auto empty = program.post("/api/apps/glances", R"({"IDs":[]})");
  EXPECT_EQ(empty.status, 200);
  // All the keys are present even when there is nothing to tell, so a page can read them without a
  // check.
  EXPECT_EQ(empty.body, R"({"ok":true,"glances":{},"unread":{},"flows":[]})");
  auto bad = program.post("/api/apps/glances", "{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body)["ok"], false);

  json due = json::array();
  for (int i = 0; i < 250; ++i) due.push_back(1'765'000'000'000 + i);
  // Over both limits: 70 characters are cut to 60, and 250 due times to 200.
  addApp("shop", base::toJSON(json{{"_glance", {{"text", std::string(70, 's')}, {"due", due}, {"dueText", "{n} to ship"}}}}));
  addApp("plain", R"({"_glance":"three orders wait"})");
  addApp("alert", R"({"_glance":"{\"attention\":true}"})");
  addApp("inboxed");
  const std::string box = dir.file("data/inboxes/inboxed/");
  writeAll(box + "owner.json", R"({"iid":"abcdefghijklmnopqrst"})");
  writeAll(box + "items.json", R"([{"seq":10},{"seq":11},{"seq":12},{"seq":13},{"seq":14},{"seq":15}])");
  // Items above `seen` are unread: with 12 seen, the items 13, 14 and 15 give the 3 expected
  // below.
  writeAll(box + "meta.json", R"({"seen":12})");
  addApp("allseen");
  writeAll(dir.file("data/inboxes/allseen/owner.json"), R"({"iid":"bcdefghijklmnopqrstu"})");
  writeAll(dir.file("data/inboxes/allseen/items.json"), R"([{"seq":1}])");
  // Everything is seen here. Such an app is left out of `unread` instead of being listed with 0.
  writeAll(dir.file("data/inboxes/allseen/meta.json"), R"({"seen":1})");

  // An unknown id and a malformed one are passed over without failing the request for the others.
  json a = glances({"shop", "plain", "alert", "inboxed", "allseen", "nobody", "Bad Id"});
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["glances"]["shop"]["text"], std::string(60, 's'));
  EXPECT_EQ(a["glances"]["shop"]["due"].size(), 200u);
  EXPECT_EQ(a["glances"]["shop"]["dueText"], "{n} to ship");
  EXPECT_EQ(a["glances"]["alert"], json::parse(R"({"text":"","attention":true})"));
  EXPECT_FALSE(a["glances"].contains("plain"));
  EXPECT_EQ(a["glances"].size(), 2u);
  EXPECT_EQ(a["unread"], json::parse(R"({"inboxed":3})"));
  EXPECT_EQ(a["flows"], json::array());

  // Only the first 500 ids are looked at.
  json many = json::array();
  // 499 unknown ids put "alert" in place 500, the last one looked at. "shop" has a glance, so it
  // can be missing only because it begins at place 501.
  for (int i = 0; i < 499; ++i) many.push_back("nobody-" + std::to_string(i));
  many.push_back("alert");
  for (int i = 0; i < 100; ++i) many.push_back("shop");
  json cut = glances(many);
  EXPECT_TRUE(cut["glances"].contains("alert"));
  EXPECT_FALSE(cut["glances"].contains("shop"));
}

TEST_F(GlancesProgram, AReadThroughTheBridgeIsAFlow) {
  // "notes" declares what it hands to "reader", with 3 items on a day in 2020.
  addApp("notes", R"({"_flow":{"reader":{"what":"notes","out":{"2020-01-01":3}}},"todo":"buy milk"})");
  addApp("reader");
  std::string host = "reader.localhost:" + std::to_string(program.deskPort());
  // The call is made as the reader's own page would make it, with the host and the Origin both
  // being the app's own name under localhost.
  auto r = program.request("POST", "/bridge/reader/appsRead", host);
  r.headers.emplace_back("Origin", "http://" + host);
  r.body = R"({"id":"notes"})";
  // The save's timer starts while the read is served: not before this.
  auto readAt = std::chrono::steady_clock::now();
  auto read = base::httpRequest(r);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->status, 200) << read->body;
  EXPECT_EQ(json::parse(read->body)["value"]["todo"], "buy milk");

  const std::string today = spaces::localDay(base::nowMs());
  json a = glances({"reader", "notes"});
  // The declaration is years old: the reads alone make the flow.
  EXPECT_EQ(base::toJSON(a["flows"]),
            R"([{"a":"notes","b":"reader","items":0,"last":")" + today + R"(","reads":1,"what":"notes"}])");

  const std::string file = dir.file("data/flows.json");
  // The read is counted already, as the answer above shows, but only in memory.
  EXPECT_FALSE(fs::exists(file));
  while (!fs::exists(file) && std::chrono::steady_clock::now() - readAt < 30s) std::this_thread::sleep_for(100ms);
  auto after = std::chrono::steady_clock::now() - readAt;
  ASSERT_TRUE(fs::exists(file));
  // The lower limit is just under the 10 s delay, to allow for timer rounding. The upper one
  // leaves room for a slow machine and for the 100 ms steps of the wait.
  EXPECT_GE(after, 9900ms);
  EXPECT_LT(after, 25s);
  // The pair is stored as source>reader, with the number of reads for each day.
  EXPECT_EQ(json::parse(readAll(file)), json::parse(R"({"notes>reader":{")" + today + R"(":1}})"));
  // Readable and writable by the owner alone.
  EXPECT_EQ(testing::modeOf(file), 0600u);
}

}  // namespace
}  // namespace tessary
