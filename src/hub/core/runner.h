// The running service: it holds the settings, the hub identity, the token
// and the certificate fingerprint, and while it runs it owns the hub server,
// the relay session, the desk, the library server and one stop source that
// ends them all. One lock guards every field; Starts take turns, and Stop is
// called from one place at a time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "hub/core/builds.h"
#include "hub/core/config.h"
#include "hub/core/hub.h"
#include "hub/core/identity.h"

namespace tessary::core {

class Runner;

// What the Runner starts of later subsystems; the wiring fills those that have
// landed, and an empty one is a logged no-op.
struct RunnerHooks {
  struct Started {
    std::function<bool()> online;  // the relay: connected
    std::string deskURL;           // the desk: its address, when it serves
    // The desk: whether a build or background run of the app is on.
    std::function<bool(const std::string& app)> busy;
    // The desk: waits, once `stop` has fired, until its server has closed
    // and its app processes are stopped, so none outlives the hub.
    std::function<void()> stopped;
  };
  std::function<Started(const Config&, const Identity&, const std::string& token,
                        const std::string& e2eKey, bool tls, const std::string& certPEM,
                        std::stop_token stop)>
      startRelay;
  std::function<void(const Config&)> startMemorySetup;
  // Stops the memory set-ups under way and waits for them, so that none
  // outlives the service (nor the program, whose statics go at its end).
  std::function<void()> endMemorySetups;
  // Makes the desk, attaches it to the hub and serves it with its loops.
  std::function<Started(Hub& hub, const Config&, std::stop_token stop)> startDesk;
  // Serves the library; its `stopped` waits, once `stop` has fired, until
  // the library's port is free again.
  std::function<Started(const Config&, Hub& hub, std::stop_token stop)> startLibrary;
  std::function<void()> stopRemoteTunnels;
  // Ends the team host loops and hosted backends; after the tunnels, before
  // the builds are cancelled.
  std::function<void()> stopHosting;
  // The chosen agent for Status: id, label, command, whether sign-in is
  // offered; for the start's warning, the model list's minimum version and
  // the installed one (asked of the agent only when called).
  struct Agent {
    std::string id, label, command;
    bool canSignIn = false;
    std::string minVersion;
    std::function<std::string()> version;
    // "yes", "no" or "" (cannot be told), from the sign-in cache.
    std::function<std::string()> signedIn;
    bool fromDesktop = false;
  };
  std::function<Agent(const Config&)> pickAgent;
  // The apps folder of some settings, and its move: SetConfig and
  // UpdateConfig hand a change of folder to changeAppsDir, which saves
  // through saveMovedConfig itself. `change` is UpdateConfig's (empty from
  // SetConfig, whose record is saved whole).
  std::function<std::string(const Config&)> appsDirOf;
  std::function<base::Status(Runner&, const Config& current, const Config& next,
                             const std::function<base::Status(Config&)>& change)>
      changeAppsDir;
  // One marketplace sync of the hub's desk: what it did and its error.
  struct AppsSync {
    base::ordered_json result;  // {"installed", "updated", "retired", "failed"}: app ids
    base::Status status;
  };
  std::function<AppsSync(Hub& hub, std::stop_token stop)> syncApps;
};
RunnerHooks& runnerHooks();

class Runner {
 public:
  Runner() = default;
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  [[nodiscard]] base::Status Prepare();
  Config config() const;
  [[nodiscard]] base::Status SetConfig(const Config& c);
  // A change of part of the settings: applied to the stored ones and saved
  // as SetConfig does under UpdateConfig's lock, so a change made at the same
  // moment (another tab, the agent switch) is kept; a move of the apps folder
  // runs after the lock is let go. Takes that lock.
  [[nodiscard]] base::Status UpdateConfig(const std::function<base::Status(Config&)>& change);
  [[nodiscard]] base::Status Rotate();
  std::string PairingURL() const;
  // Takes the start lock: a Start under way is waited for, and this one
  // then finds the service running and changes nothing.
  [[nodiscard]] base::Status Start();
  // Also from a handler of a server it stops (a restart asked over the
  // desk): the stop fires on the caller's thread, so that server spares the
  // request, and its answer is the restart's result.
  void Stop();
  base::ordered_json Status() const;
  // The result lists what the sync did, also when it failed part-way.
  RunnerHooks::AppsSync SyncApps(std::stop_token stop);
  // The hub of the run, for tests and the desk's shell operations.
  std::shared_ptr<Hub> hub() const;
  int hubPort() const;

  // Saves and prepares again, leaving the apps where they are: callers go
  // through SetConfig; the apps folder's move calls this once it has moved.
  [[nodiscard]] base::Status saveConfig(const Config& c);
  // The save of a move, once the apps are in `next`'s folder. With the
  // change that asked for it, that change is made again on the settings as
  // they are by now, under UpdateConfig's lock, with the moved folder: the
  // copy takes a while, and a change saved meanwhile stays.
  [[nodiscard]] base::Status saveMovedConfig(const Config& next,
                                             const std::function<base::Status(Config&)>& change);
  // What the apps folder's move checks before it stops the service, read
  // under the lock in one go.
  struct RunState {
    bool running = false;
    std::shared_ptr<Hub> hub;
    std::function<bool(const std::string& app)> appBusy;  // empty without a desk
  };
  RunState runState() const;

 private:
  [[nodiscard]] base::Status prepareLocked();
  // The identity and token as identity.json holds them now, for a start.
  [[nodiscard]] base::Status reloadIdentity();
  void setErr(const std::string& text);
  // The fingerprint the pairing link and the status carry. With mu_ held.
  const std::string& linkFingerprint() const;
  // The present settings when `next` names another apps folder.
  std::optional<Config> appsMoveFrom(const Config& next) const;
  // The move of the apps folder to `next`'s, one at a time.
  [[nodiscard]] base::Status moveApps(const Config& next, const std::function<base::Status(Config&)>& change);

  mutable std::mutex mu_;
  // Held by a rotation from its new key to its restart: a second one at
  // the same time is refused, since waiting could hold up the stop of the
  // desk server whose request the first one answers.
  std::mutex rotating_;
  // Held by each Prepare from its reads to their use, and by Rotate from the
  // new key's write through its Prepare: a Prepare that read the key before
  // the new one was written never stores it after the new one's.
  std::mutex preparing_;
  // Held by each Start throughout: a second one meanwhile waits for it and
  // then finds the service running, instead of failing on its port. Start
  // waits for no request, so a request's Start may wait for it.
  std::mutex starting_;
  // starting_, held; the test's hook hears a wait for it.
  std::unique_lock<std::mutex> holdStart();
  // Held by a move of the apps folder throughout. A second move meanwhile
  // is refused: it would copy from the folder the first one empties, and
  // waiting could hold up the stop of the desk server whose request it is.
  std::mutex moving_;
  // The thread of the move under way (none when none is). The move stops the
  // service for its copy and starts it again itself; a Start from any other
  // thread meanwhile would serve the apps from the folder the move empties.
  std::atomic<std::thread::id> mover_{};
  Config cfg_;
  Identity ident_;
  std::string token_;
  std::string fp_;  // of the last Prepare or Start
  // Of the certificate the running hub serves ("" for plain HTTP): the link
  // carries it while the hub runs, also once a Prepare has made a new pair,
  // which is served from the next start.
  std::string servedFp_;
  bool prepared_ = false;
  std::shared_ptr<Hub> hub_;
  std::unique_ptr<base::HttpServer> server_;
  RunnerHooks::Started relay_;
  RunnerHooks::Started desk_;
  RunnerHooks::Started library_;
  std::unique_ptr<std::stop_source> cancel_;
  std::shared_ptr<Signal> done_;
  std::thread serveThread_;
  bool running_ = false;
  std::string lastErr_;
};

namespace detail {
// For tests: called by a Start or a Rotate that is about to wait for a Start.
void setStartWaitHook(std::function<void()> hook);
}  // namespace detail

// The running Runner, or none.
Runner* activeRunner();

// The settings as they are now: the running runner's, which a save changes
// at once, or else `started`, those a server was started with. For the
// settings that act without a restart (switches, the agent); ports, paths
// and the relay stay those of the start.
Config currentConfig(const Config& started);

}  // namespace tessary::core
