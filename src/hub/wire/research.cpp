// Research projects: the "research" op, the brief in every AI conversation
// about a research space or its apps, the pinned reports' documents and the
// project's running instruments.
#include "hub/wire/research.h"

#include <chrono>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/sys/log.h"
#include "hub/apphost/desk.h"
#include "hub/builder/ops.h"
#include "hub/codemap/components.h"
#include "hub/docs/documents.h"
#include "hub/machines/computer_file.h"
#include "hub/services/control.h"
#include "hub/services/deployments.h"
#include "hub/services/probe.h"
#include "hub/talk/research_route.h"
#include "hub/talk/research_tools.h"
#include "hub/talk/research_work.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {
namespace {

using base::ordered_json;
// One limit for a whole refresh, shared by its looks rather than given to each.
constexpr auto kRefreshLimit = std::chrono::seconds(90);

// Turns a stored deployment and its last look into JSON without contacting the machine. A record
// never looked at gives checked 0, reached false, empty services and streams, and no error or
// running key.
ordered_json sourceOf(const services::deployRecord& d) {
  ordered_json o;
  o["id"] = d.id;
  o["app"] = d.app;
  o["where"] = services::where(d);
  o["checked"] = d.status ? d.status->at : 0;
  o["reached"] = d.status ? d.status->reached : false;
  if (d.status && !d.status->error.empty()) o["error"] = d.status->error;
  ordered_json status = d.status ? machines::deployJSON(d).value("status", ordered_json::object()) : ordered_json();
  // status is null when there was no look, so is_object is tested before find. A missing or
  // non-array list becomes [], and readers can loop over both keys.
  auto listOf = [&](const char* key) {
    auto it = status.is_object() ? status.find(key) : status.end();
    return it != status.end() && it->is_array() ? *it : ordered_json::array();
  };
  o["services"] = listOf("services");
  o["streams"] = listOf("streams");
  // Left out when the look did not settle it, so an absent key differs from false.
  if (d.status && d.status->running) o["running"] = *d.status->running;
  return o;
}

// Gives one entry for each stored deployment of the apps asked for, in stored order; an empty apps
// list gives none. Without refresh it answers from the stored looks.
std::vector<ordered_json> deploymentSources(apphost::Desk& desk, std::stop_token gone,
                                            const std::vector<std::string>& apps, bool refresh) {
  std::set<std::string> wanted(apps.begin(), apps.end());
  std::vector<services::deployRecord> kept;
  for (auto& d : services::listDeployments()) {
    if (wanted.count(d.app)) kept.push_back(std::move(d));
  }
  if (refresh) {
    // One look each, side by side, under the one deadline.
    const auto deadline = std::chrono::steady_clock::now() + kRefreshLimit;
    // Each task writes only to its own element of kept, whose size stays fixed meanwhile, so the
    // references hold. The jthreads join as this vector leaves its block; declared outside it, the
    // final loop could read records still being written.
    std::vector<std::jthread> tasks;
    for (auto& d : kept) {
      tasks.emplace_back([&desk, &d, gone, deadline] {
        // Measured when the task runs, not when it was created: one that starts 2 s late gets 88
        // s. The floor of 1 ns keeps a spent deadline from becoming a zero or negative limit.
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        core::Cancel cancel(gone, std::max(left, std::chrono::nanoseconds(1)));
        auto status = services::deployStatus(desk, cancel, d);
        // Cut short because the page that asked went away: that says
        // nothing of the machine, so the look it had stays.
        if (gone.stop_requested()) return;
        d = services::storeStatus(d, status);
        // Set after the record is replaced, so the answer shows this look whatever status
        // storeStatus returned with it.
        d.status = status;
      });
    }
  }
  if (refresh && gone.stop_requested()) {
    base::Logf("desk: research sources: the page left during the refresh; %d looks not stored", kept.size());
  }
  std::vector<ordered_json> out;
  for (const auto& d : kept) out.push_back(sourceOf(d));
  return out;
}

}  // namespace

void addResearchHooks(talk::DiscussNeighbours& n) {
  n.researchBrief = [](apphost::Desk& desk, const std::string& target) {
    return talk::researchBrief(desk, target, true);
  };
  // The thread id is dropped here: the tools depend on the target alone.
  n.withResearchTools = [](apphost::Desk& desk, const std::string& target, const std::string&,
                           builder::ToolSet tools) { return talk::withResearchTools(desk, target, std::move(tools)); };
  n.researchLeadNote = [](apphost::Desk& desk, const std::string& target, const std::string& thread) {
    return talk::researchLeadNote(desk, target, thread);
  };
}

void addResearchHooks(spaces::SpaceToolNeighbours& n) {
  n.researchBrief = [](apphost::Desk& desk, const std::string& scope) {
    return talk::researchBrief(desk, scope, false);
  };
}

void addResearchHooks(code::CodeChatHooks& h) {
  h.researchBrief = [](apphost::Desk& desk, const std::string& scope) {
    return talk::researchBrief(desk, scope, false);
  };
}

void wireResearch(HookSets& sets) {
  sets.builder.researchBrief = [](apphost::Desk& desk, const std::string& appID) {
    return talk::researchBrief(desk, appID, false);
  };
  codemap::setSpaceAppIDs(talk::spaceAppIDs);

  talk::ResearchNeighbours n;
  n.docFile = [](apphost::Desk& desk, const std::string& src, const std::string& app, const std::string& thread,
                 const std::string& path) { return docs::docFile(desk, src, app, thread, path); };
  n.sources = deploymentSources;
  // Moves the set away, so every member has to be filled above this call.
  talk::setResearchNeighbours(std::move(n));

  builder::registerOp("research", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return talk::researchAPI(d, r);
  });
}

}  // namespace tessary::wire
