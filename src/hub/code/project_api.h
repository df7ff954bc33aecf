// POST /api/apps/project: a space's code folder for the desk. The request
// names an op and a space; the checks run in one fixed order (body, the ops
// that need no space, the space, set, the code folder, get, then the ops
// that need a folder). Each request runs on its own thread and takes no
// lock: the files it writes are last-writer-wins.
#pragma once

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "hub/apphost/desk.h"

namespace tessary::code {

inline constexpr size_t kProjectBodyLimit = 2'000'000;

base::Response projectAPI(apphost::Desk& desk, const base::Request& r);

}  // namespace tessary::code
