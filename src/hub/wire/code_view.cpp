// An app's code view: the desk's "code" op, with the deployments it lists
// read from the deployment records.
#include "hub/apphost/desk.h"
#include "hub/builder/ops.h"
#include "hub/codemap/code_view.h"
#include "hub/services/deployments.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

void wireCodeView(HookSets&) {
  builder::registerOp("code", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return codemap::codeAPI(d, r);
  });
  codemap::setCodeViewHooks({.deployments = [] {
    std::vector<codemap::CodeDeployment> out;
    for (const auto& d : services::listDeployments()) {
      codemap::CodeDeployment c{d.id, d.app, d.machine, d.via, d.dir, {}, {}, 0};
      for (const auto& s : d.services) c.services.emplace_back(s.name, s.run);
      if (d.status) {
        c.checked = d.status->at;
        for (const auto& s : d.status->services) c.health[s.name] = s.health;
      }
      out.push_back(std::move(c));
    }
    return out;
  }});
}

}  // namespace tessary::wire
