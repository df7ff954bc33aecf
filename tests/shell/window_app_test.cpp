#include "shell/window_app.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/text/json.h"
#include "fakes/dbus_bus.h"
#include "hub/core/dirs.h"
#include "hub/core/window_hooks.h"
#include "test_support.h"

namespace tessary::shell {
namespace {

using tessary::testing::readAll;
using tessary::testing::TempDir;

// Only unminimise and show go into the shared list, since their order is what tests compare.
// Hiding and quitting are plain flags, and a test may reset `hidden` between two closes.
struct FakeWindow : WindowHost {
  // Not owned: the list must outlive the fake. The same holds for the other fakes.
  std::vector<std::string>* order;
  std::vector<std::pair<std::string, base::json>> events;
  bool hidden = false, toolkitQuit = false;
  explicit FakeWindow(std::vector<std::string>* o) : order(o) {}
  bool minimised() override { return false; }
  bool maximised() override { return false; }
  int width() override { return 900; }
  int height() override { return 700; }
  void unminimise() override { order->push_back("unminimise"); }
  void show() override { order->push_back("show"); }
  void setAlwaysOnTop(bool) override {}
  void hide() override { hidden = true; }
  void quitToolkit() override { toolkitQuit = true; }
  void emit(const std::string& e, const base::json& p) override { events.emplace_back(e, p); }
};

// `up` is what alive() answers, and only a test changes it: start() leaves it false, as a tray
// that has not reported yet. The callbacks are kept so that a test can act as the user clicking an
// entry.
struct FakeTray : TrayHost {
  std::vector<std::string>* order;
  bool up = false;
  explicit FakeTray(std::vector<std::string>* o) : order(o) {}
  std::function<void()> open, quit, ended;
  void start(std::function<void()> o, std::function<void()> q, std::function<void()> e) override {
    order->push_back("tray start");
    open = std::move(o);
    quit = std::move(q);
    ended = std::move(e);
  }
  void labels(const std::string& open, const std::string& quit, const std::string& tooltip) override {
    order->push_back("labels " + open + "|" + quit + "|" + tooltip);
  }
  bool alive() override { return up; }
  void stop() override { order->push_back("tray"); }
};

// A non-empty `refuse` makes hold() fail with that text. The attempt is listed before the refusal,
// so a failed hold still shows in `order`.
struct FakeHold : AwakeHold {
  std::vector<std::string>* order;
  std::string refuse;
  explicit FakeHold(std::vector<std::string>* o) : order(o) {}
  base::Status hold(const std::string& reason) override {
    order->push_back("hold " + reason);
    if (!refuse.empty()) return base::fail(refuse);
    return {};
  }
  void release() override { order->push_back("release"); }
  // This fake never reports a lock, even after hold() succeeded. Tests on KeepAwake() turning true
  // need the real hold.
  bool active() override { return false; }
};

// start() lists the attempt first and sets `up` only when it is not refused, so a failed start
// leaves the service not running.
struct FakeService : Service {
  std::vector<std::string>* order;
  bool up = false;
  std::string refuse;
  core::Config cfg;
  explicit FakeService(std::vector<std::string>* o) : order(o) {}
  base::Status start() override {
    order->push_back("start");
    if (!refuse.empty()) return base::fail(refuse);
    up = true;
    return {};
  }
  // The call is only listed; `up` stays as it was. A test that needs a stopped service clears it
  // itself.
  void stop() override { order->push_back("stop"); }
  bool running() override { return up; }
  core::Config config() override { return cfg; }
  base::Status setConfig(const core::Config& c) override {
    order->push_back("set");
    cfg = c;
    return {};
  }
};

// Member order matters: the list comes before the fakes that point to it, and App comes last, so
// it is built after its parts and destroyed before them.
struct Fixture {
  TempDir dir;
  std::vector<std::string> order;
  FakeWindow window{&order};
  FakeTray tray{&order};
  FakeHold hold{&order};
  FakeService service{&order};
  // Read through a lambda at each question, so a test can open or close other windows by changing
  // the number.
  int extra = 0;
  // Delay and action of each piece of postponed work, in the order asked for. Nothing runs until a
  // test calls the second half.
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> pending;
  // The lambdas capture `this`, so a Fixture must stay where it was built.
  App app{AppParts{
      .dataDir = dir.path(),
      .tray = &tray,
      .hold = &hold,
      .service = &service,
      .extraCount = [this] { return extra; },
      .closeWindows = [this] { order.push_back("windows"); },
      .stopService = [this] { order.push_back("runner"); },
      .later = [this](std::chrono::milliseconds d, std::function<void()> f) { pending.emplace_back(d, std::move(f)); },
  }};
  Fixture() { app.attach(&window); }
};

TEST(WindowApp, CloseWithTheTrayHidesAfterOneAndAHalfSecondsUnlessThePageAnswers) {
  Fixture f;
  f.tray.up = true;
  EXPECT_TRUE(f.app.beforeClose());
  // The size and state are saved at the close itself, before anything is hidden; the numbers are
  // the fake window's.
  EXPECT_EQ(readAll(f.dir.file("window.json")), R"({"w":900,"h":700,"max":false})");
  ASSERT_EQ(f.window.events.size(), 1u);
  EXPECT_EQ(f.window.events[0].first, "close-to-tray");
  ASSERT_EQ(f.pending.size(), 1u);
  EXPECT_EQ(f.pending[0].first, std::chrono::milliseconds(1500));
  // No CloseAck() came before this check, so the page counts as silent and the window is hidden
  // without it.
  f.pending[0].second();
  EXPECT_TRUE(f.window.hidden);

  // An answered close leaves the hiding to the page.
  f.window.hidden = false;
  EXPECT_TRUE(f.app.beforeClose());
  f.app.CloseAck();
  // Entry 0 belongs to the first close, entry 1 to this one, which the page did answer.
  f.pending[1].second();
  EXPECT_FALSE(f.window.hidden);
}

// A second close while the page answers the first: each close's check is
// judged by the page's answer to that close, not by a later one's wait.
TEST(WindowApp, ASecondCloseLeavesTheFirstAnsweredCloseShown) {
  Fixture f;
  f.tray.up = true;
  EXPECT_TRUE(f.app.beforeClose());
  f.app.CloseAck();  // the page shows its question
  // This starts a new wait and must not undo the answer above. With one shared "answered" flag
  // that each close resets, the first check would find it cleared and hide the window while the
  // page shows its question.
  EXPECT_TRUE(f.app.beforeClose());
  ASSERT_EQ(f.pending.size(), 2u);
  f.pending[0].second();  // before the page has taken the second close
  EXPECT_FALSE(f.window.hidden);
  f.pending[1].second();  // the second close is never answered
  EXPECT_TRUE(f.window.hidden);
}

TEST(WindowApp, QuitGetsThroughWhileTheTrayIsAlive) {
  Fixture f;
  f.tray.up = true;
  f.app.quit();
  EXPECT_TRUE(f.window.toolkitQuit);
  // With a live tray a close is normally held back, which would keep the program from ending.
  // After quit() it is let through, and the page is not asked.
  EXPECT_FALSE(f.app.beforeClose());
  EXPECT_TRUE(f.window.events.empty());
}

TEST(WindowApp, CloseWithoutTrayAsksOnlyWhenOtherWindowsAreOpen) {
  Fixture f;
  // No tray and no other windows: the close goes ahead at once.
  EXPECT_FALSE(f.app.beforeClose());
  f.extra = 2;
  EXPECT_TRUE(f.app.beforeClose());
  ASSERT_EQ(f.window.events.size(), 1u);
  EXPECT_EQ(f.window.events[0].first, "close-all-ask");
  // The event carries the number of other windows, here 2, for the page's question.
  EXPECT_EQ(f.window.events[0].second, 2);
  // The bar's close button asks the same and quits only when let through.
  f.app.CloseWindow();
  // Two other windows are still open, so the button has only asked. With `extra` at 0 the same
  // call quits.
  EXPECT_FALSE(f.window.toolkitQuit);
  f.extra = 0;
  f.app.CloseWindow();
  EXPECT_TRUE(f.window.toolkitQuit);
}

TEST(WindowApp, ShutdownClosesWindowsThenTrayThenServiceThenHold) {
  Fixture f;
  f.app.shutdown();
  // "runner" comes from the stopService callback. The service's own stop() would have written
  // "stop", so shutdown goes through the callback alone.
  EXPECT_EQ(f.order, (std::vector<std::string>{"windows", "tray", "runner", "release"}));
}

TEST(WindowApp, TheShowHashHookShowsTheWindowThenTellsThePage) {
  Fixture f;
  EXPECT_FALSE(core::ShowHashHook().get());
  f.app.setShowHashHook();
  ASSERT_TRUE(core::ShowHashHook().get());
  core::ShowHashHook().get()("#app/notes");
  EXPECT_EQ(f.order, (std::vector<std::string>{"unminimise", "show"}));
  ASSERT_EQ(f.window.events.size(), 1u);
  EXPECT_EQ(f.window.events[0].first, "show-hash");
  EXPECT_EQ(f.window.events[0].second, "#app/notes");
  // The hook is shared by the whole process and still reaches this test's App, which is about to
  // be destroyed. Clearing it also keeps the check for an empty hook at the top true if the test
  // is repeated.
  core::ShowHashHook().set({});
}

TEST(WindowApp, KeepsTheNewest500LogLines) {
  Fixture f;
  for (int i = 1; i <= 501; i++) f.app.addLog("line " + std::to_string(i));
  auto logs = f.app.Logs();
  ASSERT_EQ(logs.size(), 500u);
  EXPECT_EQ(logs.front(), "line 2");
  EXPECT_EQ(logs.back(), "line 501");
  EXPECT_EQ(f.window.events.back().first, "log");
  EXPECT_EQ(f.window.events.back().second, "line 501");
}

TEST(WindowApp, TheServiceHoldsTheComputerAwakeWhenTheSettingsSaySo) {
  Fixture f;
  f.service.cfg.KeepAwake = true;
  EXPECT_EQ(f.app.Start(), "");
  // The hold is taken after the start, so a service that fails to start holds nothing.
  EXPECT_EQ(f.order, (std::vector<std::string>{"start", "hold Vellumark Tessary is running"}));
  EXPECT_EQ(f.window.events.back().first, "status");

  f.order.clear();
  // A copy of the current settings, so that the switch is the only difference SetConfig() sees.
  core::Config off = f.service.cfg;
  off.KeepAwake = false;
  EXPECT_EQ(f.app.SetConfig(off), "");
  // The settings are stored first, then the hold follows them.
  EXPECT_EQ(f.order, (std::vector<std::string>{"set", "release"}));

  f.order.clear();
  f.app.Stop();
  EXPECT_EQ(f.order, (std::vector<std::string>{"stop", "release"}));
  EXPECT_EQ(f.window.events.back().first, "status");

  // Not running: a change of the switch holds nothing.
  f.service.up = false;
  f.order.clear();
  EXPECT_EQ(f.app.SetConfig(f.service.cfg), "");
  core::Config on = f.service.cfg;
  on.KeepAwake = true;
  EXPECT_EQ(f.app.SetConfig(on), "");
  // The first call changes nothing and the second turns the switch on, but with the service down
  // both are only stored.
  EXPECT_EQ(f.order, (std::vector<std::string>{"set", "set"}));
}

TEST(WindowApp, AFailedHoldIsLoggedAndAFailedStartAnswered) {
  Fixture f;
  f.service.cfg.KeepAwake = true;
  f.hold.refuse = "no logind";
  // Empties the capture, so that a line left by an earlier test cannot satisfy the check below.
  tessary::testing::LogCapture::get().take();
  // The empty answer means success: a hold that cannot be had does not stop the service from
  // starting.
  EXPECT_EQ(f.app.Start(), "");
  EXPECT_TRUE(tessary::testing::LogCapture::get().contains("keep-awake unavailable: no logind"));

  Fixture g;
  g.service.cfg.KeepAwake = true;
  g.service.refuse = "port 8897 is in use";
  EXPECT_EQ(g.app.Start(), "port 8897 is in use");
  // The refused start ends there: no hold is tried, although the settings ask for one.
  EXPECT_EQ(g.order, (std::vector<std::string>{"start"}));
}

// The bound operations with the process's own hold, against a stand-in
// logind as the system bus.
TEST(WindowApp, TheSystemHoldIsOneLogindLockWhileTheServiceRuns) {
  Fixture f;
  tessary::testing::FakeLogind logind(f.dir);
  ASSERT_TRUE(logind.start().has_value());
  base::setEnv("DBUS_SYSTEM_BUS_ADDRESS", logind.address());
  SystemHold system;
  AppParts parts;
  parts.hold = &system;
  parts.service = &f.service;
  // This App has only a hold and a service: no tray, no window and no data folder. The operations
  // below have to work without them.
  App app(parts);
  // Gives an empty string after 5 seconds of silence, so a missing call fails the comparison and
  // does not hang the test.
  auto next = [&] { return logind.lines().next(std::chrono::seconds(5)).value_or(""); };

  f.service.cfg.KeepAwake = true;
  EXPECT_EQ(app.Start(), "");
  // The fields are those of logind's Inhibit call: what is held off, who asks, why, and the mode.
  EXPECT_EQ(next(), "inhibit sleep:idle\tVellumark Tessary\tVellumark Tessary is running\tblock");
  EXPECT_TRUE(app.KeepAwake());
  ASSERT_TRUE(system.hold("again").has_value());  // held already: adds none
  EXPECT_EQ(app.SetConfig(f.service.cfg), "");

  core::Config off = f.service.cfg;
  off.KeepAwake = false;
  EXPECT_EQ(app.SetConfig(off), "");
  // This is the very next line after the first lock, which shows that neither the repeated hold
  // nor the unchanged settings took another. The number counts the locks: 1 here, then 2 and 3.
  EXPECT_EQ(next(), "released 1");
  EXPECT_FALSE(app.KeepAwake());

  core::Config on = off;
  on.KeepAwake = true;
  EXPECT_EQ(app.SetConfig(on), "");
  EXPECT_EQ(next(), "inhibit sleep:idle\tVellumark Tessary\tVellumark Tessary is running\tblock");
  app.Stop();
  EXPECT_EQ(next(), "released 2");

  EXPECT_EQ(app.Start(), "");
  EXPECT_EQ(next(), "inhibit sleep:idle\tVellumark Tessary\tVellumark Tessary is running\tblock");
  // Shutdown gives the lock back by itself, with no Stop() before it.
  app.shutdown();
  EXPECT_EQ(next(), "released 3");
  EXPECT_FALSE(app.KeepAwake());

  // Without logind the service runs on and the log says why nothing is held.
  base::setEnv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + f.dir.file("no-bus"));
  tessary::testing::LogCapture::get().take();
  // The address now names a socket that does not exist, so the hold fails, yet the start answers
  // with success.
  EXPECT_EQ(app.Start(), "");
  EXPECT_TRUE(tessary::testing::LogCapture::get().contains(
      "keep-awake unavailable: system bus: No such file or directory"));
  EXPECT_FALSE(app.KeepAwake());
  // The address lies in a temporary folder that goes with this test, so later tests must not
  // inherit it.
  base::unsetEnv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(WindowApp, TheMainWindowStartsAndLabelsTheTray) {
  Fixture f;
  base::setEnv("VELLUMARK_NO_TRAY", "1");
  f.app.startTray();
  EXPECT_TRUE(f.order.empty());
  // An empty value counts as not set: the tray starts, where "1" kept it off.
  base::setEnv("VELLUMARK_NO_TRAY", "");
  f.app.startTray();
  EXPECT_EQ(f.order, (std::vector<std::string>{"tray start"}));
  base::unsetEnv("VELLUMARK_NO_TRAY");

  // Its Open shows this window, its Quit quits.
  f.tray.open();
  // The list was not cleared, so the earlier "tray start" is still at its head.
  EXPECT_EQ(f.order, (std::vector<std::string>{"tray start", "unminimise", "show"}));
  f.tray.quit();
  EXPECT_TRUE(f.app.quitting());
  EXPECT_TRUE(f.window.toolkitQuit);

  f.order.clear();
  f.app.SetTrayLabels("Öffnen", "Beenden", "Vellumark Tessary");
  EXPECT_EQ(f.order, (std::vector<std::string>{"labels Öffnen|Beenden|Vellumark Tessary"}));
  f.order.clear();
  // From here on App stands for an extra window. The tray is the main window's, so its labels are
  // dropped.
  f.app.setWin("http://127.0.0.1:8898/desk/");
  f.app.SetTrayLabels("a", "b", "c");
  EXPECT_TRUE(f.order.empty());
}

TEST(WindowApp, AnExtraWindowLeavesTheServiceToTheMainWindow) {
  Fixture f;
  f.app.setWin("http://127.0.0.1:8898/desk/");
  // The refusal is the answer itself, as text. The empty list below shows that none of the three
  // calls reached the service.
  EXPECT_EQ(f.app.Start(), "This is in Tessary's main window.");
  EXPECT_EQ(f.app.SetConfig(f.service.cfg), "This is in Tessary's main window.");
  f.app.Stop();
  EXPECT_TRUE(f.order.empty());
  // Closing it quits its own process only, and never asks.
  f.extra = 2;
  // In the main window two others would bring up the question. An extra window lets the close
  // through whatever the count.
  EXPECT_FALSE(f.app.beforeClose());
  f.app.CloseWindow();
  EXPECT_TRUE(f.window.toolkitQuit);
  // The main window writes this file on a close. An extra one must not, or it would replace the
  // main window's saved size.
  EXPECT_FALSE(std::filesystem::exists(f.dir.file("window.json")));
}

TEST(WindowApp, WhatLaterPartsBringAnswersAsNotYetHere) {
  Fixture f;
  EXPECT_FALSE(f.app.TrayAvailable());
  f.tray.up = true;
  // The tray is asked anew at each call, so its coming up is seen without a restart.
  EXPECT_TRUE(f.app.TrayAvailable());
  EXPECT_FALSE(f.app.KeepAwake());
  auto paths = f.app.Paths();
  // Sorted by name, "data" would come before "home", so this also checks that the paths keep the
  // order they were put in.
  EXPECT_EQ(paths.begin().key(), "home");
  EXPECT_EQ(paths["data"], core::DataDir());
}

TEST(WindowApp, TheSyncAnswerNamesWhatChanged) {
  // The sentence for "nothing to do" appears only when both lists and the error are empty; an
  // error alone takes its place, as in the last case.
  EXPECT_EQ(syncAppsAnswer({}, {}, ""), "Tessary's apps are up to date");
  EXPECT_EQ(syncAppsAnswer({"a", "b"}, {}, ""), "installed a, b");
  // Installed, updated and error come in this fixed order, and an empty part leaves no separator
  // behind.
  EXPECT_EQ(syncAppsAnswer({"a"}, {"c"}, "the feed is down"), "installed a · updated c · the feed is down");
  EXPECT_EQ(syncAppsAnswer({}, {}, "the feed is down"), "the feed is down");
}

TEST(WindowApp, ASeparateCopyHasItsOwnTitleAndLockID) {
  // The process's data folder and title come back after: the tests after
  // this one run in them.
  struct Restore {
    // An optional tells a variable that was not set from one that was empty, so each goes back to
    // exactly what it was.
    std::optional<std::string> data = base::getEnv("CORVANE_DATA"), title = base::getEnv("CORVANE_TITLE");
    // A destructor does this because the ASSERT below returns from the test when it fails and
    // would skip code at the end.
    ~Restore() {
      for (auto& [name, v] : {std::pair{"CORVANE_DATA", data}, std::pair{"CORVANE_TITLE", title}}) {
        if (v) base::setEnv(name, *v);
        else base::unsetEnv(name);
      }
    }
  } restore;
  base::unsetEnv("CORVANE_DATA");
  base::unsetEnv("CORVANE_TITLE");
  EXPECT_EQ(mainWindowTitle(), "Vellumark Tessary");
  EXPECT_EQ(windowLockID(), "com.vellumark.hub.window");
  // The "@" does not stay in the ID: "me@box" becomes "me_box".
  EXPECT_EQ(remoteLockID("me@box"), "com.vellumark.hub.remote.me_box");
  base::setEnv("CORVANE_DATA", "/tmp/copy2/data/");
  EXPECT_EQ(remoteLockID("me@box"), "com.vellumark.hub.remote.me_box." + core::SeparateCopy());
  // The copy is named after the folder that holds its data folder: "/tmp/copy2/data/" gives
  // "copy2", and the slash at the end does not matter.
  EXPECT_EQ(mainWindowTitle(), "Vellumark Tessary — copy2");
  std::string id = windowLockID();
  // The prefix has 25 characters and 8 hex digits follow, 33 in all. The search for other
  // characters therefore starts at 25.
  ASSERT_EQ(id.size(), std::string("com.vellumark.hub.window.").size() + 8);
  EXPECT_EQ(id.rfind("com.vellumark.hub.window.", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 25), std::string::npos);
  // CORVANE_DATA is still set here, so a title given outright wins over the one made from the
  // folder.
  base::setEnv("CORVANE_TITLE", "Test copy");
  EXPECT_EQ(mainWindowTitle(), "Test copy");
  base::unsetEnv("CORVANE_TITLE");
  base::unsetEnv("CORVANE_DATA");
}

}  // namespace
}  // namespace tessary::shell
