// The desk's /api/teams/<op> routes: they read the request, call the team
// operation and write its answer, for the desk's own page only. Each runs
// on a desk request thread.
#pragma once

#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "hub/teams/teams.h"

namespace tessary::teams {

// A POST body over this is "request too large".
inline constexpr size_t kTeamsBodyLimit = size_t{1} << 20;

// `op` is the path after "/api/teams/".
base::Response teamsAPI(Teams& teams, const base::Request& r, const std::string& op);

}  // namespace tessary::teams
