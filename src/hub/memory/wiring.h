// The agents' wiring: this program written into the MCP server lists of the
// person's eight agents, with the memory blocks in their context files, and
// taken out again. Nothing is kept between calls: what is registered is read
// back from the agents' files each time. Every write into those files goes
// through a temporary file beside the file and one rename, its read and
// write under the agent-files lock (context_blocks.h). Any thread may call;
// the Python check's kept answers are under a lock of their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/sys/result.h"
#include "hub/memory/config.h"

namespace tessary::memory {

inline constexpr const char* kMemoryServer = "vellumark";
inline constexpr const char* kAppsServer = "vellumark-hub";

// One supported agent; its places are worked out anew at every call.
struct adapter {
  std::string name;
  std::string mcpConfig;
  bool toml = false;
  std::string key;
  std::vector<std::string> contextFiles;
  std::string marker;
  std::string projectFile;  // "/" separated, relative to a project root
  std::vector<std::pair<std::string, std::string>> specExtra;
  std::string preamble;
};

// The eight agents in table order.
std::vector<adapter> adapters();

struct Options {
  bool Memory = false;
  bool Apps = false;
  bool TakeOver = false;
};

struct AgentResult {
  std::string Agent;
  std::string Server;
  std::string MCP;
  std::string Memory = "off";
  std::vector<std::string> ContextFiles;
  std::vector<std::string> Removed;
};
nlohmann::ordered_json toJSON(const AgentResult& r);
nlohmann::ordered_json toJSON(const std::vector<AgentResult>& results);

inline constexpr const char* kWiringLockName = ".wiring.lock";

// Wires every enabled and present agent: one result per agent wired or
// changed, in table order. Install and Uninstall hold the wiring lock in the
// memory home for their whole run, so one runs after the other; neither may
// be called with a store's or the agent-files lock held.
std::vector<AgentResult> Install(const Config& cfg, const std::string& exe, const Options& opts);
// Takes this program's entries out of all eight agents: one result per
// agent where something was removed.
std::vector<AgentResult> Uninstall();

// The program's own file (set by the entry), or "can't find Tessary's own
// file".
void setSelfExe(std::function<std::string()> selfExe);
[[nodiscard]] Result<std::string> hubExe();

using Variables = std::vector<std::pair<std::string, std::string>>;

std::string registerServer(const std::string& server, const std::string& command,
                           const std::vector<std::string>& args, Variables vars, const adapter& a);
// Takes the entry of `server` out while it is this program's: looked at in
// the same read as the change, under the agent-files lock, since another
// program may write its own entry of that name at any moment. "removed",
// "absent" (also for another program's entry) or "failed".
std::string unregister(const std::string& server, const adapter& a);
std::optional<std::string> registeredCommand(const std::string& server, const adapter& a);
// The same in the file text `raw`.
std::optional<std::string> registeredCommandIn(std::string_view raw, const std::string& server, const adapter& a);
bool IsHubCommand(std::string_view command);
bool pythonServerWorks(const std::string& command);
// Removes the entry when it is this program's own; for the memory server
// its blocks too.
void dropHub(const std::string& server, AgentResult& result, const adapter& a);

// A JSON object that keeps its members' order and their values' text.
struct object {
  std::vector<std::string> keys;
  std::vector<std::string> vals;
  void set(const std::string& name, std::string raw);
  const std::string* get(const std::string& name) const;
  bool erase(const std::string& name);
};
[[nodiscard]] Result<object> readObject(std::string_view text);
std::string bytes(const object& o);
// Re-indented with two blanks and a final LF: the text an agent's JSON
// file is written with.
std::string agentJSONText(std::string_view text);
std::string tomlStr(std::string_view s);

namespace detail {
// Called at the wiring's steps (for tests placing another writer there):
// "wiring-wait" just before Install or Uninstall waits for the wiring lock,
// "registered" once Install wrote the memory server's entry, and
// "unregister-locked" once `unregister` holds the agent-files lock, before
// it reads the file.
void setWiringStepHook(std::function<void(std::string_view step)> hook);
}  // namespace detail
// The managed TOML block of one server.
std::string tomlBlock(const std::string& key, const std::string& server, const std::string& command,
                      const std::vector<std::string>& args, const Variables& vars);

}  // namespace tessary::memory
