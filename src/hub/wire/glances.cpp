// What apps say without being opened: the glances op with the inboxes'
// unread counts, the live board watches behind the bridge op liveNotify
// with their loop beside the desk, and the watches following an app's
// change of link (a board's and a discussion's). The flows of cross-app reads are counted through the
// read gate's neighbours, set with the links' aliases.
#include <memory>
#include <thread>

#include "hub/apphost/desk.h"
#include "hub/builder/ops.h"
#include "hub/core/hub.h"
#include "hub/core/runner.h"
#include "hub/phone/inbox.h"
#include "hub/phone/live_boards.h"
#include "hub/phone/peeks.h"
#include "hub/spaces/app_links.h"
#include "hub/spaces/glances.h"
#include "hub/talk/watches.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

void wireGlances(HookSets& sets) {
  builder::registerOp("glances", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return spaces::glancesAPI(d, r);
  });
  spaces::setGlanceNeighbours({.unread = [](const std::string& appID) -> int64_t {
    if (!phone::ownedInbox(appID)) return 0;
    const int64_t seen = phone::inboxMeta(appID).seen;
    int64_t n = 0;
    for (const auto& item : phone::replyItems(appID)) {
      auto seq = item.find("seq");
      if (seq != item.end() && seq->is_number() && seq->get<double>() > static_cast<double>(seen)) ++n;
    }
    return n;
  }});

  sets.bridge.liveNotify = phone::liveNotifyBridge;
  // Live boards and a discussion's job watches both follow the app.
  spaces::setLinkNeighbours({.renameWatches =
                                  [](const std::string& from, const std::string& to) {
                                    phone::renameWatches(from, to);
                                    talk::renameAppWatches(from, to);
                                  },
                              .renamePhoneRecords =
                                  [](const std::string& from, const std::string& to) {
                                    phone::renameInbox(from, to);
                                    phone::renamePhoneOrigin(from, to);
                                  }});
  auto& hooks = core::runnerHooks();
  hooks.startDesk = [serve = hooks.startDesk](core::Hub& hub, const core::Config& cfg, std::stop_token stop) {
    auto started = serve(hub, cfg, stop);
    auto d = std::dynamic_pointer_cast<apphost::Desk>(hub.Desk);
    if (d && !started.deskURL.empty()) std::thread([d, stop] { phone::LiveNotifyLoop(d, stop); }).detach();
    return started;
  };
}

}  // namespace tessary::wire
