// The code map: the project route's map ops, the "arch" op of the
// architecture document, moving a retired C++ workspace into a space (its
// modules become components on the map), and the map tools of app builds
// while the space tool set is not wired.
#include <optional>

#include "hub/builder/ops.h"
#include "hub/code/project_api.h"
#include "hub/code/workspaces.h"
#include "hub/codemap/arch_api.h"
#include "hub/codemap/map_ops.h"
#include "hub/codemap/map_tools.h"
#include "hub/codemap/workspace_move.h"
#include "hub/spaces/space_store.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

void wireCodeMap(HookSets& sets) {
  code::setMapOps(codemap::mapOp);
  code::setMoveWorkspace(codemap::moveWorkspace);
  builder::registerOp("arch", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return codemap::archAPI(d, r);
  });
  // The space tool set runs these four itself once it is wired; until then
  // an app build (a build session) reaches them here.
  if (!sets.builder.spaceToolRun) {
    sets.builder.spaceToolRun = [](apphost::Desk& d, const std::string& space, const std::string& name,
                                   const base::json& input) -> std::optional<base::json> {
      if (!codemap::isCodeMapTool(name)) {
        return base::json{{"ok", false},
                          {"text", "spaces are not part of this build yet, so " + name +
                                       " cannot run: leave the space as it is and tell the person"}};
      }
      if (!spaces::readSpace(space)) return base::json{{"ok", false}, {"text", "the space is gone"}};
      auto [ok, text] = codemap::codeMapTool(d, space, name, input, true);
      return base::json{{"ok", ok}, {"text", text}};
    };
  }
}

}  // namespace tessary::wire
