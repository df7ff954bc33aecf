// The texts that show the computer's apps and a space to an AI: the
// list_apps answer and the read_space answer of an ordinary space.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/text/json.h"
#include "hub/apphost/desk.h"

namespace tessary::spaces {

// An app as the space texts show it.
struct SpaceApp {
  std::string ID, Name, Icon, About;
  std::vector<std::string> Runs, Reads;
};

// Every app of the desk, by id.
std::map<std::string, SpaceApp> spaceApps(apphost::Desk& desk);

// One line per app of the computer, saying where this space holds it, then
// a line per id the space holds that is not on this computer.
std::string listAppsText(apphost::Desk& desk, const base::json& space);
std::string listAppsText(const std::map<std::string, SpaceApp>& apps, const base::json& space);

// {"canvas", "groups", "name"} with sorted keys, indented one blank a level.
std::string spaceText(const base::json& space);

}  // namespace tessary::spaces
