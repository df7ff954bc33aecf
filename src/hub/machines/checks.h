// Cron checks on the person's SSH machines: a small shell script that cron
// runs at an interval and that alerts the phone through the alert tool when
// a web address stops answering or nothing under a path changed for some
// hours, once an hour while it lasts, and once when all is well again. Also
// cronEdit, the one way every part changes a machine's crontab: one edit at
// a time per machine (and jump host). Any thread may call these.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/targets.h"
#include "hub/machines/plan_steps.h"

namespace tessary::machines {

struct cronSchedule {
  std::string schedule;  // "*/5 * * * *"
  std::string text;      // "5 min"
};
// The step's `every` (null when absent, a number of minutes or a text).
[[nodiscard]] base::Result<cronSchedule> cronEvery(const base::json& every);

// A check's parameters: url and title, or path, hours and title.
struct checkParams {
  std::string url, path, hours, title;
};

// "$HOME/.config/vellumark-link/checks/<id>.sh"
std::string checkScriptPath(const std::string& id);
// The tool line: LINK set to the alert tool on the machine.
std::string linkToolLine();
std::string checkScript(const std::string& id, const std::string& kind, const std::string& toolLine,
                        const std::string& sev, const checkParams& p);

// The step of a check.url or check.fresh task; `soFar` holds its task, on
// and says (with "{every}" still in it).
[[nodiscard]] base::Result<planStep> checkStep(std::shared_ptr<const core::target> target,
                                               const base::json& step, const std::string& sev,
                                               const std::string& kind, const checkParams& p,
                                               planStep soFar);

// Removes a check: its crontab line, its files, then its record.
[[nodiscard]] core::ShResult removeCheck(const core::Cancel& cancel, const core::target& target,
                                         const std::string& id);

// Reads the machine's crontab, passes its lines to `edit` and writes back
// what it gives. Edits of one machine wait for one another.
using CronLines = std::function<std::vector<std::string>(std::vector<std::string>)>;
[[nodiscard]] base::Status cronEdit(const core::Cancel& cancel, const core::target& target,
                                    const CronLines& edit);

}  // namespace tessary::machines
