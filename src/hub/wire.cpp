// Connects the subsystems at start-up: the lower subsystems declare the
// interfaces they need of higher ones, and this file fills them in.
#include "hub/apphost/app_list.h"
#include "hub/apphost/apps_dir.h"
#include "hub/apphost/bridge.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/serving.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/history.h"
#include "hub/builder/router.h"
#include "hub/core/runner.h"

namespace tessary {

void wireSubsystems() {
  auto& hooks = core::runnerHooks();
  hooks.appsDirOf = apphost::appsDirOf;
  hooks.changeAppsDir = [](core::Runner& runner, const core::Config& current,
                           const core::Config& next) {
    return apphost::changeAppsDir(runner, current, next);
  };
  hooks.startDesk = apphost::startDesk;

  // The app origins, the app list, the storage hand-over and the bridge.
  auto& desk = apphost::deskRoutes();
  desk.serveAppHost = apphost::serveAppHost;
  desk.pluginList = [](apphost::Desk& d, const core::Request&, const std::string&) {
    return apphost::pluginList(d);
  };
  desk.saveLegacy = [](apphost::Desk& d, const core::Request& r, const std::string&) {
    return apphost::saveLegacy(d, r);
  };
  desk.bridgeCall = [](apphost::Desk& d, const core::Request& r, const std::string& rest) {
    auto slash = rest.rfind('/');
    return apphost::bridge(d, r, rest.substr(0, slash), rest.substr(slash + 1));
  };
  // The desk API router: /api/apps/<op> goes to the op registered for it.
  builder::installRouter();
  builder::registerAppOps();
  builder::registerHistoryOps();
}

}  // namespace tessary
