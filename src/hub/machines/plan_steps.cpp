/*
 * Turns one proposed step into a planStep that holds both what the person is shown and the
 * function that later does the work. compileStep finds the machine first, then sends a free
 * command to commandStep and a task to the compiler registered under its name. Compiling only
 * describes the work: nothing runs until the step's run is called. The registry is the one piece
 * of shared state, guarded by its mutex, and a task must be registered before a step that names it
 * is compiled.
 */
#include "hub/machines/plan_steps.h"

#include <map>
#include <mutex>

#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/machines/plan_hosts.h"
#include "hub/machines/plan_words.h"

namespace tessary::machines {
namespace {

constexpr size_t kMaxCommand = 4000;  // bytes
constexpr size_t kMaxCommandWhy = 200;       // characters
constexpr size_t kMaxUndo = 2000;     // bytes

struct TaskRegistry {
  std::mutex mu;
  std::map<std::string, TaskCompiler> tasks;
};

// Created on first use, so registering from another file's static initialization would also find
// it ready.
TaskRegistry& taskRegistry() {
  static TaskRegistry r;
  return r;
}

// Returns a copy, so the compiler runs after the lock is released and may be replaced meanwhile.
// An unknown task gives an empty function, which compileStep tests as false.
TaskCompiler compilerOf(const std::string& task) {
  auto& r = taskRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.tasks.find(task);
  return it == r.tasks.end() ? TaskCompiler() : it->second;
}

}  // namespace

std::string stepText(const base::json& step, const char* key) {
  auto it = step.find(key);
  if (it == step.end() || !it->is_string()) return "";
  return std::string(base::trimSpace(it->get<std::string>()));
}

// Optional keys are written only when set, so a reader must take a missing need_code or free as
// false.
base::ordered_json stepJSON(const planStep& s) {
  base::ordered_json j = base::ordered_json::object();
  j["task"] = s.task;
  j["on"] = s.on;
  j["says"] = s.says;
  j["commands"] = s.commands;
  if (!s.leaves.empty()) j["leaves"] = s.leaves;
  if (s.needCode) j["need_code"] = true;
  if (s.free) j["free"] = true;
  if (!s.care.empty()) j["care"] = s.care;
  if (!s.undo.empty()) j["undo"] = s.undo;
  return j;
}

void registerTask(const std::string& task, TaskCompiler compile) {
  auto& r = taskRegistry();
  std::lock_guard lock(r.mu);
  r.tasks[task] = std::move(compile);
}

base::Result<planStep> compileStep(const base::json& step, bool installedEarlier) {
  std::shared_ptr<const core::target> target = TRY(core::targetFor(stepText(step, "on")));
  std::string command = stepText(step, "command");
  // A command wins over a task named in the same step, and sev is not looked at for it.
  if (!command.empty()) return commandStep(target, step, command);

  std::string task = stepText(step, "task");
  if (!target->remote() && task != "link.install" && task != "link.enroll") {
    return base::fail(
        "checks and commands on a Windows computer come in a later version of Tessary; a Linux or "
        "macOS server over SSH works");
  }
  std::string sev = stepText(step, "sev");
  if (sev.empty()) sev = "sev2";
  if (sev != "sev1" && sev != "sev2" && sev != "sev3") return base::fail("sev: sev1, sev2 or sev3");
  if (task.empty()) return base::fail("task is required");
  auto compile = compilerOf(task);
  if (!compile) {
    return base::fail(base::format(
        "unknown task %q (tasks: link.install, link.enroll, check.url, check.fresh, check.remove; "
        "or a \"command\")",
        task));
  }
  // TaskInput holds the step by reference, so a compiler must copy whatever its run needs; run is
  // called after this step object may be gone.
  planStep s = TRY(compile(TaskInput{target, step, sev, installedEarlier}));
  // A compiler may leave task and on empty, as linkInstall does, and gets the defaults here.
  if (s.task.empty()) s.task = task;
  if (s.on.empty()) s.on = target->label();
  return s;
}

base::Result<planStep> commandStep(std::shared_ptr<const core::target> target, const base::json& step,
                                   const std::string& given) {
  std::string command(base::trimSpace(given));
  if (command.size() > kMaxCommand || command.find('\0') != std::string::npos) {
    return base::fail("command: at most 4000 characters");
  }
  if (!target->remote()) return base::fail("commands on a Windows computer come in a later version of Tessary");
  std::string why = stepText(step, "why");
  std::string undo = stepText(step, "undo");
  if (why.empty()) return base::fail("a command needs a why: what it is for, in plain words");
  // The why is counted in characters and the undo in bytes: 200 Chinese characters take 600 bytes
  // and still pass as a why.
  if (base::utf8::runeCount(why) > kMaxCommandWhy || undo.size() > kMaxUndo) {
    return base::fail("why: at most 200 characters; undo: at most 2000");
  }
  planStep s;
  s.task = "command";
  s.on = target->label();
  s.says = planWord("command", {{"why", why}});
  s.commands = {command};
  s.care = careFlags(command);
  s.undo = undo;
  s.free = true;
  // Captured by value, so the machine and the command outlive this call. The same string went into
  // commands, which keeps what is shown equal to what runs.
  s.run = [target, command](const core::Cancel& cancel, const StepRun&) {
    return target->sh(cancel, command, "");
  };
  return s;
}

}  // namespace tessary::machines
