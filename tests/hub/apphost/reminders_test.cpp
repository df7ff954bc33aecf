#include "hub/apphost/reminders.h"

#include <gtest/gtest.h>
#include <time.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "hub/apphost/app_host_fixture.h"
#include "hub/apphost/notify.h"
#include "hub/core/dirs.h"
#include "test_support.h"

namespace tessary::apphost {
namespace {

using base::json;
using tessary::testing::readAll;
using tessary::testing::writeAll;

// Times are in milliseconds, so a day is 86,400,000 and sums with kMonday need 64 bits.
constexpr int64_t kMinute = 60'000;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

// Times below are in UTC: 2024-01-15 is a Monday.
constexpr int64_t kMonday = 1'705'276'800'000;  // 2024-01-15T00:00:00Z

// The daily expectations count their hours from midnight UTC, so the zone has to be pinned or they
// would shift with the machine. tzset makes the C library take up the new TZ. Nothing puts the old
// value back, so it stays for the tests that follow.
void useUTC() {
  base::setEnv("TZ", "UTC");
  ::tzset();
}

class RemindersTest : public ::testing::Test {
 protected:
  // Starts with no reminder file, hence no reminders and no allowances. Removing a file that does
  // not exist is no error for std::filesystem::remove.
  void SetUp() override {
    useUTC();
    std::filesystem::remove(remindersPath());
    now = kMonday + 12 * kHour;
    // The lambda reads the member at each call, so a test that changes now moves the clock at
    // once.
    base::setClockForTest([this] { return now; });
  }
  void TearDown() override {
    // The clock holds a pointer to this fixture and must be let go before the fixture is
    // destroyed.
    base::setClockForTest({});
    std::filesystem::remove(remindersPath());
  }
  // Loads before it saves, so reminders and allowances already in the file survive. A failed
  // ASSERT here leaves just this helper; the calling test goes on.
  void allow(const std::string& app) {
    RemindFile f = loadReminders();
    f.allowed[app] = true;
    ASSERT_TRUE(f.save().has_value());
  }
  json set(const std::string& app, const json& o) { return remindBridge(app, "set", o); }

  int64_t now = 0;
};

// The app and rid match the key remindKey("a", "d") that the daily test files it under. fired is
// the moment up to which occurrences count as dealt with, and empty days mean every day of the
// week.
Reminder daily(int hour, int minute, std::vector<int> days = {}, int64_t fired = 0) {
  Reminder r;
  r.app = "a";
  r.rid = "d";
  r.title = "daily";
  RemindDaily d;
  d.hour = hour;
  d.minute = minute;
  d.days = std::move(days);
  r.daily = d;
  r.fired = fired;
  return r;
}

// Each case gives the raw arguments and the reminder expected from them. An unset days marks a
// one-time case; a set but empty one is a daily reminder without a weekday limit.
TEST(CleanReminder, WellFormedArgumentsBecomeReminders) {
  useUTC();
  const int64_t now = kMonday;
  struct Case {
    const char* name;
    json o;
    std::string rid, title, body;
    std::optional<std::vector<int>> days;  // none: one-time
    int64_t at;
  };
  // Worked values: 5000.9 loses its fraction and becomes 5000. The body is cut to 240 characters
  // with its leading blank counted, 1 + 239. 01:30:00.25 at +01:00 is 00:30:00.250 UTC. Of the
  // days 1, 1, 9, 3.5, 5 and "2", the repeat, the one out of range, the fraction and the text drop
  // out, which leaves 1 and 5. The first daily case also shows that the minute may be left out.
  const Case cases[] = {
      {"a number as the id, a trimmed title",
       {{"id", 7}, {"title", "  Tea  "}, {"at", now + 5000.9}},
       "7",
       "Tea",
       "",
       std::nullopt,
       now + 5000},
      {"long texts are cut, the body untrimmed",
       {{"id", " tea.time-1 "},
        {"title", std::string(85, 't')},
        {"body", " " + std::string(250, 'b')},
        {"at", now + 1}},
       "tea.time-1",
       std::string(80, 't'),
       " " + std::string(239, 'b'),
       std::nullopt,
       now + 1},
      {"an RFC 3339 time with a zone and a fraction",
       {{"id", "x"}, {"title", "T"}, {"at", "2024-01-15T01:30:00.25+01:00"}},
       "x",
       "T",
       "",
       std::nullopt,
       kMonday + 30 * kMinute + 250},
      {"a daily reminder keeps whole weekdays once, in order",
       {{"id", "d"}, {"title", "T"}, {"daily", {{"hour", 9}, {"days", {1, 1, 9, 3.5, 5, "2"}}}}},
       "d",
       "T",
       "",
       std::vector<int>{1, 5},
       0},
      {"daily wins over at",
       {{"id", "d"}, {"title", "T"}, {"daily", {{"hour", 23}, {"minute", 59.0}}}, {"at", 5}},
       "d",
       "T",
       "",
       std::vector<int>{},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cleanReminder("app", c.o, now);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->app, "app");
    EXPECT_EQ(r->rid, c.rid);
    EXPECT_EQ(r->title, c.title);
    EXPECT_EQ(r->body, c.body);
    // Must hold before the branch below, which reads through r->daily when the case expects a
    // daily reminder.
    ASSERT_EQ(r->daily.has_value(), c.days.has_value());
    if (c.days) {
      EXPECT_EQ(r->daily->days, *c.days);
      EXPECT_EQ(r->fired, now);  // nothing from before its making fires
      // Stays 0 even in the last case, which passes at: 5 next to daily.
      EXPECT_EQ(r->at, 0);
    } else {
      EXPECT_EQ(r->at, c.at);
    }
  }
}

// The whole sentence is compared, since the bridge hands it on to the app as its error text. The
// dashes in the ranges are en dashes, so a plain hyphen would not match.
TEST(CleanReminder, IllFormedArgumentsAreRefusedWithTheirSentence) {
  const int64_t now = kMonday;
  const std::string badID = "remind.set: id must be 1–40 letters, digits, _ . or -";
  const std::string badDaily = "remind.set: daily needs {hour: 0–23, minute: 0–59}";
  const std::string notATime = "remind.set: at must be a time (milliseconds or an ISO string)";
  struct Case {
    const char* name;
    json o;
    std::string error;
  };
  // The bounds are tight: 41 characters are one too many for an id, and an at equal to now is
  // already past, while the test above accepts now + 1. A null daily or at counts as not given, so
  // that case gets the sentence for neither.
  const Case cases[] = {
      {"no id", {{"title", "T"}, {"at", now + 1}}, badID},
      {"a null id", {{"id", nullptr}, {"title", "T"}, {"at", now + 1}}, badID},
      {"a blank in the id", {{"id", "a b"}, {"title", "T"}, {"at", now + 1}}, badID},
      {"41 characters", {{"id", std::string(41, 'i')}, {"title", "T"}, {"at", now + 1}}, badID},
      {"no title", {{"id", "x"}, {"at", now + 1}}, "remind.set: a title is required"},
      {"a blank title",
       {{"id", "x"}, {"title", " \n "}, {"at", now + 1}},
       "remind.set: a title is required"},
      {"hour 24", {{"id", "x"}, {"title", "T"}, {"daily", {{"hour", 24}}}}, badDaily},
      {"a fraction of an hour",
       {{"id", "x"}, {"title", "T"}, {"daily", {{"hour", 9.5}}}},
       badDaily},
      {"the hour as text", {{"id", "x"}, {"title", "T"}, {"daily", {{"hour", "9"}}}}, badDaily},
      {"no hour", {{"id", "x"}, {"title", "T"}, {"daily", {{"minute", 5}}}}, badDaily},
      {"minute 60",
       {{"id", "x"}, {"title", "T"}, {"daily", {{"hour", 1}, {"minute", 60}}}},
       badDaily},
      {"neither daily nor at",
       {{"id", "x"}, {"title", "T"}},
       "remind.set: give daily: {hour, minute} or at: <time>"},
      {"a null at",
       {{"id", "x"}, {"title", "T"}, {"daily", nullptr}, {"at", nullptr}},
       "remind.set: give daily: {hour, minute} or at: <time>"},
      {"at as a flag", {{"id", "x"}, {"title", "T"}, {"at", true}}, notATime},
      {"at as a word", {{"id", "x"}, {"title", "T"}, {"at", "tomorrow"}}, notATime},
      {"a time without a zone",
       {{"id", "x"}, {"title", "T"}, {"at", "2030-01-15T01:30:00"}},
       notATime},
      {"at now", {{"id", "x"}, {"title", "T"}, {"at", now}}, "remind.set: at is in the past"},
      {"at before now",
       {{"id", "x"}, {"title", "T"}, {"at", "2020-01-01T00:00:00Z"}},
       "remind.set: at is in the past"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cleanReminder("app", c.o, now);
    // Has to stop the test on success, because error() may be read only from a failed result.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Runs one tick over one daily reminder and checks three things: whether it is due, how far fired
// moves, and when it goes off next.
TEST(RemindTimes, DailyOccurrencesAndDueReminders) {
  useUTC();
  const int64_t nine = kMonday + 9 * kHour;
  struct Case {
    const char* name;
    Reminder r;
    int64_t now;
    bool due;
    int64_t firedAfter;
    std::optional<int64_t> nextAfter;  // next at `now`, after the tick
  };
  // Fired moves to the latest occurrence, shown or not. In the 10:30 case the 9:00 one is 90
  // minutes late, so it is not shown, yet fired becomes 9:00 and it cannot come up again. In the
  // Friday case last Friday's 9:00 lies before fired (Monday 8:59), so nothing changes, and the
  // next one is four days ahead.
  const Case cases[] = {
      {"made at 9:00:30 it first goes off the next day", daily(9, 0, {}, nine + 30'000),
       nine + 40'000, false, nine + 30'000, nine + kDay},
      {"made at 8:59 it goes off at the first tick after 9:00", daily(9, 0, {}, nine - kMinute),
       nine + 10'000, true, nine, nine + kDay},
      {"asleep until 10:30: passed over", daily(9, 0, {}, nine - kMinute), nine + 90 * kMinute,
       false, nine, nine + kDay},
      {"only on Fridays: last Friday's was dealt with", daily(9, 0, {5}, nine - kMinute),
       nine + 10'000, false, nine - kMinute, nine + 4 * kDay},
      {"on Mondays", daily(9, 0, {1}, nine - kMinute), nine + 10'000, true, nine, nine + 7 * kDay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemindFile f;
    f.items[remindKey("a", "d")] = c.r;
    auto [due, changed] = dueReminders(f, c.now);
    EXPECT_EQ(due.size(), c.due ? 1u : 0u);
    const Reminder& after = f.items.at(remindKey("a", "d"));
    // Checked in one direction: a moved fired must be reported as a change, or a caller that saves
    // on changed would lose it. The reverse is not claimed here.
    if (after.fired != c.r.fired) {
      EXPECT_TRUE(changed);
    }
    EXPECT_EQ(after.fired, c.firedAfter);
    EXPECT_EQ(next(after, c.now), c.nextAfter);
  }
}

// The computer's clock put right after it ran ahead: the occurrence the
// wrong clock went off for is not sent again, and the next real one is sent.
TEST(RemindTimes, ADailyReminderGoesOnAfterTheClockIsPutBack) {
  useUTC();
  const int64_t nine = kMonday + 9 * kHour;
  struct Tick {
    const char* name;
    int64_t now;
    bool due;
  };
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
  };
  const Case cases[] = {
      {"a day ahead",
       {{"Tuesday's, on Monday's wrong clock", nine + kDay + 10'000, true},
        {"the clock put right, a minute later", nine + 70'000, false},
        {"the real Tuesday", nine + kDay + 10'000, true},
        {"and Wednesday", nine + 2 * kDay + 10'000, true}}},
      {"a week ahead, past the days looked back on",
       {{"next Monday's, on the wrong clock", nine + 7 * kDay + 10'000, true},
        {"the clock put right", nine + 70'000, false},
        {"the real Tuesday", nine + kDay + 10'000, true}}},
      {"an hour back, within the day",
       {{"9:00", nine + 10'000, true},
        {"the clock put back to 8:00", nine - kHour + 20'000, false},
        {"9:00 on the clock put right", nine + 30'000, true},
        {"Tuesday", nine + kDay + 10'000, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemindFile f;
    f.items[remindKey("a", "d")] = daily(9, 0, {}, nine - kMinute);
    for (const auto& t : c.ticks) {
      SCOPED_TRACE(t.name);
      auto [due, changed] = dueReminders(f, t.now);
      EXPECT_EQ(due.size(), t.due ? 1u : 0u);
      const Reminder& after = f.items.at(remindKey("a", "d"));
      EXPECT_LE(after.fired, t.now) << "nothing is dealt with ahead of the clock";
    }
  }
}

// A one-time reminder leaves the file as soon as its time is reached. Whether it is also shown
// depends on how late the tick is: three days late it still is, eight days late it is dropped
// unseen.
TEST(RemindTimes, OneTimeRemindersGoOnceAndLateOnesWithinAWeek) {
  useUTC();
  struct Case {
    const char* name;
    int64_t late;
    bool due;
    bool kept;
  };
  const Case cases[] = {
      {"not yet", -1, false, true},
      {"just reached", 0, true, false},
      {"three days late", 3 * kDay, true, false},
      {"eight days late", 8 * kDay, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemindFile f;
    Reminder r;
    r.app = "a";
    r.rid = "o";
    r.title = "once";
    r.at = kMonday;
    f.items[remindKey("a", "o")] = r;
    auto [due, changed] = dueReminders(f, kMonday + c.late);
    EXPECT_EQ(due.size(), c.due ? 1u : 0u);
    EXPECT_EQ(f.items.count(remindKey("a", "o")), c.kept ? 1u : 0u);
    // The tick reports a change exactly when it took the reminder out.
    EXPECT_EQ(changed, !c.kept);
  }
}

TEST(RemindTimes, DueRemindersComeByTitleAndOldSkipsArePruned) {
  useUTC();
  const int64_t nine = kMonday + 9 * kHour;
  RemindFile f;
  for (const char* title : {"b", "c", "a"}) {
    Reminder r = daily(9, 0, {}, nine - kMinute);
    r.rid = title;
    r.title = title;
    f.items[remindKey("a", title)] = r;
  }
  // The tick falls on 20240115. The skip from five days before is pruned; those from one and two
  // days before stay.
  f.items[remindKey("a", "a")].skip = {"20240110", "20240113", "20240114"};
  auto [due, changed] = dueReminders(f, nine + 1000);
  ASSERT_EQ(due.size(), 3u);
  EXPECT_EQ(due[0].title, "a");
  EXPECT_EQ(due[1].title, "b");
  EXPECT_EQ(due[2].title, "c");
  EXPECT_TRUE(changed);
  EXPECT_EQ(f.items[remindKey("a", "a")].skip, (std::vector<std::string>{"20240113", "20240114"}));
}

// Walks one app through the allowance, the limit of ten, a replacement and the listing, all on the
// same file, so each step builds on the ones before.
TEST_F(RemindersTest, SetNeedsTheAllowanceAndKeepsAtMostTenPerApp) {
  json o = {{"id", "r0"}, {"title", "Tea"}, {"at", now + kHour}};
  // Without the allowance the answer carries needs_allow instead of an error text, so an app can
  // tell the two refusals apart.
  EXPECT_EQ(set("tea", o), json({{"ok", false}, {"needs_allow", true}}));
  allow("tea");
  EXPECT_EQ(set("tea", o), json({{"ok", true}, {"id", "r0"}, {"next", now + kHour}}));
  EXPECT_EQ(
      set("tea", {{"id", "bad id"}, {"title", "T"}, {"at", now + 1}}),
      json({{"ok", false}, {"error", "remind.set: id must be 1–40 letters, digits, _ . or -"}}));
  // Adds r1 to r9 to the r0 from above, ten in all. The refused "bad id" took no place.
  for (int i = 1; i < 10; ++i) {
    ASSERT_EQ(
        set("tea", {{"id", "r" + std::to_string(i)}, {"title", "T"}, {"at", now + kHour}})["ok"],
        true);
  }
  EXPECT_EQ(set("tea", {{"id", "r10"}, {"title", "T"}, {"at", now + kHour}}),
            json({{"ok", false}, {"error", "an app can keep at most 10 reminders"}}));
  // A replacement is no new reminder; another app has its own ten.
  EXPECT_EQ(set("tea", {{"id", "r3"}, {"title", "Again"}, {"at", now + 2 * kHour}})["ok"], true);
  allow("other");
  EXPECT_EQ(set("other", {{"id", "r10"}, {"title", "T"}, {"at", now + kHour}})["ok"], true);

  json list = remindBridge("tea", "list", json::object());
  ASSERT_EQ(list["items"].size(), 10u);
  // The list runs by next time. The replaced r3 now goes off at now + 2 hours and the other nine
  // at now + 1 hour, so it comes last.
  EXPECT_EQ(list["items"][9], json({{"id", "r3"},
                                    {"title", "Again"},
                                    {"body", ""},
                                    {"daily", nullptr},
                                    {"at", now + 2 * kHour},
                                    {"next", now + 2 * kHour}}));
}

// The clock stands at Monday 12:00, so "day" is next at 13:00 and "once" at 15:00.
TEST_F(RemindersTest, CancelSkipListAndUnknownCalls) {
  allow("app");
  ASSERT_EQ(set("app", {{"id", "once"}, {"title", "Once"}, {"at", now + 3 * kHour}})["ok"], true);
  ASSERT_EQ(
      set("app", {{"id", "day"}, {"title", "Day"}, {"daily", {{"hour", 13}, {"minute", 0}}}})["ok"],
      true);
  // An item whose time has passed but that no tick has taken yet.
  RemindFile f = loadReminders();
  Reminder stale;
  stale.app = "app";
  stale.rid = "stale";
  stale.title = "Stale";
  stale.at = now - 1000;
  // Written straight into the file, because remind.set refuses a time that has passed.
  f.items[remindKey("app", "stale")] = stale;
  ASSERT_TRUE(f.save().has_value());

  json list = remindBridge("app", "list", json::object());
  ASSERT_EQ(list["supported"], true);
  std::vector<std::string> order;
  for (const auto& item : list["items"]) order.push_back(item["id"]);
  // Sorted by next time; the one with no next time left comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"day", "once", "stale"}));
  EXPECT_EQ(list["items"][0]["daily"], json({{"hour", 13}, {"minute", 0}}));
  EXPECT_EQ(list["items"][0]["at"], nullptr);
  EXPECT_EQ(list["items"][2]["next"], nullptr);

  const int64_t one = kMonday + 13 * kHour;
  // Each skip takes the next occurrence not yet skipped: first today's 13:00, then tomorrow's.
  // After the second, the next one is two days off.
  EXPECT_EQ(remindBridge("app", "skip", {{"id", "day"}}),
            json({{"ok", true}, {"skipped", one}, {"next", one + kDay}}));
  EXPECT_EQ(remindBridge("app", "skip", {{"id", "day"}}),
            json({{"ok", true}, {"skipped", one + kDay}, {"next", one + 2 * kDay}}));
  // A one-time reminder has nothing left after a skip, so it is removed. A second skip finds no
  // such id and fails, whereas a repeated cancel below still answers ok with removed false.
  EXPECT_EQ(remindBridge("app", "skip", {{"id", "once"}}), json({{"ok", true}, {"removed", true}}));
  EXPECT_EQ(remindBridge("app", "skip", {{"id", "once"}}),
            json({{"ok", false}, {"error", "no reminder once"}}));
  EXPECT_EQ(remindBridge("app", "cancel", {{"id", "stale"}}),
            json({{"ok", true}, {"removed", true}}));
  EXPECT_EQ(remindBridge("app", "cancel", {{"id", "stale"}}),
            json({{"ok", true}, {"removed", false}}));
  EXPECT_EQ(remindBridge("app", "snooze", {{"id", "day"}}),
            json({{"ok", false}, {"error", "unknown reminder call"}}));
  // Listing needs neither an allowance nor arguments; null is taken too.
  EXPECT_EQ(remindBridge("none", "list", nullptr),
            json({{"ok", true}, {"supported", true}, {"items", json::array()}}));
}

// A skip sent again with its key after its answer was lost is the same
// skip: one occurrence, and the first one's answer. Another key is another
// press and skips the next; the same key for another reminder is its own.
TEST_F(RemindersTest, ASkipSentAgainWithItsKeySkipsOneOccurrence) {
  allow("app");
  ASSERT_EQ(set("app", {{"id", "day"}, {"title", "Day"}, {"daily", {{"hour", 13}}}})["ok"], true);
  ASSERT_EQ(set("app", {{"id", "tea"}, {"title", "Tea"}, {"daily", {{"hour", 16}}}})["ok"], true);
  ASSERT_EQ(set("app", {{"id", "once"}, {"title", "Once"}, {"at", now + kHour}})["ok"], true);
  const int64_t one = kMonday + 13 * kHour;
  const json first = {{"ok", true}, {"skipped", one}, {"next", one + kDay}};
  EXPECT_EQ(remindBridge("app", "skip", {{"id", "day"}, {"key", "press-1"}}), first);
  EXPECT_EQ(remindBridge("app", "skip", {{"id", "day"}, {"key", "press-1"}}), first);
  EXPECT_EQ(loadReminders().items[remindKey("app", "day")].skip, std::vector<std::string>{"20240115"});
  EXPECT_EQ(remindBridge("app", "skip", {{"id", "day"}, {"key", "press-2"}}),
            json({{"ok", true}, {"skipped", one + kDay}, {"next", one + 2 * kDay}}));
  EXPECT_EQ(remindBridge("app", "skip", {{"id", "tea"}, {"key", "press-1"}}),
            json({{"ok", true}, {"skipped", kMonday + 16 * kHour}, {"next", kMonday + 16 * kHour + kDay}}));

  const json removed = {{"ok", true}, {"removed", true}};
  EXPECT_EQ(remindBridge("app", "skip", {{"id", "once"}, {"key", "press-3"}}), removed);
  EXPECT_EQ(remindBridge("app", "skip", {{"id", "once"}, {"key", "press-3"}}), removed);
  EXPECT_EQ(remindBridge("app", "skip", {{"id", "once"}, {"key", "press-4"}}),
            json({{"ok", false}, {"error", "no reminder once"}}));

  // Set anew, the reminder has no skip of that press: the press skips again.
  ASSERT_EQ(set("app", {{"id", "day"}, {"title", "Day"}, {"daily", {{"hour", 13}}}})["ok"], true);
  EXPECT_EQ(remindBridge("app", "skip", {{"id", "day"}, {"key", "press-1"}}), first);
  EXPECT_EQ(remindBridge("app", "skip", {{"id", "day"}, {"key", std::string(101, 'k')}}),
            json({{"ok", false}, {"error", "the key is too long"}}));
  EXPECT_EQ(loadReminders().items[remindKey("app", "day")].skip, std::vector<std::string>{"20240115"});
}

// Pins the text of the file character by character, so that files already on disk stay readable
// after a change to the writer.
TEST_F(RemindersTest, TheFileKeepsItsShapeAndADamagedOneReadsAsEmpty) {
  allow("app");
  ASSERT_EQ(set("app", {{"id", "t"}, {"title", "Tea"}, {"body", "b"}, {"at", now + kHour}})["ok"],
            true);
  std::string text = readAll(remindersPath());
  EXPECT_EQ(text,
            base::format(
                "{\n \"items\": {\n  \"app\\u0000t\": {\n   \"app\": \"app\",\n   \"rid\": \"t\",\n"
                "   \"title\": \"Tea\",\n   \"body\": \"b\",\n   \"daily\": null,\n   \"at\": %d\n"
                "  }\n },\n \"allowed\": {\n  \"app\": true\n }\n}",
                now + kHour));
  EXPECT_EQ(testing::fileMode(remindersPath()), 0600);
  ASSERT_EQ(loadReminders().items.count(remindKey("app", "t")), 1u);

  writeAll(remindersPath(), "{\"items\": [broken");
  EXPECT_TRUE(loadReminders().items.empty());
  // The allowance sat in the damaged file as well, so the app has to ask again.
  EXPECT_EQ(set("app", {{"id", "t"}, {"title", "Tea"}, {"at", now + kHour}}),
            json({{"ok", false}, {"needs_allow", true}}));
}

// A rename must change both the key and the app field inside the reminder.
TEST_F(RemindersTest, RenamingMovesRemindersAndTheAllowance) {
  allow("old");
  ASSERT_EQ(set("old", {{"id", "t"}, {"title", "Tea"}, {"at", now + kHour}})["ok"], true);
  renameReminders("old", "new");
  RemindFile f = loadReminders();
  ASSERT_EQ(f.items.count(remindKey("new", "t")), 1u);
  EXPECT_EQ(f.items[remindKey("new", "t")].app, "new");
  EXPECT_EQ(f.items.count(remindKey("old", "t")), 0u);
  EXPECT_EQ(f.allowed, (std::map<std::string, bool>{{"new", true}}));
  // An empty new name deletes the app's reminders and its allowance.
  renameReminders("new", "");
  f = loadReminders();
  EXPECT_TRUE(f.items.empty());
  EXPECT_TRUE(f.allowed.empty());
}

TEST(RemindEvery, TheIntervalIsAGoDuration) {
  struct Case {
    const char* text;
    std::optional<int64_t> ns;
  };
  // A number needs a unit, so "5" fails; "0" alone does without. A sign and fractions such as
  // ".5s" are fine, and "1s2" fails on its last number, which has no unit.
  const Case cases[] = {
      {"2s", 2'000'000'000},       {"1m30s", 90'000'000'000}, {"250ms", 250'000'000},
      {"1.5h", 5'400'000'000'000}, {".5s", 500'000'000},      {"0", 0},
      {"-1s", -1'000'000'000},     {"10us", 10'000},          {"", std::nullopt},
      {"soon", std::nullopt},      {"5", std::nullopt},       {"5x", std::nullopt},
      {"s", std::nullopt},         {"1s2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detail::parseDuration(c.text), c.ns);
  }
  struct Env {
    const char* value;
    std::chrono::nanoseconds every;
  };
  // A negative or zero duration does parse, but it is no usable interval, so both fall back to 20
  // seconds just like text that does not parse.
  const Env envs[] = {{"2s", std::chrono::seconds(2)},
                      {"soon", std::chrono::seconds(20)},
                      {"0s", std::chrono::seconds(20)},
                      {"-3s", std::chrono::seconds(20)}};
  for (const auto& e : envs) {
    SCOPED_TRACE(e.value);
    base::setEnv("VELLUMARK_REMIND_EVERY", e.value);
    EXPECT_EQ(detail::remindEvery(), e.every);
  }
  base::unsetEnv("VELLUMARK_REMIND_EVERY");
  EXPECT_EQ(detail::remindEvery(), std::chrono::seconds(20));
}

TEST(RemindTimes, RFC3339Times) {
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  };
  // Digits past the millisecond are cut: .123456 gives 123. 19:00 at -05:00 is midnight UTC of the
  // next day. February 29 lies 16 + 29 = 45 days after January 15 and exists in 2024 but not in
  // 2023. Refused are a small t, hour 24, a dot without digits, an offset without its colon, and a
  // trailing blank.
  const Case cases[] = {
      {"2024-01-15T00:00:00Z", kMonday},          {"2024-01-15T00:00:00.123456Z", kMonday + 123},
      {"2024-01-14T19:00:00-05:00", kMonday},     {"2024-02-29T00:00:00Z", kMonday + 45 * kDay},
      {"2023-02-29T00:00:00Z", std::nullopt},     {"2024-01-15T24:00:00Z", std::nullopt},
      {"2024-01-15t00:00:00Z", std::nullopt},     {"2024-01-15T00:00:00.Z", std::nullopt},
      {"2024-01-15T00:00:00+0100", std::nullopt}, {"2024-01-15T00:00:00Z ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detail::parseRFC3339(c.text), c.ms);
  }
}

// Records what reaches the notifier.
struct ShownTitles {
  std::mutex mu;
  std::vector<std::string> titles;
  // The returned function points at this object, so it must be taken out of the global notifier
  // before the object goes away; TearDown does that.
  Notifier notifier() {
    return [this](const std::string& title, const std::string&) -> base::Status {
      std::lock_guard lock(mu);
      titles.push_back(title);
      return {};
    };
  }
};

// Two apps, "kept" and "leaving", each with a one-time reminder due at kMonday. A tick at kMonday
// + 1000 finds both one second late; one at kMonday - 1000 finds neither due.
class RemindTickTest : public testing::AppHostServer {
 protected:
  void SetUp() override {
    AppHostServer::SetUp();
    useUTC();
    std::filesystem::remove(remindersPath());
    // A notify_off left in this file would silence the ticks.
    std::filesystem::remove(core::DataDir() + "/desk_prefs.json");
    setNotifier(shown.notifier());
    addApp(mineDir(), "kept", R"({"name":"Kept","permissions":["reminders"]})");
    addApp(mineDir(), "leaving", R"({"name":"Leaving","permissions":["reminders"]})");
    // Writes reminders and allowances directly, since the tests here are about the tick and not
    // the bridge.
    RemindFile f;
    for (const char* id : {"kept", "leaving"}) {
      Reminder r;
      r.app = id;
      r.rid = "r";
      r.title = id;
      r.at = kMonday;
      f.items[remindKey(id, "r")] = r;
      f.allowed[id] = true;
    }
    ASSERT_TRUE(f.save().has_value());
  }
  void TearDown() override {
    setNotifier({});
    std::filesystem::remove(remindersPath());
    std::filesystem::remove(core::DataDir() + "/desk_prefs.json");
    AppHostServer::TearDown();
  }
  ShownTitles shown;
};

// Both reminders are due. The one whose app folder is gone is dropped without being shown, the
// other is shown and spent, so the file ends up with no items either way.
TEST_F(RemindTickTest, AnAppThatIsGoneLosesItsRemindersButKeepsItsAllowance) {
  std::filesystem::remove_all(mineDir() + "/leaving");
  remindTick(*desk, kMonday + 1000);
  EXPECT_EQ(shown.titles, (std::vector<std::string>{"kept"}));
  RemindFile f = loadReminders();
  EXPECT_TRUE(f.items.empty());
  EXPECT_EQ(f.allowed.count("leaving"), 1u);
}

// The reminders are used up all the same, so switching notifications on later does not bring old
// ones back.
TEST_F(RemindTickTest, SwitchedOffNotificationsSpendDueRemindersSilently) {
  writeAll(core::DataDir() + "/desk_prefs.json", R"({"notify_off":true})");
  remindTick(*desk, kMonday + 1000);
  EXPECT_TRUE(shown.titles.empty());
  EXPECT_TRUE(loadReminders().items.empty());
}

// A manifest that cannot be parsed is not taken for a removed app. The tick comes a second before
// the due time, so the reminder could vanish only by being treated as orphaned.
TEST_F(RemindTickTest, AManifestThatDoesNotReadKeepsItsReminders) {
  writeAll(mineDir() + "/leaving/plugin.json", "{ half written");
  remindTick(*desk, kMonday - 1000);
  EXPECT_EQ(loadReminders().items.count(remindKey("leaving", "r")), 1u);
}

// A tick that cannot record its reminders as spent (a full disk) sends
// none: sent, they would go again at every tick until a save went through.
TEST_F(RemindTickTest, DueRemindersGoOnceWhenTheirTickCannotBeSaved) {
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  remindTick(*desk, kMonday + 1000);
  remindTick(*desk, kMonday + 21000);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(loadReminders().items.size(), 2u);
  EXPECT_TRUE(shown.titles.empty());
  // Once the file takes the change, they go, once.
  remindTick(*desk, kMonday + 41000);
  remindTick(*desk, kMonday + 61000);
  EXPECT_EQ(shown.titles, (std::vector<std::string>{"kept", "leaving"}));
  EXPECT_TRUE(loadReminders().items.empty());
}

}  // namespace
}  // namespace tessary::apphost
