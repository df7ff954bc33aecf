/*
 * Writes the hub's MCP server entry into each agent's own configuration, JSON or TOML, and takes
 * it out again. Install and Uninstall walk the table from adapters() under the wiring lock;
 * registerServer and dropHub do the work for one agent, each change under the agent-files lock.
 * JSON files pass through `object`, which keeps member order and value text, while TOML files are
 * edited only inside a marked block, after TOMLKeys has made sure that nothing outside it claims
 * the same table. Before an entry is removed or replaced, registeredCommandIn reads its command
 * and IsHubCommand tells this program's entries from another's.
 */
#include "hub/memory/wiring.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <re2/re2.h>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/process.h"
#include "base/text/json.h"
#include "base/text/raw_json.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/memory/context_blocks.h"
#include "hub/memory/reindex.h"

namespace tessary::memory {
namespace fs = std::filesystem;
using base::json;

namespace {

// Goes at the head of the vscode instructions file through writePreamble; the other agents have an
// empty preamble.
constexpr const char* kVSCodePreamble = "---\napplyTo: \"**\"\n---\n\n";
// Run with `-c`, so an interpreter that lacks either module exits with a nonzero code.
constexpr const char* kPythonImport = "import vellumark.mcp.server, mcp";
constexpr std::chrono::seconds kPythonCheckLimit{20};

std::string under(const std::string& dir, std::initializer_list<const char*> parts) {
  fs::path p(dir);
  for (const char* part : parts) p /= part;
  return p.string();
}

// The folder that holds the desktop programs' settings on this system.
std::string configHome(const std::string& home) {
  // An empty XDG_CONFIG_HOME counts as unset, as the XDG rules have it.
  std::string xdg = base::envOr("XDG_CONFIG_HOME");
  return xdg.empty() ? under(home, {".config"}) : xdg;
}

bool wiringEnabled(const Config& cfg, const std::string& name) {
  return std::find(cfg.AgentsEnabled.begin(), cfg.AgentsEnabled.end(), name) != cfg.AgentsEnabled.end();
}

// The markers start with '#', so TOML reads them as comments. outsideBlock and unregister find a
// block by this exact text: with another wording, blocks already in people's files would no longer
// be found. The blank after the name keeps "vellumark" from matching the block of "vellumark-hub".
std::string beginMarker(const std::string& server) { return "# >>> " + server + " mcp (managed) >>>"; }
std::string endMarker(const std::string& server) { return "# <<< " + server + " mcp (managed) <<<"; }
// The closing bracket is part of the match: "[mcp_servers.vellumark]" is found neither in
// "[mcp_servers.vellumark-hub]" nor in "[mcp_servers.vellumark.env]".
std::string tableHeader(const std::string& key, const std::string& server) {
  return "[" + key + "." + server + "]";
}

// The text outside the managed block of `server`.
std::string outsideBlock(const std::string& text, const std::string& server) {
  std::string begin = beginMarker(server), end = endMarker(server);
  size_t b = text.find(begin);
  if (b == std::string::npos) return text;
  size_t e = text.find(end, b + begin.size());
  // With the end marker gone, nobody can tell where the block stops, so the whole text counts as
  // the person's. The table after the begin marker is then seen as hand-written and gets no second
  // one.
  if (e == std::string::npos) return text;
  return text.substr(0, b) + text.substr(e + end.size());
}

// TOML read as far as it names keys: table headers, dotted keys, and every
// value skipped whole (strings of the four kinds, arrays and inline tables
// over lines), so a line inside a string is never taken for a header.
class TOMLKeys {
 public:
  explicit TOMLKeys(std::string_view text) : t_(text) {
    // A UTF-8 byte order mark is three bytes and belongs to no key, so reading starts behind it.
    if (t_.starts_with("\xEF\xBB\xBF")) i_ = 3;
  }

  // Whether the text defines `want` or anything under it, or gives a table
  // above it a value of its own (an inline table, an array of tables), in
  // any spelling: a table of ours beside it would be a second definition,
  // and the agent would refuse the whole file. Text that does not read as
  // TOML counts as such.
  bool touches(const std::vector<std::string>& want) {
    // The header in force; a plain key below it is relative to this path. It is empty until the
    // first header.
    std::vector<std::string> table;
    while (i_ < t_.size()) {
      blanks();
      if (i_ >= t_.size()) break;
      if (lineEnd()) continue;
      if (i_ >= t_.size()) break;  // a last comment
      std::vector<std::string> path;
      if (t_[i_] == '[') {
        // "[[" opens an array of tables and needs two closing brackets as well.
        bool array = i_ + 1 < t_.size() && t_[i_ + 1] == '[';
        i_ += array ? 2 : 1;
        if (!key(path) || !take(']') || (array && !take(']'))) return true;
        // For mcp_servers.vellumark, the header [mcp_servers.vellumark.env] lies under it and
        // counts. A plain [mcp_servers] does not, since TOML lets a subtable be added to it later,
        // but [[mcp_servers]] does, since it makes the parent an array.
        if (under(path, want) || (array && above(path, want))) return true;
        table = path;
      } else {
        // Key paths are made absolute: `vellumark.command = "x"` below [mcp_servers] becomes
        // mcp_servers.vellumark.command and is found.
        path = table;
        if (!key(path)) return true;
        blanks();
        if (!take('=') || !value()) return true;
        // Here a parent counts without further test: `mcp_servers = {}` closes that table, and no
        // header may extend it.
        if (under(path, want) || above(path, want)) return true;
      }
      blanks();
      // After a header or a pair only a comment, a line end or the end of the text may follow;
      // anything else means the text was misread.
      if (!lineEnd() && i_ < t_.size()) return true;
    }
    return false;
  }

 private:
  static bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // True when `want` is a prefix of `path` or equal to it. The size test comes first, so
  // std::equal never reads past the end of `path`.
  static bool under(const std::vector<std::string>& path, const std::vector<std::string>& want) {
    return path.size() >= want.size() && std::equal(want.begin(), want.end(), path.begin());
  }
  // True only for a real prefix of `want`; an equal path belongs to under().
  static bool above(const std::vector<std::string>& path, const std::vector<std::string>& want) {
    return path.size() < want.size() && std::equal(path.begin(), path.end(), want.begin());
  }
  // The range test is needed because substr throws when its start lies beyond the end.
  bool at(std::string_view s) const { return i_ <= t_.size() && t_.substr(i_).starts_with(s); }
  bool take(char c) {
    if (i_ >= t_.size() || t_[i_] != c) return false;
    i_++;
    return true;
  }
  void blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t')) i_++;
  }
  // A comment and the line's end.
  bool lineEnd() {
    // The comment's own line feed is left in place for the tests below. A comment that ends the
    // text therefore gives false with i_ at the end, which touches() checks for.
    if (i_ < t_.size() && t_[i_] == '#') {
      while (i_ < t_.size() && t_[i_] != '\n') i_++;
    }
    if (at("\r\n")) {
      i_ += 2;
      return true;
    }
    return take('\n');
  }
  // Blanks, comments and line ends, as between an array's values.
  void gaps() {
    for (;;) {
      blanks();
      // lineEnd() is called only when it has something to consume, so every round moves forward
      // and the loop ends.
      if (i_ >= t_.size() || !(t_[i_] == '#' || t_[i_] == '\n' || at("\r\n"))) return;
      lineEnd();
    }
  }
  // Appends to `path` rather than replacing it, which is how touches() puts a key behind its
  // table. `a . "b.c"` adds two parts, a and b.c: a dot inside quotes does not split.
  bool key(std::vector<std::string>& path) {
    do {
      blanks();
      std::string part;
      if (!simpleKey(part)) return false;
      path.push_back(std::move(part));
      blanks();
    } while (take('.'));
    return true;
  }
  bool simpleKey(std::string& out) {
    if (i_ >= t_.size()) return false;
    if (t_[i_] == '"') return basic(&out);
    if (t_[i_] == '\'') return literal(&out);
    size_t b = i_;
    while (i_ < t_.size() && (alnum(t_[i_]) || t_[i_] == '_' || t_[i_] == '-')) i_++;
    out = t_.substr(b, i_ - b);
    // A bare key must have at least one character, so a line such as `= 1` fails here.
    return i_ > b;
  }
  // A one-line "..." string, its escapes read into `out` when given.
  bool basic(std::string* out) {
    i_++;
    // Stopping at a line feed makes an unclosed string fail at the last take() instead of
    // swallowing the lines after it.
    while (i_ < t_.size() && t_[i_] != '"' && t_[i_] != '\n') {
      if (t_[i_] != '\\') {
        if (out) out->push_back(t_[i_]);
        i_++;
        continue;
      }
      if (++i_ >= t_.size()) return false;
      char c = t_[i_++];
      // Two parallel tables: the letter at one index in `plain` stands for the character at the
      // same index in `meant`, so `n`, at index 2, gives a line feed.
      const char* plain = "btnfr\"\\";
      const char* meant = "\b\t\n\f\r\"\\";
      // strchr also finds the terminating zero, so a NUL byte in the text would count as a known
      // escape without the test of `c`.
      if (const char* p = std::strchr(plain, c); p && c) {
        if (out) out->push_back(meant[p - plain]);
      } else if (c == 'u' || c == 'U') {
        size_t n = c == 'u' ? 4 : 8;
        // Checked before the digits are read, since a cut-off escape at the end of the text would
        // index past it.
        if (i_ + n > t_.size()) return false;
        uint32_t r = 0;
        for (size_t k = 0; k < n; k++) {
          int d = hexValue(t_[i_ + k]);
          if (d < 0) return false;
          r = r * 16 + static_cast<uint32_t>(d);
        }
        i_ += n;
        if (out) base::utf8::append(*out, static_cast<char32_t>(r));
      } else {
        return false;
      }
    }
    return take('"');
  }
  bool literal(std::string* out) {
    // Literal strings have no escapes: a backslash is an ordinary character and the next
    // apostrophe ends the string.
    size_t b = ++i_;
    while (i_ < t_.size() && t_[i_] != '\'' && t_[i_] != '\n') i_++;
    if (out) *out = t_.substr(b, i_ - b);
    return take('\'');
  }
  // A """ or ''' string: up to two quotes more stand just before its end.
  bool multiLine(char q) {
    // The caller has already seen the three opening quotes. In a """ string a backslash takes the
    // next character with it, so an escaped quote cannot start the end; in a ''' string it means
    // nothing.
    std::string three(3, q);
    i_ += 3;
    while (i_ < t_.size() && !at(three)) i_ += (q == '"' && t_[i_] == '\\') ? 2 : 1;
    if (i_ >= t_.size()) return false;
    i_ += 3;
    // In `"""a"""""` the first three quotes after the a stop the search and this takes the other
    // two, which would otherwise be read as a new string.
    for (int k = 0; k < 2 && i_ < t_.size() && t_[i_] == q; k++) i_++;
    return true;
  }
  // Steps over one value without keeping it and calls itself for nested arrays and tables. False
  // means the text cannot be followed any further, and touches() then answers true.
  bool value() {
    blanks();
    if (i_ >= t_.size()) return false;
    char c = t_[i_];
    // The three-quote test must come first, or `"""` would be read as an empty string followed by
    // a stray quote.
    if (c == '"') return at("\"\"\"") ? multiLine('"') : basic(nullptr);
    if (c == '\'') return at("\'\'\'") ? multiLine('\'') : literal(nullptr);
    if (c == '[') {
      i_++;
      for (;;) {
        gaps();
        // Tested again after each comma, so a trailing comma as in [1, 2,] is accepted.
        if (take(']')) return true;
        if (!value()) return false;
        gaps();
        if (take(']')) return true;
        if (!take(',')) return false;
      }
    }
    if (c == '{') {
      i_++;
      blanks();
      if (take('}')) return true;
      for (;;) {
        std::vector<std::string> inner;
        // A comma must be followed by another key here, unlike in an array. The inner keys are
        // read only to get past them: the outer key's path already decides the match.
        if (!key(inner) || !take('=') || !value()) return false;
        blanks();
        if (take('}')) return true;
        if (!take(',')) return false;
      }
    }
    // A number, a flag or a date; a date and its time may stand a blank apart.
    auto word = [&] {
      size_t b = i_;
      while (i_ < t_.size() && (alnum(t_[i_]) || (t_[i_] && std::strchr("_+-.:", t_[i_])))) i_++;
      return i_ - b;
    };
    size_t n = word();
    // Recognises a date by its shape: in 2024-05-01 the word is ten long, with dashes at indexes 4
    // and 7, which are i_ - 6 and i_ - 3 once it is read. The time is taken only when a digit
    // follows the blank, so other text there is still noticed.
    if (n == 10 && t_[i_ - 6] == '-' && t_[i_ - 3] == '-' && at(" ") && i_ + 1 < t_.size() &&
        (t_[i_ + 1] >= '0' && t_[i_ + 1] <= '9')) {
      i_++;
      word();
    }
    return n > 0;
  }

  std::string_view t_;
  size_t i_ = 0;
};

// Whether the person wrote a table of that server (or of its variables)
// themselves, or the file leaves no room for one: a block beside it would
// give the agent two tables of one name.
bool handWrittenTable(const std::string& text, const std::string& key, const std::string& server) {
  // The managed block is cut out first, since its own table would otherwise always count as
  // hand-written and no block could be updated.
  return TOMLKeys(outsideBlock(text, server)).touches({key, server});
}

std::string registerTOML(const std::string& server, const std::string& command,
                         const std::vector<std::string>& args, const Variables& vars, const adapter& a) {
  base::ProcessLock held = lockAgentFiles();
  // Looked at in the file as it is changed: a table the person saves
  // meanwhile gets no second one of its name beside it.
  std::string word = writeMarkedBlockLocked(
      a.mcpConfig, tomlBlock(a.key, server, command, args, vars), beginMarker(server), endMarker(server),
      [&](const std::string& text) { return handWrittenTable(text, a.key, server); });
  // The three words for a written file become one, so that Install sees the same "registered" for
  // TOML and JSON agents. Other words pass through unchanged.
  if (word == "created" || word == "updated" || word == "appended") return "registered";
  return word;
}

std::string registerJSON(const std::string& server, const std::string& command,
                         const std::vector<std::string>& args, const Variables& vars, const adapter& a) {
  base::ProcessLock held = lockAgentFiles();
  // This is the whole entry: an old one that differs is replaced, not merged, so fields added to
  // it by hand are lost.
  json entry = {{"command", command}, {"args", args}};
  if (!vars.empty()) {
    json env = json::object();
    for (const auto& [k, v] : vars) env[k] = v;
    entry["env"] = env;
  }
  for (const auto& [k, v] : a.specExtra) entry[k] = v;
  std::string word;
  auto done = changeAgentFile(a.mcpConfig, [&](const std::optional<std::string>& raw) -> Result<std::optional<std::string>> {
    std::string skipped = "skipped: " + a.mcpConfig + " is not valid JSON";
    // Set before any parsing, so each early return below reports it without naming it again; only
    // the paths that get through change the word.
    word = skipped;
    // A missing file reads as empty text, which readObject takes as an object without members, so
    // the file is started from nothing.
    auto file = readObject(raw.value_or(""));
    if (!file) return std::optional<std::string>();
    object list;
    if (const std::string* v = file->get(a.key)) {
      auto l = readObject(*v);
      // A list that is there but is no object is left alone rather than overwritten.
      if (!l || base::trimSpace(*v).empty()) return std::optional<std::string>();
      list = std::move(*l);
    }
    if (const std::string* old = list.get(server)) {
      auto stored = base::parseJSON(*old);
      // Compared as values, not as text, so an entry that differs only in its spacing causes no
      // rewrite.
      if (stored && base::jsonEqual(*stored, entry)) {
        word = "unchanged";
        return std::optional<std::string>();
      }
    }
    list.set(server, base::toJSON(entry));
    // Only this member's text is new; the person's other settings go back with the text they had.
    file->set(a.key, bytes(list));
    word = "registered";
    return std::optional<std::string>(agentJSONText(bytes(*file)));
  });
  if (!done) return "failed: " + done.error().message();
  return word;
}

}  // namespace

// The fields are filled by position, in the order `adapter` declares them. `marker` is the path
// that shows the agent is present; an agent with no context files gets the server entry but no
// blocks.
std::vector<adapter> adapters() {
  std::string home = base::userHomeDir();
  std::string vscode = under(configHome(home), {"Code", "User"});
  std::string desktop = under(configHome(home), {"Claude"});
  std::vector<adapter> out;
  auto add = [&](adapter a) { out.push_back(std::move(a)); };
  add({"claude", under(home, {".claude.json"}), false, "mcpServers", {under(home, {".claude", "CLAUDE.md"})},
       under(home, {".claude"}), "CLAUDE.md", {}, ""});
  add({"claude_desktop", under(desktop, {"claude_desktop_config.json"}), false, "mcpServers", {}, desktop, "", {},
       ""});
  add({"codex", under(home, {".codex", "config.toml"}), true, "mcp_servers", {under(home, {".codex", "AGENTS.md"})},
       under(home, {".codex"}), "AGENTS.md", {}, ""});
  add({"gemini", under(home, {".gemini", "settings.json"}), false, "mcpServers",
       {under(home, {".gemini", "GEMINI.md"})}, under(home, {".gemini"}), "GEMINI.md", {}, ""});
  add({"antigravity", under(home, {".gemini", "antigravity", "mcp_config.json"}), false, "mcpServers", {},
       under(home, {".gemini", "antigravity"}), "AGENTS.md", {}, ""});
  add({"vscode", under(vscode, {"mcp.json"}), false, "servers",
       {under(vscode, {"prompts", "vellumark.instructions.md"})}, vscode, ".github/copilot-instructions.md",
       {{"type", "stdio"}}, kVSCodePreamble});
  add({"cursor", under(home, {".cursor", "mcp.json"}), false, "mcpServers", {}, under(home, {".cursor"}),
       "AGENTS.md", {}, ""});
  add({"windsurf", under(home, {".codeium", "windsurf", "mcp_config.json"}), false, "mcpServers",
       {under(home, {".codeium", "windsurf", "memories", "global_rules.md"})},
       under(home, {".codeium", "windsurf"}), "AGENTS.md", {}, ""});
  return out;
}

base::ordered_json toJSON(const AgentResult& r) {
  base::ordered_json o = {{"agent", r.Agent}, {"server", r.Server}, {"mcp", r.MCP}, {"memory", r.Memory}};
  // Empty lists are left out of the object instead of being written as [].
  if (!r.ContextFiles.empty()) o["context_files"] = r.ContextFiles;
  if (!r.Removed.empty()) o["removed"] = r.Removed;
  return o;
}

base::ordered_json toJSON(const std::vector<AgentResult>& results) {
  base::ordered_json out = base::ordered_json::array();
  for (const AgentResult& r : results) out.push_back(toJSON(r));
  return out;
}

namespace {
// A static inside a function is built at its first use, so the slot can be set before main without
// depending on the order of other statics.
std::function<std::string()>& selfExeSlot() {
  static std::function<std::string()> slot;
  return slot;
}
}  // namespace

void setSelfExe(std::function<std::string()> selfExe) { selfExeSlot() = std::move(selfExe); }

Result<std::string> hubExe() {
  // An unset slot and a function that answers with an empty text end in the same error.
  std::string exe = selfExeSlot() ? selfExeSlot()() : "";
  if (exe.empty()) return base::fail("can't find Tessary's own file");
  return exe;
}

// Replaces in place, so an updated entry keeps its position in the person's file; a new name goes
// last. `raw` must be valid JSON text, since bytes() writes it as it stands.
void object::set(const std::string& name, std::string raw) {
  for (size_t i = 0; i < keys.size(); i++) {
    if (keys[i] == name) {
      vals[i] = std::move(raw);
      return;
    }
  }
  keys.push_back(name);
  vals.push_back(std::move(raw));
}

// The pointer goes into `vals`: a later set() or erase() may leave it dangling. Null means the
// name is absent.
const std::string* object::get(const std::string& name) const {
  for (size_t i = 0; i < keys.size(); i++) {
    if (keys[i] == name) return &vals[i];
  }
  return nullptr;
}

bool object::erase(const std::string& name) {
  for (size_t i = 0; i < keys.size(); i++) {
    if (keys[i] == name) {
      // `keys` and `vals` are matched by index, so both must lose the same position.
      keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(i));
      vals.erase(vals.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

Result<object> readObject(std::string_view text) {
  object o;
  // Blank text is an empty object, not an error. Callers that read a member's value this way test
  // for blank themselves.
  if (base::trimSpace(text).empty()) return o;
  if (!json::accept(text)) {
    // Parsed a second time only to get an error message; text that accept() refused is refused
    // here even if parseJSON takes it.
    auto parsed = base::parseJSON(text);
    return base::fail(parsed ? base::Error("invalid JSON") : parsed.error());
  }
  auto members = base::orderedMembers(text);
  if (!members) return base::fail("not a JSON object");
  for (auto& [k, v] : *members) {
    o.keys.push_back(std::move(k));
    o.vals.push_back(std::move(v));
  }
  return o;
}

// Names are escaped again, values are pasted unchanged: keys a and b with the texts 1 and [2] give
// {"a":1,"b":[2]}.
std::string bytes(const object& o) {
  std::string out = "{";
  for (size_t i = 0; i < o.keys.size(); i++) {
    if (i) out += ",";
    out += base::jsonString(o.keys[i]) + ":" + o.vals[i];
  }
  return out + "}";
}

std::string agentJSONText(std::string_view text) { return base::indentJSON(text) + "\n"; }

std::string tomlStr(std::string_view s) {
  // The literal form needs no escaping, so a path such as C:\bin\hub stays readable. A text with
  // an apostrophe, a line break or a tab cannot use it here and is written as a JSON string, which
  // TOML reads as a basic string.
  if (s.find_first_of("'\n\r\t") == std::string_view::npos) return "'" + std::string(s) + "'";
  return base::jsonString(s);
}

std::string tomlBlock(const std::string& key, const std::string& server, const std::string& command,
                      const std::vector<std::string>& args, const Variables& vars) {
  std::string out = beginMarker(server) + "\n" + tableHeader(key, server) + "\n";
  out += "command = " + tomlStr(command) + "\n";
  std::vector<std::string> quoted;
  for (const std::string& a : args) quoted.push_back(tomlStr(a));
  out += "args = [" + base::join(quoted, ", ") + "]\n";
  if (!vars.empty()) {
    // In name order, so the same settings give the same block.
    Variables sorted = vars;
    std::sort(sorted.begin(), sorted.end());
    // The variables must follow `command` and `args`: after this header every key belongs to the
    // env table.
    out += "[" + key + "." + server + ".env]\n";
    for (const auto& [k, v] : sorted) out += k + " = " + tomlStr(v) + "\n";
  }
  return out + endMarker(server) + "\n";
}

std::string registerServer(const std::string& server, const std::string& command,
                           const std::vector<std::string>& args, Variables vars, const adapter& a) {
  return a.toml ? registerTOML(server, command, args, vars, a) : registerJSON(server, command, args, vars, a);
}

namespace {
std::function<void(std::string_view)>& wiringStepHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}
}  // namespace

void detail::setWiringStepHook(std::function<void(std::string_view)> hook) { wiringStepHook() = std::move(hook); }

std::string unregister(const std::string& server, const adapter& a) {
  base::ProcessLock held = lockAgentFiles();
  if (wiringStepHook()) wiringStepHook()("unregister-locked");
  // Without a readable file there is nothing to take out, and the change below is not started.
  if (!base::readFile(a.mcpConfig)) return "absent";
  std::string word;
  auto done = changeAgentFile(a.mcpConfig, [&](const std::optional<std::string>& raw) -> Result<std::optional<std::string>> {
    word = "absent";
    if (!raw) return std::optional<std::string>();
    auto command = registeredCommandIn(*raw, server, a);
    // Decided on the same text that is edited below, so an entry another program wrote just before
    // is seen and left in place.
    if (!command || !IsHubCommand(*command)) return std::optional<std::string>();
    if (a.toml) {
      std::string begin = beginMarker(server), end = endMarker(server);
      size_t b = raw->find(begin);
      size_t e = b == std::string::npos ? std::string::npos : raw->find(end, b + begin.size());
      // A hub command outside a complete marked block was put there by hand, so it stays and the
      // answer is "absent".
      if (e == std::string::npos) return std::optional<std::string>();
      std::string text = raw->substr(0, b) + raw->substr(e + end.size());
      while (!text.empty() && text.back() == '\n') text.pop_back();
      // The block's removal can leave blank lines at the end; they shrink to one line feed. A file
      // that held nothing but the block ends up as a single line feed.
      text += "\n";
      word = "removed";
      return std::optional<std::string>(std::move(text));
    }
    auto file = readObject(*raw);
    if (!file) return std::optional<std::string>();
    const std::string* v = file->get(a.key);
    if (!v) return std::optional<std::string>();
    auto list = readObject(*v);
    // Returns without new text when the server is not in the list, so `word` stays "absent".
    if (!list || base::trimSpace(*v).empty() || !list->erase(server)) return std::optional<std::string>();
    file->set(a.key, bytes(*list));
    word = "removed";
    return std::optional<std::string>(agentJSONText(bytes(*file)));
  });
  return done ? word : "failed";
}

std::optional<std::string> registeredCommand(const std::string& server, const adapter& a) {
  auto raw = base::readFile(a.mcpConfig);
  if (!raw) return std::nullopt;
  return registeredCommandIn(*raw, server, a);
}

std::optional<std::string> registeredCommandIn(std::string_view text, const std::string& server,
                                               const adapter& a) {
  if (a.toml) {
    std::string header = tableHeader(a.key, server);
    size_t at = 0;
    for (;;) {
      at = text.find(header, at);
      if (at == std::string::npos) return std::nullopt;
      // The header counts only at the start of a line; the same text in a comment or after other
      // characters is passed over and the search goes on.
      if (at == 0 || text[at - 1] == '\n') break;
      at += header.size();
    }
    size_t from = at + header.size();
    size_t to = from;
    for (;;) {
      size_t nl = text.find('\n', to);
      if (nl == std::string::npos) {
        to = text.size();
        break;
      }
      to = nl + 1;
      // The section ends at the next line that begins with '[', so the command of a following
      // table is never taken for this one's.
      if (to < text.size() && text[to] == '[') break;
    }
    // A basic string (which tomlStr writes for texts with a quote) is read
    // with its escapes, a literal one as it stands.
    static const RE2 kCommand(R"re(command\s*=\s*(?:("(?:[^"\\\n]|\\.)*")|'([^'\n]*)'))re");
    std::string basic, literal;
    re2::StringPiece section(text.data() + from, to - from);
    if (!RE2::PartialMatch(section, kCommand, &basic, &literal)) return std::nullopt;
    // The first group includes its quotes, so even an empty basic string gives two characters. An
    // empty `basic` therefore means that the literal form matched.
    if (basic.empty()) return literal;
    auto decoded = base::parseJSON(basic);
    if (!decoded || !decoded->is_string()) return std::nullopt;
    return decoded->get<std::string>();
  }
  auto doc = base::parseJSON(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto list = doc->find(a.key);
  if (list == doc->end() || !list->is_object()) return std::nullopt;
  auto entry = list->find(server);
  if (entry == list->end() || !entry->is_object()) return std::nullopt;
  auto command = entry->find("command");
  if (command == entry->end() || !command->is_string()) return std::nullopt;
  return command->get<std::string>();
}

// Looks only at the last path part, split at either kind of slash and in lower case:
// /opt/Vellumark-Hub.exe counts, /opt/vellumark-hub/python3 does not. Since it tests a prefix, a
// version or an extension may follow the name.
bool IsHubCommand(std::string_view command) {
  size_t slash = command.find_last_of("/\\");
  std::string last = base::toLowerASCII(slash == std::string_view::npos ? command : command.substr(slash + 1));
  return base::startsWith(last, "vellumark-hub") || base::startsWith(last, "vellumark-tessary");
}

bool pythonServerWorks(const std::string& command) {
  static std::mutex mu;
  static std::map<std::string, bool> known;
  // Held while the child runs, so a second caller waits for the answer, up to the time limit,
  // instead of starting the same check again.
  std::lock_guard lock(mu);
  if (auto it = known.find(command); it != known.end()) return it->second;
  base::RunOptions o;
  o.spawn.argv = {command, "-c", kPythonImport};
  o.spawn.stderrTo = base::StderrTo::discard;
  o.timeout = kPythonCheckLimit;
  o.keepHead = 0;
  o.drainAfterExit = std::chrono::milliseconds(100);
  auto run = base::runProcess(o);
  bool works = run && !run->timedOut && run->exitCode == 0;
  // Failures are kept too: a Python server repaired later is noticed only after this process
  // restarts.
  known[command] = works;
  return works;
}

void dropHub(const std::string& server, AgentResult& result, const adapter& a) {
  // Only what was really taken out is reported, and the blocks go with it.
  if (unregister(server, a) != "removed") return;
  result.Removed.push_back(server);
  // Only the memory server has blocks in the context files; dropping the apps entry must not touch
  // them.
  if (server != kMemoryServer) return;
  for (const std::string& f : a.contextFiles) {
    if (removeBlocks(f)) result.ContextFiles.push_back(f);
  }
}

namespace {

// An agent's wiring is several writes (its entry, the entry it replaces,
// the blocks in its context files): two wirings at once (the hub's set-up
// and `memory install` or `uninstall`) would interleave them into a state
// neither asked for, such as blocks beside no entry at all. Taken before
// the stores' and the agent-files locks.
base::ProcessLock lockWiring() {
  std::string home = HomeDir();
  (void)base::makeDirs(home, 0755);
  if (wiringStepHook()) wiringStepHook()("wiring-wait");
  return base::ProcessLock(home + "/" + kWiringLockName);
}

}  // namespace

std::vector<AgentResult> Install(const Config& cfg, const std::string& exe, const Options& opts) {
  base::ProcessLock wiring = lockWiring();
  std::string protocol = ProtocolBlock(cfg);
  std::vector<AgentResult> out;
  for (const adapter& a : adapters()) {
    // An agent must be both enabled in the settings and present on disk; otherwise its files are
    // not even read.
    if (!wiringEnabled(cfg, a.name) || !base::fileExists(a.marker)) continue;
    AgentResult r;
    r.Agent = a.name;
    Variables vars = {{"VELLUMARK_HOME", cfg.Home}};
    bool otherWorks = false;
    // Another program's memory server is kept only if it really starts. One that fails the check
    // is replaced, and TakeOver replaces it without asking.
    if (auto command = registeredCommand(kMemoryServer, a);
        command && !IsHubCommand(*command) && !opts.TakeOver) {
      otherWorks = pythonServerWorks(*command);
    }
    if (opts.Memory && !otherWorks) {
      std::vector<std::string> args = {"mcp"};
      // With both parts wanted, one memory entry carries them, which is why the separate apps
      // entry is dropped below.
      if (!opts.Apps) args.push_back("--no-apps");
      vars.emplace_back("VELLUMARK_CONTEXT_FILES", "1");
      r.Server = kMemoryServer;
      r.Memory = "hub";
      r.MCP = registerServer(kMemoryServer, exe, args, vars, a);
      if (wiringStepHook()) wiringStepHook()("registered");
      dropHub(kAppsServer, r, a);
      // Blocks beside no entry of ours would tell of tools the agent lacks,
      // and no uninstall could find them again.
      bool wired = r.MCP == "registered" || r.MCP == "unchanged";
      for (const std::string& f : wired ? a.contextFiles : std::vector<std::string>{}) {
        writePreamble(f, a.preamble);
        auto ok = [](const std::string& word) { return word != "failed" && word != "skipped"; };
        bool pinnedOK;
        {
          // Made where it is written: another process may pin meanwhile.
          std::vector<base::ProcessLock> held = lockPinnedSources(cfg);
          pinnedOK = ok(writeMarkedBlock(f, PinnedBlock(cfg).text, kPinnedBegin, kPinnedEnd));
        }
        bool protocolOK = ok(writeMarkedBlock(f, protocol, kProtocolBegin, kProtocolEnd));
        // Only files that hold the blocks now are reported.
        if (pinnedOK && protocolOK) r.ContextFiles.push_back(f);
      }
    } else if (opts.Apps) {
      if (otherWorks) r.Memory = "python";
      // Takes out only an entry of this program's own; a working Python server under the same name
      // stays, because unregister checks the command.
      dropHub(kMemoryServer, r, a);
      r.Server = kAppsServer;
      r.MCP = registerServer(kAppsServer, exe, {"mcp", "--no-memory"}, vars, a);
    } else {
      if (otherWorks) r.Memory = "python";
      dropHub(kMemoryServer, r, a);
      dropHub(kAppsServer, r, a);
      // An agent from which nothing was taken is not reported, even when its Python server was
      // found working.
      if (r.Removed.empty()) continue;
      r.MCP = "removed";
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<AgentResult> Uninstall() {
  base::ProcessLock wiring = lockWiring();
  std::vector<AgentResult> out;
  // Goes through the whole table without asking whether an agent is enabled or present, so entries
  // from earlier settings are found as well.
  for (const adapter& a : adapters()) {
    AgentResult r;
    r.Agent = a.name;
    dropHub(kMemoryServer, r, a);
    dropHub(kAppsServer, r, a);
    if (r.Removed.empty()) continue;
    r.MCP = "removed";
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tessary::memory
