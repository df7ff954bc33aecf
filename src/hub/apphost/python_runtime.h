// Which Python the apps run with: the person's own python3 from the search
// path, else a private copy of a standalone CPython build that the program
// downloads into the data folder, checks against a pinned SHA-256 and
// unpacks. The kept choice and the set-up progress are process-wide, each
// under a lock of its own, so any thread may call these.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::apphost {

// The private copy's build, pinned.
inline constexpr const char* kPythonVersion = "3.12.14";
inline constexpr const char* kPythonRelease = "20260929";
inline constexpr const char* kPythonDownloadBase =
    "https://github.com/astral-sh/python-build-standalone/releases/download/";

struct PythonStatus {
  std::string path;
  std::string source;  // "system" or "hub"
  std::string version;
  bool running = false;
  int progress = 0;  // percent of the download received
  std::string error;
  bool canSetUp = false;
};
// Keys in field order; the empty ones left out, "running" and "can_set_up"
// always there.
base::ordered_json pythonStatusJSON(const PythonStatus& s);

// The Python to run apps with. The choice is kept (and not checked again)
// while its file exists.
[[nodiscard]] base::Result<std::string> pythonBinary();
// The file that runs for pythonBinary(): the interpreter its check named,
// which is itself unless it is a launcher such as a version manager's shim.
[[nodiscard]] base::Result<std::string> pythonInterpreter();
PythonStatus PythonState();

// Starts EnsurePython on a thread of its own with a limit of 20 minutes and
// returns at once; its failure lands in the set-up progress. `stop` ends it
// early (the service stopping).
void StartPythonSetup(std::stop_token stop = {});
// At start: sets Python up only when no Python file is there at all. It runs
// no Python: a Python found is checked when an app first needs it.
void StartPythonSetupIfMissing(std::stop_token stop);
// Installs the private copy when no Python is usable and no set-up runs.
// `stop` and `limit` bound the whole set-up.
[[nodiscard]] base::Status EnsurePython(std::stop_token stop, std::chrono::milliseconds limit);

// A copy of the set-up progress (running, progress, error).
PythonStatus PythonSetupState();
void setPySetup(const std::function<void(PythonStatus&)>& change);

// Runs `path -c ...` and wants it to print 3.
[[nodiscard]] base::Status checkPython3(const std::string& path, std::chrono::milliseconds limit);
// As checkPython3; gives the interpreter file that `path` ran (sys.executable),
// or `path` when it named none.
[[nodiscard]] base::Result<std::string> checkedInterpreter(const std::string& path,
                                                           std::chrono::milliseconds limit);
// The first python3 or python on the search path that passes the check
// within 10 s; empty when none does.
std::string systemPython();
// As systemPython, with the interpreter file its check named.
std::pair<std::string, std::string> systemPythonFound();
// The Microsoft Store's alias that opens the Store instead of Python.
bool windowsStub(std::string_view path);

struct PyAsset {
  std::string url;
  std::string sha256;  // lower-case hex
  bool ok = false;     // this platform has a build with a pinned digest
};
PyAsset pyAsset();

// The private copy's folder and its interpreter.
std::string privatePythonDir();
std::string privatePythonExe(const std::string& dir);

// Downloads, checks, unpacks and tests into `folder`, replacing what is
// there only once the new copy runs. `deadline` bounds the download.
[[nodiscard]] base::Status installPython(std::stop_token stop,
                                         std::chrono::steady_clock::time_point deadline,
                                         const std::string& url, const std::string& digest,
                                         const std::string& folder);
namespace detail {
// Forgets the kept choice.
void forgetPython();
// Waits until no set-up runs and no observer call is under way; false on
// time-out.
bool waitSetupIdle(std::chrono::milliseconds timeout);
// Called with the set-up progress after every change (empty: none), on the
// thread that changed it. Returns once no call of the old one is under way.
void observeSetup(std::function<void(const PythonStatus&)> observer);
}  // namespace detail

}  // namespace tessary::apphost
