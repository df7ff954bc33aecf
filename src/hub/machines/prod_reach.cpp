#include "hub/machines/prod_reach.h"

#include <arpa/inet.h>
#include <glob.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <re2/re2.h>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/text/text.h"
#include "hub/machines/plan_hosts.h"
#include "hub/machines/prod_marks_read.h"

namespace tessary::machines::detail {
namespace {

// How deep words holding shell text (sh -c '...', rsync -e '...') are read.
constexpr int kNestedTexts = 4;
// A glob that bash would make more words of than this is not followed.
constexpr size_t kMostGlobWords = 1000;
constexpr auto kGitLimit = std::chrono::seconds(5);

enum class Program { none, ssh, scp, sftp, rsync, git, every };

struct ProgramFile {
  dev_t dev;
  ino_t ino;
  off_t size;
  Program kind;
  std::string path;
};

Program programByName(std::string_view base) {
  if (base == "ssh" || base == "slogin" || base == "autossh" || base == "ssh-copy-id" || base == "mosh") {
    return Program::ssh;
  }
  if (base == "scp" || base == "sshfs") return Program::scp;
  if (base == "sftp") return Program::sftp;
  if (base == "rsync") return Program::rsync;
  if (base == "git") return Program::git;
  // git's helpers and commands by their own names (git-upload-pack,
  // git-remote-ext, ...).
  if (base.starts_with("git-")) return Program::every;
  return Program::none;
}

std::string_view lastPart(std::string_view w) {
  size_t slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

std::vector<std::string> searchDirs() {
  std::vector<std::string> dirs = base::split(base::envOr("PATH"), ":");
  for (const char* d : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/local/sbin", "/usr/sbin", "/sbin"}) {
    dirs.emplace_back(d);
  }
  return dirs;
}

bool executableFile(const std::string& path, struct ::stat& st) {
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Every file that runs as one of the programs that reach other hosts: each
// of their names in each folder of PATH and the system's own folders.
std::vector<ProgramFile> remoteProgramFiles() {
  std::vector<ProgramFile> out;
  for (const auto& dir : searchDirs()) {
    if (dir.empty() || dir[0] != '/') continue;
    for (const char* name : {"ssh", "slogin", "autossh", "ssh-copy-id", "mosh", "scp", "sshfs", "sftp", "rsync", "git"}) {
      std::string path = dir + "/" + name;
      struct ::stat st {};
      if (!executableFile(path, st)) continue;
      out.push_back({st.st_dev, st.st_ino, st.st_size, programByName(name), path});
      char real[PATH_MAX];
      if (::realpath(path.c_str(), real)) out.back().path = real;
    }
  }
  return out;
}

// Only files of a program's own size are compared.
bool sameBytes(const std::string& a, const std::string& b, off_t size) {
  auto x = base::readRegularFile(a, static_cast<size_t>(size) + 1);
  auto y = base::readRegularFile(b, static_cast<size_t>(size) + 1);
  return x && y && *x == *y;
}

struct Walk {
  std::string cwd;
  std::string home;
  std::vector<ProgramFile> files;
  // The text may change what git reads before git runs: another folder, the
  // environment, git's configuration.
  bool gitMayChange = false;
  Reach reach;
};

// What the file at `path` is, by its identity or its bytes.
Program programOfFile(const Walk& c, const std::string& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Program::none;
  for (const auto& f : c.files) {
    if (f.dev == st.st_dev && f.ino == st.st_ino) return f.kind;
  }
  for (const auto& f : c.files) {
    if (f.size == st.st_size && sameBytes(path, f.path, st.st_size)) return f.kind;
  }
  return Program::none;
}

std::string inFolder(const Walk& c, const std::string& path) {
  if (path.starts_with("/")) return path;
  return (c.cwd.empty() ? std::string(".") : c.cwd) + "/" + path;
}

// The file bash runs for a program word without a slash.
std::optional<std::string> onPath(const Walk& c, const std::string& name) {
  for (const auto& dir : base::split(base::envOr("PATH"), ":")) {
    std::string path = inFolder(c, (dir.empty() ? "." : dir) + "/" + name);
    struct ::stat st {};
    if (executableFile(path, st)) return path;
  }
  return std::nullopt;
}

// What a plain word runs when bash or a program that runs its operands
// (env, sudo, nohup, xargs, ...) takes it as the program. A word that is
// not the command's first names a file that may also be copied or linked:
// one of those programs there reaches every mark.
Program programOfWord(const Walk& c, const std::string& w, bool first) {
  if (w.empty()) return Program::none;
  bool path = w.find('/') != std::string::npos;
  if (path && !first && programOfFile(c, inFolder(c, w)) != Program::none) return Program::every;
  if (Program p = programByName(lastPart(w)); p != Program::none) return p;
  if (path) return programOfFile(c, inFolder(c, w));
  if (auto path = onPath(c, w)) {
    if (Program p = programOfFile(c, *path); p != Program::none) return p;
  }
  if (!first && programOfFile(c, inFolder(c, w)) != Program::none) return Program::every;
  return Program::none;
}

// Whether a word bash expands may become one of those programs: a brace
// list by the pattern every word it makes matches, a glob by the files it
// matches in the command's folder.
bool expansionMayRun(const Walk& c, const ShellWord& w) {
  if (w.brace) {
    RE2 re(wordPattern(w));
    if (!re.ok()) return true;
    for (const char* name : {"ssh", "slogin", "autossh", "ssh-copy-id", "mosh", "scp", "sshfs", "sftp", "rsync", "git"}) {
      if (RE2::FullMatch(name, re)) return true;
    }
    for (const auto& f : c.files) {
      if (RE2::FullMatch(f.path, re)) return true;
    }
    return false;
  }
  std::string pattern = globPattern(w);
  bool relative = !pattern.starts_with("/");
  std::string prefix = relative ? inFolder(c, "") : "";
  // The folder's own name is matched literally.
  std::string escaped;
  for (char ch : prefix) {
    if (std::string_view("*?[]\\").find(ch) != std::string_view::npos) escaped.push_back('\\');
    escaped.push_back(ch);
  }
  ::glob_t g{};
  int rc = ::glob((escaped + pattern).c_str(), GLOB_NOSORT, nullptr, &g);
  bool runs = false;
  if (rc == 0) {
    if (g.gl_pathc > kMostGlobWords) runs = true;
    for (size_t k = 0; !runs && k < g.gl_pathc; ++k) {
      std::string word = g.gl_pathv[k];
      if (relative && word.starts_with(prefix)) word = word.substr(prefix.size());
      runs = programOfWord(c, word, false) != Program::none;
    }
  } else if (rc != GLOB_NOMATCH) {
    runs = true;
  }
  ::globfree(&g);
  return runs;
}

// ---- Host words ----

void addHost(Walk& c, std::string_view host) {
  std::string h(base::trimSpace(host));
  if (h.empty()) return;
  c.reach.hosts.push_back(h);
  if (size_t at = h.rfind('@'); at != std::string::npos && at + 1 < h.size()) c.reach.hosts.push_back(h.substr(at + 1));
}

// [user@]host[:port] or ssh://[user@]host[:port][/...], as ssh takes its
// destination (an IPv6 address stays whole).
void addSshDestination(Walk& c, std::string_view w) {
  if (w.starts_with("ssh://")) {
    w.remove_prefix(6);
    w = w.substr(0, w.find('/'));
    size_t at = w.rfind('@');
    std::string_view user = at == std::string_view::npos ? "" : w.substr(0, at + 1);
    std::string_view host = at == std::string_view::npos ? w : w.substr(at + 1);
    if (host.starts_with("[")) {
      host = host.substr(1, host.find(']') - 1);
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
      host = host.substr(0, colon);
    }
    addHost(c, std::string(user) + std::string(host));
    return;
  }
  addHost(c, w);
}

// host:path, user@host:path, [v6]:path, host::module and scheme://host/,
// as scp, rsync and git take a remote; a plain path is on this computer.
bool addRemoteSpec(Walk& c, std::string_view w) {
  if (size_t scheme = w.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = w.substr(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    if (w.substr(0, scheme) == "file") return false;
    addSshDestination(c, "ssh://" + std::string(rest));
    return true;
  }
  size_t at = w.find('@');
  size_t hostStart = at == std::string_view::npos || w.substr(0, at).find('/') != std::string_view::npos ? 0 : at + 1;
  if (hostStart < w.size() && w[hostStart] == '[') {
    size_t close = w.find(']', hostStart);
    if (close == std::string_view::npos || close + 1 >= w.size() || w[close + 1] != ':') return false;
    addHost(c, std::string(w.substr(0, hostStart)) + std::string(w.substr(hostStart + 1, close - hostStart - 1)));
    return true;
  }
  size_t colon = w.find(':', hostStart);
  if (colon == std::string_view::npos || colon == hostStart) return false;
  if (w.substr(0, colon).find('/') != std::string_view::npos) return false;
  addHost(c, w.substr(0, colon));
  return true;
}

void addJumps(Walk& c, std::string_view list) {
  if (base::equalFoldASCII(list, "none")) return;
  for (const auto& hop : base::split(list, ",")) {
    std::string_view h = hop;
    if (!h.starts_with("ssh://") && h.find('[') == std::string_view::npos && std::count(h.begin(), h.end(), ':') == 1) {
      h = h.substr(0, h.find(':'));
    }
    addSshDestination(c, h);
  }
}

// One ssh configuration option as ssh reads -o: "Key=value" or "Key value",
// the key in any case. Gives the HostName it sets, if any.
std::optional<std::string> sshOption(Walk& c, std::string_view text) {
  text = base::trimSpace(text);
  size_t end = text.find_first_of(" \t=");
  std::string key = base::toLowerASCII(text.substr(0, end));
  std::string_view value = end == std::string_view::npos ? "" : text.substr(end);
  value = base::trimSpace(value);
  if (value.starts_with("=")) value = base::trimSpace(value.substr(1));
  if (key == "hostname") return std::string(value);
  if (key == "proxyjump") {
    addJumps(c, value);
    return std::nullopt;
  }
  // Options that send ssh elsewhere, run a program here, reuse another
  // connection or forward one.
  static const std::set<std::string, std::less<>> kElsewhere = {
      "proxycommand", "localcommand", "permitlocalcommand", "knownhostscommand", "match", "include",
      "controlpath", "controlmaster", "tag", "canonicalizehostname", "canonicaldomains",
      "canonicalizepermittedcnames", "localforward", "remoteforward", "dynamicforward", "tunnel",
      "tunneldevice"};
  if (kElsewhere.contains(key)) {
    if (!(key == "proxycommand" && base::equalFoldASCII(value, "none"))) c.reach.every = true;
  }
  return std::nullopt;
}

// Host words bash makes from file names or brace lists are not read here.
bool anyExpands(const std::vector<ShellWord>& ws, size_t from) {
  return std::any_of(ws.begin() + static_cast<std::ptrdiff_t>(std::min(from, ws.size())), ws.end(),
                     [](const ShellWord& w) { return w.glob; });
}

struct Getopt {
  std::string_view flags;
  std::string_view withValue;
};

// ssh, scp and sftp: the options that bear on where they go. Operands are
// the destination (ssh, sftp) or remote specs (scp).
void sshFamily(Walk& c, Program kind, const std::vector<ShellWord>& ws, size_t k) {
  static constexpr Getopt kSsh{"1246AaCfGgKkMNnqsTtVvXxYy", "BbcDEeFIiJLlmOoPpQRSWw"};
  static constexpr Getopt kScp{"12346ABCOpqRrsTv", "cDFiJlNoPSX"};
  static constexpr Getopt kSftp{"1246AaCfNpqrv", "BbcDFiJlNoPRSsX"};
  const Getopt& g = kind == Program::ssh ? kSsh : kind == Program::scp ? kScp : kSftp;
  std::optional<std::string> dest;
  std::vector<std::string> hostNames;
  if (anyExpands(ws, k)) {
    c.reach.every = true;
    return;
  }
  for (; k < ws.size(); ++k) {
    const std::string& w = ws[k].text;
    if (w == "--") {
      if (kind == Program::scp) {
        for (++k; k < ws.size(); ++k) addRemoteSpec(c, ws[k].text);
      } else if (!dest && k + 1 < ws.size()) {
        dest = ws[k + 1].text;
      }
      break;
    }
    if (w.size() > 1 && w[0] == '-') {
      for (size_t q = 1; q < w.size(); ++q) {
        char o = w[q];
        if (g.flags.find(o) != std::string_view::npos) continue;
        if (g.withValue.find(o) == std::string_view::npos) {
          c.reach.every = true;  // an option this reading does not know
          return;
        }
        std::string value = q + 1 < w.size() ? w.substr(q + 1) : k + 1 < ws.size() ? ws[++k].text : "";
        if (o == 'o') {
          if (auto h = sshOption(c, value)) hostNames.push_back(*h);
        } else if (o == 'J') {
          addJumps(c, value);
        } else if (o == 'W' && kind == Program::ssh) {
          addRemoteSpec(c, value);
        } else if (o == 'F' || o == 'S' || std::string_view("LRDwOP").find(o) != std::string_view::npos) {
          // Another configuration, a program in ssh's place, a connection
          // reused or forwarded.
          if (kind == Program::ssh || o == 'F' || o == 'S') c.reach.every = true;
        }
        break;
      }
      continue;
    }
    if (kind == Program::scp) {
      addRemoteSpec(c, w);
      continue;
    }
    if (dest) break;  // ssh's command or sftp's end
    dest = w;         // ssh takes options after its destination too
  }
  // Without a destination ssh goes nowhere (xargs and the like, which
  // give it one, are caught by their own names).
  if (dest) {
    // sftp takes host:path and sftp:// URLs besides ssh's destinations.
    if (kind == Program::sftp) addRemoteSpec(c, *dest);
    addSshDestination(c, *dest);
  }
  for (const auto& h : hostNames) {
    // %h is the destination; other tokens are not followed.
    if (RE2::PartialMatch(h, R"((^|[^%])(%%)*%[^h%])")) c.reach.every = true;
    std::string named = h;
    if (dest) {
      std::string plainDest = *dest;
      if (size_t at = plainDest.rfind('@'); at != std::string::npos) plainDest = plainDest.substr(at + 1);
      for (size_t at = named.find("%h"); at != std::string::npos; at = named.find("%h", at + plainDest.size())) {
        named.replace(at, 2, plainDest);
      }
    }
    addHost(c, named);
  }
}

void walkText(Walk& c, std::string_view text, int level);

void rsyncArgs(Walk& c, const std::vector<ShellWord>& ws, size_t k, int level) {
  if (anyExpands(ws, k)) {
    c.reach.every = true;
    return;
  }
  for (; k < ws.size(); ++k) {
    const std::string& w = ws[k].text;
    std::optional<std::string> rsh;
    if (w == "--rsh" || w == "-e") {
      if (k + 1 < ws.size()) rsh = ws[++k].text;
    } else if (w.starts_with("--rsh=")) {
      rsh = w.substr(6);
    } else if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('e') != std::string::npos) {
      // A cluster such as -avze: the rest, or the next word, is the shell.
      size_t e = w.find('e');
      rsh = e + 1 < w.size() ? w.substr(e + 1) : k + 1 < ws.size() ? ws[++k].text : "";
    }
    if (rsh) {
      if (level < kNestedTexts) walkText(c, *rsh, level + 1);
      else c.reach.every = true;
      continue;
    }
    std::string_view value = w;
    if (w.starts_with("-")) {
      size_t eq = w.find('=');
      if (eq == std::string::npos) continue;
      value = std::string_view(w).substr(eq + 1);
    }
    addRemoteSpec(c, value);
  }
}

// ---- git ----

struct GitRun {
  bool ok = false;
  std::vector<std::string> lines;
};

GitRun gitLines(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-c", "core.fsmonitor=false", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runForOutput(std::stop_token(), std::move(argv), "", kGitLimit);
  GitRun out;
  if (!r || r->code != 0) return out;
  out.ok = true;
  for (auto& line : base::split(r->out, "\n")) {
    if (!base::trimSpace(line).empty()) out.lines.push_back(std::string(base::trimSpace(line)));
  }
  return out;
}

// git's subcommands that never talk to another repository.
bool gitStaysLocal(std::string_view sub) {
  static const std::set<std::string, std::less<>> kLocal = {
      "add", "am", "annotate", "apply", "bisect", "blame", "branch", "bundle", "cat-file", "check-attr",
      "check-ignore", "check-mailmap", "check-ref-format", "checkout", "checkout-index", "cherry",
      "cherry-pick", "clean", "column", "commit", "commit-graph", "commit-tree", "count-objects", "describe",
      "diff", "diff-files", "diff-index", "diff-tree", "difftool", "fast-export", "fast-import",
      "fmt-merge-msg", "for-each-ref", "format-patch", "fsck", "gc", "grep", "hash-object", "help", "init",
      "interpret-trailers", "log", "ls-files", "ls-tree", "mailinfo", "mailsplit", "merge", "merge-base",
      "merge-file", "merge-tree", "mktag", "mktree", "mv", "name-rev", "notes", "pack-objects", "pack-refs",
      "prune", "prune-packed", "range-diff", "read-tree", "rebase", "reflog", "replace", "rerere", "reset",
      "restore", "rev-list", "rev-parse", "revert", "rm", "shortlog", "show", "show-branch", "show-ref",
      "sparse-checkout", "stash", "status", "stripspace", "switch", "symbolic-ref", "tag", "update-index",
      "update-ref", "var", "verify-commit", "verify-pack", "verify-tag", "version", "whatchanged", "worktree",
      "write-tree"};
  return kLocal.contains(sub);
}

// url.<base>.pushInsteadOf, which `git ls-remote --get-url` does not apply.
std::string pushRewrite(const std::vector<std::string>& rules, const std::string& url) {
  std::string best, base;
  for (const auto& line : rules) {
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string key = line.substr(0, space), prefix = line.substr(space + 1);
    if (!key.starts_with("url.") || !key.ends_with(".pushinsteadof")) continue;
    if (url.starts_with(prefix) && prefix.size() > best.size()) {
      best = prefix;
      base = key.substr(4, key.size() - 4 - 14);
    }
  }
  return best.empty() ? url : base + url.substr(best.size());
}

void addGitURL(Walk& c, const std::string& url) {
  // A remote helper (ext::ssh ..., transport::address) runs what it names.
  if (RE2::PartialMatch(url, R"(^[A-Za-z][A-Za-z0-9+.-]*::)")) {
    c.reach.every = true;
    return;
  }
  addRemoteSpec(c, url);
}

void gitArgs(Walk& c, const std::vector<ShellWord>& ws, size_t k) {
  if (anyExpands(ws, k)) {
    c.reach.every = true;
    return;
  }
  std::string dir = c.cwd.empty() ? "." : c.cwd;
  for (; k < ws.size() && ws[k].text.starts_with("-"); ++k) {
    const std::string& w = ws[k].text;
    if (w == "-c" || w.starts_with("--config-env") || w.starts_with("--exec-path") || w.starts_with("--git-dir") ||
        w.starts_with("--work-tree") || w == "--super-prefix") {
      c.reach.every = true;  // configuration or programs from the command line
      return;
    }
    if (w == "-C") {
      if (++k >= ws.size()) return;
      dir = ws[k].text.starts_with("/") ? ws[k].text : dir + "/" + ws[k].text;
    } else if (w == "--namespace" || w == "--list-cmds") {
      ++k;
    }
  }
  if (k >= ws.size()) return;
  const std::string& sub = ws[k].text;
  std::vector<std::string> operands;
  for (size_t q = k + 1; q < ws.size(); ++q) {
    const std::string& w = ws[q].text;
    if (w.find("ext::") != std::string::npos) {
      c.reach.every = true;
      return;
    }
    if (w == "-c" || w.starts_with("--config") || w.starts_with("--upload-pack") || w.starts_with("--receive-pack") ||
        w.starts_with("--exec") || (w == "-u" && sub == "clone") || w.starts_with("--recurse-submodules") || w == "--template" ||
        w.starts_with("--template=")) {
      c.reach.every = true;  // configuration, programs or other repositories the words do not show
      return;
    }
    if (sub == "archive" && w.starts_with("--remote=")) operands.push_back(w.substr(9));
    else if (sub == "archive" && w == "--remote" && q + 1 < ws.size()) operands.push_back(ws[++q].text);
    else if (!w.starts_with("-")) operands.push_back(w);
  }
  if (sub == "archive" && operands.empty()) return;
  if (sub == "archive") operands.resize(1);
  if (sub == "remote") {
    std::string_view verb = operands.empty() ? "" : std::string_view(operands[0]);
    if (verb.empty() || verb == "get-url") return;
    if (verb != "show" && verb != "prune" && verb != "update" && verb != "set-head") return;  // changes config only
    operands.erase(operands.begin());
  }
  if (gitStaysLocal(sub)) return;
  static const std::set<std::string, std::less<>> kRemote = {
      "push", "fetch", "pull", "clone", "ls-remote", "send-pack", "fetch-pack", "archive", "remote",
      "request-pull", "maintenance"};
  // An alias, git-<name> on PATH, submodule's URLs: not read here.
  if (!kRemote.contains(sub) || c.gitMayChange) {
    c.reach.every = true;
    return;
  }
  // Remotes by name, URLs with insteadOf applied, or, when the words name
  // none, every remote of the repository.
  GitRun names = gitLines(dir, {"remote"});
  std::set<std::string> known(names.lines.begin(), names.lines.end());
  GitRun rules = gitLines(dir, {"config", "--get-regexp", R"(^url\..*\.pushinsteadof$)"});
  if (!names.ok) rules = gitLines("/", {"config", "--get-regexp", R"(^url\..*\.pushinsteadof$)"});
  bool named = false;
  std::vector<std::string> remotes;
  for (const auto& w : operands) {
    if (known.contains(w)) {
      remotes.push_back(w);
      named = true;
      continue;
    }
    bool address = w.find("://") != std::string::npos || w.find(':') != std::string::npos;
    if (!address) continue;
    named = true;
    GitRun url = gitLines(dir, {"ls-remote", "--get-url", w});
    // Outside a repository (git would not run there): the user's and the
    // system's insteadOf.
    if (!url.ok) url = gitLines("/", {"ls-remote", "--get-url", w});
    if (!url.ok || url.lines.empty()) {
      c.reach.every = true;
      return;
    }
    addGitURL(c, url.lines.front());
    addGitURL(c, pushRewrite(rules.lines, w));
    addGitURL(c, w);
  }
  if (sub == "clone" && !named) return;  // a clone of a folder here
  if (!named) {
    if (!names.ok) {
      c.reach.every = true;
      return;
    }
    remotes.assign(known.begin(), known.end());
  }
  for (const auto& r : remotes) {
    for (bool push : {false, true}) {
      std::vector<std::string> args = {"remote", "get-url", "--all"};
      if (push) args.push_back("--push");
      args.push_back(r);
      GitRun urls = gitLines(dir, args);
      if (!urls.ok) {
        c.reach.every = true;
        return;
      }
      for (const auto& u : urls.lines) addGitURL(c, u);
    }
  }
}

bool isAssignment(std::string_view w) {
  size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(w[0])) && w[0] != '_') return false;
  return std::all_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(eq),
                     [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '+'; });
}

// docker -H / --host / --context and systemd's tools' -H / --host run
// their work on another machine.
bool runsElsewhere(std::string_view program, const std::vector<ShellWord>& ws, size_t k) {
  bool docker = program == "docker" || program == "podman";
  bool systemd = program.ends_with("ctl") && program != "kubectl";
  if (!docker && !systemd) return false;
  for (; k < ws.size(); ++k) {
    std::string_view w = ws[k].text;
    if (w.starts_with("--host") || (docker && (w.starts_with("--context") || w == "-c"))) return true;
    if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('H') != std::string_view::npos) return true;
  }
  return false;
}

bool namesNetwork(std::string_view w) {
  return w.find("/dev/tcp") != std::string_view::npos || w.find("/dev/udp") != std::string_view::npos;
}

void walkCommand(Walk& c, const std::vector<ShellWord>& ws, int level) {
  bool fed = false;  // xargs, parallel or find hand the program words of their own
  for (size_t j = 0; j < ws.size() && !c.reach.every; ++j) {
    const ShellWord& w = ws[j];
    if (namesNetwork(w.text) || (w.glob && w.text.find("/dev/") != std::string::npos)) {
      c.reach.every = true;
      return;
    }
    // Other names for programs: an alias, a hashed path, a loaded builtin,
    // globs that match case-blind or by extended patterns.
    if (w.text == "alias" || w.text == "hash" || w.text == "enable" || w.text == "shopt") {
      c.reach.every = true;
      return;
    }
    if (w.text.starts_with("GIT_") || w.text.starts_with("RSYNC_") || w.text.starts_with("DOCKER_")) {
      if (w.text.find('=') != std::string::npos) {
        c.reach.every = true;
        return;
      }
    }
    if (w.glob) {
      if (j == 0 || expansionMayRun(c, w)) c.reach.every = true;
      continue;
    }
    // NAME=VALUE and --option=VALUE: the value may be a program too.
    std::vector<std::string> parts = {w.text};
    if (size_t eq = w.text.find('='); eq != std::string::npos) parts.push_back(w.text.substr(eq + 1));
    for (const auto& part : parts) {
      std::string_view last = lastPart(part);
      if (last == "xargs" || last == "parallel" || last == "find") fed = true;
      if (runsElsewhere(last, ws, j + 1)) {
        c.reach.every = true;
        return;
      }
      Program p = programOfWord(c, part, j == 0 && part == w.text);
      switch (p) {
        case Program::none:
          break;
        case Program::every:
          c.reach.every = true;
          return;
        case Program::ssh:
        case Program::scp:
        case Program::sftp:
          if (fed) c.reach.every = true;
          sshFamily(c, p, ws, j + 1);
          break;
        case Program::rsync:
          if (fed) c.reach.every = true;
          rsyncArgs(c, ws, j + 1, level);
          break;
        case Program::git:
          if (fed) c.reach.every = true;
          gitArgs(c, ws, j + 1);
          break;
      }
      // sh -c '...', GIT_SSH_COMMAND='...', a here-string: commands inside
      // a word.
      if (part.find_first_of(" \t\n;&|()<>`") != std::string::npos) {
        if (level < kNestedTexts) walkText(c, part, level + 1);
        else c.reach.every = true;
      }
    }
  }
}

void walkText(Walk& c, std::string_view text, int level) {
  // A comment hides text from bash and may make it run: "#\" and "#'" at a
  // line's end end there. Read both ways, whatever either finds counts.
  for (bool comments : {false, true}) {
    if (comments && text.find('#') == std::string_view::npos) break;
    ShellCommands sh = readShell(text, c.home, comments);
    // What an expansion gives is known only when it runs.
    if (sh.expands || sh.broken || sh.globbed) {
      c.reach.every = true;
      return;
    }
    for (const auto& t : sh.targets) {
      if (namesNetwork(t)) c.reach.every = true;
    }
    for (const auto& ws : sh.commands) {
      if (c.reach.every) return;
      walkCommand(c, ws, level);
    }
  }
}

// Whether an earlier part of the text may change what git reads: another
// folder, the environment or git's configuration.
bool textMayChangeGit(std::string_view text, const std::string& home) {
  std::string lower = base::toLowerASCII(text);
  for (std::string_view word : {"insteadof", "sshcommand", "gitconfig", ".git/config", "git/config", "core.ssh"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  std::vector<std::vector<ShellWord>> commands;
  for (bool comments : {false, true}) {
    ShellCommands sh = readShell(text, home, comments);
    commands.insert(commands.end(), sh.commands.begin(), sh.commands.end());
  }
  for (const auto& ws : commands) {
    for (size_t j = 0; j < ws.size(); ++j) {
      const std::string& w = ws[j].text;
      static const std::set<std::string, std::less<>> kChanges = {
          "cd", "pushd", "popd", "export", "unset", "declare", "typeset", "source", ".", "local", "readonly"};
      if (kChanges.contains(w) || isAssignment(w)) return true;
      if (lastPart(w) == "git") {
        for (size_t k = j + 1; k < ws.size(); ++k) {
          if (ws[k].text == "-C") {
            ++k;  // and its folder
            continue;
          }
          if (ws[k].text.starts_with("-")) continue;
          if (ws[k].text == "config") return true;
          if (ws[k].text == "remote" && k + 1 < ws.size() && ws[k + 1].text != "-v" && ws[k + 1].text != "get-url" &&
              ws[k + 1].text != "show") {
            return true;
          }
          break;
        }
      }
    }
  }
  return false;
}

std::string normalised(const in_addr& a) {
  if (a.s_addr == htonl(INADDR_ANY)) return "127.0.0.1";  // connect(0.0.0.0) reaches this computer
  char buf[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &a, buf, sizeof buf);
}

std::string normalised(const in6_addr& a) {
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4{};
    std::memcpy(&v4, a.s6_addr + 12, 4);
    return normalised(v4);
  }
  if (IN6_IS_ADDR_UNSPECIFIED(&a)) return "::1";
  char buf[INET6_ADDRSTRLEN];
  return ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
}

}  // namespace

Reach reachOf(std::string_view command, const std::string& cwd) {
  Walk c;
  c.cwd = cwd;
  c.home = base::envOr("HOME");
  c.files = remoteProgramFiles();
  c.gitMayChange = textMayChangeGit(command, c.home);
  walkText(c, command, 0);
  if (c.reach.every) c.reach.hosts.clear();
  return std::move(c.reach);
}

std::optional<std::string> numericAddress(std::string_view given) {
  std::string host(given);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  if (size_t zone = host.find('%'); zone != std::string::npos && host.find(':') != std::string::npos) {
    host.resize(zone);
  }
  in_addr v4{};
  // inet_aton takes every spelling getaddrinfo and ssh take: 127.2,
  // 2130706434, 0x7f000002, 0177.0.0.2.
  if (!host.empty() && host.find_first_of(" \t\n") == std::string::npos && ::inet_aton(host.c_str(), &v4) != 0) {
    return normalised(v4);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return normalised(v6);
  return std::nullopt;
}

Addresses lookupAddresses(const std::string& given, int limitMs) {
  Addresses out;
  if (auto n = numericAddress(given)) {
    out.list.push_back(*n);
    return out;
  }
  std::string host = base::toLowerASCII(given);
  while (host.ends_with(".")) host.pop_back();
  if (host.empty() || host == "invalid" || host.ends_with(".invalid")) return out;
  // getaddrinfo has no time limit of its own: it runs on a thread of its
  // own that may outlive this call.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<std::string> list;
  };
  auto l = std::make_shared<Lookup>();
  std::thread([l, host] {
    ::addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ::addrinfo* res = nullptr;
    std::vector<std::string> list;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
      for (auto* a = res; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) list.push_back(normalised(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr));
        if (a->ai_family == AF_INET6) list.push_back(normalised(reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr));
      }
      ::freeaddrinfo(res);
    }
    std::lock_guard lock(l->mu);
    l->list = std::move(list);
    l->done = true;
    l->cv.notify_all();
  }).detach();
  std::unique_lock lock(l->mu);
  if (!l->cv.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return l->done; })) {
    out.known = false;
    return out;
  }
  out.list = l->list;
  return out;
}

}  // namespace tessary::machines::detail
