// The phone bridge: the relay tunnel the runner starts, the outbox and the
// phone's answers on the hub port, and the desk's and apps' asks.
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "hub/builder/ops.h"
#include "hub/core/dirs.h"
#include "hub/core/hub.h"
#include "hub/core/runner.h"
#include "hub/phone/app_link.h"
#include "hub/phone/inbox.h"
#include "hub/phone/inbox_api.h"
#include "hub/phone/input.h"
#include "hub/phone/outbox.h"
#include "hub/phone/peeks.h"
#include "hub/phone/photos.h"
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

// The full item of a waiting request, from its table's outbox list.
std::optional<base::ordered_json> pendingItem(const std::vector<base::ordered_json>& list, const std::string& id) {
  for (const auto& item : list) {
    if (item.value("id", "") == id) return item;
  }
  return std::nullopt;
}

}  // namespace

void wirePhone(HookSets& sets) {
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
    s.seenFile = core::HomeDir() + "/relay-seen.bin";
    auto running = std::make_shared<RunningRelay>();
    running->relay = std::make_shared<phone::Relay>(std::move(s));
    running->stop = stop;
    running->loop = std::thread([relay = running->relay, stop] { relay->Run(stop); });
    core::RunnerHooks::Started started;
    started.online = [running] { return running->relay->Online(); };
    return started;
  };
  core::hubRoutes().outboxRoute = phone::outboxRoute;
  core::hubRoutes().photoAnswer = [](core::Hub&, const base::Request& r, const std::string&) {
    return phone::photoAnswer(r);
  };
  core::hubRoutes().inputRoute = [](core::Hub&, const base::Request& r, const std::string&) {
    return phone::inputRoute(r);
  };
  core::hubRoutes().peekAnswer = [](core::Hub&, const base::Request& r, const std::string&) {
    return phone::peekAnswer(r);
  };
  phone::setOutboxSources({
      .camPending = phone::camPending,
      .inPending = phone::inPending,
      .peekPending = phone::peekPending,
      .camItem = [](const std::string& id) { return pendingItem(phone::camPending(), id); },
      .inItem = [](const std::string& id) { return pendingItem(phone::inPending(), id); },
      .peekItem = phone::peekItem,
  });
  sets.bridge.phonePhoto = [](const base::Request& r, const std::string& appID, const std::string& appName,
                              const base::json& body) { return phone::phonePhotoOp(r.gone, appID, appName, body); };
  sets.bridge.fromPhone = [](const base::Request& r, const apphost::App& app, const base::json& body) {
    return phone::fromPhoneOp(r.gone, &app, body);
  };
  // Replies use the saved settings: the desk runs with a copy of them.
  sets.bridge.sendReply = [](const apphost::App& app, const base::json& data, const std::string& sender) {
    auto cfg = core::Load();
    return phone::sendReply(cfg ? *cfg : core::Defaults(), app, data, sender);
  };
  sets.bridge.fetchReplies = phone::fetchReplies;
  builder::registerOp("send", phone::sendOp);
  builder::registerOp("inbox", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return phone::inboxAPI(d, r);
  });
  builder::registerOp("to_phone", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return phone::toPhoneAPI(d, r);
  });
  // The app inboxes are fetched in the background while the desk runs.
  auto& hooks = core::runnerHooks();
  hooks.startDesk = [serve = hooks.startDesk](core::Hub& hub, const core::Config& cfg, std::stop_token stop) {
    auto started = serve(hub, cfg, stop);
    auto d = std::dynamic_pointer_cast<apphost::Desk>(hub.Desk);
    if (d && !started.deskURL.empty()) std::thread([d, stop] { phone::InboxLoop(d, stop); }).detach();
    return started;
  };
  builder::registerOp("phone_photo", [](apphost::Desk&, const base::Request& r, const base::json&) {
    return phone::phonePhotoAPI(r);
  });
  builder::registerOp("phone_input", [](apphost::Desk&, const base::Request& r, const base::json&) {
    return phone::phoneInputAPI(r);
  });
  builder::registerOp("phone_apps", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return phone::phoneAppsAPI(d, r);
  });
}

}  // namespace tessary::wire
