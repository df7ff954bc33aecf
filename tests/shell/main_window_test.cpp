/*
 * Makes the calls a window's page makes, by name and with a JSON array as text, and checks the
 * answers and what they touch. boundCall takes each one with the App and the Runner and gives back
 * either JSON or an error. Behind the App stand a fake toolkit and small fakes of the service and
 * the tray, whose fields show what reached them. The App is attached to its window before the
 * first call, and setWin or setRemote then turns it into an extra or a remote window. The Drive
 * and quit tests also use files in core::DataDir().
 */
#include "shell/main_window.h"

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "fakes/fake_window.h"
#include "hub/core/dirs.h"
#include "test_support.h"

namespace tessary::shell {
namespace {

using base::json;
using tessary::testing::readAll;
using tessary::testing::writeAll;

// Starts nothing and saves nothing; it only counts. A test that finds starts and sets at 0 knows
// that no call got through to the service.
struct StillService : Service {
  int starts = 0, sets = 0;
  base::Status start() override { return starts++, base::Status{}; }
  void stop() override {}
  bool running() override { return false; }
  core::Config config() override { return {}; }
  base::Status setConfig(const core::Config&) override { return sets++, base::Status{}; }
};

struct MainWindowFixture {
  tessary::testing::FakeWindow toolkit;
  ToolkitWindow window{toolkit};
  SystemHold hold;
  StillService service;
  core::Runner runner;
  // The App keeps pointers to hold and service, so it is declared after them: it is built later
  // and destroyed first.
  App app{AppParts{.dataDir = core::DataDir(), .tray = nullptr, .hold = &hold, .service = &service, .later = {}}};
  MainWindowFixture() { app.attach(&window); }
  platform::CallAnswer call(const std::string& fn, const std::string& args = "[]") {
    return boundCall(app, runner, fn, args);
  }
  // For calls that should succeed, as an answer that is not ok fails the test. A refusal that is
  // expected goes through call.
  json value(const std::string& fn, const std::string& args = "[]") {
    auto a = call(fn, args);
    EXPECT_TRUE(a.ok) << fn << ": " << a.error;
    return json::parse(a.json);
  }
};

TEST(MainWindowCalls, WhatLaterPartsBringAnswersAsThisBuildHasIt) {
  MainWindowFixture f;
  EXPECT_EQ(f.value("Frame"), "custom");
  EXPECT_EQ(f.value("TrayAvailable"), false);
  EXPECT_EQ(f.value("KeepAwake"), false);
  // These answer null even with arguments they have no use for.
  for (const char* nothing : {"SetTitle", "OpenLocal", "CancelSignIn", "CloseAck"}) {
    EXPECT_EQ(f.value(nothing, R"(["a", "b", "c"])"), nullptr) << nothing;
  }
  auto unknown = f.call("startup");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error, "no such operation: startup");
  // SetConfig needs the settings as its first argument; an empty list is an error, not a save of
  // nothing.
  EXPECT_FALSE(f.call("SetConfig", "[]").ok);
  EXPECT_FALSE(f.call("CheckWorkspace", R"(["not a workspace"])").ok);
}

// The test flips up by hand to play a tray that appears later.
struct LabelledTray : TrayHost {
  std::vector<std::string> labels_;
  bool up = false;
  void start(std::function<void()>, std::function<void()>, std::function<void()>) override {}
  void labels(const std::string& open, const std::string& quit, const std::string& tooltip) override {
    labels_ = {open, quit, tooltip};
  }
  bool alive() override { return up; }
  void stop() override {}
};

TEST(MainWindowCalls, TheTrayCallsReachTheTrayHandle) {
  tessary::testing::FakeWindow toolkit;
  ToolkitWindow window{toolkit};
  LabelledTray tray;
  StillService service;
  core::Runner runner;
  // Built by hand because the fixture's App has no tray.
  App app{AppParts{.dataDir = core::DataDir(), .tray = &tray, .hold = nullptr, .service = &service, .later = {}}};
  app.attach(&window);
  auto call = [&](const std::string& fn, const std::string& args) { return boundCall(app, runner, fn, args); };
  EXPECT_EQ(call("SetTrayLabels", R"(["Abrir", "Salir", "Vellumark Tessary"])").json, "null");
  EXPECT_EQ(tray.labels_, (std::vector<std::string>{"Abrir", "Salir", "Vellumark Tessary"}));
  EXPECT_EQ(call("TrayAvailable", "[]").json, "false");
  // The same App now answers true, so TrayAvailable asks the tray at each call and does not
  // remember its first answer.
  tray.up = true;
  EXPECT_EQ(call("TrayAvailable", "[]").json, "true");
}

TEST(MainWindowCalls, DriveIsNeverSignedInHere) {
  MainWindowFixture f;
  const std::string file = core::DataDir() + "/drive.json";
  // The file claims a sign-in that is available and under way, and has null where a list belongs.
  // The status turns both claims to false, makes the null an empty list, fills the missing counts
  // with 0 and keeps on, at and err.
  writeAll(file, R"({"available":true,"on":true,"signing":true,"at":5,"big":null,"err":"x"})");
  EXPECT_EQ(f.value("DriveStatus"),
            json::parse(R"({"available":false,"on":true,"signing":false,"at":5,"apps":0,"added":0,"bytes":0,)"
                        R"("big":[],"left":[],"err":"x"})"));
  // The reason comes back as the value of a call that succeeded, not as an error.
  EXPECT_EQ(f.value("DriveOn"), "this build of Tessary cannot sign in to Google");
  EXPECT_EQ(f.value("DriveSyncNow"), "");
  EXPECT_EQ(f.value("DriveOff"), nullptr);
  // DriveOff stores the corrected state with on set to false. The file is compared as text, so the
  // order of the fields counts too.
  EXPECT_EQ(readAll(file),
            R"({"available":false,"on":false,"signing":false,"at":5,"apps":0,"added":0,"bytes":0,)"
            R"("big":[],"left":[],"err":"x"})");
  writeAll(core::DataDir() + "/google-drive.json", "{}");
  EXPECT_EQ(f.value("DriveRemove"),
            "signed out of Google: nothing could be deleted from Drive; sign in again to remove it");
  EXPECT_FALSE(std::filesystem::exists(core::DataDir() + "/google-drive.json"));
  // The time of 5 from the first file is gone, so DriveRemove cleared the stored state as well as
  // the sign-in file.
  EXPECT_EQ(f.value("DriveStatus")["at"], 0);
}

// The window's settings save changes what its page sends over the stored
// settings, through the service's update, never by writing back a copy: a
// setting a desk tab changed meanwhile stays.
struct StoredService : StillService {
  // Open to the test, which plays the desk tab by writing to it directly. updateConfig changes it
  // in place, while setConfig is still the counter of StillService.
  core::Config stored;
  base::Status updateConfig(const std::function<base::Status(core::Config&)>& change) override {
    return change(stored);
  }
};

TEST(MainWindowCalls, SettingsAreSavedOverTheStoredOnes) {
  tessary::testing::FakeWindow toolkit;
  ToolkitWindow window{toolkit};
  SystemHold hold;
  StoredService service;
  service.stored.Model = "from-a-tab";
  core::Runner runner;
  App app{AppParts{.dataDir = core::DataDir(), .tray = nullptr, .hold = &hold, .service = &service, .later = {}}};
  app.attach(&window);
  auto saved = boundCall(app, runner, "SetConfig", R"([{"build_max_turns": 7}])");
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(json::parse(saved.json), "");
  EXPECT_EQ(service.stored.BuildMaxTurns, 7);
  EXPECT_EQ(service.stored.Model, "from-a-tab");
  // setConfig takes a whole Config, so a single call of it would mean that a copy had been written
  // back over the tab's change.
  EXPECT_EQ(service.sets, 0);
  auto bad = boundCall(app, runner, "SetConfig", R"([{"build_max_turns": "many"}])");
  EXPECT_FALSE(bad.ok);
  // A value of the wrong type is refused and leaves the 7 saved before.
  EXPECT_EQ(service.stored.BuildMaxTurns, 7);
}

TEST(MainWindowCalls, AnExtraWindowChangesNothingOfTheService) {
  MainWindowFixture f;
  f.app.setWin("http://127.0.0.1:8898/desk/");
  for (const char* fn : {"Rotate", "ApplyUpdate", "SyncApps", "Start"}) {
    // The refusal is an ordinary answer with ok set, so it arrives as a value and not as an error.
    EXPECT_EQ(f.value(fn), "This is in Tessary's main window.") << fn;
  }
  EXPECT_EQ(f.value("SetConfig", R"([{"desk_port": 0}])"), "This is in Tessary's main window.");
  EXPECT_EQ(f.service.starts + f.service.sets, 0);
  // The port of 0 that was asked for did not reach the runner's settings either.
  EXPECT_EQ(f.runner.config().DeskPort, 8898);
}

TEST(MainWindowCalls, ARemoteWindowChangesNothingHereEvenBeforeItConnects) {
  MainWindowFixture f;
  f.app.setRemote("box", "");
  for (const char* fn : {"Rotate", "ApplyUpdate", "SyncApps"}) {
    EXPECT_EQ(f.value(fn), "This is in Tessary's main window.") << fn;
  }
  EXPECT_EQ(f.value("SetConfig", R"([{"desk_port": 0}])"), "This is in Tessary's main window.");
  EXPECT_EQ(f.service.starts + f.service.sets, 0);
  // Status is still answered while the changes are refused, and shows nothing running.
  json st = f.value("Status");
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["desk_url"], "");
}

TEST(MainWindowCalls, AnExtraWindowTakesItsSpacesName) {
  MainWindowFixture f;
  f.app.setWin("http://127.0.0.1:8898/desk/?win=extra&space=work");
  EXPECT_EQ(f.value("SetTitle", R"(["Work things"])"), nullptr);
  EXPECT_EQ(f.toolkit.title, "Vellumark Tessary — Work things");
  json st = f.value("Status");
  // The service says it is not running, so for an extra window this follows from the address given
  // to setWin, which also comes back whole as desk_url.
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["desk_url"], "http://127.0.0.1:8898/desk/?win=extra&space=work");
}

TEST(MainWindowCalls, TheWindowsOwnCallsReachTheToolkit) {
  MainWindowFixture f;
  f.toolkit.folder = "/home/me/work";
  EXPECT_EQ(f.value("PickFolder"), "/home/me/work");
  f.value("HideWindow");
  EXPECT_FALSE(f.toolkit.visible);
  // One line goes two ways: at once to the page as an event whose data is JSON, hence the inner
  // quotes, and into the list that Logs returns.
  f.app.addLog("hub started");
  ASSERT_FALSE(f.toolkit.events.empty());
  EXPECT_EQ(f.toolkit.events.back(), (std::pair<std::string, std::string>{"log", "\"hub started\""}));
  EXPECT_EQ(f.value("Logs"), json::array({"hub started"}));
  // Quit asks the toolkit, which asks the before-close hook again.
  f.value("QuitApp");
  EXPECT_TRUE(f.toolkit.quitAsked);
  EXPECT_TRUE(f.app.quitting());
  // By the time QuitApp has answered, the window's size is on disk.
  EXPECT_EQ(readAll(core::DataDir() + "/window.json"), R"({"w":1120,"h":780,"max":false})");
}

}  // namespace
}  // namespace tessary::shell
