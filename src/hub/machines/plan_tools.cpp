/*
 * Connects AI sessions and the phone's Alerts app to plans. planTools describes the tools,
 * planTool carries out a call, and PlanToolText turns the resulting plan view into text that tells
 * the agent what to do next. runComputerAction serves the app with lists, or turns a removal into
 * a proposed plan. Neither entry point runs a step itself: changes go through ProposePlan, and
 * progress is read later by plan id.
 */
#include "hub/machines/plan_tools.h"

#include <algorithm>

#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/machines/computer_file.h"
#include "hub/machines/plan_hosts.h"

namespace tessary::machines {
namespace {

using base::json;

// The agent writes its steps from this text, so the field names, task names and ranges here have
// to follow what compileStep and the task compilers accept. For example, compileStep takes sev1,
// sev2 and sev3 only, and a command without a why is refused by commandStep.
constexpr const char* kPlanDescription =
    "Propose a plan for THIS COMPUTER (the one running Vellumark Tessary): Tessary shows the person every step "
    "and command there, and runs it only after they press Allow on that computer. Use it when the person asks "
    "for something an app cannot do by itself, such as alerts from this computer: install Tessary Link (task "
    "link.install), enroll it with their phone (link.enroll, optional name), and add checks: check.url {url, "
    "every, sev, title} (a website stops answering), check.fresh {path, hours, every, sev, title} (nothing new "
    "in a folder or file, e.g. backups). check.remove {id, on} removes one. every: \"5m\" to \"24h\"; sev: sev1 "
    "(worth a phone call), sev2, sev3. Each step may say \"on\": a machine from computer_machines (a server the "
    "person shared, reached over SSH); default this computer. When no task fits, a step may be {command, why, "
    "undo?}: one shell command, shown word for word, never always-allowed; prefer tasks. Steps run in order and "
    "stop at the first error. Never put a password, token or key in a plan. The tool returns at once with status "
    "waiting: tell the person to look at Tessary on their computer, then use computer_plan_status to see how it "
    "went.";

json stringProp() { return json{{"type", "string"}}; }

// Returns an empty string for input that is not an object, a missing key or a value that is not
// text, so callers need no type checks of their own.
std::string text(const json& input, const char* key) {
  if (!input.is_object()) return "";
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return "";
  return std::string(base::trimSpace(it->get<std::string>()));
}

}  // namespace

json planTools() {
  json step = {{"type", "object"}, {"properties", json::object()}};
  // props refers into step, so the fields must all be added before step is copied into the plan's
  // schema below; later additions would not reach it.
  auto& props = step["properties"];
  props["task"] = {{"type", "string"},
                   {"enum",
                    {"link.install", "link.enroll", "check.url", "check.fresh", "check.remove", "backend.setup",
                     "backend.deploy", "backend.pair", "command"}}};
  // The step schema lists the fields of every task side by side and marks none as required,
  // because each task needs different ones. Missing or wrong fields are caught when the step is
  // compiled.
  for (const char* k : {"app", "name", "url", "path"}) props[k] = stringProp();
  props["hours"] = {{"type", "number"}};
  for (const char* k : {"every", "sev", "title", "id", "on", "command", "why", "undo"}) props[k] = stringProp();
  json plan = {{"name", "computer_plan"},
               {"description", kPlanDescription},
               {"input_schema",
                {{"type", "object"},
                 {"properties",
                  {{"title", stringProp()}, {"why", stringProp()}, {"steps", {{"type", "array"}, {"items", step}}}}},
                 {"required", {"title", "steps"}}}}};
  json machines = {
      {"name", "computer_machines"},
      {"description",
       "The machines a plan may run on (this computer and the servers the person shared), and the checks Tessary "
       "already set up, with their ids."},
      {"input_schema", {{"type", "object"}, {"properties", json::object()}}}};
  json status = {
      {"name", "computer_plan_status"},
      {"description",
       "How a plan proposed with computer_plan is going: waiting (for Allow on the computer), running, done, "
       "failed, stopped, denied or expired, with each step's output."},
      {"input_schema",
       {{"type", "object"}, {"properties", {{"id", stringProp()}}}, {"required", {"id"}}}}};
  // The tool names in this array are the ones planTool compares against, so a rename has to be
  // made in both functions.
  return json::array({plan, machines, status});
}

std::string PlanToolText(const base::ordered_json& view) {
  base::ordered_json j = base::ordered_json::object();
  j["id"] = view.value("id", "");
  // A view without results gives null here, so the key is present in either case.
  j["results"] = view.contains("results") ? view["results"] : base::ordered_json();
  j["status"] = view.value("status", "");
  // If encoding fails the agent gets "{}" after the status sentence instead of an error.
  std::string encoded = base::encodeJSON(j).value_or("{}");
  std::string status = view.value("status", "");
  // Only waiting and running get a sentence before the JSON, since those states call for another
  // look later. A plan that is done, for instance, gives just the object with id, results and
  // status.
  if (status == "waiting") {
    return base::format(
        "Waiting for the person to allow it in Tessary on %v (the plan page /plan on that computer). Nothing has "
        "run. Tell them; check again later with computer_plan_status. %s",
        view.value("computer", ""), encoded);
  }
  if (status == "running") return "Allowed, and running now. Check again with computer_plan_status. " + encoded;
  return encoded;
}

json planTool(const std::string& name, const json& input, const std::string& label) {
  if (name == "computer_machines") return json{{"ok", true}, {"text", machinesText()}};
  if (name == "computer_plan_status") {
    auto plan = getPlan(text(input, "id"));
    if (!plan) return json{{"ok", false}, {"text", "no such plan (it may have expired)"}};
    return json{{"ok", true}, {"text", PlanToolText(planView(*plan))}};
  }
  // Any name other than the two above is handled as computer_plan. The whole input is the plan,
  // and the enrollment code is passed empty because the tool has no field for it.
  auto plan = ProposePlan(input, label, "");
  // A refusal becomes text with ok false, so the agent can read the reason and correct its
  // proposal.
  if (!plan) return json{{"ok", false}, {"text", "the plan was not proposed: " + plan.error().message()}};
  return json{{"ok", true}, {"text", PlanToolText(planView(**plan))}};
}

base::Result<json> runComputerAction(apphost::Deadline, apphost::Desk*, const json& input) {
  std::string op = text(input, "op");
  if (op.empty() || op == "list") {
    auto record = computerRecord();
    json machines = json::array();
    for (const auto& [alias, m] : record.machines) machines.push_back(alias);
    json checks = json::array();
    // The result is plain json, so each entry is converted by way of its text.
    for (const auto& c : checkList()) checks.push_back(json::parse(c.dump()));
    json plans = json::array();
    for (const auto& p : planList()) {
      std::string status = p.value("status", "");
      // Plans in any other state are left out, so the app's list shows only what is still open.
      if (status == "waiting" || status == "running") {
        plans.push_back(json{{"id", p.value("id", "")}, {"title", p.value("title", "")}, {"status", status}});
      }
    }
    return json{{"computer", hostnameOr("this computer")}, {"machines", machines}, {"checks", checks}, {"plans", plans}};
  }
  if (op == "remove") {
    std::string id = text(input, "id");
    // The record is a local value that must stay in scope while the iterator into its checks is
    // used below.
    auto record = computerRecord();
    auto it = record.checks.find(id);
    // An unknown id is refused here, before a plan is put in front of the person.
    if (it == record.checks.end()) return base::fail(base::format("no check %q", id));
    // The machine is taken from the record, not from the caller, so that it matches the comparison
    // in checkRemove. json::array keeps steps a list although it holds a single step.
    json plan = {{"title", "Remove the check “" + it->second.title + "”"},
                 {"steps",
                  json::array({json{{"task", "check.remove"},
                                    {"id", id},
                                    {"on", it->second.on.empty() ? "this computer" : it->second.on}}})}};
    auto proposed = TRY(ProposePlan(plan, "the Alerts app on your phone", ""));
    // Returns the view of the new plan, not a sign that the check is gone.
    return json::parse(planView(*proposed).dump());
  }
  // An op that is neither empty, list nor remove ends here, with nothing looked up.
  return base::fail("op: list or remove");
}

}  // namespace tessary::machines
