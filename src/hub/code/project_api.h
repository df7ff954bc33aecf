// POST /api/apps/project: a space's code folder for the desk. The request
// names an op and a space; the checks run in one fixed order (body, the ops
// that need no space, the space, set, the code folder, get, then the ops
// that need a folder). Each request runs on its own thread and takes no
// lock: the files it writes are last-writer-wins.
#pragma once

#include <functional>
#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "hub/apphost/desk.h"
#include "hub/code/code_project.h"

namespace tessary::code {

inline constexpr size_t kProjectBodyLimit = 2'000'000;

base::Response projectAPI(apphost::Desk& desk, const base::Request& r);

// The code map's ops ("map", "map_as", "map_last") of a space that has a
// code folder: the answer's keys after "ok", or the error to answer. `first`
// is the space's first code folder, `addressed` the project the request
// names. The code map sets it at start-up; until then the ops are not built.
using MapOps = std::function<base::Result<base::ordered_json>(
    apphost::Desk& desk, const std::string& op, const std::string& space, const CodeProject& first,
    const CodeProject& addressed, const base::json& body)>;
void setMapOps(MapOps ops);

}  // namespace tessary::code
