// The team-app bridge: POST /bridge/<origin id>/<op> of a team app's page,
// handed over by the origin's router once it has checked the path, that
// the id is the page's own and that the app is installed and on. It grants
// what the app's signed manifest allows, refuses with 403 what would reach
// this computer's agent, Python, workspaces, hub actions or other apps,
// and adds the team's own services. Keeps no state; any request thread.
#pragma once

#include <cstddef>
#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "hub/teams/origin.h"

namespace tessary::apphost {
class Desk;
}

namespace tessary::teams {

inline constexpr size_t kTeamBridgeBodyLimit = 30'000'000;

base::Response teamBridge(apphost::Desk& desk, const base::Request& r, const TeamApp& app, const std::string& op);

// this team app's signed manifest does not include the "<permission>" permission
std::string teamPermissionRefusal(const std::string& permission);

}  // namespace tessary::teams
