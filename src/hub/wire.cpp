// Connects the subsystems at start-up: the lower subsystems declare the
// interfaces they need of higher ones, and this file fills them in.
#include <thread>

#include "hub/agents/agentfeed.h"
#include "hub/agents/brain.h"
#include "hub/agents/install.h"
#include "hub/agents/mcp.h"
#include "hub/agents/own_ai.h"
#include "hub/agents/services.h"
#include "hub/apphost/actions.h"
#include "hub/apphost/app_list.h"
#include "hub/apphost/apps_dir.h"
#include "hub/apphost/bridge.h"
#include "hub/apphost/bridge_http.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/install.h"
#include "hub/apphost/market.h"
#include "hub/apphost/pyodide.h"
#include "hub/apphost/reads.h"
#include "hub/apphost/reminders.h"
#include "hub/apphost/runs.h"
#include "hub/apphost/serving.h"
#include "hub/apphost/shared.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/app_tools.h"
#include "hub/builder/attachments.h"
#include "hub/builder/build_ask.h"
#include "hub/builder/builder_tools.h"
#include "hub/builder/build_state.h"
#include "hub/builder/chat.h"
#include "hub/builder/history.h"
#include "hub/builder/log_ring.h"
#include "hub/builder/notify_ops.h"
#include "hub/builder/ops.h"
#include "hub/builder/router.h"
#include "hub/builder/see_app.h"
#include "hub/builder/show_tools.h"
#include "hub/builder/walks.h"
#include "hub/builder/web_tools.h"
#include "hub/core/chrome_host.h"
#include "hub/core/dirs.h"
#include "hub/core/hub.h"
#include "hub/core/log.h"
#include "hub/core/runner.h"
#include "hub/core/shell_api.h"
#include "hub/core/update.h"
#include "hub/docs/assets.h"
#include "hub/docs/fetch_page.h"
#include "hub/docs/documents.h"
#include "hub/docs/office.h"
#include "hub/library/pages.h"
#include "hub/library/panel_routes.h"
#include "hub/library/site.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/talk/agent_id.h"
#include "hub/talk/screen_note.h"
#include "memory/config.h"
#include "memory/tools.h"
#include "memory/wiring.h"
#include "shell/agents_mcp.h"
#include "shell/memory_setup.h"
#include "shell/modes.h"

namespace tessary {

void wireSubsystems() {
  // Builds the hub gives memory get the memory and journal tools of the
  // project they work in; context files are the hub's business there.
  agents::setMemoryLoader([](const std::string& project) -> core::Result<agents::MemoryTools> {
    memory::Config cfg = memory::LoadConfig({}, project);
    cfg.ContextFiles = false;
    agents::MemoryTools t;
    t.tools = core::json::parse(memory::Tools().dump());
    t.call = [cfg](const std::string& name, const core::json& args, const std::string& source) {
      return memory::Call(cfg, name, args, source);
    };
    return t;
  });
  // The build runner, the agent back-ends and one-shot prompts.
  agents::installAgents(shell::SelfExe);
  core::setSelfExe(shell::SelfExe);
  auto& hooks = core::runnerHooks();
  // The memory in the person's other agents: set up at every start and
  // saved settings change; the hub's own sessions get the memory note.
  memory::setSelfExe(shell::SelfExe);
  hooks.startMemorySetup = shell::StartMemorySetup;
  agents::agentServices().sessionMemory = shell::sessionMemory;
  hooks.appsDirOf = apphost::appsDirOf;
  hooks.changeAppsDir = [](core::Runner& runner, const core::Config& current,
                           const core::Config& next) {
    return apphost::changeAppsDir(runner, current, next);
  };
  hooks.startDesk = apphost::startDesk;
  // The desk's loops run while its server does: the reminders' ticks.
  hooks.startDesk = [serve = hooks.startDesk](core::Hub& hub, const core::Config& cfg,
                                              std::stop_token stop) {
    auto started = serve(hub, cfg, stop);
    auto d = std::dynamic_pointer_cast<apphost::Desk>(hub.Desk);
    if (d && !started.deskURL.empty()) apphost::startReminderLoop(d, stop);
    return started;
  };
  // The marketplace: an install that stopped half-way is put right first;
  // the loop asks the saved settings before each sync.
  hooks.startDesk = [serve = hooks.startDesk](core::Hub& hub, const core::Config& cfg,
                                              std::stop_token stop) {
    auto started = serve(hub, cfg, stop);
    auto d = std::dynamic_pointer_cast<apphost::Desk>(hub.Desk);
    if (d && !started.deskURL.empty()) {
      apphost::recoverInstalls(*d);
      std::thread(apphost::MarketLoop, d, stop, [] {
        auto saved = core::Load();
        return !saved || saved->autoApps();
      }, core::waitFor).detach();
    }
    return started;
  };
  // Chrome's side panel: its native host registered at every desk start,
  // by the program itself and not by a separate copy.
  hooks.startDesk = [serve = hooks.startDesk](core::Hub& hub, const core::Config& cfg,
                                              std::stop_token stop) {
    auto started = serve(hub, cfg, stop);
    auto d = std::dynamic_pointer_cast<apphost::Desk>(hub.Desk);
    std::string self = shell::SelfExe();
    if (d && !started.deskURL.empty() && !self.empty() && core::SeparateCopy().empty()) {
      if (auto text = core::RegisterChrome(d->extDir(), self)) core::Logf("Chrome: %s", *text);
      else core::Logf("WARNING: Chrome registration: %s", text.error().message());
    }
    return started;
  };
  hooks.syncApps = [](core::Hub& hub, std::stop_token stop) {
    core::RunnerHooks::AppsSync out;
    auto d = std::dynamic_pointer_cast<apphost::Desk>(hub.Desk);
    if (!d) {
      out.status = core::fail("Tessary's apps are not running — start Tessary (and set a port for apps in Settings)");
      return out;
    }
    auto sync = apphost::SyncMarket(*d, stop);
    out.result = sync.result.toJSON();
    out.status = sync.status;
    return out;
  };
  // An app is busy while a build of it runs or a background run of it waits
  // or runs; the apps folder's move asks.
  hooks.startDesk = [serve = hooks.startDesk](core::Hub& hub, const core::Config& cfg,
                                              std::stop_token stop) {
    auto started = serve(hub, cfg, stop);
    if (auto d = std::dynamic_pointer_cast<apphost::Desk>(hub.Desk)) {
      std::weak_ptr<apphost::Desk> weak = d;
      started.busy = [weak](const std::string& app) {
        auto desk = weak.lock();
        return desk && apphost::deskBusy(*desk, app);
      };
    }
    return started;
  };

  // The library site, with its reading pages and the desk's background runs
  // when the desk is on.
  library::installPages(library::siteRoutes());
  library::installPanelRoutes(library::siteRoutes());
  hooks.startLibrary = [](const core::Config& cfg, core::Hub& hub, std::stop_token stop) {
    std::shared_ptr<apphost::RunStore> runs;
    if (auto d = std::dynamic_pointer_cast<apphost::Desk>(hub.Desk); d && cfg.DeskPort > 0) {
      runs = d->runs();
    }
    library::startLibrary(cfg, std::move(runs), stop);
  };

  // The app list names the chosen agent with the models the model list
  // offers its installed version, and shows models past their retirement.
  apphost::AppListNeighbours appList;
  appList.agent = [](const core::Config& cfg) {
    const agents::Brain* brain = agents::PickBrain(cfg);
    auto feed = agents::agentFeed();
    std::string bin = brain->Binary(cfg);
    std::string version = agents::found(bin) ? agents::agentVersion(bin) : "";
    apphost::AgentFacts facts;
    facts.id = brain->ID();
    facts.label = brain->Label();
    facts.defaultModel = agents::defaultModel(*feed, *brain, version);
    for (const auto& m : agents::feedModelsFor(*feed, facts.id, version)) {
      facts.models.push_back(apphost::FeedModel{m.ID, m.Label, m.MinVersion});
    }
    if (const agents::AgentFeedEntry* e = feed->agent(facts.id)) facts.recommended = e->Recommended;
    facts.starter = agents::useStarter(cfg);
    if (auto own = agents::activeOwnAI()) facts.ownAI = own->Name;
    return facts;
  };
  appList.effectiveModel = [](const std::string& agentID, const std::string& model) {
    return agents::effectiveModel(agentID, model);
  };
  apphost::setAppListNeighbours(std::move(appList));

  // The app origins, the app list, the storage hand-over and the bridge.
  auto& desk = apphost::deskRoutes();
  // An Undo killed inside its swap is carried through before any app is
  // served, so no app is served half old, half new.
  desk.beforeServing = [](apphost::Desk& d) { builder::finishLeftoverStages(d.dirs()); };
  desk.serveAppHost = apphost::serveAppHost;
  desk.pluginList = [](apphost::Desk& d, const core::Request&, const std::string&) {
    return apphost::pluginList(d);
  };
  desk.saveLegacy = [](apphost::Desk& d, const core::Request& r, const std::string&) {
    return apphost::saveLegacy(d, r);
  };
  desk.bridgeCall = [](apphost::Desk& d, const core::Request& r, const std::string& rest) {
    auto slash = rest.rfind('/');
    return apphost::bridge(d, r, rest.substr(0, slash), rest.substr(slash + 1));
  };
  // The desk page's own prompts to this computer's AI.
  desk.deskAI = [](apphost::Desk& d, const core::Request& r, const std::string&) {
    return apphost::deskAI(d, r);
  };
  // Gallery installs, the extension's desktop copy and the Pyodide files.
  desk.install = [](apphost::Desk& d, const core::Request& r, const std::string&) {
    return apphost::install(d, r);
  };
  desk.extensionLink = [](apphost::Desk& d, const core::Request&, const std::string&) {
    return apphost::extensionLinkRoute(d);
  };
  desk.pyodide = apphost::servePyodide;
  // Cross-app reads: the person's Allow page and answer; the phone's shared
  // copies of its apps' data.
  desk.allowPage = [](apphost::Desk& d, const core::Request& r, const std::string&) {
    return apphost::allowPage(d, r);
  };
  desk.allowAnswer = [](apphost::Desk& d, const core::Request& r, const std::string&) {
    return apphost::allowAnswer(d, r);
  };
  core::hubRoutes().sharedPut = [](core::Hub&, const std::string& device, const core::json& apps) {
    return apphost::SharedPut(device, apps);
  };
  // The bridge ops that other parts own: one set of hooks, filled here and
  // handed over once (a second setBridgeNeighbours would replace it all).
  apphost::BridgeNeighbours bridgeOps;
  bridgeOps.appsRead = apphost::appsRead;
  bridgeOps.runAction = [](apphost::Desk& d, const std::string& name, const core::json& args,
                           const core::Config& cfg) {
    return apphost::RunActionWith(&d, name, args, cfg);
  };
  bridgeOps.actionList = [](apphost::Desk& d, const core::Config& cfg) {
    return apphost::ActionList(&d, cfg);
  };
  bridgeOps.remind = apphost::remindBridge;
  bridgeOps.runRoutes = apphost::runRoutes;
  // The Assets app's library, kept in its own folder.
  bridgeOps.assets = [](const std::string& dir, const std::string& op, const core::json& body) {
    return docs::AssetLib(dir).call(op, body);
  };
  bridgeOps.aiRoute = [](const core::Config& cfg) {
    return agents::useStarter(cfg) ? std::string("starter") : std::string("computer");
  };
  apphost::setBridgeNeighbours(std::move(bridgeOps));
  // The desk API router: /api/apps/<op> goes to the op registered for it.
  builder::installRouter();
  // The person's own model key: its settings op.
  // The window's operations for a desk that no window frames.
  builder::registerOp("shell", [](apphost::Desk&, const core::Request& r, const core::json&) {
    return core::shellAPI(r);
  });
  builder::registerOp("own_ai", [](apphost::Desk&, const core::Request& r, const core::json&) {
    return agents::ownAIAPI(r);
  });
  builder::registerAppOps();
  builder::registerHistoryOps();
  // The build ask, and the log lines that an app's read_log gives back.
  builder::registerBuildOp();
  // fetch_page and the browser tools go in front of an app build's tools.
  docs::setBrowserTools({builder::webTools, builder::webTool});
  // The same browser for any agent through `mcp`.
  shell::setWebToolHooks({builder::webTools, builder::webTool});
  builder::BuildAskNeighbours ask;
  ask.withWeb = [](builder::ToolSet t) {
    auto web = docs::withWeb(std::move(t.defs), std::move(t.run));
    return builder::ToolSet{std::move(web.defs), std::move(web.run)};
  };
  builder::setBuildAskNeighbours(std::move(ask));
  builder::startLogRing();
  // The conversations kept on disk, the desk preferences, and the state of
  // builds that a page left behind.
  builder::registerChatOps();
  builder::registerBuildStateOps();
  builder::ChatNeighbours chats;
  chats.agentID = talk::agentID;
  chats.aliases = [](apphost::Desk&) { return spaces::aliases(); };
  chats.screenNote = talk::screenNote;
  chats.readDeskPrefs = spaces::readDeskPrefsOf;
  chats.writeDeskPrefs = spaces::writeDeskPrefs;
  chats.spacesLock = spaces::spacesLock;
  builder::setChatNeighbours(std::move(chats));
  // The app tools read an app's own lines of the log ring.
  builder::AppToolNeighbours appTools;
  appTools.appLog = [](const std::string& id) { return builder::appLog(id); };
  // see_app and the desk's app pictures: one headless screenshot.
  appTools.seeApp = builder::seeAppTool;
  appTools.assetTool = docs::assetTool;
  builder::setAppToolNeighbours(std::move(appTools));
  apphost::StillNeighbours stills;
  stills.seeApp = builder::appStill;
  stills.cssProblem = builder::cssProblem;
  apphost::setStillNeighbours(std::move(stills));
  // Walkthroughs: the builder's tool and the desk's walk op.
  builder::BuilderNeighbours builderTools;
  builderTools.walkToolRun = builder::walkToolRun;
  builder::setBuilderNeighbours(std::move(builderTools));
  builder::registerWalkOp();
  // Notifications and reminders of the desk; hub actions for the phone.
  builder::registerNotifyOps();
  apphost::installActionRoutes();
  // Office files and PDFs attached to an ask reach the agent as their text.
  builder::setOfficeAsText(
      [](std::string_view content, std::string_view ext) -> core::Result<builder::OfficeText> {
        auto t = TRY(docs::officeAsText(content, ext));
        return builder::OfficeText{std::move(t.text), std::move(t.ext)};
      });
  // The Documents view's op. Spaces and discussions add their documents
  // through docs::setDocNeighbours once they are built.
  builder::registerOp("documents", [](apphost::Desk& d, const core::Request& r, const core::json&) {
    return docs::documentsAPI(d, r);
  });
}

}  // namespace tessary
