// The program's settings, kept as config.json in the home folder. A plain
// value: each long-lived object keeps its own copy, and a change reaches them
// only through the Runner. Load and Save hold no lock and share no state;
// a read-change-write of the file goes through UpdateConfig.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/workspace.h"

namespace tessary::core {

// The maker's services, as build settings.
inline constexpr const char* kDefaultRelay = "https://relay.vellumark.com";
inline constexpr const char* kDefaultWeb = "https://app.vellumark.com/corvane/open/";

// A switch is absent, on or off; each reader says what absent means.
using Switch = std::optional<bool>;
inline bool onUnlessOff(const Switch& s) { return !s.has_value() || *s; }
inline bool onOnlyIfOn(const Switch& s) { return s.has_value() && *s; }

struct Config {
  int Port = 8899;
  int DeskPort = 8898;
  int LibraryPort = 8897;
  bool LibraryPanel = false;
  bool NoStarterAI = false;
  std::string Bind = "0.0.0.0";
  bool TLS = true;
  std::string PluginsRepo;
  std::string AppsDir;
  std::string PluginsGit;
  std::string Agent;
  std::string Claude;
  std::string Codex;
  std::string Antigravity;
  std::string Gemini;
  std::string Qwen;
  std::string OpenCode;
  std::string Model;
  std::map<std::string, std::string> Models;
  std::string BuildCwd;
  int BuildMaxTurns = 60;
  std::string Relay = kDefaultRelay;
  std::string Web = kDefaultWeb;
  std::string AppsRepo;
  std::string TeamsRelay;
  std::map<std::string, base::json> Actions;  // action name -> its settings object
  Switch AllowAI;
  std::vector<std::string> Inspect;
  std::string LocalDir;
  Switch LocalApps;
  std::vector<Workspace> Workspaces;
  Switch CheckUpdates;
  Switch AutoApps;
  bool SharedData = false;
  bool WebFinal = false;
  bool PhoneRemote = false;
  Switch Memory;
  bool MemoryAllAgents = false;
  bool AppToolsAllAgents = false;
  bool MemoryTakeOver = false;
  std::string Lang;
  std::string Link;
  bool KeepAwake = true;
  bool StartAtLogin = false;
  bool AutoStart = true;

  bool allowAI() const { return onUnlessOff(AllowAI); }
  bool checkUpdates() const { return onUnlessOff(CheckUpdates); }
  bool autoApps() const { return onUnlessOff(AutoApps); }
  bool memory() const { return onUnlessOff(Memory); }
  bool localApps() const { return onOnlyIfOn(LocalApps); }
};

// The JSON form: keys in field order, those omitted when empty left out.
base::ordered_json configToJSON(const Config& c);
// Decodes a config.json object over `c`: keys present replace, keys match
// their field also in another letter case, unknown keys are ignored.
[[nodiscard]] base::Status configFromJSON(const base::json& j, Config& c);

Config Defaults();
// Defaults, then config.json, then the environment, then "~" expansion.
[[nodiscard]] base::Result<Config> Load();
// Writes only what differs from the defaults, sorted and indented, whole.
[[nodiscard]] base::Status Save(const Config& c);
// The one read-change-write of config.json: loads it (or takes `unreadable()`
// when it cannot be read and that is given), applies `change`, and writes the
// result with `save` (Save when empty), all under one writer lock, so two
// changes at once keep both. Takes that lock: `change` and `save` must not
// call UpdateConfig.
[[nodiscard]] base::Status UpdateConfig(const std::function<base::Status(Config&)>& change,
                                        const std::function<base::Status(const Config&)>& save = {},
                                        const std::function<Config()>& unreadable = {});

// A leading "~" replaced by the home folder.
std::string expand(const std::string& path);

std::string configPath();

}  // namespace tessary::core
