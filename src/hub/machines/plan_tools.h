// What AI sessions use of plans: the tools computer_plan, computer_machines
// and computer_plan_status, and the hub action "computer" that the phone's
// Alerts app calls to list what was set up and to ask for a check's
// removal. Any thread may call these.
#pragma once

#include <string>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/actions.h"
#include "hub/machines/plans.h"

namespace tessary::machines {

// The three tool definitions {name, description, input_schema}.
base::json planTools();
// A call of one of them; `label` is the plan's `from`. Gives {ok, text}.
base::json planTool(const std::string& name, const base::json& input, const std::string& label);
// A plan's view as an agent reads it.
std::string PlanToolText(const base::ordered_json& view);

// The built-in hub action "computer": op "list" (or none) and "remove".
[[nodiscard]] base::Result<base::json> runComputerAction(apphost::Deadline deadline, apphost::Desk* desk,
                                                         const base::json& input);

}  // namespace tessary::machines
