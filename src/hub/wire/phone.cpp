// The phone bridge: the relay tunnel the runner starts, and the outbox on
// the hub port.
#include <memory>
#include <thread>

#include "hub/core/hub.h"
#include "hub/core/runner.h"
#include "hub/phone/outbox.h"
#include "hub/phone/relay.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {
namespace {

// The relay and its loop. The runner lets go of it after its stop has
// fired, and the loop is joined then; at a process exit without a stop it
// is left to end with the process.
struct RunningRelay {
  std::shared_ptr<phone::Relay> relay;
  std::stop_token stop;
  std::thread loop;
  ~RunningRelay() {
    if (!loop.joinable()) return;
    if (stop.stop_requested()) loop.join();
    else loop.detach();
  }
};

}  // namespace

void wirePhone(HookSets&) {
  core::runnerHooks().startRelay = [](const core::Config& cfg, const core::Identity& ident,
                                      const std::string& token, const std::string& e2eKey, bool tls,
                                      const std::string& certPEM, std::stop_token stop) {
    phone::RelaySettings s;
    s.url = cfg.Relay;
    s.hubID = ident.HubID;
    s.token = token;
    s.key = e2eKey;
    s.localPort = cfg.Port;
    s.localTLS = tls;
    s.certPEM = certPEM;
    auto running = std::make_shared<RunningRelay>();
    running->relay = std::make_shared<phone::Relay>(std::move(s));
    running->stop = stop;
    running->loop = std::thread([relay = running->relay, stop] { relay->Run(stop); });
    core::RunnerHooks::Started started;
    started.online = [running] { return running->relay->Online(); };
    return started;
  };
  core::hubRoutes().outboxRoute = phone::outboxRoute;
}

}  // namespace tessary::wire
