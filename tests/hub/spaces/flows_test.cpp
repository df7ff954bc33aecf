// The flows between apps: reads counted and saved by the timer on the
// test's clock, and the join of the apps' declarations with the reads.
#include "hub/spaces/flows.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/text/json.h"
#include "test_support.h"

namespace tessary::spaces {
namespace {

using base::json;
using testing::modeOf;
using testing::readAll;
using testing::writeAll;

// 2026-06-15, mid-afternoon in most zones.
constexpr int64_t kNow = 1'781'530'000'000;

// Replaces the two things the flows take from outside. The clock returns "now", and a save that
// would wait for a timer is put in "timers" instead. The tests move the time and run the save
// themselves, so none of them has to wait.
class FlowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table lives in memory as well as in the file. Both are cleared, or the counts of one
    // test would show up in the next.
    std::filesystem::remove(flowsPath());
    detail::resetFlows();
    base::setClockForTest([this] { return now; });
    detail::setFlowTimer([this](std::chrono::milliseconds delay, std::function<void()> save) {
      timers.push_back({delay, now, std::move(save)});
    });
  }
  void TearDown() override {
    // The hooks hold a pointer to this fixture, so they must be gone before it is destroyed.
    detail::setFlowTimer({});
    base::setClockForTest({});
    detail::resetFlows();
  }

  struct Timer {
    std::chrono::milliseconds delay;
    // The test's time when the save was asked for, not when it is due.
    int64_t at;
    std::function<void()> save;
  };
  // Runs the pending save as its timer would, once its delay has passed.
  void fire() {
    // A failed ASSERT here leaves fire() but not the test that called it.
    ASSERT_FALSE(timers.empty());
    // Taken out of the list before it runs, so a save that asks for another timer can add to the
    // list without touching the one in use.
    Timer t = std::move(timers.front());
    timers.erase(timers.begin());
    // Sets the clock to the moment the save is due, counted from when it was asked for and not
    // from the current time.
    now = t.at + t.delay.count();
    t.save();
  }

  int64_t now = kNow;
  std::vector<Timer> timers;
};

TEST_F(FlowsTest, ReadsOfItselfOrWithoutAnIdAreNotCounted) {
  struct Case {
    const char* name;
    std::string read, reader;
  } cases[] = {{"itself", "notes", "notes"}, {"no read app", "", "notes"}, {"no reader", "notes", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    noteFlowRead(c.read, c.reader);
  }
  EXPECT_TRUE(flowReadsCopy().empty());
  // A read that is not counted must not start a save either.
  EXPECT_TRUE(timers.empty());
}

TEST_F(FlowsTest, FortyReadsMakeOneWriteTenSecondsAfterTheFirst) {
  for (int i = 0; i < 40; ++i) {
    noteFlowRead("notes", "reader");
    now += 200;  // all within 8 s
  }
  // The first read starts the timer and the other 39 are added to the same pending save. They take
  // 40 times 200 ms, 8 s in all, which is inside the 10 s.
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].delay, std::chrono::seconds(10));
  // The delay runs from the first read. Later reads don't push it back, so steady reading can't
  // put off the save for good.
  EXPECT_EQ(timers[0].at, kNow);
  EXPECT_FALSE(std::filesystem::exists(flowsPath()));

  fire();
  const std::string today = localDay(kNow);
  // ">" is escaped as every JSON file of the program writes it.
  EXPECT_EQ(readAll(flowsPath()), R"({"notes\u003ereader":{")" + today + R"(":40}})");
  EXPECT_EQ(modeOf(flowsPath()), 0600u);

  // The next read starts the next save; nothing is pending until then.
  EXPECT_TRUE(timers.empty());
  // The other direction has a key of its own. The save writes the whole table, so the 40 from
  // before are still there.
  noteFlowRead("reader", "notes");
  ASSERT_EQ(timers.size(), 1u);
  fire();
  EXPECT_EQ(json::parse(readAll(flowsPath())),
            json::parse(R"({"notes>reader":{")" + today + R"(":40},"reader>notes":{")" + today + R"(":1}})"));
}

TEST_F(FlowsTest, OldDaysLeaveAtTheNextSaveAndEmptyPairsGo) {
  // The two sides of the limit: a count 30 days old is kept, one of 31 days goes.
  const std::string old31 = localDay(kNow, 31), kept30 = localDay(kNow, 30), today = localDay(kNow);
  writeAll(flowsPath(), base::toJSON(json{{"a>b", {{old31, 4}, {kept30, 2}}}, {"c>d", {{old31, 9}}}}));
  // Loaded on first use, and kept as it is until a save.
  EXPECT_EQ(flowReadsCopy().at("c>d").at(old31), 9);
  noteFlowRead("a", "b");
  fire();
  // "a>b" loses its oldest day and gains today's read. "c>d" had nothing but a day that is too
  // old, so the pair goes as a whole.
  EXPECT_EQ(json::parse(readAll(flowsPath())), (json{{"a>b", {{kept30, 2}, {today, 1}}}}));
}

TEST_F(FlowsTest, AnUnreadableFileIsAnEmptyTable) {
  writeAll(flowsPath(), "{not json");
  EXPECT_TRUE(flowReadsCopy().empty());
  noteFlowRead("a", "b");
  // The save replaces the broken file with a readable one that starts from the new read.
  fire();
  EXPECT_EQ(json::parse(readAll(flowsPath())), (json{{"a>b", {{localDay(kNow), 1}}}}));
}

// The ordered JSON keeps the fields in the order toJSON() puts them, so the expected texts below
// also fix that order.
std::string flowsText(const std::vector<PairFlow>& flows) {
  base::ordered_json list = base::ordered_json::array();
  for (const auto& f : flows) list.push_back(f.toJSON());
  return base::toJSON(list);
}

TEST(FlowsFor, JoinsDeclarationsAndReads) {
  // Days are counted back from kNow, and the same moment is passed to flowsFor(), so the result
  // doesn't depend on the real date.
  const std::string today = localDay(kNow), d3 = localDay(kNow, 3), d6 = localDay(kNow, 6), d7 = localDay(kNow, 7),
                    d20 = localDay(kNow, 20), d40 = localDay(kNow, 40);
  auto declared = [](std::string what, std::map<std::string, int64_t> in, std::map<std::string, int64_t> out) {
    return AppFlow{std::move(what), std::move(in), std::move(out)};
  };
  // The flows are listed by the app that declares them and then by the other app. In the first row
  // x reports 5 out and y reports 3 in for the same day; that is one move told twice, so it counts
  // 5 and not 8. A pair is named in alphabetical order whatever the order of the ids, and "what"
  // is left out when neither side gives one.
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::map<std::string, DeclaredFlows> flows;
    FlowReads reads;
    std::string want;
  } cases[] = {
      {"both sides of one move count once, at the larger",
       {"x", "y"},
       {{"x", {{"y", declared("orders", {}, {{today, 5}})}}}, {"y", {{"x", declared("", {{today, 3}}, {})}}}},
       {},
       R"([{"a":"x","b":"y","items":5,"what":"orders","reads":0,"last":")" + today + R"("}])"},
      {"the week is today and the six days before",
       {"y", "x"},
       {{"x", {{"y", declared("", {}, {{d6, 2}, {d7, 7}})}}}},
       {},
       R"([{"a":"x","b":"y","items":2,"reads":0,"last":")" + d6 + R"("}])"},
      {"twenty days ago is listed quiet, forty days ago not at all",
       {"a", "b", "c"},
       {{"a", {{"b", declared("", {}, {{d20, 4}})}, {"c", declared("", {}, {{d40, 4}})}}}},
       {{"c>b", {{d40, 9}}}},
       R"([{"a":"a","b":"b","items":0,"reads":0,"last":")" + d20 + R"("}])"},
      {"reads both ways add up in one pair",
       {"p", "q"},
       {},
       {{"p>q", {{today, 2}, {d3, 1}}}, {"q>p", {{d3, 4}, {d7, 50}}}},
       R"([{"a":"p","b":"q","items":0,"reads":7,"last":")" + today + R"("}])"},
      {"towards itself or an app not asked for is ignored",
       {"x", "y", "x"},
       {{"x", {{"x", declared("", {}, {{today, 5}})}, {"z", declared("", {}, {{today, 5}})}}}},
       {{"x>z", {{today, 3}}}, {"x", {{today, 3}}}},
       "[]"},
      {"sorted by a then b",
       {"b", "a", "c"},
       {},
       {{"c>b", {{today, 1}}}, {"b>a", {{today, 1}}}, {"c>a", {{today, 1}}}},
       R"([{"a":"a","b":"b","items":0,"reads":1,"last":")" + today + R"("},{"a":"a","b":"c","items":0,"reads":1,"last":")" +
           today + R"("},{"a":"b","b":"c","items":0,"reads":1,"last":")" + today + R"("}])"},
  };
  // The days decide what is counted. Six days ago is in the week and seven is not, so the reads of
  // p and q come to 2 + 1 + 4 = 7 without the 50. At twenty days a pair is still listed, with
  // zeros and its last day; at forty it is gone. An id asked for twice counts once, and a read key
  // without ">" is skipped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flowsText(flowsFor(c.ids, c.flows, c.reads, kNow)), c.want);
  }
}

TEST(ParseFlows, TheWholeValueOrNothing) {
  const std::string good = R"({"shop":{"what":"  orders  ","in":{"2026-06-15":2},"out":{"2026-06-14":1}}})";
  // The value may come as an object or as a text that holds one, and both must give the same
  // result.
  auto fromText = parseFlows(json(good));
  auto fromObject = parseFlows(json::parse(good));
  ASSERT_TRUE(fromText.has_value());
  ASSERT_TRUE(fromObject.has_value());
  for (const auto* f : {&*fromText, &*fromObject}) {
    const AppFlow& shop = f->at("shop");
    EXPECT_EQ(shop.what, "orders");
    EXPECT_EQ(shop.in.at("2026-06-15"), 2);
    EXPECT_EQ(shop.out.at("2026-06-14"), 1);
  }

  // The limit of 30 is in characters. In UTF-8 an é takes two bytes, so a cut at 30 bytes would
  // leave 15 of them.
  auto cut = parseFlows(json::parse(R"({"shop":{"what":"ééééééééééééééééééééééééééééééééééééééééé"}})"));
  ASSERT_TRUE(cut.has_value());
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "é";
  EXPECT_EQ(cut->at("shop").what, thirty);
  auto forty = parseFlows(json::parse(R"({"shop":{"what":"0123456789012345678901234567890123456789"}})"));
  ASSERT_TRUE(forty.has_value());
  EXPECT_EQ(forty->at("shop").what, "012345678901234567890123456789");

  // The first row has a faulty entry beside a good one, and the good one is not kept: a single
  // wrong count refuses the whole value. The plain sentence shows that a text has to hold JSON and
  // is not taken as a description.
  struct Bad {
    const char* name;
    json value;
  } bad[] = {
      {"a count of 1.5", json::parse(R"({"shop":{"in":{"2026-06-15":1.5}},"other":{"out":{"2026-06-15":2}}})")},
      {"a count as text", json::parse(R"({"shop":{"in":{"2026-06-15":"2"}}})")},
      {"what as a number", json::parse(R"({"shop":{"what":3}})")},
      {"an entry that is a list", json::parse(R"({"shop":[1]})")},
      {"a plain sentence", json("moved some orders")},
      {"a number", json(12)},
      {"a list", json::parse("[]")},
      {"nothing", json()},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parseFlows(c.value).has_value());
  }
}

}  // namespace
}  // namespace tessary::spaces
