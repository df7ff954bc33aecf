#include "hub/machines/prod_marks.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "base/sys/clock.h"
#include "base/sys/log.h"
#include "base/sys/secrets.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/apphost/notify.h"
#include "hub/core/targets.h"
#include "hub/machines/computer_file.h"
#include "hub/machines/plan_hosts.h"
#include "hub/machines/plan_words.h"
#include "hub/machines/plans.h"

namespace tessary::machines {
namespace {

constexpr int64_t kRealHostMs = 10 * 60 * 1000;
constexpr auto kSshGLimit = std::chrono::seconds(5);
constexpr int kAskMinutes = 5;
constexpr auto kAskPoll = std::chrono::milliseconds(300);
constexpr const char* kAskerLeft = "the AI session had stopped waiting for the answer, so nothing ran";
// How deep quotes inside quotes are read for an ssh run from here.
constexpr int kUnquoteLevels = 4;

struct RealHosts {
  std::mutex mu;
  struct Seen {
    std::string host;
    int64_t at = 0;
  };
  std::map<std::string, Seen> seen;
};

RealHosts& realHosts() {
  static RealHosts r;
  return r;
}

bool isThisComputer(const std::string& m) { return m.empty() || m == "this computer"; }

// ---- Words of a command ----

// The part cut at blanks as the shell reads it: quotes and backslashes
// removed, quoted blanks kept in the word (no expansion: what could expand
// was refused before).
std::vector<std::string> shellWords(std::string_view part) {
  std::vector<std::string> out;
  std::string cur;
  bool in = false;
  char quote = 0;
  for (size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (quote == '\'') {
      if (c == quote) quote = 0;
      else cur.push_back(c);
      continue;
    }
    if (c == '\\' && i + 1 < part.size()) {
      char next = part[i + 1];
      // Inside double quotes a backslash escapes only these.
      if (quote == '"' && std::string_view("$`\"\\\n").find(next) == std::string_view::npos) {
        cur.push_back(c);
        continue;
      }
      ++i;
      if (next != '\n') cur.push_back(next);
      in = true;
      continue;
    }
    if (quote == '"') {
      if (c == quote) quote = 0;
      else cur.push_back(c);
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      in = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (in) out.push_back(std::move(cur));
      cur.clear();
      in = false;
      continue;
    }
    cur.push_back(c);
    in = true;
  }
  if (in) out.push_back(std::move(cur));
  return out;
}

bool isShortCluster(const std::string& w) { return w.size() > 1 && w[0] == '-' && w[1] != '-'; }

// Whether a short option cluster ("-rno") holds `letter` before any of the
// letters that take the rest as their argument.
bool clusterHas(const std::string& w, char letter, std::string_view takesArg) {
  if (!isShortCluster(w)) return false;
  for (size_t i = 1; i < w.size(); ++i) {
    if (w[i] == letter) return true;
    if (takesArg.find(w[i]) != std::string_view::npos) return false;
  }
  return false;
}

// Whether `w` names the long option `name`: GNU programs take any
// unambiguous start of it ("--in" for "--in-place"), with "=value" or not.
// An ambiguous start counts too: the program refuses it anyway.
bool longOption(const std::string& w, std::string_view name) {
  std::string_view key(w);
  key = key.substr(0, key.find('='));
  return key.size() > 2 && key.starts_with("--") && name.starts_with(key);
}

// Whether `w` is a long option that takes the next word as its value.
bool longWithValue(const std::string& w, std::string_view name) {
  return w.find('=') == std::string::npos && longOption(w, name);
}

// The operands of a command (the words that are not options or their
// arguments); `withArg` are the short options that take the next word.
std::vector<std::string> operands(const std::vector<std::string>& args, std::string_view withArg) {
  std::vector<std::string> out;
  bool onlyOperands = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (onlyOperands || w == "-" || w.empty() || w[0] != '-') {
      out.push_back(w);
      continue;
    }
    if (w == "--") {
      onlyOperands = true;
      continue;
    }
    if (w.starts_with("--")) continue;
    // A short cluster: its last letter takes the next word when it takes
    // an argument and nothing follows it.
    for (size_t k = 1; k < w.size(); ++k) {
      if (withArg.find(w[k]) != std::string_view::npos) {
        if (k == w.size() - 1) ++i;
        break;
      }
    }
  }
  return out;
}

// Skips a delimited section of a sed script (after its delimiter) with its
// escapes; false when it does not end.
bool skipDelimited(std::string_view s, size_t& i, char delim) {
  while (i < s.size()) {
    char c = s[i++];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == delim) return true;
  }
  return false;
}

void skipSedAddress(std::string_view s, size_t& i) {
  auto one = [&] {
    if (i < s.size() && s[i] == '$') {
      ++i;
      return;
    }
    if (i < s.size() && (s[i] == '/' || s[i] == '\\')) {
      char delim = '/';
      if (s[i] == '\\') {
        ++i;
        if (i >= s.size()) return;
        delim = s[i];
      }
      ++i;
      skipDelimited(s, i, delim);
      while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
      return;
    }
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '~')) ++i;
  };
  one();
  if (i < s.size() && s[i] == ',') {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '~')) ++i;
    one();
  }
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '!')) ++i;
}

// Whether a sed script runs commands or writes files: the e, w and W
// commands, and the e and w flags of s.
bool sedScriptWrites(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '{' || c == '}') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    skipSedAddress(s, i);
    if (i >= s.size()) return false;
    char cmd = s[i++];
    switch (cmd) {
      case 'e':
      case 'w':
      case 'W':
        return true;
      case 's': {
        if (i >= s.size()) return false;
        char delim = s[i++];
        if (!skipDelimited(s, i, delim) || !skipDelimited(s, i, delim)) return false;
        while (i < s.size() && std::isalnum(static_cast<unsigned char>(s[i]))) {
          if (s[i] == 'e' || s[i] == 'w') return true;
          ++i;
        }
        break;
      }
      case 'y': {
        if (i >= s.size()) return false;
        char delim = s[i++];
        if (!skipDelimited(s, i, delim) || !skipDelimited(s, i, delim)) return false;
        break;
      }
      case 'a':
      case 'i':
      case 'c':
      case 'r':
      case 'R':
        // Text or a file read: the rest of the line.
        while (i < s.size() && s[i] != '\n') ++i;
        break;
      case 'b':
      case 't':
      case 'T':
      case ':':
        // A label: up to the next command.
        while (i < s.size() && s[i] != '\n' && s[i] != ';') ++i;
        break;
      default:
        break;
    }
  }
  return false;
}

bool sedWrites(const std::vector<std::string>& args) {
  std::vector<std::string> scripts;
  bool fromOption = false;
  std::string firstOperand;
  bool haveOperand = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // A script read from a file (or from standard input, which the tool
    // fills) cannot be looked at here.
    if (longOption(w, "--in-place") || longOption(w, "--file")) return true;
    if (longOption(w, "--expression")) {
      if (auto eq = w.find('='); eq != std::string::npos) scripts.push_back(w.substr(eq + 1));
      else if (i + 1 < args.size()) scripts.push_back(args[++i]);
      fromOption = true;
      continue;
    }
    if (longWithValue(w, "--line-length")) {
      ++i;
      continue;
    }
    if (!isShortCluster(w)) {
      if (!haveOperand && !w.starts_with("--")) {
        firstOperand = w;
        haveOperand = true;
      }
      continue;
    }
    for (size_t k = 1; k < w.size(); ++k) {
      char c = w[k];
      if (c == 'i' || c == 'f') return true;  // in place (also inside "-ni"), or a script file
      if (c == 'e' || c == 'l') {
        std::string arg = k + 1 < w.size() ? w.substr(k + 1) : (i + 1 < args.size() ? args[++i] : "");
        if (c == 'e') {
          scripts.push_back(arg);
          fromOption = true;
        }
        break;
      }
    }
  }
  if (!fromOption && haveOperand) scripts.push_back(firstOperand);
  return std::any_of(scripts.begin(), scripts.end(), [](const std::string& s) { return sedScriptWrites(s); });
}

// Whether awk's options take its program, or code it loads, from a file:
// -f and --file, and gawk's -E, -i and -l with their long names.
bool awkReadsCode(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") return false;
    if (w.starts_with("--")) {
      for (std::string_view name : {"--file", "--exec", "--include", "--load"}) {
        if (longOption(w, name)) return true;
      }
      continue;
    }
    if (!isShortCluster(w)) return false;  // the program: options end here
    for (size_t k = 1; k < w.size(); ++k) {
      char c = w[k];
      if (c == 'f' || c == 'E' || c == 'i' || c == 'l') return true;
      if (c == 'F' || c == 'v') {
        if (k + 1 == w.size()) ++i;
        break;
      }
    }
  }
  return false;
}

// The mends beside the table: options and operands of read-only commands
// that write files, change the machine or run other commands.
bool writesAnyway(const std::string& first, const std::vector<std::string>& args) {
  auto any = [&](auto pred) { return std::any_of(args.begin(), args.end(), pred); };
  if (first == "sed") return sedWrites(args);
  if (first == "awk") return awkReadsCode(args);
  if (first == "sort") {
    return any([](const std::string& w) { return longOption(w, "--output") || clusterHas(w, 'o', "ktST"); });
  }
  if (first == "uniq") return operands(args, "fsw").size() >= 2;
  if (first == "xxd") return operands(args, "cglosn").size() >= 2;
  if (first == "tree") return any([](const std::string& w) { return w.starts_with("-o"); });
  if (first == "date") {
    return any([](const std::string& w) { return longOption(w, "--set") || clusterHas(w, 's', "dfrI"); });
  }
  if (first == "hostname") {
    if (any([](const std::string& w) { return w == "-F" || longOption(w, "--file"); })) return true;
    return !operands(args, "F").empty();
  }
  if (first == "journalctl") {
    static constexpr std::string_view kChanges[] = {
        "--vacuum-size", "--vacuum-time", "--vacuum-files", "--rotate", "--flush", "--sync",
        "--relinquish-var", "--smart-relinquish-var", "--setup-keys", "--update-catalog"};
    return any([](const std::string& w) {
      return std::any_of(std::begin(kChanges), std::end(kChanges),
                         [&](std::string_view name) { return longOption(w, name); });
    });
  }
  if (first == "git" && !args.empty()) {
    const std::string& sub = args[0];
    std::vector<std::string> more(args.begin() + 1, args.end());
    auto anyMore = [&](auto pred) { return std::any_of(more.begin(), more.end(), pred); };
    if (sub == "branch") {
      // Lists only without operands (a name creates, copies or moves a
      // branch) and without the options that change branches or their
      // settings.
      if (!operands(more, "").empty()) return true;
      static constexpr std::string_view kChanges[] = {
          "--delete", "--move", "--copy", "--force", "--edit-description", "--set-upstream-to",
          "--unset-upstream", "--track", "--create-reflog"};
      return anyMore([](const std::string& w) {
        if (isShortCluster(w)) return w.find_first_of("dDmMcCfut") != std::string::npos;
        return std::any_of(std::begin(kChanges), std::end(kChanges),
                           [&](std::string_view name) { return longOption(w, name); });
      });
    }
    if (sub == "remote") {
      // Only the list itself: every subcommand may change or reach out.
      return anyMore([](const std::string& w) { return w != "-v" && w != "--verbose"; });
    }
    if (sub == "log" || sub == "diff" || sub == "show") {
      return anyMore([](const std::string& w) { return longOption(w, "--output"); });
    }
  }
  return false;
}

const std::set<std::string>& readCommands() {
  static const std::set<std::string> s = {
      "ls",      "ll",       "cat",    "head",      "tail",    "grep",   "egrep",    "fgrep",
      "zgrep",   "zcat",     "wc",     "du",        "df",      "free",   "uptime",   "ps",
      "pgrep",   "stat",     "file",   "date",      "whoami",  "hostname", "id",     "uname",
      "echo",    "pwd",      "which",  "readlink",  "realpath", "sort",  "uniq",     "cut",
      "tr",      "nl",       "column", "jq",        "md5sum",  "sha256sum", "basename", "dirname",
      "cd",      "true",     "test",   "[",         "nproc",   "lscpu",  "lsof",     "ss",
      "netstat", "journalctl", "find", "sed",       "awk",     "tree",   "less",     "xxd",
      "od",      "printf",   "env",    "printenv",  "top",     "vmstat", "iostat",   "nvidia-smi"};
  return s;
}

const std::map<std::string, std::set<std::string>>& subcommandTable() {
  static const std::map<std::string, std::set<std::string>> t = {
      {"git", {"status", "log", "diff", "show", "branch", "rev-parse", "remote", "describe", "blame", "ls-files"}},
      {"systemctl", {"status", "is-active", "is-enabled", "list-units", "list-timers", "show", "cat", "--user"}},
      {"docker", {"ps", "logs", "inspect", "images", "stats", "version", "info"}},
      {"tmux", {"ls", "list-sessions", "list-windows", "capture-pane", "has-session"}},
      {"crontab", {"-l"}},
  };
  return t;
}

bool partReadsOnly(std::string_view part) {
  std::vector<std::string> words = hostFields(part);
  if (words.empty()) return true;
  const std::string& first = words[0];
  if (first.find('=') != std::string::npos) return false;
  auto& table = subcommandTable();
  if (auto row = table.find(first); row != table.end()) {
    if (words.size() < 2 || !row->second.contains(words[1])) return false;
    if (first == "systemctl" && words[1] == "--user") {
      if (words.size() < 3 || words[2] == "--user" || !row->second.contains(words[2])) return false;
    }
  } else {
    if (!readCommands().contains(first)) return false;
    std::string r = " ";
    for (size_t i = 1; i < words.size(); ++i) r += words[i] + " ";
    auto has = [&](std::string_view s) { return r.find(s) != std::string::npos; };
    static const RE2 kSystem(R"(system\s*\()");
    if (first == "awk" && (RE2::PartialMatch(r, kSystem) || has("print >"))) return false;
    if (first == "env" && words.size() > 1) return false;
    if (first == "sed") {
      static const RE2 kWrite(R"([;/]\s*w\s)");
      if (has(" -i") || has("--in-place") || RE2::PartialMatch(r, kWrite)) return false;
    }
    if (first == "find") {
      for (const char* bad : {" -delete", " -exec", " -execdir", " -ok", " -fprint", " -fls"}) {
        if (has(bad)) return false;
      }
    }
  }
  std::vector<std::string> args = shellWords(part);
  if (!args.empty()) args.erase(args.begin());
  return !writesAnyway(first, args);
}

// Splits a command's text where the shell starts another command.
std::vector<std::string> commandParts(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool two = i + 1 < text.size() && ((c == '|' && text[i + 1] == '|') || (c == '&' && text[i + 1] == '&'));
    if (two || c == '|' || c == ';' || c == '\n') {
      out.push_back(std::move(cur));
      cur.clear();
      if (two) ++i;
      continue;
    }
    cur.push_back(c);
  }
  out.push_back(std::move(cur));
  return out;
}

std::vector<std::string> sortedMarks(const computerFile& f) {
  std::vector<std::string> out;
  if (f.production) {
    for (const auto& [name, on] : *f.production) {
      if (on) out.push_back(name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<std::string> prodMarks() {
  std::lock_guard lock(computerLock());
  return sortedMarks(computerRecord());
}

base::Status setProdMark(const std::string& name, bool on) {
  return updateComputer([&](computerFile& f) {
    if (!f.production) f.production.emplace();
    if (on) f.production->insert_or_assign(name, true);
    else f.production->erase(name);
    return base::Status();
  });
}

std::string realHostOf(const std::string& given) {
  std::string name(base::trimSpace(given));
  if (isThisComputer(name)) return "";
  if (name.size() >= 4 && name.starts_with("wsl:")) return name;
  auto& cache = realHosts();
  int64_t now = base::nowMs();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.seen.find(name);
    if (it != cache.seen.end() && now - it->second.at < kRealHostMs) return it->second.host;
  }
  std::string host = name;
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (core::isMachineName(name) || name.find('@') != std::string::npos) {
    auto g = runForOutput(std::stop_token(), {"ssh", "-G", "--", name}, "", kSshGLimit);
    if (g && g->code == 0) {
      for (const auto& line : base::split(g->out, "\n")) {
        auto f = hostFields(line);
        if (f.size() == 2 && f[0] == "hostname") host = f[1];
      }
    }
  }
  host = base::toLowerASCII(host);
  std::lock_guard lock(cache.mu);
  cache.seen[name] = {host, now};
  return host;
}

void clearRealHostsForTest() {
  std::lock_guard lock(realHosts().mu);
  realHosts().seen.clear();
}

std::string prodMarked(const std::string& given) {
  std::vector<std::string> marks = sortedMarks(computerRecord());
  if (marks.empty()) return "";
  std::string machine(base::trimSpace(given));
  if (machine.empty()) machine = "this computer";
  for (const auto& m : marks) {
    if (m == machine) return m;
  }
  std::string real = realHostOf(machine);
  if (real.empty()) return "";
  for (const auto& m : marks) {
    if (m != "this computer" && realHostOf(m) == real) return m;
  }
  return "";
}

std::vector<std::string> rootsProd(const std::vector<std::string>& machines) {
  std::vector<std::string> out;
  for (const auto& m : machines) out.push_back(prodMarked(m));
  return out;
}

bool readsOnly(const std::string& command) {
  for (const char* bad : {"`", "$(", "<(", ">("}) {
    if (command.find(bad) != std::string::npos) return false;
  }
  // "/dev/null" as a whole word: "/dev/null_x" is a file like any other.
  static const RE2 kHarmless(R"(\d?>&\d|\d?>\s*/dev/null(?:$|[\s;&|)]))");
  std::string copy = command;
  RE2::GlobalReplace(&copy, kHarmless, "");
  if (copy.find('>') != std::string::npos) return false;
  for (const auto& part : commandParts(command)) {
    if (!partReadsOnly(part)) return false;
  }
  return true;
}

std::string commandProd(const std::string& machine, const std::string& command) {
  if (std::string m = prodMarked(machine); !m.empty()) return m;
  if (!base::trimSpace(machine).empty()) return "";
  // The shell reads `"ssh" host`, `ss''h host` and `sh -c 'ssh host ls'`
  // as ssh too: the command is looked at as written and with its quotes
  // taken away, a level at a time.
  std::vector<std::string> texts = {command};
  for (int level = 0; level < kUnquoteLevels; ++level) {
    std::string plain = base::join(shellWords(texts.back()), " ");
    if (plain == texts.back()) break;
    texts.push_back(std::move(plain));
  }
  static const RE2 kRemote(R"((?:^|[\s;&|(`/])(?:ssh|scp|rsync|sftp)\s)");
  if (std::none_of(texts.begin(), texts.end(), [](const std::string& t) { return RE2::PartialMatch(t, kRemote); })) {
    return "";
  }
  std::vector<std::string> marks = sortedMarks(computerRecord());
  // The words of the command cut at blanks, quotes and the shell's separators.
  std::vector<std::string> words;
  for (const auto& t : texts) {
    for (auto& w : cutAt(t, " \t\n'\";|&()`")) words.push_back(std::move(w));
  }
  for (const auto& mark : marks) {
    if (mark == "this computer") continue;
    for (const auto& w : words) {
      std::string host = w.substr(0, w.find(':'));
      if (host.empty()) continue;
      if (host == mark) return mark;
      if ((host.find('@') != std::string::npos || core::isMachineName(host)) && host != "ssh" &&
          host != "scp" && host != "rsync") {
        std::string real = realHostOf(host);
        if (!real.empty() && real == realHostOf(mark)) return mark;
      }
    }
  }
  return "";
}

prodAnswer prodAsk(const std::string& mark, const std::string& machine, const std::string& command,
                   const std::string& asker, const CommandRun& run, std::stop_token callerGone) {
  std::string shown = machine.empty() ? "this computer" : machine;
  // A command run here that reaches a marked host is refused for that host.
  std::string marked = machine.empty() ? mark : machine;
  // From the moment the question exists: whoever sees it may already count.
  const int64_t deadline = base::nowMs() + int64_t{kAskMinutes} * 60 * 1000;
  auto plan = std::make_shared<Plan>();
  plan->id = base::randURL(9);
  plan->token = base::randURL(18);
  plan->title = base::utf8::headRunes(base::format("A command on %s, marked production", mark), 120);
  plan->why = "An AI session in Tessary (" + asker +
              ") asks to run this on a machine you marked as production. It runs only if you allow it.";
  plan->from = asker;
  plan->created = base::nowMs() / 1000;
  plan->status = "waiting";

  // What the run gave, whole, for the agent; `left` once the asker has its
  // answer, after which nothing runs.
  struct Ran {
    std::mutex mu;
    std::string output;
    bool ok = false;
    bool left = false;
  };
  auto ran = std::make_shared<Ran>();
  planStep step;
  step.task = "command";
  step.on = shown;
  step.says = planWord("command", {{"why", "asked by an AI session, on production"}});
  step.commands = {command};
  step.free = true;
  step.care.push_back("production: " + mark);
  for (auto& c : careFlags(command)) step.care.push_back(std::move(c));
  step.run = [run, ran](const core::Cancel& cancel, const StepRun&) {
    {
      std::lock_guard lock(ran->mu);
      if (ran->left) return core::ShResult{"", base::fail(kAskerLeft)};
    }
    auto [out, ok] = run(cancel);
    {
      std::lock_guard lock(ran->mu);
      ran->output = out;
      ran->ok = ok;
    }
    core::ShResult r{out, {}};
    if (!ok) r.status = base::fail("the command failed");
    return r;
  };
  plan->steps.push_back(std::move(step));
  // Whatever the answer, a yes that comes after it runs nothing.
  struct Leave {
    std::shared_ptr<Ran> ran;
    ~Leave() {
      std::lock_guard lock(ran->mu);
      ran->left = true;
    }
  } leave{ran};

  {
    std::lock_guard lock(plansLock());
    sweepPlans();
    registerPlan(plan);
  }
  base::ordered_json steps = base::ordered_json::array();
  for (const auto& s : plan->steps) {
    base::ordered_json j = stepJSON(s);
    for (auto& c : j["commands"]) c = base::maskSecrets(c.get<std::string>()).text;
    steps.push_back(std::move(j));
  }
  planLog(*plan, "proposed", base::ordered_json{{"production", mark}, {"steps", std::move(steps)}});
  std::string line = base::maskSecrets(base::oneLine(command)).text;
  base::Logf("production: %s asks to run on %s (%s): %s", asker, shown, mark,
             base::utf8::headBytes(line, 200));
  if (apphost::notifyOn()) {
    base::Status st = apphost::notify(planWord("notify"), planWord("notify_b", {{"title", plan->title}}));
    if (!st) base::Logf("plan %s: notice: %v", plan->id, st.error());
  }

  for (;;) {
    std::string status;
    bool expiredNow = false;
    {
      std::lock_guard lock(plansLock());
      // A question whose asker has gone ends too: a yes then would run a
      // command that the agent was told had failed.
      if (plan->status == "waiting" && (base::nowMs() > deadline || callerGone.stop_requested())) {
        plan->status = "expired";
        plan->token.clear();
        expiredNow = true;
      }
      status = plan->status;
    }
    if (status == "denied") {
      return {false, marked +
                         " is marked production and the person did not allow this command: nothing ran. "
                         "Don't try another way round; say what you wanted to do and why."};
    }
    if (status == "expired") {
      if (expiredNow) planLog(*plan, "expired");
      return {false, base::format("%s is marked production; the person did not answer within %d minutes, so "
                                  "nothing ran. Tell them what you want to run and why, and that Tessary "
                                  "shows it for their yes.",
                                  marked, kAskMinutes)};
    }
    if (status == "stopped") {
      std::lock_guard lock(plansLock());
      std::string kept = plan->results.empty() ? "" : plan->results.back().output;
      return {false, "the person stopped it while it ran\n" + kept};
    }
    if (status == "done" || status == "failed") {
      std::lock_guard lock(ran->mu);
      return {ran->ok, ran->output};
    }
    waitPlanSettled(plan->id, kAskPoll);
  }
}

prodAnswer guardedCommand(const std::string& given, const std::string& command, const std::string& asker,
                          const CommandRun& run, std::stop_token callerGone) {
  std::string machine(base::trimSpace(given));
  if (machine == "this computer" || machine == "local" || machine == "localhost") machine.clear();
  std::string mark = commandProd(machine, command);
  std::string trimmed(base::trimSpace(command));
  if (mark.empty() || readsOnly(trimmed)) {
    auto [out, ok] = run(core::Cancel());
    return {ok, out};
  }
  return prodAsk(mark, machine, trimmed, asker, run, std::move(callerGone));
}

}  // namespace tessary::machines
