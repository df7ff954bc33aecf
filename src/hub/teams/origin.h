// A team app's origin, "<app>--t-<team>.localhost:<desk port>": its files
// with the bridge client and the page record OSTREL_TEAM in every page, the
// few shared scripts a page needs, the turned-off page, and the hand-over
// of bridge calls. Each request reads the app's state file afresh; nothing
// is kept, no lock is taken, any request thread may call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "hub/apphost/app.h"
#include "hub/teams/team_apps.h"

namespace tessary::apphost {
class Desk;
}

namespace tessary::teams {

// `app` is the desk's record of the app; its list entries say "source":"team".
struct TeamApp {
  TeamAppState state;
  apphost::App app;
};
// "not a team app" or "this team app is not installed on this computer".
[[nodiscard]] base::Result<TeamApp> teamAppFor(const std::string& dataDir, const std::string& originID);
// The installed apps of the origin's team that are on, as `App` records.
std::vector<apphost::App> sameTeamApps(const std::string& dataDir, const std::string& originID);
// Those apps as the page's app list gives them ("source":"team").
base::ordered_json sameTeamAppList(const std::string& dataDir, const std::string& originID);

// The policy of a team origin; no hosts when `state` is none.
std::string teamCSP(const base::Request& r, const TeamAppState* state);
// The 403 page "This team app is turned off" with the reason.
base::Response teamOff(const std::string& reason);
// "<script>window.OSTREL_TEAM=...</script>" for the app's pages.
std::string teamRecordScript(const TeamAppState& s);

// Every request on a team origin.
base::Response serveTeamHost(apphost::Desk& d, const base::Request& r, const std::string& originID);

}  // namespace tessary::teams
