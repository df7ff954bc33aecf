// The system view: the desk ops "system" and "system_copy", the model's
// sources above the deployments (the code folder, its CI and its last map),
// the tasks' parts and problems, and the space agents' read_system,
// copy_system and system brief.
#include <optional>
#include <string>
#include <vector>

#include "hub/apphost/desk.h"
#include "hub/builder/ops.h"
#include "hub/code/ci.h"
#include "hub/code/code_project.h"
#include "hub/codemap/map_settings.h"
#include "hub/services/system_copy.h"
#include "hub/services/system_model.h"
#include "hub/services/system_view.h"
#include "hub/spaces/space_tools.h"
#include "hub/spaces/tasks.h"
#include "hub/talk/discuss.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

// These are assigned through the given neighbours rather than from wireSystem, so whoever
// assembles the space tools has to call this before handing them on.
void systemSpaceTools(spaces::SpaceToolNeighbours& n) {
  n.readSystemRun = services::readSystemRun;
  n.copySystemRun = services::copySystemRun;
  n.systemBrief = services::systemBrief;
}

// Discussions get the same brief function as the space agents, so a change to it reaches both.
void systemDiscuss(talk::DiscussNeighbours& n) { n.systemBrief = services::systemBrief; }

// The hook sets go unused: the answers here go straight to the subsystems' setters and the op
// registry.
void wireSystem(HookSets&) {
  services::setSystemSources({
      .codeProject = [](const std::string& space) -> std::optional<services::SystemCodeProject> {
        code::CodeProject p;
        // A false return becomes nullopt, so p is read only after it has been filled.
        if (!code::readCodeProj(space, p)) return std::nullopt;
        return services::SystemCodeProject{p.machine, p.path, p.kinds};
      },
      .lastCI =
          [](const std::string& space) {
            std::vector<services::SystemCI> out;
            for (const auto& c : code::lastCI(space)) {
              // The values are placed by position and must keep the order of SystemCI's fields;
              // the last is the text that ciLine makes from the whole entry.
              out.push_back({c.repo, c.name, c.checks, c.failed, c.older, c.at, code::ciLine(c)});
            }
            return out;
          },
      .codeMapLast = [](const std::string& space) { return codemap::codeMapLastPath(space); },
  });
  // Tasks get a cut-down copy of the system model, with parts and problems in the model's order. A
  // failure to build the model is passed on as an error, not as an empty system.
  spaces::setTaskSystem([](apphost::Desk& desk, const std::string& space) -> base::Result<spaces::TaskSystem> {
    auto m = services::systemOf(desk, space);
    if (!m) return base::fail(m.error());
    spaces::TaskSystem out;
    for (const auto& p : m->parts) out.parts.push_back({p.id, p.kind, p.name, p.about});
    for (const auto& p : m->problems) out.problems.push_back({p.part, p.what});
    return out;
  });
  // The parsed JSON argument is left unnamed, so systemAPI has only the desk and the request to
  // work from.
  builder::registerOp("system", [](apphost::Desk& desk, const base::Request& r, const base::json&) {
    return services::systemAPI(desk, r);
  });
  builder::registerOp("system_copy", [](apphost::Desk& desk, const base::Request& r, const base::json&) {
    return services::systemCopyAPI(desk, r);
  });
}

}  // namespace tessary::wire
