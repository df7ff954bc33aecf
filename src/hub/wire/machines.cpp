// Other machines' answers: the plan routes of the desk and the hub, the
// shared machines of computer.json for the command targets, and the
// tunnels of remote windows, which end with the service; the plan task
// kinds, the agents' plan tools and the hub action "computer".
#include "hub/apphost/actions.h"
#include "hub/apphost/desk.h"
#include "hub/core/hub.h"
#include "hub/core/runner.h"
#include "hub/core/targets.h"
#include "hub/builder/ops.h"
#include "hub/machines/computer_file.h"
#include "hub/machines/computer_route.h"
#include "hub/machines/plan_routes.h"
#include "hub/machines/plan_tasks.h"
#include "hub/machines/plan_tools.h"
#include "hub/machines/remote.h"
#include "hub/machines/remote_windows.h"
#include "hub/machines/server_edition.h"
#include "hub/phone/outbox.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

void wireMachines(HookSets& sets) {
  core::runnerHooks().stopRemoteTunnels = machines::StopRemoteTunnels;
  machines::registerPlanTasks();
  machines::registerBackendTasks();
  machines::setPhoneQueue(phone::queueForPhone);
  machines::setRemoteWindows(machines::sshRemoteWindows());
  builder::registerOp("remote", [](apphost::Desk&, const base::Request& r, const base::json&) {
    return machines::remoteAPI(r);
  });
  sets.appTools.planToolDefs = machines::planTools;
  sets.appTools.planTool = machines::planTool;
  apphost::setComputerAction(machines::runComputerAction);
  core::setSharedMachines([] {
    std::set<std::string> names;
    for (const auto& [alias, m] : machines::computerRecord().machines) names.insert(alias);
    return names;
  });
  auto& desk = apphost::deskRoutes();
  desk.planPage = [](apphost::Desk&, const base::Request& r, const std::string&) {
    return machines::planPage(r);
  };
  desk.plansAPI = [](apphost::Desk&, const base::Request& r, const std::string&) {
    return machines::plansAPI(r);
  };
  desk.computerAPI = [](apphost::Desk&, const base::Request& r, const std::string&) {
    return machines::computerAPI(r);
  };
  auto& hub = core::hubRoutes();
  hub.planPropose = [](core::Hub&, const base::Request& r, const std::string&) {
    return machines::planPropose(r);
  };
  hub.planStatus = [](core::Hub&, const base::Request& r, const std::string& id) {
    return machines::planStatus(r, id);
  };
}

}  // namespace tessary::wire
