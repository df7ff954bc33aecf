// The Build tab's routes under "/library/_site": the route switch
// (siteAction), the declared websites and the match of an address, and the
// set-up that finds, saves and removes a website in a workspace's
// ".desk/sites.json" (siteSetup). Handlers run on the site's request threads.
#pragma once

#include <string>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/workspace.h"
#include "hub/library/sources.h"

namespace tessary::library {

class LibrarySite;

// `name` is the path after "/library/", such as "_site_add".
base::Response siteAction(LibrarySite& site, const base::Request& r, const std::string& name);
base::Response siteSetup(LibrarySite& site, const base::Request& r, const std::string& name);

// The workspace's declarations through its command runner; a missing file
// is an empty list.
[[nodiscard]] base::Result<std::vector<SourceSite>> readSitesFile(const core::Workspace& ws);
// Replaces the whole file, only ever by a complete new one.
[[nodiscard]] base::Status writeSitesFile(const core::Workspace& ws, std::vector<SourceSite> sites);

// The cached websites for the library tree: name, title, workspace and the
// routes' url and dir, shortest url first.
base::ordered_json sitesForTree(LibrarySite& site);

// "blog.my-site" gives "blog-my-site".
std::string siteNameOf(const std::string& host);

namespace detail {
// {"ok":false,"error":...} and a JSON answer, both with status 200.
base::Response siteRefusal(const std::string& error);
base::Response siteAnswer(const base::ordered_json& value);
}  // namespace detail

}  // namespace tessary::library
