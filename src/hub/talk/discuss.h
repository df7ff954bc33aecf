// A discussion turn: the person asks about an app or a space in a thread,
// and the AI answers by looking, as the Builder's single side build. The
// tools refuse every change of the app; documents of the thread, the
// person's notes and the space's tasks are what a discussion may write.
// Called on request threads; the tools run on the build's own thread.
#pragma once

#include <functional>
#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/builder/app_tools.h"

namespace tessary::talk {

// Four thirds of eight attachments of 4 MiB, and room for the rest.
inline constexpr size_t kDiscussBodyLimit = 45'139'242;

// What a turn needs of later subsystems, set at start-up. Empty hooks: no
// research tools or notes, no system brief, and fetch_page alone from
// withWeb's absence (no web tools at all).
struct DiscussNeighbours {
  std::function<builder::ToolSet(builder::ToolSet)> withWeb;
  std::function<builder::ToolSet(apphost::Desk&, const std::string& target, const std::string& thread,
                                 builder::ToolSet)>
      withResearchTools;
  std::function<std::string(apphost::Desk&, const std::string& target, const std::string& thread)>
      researchLeadNote;
  std::function<std::string(apphost::Desk&, const std::string& target)> researchBrief;
  std::function<std::string(apphost::Desk&, const std::string& spaceID)> systemBrief;
};
void setDiscussNeighbours(DiscussNeighbours n);

// The core set of a discussion and the executor that refuses every change.
// `data` is taken as false for a space.
builder::ToolSet discussTools(apphost::Desk& desk, const std::string& target, const std::string& thread,
                              bool data);

// "The app right now" lines.
std::string discussState(apphost::Desk& desk, const apphost::App& app, bool data);

// POST /api/apps/discuss.
base::Response discussApp(apphost::Desk& desk, const base::Request& r);

}  // namespace tessary::talk
