// Websites: the desk's "site" op with its website-space ops first, the
// builds' host_site, site_kit and site_tidy, the
// website files in the runner's pack, and the data refreshes of view-only
// sites when an app's data changes.
#include "hub/apphost/desk.h"
#include "hub/apphost/kv.h"
#include "hub/builder/ops.h"
#include "hub/services/install.h"
#include "hub/sites/hosting.h"
#include "hub/sites/kit.h"
#include "hub/sites/public.h"
#include "hub/sites/site_space.h"
#include "hub/sites/tidy.h"
#include "hub/sites/view.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

void wireSites(HookSets& sets) {
  builder::registerOp("site", [](apphost::Desk& desk, const base::Request& r, const base::json&) {
    return sites::siteAPI(desk, r);
  });
  sets.builder.siteToolRun = sites::siteToolRun;
  sets.builder.siteKitRun = sites::siteKitRun;
  sets.builder.siteTidyRun = sites::siteTidyRun;
  sites::setSiteSpaceOp(sites::siteSpaceOp);
  services::setRunnerPackHooks({.publicFiles = sites::publicFiles, .siteFiles = sites::siteFiles});
  sets.bridge.siteDataChanged = sites::siteDataChanged;
  apphost::setSiteDataChanged(sites::siteDataChanged);
  auto& routes = apphost::deskRoutes();
  routes.beforeServing = [before = std::move(routes.beforeServing)](apphost::Desk& d) {
    if (before) before(d);
    sites::setRefreshDesk(d.weak_from_this());
  };
}

}  // namespace tessary::wire
