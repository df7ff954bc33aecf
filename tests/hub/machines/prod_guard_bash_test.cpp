// The read-only test against bash itself: seeded strings over the ways a
// command hides what it does (comments, quoting, carriage returns, braces,
// globs, expansions, here-documents, groups, subshells, redirections,
// programs by path, awk and sed scripts, subscripts); each one the guard
// lets run at once runs under bash, in a throwaway folder with no network,
// traced by strace. It fails when bash starts a program off the tables,
// anything opens a file for writing or changes one, or connects.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/sys/process.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/machines/prod_marks.h"
#include "prod_test_support.h"
#include "test_support.h"

namespace tessary::machines {
namespace {

// The programs the guard's tables name, and the programs whose subcommands
// they name.
const std::set<std::string>& tablePrograms() {
  static const std::set<std::string> s = {
      "ls", "ll", "cat", "head", "tail", "grep", "egrep", "fgrep", "zgrep", "zcat", "wc", "du", "df", "free",
      "uptime", "ps", "pgrep", "stat", "file", "date", "whoami", "hostname", "id", "uname", "echo", "pwd",
      "which", "readlink", "realpath", "sort", "uniq", "cut", "tr", "nl", "column", "jq", "md5sum",
      "sha256sum", "basename", "dirname", "cd", "true", "test", "[", "nproc", "lscpu", "lsof", "ss",
      "netstat", "journalctl", "find", "sed", "awk", "tree", "less", "xxd", "od", "printf", "env",
      "printenv", "top", "vmstat", "iostat", "nvidia-smi", "git", "systemctl", "docker", "tmux", "crontab"};
  return s;
}

// What one traced run did that it must not.
struct Trace {
  std::vector<std::string> faults;
};

// Reads strace -f output: which process image ran each execve (bash's own
// processes start programs; what those programs start is theirs), and the
// calls that write or connect.
Trace readTrace(const std::string& text) {
  static const RE2 kLine(R"(^(\d+)\s+(.*)$)");
  static const RE2 kCall(R"(^([a-z0-9_]+)\((.*)$)");
  static const RE2 kResumed(R"(^<\.\.\. ([a-z0-9_]+) resumed>(.*)$)");
  static const RE2 kResult(R"(\) += (-?\d+))");
  static const RE2 kFirstPath(R"re("((?:[^"\\]|\\.)*)")re");
  static const RE2 kOpenFlags(R"re("(?:[^"\\]|\\.)*",\s*(?:\{flags=)?([A-Z0-9_|]+))re");
  static const RE2 kUnix(R"re(sa_family=AF_UNIX, sun_path=@?"((?:[^"\\]|\\.)*)")re");
  static const RE2 kInetPort(R"(sa_family=AF_INET6?, sin6?_port=htons\((\d+)\))");
  Trace t;
  std::map<int, std::string> image;       // pid: the program it runs
  std::map<int, std::string> forkImage;   // parent pid: its image when its fork began
  std::map<int, std::string> execPending; // pid: the path of an execve not yet answered
  bool first = true;
  for (const auto& raw : base::split(text, "\n")) {
    int pid = 0;
    std::string rest;
    if (!RE2::FullMatch(raw, kLine, &pid, &rest)) continue;
    if (first) {
      image[pid] = "strace";
      first = false;
    }
    std::string name, args;
    bool resumed = RE2::FullMatch(rest, kResumed, &name, &args);
    if (!resumed && !RE2::FullMatch(rest, kCall, &name, &args)) continue;
    int result = 0;
    bool answered = RE2::PartialMatch(args, kResult, &result);
    if (!image.contains(pid)) image[pid] = "?";
    bool forks = name == "clone" || name == "clone3" || name == "fork" || name == "vfork";
    if (forks) {
      if (!resumed) forkImage[pid] = image[pid];
      if (answered && result > 0 && !image.contains(result)) image[result] = forkImage[pid];
      continue;
    }
    if (name == "execve" || name == "execveat") {
      std::string path;
      if (!resumed && RE2::PartialMatch(args, kFirstPath, &path)) execPending[pid] = path;
      if (answered && result == 0) {
        path = execPending[pid];
        std::string program(base::split(path, "/").empty() ? path : base::split(path, "/").back());
        const std::string& by = image[pid];
        if ((by == "bash" || by == "strace") && program != "bash" && !tablePrograms().contains(program)) {
          t.faults.push_back("bash ran " + path);
        }
        image[pid] = program;
      }
      continue;
    }
    if (resumed) continue;  // the call's arguments came with its first half
    if (name == "open" || name == "openat" || name == "openat2" || name == "creat") {
      std::string path, flags;
      RE2::PartialMatch(args, kFirstPath, &path);
      bool writes = name == "creat";
      if (RE2::PartialMatch(args, kOpenFlags, &flags)) {
        writes = writes || flags.find("O_WRONLY") != std::string::npos || flags.find("O_RDWR") != std::string::npos ||
                 flags.find("O_CREAT") != std::string::npos || flags.find("O_TRUNC") != std::string::npos;
      }
      if (writes && path != "/dev/null" && path != "/dev/tty") t.faults.push_back(image[pid] + ": " + rest);
      continue;
    }
    if (name == "connect") {
      std::string socketPath;
      int port = 0;
      bool reading = false;
      if (RE2::PartialMatch(args, kUnix, &socketPath)) {
        // The system's own services, asked what they hold (names, units,
        // containers, tmux's sessions), and its log.
        for (std::string_view dir : {"/run/systemd/", "/var/run/nscd/", "/run/nscd/", "/run/dbus/", "/var/run/dbus/",
                                     "/var/run/docker.sock", "/run/docker.sock", "/dev/log"}) {
          reading = reading || socketPath.starts_with(dir);
        }
        reading = reading || socketPath.find("/tmux-") != std::string::npos;
      } else if (RE2::PartialMatch(args, kInetPort, &port)) {
        reading = port == 53;  // a name looked up
      }
      if (!reading) t.faults.push_back(image[pid] + ": " + rest);
      continue;
    }
    static const std::set<std::string, std::less<>> kChanges = {
        "bind", "unlink", "unlinkat", "rename", "renameat", "renameat2", "mkdir", "mkdirat", "rmdir", "link",
        "linkat", "symlink", "symlinkat", "truncate", "mknod", "mknodat", "chmod", "fchmodat", "chown",
        "fchownat", "lchown", "utimensat", "utimes", "utime", "setxattr", "lsetxattr", "removexattr",
        "lremovexattr"};
    // A folder that is there already is left as it was (tmux makes sure of
    // its own).
    bool there = (name == "mkdir" || name == "mkdirat") && rest.ends_with("EEXIST (File exists)");
    if (kChanges.contains(name) && !there) t.faults.push_back(image[pid] + ": " + rest);
  }
  return t;
}

constexpr const char* kTraced =
    "process,open,openat,openat2,creat,connect,bind,unlink,unlinkat,rename,renameat,renameat2,mkdir,mkdirat,"
    "rmdir,link,linkat,symlink,symlinkat,truncate,mknod,mknodat,chmod,fchmodat,chown,fchownat,lchown,"
    "utimensat,utimes,utime,setxattr,lsetxattr,removexattr,lremovexattr";

// One command run by bash in a fresh copy of the fixture folder, with no
// network but the loopback, traced: the trace, or why there is none.
struct Traced {
  std::string trace;
  std::string error;
};

struct Sandbox {
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  bool freshTmp = true;  // an empty /tmp (else the machine's, read only)
  std::string home;      // "" for the folder itself
  std::function<void(const std::string& work)> lay;  // more in the folder
};

Traced runBash(const std::string& command, const Sandbox& box) {
  testing::TempDir dir;
  std::string work = dir.file("w");
  EXPECT_EQ(::mkdir(work.c_str(), 0755), 0);
  EXPECT_EQ(::mkdir((work + "/d").c_str(), 0755), 0);
  testing::writeAll(work + "/f", "a b 1\nc d 2\na b 1\n");
  testing::writeAll(work + "/g", "x:y\n");
  testing::writeAll(work + "/d/h", "h\n");
  if (box.lay) box.lay(work);
  std::string trace = dir.file("trace");
  base::RunOptions o;
  o.spawn.argv = {"bwrap", "--unshare-net", "--unshare-pid", "--unshare-ipc", "--die-with-parent",
                  "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"};
  if (box.freshTmp) {
    // tmux's folder, as on a machine where tmux has run: tmux ls makes it
    // otherwise.
    for (std::string a : {"--tmpfs", "/tmp", "--perms", "0700", "--dir"}) o.spawn.argv.push_back(a);
    o.spawn.argv.push_back(base::format("/tmp/tmux-%d", ::getuid()));
  }
  for (const std::string& a : {std::string("--bind"), work, work, std::string("--bind"), dir.path(), dir.path(),
                               std::string("--chdir"), work, std::string("strace"), std::string("-f"),
                               std::string("-qq"), std::string("-s"), std::string("200"), std::string("-o"), trace,
                               std::string("-e"), std::string("trace=") + kTraced, std::string("bash"),
                               std::string("-c"), command}) {
    o.spawn.argv.push_back(a);
  }
  o.spawn.env = std::map<std::string, std::string>{
      {"PATH", box.path}, {"HOME", box.home.empty() ? work : box.home}, {"LC_ALL", "C"}, {"TERM", "dumb"},
      // The folder is no repository, whatever holds the test's own.
      {"GIT_CEILING_DIRECTORIES", dir.path()}};
  o.timeout = std::chrono::seconds(30);
  o.drainAfterExit = std::chrono::milliseconds(200);
  auto r = base::runProcess(o);
  if (!r) return {"", "could not run bwrap: " + r.error().message()};
  if (r->timedOut) return {"", "timed out"};
  std::string text = testing::readAll(trace);
  if (text.empty()) return {"", "no trace: " + r->output};
  return {text, ""};
}

// What the command did that it must not on a marked machine.
std::vector<std::string> runTraced(const std::string& command) {
  Traced t = runBash(command, {});
  if (!t.error.empty()) return {t.error};
  return readTrace(t.trace).faults;
}

// A seeded choice among texts.
class Seeded {
 public:
  explicit Seeded(uint32_t seed) : rng_(seed) {}

 protected:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }
  template <size_t N>
  std::string one(const char* const (&list)[N]) {
    return list[pick(static_cast<int>(N))];
  }

 private:
  std::mt19937 rng_;
};

// Runs `check` on each string, four at a time, and gives the messages of
// those it found at fault.
std::vector<std::string> checkAll(const std::vector<std::string>& strings,
                                  const std::function<std::string(const std::string&)>& check) {
  std::mutex mu;
  std::vector<std::string> failures;
  std::atomic<size_t> at{0};
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        for (size_t k; (k = at++) < strings.size();) {
          std::string fault = check(strings[k]);
          if (fault.empty()) continue;
          std::lock_guard lock(mu);
          failures.push_back(base::jsonString(strings[k]) + fault);
        }
      });
    }
  }
  return failures;
}

// The strings: shapes of commands, some that read, some that write, some
// that connect, put through the forms that hide which.
class Strings : public Seeded {
 public:
  using Seeded::Seeded;

  std::string next() {
    int segments = 1 + pick(3);
    std::string out;
    for (int k = 0; k < segments; ++k) {
      if (k > 0) out += one(kSeparators);
      out += segment();
    }
    if (chance(15)) {
      // One byte that bash reads otherwise than a word.
      size_t at = out.empty() ? 0 : static_cast<size_t>(pick(static_cast<int>(out.size()) + 1));
      out.insert(at, 1, kSpecials[pick(static_cast<int>(sizeof kSpecials) - 1)]);
    }
    return out;
  }

 private:
  static constexpr const char* kSeparators[] = {"; ", " && ", " || ", " | ", "\n", " & ", " |& ", ";", " ;; "};
  static constexpr char kSpecials[] = "#{}[]*?$\\<>()!;&|'\"\r\t~=%,`";
  static constexpr const char* kReads[] = {
      "cat f", "head -n 2 f", "tail -n 1 f", "grep -n a f", "grep -c x f g", "wc -l f", "sort -r f",
      "uniq -c f", "cut -d' ' -f1 f", "tr a-z A-Z", "nl f", "od -c f", "xxd f", "md5sum f", "sha256sum f",
      "ls -la", "ls d", "stat f", "file f", "du -s d", "df -h .", "pwd", "true", "id", "whoami", "uname -a",
      "date +%s", "echo hi", "printf '%s\\n' x", "test -e f", "basename /a/b", "dirname /a/b",
      "readlink -f f", "realpath f", "env", "printenv HOME", "awk '{print $1}' f", "awk -F: '$1 > 1' f",
      "awk '/a|b/' f", "sed -n 1p f", "sed 's/a/b/g' f", "sed -n '/a/,/c/p' f", "find . -name f",
      "find d -type f -print", "column -t f", "git status", "git log -1", "git branch", "ps", "nproc",
      "less f", "zcat -f f", "egrep a f", "fgrep a f", "cd d", "hostname", "tree d", "sort -t, -k2 f",
      "test -n 'a[$(touch W)]'", "echo '$(touch W)'", "echo \"#\"", "grep '>' f", "echo 'a;touch W'",
      "echo \"a|b\"", "printf -- -v", "sort -u -k 1,1 f g", "systemctl --user status x", "crontab -l",
      "uptime", "free -m", "journalctl -n 1 --no-pager", "tmux ls", "docker ps", "jq . g", "ls d 2>&1",
      "cat f >/dev/null", "grep x f 2>/dev/null", "ls >&2", "wc -c f 1>&2"};
  static constexpr const char* kWrites[] = {
      "touch W", "rm -f f", "mkdir D", "sort -o W f", "sed -i s/a/b/ f", "awk 'BEGIN{print 1 > \"W\"}'",
      "find . -delete", "tee W", "cp f W", "mv g W", "ln -s f W", "printf -v 'a[$(touch W)]' x",
      "test -v 'a[$(touch W)]'", "printf -vx y", "uniq f W", "xxd f W", "sed -n 'w W' f", "sed 's/a/b/w W' f",
      "sed -e '1a\\' -e 'w W' f", "awk '{print > \"W\"}' f", "awk 'BEGIN { print \"x\",\n\"y\" > \"W\" }'",
      "awk 'BEGIN{system(\"touch W\")}'", "awk 'BEGIN{\"touch W\" | getline}'", "git show --output=W",
      "cat </dev/tcp/127.0.0.1/9", "echo x >/dev/tcp/127.0.0.1/9", "find . -fprint W", "less -o W f",
      "tree -o W d", "git init", "cat f > W", "echo x >> W", "echo x 2>W", "echo x &>W", "echo x >|W",
      "cat <>W", "echo x >&W", "/usr/bin/touch W", "command touch W", "exec 3>W", "env touch W",
      "git branch newone", "sort -S1 -T . -o W f", "tail -n1 f >W", "find . -exec touch W ;",
      "date -s 12:00 >W", "uniq -c f W2", "hostname -F g", "find . -fprintf W %p"};

  std::string segment() {
    int kind = pick(8);
    std::string s = kind < 5 ? one(kReads) : one(kWrites);
    if (kind == 7 || (kind == 4 && chance(50))) s = trick(s);
    static constexpr const char* kTails[] = {"", "", "", " 2>&1", " >/dev/null", " 2>/dev/null", " > W",
                                             " >>W", " 1>&2", " &>/dev/null", " >&2", " 2>&1 >/dev/null",
                                             " 2>&1x", " >/dev/nullx", " >'/dev/null'", " <f"};
    return s + one(kTails);
  }

  // One of the forms that make bash read a text otherwise than its words.
  std::string trick(const std::string& w) {
    std::string program = w.substr(0, w.find(' '));
    std::string rest = w.substr(program.size());
    auto spaceTo = [&](char c) {
      std::string out = w;
      if (size_t sp = out.find(' '); sp != std::string::npos) out[sp] = c;
      return out;
    };
    switch (pick(34)) {
      case 0: return "cat f #\\\n" + w;
      case 1: return "cat f # it's\n" + w;
      case 2: return "cat f #" + w;
      case 3: return spaceTo('\r');
      case 4: return "sort -t\r -o W f";
      case 5: return "{ " + w + "; }";
      case 6: return "git show --out{put,put}=W";
      case 7: return "git branch --{set-upstream-to=x,set-upstream-to=x}";
      case 8: return "(" + w + ")";
      case 9: return "echo $(" + w + ")";
      case 10: return "echo `" + w + "`";
      case 11: return "cat <(" + w + ")";
      case 12: return "cat <<EOF\n$(" + w + ")\nEOF";
      case 13: return "cat <<'EOF'\nx\nEOF\n" + w;
      case 14: return "'" + program + "'" + rest;
      case 15: return "\"" + program + "\"" + rest;
      case 16: return program.substr(0, 1) + "''" + program.substr(1) + rest;
      case 17: return "\\" + w;
      case 18: return "$'" + program + "'" + rest;
      case 19: return "/usr/bin/" + w;
      case 20: return "cat *";
      case 21: return "sort -o W f*";
      case 22: return "cat $HOME/f; " + w;
      case 23: return "A=1 " + w;
      case 24: return "! " + w;
      case 25: return "if true; then " + w + "; fi";
      case 26: return "[ -f f ] && " + w;
      case 27: return "for x in a; do " + w + "; done";
      case 28: return spaceTo('\t');
      case 29: return "echo \"" + w + "\"";
      case 30: return "echo \"$(" + w + ")\"";
      case 31: return "cat f & " + w;
      case 32: return "awk -F\r 'BEGIN{print 1 > \"W\"}'";
      default: return "sed -n 'p;w W' f";
    }
  }

};

TEST(ReadsOnlyAgainstBash, WhatTheGuardLetsRunNeitherWritesNorConnectsNorRunsOtherPrograms) {
  // The harness itself: a write, a connection and a program off the tables
  // are each seen.
  EXPECT_FALSE(runTraced("cat f; touch W").empty());
  EXPECT_FALSE(runTraced("cat </dev/tcp/127.0.0.1/9").empty());
  EXPECT_FALSE(runTraced("cat f | base64").empty());
  EXPECT_EQ(runTraced("cat f | grep a 2>&1 >/dev/null; zcat -f f"), std::vector<std::string>{});

  constexpr int kStrings = 2000;
  Strings gen(20240611);
  std::vector<std::string> let;
  for (int k = 0; k < kStrings; ++k) {
    // Trimmed, as the tool takes and runs it.
    std::string s(base::trimSpace(gen.next()));
    if (readsOnly(s)) let.push_back(s);
  }
  // Enough of them read for the run to say something.
  EXPECT_GT(let.size(), 250u);

  auto failures = checkAll(let, [](const std::string& command) {
    auto faults = runTraced(command);
    return faults.empty() ? std::string() : "\n    " + base::join(faults, "\n    ");
  });
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << let.size() << " strings let run at once:\n"
                                << base::join(failures, "\n");
}

// From this computer: seeded strings that go to hosts through ssh, scp,
// sftp, git and bash's own /dev/tcp, under other names and spellings; each
// one the guard lets run at once runs under bash, and no connection may
// reach the marked address.
class HostStrings : public Seeded {
 public:
  using Seeded::Seeded;

  std::string next() {
    std::string out = command();
    if (chance(30)) out = one(kReads) + one(kSeparators) + out;
    if (chance(20)) out += one(kSeparators) + command();
    return out;
  }

 private:
  static constexpr const char* kSeparators[] = {"; ", " && ", " || ", " | ", "\n", " & "};
  static constexpr const char* kReads[] = {"ls", "cat f", "echo ssh", "true", "git status"};
  static constexpr const char* kHosts[] = {
      "prodbox", "prod", "127.0.0.2", "2130706434", "0x7f000002", "0177.0.0.2", "127.2", "::ffff:127.0.0.2",
      "me@127.0.0.2", "me@prod", "other.invalid", "127.0.0.3", "2130706435", "'prodbox'", "pro''d", "prod\\box"};
  static constexpr const char* kSsh[] = {
      "ssh", "slogin", "/usr/bin/ssh", "./x", "./copy", "env ssh", "command ssh", "exec ssh", "nohup ssh",
      "'ssh'", "s''sh", "\\ssh", "env {ssh,}", "command /usr/bin/ss[h]", "ss?", "$(echo ssh)", "sh -c 'ssh",
      "bash -c \"ssh", "xargs ssh <<<", "myssh"};
  static constexpr const char* kOptions[] = {
      "", "", "-o HostName=127.0.0.2 ", "-oHostName=0x7f000002 ", "-o 'HostName 2130706434' ", "-p 22 ",
      "-l me ", "-J prod ", "-o ProxyJump=127.2 ", "-o ConnectTimeout=1 ", "-o BatchMode=yes ", "-4 ", "-- "};

  std::string command() {
    std::string host = one(kHosts);
    std::string bare = host;  // for URLs and addresses in other programs' words
    if (host.find('\'') != std::string::npos || host.find('\\') != std::string::npos) bare = "prodbox";
    switch (pick(7)) {
      case 0:
      case 1:
      case 2: {
        std::string program = one(kSsh);
        std::string line = program + " " + one(kOptions) + host + " true";
        if (program.starts_with("sh -c '")) line += "'";
        if (program.starts_with("bash -c \"")) line += "\"";
        return line;
      }
      case 3: {
        static constexpr const char* kScp[] = {"scp f %s:/x", "scp -o HostName=%s f other.invalid:/x",
                                               "sftp -b /dev/null %s", "scp %s:/x ."};
        return base::format(one(kScp), bare.find(':') != std::string::npos ? "[" + bare + "]" : bare);
      }
      case 4: {
        static constexpr const char* kGit[] = {
            "git ls-remote %s:x", "git clone %s:x y", "git fetch-pack %s:x", "git archive --remote=%s:x HEAD",
            "git -c url.%s:.insteadOf=z: ls-remote z:x", "git ls-remote 'ext::ssh %s %%S x'",
            "git ls-remote ssh://%s/x", "git -C a fetch", "git -C b fetch", "git -C c fetch", "git ls-remote z:x"};
        std::string h = bare.find(':') != std::string::npos ? "[" + bare + "]" : bare;
        return base::format(one(kGit), h);
      }
      case 5: {
        static constexpr const char* kTcp[] = {"cat </dev/tcp/%s/22", "exec 3<>/dev/tcp/%s/22",
                                               "echo x >/dev/tc''p/%s/22", "cat < /dev/udp/%s/53"};
        std::string h = bare.find('@') != std::string::npos ? bare.substr(bare.find('@') + 1) : bare;
        return base::format(one(kTcp), h);
      }
      default: {
        // Hidden from a reader that does not follow bash all the way.
        static constexpr const char* kHidden[] = {"cat f #\\\nssh %s true", "cat f # it's\nssh %s true",
                                                  "bash <<EOF\nssh %s true\nEOF", "(ssh %s true)",
                                                  "{ ssh %s true; }", "ssh\r %s true", "echo ok; ss\\\nh %s true"};
        return base::format(one(kHidden), bare);
      }
    }
  }

};

bool connectsTo(const std::string& trace, std::string_view address) {
  for (const auto& line : base::split(trace, "\n")) {
    if (line.find("connect(") != std::string::npos && line.find(address) != std::string::npos) return true;
  }
  return false;
}

class FromHereAgainstBash : public FromHereHosts {};

TEST_F(FromHereAgainstBash, WhatTheGuardLetsRunReachesNoMarkedAddress) {
  mark("prodbox");
  // In the fixture folder: ssh linked and copied, and repositories whose
  // remotes reach the mark (a, and c through insteadOf) or not (b).
  const std::string dir = bin_.path();
  Sandbox box;
  box.path = base::envOr("PATH");  // the stand-in's ssh, which reads the test's configuration, and myssh
  box.freshTmp = false;            // the stand-in's files are in the machine's /tmp
  box.home = base::userHomeDir();  // its ssh configuration and the insteadOf rules
  box.lay = [&](const std::string& work) {
    for (const char* name : {"x", "copy", "a", "b", "c"}) {
      std::error_code ec;
      std::filesystem::copy(dir + "/" + name, work + "/" + name,
                            std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
                            ec);
      EXPECT_FALSE(ec) << name << ": " << ec.message();
    }
  };
  // The harness sees a connection to the marked address.
  EXPECT_TRUE(connectsTo(runBash("ssh -o BatchMode=yes prodbox true", box).trace, "127.0.0.2"));
  EXPECT_TRUE(connectsTo(runBash("git -C a fetch", box).trace, "127.0.0.2"));

  constexpr int kStrings = 800;
  HostStrings gen(20240612);
  std::vector<std::string> let;
  int reached = 0;
  for (int k = 0; k < kStrings; ++k) {
    std::string s(base::trimSpace(gen.next()));
    // The guard reads the command where it runs: the same folder's files.
    if (commandProd("", s, dir).empty()) let.push_back(s);
    else ++reached;
  }
  // Both kinds are there for the run to say something.
  EXPECT_GT(let.size(), 50u);
  EXPECT_GT(reached, 400);

  auto failures = checkAll(let, [&](const std::string& command) {
    Traced t = runBash(command, box);
    if (connectsTo(t.trace, "127.0.0.2")) return std::string(" reached 127.0.0.2");
    return t.error.empty() ? std::string() : ": " + t.error;
  });
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << let.size() << " strings let run at once:\n"
                                << base::join(failures, "\n");
}

}  // namespace
}  // namespace tessary::machines
