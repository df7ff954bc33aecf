/*
 * Runs the desk's local web server, from preparing folders and opening the port to choosing who
 * answers each request. startDesk makes the Desk, gives it its builder, lets the start hook run,
 * and only then listens and serves on a detached thread. For each request the server first asks
 * route() for limits, threading and a possible refusal, and ServeHTTP then applies the same checks
 * again before it dispatches. Requests on an app's own host go to one hook, the others through the
 * path tests in desk(). Most of those end in the shared DeskRoutes table, where an empty hook
 * yields a 501 answer.
 */
#include "hub/apphost/desk.h"

#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <regex>

#include "base/net/http_large.h"
#include "base/sys/embedded.h"
#include "base/sys/files.h"
#include "base/sys/jail.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/apps_dir.h"
#include "hub/apphost/bridge.h"
#include "hub/apphost/python_runtime.h"
#include "hub/apphost/runs.h"
#include "hub/core/builds.h"
#include "hub/core/dirs.h"
#include "hub/core/plugin_id.h"
#include "platform/socket_owner.h"

namespace tessary::apphost {
namespace {

using base::Request;
using base::Response;

Response notBuiltYet(const std::string& what) {
  return base::plainAnswer(501, what + " is not part of this build yet");
}

std::optional<boost::asio::ip::address> ipOf(const std::string& text) {
  // The error_code form keeps text that is not an address from throwing; it simply gives no
  // address.
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return a;
}

bool isLoopbackIP(const boost::asio::ip::address& a) {
  if (a.is_loopback()) return true;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return false;
}

// The embedded Chrome extension, written where it differs.
void installExtension(const std::string& dir) {
  for (auto path : base::embeddedFiles("assets/extension/")) {
    // 17 is the length of "assets/extension/", so "assets/extension/a/b.js" is written to a/b.js
    // under dir.
    std::string target = dir + "/" + std::string(path.substr(17));
    auto bytes = base::embeddedFile(path);
    auto existing = base::readFile(target);
    if (existing && *existing == *bytes) continue;
    auto st = base::makeDirs(std::filesystem::path(target).parent_path().string(), 0755);
    if (st) st = base::writeFileAtomic(target, *bytes, 0644);
    if (!st) {
      base::Logf("WARNING: could not write the Chrome extension to %s: %s", dir,
                 st.error().message());
      // The first failure ends the copying, so files already written stay and the rest are not
      // tried. The desk starts all the same.
      return;
    }
  }
}

}  // namespace

DeskRoutes& deskRoutes() {
  // Made at first use and shared by those who fill the hooks and those who call them. The table
  // has no lock of its own, so the hooks belong in place before startDesk runs.
  static DeskRoutes routes;
  return routes;
}

std::shared_ptr<Desk> Desk::NewDesk(const core::Config& cfg) {
  // The constructor is private, which rules out make_shared here.
  std::shared_ptr<Desk> d(new Desk(cfg));
  const std::string& data = core::DataDir();
  d->root_ = cfg.PluginsRepo + "/plugins";
  d->mine_ = appsDirOf(cfg);
  // Needs mine_, so it must follow the line that sets it.
  d->dirs_ = appDirs(cfg, d->mine_);
  d->builtin_ = data + "/apps";
  d->drive_ = data + "/drive-apps";
  d->extDir_ = data + "/extension";
  d->py_ = std::make_unique<PyPool>(data + "/pyrt");
  (void)base::makeDirs(d->builtin_, 0755);
  if (auto st = base::makeDirs(d->mine_, 0755); !st) {
    base::Logf("WARNING: the folder for your apps is not available (%s): the apps you built won't "
               "show until it is",
               st.error().message());
  }
  (void)base::makeDirs(d->drive_, 0755);
  installExtension(d->extDir_);
  return d;
}

void Desk::SetBuilder(std::shared_ptr<core::Builder> builder) {
  builder_ = std::move(builder);
  // The run store exists only together with a builder; with a null one runs() stays null. Both
  // fields are read without a lock, so this call has to come before serving begins.
  if (builder_) runs_ = newRunStore(core::DataDir() + "/runs", builder_, findLink(cfg_));
}

std::string Desk::URL() const { return base::format("http://127.0.0.1:%d/desk/", cfg_.DeskPort); }

bool Desk::loopback(const Request& r) {
  // A remote address that cannot be parsed is refused like a distant one.
  auto ip = ipOf(r.remoteAddress);
  if (!ip || !isLoopbackIP(*ip)) return false;
  // Another user of this computer is refused as well: the socket's owner
  // must be us. When the kernel's table cannot tell, the peer is refused.
  auto lookUp = [&] {
    return platform::loopbackPeerUid(r.localAddress, r.localPort, r.remoteAddress, r.remotePort);
  };
  std::optional<uid_t> uid;
  if (r.connection) {
    // The peer of a connection never changes: ask the kernel once.
    std::call_once(r.connection->peerUidOnce, [&] {
      // call_once does not repeat a lookup that found nothing, so its result stands for every
      // later request on the same connection.
      if (auto u = lookUp()) r.connection->peerUid = *u;
    });
    uid = r.connection->peerUid;
  } else {
    uid = lookUp();
  }
  // The effective user never changes in this program: asked once.
  static const uid_t kMe = ::geteuid();
  return uid && *uid == kMe;
}

bool Desk::loopbackHost(const Request& r) {
  const std::string* header = r.header("host");
  // Without a Host header the text is empty. It then has no colons, so the test below stops before
  // it reads hostport[0].
  std::string_view hostport = header ? std::string_view(*header) : std::string_view();
  std::string_view host;
  auto colonCount = std::count(hostport.begin(), hostport.end(), ':');
  if (colonCount <= 1 || hostport[0] == '[') {
    host = hostAndPort(hostport).first;
  } else {
    // An IPv6 address without brackets, perhaps followed by a port.
    auto last = hostport.rfind(':');
    // The part before the last colon is the host only if it is an address by itself: "::1:7000"
    // gives "::1", while plain "::1" would leave ":" and is therefore kept whole.
    host = last != 0 && ipOf(std::string(hostport.substr(0, last))) ? hostport.substr(0, last) : hostport;
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  constexpr std::string_view kLocal = ".localhost";
  // The length is tested first because the unsigned subtraction in the next line would wrap for a
  // shorter host.
  if (host.size() >= kLocal.size() &&
      base::equalFoldASCII(host.substr(host.size() - kLocal.size()), kLocal)) {
    return true;
  }
  if (base::equalFoldASCII(host, "localhost")) return true;
  std::string name(host);
  if (auto ip = ipOf(name)) return isLoopbackIP(*ip);
  return false;
}

bool Desk::sameOrigin(const Request& r) const {
  // These methods pass unchecked, so a route that changes something has to insist on another one,
  // as desk() does with POST for /api/install.
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return true;
  if (const std::string* site = r.header("sec-fetch-site")) {
    // "none" is what a browser sends when the user started the request, not a page. Passing here
    // is not enough, as the Origin below must fit too.
    if (*site != "same-origin" && *site != "none") return false;
  }
  const std::string* origin = r.header("origin");
  // Programs other than browsers usually send no Origin; they have still had to pass the peer and
  // Host checks.
  if (!origin) return true;
  // This also turns away the origin "null", which browsers send for sandboxed pages.
  if (!origin->starts_with("http://")) return false;
  std::string hostport = origin->substr(7);
  if (auto slash = hostport.find('/'); slash != std::string::npos) hostport.resize(slash);
  auto [originHost, originPort] = hostAndPort(hostport);
  std::string h = base::toLowerASCII(originHost);
  std::string requestHost = r.headerOr("host");
  // Between app hosts the match must be exact, port included: a page on a.localhost cannot post to
  // b.localhost, nor to the desk on 127.0.0.1.
  if (appHostID(r) || h.ends_with(".localhost")) return hostport == requestHost;
  if (h != "127.0.0.1" && h != "localhost" && h != "::1") return false;
  return originPort == std::to_string(cfg_.DeskPort) || hostport == requestHost;
}

void Desk::cors(Response& w, const Request& r) {
  std::string origin = r.headerOr("origin");
  if (origin != kMakerOrigin && origin != kMakerOriginWWW) return;
  // The origin is echoed because this header can name only one, and two are accepted.
  w.setHeader("access-control-allow-origin", origin);
  w.setHeader("access-control-allow-private-network", "true");
  w.setHeader("vary", "origin");
}

base::RouteInfo Desk::route(const Request& head) const {
  base::RouteInfo info;
  // Sizes other than the bridge's are held to 64 MiB, 67,108,864 bytes.
  info.maxBody = head.path.starts_with("/bridge/") ? kBridgeBodyLimit : 64 << 20;
  // Files (an app's own, the program's embedded ones) are read from this
  // computer's disk and never wait on anything else: they are answered on
  // the I/O thread, which saves two thread hand-overs per request.
  // Team apps' origins are served by their own code, which may wait: the
  // pool's.
  const std::string& p = head.path;
  auto host = appHostID(head);
  // An app's Python call starts there too: a quick function's answer then
  // comes back without a hand-over; one that takes longer moves to the pool.
  bool teamHost = host && isTeamAppID(*host);
  // Only reads count as files, so POST /desk/ai, which waits for the AI, goes to the pool although
  // its path starts with /desk/.
  bool files = (head.method == "GET" || head.method == "HEAD") &&
               (p.starts_with("/app/") || p.starts_with("/kit/") || p.starts_with("/desk/") ||
                p == "/ostrel-shim.js");
  bool python = host && head.method == "POST" && p.starts_with("/bridge/") && p.ends_with("/py");
  info.inlineHandler = (files || python) && !teamHost;
  // Refused before the body is read: a foreign page's upload costs nothing.
  info.refusal = refusal(head);
  return info;
}

std::optional<Response> Desk::refusal(const Request& r) const {
  if (!loopback(r)) return base::plainAnswer(403, "local apps are for the browser on this computer");
  if (!loopbackHost(r)) return base::plainAnswer(403, "refused: not a loopback address");
  if (!sameOrigin(r)) return base::plainAnswer(403, "refused: this request came from another site");
  return std::nullopt;
}

Response Desk::ServeHTTP(const Request& r) {
  // route() has made these checks on the head already; repeating them here means a direct call is
  // held to them as well.
  if (auto refused = refusal(r)) return std::move(*refused);
  // The host decides before the path does: on an app's origin even /desk/ or /api/ paths go to the
  // app hook and never reach desk().
  if (auto id = appHostID(r)) {
    auto& h = deskRoutes().serveAppHost;
    return h ? h(*this, r, *id) : notBuiltYet("serving apps");
  }
  return desk(r);
}

Response Desk::desk(const Request& r) {
  const std::string& p = r.path;
  const std::string& m = r.method;
  auto& routes = deskRoutes();
  auto call = [&](const DeskRoutes::Handler& h, const std::string& rest, const char* what) {
    return h ? h(*this, r, rest) : notBuiltYet(what);
  };
  if (p == "/" || p == "/desk") return base::redirectAnswer("/desk/");
  // Must stand before the /desk/ prefix test, which would look for an embedded file named "ai".
  if (m == "POST" && p == "/desk/ai") return call(routes.deskAI, "", "the desk's AI");
  if (p.starts_with("/desk/")) return serveEmbedded("assets/desk/" + p.substr(6), &r);
  if (p == "/ostrel-shim.js") return serveEmbedded("assets/ostrel-shim.js", &r);
  if (p == "/api/plugins") {
    // A browser's preflight is answered here without calling the hook; it needs the same CORS
    // headers as the real answer.
    if (m == "OPTIONS") {
      Response w;
      w.status = 204;
      cors(w, r);
      return w;
    }
    Response w = call(routes.pluginList, "", "the app list");
    cors(w, r);
    return w;
  }
  if (m == "GET" && p == "/plan") return call(routes.planPage, "", "plans");
  if (p == "/api/plans" || p.starts_with("/api/plans/")) return call(routes.plansAPI, "", "plans");
  if (p == "/api/computer") return call(routes.computerAPI, "", "the computer settings");
  if (m == "GET" && p == "/allow") return call(routes.allowPage, "", "cross-app reads");
  if (m == "POST" && p == "/api/allow") return call(routes.allowAnswer, "", "cross-app reads");
  // The hook gets what follows the prefix: 11 characters are cut here, so "/api/teams/x/y" arrives
  // as "x/y".
  if (p.starts_with("/api/teams/")) return call(routes.teamsAPI, p.substr(11), "teams");
  if (p.starts_with("/pyodide/")) return call(routes.pyodide, p.substr(9), "Pyodide");
  if (m == "POST" && p == "/api/install") return call(routes.install, "", "installing apps");
  if (m == "POST" && p == "/api/extension_link") {
    return call(routes.extensionLink, "", "the extension copy");
  }
  if (m == "POST" && p == "/api/legacy_storage") {
    return call(routes.saveLegacy, "", "the storage hand-over");
  }
  if (m == "POST" && p.starts_with("/api/apps/")) return call(routes.appsAPI, p.substr(10), "the desk API");
  // The video upload answers every method itself, so a GET learns to POST.
  if (p == "/api/apps/tv_video") return call(routes.appsAPI, "tv_video", "the desk API");
  if (p.starts_with("/app/")) return appRedirect(r, p.substr(5));
  if (p.starts_with("/bridge/")) return bridge(r);
  // Also reached by a known path with the wrong method, such as GET /api/install.
  return base::plainAnswer(404, "not found");
}

Response Desk::appRedirect(const Request& r, const std::string& rest) {
  std::string id = rest.substr(0, rest.find('/'));
  // The id becomes part of a host name in the redirect, so it is checked before it is used.
  if (!core::pluginID(id)) return base::plainAnswer(404, "not found");
  // An old link goes straight to the new origin.
  if (auto moved = movedAppAnswer(*this, r, id)) return std::move(*moved);
  return base::redirectAnswer(appOrigin(r, id) + r.target);
}

Response Desk::bridge(const Request& r) {
  if (r.method != "POST") return base::plainAnswer(404, "not found");
  // Reached only on the desk's own host, since ServeHTTP sends app hosts elsewhere.
  if (browserPage(r)) {
    return base::plainAnswer(403, "refused: apps call their bridge from their own origin (http://<id>.localhost)");
  }
  // Compiled once. The id may hold anything but a slash and the operation only letters and
  // underscores, so /bridge/notes/kv_get matches and a third segment does not.
  static const std::regex kBridge("^/bridge/([^/]+)/([A-Za-z_]+)$");
  std::smatch m;
  if (!std::regex_match(r.path, m, kBridge)) return base::plainAnswer(404, "unknown bridge route");
  auto& h = deskRoutes().bridgeCall;
  return h ? h(*this, r, m[1].str() + "/" + m[2].str()) : notBuiltYet("the app bridge");
}

base::Result<std::unique_ptr<base::HttpServer>> ListenDesk(const core::Config& cfg) {
  base::ServerOptions o;
  o.name = "desk";
  o.spin = kDeskSpin;
  int port = cfg.DeskPort;
  if (port == 0) {
    // Any free port (tests): learn which, then take it on both addresses.
    o.binds = {"127.0.0.1:0"};
    auto probe = base::HttpServer::listen(o);
    if (!probe) return probe;
    // The probe lives only in this block, so its server is destroyed before the port is taken
    // again below; held any longer, it would block that second listen.
    port = (*probe)->ports()[0];
  }
  // IPv4 stands first because pop_back below drops the last entry, and because callers read the
  // port from ports()[0].
  o.binds = {base::format("127.0.0.1:%d", port), base::format("[::1]:%d", port)};
  auto both = base::HttpServer::listen(o);
  if (both) return both;
  // Without IPv6 loopback the desk listens on IPv4 alone.
  o.binds.pop_back();
  // A busy IPv4 port fails here a second time, and this error is the one the caller gets.
  return base::HttpServer::listen(o);
}

base::Status ServeDesk(std::stop_token stop, base::HttpServer& server, std::shared_ptr<Desk> desk) {
  // A video for the TVs goes to its file as it arrives: it may be gigabytes.
  base::streamBodies(server, [](const Request& head) {
    return head.method == "POST" && head.path == "/api/apps/tv_video";
  });
  base::HttpHandlers h;
  // Each handler holds its own reference to the desk, which keeps it alive for as long as the
  // server may call them.
  h.route = [desk](const Request& head) { return desk->route(head); };
  h.handle = [desk](const Request& r) { return desk->ServeHTTP(r); };
  serveUntil(stop, server, std::move(h), std::chrono::seconds(2));
  // Comes after serveUntil has returned, so the Python processes outlast the serving that uses
  // them.
  desk->py().closeAll();
  return {};
}

core::RunnerHooks::Started startDesk(core::Hub& hub, const core::Config& cfg, std::stop_token stop) {
  auto desk = Desk::NewDesk(cfg);
  hub.Desk = desk;
  desk->SetBuilder(hub.builder);
  // Runs before the port is opened, so no request can arrive while it works. It runs even if the
  // port then proves to be taken.
  if (auto& before = deskRoutes().beforeServing) before(*desk);
  auto listened = ListenDesk(cfg);
  if (!listened) {
    base::Logf("WARNING: port %d for Tessary's apps is in use — the apps are off (pick another "
               "port for apps in Settings)",
               cfg.DeskPort);
    // The empty result has no URL and no stopped function; the desk itself stays with the hub.
    return {};
  }
  std::shared_ptr<base::HttpServer> server = std::move(*listened);
  // The port comes from the server, not the settings, where it may be 0.
  std::string url = base::format("http://127.0.0.1:%d/desk/", server->ports()[0]);
  base::Logf("apps: %s  (this computer's browser only)", url);
  if (cfg.autoApps()) StartPythonSetupIfMissing(stop);
  // Shared by the thread and the stopped function, so it outlives whichever ends first.
  auto closed = std::make_shared<core::Signal>();
  std::thread([stop, server = std::move(server), desk, closed]() mutable {
    if (auto st = ServeDesk(stop, *server, desk); !st) {
      base::Logf("desk server: %s", st.error().message());
    }
    server.reset();  // its worker pool is done with too
    // Fired after the server is gone, so whoever waits in stopped() knows the port and the workers
    // are released. As the thread is detached, this signal is the only way to learn that it has
    // finished serving.
    closed->fire();
  }).detach();
  core::RunnerHooks::Started started;
  started.deskURL = url;
  started.stopped = [closed] { closed->wait(); };
  return started;
}

}  // namespace tessary::apphost
