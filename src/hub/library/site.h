// The library site: the loopback web server of the document library, with
// its reading pages, its JSON API and the side panel's pages. Every request
// first passes the peer check (this computer, this user, a loopback Host).
// A LibrarySite's fields are set before serving starts and only read after.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/net/http_server.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/config.h"
#include "hub/library/library.h"

namespace tessary::apphost {
class RunStore;
}

namespace tessary::library {

class SiteSources;
class PublishApprovals;
class Previews;

// The largest body the site reads; the API refuses more than 3 MiB itself.
inline constexpr size_t kSiteBodyLimit = size_t{4} << 20;

inline constexpr const char* kSitePolicy =
    "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src 'self'; frame-ancestors 'self' chrome-extension: "
    "http://127.0.0.1:* http://localhost:* http://library.localhost:* http://build.localhost:*";

// The answer to a request that came from another site.
base::Response refusedSite();

class LibrarySite {
 public:
  LibrarySite(std::shared_ptr<Library> lib, core::Config cfg, int port, std::string token,
              std::shared_ptr<apphost::RunStore> runs);

  base::Response ServeHTTP(const base::Request& r);
  base::RouteInfo route(const base::Request& head) const;
  // A state-changing request comes from the site itself.
  bool sameSite(const base::Request& r) const;
  // The request carries "Authorization: Bearer <token>".
  bool hasToken(const base::Request& r) const;

  Library& lib() const { return *lib_; }
  const core::Config& cfg() const { return cfg_; }
  int port() const { return port_; }
  // The desk's background runs; none when the desk is off.
  const std::shared_ptr<apphost::RunStore>& runs() const { return runs_; }
  // The declared websites and the approvals of their publish commands.
  SiteSources& sources() const { return *sources_; }
  PublishApprovals& approvals() const { return *approvals_; }
  // The changes' preview servers.
  Previews& previews() const { return *pv_; }
  // The page the Build tab was asked to work on, null when none; held in
  // memory under a lock of its own.
  base::json buildTarget() const;
  void setBuildTarget(base::json target);

 private:
  base::Response dispatch(const base::Request& r, const std::string& path);
  base::Response collectionRoute(const base::Request& r, const std::string& name,
                                 const std::string& rest);

  std::shared_ptr<Library> lib_;
  core::Config cfg_;
  int port_;
  std::string token_;
  std::shared_ptr<apphost::RunStore> runs_;
  std::shared_ptr<SiteSources> sources_;
  std::shared_ptr<PublishApprovals> approvals_;
  std::shared_ptr<Previews> pv_;
  mutable std::mutex tmu_;
  base::json target_;
};

// Routes that other parts of the library own; an empty one answers 501
// that the part is not there yet. `rest` is the path after "/library/"
// (after the collection's name and "/" for the collection's routes).
struct SiteRoutes {
  using Handler =
      std::function<base::Response(LibrarySite&, const base::Request&, const std::string& rest)>;
  using CollectionHandler = std::function<base::Response(
      LibrarySite&, const base::Request&, const Collection&, const std::string& rest)>;
  Handler home;           // "/library/"
  Handler staticText;     // "_assets/style.css", "_assets/app.js", "_assets/common.js", ...
  Handler panelPage;      // "_panel", "_build"
  Handler libraryAction;  // "_tree", "_target", "_plan", "_apply", "_undo_batch"
  CollectionHandler pageInfo;     // "_page"
  CollectionHandler panelAction;  // "_edit", "_undo", "_new", after the same-site check
  CollectionHandler landing;      // the collection itself
  CollectionHandler pageView;     // a ".md" page
  CollectionHandler file;         // any other file of the collection
};
// Filled at start-up, before any library server runs.
SiteRoutes& siteRoutes();
// 501 "<what> is not part of this build yet", for routes still to come.
base::Response notYetAnswer(const std::string& what);

// A listener on 127.0.0.1:<library_port>.
[[nodiscard]] base::Result<std::unique_ptr<base::HttpServer>> ListenLibrary(const core::Config& cfg);
// Reads or makes the token, then serves until `stop` fires, with the sync
// loop beside it; stops with 2 s of grace. `closed` is called once the
// server has stopped (its port free), before a sync in progress ends.
[[nodiscard]] base::Status ServeLibrary(std::stop_token stop, base::HttpServer& server,
                                        std::shared_ptr<Library> lib,
                                        std::shared_ptr<apphost::RunStore> runs,
                                        const core::Config& cfg,
                                        std::function<void()> closed = {});
// The runner's library step: listens, writes or removes the panel apps and
// serves on a thread of its own. A busy port logs a warning. Both are ready
// at once for a busy port.
struct LibraryServing {
  // The server has stopped and its port is free: a restart waits for this.
  std::shared_future<void> closed;
  // Serving has ended, a sync in progress with it, for a caller that must
  // not end before it.
  std::shared_future<void> ended;
};
LibraryServing startLibrary(const core::Config& cfg, std::shared_ptr<apphost::RunStore> runs,
                            std::stop_token stop);

}  // namespace tessary::library
