/*
 * Runs the hub as one service: loads settings, identity and certificate, starts the server with
 * the relay, desk and library beside it, and takes them down again. Prepare fills the fields that
 * Start copies, so it comes first; a settings change goes through saveConfig, or through moveApps
 * when the apps folder changes. The fields are shared between threads under mu_, which is held
 * briefly, while preparing_, starting_, moving_ and rotating_ each keep one kind of long operation
 * from overlapping itself. Where they nest, starting_ is taken before preparing_ and preparing_
 * before mu_. Optional parts are reached through hooks that may be unset.
 */
#include "hub/core/runner.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/sys/process.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/core/dirs.h"
#include "hub/core/pairing_labels.h"
#include "hub/core/update.h"
#include "hub/core/version.h"

namespace tessary::core {
namespace {

// The runner whose service is up: Start stores it once the running state is published, Stop takes
// it back before ending the builds.
std::atomic<Runner*> gActive{nullptr};

// Until the agents' subsystem is wired in: Claude Code, from the setting or
// the search path.
RunnerHooks::Agent defaultAgent(const Config& cfg) {
  return {"claude", "Claude Code", cfg.Claude.empty() ? "claude" : expand(cfg.Claude), false, "",
          nullptr, nullptr, false};
}

RunnerHooks::Agent pickAgent(const Config& cfg) {
  auto& hooks = runnerHooks();
  return hooks.pickAgent ? hooks.pickAgent(cfg) : defaultAgent(cfg);
}

// The command's path on the search path, or empty.
std::string onSearchPath(const std::string& command) {
  auto p = base::lookPath(command, base::envOr("PATH"));
  return p ? *p : "";
}


// Called by holdStart when another start holds the lock, just before it blocks.
std::function<void()>& startWaitHook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

// One instance for the whole process, handed out by reference and without a lock of its own.
// Callers test a hook before calling it, since an unset one means that part is absent.
RunnerHooks& runnerHooks() {
  static RunnerHooks hooks;
  return hooks;
}

Runner* activeRunner() { return gActive.load(); }

// The active runner's settings may have been saved again since the start, so they win over the
// ones the caller began with.
Config currentConfig(const Config& started) {
  if (auto* runner = activeRunner()) return runner->config();
  return started;
}

Runner::~Runner() { Stop(); }

base::Status Runner::Prepare() {
  std::lock_guard preparing(preparing_);
  return prepareLocked();
}

// The caller holds preparing_. Everything is read before mu_ is taken, so readers are not held up
// by the disk and a failed load leaves the earlier values whole. A certificate failure is not an
// error: fp stays empty, which Start takes as plain HTTP.
base::Status Runner::prepareLocked() {
  Config cfg = TRY(Load());
  Identity ident = TRY(LoadIdentity(false));
  std::string token = TRY(AuthToken(ident));
  std::string fp;
  if (cfg.TLS) {
    auto cert = EnsureCert();
    if (cert) {
      fp = cert->fingerprint;
    } else {
      base::Logf("WARNING: no certificate (%s) — serving plain HTTP on the LAN", cert.error().message());
    }
  }
  std::lock_guard lock(mu_);
  cfg_ = std::move(cfg);
  ident_ = std::move(ident);
  token_ = std::move(token);
  fp_ = std::move(fp);
  prepared_ = true;
  return {};
}

Config Runner::config() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

// The settings in force when `next` names another apps folder, so the caller knows where the apps
// are moved from; nothing when the folder is the same or the hooks for moving are unset.
std::optional<Config> Runner::appsMoveFrom(const Config& next) const {
  auto& hooks = runnerHooks();
  if (!hooks.appsDirOf || !hooks.changeAppsDir) return std::nullopt;
  Config current = config();
  if (hooks.appsDirOf(current) == hooks.appsDirOf(next)) return std::nullopt;
  return current;
}

base::Status Runner::SetConfig(const Config& c) {
  if (appsMoveFrom(c)) return moveApps(c, nullptr);
  return saveConfig(c);
}

base::Status Runner::moveApps(const Config& next, const std::function<base::Status(Config&)>& change) {
  std::unique_lock moving(moving_, std::try_to_lock);
  if (!moving.owns_lock()) {
    return base::fail("the apps folder is being moved already: try again when it finishes");
  }
  // Start refuses other threads while this is set, but lets this one through, so the move can
  // start the service again itself.
  mover_ = std::this_thread::get_id();
  // Clears the mover on every way out. It is declared after `moving` and so destroyed before it:
  // the id is gone before the next move can take the lock and write its own.
  struct Moved {
    std::atomic<std::thread::id>& mover;
    ~Moved() { mover = std::thread::id(); }
  } moved{mover_};
  // Read again in the move's turn: one that ended just before moved the
  // apps away from the folder this move was asked from.
  auto from = appsMoveFrom(next);
  // The folder is already the wanted one, so there is nothing to move and the settings are just
  // saved.
  if (!from) return saveMovedConfig(next, change);
  return runnerHooks().changeAppsDir(*this, *from, next, change);
}

base::Status Runner::UpdateConfig(const std::function<base::Status(Config&)>& change) {
  // A move of the apps folder stops the service, which waits for the other
  // requests: it runs after the lock is let go, so none of them waits on it.
  std::optional<Config> move;
  // For a move this reports success without saving anything; the settings are written later, by
  // moveApps.
  auto save = [this, &move](const Config& c) -> base::Status {
    if (appsMoveFrom(c)) {
      move = c;
      return {};
    }
    return saveConfig(c);
  };
  TRY(core::UpdateConfig(change, save, [this] { return config(); }));
  if (move) return moveApps(*move, change);
  return {};
}

// With a `change`, it is applied again to the settings as they stand now instead of storing `next`
// whole. If the port was saved by another request during the move, that port is kept, and only the
// folder is taken from `next`.
base::Status Runner::saveMovedConfig(const Config& next, const std::function<base::Status(Config&)>& change) {
  if (!change) return saveConfig(next);
  return core::UpdateConfig(
      [&](Config& c) -> base::Status {
        TRY(change(c));
        c.AppsDir = next.AppsDir;
        return {};
      },
      [this](const Config& c) { return saveConfig(c); }, [this] { return config(); });
}

base::Status Runner::saveConfig(const Config& c) {
  // Save comes before Prepare, which reads the settings back from where they were stored; the
  // other way round the runner would keep the old ones.
  TRY(Save(c));
  TRY(Prepare());
  bool running;
  {
    // Held for this read alone: config() and hub() below take the same lock, which is not
    // recursive.
    std::lock_guard lock(mu_);
    running = running_;
  }
  if (!running) return {};
  Config now = config();
  // The builds take the agent as saved at once; the servers keep their ports.
  if (auto h = hub(); h && h->builder) h->builder->useAgentSettings(now);
  if (runnerHooks().startMemorySetup) runnerHooks().startMemorySetup(now);
  return {};
}

base::Status Runner::Rotate() {
  // Two at once would leave the service on one key and the link on the other.
  std::unique_lock rotating(rotating_, std::try_to_lock);
  if (!rotating.owns_lock()) return base::fail("a new pairing key is being made already");
  {
    // Held over both steps, so no other prepare comes between making the key and loading it. It
    // must be let go before holdStart: a Start under way holds starting_ and waits for preparing_
    // in reloadIdentity, so keeping both here would deadlock.
    std::lock_guard preparing(preparing_);
    TRY(LoadIdentity(true));
    TRY(prepareLocked());
  }
  bool running;
  {
    // A Start under way took the old token before the prepare above: it is
    // waited for, and so found running and started again on the new key.
    auto starting = holdStart();
    std::lock_guard lock(mu_);
    running = running_;
  }
  // Start takes starting_ again, hence the block above has ended by now. A stopped service needs
  // no more: its next Start uses the new key.
  if (running) {
    Stop();
    return Start();
  }
  return {};
}

std::string Runner::PairingURL() const {
  std::lock_guard lock(mu_);
  return core::PairingURL(ident_, linkFingerprint(), cfg_);
}

// The caller holds mu_, also while it uses the reference. While running, the link follows what is
// served and not what was last prepared: with TLS switched on during a plain HTTP run, fp_ is
// filled but servedFp_ is still empty, so the link stays on http until a restart.
const std::string& Runner::linkFingerprint() const { return running_ ? servedFp_ : fp_; }

void Runner::setErr(const std::string& text) {
  std::lock_guard lock(mu_);
  lastErr_ = text;
}

// Does nothing before the first Prepare or while running, as the identity in use must stay the one
// being served. The disk is read without mu_, but with preparing_ held, so a Prepare cannot
// interleave.
base::Status Runner::reloadIdentity() {
  std::lock_guard preparing(preparing_);
  {
    std::lock_guard lock(mu_);
    if (!prepared_ || running_) return {};
  }
  Identity ident = TRY(LoadIdentity(false));
  std::string token = TRY(AuthToken(ident));
  std::lock_guard lock(mu_);
  ident_ = std::move(ident);
  token_ = std::move(token);
  return {};
}

namespace detail {
void setStartWaitHook(std::function<void()> hook) { startWaitHook() = std::move(hook); }
}  // namespace detail

// The returned lock keeps starting_ for as long as the caller holds it. Trying first tells a free
// lock from a wait, so the hook runs just for the latter.
std::unique_lock<std::mutex> Runner::holdStart() {
  std::unique_lock starting(starting_, std::try_to_lock);
  if (!starting.owns_lock()) {
    if (auto& hook = startWaitHook()) hook();
    starting.lock();
  }
  return starting;
}

base::Status Runner::Start() {
  // Read once, so both comparisons see the same value. A default id means that no move is under
  // way.
  std::thread::id mover = mover_;
  if (mover != std::thread::id() && mover != std::this_thread::get_id()) {
    return base::fail("the apps folder is being moved: try again when it finishes");
  }
  auto starting = holdStart();
  // Another process may have made a new key since the last Prepare (the
  // command line's "--pair --new" while this service was stopped): the
  // service serves the one the link is made from.
  TRY(reloadIdentity());
  Config cfg;
  Identity ident;
  std::string token, fp;
  {
    // A second Start that waited its turn finds running_ set and succeeds without doing anything.
    // The copies let the slow work below run without mu_, so Status can still answer meanwhile.
    std::lock_guard lock(mu_);
    if (running_) return {};
    cfg = cfg_;
    ident = ident_;
    token = token_;
    fp = fp_;
  }
  auto& hooks = runnerHooks();

  std::optional<base::TlsIdentity> tls;
  std::string certPEM;
  if (cfg.TLS && !fp.empty()) {
    HubCert cert = TRY(EnsureCert());
    tls = base::TlsIdentity{cert.certPEM, cert.keyPEM};
    certPEM = cert.certPEM;
    // Made again since the Prepare (its key file gone): the link follows.
    fp = cert.fingerprint;
  }
  auto hub = std::make_shared<Hub>(token, tls.has_value(), cfg);

  auto listened = Listen(tls, cfg);
  if (!listened) {
    setErr(listened.error().message());
    return base::fail(listened.error());
  }
  std::unique_ptr<base::HttpServer> server = std::move(*listened);

  // Ensure must run before any other call on the repository, and here no request can reach the hub
  // yet, since the serving thread starts further down. On failure the listener is closed again to
  // free the port.
  auto ensured = hub->PluginsRepo.Ensure();
  if (!ensured) {
    server->stop(std::chrono::milliseconds(0));
    setErr(ensured.error().message());
    return base::fail(ensured.error());
  }

  // Nothing about the agent stops the start: a missing or old one is logged, and the hub serves
  // without it.
  auto agent = pickAgent(cfg);
  std::string found = onSearchPath(agent.command);
  if (!found.empty()) {
    base::Logf("agent: %s (%s)", agent.label, agent.command);
    std::string version = agent.version ? agent.version() : "";
    // True when the minimum is the newer of the two: with a minimum of 2.1.0, version 2.0.9 warns
    // and 2.1.0 does not. An unknown version or no minimum skips the check.
    if (!version.empty() && !agent.minVersion.empty() && base::newerVersion(agent.minVersion, version)) {
      base::Logf("WARNING: %s is version %s; the hub needs %s or newer — builds may fail until it is "
           "updated",
           agent.label, version, agent.minVersion);
    }
  } else if (!base::fileExists(agent.command)) {
    base::Logf("WARNING: `%s` not found — builds will fail until %s is installed and signed in",
         agent.command, agent.label);
  }

  std::string scheme = tls ? "https" : "http";
  base::Logf("corvane hub %s on %s://%s:%d  hub_id=%s", kVersion, scheme, LanIP(), cfg.Port,
       ident.HubID);
  base::Logf("builds via %s in %s; relay %s", agent.command, cfg.BuildCwd,
       cfg.Relay.empty() ? std::string("off (LAN only)") : cfg.Relay);

  // One stop source for the server, relay, desk and library: its tokens go to each of them, so
  // Stop ends them with a single request.
  auto cancel = std::make_unique<std::stop_source>();
  auto done = std::make_shared<Signal>();
  std::stop_token stop = cancel->get_token();

  RunnerHooks::Started relay;
  if (!cfg.Relay.empty()) {
    auto key = derive(ident.HubID, ident.Key, kRelayLabel);
    if (key) {
      if (hooks.startRelay) {
        relay = hooks.startRelay(cfg, ident, token, *key, tls.has_value(), certPEM, stop);
      } else {
        base::Logf("relay: the relay session is not part of this build yet");
      }
    }
  }

  // The thread borrows the server by raw pointer, which holds because Stop joins it before
  // destroying the server; the hub and the signal are shared. The signal fires after a failed
  // Serve too, or Stop would wait for ever.
  std::thread serveThread([this, stop, srv = server.get(), hub, done] {
    auto st = Serve(stop, *srv, hub);
    if (!st) {
      base::Logf("server: %s", st.error().message());
      setErr(st.error().message());
    }
    done->fire();
  });

  if (hooks.startMemorySetup) hooks.startMemorySetup(cfg);

  {
    // Published under one lock, so a reader sees either no service or a complete one. fp_ is
    // written back because the certificate may have been made anew above.
    std::lock_guard lock(mu_);
    hub_ = hub;
    server_ = std::move(server);
    relay_ = std::move(relay);
    cancel_ = std::move(cancel);
    done_ = done;
    serveThread_ = std::move(serveThread);
    fp_ = fp;
    servedFp_ = tls ? fp : "";
    running_ = true;
    lastErr_.clear();
  }
  gActive.store(this);

  // The desk's shell calls need the active runner, so it opens only now.
  RunnerHooks::Started desk;
  if (cfg.DeskPort > 0) {
    if (hooks.startDesk) {
      desk = hooks.startDesk(*hub, cfg, stop);
    } else {
      base::Logf("apps: the desk is not part of this build yet");
    }
  }
  RunnerHooks::Started library;
  if (cfg.LibraryPort > 0) {
    if (hooks.startLibrary) {
      library = hooks.startLibrary(cfg, *hub, stop);
    } else {
      base::Logf("Library: the library is not part of this build yet");
    }
  }
  {
    // The desk and library were started without mu_, so that what they call on the runner can take
    // it. Until this point deskURL is empty and SyncApps answers that the apps are not running.
    std::lock_guard lock(mu_);
    desk_ = std::move(desk);
    library_ = std::move(library);
  }
  return {};
}

void Runner::Stop() {
  std::shared_ptr<Hub> hub;
  std::unique_ptr<std::stop_source> cancel;
  std::shared_ptr<Signal> done;
  std::thread serveThread;
  std::unique_ptr<base::HttpServer> server;
  std::function<void()> deskStopped, libraryStopped;
  {
    // Clearing running_ first makes a second Stop return at once. hub_ and server_ stay in place
    // until the end, so hub() and hubPort() still answer during the shutdown.
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    hub = hub_;
    cancel = std::move(cancel_);
    done = done_;
    serveThread = std::move(serveThread_);
    deskStopped = desk_.stopped;
    libraryStopped = library_.stopped;
  }
  if (runnerHooks().stopRemoteTunnels) runnerHooks().stopRemoteTunnels();
  if (runnerHooks().stopHosting) runnerHooks().stopHosting();
  // Clears the pointer only if it is this runner. A failed exchange writes the value it found into
  // `self`, hence the local copy.
  Runner* self = this;
  gActive.compare_exchange_strong(self, nullptr);
  if (hub && hub->builder) {
    std::vector<std::shared_ptr<Build>> stopping = hub->builder->Running();
    if (auto side = hub->builder->Side()) stopping.push_back(side);
    for (auto& b : stopping) b->Cancel();
    // Their clean-up removes files that hold the hub token (the agents' MCP
    // settings): give it a moment before the process goes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // All were cancelled before the first wait, so they wind down side by side under one deadline:
    // if the first takes 3 seconds, the second has at most 2 left. Once the time is up, the rest
    // are not waited for.
    for (auto& b : stopping) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !b->Finished().waitFor(left)) break;
    }
  }
  // Fired on this thread: a server whose handler called this spares that
  // request instead of waiting for it.
  if (cancel) cancel->request_stop();
  // The stop request has to come first, as Serve returns on it; waiting and joining before it
  // would block.
  if (done) done->wait();
  if (serveThread.joinable()) serveThread.join();
  if (deskStopped) deskStopped();
  // A start right after this one (a restart) listens on the same port.
  if (libraryStopped) libraryStopped();
  if (runnerHooks().endMemorySetups) runnerHooks().endMemorySetups();
  {
    std::lock_guard lock(mu_);
    hub_.reset();
    // Moved out so that the server is destroyed below, after mu_ is let go.
    server = std::move(server_);
    relay_ = {};
    desk_ = {};
    library_ = {};
    done_.reset();
  }
  server.reset();
  base::Logf("hub stopped");
}

// Taken under one lock, so the running flag, link and error belong together. The hooks called
// here, such as relay_.online and the agent's signedIn, run with mu_ held and must not call back
// into a method that takes it.
base::ordered_json Runner::Status() const {
  std::lock_guard lock(mu_);
  base::ordered_json s = base::ordered_json::object();
  s["running"] = running_;
  s["hub_id"] = ident_.HubID;
  s["lan_url"] = base::format("%s://%s:%d", linkFingerprint().empty() ? "http" : "https", LanIP(), cfg_.Port);
  s["desk_url"] = desk_.deskURL;
  s["relay_url"] = cfg_.Relay;
  s["relay_online"] = relay_.online ? relay_.online() : false;
  // Looks at the hub while running only, so during a Stop "building" is already false although
  // hub_ is still set.
  std::shared_ptr<Build> active = running_ && hub_ ? hub_->builder->Active() : nullptr;
  s["building"] = active != nullptr;
  s["build_id"] = active ? active->ID() : "";
  s["error"] = lastErr_;
  s["version"] = kVersion;
  s["pairing_url"] = prepared_ ? core::PairingURL(ident_, linkFingerprint(), cfg_) : "";
  auto agent = pickAgent(cfg_);
  std::string found = onSearchPath(agent.command);
  bool ok = !found.empty() || base::fileExists(agent.command);
  // The "claude_" keys describe whichever agent is picked, not one agent alone.
  s["claude_ok"] = ok;
  if (!found.empty()) {
    s["claude_info"] = agent.label + " · " + found;
  } else if (ok) {
    s["claude_info"] = agent.label + " · " + agent.command;
  } else if (agent.id == "claude") {
    s["claude_info"] = agent.label +
                       " not found — install it, the VS Code extension or Claude Desktop (open "
                       "its Code tab once), or choose another agent";
  } else if (agent.id == "codex") {
    s["claude_info"] = agent.label +
                       " not found — install it, the VS Code extension or the ChatGPT desktop "
                       "app, or choose another agent";
  } else {
    s["claude_info"] = agent.label + " not found — install it, or choose another agent";
  }
  s["agent"] = agent.id;
  s["agent_label"] = agent.label;
  // Left out, like "agent_from_desktop", when the agent is not found.
  if (ok) s["agent_signed_in"] = agent.signedIn ? agent.signedIn() : "";
  s["agent_can_sign_in"] = agent.canSignIn;
  if (ok) s["agent_from_desktop"] = agent.fromDesktop;
  s["update"] = updateStatusJSON(UpdateState());
  return s;
}

// A desk address is the sign that the apps are running. The shared pointer keeps the hub alive
// through the sync even if Stop drops its own, and the early answers carry the four lists empty,
// so a caller finds the same keys.
RunnerHooks::AppsSync Runner::SyncApps(std::stop_token stop) {
  std::shared_ptr<Hub> hub;
  {
    std::lock_guard lock(mu_);
    if (!desk_.deskURL.empty()) hub = hub_;
  }
  RunnerHooks::AppsSync none;
  none.result = {{"installed", base::json::array()}, {"updated", base::json::array()}, {"retired", base::json::array()},
                 {"failed", base::json::array()}};
  if (!hub) {
    none.status = base::fail(base::Error("Tessary's apps are not running — start Tessary (and set a port for "
                             "apps in Settings)"));
    return none;
  }
  auto& sync = runnerHooks().syncApps;
  if (!sync) {
    none.status = base::fail(base::Error("the marketplace is not part of this build yet"));
    return none;
  }
  // The sync downloads and unpacks: it runs without the lock.
  return sync(*hub, stop);
}

// One lock for all three, so the flag, hub and desk state come from the same moment.
Runner::RunState Runner::runState() const {
  std::lock_guard lock(mu_);
  return {running_, hub_, desk_.busy};
}

std::shared_ptr<Hub> Runner::hub() const {
  std::lock_guard lock(mu_);
  return hub_;
}

// Asks the server itself, since cfg_.Port may have been changed after it began listening. 0 when
// there is no server or it has no port.
int Runner::hubPort() const {
  std::lock_guard lock(mu_);
  if (!server_) return 0;
  auto ports = server_->ports();
  return ports.empty() ? 0 : ports[0];
}

}  // namespace tessary::core
