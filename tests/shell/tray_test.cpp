#include "shell/tray.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "fakes/dbus_bus.h"
#include "test_support.h"

namespace tessary::shell {
namespace {

using namespace std::chrono_literals;
using testing::BusScript;
using testing::LineQueue;
using testing::PrivateBus;
using testing::TempDir;

// `vellumark-tessary --tray` on a test's session bus, without a display.
class TrayChild {
 public:
  // `under` runs it (a virtual screen of its own for a display).
  TrayChild(const TempDir& dir, const std::string& busAddress, std::vector<std::string> under = {}) {
    base::SpawnOptions so;
    so.argv = std::move(under);
    so.argv.push_back(testing::programPath());
    so.argv.push_back("--tray");
    so.env = std::map<std::string, std::string>{{"HOME", dir.path()},
                                                {"PATH", "/usr/bin:/bin"},
                                                {"NO_AT_BRIDGE", "1"},
                                                {"DBUS_SESSION_BUS_ADDRESS", busAddress}};
    so.stderrTo = base::StderrTo::inherit;
    child_.emplace(must(base::Child::spawn(so)));
    reader_ = std::thread([this] { lines_.readFrom(child_->stdoutFd()); });
  }
  ~TrayChild() {
    if (!child_->exited()) child_->killTree();
    child_->wait();
    reader_.join();
  }
  void send(const std::string& text) { ASSERT_EQ(::write(child_->stdinFd(), text.data(), text.size()), ssize_t(text.size())); }
  std::string next(std::chrono::milliseconds wait = 10s) { return lines_.next(wait).value_or(""); }
  // Closes the child's input and waits for its exit code.
  int finish() {
    child_->closeStdin();
    return child_->wait();
  }

 private:
  std::optional<base::Child> child_;
  std::thread reader_;
  LineQueue lines_;
};

// What the watcher answers to one command.
std::string ask(BusScript& watcher, const std::string& command) {
  watcher.send(command);
  return watcher.lines().next(10s).value_or("");
}

// A private session bus with the stand-in tray watcher on it.
struct WatchedBus {
  TempDir dir;
  PrivateBus bus{dir};
  BusScript watcher;
  // The watcher's next line, such as "registered".
  std::string heard() { return watcher.lines().next(10s).value_or(""); }
  bool start() {
    return bus.start().has_value() &&
           watcher.start("sni_watcher.py", {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}).has_value();
  }
};

// The stand-ins are found from wherever the tests run: the build says where
// the sources are. One that is missing fails its case, and the next runs.
TEST(TrayChild, TheStandInsAreFoundWhereverTheTestsRun) {
  auto saved = base::getEnv("TESSARY_SOURCE");
  base::unsetEnv("TESSARY_SOURCE");
  std::string watcher = testing::sourcePath() + "/tests/fakes/sni_watcher.py";
  bool found = std::filesystem::is_regular_file(watcher);
  BusScript missing;
  auto st = missing.start("no_such_stand_in.py", {});
  if (saved) base::setEnv("TESSARY_SOURCE", *saved);
  EXPECT_TRUE(found) << watcher;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "no stand-in at " + std::filesystem::path(watcher).parent_path().string() +
                                      "/no_such_stand_in.py");
}

TEST(TrayChild, ShowsItsItemThroughTheWatcherAndSpeaksTheLineProtocol) {
  WatchedBus w;
  ASSERT_TRUE(w.start());
  BusScript& watcher = w.watcher;

  TrayChild tray(w.dir, w.bus.address());
  EXPECT_EQ(tray.next(), "ready");
  EXPECT_EQ(w.heard(), "registered");
  EXPECT_EQ(ask(watcher, "tooltip"), "tooltip Vellumark Tessary");
  EXPECT_EQ(ask(watcher, "items"), "items Open Vellumark Tessary\t-\tQuit Vellumark Tessary");
  EXPECT_EQ(ask(watcher, "icon"), "icon 16x16 32x32 48x48 64x64 128x128 256x256");

  EXPECT_EQ(ask(watcher, "activate"), "activated");
  EXPECT_EQ(tray.next(), "open");
  EXPECT_EQ(ask(watcher, "click 2"), "clicked");
  EXPECT_EQ(tray.next(), "quit");
  EXPECT_EQ(ask(watcher, "click 0"), "clicked");
  EXPECT_EQ(tray.next(), "open");

  // Only a line of exactly four fields is a labels line.
  tray.send("labels\tthree\tfields\n");
  tray.send("labels\tfive\tfields\tin\tall\n");
  tray.send("names\tOpen\tQuit\tTip\n");
  tray.send("labels\tÖffnen_\tBeenden\tTessary ✓\n");
  // The tooltip is set after the titles: once it is there, so are they.
  EXPECT_EQ(ask(watcher, "await tooltip Tessary ✓"), "tooltip Tessary ✓");
  EXPECT_EQ(ask(watcher, "items"), "items Öffnen__\t-\tBeenden");  // a DBusMenu label doubles "_"
  // Hosts that keep the menu learn each new title from a signal.
  EXPECT_EQ(ask(watcher, "updates"),
            "updates ([(1, {'label': <'Öffnen__'>})], []) | ([(3, {'label': <'Beenden'>})], [])");

  // The end of its input ends it, and its item leaves the watcher.
  EXPECT_EQ(tray.finish(), 0);
  EXPECT_EQ(w.heard(), "unregistered");
  EXPECT_EQ(tray.next(), "");  // nothing more was said
}

// What hosts other than the stand-in ask of the menu: parts of the layout,
// properties by entry, events in groups, and errors for unknown entries.
TEST(TrayChild, TheMenuAnswersTheRestOfTheMenuProtocol) {
  WatchedBus w;
  ASSERT_TRUE(w.start());
  BusScript& watcher = w.watcher;
  TrayChild tray(w.dir, w.bus.address());
  ASSERT_EQ(tray.next(), "ready");
  ASSERT_EQ(w.heard(), "registered");

  const std::string open = "<'Open Vellumark Tessary'>", quit = "<'Quit Vellumark Tessary'>";
  const std::string unknown = "error GDBus.Error:org.freedesktop.DBus.Error.InvalidArgs: ";
  struct Case {
    std::string call, answer;
  } cases[] = {
      {"GetLayout (0, 0, @as [])", "(1, (0, {'children-display': <'submenu'>}, []))"},
      {"GetLayout (0, 1, ['type'])",
       "(1, (0, {}, [<(1, @a{sv} {}, @av [])>, <(2, {'type': <'separator'>}, @av [])>, <(3, @a{sv} {}, @av [])>]))"},
      {"GetLayout (3, -1, @as [])", "(1, (3, {'label': " + quit + "}, []))"},
      {"GetLayout (4, -1, @as [])", "no menu entry 4"},
      {"GetGroupProperties ([3, 9, 1], ['label'])", "([(3, {'label': " + quit + "}), (1, {'label': " + open + "})],)"},
      {"GetGroupProperties (@ai [], ['type'])", "([(0, {}), (1, {}), (2, {'type': <'separator'>}), (3, {})],)"},
      {"GetProperty (1, 'label')", "(" + open + ",)"},
      {"GetProperty (2, 'label')", "no property label on 2"},
      {"AboutToShow (0,)", "(false,)"},
      {"AboutToShow (-1,)", "no menu entry -1"},
      {"AboutToShowGroup ([0, 7, 1],)", "([], [7])"},
      {"Event (2, 'clicked', <0>, uint32 0)", "()"},  // a separator does nothing
      {"Event (1, 'hovered', <0>, uint32 0)", "()"},
      {"Event (5, 'clicked', <0>, uint32 0)", "no menu entry 5"},
      {"EventGroup ([(8, 'clicked', <0>, uint32 0), (3, 'clicked', <0>, uint32 0)],)", "([8],)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    bool error = c.answer.starts_with("no ");
    EXPECT_EQ(ask(watcher, "menu " + c.call), (error ? unknown : "menu ") + c.answer);
  }
  // Of all those, only the group's click on Quit was an action.
  EXPECT_EQ(tray.next(), "quit");
  EXPECT_EQ(tray.finish(), 0);
  EXPECT_EQ(tray.next(), "");
}

// No watcher: the fallback icon, which with no X tray to embed it (or no
// display at all) never shows, so the child never says "ready".
TEST(TrayChild, WithNoWatcherAndNoTrayItIsNeverReady) {
  const std::vector<std::vector<std::string>> unders = {
      {}, {"/usr/bin/python3", testing::sourcePath() + "/tests/tools/xvfb_session.py", ""}};
  for (const auto& under : unders) {
    SCOPED_TRACE(under.empty() ? "no display" : "a display without a tray");
    TempDir dir;
    PrivateBus bus(dir);
    ASSERT_TRUE(bus.start().has_value());
    TrayChild tray(dir, bus.address(), under);
    EXPECT_EQ(tray.next(1500ms), "");
    EXPECT_EQ(tray.finish(), 0);
  }
}

// The window side against a stand-in child that answers what it is told.
struct HostFixture {
  TempDir dir;
  std::string log = dir.file("tray.log");
  std::atomic<int> opened{0}, quitted{0};

  std::unique_ptr<trayHost> start() {
    ::setenv("TRAY_LOG", log.c_str(), 1);
    auto host = std::make_unique<trayHost>(std::vector<std::string>{testing::sourcePath() + "/tests/fakes/tray_child.sh"});
    host->start([this] { ++opened; }, [this] { ++quitted; });
    return host;
  }
  // Waits for `done` to hold, at most 10 s.
  template <typename F>
  bool waitUntil(F done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
};

TEST(TrayHost, ReadyMakesItAliveAndOpenAndQuitRunTheirActions) {
  HostFixture f;
  auto host = f.start();
  AppParts parts;
  parts.tray = host.get();
  App app(parts);
  EXPECT_FALSE(app.TrayAvailable());  // started, but no "ready" yet

  host->labels("Open", "Quit", "nonsense");
  host->labels("Open", "Quit", "ready");
  ASSERT_TRUE(f.waitUntil([&] { return app.TrayAvailable(); }));
  host->labels("Open", "Quit", "open");
  host->labels("Open", "Quit", "quit");
  host->labels("Open", "Quit", "open");
  ASSERT_TRUE(f.waitUntil([&] { return f.opened == 2 && f.quitted == 1; }));

  // Its output ends: no tray, and later labels go nowhere.
  host->labels("Open", "Quit", "exit");
  ASSERT_TRUE(f.waitUntil([&] { return !host->alive(); }));
  host->labels("late", "late", "late");
  host->stop();
  host->labels("stopped", "stopped", "stopped");
  EXPECT_EQ(testing::readAll(f.log),
            "labels\tOpen\tQuit\tnonsense\nlabels\tOpen\tQuit\tready\nlabels\tOpen\tQuit\topen\n"
            "labels\tOpen\tQuit\tquit\nlabels\tOpen\tQuit\topen\nlabels\tOpen\tQuit\texit\n");
  EXPECT_EQ(f.opened, 2);
  EXPECT_EQ(f.quitted, 1);
}

TEST(TrayHost, TabsAndNewlinesInsideTheTextsBecomeBlanks) {
  EXPECT_EQ(trayLabelsLine("Open\tnow", "Quit\nnow", "a\t\tb"), "labels\tOpen now\tQuit now\ta  b\n");
  HostFixture f;
  auto host = f.start();
  host->labels("Öffnen\tjetzt", "Beenden", "line\none");
  host->labels("", "", "exit");
  ASSERT_TRUE(f.waitUntil([&] { return testing::readAll(f.log).find("exit") != std::string::npos; }));
  EXPECT_EQ(testing::readAll(f.log), "labels\tÖffnen jetzt\tBeenden\tline one\nlabels\t\t\texit\n");
}

TEST(TrayHost, StopEndsTheChildAndAChildThatCannotStartLeavesNoTray) {
  HostFixture f;
  auto host = f.start();
  host->labels("Open", "Quit", "ready");
  ASSERT_TRUE(f.waitUntil([&] { return host->alive(); }));
  host->stop();
  EXPECT_FALSE(host->alive());
  host.reset();  // waits for the child, which ended with its input

  testing::LogCapture::get().take();
  trayHost missing({"/nonexistent/tray"});
  missing.start([] {}, [] {});
  EXPECT_FALSE(missing.alive());
  auto logged = testing::LogCapture::get().take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("tray: ")) << logged[0];
  missing.labels("a", "b", "c");  // nothing to write to
  missing.stop();
}

// A main window whose shows and hides a test can wait on.
struct SeenWindow : WindowHost {
  std::mutex mu;
  std::condition_variable changed;
  int shown = 0;
  bool hidden = false;
  bool minimised() override { return false; }
  bool maximised() override { return false; }
  int width() override { return 900; }
  int height() override { return 700; }
  void unminimise() override {}
  void show() override {
    std::lock_guard lock(mu);
    ++shown;
    hidden = false;
    changed.notify_all();
  }
  void setAlwaysOnTop(bool) override {}
  void hide() override {
    std::lock_guard lock(mu);
    hidden = true;
  }
  void quitToolkit() override {}
  void emit(const std::string&, const nlohmann::json&) override {}
  bool isHidden() {
    std::lock_guard lock(mu);
    return hidden;
  }
  bool waitShown(int times) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, [&] { return shown >= times; });
  }
};

// The tray child going by itself, at the step each case names: the window
// is not left hidden with nothing to bring it back.
TEST(TrayHost, AWindowIsNotLeftHiddenWhenItsTrayGoes) {
  struct Case {
    const char* name;
    bool hiddenFirst;  // hidden to the tray before the child goes
  };
  for (const Case& c : {Case{"hidden, then the tray goes", true}, Case{"the tray goes during the close", false}}) {
    SCOPED_TRACE(c.name);
    HostFixture f;
    ::setenv("TRAY_LOG", f.log.c_str(), 1);
    trayHost host({testing::sourcePath() + "/tests/fakes/tray_child.sh"});
    std::vector<std::function<void()>> later;
    AppParts parts;
    parts.dataDir = f.dir.path();
    parts.tray = &host;
    parts.later = [&later](std::chrono::milliseconds, std::function<void()> then) { later.push_back(std::move(then)); };
    App app(parts);
    SeenWindow window;
    app.attach(&window);
    base::unsetEnv("VELLUMARK_NO_TRAY");
    app.startTray();
    host.labels("Open", "Quit", "ready");
    ASSERT_TRUE(f.waitUntil([&] { return app.TrayAvailable(); }));

    if (c.hiddenFirst) {
      app.HideWindow();
      EXPECT_TRUE(window.isHidden());
      host.labels("Open", "Quit", "exit");
      ASSERT_TRUE(window.waitShown(1)) << "the window stayed hidden after its tray went";
      EXPECT_FALSE(window.isHidden());
    } else {
      EXPECT_TRUE(app.beforeClose());  // the page is asked; its answer never comes
      host.labels("Open", "Quit", "exit");
      ASSERT_TRUE(f.waitUntil([&] { return !app.TrayAvailable(); }));
      ASSERT_EQ(later.size(), 1u);
      later[0]();
      EXPECT_FALSE(window.isHidden());
    }
    host.stop();
  }
}

// A stop is the window's own end: nothing is shown for it.
TEST(TrayHost, StopShowsNothing) {
  HostFixture f;
  ::setenv("TRAY_LOG", f.log.c_str(), 1);
  std::atomic<int> ended{0};
  {
    trayHost host({testing::sourcePath() + "/tests/fakes/tray_child.sh"});
    host.start([] {}, [] {}, [&] { ++ended; });
    host.labels("Open", "Quit", "ready");
    ASSERT_TRUE(f.waitUntil([&] { return host.alive(); }));
    host.stop();
  }  // waits for the child and its reader
  EXPECT_EQ(ended, 0);
}

// The real child through the window side: the tooltip the watcher reads.
TEST(TrayHost, LabelsReachTheRealTrayWithTabsAsBlanks) {
  WatchedBus w;
  ASSERT_TRUE(w.start());
  BusScript& watcher = w.watcher;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", w.bus.address().c_str(), 1);
  ::unsetenv("DISPLAY");
  std::atomic<int> opened{0};
  {
    trayHost host({testing::programPath(), "--tray"});
    host.start([&] { ++opened; }, [] {});
    EXPECT_EQ(w.heard(), "registered");
    for (int i = 0; i < 500 && !host.alive(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(host.alive());
    host.labels("Open it", "Quit it", "The\ttray");
    EXPECT_EQ(ask(watcher, "await tooltip The tray"), "tooltip The tray");
    EXPECT_EQ(ask(watcher, "items"), "items Open it\t-\tQuit it");
    EXPECT_EQ(ask(watcher, "activate"), "activated");
    for (int i = 0; i < 500 && opened == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(opened, 1);
    host.stop();
    EXPECT_EQ(w.heard(), "unregistered");
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace tessary::shell
