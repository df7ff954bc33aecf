// Public addresses: the desk's "public" op, the builds' publish_part, the
// probe's view of machine tunnels and the release of a removed
// deployment's part.
#include "hub/apphost/desk.h"
#include "hub/builder/ops.h"
#include "hub/services/probe.h"
#include "hub/services/servers_api.h"
#include "hub/sites/public.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

void wirePublic(HookSets& sets) {
  builder::registerOp("public", [](apphost::Desk& desk, const base::Request& r, const base::json&) {
    return sites::publicAPI(desk, r);
  });
  sets.builder.publishPartRun = sites::publishPartRun;
  services::setProbeHooks({.tunnelID = sites::tunnelID, .tunnelOff = sites::tunnelOff});
  services::setServersHooks({.releasePublic = sites::releasePublic});
}

}  // namespace tessary::wire
