// The phone working the desk from afar, and the TVs: the hub's desk and TV
// routes, the apps' "tv" op, the desk page's TV and video ops, and what the
// remote desk reads of the spaces, the code folders and the discussions.
#include <optional>
#include <string>
#include <utility>

#include "hub/builder/chat.h"
#include "hub/builder/ops.h"
#include "hub/code/code_project.h"
#include "hub/core/hub.h"
#include "hub/phone/remote_desk.h"
#include "hub/phone/tv_media.h"
#include "hub/phone/tvs.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/spaces/discussable.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

void wirePhoneRemote(HookSets& sets) {
  auto& routes = core::hubRoutes();
  routes.deskRemote = [](core::Hub& hub, const base::Request& r, const std::string& rest) {
    return phone::deskRemote(hub, r, rest);
  };
  routes.tvRoute = [](core::Hub& hub, const base::Request& r, const std::string&) {
    return phone::tvRoute(hub, r);
  };
  sets.bridge.tv = phone::tvBridgeOp;
  builder::registerOp("tv", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return phone::tvAPI(d, r);
  });
  builder::registerOp("tv_video", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return phone::tvVideoAPI(d, r);
  });

  phone::RemoteNeighbours n;
  n.spacesValue = [] {
    auto prefs = spaces::readDeskPrefsOf(false);
    auto it = prefs.find(spaces::kSpacesKey);
    return it == prefs.end() ? std::string() : it->second;
  };
  n.codeProject = [](const std::string& space) -> std::optional<std::pair<std::string, std::string>> {
    code::CodeProject p;
    if (!code::readCodeProj(space, p)) return std::nullopt;
    return std::pair{p.path, p.machine};
  };
  n.codeChatLog = [](const std::string& space) { return code::codeProjDir(space) + "/chat.json"; };
  // Discussions are recorded once their threads have folders.
  n.discussLog = [](apphost::Desk& desk, const std::string& id,
                    const std::string& thread) -> base::Result<std::string> {
    auto threadDir = builder::chatNeighbours().threadDir;
    if (!threadDir) return base::fail("discussions are not part of this build yet");
    TRY(spaces::discussableApp(desk, id));
    return TRY(threadDir(desk, id, thread)) + "/chat.json";
  };
  n.inDiscussion = [](apphost::Desk& desk, const std::string& id, const std::string& thread,
                      const std::function<void()>& write) {
    auto within = builder::chatNeighbours().writeInThread;
    if (!within) {
      write();
      return true;
    }
    return within(desk, id, thread, write);
  };
  phone::setRemoteNeighbours(std::move(n));
}

}  // namespace tessary::wire
