// A space's code folder (the "project" op) and component libraries: the
// desk's "components" op, the component builds,
// the retired C++ workspaces with their module builds, and the app builds'
// component tools.
#include "hub/apphost/desk.h"
#include "hub/builder/ops.h"
#include "hub/code/comp_build.h"
#include "hub/code/comp_tools.h"
#include "hub/code/components_api.h"
#include "hub/code/module_build.h"
#include "hub/code/workspaces.h"
#include "hub/code/project_api.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

void wireCode(HookSets& sets) {
  builder::registerOp("components", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return code::componentsAPI(d, r);
  });
  builder::registerOp("component_build", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return code::componentBuildAPI(d, r);
  });
  builder::registerOp("module_build", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return code::moduleBuildAPI(d, r);
  });
  code::setWorkspaceHooks(code::workspaceHooksHere());
  builder::registerOp("project", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return code::projectAPI(d, r);
  });
  sets.appTools.componentToolDefs = code::componentToolDefs;
  sets.appTools.componentTool = code::componentBuildTool;
}

}  // namespace tessary::wire
