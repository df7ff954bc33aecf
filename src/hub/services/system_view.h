// Reading a space's system: the short brief that the space's AI prompts
// carry, the view of one part, the read_system tool and the desk's
// "system" op, which may first look again at the space's deployments.
// Nothing is kept; every call builds the model afresh. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/services/system_model.h"

namespace tessary::services {

inline constexpr size_t kBriefMax = 2'500;
inline constexpr size_t kBriefCut = 2'460;
inline constexpr size_t kSystemBodyLimit = 10'000;

// The brief at `now`; empty when the space holds nothing to tell.
std::string brief(const systemModel& m, int64_t now);
// The view of one part ({links_in, links_out, part, problems, services});
// a planned part is found with or without its "h:".
std::optional<base::ordered_json> part(const systemModel& m, const std::string& id);

// The brief of a space's system for a prompt; empty on any failure.
std::string systemBrief(apphost::Desk& desk, const std::string& spaceID);
// The read_system tool: {"ok", "text"}.
base::json readSystemRun(apphost::Desk& desk, const std::string& spaceID, const base::json& input);
// POST /api/apps/system.
base::Response systemAPI(apphost::Desk& desk, const base::Request& r);

}  // namespace tessary::services
