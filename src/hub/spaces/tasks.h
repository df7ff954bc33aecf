// A space's one task list, shared by the person (the "tasks" op) and the
// space's AIs (the tasks tool): desk-spaces/<id>/tasks.json, or TASKS.json
// in a folder space's project folder, with the previous version beside it
// as ".prev.json" for one level of undo. One process-wide lock, the tasks
// lock, guards every change to every list; the view (tasksFor) reads
// without it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"

namespace tessary::spaces {

inline constexpr size_t kTaskTitleRunes = 200;
inline constexpr size_t kTaskNoteRunes = 2000;
inline constexpr size_t kOpenTasks = 500;
inline constexpr size_t kTasksBodyLimit = 50'000;

struct SpaceTask {
  std::string id;
  std::string title;
  std::string state = "open";  // open, doing, done, dropped
  std::string part;
  std::string kind;  // "", "build", "problem"
  std::string note;
  std::string by;
  int64_t made = 0;
  int64_t done = 0;
  int64_t seen = 0;
  bool looksFixed = false;  // worked out for the view, never stored
};
// Keys in the record's order, empty ones left out.
base::ordered_json taskJSON(const SpaceTask& t);

// What the view is made of: the parts of the space's system (a planned
// app is kind "planned" with id "h:<holder>") and its current problems.
struct SysPart {
  std::string id;
  std::string kind;
  std::string name;
  std::string about;
};
struct SysProblem {
  std::string part;
  std::string what;
};

struct TaskList {
  std::vector<SpaceTask> tasks;
  int64_t next = 0;
};

std::string tasksPath(std::string_view space);
TaskList readTasks(std::string_view space);
// Prunes, keeps the file as ".prev.json" and writes; the tasks lock held.
[[nodiscard]] base::Status writeTasks(std::string_view space, const std::vector<SpaceTask>& tasks, int64_t next);

// The one way to change a list: input {"op", ...}; `by` is "person",
// "build", "discuss" or "tessary". The task concerned (empty for "order").
// Takes the tasks lock.
[[nodiscard]] base::Result<SpaceTask> taskChange(std::string_view space, std::string_view by,
                                                 const base::json& input);

// `text` on one line, cut to n code points.
std::string taskLine(std::string_view text, size_t n);

struct TaskView {
  std::vector<SpaceTask> tasks;
  int64_t doneWeek = 0;
};
// The stored tasks with looks_fixed worked out, then one "Build …" task per
// planned part. Reads without the lock, writes nothing.
TaskView tasksFor(std::string_view space, const std::vector<SysPart>& parts,
                  const std::vector<SysProblem>& problems, int64_t now);
// Stamps the problem tasks that a current problem still names. Takes the
// tasks lock.
void seeProblemTasks(std::string_view space, const std::vector<SysProblem>& problems);

// A build turned holder `holderID` of the space (as `record`, before the
// claim) into app `appID`: a done task "Build <name>" by "tessary".
void noteHolderBuilt(std::string_view space, const base::json& record, const std::string& holderID,
                     const std::string& appID);

// The open tasks as prompt lines; limit 0 shows all.
std::string tasksText(const std::vector<SpaceTask>& tasks, int64_t doneWeek, size_t limit);

struct TaskToolResult {
  bool ok = true;
  std::string text;
};
// The tasks tool; `by` is "build" or "discuss".
TaskToolResult tasksRun(apphost::Desk& desk, std::string_view space, std::string_view by,
                        const base::json& input);

// The parts and problems of a space's system, or the error of readSpace.
// Without the hook (setTaskSystem), a space has no parts and no problems.
struct TaskSystem {
  std::vector<SysPart> parts;
  std::vector<SysProblem> problems;
};
using SystemOfHook = std::function<base::Result<TaskSystem>(apphost::Desk&, const std::string& spaceID)>;
void setTaskSystem(SystemOfHook hook);
[[nodiscard]] base::Result<TaskSystem> taskSystem(apphost::Desk& desk, const std::string& spaceID);

// The refusal of an undo that names a list changed since (its `list`).
inline constexpr const char* kTasksMovedOn =
    "the tasks were changed elsewhere since you saw them: look at them again, then undo";

// POST /api/apps/tasks. Every answer carries `list`, the sum of the list
// as answered; an undo that names one (`list`) is refused with
// kTasksMovedOn when the list is no longer that one.
base::Response tasksAPI(apphost::Desk& desk, const base::Request& r);

}  // namespace tessary::spaces
