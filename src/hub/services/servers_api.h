// The Services page's one backend, the desk op "servers": list, register,
// forget, status, plan, deploy, adopt, history, rollback, service control,
// logs, removal, settings and alerts of deployments, with the production
// rule for the ops that change a machine. Also the one
// line per deployment that the AI reads. No state of its own; each request
// runs on its own desk thread.
#pragma once

#include <functional>
#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "hub/core/targets.h"
#include "hub/services/control.h"
#include "hub/services/deployments.h"

namespace tessary::services {

inline constexpr size_t kServersBody = 200'000;

// What the public-address part does when a deployment leaves the store.
// Empty: nothing (no deployment is published before that part exists).
struct ServersHooks {
  std::function<void(apphost::Desk&, const core::Cancel&, const deployRecord&)> releasePublic;
};
void setServersHooks(ServersHooks hooks);

// POST /api/apps/servers: reads the body itself and answers once.
base::Response serversAPI(apphost::Desk& desk, const base::Request& request);

// One line per deployment of the app (every app when empty), or
// "(none registered)". Reads the store only.
std::string deploymentsText(const std::string& appID);

}  // namespace tessary::services
