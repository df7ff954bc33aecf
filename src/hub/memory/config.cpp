/*
 * Finds where memories, journal and models live and which settings hold. LoadConfig sets the
 * folders and the built-in lists, then lays the home's config.toml over them and the project's
 * over that, so the later file wins. loadTOML, parseTOML and tomlValue turn a file into typed
 * values by section and key, and Config::apply picks out the ones it knows. The path methods
 * derive each folder from Home, Area, ProjectRoot and Model on every call, so they follow a change
 * to those fields.
 */
#include "hub/memory/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/text/text.h"
#include "hub/memory/record.h"

namespace tessary::memory {
namespace fs = std::filesystem;

// These lists hold only where no file names its own. The file that EnsureHome writes spells out
// outcomes and types, so a change here does not reach a home that already has that file.
const std::vector<std::string> kDefaultOutcomes = {"winner", "decision",     "gotcha", "bug",
                                                   "loser",  "inconclusive", "note"};
const std::vector<std::string> kDefaultMemoryTypes = {"user", "preference", "project", "reference",
                                                      "note"};
const std::vector<std::string> kDefaultAgents = {"claude", "claude_desktop", "codex",  "gemini",
                                                 "antigravity", "vscode", "cursor", "windsurf"};

// Written as it stands into a new home, so it must stay within what parseTOML reads: each list on
// one line. The agents list is commented out, which leaves the choice to kDefaultAgents; an active
// line would fix it.
const char* const kDefaultConfigToml =
    "# Vellumark global configuration. The design notes describe every key.\n"
    "[core]\n"
    "model = \"bge-small-en-v1.5\"\n"
    "embed_dtype = \"float16\"\n"
    "daemon = true\n"
    "\n"
    "[memory]\n"
    "types = [\"user\", \"preference\", \"project\", \"reference\", \"note\"]\n"
    "\n"
    "[journal]\n"
    "topic_label = \"topic\"\n"
    "outcomes = [\"winner\", \"decision\", \"gotcha\", \"bug\", \"loser\", \"inconclusive\", "
    "\"note\"]\n"
    "\n"
    "[agents]\n"
    "# Which agents the Vellumark MCP server is wired into. By default every supported\n"
    "# agent (Claude Code, Claude Desktop, Codex, Gemini, Antigravity, VSCode/Copilot,\n"
    "# Cursor, Windsurf). Remove the comment mark to restrict, for example to claude and codex.\n"
    "# enabled = [\"claude\", \"claude_desktop\", \"codex\", \"gemini\", \"antigravity\", "
    "\"vscode\", \"cursor\", \"windsurf\"]\n"
    "\n"
    "[backup]\n"
    "enabled = false\n"
    "remote = \"\"\n"
    "repos = []\n"
    "\n"
    "[plugins]\n"
    "load = []\n";

// Each of these makers fills only the field that belongs to its kind; the others keep their
// defaults. A reader must look at `kind` before it takes a value.
ConfigValue ConfigValue::ofText(std::string s) {
  ConfigValue v;
  v.kind = Kind::text;
  v.text = std::move(s);
  return v;
}
ConfigValue ConfigValue::ofFlag(bool b) {
  ConfigValue v;
  v.kind = Kind::flag;
  v.flag = b;
  return v;
}
ConfigValue ConfigValue::ofInteger(int64_t i) {
  ConfigValue v;
  v.kind = Kind::integer;
  v.integer = i;
  return v;
}
ConfigValue ConfigValue::ofFloat(double d) {
  ConfigValue v;
  v.kind = Kind::floating;
  v.floating = d;
  return v;
}
ConfigValue ConfigValue::ofList(std::vector<ConfigValue> l) {
  ConfigValue v;
  v.kind = Kind::list;
  v.list = std::move(l);
  return v;
}

namespace {

// The most of a config.toml that is read.
constexpr size_t kMaxConfigBytes = 1u << 20;

// An empty `a` gives `b` alone, which is a relative path. The project paths below test for an
// empty root for that reason.
std::string join(const std::string& a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (a.back() == '/') return a + std::string(b);
  return a + "/" + std::string(b);
}

// A whole text read as a float the way strtod reads it, nothing left over.
bool parseFloat(std::string_view s, double& out) {
  if (s.empty()) return false;
  std::string t(s);
  // strtod skips leading white space by itself, so it has to be refused here.
  if (t.find_first_of(" \t\n\r\f\v") != std::string::npos) return false;
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return false;
  // Hexadecimal floats and "inf"/"nan" spellings are strtod's own, not ours.
  for (char c : t) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
          c == '+' || c == '-')) {
      return false;
    }
  }
  // A number too large for a double is refused: tomlValue then keeps "1e999" as text. One too
  // small is accepted as strtod rounds it.
  if (errno == ERANGE && (d == HUGE_VAL || d == -HUGE_VAL)) return false;
  out = d;
  return true;
}

// Works on the text of the path, so ".." is folded without following links. Empty means failure.
std::string absolute(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) return {};
  return a.lexically_normal().string();
}

// Follows links, which needs the path to exist; one that does not comes back unchanged and can
// still be compared or walked.
std::string resolved(const std::string& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  if (ec) return p;
  return r.string();
}

// Elements that are not text are dropped, so ["a", 3] gives just "a". A value that is no list
// gives an empty result.
std::vector<std::string> textElements(const ConfigValue& v) {
  std::vector<std::string> out;
  if (v.kind != ConfigValue::Kind::list) return out;
  for (const auto& e : v.list) {
    if (e.kind == ConfigValue::Kind::text) out.push_back(e.text);
  }
  return out;
}

}  // namespace

// An area has its own global memories under areas/. The project paths and the model folder do not
// depend on it, so a downloaded model serves every area.
std::string Config::areaRoot() const { return Area.empty() ? Home : join(join(Home, "areas"), Area); }
std::string Config::MemoryGlobalDir() const { return join(areaRoot(), "memory"); }
std::string Config::MemoryGlobalBin() const { return join(areaRoot(), "memory.vlmem"); }
std::string Config::ProjectDir() const {
  return ProjectRoot.empty() ? std::string() : join(ProjectRoot, ".vellumark");
}
std::string Config::MemoryProjectDir() const {
  // Without this test an absent project would turn into the relative path "memory" in the working
  // directory. Callers get an empty string instead and can tell that there is no project.
  return ProjectRoot.empty() ? std::string() : join(ProjectDir(), "memory");
}
std::string Config::JournalDir() const {
  return ProjectRoot.empty() ? std::string() : join(ProjectDir(), "journal");
}
std::string Config::JournalBin() const {
  return ProjectRoot.empty() ? std::string() : join(ProjectDir(), "journal.vlmem");
}
std::string Config::ModelDir() const { return join(join(Home, "models"), Model); }

double Config::trustFloat(std::string_view key, double fallback) const {
  auto it = Trust.find(std::string(key));
  if (it == Trust.end()) return fallback;
  const ConfigValue& v = it->second;
  switch (v.kind) {
    case ConfigValue::Kind::integer: return static_cast<double>(v.integer);
    case ConfigValue::Kind::floating: return v.floating;
    // A number in quotes is accepted too: "0.3" reads as 0.3, while a list or a flag gives the
    // fallback.
    case ConfigValue::Kind::text: {
      double d = 0;
      if (parseFloat(v.text, d)) return d;
      return fallback;
    }
    default: return fallback;
  }
}

// On unless `enabled` is a real true or false; enabled = 0 is an integer and leaves it on.
bool Config::trustEnabled() const {
  auto it = Trust.find("enabled");
  if (it != Trust.end() && it->second.kind == ConfigValue::Kind::flag) return it->second.flag;
  return true;
}

// Lays one file over the current values, so it may run several times and the order of the calls
// decides. Absent sections and keys change nothing.
void Config::apply(const TomlFile& file) {
  auto section = [&](const char* name) -> const std::map<std::string, ConfigValue>* {
    auto it = file.find(name);
    return it == file.end() ? nullptr : &it->second;
  };
  // An empty text or a value of another kind keeps the earlier setting, so a file cannot blank the
  // model's name.
  auto nonEmptyText = [](const std::map<std::string, ConfigValue>* s, const char* key,
                         std::string& into) {
    if (!s) return;
    auto it = s->find(key);
    if (it != s->end() && it->second.kind == ConfigValue::Kind::text && !it->second.text.empty()) {
      into = it->second.text;
    }
  };
  // Replaces the whole list rather than adding to it, and only when at least one text element is
  // left.
  auto textList = [](const std::map<std::string, ConfigValue>* s, const char* key,
                     std::vector<std::string>& into) {
    if (!s) return;
    auto it = s->find(key);
    if (it == s->end()) return;
    auto texts = textElements(it->second);
    if (!texts.empty()) into = std::move(texts);
  };
  // Here an empty list counts: enabled = [] switches every agent off, where textList would have
  // kept the earlier list.
  auto presentList = [](const std::map<std::string, ConfigValue>* s, const char* key,
                        std::vector<std::string>& into) {
    if (!s) return;
    auto it = s->find(key);
    if (it != s->end()) into = textElements(it->second);
  };
  auto core = section("core");
  nonEmptyText(core, "model", Model);
  nonEmptyText(core, "embed_dtype", EmbedDtype);
  auto journal = section("journal");
  nonEmptyText(journal, "topic_label", TopicLabel);
  textList(journal, "outcomes", Outcomes);
  textList(section("memory"), "types", MemoryTypes);
  presentList(section("agents"), "enabled", AgentsEnabled);
  presentList(section("backup"), "repos", BackupRepos);
  if (auto trust = section("trust")) {
    // Merged key by key: a project that sets base_local keeps the other trust values of the home's
    // file.
    for (const auto& [k, v] : *trust) Trust[k] = v;
  }
}

std::string expandHome(std::string_view path) {
  // Only "~" alone or followed by a separator is expanded; "~name" is returned as it is.
  if (path != "~" && !base::startsWith(path, "~/") && !base::startsWith(path, "~\\")) {
    return std::string(path);
  }
  std::string home = base::userHomeDir();
  if (home.empty()) return std::string(path);
  // For "~" by itself, substr(2) below would throw, as it starts past the end.
  if (path.size() <= 2) return fs::path(home).lexically_normal().string();
  return (fs::path(home) / std::string(path.substr(2))).lexically_normal().string();
}

std::string HomeDir() {
  std::string v = base::envOr("VELLUMARK_HOME");
  if (!v.empty()) return expandHome(v);
  return join(base::userHomeDir(), ".vellumark");
}

// Makes a single folder name of any text: each run of other characters becomes one "-", and dashes
// at the ends go. " My  Team! " becomes "my-team". No slash or dot survives, so the area stays one
// level below areas/. A name with nothing usable in it gives an empty string, which means no area.
std::string safeArea(std::string_view name) {
  std::string lower = base::toLowerASCII(base::trimSpace(name));
  std::string out;
  bool inRun = false;
  for (unsigned char c : lower) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (ok) {
      out.push_back(static_cast<char>(c));
      inRun = false;
    } else if (!inRun) {
      out.push_back('-');
      inRun = true;
    }
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

std::string currentArea() {
  std::string area = base::envOr("VELLUMARK_AREA");
  // Once VELLUMARK_AREA is set it decides, even if safeArea leaves nothing of it; the other
  // variable is not tried then.
  if (!area.empty()) return safeArea(area);
  return safeArea(base::envOr("VELLUMARK_WORKSPACE"));
}

// Climbs from the start folder to the nearest one that holds a .vellumark folder. Empty means no
// project.
std::string FindProjectRoot(std::string_view start) {
  std::string from = start.empty() ? std::string() : expandHome(start);
  if (from.empty()) {
    std::error_code ec;
    from = fs::current_path(ec).string();
    if (ec) return {};
  }
  from = absolute(from);
  if (from.empty()) return {};
  fs::path dir = resolved(from);
  std::string home = resolved(HomeDir());
  while (true) {
    fs::path mark = dir / ".vellumark";
    std::error_code ec;
    // The home's own folder usually has this name too, and must not turn the user's whole home
    // directory into a project. Both sides have their links resolved, so the comparison holds when
    // one is reached through a link.
    if (fs::is_directory(mark, ec) && resolved(mark.string()) != home) return dir.string();
    fs::path parent = dir.parent_path();
    // The root is its own parent; this ends the climb.
    if (parent == dir || parent.empty()) return {};
    dir = parent;
  }
}

Config LoadConfig(std::string_view start, std::string_view project) {
  Config c;
  c.Home = HomeDir();
  if (!project.empty()) {
    // A project named by the caller is taken as given, without looking for its .vellumark folder.
    c.ProjectRoot = absolute(expandHome(project));
  } else {
    c.ProjectRoot = FindProjectRoot(start);
  }
  c.Area = currentArea();
  // The defaults go in before the files, since apply only overrides what a file names.
  c.Outcomes = kDefaultOutcomes;
  c.MemoryTypes = kDefaultMemoryTypes;
  c.AgentsEnabled = kDefaultAgents;
  c.ContextFiles = base::envOr("VELLUMARK_CONTEXT_FILES") == "1";
  c.apply(loadTOML(join(c.Home, "config.toml")));
  if (!c.ProjectRoot.empty()) c.apply(loadTOML(join(c.ProjectDir(), "config.toml")));
  return c;
}

Status EnsureHome() {
  std::string home = HomeDir();
  for (const std::string& dir : {home, join(home, "memory"), join(home, "models")}) {
    TRY(base::makeDirs(dir, 0755));
  }
  std::string path = join(home, "config.toml");
  // Any answer other than "does not exist" leaves the file alone and still counts as success.
  // errno must be read right after stat, before another call can change it.
  struct ::stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return {};
  return makeIfMissing(path, kDefaultConfigToml, 0644);
}

// Tries the forms in a fixed order: list, quoted text, flag, integer, float. Whatever is left is
// text, so an unquoted word needs no error. Quotes keep "12" and "true" as text.
ConfigValue tomlValue(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    std::string_view inside = base::trimSpace(text.substr(1, text.size() - 2));
    std::vector<ConfigValue> list;
    if (inside.empty()) return ConfigValue::ofList(std::move(list));
    for (const std::string& piece : base::split(inside, ",")) {
      std::string_view t = base::trimSpace(piece);
      // Empty pieces are dropped, so a comma after the last element is harmless.
      if (!t.empty()) list.push_back(tomlValue(t));
    }
    return ConfigValue::ofList(std::move(list));
  }
  // The length test keeps a lone quote character from counting as both the opening and the closing
  // one.
  if (text.size() > 1 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front()) {
    return ConfigValue::ofText(std::string(text.substr(1, text.size() - 2)));
  }
  if (text == "true") return ConfigValue::ofFlag(true);
  if (text == "false") return ConfigValue::ofFlag(false);
  int64_t i = 0;
  if (base::parseInt(text, i)) return ConfigValue::ofInteger(i);
  double d = 0;
  if (parseFloat(text, d)) return ConfigValue::ofFloat(d);
  return ConfigValue::ofText(std::string(text));
}

// Reads line by line and never fails: a line that is neither a [section] nor holds "=" is skipped.
// Keys before the first section go under the empty name, and a key given twice keeps its last
// value. For example "[core]" and then "model = \"x\" # note" gives out["core"]["model"] = text x.
TomlFile parseTOML(std::string_view text) {
  TomlFile out;
  std::string section;
  for (const std::string& raw : base::split(text, "\n")) {
    // A "#" outside quotes starts a comment; quotes have no escapes.
    std::string line;
    char quote = 0;
    for (char c : raw) {
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '#') {
        break;
      }
      // The quotes stay in the line, because tomlValue needs them to tell text from numbers and
      // flags.
      line.push_back(c);
    }
    std::string_view t = base::trimSpace(line);
    if (t.empty()) continue;
    if (t.front() == '[' && t.back() == ']') {
      section = std::string(base::trimSpace(t.substr(1, t.size() - 2)));
      continue;
    }
    size_t eq = t.find('=');
    // The first "=" divides the line, so a value may contain more of them.
    if (eq == std::string_view::npos) continue;
    std::string key(base::trimSpace(t.substr(0, eq)));
    out[section][key] = tomlValue(base::trimSpace(t.substr(eq + 1)));
  }
  return out;
}

TomlFile loadTOML(const std::string& path) {
  // A project's file comes with its folder: one that is no regular file (a
  // link to a device, a FIFO) or is far past any config reads as none.
  auto text = base::readRegularFile(path, kMaxConfigBytes);
  // An unreadable or absent file gives no sections, and apply then changes nothing.
  if (!text) return {};
  return parseTOML(*text);
}

}  // namespace tessary::memory
