// Components on the map and the decoration of a finished map (the space's
// library components, apps and CI states). They leave the map as it is
// until the components' side of the map is built.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "hub/apphost/desk.h"
#include "hub/code/code_project.h"
#include "hub/codemap/code_map.h"
#include "hub/codemap/map_settings.h"

namespace tessary::codemap {

struct CompSection {
  std::map<std::string, base::json> components;  // by folder
  std::map<std::string, base::json> libraries;   // library markers by folder
};
CompSection parseCompSection(const std::string& section);
void addComponents(CodeMap& m, const std::vector<std::string>& files, const std::set<std::string>& changed,
                   const std::vector<std::string>& tests, const CompSection& found,
                   const CodeMapSettings& settings);
void decorateCodeMap(apphost::Desk& desk, std::string_view space, CodeMap& m, const code::CodeProject& first);

}  // namespace tessary::codemap
