// Agent sessions that an app opens over its bridge: the app names its tools,
// each one of its own Python functions, and reads the session's events as
// NDJSON. The session is a local build under "app:<app id>", so it gets no
// run_command; it lives as long as its stream.
#pragma once

#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"

namespace tessary::talk {

// The bridge op "agent"; `body` is the decoded JSON object.
base::Response appAgent(apphost::Desk& desk, const base::Request& r, const apphost::App& app,
                        const base::json& body);

// A memory project folder: absolute, an existing folder, inside the
// person's home folder (links resolved on both sides) and not the home
// folder itself. The cleaned path as given, not the resolved one.
[[nodiscard]] base::Result<std::string> memoryProjectDir(const std::string& path);

}  // namespace tessary::talk
