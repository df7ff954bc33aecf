// /api/computer on the desk server: the person's view of their machines
// (ssh hosts, shared machines, always-allow rules, checks, production
// marks) and the posts that share or unshare a machine, forget a rule or
// set a production mark. Only the desk page itself may use it. A plain
// handler; any thread may call it.
#pragma once

#include <cstddef>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/text/json.h"

namespace tessary::machines {

inline constexpr size_t kComputerBody = 4096;

// Takes the computer.json lock for a share or forget; never call it with
// that lock held.
base::Response computerAPI(const base::Request& r);

// The GET answer, from a fresh read of computer.json.
base::ordered_json computerView();

}  // namespace tessary::machines
