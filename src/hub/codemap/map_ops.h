// The desk's code-map ops of the project route: "map" reads the space's
// code afresh, "map_as" reshapes the map for one folder and reads it,
// "map_last" answers the kept map while the folder is the same.
#pragma once

#include <string>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/code/code_project.h"

namespace tessary::codemap {

[[nodiscard]] base::Result<base::ordered_json> mapOp(apphost::Desk& desk, const std::string& op,
                                                     const std::string& space, const code::CodeProject& first,
                                                     const code::CodeProject& p, const base::json& body);

}  // namespace tessary::codemap
