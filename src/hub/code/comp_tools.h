// The component tools of app builds (components, read_component,
// make_component, use_component) and the page AI's listing and reading of
// components. They run on the thread of the tool call; a test run holds it
// for up to five minutes.
#pragma once

#include <string>

#include "base/text/json.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"

namespace tessary::code {

// The four definitions, in order.
base::json componentToolDefs();
// {"ok", "text"} for one call; `app` is the build's app, or for
// use_component the one its input names (it may have no id).
base::json componentBuildTool(apphost::Desk& desk, const apphost::App& app, const std::string& name,
                              const base::json& input);

// The page AI's component tools: "list_components", "read_component" and
// "test_component" ({"lib", "comp"}); another name is "no such tool: ".
base::json pageComponentTool(apphost::Desk& desk, const std::string& name, const base::json& input);

}  // namespace tessary::code
