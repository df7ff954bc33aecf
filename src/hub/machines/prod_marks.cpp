/*
 * Decides whether a command touches a machine the person marked as production and, if it does more
 * than read, holds it until they say yes. guardedCommand leads through the parts: commandProd
 * finds the marks concerned, readsOnly judges the command's words, and prodAsk registers a plan of
 * one step and blocks the calling thread until that plan settles. Marks are matched by name, then
 * by the host name ssh would use, then by resolved address, with both lookups cached in one
 * process-wide store under its own lock. Reading is judged by lists of what is known to read, so a
 * program or option that is not listed sends the command to the person.
 */
#include "hub/machines/prod_marks.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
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
#include "hub/core/command.h"
#include "hub/core/targets.h"
#include "hub/machines/computer_file.h"
#include "hub/machines/plan_hosts.h"
#include "hub/machines/plan_words.h"
#include "hub/machines/plans.h"
#include "hub/machines/prod_marks_read.h"
#include "hub/machines/prod_reach.h"

namespace tessary::machines {
namespace {

// Ten minutes, for both caches in RealHosts: a changed ssh setting or address may go unnoticed
// here for that long.
constexpr int64_t kRealHostMs = 10 * 60 * 1000;
constexpr auto kSshGLimit = std::chrono::seconds(5);
constexpr int kLookupLimitMs = 5000;
constexpr int kAskMinutes = 5;
// The longest prodAsk sleeps between two looks at its plan, so also about how late it notices the
// deadline or a caller that has gone.
constexpr auto kAskPoll = std::chrono::milliseconds(300);
constexpr const char* kAskerLeft = "the AI session had stopped waiting for the answer, so nothing ran";
// The answer (which the desk shows with the build's calls) to a question
// that ended because the agent cancelled its call, not for want of a yes.
constexpr const char* kAskerCancelled =
    "%s is marked production; the agent cancelled this question before the person answered, so nothing ran.";

// The mutex guards both maps and is not held during a lookup, so two threads may look up the same
// name at once and the later write stays. Old entries are not removed; the next lookup after
// kRealHostMs overwrites them.
struct RealHosts {
  std::mutex mu;
  struct Seen {
    std::string host;
    int64_t at = 0;
  };
  // Keyed by the trimmed name as it was given, user part included; the value is the real host
  // name.
  std::map<std::string, Seen> seen;
  struct Resolved {
    std::vector<std::string> addresses;
    int64_t at = 0;
  };
  // Keyed by the real host name that realHostOf returns, so several given names can share one
  // entry.
  std::map<std::string, Resolved> resolved;
};

RealHosts& realHosts() {
  static RealHosts r;
  return r;
}

// Takes only these two spellings; guardedCommand turns "local" and "localhost" into the empty name
// before anything gets here.
bool isThisComputer(const std::string& m) { return m.empty() || m == "this computer"; }

// ---- Commands that only read ----

using Words = std::vector<std::string>;

// The options of a program that only read: anything else on its command
// line is refused.
struct OptionList {
  std::string_view flags;     // short options alone
  std::string_view withArg;   // short options that take a value (attached or the next word)
  std::string_view attached;  // short options whose value, if any, is attached
  // Long names, blank-separated: "name=" takes a value (after "=" or the
  // next word), "name?" one after "=" only. Names are taken whole, never
  // by a start of them.
  std::string_view longs;
  bool numbers = false;  // -20 as a count (head, tail, grep)
};

// The operands point into the word list given to parseArgs, so that list must outlive this value;
// the options are copies.
struct ParsedArgs {
  std::vector<std::pair<std::string, std::string>> options;  // "-e" or "--expression", value
  std::vector<const std::string*> operands;
};

// kind 0 wants the bare name, '=' or '?' the name with that mark behind it: in a list holding
// "lines=", the name "lines" matches for '=' but not for 0.
bool longListed(std::string_view longs, std::string_view name, char kind) {
  for (const auto& t : cutAt(longs, " ")) {
    if (kind == 0 ? t == name : t.size() == name.size() + 1 && t.starts_with(name) && t.back() == kind) return true;
  }
  return false;
}

// The words as a program with these options reads them (options anywhere
// before "--", as GNU programs take them); none at an option not listed.
std::optional<ParsedArgs> parseArgs(const Words& args, const OptionList& list) {
  ParsedArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") {
      // After "--" each word is an operand, even one that begins with a dash.
      for (++i; i < args.size(); ++i) out.operands.push_back(&args[i]);
      break;
    }
    if (w.size() > 2 && w.starts_with("--")) {
      size_t eq = w.find('=');
      std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (eq != std::string::npos) {
        // A value given to a long option that takes none refuses the command line, as an unknown
        // name does.
        if (!longListed(list.longs, name, '=') && !longListed(list.longs, name, '?')) return std::nullopt;
        out.options.emplace_back("--" + name, w.substr(eq + 1));
      } else if (longListed(list.longs, name, 0) || longListed(list.longs, name, '?')) {
        out.options.emplace_back("--" + name, "");
      } else if (longListed(list.longs, name, '=')) {
        if (i + 1 >= args.size()) return std::nullopt;
        out.options.emplace_back("--" + name, args[++i]);
      } else {
        return std::nullopt;
      }
      continue;
    }
    // A lone "-", by custom standard input, counts as an operand.
    if (w.size() < 2 || w[0] != '-') {
      out.operands.push_back(&args[i]);
      continue;
    }
    // Walks a cluster of short options until one takes a value. With sort's list, "-rk2" gives
    // "-r" with no value, then "-k" with "2", and the word ends there.
    for (size_t k = 1; k < w.size(); ++k) {
      char c = w[k];
      if (list.numbers && std::isdigit(static_cast<unsigned char>(c))) continue;
      std::string opt = std::string("-") + c;
      if (list.flags.find(c) != std::string_view::npos) {
        out.options.emplace_back(opt, "");
        continue;
      }
      // The value is whatever is left of this word, perhaps nothing, and the next word is not
      // taken: for date, "-Iseconds" gives "-I" with "seconds", while "-I" alone gives an empty
      // value.
      if (list.attached.find(c) != std::string_view::npos) {
        out.options.emplace_back(opt, w.substr(k + 1));
        break;
      }
      // One unlisted letter refuses the whole command line, even behind letters that were
      // accepted.
      if (list.withArg.find(c) == std::string_view::npos) return std::nullopt;
      if (k + 1 < w.size()) {
        out.options.emplace_back(opt, w.substr(k + 1));
      } else {
        if (i + 1 >= args.size()) return std::nullopt;
        out.options.emplace_back(opt, args[++i]);
      }
      break;
    }
  }
  return out;
}

// Programs none of whose options writes a file, changes the machine or runs
// another program.
const std::set<std::string, std::less<>>& everyOptionReads() {
  // A name added here skips every check of its arguments in argsRead, operands included, so no
  // option and no operand of it may write or run anything.
  static const std::set<std::string, std::less<>> s = {
      "ls",     "ll",       "cat",     "head",    "tail",   "grep",     "egrep",    "fgrep",
      "zgrep",  "zcat",     "wc",      "du",      "df",     "free",     "uptime",   "ps",
      "pgrep",  "stat",     "whoami",  "id",      "uname",  "echo",     "pwd",      "which",
      "readlink", "realpath", "cut",   "tr",      "nl",     "column",   "jq",       "md5sum",
      "sha256sum", "basename", "dirname", "cd",   "true",   "nproc",    "lscpu",    "lsof",
      "netstat", "od",      "printenv", "vmstat", "iostat"};
  return s;
}

// The others, with the options that only read.
const std::map<std::string, OptionList, std::less<>>& optionLists() {
  // Each row gives the flags, the options with a value, those with an attached value, and the long
  // names. An option left out is refused: "sort -o out in" fails at the "o", which would write a
  // file. Before adding a letter, check that it only reads, and put it in the right column, or the
  // words after it are misread as operands or values.
  static const std::map<std::string, OptionList, std::less<>> m = {
      {"date", {"Ru", "dfr", "I",
                "date= file= reference= iso-8601? rfc-3339= rfc-email utc universal debug help version"}},
      {"hostname", {"sfdiIaAVh", "", "", "short fqdn long domain ip-address all-ip-addresses all-fqdns alias help version"}},
      {"sort", {"bdfgiMhnRrVcCmsuz", "ktS", "",
                "ignore-leading-blanks dictionary-order ignore-case general-numeric-sort ignore-nonprinting "
                "month-sort human-numeric-sort numeric-sort random-sort reverse version-sort check check? merge "
                "key= field-separator= stable unique zero-terminated buffer-size= parallel= random-source= "
                "sort= debug files0-from= help version"}},
      {"uniq", {"cdDuiz", "fsw", "",
                "count repeated all-repeated? unique ignore-case zero-terminated skip-fields= skip-chars= "
                "check-chars= group? help version"}},
      {"xxd", {"abCdeEhiprRuv", "cglsno", "", "help version"}},
      {"tree", {"adlfxiASnChugsDFqNQprtvcUJX", "LPIHT", "",
                "gitignore ignore-case matchdirs metafirst prune info noreport dirsfirst du si filelimit= "
                "timefmt= charset= sort= help version"}},
      {"file", {"bchiklLNnrsSzZ0", "efFmP", "",
                "brief checking-printout dereference no-dereference mime mime-type mime-encoding keep-going "
                "list raw special-files uncompress uncompress-noreport no-buffer no-pad print0 extension apple "
                "exclude= exclude-quiet= files-from= separator= magic-file= parameter= help version"}},
      {"ss", {"hVnraloempisZzbE460tSudwxHOM", "fAFN", "",
              "help version numeric resolve all listening options extended memory processes threads info tos "
              "cgroup summary events context contexts bpf ipv4 ipv6 packet tcp udp dccp raw unix sctp vsock xdp "
              "mptcp tipc no-header oneline family= query= filter= net="}},
      {"less", {"NSRriInsXFEegmMqQ~wWaBcCfGJKLV", "xjzhypbT", "",
                "LINE-NUMBERS chop-long-lines RAW-CONTROL-CHARS raw-control-chars ignore-case IGNORE-CASE "
                "squeeze-blank-lines no-init quit-if-one-screen QUIT-AT-EOF quit-at-eof hilite-search "
                "HILITE-SEARCH long-prompt LONG-PROMPT quiet QUIET silent SILENT tilde help version"}},
      {"top", {"bcHiSs1OhV", "dEenopuU", "w", "help version"}},
      {"journalctl", {"fmrealxqkNhV", "uSUpgtoDFcM", "nb",
                      "lines? boot? unit= user-unit= since= until= priority= grep= output= output-fields= "
                      "identifier= facility= directory= file= root= image= machine= cursor= after-cursor= "
                      "show-cursor field= fields list-boots disk-usage utc full no-full all follow no-tail "
                      "reverse pager-end catalog quiet merge dmesg system user no-pager no-hostname "
                      "case-sensitive? header verify list-catalog dump-catalog help version"}},
      {"nvidia-smi", {"Lqxh", "idl", "",
                      "query xml-format id= display= query-gpu= query-compute-apps= query-accounted-apps= "
                      "query-retired-pages= format= loop= loop-ms= list-gpus help version"}},
      {"systemctl", {"laqrh", "ntpo", "",
                     "no-pager full lines= all type= state= property= value quiet plain no-legend output= "
                     "recursive user system failed reverse after before with-dependencies show-types "
                     "no-ask-password help version"}},
      {"crontab", {"l", "u", "", ""}},
      {"sed", {"nErszu", "el", "",
               "quiet silent regexp-extended separate unbuffered null-data posix debug sandbox "
               "follow-symlinks binary line-length= expression= help version"}},
      {"awk", {"SPcbNn", "Fv", "",
               "field-separator= assign= posix traditional sandbox characters-as-bytes use-lc-numeric "
               "non-decimal-data help version"}},
  };
  return m;
}

// find's expression, word by word: only tests, the operators and the
// actions that print to standard output.
bool findReads(const Words& args) {
  // An expression word must be in one of these two sets or fit kNewerXY. For "find . -name '*.log'
  // -delete", "." is passed over as a starting point, -name takes the pattern, and -delete is in
  // neither set, so the answer is false. The actions that run programs or write files are refused
  // the same way, by not being listed.
  static const std::set<std::string, std::less<>> kAlone = {
      "(", ")", "!", ",", "-not", "-a", "-and", "-o", "-or", "-print", "-print0", "-ls", "-prune", "-quit",
      "-true", "-false", "-empty", "-readable", "-writable", "-executable", "-nouser", "-nogroup", "-depth",
      "-d", "-mount", "-xdev", "-noleaf", "-ignore_readdir_race", "-noignore_readdir_race", "-daystart",
      "-follow", "-help", "--help", "-version", "--version"};
  static const std::set<std::string, std::less<>> kWithArg = {
      "-name", "-iname", "-path", "-ipath", "-wholename", "-iwholename", "-regex", "-iregex", "-regextype",
      "-type", "-xtype", "-size", "-mtime", "-mmin", "-atime", "-amin", "-ctime", "-cmin", "-newer",
      "-anewer", "-cnewer", "-perm", "-user", "-group", "-uid", "-gid", "-links", "-inum", "-samefile",
      "-lname", "-ilname", "-maxdepth", "-mindepth", "-used", "-fstype", "-context", "-printf",
      "-files0-from"};
  static const RE2 kNewerXY(R"(-newer[aBcm][aBcmt])");
  size_t i = 0;
  // The options that may stand before the starting points. "-D" takes the next word too, which can
  // move i past the end; the loops below test i before they use it.
  while (i < args.size()) {
    const std::string& w = args[i];
    if (w == "-H" || w == "-L" || w == "-P" || (w.starts_with("-O") && w.size() > 2)) {
      ++i;
    } else if (w == "-D") {
      i += 2;
    } else {
      break;
    }
  }
  while (i < args.size() && !args[i].starts_with("-") && args[i] != "(" && args[i] != "!") ++i;
  for (; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (kAlone.contains(w)) continue;
    // The test's value is passed over unread, so a pattern that looks like an action is not taken
    // for one; a test with its value missing is refused.
    if (kWithArg.contains(w) || RE2::FullMatch(w, kNewerXY)) {
      if (++i >= args.size()) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Finds the script as sed does, in the -e options or else in the first operand: "sed -n 5p f" has
// the script "5p". Editing in place and script files are not on sed's option list, so parseArgs
// refuses them before the script is looked at.
bool sedReads(const Words& args) {
  auto parsed = parseArgs(args, optionLists().at("sed"));
  if (!parsed) return false;
  std::vector<std::string> scripts;
  for (const auto& [opt, value] : parsed->options) {
    if (opt == "-e" || opt == "--expression") scripts.push_back(value);
  }
  if (scripts.empty()) {
    if (parsed->operands.empty()) return false;
    scripts.push_back(*parsed->operands.front());
  }
  // sed joins its -e scripts with newlines: a command may run on across them.
  return detail::sedScriptReads(base::join(scripts, "\n"));
}

// The first operand is the program text: in "awk -F: '{print $1}' f" the -F takes ":" and the
// braces are the program. "-f" is not on awk's list, so a program kept in a file, whose text could
// not be judged here, is refused.
bool awkReads(const Words& args) {
  auto parsed = parseArgs(args, optionLists().at("awk"));
  if (!parsed || parsed->operands.empty()) return false;
  return detail::awkProgramReads(*parsed->operands.front());
}

// The rest of a command line whose program (and subcommand) is on the
// tables: every option must be one that only reads.
bool argsRead(const std::string& program, const Words& args) {
  if (everyOptionReads().contains(program)) return true;
  // With arguments env can start another program; alone it prints the environment.
  if (program == "env") return args.empty();
  // bash evaluates a subscript's substitutions in the name that test -v
  // and -R take and printf -v assigns: 'a[$(touch x)]'.
  if (program == "test") {
    return std::none_of(args.begin(), args.end(), [](const std::string& w) { return w == "-v" || w == "-R"; });
  }
  // Only the first word can be an option of printf, so a "-v" after the format is just text to
  // print.
  if (program == "printf") return args.empty() || !args[0].starts_with("-") || args[0] == "--";
  if (program == "find") return findReads(args);
  if (program == "sed") return sedReads(args);
  if (program == "awk") return awkReads(args);
  auto list = optionLists().find(program);
  // A program that has no rule above and no option list is refused.
  if (list == optionLists().end()) return false;
  auto parsed = parseArgs(args, list->second);
  if (!parsed) return false;
  const auto& ops = parsed->operands;
  // Operands that set something: a date or a host name, uniq's and xxd's
  // output file, less's start-up commands, crontab's new table.
  if (program == "date") {
    // An operand with "+" is an output format, as in "date +%F"; another one would be a time to
    // set.
    return std::all_of(ops.begin(), ops.end(), [](const std::string* w) { return w->starts_with("+"); });
  }
  if (program == "hostname" || program == "nvidia-smi" || program == "crontab") return ops.empty();
  // One operand is the input; a second would name the output file.
  if (program == "uniq" || program == "xxd") return ops.size() <= 1;
  if (program == "less") {
    return std::none_of(ops.begin(), ops.end(), [](const std::string* w) { return w->starts_with("+"); });
  }
  return true;
}

// git's read-only subcommands take hundreds of options; those that write a
// file or run a program are refused, in any unambiguous start of their name.
bool gitReads(const std::string& sub, const Words& args) {
  // Git accepts shortened long options, so the word up to its "=" is tested as a start of the full
  // name: "--out=x" gives "--out", which begins "--output", and is refused. More is refused than
  // must be, "--text" for one, since it begins "--textconv"; that costs only a question. A bare
  // "--" is too short to match.
  auto startOf = [](const std::string& w, std::string_view name) {
    std::string_view key(w);
    key = key.substr(0, key.find('='));
    return key.size() > 2 && key.starts_with("--") && name.starts_with(key);
  };
  auto any = [&](auto pred) { return std::any_of(args.begin(), args.end(), [&](const std::string& w) { return pred(w); }); };
  if (any([&](const std::string& w) {
        return startOf(w, "--output") || startOf(w, "--ext-diff") || startOf(w, "--textconv") ||
               startOf(w, "--open-files-in-pager");
      })) {
    return false;
  }
  auto isCluster = [](const std::string& w) { return w.size() > 1 && w[0] == '-' && w[1] != '-'; };
  if (sub == "branch") {
    // Lists only without operands (a name creates, copies or moves a
    // branch) and without the options that change branches or their
    // settings.
    if (any([&](const std::string& w) { return !w.starts_with("-"); })) return false;
    static constexpr std::string_view kChanges[] = {
        "--delete", "--move", "--copy", "--force", "--edit-description", "--set-upstream-to",
        "--unset-upstream", "--track", "--create-reflog"};
    return !any([&](const std::string& w) {
      // One changing letter anywhere in the cluster refuses it: "-vv" lists, "-vd" does not pass.
      if (isCluster(w)) return w.find_first_of("dDmMcCfut") != std::string::npos;
      return std::any_of(std::begin(kChanges), std::end(kChanges),
                         [&](std::string_view name) { return startOf(w, name); });
    });
  }
  if (sub == "remote") {
    // Only the list itself: every subcommand may change or reach out.
    return !any([](const std::string& w) { return w != "-v" && w != "--verbose"; });
  }
  return true;
}

// Being listed here only lets a program through to argsRead, which still judges its arguments.
// Programs with subcommands belong in subcommandTable, which simpleReads consults first.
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

// The word right after the program must be in its row, so an option put before the subcommand, as
// in "git -C dir status", is refused. "--user" and "-l" are options that stand in the subcommand's
// place.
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

// Judges one command already split into words, the program first. No words at all counts as
// reading, since nothing would run.
bool simpleReads(const Words& words) {
  if (words.empty()) return true;
  const std::string& program = words[0];
  // An assignment.
  if (program.find('=') != std::string::npos) return false;
  auto& table = subcommandTable();
  if (auto row = table.find(program); row != table.end()) {
    if (words.size() < 2 || !row->second.contains(words[1])) return false;
    size_t rest = 2;
    // "--user" only moves the subcommand one word on: in "systemctl --user status x" the word
    // "status" is looked up and the arguments start at "x". A second "--user" is refused, as it
    // would pass for a subcommand.
    if (program == "systemctl" && words[1] == "--user") {
      if (words.size() < 3 || words[2] == "--user" || !row->second.contains(words[2])) return false;
      rest = 3;
    }
    Words args(words.begin() + static_cast<std::ptrdiff_t>(rest), words.end());
    if (program == "git") return gitReads(words[1], args);
    if (program == "docker") return true;
    if (program == "tmux") {
      // tmux runs what follows a ";" word as another command, and a
      // format's #(...) as a shell command.
      return std::none_of(args.begin(), args.end(), [](const std::string& w) {
        return w.find(';') != std::string::npos || w.find("#(") != std::string::npos;
      });
    }
    return argsRead(program, args);
  }
  if (!readCommands().contains(program)) return false;
  return argsRead(program, Words(words.begin() + 1, words.end()));
}

// Only names whose value is true count as marked. Sorting fixes which mark prodMarked finds first
// and the order in which commandProd names several.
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

// Taking a mark away erases the name rather than storing false. The name is stored as given, while
// prodMarked compares it with a trimmed machine name, so pass it without blanks around it.
base::Status setProdMark(const std::string& name, bool on) {
  return updateComputer([&](computerFile& f) {
    if (!f.production) f.production.emplace();
    if (on) f.production->insert_or_assign(name, true);
    else f.production->erase(name);
    return base::Status();
  });
}

// Gives the lower-case host that a name leads to, or nothing for this computer. "root@Db1" is
// first cut to "Db1", then replaced by the hostname in its ssh settings if there is one, then
// lowered. Without settings the cut name stands, and it is cached the same way. A "wsl:" name
// comes back unchanged and uncached.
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
  // The ssh settings are asked for the whole given name, user part included, because they can
  // differ by user.
  if (core::isMachineName(name) || name.find('@') != std::string::npos) {
    if (auto g = core::sshSettings({}, name, kSshGLimit))
      if (auto it = g->find("hostname"); it != g->end()) host = it->second;
  }
  host = base::toLowerASCII(host);
  // Locked again only now: the settings lookup may take up to kSshGLimit, and other names should
  // not wait for it.
  std::lock_guard lock(cache.mu);
  cache.seen[name] = {host, now};
  return host;
}

void clearRealHostsForTest() {
  std::lock_guard lock(realHosts().mu);
  realHosts().seen.clear();
  realHosts().resolved.clear();
}

namespace {

// The addresses a real host name resolves to (an address, in any
// spelling, is its own), cached as realHostOf's names are. A lookup that
// does not answer in time gives none.
std::vector<std::string> addressesOf(const std::string& host) {
  // Like realHostOf, lets go of the lock for the lookup, which may take up to kLookupLimitMs. An
  // empty list is kept as long as a full one.
  auto& cache = realHosts();
  int64_t now = base::nowMs();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.resolved.find(host);
    if (it != cache.resolved.end() && now - it->second.at < kRealHostMs) return it->second.addresses;
  }
  std::vector<std::string> found = detail::lookupAddresses(host, kLookupLimitMs).list;
  std::lock_guard lock(cache.mu);
  cache.resolved[host] = {found, now};
  return found;
}

// Whether two host words reach the same host: the same real host name, or
// an address in common.
bool sameHost(const std::string& a, const std::string& b) {
  std::string ra = realHostOf(a), rb = realHostOf(b);
  // This computer has no real host name, so it does not equal any host here; prodMarked finds its
  // mark by name alone.
  if (ra.empty() || rb.empty()) return false;
  if (ra == rb) return true;
  // A "wsl:" name is no network host, so it matches by name only and is not looked up.
  if (ra.starts_with("wsl:") || rb.starts_with("wsl:")) return false;
  std::vector<std::string> x = addressesOf(ra), y = addressesOf(rb);
  return std::any_of(x.begin(), x.end(), [&](const std::string& v) { return std::find(y.begin(), y.end(), v) != y.end(); });
}

}  // namespace

// Returns the mark's own name, not the machine's: with "web" marked, "deploy@web" gives "web" if
// both lead to the same host. The cheap tests come first, so without marks, or with an exact name,
// no ssh setting or address is looked up.
std::string prodMarked(const std::string& given) {
  std::vector<std::string> marks = sortedMarks(computerRecord());
  if (marks.empty()) return "";
  std::string machine(base::trimSpace(given));
  if (machine.empty()) machine = "this computer";
  for (const auto& m : marks) {
    if (m == machine) return m;
  }
  if (realHostOf(machine).empty()) return "";
  for (const auto& m : marks) {
    if (m != "this computer" && sameHost(machine, m)) return m;
  }
  return "";
}

// One entry for each machine in the same order, empty where there is no mark, so that the indexes
// of the two lists agree.
std::vector<std::string> rootsProd(const std::vector<std::string>& machines) {
  std::vector<std::string> out;
  for (const auto& m : machines) out.push_back(prodMarked(m));
  return out;
}

// Every command that readPlain finds must read; one "sed -i" among several turns the whole answer
// to false. When readPlain gives no result the answer is false too, while an empty list counts as
// reading.
bool readsOnly(const std::string& command) {
  auto commands = detail::readPlain(command);
  return commands && std::all_of(commands->begin(), commands->end(), simpleReads);
}

// Returns the marks concerned, joined with ", ", or an empty string. The machine itself is tested
// first; hosts named in the command are searched only when it runs here. This computer must come
// as an empty name, as guardedCommand passes it, because "this computer" spelled out counts as a
// named machine at the second test.
std::string commandProd(const std::string& machine, const std::string& command, const std::string& cwd) {
  if (std::string m = prodMarked(machine); !m.empty()) return m;
  if (!base::trimSpace(machine).empty()) return "";
  std::vector<std::string> marks;
  for (auto& m : sortedMarks(computerRecord())) {
    // This computer's own mark would already have been returned above, so only the other hosts are
    // left to compare.
    if (m != "this computer") marks.push_back(std::move(m));
  }
  if (marks.empty()) return "";
  detail::Reach r = detail::reachOf(command, cwd);
  // When the reach may be any host, every mark is named: with "db" and "web" marked the result is
  // "db, web".
  if (r.every) return base::join(marks, ", ");
  std::set<std::string> hosts(r.hosts.begin(), r.hosts.end());
  std::vector<std::string> reached;
  // Going by mark rather than by host keeps the sorted order and names a mark once, however many
  // of the command's hosts lead to it.
  for (const auto& mark : marks) {
    for (const auto& h : hosts) {
      // The plain comparison comes first and spares the ssh and address lookups of sameHost.
      if (h == mark || sameHost(h, mark)) {
        reached.push_back(mark);
        break;
      }
    }
  }
  return base::join(reached, ", ");
}

// Blocks the calling thread until the question is answered or expires and, after a yes, until the
// command has ended or been stopped. The plan's thread runs the step; its output comes back
// through the shared Ran, while the plan's status tells the loop how things stand.
prodAnswer prodAsk(const std::string& mark, const std::string& machine, const std::string& command,
                   const std::string& asker, const CommandRun& run, std::stop_token callerGone) {
  std::string shown = machine.empty() ? "this computer" : machine;
  // A command run here that reaches a marked host is refused for that host.
  std::string marked = machine.empty() ? mark : machine;
  // From the moment the question exists: whoever sees it may already count.
  const int64_t deadline = base::nowMs() + int64_t{kAskMinutes} * 60 * 1000;
  // This pointer keeps the plan readable for the loop below even if a sweep drops it from the
  // registry.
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
  // Shared because the step's closure lives as long as the plan, which can stay registered after
  // this call has returned.
  auto ran = std::make_shared<Ran>();
  planStep step;
  step.task = "command";
  step.on = shown;
  step.says = planWord("command", {{"why", "asked by an AI session, on production"}});
  step.commands = {command};
  step.free = true;
  step.care.push_back("production: " + mark);
  for (auto& c : careFlags(command)) step.care.push_back(std::move(c));
  // The lock is held only around the two short blocks, not during run: Leave takes the same lock,
  // so an asker returning after a stop would otherwise wait for the command to end.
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
    // The failed status marks the step as failed; the output goes along unchanged, and the asker
    // gets it from Ran.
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
    // sweepPlans and registerPlan both need the caller to hold this lock. The block ends before
    // the wait loop because waitPlanSettled takes the same lock, which is not recursive.
    std::lock_guard lock(plansLock());
    sweepPlans();
    registerPlan(plan);
  }
  base::ordered_json steps = base::ordered_json::array();
  for (const auto& s : plan->steps) {
    base::ordered_json j = stepJSON(s);
    // Masks the copy meant for the log only; the plan's step keeps the command as it was given.
    for (auto& c : j["commands"]) c = base::maskSecrets(c.get<std::string>()).text;
    steps.push_back(std::move(j));
  }
  planLog(*plan, "proposed", base::ordered_json{{"production", mark}, {"steps", std::move(steps)}});
  // Masked before the cut to 200 bytes: a secret cut in half might no longer be recognised.
  std::string line = base::maskSecrets(base::oneLine(command)).text;
  base::Logf("production: %s asks to run on %s (%s): %s", asker, shown, mark,
             base::utf8::headBytes(line, 200));
  // A notice that fails is only logged; the question stays open on the approval page.
  if (apphost::notifyOn()) {
    base::Status st = apphost::notify(planWord("notify"), planWord("notify_b", {{"title", plan->title}}));
    if (!st) base::Logf("plan %s: notice: %v", plan->id, st.error());
  }

  // Set when the question ended because its asker went (the agent cancelled
  // its call), not because the person let it lie.
  bool askerLeft = false;
  for (;;) {
    std::string status;
    bool expiredNow = false;
    {
      std::lock_guard lock(plansLock());
      // A question whose asker has gone ends too: a yes then would run a
      // command that the agent was told had failed.
      if (plan->status == "waiting" && (base::nowMs() > deadline || callerGone.stop_requested())) {
        askerLeft = callerGone.stop_requested();
        plan->status = "expired";
        // The token exists only while the plan waits for its answer, so it goes together with that
        // status.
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
      // Logged only when this loop set the status, not when it found the plan already expired.
      if (expiredNow) planLog(*plan, "expired");
      if (askerLeft) return {false, base::format(kAskerCancelled, marked)};
      return {false, base::format("%s is marked production; the person did not answer within %d minutes, so "
                                  "nothing ran. Tell them what you want to run and why, and that Tessary "
                                  "shows it for their yes.",
                                  marked, kAskMinutes)};
    }
    if (status == "stopped") {
      // The results belong to the plans lock, and the plan's thread may still be adding one when
      // the stop is seen.
      std::lock_guard lock(plansLock());
      std::string kept = plan->results.empty() ? "" : plan->results.back().output;
      return {false, "the person stopped it while it ran\n" + kept};
    }
    if (status == "done" || status == "failed") {
      // Taken from Ran rather than from the plan's results, which keep only a limited part of a
      // step's output. If the plan failed before the step stored anything, this gives false and an
      // empty text.
      std::lock_guard lock(ran->mu);
      return {ran->ok, ran->output};
    }
    // Returns early once the plan settles. Its result is not needed, because the loop reads the
    // status again under the lock.
    waitPlanSettled(plan->id, kAskPoll);
  }
}

// The command text is only judged and shown; what executes is run. The caller must therefore pass
// exactly the command that run will carry out, or the person allows something else than what
// happens.
prodAnswer guardedCommand(const std::string& given, const std::string& command, const std::string& asker,
                          const CommandRun& run, std::stop_token callerGone, const std::string& cwd) {
  std::string machine(base::trimSpace(given));
  if (machine == "this computer" || machine == "local" || machine == "localhost") machine.clear();
  std::string mark = commandProd(machine, command, cwd);
  std::string trimmed(base::trimSpace(command));
  // With no mark concerned, or a command that only reads, it runs at once on this thread. The
  // cancel handed over is a fresh one, so callerGone has no effect on this path; it serves only to
  // end a question.
  if (mark.empty() || readsOnly(trimmed)) {
    auto [out, ok] = run(core::Cancel());
    return {ok, out};
  }
  return prodAsk(mark, machine, trimmed, asker, run, std::move(callerGone));
}

}  // namespace tessary::machines
