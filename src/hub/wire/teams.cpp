// Teams' answers: the desk's /api/teams/ routes, team app origins, and
// every team's sync loop started with the desk, in a task of its own.
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "base/sys/folder_swap.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/kv.h"
#include "hub/builder/build_state.h"
#include "hub/core/hub.h"
#include "hub/core/runner.h"
#include "hub/teams/origin.h"
#include "hub/teams/host.h"
#include "hub/teams/routes.h"
#include "hub/teams/team_apps.h"
#include "hub/teams/teams.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {
namespace {

// A team app's install or a hosted version swapped in, killed half-way:
// settled before any sync or hosting starts.
void settleTeamSwaps(const std::string& dataDir) {
  std::error_code ec;
  for (const std::string& root : {teams::teamAppsRoot(dataDir), teams::hostRoot(dataDir)}) {
    for (const auto& team : std::filesystem::directory_iterator(root, ec)) {
      std::string name = team.path().filename().string();
      if (name.starts_with(".") || !base::realFolder(team.path().string())) continue;
      base::recoverSwapsIn(team.path().string(), "teams", base::SwapRoot::program);
    }
  }
}

}  // namespace

void wireTeams(HookSets& sets) {
  // Catalogs, team apps, team data and hosting are Teams' own work; Gallery
  // entries install the Gallery's files. The runner's stop ends hosting.
  // The desk served now, held weakly: the Teams of the process outlives
  // each desk, and a Start makes a new one.
  static std::mutex deskMu;
  static std::weak_ptr<apphost::Desk> servedDesk;
  auto served = [] {
    std::lock_guard lock(deskMu);
    return servedDesk.lock();
  };
  teams::TeamNeighbours n;
  n.galleryFiles = [](const teams::TeamDevice&, const base::json& plugin, const base::json& manifest,
                      teams::TeamFiles& files) { return teams::galleryVersionFiles(plugin, manifest, files); };
  // A team app's install swaps its folder under the served desk's key-value
  // lock, which the app's page writes take.
  n.swapAppFolder = [served](const std::string& dir, const std::string& fresh, const base::SwapOptions& o) {
    if (auto d = served()) return apphost::swapAppFolder(d->kvMu, dir, fresh, o);
    return base::swapFolder(dir, fresh, o);
  };
  n.ownAppBusy = [served](const std::string& id) -> base::Status {
    if (auto d = served()) return builder::notBusy(*d, id);
    return {};
  };
  teams::setTeamNeighbours(std::move(n));
  apphost::deskRoutes().teamsAPI = [](apphost::Desk&, const base::Request& r, const std::string& op) {
    return teams::teamsAPI(*teams::teamsOf(), r, op);
  };
  sets.serving.serveTeamHost = [](apphost::Desk& d, const base::Request& r, const std::string& id) {
    return teams::serveTeamHost(d, r, id);
  };
  // Recorded before the desk serves anything, so no page's write comes first.
  auto& routes = apphost::deskRoutes();
  routes.beforeServing = [before = std::move(routes.beforeServing)](apphost::Desk& d) {
    {
      std::lock_guard lock(deskMu);
      servedDesk = d.weak_from_this();
    }
    if (before) before(d);
  };
  auto& hooks = core::runnerHooks();
  hooks.startDesk = [serve = hooks.startDesk](core::Hub& hub, const core::Config& cfg, std::stop_token stop) {
    auto started = serve(hub, cfg, stop);
    if (auto d = std::dynamic_pointer_cast<apphost::Desk>(hub.Desk); d && !started.deskURL.empty()) {
      std::thread([] {
        auto t = teams::teamsOf();
        // Once: at a later Start the loops of the first still run, and
        // may be in the middle of a swap.
        static std::once_flag settled;
        std::call_once(settled, [&] { settleTeamSwaps(t->dataDir()); });
        t->startAll();
      }).detach();
    }
    return started;
  };
  hooks.stopHosting = [served] {
    if (served()) teams::teamsOf()->stopHosting();
  };
}

}  // namespace tessary::wire
