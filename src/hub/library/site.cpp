/*
 * Turns each request to the loopback library server into an answer, and starts and stops that
 * server. A request passes the loopback checks in ServeHTTP, is matched by path in dispatch, and
 * goes on to collectionRoute when its first segment names a collection. Most pages come from
 * handlers in the shared SiteRoutes table, so it must be filled before serving begins.
 * startLibrary opens the listener on the caller's thread and runs ServeLibrary on a detached one,
 * which reports its end through two futures.
 */
#include "hub/library/site.h"

#include <thread>

#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/desk.h"
#include "hub/library/api.h"
#include "hub/library/approvals.h"
#include "hub/library/panel_apps.h"
#include "hub/library/preview.h"
#include "hub/library/reorg.h"
#include "hub/library/site_setup.h"
#include "hub/library/sources.h"
#include "hub/library/token.h"

namespace tessary::library {
namespace {

using base::Request;
using base::Response;

bool isPanelRoute(std::string_view rest) {
  return rest == "_tree" || rest == "_target" || rest == "_plan" || rest == "_apply" ||
         rest == "_undo_batch";
}

}  // namespace

Response refusedSite() {
  return base::plainAnswer(403, "refused: this request came from another site");
}

Response notYetAnswer(const std::string& what) {
  return base::plainAnswer(501, what + " is not part of this build yet");
}

// The table is built on the first call, so code that fills it during start-up does not depend on
// the order in which static objects are made.
SiteRoutes& siteRoutes() {
  static SiteRoutes routes;
  return routes;
}

// Members are initialised in the order the class declares them: lib_ must stay declared before
// sources_ and approvals_, which read its root. The parameter `lib` is already moved from by then,
// hence lib_->root().
LibrarySite::LibrarySite(std::shared_ptr<Library> lib, core::Config cfg, int port, std::string token,
                         std::shared_ptr<apphost::RunStore> runs)
    : lib_(std::move(lib)), cfg_(std::move(cfg)), port_(port), token_(std::move(token)),
      runs_(std::move(runs)), sources_(std::make_shared<SiteSources>(lib_->root())),
      approvals_(std::make_shared<PublishApprovals>(lib_->root())), pv_(Previews::make()) {}

base::RouteInfo LibrarySite::route(const Request&) const {
  // Handlers call git, which may take its 60 s: all of them on the pool.
  base::RouteInfo info;
  info.maxBody = kSiteBodyLimit;
  return info;
}

// The whole header value is compared, so the word "Bearer", its case and the single space count as
// much as the token. A missing header gives false.
bool LibrarySite::hasToken(const Request& r) const {
  const std::string* auth = r.header("authorization");
  return auth && tokenEqual(*auth, "Bearer " + token_);
}

// Returns a copy made under the lock, so the caller can read it while another request replaces the
// target.
base::json LibrarySite::buildTarget() const {
  std::lock_guard lock(tmu_);
  return target_;
}

void LibrarySite::setBuildTarget(base::json target) {
  std::lock_guard lock(tmu_);
  target_ = std::move(target);
}

bool LibrarySite::sameSite(const Request& r) const {
  if (const std::string* site = r.header("sec-fetch-site")) {
    // Browsers send "none" when the person opened the address directly, with no page behind the
    // request.
    if (*site != "same-origin" && *site != "none") return false;
  }
  const std::string* origin = r.header("origin");
  // A request without an Origin, as command-line clients send it, is judged by the header above
  // alone.
  if (!origin || origin->empty()) return true;
  constexpr std::string_view kScheme = "http://";
  if (!origin->starts_with(kScheme)) return false;
  std::string_view hostport = std::string_view(*origin).substr(kScheme.size());
  if (hostport.ends_with("/")) hostport.remove_suffix(1);
  // What is left must be a bare host and port; a path, query, fragment or user part would let
  // other text stand around the host name.
  if (hostport.find_first_of("/?#@") != std::string_view::npos) return false;
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host = base::toLowerASCII(hostport.substr(0, colon));
  if (host != "127.0.0.1" && host != "localhost") return false;
  return hostport.substr(colon + 1) == std::to_string(port_);
}

Response LibrarySite::ServeHTTP(const Request& r) {
  // The peer is on this computer and is this user, and the Host is a
  // loopback name (a page elsewhere cannot rebind its name to us).
  if (!apphost::Desk::loopback(r) || !apphost::Desk::loopbackHost(r)) {
    return base::plainAnswer(403, "the Library is for this computer only");
  }
  Response w = dispatch(r, base::urlDecode(r.path, false));
  // Fills in a header only where the handler set none, so a route can choose its own policy or
  // caching.
  auto keep = [&w](std::string_view name, std::string_view value) {
    if (!w.header(name)) w.setHeader(name, value);
  };
  keep("content-security-policy", kSitePolicy);
  keep("x-content-type-options", "nosniff");
  keep("referrer-policy", "no-referrer");
  keep("cache-control", "no-store");
  return w;
}

// Tests run from the fixed names to the general case, and the first match wins. A new fixed name
// must be tested before the collection split at the end, or it is looked up as a collection.
Response LibrarySite::dispatch(const Request& r, const std::string& p) {
  const SiteRoutes& routes = siteRoutes();
  // An empty std::function would throw when called, so an unfilled route is answered with 501
  // instead.
  auto call = [&](const SiteRoutes::Handler& h, const std::string& rest, const char* what) {
    return h ? h(*this, r, rest) : notYetAnswer(what);
  };
  if (p == "/" || p == "/library") return base::redirectAnswer("/library/");
  if (p.starts_with("/api/")) return serveAPI(*this, r, p.substr(5));
  constexpr std::string_view kLib = "/library/";
  if (!p.starts_with(kLib)) return base::plainAnswer(404, "not found");
  std::string rest = p.substr(kLib.size());
  if (rest.empty()) return call(routes.home, rest, "the Library's pages");
  if (rest == "_assets/style.css" || rest == "_assets/app.js") {
    return call(routes.staticText, rest, "the Library's pages");
  }
  if (rest.starts_with("_assets/") && rest.ends_with(".js")) {
    if (rest == "_assets/common.js" || rest == "_assets/panel.js" || rest == "_assets/build.js" ||
        rest == "_assets/guard.js" || rest == "_assets/press.js") {
      return call(routes.staticText, rest, "the side panel");
    }
    return base::plainAnswer(404, "not found");
  }
  if (rest == "_panel" || rest == "_build") return call(routes.panelPage, rest, "the side panel");
  if (isPanelRoute(rest)) return call(routes.libraryAction, rest, "the Library tab's actions");
  // This is a prefix test: a collection whose name begins with "_site" is never reached through
  // this path.
  if (rest.starts_with("_site")) return siteAction(*this, r, rest);
  // "notes/a/b.md" gives the name "notes" and the rest "a/b.md"; "notes" and "notes/" both give an
  // empty rest, the landing page.
  auto slash = rest.find('/');
  std::string name = rest.substr(0, slash);
  return collectionRoute(r, name, slash == std::string::npos ? "" : rest.substr(slash + 1));
}

Response LibrarySite::collectionRoute(const Request& r, const std::string& name,
                                      const std::string& rest) {
  auto c = lib_->Collection(name);
  if (!c) return base::plainAnswer(404, c.error().message());
  const SiteRoutes& routes = siteRoutes();
  auto call = [&](const SiteRoutes::CollectionHandler& h, const char* what) {
    return h ? h(*this, r, *c, rest) : notYetAnswer(what);
  };
  Response w;
  if (rest == "_search") {
    writeJSONTo(w, 200, base::json{{"results", hitsJSON(c->Search(r.query("q"), 40))}});
    return w;
  }
  if (rest == "_page") return call(routes.pageInfo, "the side panel");
  if (rest == "_version") {
    writeJSONTo(w, 200, base::json{{"v", c->Version(r.query("path"))}});
    return w;
  }
  // The action names count only for POST. A GET of "_edit" falls through to the file handler at
  // the end.
  bool post = r.method == "POST";
  if (post && (rest == "_edit" || rest == "_undo" || rest == "_new")) {
    if (!sameSite(r)) return refusedSite();
    return call(routes.panelAction, "the side panel");
  }
  if (post && rest == "_sync") {
    if (!sameSite(r)) return refusedSite();
    auto st = lib_->Sync(*c);
    // A failed sync still answers 200; the caller has to read "ok" and "error".
    writeJSONTo(w, 200, base::json{{"ok", st.has_value()}, {"error", st ? "" : st.error().message()}});
    return w;
  }
  if (rest.empty()) return call(routes.landing, "the Library's pages");
  // The length test comes first because size() - 3 would wrap around for a shorter name. Case is
  // ignored, so "README.MD" is a page too.
  if (rest.size() >= 3 && base::equalFoldASCII(std::string_view(rest).substr(rest.size() - 3), ".md")) {
    return call(routes.pageView, "the Library's pages");
  }
  return call(routes.file, "the Library's pages");
}

base::Result<std::unique_ptr<base::HttpServer>> ListenLibrary(const core::Config& cfg) {
  base::ServerOptions o;
  o.name = "library";
  o.binds = {base::format("127.0.0.1:%d", cfg.LibraryPort)};
  o.headerTimeout = std::chrono::seconds(30);
  return base::HttpServer::listen(o);
}

base::Status ServeLibrary(std::stop_token stop, base::HttpServer& server,
                          std::shared_ptr<Library> lib, std::shared_ptr<apphost::RunStore> runs,
                          const core::Config& cfg, std::function<void()> closed) {
  // A failure here returns before `closed` is called; startLibrary covers that case with its
  // `told` flag.
  std::string token = TRY(LibraryToken(lib->root()));
  // Before any request: a batch or an act that a stop cut off is finished first.
  Reorganizer(*lib).Recover();
  // The port comes from the listener itself, and sameSite compares each Origin's port with it.
  auto site = std::make_shared<LibrarySite>(lib, cfg, server.ports()[0], std::move(token),
                                            std::move(runs));
  // The declared websites, some over ssh, read before the first panel asks.
  std::thread([site] { (void)site->sources().Sites(true, site->cfg()); }).detach();
  // Joined when serving ends: a sync in progress runs to its end first.
  std::jthread loop([lib, stop] { lib->SyncLoop(stop); });
  base::HttpHandlers h;
  h.route = [site](const Request& head) { return site->route(head); };
  h.handle = [site](const Request& r) { return site->ServeHTTP(r); };
  serveUntil(stop, server, std::move(h), std::chrono::seconds(2));
  // Called before the return, because leaving the function destroys `loop`, which waits for the
  // sync loop to finish.
  if (closed) closed();
  return {};
}

LibraryServing startLibrary(const core::Config& cfg, std::shared_ptr<apphost::RunStore> runs,
                            std::stop_token stop) {
  std::promise<void> closed, ended;
  // The futures are taken here since both promises are moved into the thread below.
  LibraryServing serving{closed.get_future().share(), ended.get_future().share()};
  auto listened = ListenLibrary(cfg);
  if (!listened) {
    base::Logf("WARNING: Library port %d is in use — the Library is off (pick another library_port)",
               cfg.LibraryPort);
    // Both are fulfilled at once, or a caller waiting on either would block or get a broken
    // promise.
    closed.set_value();
    ended.set_value();
    return serving;
  }
  std::shared_ptr<base::HttpServer> server = std::move(*listened);
  int port = server->ports()[0];
  base::Logf("Library: http://127.0.0.1:%d/library/  (this computer's browser and agents only)", port);
  if (cfg.DeskPort > 0 && cfg.LibraryPanel) {
    EnsureLibraryApp(port);
  } else {
    RemoveLibraryApp();
  }
  // The lambda owns copies of what it needs, as the caller's `cfg` reference may be gone by then.
  // It is mutable so that it can move `runs` on, fulfil the promises and reset `server`.
  std::thread([cfg, runs = std::move(runs), stop, server = std::move(server), closed = std::move(closed),
               ended = std::move(ended)]() mutable {
    auto lib = Library::NewLibrary();
    bool told = false;
    auto close = [&] {
      // Records that the promise is spent: a second set_value would throw.
      told = true;
      closed.set_value();
    };
    if (auto st = ServeLibrary(stop, *server, lib, std::move(runs), cfg, close); !st) {
      base::Logf("library server: %s", st.error().message());
    }
    // A serving that failed before it began still holds the listener.
    server.reset();
    if (!told) closed.set_value();
    // Comes last: ServeLibrary has returned by now, so its sync loop has been joined.
    ended.set_value();
  }).detach();
  return serving;
}

}  // namespace tessary::library
