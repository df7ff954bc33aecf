// The space's own AI: the space tools for the space's Build and for app
// builds that name a space, new spaces and copies of apps (with their
// server deployments), and the "space_build" op.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text/format.h"
#include "hub/apphost/desk.h"
#include "hub/builder/ops.h"
#include "hub/codemap/map_tools.h"
#include "hub/services/deployments.h"
#include "hub/sites/kit.h"
#include "hub/sites/public.h"
#include "hub/sites/sitemap.h"
#include "hub/spaces/space_build.h"
#include "hub/spaces/space_tools.h"
#include "hub/wire/hook_sets.h"
#include "hub/wire/research.h"
#include "hub/wire/web.h"

namespace tessary::wire {
namespace {

// Each original's deployments with services get a twin for the copy, in
// its own folder, recorded and not deployed.
std::vector<std::string> copyDeployments(apphost::Desk& desk,
                                         const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> notes;
  // Read once, before any twin is registered, so twins made in this call are not copied in turn:
  // with the pairs a to b and b to c, the new twin of b gives c nothing.
  auto records = services::listDeployments();
  for (const auto& [original, copy] : pairs) {
    for (const auto& d : records) {
      // Runs for every deployment of the original, so an app with three of them, two having
      // services, gets two twins.
      if (d.app != original || d.services.empty()) continue;
      // Built field by field instead of copied from d, so the original's id and last status do not
      // pass to a record that was never deployed.
      machines::deployRecord twin;
      twin.app = copy;
      // Named after the copy, not taken from d.dir: a copy called shop-2 gets ~/shop-2, which
      // keeps its files apart from the original's on the same machine.
      twin.dir = "~/" + copy;
      twin.machine = d.machine;
      twin.via = d.via;
      twin.from = d.from;
      twin.files = d.files;
      twin.log = d.log;
      twin.services = d.services;
      twin.settings = d.settings;
      twin.values = d.values;
      twin.alerts = d.alerts;
      twin.note = "a copy of " + original + " (" + services::where(d) + "); deploy it to start it";
      auto made = services::registerDeployment(desk, "tessary", std::move(twin));
      // A twin that could not be recorded adds no note and does not stop the others, so the notes
      // name only what was stored.
      if (!made) continue;
      notes.push_back(base::format("%s → %s (not deployed: the person presses Deploy on the Services page)",
                                   services::where(d), services::where(*made)));
    }
  }
  return notes;
}

}  // namespace

void wireSpaceBuild(HookSets& sets) {
  spaces::SpaceToolNeighbours n;
  // Must come before the set is moved into setSpaceToolNeighbours below, as must every other
  // member.
  addResearchHooks(n);
  n.copyDeployments = copyDeployments;
  n.withWeb = withWebTools;
  n.codeMapTool = [](apphost::Desk& desk, const std::string& spaceID, const std::string& name,
                     const base::json& input, bool full) {
    // Repacks the pair as one JSON object, so a failed call still returns its text, with ok false.
    auto [ok, text] = codemap::codeMapTool(desk, spaceID, name, input, full);
    return base::json{{"ok", ok}, {"text", text}};
  };
  // Called now, at wiring, so the definitions are fixed from here on; siteRules below reads its
  // file at each call instead.
  n.codeMapToolDefs = codemap::codeMapToolDefs();
  n.publishPartRun = sites::publishPartRun;
  n.siteMapText = [](apphost::Desk&, const apphost::App& site) {
    auto map = sites::readSiteMap(site.dir);
    return sites::siteMapText(map.pages, map.menu, map.look, map.data, map.layout);
  };
  n.sitePlanned = sites::sitePlanned;
  n.planPages = sites::planPages;
  n.siteRules = [] { return sites::siteKitFile("rules.md"); };
  systemSpaceTools(n);
  // Filled by research once it is built.
  spaces::setSpaceToolNeighbours(std::move(n));

  sets.builder.spaceTools = [] { return spaces::spaceTools(true); };
  sets.builder.spaceToolRun = [](apphost::Desk& desk, const std::string& spaceID, const std::string& name,
                                 const base::json& input) -> std::optional<base::json> {
    // No value means the name is not a space tool, which the caller can tell apart from a tool
    // that ran and answered. A known name gets an executor built for this one call.
    const auto& names = spaces::spaceToolNames();
    if (std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
    return spaces::spaceToolsLocal(desk, spaceID, true)(name, input);
  };
  // Hands out the executor itself for repeated calls, without the name check made in spaceToolRun.
  sets.builder.spaceToolsFor = [](apphost::Desk& desk, const std::string& spaceID) {
    return spaces::spaceToolsLocal(desk, spaceID, true);
  };
  builder::registerOp("space_build", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return spaces::spaceBuildAPI(d, r);
  });
}

}  // namespace tessary::wire
