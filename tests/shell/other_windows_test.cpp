// Extra and remote windows against the fake window layer: the remote
// window's connecting through a stand-in of the remote-window interface,
// titles, a second launch, the window route's hooks, and the extra-window
// set with stand-in child processes.
#include "shell/other_windows.h"

#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/text/json.h"
#include "fakes/desk_program.h"
#include "hub/core/dirs.h"
#include "hub/core/version.h"
#include "hub/core/window_api.h"
#include "hub/core/window_hooks.h"
#include "hub/machines/remote.h"
#include "shell/window_app.h"
#include "test_support.h"

namespace tessary::shell {
namespace {

using namespace std::chrono_literals;
using base::json;
using tessary::testing::LogCapture;
using tessary::testing::TempDir;

// Stands in for the real window and records what the app does to it. The lock is needed because
// connection attempts run on other threads and emit their "status" events from there.
struct TitledWindow : WindowHost {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, json>> events;
  std::string title;
  bool minimised() override { return false; }
  bool maximised() override { return false; }
  int width() override { return 900; }
  int height() override { return 700; }
  void unminimise() override { note("unminimise"); }
  void show() override { note("show"); }
  // Not noted, so the lists of calls the tests compare hold only the calls that note() records.
  void setAlwaysOnTop(bool) override {}
  void hide() override { note("hide"); }
  void quitToolkit() override { note("quit"); }
  void setTitle(const std::string& t) override {
    std::lock_guard lock(mu);
    title = t;
  }
  void emit(const std::string& e, const json& p) override {
    std::lock_guard lock(mu);
    events.emplace_back(e, p);
  }
  void note(const std::string& c) {
    std::lock_guard lock(mu);
    calls.push_back(c);
  }
  // Adds one for each event named "status", as the comparison counts as 0 or 1.
  size_t statusEvents() {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& e : events) n += e.first == "status";
    return n;
  }
};

// A service that never runs and cannot be started, so a Status with running true must come from
// the window's own remote or extra state. The hub_id "h1" shows whether a status was taken from
// here: an extra window passes it on, a remote one gives an empty id.
struct IdleService : Service {
  // Counts how often the app has the settings read again.
  int prepared = 0;
  base::Status start() override { return base::fail("not here"); }
  void stop() override {}
  bool running() override { return false; }
  core::Config config() override { return {}; }
  base::Status setConfig(const core::Config&) override { return {}; }
  base::Status prepare() override {
    ++prepared;
    return {};
  }
  base::ordered_json status() override { return {{"running", false}, {"desk_url", ""}, {"hub_id", "h1"}}; }
};

// The remote-window interface's stand-in: each open waits until the test
// lets it through, then answers as told.
struct StandInRemote : machines::RemoteWindows {
  // Guards opens, go and answer, which the test and the connecting thread share.
  std::mutex mu;
  std::condition_variable cv;
  int opens = 0;
  // Stays true once set: later opens no longer wait. A test that calls letThrough first can
  // therefore call connectRemote on its own thread without blocking.
  bool go = false;
  base::Result<machines::RemoteOpened> answer = machines::RemoteOpened{4242, ""};
  base::Result<machines::RemoteOpened> OpenRemote(std::chrono::milliseconds limit, const std::string&) override {
    EXPECT_EQ(limit, std::chrono::milliseconds(kRemoteConnectLimit));
    std::unique_lock lock(mu);
    // Counted before the wait, so waitForOpens returns while the attempt is still held, not after
    // it has ended.
    ++opens;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    // Read after the wait and under the lock, so the attempt gets the answer that letThrough has
    // just put in.
    return answer;
  }
  void StopRemoteTunnels() override {}
  void waitForOpens(int n) {
    std::unique_lock lock(mu);
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return opens >= n; }));
  }
  void letThrough(base::Result<machines::RemoteOpened> a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
    go = true;
    cv.notify_all();
  }
};

struct OtherWindowsFixture {
  TitledWindow window;
  IdleService service;
  std::vector<std::vector<std::string>> started;
  int fixes = 0;
  App app{AppParts{
      .dataDir = "",
      .service = &service,
      .fixPath = [this] { ++fixes; },
      .startSelf = [this](const std::vector<std::string>& args) -> base::Status {
        started.push_back(args);
        return {};
      },
      .later = [](std::chrono::milliseconds, std::function<void()> f) { f(); },
  }};
};

std::string errorOf(App& app) { return app.Status()["error"].get<std::string>(); }

TEST(RemoteWindow, ConnectsOnceWhileStartIsPressedTwice) {
  auto remote = std::make_shared<StandInRemote>();
  machines::setRemoteWindows(remote);
  OtherWindowsFixture f;
  f.app.setRemote("box", "");
  f.app.attach(&f.window);
  EXPECT_FALSE(f.app.mainWindow());
  const std::string connecting = "Connecting to box… (Tessary is set up there the first time; this can take a minute)";
  EXPECT_EQ(errorOf(f.app), connecting);  // before any attempt

  // connectRemote blocks inside OpenRemote until letThrough, so it needs a thread of its own here.
  std::thread first([&] { f.app.connectRemote(); });
  // Makes sure that the attempt is under way before Start is pressed; otherwise a press could
  // become the first attempt itself.
  remote->waitForOpens(1);
  // An empty string means no error: a press during an attempt is accepted without starting
  // another.
  EXPECT_EQ(f.app.Start(), "");
  EXPECT_EQ(f.app.Start(), "");
  json st = f.app.Status();
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["error"], connecting);
  EXPECT_EQ(st["version"], core::kVersion);
  EXPECT_EQ(st["hub_id"], "");
  // The port of the answer, 4242, becomes the port of the desk address on this machine, as the
  // check of desk_url below shows.
  remote->letThrough(machines::RemoteOpened{4242, "installed Tessary 1.2 on box (SHA-256 checked here)"});
  first.join();
  // The presses while it ran made no attempt of their own.
  EXPECT_EQ(remote->opens, 1);
  st = f.app.Status();
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["desk_url"], "http://127.0.0.1:4242/desk/?remote=box");
  EXPECT_EQ(st["error"], "");
  // One attempt emits at least two of these events; the next test counts the exact number over two
  // attempts.
  EXPECT_GE(f.window.statusEvents(), 2u);
  // Connected: Start does nothing more; what changes the service is refused.
  EXPECT_EQ(f.app.Start(), "");
  EXPECT_EQ(f.app.SetConfig({}), kMainWindowOnly);
  EXPECT_EQ(remote->opens, 1);
  machines::setRemoteWindows(std::make_shared<StandInRemote>());
}

TEST(RemoteWindow, AFailedAttemptShowsItsErrorAndStartTriesAgain) {
  auto remote = std::make_shared<StandInRemote>();
  // Let through before the attempt, so connectRemote below returns with the failure straight away.
  remote->letThrough(base::fail("could not reach box over ssh: Permission denied"));
  machines::setRemoteWindows(remote);
  OtherWindowsFixture f;
  f.app.setRemote("box", "~/code");
  f.app.attach(&f.window);
  LogCapture::get().take();
  f.app.connectRemote();
  EXPECT_EQ(errorOf(f.app), "could not reach box over ssh: Permission denied");
  EXPECT_TRUE(LogCapture::get().contains("Connecting to box: Tessary there, then a tunnel to it…"));
  EXPECT_TRUE(LogCapture::get().contains("Could not connect to box: could not reach box over ssh: Permission denied"));
  {
    // Only the answer changes; go is still true, so the second attempt does not wait either.
    std::lock_guard lock(remote->mu);
    remote->answer = machines::RemoteOpened{5000, ""};
  }
  EXPECT_EQ(f.app.Start(), "");
  remote->waitForOpens(2);
  // The attempt's thread ends with its last "status" event.
  for (int i = 0; i < 500 && f.window.statusEvents() < 4; ++i) std::this_thread::sleep_for(10ms);
  // Two events for the failed attempt and two for the one that connects. Start makes its attempt
  // on another thread, so the loop above gives it up to 500 times 10 ms, or 5 seconds.
  EXPECT_EQ(f.window.statusEvents(), 4u);
  // The folder goes into the part after "#", with "~" written as %7E and "/" as %2F. Browsers do
  // not send that part to the server; the page reads it itself.
  EXPECT_EQ(f.app.Status()["desk_url"], "http://127.0.0.1:5000/desk/?remote=box#open-folder=%7E%2Fcode");
  machines::setRemoteWindows(std::make_shared<StandInRemote>());
}

TEST(RemoteWindow, ConnectsToAServerEditionThroughTheInterface) {
  // The "server": a second program, headless on folders of its own.
  TempDir dir;
  // Runs for real, so the address the app builds can be tried against a live desk and not just
  // compared as text.
  tessary::testing::Program server(dir, "{}");
  auto up = server.start();
  ASSERT_TRUE(up.has_value()) << up.error().message();
  auto remote = std::make_shared<StandInRemote>();
  remote->letThrough(machines::RemoteOpened{server.deskPort(), "installed Tessary on box (from a test)"});
  machines::setRemoteWindows(remote);
  OtherWindowsFixture f;
  f.app.setRemote("box", "/srv/code");
  f.app.attach(&f.window);
  LogCapture::get().take();
  f.app.connectRemote();
  json st = f.app.Status();
  ASSERT_EQ(st["running"], true) << st.dump();
  std::string url = st["desk_url"];
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(server.deskPort()) + "/desk/?remote=box#open-folder=%2Fsrv%2Fcode");
  EXPECT_TRUE(LogCapture::get().contains("installed Tessary on box (from a test)"));
  // The address the window loads is the server's desk.
  auto page = server.get(url.substr(url.find("/desk/"), url.find('#') - url.find("/desk/")));
  // The request holds the path and query only, "/desk/?remote=box", since the part from "#" on is
  // cut off as a browser would do.
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  machines::setRemoteWindows(std::make_shared<StandInRemote>());
}

TEST(RemoteWindow, LockIdAndASecondLaunchWithAFolder) {
  // Tests run as a separate copy (a data folder of their own).
  std::string copy = "." + core::SeparateCopy();
  // The "@" becomes "_", while letters, digits, ".", "-" and "_" stay as they are, as the next
  // line shows.
  EXPECT_EQ(remoteLockID("me@box"), "com.vellumark.hub.remote.me_box" + copy);
  EXPECT_EQ(remoteLockID("a.B-c_9"), "com.vellumark.hub.remote.a.B-c_9" + copy);
  OtherWindowsFixture f;
  f.app.setRemote("box", "");
  f.app.attach(&f.window);
  // Each later launch brings the window forward, but only one that names a folder also sends a
  // hash. A missing folder and an empty one count the same, hence three pairs of calls and a
  // single event.
  f.app.secondRemoteLaunch({"--remote", "box", "~/code"});
  f.app.secondRemoteLaunch({"--remote", "box"});
  f.app.secondRemoteLaunch({"--remote", "box", ""});
  EXPECT_EQ(f.window.calls, (std::vector<std::string>{"unminimise", "show", "unminimise", "show", "unminimise", "show"}));
  ASSERT_EQ(f.window.events.size(), 1u);
  EXPECT_EQ(f.window.events[0], (std::pair<std::string, json>{"show-hash", "#open-folder=%7E%2Fcode"}));
}

TEST(OtherWindowsApp, Titles) {
  std::string seventy;
  // Makes 59 "x" and 11 "é", which is 70 characters but 81 bytes, as "é" takes two bytes in UTF-8.
  for (int i = 0; i < 70; ++i) seventy += i < 59 ? "x" : "é";
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"Work", "Vellumark Tessary — Work"},
      {"  a\tb\nc\r  ", "Vellumark Tessary — a b c"},
      {" \n ", "Vellumark Tessary"},
      {"", "Vellumark Tessary"},
  };
  OtherWindowsFixture extra;
  extra.app.setWin("http://127.0.0.1:8898/desk/?win=extra&space=work");
  extra.app.attach(&extra.window);
  for (const auto& c : cases) {
    extra.app.SetTitle(c.text);
    EXPECT_EQ(extra.window.title, c.want) << c.text;
  }
  extra.app.SetTitle(seventy);
  // The cut falls after 60 characters, not bytes: 59 "x" and one whole "é", then the ellipsis. A
  // cut at 60 bytes would split the "é" in two.
  EXPECT_EQ(extra.window.title, "Vellumark Tessary — " + std::string(59, 'x') + "é…");

  // A remote window keeps its host's title once connected, and takes none before.
  auto remote = std::make_shared<StandInRemote>();
  remote->letThrough(machines::RemoteOpened{4242, ""});
  machines::setRemoteWindows(remote);
  OtherWindowsFixture r;
  r.app.setRemote("me@box", "");
  r.app.attach(&r.window);
  r.app.SetTitle("Work");
  // Not connected yet, so the title is not touched at all.
  EXPECT_EQ(r.window.title, "");
  r.app.connectRemote();
  r.app.SetTitle("Work");
  // The text "Work" only triggers the setting; the title itself is built from the host.
  EXPECT_EQ(r.window.title, "me@box — Vellumark Tessary");
  machines::setRemoteWindows(std::make_shared<StandInRemote>());

  // The main window takes no title this way.
  OtherWindowsFixture main;
  main.app.attach(&main.window);
  main.app.SetTitle("Work");
  // The fixture's app got neither setRemote nor setWin, which makes it the main window.
  EXPECT_EQ(main.window.title, "");
}

TEST(OtherWindowsApp, ExtraStatusReloadsTheSettingsAtMostEvery3Seconds) {
  // A clock moved by hand, in milliseconds, so the limit of 3 seconds is tested without sleeping.
  tessary::testing::HandClock now(1'000'000);
  OtherWindowsFixture f;
  f.app.setWin("http://127.0.0.1:8898/desk/?win=extra");
  json st = f.app.Status();
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["desk_url"], "http://127.0.0.1:8898/desk/?win=extra");
  EXPECT_EQ(st["hub_id"], "h1");
  now += 2000;
  (void)f.app.Status();
  // 2000 ms after the first Status, which read the settings, the second one is still within the
  // limit and reads nothing.
  EXPECT_EQ(f.service.prepared, 1);
  now += 1500;
  (void)f.app.Status();
  // Now 3500 ms have passed since the first reading, so a second one takes place.
  EXPECT_EQ(f.service.prepared, 2);
  // The path is fixed once, however often the settings are read.
  EXPECT_EQ(f.fixes, 1);
  base::setClockForTest({});
  // OpenLocal starts the program with no arguments.
  f.app.OpenLocal();
  // One start with an empty list of arguments, which differs from no start at all.
  EXPECT_EQ(f.started, (std::vector<std::vector<std::string>>{{}}));
}

TEST(OtherWindowsApp, TheWindowRouteReachesTheMainWindowsHooks) {
  OtherWindowsFixture f;
  f.app.attach(&f.window);
  // Ties the app to the process-wide hook through which the route below hands over its hash.
  f.app.setShowHashHook();
  std::vector<std::string> opened;
  // Takes the place of opening a real window: it records the address and fails for the space
  // "broken", so both answers of the route can be seen.
  core::OpenWindowHook().set([&](const std::string& url) -> base::Status {
    opened.push_back(url);
    return url.find("space=broken") == std::string::npos ? base::Status{} : base::fail("no window");
  });
  // Calls the route's function directly, with no server between; the 8898 given here is the port
  // in the addresses it builds. The body is dereferenced unchecked, so the route has to answer
  // with JSON.
  auto post = [](const std::string& body) {
    base::Request r;
    r.method = "POST";
    r.body = body;
    auto a = core::windowAPI(r, 8898);
    return std::make_pair(a.status, *base::parseJSON(a.body));
  };
  // An empty request opens nothing and only tells that windows can be opened; the list in opened
  // below has no entry for it.
  EXPECT_EQ(post("{}"), std::make_pair(200, json({{"ok", true}, {"windows", true}})));
  EXPECT_EQ(post(R"({"new":true,"space":"work","hash":"#space/notes"})"), std::make_pair(200, json({{"ok", true}})));
  // A window that fails to open is still answered with status 200; the failure is told by ok and
  // error in the body.
  EXPECT_EQ(post(R"({"new":true,"space":"broken"})"),
            std::make_pair(200, json({{"ok", false}, {"error", "Could not open a window: no window"}})));
  EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.1:8898/desk/?win=extra&space=work#space/notes",
                                               "http://127.0.0.1:8898/desk/?win=extra&space=broken"}));
  EXPECT_EQ(post(R"({"main":true,"hash":"#settings"})"), std::make_pair(200, json({{"ok", true}})));
  EXPECT_EQ(f.window.calls, (std::vector<std::string>{"unminimise", "show"}));
  ASSERT_EQ(f.window.events.size(), 1u);
  EXPECT_EQ(f.window.events[0], (std::pair<std::string, json>{"show-hash", "#settings"}));
  // Both hooks outlive this test, while the function set above refers to its local opened and the
  // other one to its app, so they must be cleared before these go.
  core::OpenWindowHook().set({});
  core::ShowHashHook().set({});
  // The blank in the space's name becomes "+", and a hash with a blank in it is left out of the
  // address altogether.
  EXPECT_EQ(core::windowAddress("http://127.0.0.1:1/desk/", "my space", "#a b"),
            "http://127.0.0.1:1/desk/?win=extra&space=my+space");
}

TEST(OtherWindowsApp, AnExtraWindowForARemoteDeskTakesItsHost) {
  // The value is decoded, %40 to "@", and ends before the "#".
  EXPECT_EQ(remoteOfAddress("http://127.0.0.1:1/desk/?win=extra&remote=me%40box#x"), "me@box");
  EXPECT_EQ(remoteOfAddress("http://127.0.0.1:1/desk/?remote=box"), "box");
  EXPECT_EQ(remoteOfAddress("http://127.0.0.1:1/desk/?win=extra"), "");
  // What follows the "#" is not part of the query, so a remote named there does not count.
  EXPECT_EQ(remoteOfAddress("http://127.0.0.1:1/desk/#?remote=box"), "");
  EXPECT_EQ(remoteOfAddress("http://127.0.0.1:1/desk/?remote="), "");
  EXPECT_EQ(remoteOfAddress("not an address?remote=box"), "");
}

// Stand-in window processes: a script that records its arguments and waits.
class ExtraSet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script writes its line and then turns into sleep by exec, which keeps the process id.
    // The id in the file is therefore the one to signal, and a process left behind ends by itself
    // after 60 seconds.
    script_ = dir_.file("self");
    // Each line: its process id and its arguments.
    tessary::testing::writeAll(script_, "#!/bin/sh\necho \"$$ $@\" >> \"" + dir_.file("args") + "\"\nexec sleep 60\n");
    // The file must be executable, because the window set starts it as a program.
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
  }
  static bool until(const std::function<bool()>& done) {  // a child process to show something
    // Looks up to 1000 times, 10 ms apart, so it gives up after about 10 seconds.
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  TempDir dir_;
  std::string script_;
};

TEST_F(ExtraSet, ExtraWindowsAreCountedAndClosedRemoteOnesAreNot) {
  OtherWindows w([this] { return script_; });
  // The name localhost is refused although it usually means the same machine: the address must be
  // written with 127.0.0.1.
  auto refused = w.openWindow("http://localhost:8898/desk/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not Tessary's address");
  ASSERT_TRUE(w.openWindow("http://127.0.0.1:1/desk/?win=extra"));
  // The port is not checked against a running desk, so the tests can use one where nothing
  // answers.
  ASSERT_TRUE(w.openWindow("http://127.0.0.1:65000/desk/"));
  EXPECT_EQ(w.extraCount(), 2);
  // ssh would take a host beginning with "-" as an option, here one that runs a command, so it
  // must be refused before any process starts.
  auto bad = w.startRemoteApp("-oProxyCommand=x", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "\"-oProxyCommand=x\" is not a host name from ~/.ssh/config");
  ASSERT_TRUE(w.startRemoteApp("me@box", "~/code"));
  EXPECT_EQ(w.extraCount(), 2);  // a remote window is not an extra one
  // The three processes may write their lines in any order, so they are told apart by their
  // arguments and not by position.
  std::map<std::string, pid_t> pids;  // by arguments
  ASSERT_TRUE(until([&] {
    // The whole file is read again on each try, so the map starts empty each time.
    pids.clear();
    std::istringstream in(tessary::testing::readAll(dir_.file("args")));
    std::string line;
    while (std::getline(in, line)) {
      auto blank = line.find(' ');
      // A line such as "4711 --remote me@box ~/code" is split at its first blank into the id 4711
      // and the arguments.
      if (blank != std::string::npos) pids[line.substr(blank + 1)] = std::stoi(line.substr(0, blank));
    }
    // Two extra windows and the remote one.
    return pids.size() == 3;
  }));
  ASSERT_TRUE(pids.count("--window http://127.0.0.1:1/desk/?win=extra"));
  ASSERT_TRUE(pids.count("--remote me@box ~/code"));
  w.closeWindows();
  // The count falls as the child processes end, which takes a moment after closeWindows.
  EXPECT_TRUE(until([&] { return w.extraCount() == 0; }));
  // The remote window's stand-in still runs; the test ends it by its id.
  pid_t remote = pids["--remote me@box ~/code"];
  // Signal 0 sends nothing and only tells whether the process exists.
  EXPECT_EQ(::kill(remote, 0), 0);
  ::kill(remote, SIGKILL);
}

// A window asked for while the main window quits (its desk still answers
// until the service stops) does not outlive it.
TEST_F(ExtraSet, AWindowAskedForAfterTheCloseIsNotOpened) {
  OtherWindows w([this] { return script_; });
  // Nothing is open yet, but the call also bars later openings.
  w.closeWindows();
  auto late = w.openWindow("http://127.0.0.1:8898/desk/?win=extra");
  EXPECT_FALSE(late);
  // error() may only be read on a failed result, so a wrong success is reported above without
  // reaching it.
  if (!late) {
    EXPECT_EQ(late.error().message(), "Tessary is quitting");
  }
  EXPECT_EQ(w.extraCount(), 0);
  // Closing a second time is allowed.
  w.closeWindows();  // ends one opened all the same
  EXPECT_TRUE(until([&] { return w.extraCount() == 0; }));
}

}  // namespace
}  // namespace tessary::shell
