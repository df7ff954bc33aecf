// The memory store's answers: the memory and journal tools of builds.
#include <string>

#include "base/text/json.h"
#include "hub/agents/mcp.h"
#include "hub/memory/config.h"
#include "hub/memory/tools.h"
#include "hub/memory/wiring.h"
#include "hub/wire/hook_sets.h"
#include "shell/modes.h"

namespace tessary::wire {

void wireMemory(HookSets&) {
  // Builds the hub gives memory get the memory and journal tools of the
  // project they work in; context files are the hub's business there.
  agents::setMemoryLoader([](const std::string& project) -> base::Result<agents::MemoryTools> {
    memory::Config cfg = memory::LoadConfig({}, project);
    cfg.ContextFiles = false;
    agents::MemoryTools t;
    t.tools = base::json::parse(memory::Tools().dump());
    t.call = [cfg](const std::string& name, const base::json& args, const std::string& source) {
      return memory::Call(cfg, name, args, source);
    };
    return t;
  });
  memory::setSelfExe(shell::SelfExe);
}

}  // namespace tessary::wire
