// The app tool table: the tools an agent gets over one app (its files, its
// Python, its log, its attachments, the person's other apps, its
// deployments) and the executor that answers them. A table is made per
// session; its executor may be called from several threads at once (the
// set of other apps already versioned has its own lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/core/builds.h"

namespace tessary::builder {

// Tool definitions in order, and the executor that answers them.
struct ToolSet {
  base::json defs = base::json::array();
  core::LocalTools run;
};

// Discussions and the repair assistant only look: another app's saved data
// stays closed, server actions are refused, and the table's own app may be
// one from outside.
enum class ToolMode { build, lookOnly };

// The table for `appID` (empty: a space build, where every tool that works
// on an app must be told which one). Each call makes a fresh table.
ToolSet appTools(apphost::Desk& desk, const std::string& appID, ToolMode mode = ToolMode::build);

// A copy of a tool definition whose top map, "input_schema", its
// "properties" and "required" are new; deeper values are shared.
base::json copyTool(const base::json& def);

// Empty when `content` may be written to `path`; else the refusal. Only a
// file named plugin.json is checked.
std::string badManifest(std::string_view path, std::string_view content);

// The tool result of reading `file` from line `offset` (1 when 0 or less),
// `limit` lines (2,000 when 0 or less), at most 120,000 bytes; `shown` is
// the name used in messages.
base::json readWindow(const std::string& file, std::string_view shown, int64_t offset,
                      int64_t limit);

// What the table needs of later subsystems. An empty hook is a subsystem
// not there yet: its tools answer {"ok": false, "text": <why>}.
struct AppToolNeighbours {
  // Old app id -> the id it now leads to.
  std::function<std::map<std::string, std::string>(apphost::Desk&)> aliases;
  // The app's recent log lines, oldest first; the log ring when unset.
  std::function<std::vector<std::string>(const std::string& appID)> appLog;
  // Definitions of the server, component and plan tools, in that order.
  std::function<base::json()> serverToolDefs;
  std::function<base::json()> componentToolDefs;
  std::function<base::json()> planToolDefs;
  std::function<base::json(apphost::Desk&, const std::string& name, const base::json& input)>
      serverTool;
  std::function<base::json(apphost::Desk&, const apphost::App& target, const std::string& name,
                           const base::json& input)>
      componentTool;
  std::function<base::json(const std::string& name, const base::json& input,
                           const std::string& asker)>
      planTool;
  std::function<base::json(const std::string& assetsDir, const std::string& appDir,
                           const std::string& name, const base::json& input)>
      assetTool;
  // The app's screenshot as a tool result.
  std::function<base::json(apphost::Desk&, const apphost::App& target, const std::string& page,
                           int width, int height, bool dark)>
      seeApp;
  // Deployments: the listing text of an app; saving a record (the record
  // as saved, with its id, or the registry's message); the other apps
  // whose deployments use the saved one's folder on the same machine.
  std::function<std::string(apphost::Desk&, const std::string& appID)> deploymentsText;
  std::function<base::Result<base::json>(apphost::Desk&, const std::string& who,
                                         const base::json& record)>
      registerDeployment;
  std::function<std::vector<std::string>(apphost::Desk&, const base::json& saved)> clashesOf;
};
// Set at start-up (the wiring), before any table is made.
void setAppToolNeighbours(AppToolNeighbours n);

// The tool result {"ok", "text"} of one answer line of an app's Python:
// its result (a string as it is, "(no output)" for none) and what it
// printed, or its error and the end of its traceback.
base::json pyToolResult(std::string_view line);

// The latest of what the person and the builder of `key` (an app id, or
// "space:<id>" for the space's Build) said, oldest first.
std::string buildChatTail(const std::string& key);
// Whether `path` lies in the app's data folder, links followed.
bool inDataDir(const std::string& appDir, const std::string& path);

}  // namespace tessary::builder
