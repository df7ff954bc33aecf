// The research tools of a discussion: research_method and research_data
// record standing knowledge on the project itself, and the lead note tells
// the AI which open topic its thread works on. The tools take the research
// lock for their read-change-write; the note reads without it. The tools
// run on the build's own thread.
#pragma once

#include <string>
#include <vector>

#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/builder/app_tools.h"
#include "hub/core/builds.h"

namespace tessary::talk {

// The two definitions, research_method then research_data.
const base::json& researchToolDefs();

// The executor answering the two tools for `projects` (fixed for a turn)
// and handing every other name to `inner`.
core::LocalTools researchTools(std::vector<std::string> projects, core::LocalTools inner);

// The tools added for the key's research projects; `tools` unchanged when
// none holds it.
builder::ToolSet withResearchTools(apphost::Desk& desk, const std::string& key, builder::ToolSet tools);

// The note for a thread linked to an open lead of one of the key's
// projects; "" otherwise.
std::string researchLeadNote(apphost::Desk& desk, const std::string& key, const std::string& thread);

}  // namespace tessary::talk
