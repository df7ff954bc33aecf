// Hub actions: named pieces of work this computer does on request, each
// answered with one JSON object. The paired phone (through the hub server)
// and apps with the "hub" permission (through the bridge) see the same list
// and run actions the same way: the person's configured commands, the
// functions that service apps provide, and the built-ins "appdata" and
// "computer". Any thread may call; nothing is locked while an action runs,
// and the actions lock guards only the last-run times.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/app.h"
#include "hub/core/config.h"

namespace tessary::apphost {

class Desk;

using Deadline = std::chrono::steady_clock::time_point;
// A built-in's run function. `desk` is none while the apps are switched off.
using ActionRun =
    std::function<base::Result<base::json>(Deadline deadline, Desk* desk, const base::json& input)>;

struct BuiltinAction {
  std::string description;
  ActionRun run;
};
// "appdata" and "computer".
const std::map<std::string, BuiltinAction>& builtinActions();

// The run function of "computer" until the computers subsystem installs its
// own: lists this computer's name and shared machines (no checks or plans
// are kept yet); "remove" knows no check. An empty function restores it.
void setComputerAction(ActionRun run);
[[nodiscard]] base::Result<base::json> runComputerAction(Deadline deadline, Desk* desk,
                                                         const base::json& input);

// One app-provided action: the app answers `name` with its Python `fn`.
struct Service {
  std::string name;
  std::string fn;
  App app;
};
// Every app-provided action, by app id and then by action name.
std::vector<Service> providers(const Desk& desk);
// The first provider of `name`, of app `appID` when that is not empty.
std::optional<Service> provider(const Desk& desk, const std::string& name,
                                const std::string& appID);

// The list of action records {name, description, enabled, builtin?, app?,
// last_run}: configured entries by name, then app-provided actions, then
// the built-ins not named yet.
base::json ActionList(Desk* desk, const core::Config& cfg);
// Runs one action and gives its answer {ok, output | error, seconds?,
// status?, app?}; every failure is inside the answer.
base::json RunActionWith(Desk* desk, const std::string& name, const base::json& input,
                         const core::Config& cfg);

// Fills the hub server's GET /hub/actions and POST /hub/action/<name>.
void installActionRoutes();

namespace detail {
// The seconds a configured command may run: its "timeout" when a number
// above 0 (whole seconds, at least 1), default 60, at most 600.
int commandLimitSeconds(const base::json& entry);
// The name with every character but A-Z a-z 0-9 _ . - removed.
std::string actionName(std::string_view raw);
// How long an app-provided action is waited for (60 s; tests shorten it).
void setProviderWait(std::chrono::milliseconds wait);
}  // namespace detail

}  // namespace tessary::apphost
