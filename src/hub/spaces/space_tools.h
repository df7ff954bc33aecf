// The space tools: the agent tools about one space, as one table of
// definitions (spaceTools) and one executor bound to a space (spaceToolsLocal).
// Nine definitions are made once, when the neighbours are set at start-up;
// the others afresh per call. The executor keeps no state: each call reads
// the space again. Any thread may call; the operations take their own locks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/builder/app_tools.h"
#include "hub/core/builds.h"

namespace tessary::spaces {

// What the space tools need of later subsystems. An empty hook is a
// subsystem not here yet: its tool answers {"ok": false} with a sentence.
struct SpaceToolNeighbours {
  // code_map, add_code_repo, set_code_folder and set_code_map for one space;
  // with full off it refuses the three changing tools itself.
  std::function<base::json(apphost::Desk& desk, const std::string& spaceID, const std::string& name,
                           const base::json& input, bool full)>
      codeMapTool;
  // Their four definitions in that order; empty keeps the table's own.
  base::json codeMapToolDefs = base::json::array();

  std::function<base::json(apphost::Desk&, const std::string& spaceID, const base::json& input)> readSystemRun;
  std::function<base::json(apphost::Desk&, const std::string& spaceID, const base::json& input)> copySystemRun;
  // The system brief of a space's session; may be empty.
  std::function<std::string(apphost::Desk&, const std::string& spaceID)> systemBrief;

  // A Site space: the site map of the site app's folder as the AI reads it,
  // the space's planned pages (a list of objects), planning them, and the
  // site kit's rules.md.
  std::function<std::string(apphost::Desk&, const apphost::App& site)> siteMapText;
  std::function<base::json(const base::json& space)> sitePlanned;
  std::function<base::Result<std::string>(apphost::Desk&, const std::string& spaceID,
                                          const std::string& siteDir, const base::json& input)>
      planPages;
  std::function<std::string()> siteRules;
  std::function<base::json(apphost::Desk&, const base::json& input)> publishPartRun;

  // The research section of a prompt for a scope ("space:<id>").
  std::function<std::string(apphost::Desk&, const std::string& scope)> researchBrief;

  // copy_apps' server deployments: for each (original, copy) pair in order,
  // new deployment records for the copy; the notes of those registered.
  std::function<std::vector<std::string>(apphost::Desk&,
                                         const std::vector<std::pair<std::string, std::string>>& pairs)>
      copyDeployments;

  // The web tools (fetch_page and web_*) after the session's own
  // definitions, their executor in front of the session's.
  std::function<builder::ToolSet(builder::ToolSet)> withWeb;
};
// Set at start-up (the wiring), before any session; makes the nine shared
// definitions.
void setSpaceToolNeighbours(SpaceToolNeighbours n);
// The neighbours as set: one snapshot per use.
std::shared_ptr<const SpaceToolNeighbours> spaceToolNeighbours();

// The fifteen names of the full table, in its order.
const std::vector<std::string>& spaceToolNames();

// With full off the six reading tools; with full on all fifteen.
base::json spaceTools(bool full);

// The executor for one space (an id of the space-id form). It answers every
// name: callers send it only the names of their space tools. Make one per
// turn: a make it is sent again with the same input (new_space, copy_apps,
// add_to_notes, a task's add) is given the first's answer, waiting for it
// while the first runs, so a call repeated after its answer was lost is
// made once; a refused make is tried again.
core::LocalTools spaceToolsLocal(apphost::Desk& desk, const std::string& spaceID, bool full);

// The planned pages of a Site space for the AI; empty when none.
std::string plannedText(const base::json& space);

}  // namespace tessary::spaces
