// Live board notifications in the real program: its loop every second
// against the stand-in relay's boards, the notifications it writes to the
// notify log, and the watches it drops.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/gcm.h"
#include "base/text/encoding.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "fakes/desk_program.h"
#include "fakes/relay.h"
#include "hub/phone/phone_fixture.h"
#include "test_support.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json;
using testing::readAll;
using testing::writeAll;
using phone::phonetest::kBoardKey;
using phone::phonetest::kBoardToken;
using phone::phonetest::sealed;

using tessary::testing::waitUntil;

// Runs the program as a process of its own and sees it from outside alone: over HTTP, through the
// relay's record of queries, and in the files it writes. Nothing here can start a pass, so the
// tests wait for an effect or for a number of further queries.
class LiveProgram : public ::testing::Test {
 protected:
  // Read before the program starts, because each watch that on() asks for carries this private
  // key.
  void SetUp() override {
    sk = json::parse(readAll(testing::sourcePath() + "/tests/hub/phone/fixtures/board_private.json"))["sk"];
    ASSERT_TRUE(program.start().has_value());
  }

  // Tests call this with the program already running, so an app has to be found without a restart.
  void addApp(const std::string& id, const std::string& name) {
    writeAll(program.appsDir() + "/" + id + "/plugin.json", R"({"name":")" + name + "\"}");
  }
  // Makes the request as the app's own page would: the host is the app's name under localhost, and
  // Origin names the same host. The bridge's answer comes wrapped, so the tests read it under
  // "value".
  json on(const std::string& app, const std::string& board, const json& spec) {
    std::string host = app + ".localhost:" + std::to_string(program.deskPort());
    auto r = program.request("POST", "/bridge/" + app + "/liveNotify", host);
    r.headers.emplace_back("Origin", "http://" + host);
    r.body = base::toJSON(json{{"op", "on"},
                               {"boards", {{{"id", board}, {"t", kBoardToken}, {"k", kBoardKey}, {"sk", sk}}}},
                               {"spec", spec}});
    auto a = base::httpRequest(r);
    EXPECT_TRUE(a.has_value());
    return a ? json::parse(a->body, nullptr, false) : json();
  }
  // One line per notification, title and body separated by a tab. Before the first one there is no
  // file, which counts as nothing shown; the empty piece after the last line break is removed.
  std::vector<std::string> shown() {
    if (!fs::exists(notifyLog)) return {};
    auto lines = base::split(readAll(notifyLog), "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  std::vector<std::string> shownFor(const std::string& title) {
    std::vector<std::string> out;
    for (auto& l : shown()) {
      // The tab belongs to the comparison, so a title that merely begins with the same letters
      // does not match.
      if (l.starts_with(title + "\t")) out.push_back(l.substr(title.size() + 1));
    }
    return out;
  }
  // Waits for at least n, so one notification too many does not fail here; the tests compare the
  // full list afterwards.
  bool waitShown(const std::string& title, size_t n) {
    return waitUntil([&] { return shownFor(title).size() >= n; });
  }
  std::string lastAnswersQuery(const std::string& board) {
    auto q = relay.boards().queries(board);
    // Searches from the end and passes over the queries for messages, which would otherwise often
    // be the latest.
    for (auto it = q.rbegin(); it != q.rend(); ++it) {
      if (it->find("/m?") == std::string::npos) return *it;
    }
    return "";
  }
  // Waits until the program has looked at the board `passes` more times.
  bool waitPasses(const std::string& board, size_t passes) {
    size_t from = relay.boards().queries(board).size();
    // The watches made here have a private key and are asked for answers and for messages, two
    // queries a pass: three passes are six more queries. Counting may begin in the middle of a
    // pass, so the tests ask for two or more to be sure of a whole one.
    return waitUntil([&] { return relay.boards().queries(board).size() >= from + 2 * passes; });
  }

  testing::TempDir dir;
  fakes::FakeRelay relay{"hub", "token"};
  std::string notifyLog = dir.file("notify.log");
  // Declared after the relay and the log's path because its environment is built from both, and
  // destroyed before them.
  testing::Program program{dir, "{}",
                           {{"VELLUMARK_LIVE_RELAY", relay.url()},
                            {"VELLUMARK_LIVE_EVERY", "1s"},
                            {"VELLUMARK_NOTIFY_LOG", notifyLog}}};
  json sk;
};

TEST_F(LiveProgram, NewRecordsAndQuestionsInTheAppsWords) {
  const std::string shop = "00000000000000000001", asks = "00000000000000000002", till = "00000000000000000003",
                    mix = "00000000000000000004";
  addApp("shop", "Shop");
  addApp("asks", "Questions");
  addApp("till", "Till");
  addApp("mix", "Mix");
  for (const auto& b : {shop, asks, till, mix}) relay.boards().make(b, kBoardToken);
  // This record, like the others added before "on", belongs to the baseline. Were it announced,
  // the exact lists at the end would hold more than the later events.
  relay.boards().addAnswer(shop, "r1", sealed({{"items", {{{"id", "old1"}}, {{"id", "old2"}}}}}));
  relay.boards().addMessage(asks, {{"o", nullptr}});
  relay.boards().addAnswer(till, "r1", sealed({{"name", "Bo"}}));
  relay.boards().addAnswer(mix, "r1", sealed({{"n", 1}}));

  EXPECT_EQ(on("shop", shop, json::parse(R"({"list":"items","labels":{"many":"%d new orders","new":"New order"}})"))["value"]["on"], true);
  // An empty spec has no labels, so the question is told in the built-in words.
  EXPECT_EQ(on("asks", asks, json::object())["value"]["on"], true);
  EXPECT_EQ(on("till", till, json::parse(R"({"labels":{"paid":"Paid","change":"Changed"}})"))["value"]["on"], true);
  EXPECT_EQ(on("mix", mix, json::parse(R"({"list":"items","labels":{"new":"New order"}})"))["value"]["on"], true);

  relay.boards().addAnswer(shop, "r2", sealed({{"items", {{{"id", "a"}}, {{"id", "b"}}}}}));
  relay.boards().addMessage(asks, {{"o", nullptr}});
  relay.boards().addAnswer(till, "r1", sealed({{"name", "Bo"}, {"paid", {{"method", ""}}}}));
  // A change, a new record with two items and a question, seen in one pass;
  // the record for a TV is never counted.
  relay.boards().stage(mix,
                       {{"r1", sealed({{"n", 2}})},
                        {"r2", sealed({{"items", {{{"id", "p"}}, {{"id", "q"}}}}})},
                        {"tv", sealed({{"_tv", 1}, {"items", {{{"id", "z"}}}}})}},
                       {{{"o", false}}});

  ASSERT_TRUE(waitShown("Shop", 1)) << readAll(notifyLog);
  ASSERT_TRUE(waitShown("Questions", 1));
  ASSERT_TRUE(waitShown("Till", 1));
  ASSERT_TRUE(waitShown("Mix", 1));
  // Sent after "Changed" has been seen. Both edits are to the same record, and within one pass
  // they would be found as a single event.
  relay.boards().addAnswer(till, "r1", sealed({{"name", "Bo"}, {"paid", {{"method", "card"}}}}));
  ASSERT_TRUE(waitShown("Till", 2));
  // Gives the program time to repeat itself, so a notification shown twice would be in the lists
  // below.
  ASSERT_TRUE(waitPasses(shop, 2));

  EXPECT_EQ(shownFor("Shop"), std::vector<std::string>{"2 new orders"});
  EXPECT_EQ(shownFor("Questions"), std::vector<std::string>{"New question"});
  // An empty payment method is no payment: a change first, then the payment.
  EXPECT_EQ(shownFor("Till"), (std::vector<std::string>{"Changed", "Paid"}));
  // The new record gives the words, without a number because there is no "many" label; the change
  // and the question make the 2.
  EXPECT_EQ(shownFor("Mix"), std::vector<std::string>{"New order (+2)"});
}

TEST_F(LiveProgram, PassesGoOnWhileNotificationsAreOffAndDropGoneApps) {
  const std::string shop = "00000000000000000011", gone = "00000000000000000012";
  addApp("shop", "Shop");
  addApp("gone", "Gone");
  relay.boards().make(shop, kBoardToken);
  relay.boards().make(gone, kBoardToken);
  relay.boards().setRev(shop, json("r7"));
  json spec = json::parse(R"({"labels":{"new":"New order"}})");
  ASSERT_EQ(on("shop", shop, spec)["value"]["on"], true);
  ASSERT_EQ(on("gone", gone, spec)["value"]["on"], true);

  // The marker comes back as it came, its quotes gone; a null one not at all.
  ASSERT_TRUE(waitUntil([&] {
    // Looks through all queries so far, since more passes may have gone by before the test looks.
    for (const auto& q : relay.boards().queries(shop)) {
      if (q == "/b/" + shop + "?since=0&have=r7") return true;
    }
    return false;
  }));
  relay.boards().setRev(shop, json(nullptr));
  // The pass that first receives the null may still have sent the old marker, so the last query is
  // judged after further passes.
  ASSERT_TRUE(waitPasses(shop, 3));
  EXPECT_EQ(lastAnswersQuery(shop), "/b/" + shop + "?since=0");

  writeAll(dir.file("data/desk_prefs.json"), R"({"notify_off":true})");
  relay.boards().stage(shop, {{"r1", sealed({{"n", 1}})}});
  // The record has to be read while notifications are off. If the switch were removed sooner, a
  // pass could find it with notifications on and show it.
  ASSERT_TRUE(waitPasses(shop, 3));
  fs::remove(dir.file("data/desk_prefs.json"));
  ASSERT_TRUE(waitPasses(shop, 2));
  EXPECT_TRUE(shownFor("Shop").empty());
  relay.boards().addAnswer(shop, "r2", sealed({{"n", 2}}));
  ASSERT_TRUE(waitShown("Shop", 1));
  // Only the later record: what came while off is not shown later.
  EXPECT_EQ(shownFor("Shop"), std::vector<std::string>{"New order"});

  fs::remove_all(program.appsDir() + "/gone");
  EXPECT_TRUE(waitUntil([&] {
    // The file is polled while the program may be replacing it, so text that does not parse counts
    // as "not yet" instead of throwing. The deleted app's board is still on the relay, so its
    // watch goes for the missing app, and the other watch has to stay.
    json file = json::parse(readAll(dir.file("data/boards_notify.json")), nullptr, false);
    return file.is_object() && !file.contains(gone) && file.contains(shop);
  }));
}

}  // namespace
}  // namespace tessary
