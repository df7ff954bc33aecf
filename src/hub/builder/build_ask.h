// The build ask: the desk operation "build" that makes a new app or changes
// one of the person's own apps with AI and streams the build to the page as
// newline-delimited JSON; also the app's kept agent session and the build
// prompt. Each ask runs on its request's thread and holds the desk's appsMu
// from the check of the app until its build has started. The hooks are set
// at start-up, before the desk serves.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/text/json.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/builder/app_tools.h"
#include "hub/core/builds.h"

namespace tessary::builder {

// The ask's body cap: 8 attachments of 4 MiB as base64, plus the rest.
inline constexpr size_t kBuildBodyLimit = 45'139'242;

// The handler of "build": one {"ok":false,"error"} answer, or status 200
// with x-app-id, x-before and x-compacted and the build's event stream.
base::Response buildApp(apphost::Desk& desk, const base::Request& r);

// The trimmed content of the app's "session" file; empty when none.
std::string lastSession(std::string_view appID);

// A short app name drawn from the ask; "My app" when nothing is left.
std::string draftName(std::string_view ask);

enum class NewApp { no, yes };

// The agent's prompt for a new app or for a change of `app`.
std::string buildPrompt(const apphost::App& app, std::string_view ask, NewApp isNew);

// What the ask needs of other subsystems. An empty hook is a part that is
// not there yet: no folder spaces or holders, no web tools.
struct BuildAskNeighbours {
  // The folder of folder space `spaceID` when it is one; nullopt otherwise.
  std::function<std::optional<std::string>(apphost::Desk&, const std::string& spaceID)>
      folderSpace;
  // Saves the new app's settings with build_button true, discuss_data false.
  std::function<void(apphost::Desk&, const std::string& appID)> giveBuildButton;
  // Turns the holder card into the new app: the space record as it was
  // before, or the reason. noteHolderBuilt records the build in its tasks;
  // putSpaceBack takes the claim back (the new app's folder is gone), on
  // the space as it is then.
  std::function<base::Result<base::json>(apphost::Desk&, const std::string& spaceID,
                                         const std::string& holderID, const std::string& appID)>
      claimHolder;
  std::function<void(apphost::Desk&, const std::string& spaceID, const base::json& before,
                     const std::string& holderID, const std::string& appID)>
      noteHolderBuilt;
  std::function<void(apphost::Desk&, const std::string& spaceID, const base::json& before,
                     const std::string& holderID, const std::string& appID)>
      putSpaceBack;
  // fetch_page and the browser tools put in front of the build's own.
  std::function<ToolSet(ToolSet)> withWeb;
};
void setBuildAskNeighbours(BuildAskNeighbours n);

// Registers "build" with the desk API router.
void registerBuildOp();

namespace detail {
// Called as an ask's end reaches "finished" (its build filed as done, the
// ask's clean-up of the app still to come); tests hold a thread there.
void setAskEndHook(std::function<void(std::string_view step)> hook);
}  // namespace detail

}  // namespace tessary::builder
