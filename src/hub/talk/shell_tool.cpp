/*
 * Gives desk sessions a tool for running shell commands. withShell adds the tool's definition and
 * its prompt section to the request, then wraps the executor so that run_command is answered here
 * and all other names go on to the inner one. Each command is passed to guardedRun together with
 * who asks for it.
 */
#include "hub/talk/shell_tool.h"

#include <utility>

#include "hub/core/command.h"
#include "hub/spaces/space_store.h"
#include "hub/talk/neighbours.h"

namespace tessary::talk {
namespace {

using base::json;

// Who asks, as the approval page names it: a space's AI by the space's
// name, which the person knows, rather than the session's project key.
std::string askerOf(const std::string& project) {
  constexpr std::string_view kSpace = "desk-space:";
  if (!project.starts_with(kSpace)) return project;
  // A space that can't be read leaves the raw project key as the name, so the request still says
  // where it comes from. A space named "Garden" gives "Garden's AI".
  auto space = spaces::readSpace(project.substr(kSpace.size()));
  if (!space) return project;
  return spaces::spaceName(*space) + "'s AI";
}

bool offers(const json& tools, std::string_view name) {
  if (!tools.is_array()) return false;
  for (const auto& t : tools) {
    // A missing name reads as null, which equals no string, so odd entries are passed over.
    if (t.is_object() && t.value("name", json()) == name) return true;
  }
  return false;
}

}  // namespace

const json& runCommandTool() {
  static const json tool = {
      {"name", kRunCommand},
      {"description",
       "Run a shell command with the person's own access and return its output and exit code. "
       "on: \"\" for this computer, or a host from the person's ssh config (e.g. a server) to run "
       "it there over SSH. This computer's shell is bash. cwd: the folder to run in (this computer "
       "only). timeout: seconds, default 120, at most 900. Use it to look (df -h, du, ls, "
       "journalctl, git status, systemctl status) as readily as to do the work. Before something "
       "hard to undo (deleting files, stopping or restarting a service, a force push), say in one "
       "line what you are about to do. Never print a password, token or key in a command or its "
       "output."},
      {"input_schema",
       {{"type", "object"},
        {"properties",
         {{"command", {{"type", "string"}}},
          {"on", {{"type", "string"}}},
          {"cwd", {{"type", "string"}}},
          {"timeout", {{"type", "number"}}}}},
        {"required", json::array({"command"})}}}};
  return tool;
}

const std::string& commandsSection() {
  static const std::string text =
      "\n\n# Commands\n\nYou can run shell commands with run_command, with the person's own access, "
      "on this computer or on a machine their ssh config reaches (on: the host). The person started "
      "this session on their own computer and wants the work done: use it instead of asking them "
      "to run commands and paste the output. Say before anything hard to undo.\n";
  return text;
}

core::LocalTools withShell(core::BuildRequest& request, core::LocalTools tools) {
  // The request is left untouched without an executor to wrap, outside desk projects, or when the
  // tool is already offered. The last case also makes a second call harmless: the definition and
  // the section go in once.
  if (!tools || !request.Project.starts_with("desk-") || offers(request.Tools, kRunCommand)) {
    return tools;
  }
  // The definitions may be shared with other sessions: a new list.
  json list = json::array();
  if (request.Tools.is_array()) {
    for (const auto& t : request.Tools) list.push_back(t);
  }
  list.push_back(runCommandTool());
  request.Tools = std::move(list);
  request.System += commandsSection();
  // Captures the project by value, because the executor can outlive the request it was made from.
  return [project = request.Project, inner = std::move(tools)](const std::string& name,
                                                               const json& input) -> json {
    if (name != kRunCommand) return inner(name, input);
    // The run is handed over as a callback and not started here, so guardedRun decides about it
    // with the host, command, asker and folder at hand, and supplies the cancel signal.
    return guardedRun(core::normOn(input), core::stringField(input, "command"), askerOf(project),
                      [&](const core::Cancel& cancel) { return core::runCommand(input, project, cancel); },
                      core::stringField(input, "cwd"));
  };
}

}  // namespace tessary::talk
