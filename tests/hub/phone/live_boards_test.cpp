// Live board watches: the bridge op against the stand-in relay's boards,
// answers opened in both forms (the private form sealed by another
// implementation), the records' summaries and events, and passes with the
// notifications they show.
#include "hub/phone/live_boards.h"

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/gcm.h"
#include "base/text/encoding.h"
#include "base/text/json.h"
#include "fakes/relay.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/notify.h"
#include "hub/builder/history.h"
#include "hub/core/config.h"
#include "hub/core/dirs.h"
#include "hub/phone/phone_fixture.h"
#include "file_size_limit.h"
#include "test_support.h"

namespace tessary::phone {
namespace {

using base::json;
namespace fs = std::filesystem;
using testing::readAll;
using testing::writeAll;
using phonetest::kBoardKey;
using phonetest::kBoardToken;
using phonetest::sealed;

// The id is the number in lower-case hex, padded with zeros to 20 characters, so boardID(10) ends
// in "0a" and boardID(1000) in "3e8". The buffer of 32 leaves room for those 20 and the
// terminating null.
std::string boardID(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%020x", i);
  return buf;
}

// Calls the bridge op and the pass directly in the test's process, with no server for the desk and
// no loop: a pass runs when a test calls liveTick, so what was shown before and after it can be
// compared exactly. The relay is real HTTP on loopback, and its record of queries tells what a
// call asked for.
class LiveBoardsTest : public ::testing::Test {
 protected:
  // The data directory is shared by the tests of this process, so saved watches and the
  // notification switch of an earlier test are removed before the desk is made. The relay's
  // address is set with a slash at its end, while the tests expect query paths that begin with a
  // single one.
  void SetUp() override {
    for (const char* f : {"boards_notify.json", "boards_notify.json.tmp", "desk_prefs.json"}) {
      fs::remove_all(core::DataDir() + "/" + f);
    }
    ::setenv("VELLUMARK_LIVE_RELAY", (relay.url() + "/").c_str(), 1);
    core::Config cfg = core::Defaults();
    cfg.DeskPort = 0;
    cfg.PluginsRepo = tmp.file("repo");
    cfg.AppsDir = tmp.file("mine");
    desk = apphost::Desk::NewDesk(cfg);
    // Two apps, so that a test can set one against the other. Their names, "App a" and "App b",
    // become the titles of the notifications, and the undo test compares the whole text of this
    // plugin.json.
    for (const char* id : {"a", "b"}) {
      writeAll(tmp.file("mine/") + id + "/plugin.json", std::string(R"({"name":"App )") + id + "\"}");
    }
    // Title and body are joined by a tab into one string, so a test compares both at once. The
    // function holds the fixture's address, which is why TearDown has to take it out before the
    // fixture is destroyed.
    apphost::setNotifier([this](const std::string& title, const std::string& body) -> base::Status {
      shown.push_back(title + "\t" + body);
      return {};
    });
    testing::LogCapture::get().take();
  }
  void TearDown() override {
    apphost::setNotifier({});
    ::unsetenv("VELLUMARK_LIVE_RELAY");
  }

  // A function that returns a value cannot use gtest's ASSERT macros, so a failed lookup is
  // recorded by EXPECT and an empty App is handed on instead of reading an empty result.
  apphost::App app(const std::string& id) {
    auto a = apphost::app(desk->dirs(), id);
    EXPECT_TRUE(a.has_value());
    return a ? *a : apphost::App{};
  }
  // Looks the app up afresh for each request, so a call made in the middle of a pass goes through
  // the same lookup as one made before it.
  json call(const std::string& appID, const json& request) { return liveNotifyBridge(app(appID), request); }
  json on(const std::string& appID, const json& boards, const json& spec = json::object()) {
    return call(appID, {{"op", "on"}, {"boards", boards}, {"spec", spec}});
  }
  // The defaults make a valid entry that matches a board made with kBoardToken; a test replaces
  // just the part it wants refused.
  static json board(const std::string& id, const std::string& t = kBoardToken, const std::string& k = kBoardKey) {
    return {{"id", id}, {"t", t}, {"k", k}};
  }

  // Members are destroyed in reverse order, so the desk goes before the relay it asks and before
  // the temporary folder that holds its apps.
  testing::TempDir tmp;
  fakes::FakeRelay relay{"hub", "token"};
  std::shared_ptr<apphost::Desk> desk;
  std::vector<std::string> shown;
};

TEST_F(LiveBoardsTest, StateOnAndOffAnswers) {
  // Compared as text, so the order of the keys and the spacing count as well.
  EXPECT_EQ(base::toJSON(call("a", {{"op", "state"}})),
            R"({"boards":[],"permission":"granted","supported":true,"why":""})");
  // An empty list is a success with nothing to watch and answers "on" true. A list whose entries
  // are all invalid answers "on" false, as a later test shows.
  EXPECT_EQ(call("a", {{"op", "on"}, {"boards", json::array()}}),
            json::parse(R"({"on":true,"boards":[],"failed":[],"why":""})"));
  EXPECT_EQ(call("a", {{"op", "off"}}), json::parse(R"({"on":false,"boards":[]})"));
  EXPECT_EQ(call("a", {{"op", "sleep"}}), json::parse(R"({"on":false,"why":"error","error":"unknown call"})"));
}

// Sixty valid boards are offered and the first fifty in the list's order are taken. The other ten
// are not reported under "failed", and "why" stays empty.
TEST_F(LiveBoardsTest, OnWatchesTheFirstFiftyValidBoards) {
  json boards = json::array();
  for (int i = 0; i < 60; ++i) {
    relay.boards().make(boardID(i), kBoardToken);
    boards.push_back(board(boardID(i)));
  }
  json answer = on("a", boards);
  EXPECT_EQ(answer["on"], true);
  EXPECT_EQ(answer["failed"], json::array());
  EXPECT_EQ(answer["why"], "");
  ASSERT_EQ(answer["boards"].size(), 50u);
  EXPECT_EQ(answer["boards"][0], boardID(0));
  EXPECT_EQ(answer["boards"][49], boardID(49));
  EXPECT_EQ(loadWatches().size(), 50u);
  // The first board past the limit was never asked about, so the list is cut before the first
  // looks and not after them.
  EXPECT_TRUE(relay.boards().queries(boardID(50)).empty());
  // The file holds each board's token and key in plain text, so its owner alone may read or write
  // it.
  EXPECT_EQ(testing::modeOf(watchesPath()), 0600u);
  EXPECT_EQ(call("a", {{"op", "state"}})["boards"].size(), 50u);

  // Off by name, then all.
  json off = call("a", {{"op", "off"}, {"boards", {{{"id", boardID(3)}}, {{"id", "nonsense"}}}}});
  // "on" answers what was asked and not what is left: it is false although 49 boards are still
  // watched, and the list carries those. The entry whose id is no board id is ignored and does not
  // fail the call.
  EXPECT_EQ(off["on"], false);
  EXPECT_EQ(off["boards"].size(), 49u);
  EXPECT_EQ(call("a", {{"op", "off"}}), json::parse(R"({"on":false,"boards":[]})"));
  EXPECT_TRUE(loadWatches().empty());
}

TEST_F(LiveBoardsTest, EntriesThatDoNotCheckOutArePassedOverSilently) {
  const std::string good = boardID(1);
  relay.boards().make(good, kBoardToken);
  // Each entry breaks one rule and keeps the rest valid, so a refusal can be traced to that rule.
  // The token with a dot is 40 characters long, for example, so its length is not what refuses it.
  struct Case {
    const char* name;
    json entry;
  } cases[] = {
      {"upper-case id", board("0000000000000000000A")},
      {"short id", board("0000000000000000001")},
      {"31-character token", board(good, std::string(31, 't'))},
      {"65-character token", board(good, std::string(65, 't'))},
      {"a dot in the token", board(good, std::string(39, 't') + ".")},
      {"no key", board(good, kBoardToken, "")},
      {"not an object", json("x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // json::array is spelled out because braces around a single json value may copy that value
    // instead of making a list of it. "why" is empty here, unlike for a board that failed, which
    // sets it to "network".
    EXPECT_EQ(on("a", json::array({c.entry})), json::parse(R"({"on":false,"boards":[],"failed":[],"why":""})"));
  }
  EXPECT_TRUE(loadWatches().empty());
  // The entries are judged before the relay is contacted: even those that name an existing board
  // cause no query.
  EXPECT_TRUE(relay.boards().queries(good).empty());
}

// A watch belongs to the app that first took the board. Another app's "on" gets "forbidden" for
// it, and neither its "off" by name nor its "off" for everything may remove it, though both answer
// as if all went well.
TEST_F(LiveBoardsTest, AnotherAppsBoardIsForbiddenAndItsOffLeavesIt) {
  const std::string id = boardID(7);
  relay.boards().make(id, kBoardToken);
  ASSERT_EQ(on("a", json::array({board(id)}))["boards"], json::array({id}));
  // The reason for the single board is in "failed", while the outer "why" says "network" since no
  // board was taken. When at least one is taken, as in the test of too many watches, the outer
  // "why" stays empty.
  EXPECT_EQ(on("b", json::array({board(id)})),
            json::parse(R"({"on":false,"boards":[],"failed":[{"id":")" + id + R"(","why":"forbidden"}],"why":"network"})"));
  EXPECT_EQ(call("b", {{"op", "off"}, {"boards", {{{"id", id}}}}}), json::parse(R"({"on":false,"boards":[]})"));
  EXPECT_EQ(call("b", {{"op", "off"}}), json::parse(R"({"on":false,"boards":[]})"));
  EXPECT_EQ(loadWatches().at(id).app, "a");
}

TEST_F(LiveBoardsTest, AGoneBoardIsNotWatchedAndASilentRelayKeepsTheWatch) {
  // Never made on the relay, so the relay answers that there is no such board. That is a definite
  // answer and refuses the watch, while silence, tried further down with the same id, leaves the
  // question open and keeps it.
  const std::string gone = boardID(8);
  EXPECT_EQ(on("a", json::array({board(gone)})),
            json::parse(R"({"on":false,"boards":[],"failed":[{"id":")" + gone + R"(","why":"gone"}],"why":"network"})"));
  EXPECT_TRUE(loadWatches().empty());

  // A port nobody listens on.
  ::setenv("VELLUMARK_LIVE_RELAY", ("http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort())).c_str(), 1);
  EXPECT_EQ(on("a", json::array({board(gone)}))["boards"], json::array({gone}));
  EXPECT_TRUE(testing::LogCapture::get().contains("live notify: a: first look: the relay did not answer"));
  auto w = loadWatches().at(gone);
  // An absent baseline differs from an empty one: absent means that no look has succeeded yet,
  // empty that a look found no records. Taking the one for the other would announce old records as
  // new.
  EXPECT_FALSE(w.known.has_value());  // its baseline comes with a later pass
}

TEST_F(LiveBoardsTest, TooManyWatchesRefuseANewOne) {
  std::map<std::string, BoardWatch> full;
  // Fills the file directly with 200 watches, since a single "on" takes no more than fifty boards.
  for (int i = 0; i < 200; ++i) {
    BoardWatch w;
    w.id = boardID(1000 + i);
    w.app = "a";
    w.k = kBoardKey;
    w.t = kBoardToken;
    // Gives the watch an empty baseline, as if a first look had found no records, rather than none
    // at all.
    w.known.emplace();
    full[w.id] = w;
  }
  ASSERT_TRUE(saveWatches(full).has_value());
  relay.boards().make(boardID(1), kBoardToken);
  // One request mixes a new board with one already watched. The new one would be number 201 and
  // fails with "too_many"; the other adds nothing to the count and is taken.
  json answer = on("a", json::array({board(boardID(1)), board(boardID(1000))}));
  EXPECT_EQ(answer["failed"], json::parse(R"([{"id":")" + boardID(1) + R"(","why":"too_many"}])"));
  // One already watched is taken again without a look at the relay.
  EXPECT_EQ(answer["boards"], json::array({boardID(1000)}));
  EXPECT_EQ(answer["why"], "");
  EXPECT_TRUE(relay.boards().queries(boardID(1000)).empty());
}

TEST_F(LiveBoardsTest, AFailedSaveIsToldAndTheFileKeepsItsContent) {
  const std::string id = boardID(9);
  relay.boards().make(id, kBoardToken);
  ASSERT_EQ(on("a", json::array({board(id)}))["on"], true);
  const std::string before = readAll(watchesPath());
  // A full disk fails the write, even for root.
  for (const json& request : {json{{"op", "on"}, {"boards", json::array({board(id)})}}, json{{"op", "off"}}}) {
    // Declared outside the inner block so that the size limit is lifted again before the answer is
    // checked and a failure is printed.
    json answer;
    {
      testing::FileSizeLimit full(1);
      answer = call("a", request);
    }
    // A failed "off" looks the same as a failed "on": "on" is false in both, so "why" and the
    // "error" text are what tell the failure from a success.
    EXPECT_EQ(answer["on"], false);
    EXPECT_EQ(answer["why"], "error");
    EXPECT_TRUE(answer["error"].is_string() && !answer["error"].get<std::string>().empty()) << answer;
  }
  // The bytes must be the same as before, so a save may not cut the old file short before the new
  // content is written in full.
  EXPECT_EQ(readAll(watchesPath()), before);
}

TEST_F(LiveBoardsTest, AnswersOpenInBothForms) {
  BoardWatch w;
  // The three key lengths of AES. Unpadded, the 16-byte key is 22 characters of base64 and the
  // 32-byte key 43, while 24 bytes make exactly 32 characters and need no padding in either
  // spelling.
  for (const auto& key : {std::string(16, 'a'), std::string(24, 'b'), std::string(32, 'c')}) {
    SCOPED_TRACE(key.size());
    w.k = base::base64URLEncode(key);  // URL-safe and unpadded reads too
    auto opened = detail::openAnswer(w, sealed(json::parse(R"({"n":1})"), base::base64Encode(key)));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, json::parse(R"({"n":1})"));
  }
  // The watch still has the 32-byte key of the last round, so a record sealed to another key of
  // the same length must fail to open rather than give wrong content.
  EXPECT_FALSE(detail::openAnswer(w, sealed(json::parse(R"({"n":1})"), base::base64Encode(std::string(32, 'x')))).has_value());
  EXPECT_FALSE(detail::openAnswer(w, "not base64 !").has_value());
  // Valid base64 is not enough: 27 bytes are too short to be a sealed answer and must be refused
  // before anything is read out of them.
  EXPECT_FALSE(detail::openAnswer(w, base::base64Encode(std::string(27, 'x'))).has_value());

  // Sealed by the Python implementation to the board's private key.
  json fixture = json::parse(readAll(testing::sourcePath() + "/tests/hub/phone/fixtures/board_private.json"));
  w.sk = fixture["sk"];
  // Set back to the key that sealed uses by default, so that the same watch can be tried with both
  // forms below.
  w.k = kBoardKey;
  for (const auto& a : fixture["answers"]) {
    SCOPED_TRACE(a["record"].dump());
    auto opened = detail::openAnswer(w, a["a"].get<std::string>());
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, a["record"]);
  }
  EXPECT_FALSE(detail::openAnswer(w, fixture["wrong"]["a"].get<std::string>()).has_value());
  // With a private key, the key form still opens.
  EXPECT_EQ(detail::openAnswer(w, sealed(json::parse(R"({"n":2})"))).value_or(json()), json::parse(R"({"n":2})"));
  // A damaged private key falls through to the key form.
  w.sk = json{{"d", "AAAA"}};
  // The private form needs the private key, so with a damaged one this answer stays closed
  // although it opened a moment ago. The record sealed to the plain key still opens, so the damage
  // costs no more than the one form.
  EXPECT_FALSE(detail::openAnswer(w, fixture["answers"][0]["a"].get<std::string>()).has_value());
  EXPECT_EQ(detail::openAnswer(w, sealed(json::parse(R"({"n":3})"))).value_or(json()), json::parse(R"({"n":3})"));
}

// paidAt gives the time of the latest payment in a record, 1 for a payment whose time is missing
// or 0, and 0 for none. The 1 keeps a payment without a time apart from no payment. The root
// counts as depth 0, so in the a-b-c-d case the object that holds "paid" is at depth 4 and is
// still searched.
TEST(LiveRecords, PaymentsAreFoundWithinTheirBounds) {
  struct Case {
    const char* name;
    const char* record;
    double want;
  } cases[] = {
      {"a method and a time", R"({"paid":{"method":"card","at":1765}})", 1765},
      {"a method without a time", R"({"paid":{"method":"cash"}})", 1},
      {"a time of 0", R"({"paid":{"method":"cash","at":0}})", 1},
      {"an empty method is no payment", R"({"paid":{"method":"","at":5}})", 0},
      {"a null method", R"({"paid":{"method":null,"at":5}})", 0},
      {"no paid object", R"({"paid":true})", 0},
      {"the latest of several", R"({"a":[{"paid":{"method":"x","at":3}},{"paid":{"method":"x","at":9}}]})", 9},
      {"depth 4 is searched", R"({"a":{"b":{"c":{"d":{"paid":{"method":"x","at":4}}}}}})", 4},
      {"depth 5 is not", R"({"a":{"b":{"c":{"d":{"e":{"paid":{"method":"x","at":5}}}}}}})", 0},
      {"not an object", R"("paid")", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::paidAt(json::parse(c.record)), c.want);
  }
  // The payment comes after 200 other entries, at index 200, and is not found: a long list is
  // searched up to its first 200 entries.
  json wide = json::array();
  for (int i = 0; i < 200; ++i) wide.push_back(0);
  wide.push_back(json::parse(R"({"paid":{"method":"x","at":7}})"));
  EXPECT_EQ(detail::paidAt(wide), 0);
}

TEST(LiveRecords, SummariesAndEvents) {
  LiveSpec spec = detail::cleanLiveSpec(json::parse(
      R"({"list":"items","key":"sku","field":"state","values":{"ready":"Order ready","gone":7},
          "labels":{"new":"New order","many":"%d new orders","other":"x","ask":5}})"));
  // Values and labels are cleaned differently. A value whose words are no string stays with empty
  // words, so "gone" is kept; a label that is no string ("ask") or has an unknown name ("other")
  // is dropped.
  EXPECT_EQ(spec.values, (std::map<std::string, std::string>{{"gone", ""}, {"ready", "Order ready"}}));
  EXPECT_EQ(spec.labels, (std::map<std::string, std::string>{{"many", "%d new orders"}, {"new", "New order"}}));

  json record = json::parse(R"({"items":[{"sku":"a"},{"sku":12},{"sku":null},{"id":"z"},{"sku":""}],"state":"open"})");
  LiveSummary s = detail::summarize(spec, record);
  // The number 12 becomes the text "12". A null, a missing or an empty key gives no id, so those
  // three items are left out and can never count as new.
  EXPECT_EQ(s.ids, (std::vector<std::string>{"a", "12"}));
  EXPECT_EQ(s.f, "open");
  EXPECT_EQ(s.h.size(), 16u);
  // The same content with its keys in another order gives the same hash, so a record that was
  // merely written differently is no change.
  EXPECT_EQ(detail::summarize(spec, json::parse(R"({"state":"open","items":[{"sku":"a"},{"sku":12},{"sku":null},{"id":"z"},{"sku":""}]})")).h, s.h);

  // Puts an event into one string as kind, field value and count, or "none". A null first argument
  // stands for a record that was not known before.
  auto ev = [&](const LiveSummary* known, const char* now) {
    auto e = detail::classify(spec, known, detail::summarize(spec, json::parse(now)));
    return e ? e->kind + ":" + e->f + ":" + std::to_string(e->n) : std::string("none");
  };
  EXPECT_EQ(ev(nullptr, R"({"items":[{"sku":"a"},{"sku":"b"}]})"), "new::2");
  EXPECT_EQ(ev(nullptr, R"({"items":[{"sku":"a"}]})"), "new::1");
  // For an unknown record, a field value that has words wins over "new". The value "gone" has
  // empty words, so the next case falls back to "new", with a count of 1 although the record has
  // no items.
  EXPECT_EQ(ev(nullptr, R"({"state":"ready"})"), "field:ready:1");
  EXPECT_EQ(ev(nullptr, R"({"state":"gone"})"), "new::1");
  EXPECT_EQ(ev(&s, base::toJSON(record).c_str()), "none");
  // Counts the ids that the known summary lacks: "b" and "c" make 2. The item "12" has gone from
  // the list, which adds nothing to the count.
  EXPECT_EQ(ev(&s, R"({"items":[{"sku":"a"},{"sku":"b"},{"sku":"c"}],"state":"open"})"), "new::2");
  // Item "12" is missing here too, so the content has changed in each of these three cases. A
  // payment or a field value with words is named before the plain change; "closed" has no words
  // and stays a "change".
  EXPECT_EQ(ev(&s, R"({"items":[{"sku":"a"}],"state":"open","paid":{"method":"card"}})"), "paid::1");
  EXPECT_EQ(ev(&s, R"({"items":[{"sku":"a"}],"state":"ready"})"), "field:ready:1");
  EXPECT_EQ(ev(&s, R"({"items":[{"sku":"a"}],"state":"closed"})"), "change::1");

  json many = json::array();
  for (int i = 0; i < 70; ++i) many.push_back({{"sku", std::to_string(i)}});
  LiveSummary kept = detail::summarize(spec, {{"items", many}});
  ASSERT_EQ(kept.ids.size(), 60u);
  // Of 70 items the last 60 are kept, "10" to "69", so the end of the list is what the next
  // comparison knows.
  EXPECT_EQ(kept.ids.front(), "10");
}

TEST(LiveRecords, TheNotificationsWords) {
  LiveSpec labels = detail::cleanLiveSpec(
      json::parse(R"({"values":{"ready":"Order ready"},"labels":{"new":"New order","many":"%d new orders","paid":"Paid"}})"));
  LiveSpec none;
  using E = std::vector<LiveEvent>;
  // The spec is held by reference, so labels and none have to outlive the table.
  struct Case {
    const char* name;
    const LiveSpec& spec;
    E events;
    std::string want;
  } cases[] = {
      {"many", labels, {{"new", "", 2}}, "2 new orders"},
      {"one new", labels, {{"new", "", 1}}, "New order"},
      {"new first, the rest counted", labels, {{"change", "", 1}, {"new", "", 2}, {"ask", "", 1}}, "2 new orders (+2)"},
      {"a field's words", labels, {{"change", "", 1}, {"field", "ready", 1}}, "Order ready (+1)"},
      {"a payment", labels, {{"paid", "", 1}}, "Paid"},
      {"a change without its label", labels, {{"change", "", 1}}, ""},
      {"questions without labels", none, {{"ask", "", 3}}, "New question"},
      {"new first without labels", none, {{"ask", "", 1}, {"new", "", 1}}, ""},
      {"nothing", labels, {}, ""},
  };
  // One event gives the words and the counts of the others are added up: change 1, new 2 and ask 1
  // give "2 new orders (+2)". If the leading event has no label the body is empty, even when a
  // question with its built-in words stands beside it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::liveBody(c.spec, c.events), c.want);
  }
  // Without a "many" label two new items use the words for one, and the number is not shown.
  LiveSpec noMany = detail::cleanLiveSpec(json::parse(R"({"labels":{"new":"New order"}})"));
  EXPECT_EQ(detail::liveBody(noMany, {{"new", "", 2}}), "New order");
}

TEST_F(LiveBoardsTest, APassNotifiesWhatCameAfterTheBaseline) {
  const std::string id = boardID(20);
  relay.boards().make(id, kBoardToken);
  // On the board before "on", so the first look takes it into the baseline. The spec names no key,
  // so the items are told apart by their "id".
  relay.boards().addAnswer(id, "r1", sealed({{"items", {{{"id", "x"}}}}}));
  json spec = json::parse(R"({"list":"items","labels":{"new":"New order","many":"%d new orders"}})");
  ASSERT_EQ(on("a", json::array({board(id)}), spec)["on"], true);
  liveTick(*desk);
  EXPECT_TRUE(shown.empty());  // what was there before "on"

  relay.boards().addAnswer(id, "r2", sealed({{"items", {{{"id", "p"}}, {{"id", "q"}}}}}));
  // A record marked "_tv" is not shown or counted. It still moves the cursor: three answers were
  // added by now, and the next query asks for what came since 3.
  relay.boards().addAnswer(id, "tv", sealed({{"_tv", true}, {"items", {{{"id", "p"}}}}}));
  liveTick(*desk);
  EXPECT_EQ(shown, (std::vector<std::string>{"App a\t2 new orders"}));
  liveTick(*desk);
  EXPECT_EQ(shown.size(), 1u);
  auto q = relay.boards().queries(id);
  EXPECT_EQ(q.back(), "/b/" + id + "?since=3");

  // Off: the pass moves on and shows nothing, now or later.
  writeAll(core::DataDir() + "/desk_prefs.json", R"({"notify_off":true})");
  relay.boards().addAnswer(id, "r3", sealed({{"items", {{{"id", "s"}}}}}));
  liveTick(*desk);
  fs::remove(core::DataDir() + "/desk_prefs.json");
  liveTick(*desk);
  EXPECT_EQ(shown.size(), 1u);
  // The cursor went from 3 to 4 in the pass that showed nothing, which is why the pass after it,
  // with notifications on again, has nothing left to tell.
  EXPECT_EQ(loadWatches().at(id).last, "4");
}

TEST_F(LiveBoardsTest, QuestionsAChangeAndNewItemsMakeOneNotification) {
  json fixture = json::parse(readAll(testing::sourcePath() + "/tests/hub/phone/fixtures/board_private.json"));
  const std::string id = boardID(21);
  relay.boards().make(id, kBoardToken);
  relay.boards().addAnswer(id, "r1", sealed({{"n", 1}}));
  relay.boards().addMessage(id, {{"o", nullptr}});
  json entry = board(id);
  // The private key lets the watch open the private form used for "r2" below.
  entry["sk"] = fixture["sk"];
  json spec = json::parse(R"({"list":"items","labels":{"new":"New order"}})");
  ASSERT_EQ(on("a", json::array({entry}), spec)["on"], true);
  EXPECT_EQ(loadWatches().at(id).mlast, 1.0);
  // The first look's message call carried the board's token.
  EXPECT_EQ(relay.boards().bearers(id).back(), "Bearer " + kBoardToken);

  relay.boards().addAnswer(id, "r1", sealed({{"n", 2}}));                          // change
  relay.boards().addAnswer(id, "r2", fixture["answers"][0]["a"].get<std::string>());  // two items, private form
  // A message counts as a question while its "o" is null, false, 0 or missing. That makes four of
  // the six added here; true and "answered" do not count.
  for (const json& o : {json(nullptr), json(false), json(0), json(true), json("answered")}) {
    relay.boards().addMessage(id, {{"o", o}});
  }
  relay.boards().addMessage(id, json::object());
  liveTick(*desk);
  // "new" (2) names it; the change and four questions follow as (+5).
  EXPECT_EQ(shown, (std::vector<std::string>{"App a\tNew order (+5)"}));
  // The last query of a pass is the one for messages, and it starts from the single message that
  // the first look had seen.
  EXPECT_EQ(relay.boards().queries(id).back(), "/b/" + id + "/m?since=1");

  // Only questions, and no "ask" label: the built-in words.
  relay.boards().addMessage(id, {{"o", nullptr}});
  liveTick(*desk);
  EXPECT_EQ(shown.back(), "App a\tNew question");
}

// Each query shows what the answer before it said. The first look gets "r7", so the next pass
// sends have=r7 and receives null; the pass after that sends no "have" and receives no marker at
// all, which leaves the last query without one too.
TEST_F(LiveBoardsTest, TheRevisionMarkerGoesBackAsItCame) {
  const std::string id = boardID(22);
  relay.boards().make(id, kBoardToken);
  relay.boards().setRev(id, json("r7"));
  ASSERT_EQ(on("a", json::array({board(id)}))["on"], true);
  EXPECT_EQ(relay.boards().queries(id).back(), "/b/" + id + "?since=0");
  relay.boards().setRev(id, json(nullptr));
  liveTick(*desk);
  EXPECT_EQ(relay.boards().queries(id).back(), "/b/" + id + "?since=0&have=r7");
  relay.boards().setRev(id, std::nullopt);
  liveTick(*desk);
  EXPECT_EQ(relay.boards().queries(id).back(), "/b/" + id + "?since=0");  // null sends no have
  liveTick(*desk);
  EXPECT_EQ(relay.boards().queries(id).back(), "/b/" + id + "?since=0");
}

TEST_F(LiveBoardsTest, APassDropsTheWatchesOfGoneAppsAndBoards) {
  const std::string kept = boardID(30), gone = boardID(31), ofGoneApp = boardID(32);
  // All three boards are made on the relay, so the board of the deleted app would still answer:
  // its watch goes because the app is missing, and the removed board's because the relay no longer
  // has it.
  for (const auto& id : {kept, gone}) relay.boards().make(id, kBoardToken);
  relay.boards().make(ofGoneApp, kBoardToken);
  ASSERT_EQ(on("a", json::array({board(kept), board(gone)}))["boards"].size(), 2u);
  ASSERT_EQ(on("b", json::array({board(ofGoneApp)}))["boards"].size(), 1u);
  relay.boards().remove(gone);
  fs::remove_all(tmp.file("mine/b"));
  liveTick(*desk);
  auto left = loadWatches();
  EXPECT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.contains(kept));
}

TEST_F(LiveBoardsTest, RenameMovesOrDropsAnAppsWatches) {
  const std::string id = boardID(40);
  relay.boards().make(id, kBoardToken);
  ASSERT_EQ(on("a", json::array({board(id)}))["on"], true);
  renameWatches("a", "shop");
  EXPECT_EQ(loadWatches().at(id).app, "shop");
  // An empty new name means that the app has none any more, and its watches are removed instead of
  // moved.
  renameWatches("shop", "");
  EXPECT_TRUE(loadWatches().empty());
}

// A pass checks its boards without the watches' lock: what the app says
// meanwhile decides what the pass may show.
TEST_F(LiveBoardsTest, ABoardTurnedOffDuringAPassShowsNothing) {
  const std::string id = boardID(45), other = boardID(46);
  json spec = json::parse(R"({"labels":{"new":"New order"}})");
  relay.boards().make(id, kBoardToken);
  relay.boards().make(other, kBoardToken);
  ASSERT_EQ(on("a", json::array({board(id)}), spec)["on"], true);
  ASSERT_EQ(on("b", json::array({board(other)}), spec)["on"], true);

  // The app turns its watching off while the pass asks the relay.
  relay.boards().addAnswer(id, "r1", sealed({{"n", 1}}));
  relay.boards().addAnswer(other, "r1", sealed({{"n", 1}}));
  // Runs while the pass waits for this very answer. If the pass held the watches' lock during the
  // request, this "off" would wait for the pass and the pass for it, and neither would finish.
  relay.boards().beforeNextAnswers(id, [&] {
    EXPECT_EQ(call("a", {{"op", "off"}})["boards"], json::array());
  });
  liveTick(*desk);
  // The other app's board shows that the pass goes on with the rest after one watch was taken away
  // under it.
  EXPECT_EQ(shown, (std::vector<std::string>{"App b\tNew order"}));
  EXPECT_FALSE(loadWatches().contains(id));
}

// Turned off and on again during a pass, a board is watched from what the
// new first look found: the pass shows nothing of what was on the board
// before that, and leaves its older cursors off the new watch.
TEST_F(LiveBoardsTest, ABoardTurnedOffAndOnAgainDuringAPassStartsAfresh) {
  const std::string id = boardID(49);
  json spec = json::parse(R"({"labels":{"new":"New order"}})");
  relay.boards().make(id, kBoardToken);
  ASSERT_EQ(on("a", json::array({board(id)}), spec)["on"], true);
  relay.boards().addAnswer(id, "r1", sealed({{"n", 1}}));
  // The app does so as the pass looks it up, before the pass asks the relay.
  bool again = false;
  builder::detail::setStageHook([&](std::string_view step) {
    // Other steps leave the flag alone, and the first "folder-wait" sets it before the two calls
    // below. Should those calls or a later pass reach the step again, the hook returns at once
    // instead of starting over.
    if (step != "folder-wait" || std::exchange(again, true)) return;
    EXPECT_EQ(call("a", {{"op", "off"}})["boards"], json::array());
    EXPECT_EQ(on("a", json::array({board(id)}), spec)["boards"], json::array({id}));
  });
  liveTick(*desk);
  // The hook refers to local variables, so it is removed before they go out of scope.
  builder::detail::setStageHook({});
  ASSERT_TRUE(again);
  liveTick(*desk);
  EXPECT_TRUE(shown.empty());
  // The cursor comes from the second first look, which already found "r1". The next record, "r2",
  // is therefore the first to be shown.
  EXPECT_EQ(loadWatches().at(id).last, "1");

  relay.boards().addAnswer(id, "r2", sealed({{"n", 2}}));
  liveTick(*desk);
  EXPECT_EQ(shown, (std::vector<std::string>{"App a\tNew order"}));
}

// An Undo moves the app's files out before it puts the version's in: a pass
// that comes meanwhile waits for it, instead of taking the app for gone,
// dropping its watches and showing nothing of what came.
TEST_F(LiveBoardsTest, APassDuringAnUndoKeepsTheAppsWatches) {
  const std::string id = boardID(48);
  relay.boards().make(id, kBoardToken);
  ASSERT_EQ(on("a", json::array({board(id)}), json::parse(R"({"labels":{"new":"New order"}})"))["on"], true);
  relay.boards().addAnswer(id, "r1", sealed({{"n", 1}}));
  apphost::App a = app("a");
  // The snapshot gives the Undo a version to go back to; the page written after it is the change
  // that is undone.
  ASSERT_TRUE(builder::snapshot(a).has_value());
  writeAll(a.dir + "/index.html", "<p>two</p>");

  // The pass runs on a thread of its own from inside the Undo, which goes
  // on once the pass waits for the app's folder or is over.
  static thread_local bool onPass = false;
  std::mutex mu;
  std::condition_variable cv;
  bool waits = false, over = false;
  auto tell = [&](bool& flag) {
    std::lock_guard lock(mu);
    flag = true;
    cv.notify_all();
  };
  // Declared after the mutex and the condition variable, so it is destroyed first: the future of
  // std::async waits for its thread, which may still use both, if an ASSERT leaves the test early.
  std::future<void> pass;
  builder::detail::setStageHook([&](std::string_view step) {
    if (step == "folder-wait" && onPass) return tell(waits);
    // Between "moved-old" and the end of the Undo the app's folder is without its files, which is
    // the moment the pass has to meet. The check of the future keeps a second such step from
    // starting another pass.
    if (step != "moved-old" || pass.valid()) return;
    pass = std::async(std::launch::async, [&] {
      onPass = true;
      liveTick(*desk);
      tell(over);
    });
    std::unique_lock lock(mu);
    // Waiting for either flag keeps the test from hanging: a pass that does not wait for the
    // folder sets "over" when it is done, and the checks at the end then judge what it did.
    cv.wait(lock, [&] { return waits || over; });
  });
  auto undone = builder::revertApp(a);
  builder::detail::setStageHook({});
  ASSERT_TRUE(undone) << undone.error().message();
  ASSERT_TRUE(pass.valid());
  // Joins the pass, so what it stored and showed can be read here without a lock.
  pass.get();
  EXPECT_EQ(readAll(a.dir + "/plugin.json"), R"({"name":"App a"})");
  EXPECT_TRUE(loadWatches().contains(id));
  EXPECT_EQ(shown, (std::vector<std::string>{"App a\tNew order"}));
}

// A pass whose watches could not be saved would find the same records again
// next time: it shows them once, when the pass that saves them is over.
TEST_F(LiveBoardsTest, APassThatCannotSaveShowsItsEventsOnlyOnce) {
  const std::string id = boardID(47);
  relay.boards().make(id, kBoardToken);
  ASSERT_EQ(on("a", json::array({board(id)}), json::parse(R"({"labels":{"new":"New order"}})"))["on"], true);
  relay.boards().addAnswer(id, "r1", sealed({{"n", 1}}));
  {
    // Neither of these two passes can store its cursor, so both find "r1" as new. After the limit
    // is lifted the third pass saves and shows it, and the fourth finds nothing.
    testing::FileSizeLimit full(1);
    liveTick(*desk);
    liveTick(*desk);
  }
  liveTick(*desk);
  liveTick(*desk);
  EXPECT_EQ(shown, (std::vector<std::string>{"App a\tNew order"}));
  EXPECT_EQ(loadWatches().at(id).last, "1");
}

TEST_F(LiveBoardsTest, TheFileKeepsItsFieldsInOrder) {
  const std::string id = boardID(50);
  relay.boards().make(id, kBoardToken);
  relay.boards().setRev(id, json("r1"));
  relay.boards().addAnswer(id, "r1", sealed({{"state", "open"}}));
  ASSERT_EQ(on("a", json::array({board(id)}), json::parse(R"({"field":"state","labels":{"change":"Changed"}})"))["on"], true);
  // Compared as text to fix the order of the fields. Parts of the spec that were not given are
  // left out, and the cursor is written as a number although the loaded watch holds it as a
  // string. The hash is taken from the loaded watch because it depends on the content.
  EXPECT_EQ(readAll(watchesPath()),
            R"({")" + id + R"(":{"id":")" + id + R"(","app":"a","k":")" + kBoardKey + R"(","t":")" + kBoardToken +
                R"(","spec":{"field":"state","labels":{"change":"Changed"}},"last":1,"rev":"r1","known":{"r1":{"paid":0,"h":")" +
                loadWatches().at(id).known->at("r1").h + R"(","f":"open"}}}})");
}

}  // namespace
}  // namespace tessary::phone
