#include "shell/window_processes.h"

#include <cstdio>
#include <memory>
#include <thread>

#include "base/net/url.h"
#include "base/sys/embedded.h"
#include "base/sys/log.h"
#include "base/sys/procenv.h"
#include "hub/core/dirs.h"
#include "hub/core/runner.h"
#include "hub/machines/remote.h"
#include "platform/single_instance.h"
#include "platform/window.h"
#include "shell/device_grants.h"
#include "shell/main_window.h"
#include "shell/modes.h"
#include "shell/other_windows.h"
#include "shell/window_app.h"
#include "shell/window_state.h"

namespace tessary::shell {
namespace {

// An extra or remote window's service: a Runner that is only prepared, to
// read the settings and the identity afresh.
class IdleService : public Service {
 public:
  // Starting and changing settings fail with the same message, so an extra window can read the
  // configuration but cannot take over the service.
  base::Status start() override { return base::fail(kMainWindowOnly); }
  void stop() override {}
  bool running() override { return false; }
  core::Config config() override { return runner.config(); }
  base::Status setConfig(const core::Config&) override { return base::fail(kMainWindowOnly); }
  base::Status prepare() override { return runner.Prepare(); }
  base::ordered_json status() override { return runner.Status(); }
  core::Runner runner;
};

// What the window's hooks and threads reach until the process ends.
struct OtherWindow {
  IdleService service;
  OtherWindows others{SelfExe};
  App app{AppParts{
      .dataDir = core::DataDir(),
      .service = &service,
      .fixPath = base::FixPath,
      .startSelf = [this](const std::vector<std::string>& args) { return others.startSelf(args); },
      .later = {},
  }};
  std::unique_ptr<ToolkitWindow> window;
  // A remote window's: set once it is closing, when a launch for its host
  // waits and opens a window of its own.
  std::mutex launchMu;
  bool ending = false;  // under launchMu
};

// As the main window's, but never maximised at the start.
platform::WindowOptions otherOptions(const std::string& title) {
  // Only the remembered size is used; state.max is dropped, and nothing here writes the state
  // back.
  WindowState state = loadWindowState(core::DataDir());
  platform::WindowOptions o;
  o.title = title;
  o.width = state.w;
  o.height = state.h;
  o.maximised = false;
  o.frameless = frameless();
  o.dataDir = webviewDataPath();
  o.asset = [](const std::string& path) { return base::embeddedFile("frontend/" + path); };
  return o;
}

// Turns the toolkit's error text into an exit code: 0 for none, 1 for a failed window. Refused
// arguments return 2 before this is reached.
int ran(const std::string& err) {
  if (err.empty()) return 0;
  std::fprintf(stderr, "Error: %s\n", err.c_str());
  return 1;
}

}  // namespace

int runExtraWindow(const std::string& deskURL) {
  if (!ownDeskAddress(deskURL)) {
    std::fprintf(stderr, "%s\n", kOwnAddressOnly);
    return 2;
  }
  // Not deleted on any path, because hooks and threads keep this pointer beyond the window itself.
  auto* w = new OtherWindow;
  w->app.setWin(deskURL);
  std::string title = "Vellumark Tessary";
  if (std::string host = remoteOfAddress(deskURL); !host.empty()) {
    w->app.setRemote(host, "");
    title = remoteTitle(host);
  }
  platform::WindowHooks hooks;
  hooks.startup = [w](platform::Window& tw) {
    w->window = std::make_unique<ToolkitWindow>(tw);
    w->app.attach(w->window.get());
  };
  // The window goes with the toolkit: threads that outlive it reach nothing.
  hooks.shutdown = [w] {
    if (w->window) w->window->detach();
  };
  hooks.call = [w](const std::string& fn, const std::string& args) {
    return boundCall(w->app, w->service.runner, fn, args);
  };
  // This computer's apps are read here; a remote desk's frames keep to what
  // their own policies let through.
  if (auto at = base::parseURL(deskURL); at && remoteOfAddress(deskURL).empty()) {
    // The lambda asks the runner for its configuration at each call instead of capturing a copy
    // made now.
    hooks.device = deviceHook([w] { return w->service.runner.config(); }, at->port);
  }
  return ran(platform::runWindow(otherOptions(title), hooks));
}

int runRemoteWindow(const std::string& host, const std::string& folder) {
  if (!machines::RemoteHostOK(host)) {
    std::fprintf(stderr, "%s\n", remoteHostRefusal().c_str());
    return 2;
  }
  base::FixPath();
  auto* w = new OtherWindow;
  w->app.setRemote(host, folder);
  std::vector<std::string> args = {"--remote", host};
  if (!folder.empty()) args.push_back(folder);
  auto claim = platform::claimInstance(remoteLockID(host), args, [w](const std::vector<std::string>& later) {
    std::lock_guard lock(w->launchMu);
    if (w->ending) return false;
    w->app.secondRemoteLaunch(later);
    return true;
  });
  if (claim.passed) return 0;
  if (!claim.error.empty()) base::Logf("single instance: %s", claim.error);

  platform::WindowHooks hooks;
  hooks.startup = [w](platform::Window& tw) {
    w->window = std::make_unique<ToolkitWindow>(tw);
    w->app.attach(w->window.get());
    base::OnLog([w](const std::string& line) { w->app.addLog(line); });
    std::thread([w] { w->app.connectRemote(); }).detach();
  };
  // Every close request closes it; a launch from then on opens a new one.
  hooks.beforeClose = [w] {
    std::lock_guard lock(w->launchMu);
    w->ending = true;
    return false;
  };
  hooks.shutdown = [w] {
    {
      std::lock_guard lock(w->launchMu);
      w->ending = true;
    }
    machines::StopRemoteTunnels();
    if (w->window) w->window->detach();
  };
  hooks.call = [w](const std::string& fn, const std::string& args) {
    return boundCall(w->app, w->service.runner, fn, args);
  };
  return ran(platform::runWindow(otherOptions(remoteTitle(host)), hooks));
}

}  // namespace tessary::shell
