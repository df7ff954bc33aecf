/*
 * Turns a workspace into JSON and back, and appends further ones from an environment variable to
 * the settings. The two ways in differ in strictness: a wrong type in JSON is an error, while a
 * malformed environment entry is skipped and the rest still count.
 */
#include "hub/core/workspace.h"

#include "base/sys/env.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/core/config.h"

namespace tessary::core {

base::ordered_json workspaceToJSON(const Workspace& w) {
  base::ordered_json o = base::ordered_json::object();
  o["name"] = w.Name;
  o["path"] = w.Path;
  if (!w.SSH.empty()) o["ssh"] = w.SSH;
  if (!w.Claude.empty()) o["claude"] = w.Claude;
  return o;
}

base::Status workspaceFromJSON(const base::json& j, Workspace& w) {
  if (!j.is_object()) return base::fail(base::errorf("cannot unmarshal %s into a workspace", j.type_name()));
  const std::pair<const char*, std::string Workspace::*> keys[] = {
      {"name", &Workspace::Name}, {"path", &Workspace::Path},
      {"ssh", &Workspace::SSH}, {"claude", &Workspace::Claude}};
  for (const auto& [key, member] : keys) {
    // An exact key beats one in other letter case wherever it stands: {"NAME": "a", "name": "b"}
    // gives "b".
    const base::json* v = nullptr;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == key) {
        v = &*it;
        break;
      }
      if (!v && base::toLowerASCII(it.key()) == key) v = &*it;
    }
    // The member keeps the value the caller gave it.
    if (!v || v->is_null()) continue;
    if (!v->is_string()) {
      return base::fail(base::errorf("cannot unmarshal %s into the workspace field %q of type string",
                         v->type_name(), key));
    }
    w.*member = v->get<std::string>();
  }
  return {};
}

void WorkspacesFromEnv(Config& c) {
  auto value = base::getEnv("CORVANE_WORKSPACES");
  if (!value || value->empty()) return;
  for (const auto& entry : base::split(*value, ":")) {
    // Cut at the first "=", then at the first "@": "a=/p@h" gives name "a", path "/p" and host
    // "h".
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    std::string rest = entry.substr(eq + 1);
    if (name.empty() || rest.empty()) continue;
    Workspace w;
    w.Name = name;
    auto at = rest.find('@');
    if (at == std::string::npos) {
      w.Path = rest;
    } else {
      w.Path = rest.substr(0, at);
      w.SSH = rest.substr(at + 1);
    }
    c.Workspaces.push_back(std::move(w));
  }
}

}  // namespace tessary::core
