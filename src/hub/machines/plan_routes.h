// The plan routes: the approval page and its JSON route on the loopback
// desk server, and the phone's propose and status routes on the hub server
// (the phone never gets a plan's token, so it can never answer). Plain
// handlers; any thread may call them.
#pragma once

#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"

namespace tessary::machines {

// The largest answer the approval page posts.
inline constexpr size_t kPlanAnswerBody = 4096;

// GET /plan: the approval page.
base::Response planPage(const base::Request& r);
// /api/plans, /api/plans/<id>: the list, one plan's page view, an answer.
base::Response plansAPI(const base::Request& r);
// POST /hub/plan.
base::Response planPropose(const base::Request& r);
// GET /hub/plan/<id>.
base::Response planStatus(const base::Request& r, const std::string& id);

}  // namespace tessary::machines
