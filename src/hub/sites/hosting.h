// Hosting a website on one of the person's machines: the app's folder is
// deployed under ~/sites/ there and its service "site" runs the small
// Python website server (assets/sites/site.py) on a port of 127.0.0.1, kept
// running by the service runner. Reached from the desk ("site" op), from an
// app build (host_site) and from the runner's pack (siteFiles). Hosting
// holds one lock per machine, from choosing a site's port until its record
// names it; the deployment store's lock guards the records. Any thread may
// call these.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/pack.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/targets.h"
#include "hub/machines/computer_file.h"

namespace tessary::apphost {
class Desk;
struct App;
}  // namespace tessary::apphost

namespace tessary::sites {

using machines::deployRecord;

inline constexpr int64_t kFirstSitePort = 8401;
inline constexpr int64_t kLastSitePort = 8499;
inline constexpr int kPortCandidates = 20;

// A deployment is a website when one of its services runs .tessary/site.py.
bool isWebsite(const deployRecord& record);
// .tessary/site.py, then the view's files; none for other deployments.
std::vector<base::PackEntry> siteFiles(const deployRecord& record);
// The first website of the app on the machine, in listing order.
std::optional<deployRecord> siteOf(const std::string& appID, const std::string& machine);
// The machines shared in computer.json, by name: {"id", "label"}.
base::json siteMachines();
// What of the page kit and the bridge the app's pages use, sorted.
std::vector<std::string> siteTessaryParts(const apphost::App& app);
// plugin.json's "viewer_calls", as written there.
std::vector<std::string> viewerCallsOf(const apphost::App& app);

// A free port for the site on the machine: `port` alone when given (not 0), else
// up to 20 unrecorded ports of 8401-8499.
[[nodiscard]] base::Result<int64_t> sitePort(const core::Cancel& cancel, const core::target& target,
                                             const std::string& machine, int64_t port);

struct HostAsk {
  std::string app, machine;
  int64_t port = 0;
  std::string by;                       // "person" or "builder"
  std::optional<bool> view;             // absent: keep the site's
  std::optional<std::string> password;  // absent: keep; empty: remove
};
[[nodiscard]] base::Result<deployRecord> hostSite(apphost::Desk& desk, const core::Cancel& cancel, const HostAsk& ask);

// POST /api/apps/site.
base::Response siteAPI(apphost::Desk& desk, const base::Request& r);
// host_site for the app being built: {"ok", "text"}.
base::json siteToolRun(apphost::Desk& desk, const std::string& appID, const base::json& input);
// The record as the desk sees it: its view reduced to "on", "calls" and
// "has_password".
base::ordered_json deskRecord(const deployRecord& record);

// The website-space operations, offered every request first. An answer
// (ops "kit", "map", "new", "make") goes out as it is; none passes it on.
struct SiteSpaceAsk {
  std::string op, id, name, structure, look;
  // "new": the page's key for this make; the same key again answers the
  // site it made (its first answer was lost).
  std::string key;
};
using SiteSpaceOp = std::function<std::optional<base::json>(apphost::Desk&, const SiteSpaceAsk&)>;
void setSiteSpaceOp(SiteSpaceOp op);

namespace detail {
// The probe's script for one port (with the folder of the site's own
// heartbeat when it should tell its own server apart).
std::string portProbeScript(int64_t port, const std::string& ownDir = "");
}  // namespace detail

}  // namespace tessary::sites
