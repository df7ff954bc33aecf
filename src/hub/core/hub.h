// The LAN hub server: the phone (directly, or through the relay over
// loopback) and the agents' MCP servers call it. Every route but GET /health
// needs the bearer token. Made once per run of the Runner; read-only after
// that but for the Builder, which guards its own state.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/net/http_server.h"
#include "hub/core/builds.h"
#include "hub/core/config.h"
#include "hub/core/plugins_repo.h"

namespace tessary::core {

// What the hub needs of the local app host; the app host fills it in.
class DeskLink {
 public:
  virtual ~DeskLink() = default;
};

class Hub;

// Handlers that other subsystems put on the hub port. the wiring fills those
// whose subsystem has landed; an empty one answers that it is not there yet.
struct HubRoutes {
  // `rest` is the path after the route's prefix, where the route has one.
  using Handler = std::function<base::Response(Hub& hub, const base::Request& r, const std::string& rest)>;
  Handler inputRoute, outboxRoute, photoAnswer, tvRoute, peekAnswer, deskRemote;
  Handler planStatus, planPropose;
  // {"actions": ...} of the desk's ActionList.
  std::function<base::json(Hub& hub)> actionList;
  // The answer map of RunActionWith.
  std::function<base::json(Hub& hub, const std::string& name, const base::json& body)> runAction;
  // SharedPut: the number of apps taken.
  std::function<base::Result<int>(Hub& hub, const std::string& device, const base::json& apps)> sharedPut;
  // OneShot: {"ok", "text"}, never an error.
  std::function<base::json(const std::string& prompt, const std::string& system,
                     const std::string& model, const base::json& images, const Config& cfg)>
      oneShot;
};
HubRoutes& hubRoutes();

class Hub {
 public:
  Hub(std::string token, bool tls, Config cfg);

  Config Cfg;
  std::string Token;
  bool TLS;
  Repo PluginsRepo;
  std::unique_ptr<AppsRepo> Apps;  // when apps_repo is set
  std::shared_ptr<Builder> builder;
  std::shared_ptr<DeskLink> Desk;
  std::string registry;  // apps.json beside the plugins repository

  base::Response ServeHTTP(const base::Request& r);
  base::RouteInfo route(const base::Request& head) const;
  bool authed(const base::Request& r) const;

  // The error answer {"error":{"message","type":"hub_error"},"type":"error"},
  // logged as "%d %s".
  static base::Response fail(int status, const std::string& text);
  static base::Response writeJSON(int status, const base::json& value);
  static base::Response writeJSON(int status, const base::ordered_json& value);
  static base::Response writeBytes(std::string bytes, const std::string& contentType);
  static base::Response fileErr(const base::Error& e);
  // The build and action of a /hub/build/<id>/<action> path; no build for
  // any other shape.
  std::pair<std::shared_ptr<Build>, std::string> buildRoute(const std::string& path);

 private:
  base::Response get(const base::Request& r);
  base::Response post(const base::Request& r);
  base::Response agentSwitch(const base::Request& r);
  base::Response streamBuild(const base::Request& r, BuildRequest req);
};

// The hub's listen address for the settings ("[" bind "]:" port for IPv6).
std::string hubAddress(const std::string& bind, int port);
// The first port after `port` (up to port + 49) that can be opened on
// `bind`; port + 1 when none can.
int freePort(const std::string& bind, int port);
// Opens the hub's listener (TLS with `cert` when given), with the busy-port
// sentence when the port is taken.
[[nodiscard]] base::Result<std::unique_ptr<base::HttpServer>> Listen(const std::optional<base::TlsIdentity>& cert,
                                                         const Config& cfg);
// Serves `hub` on `server` until the stop token fires, then shuts down with
// up to 2 s of grace.
[[nodiscard]] base::Status Serve(std::stop_token stop, base::HttpServer& server, std::shared_ptr<Hub> hub);

}  // namespace tessary::core
