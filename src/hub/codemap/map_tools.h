// The code map for a space's AI sessions: the tools code_map (the map as
// plain text), set_code_folder, add_code_repo and set_code_map, and the text
// they answer with. Nothing is kept between calls; each call runs on the
// session's tool-call thread and writes its file whole (the last writer of
// the same settings wins).
#pragma once

#include <string>
#include <utility>

#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/code/code_project.h"
#include "hub/codemap/code_map.h"
#include "hub/codemap/map_settings.h"

namespace tessary::codemap {

inline constexpr size_t kMapTextMax = 40'000;

// The four definitions, in the order code_map, set_code_folder,
// add_code_repo, set_code_map.
base::json codeMapToolDefs();
// One of them by name; null for another name.
base::json codeMapToolDef(const std::string& name);
// Whether the name is one of the four.
bool isCodeMapTool(const std::string& name);

// Runs one of the four for the space. `mayChange` is false in a discussion,
// where only code_map answers. (ok, text) for the agent.
std::pair<bool, std::string> codeMapTool(apphost::Desk& desk, const std::string& space, const std::string& name,
                                         const base::json& input, bool mayChange);

// The map as agents read it, at most 40,000 bytes and "… (cut)".
std::string codeMapText(const code::CodeProject& first, const CodeMap& m, const CodeMapSettings& s);

}  // namespace tessary::codemap
