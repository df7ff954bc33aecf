#include "shell/main_window.h"

#include <condition_variable>
#include <stop_token>
#include <thread>

#include "base/sys/clock.h"
#include "base/sys/embedded.h"
#include "base/sys/env.h"
#include "base/sys/log.h"
#include "base/sys/procenv.h"
#include "base/text/json.h"
#include "hub/agents/agent_install.h"
#include "hub/agents/brain.h"
#include "hub/agents/signin.h"
#include "hub/agents/workspace_check.h"
#include "hub/apphost/market.h"
#include "hub/apphost/python_runtime.h"
#include "hub/core/build_settings.h"
#include "hub/core/builds.h"
#include "hub/core/dirs.h"
#include "hub/core/drive.h"
#include "hub/core/qr.h"
#include "hub/core/update.h"
#include "hub/core/version.h"
#include "hub/core/window_hooks.h"
#include "platform/single_instance.h"
#include "shell/device_grants.h"
#include "shell/modes.h"
#include "shell/other_windows.h"
#include "shell/tray.h"
#include "shell/window_state.h"

namespace tessary::shell {

// The pointer is loaded once, so the check and the use see the same value even if detach runs in
// between. After detach the event is dropped.
void ToolkitWindow::emit(const std::string& event, const nlohmann::json& payload) {
  if (platform::Window* w = w_.load()) w->emit(event, base::toJSON(payload));
}

namespace {

using base::json;
using base::ordered_json;

platform::CallAnswer value(const ordered_json& v) { return {true, base::toJSON(v), ""}; }
platform::CallAnswer value(const json& v) { return {true, base::toJSON(v), ""}; }
platform::CallAnswer value(const std::string& v) { return value(json(v)); }
// A plain literal could convert to a string or to either JSON type, which would make the call
// ambiguous; this overload settles it for calls such as value("").
platform::CallAnswer value(const char* v) { return value(json(v)); }
platform::CallAnswer rejected(const std::string& message) { return {false, "", message}; }
const platform::CallAnswer kNothing{true, "null", ""};

// The service of the main window: its Runner.
class RunnerService : public Service {
 public:
  explicit RunnerService(core::Runner& r) : r_(r) {}
  base::Status start() override { return r_.Start(); }
  void stop() override { r_.Stop(); }
  bool running() override { return r_.Status().value("running", false); }
  core::Config config() override { return r_.config(); }
  base::Status setConfig(const core::Config& c) override { return r_.SetConfig(c); }
  base::Status updateConfig(const std::function<base::Status(core::Config&)>& change) override {
    return r_.UpdateConfig(change);
  }
  base::Status prepare() override { return r_.Prepare(); }
  base::ordered_json status() override { return r_.Status(); }

 private:
  core::Runner& r_;
};

using core::withQR;

std::string syncApps(core::Runner& runner) {
  base::LimitedStop limit({}, std::chrono::minutes(5));
  auto sync = runner.SyncApps(limit.token());
  auto result = apphost::marketResultFromJSON(sync.result);
  return syncAppsAnswer(result.installed, result.updated, sync.status ? "" : sync.status.error().message());
}

}  // namespace

platform::CallAnswer boundCall(App& app, core::Runner& runner, const std::string& fn, const std::string& argsJSON) {
  json args = json::parse(argsJSON, nullptr, false);
  if (!args.is_array()) args = json::array();
  auto text = [&](size_t i) -> std::string {
    return i < args.size() && args[i].is_string() ? args[i].get<std::string>() : "";
  };
  // A sign-in's or an install's number, as the page that showed it sends it.
  auto number = [&](size_t i) -> int64_t {
    return i < args.size() && args[i].is_number_integer() ? args[i].get<int64_t>() : 0;
  };
  const bool main = app.mainWindow();

  if (fn == "Status") return value(app.Status());
  if (fn == "Start") return value(app.Start());
  if (fn == "Stop") return app.Stop(), kNothing;
  if (fn == "Pairing") return value(withQR(runner.PairingURL(), 512));
  if (fn == "GetCorvane") return value(withQR(core::kPhoneAppPage, 384));
  if (fn == "Rotate") {
    if (!main) return value(kMainWindowOnly);
    auto rotated = runner.Rotate();
    return value(rotated ? "" : rotated.error().message());
  }
  // An extra or a connected remote window reads the settings afresh first.
  if ((fn == "GetConfig" || fn == "Agents") && !main && !app.shownDesk().empty()) (void)app.extraStatus();
  if (fn == "GetConfig") return value(core::configToJSON(runner.config()));
  if (fn == "SetConfig") {
    if (!main) return value(kMainWindowOnly);
    // Over the stored settings: what the page leaves out stays as it is,
    // a change a desk tab makes at the same moment too.
    if (args.empty() || !args[0].is_object()) return rejected("SetConfig needs the settings");
    core::Config probe = runner.config();
    if (auto st = core::configFromJSON(args[0], probe); !st) return rejected(st.error().message());
    const json& part = args[0];
    return value(app.UpdateConfig([&part](core::Config& c) { return core::configFromJSON(part, c); }));
  }
  if (fn == "PickFolder") {
    WindowHost* w = app.window();
    return value(w ? w->pickFolder("Choose a folder") : "");
  }
  if (fn == "CheckWorkspace") {
    core::Workspace ws;
    if (args.empty() || !args[0].is_object()) return rejected("CheckWorkspace needs a workspace");
    if (auto st = core::workspaceFromJSON(args[0], ws); !st) return rejected(st.error().message());
    return value(agents::workspaceCheckToJSON(agents::CheckWorkspace(ws)));
  }
  if (fn == "Logs") return value(json(app.Logs()));
  if (fn == "KeepAwake") return value(json(app.KeepAwake()));
  if (fn == "Paths") return value(app.Paths());
  if (fn == "CheckUpdate") {
    auto found = core::CheckUpdate({});
    return value(found ? "" : found.error().message());
  }
  if (fn == "ApplyUpdate") {
    if (!main) return value(kMainWindowOnly);
    if (auto st = core::ApplyUpdate({}, true); !st) return value(st.error().message());
    std::thread([&app, &runner] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      runner.Stop();
      app.releaseHold();
      app.quit();
    }).detach();
    return value("");
  }
  if (fn == "Agents") return value(agents::Agents(runner.config()));
  if (fn == "SignIn") {
    auto started = agents::SignInAgent(text(0), runner.config());
    if (started) return value(agents::signInToJSON(*started));
    agents::SignInStatus failed;
    failed.Done = true;
    failed.Error = started.error().message();
    return value(agents::signInToJSON(failed));
  }
  if (fn == "SignInState") return value(agents::signInToJSON(agents::SignInState()));
  if (fn == "SignInCode") {
    auto sent = agents::SignInCode(text(0), number(1));
    return value(sent ? "" : sent.error().message());
  }
  if (fn == "CancelSignIn") return agents::CancelSignIn(number(0)), kNothing;
  if (fn == "Install") {
    auto started = agents::StartInstall(text(0), runner.config());
    if (started) return value(agents::installToJSON(*started));
    agents::InstallStatus failed;
    failed.Agent = text(0);
    failed.Done = true;
    failed.Error = started.error().message();
    return value(agents::installToJSON(failed));
  }
  if (fn == "InstallState") return value(agents::installToJSON(agents::InstallState()));
  if (fn == "CancelInstall") return agents::CancelInstall(number(0)), kNothing;
  if (fn == "Python") return value(apphost::pythonStatusJSON(apphost::PythonState()));
  if (fn == "SetUpPython") return apphost::StartPythonSetup(), kNothing;
  if (fn == "SyncApps") return value(main ? syncApps(runner) : kMainWindowOnly);
  if (fn == "OpenURL") return app.OpenURL(text(0)), kNothing;
  if (fn == "DriveStatus") return value(core::driveStatusToJSON(core::DriveState()));
  if (fn == "DriveOn") {
    auto st = core::DriveSignIn([&app](const std::string& url) { app.OpenURL(url); });
    return value(st ? "" : st.error().message());
  }
  if (fn == "DriveSyncNow") {
    auto st = core::DriveSyncNow();
    return value(st ? "" : st.error().message());
  }
  if (fn == "DriveOff") return core::driveSetState([](core::DriveStatus& s) { s.on = false; }), kNothing;
  if (fn == "DriveRemove") {
    auto st = core::DriveRemove();
    return value(st ? "" : st.error().message());
  }
  if (fn == "CaptureScreen") {
    auto shot = app.CaptureScreen(text(0));
    return shot ? value(*shot) : rejected(shot.error().message());
  }
  if (fn == "SetTitle") return app.SetTitle(text(0)), kNothing;
  if (fn == "OpenLocal") return app.OpenLocal(), kNothing;
  if (fn == "SetTrayLabels") return app.SetTrayLabels(text(0), text(1), text(2)), kNothing;
  if (fn == "Frame") return value(Frame());
  if (fn == "CloseWindow") return app.CloseWindow(), kNothing;
  if (fn == "HideWindow") return app.HideWindow(), kNothing;
  if (fn == "QuitApp") return app.quit(), kNothing;
  if (fn == "CloseAck") return app.CloseAck(), kNothing;
  if (fn == "TrayAvailable") return value(json(app.TrayAvailable()));
  return rejected("no such operation: " + fn);
}

namespace {

// What window mode keeps: the log listener, the update loop and the start
// work reach it until the process ends, so it is never freed.
struct MainWindow {
  core::Runner runner;
  RunnerService service{runner};
  SystemHold hold;
  trayHost tray;
  core::Signal ready;
  std::stop_source updates;
  OtherWindows others{SelfExe};
  App app{AppParts{
      .dataDir = core::DataDir(),
      .tray = &tray,
      .hold = &hold,
      .service = &service,
      .extraCount = [this] { return others.extraCount(); },
      .closeWindows = [this] { others.closeWindows(); },
      .stopService = [this] { runner.Stop(); },
      .startSelf = [this](const std::vector<std::string>& args) { return others.startSelf(args); },
      .later = {},
  }};
  std::unique_ptr<ToolkitWindow> window;
  std::atomic<bool> shown{false};
  // Set once the window is going (a close let through, the quit): a launch
  // from then on is not taken, since nothing would show it.
  std::mutex launchMu;
  bool ending = false;  // under launchMu
  // The start work and then the update loop. The shutdown waits for it: a
  // service still starting while it is stopped would outlive the process's
  // end and run into its teardown.
  std::thread starter;
};

}  // namespace

int runMainWindow(bool afterUpdate, std::FILE* log) {
  auto* m = new MainWindow;
  App& app = m->app;
  core::Runner& runner = m->runner;
  app.setShowHashHook();
  core::OpenWindowHook().set([m](const std::string& url) { return m->others.openWindow(url); });
  core::StartRemoteHook().set(
      [m](const std::string& host, const std::string& folder) { return m->others.startRemoteApp(host, folder); });
  WindowState state = loadWindowState(core::DataDir());

  platform::WindowOptions options;
  options.title = mainWindowTitle();
  options.width = state.w;
  options.height = state.h;
  options.maximised = state.max;
  options.frameless = frameless();
  options.dataDir = webviewDataPath();
  options.asset = [](const std::string& path) { return base::embeddedFile("frontend/" + path); };
  // A virtual screen has no camera or microphone: a test binary gets the toolkit's.
  options.mockCapture = core::underTest();

  // A later launch shows this window and ends; its arguments are not used.
  // Once this window is ending it is left to wait and start the program again.
  auto claim = platform::claimInstance(windowLockID(), {}, [m](const std::vector<std::string>&) {
    std::lock_guard lock(m->launchMu);
    if (m->ending || m->app.quitting()) return false;
    if (m->shown) m->app.showWindow();
    return true;
  });
  if (claim.passed) return 0;
  if (!claim.error.empty()) base::Logf("single instance: %s", claim.error);
  // Only once the launch is this process's: one handed to a running window
  // leaves that window's version note alone.
  if (!afterUpdate) afterUpdate = justUpdated(core::DataDir(), core::kVersion);

  platform::WindowHooks hooks;
  hooks.startup = [m, &app, &runner](platform::Window& w) {
    m->window = std::make_unique<ToolkitWindow>(w);
    app.attach(m->window.get());
    m->shown = true;
    base::OnLog([&app](const std::string& line) { app.addLog(line); });
    // On this thread, which reads the environment, before the threads of ours
    // that do; after the log's hook, so the window's log shows it.
    base::FixPath();
    app.startTray();
    if (auto st = runner.Prepare(); !st) {
      base::Logf("ERROR: %s", st.error().message());
      return;
    }
    m->starter = std::thread([&app, &runner, &updates = m->updates, w = m->window.get()] {
      agents::OnAuthChange([w] { w->emit("status", nullptr); });
      // The page shows why it stopped; the log keeps it for a window that
      // was never looked at.
      if (runner.config().AutoStart) {
        if (std::string failed = app.Start(); !failed.empty()) base::Logf("ERROR: %s", failed);
      }
      core::OnUpdate([w] { w->emit("status", nullptr); });
      core::UpdateLoop(updates.get_token(), [&runner] { return runner.config().checkUpdates(); });
    });
  };
  hooks.domReady = [m, afterUpdate] {
    if (m->ready.fired()) return;
    m->ready.fire();
    if (afterUpdate) std::thread([w = m->window.get()] { raiseWindow(w); }).detach();
  };
  hooks.beforeClose = [m, &app] {
    bool keep = app.beforeClose();
    if (!keep) {
      std::lock_guard lock(m->launchMu);
      m->ending = true;
    }
    return keep;
  };
  hooks.quit = [&app] { app.quit(); };
  hooks.shutdown = [m] {
    {
      std::lock_guard lock(m->launchMu);
      m->ending = true;
    }
    m->updates.request_stop();
    if (m->starter.joinable()) m->starter.join();
    m->app.shutdown();
    // The window goes with the toolkit: nothing may reach it from here on.
    m->shown = false;
    if (m->window) m->window->detach();
  };
  hooks.call = [&app, &runner](const std::string& fn, const std::string& argsJSON) {
    return boundCall(app, runner, fn, argsJSON);
  };
  hooks.device = deviceHook([&runner] { return runner.config(); });

  std::string err = platform::runWindow(options, hooks);
  if (!err.empty()) {
    std::fprintf(stderr, "Error: %s\n", err.c_str());
    if (log) {
      std::fprintf(log, "FATAL: %s\n", err.c_str());
      std::fflush(log);
    }
    return 1;
  }
  return 0;
}

}  // namespace tessary::shell
