// Notifications and reminders against the running desk: the desk operations
// through the /api/apps router, and the reminder loop ticking every second
// into the notification log.
#include "hub/builder/notify_ops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/text/json.h"
#include "hub/apphost/app_host_fixture.h"
#include "hub/apphost/notify.h"
#include "hub/apphost/reminders.h"
#include "hub/core/dirs.h"
#include "hub/builder/router.h"
#include "test_support.h"

namespace tessary::builder {
namespace {

using base::json;
using tessary::testing::readAll;

// Each test gets the host server plus the routed desk operations and two apps: "clock", which
// declares the reminders permission, and "plain", which declares none. The environment variables,
// the notifier and the reminders file outlive the fixture object, so they are reset in SetUp,
// TearDown or both, to keep one test from seeing another's.
class NotifyOpsTest : public apphost::testing::AppHostServer {
 protected:
  void SetUp() override {
    AppHostServer::SetUp();
    installRouter();
    registerNotifyOps();
    // Allowances are read back through loadReminders() too, so a file left over could let a first
    // "set" pass where the test expects needs_allow.
    std::filesystem::remove(apphost::remindersPath());
    // Notifications on: no desk preferences of an earlier test.
    std::filesystem::remove(core::DataDir() + "/desk_prefs.json");
    log = tmp.file("notify.log");
    // The path is in the environment before the notifier is reset, so whenever the new choice is
    // made it finds the log file.
    base::setEnv("VELLUMARK_NOTIFY_LOG", log);
    apphost::setNotifier({});  // chosen afresh: the log file
    addApp(mineDir(), "clock", R"({"name":"Clock","permissions":["reminders"]})");
    addApp(mineDir(), "plain", R"({"name":"Plain"})");
  }
  void TearDown() override {
    AppHostServer::TearDown();
    base::unsetEnv("VELLUMARK_NOTIFY_LOG");
    // Only one test sets this, but clearing it here covers the case where an ASSERT ends that test
    // early.
    base::unsetEnv("VELLUMARK_REMIND_EVERY");
    apphost::setNotifier({});
    std::filesystem::remove(apphost::remindersPath());
  }

  // Posts to one desk operation, checks the HTTP status and returns the parsed answer. The default
  // is 200 because refusals such as an unknown app also come with 200 and "ok" false; the tests
  // pass 400 for a body of the wrong shape or an overlong id. An answer that does not parse
  // becomes null, so the caller's comparison fails.
  json op(const std::string& name, const json& body, int status = 200) {
    auto a = send("POST", "/api/apps/" + name, at("127.0.0.1"), base::toJSON(body));
    EXPECT_EQ(a.status, status) << a.body;
    auto parsed = base::parseJSON(a.body);
    return parsed ? *parsed : json();
  }
  // The notification log once it holds `line`, or what it holds at the
  // deadline.
  std::string awaitLog(const std::string& line, std::chrono::seconds limit) {
    // The deadline runs on steady_clock, which setClockForTest does not touch.
    auto until = std::chrono::steady_clock::now() + limit;
    std::string text;
    while (std::chrono::steady_clock::now() < until) {
      text = readAll(log);
      if (text.find(line) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Returning the text and not a bool lets a failed comparison show what the log really held.
    return text;
  }

  std::string log;
};

TEST_F(NotifyOpsTest, AnAllowedOneTimeReminderLandsInTheNotificationLog) {
  // Set before the loop starts, so the one-second interval is in place whenever the loop reads it.
  base::setEnv("VELLUMARK_REMIND_EVERY", "1s");
  apphost::startReminderLoop(desk, stop.get_token());

  // Due one second from now; with a tick every second it should go off in about two, well inside
  // the ten seconds allowed below.
  json o = {{"id", "tea"}, {"title", "Tea"}, {"body", "The kettle"}, {"at", base::nowMs() + 1000}};
  // Declaring the permission is not enough: the same object is refused until the person allows the
  // app, then accepted unchanged.
  EXPECT_EQ(apphost::remindBridge("clock", "set", o), json({{"ok", false}, {"needs_allow", true}}));
  EXPECT_EQ(op("remind_allow", {{"ID", "clock"}}), json({{"ok", true}}));
  json set = apphost::remindBridge("clock", "set", o);
  ASSERT_EQ(set["ok"], true) << set.dump();

  json listed = op("reminders", json::object());
  ASSERT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["app"], "clock");
  EXPECT_EQ(listed["items"][0]["name"], "Clock");

  // Comparing the whole log proves a single entry. The title stands without the "Clock: " prefix
  // that the notify op puts before an app's own title.
  EXPECT_EQ(awaitLog("Tea\tThe kettle\n", std::chrono::seconds(10)), "Tea\tThe kettle\n");
  // Gone once it went off: the tick has saved before it notified.
  EXPECT_EQ(op("reminders", json::object())["items"], json::array());
}

TEST_F(NotifyOpsTest, TheDeskListsAndRemovesReminders) {
  EXPECT_EQ(op("remind_allow", {{"id", "clock"}}), json({{"ok", true}}));
  // Only the hour is given; the minute may be left out.
  json daily = {{"id", "walk"}, {"title", "Walk"}, {"daily", {{"hour", 7}}}};
  ASSERT_EQ(apphost::remindBridge("clock", "set", daily)["ok"], true);
  json listed = op("reminders", json::object());
  ASSERT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["id"], "walk");
  EXPECT_TRUE(listed["items"][0]["next"].is_number_integer());
  // Keys match in any case at both levels of the body, and the answer carries the list as it
  // stands after the removal.
  EXPECT_EQ(op("reminders", {{"Cancel", {{"App", "clock"}, {"Id", "walk"}}}}),
            json({{"ok", true}, {"items", json::array()}}));
  // A "cancel" that is not an object, or a body that is not one, is a malformed request and gets
  // 400.
  EXPECT_EQ(op("reminders", {{"cancel", 5}}, 400)["ok"], false);
  EXPECT_EQ(op("reminders", json::array(), 400)["ok"], false);
}

TEST_F(NotifyOpsTest, AllowingNeedsAKnownAppThatAsksForReminders) {
  EXPECT_EQ(op("remind_allow", {{"id", "nope"}}),
            json({{"ok", false}, {"error", "no app \"nope\""}}));
  EXPECT_EQ(op("remind_allow", {{"id", "plain"}}),
            json({{"ok", false},
                  {"error", "plugin.json does not declare the \"reminders\" permission"}}));
  EXPECT_EQ(op("remind_allow", {{"id", std::string(3000, 'x')}}, 400)["ok"], false);
  // None of the three refusals may leave an allowance behind.
  EXPECT_TRUE(apphost::loadReminders().allowed.empty());
}

TEST_F(NotifyOpsTest, AnAppsOwnNotificationIsNamedAfterItAndComesOnceAMinute) {
  // The minute of each app is the process's: each run starts a day on.
  static int64_t day = 0;
  int64_t clock = base::nowMs() + 86'400'000 * ++day;
  // The clock stands still at one value, so the second notification falls inside the same minute
  // however slowly the test runs.
  base::setClockForTest([clock] { return clock; });
  // The spaces around the title are trimmed: " Alarm " reaches the log as "Clock: Alarm".
  EXPECT_EQ(op("notify", {{"app", "clock"}, {"title", " Alarm "}, {"body", "Wake up"}}),
            json({{"ok", true}, {"on", true}}));
  EXPECT_EQ(op("notify", {{"app", "clock"}, {"title", "Again"}, {"body", "x"}}),
            json({{"ok", false}, {"error", "one notification a minute per app"}}));
  // A title that only repeats the name adds nothing.
  EXPECT_EQ(op("notify", {{"app", "plain"}, {"title", "Plain"}, {"body", "b"}})["ok"], true);
  EXPECT_EQ(op("notify", {{"app", "ghost"}, {"title", "t"}})["error"], "no app \"ghost\"");
  // Two lines for four calls: the repeat within the minute and the unknown app wrote nothing.
  // "plain" got through at the same instant as "clock" because the limit is counted per app.
  EXPECT_EQ(readAll(log), "Clock: Alarm\tWake up\nPlain\tb\n");
  base::setClockForTest({});
}

TEST_F(NotifyOpsTest, SwitchedOffTheNotifyOpSaysSo) {
  tessary::testing::writeAll(core::DataDir() + "/desk_prefs.json", R"({"notify_off":true})");
  // Being switched off is not an error: "ok" stays true and "on" tells the caller that nothing was
  // shown.
  EXPECT_EQ(op("notify", {{"app", "plain"}, {"title", "t"}, {"body", "b"}}),
            json({{"ok", true}, {"on", false}}));
  std::filesystem::remove(core::DataDir() + "/desk_prefs.json");
  EXPECT_EQ(readAll(log), "");
}

}  // namespace
}  // namespace tessary::builder
