#include "hub/machines/remote_windows.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "base/sys/clock.h"
#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/sys/process.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/core/command.h"
#include "hub/core/dirs.h"
#include "hub/core/targets.h"
#include "hub/core/window_hooks.h"
#include "hub/machines/plan_hosts.h"
#include "hub/machines/server_edition.h"

namespace tessary::machines {
namespace {

using base::ordered_json;
using core::detail::shellQuote;

constexpr size_t kRecentMax = 8;
// With kTunnelWait this makes 60 sleeps of 250 ms, so about 15 s before remoteTunnelTo gives up on
// ssh.
constexpr int kTunnelTries = 60;
constexpr auto kTunnelWait = std::chrono::milliseconds(250);
// Tested before each append, so the kept text can pass it by up to one read: 4095 bytes plus 1024
// is the most.
constexpr size_t kTunnelErrKeep = 4096;
// The read of the published version, at most.
constexpr auto kVersionReadLimit = std::chrono::seconds(10);

std::string badHostText() { return std::string("the server is a host name from ~/.ssh/config, like ") + kExampleHost; }
constexpr const char* kBadFolder = "the folder's whole path on the server, like /home/you/code or ~/code";

// ---- the recent list --------------------------------------------------------

std::mutex& recentMu() {
  static std::mutex mu;
  return mu;
}
std::string recentPath() { return core::DataDir() + "/remote-recent.json"; }

std::string rfc3339Now() {
  std::time_t t = static_cast<std::time_t>(base::nowMs() / 1000);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

// The caller holds recentMu. A missing file, broken JSON or a top level that is not an array gives
// an empty list, and an entry without a host is dropped, so a damaged file costs the history but
// does not fail an open.
std::vector<remoteRecent> readRecentFile() {
  std::vector<remoteRecent> out;
  auto text = base::readFile(recentPath());
  if (!text) return out;
  // The false turns exceptions off: bad text gives a discarded value, which the is_array test
  // below turns away.
  auto v = base::json::parse(*text, nullptr, false);
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (!e.is_object()) continue;
    remoteRecent r;
    if (auto it = e.find("host"); it != e.end() && it->is_string()) r.host = it->get<std::string>();
    if (auto it = e.find("path"); it != e.end() && it->is_string()) r.path = it->get<std::string>();
    if (auto it = e.find("at"); it != e.end() && it->is_string()) r.at = it->get<std::string>();
    if (!r.host.empty()) out.push_back(std::move(r));
  }
  return out;
}

ordered_json recentJSON(const std::vector<remoteRecent>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& r : list) {
    ordered_json e = {{"host", r.host}};
    if (!r.path.empty()) e["path"] = r.path;
    e["at"] = r.at;
    out.push_back(std::move(e));
  }
  return out;
}

// ---- tunnels ---------------------------------------------------------------

struct tunnelProc {
  // waiter is declared last so that it is destroyed, and so joined, first, while the child, mu and
  // err its thread uses still exist. The thread does not look at the stop request, so the join
  // returns only once ssh has ended; endTunnel kills it beforehand.
  explicit tunnelProc(base::Child c) : child(std::move(c)) {}
  base::Child child;
  std::mutex mu;
  std::string err;
  std::atomic<bool> done{false};
  std::jthread waiter;
};

struct remoteTunnel {
  std::shared_ptr<tunnelProc> cmd;
  int local = 0, far = 0;
};

// Guards the tunnels() map. remoteTunnelTo holds it for the whole start of a tunnel, so a second
// open of the same host waits and then finds the first one's entry, and StopRemoteTunnels waits
// for a start in progress.
std::mutex& tunnelMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, remoteTunnel>& tunnels() {
  static std::map<std::string, remoteTunnel> t;
  return t;
}

// The kill comes before the join: the waiter sits in read or wait until ssh is gone, so joining
// first would hang on a live tunnel. Both callers that work on the map hold tunnelMu.
void endTunnel(remoteTunnel& t) {
  t.cmd->child.killTree();
  if (t.cmd->waiter.joinable()) t.cmd->waiter.join();
}

sockaddr_in loopbackAddr(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A port the system picks for a listener on 127.0.0.1.
base::Result<int> pickedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::Error::fromErrno("socket", "127.0.0.1", errno));
  // Port 0 asks the system to choose; getsockname then writes the chosen number back into the same
  // address.
  sockaddr_in a = loopbackAddr(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::fail(base::Error::fromErrno("listen", "127.0.0.1", err));
  }
  ::close(fd);
  return static_cast<int>(ntohs(a.sin_port));
}

base::Result<std::shared_ptr<tunnelProc>> startTunnel(const std::string& host, int local, int far) {
  base::SpawnOptions o;
  o.argv = {"ssh", "-N", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o", "ServerAliveInterval=30",
            "-L", base::format("127.0.0.1:%d:127.0.0.1:%d", local, far), host};
  o.pipeStdin = false;
  o.pipeStdout = false;
  o.stderrTo = base::StderrTo::separate;
  auto child = base::Child::spawn(o);
  if (!child) return base::fail(child.error());
  auto p = std::make_shared<tunnelProc>(std::move(*child));
  // A raw pointer, because a thread holding a shared_ptr could be the last owner and would then
  // destroy, and try to join, itself. It stays valid since the tunnelProc's own destructor joins
  // the thread.
  tunnelProc* raw = p.get();
  p->waiter = std::jthread([raw] {
    int fd = raw->child.stderrFd();
    char buf[1024];
    while (fd >= 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(raw->mu);
      // Reading goes on after the limit is reached and the rest is dropped; if it stopped, a full
      // pipe could block ssh.
      if (raw->err.size() < kTunnelErrKeep) raw->err.append(buf, static_cast<size_t>(n));
    }
    raw->child.wait();
    // Set after the wait, so done means the process has been reaped and err will not grow any
    // more.
    raw->done = true;
  });
  return p;
}

// ---- the server edition on the host ------------------------------------------

struct remoteRun {
  bool ok = false;
  std::string text;
};

// Runs the script through core::runCommand on the host, for at most the step's own limit or what
// is left until the deadline, whichever is shorter. Time left is cut to whole seconds: 1.9 s runs
// with 1, and 0.9 s becomes 0 and is refused as out of time. args goes after the quoted script
// unquoted, so it must already be shell text.
remoteRun runRemote(const std::string& host, const std::string& shell, const std::string& script,
                    std::chrono::seconds limit, std::chrono::steady_clock::time_point deadline,
                    const std::string& input = "", const std::string& args = "") {
  auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
  if (left < limit) limit = left;
  if (limit.count() < 1) return {false, "out of time"};
  base::json in = {{"command", shell + " -c " + shellQuote(script) + args},
                   {"on", host},
                   {"timeout", limit.count()},
                   {"full", true}};
  if (!input.empty()) in["stdin"] = input;
  base::json got = core::runCommand(in, "remote tessary");
  remoteRun r;
  r.ok = got.value("ok", false);
  r.text = base::stripExit(got.value("text", std::string()));
  return r;
}

// Prints the system line first, then either "none" or the checksum and the version line of the
// installed copy. readRemoteProbe relies on this order. The checksum line is missing when the host
// has neither tool.
std::string probeScript() {
  return "uname -sm; B=\"$HOME/.local/share/vellumark-remote/vellumark-server\"\n"
         "if [ -x \"$B\" ]; then\n"
         "  { sha256sum \"$B\" 2>/dev/null || shasum -a 256 \"$B\"; } | cut -c1-64\n"
         "  \"$B\" --version\n"
         "else echo none; fi\n";
}

// A copy cut on its way must not be started as the server, nor take the
// place of the one that ran.
std::string copyScript(size_t size) {
  return core::inputToFile({"\"$HOME/.local/share/vellumark-remote/vellumark-server\"", size, 0755, ""});
}

// The open's limit; tests shorten it with TESSARY_REMOTE_LIMIT_MS, which
// can never make it longer.
std::chrono::milliseconds remoteLimit() {
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kRemoteLimit);
  int64_t ms = 0;
  // Text that is no number, zero, a negative value or one not below the limit leaves the limit as
  // it is.
  if (base::parseInt(base::envOr("TESSARY_REMOTE_LIMIT_MS"), ms) && ms > 0 && ms < limit.count()) {
    return std::chrono::milliseconds(ms);
  }
  return limit;
}

class SshRemoteWindows : public RemoteWindows {
 public:
  base::Result<RemoteOpened> OpenRemote(std::chrono::milliseconds limit, const std::string& host) override {
    if (!RemoteHostOK(host)) return base::fail(badHostText());
    auto deadline = std::chrono::steady_clock::now() + limit;
    RemoteOpened got = TRY(ensureRemoteTessary(deadline, host));
    // ensureRemoteTessary returns the port on the server; it is kept for the tunnel and the log,
    // and the caller gets the local port in its place.
    int far = got.port;
    got.port = TRY(remoteTunnelTo(host, far));
    base::Logf("remote: Tessary on %s (its port %d there, %d here)", host, far, got.port);
    return got;
  }
  void StopRemoteTunnels() override {
    std::lock_guard lock(tunnelMu());
    for (auto& [host, t] : tunnels()) endTunnel(t);
    tunnels().clear();
  }
};

}  // namespace

namespace detail {

// Reads the output of probeScript from both ends: the first line names the build, the last the
// version. "Linux x86_64", a checksum and "vellumark-server 1.4" give version 1.4 and that
// checksum; with the checksum line missing, only the version is set. When the last line is "none"
// both stay empty, which ensureRemoteTessary takes as not installed.
base::Result<remoteProbe> readRemoteProbe(const std::string& output) {
  std::vector<std::string> lines;
  for (const auto& l : base::split(std::string(base::trimSpace(output)), "\n")) lines.push_back(l);
  remoteProbe p;
  p.build = TRY(serverAsset(lines.empty() ? "" : lines[0]));
  if (lines.size() >= 2) {
    auto f = hostFields(lines.back());
    if (f.size() == 2 && f[0] == "vellumark-server") {
      p.version = f[1];
      if (lines.size() > 2) p.sha256 = std::string(base::trimSpace(lines[lines.size() - 2]));
    }
  }
  return p;
}

// Needs bash for /dev/tcp, and $1 is "fresh" or "kept". The first run looks for three free ports
// in a row from 18960, going on to 18970 and so on, and writes them to config.json; later runs
// reuse that file, so the port stays the same. The server runs as a systemd user unit, or under
// nohup with a pid file. "fresh" forces a restart so a new copy takes effect, while "kept" leaves
// a running one alone unless its unit changed. It prints "@port", then "@up", or "@down" and the
// log's end after 60 half-second waits.
std::string remoteStartScript() {
  return R"SH(D="$HOME/.local/share/vellumark-remote"; B="$D/vellumark-server"; H="$HOME/.config/vellumark-remote"
mkdir -p "$H" "$D/data"
listening() { ss -ltn 2>/dev/null || netstat -ltn 2>/dev/null; }
port_free() { ! listening | grep -Eq "[:.]$1[[:blank:]]"; }
if [ ! -f "$H/config.json" ]; then
  P=18960
  while [ "$P" -lt 65000 ] && ! { port_free "$P" && port_free $((P+1)) && port_free $((P+2)); }; do P=$((P+10)); done
  CL=$(bash -lic 'command -v claude' </dev/null 2>/dev/null | tail -n 1)
  if [ ! -x "$CL" ]; then
    CL=$(ls -d "$HOME"/.vscode-server/extensions/anthropic.claude-code-*/resources/native-binary/claude 2>/dev/null | sort -V | tail -n 1)
  fi
  CL=$(printf '%s' "$CL" | sed 's/\\/\\\\/g; s/"/\\"/g')
  printf '{"bind":"127.0.0.1","tls":false,"desk_port":%d,"port":%d,"library_port":%d,"auto_apps":false,"check_updates":false,"claude":"%s"}\n' \
    "$P" $((P+1)) $((P+2)) "$CL" > "$H/config.json"
fi
P=$(sed -n 's/.*"desk_port"[[:space:]]*:[[:space:]]*\([0-9][0-9]*\).*/\1/p' "$H/config.json" | head -n 1)
echo "@port $P"
LP=$(bash -lic 'echo "$PATH"' </dev/null 2>/dev/null | tail -n 1)
[ -n "$LP" ] || LP="$PATH"
if systemctl --user show-environment >/dev/null 2>&1; then
  U="$HOME/.config/systemd/user"; mkdir -p "$U"; NEW=0
  printf '%s\n' '[Unit]' 'Description=Vellumark Tessary (opened from another computer)' '' '[Service]' \
    "Environment=CORVANE_HOME=$H" "Environment=CORVANE_DATA=$D/data" "Environment=PATH=$LP" "ExecStart=$B" \
    'Restart=on-failure' 'RestartSec=5' '' '[Install]' 'WantedBy=default.target' > "$U/tessary-remote.service.new"
  if cmp -s "$U/tessary-remote.service.new" "$U/tessary-remote.service"; then
    rm -f "$U/tessary-remote.service.new"
  else
    mv -f "$U/tessary-remote.service.new" "$U/tessary-remote.service"; systemctl --user daemon-reload; NEW=1
  fi
  systemctl --user enable tessary-remote >/dev/null 2>&1
  if [ "$NEW" = 1 ] || [ "$1" = fresh ]; then systemctl --user restart tessary-remote; else systemctl --user start tessary-remote; fi
else
  if [ "$1" = fresh ] || [ ! -f "$D/server.pid" ] || ! kill -0 "$(cat "$D/server.pid")" 2>/dev/null; then
    [ -f "$D/server.pid" ] && kill "$(cat "$D/server.pid")" 2>/dev/null
    CORVANE_HOME="$H" CORVANE_DATA="$D/data" PATH="$LP" nohup "$B" </dev/null >>"$D/server.log" 2>&1 &
    echo $! > "$D/server.pid"
  fi
fi
i=0
while [ "$i" -lt 60 ]; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$P") 2>/dev/null; then echo "@up"; exit 0; fi
  sleep 0.5; i=$((i+1))
done
echo "@down"
journalctl --user -u tessary-remote -n 8 --no-pager 2>/dev/null || tail -n 8 "$D/server.log"
)SH";
}

}  // namespace detail

std::vector<remoteRecent> readRemoteRecent() {
  std::lock_guard lock(recentMu());
  return readRecentFile();
}

// Rewrites the file with the host in front, or without it when add is false. Adding b to a, b, c
// gives b, a, c; a ninth host pushes out the last. Folders are not kept: the second argument is
// ignored and older paths are cleared.
void keepRemoteRecent(const std::string& host, const std::string&, bool add) {
  // Held over the read and the write, so two opens at once do not lose each other's entry. The
  // mutex is not recursive, hence readRecentFile here and not readRemoteRecent.
  std::lock_guard lock(recentMu());
  std::vector<remoteRecent> list;
  if (add) list.push_back({host, "", rfc3339Now()});
  for (auto& r : readRecentFile()) {
    if (list.size() >= kRecentMax) break;
    if (r.host == host) continue;
    bool seen = false;
    for (const auto& kept : list) seen = seen || kept.host == r.host;
    if (seen) continue;
    r.path.clear();
    list.push_back(std::move(r));
  }
  (void)base::makeDirs(core::DataDir(), 0700);
  (void)base::writeFileAtomic(recentPath(), base::toJSON(recentJSON(list)), 0644);
}

// Tells by really binding and listening on 127.0.0.1. The port is let go again before returning,
// so the answer holds only for that moment.
bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopbackAddr(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

bool portAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopbackAddr(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // A non-blocking connect may still be under way; it gets 500 ms. poll also wakes for a refused
  // connection, so SO_ERROR decides whether it succeeded.
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    ok = ::poll(&p, 1, 500) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

// A server put by hand in the data folder under the build's name takes the place of the download.
// An unreadable or empty file counts as none.
std::optional<serverOverride> remoteServerOverride(const std::string& build) {
  auto bytes = base::readFile(core::DataDir() + "/remote-server/" + build);
  if (!bytes || bytes->empty()) return std::nullopt;
  // Taken before the next line moves the bytes away.
  std::string sum = base::sha256Hex(*bytes);
  return serverOverride{std::move(*bytes), std::move(sum)};
}

base::Result<RemoteOpened> ensureRemoteTessary(std::chrono::steady_clock::time_point deadline,
                                               const std::string& host) {
  using std::chrono::seconds;
  remoteRun probe = runRemote(host, "sh", probeScript(), seconds(30), deadline);
  if (!probe.ok) return base::fail("could not reach " + host + " over ssh: " + base::clipText(probe.text, 300));
  auto facts = TRY(detail::readRemoteProbe(probe.text));

  std::string build, note;
  if (auto hand = remoteServerOverride(facts.build)) {
    if (hand->sha256 != facts.sha256) {
      build = std::move(hand->bytes);
      note = base::format("installed Tessary on %s (from %s)", host,
                          core::DataDir() + "/remote-server/" + facts.build);
    }
  } else {
    // The downloads end with the open's own deadline: a base that never
    // answers would otherwise hold the page for good.
    std::stop_source late;
    std::jthread timer([&late, deadline](std::stop_token done) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      if (!cv.wait_until(lock, done, deadline, [] { return false; }) && !done.stop_requested()) late.request_stop();
    });
    // A failed read counts as no version, so a download site that hangs
    // must not spend the time the start of an installed copy needs.
    std::string published;
    {
      base::LimitedStop versionLate(late.get_token(), kVersionReadLimit);
      published = publishedServerVersion(versionLate.token());
    }
    if (facts.version.empty() || (!published.empty() && published != facts.version)) {
      auto got = fetchServer(late.get_token(), facts.build);
      if (!got && late.stop_requested()) {
        return base::fail(base::format("getting Tessary for %s: %s", host, "the download did not finish in time"));
      }
      if (!got) return base::fail(base::format("getting Tessary for %s: %v", host, got.error().message()));
      build = std::move(*got);
      note = base::format("installed Tessary %s on %s (SHA-256 checked here)", published.empty() ? "?" : published,
                          host);
    }
  }
  bool fresh = !build.empty();
  if (fresh) {
    remoteRun copy = runRemote(host, "sh", copyScript(build.size()), seconds(180), deadline, build);
    if (!copy.ok) return base::fail("copying Tessary to " + host + ": " + base::clipText(copy.text, 300));
  }
  remoteRun start =
      runRemote(host, "bash", detail::remoteStartScript(), seconds(90), deadline, "", fresh ? " _ fresh" : " _ kept");
  int port = 0;
  for (const auto& line : base::split(start.text, "\n")) {
    if (line.starts_with("@port ")) {
      std::string n(base::trimSpace(line.substr(6)));
      port = !n.empty() && n.size() < 6 && n.find_first_not_of("0123456789") == std::string::npos ? std::stoi(n) : 0;
    }
  }
  if (start.text.find("@up") != std::string::npos && port != 0) return RemoteOpened{port, note};
  std::string out = start.text;
  for (size_t at; (at = out.find("@down")) != std::string::npos;) out.erase(at, 5);
  return base::fail("Tessary on " + host + " did not start: " + base::clipText(out, 500));
}

base::Result<int> remoteTunnelTo(const std::string& host, int far) {
  std::lock_guard lock(tunnelMu());
  auto& table = tunnels();
  if (auto it = table.find(host); it != table.end()) {
    // Reused only while the server's port is the same, ssh still runs and the local end answers.
    // After a server comes back on another port, the old tunnel would lead nowhere.
    if (it->second.far == far && !it->second.cmd->done && portAnswers(it->second.local)) return it->second.local;
    endTunnel(it->second);
    table.erase(it);
  }
  // The same number as on the server is tried first; a port the system picks is used only when
  // that one is taken here.
  int local = far;
  if (!portFree(local)) local = TRY(pickedPort());
  auto cmd = TRY(startTunnel(host, local, far));
  for (int i = 0; i < kTunnelTries; ++i) {
    if (portAnswers(local)) {
      // Entered only once it answers, so the map holds no tunnel that failed to open.
      table[host] = remoteTunnel{cmd, local, far};
      return local;
    }
    if (cmd->done) break;
    std::this_thread::sleep_for(kTunnelWait);
  }
  remoteTunnel dead{cmd, local, far};
  endTunnel(dead);
  std::string err;
  {
    // endTunnel has joined the waiter, so err already holds what ssh wrote, up to the limit.
    std::lock_guard errLock(cmd->mu);
    err = cmd->err;
  }
  return base::fail("the tunnel to " + host + " did not open: " + base::clipText(err, 300));
}

std::shared_ptr<RemoteWindows> sshRemoteWindows() { return std::make_shared<SshRemoteWindows>(); }

base::Response remoteAPI(const base::Request& r) {
  auto answer = [](int status, const ordered_json& v) {
    base::Response w;
    base::writeJSONTo(w, status, v);
    return w;
  };
  auto refusal = [&](const std::string& error) {
    return answer(200, ordered_json{{"ok", false}, {"error", error}});
  };
  base::json body;
  if (auto st = base::readJSON(r, kRemoteBody, body); !st) {
    return answer(400, ordered_json{{"ok", false}, {"error", st.error().message()}});
  }
  if (!body.is_object()) return answer(400, ordered_json{{"ok", false}, {"error", "the body must be a JSON object"}});
  auto field = [&](const char* key) {
    const base::json* v = base::memberFold(body, key);
    return v && v->is_string() ? std::string(base::trimSpace(v->get<std::string>())) : std::string();
  };
  std::string op = field("op");
  std::string host = field("host");
  auto recent = [&] {
    return answer(
        200,
        ordered_json{{"ok", true}, {"recent", recentJSON(readRemoteRecent())}, {"opening", RemoteOpening()}});
  };
  auto opened = [&](const base::Result<RemoteOpened>& got, const std::string& path) {
    if (!got) return refusal(got.error().message());
    return answer(200, ordered_json{{"ok", true},
                                    {"address", RemoteAddress(got->port, host, path)},
                                    {"label", host},
                                    {"window", false},
                                    {"text", got->note}});
  };
  // A page that found an open under way (loaded again, another tab) waits
  // for its answer; nothing is started.
  if (op == "join") {
    auto got = JoinRemote(host);
    if (!got) return answer(200, ordered_json{{"ok", true}, {"none", true}});
    return opened(*got, "");
  }
  if (op == "open") {
    std::string path = field("path");
    if (!RemoteHostOK(host)) return refusal(badHostText());
    if (!path.empty() && !remotePathOK(path)) return refusal(kBadFolder);
    keepRemoteRecent(host, "", true);
    if (const auto& hook = core::StartRemoteHook().get()) {
      if (auto st = hook(host, path); !st) return refusal(st.error().message());
      base::Logf("remote: Tessary on %s started in its own window%s", host,
                 path.empty() ? "" : ", on " + path);
      return answer(200, ordered_json{{"ok", true}, {"label", host}, {"window", true}});
    }
    return opened(OpenRemote(remoteLimit(), host), path);
  }
  if (op == "forget") {
    keepRemoteRecent(host, "", false);
    return recent();
  }
  if (op == "recent") return recent();
  return refusal("unknown op");
}

}  // namespace tessary::machines
