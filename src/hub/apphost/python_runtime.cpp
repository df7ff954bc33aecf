#include "hub/apphost/python_runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/net/http_client.h"
#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/sys/file_lock.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/sys/process.h"
#include "base/sys/sys.h"
#include "base/sys/unpack.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/core/dirs.h"
#include "hub/core/version.h"

namespace tessary::apphost {

using base::fail;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The standalone builds, by operating system and processor. A digest is
// the published SHA-256 of that release file; a row without one is never
// downloaded.
struct PythonBuild {
  const char* key;
  const char* triple;
  const char* sha256;
};
constexpr PythonBuild kPythonBuilds[] = {
    {"linux/amd64", "x86_64-unknown-linux-gnu", ""},
    {"linux/arm64", "aarch64-unknown-linux-gnu", ""},
    {"darwin/amd64", "x86_64-apple-darwin", ""},
    {"darwin/arm64", "aarch64-apple-darwin", ""},
    {"windows/amd64", "x86_64-pc-windows-msvc", ""},
    {"windows/arm64", "aarch64-pc-windows-msvc", ""},
};

#if defined(__x86_64__)
constexpr std::string_view kPlatform = "linux/amd64";
#elif defined(__aarch64__)
constexpr std::string_view kPlatform = "linux/arm64";
#else
// Matches no row of kPythonBuilds, so pyAsset returns an asset that is not ok and EnsurePython
// asks for a manual install.
constexpr std::string_view kPlatform = "linux/unknown";
#endif

// Tests point the download at a stand-in server; only a test build reads
// these.
constexpr const char* kTestURLVar = "TESSARY_PYTHON_URL";
constexpr const char* kTestSHA256Var = "TESSARY_PYTHON_SHA256";

// choose() gives this text instead of kNoPython while a set-up is running, so the person waits
// rather than starting another.
constexpr const char* kBeingSetUp =
    "Python is being set up on this computer for Tessary's apps — try again in a minute";
constexpr const char* kNoPython =
    "Python 3 is not on this computer — open Vellumark Tessary and press Set up Python";
constexpr std::chrono::seconds kCheckLimit{10};
constexpr std::chrono::seconds kUnpackedCheckLimit{90};
constexpr std::chrono::minutes kSetupLimit{20};
// 200 MiB (200 × 1,048,576 bytes). The request itself sets no size limit, so this is what bounds
// the disk space a long body can take.
constexpr uint64_t kMaxDownload = 209'715'200;

// The three strings are set and cleared together under mu; an empty path means that nothing is
// kept.
struct Choice {
  std::mutex mu;
  std::string path, source;
  // The file that runs: `path` with a launcher (a version manager's shim)
  // resolved, as the check reported it.
  std::string exe;
};
Choice& choice() {
  static Choice c;
  return c;
}

struct Setup {
  std::mutex mu;
  std::condition_variable idle;
  PythonStatus state;
  std::function<void(const PythonStatus&)> observer;  // under mu
  // Observer calls under way, under mu. The call runs unlocked, so without
  // this a set-up could report after waitSetupIdle or observeSetup returned,
  // into an observer whose owner is gone.
  int reporting = 0;
};
Setup& setup() {
  static Setup s;
  return s;
}

// Walks back from the end past blank lines. For a Python traceback this gives the line that names
// the exception, which is the useful part of a failed check. Empty when there is no text.
std::string lastLine(std::string_view s) {
  auto lines = base::split(base::trimSpace(s), "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto t = base::trimSpace(*it);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// Returns the error's text, or "" on success; a path that does not exist counts as success, so
// callers can clear leftovers without looking first.
std::string remove(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec ? ec.message() : "";
}

// Unpacked folders that a set-up stopped midway left beside the copy, and
// old copies moved aside; called under the set-up's lock, so no set-up uses
// them.
void removeLeftovers(const std::string& parent, const std::string& name) {
  std::error_code ec;
  const std::string fresh = "." + name + ".new-", old = "." + name + ".old-";
  for (const auto& e : fs::directory_iterator(parent, ec)) {
    std::string n = e.path().filename().string();
    if (n == name + ".new" || n.starts_with(fresh) || n.starts_with(old)) remove(e.path().string());
  }
}

// The kept choice, made afresh when it is empty or its file went away.
// Holds the choice's lock for the whole step.
struct ChosenPython {
  std::string path, source, exe;
};
// The checks run with the lock held, so callers that arrive meanwhile wait and then share the
// result instead of each starting a Python. A failure is not kept: the next call searches again. A
// kept private copy stays in use while its file exists, even if a system Python appears later.
base::Result<ChosenPython> choose() {
  auto& c = choice();
  std::lock_guard lock(c.mu);
  if (!c.path.empty() && base::fileExists(c.path)) return ChosenPython{c.path, c.source, c.exe};
  c.path.clear();
  c.source.clear();
  c.exe.clear();
  if (auto p = systemPythonFound(); !p.first.empty()) {
    c.path = p.first;
    c.exe = p.second;
    c.source = "system";
  } else if (std::string exe = privatePythonExe(privatePythonDir()); base::fileExists(exe)) {
    auto runs = checkedInterpreter(exe, kCheckLimit);
    if (!runs) return fail(PythonSetupState().running ? kBeingSetUp : kNoPython);
    c.path = exe;
    c.exe = *runs;
    c.source = "hub";
  } else {
    return fail(PythonSetupState().running ? kBeingSetUp : kNoPython);
  }
  return ChosenPython{c.path, c.source, c.exe};
}

}  // namespace

base::ordered_json pythonStatusJSON(const PythonStatus& s) {
  base::ordered_json o = base::ordered_json::object();
  if (!s.path.empty()) o["path"] = s.path;
  if (!s.source.empty()) o["source"] = s.source;
  if (!s.version.empty()) o["version"] = s.version;
  o["running"] = s.running;
  // Zero also stands for "no percentage known", as when the server names no length.
  if (s.progress != 0) o["progress"] = s.progress;
  if (!s.error.empty()) o["error"] = s.error;
  o["can_set_up"] = s.canSetUp;
  return o;
}

base::Result<std::string> checkedInterpreter(const std::string& path,
                                             std::chrono::milliseconds limit) {
  base::RunOptions o;
  // The second line names the file that runs, so that a launcher in front
  // of it (a version manager's shim costs about 100 ms) is not paid at every
  // start of an app's process. -S: the site packages, which the answer does
  // not need, can take as long again to import.
  o.spawn.argv = {path, "-S", "-c",
                  "import sys; print(sys.version_info[0]); print(sys.executable or '')"};
  o.spawn.pipeStdin = false;
  // Kept apart so that warnings cannot mix with the two lines parsed below; on a failure its last
  // line becomes the reason.
  o.spawn.stderrTo = base::StderrTo::separate;
  o.timeout = limit;
  o.keepHead = 64 << 10;
  o.drainAfterExit = std::chrono::milliseconds(200);
  auto r = base::runProcess(o);
  if (!r) return fail(r.error());
  if (r->timedOut) {
    return fail(base::format("it did not answer within %s",
                             base::formatDuration(std::chrono::nanoseconds(limit).count())));
  }
  if (r->exitCode != 0) {
    // Codes above 128 are read as 128 plus a signal number: 139 becomes "signal 11", while 1 stays
    // "exit status 1".
    std::string failure = r->exitCode > 128 ? base::format("signal %d", r->exitCode - 128)
                                            : base::format("exit status %d", r->exitCode);
    std::string last = lastLine(r->errOutput);
    return fail(last.empty() ? failure : base::format("%s: %s", failure, last));
  }
  std::string out(base::trimSpace(r->output));
  std::string exe;
  // "3\n/usr/bin/python3.12" splits into the version "3" and the file. With an empty
  // sys.executable the trimmed output is just "3" and `path` is returned. Output of three or more
  // lines is left whole, so it fails the comparison with "3".
  if (size_t nl = out.find('\n'); nl != std::string::npos) {
    std::string named(base::trimSpace(std::string_view(out).substr(nl + 1)));
    if (named.find('\n') == std::string::npos) {
      out = std::string(base::trimSpace(std::string_view(out).substr(0, nl)));
      // Only a real interpreter file is taken; else the path itself runs.
      if (named.starts_with('/') && base::fileExists(named) && ::access(named.c_str(), X_OK) == 0) {
        exe = std::move(named);
      }
    }
  }
  if (out != "3") return fail(base::format("it printed %q, not 3", out));
  return exe.empty() ? path : exe;
}

base::Status checkPython3(const std::string& path, std::chrono::milliseconds limit) {
  TRY(checkedInterpreter(path, limit));
  return {};
}

// Compares in lower case, since Windows paths ignore case; the backslashes mean that a Linux path
// normally never matches.
bool windowsStub(std::string_view path) {
  return base::toLowerASCII(path).find("\\microsoft\\windowsapps\\") != std::string::npos;
}

// Each name is looked up once, and only the file found for it is tried. A python3 that fails its
// check leads on to python, not to a second python3 later in the path. With both failing by
// time-out this takes about 20 s.
std::pair<std::string, std::string> systemPythonFound() {
  const std::string pathList = base::envOr("PATH");
  for (const char* name : {"python3", "python"}) {
    auto found = base::lookPath(name, pathList);
    if (!found || windowsStub(*found)) continue;
    if (auto exe = checkedInterpreter(*found, kCheckLimit)) return {*found, *exe};
  }
  return {};
}

std::string systemPython() { return systemPythonFound().first; }

std::string privatePythonDir() {
  return core::DataDir() + "/python/cpython-" + kPythonVersion;
}

// The standalone build keeps its interpreter in bin/ (python.exe at the top
// is the Windows layout).
std::string privatePythonExe(const std::string& dir) { return dir + "/bin/python3"; }

base::Result<std::string> pythonBinary() {
  auto chosen = TRY(choose());
  return chosen.path;
}

base::Result<std::string> pythonInterpreter() {
  auto chosen = TRY(choose());
  // The resolved file can vanish while the launcher stays, for example when a version manager
  // drops one version. The launcher is then returned, which can still pick another.
  if (!chosen.exe.empty() && chosen.exe != chosen.path && base::fileExists(chosen.exe)) {
    return chosen.exe;
  }
  return chosen.path;
}

// Unlike PythonSetupState this calls choose(), so it can block while a Python is being checked.
// The version is filled in only for the private copy, whose number is pinned; a system Python's is
// not asked for.
PythonStatus PythonState() {
  PythonStatus s = PythonSetupState();
  s.canSetUp = pyAsset().ok;
  if (auto chosen = choose()) {
    s.path = chosen->path;
    s.source = chosen->source;
    if (s.source == "hub") s.version = kPythonVersion;
  }
  return s;
}

PyAsset pyAsset() {
  if (core::underTest()) {
    auto url = base::getEnv(kTestURLVar);
    auto sha = base::getEnv(kTestSHA256Var);
    if (url && sha && !url->empty()) return {*url, base::toLowerASCII(*sha), true};
  }
  for (const auto& b : kPythonBuilds) {
    if (b.key != kPlatform) continue;
    std::string file = base::format("cpython-%s+%s-%s-install_only_stripped.tar.gz", kPythonVersion,
                                    kPythonRelease, b.triple);
    std::string escaped;
    // The file name joins version and release with a plus sign, which is percent-encoded for the
    // URL: "cpython-3.12.14+20260929-…" becomes "cpython-3.12.14%2B20260929-…".
    for (char c : file) escaped += c == '+' ? std::string("%2B") : std::string(1, c);
    PyAsset a;
    a.url = std::string(kPythonDownloadBase) + kPythonRelease + "/" + escaped;
    a.sha256 = b.sha256;
    // A row without a digest still yields its URL, so callers must test ok, not the URL.
    a.ok = !a.sha256.empty();
    return a;
  }
  return {};
}

PythonStatus PythonSetupState() {
  auto& s = setup();
  std::lock_guard lock(s.mu);
  return s.state;
}

// `change` runs under the set-up lock and must not call PythonSetupState or setPySetup, which
// would lock it again. The observer gets a copy of the state after the lock is released, so it may
// read the state itself. It must not call observeSetup, which would wait for this very call to
// end.
void setPySetup(const std::function<void(PythonStatus&)>& change) {
  auto& s = setup();
  PythonStatus now;
  std::function<void(const PythonStatus&)> observer;
  {
    std::lock_guard lock(s.mu);
    change(s.state);
    now = s.state;
    observer = s.observer;
    if (observer) ++s.reporting;
    // Under the lock: a waiter let go may end the process, statics and all.
    s.idle.notify_all();
  }
  if (!observer) return;
  // Ends the report even when the observer throws. The copy of the observer is dropped before the
  // count goes down, so whatever it captured is released before a waiter is let go.
  struct Report {
    Setup& s;
    std::function<void(const PythonStatus&)> observer;
    ~Report() {
      observer = nullptr;
      std::lock_guard lock(s.mu);
      --s.reporting;
      s.idle.notify_all();
    }
  } report{s, std::move(observer)};
  report.observer(now);
}

void StartPythonSetup(std::stop_token stop) {
  // Detached, so nobody can join it; waitSetupIdle is the way to wait for a running set-up.
  std::thread([stop] { (void)EnsurePython(stop, kSetupLimit); }).detach();
}

void StartPythonSetupIfMissing(std::stop_token stop) {
  const std::string pathList = base::envOr("PATH");
  // The same names and stub test as in systemPythonFound, but only the file's presence counts. A
  // change to one search belongs in the other too.
  for (const char* name : {"python3", "python"}) {
    auto found = base::lookPath(name, pathList);
    if (found && !windowsStub(*found)) return;
  }
  if (base::fileExists(privatePythonExe(privatePythonDir()))) return;
  StartPythonSetup(std::move(stop));
}

// Success does not prove that a Python is there: it is also returned at once when another set-up
// is already running. Callers that need the file must still ask pythonBinary.
base::Status EnsurePython(std::stop_token stop, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  if (pythonBinary()) return {};
  PyAsset asset = pyAsset();
  if (!asset.ok) {
    return fail(base::format("Tessary has no Python build to set up for %s — install Python 3 on "
                             "this computer yourself",
                             kPlatform));
  }
  bool already = false;
  // Testing and setting `running` in one locked step lets only one of several callers go on to
  // install. The winner also wipes the error and progress of the previous attempt.
  setPySetup([&](PythonStatus& s) {
    already = s.running;
    if (!already) {
      s = PythonStatus{};
      s.running = true;
    }
  });
  if (already) return {};
  std::string dir = privatePythonDir();
  base::Logf("python: setting up Python %s for Tessary's apps in %s", kPythonVersion, dir);
  auto st = installPython(stop, deadline, asset.url, asset.sha256, dir);
  // Must run whether the install worked or not; a `running` left true would turn away all later
  // set-ups and keep waitSetupIdle waiting.
  setPySetup([&](PythonStatus& s) {
    s.running = false;
    s.progress = 0;
    s.error = st ? "" : st.error().message();
  });
  if (!st) {
    base::Logf("python: setup failed: %s", st.error().message());
    return st;
  }
  base::Logf("python: ready (%s)", privatePythonExe(dir));
  return {};
}

base::Status installPython(std::stop_token stop, Clock::time_point deadline, const std::string& url,
                           const std::string& digest, const std::string& folder) {
  auto downloadFailed = [](const std::string& why) {
    return fail("could not download Python: " + why);
  };
  fs::path target = fs::path(folder).lexically_normal();
  std::string parent = target.parent_path().string();
  if (auto st = base::makeDirs(parent, 0755); !st) return downloadFailed(st.error().message());

  // What a download killed part way left.
  base::removeStaleFiles(parent, ".download-");
  std::string tmp = parent + "/.download-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return downloadFailed(base::Error::fromErrno("create", tmp, errno).message());
  base::sys::FdCloser closer(fd);
  struct RemoveTmp {
    const std::string& path;
    ~RemoveTmp() { ::unlink(path.c_str()); }
  } removeTmp{tmp};

  base::Sha256 sha;
  uint64_t received = 0;
  int64_t total = -1;
  int lastPercent = 0;
  std::optional<base::Error> writeError;

  base::HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", std::string("vellumark-tessary/") + core::kVersion}};
  req.timeout = std::max(std::chrono::milliseconds(1),
                         std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  req.maxBytes = base::kNoLimit;
  req.stop = stop;
  req.onHead = [&](int status, const auto& headers) {
    auto cl = headers.find("content-length");
    int64_t n = 0;
    if (status == 200 && cl != headers.end() && base::parseInt(cl->second, n) && n > 0) total = n;
  };
  req.onBody = [&](std::string_view chunk) {
    // A longer body is cut here and then fails the digest.
    bool cut = received + chunk.size() > kMaxDownload;
    if (cut) chunk = chunk.substr(0, kMaxDownload - received);
    if (auto st = base::sys::writeAll(fd, chunk, tmp); !st) {
      writeError = st.error();
      return false;
    }
    sha.update(chunk);
    received += chunk.size();
    if (total > 0) {
      int percent = static_cast<int>(std::min<uint64_t>(100, received * 100 / static_cast<uint64_t>(total)));
      if (percent != lastPercent) {
        lastPercent = percent;
        setPySetup([percent](PythonStatus& s) { s.progress = percent; });
      }
    }
    return !cut;
  };
  auto resp = base::httpRequest(req);
  if (!resp) return downloadFailed(resp.error().message());
  if (resp->status != 200) return downloadFailed(base::statusLine(resp->status));
  if (writeError) return downloadFailed(writeError->message());
  if (auto st = closer.close(tmp); !st) return downloadFailed(st.error().message());

  std::string got = sha.hexDigest();
  if (got != base::toLowerASCII(base::trimSpace(digest))) {
    return fail(base::format("the Python download does not match its checksum (got %s…) — not installed",
                             got.substr(0, 12)));
  }

  // The program's other processes (its MCP server) set the same copy up
  // too: one at a time, and one that finds it done meanwhile keeps it, as
  // apps may already run it.
  base::ProcessLock held(target.string() + ".lock");
  const std::string name = target.filename().string();
  removeLeftovers(parent, name);
  if (checkPython3(privatePythonExe(target.string()), kCheckLimit)) {
    detail::forgetPython();
    return {};
  }
  std::string fresh = parent + "/." + name + ".new-XXXXXX";
  if (!::mkdtemp(fresh.data())) {
    return fail("could not unpack Python: " + base::Error::fromErrno("create", fresh, errno).message());
  }
  struct RemoveFresh {
    const std::string& path;
    ~RemoveFresh() { remove(path); }  // nothing is left there once renamed
  } removeFresh{fresh};
  ::chmod(fresh.c_str(), 0755);
  if (auto st = base::untarGz(tmp, fresh, "python/"); !st) {
    return fail("could not unpack Python: " + st.error().message());
  }
  if (auto st = checkPython3(privatePythonExe(fresh), kUnpackedCheckLimit); !st) {
    return fail(base::format("the unpacked Python does not run on this computer (%s)", st.error().message()));
  }
  // The old copy moves aside first, so the folder is missing for a moment
  // only, not for the whole removal.
  std::string old = parent + "/." + name + ".old-XXXXXX";
  bool aside = ::mkdtemp(old.data()) != nullptr;
  if (aside && ::rename(target.c_str(), old.c_str()) != 0) {
    ::rmdir(old.c_str());
    aside = false;
  }
  if (!aside) remove(target.string());
  TRY(base::sys::rename(fresh, target.string()));
  if (aside) remove(old);
  detail::forgetPython();
  return {};
}

namespace detail {

void forgetPython() {
  auto& c = choice();
  std::lock_guard lock(c.mu);
  c.path.clear();
  c.source.clear();
  c.exe.clear();
}

void observeSetup(std::function<void(const PythonStatus&)> observer) {
  auto& s = setup();
  std::unique_lock lock(s.mu);
  // The wait and the swap happen under one hold of the lock, so no report can pick up the old
  // observer in between.
  s.idle.wait(lock, [&] { return s.reporting == 0; });
  s.observer = std::move(observer);
}

bool waitSetupIdle(std::chrono::milliseconds timeout) {
  auto& s = setup();
  std::unique_lock lock(s.mu);
  // Both parts are needed: `running` turns false before the observer has been told of it, so
  // testing it alone would return with that last call still under way.
  return s.idle.wait_for(lock, timeout, [&] { return !s.state.running && s.reporting == 0; });
}

}  // namespace detail

}  // namespace tessary::apphost
