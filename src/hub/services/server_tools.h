// The agents' deployment tools: servers (every deployment, or one app's,
// with a fresh look), server_log and server_action (deploy, undo the last
// deploy, start, stop or restart). An agent acts only on the person's own
// apps, never on a production-marked machine, and never deploys over files
// changed there. No state; each call runs under its own deadline on the
// caller's thread.
#pragma once

#include <string>

#include "base/text/json.h"
#include "hub/services/deployments.h"

namespace tessary::services {

// The three definitions, made once: {name, description, input_schema}.
const base::json& serverToolDefs();

// Runs one of the three tools; {"ok": bool, "text": string}.
base::json serverTool(apphost::Desk& desk, const std::string& name, const base::json& input);

// What the agent reads of one deployment, with its stored look.
std::string serverText(const deployRecord& record);

}  // namespace tessary::services
