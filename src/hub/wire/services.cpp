// Deployments' answers: the record_deployment tool stores real records and
// names the apps that share the folder, the builds' brief lists where each
// app runs, app_deployments reads the deployments' lines, the desk's
// "servers" op is the Services page's backend, the agents' servers,
// server_log and server_action tools act on deployments, and the bridge
// ops "services" and "stream" show an app's own services and streams.
#include "hub/apphost/desk.h"
#include "hub/builder/ops.h"
#include "hub/machines/computer_file.h"
#include "hub/services/deployments.h"
#include "hub/services/control.h"
#include "hub/services/server_tools.h"
#include "hub/services/servers_api.h"
#include "hub/services/streams.h"
#include "hub/spaces/holders.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

void wireServices(HookSets& sets) {
  sets.appTools.registerDeployment = [](apphost::Desk& desk, const std::string& who,
                                        const base::json& input) -> base::Result<base::json> {
    auto record = TRY(machines::deployFromJSON(input));
    auto saved = TRY(services::registerDeployment(desk, who, std::move(record)));
    return base::json(machines::deployJSON(saved));
  };
  sets.appTools.clashesOf = [](apphost::Desk&, const base::json& saved) {
    auto record = machines::deployFromJSON(saved);
    if (!record) return std::vector<std::string>{};
    return services::clashesOf(services::listDeployments(), *record);
  };
  sets.appTools.deploymentsText = [](apphost::Desk&, const std::string& appID) {
    return services::deploymentsText(appID);
  };
  sets.appTools.serverToolDefs = [] { return services::serverToolDefs(); };
  sets.appTools.serverTool = services::serverTool;
  sets.bridge.appServices = services::appServices;
  sets.bridge.appStream = services::appStream;
  builder::registerOp("servers", [](apphost::Desk& desk, const base::Request& r, const base::json&) {
    return services::serversAPI(desk, r);
  });
  spaces::setHolderNeighbours({.listDeployments = [] {
    std::vector<spaces::DeployLine> out;
    for (const auto& d : services::listDeployments()) {
      spaces::DeployLine line{d.app, d.machine, d.via, d.dir, {}};
      for (const auto& s : d.services) line.services.push_back(s.name);
      out.push_back(std::move(line));
    }
    return out;
  }});
}

}  // namespace tessary::wire
