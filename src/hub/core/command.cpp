/*
 * Turns an agent's JSON input into an argument list for a local shell, WSL or ssh, runs it as a
 * child process and folds the outcome into one JSON answer. runCommand picks the target with
 * normOn; a remote name is then vetted by wslCommand or isSSHHost before it enters the argument
 * list. A second path asks ssh -G what an alias stands for, and holdMachineSaves locks on that
 * identity. Those locks are the only state kept between calls.
 */
#include "hub/core/command.h"

#include <algorithm>

#include "base/sys/file_lock.h"
#include "base/sys/log.h"
#include "base/sys/process.h"
#include "base/sys/secrets.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/core/targets.h"
#include "platform/shell.h"

namespace tessary::core {
namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultTimeout = 120s;
constexpr auto kMaxTimeout = 900s;
// Output up to 60,000 bytes passes uncut. Beyond that the first 20,000 and the last 40,000 bytes
// stay, and runCommand marks the gap between them.
constexpr size_t kKeepHead = 20'000;
constexpr size_t kKeepTail = 40'000;
constexpr size_t kLogCommandBytes = 300;
// ssh -G reads only the configuration, but a Match exec line runs a command.
constexpr auto kResolveTimeout = 10s;
// Going over this makes sshSettings fail rather than return a partial list, in which a cut-off key
// would look like one ssh never printed.
constexpr size_t kResolveOutputBytes = 64 * 1024;

base::json answer(bool ok, std::string text) { return base::json{{"ok", ok}, {"text", std::move(text)}}; }

// Exact, case-sensitive words: "Localhost" does not match and goes on as an ssh host name.
bool isLocal(std::string_view on) {
  return on.empty() || on == "this computer" || on == "local" || on == "localhost";
}

}  // namespace

std::string stringField(const base::json& input, const char* key) {
  if (!input.is_object()) return "";
  auto it = input.find(key);
  return it != input.end() && it->is_string() ? it->get<std::string>() : "";
}


// "user@server" passes, "-oX" fails on its first character and "host:22" fails on the colon, so a
// port has to come from the ssh configuration.
bool isSSHHost(std::string_view host) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (host.empty() || !plain(host[0])) return false;
  for (char c : host.substr(1)) {
    if (!plain(c) && c != '.' && c != '@' && c != '-') return false;
  }
  return true;
}

namespace detail {

std::string runTimeText(std::chrono::nanoseconds run) {
  // To the nearest 100 ms, halves up (a run time is never negative).
  constexpr int64_t step = 100'000'000;
  // Integer division drops the remainder, so half a step is added first: 1.45 s becomes 1.5 s, and
  // 1.449 s becomes 1.4 s.
  return base::formatDuration((run.count() + step / 2) / step * step);
}

std::chrono::nanoseconds commandTimeout(const base::json& input) {
  if (input.is_object()) {
    auto it = input.find("timeout");
    if (it != input.end() && it->is_number()) {
      double seconds = it->get<double>();
      if (seconds > 0) {
        // Compared as a double before the cast, since a number such as 1e300 would not fit in
        // int64_t as nanoseconds. 2.5 gives 2,500,000,000 ns, 1000 gives the 900 s ceiling, and 0
        // or -5 falls through to the 120 s default.
        if (seconds >= std::chrono::duration<double>(kMaxTimeout).count()) return kMaxTimeout;
        return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
      }
    }
  }
  return kDefaultTimeout;
}

}  // namespace detail

std::string normOn(const base::json& input) {
  std::string on(base::trimSpace(stringField(input, "on")));
  return isLocal(on) ? "" : on;
}

base::Result<std::vector<std::string>> wslCommand(std::string_view on, const std::string& command) {
  std::string_view distro = on;
  // The prefix is optional here, though runCommand only comes this way with it.
  if (base::startsWith(distro, "wsl:")) distro.remove_prefix(4);
  if (!isMachineName(distro)) {
    return base::fail("wsl:<distro>, as wsl -l names it, e.g. wsl:Ubuntu-24.04");
  }
  // --exec starts bash without the distribution's default shell in between. The command stays one
  // argument, so bash parses its quotes and pipes, and -l makes it a login shell that reads the
  // profile first.
  return std::vector<std::string>{"wsl.exe", "-d", std::string(distro), "--exec", "bash", "-lc",
                                  command};
}

base::json runCommand(const base::json& input, std::string_view label, const Cancel& cancel) {
  std::string command(base::trimSpace(stringField(input, "command")));
  if (command.empty()) return answer(false, "command is empty");
  std::string on = normOn(input);
  auto timeout = detail::commandTimeout(input);
  // The caller can only shorten the limit: a "timeout" of 300 with a cancel.timeout of 60 s gives
  // 60 s. Zero means no cap from the caller.
  if (cancel.timeout.count() > 0) timeout = std::min(timeout, cancel.timeout);

  base::RunOptions o;
  o.spawn.stderrTo = base::StderrTo::stdout_;
  o.timeout = timeout;
  o.stop = cancel.stop;
  // Tested before the ssh branch, because isSSHHost refuses the colon in "wsl:".
  if (base::startsWith(on, "wsl:")) {
    auto argv = wslCommand(on, command);
    if (!argv) return answer(false, argv.error().message());
    o.spawn.argv = std::move(*argv);
  } else if (!on.empty()) {
    if (!isSSHHost(on)) {
      return answer(false, "on: a host name from the ssh config, like devbox or user@server");
    }
    // "--" ends ssh's options, so the host is only ever a host.
    o.spawn.argv = {"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=15", "--", on, command};
  } else {
    o.spawn.argv = platform::localCommandLine(command);
    // "cwd" is read for local commands only; a command for WSL or ssh has to change folder itself.
    std::string cwd = stringField(input, "cwd");
    if (!base::trimSpace(cwd).empty()) o.spawn.cwd = cwd;
  }
  o.input = stringField(input, "stdin");
  bool full = false;
  if (input.is_object()) {
    auto it = input.find("full");
    full = it != input.end() && it->is_boolean() && it->get<bool>();
  }
  if (!full) {
    o.keepHead = kKeepHead;
    o.keepTail = kKeepTail;
  }

  // Masked before the cut, so a secret that straddles the cut is still
  // recognised whole.
  std::string shown = base::maskSecrets(base::oneLine(command)).text;
  if (shown.size() > kLogCommandBytes) shown.resize(kLogCommandBytes);
  base::Logf("ai command (%s%s): %s", label, on.empty() ? std::string() : " on " + on, shown);

  auto run = base::runProcess(o);
  if (!run) return answer(false, "could not run it: " + run.error().message());

  std::string out = std::move(run->output);
  if (run->leftOut > 0) {
    // The note goes in where the kept head ends and the tail begins. Of 100,000 bytes, 40,000 are
    // left out.
    out.insert(run->headBytes, base::format("\n… %d characters left out …\n", run->leftOut));
  }
  // A stop or a time-out is answered before the exit code is looked at, and both answers still
  // carry the output gathered so far.
  if (run->stopped) return answer(false, "stopped\n" + out);
  if (run->timedOut) {
    // Whole seconds, rounded down: a limit of 2.5 s is reported as 2s.
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return answer(false, base::format("stopped after %ds (timeout)\n%s", whole, out));
  }
  return answer(run->exitCode == 0, base::format("exit %d in %s\n%s", run->exitCode,
                                           detail::runTimeText(run->elapsed), out));
}

base::Result<std::map<std::string, std::string>> sshSettings(std::stop_token stop, const std::string& name,
                                                             std::chrono::nanoseconds limit) {
  base::RunOptions o;
  o.spawn.argv = {"ssh", "-G", "--", name};
  o.spawn.stderrTo = base::StderrTo::discard;
  o.stop = std::move(stop);
  o.timeout = limit.count() > 0 ? limit : std::chrono::nanoseconds(kResolveTimeout);
  o.keepHead = kResolveOutputBytes;
  auto run = base::runProcess(o);
  if (!run) return base::fail(base::format("ssh -G %s: %v", name, run.error()));
  // Time-out and stop have error kinds of their own, so a caller can tell them from ssh refusing
  // the name.
  if (run->timedOut) return base::fail(base::Error::timeout(base::format("ssh -G %s: timed out", name)));
  if (run->stopped) return base::fail(base::Error::cancelled(base::format("ssh -G %s: stopped", name)));
  if (run->exitCode != 0) return base::fail(base::format("ssh -G %s: exit status %d", name, run->exitCode));
  if (run->leftOut > 0) return base::fail(base::format("ssh -G %s: more settings than it should print", name));
  std::map<std::string, std::string> out;
  for (const auto& line : base::split(run->output, "\n")) {
    // "key value [more values]": the key, then the first value.
    constexpr std::string_view kSpace = " \t\r";
    std::string_view rest(line);
    size_t keyEnd = rest.find_first_of(kSpace);
    if (keyEnd == std::string_view::npos || keyEnd == 0) continue;
    size_t from = rest.find_first_not_of(kSpace, keyEnd);
    if (from == std::string_view::npos) continue;
    size_t to = rest.find_first_of(kSpace, from);
    // When the value ends the line, `to` is npos and substr clips the length: "port 22" has keyEnd
    // 4 and from 5, giving "port" and "22". try_emplace leaves a key that is already there alone,
    // so the first line wins.
    out.try_emplace(std::string(rest.substr(0, keyEnd)), std::string(rest.substr(from, to - from)));
  }
  return out;
}

std::string machineIdentity(const std::string& machine) {
  if (machine.empty() || base::startsWith(machine, "wsl:") || !isSSHHost(machine)) return machine;
  // Starts a child process on each call for an ssh name, with no way to stop it early and the
  // default 10 s limit. On failure the name itself is the identity, so two aliases of one host
  // then count as two machines.
  auto got = sshSettings({}, machine);
  if (!got) return machine;
  const auto& s = *got;
  auto user = s.find("user"), host = s.find("hostname"), port = s.find("port");
  if (user == s.end() || host == s.end() || port == s.end()) return machine;
  // A space never appears in a machine name, so no alias reads as a key.
  return "ssh " + user->second + "@" + base::toLowerASCII(host->second) + ":" + port->second;
}

std::unique_lock<std::mutex> holdMachineSaves(const std::string& machine) {
  // One set of locks for the whole process; the returned lock holds the machine's mutex until the
  // caller lets it go.
  static base::KeyedLocks saves;
  // Resolved before the lock is taken: ssh -G is a child of its own.
  std::string key = machineIdentity(machine);
  return std::unique_lock(saves.of(key));
}

}  // namespace tessary::core
