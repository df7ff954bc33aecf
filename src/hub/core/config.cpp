/*
 * Moves the settings between the Config struct, config.json and the environment. One table,
 * fields(), says how each key is read, written and judged empty, and both configToJSON and
 * configFromJSON walk it. Load layers the file over the defaults and the environment over the
 * file, then expands "~" in paths. Save writes only what differs from the defaults, which works
 * because Load starts from those same defaults. UpdateConfig joins the two under a mutex, so
 * changes made through it follow one another.
 */
#include "hub/core/config.h"

#include <functional>
#include <mutex>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/core/dirs.h"

namespace tessary::core {
namespace {

// Read by configToJSON only; it has no effect on how a key is loaded.
enum class Omit { never, whenEmpty };

// One settings key: its name, whether it is left out when empty, and how it
// goes to and from JSON.
struct Field {
  const char* key;
  Omit omit;
  std::function<base::json(const Config&)> get;
  // Leaves the Config as it was when it fails: the setters below check or build the whole value
  // first and assign last.
  std::function<base::Status(const base::json&, Config&)> set;
  // Asked only for Omit::whenEmpty fields; for the others the key is written whatever this
  // returns.
  std::function<bool(const Config&)> empty;
};

base::Error typeError(const char* key, const base::json& v, const char* want) {
  return base::errorf("cannot unmarshal %s into the field %q of type %s", v.type_name(), key, want);
}

// Takes whole JSON numbers only: 8080 passes, while 8080.0 and "8080" are type errors. Zero is
// still written to the JSON, as the field is never omitted.
Field intField(const char* key, int Config::*m) {
  return {key, Omit::never, [m](const Config& c) { return base::json(c.*m); },
          [key, m](const base::json& v, Config& c) -> base::Status {
            if (v.is_number_integer() || v.is_number_unsigned()) {
              c.*m = v.get<int>();
              return {};
            }
            return fail(typeError(key, v, "int"));
          },
          [m](const Config& c) { return c.*m == 0; }};
}

// False counts as empty, so with Omit::whenEmpty the key appears in the JSON only when it is true.
Field boolField(const char* key, bool Config::*m, Omit omit = Omit::never) {
  return {key, omit, [m](const Config& c) { return base::json(c.*m); },
          [key, m](const base::json& v, Config& c) -> base::Status {
            if (!v.is_boolean()) return fail(typeError(key, v, "bool"));
            c.*m = v.get<bool>();
            return {};
          },
          [m](const Config& c) { return !(c.*m); }};
}

// A setting with three states: unset, false and true. Only unset counts as empty, so a deliberate
// false is written and stays distinct from a choice never made.
Field switchField(const char* key, Switch Config::*m) {
  return {key, Omit::whenEmpty,
          [m](const Config& c) { return (c.*m) ? base::json(*(c.*m)) : base::json(nullptr); },
          [key, m](const base::json& v, Config& c) -> base::Status {
            if (!v.is_boolean()) return fail(typeError(key, v, "bool"));
            c.*m = v.get<bool>();
            return {};
          },
          [m](const Config& c) { return !(c.*m).has_value(); }};
}

Field configStringField(const char* key, std::string Config::*m, Omit omit = Omit::never) {
  return {key, omit, [m](const Config& c) { return base::json(c.*m); },
          [key, m](const base::json& v, Config& c) -> base::Status {
            if (!v.is_string()) return fail(typeError(key, v, "string"));
            c.*m = v.get<std::string>();
            return {};
          },
          [m](const Config& c) { return (c.*m).empty(); }};
}

// Built once, on first use, and only read afterwards. A Config member without an entry here is
// neither loaded nor saved. Keys must be in lower case, because configFromJSON compares them with
// lower-cased names from the file. The order of the entries is the key order of configToJSON.
const std::vector<Field>& fields() {
  static const std::vector<Field> f = [] {
    std::vector<Field> v;
    v.push_back(intField("port", &Config::Port));
    v.push_back(intField("desk_port", &Config::DeskPort));
    v.push_back(intField("library_port", &Config::LibraryPort));
    v.push_back(boolField("library_panel", &Config::LibraryPanel));
    v.push_back(boolField("no_starter_ai", &Config::NoStarterAI));
    v.push_back(configStringField("bind", &Config::Bind));
    v.push_back(boolField("tls", &Config::TLS));
    v.push_back(configStringField("plugins_repo", &Config::PluginsRepo));
    v.push_back(configStringField("apps_dir", &Config::AppsDir, Omit::whenEmpty));
    v.push_back(configStringField("plugins_git", &Config::PluginsGit));
    v.push_back(configStringField("agent", &Config::Agent, Omit::whenEmpty));
    v.push_back(configStringField("claude", &Config::Claude));
    v.push_back(configStringField("codex", &Config::Codex, Omit::whenEmpty));
    v.push_back(configStringField("antigravity", &Config::Antigravity, Omit::whenEmpty));
    v.push_back(configStringField("gemini", &Config::Gemini, Omit::whenEmpty));
    v.push_back(configStringField("qwen", &Config::Qwen, Omit::whenEmpty));
    v.push_back(configStringField("opencode", &Config::OpenCode, Omit::whenEmpty));
    v.push_back(configStringField("model", &Config::Model));
    v.push_back({"models", Omit::whenEmpty,
                 [](const Config& c) {
                   base::json o = base::json::object();
                   for (const auto& [k, val] : c.Models) o[k] = val;
                   return o;
                 },
                 [](const base::json& v, Config& c) -> base::Status {
                   if (!v.is_object()) return fail(typeError("models", v, "map[string]string"));
                   std::map<std::string, std::string> m;
                   for (auto it = v.begin(); it != v.end(); ++it) {
                     if (it->is_null()) {
                       // A null entry is kept as an empty string, so its key survives, unlike a
                       // null at the top level, which configFromJSON skips.
                       m[it.key()] = "";
                       continue;
                     }
                     if (!it->is_string()) return fail(typeError("models", *it, "string"));
                     m[it.key()] = it->get<std::string>();
                   }
                   // The new map replaces the old one whole; entries are not merged. It is
                   // assigned only after every entry has passed, so one wrong type leaves Models
                   // untouched.
                   c.Models = std::move(m);
                   return {};
                 },
                 [](const Config& c) { return c.Models.empty(); }});
    v.push_back(configStringField("build_cwd", &Config::BuildCwd));
    v.push_back(intField("build_max_turns", &Config::BuildMaxTurns));
    v.push_back(configStringField("relay", &Config::Relay));
    v.push_back(configStringField("web", &Config::Web));
    v.push_back(configStringField("apps_repo", &Config::AppsRepo));
    v.push_back(configStringField("teams_relay", &Config::TeamsRelay, Omit::whenEmpty));
    v.push_back({"actions", Omit::whenEmpty,
                 [](const Config& c) {
                   base::json o = base::json::object();
                   for (const auto& [k, val] : c.Actions) o[k] = val;
                   return o;
                 },
                 [](const base::json& v, Config& c) -> base::Status {
                   if (!v.is_object()) return fail(typeError("actions", v, "map"));
                   std::map<std::string, base::json> m;
                   for (auto it = v.begin(); it != v.end(); ++it) {
                     // Only the outer shape is checked: each action must be an object or null, and
                     // what is inside an object is stored as it came.
                     if (!it->is_object() && !it->is_null()) {
                       return fail(typeError("actions", *it, "map"));
                     }
                     m[it.key()] = it->is_null() ? base::json(nullptr) : *it;
                   }
                   c.Actions = std::move(m);
                   return {};
                 },
                 [](const Config& c) { return c.Actions.empty(); }});
    v.push_back(switchField("allow_ai", &Config::AllowAI));
    v.push_back({"inspect", Omit::whenEmpty,
                 [](const Config& c) { return base::json(c.Inspect); },
                 [](const base::json& v, Config& c) -> base::Status {
                   if (!v.is_array()) return fail(typeError("inspect", v, "[]string"));
                   std::vector<std::string> list;
                   for (const auto& item : v) {
                     // No exception for null here: a null item in the list is a type error, as is
                     // a number.
                     if (!item.is_string()) return fail(typeError("inspect", item, "string"));
                     list.push_back(item.get<std::string>());
                   }
                   c.Inspect = std::move(list);
                   return {};
                 },
                 [](const Config& c) { return c.Inspect.empty(); }});
    v.push_back(configStringField("local_dir", &Config::LocalDir, Omit::whenEmpty));
    v.push_back(switchField("local_apps", &Config::LocalApps));
    v.push_back({"workspaces", Omit::whenEmpty,
                 [](const Config& c) {
                   base::json list = base::json::array();
                   for (const auto& w : c.Workspaces) {
                     // Printed and parsed again to turn the result of workspaceToJSON into a
                     // base::json value.
                     list.push_back(base::json::parse(base::toJSON(workspaceToJSON(w))));
                   }
                   return list;
                 },
                 [](const base::json& v, Config& c) -> base::Status {
                   if (!v.is_array()) return fail(typeError("workspaces", v, "[]Workspace"));
                   std::vector<Workspace> list;
                   for (const auto& item : v) {
                     Workspace w;
                     // The first workspace that cannot be read ends the whole setter with its
                     // error, and the earlier list stays in place.
                     TRY(workspaceFromJSON(item, w));
                     list.push_back(std::move(w));
                   }
                   c.Workspaces = std::move(list);
                   return {};
                 },
                 [](const Config& c) { return c.Workspaces.empty(); }});
    v.push_back(switchField("check_updates", &Config::CheckUpdates));
    v.push_back(switchField("auto_apps", &Config::AutoApps));
    v.push_back(boolField("shared_data", &Config::SharedData, Omit::whenEmpty));
    v.push_back(boolField("web_final", &Config::WebFinal, Omit::whenEmpty));
    v.push_back(boolField("phone_remote", &Config::PhoneRemote, Omit::whenEmpty));
    v.push_back(switchField("memory", &Config::Memory));
    v.push_back(boolField("memory_all_agents", &Config::MemoryAllAgents, Omit::whenEmpty));
    v.push_back(boolField("app_tools_all_agents", &Config::AppToolsAllAgents, Omit::whenEmpty));
    v.push_back(boolField("memory_take_over", &Config::MemoryTakeOver, Omit::whenEmpty));
    v.push_back(configStringField("lang", &Config::Lang, Omit::whenEmpty));
    v.push_back(configStringField("link", &Config::Link, Omit::whenEmpty));
    v.push_back(boolField("keep_awake", &Config::KeepAwake));
    v.push_back(boolField("start_at_login", &Config::StartAtLogin));
    v.push_back(boolField("auto_start", &Config::AutoStart));
    return v;
  }();
  return f;
}

}  // namespace

// Gives the full settings, including values equal to the defaults; dropping those is left to Save.
// The ordered object keeps the keys in the order of fields().
base::ordered_json configToJSON(const Config& c) {
  base::ordered_json out = base::ordered_json::object();
  for (const auto& f : fields()) {
    if (f.omit == Omit::whenEmpty && f.empty(c)) continue;
    out[f.key] = base::ordered_json::parse(base::toJSON(f.get(c)));
  }
  return out;
}

// Writes over what `c` already holds, so a key that is absent keeps its present value; this is how
// Load lays the file over the defaults. Keys not in the table are ignored. An error stops at the
// failing field with earlier ones already set, so use `c` only on success.
base::Status configFromJSON(const base::json& j, Config& c) {
  if (!j.is_object()) return base::fail(base::errorf("cannot unmarshal %s into the settings object", j.type_name()));
  for (const auto& f : fields()) {
    // An exact key wins; otherwise one that differs only in letter case.
    const base::json* value = nullptr;
    auto exact = j.find(f.key);
    if (exact != j.end()) {
      value = &*exact;
    } else {
      // "Port" is accepted for "port" when there is no exact key. If several spellings match, the
      // first one met in iteration order is used.
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (base::toLowerASCII(it.key()) == f.key) {
          value = &*it;
          break;
        }
      }
    }
    // Null means "not given" and keeps the current value. An exact key that is null still wins
    // over another spelling, so that other spelling is not consulted.
    if (!value || value->is_null()) continue;
    TRY(f.set(*value, c));
  }
  return {};
}

// Replaces a leading "~" with the home folder. Other paths come back unchanged, without being
// normalised, and so does a "~" path when the home folder is unknown.
std::string expand(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  std::string home = base::userHomeDir();
  if (home.empty()) return path;
  std::string rest = path.substr(1);
  if (rest.empty()) return home;
  std::filesystem::path p(home);
  // relative_path drops the leading slash of "/apps"; without that, appending an absolute path
  // would replace the home folder instead of extending it. "~/apps" with home "/home/me" becomes
  // "/home/me/apps".
  p /= std::filesystem::path(rest).relative_path();
  std::string out = p.lexically_normal().string();
  // "~/apps/" keeps its trailing slash through lexically_normal, so it is taken off here to give
  // the same text as "~/apps". The size test spares the root "/" itself.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string configPath() { return HomeDir() + "/config.json"; }

// Only the two paths that depend on the data folder are set here; the other defaults are whatever
// a fresh Config holds. Load and Save must both start from this function, or keys that Save leaves
// out would come back with other values.
Config Defaults() {
  Config c;
  c.PluginsRepo = DataDir() + "/plugins";
  c.BuildCwd = DataDir() + "/builds";
  return c;
}

base::Result<Config> Load() {
  Config c = Defaults();
  auto text = base::readFile(configPath());
  if (text) {
    auto j = base::parseJSON(*text);
    if (!j) return base::fail(base::Error("config.json: " + j.error().message()));
    auto st = configFromJSON(*j, c);
    if (!st) return base::fail(base::Error("config.json: " + st.error().message()));
  } else if (!text.error().is(base::ErrorKind::notFound)) {
    return base::fail(text.error());
  }

  int64_t n = 0;
  // A value that does not parse as a number is passed over without an error, and the port from the
  // file or the defaults stays.
  if (auto port = base::getEnv("CORVANE_PORT"); port && base::parseInt(*port, n)) c.Port = static_cast<int>(n);
  const std::pair<const char*, std::string Config::*> strings[] = {
      {"CORVANE_BIND", &Config::Bind},
      {"CORVANE_PLUGINS_REPO", &Config::PluginsRepo},
      {"CORVANE_PLUGINS_GIT", &Config::PluginsGit},
      {"CORVANE_CLAUDE", &Config::Claude},
      {"CORVANE_MODEL", &Config::Model},
      {"CORVANE_BUILD_CWD", &Config::BuildCwd},
      {"CORVANE_AGENT", &Config::Agent},
      {"CORVANE_CODEX", &Config::Codex},
      {"CORVANE_ANTIGRAVITY", &Config::Antigravity},
      {"CORVANE_GEMINI", &Config::Gemini},
      {"CORVANE_QWEN", &Config::Qwen},
      {"CORVANE_OPENCODE", &Config::OpenCode},
      {"CORVANE_RELAY", &Config::Relay},
      {"CORVANE_WEB", &Config::Web},
      {"CORVANE_APPS_REPO", &Config::AppsRepo},
  };
  for (const auto& [name, member] : strings) {
    auto v = base::getEnv(name);
    // A variable that is set but empty counts as not set, so the environment cannot blank out a
    // setting.
    if (v && !v->empty()) c.*member = *v;
  }
  if (auto turns = base::getEnv("CORVANE_BUILD_MAX_TURNS"); turns && base::parseInt(*turns, n)) {
    c.BuildMaxTurns = static_cast<int>(n);
  }

  // Expanded after the environment is applied, so "~" works in a variable as it does in the file.
  c.PluginsRepo = expand(c.PluginsRepo);
  if (!c.AppsDir.empty()) c.AppsDir = expand(c.AppsDir);
  c.BuildCwd = expand(c.BuildCwd);
  c.AppsRepo = expand(c.AppsRepo);
  // Runs before the loop below, so that the paths of workspaces it adds are expanded too.
  WorkspacesFromEnv(c);
  for (auto& w : c.Workspaces) {
    // On an ssh workspace "~" means the home folder of the other machine, so the path is left as
    // written.
    if (w.SSH.empty()) w.Path = expand(w.Path);
  }
  return c;
}

base::Status Save(const Config& c) {
  TRY(base::makeDirs(HomeDir(), 0755));
  base::json mine = base::json::parse(base::toJSON(configToJSON(c)));
  // The defaults take the same route through JSON as `c`, so both sides of the comparison below
  // have the same form.
  base::json defaults = base::json::parse(base::toJSON(configToJSON(Defaults())));
  base::json kept = base::json::object();
  for (auto it = mine.begin(); it != mine.end(); ++it) {
    auto d = defaults.find(it.key());
    // A key missing from the defaults is one they omit as empty, so a value here is a real choice
    // and is kept. A value equal to its default is left out of the file, and a later change of
    // that default then reaches this user.
    if (d == defaults.end() || !base::jsonEqual(*it, *d)) kept[it.key()] = *it;
  }
  // Refuse a value that cannot be written before the file is touched.
  TRY(base::encodeJSON(kept));
  // Written atomically, so a reader such as Load finds either the old file or the new one, not
  // half of each.
  return base::writeFileAtomic(configPath(), base::toJSONIndent(kept) + "\n", 0644);
}

// Loads, changes and saves as one step, so two callers in this process cannot overwrite each
// other's change. An empty `save` means Save. `unreadable` supplies a Config to go on with when
// Load fails; without it the error is returned and nothing is written.
base::Status UpdateConfig(const std::function<base::Status(Config&)>& change,
                          const std::function<base::Status(const Config&)>& save,
                          const std::function<Config()>& unreadable) {
  static std::mutex mu;
  // Held while the callbacks run. The mutex is not recursive, so `change`, `save` and `unreadable`
  // must not call UpdateConfig themselves.
  std::lock_guard lock(mu);
  auto loaded = Load();
  if (!loaded && !unreadable) return base::fail(loaded.error());
  Config c = loaded ? std::move(*loaded) : unreadable();
  // An error from `change` returns here, before anything is saved, so a callback can refuse an
  // update by failing.
  TRY(change(c));
  return save ? save(c) : Save(c);
}

}  // namespace tessary::core
