// The space's own AI conversation, the space's Build on the desk page: one
// turn per POST /api/apps/space_build, run as the Builder's single side
// build, with the space tools and every app build tool (or, for a Site
// space, the tools of its website's build). Called on a request's thread;
// the turn's tool calls run on the build's own thread.
#pragma once

#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "hub/apphost/desk.h"
#include "hub/builder/app_tools.h"

namespace tessary::spaces {

// Base64 attachments of up to 32 MiB and some room.
inline constexpr size_t kSpaceBuildBodyLimit = 45'139'242;

inline constexpr const char* kSpaceBuildAsk = "which space, and what should change?";

// POST /api/apps/space_build {space, prompt, model?, fresh?, attachments?}.
base::Response spaceBuildAPI(apphost::Desk& desk, const base::Request& r);

// The space's session: the fifteen space tools, the app build tools for
// any app (each call names its app) and publish_part.
builder::ToolSet spaceBuildTools(apphost::Desk& desk, const std::string& spaceID);
// A Site space's session: read_space, add_to_notes, write_document,
// plan_pages, then the site app's own build tools.
builder::ToolSet siteSpaceBuildTools(apphost::Desk& desk, const std::string& spaceID, const std::string& siteID);

// The app builders' knowledge for a system text.
std::string appsKnowHow();

// The system texts (without the builders' knowledge).
std::string spaceInstructions();
std::string spaceBuildsAppsSection();
std::string siteInstructions();

}  // namespace tessary::spaces
