// The code map: the project route's map ops, the "arch" op of the
// architecture document, and moving a retired C++ workspace into a space (its
// modules become components on the map).
#include "hub/builder/ops.h"
#include "hub/code/project_api.h"
#include "hub/code/workspaces.h"
#include "hub/codemap/arch_api.h"
#include "hub/codemap/map_ops.h"
#include "hub/codemap/workspace_move.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

void wireCodeMap(HookSets&) {
  code::setMapOps(codemap::mapOp);
  code::setMoveWorkspace(codemap::moveWorkspace);
  builder::registerOp("arch", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return codemap::archAPI(d, r);
  });
}

}  // namespace tessary::wire
