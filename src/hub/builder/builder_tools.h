// What an app build from the desk gives its agent besides the ask: the
// builder's brief (the system text) and the builder tool set, which wraps
// the app tools with the showing, walkthrough, website and space tools.
// Both are built afresh per call and hold no lock; any thread may call them.
// The tools of subsystems that are not wired yet answer {"ok": false} with
// a sentence, through the hooks below.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/text/json.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/builder/app_tools.h"

namespace tessary::builder {

// The system text of an app build: the builder's brief, the app contract,
// "# This app", the app's spaces, the person's notes, its research
// projects, and the next-steps section.
std::string builderBrief(apphost::Desk& desk, const apphost::App& app);

// The app tools of `appID`, then the showing tools, walkthrough, host_site,
// site_kit, site_tidy, publish_part and every space tool not named yet
// (each with a required "space"). The executor answers its own names and
// passes the rest to the app tools' executor.
ToolSet builderTools(apphost::Desk& desk, const std::string& appID);

// The embedded texts, as the brief holds them.
std::string deskBuilderText();
std::string appContractText();

// The definitions of the tools owned by later subsystems, as the builder
// tool set offers them (the show tools are showTools, show_tools.h).
base::json walkToolDef();     // walkthrough
// The item schemas of one show_on_app mark ("n", "selector", "text", "note";
// its "selector" and "text" are also those of the choices, assumptions and
// walkthrough steps) and of one show_on_space mark ("n", "id", "note").
base::json appMarkSchema();
base::json spaceMarkSchema();
base::json siteToolDefs();    // host_site, site_kit, site_tidy, publish_part

// What the builder tool set needs of later subsystems. An empty hook is a
// subsystem not there yet: its brief section is empty and its tools answer
// {"ok": false, "text": <why>}.
struct BuilderNeighbours {
  // Prompt sections (may be empty).
  std::function<std::string(apphost::Desk&, const std::string& appID)> spaceNeighbours;
  std::function<std::string(apphost::Desk&, const std::string& appID)> notesBrief;
  std::function<std::string(apphost::Desk&, const std::string& appID)> researchBrief;
  // The space tools' definitions (the full set; none offered while unset)
  // and their runner for one space in build mode; nullopt for a name that
  // is not a space tool.
  std::function<base::json()> spaceTools;
  std::function<std::optional<base::json>(apphost::Desk&, const std::string& spaceID,
                                          const std::string& name, const base::json& input)>
      spaceToolRun;
  // A space's tools for one build's calls, made once per space and build
  // (what the executor keeps, such as a make sent again, lasts the build);
  // used instead of spaceToolRun when set.
  std::function<core::LocalTools(apphost::Desk&, const std::string& spaceID)> spaceToolsFor;
  std::function<base::json(apphost::Desk&, const std::string& appID, const base::json& input)>
      walkToolRun;
  std::function<base::json(apphost::Desk&, const std::string& appID, const base::json& input)>
      siteToolRun;
  std::function<base::json(apphost::Desk&, const base::json& input)> publishPartRun;
  std::function<base::json(const base::json& input)> siteKitRun;
  std::function<base::json(apphost::Desk&, const std::string& appID, const base::json& input)>
      siteTidyRun;
};
// Set at start-up (the wiring), before any build.
void setBuilderNeighbours(BuilderNeighbours n);

}  // namespace tessary::builder
