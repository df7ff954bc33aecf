// Four small services of the desk: the app list with the facts the desk
// page shows about this computer's AI, the look every app shares with the
// desk (light or dark, text size), the one-time hand-over of the browser
// storage apps kept on the desk's origin, and still pictures of an app.
// Files are read afresh at every call; look changes hold the desk's kvMu.
// Any request thread may call.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "hub/core/config.h"

namespace tessary::apphost {

class Desk;

using TextMap = std::map<std::string, std::string>;

// ---- the app list -----------------------------------------------------------

// A model the model list offers for an agent.
struct FeedModel {
  std::string id;
  std::string label;
  std::string minVersion;
};

// What the app list tells of the chosen coding agent.
struct AgentFacts {
  std::string id;
  std::string label;
  // The model the model list or the back-end makes the agent's default.
  std::string defaultModel;
  // The models offered for the agent's installed version.
  std::vector<FeedModel> models;
  std::string recommended;
  bool starter = false;  // the free starter AI serves in place of the agent
  std::string ownAI;     // the person's own model service in use, or ""
};

// What the app list needs of the AI back-ends and the Python runtime,
// filled in at start-up. Unset: Python is whatever "python3" the search
// path finds, the agent is the one the settings name ("claude" when none)
// with no model list, and model names are taken as they are.
struct AppListNeighbours {
  std::function<bool()> pythonAvailable;
  std::function<AgentFacts(const core::Config&)> agent;
  // Claude Code, which the code chat runs whichever agent is chosen. Unset:
  // the chosen agent's facts when it is Claude, else none.
  std::function<AgentFacts(const core::Config&)> codeAgent;
  std::function<std::string(const std::string& agentID, const std::string& model)> effectiveModel;
};
void setAppListNeighbours(AppListNeighbours n);

// The app list answer of /api/plugins (200, "no-store").
base::Response pluginList(Desk& desk);

// The model shown as chosen: the settings' models entry for the agent, for
// Claude the `model` setting, else the agent's default; then repaired.
std::string defaultModel(const core::Config& cfg, const AgentFacts& agent);

// ---- the look ---------------------------------------------------------------

// "desk_look.json" of the data folder.
std::string lookPath();
// The look map; empty when the file is missing or unreadable.
TextMap look();
// Sets "desk:theme" or "desk:size" (an empty value removes it) under the
// desk's kvMu. Anything else, or a value over 40 bytes, is a badRequest
// "look: only desk:theme and desk:size, short values".
[[nodiscard]] base::Status setLook(Desk& desk, const std::string& key, const std::string& value);

// ---- the storage hand-over --------------------------------------------------

// "desk_legacy_storage.json" of the data folder: written once, mode 0600.
std::string legacyPath();
bool legacyExists();
// The handed-over keys and values; empty when there is no readable file.
TextMap legacy();
// POST /api/legacy_storage {"items": {...}}: keeps the items once.
base::Response saveLegacy(Desk& desk, const base::Request& r);

// ---- app stills -------------------------------------------------------------

// One picture of an app page as the browser shows it.
struct StillRequest {
  std::string id;
  std::string path;  // inside the app, perhaps with a query
  int width = 0;
  int height = 0;
  bool dark = false;
};
struct Still {
  std::string mime;
  std::string base64;
};

// What app stills need of the app builder and its browser automation.
// Unset: looks and pictures are not part of the build.
struct StillNeighbours {
  // Empty when a look's CSS may be shown, else why not.
  std::function<std::string(const std::string& css)> cssProblem;
  // The picture, on the desk's own port.
  std::function<base::Result<Still>(Desk&, const StillRequest&)> seeApp;
};
void setStillNeighbours(StillNeighbours n);

// The desk API op "app_still": POST {"id", "width", "height", "dark",
// "before", "side", "css"}; answers {"ok", "image", "live", "version": the
// kept version pictured, "" for the live app}.
base::Response appStillAPI(Desk& desk, const base::Request& r);

}  // namespace tessary::apphost
