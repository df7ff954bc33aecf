// The code map: the project route's map ops.
#include "hub/code/project_api.h"
#include "hub/codemap/map_ops.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

void wireCodeMap(HookSets&) {
  code::setMapOps(codemap::mapOp);
}

}  // namespace tessary::wire
