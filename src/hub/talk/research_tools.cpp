/*
 * Lets a model's tool calls write a research project's method and datasets. withResearchTools
 * finds the projects that belong to a key, appends the two definitions to the tool list and wraps
 * the existing handler, so calls by other names still reach it. A research call reads, changes and
 * writes the project under the research lock. Separately, researchLeadNote produces prompt text
 * that ties a discussion to the open lead it works on.
 */
#include "hub/talk/research_tools.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/talk/research.h"
#include "hub/talk/research_work.h"

namespace tessary::talk {
namespace {

using base::json;

json toolDef(const char* name, const char* description, const std::vector<const char*>& props,
             const std::vector<const char*>& required) {
  json properties = json::object();
  for (const char* p : props) properties[p] = json{{"type", "string"}};
  json req = json::array();
  for (const char* r : required) req.push_back(r);
  return json{{"name", name},
              {"description", description},
              {"input_schema", json{{"type", "object"}, {"properties", properties}, {"required", req}}}};
}

json toolAnswer(bool ok, const std::string& text) { return json{{"ok", ok}, {"text", text}}; }

// A missing key, a value that is not a string and blank text all read as "", so callers need one
// check for emptiness.
std::string toolInputText(const json& input, const char* key) {
  if (!input.is_object()) return "";
  auto it = input.find(key);
  return it != input.end() && it->is_string() ? std::string(base::trimSpace(it->get<std::string>())) : "";
}

}  // namespace

// Built once on first use and then shared by reference, so callers copy the entries they need.
const json& researchToolDefs() {
  static const json defs = json::array(
      {toolDef("research_method",
               "Replace the research project's Method: its standing definitions (time zone, the standard window, "
               "what counts as the person's own, filters), a few short lines. Pass the whole text. Only what the "
               "person stated or confirmed.",
               {"project", "text"}, {"project", "text"}),
       toolDef("research_data",
               "Record (or update, by name) what the research project knows about one of its datasets: where it "
               "is, what it covers (dates, range), how it is refreshed (the command, in words), a note.",
               {"project", "name", "where", "covers", "refresh", "note"}, {"project", "name"})});
  return defs;
}

// The returned handler owns its project list and the inner handler, and can outlive this call.
// Other tools are passed on before the lock is taken, so an inner handler is free to take it.
core::LocalTools researchTools(std::vector<std::string> projects, core::LocalTools inner) {
  return [projects = std::move(projects), inner = std::move(inner)](const std::string& name,
                                                                     const json& input) -> json {
    if (name != "research_method" && name != "research_data") {
      return inner ? inner(name, input) : toolAnswer(false, "no such tool: " + name);
    }
    std::string project = toolInputText(input, "project");
    // A wrong or missing project name is forgiven when there is exactly one project to mean. With
    // two or more the call is refused and the answer lists the valid names, so the model can try
    // again.
    if (std::find(projects.begin(), projects.end(), project) == projects.end()) {
      if (projects.size() != 1) return toolAnswer(false, "project: one of " + base::join(projects, ", "));
      project = projects.front();
    }
    std::lock_guard lock(researchLock());
    Research r = readResearch(project);
    if (name == "research_method") {
      std::string text = toolInputText(input, "text");
      // Since the text replaces the whole method, a call without it would otherwise wipe what is
      // recorded.
      if (text.empty()) return toolAnswer(false, "text is empty");
      r.method = base::clipText(text, 6000);
    } else {
      ResearchData d;
      d.name = toolInputText(input, "name");
      d.where = toolInputText(input, "where");
      d.covers = toolInputText(input, "covers");
      d.refresh = toolInputText(input, "refresh");
      d.note = toolInputText(input, "note");
      // A refusal returns before the write, so the stored project stays as it was and the model
      // gets the reason.
      if (auto st = researchExtra(r, "data_set", "", &d, nullptr, nullptr); !st) {
        return toolAnswer(false, st.error().message());
      }
    }
    if (auto st = writeResearch(project, r); !st) return toolAnswer(false, st.error().message());
    return toolAnswer(true, "recorded on the project page; the person can edit it there");
  };
}

builder::ToolSet withResearchTools(apphost::Desk& desk, const std::string& key, builder::ToolSet tools) {
  auto projects = researchSpacesFor(desk, key);
  // Without projects the set goes back untouched, so the definitions are offered only together
  // with the handler that serves them.
  if (projects.empty()) return tools;
  // Shared definitions are never changed in place: this list is a copy.
  json defs = tools.defs.is_array() ? tools.defs : json::array();
  for (const json& d : researchToolDefs()) defs.push_back(d);
  return builder::ToolSet{std::move(defs), researchTools(std::move(projects), std::move(tools.run))};
}

// Returns the note for the first open lead with this thread, in project order, or "" if there is
// none. It starts with a blank line so it can follow other text. Reading takes no lock.
std::string researchLeadNote(apphost::Desk& desk, const std::string& key, const std::string& thread) {
  // Leads without a discussion hold an empty thread, so an empty argument would match one of them.
  if (thread.empty()) return "";
  for (const auto& project : researchSpacesFor(desk, key)) {
    const Research r = readResearch(project);
    for (const auto& l : r.leads) {
      if (l.thread != thread || l.status != "open") continue;
      // The id is given twice so the model can copy it into the finding's "lead" field, which is
      // what marks the lead answered when the finding is added.
      return base::format(
          "\n\nThis discussion works on a lead of project %s: %q (lead id %s). When you reach its answer, propose "
          "it as a finding with \"lead\": %q.",
          project, l.text, l.id, l.id);
    }
  }
  return "";
}

}  // namespace tessary::talk
