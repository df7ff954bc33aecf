// The steps of a plan: each proposed step compiled, before the plan is
// registered, into the machine it runs on, the sentence the person reads,
// exactly what runs, and the operation that runs it once allowed. A free
// shell command is compiled here; the task kinds come from the task
// compilers that their parts register. Any thread may call these; the
// registry of task compilers has a lock of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/targets.h"

namespace tessary::machines {

// What a step's run gets besides its cancellation: the plan's enrollment
// code (empty when none).
struct StepRun {
  std::string code;
};
using StepRunner = std::function<core::ShResult(const core::Cancel& cancel, const StepRun& run)>;

struct planStep {
  std::string task;  // the task kind, or "command"
  std::string on;    // "this computer" or the SSH alias
  std::string says;
  std::vector<std::string> commands;
  std::string leaves;  // left out when empty
  bool needCode = false;
  bool free = false;
  std::vector<std::string> care;
  std::string undo;
  StepRunner run;
};

// The step as the views and the log show it (the run left out).
base::ordered_json stepJSON(const planStep& s);

// What a task compiler gets: the step's machine, the proposal's step object
// and the facts compileStep worked out first.
struct TaskInput {
  std::shared_ptr<const core::target> target;
  const base::json& step;
  std::string sev;           // "sev1", "sev2" or "sev3"
  bool installedEarlier;     // an earlier step installs the alert tool on the same "on"
};
using TaskCompiler = std::function<base::Result<planStep>(const TaskInput& in)>;

// Registers the compiler of one task kind (a later one replaces it).
void registerTask(const std::string& task, TaskCompiler compile);

// Compiles one step object of a proposal; every refusal is the error.
[[nodiscard]] base::Result<planStep> compileStep(const base::json& step, bool installedEarlier);

// A free command on `target`, with the step's why and undo.
[[nodiscard]] base::Result<planStep> commandStep(std::shared_ptr<const core::target> target,
                                                 const base::json& step, const std::string& command);

// The step object's `key` trimmed; a value that is not a text is empty.
std::string stepText(const base::json& step, const char* key);

}  // namespace tessary::machines
