// The memory store's own configuration (not the hub's): the memory home, the
// project the caller stands in, the area, the model and the trust settings,
// from defaults, the environment and up to two config.toml files. Made afresh
// for every command, server process and agent run; filled once by
// LoadConfig and only read afterwards, so any thread may read one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"

namespace tessary::memory {

using base::Result;
using base::Status;

// A value of the small TOML subset: text, flag, integer, float or a list.
struct ConfigValue {
  enum class Kind { text, flag, integer, floating, list };
  Kind kind = Kind::text;
  std::string text;
  bool flag = false;
  int64_t integer = 0;
  double floating = 0;
  std::vector<ConfigValue> list;

  static ConfigValue ofText(std::string s);
  static ConfigValue ofFlag(bool b);
  static ConfigValue ofInteger(int64_t i);
  static ConfigValue ofFloat(double d);
  static ConfigValue ofList(std::vector<ConfigValue> l);
};

// Section name → key → value.
using TomlFile = std::map<std::string, std::map<std::string, ConfigValue>>;

struct Config {
  std::string Home;
  std::string ProjectRoot;  // empty: no project scope
  std::string Area;
  std::string Model = "bge-small-en-v1.5";
  std::string EmbedDtype = "float16";
  std::string TopicLabel = "topic";
  std::vector<std::string> Outcomes;
  std::vector<std::string> MemoryTypes;
  std::vector<std::string> AgentsEnabled;
  std::vector<std::string> BackupRepos;
  std::map<std::string, ConfigValue> Trust;
  bool ContextFiles = false;

  std::string areaRoot() const;
  std::string MemoryGlobalDir() const;
  std::string MemoryGlobalBin() const;
  std::string ProjectDir() const;
  std::string MemoryProjectDir() const;
  std::string JournalDir() const;
  std::string JournalBin() const;
  std::string ModelDir() const;

  double trustFloat(std::string_view key, double fallback) const;
  bool trustEnabled() const;
  // Merges a parsed file's known keys; others are ignored.
  void apply(const TomlFile& file);
};

extern const std::vector<std::string> kDefaultOutcomes;
extern const std::vector<std::string> kDefaultMemoryTypes;
extern const std::vector<std::string> kDefaultAgents;

// VELLUMARK_HOME ("~" expanded) or ~/.vellumark.
std::string HomeDir();
// "~", "~/..." and "~\..." start at the person's home folder.
std::string expandHome(std::string_view path);
std::string safeArea(std::string_view name);
std::string currentArea();
// The folder holding the project's ".vellumark" (resolved), or empty.
std::string FindProjectRoot(std::string_view start);
// Never fails. An empty start searches from the working folder; a non-empty
// `project` is taken as the project root as it is.
Config LoadConfig(std::string_view start = {}, std::string_view project = {});
// Makes the home with "memory" and "models" and a default config.toml
// (never overwriting one).
[[nodiscard]] Status EnsureHome();
extern const char* const kDefaultConfigToml;

TomlFile loadTOML(const std::string& path);
TomlFile parseTOML(std::string_view text);
ConfigValue tomlValue(std::string_view text);

}  // namespace tessary::memory
