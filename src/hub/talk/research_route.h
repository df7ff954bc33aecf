// POST /api/apps/research: the desk page's one way to read and change a
// research project. Each request reads the project afresh; the changing
// operations and "get" hold the research lock from the read until the
// answer is written. Request threads of the desk server.
#pragma once

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "hub/apphost/desk.h"

namespace tessary::talk {

inline constexpr size_t kResearchBodyLimit = 200'000;

base::Response researchAPI(apphost::Desk& desk, const base::Request& r);

}  // namespace tessary::talk
