/*
 * Picks what this process will be from its command line and runs it: a window, a tray, a server on
 * standard input and output, or a terminal command. chooseMode sorts the words into a mode, and
 * runMode relies on its word counts when it indexes the arguments. The name the program was
 * started under is kept in one static string that setArgv0 fills; cmdName and SelfExe read it, so
 * it must be set before them. Window mode logs to a file and the commands of cli to standard
 * output, while the modes whose output carries a protocol print their errors on standard error.
 */
#include "shell/modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <sys/syscall.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/sys/procenv.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/agents/mcp.h"
#include "hub/core/chrome_host.h"
#include "hub/core/dirs.h"
#include "hub/core/identity.h"
#include "hub/core/qr.h"
#include "hub/core/runner.h"
#include "hub/core/update.h"
#include "hub/core/version.h"
#include "hub/library/mcp_server.h"
#include "hub/memory/cli.h"
#include "platform/keepawake.h"
#include "shell/agents_mcp.h"
#include "shell/main_window.h"
#include "shell/tray.h"
#include "shell/window_processes.h"

namespace tessary::shell {
namespace fs = std::filesystem;
using base::format;

namespace {

// While nothing is set, cmdName gives "vellumark-tessary" and SelfExe goes by /proc alone.
std::string& argv0Store() {
  static std::string s;
  return s;
}

// Local time in RFC 3339 form with its offset ("Z" for UTC).
std::string rfc3339Now() {
  std::time_t t = static_cast<std::time_t>(base::nowMs() / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first so that the divisions work on a positive offset: -12600 gives '-',
  // 12600 / 3600 = 3 and 1800 / 60 = 30, so "-03:30".
  if (off < 0) off = -off;
  return out + format("%c%02d:%02d", sign, off / 3600, (off % 3600) / 60);
}

// The notes go to the log, so a log listener must be in place first, as it is in openAppLog and
// cli.
void logFolderNotes() {
  for (const auto& note : core::takeFolderNotes()) base::Logf("folders: %s", note);
}

// `memory ...`: the result on standard output, an error alone on standard
// error.
int memoryCommand(const std::vector<std::string>& args) {
  auto out = memory::MemoryCLI(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().message().c_str());
    return 1;
  }
  std::fwrite(out->data(), 1, out->size(), stdout);
  std::fflush(stdout);
  return 0;
}

// The agent reads our standard output as MCP: nothing else may go there.
int buildMCP(const std::string& buildID) {
  ::signal(SIGPIPE, SIG_IGN);  // a gone agent shows as a failed write
  if (auto st = agents::MCPServe(buildID); !st) {
    std::fprintf(stderr, "corvane mcp: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

// --library-mcp: standard output carries MCP only.
int agentsMCP(const std::vector<std::string>& args) {
  ::signal(SIGPIPE, SIG_IGN);
  auto st = shell::AgentsMCP(std::vector<std::string>(args.begin() + 1, args.end()), STDIN_FILENO, STDOUT_FILENO);
  if (!st) std::fprintf(stderr, "mcp: %s\n", st.error().message().c_str());
  int code = st ? 0 : 1;
  // The rebuild ends with the process; static destructors must not run under it.
  if (shell::journalRebuildRunning()) {
    // _Exit writes out no buffered output, so it is flushed by hand first.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

int libraryMCP() {
  ::signal(SIGPIPE, SIG_IGN);
  if (auto st = library::LibraryMCP(STDIN_FILENO, STDOUT_FILENO); !st) {
    std::fprintf(stderr, "library mcp: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

// `library ...`: the answer on standard output, an error alone on standard
// error.
int libraryCommand(const std::vector<std::string>& args) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (auto st = library::LibraryCLI(rest, STDIN_FILENO, STDOUT_FILENO); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

// Chrome's native host: standard input and output carry its frames only.
int nativeHost(const std::vector<std::string>& args) {
  ::signal(SIGPIPE, SIG_IGN);  // a closed port shows as a failed write
  std::string self = SelfExe();
  if (auto st = core::NativeHost(args, STDIN_FILENO, STDOUT_FILENO, self.empty() ? "?" : self); !st) {
    std::fprintf(stderr, "native host: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

int runWindowMode(const ModeChoice& c) {
  std::FILE* log = openAppLog();
  return runMainWindow(c.afterUpdate, log);
}

int printError(const base::Error& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  return 1;
}

int pairCommand(const std::vector<std::string>& args) {
  core::Runner runner;
  // The new key is made before Prepare, so that the link below comes from a runner prepared after
  // the change. A second word other than --new is ignored.
  if (args.size() > 1 && args[1] == "--new") {
    auto rotated = core::LoadIdentity(true);
    if (!rotated) return printError(rotated.error());
    std::printf("pairing key rotated — every phone must scan again\n");
  }
  if (auto st = runner.Prepare(); !st) return printError(st.error());
  std::string link = runner.PairingURL();
  std::printf("%s\n%s\n", core::QRTerminal(link).c_str(), link.c_str());
  return 0;
}

// The thread that waits for SIGINT and SIGTERM in headless mode.
pid_t gSignalWaiter = 0;
// A raw system call, which is fit for a signal handler. It aims at the one waiting thread, where
// the signal is blocked and stays pending until sigwait takes it.
void toSignalWaiter(int sig) { ::syscall(SYS_tgkill, ::getpid(), gSignalWaiter, sig); }

int headless() {
  // Signals are taken by the wait below only: every thread started from
  // here on inherits the block. Threads that libraries started before main
  // (JavaScriptCore's) do not block them, and one landing there would end
  // the process unstopped: it is handed on to the wait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Stored before the handlers go in, since a handler may run at once and reads it.
  gSignalWaiter = static_cast<pid_t>(::syscall(SYS_gettid));
  struct sigaction hand {};
  hand.sa_handler = toSignalWaiter;
  sigemptyset(&hand.sa_mask);
  hand.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &hand, nullptr);
  ::sigaction(SIGTERM, &hand, nullptr);

  base::FixPath();
  core::Runner runner;
  if (auto st = runner.Prepare(); !st) return printError(st.error());
  if (auto st = runner.Start(); !st) return printError(st.error());
  // The saved settings are the runner's: asked afresh before each check.
  std::stop_source updates;
  core::UpdateLoop(updates.get_token(), [] {
    // Settings that cannot be loaded count as a yes, so a broken file does not end the update
    // checks.
    auto saved = core::Load();
    return !saved || saved->checkUpdates();
  });
  if (runner.config().KeepAwake) {
    if (std::string why = platform::keepawake::Hold(platform::keepawake::kRunning); !why.empty()) {
      base::Logf("keep-awake unavailable: %s", why);
    }
  }
  std::string link = runner.PairingURL();
  std::printf("\nScan this from Tessary on your phone → Settings → The AI on my computer → Scan QR "
              "code:\n\n");
  std::printf("%s\n", core::QRTerminal(link).c_str());
  std::printf("\n%s\n\n", link.c_str());
  auto status = runner.Status();
  std::string desk = status.value("desk_url", "");
  if (!desk.empty()) std::printf("Tessary in this computer's browser: %s\n\n", desk.c_str());
  // Standard output is fully buffered when it is no terminal, and the wait below may last for
  // days: without the flush, the link might not show until the end.
  std::fflush(stdout);

  int sig = 0;
  // A SIGTERM that came during the start is still pending and ends this wait at once. The update
  // loop is then told to stop, the service is stopped, and the keep-awake hold is released last.
  sigwait(&signals, &sig);
  updates.request_stop();
  runner.Stop();
  platform::keepawake::Release();
  return 0;
}

// --check-update and --update.
int updateCommand(const std::string& word) {
  auto found = core::CheckUpdate({});
  if (!found) return printError(found.error());
  if (!*found) {
    std::printf("%s %s is the latest\n", cmdName().c_str(), core::kVersion);
    return 0;
  }
  const core::Update& u = **found;
  std::printf("%s is available (this is %s): %s\n", u.version.c_str(), core::kVersion, u.notes.c_str());
  if (word == "--check-update") {
    if (u.kind == "apply") {
      std::printf("install it with: %s --update\n", cmdName().c_str());
    } else {
      // Either part may be empty, hence the trim below: an empty hint with the package "x" gives "
      // x", printed as "x".
      std::string said = u.package.empty() ? u.hint : u.hint + " " + u.package;
      std::printf("%s\n", std::string(base::trimSpace(said)).c_str());
    }
    return 0;
  }
  std::fflush(stdout);
  if (auto st = core::ApplyUpdate({}, false); !st) return printError(st.error());
  std::printf("installed %s — restart the hub to run it\n", u.version.c_str());
  return 0;
}

}  // namespace

ModeChoice chooseMode(std::vector<std::string> args) {
  ModeChoice c;
  // The flag counts only in first place and is taken off before the rest is matched:
  // {"--after-update", "--window", "desk"} gives extraWindow with afterUpdate set, though runMode
  // uses that mark for Mode::window alone.
  if (!args.empty() && args[0] == "--after-update") {
    args.erase(args.begin());
    c.afterUpdate = true;
  }
  c.args = args;
  const size_t n = args.size();
  const std::string first = n > 0 ? args[0] : "";
  // The word counts are what lets runMode read args[1]: "--mcp" needs exactly two words,
  // "--remote" at least two. A count that does not fit, such as "--mcp" alone, falls through to
  // the window.
  if (n == 2 && first == "--mcp") c.mode = Mode::buildMCP;
  else if (n == 1 && first == "--tray") c.mode = Mode::tray;
  else if (n == 1 && first == "--library-mcp") c.mode = Mode::libraryMCP;
  else if (n >= 1 && first == "mcp") c.mode = Mode::agentsMCP;
  else if (n >= 1 && first == "memory") c.mode = Mode::memoryCLI;
  else if (n >= 1 && first == "library") c.mode = Mode::libraryCLI;
  else if (n >= 2 && first == "--remote") c.mode = Mode::remoteWindow;
  else if (n >= 1 && (first == "--headless" || first == "--pair" || first == "--version" ||
                      first == "--update" || first == "--check-update"))
    c.mode = Mode::cli;
  else if (n >= 1 && base::startsWith(first, "chrome-extension://")) c.mode = Mode::nativeHost;
  else if (n == 2 && first == "--window") c.mode = Mode::extraWindow;
  else c.mode = Mode::window;
  return c;
}

// The answer is one of two fixed names: "/opt/Vellumark-Hub.EXE" is lowered and loses ".exe",
// which leaves "vellumark-hub"; a different name gives "vellumark-tessary".
std::string cmdName(const std::string& argv0) {
  std::string base = base::toLowerASCII(fs::path(argv0).filename().string());
  if (base::endsWith(base, ".exe")) base.resize(base.size() - 4);
  return base == "vellumark-hub" ? "vellumark-hub" : "vellumark-tessary";
}

void setArgv0(const std::string& argv0) { argv0Store() = argv0; }
std::string cmdName() { return cmdName(argv0Store()); }

// Swaps the hub's file name for the other one in the same folder if that is a regular file:
// "/opt/vellumark-hub.bin" becomes "/opt/vellumark-tessary.bin" when it exists and stays as it was
// otherwise. The suffix is kept, and the letter case of the stem does not matter.
std::string preferNewName(const std::string& path) {
  fs::path p(path);
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  if (base::toLowerASCII(stem) != "vellumark-hub") return path;
  fs::path candidate = p.parent_path() / ("vellumark-tessary" + ext);
  struct stat st{};
  if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate.string();
  return path;
}

std::string SelfExe() {
  char buf[PATH_MAX];
  // readlink adds no closing zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  // /proc/self/exe is resolved already; a path under the name given on the
  // command line is kept when it names the same file, so a copy started as
  // vellumark-hub keeps its folder.
  std::string given = argv0Store();
  // A name without a slash was looked up in PATH, and making it absolute would join it to the
  // current folder instead.
  if (given.find('/') != std::string::npos) {
    std::error_code ec;
    fs::path abs = fs::absolute(given, ec);
    if (!ec && fs::equivalent(abs, path, ec)) {
      auto resolved = fs::canonical(abs, ec);
      path = ec ? abs.string() : resolved.string();
    }
  }
  return preferNewName(path);
}

std::string webviewDataPath() {
  std::string cache = base::userCacheDir();
  if (cache.empty()) return "";
  std::string dir = cache + "/vellumark-hub/webview";
  if (!base::makeDirs(dir, 0755)) return "";
  return dir;
}

// Tries the CORVANE_DATA folder, the cache and the temporary folder in turn and keeps the first
// where the file opens. On null no listener is set and the folder notes stay untaken. The listener
// goes on writing to the file after the return, so callers must not close it.
std::FILE* openAppLog() {
  std::vector<std::string> candidates;
  if (auto data = base::getEnv("CORVANE_DATA")) candidates.push_back(*data);
  if (std::string cache = base::userCacheDir(); !cache.empty()) {
    candidates.push_back(cache + "/vellumark-hub");
  }
  candidates.push_back(base::tempDir() + "/vellumark-hub");
  std::FILE* file = nullptr;
  for (const auto& dir : candidates) {
    if (dir.empty() || !base::makeDirs(dir, 0755)) continue;
    // Append mode keeps the lines of earlier runs and puts the writes of several processes at the
    // end; close-on-exec keeps the file from programs started later.
    int fd = ::open((dir + "/app.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    file = ::fdopen(fd, "a");
    if (file) break;
    ::close(fd);
  }
  if (!file) return nullptr;
  std::string exe = SelfExe();
  std::fprintf(file, "--- vellumark-tessary %s started %s exe=%s\n", core::kVersion,
               rfc3339Now().c_str(), exe.empty() ? "?" : exe.c_str());
  std::fflush(file);
  base::OnLog([file](const std::string& line) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fflush(file);
  });
  logFolderNotes();
  return file;
}

int cli(const std::vector<std::string>& args) {
  base::OnLog([](const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  });
  logFolderNotes();
  // The conditional makes a temporary string, which lives as long as this reference.
  const std::string& word = args.empty() ? std::string() : args[0];
  if (word == "--version") {
    std::printf("%s %s\n", cmdName().c_str(), core::kVersion);
    return 0;
  }
  if (word == "--pair") return pairCommand(args);
  if (word == "--headless") return headless();
  if (word == "--update" || word == "--check-update") return updateCommand(word);
  // Not reached through chooseMode, which sends just the five words handled above.
  return 2;
}

int runMode(const ModeChoice& c) {
  switch (c.mode) {
    case Mode::buildMCP: return buildMCP(c.args[1]);
    case Mode::tray: return runTray();
    case Mode::libraryMCP: return libraryMCP();
    case Mode::agentsMCP: return agentsMCP(c.args);
    case Mode::memoryCLI: return memoryCommand(c.args);
    case Mode::libraryCLI: return libraryCommand(c.args);
    case Mode::remoteWindow: return runRemoteWindow(c.args[1], c.args.size() > 2 ? c.args[2] : "");
    case Mode::cli: return cli(c.args);
    case Mode::nativeHost: return nativeHost(c.args);
    case Mode::extraWindow: return runExtraWindow(c.args[1]);
    case Mode::window: return runWindowMode(c);
  }
  return 1;
}

}  // namespace tessary::shell
