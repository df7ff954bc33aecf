#include "hub/core/update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "base/net/http_client.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/sys/process.h"
#include "base/sys/sys.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/core/build_settings.h"
#include "hub/core/dirs.h"
#include "hub/core/version.h"
#include "platform/install_kind.h"
#include "platform/shell.h"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kFeedLimit = 1'048'576;
constexpr std::chrono::seconds kFeedTimeLimit{15};

// No limit holds the whole download; one holds a server that stops sending.
std::chrono::milliseconds& downloadStall() {
  static std::chrono::milliseconds stall = base::kDefaultStall;
  return stall;
}

struct Updater {
  std::mutex mu;
  UpdateStatus state;
  // From the start of an apply until it fails; after a success the program
  // ends. Checks meanwhile leave the state alone, and a second apply is
  // refused: two scripts would run two installers over one program file.
  bool applying = false;  // under mu
  std::function<void()> listener;  // under mu; called outside it
};
Updater& updater() {
  static Updater u;
  return u;
}

// `change` runs with the lock held and must not call set or UpdateState, which would lock the same
// mutex again. The listener is copied and called after the lock is released, so it may read
// UpdateState. With two threads at work its calls may overlap, so it should read the status rather
// than count calls.
void set(const std::function<void(UpdateStatus&)>& change) {
  auto& u = updater();
  std::function<void()> listener;
  {
    std::lock_guard lock(u.mu);
    change(u.state);
    listener = u.listener;
  }
  if (listener) listener();
}

// The install lock while this process holds it (-1 when not): taken after
// the claim on the install and kept to the process's end once the script
// is scheduled, so another copy of the program (`--update` beside the
// window) installs nothing meanwhile. Touched only by the one apply.
int& installLock() {
  static int fd = -1;
  return fd;
}

base::Status takeInstallLock() {
  int fd = ::open(installLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::fail(base::format("the install lock: %s", std::strerror(errno)));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return base::fail("an update is being installed already");
  }
  installLock() = fd;
  return {};
}

void releaseInstallLock() {
  if (installLock() >= 0) ::close(std::exchange(installLock(), -1));
}

// Stands in for startUpdateScript when set. No lock guards it, so it must be set before other
// threads can get to ApplyUpdate.
std::function<base::Status(int, const std::string&, const std::string&, bool)>& scriptStarter() {
  static std::function<base::Status(int, const std::string&, const std::string&, bool)> f;
  return f;
}

// Also without a lock: to be set before the first check or install. While it is empty, ApplyUpdate
// ends with an error because it does not know which program to replace.
std::function<std::string()>& selfExeHook() {
  static std::function<std::string()> f;
  return f;
}

std::string userAgent() {
  return base::format("vellumark-tessary/%s (%s)", kVersion, platform::platformName());
}

// The feed and the package decide what code runs: https only, each hop
// too, apart from this computer's own loopback.
base::Status secureHop(const std::string& url) {
  if (base::secureHop(url)) return {};
  return base::fail("refused: updates come over https only");
}

// Local time, such as "09:05": five characters and the closing zero fit the buffer.
std::string hhmm() {
  std::time_t t = static_cast<std::time_t>(base::nowMs() / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[8];
  std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return buf;
}

// A missing or null member is no error and leaves `out` as it was; a member of another type fails
// the whole feed.
base::Status text(const base::json& object, const char* key, std::string& out) {
  const base::json* v = base::memberFold(object, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return base::fail(base::format("the feed's %s is not a text", key));
  out = v->get<std::string>();
  return {};
}

base::Result<Release> decodeRelease(const std::string& body) {
  auto doc = TRY(base::parseJSON(body));
  if (!doc.is_object()) return base::fail("the feed is not a JSON object");
  Release r;
  TRY(text(doc, "version", r.version));
  TRY(text(doc, "date", r.date));
  TRY(text(doc, "notes", r.notes));
  TRY(text(doc, "url", r.url));
  TRY(text(doc, "store", r.store));
  if (const base::json* p = base::memberFold(doc, "packages"); p && !p->is_null()) {
    if (!p->is_object()) return base::fail("the feed's packages are not an object");
    for (const auto& [name, entry] : p->items()) {
      Package pkg;
      if (!entry.is_null()) {
        if (!entry.is_object()) return base::fail(base::format("the feed's package %q is not an object", name));
        TRY(text(entry, "url", pkg.url));
        TRY(text(entry, "sha256", pkg.sha256));
      }
      // A null entry is stored as an empty package, which forInstall treats like a missing one.
      r.packages[name] = pkg;
    }
  }
  return r;
}

// The program file's name; the script's "others" are processes run from
// the same folder under it or the old name.
std::string lastElement(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Downloads into `target`: to a name of its own first, renamed into place
// only once its digest matches, so the script only ever finds a checked file.
base::Status download(std::stop_token stop, const std::string& url, const std::string& expected,
                const std::string& target) {
  const std::string dir = fs::path(target).parent_path().string(), leftover = "." + lastElement(target) + ".";
  // What a download killed part way left.
  base::removeStaleFiles(dir, leftover);
  std::string partial = dir + "/" + leftover + base::hexEncode(base::randomBytes(6));
  base::HttpRequest req;
  req.url = url;
  req.timeout = 0ms;
  req.stallTimeout = downloadStall();
  req.maxBytes = base::kNoLimit;
  req.stop = stop;
  req.headers = {{"User-Agent", userAgent()}};
  req.checkURL = secureHop;
  int status = 0;
  uint64_t length = 0, received = 0;
  int last = -1;
  req.onHead = [&](int s, const auto& headers) {
    status = s;
    auto cl = headers.find("content-length");
    int64_t n = 0;
    if (cl != headers.end() && base::parseInt(cl->second, n) && n > 0) length = static_cast<uint64_t>(n);
  };
  req.onBody = [&](std::string_view chunk) {
    received += chunk.size();
    if (length > 0) {
      int percent = static_cast<int>(std::min<uint64_t>(100, received * 100 / length));
      if (percent != last) {
        last = percent;
        set([percent](UpdateStatus& s) { s.progress = percent; });
      }
    }
    return true;
  };
  auto got = base::httpDownload(req, partial, {}, 0755);
  if (!got) {
    if (status != 0 && status != 200) return base::fail(base::format("%s: HTTP %d", url, status));
    return base::fail(got.error());
  }
  auto removePartial = [&] { ::unlink(partial.c_str()); };
  if (got->status != 200) {
    removePartial();
    return base::fail(base::format("%s: HTTP %d", url, got->status));
  }
  std::string want = base::toLowerASCII(expected);
  if (got->sha256 != want) {
    removePartial();
    return base::fail(base::format("the download does not match its checksum (got %s…, feed says %s…) — not installed",
                       got->sha256.substr(0, 12), want.substr(0, 12)));
  }
  if (auto moved = base::sys::rename(partial, target); !moved) {
    removePartial();
    return moved;
  }
  return {};
}

}  // namespace

// The digest is left out here; ApplyUpdate takes it from the stored status, not from a caller.
base::ordered_json updateJSON(const Update& u) {
  base::ordered_json o{{"version", u.version}, {"notes", u.notes}, {"url", u.url}, {"kind", u.kind},
                 {"package", u.package}};
  if (!u.hint.empty()) o["hint"] = u.hint;
  return o;
}

base::ordered_json updateStatusJSON(const UpdateStatus& s) {
  return base::ordered_json{{"checked", s.checked},
                      {"available", s.available ? updateJSON(*s.available) : base::ordered_json(nullptr)},
                      {"state", s.state},
                      {"progress", s.progress},
                      {"error", s.error}};
}

// Replaces the listener before it. A call that set had already copied out may still reach the old
// one after this returns, so what it uses must live on a little longer.
void OnUpdate(std::function<void()> listener) {
  auto& u = updater();
  std::lock_guard lock(u.mu);
  u.listener = std::move(listener);
}

// Returns a copy, which the caller can read without the lock while a check or download goes on.
UpdateStatus UpdateState() {
  auto& u = updater();
  std::lock_guard lock(u.mu);
  return u.state;
}

std::string updateFeed() {
  // A variable that is set but empty counts as not set.
  if (auto v = base::getEnv("CORVANE_UPDATE_FEED"); v && !v->empty()) return *v;
  return kUpdateFeed;
}

base::Result<Release> fetchRelease(std::stop_token stop) {
  std::string feed = updateFeed();
  base::HttpRequest req;
  req.url = feed;
  req.headers = {{"User-Agent", userAgent()}};
  req.timeout = kFeedTimeLimit;
  req.stop = stop;
  req.checkURL = secureHop;
  req.maxBytes = base::kNoLimit;
  // At most 1 MiB is read; a longer feed then fails to decode.
  std::string body;
  req.onBody = [&](std::string_view chunk) {
    // The body never grows past the limit, so the subtraction cannot wrap. With 1048000 bytes held
    // and 1000 arriving, 576 are taken and the reading ends.
    body.append(chunk.substr(0, std::min(chunk.size(), kFeedLimit - body.size())));
    return body.size() < kFeedLimit;
  };
  auto resp = TRY(base::httpRequest(req));
  if (resp.status != 200) return base::fail(base::format("%s: HTTP %d", feed, resp.status));
  Release r = TRY(decodeRelease(body));
  // Without a version there is nothing for updateFor to compare.
  if (r.version.empty()) return base::fail("feed has no version");
  return r;
}

// Tells how this install gets the release: through the store, by ApplyUpdate, or by the person's
// own download.
Update forInstall(const Release& r, const std::string& kind) {
  Update u;
  u.version = r.version;
  u.notes = r.notes;
  u.url = r.url;
  if (kind == "store") {
    u.kind = "store";
    u.package = std::string("ms-windows-store://pdp/?productid=") + kStoreID;
    return u;
  }
  auto it = r.packages.find(platform::platformName());
  // Both the address and the digest are needed. A package lacking either becomes a manual
  // download, so an "apply" offer made here has a digest to check against.
  if (it != r.packages.end() && !it->second.url.empty() && !it->second.sha256.empty()) {
    u.kind = "apply";
    u.package = it->second.url;
    u.sha256 = it->second.sha256;
    return u;
  }
  u.kind = "manual";
  u.hint = "download it from " + r.url;
  return u;
}

// A store install is measured against the store's version, which may lag behind. With version 2.1,
// store 2.0 and 1.9 running, a store install is offered 2.0 without notes and any other install
// the 2.1. With 2.0 running, the store install is offered nothing.
std::optional<Update> updateFor(const Release& r, const std::string& kind, const std::string& current) {
  if (kind == "store") {
    if (!base::newerVersion(r.store, current)) return std::nullopt;
    Update u = forInstall(r, kind);
    if (r.store != r.version) {
      u.version = r.store;
      u.notes.clear();  // they describe the other version
    }
    return u;
  }
  if (!base::newerVersion(r.version, current)) return std::nullopt;
  return forInstall(r, kind);
}

base::Result<std::optional<Update>> CheckUpdate(std::stop_token stop) {
  std::optional<Update> installing;
  bool busy = false;
  set([&](UpdateStatus& s) {
    if (updater().applying) {
      busy = true;
      installing = s.available;
      return;
    }
    s.state = "checking";
    s.error.clear();
  });
  // The update under way is the one there is.
  if (busy) return installing;
  auto release = fetchRelease(stop);
  std::optional<Update> found;
  if (release) {
    auto& exe = selfExeHook();
    found = updateFor(*release, platform::installKind(exe ? exe() : ""), kVersion);
  }
  set([&](UpdateStatus& s) {
    s.checked = hhmm();
    // An apply that began meanwhile owns the rest of the state.
    if (updater().applying) return;
    s.available = found;
    s.state.clear();
    if (!release) s.error = "update check: " + release.error().message();
  });
  if (!release) return fail(release.error());
  return found;
}

// The thread is detached and outlives this call, so it owns its copies of the token and both
// functions. It ends when `wait` returns false.
void UpdateLoop(std::stop_token stop, std::function<bool()> enabled, base::Waiter wait) {
  std::thread([stop, enabled = std::move(enabled), wait = std::move(wait)] {
    std::chrono::milliseconds next = 4s;
    while (wait(stop, next)) {
      // Set before the switch is read, so a round that is turned off also waits the full six
      // hours. The first round comes after four seconds; `enabled` is asked anew each time.
      next = 6h;
      if (enabled && !enabled()) continue;
      auto found = CheckUpdate(stop);
      if (!found) {
        base::Logf("update check: %s", found.error().message());
      } else if (*found) {
        base::Logf("update: %s is available (%s) — this is %s", (*found)->version, (*found)->kind, kVersion);
      }
    }
  }).detach();
}

base::Status ApplyUpdate(std::stop_token stop, bool restart) {
  auto& exe = selfExeHook();
  std::string program = exe ? exe() : "";
  std::optional<Update> available;
  base::Status refused;
  // The refusals and the claim on the install in one turn of the lock.
  set([&](UpdateStatus& s) {
    if (updater().applying) {
      refused = base::fail("an update is being installed already");
      return;
    }
    available = s.available;
    if (!available) {
      refused = base::fail("no update to install — check first");
    } else if (available->kind != "apply") {
      refused = base::fail(!available->hint.empty() ? available->hint
                                                    : "this install updates through " + available->package);
    } else if (program.empty()) {
      refused = base::fail("can't find Tessary's own file");
    }
    if (!refused) return;
    updater().applying = true;
    s.state = "downloading";
    s.progress = 0;
    s.error.clear();
  });
  if (!refused) return refused;
  const Update& u = *available;
  auto failed = [](const base::Error& e) {
    releaseInstallLock();
    set([&](UpdateStatus& s) {
      updater().applying = false;
      s.state.clear();
      s.progress = 0;
      s.error = e.message();
    });
    return fail(e);
  };
  std::string folder = DataDir() + "/updates";
  if (auto st = base::makeDirs(folder, 0755); !st) return failed(st.error());
  if (auto st = takeInstallLock(); !st) return failed(st.error());
  std::string name = lastElement(u.package);
  if (name.empty() || name == "." || name == "..") name = "installer";
  std::string target = folder + "/" + name;
  if (auto st = download(stop, u.package, u.sha256, target); !st) return failed(st.error());
  set([](UpdateStatus& s) {
    s.state = "installing";
    s.progress = 100;
  });
  auto& start = scriptStarter();
  int pid = static_cast<int>(::getpid());
  if (auto st = start ? start(pid, target, program, restart) : startUpdateScript(pid, target, program, restart);
      !st) {
    return failed(base::Error(base::format("installed %s, but could not schedule the restart: %s — start the hub by hand",
                               u.version, st.error().message())));
  }
  set([](UpdateStatus& s) { s.state = "restarting"; });
  base::Logf("update: %s installed — restarting", u.version);
  return {};
}

void setSelfExe(std::function<std::string()> selfExe) { selfExeHook() = std::move(selfExe); }

// Falls back to the temporary folder when the person has no cache folder.
std::string updateLogPath() {
  std::string cache = base::userCacheDir();
  std::string dir = (cache.empty() ? base::tempDir() : cache) + "/vellumark-hub";
  return dir + "/update.log";
}

std::string installLockPath() { return DataDir() + "/updates.lock"; }

std::string updateScript() {
  // Every value comes as an argument: nothing from outside is part of the
  // script's text.
  return R"SH(pid=$1 installer=$2 program=$3 restart=$4 log=$5 lock=$6
say() { printf '%s %s\n' "$(date +%Y-%m-%dT%H:%M:%S)" "$1" >>"$log" 2>/dev/null; }
dir=${program%/*}
name=${program##*/}
others() {
  for p in /proc/[0-9]*; do
    if [ "$p/exe" -ef "$program" ] || [ "$p/exe" -ef "$dir/vellumark-hub" ]; then echo "${p#/proc/}"; fi
  done
}
say "waiting for Tessary (pid $pid) to close"
i=0
while [ "$i" -lt 600 ] && kill -0 "$pid" 2>/dev/null; do sleep 0.5; i=$((i + 1)); done
# The lock the program held, held on through the install; neither the
# installer nor the program started again keeps it. `command` keeps a
# lock that cannot be opened from ending the script, as a bare exec would.
if [ -n "$lock" ] && command -v flock >/dev/null 2>&1; then
  { command exec 9>>"$lock" && flock -w 300 9; } 2>/dev/null || say "the install lock could not be taken; installing all the same"
fi
i=0
while [ "$i" -lt 20 ] && [ -n "$(others)" ]; do sleep 0.5; i=$((i + 1)); done
left=$(others)
if [ -n "$left" ]; then
  say "stopping $(echo "$left" | wc -l) Tessary process(es) still open"
  kill -9 $left 2>/dev/null
  sleep 1
fi
if [ ! -e "$installer" ]; then
  say "the installer is gone; nothing installed"
else
  before=$(stat -c '%i %y' -- "$program" 2>/dev/null)
  if [ ! -x "$installer" ]; then
    say "the installer did not run: it is not executable"
  else
    "$installer" /S </dev/null >/dev/null 2>&1 9>&-
    say "installer exit $?"
  fi
  after=$(stat -c '%i %y' -- "$program" 2>/dev/null)
  if [ -n "$before" ] && [ "$before" = "$after" ]; then
    say "$name is unchanged: the update was not installed"
  else
    say "installed"
  fi
  rm -f -- "$installer"
fi
if [ "$restart" = 1 ]; then
  "$program" --after-update </dev/null >/dev/null 2>&1 9>&- &
  say "started Tessary"
fi
)SH";
}

base::Status startUpdateScript(int pid, const std::string& installer, const std::string& program, bool restart) {
  std::string log = updateLogPath();
  (void)base::makeDirs(fs::path(log).parent_path().string(), 0755);
  base::SpawnOptions o;
  o.argv = platform::posixShellLine(updateScript());
  o.argv.insert(o.argv.end(),
                {"tessary-update", std::to_string(pid), installer, program, restart ? "1" : "0", log, installLockPath()});
  o.pipeStdin = false;
  o.pipeStdout = false;
  o.stderrTo = base::StderrTo::discard;
  o.newSession = true;
  // Let go of it: the script outlives this process.
  TRY(base::Child::spawn(o));
  return {};
}

namespace detail {
void resetUpdateState() { setUpdateState({}); }
void setScriptStarter(std::function<base::Status(int, const std::string&, const std::string&, bool)> starter) {
  scriptStarter() = std::move(starter);
}
void setUpdateState(const UpdateStatus& s) {
  auto& u = updater();
  std::lock_guard lock(u.mu);
  u.state = s;
  u.applying = false;
  releaseInstallLock();
}
void setDownloadStall(std::chrono::milliseconds stall) {
  downloadStall() = stall.count() > 0 ? stall : base::kDefaultStall;
}
}  // namespace detail

}  // namespace tessary::core
