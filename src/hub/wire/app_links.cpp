// App links that change with redirects, the Gallery's space packs (the
// Gallery client is the teams subsystem's) and the page AI's tools over
// the documents, the components and the Gallery.
#include <memory>
#include <mutex>
#include <utility>

#include "hub/apphost/desk.h"
#include "hub/apphost/reads.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/history.h"
#include "hub/builder/ops.h"
#include "hub/code/comp_tools.h"
#include "hub/docs/documents.h"
#include "hub/spaces/app_links.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/spaces/flows.h"
#include "hub/spaces/space_packs.h"
#include "hub/talk/page_tools.h"
#include "hub/teams/gallery.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

void wireAppLinks(HookSets& sets) {
  auto aliases = [](apphost::Desk&) { return spaces::aliases(); };
  sets.serving.aliases = aliases;
  sets.appTools.aliases = aliases;
  apphost::setReadsNeighbours({aliases, spaces::noteFlowRead});
  // An Undo, a Restore or a delete stops the app's Python on the desk being
  // served: its process would run on with the modules it imported before.
  // Held weakly, so a desk gone (a test's, or one before a Start) is left be.
  struct Served {
    std::mutex mu;
    std::weak_ptr<apphost::Desk> desk;
  };
  auto served = std::make_shared<Served>();
  auto closePython = [served](const std::string& id) {
    std::shared_ptr<apphost::Desk> d;
    {
      std::lock_guard lock(served->mu);
      d = served->desk.lock();
    }
    if (d) d->py().closeApp(id);
  };
  builder::setHistoryHooks({closePython});
  builder::AppOpsNeighbours ops;
  ops.closeApp = closePython;
  ops.aliases = aliases;
  ops.dropAliases = spaces::dropAliases;
  ops.renamePref = spaces::renamePref;
  builder::setAppOpsNeighbours(std::move(ops));
  builder::registerOp("rename", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return spaces::renameAPI(d, r);
  });
  // The desk about to be served is the one whose Python those stop, also for
  // the history's leftovers finished here. A link change a killed run left
  // is finished or rolled back after them, before anything is served.
  auto& routes = apphost::deskRoutes();
  routes.beforeServing = [before = std::move(routes.beforeServing), served](apphost::Desk& d) {
    {
      std::lock_guard lock(served->mu);
      served->desk = d.weak_from_this();
    }
    if (before) before(d);
    spaces::recoverRename(d);
  };

  spaces::setGalleryHooks({teams::galleryGet, teams::gallerySignedList});
  builder::registerOp("space_packs", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return spaces::spacePacksAPI(d, r);
  });

  talk::PageNeighbours page;
  page.listDocuments = [](apphost::Desk& d) {
    std::vector<talk::PageDoc> out;
    for (auto& item : docs::listDocuments(d)) {
      out.push_back({std::move(item.src), std::move(item.app), std::move(item.name), std::move(item.thread),
                     std::move(item.path), std::move(item.title), std::move(item.kind), item.size, item.when});
    }
    return out;
  };
  page.readDocument = [](apphost::Desk& d, const std::string& src, const std::string& app,
                         const std::string& thread, const std::string& path) -> base::Result<base::ordered_json> {
    auto file = TRY(docs::docFile(d, src, app, thread, path));
    return docs::readDocument(file, src == "discuss" ? docs::TextOnly::yes : docs::TextOnly::no);
  };
  page.components = code::pageComponentTool;
  page.galleryGet = teams::galleryGet;
  talk::setPageNeighbours(std::move(page));
}

}  // namespace tessary::wire
