// The app host's answers: the desk's start and its loops, the apps folder,
// the app origins and the desk's routes, and the bridge ops it owns.
#include <memory>
#include <string>
#include <thread>

#include "base/sys/log.h"
#include "hub/apphost/actions.h"
#include "hub/apphost/app_list.h"
#include "hub/apphost/apps_dir.h"
#include "hub/apphost/bridge.h"
#include "hub/apphost/bridge_http.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/install.h"
#include "hub/apphost/market.h"
#include "hub/apphost/pyodide.h"
#include "hub/apphost/reads.h"
#include "hub/apphost/reminders.h"
#include "hub/apphost/runs.h"
#include "hub/apphost/serving.h"
#include "hub/apphost/shared.h"
#include "hub/apphost/shell_fns.h"
#include "hub/builder/build_state.h"
#include "hub/core/chrome_host.h"
#include "hub/core/dirs.h"
#include "hub/core/hub.h"
#include "hub/core/runner.h"
#include "hub/core/update.h"
#include "hub/wire/hook_sets.h"
#include "shell/modes.h"

namespace tessary::wire {
namespace {

// The apps folder, the desk's start with its loops, and the apps' sync.
void wireRunnerHooks(core::RunnerHooks& hooks) {
  hooks.appsDirOf = apphost::appsDirOf;
  hooks.changeAppsDir = [](core::Runner& runner, const core::Config& current, const core::Config& next,
                           const std::function<base::Status(core::Config&)>& change) {
    return apphost::changeAppsDir(runner, current, next, change);
  };
  hooks.startDesk = apphost::startDesk;
  // The desk's loops run while its server does: the reminders' ticks.
  hooks.startDesk = [serve = hooks.startDesk](core::Hub& hub, const core::Config& cfg,
                                              std::stop_token stop) {
    auto started = serve(hub, cfg, stop);
    auto d = std::dynamic_pointer_cast<apphost::Desk>(hub.Desk);
    if (d && !started.deskURL.empty()) apphost::startReminderLoop(d, stop);
    return started;
  };
  // The marketplace: an install that stopped half-way is put right first;
  // the loop asks the saved settings before each sync.
  hooks.startDesk = [serve = hooks.startDesk](core::Hub& hub, const core::Config& cfg,
                                              std::stop_token stop) {
    auto started = serve(hub, cfg, stop);
    auto d = std::dynamic_pointer_cast<apphost::Desk>(hub.Desk);
    if (d && !started.deskURL.empty()) {
      apphost::recoverInstalls(*d);
      std::thread(apphost::MarketLoop, d, stop, [] {
        auto saved = core::Load();
        return !saved || saved->autoApps();
      }, base::waitFor).detach();
    }
    return started;
  };
  // Chrome's side panel: its native host registered at every desk start,
  // by the program itself and not by a separate copy.
  hooks.startDesk = [serve = hooks.startDesk](core::Hub& hub, const core::Config& cfg,
                                              std::stop_token stop) {
    auto started = serve(hub, cfg, stop);
    auto d = std::dynamic_pointer_cast<apphost::Desk>(hub.Desk);
    std::string self = shell::SelfExe();
    if (d && !started.deskURL.empty() && !self.empty() && core::SeparateCopy().empty()) {
      if (auto text = core::RegisterChrome(d->extDir(), self)) base::Logf("Chrome: %s", *text);
      else base::Logf("WARNING: Chrome registration: %s", text.error().message());
    }
    return started;
  };
  hooks.syncApps = [](core::Hub& hub, std::stop_token stop) {
    core::RunnerHooks::AppsSync out;
    auto d = std::dynamic_pointer_cast<apphost::Desk>(hub.Desk);
    if (!d) {
      out.status = base::fail("Tessary's apps are not running — start Tessary (and set a port for apps in Settings)");
      return out;
    }
    auto sync = apphost::SyncMarket(*d, stop);
    out.result = sync.result.toJSON();
    out.status = sync.status;
    return out;
  };
  // An app is busy while a build of it runs (its ask's clean-up included)
  // or a background run of it waits or runs; the apps folder's move asks.
  hooks.startDesk = [serve = hooks.startDesk](core::Hub& hub, const core::Config& cfg,
                                              std::stop_token stop) {
    auto started = serve(hub, cfg, stop);
    if (auto d = std::dynamic_pointer_cast<apphost::Desk>(hub.Desk)) {
      std::weak_ptr<apphost::Desk> weak = d;
      started.busy = [weak](const std::string& app) {
        auto desk = weak.lock();
        return desk && builder::appBusy(*desk, app);
      };
    }
    return started;
  };
}

void wireDeskRoutes() {
  // The app origins, the app list, the storage hand-over and the bridge.
  auto& desk = apphost::deskRoutes();
  desk.serveAppHost = apphost::serveAppHost;
  desk.pluginList = [](apphost::Desk& d, const base::Request&, const std::string&) {
    return apphost::pluginList(d);
  };
  desk.saveLegacy = [](apphost::Desk& d, const base::Request& r, const std::string&) {
    return apphost::saveLegacy(d, r);
  };
  desk.bridgeCall = [](apphost::Desk& d, const base::Request& r, const std::string& rest) {
    auto slash = rest.rfind('/');
    return apphost::bridge(d, r, rest.substr(0, slash), rest.substr(slash + 1));
  };
  // The desk page's own prompts to this computer's AI.
  desk.deskAI = [](apphost::Desk& d, const base::Request& r, const std::string&) {
    return apphost::deskAI(d, r);
  };
  // Gallery installs, the extension's desktop copy and the Pyodide files.
  desk.install = [](apphost::Desk& d, const base::Request& r, const std::string&) {
    return apphost::install(d, r);
  };
  desk.extensionLink = [](apphost::Desk& d, const base::Request&, const std::string&) {
    return apphost::extensionLinkRoute(d);
  };
  desk.pyodide = apphost::servePyodide;
  // Cross-app reads: the person's Allow page and answer.
  desk.allowPage = [](apphost::Desk& d, const base::Request& r, const std::string&) {
    return apphost::allowPage(d, r);
  };
  desk.allowAnswer = [](apphost::Desk& d, const base::Request& r, const std::string&) {
    return apphost::allowAnswer(d, r);
  };
}

}  // namespace

void wireApphost(HookSets& sets) {
  auto& hooks = core::runnerHooks();
  wireRunnerHooks(hooks);
  wireDeskRoutes();
  // The phone's shared copies of its apps' data.
  core::hubRoutes().sharedPut = [](core::Hub&, const std::string& device, const base::json& apps) {
    return apphost::SharedPut(device, apps);
  };
  // The bridge ops that the app host owns.
  sets.bridge.appsRead = apphost::appsRead;
  sets.bridge.runAction = [](apphost::Desk& d, const std::string& name, const base::json& args,
                             const core::Config& cfg) {
    return apphost::RunActionWith(&d, name, args, cfg);
  };
  sets.bridge.actionList = [](apphost::Desk& d, const core::Config& cfg) {
    return apphost::ActionList(&d, cfg);
  };
  sets.bridge.remind = apphost::remindBridge;
  sets.bridge.runRoutes = apphost::runRoutes;
  apphost::registerShellFns();
  // Hub actions for the phone.
  apphost::installActionRoutes();
}

}  // namespace tessary::wire
