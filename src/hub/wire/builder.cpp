// The builder's answers: the desk API router and its ops, the log ring, the
// conversations, the app tools, stills and walkthroughs, and the browser
// tools that docs and the shell's `mcp` put in front of others.
#include <string>

#include "hub/apphost/desk.h"
#include "hub/apphost/gallery.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/app_tools.h"
#include "hub/builder/build_ask.h"
#include "hub/builder/build_state.h"
#include "hub/builder/builder_tools.h"
#include "hub/builder/chat.h"
#include "hub/builder/history.h"
#include "hub/builder/log_ring.h"
#include "hub/builder/notify_ops.h"
#include "hub/builder/ops.h"
#include "hub/builder/router.h"
#include "hub/builder/see_app.h"
#include "hub/builder/show_tools.h"
#include "hub/builder/walks.h"
#include "hub/builder/web_tools.h"
#include "hub/docs/fetch_page.h"
#include "hub/wire/hook_sets.h"
#include "shell/agents_mcp.h"

namespace tessary::wire {

void wireBuilder(HookSets& sets) {
  // An Undo killed inside its swap is carried through before any app is
  // served, so no app is served half old, half new.
  apphost::deskRoutes().beforeServing = [](apphost::Desk& d) {
    builder::finishLeftoverStages(d.dirs());
    builder::setOwnAppDirs(d.dirs());
  };
  // The desk API router: /api/apps/<op> goes to the op registered for it.
  builder::installRouter();
  builder::registerLogShellFns();
  builder::registerAppOps();
  builder::registerHistoryOps();
  // The Gallery page's list of the marketplace index.
  builder::registerOp("gallery", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return apphost::galleryAPI(d, r);
  });
  // The installs under way, for a Gallery page that came after the press.
  builder::registerOp("gallery_installs", [](apphost::Desk& d, const base::Request&, const base::json&) {
    return apphost::galleryInstallsAPI(d);
  });
  // The build ask, and the log lines that an app's read_log gives back.
  builder::registerBuildOp();
  // fetch_page and the browser tools go in front of an app build's tools.
  docs::setBrowserTools({builder::webTools, builder::webTool});
  // The same browser for any agent through `mcp`.
  shell::setWebToolHooks({builder::webTools, builder::webTool});
  builder::startLogRing();
  // The conversations kept on disk, the desk preferences, and the state of
  // builds that a page left behind.
  builder::registerChatOps();
  builder::registerBuildStateOps();
  // The app tools read an app's own lines of the log ring.
  sets.appTools.appLog = [](const std::string& id) { return builder::appLog(id); };
  // see_app and the desk's app pictures: one headless screenshot.
  sets.appTools.seeApp = builder::seeAppTool;
  sets.stills.seeApp = builder::appStill;
  sets.stills.cssProblem = builder::cssProblem;
  // Walkthroughs: the builder's tool and the desk's walk op.
  sets.builder.walkToolRun = builder::walkToolRun;
  builder::registerWalkOp();
  // Notifications and reminders of the desk.
  builder::registerNotifyOps();
}

}  // namespace tessary::wire
