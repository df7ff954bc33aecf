// Component libraries: the desk's "components" op and the app builds'
// component tools.
#include "hub/apphost/desk.h"
#include "hub/builder/ops.h"
#include "hub/code/comp_tools.h"
#include "hub/code/components_api.h"
#include "hub/code/project_api.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

void wireCode(HookSets& sets) {
  builder::registerOp("components", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return code::componentsAPI(d, r);
  });
  builder::registerOp("project", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return code::projectAPI(d, r);
  });
  sets.appTools.componentToolDefs = code::componentToolDefs;
  sets.appTools.componentTool = code::componentBuildTool;
}

}  // namespace tessary::wire
