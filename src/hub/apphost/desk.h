// The local app host and its loopback desk server: it serves the desk page,
// the desk's own routes, and every app on its own origin. Every request
// first passes three checks: the peer is on this computer (and is this
// user), the Host names a loopback address, and a state-changing request
// comes from the same site. Made once per run; its fields are fixed after
// SetBuilder, and each lock guards what its comment says.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/net/http_server.h"
#include "hub/apphost/app.h"
#include "hub/apphost/py_pool.h"
#include "hub/apphost/serving.h"
#include "hub/core/build_settings.h"
#include "hub/core/builds.h"
#include "hub/core/config.h"
#include "hub/core/hub.h"
#include "hub/core/runner.h"

namespace tessary::apphost {

// How long a desk I/O thread polls after its last answer before it sleeps:
// not at all. A page or a missing file is answered again from what it was
// made of, so waking for the next request costs less than the CPU a poll
// burns while the client reads (1.4x nginx's per page at one connection).
inline constexpr std::chrono::microseconds kDeskSpin{0};

using core::kMakerOrigin;
using core::kMakerOriginWWW;

class RunStore;

class Desk : public core::DeskLink, public std::enable_shared_from_this<Desk> {
 public:
  // Makes the desk and starts its parts; never fails (problems are logged).
  static std::shared_ptr<Desk> NewDesk(const core::Config& cfg);
  void SetBuilder(std::shared_ptr<core::Builder> builder);

  std::string URL() const;
  base::Response ServeHTTP(const base::Request& r);
  base::RouteInfo route(const base::Request& head) const;

  // The three checks, in the order ServeHTTP applies them.
  static bool loopback(const base::Request& r);
  static bool loopbackHost(const base::Request& r);
  bool sameOrigin(const base::Request& r) const;
  // The answer of the first of the three that fails; none when all pass.
  std::optional<base::Response> refusal(const base::Request& r) const;
  static void cors(base::Response& w, const base::Request& r);

  const core::Config& cfg() const { return cfg_; }
  const std::string& root() const { return root_; }
  const std::string& mine() const { return mine_; }
  const std::string& builtin() const { return builtin_; }
  const std::string& drive() const { return drive_; }
  const std::string& extDir() const { return extDir_; }
  // The app roots' places, for app() and apps().
  const AppDirs& dirs() const { return dirs_; }
  std::shared_ptr<core::Builder> builder() const { return builder_; }
  // The background runs, made with the build runner; none before.
  std::shared_ptr<RunStore> runs() const { return runs_; }
  // The apps' Python processes, one per app; "pyrt" in the data folder.
  PyPool& py() const { return *py_; }

  std::mutex kvMu;       // every app's key-value file, "appdata", the look file
  std::mutex installMu;  // one marketplace install at a time
  std::mutex installingMu;  // guards installing and installFailed
  // App id -> how many installs of it were asked for and have not ended
  // (waiting for installMu or under way); a reloaded Gallery asks here.
  std::map<std::string, int> installing;
  // App id -> why its last Gallery install failed, until another install
  // of it starts: a page that was away when it ended still says it.
  std::map<std::string, std::string> installFailed;
  std::mutex appsMu;     // app renames, moves, settings changes
  std::mutex aliasMu;    // the app-link aliases file
  std::mutex watchMu;    // guards watched
  std::map<std::string, int64_t> watched;

 private:
  explicit Desk(core::Config cfg) : cfg_(std::move(cfg)) {}
  base::Response desk(const base::Request& r);
  base::Response appRedirect(const base::Request& r, const std::string& rest);
  base::Response bridge(const base::Request& r);

  core::Config cfg_;
  std::string root_, mine_, builtin_, drive_, extDir_;
  AppDirs dirs_;
  std::shared_ptr<core::Builder> builder_;
  std::unique_ptr<PyPool> py_;
  std::shared_ptr<RunStore> runs_;
};

// The desk port on 127.0.0.1 and, on the port it got, ::1 (IPv4 alone when
// IPv6 loopback is not there).
[[nodiscard]] base::Result<std::unique_ptr<base::HttpServer>> ListenDesk(const core::Config& cfg);
// Serves until the stop token fires, then shuts down with 2 s of grace.
[[nodiscard]] base::Status ServeDesk(std::stop_token stop, base::HttpServer& server,
                                     std::shared_ptr<Desk> desk);

// The Runner's desk step: makes the desk, hands it to the hub, and serves it
// when its port is free (a busy port logs a warning and serves nothing).
core::RunnerHooks::Started startDesk(core::Hub& hub, const core::Config& cfg, std::stop_token stop);

// Hooks for the parts of the desk that later subsystems own: an empty one
// answers that the part is not there yet.
struct DeskRoutes {
  using Handler = std::function<base::Response(Desk& desk, const base::Request& r,
                                               const std::string& rest)>;
  Handler deskAI, serveAppHost, pluginList, planPage, plansAPI, computerAPI, allowPage,
      allowAnswer, teamsAPI, pyodide, install, extensionLink, saveLegacy, appsAPI, bridgeCall;
  // Runs once as the desk starts, before it answers anything (work a
  // killed run left half done is finished here).
  std::function<void(Desk& desk)> beforeServing;
};
DeskRoutes& deskRoutes();

}  // namespace tessary::apphost
