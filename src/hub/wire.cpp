// Connects the subsystems at start-up: the lower subsystems declare the
// interfaces they need of higher ones, and this file fills them in.
#include "hub/apphost/apps_dir.h"
#include "hub/apphost/desk.h"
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

}

}  // namespace tessary
