// The web tools in front of an agent's tools: fetch_page and the browser's
// five, after the definitions given. One form for every session that is
// offered them (app build asks, discussions, the space's Build), so none is
// told of fewer tools than its executor answers.
#pragma once

#include "hub/builder/app_tools.h"

namespace tessary::wire {

builder::ToolSet withWebTools(builder::ToolSet tools);

}  // namespace tessary::wire
