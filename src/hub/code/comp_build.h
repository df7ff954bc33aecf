// POST /api/apps/component_build: one ask of the component build panel. It
// checks the ask, finds the component and starts the agent in the runner's
// single side slot with the component's eight tools, streaming the build's
// events until it ends. The conversation goes on across asks through the
// component's build folder.
#pragma once

#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "hub/apphost/desk.h"
#include "hub/code/libraries.h"

namespace tessary::code {

base::Response componentBuildAPI(apphost::Desk& desk, const base::Request& r);

// The sentence that puts the agent on one plug-in of the component; "" when
// `part` names none of its parts.
std::string partFocus(const std::string& part, const ComponentInfo& comp);

// The system text of every component build.
extern const char* const kComponentBrief;

}  // namespace tessary::code
