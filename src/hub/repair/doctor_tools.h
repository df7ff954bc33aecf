// The repair assistant's tools: the table every repair ask offers the AI
// (the assistant's own 27, then the server, computer and page tools of
// their subsystems) and the executor made for one ask. Looking tools read;
// changing tools record each change in the repair journal with its undo;
// an app's code is saved once per ask before its first change; an app's
// saved data is only proposed. The executor may be called from several
// build threads at once: its own lock covers the save-and-record step.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/core/builds.h"

namespace tessary::repair {

inline constexpr int64_t kLogToolDefault = 200;
inline constexpr int64_t kLogToolMax = 1000;

// What the tools need of later subsystems, filled at start-up. An empty
// hook is a part not in this build: its tools are not offered, and a call
// answers "<tool> is not part of this build yet".
struct DoctorNeighbours {
  std::function<base::json()> serverToolDefs;
  std::function<base::json(apphost::Desk&, const std::string& name, const base::json& input)> serverTool;
  std::function<base::json()> planToolDefs;
  std::function<base::json(const std::string& name, const base::json& input, const std::string& label)>
      planTool;
  std::function<base::json()> pageToolDefs;
  std::function<base::json(apphost::Desk&, const std::string& name, const base::json& input)> pageTool;
  // Page name -> the description the ask's sentence uses.
  std::function<std::map<std::string, std::string>()> pageNames;
  // The Services page's lines for every deployment.
  std::function<std::string()> deploymentsText;
  // A fresh look at one deployment (stored with its record): its place, a
  // newline and the look as JSON.
  std::function<base::Result<std::string>(apphost::Desk&, const std::string& id)> deploymentStatus;
  // The end of its log; 0 lines for the callee's default.
  std::function<base::Result<std::string>(apphost::Desk&, const std::string& id, int64_t lines)>
      deploymentLog;
};
void setDoctorNeighbours(DoctorNeighbours n);
DoctorNeighbours doctorNeighbours();

// The definitions, in order.
base::json doctorTools();

// A fresh executor for one ask.
core::LocalTools doctorExecutor(apphost::Desk& desk);

namespace detail {
// Called by restore_space and restore_app_version right after their change
// is made: a test stops the program there.
void setAfterToolChange(std::function<void()> fn);
}  // namespace detail

}  // namespace tessary::repair
