/*
 * Keeps the hooks in one shared object and wraps some of them so that callers need not test for an
 * empty one; it also reads the desk's language from its preferences file.
 */
#include "hub/agents/services.h"

#include "base/sys/files.h"
#include "hub/core/dirs.h"

namespace tessary::agents {

AgentServices& agentServices() {
  static AgentServices services;
  return services;
}

bool activeOwnAI(const core::Config& cfg) {
  auto& s = agentServices();
  return s.activeOwnAI && s.activeOwnAI(cfg);
}

bool useStarter(const core::Config& cfg) {
  auto& s = agentServices();
  return s.useStarter && s.useStarter(cfg);
}

std::optional<base::Error> RequireSignedIn(const Brain& brain, const std::string& binary) {
  auto& s = agentServices();
  if (!s.requireSignedIn) return std::nullopt;
  return s.requireSignedIn(brain, binary);
}

std::string deskLang() {
  const std::string& data = core::DataDir();
  if (data.empty()) return "";
  base::json prefs;
  // Read from disk at each call, so a changed language counts from the next attempt on.
  if (!base::readJSONFile(data + "/desk_prefs.json", prefs) || !prefs.is_object()) return "";
  auto it = prefs.find("lang");
  return it != prefs.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace tessary::agents
