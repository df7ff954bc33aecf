// The document library's answers: its site with the reading pages and the
// side panel's routes, started with the desk's background runs when the
// desk is on.
#include <memory>
#include <utility>

#include "hub/apphost/desk.h"
#include "hub/apphost/runs.h"
#include "hub/core/hub.h"
#include "hub/core/runner.h"
#include "hub/library/pages.h"
#include "hub/library/panel_routes.h"
#include "hub/library/site.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

void wireLibrary(HookSets&) {
  library::installPages(library::siteRoutes());
  library::installPanelRoutes(library::siteRoutes());
  core::runnerHooks().startLibrary = [](const core::Config& cfg, core::Hub& hub, std::stop_token stop) {
    std::shared_ptr<apphost::RunStore> runs;
    if (auto d = std::dynamic_pointer_cast<apphost::Desk>(hub.Desk); d && cfg.DeskPort > 0) {
      runs = d->runs();
    }
    auto serving = library::startLibrary(cfg, std::move(runs), stop);
    core::RunnerHooks::Started started;
    started.stopped = [closed = serving.closed] { closed.wait(); };
    return started;
  };
}

}  // namespace tessary::wire
