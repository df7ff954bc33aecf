/*
 * Turns one argument list into one memory operation and the text to print for it, mostly the
 * operation's answer as indented JSON. MemoryCLI reads the configuration, has parseCLIOptions sort
 * everything after the subcommand into options and words, then picks the branch by the
 * subcommand's name. A single option table serves both the parser and the help text. Parsing ends
 * before any branch runs, so a bad option stops the command before anything is added, reindexed or
 * installed. Failures travel up as failed Results through TRY.
 */
#include "hub/memory/cli.h"

#include <cstdio>
#include <filesystem>
#include <functional>

#include "base/sys/files.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/memory/config.h"
#include "hub/memory/context_blocks.h"
#include "hub/memory/embedder.h"
#include "hub/memory/journal.h"
#include "hub/memory/model_download.h"
#include "hub/memory/operations.h"
#include "hub/memory/record.h"
#include "hub/memory/reindex.h"
#include "hub/memory/wiring.h"

namespace tessary::memory {
using base::json;

// Given back as the error when the subcommand is absent or unknown. Nothing ties this text to
// optionSpecs or to the branches of MemoryCLI, so a new option or subcommand has to be added here
// by hand.
const char* const kMemoryUsage =
    "usage: vellumark-tessary memory <command>\n"
    "  search <query> [-k N] [--scope all|global|project]\n"
    "  get <name>\n"
    "  add --name N --type T --description D --body B [--pinned] [--scope project|global]\n"
    "  pinned\n"
    "  journal [--topic T] [--outcome O] [--query Q] [-k N]\n"
    "  reindex [--journal]\n"
    "  init                      make this folder a project (./.vellumark/)\n"
    "  install [--apps] [--no-memory] [--take-over]\n"
    "                            offer memory (and with --apps the app tools) to every session of the agents\n"
    "                            on this computer, not only the hub's own (the hub's settings do this too)\n"
    "  uninstall                 remove this binary's MCP entries\n"
    "  model                     download the embedding model (bge-small-en-v1.5)";

namespace {

// The kind decides how a value is found: integer and text take the next argument when there is no
// "=", a flag never does. So "-pinned false" turns pinned on and leaves "false" as a word.
enum class OptKind { integer, text, flag };

struct OptSpec {
  const char* name;
  OptKind kind;
  // May be empty but not null, since optionHelp reads its first character.
  const char* help;
  // Gets the value in all three forms and uses the one that fits its kind; the parser fills the
  // others with "", 0 or false.
  std::function<void(CLIOptions&, const std::string&, int64_t, bool)> set;
};

// Built on first use and kept for the life of the process, which is why the parser may hold a
// pointer to an entry.
const std::vector<OptSpec>& optionSpecs() {
  static const std::vector<OptSpec> specs = {
      {"k", OptKind::integer, "results", [](CLIOptions& o, auto&, int64_t v, bool) { o.k = v; }},
      {"scope", OptKind::text, "all | global | project",
       [](CLIOptions& o, const std::string& v, int64_t, bool) { o.scope = v; }},
      {"name", OptKind::text, "", [](CLIOptions& o, const std::string& v, int64_t, bool) { o.name = v; }},
      {"description", OptKind::text, "",
       [](CLIOptions& o, const std::string& v, int64_t, bool) { o.description = v; }},
      {"body", OptKind::text, "", [](CLIOptions& o, const std::string& v, int64_t, bool) { o.body = v; }},
      {"type", OptKind::text, "", [](CLIOptions& o, const std::string& v, int64_t, bool) { o.type = v; }},
      {"pinned", OptKind::flag, "", [](CLIOptions& o, auto&, int64_t, bool b) { o.pinned = b; }},
      {"topic", OptKind::text, "", [](CLIOptions& o, const std::string& v, int64_t, bool) { o.topic = v; }},
      {"outcome", OptKind::text, "",
       [](CLIOptions& o, const std::string& v, int64_t, bool) { o.outcome = v; }},
      {"query", OptKind::text, "", [](CLIOptions& o, const std::string& v, int64_t, bool) { o.query = v; }},
      {"journal", OptKind::flag, "", [](CLIOptions& o, auto&, int64_t, bool b) { o.journal = b; }},
      {"take-over", OptKind::flag, "", [](CLIOptions& o, auto&, int64_t, bool b) { o.takeOver = b; }},
      {"apps", OptKind::flag, "", [](CLIOptions& o, auto&, int64_t, bool b) { o.apps = b; }},
      {"no-memory", OptKind::flag, "", [](CLIOptions& o, auto&, int64_t, bool b) { o.noMemory = b; }},
  };
  return specs;
}

// The options of a subcommand as a help request shows them.
std::string optionHelp(const std::string& subcommand) {
  std::string out = base::format("Usage of %s:", subcommand);
  // Lists the whole table whatever the subcommand is; the subcommand only appears in the heading.
  for (const OptSpec& s : optionSpecs()) {
    out += base::format("\n  -%s", s.name);
    if (s.kind == OptKind::integer) out += " int";
    if (s.kind == OptKind::text) out += " string";
    if (*s.help) out += base::format("\n    \t%s", s.help);
  }
  return out;
}

// Takes these exact spellings only, so "yes" and "tRUE" are refused, and leaves `out` as it was
// when it refuses.
bool parseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

// Two overloads because the plain json type sorts its keys, while ordered_json keeps the order in
// which they were added.
std::string indented(const json& v) { return base::toJSONIndent(v) + "\n"; }
std::string indented(const base::ordered_json& v) { return base::toJSONIndent(v) + "\n"; }

// An option left out and one given as "-scope=" both arrive empty, so both get the fallback.
std::string orDefault(const std::string& v, const char* fallback) { return v.empty() ? fallback : v; }

[[nodiscard]] base::Result<std::string> initProject() {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) return base::fail(base::format("getwd: %s", ec.message()));
  std::string dir = cwd + "/.vellumark";
  TRY(base::makeDirs(dir + "/memory", 0755));
  TRY(base::makeDirs(dir + "/journal/entries", 0755));
  std::string toml = dir + "/config.toml";
  // When the existence check itself fails, `ec` is set and the file is left alone.
  if (!std::filesystem::exists(toml, ec) && !ec) {
    // The project's overrides are optional: a failed write is no failure.
    (void)makeIfMissing(toml, "# Project overrides for Vellumark.\n", 0644);
  }
  TRY(EnsureHome());
  return base::format("initialized project memory at %s\n", dir);
}

}  // namespace

// Walks the arguments once. For example {"red", "-k=3", "--scope", "all", "fox"} gives k = 3,
// scope = "all" and the words "red" and "fox". An option given twice keeps its last value.
base::Result<CLIOptions> parseCLIOptions(const std::string& subcommand,
                                         const std::vector<std::string>& args) {
  CLIOptions o;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // An empty argument and a lone "-" are words. A negative number such as "-5" is read as an
    // option name, so as a word it needs "--" before it.
    if (a.size() < 2 || a[0] != '-') {
      o.words.push_back(a);
      continue;
    }
    // One dash and two mean the same. A third stays at the front of the name and is refused below
    // as bad syntax.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (a == "--") {
      // The end of the options: the next argument is a word, whatever it holds.
      if (i + 1 < args.size()) o.words.push_back(args[++i]);
      continue;
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::fail(base::format("bad flag syntax: %s", a));
    }
    std::optional<std::string> value;
    // Cut at the first "=" only: "-body=a=b" gives "a=b". With "-body=" the value is present but
    // empty, so the next argument is not taken for it.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Help comes back as a failure, which keeps the subcommand from running.
    if (name == "help" || name == "h") return base::fail(optionHelp(subcommand));
    const OptSpec* known = nullptr;
    for (const OptSpec& s : optionSpecs()) {
      if (name == s.name) known = &s;
    }
    if (!known) return base::fail(base::format("flag provided but not defined: -%s", name));
    if (known->kind == OptKind::flag) {
      // A bare flag means true; only "=" with a false spelling turns it off.
      bool b = true;
      if (value && !parseBool(*value, b)) {
        return base::fail(base::format("invalid boolean value %q for -%s: parse error", *value, name));
      }
      known->set(o, "", 0, b);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return base::fail(base::format("flag needs an argument: -%s", name));
      // The next argument is taken even if it starts with a dash: "-body -x" sets body to "-x".
      value = args[++i];
    }
    if (known->kind == OptKind::integer) {
      int64_t v = 0;
      if (!base::parseInt(*value, v)) {
        return base::fail(base::format("invalid value %q for flag -%s: parse error", *value, name));
      }
      known->set(o, "", v, false);
    } else {
      known->set(o, *value, 0, false);
    }
  }
  return o;
}

base::Result<std::string> MemoryCLI(const std::vector<std::string>& args) {
  if (args.empty()) return base::fail(kMemoryUsage);
  SetLogger([](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  });
  Config cfg = LoadConfig();
  const std::string& sub = args[0];
  CLIOptions o = TRY(parseCLIOptions(sub, std::vector<std::string>(args.begin() + 1, args.end())));
  std::string words = base::join(o.words, " ");

  if (sub == "search") {
    // Zero (the option left out) and negative counts become 5. The cap of 1,048,576 is applied in
    // 64 bits before narrowing; 4294967297 would otherwise shrink to 1 as an int.
    int k = o.k < 1 ? 5 : static_cast<int>(std::min<int64_t>(o.k, 1 << 20));
    return indented(toJSON(SearchMemory(cfg, words, k, "", orDefault(o.scope, "all"))));
  }
  if (sub == "get") return indented(GetMemory(cfg, words, orDefault(o.scope, "all")));
  if (sub == "add") {
    // Everything comes from options here; loose words are ignored. The scope falls back to the
    // project, not to "all" as in the reading commands.
    MemoryInput in;
    in.name = o.name;
    in.type = o.type;
    in.description = o.description;
    in.body = o.body;
    in.pinned = o.pinned;
    return indented(TRY(AddMemory(cfg, orDefault(o.scope, "project"), std::move(in))));
  }
  if (sub == "pinned") return indented(ListPinned(cfg, orDefault(o.scope, "all")));
  if (sub == "reindex") {
    // The journal has an index of its own, and -scope plays no part in this case.
    if (o.journal) return indented(TRY(ReindexJournal(cfg)));
    json result = TRY(Reindex(cfg, orDefault(o.scope, "all")));
    // Reached only when Reindex succeeded, as TRY has returned otherwise.
    RenderPinned(cfg);
    return indented(result);
  }
  if (sub == "init") return initProject();
  if (sub == "journal") {
    JournalFilter f;
    f.topic = o.topic;
    f.outcome = o.outcome;
    f.query = o.query;
    // Same narrowing rule as for search, with 20 as the default. The text to look for comes from
    // -query, not from the words.
    f.k = o.k < 1 ? 20 : static_cast<int>(std::min<int64_t>(o.k, 1 << 20));
    return indented(toJSON(JournalSearch(cfg, f)));
  }
  if (sub == "install") {
    // The binary's path and the home folder come first, so a failure in either ends the run before
    // Install is called.
    std::string exe = TRY(hubExe());
    TRY(EnsureHome());
    Options opts;
    opts.Memory = !o.noMemory;
    opts.Apps = o.apps;
    opts.TakeOver = o.takeOver;
    return indented(toJSON(Install(cfg, exe, opts)));
  }
  if (sub == "uninstall") return indented(toJSON(Uninstall()));
  if (sub == "model") {
    // Nobody requests a stop on this source, so the token never cancels the call.
    std::stop_source never;
    TRY(EnsureModel(never.get_token()));
    return "model ready: " + downloadModelDir() + "\n";
  }
  return base::fail(kMemoryUsage);
}

}  // namespace tessary::memory
