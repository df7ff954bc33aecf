// What the runner tests share: a bin folder first on PATH with a crontab
// stand-in (the table in a file) and the systemctl, loginctl and docker
// stand-ins, whose state lives in a folder of the test's own; the alert
// tool stand-in that records its arguments one a line; running the
// shipped svc.sh with /bin/sh; waiting for a condition with a deadline.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/process.h"
#include "base/text/text.h"
#include "test_support.h"

namespace tessary::services {

using tessary::testing::waitUntil;

// Whether `pid` still runs. A stopped keeper is an orphan that the
// machine's init reaps when it gets to it; until then it is a zombie, which
// answers kill 0 too.
inline bool processRuns(int pid) {
  if (::kill(pid, 0) != 0) return false;
  auto stat = base::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(") ");
  return close == std::string::npos || stat->substr(close + 2, 1) != "Z";
}

inline std::string fileText(const std::string& path) {
  auto t = base::readFile(path);
  return t ? *t : std::string();
}

inline bool contains(const std::string& path, const std::string& text) {
  return fileText(path).find(text) != std::string::npos;
}

// Whether a web server on 127.0.0.1:<port> answers GET / with 200.
inline bool answers(int port) {
  return tessary::testing::rawExchange(port, "GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200", 0) == 0;
}

// Runs "/bin/sh <folder>/.tessary/svc.sh <args>" with this process's PATH.
inline base::RunResult svc(const std::string& folder, std::vector<std::string> args) {
  base::RunOptions o;
  o.spawn.argv = {"/bin/sh", folder + "/.tessary/svc.sh"};
  o.spawn.argv.insert(o.spawn.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(120);
  auto r = base::runProcess(o);
  return r ? *r : base::RunResult{};
}

// The stand-ins copied into <root>/bin, which goes first on PATH; their
// state in <root>/state. The alert tool stand-in writes each call's
// arguments, one a line, then a line "--", to <root>/link-calls.
class StandIns {
 public:
  explicit StandIns(std::string root) : root_(std::move(root)) {
    namespace fs = std::filesystem;
    fs::create_directories(bin());
    fs::create_directories(state());
    for (const char* tool : {"systemctl", "loginctl", "docker"})
      fs::copy_file(testing::sourcePath() + "/tests/hub/services/shims/" + tool, bin() + "/" + tool,
                    fs::copy_options::overwrite_existing);
    testing::writeAll(bin() + "/crontab",
                      "#!/bin/sh\n"
                      "t='" + root_ + "/crontab-table'\n"
                      "case \"$1\" in\n"
                      "  -l) [ -f \"$t\" ] || exit 1; cat \"$t\" ;;\n"
                      "  -) [ -f '" + root_ + "/crontab-fails' ] && { echo no room; exit 1; }\n"
                      "     cat > \"$t.$$\" && mv \"$t.$$\" \"$t\" ;;\n"
                      "  *) exit 2 ;;\n"
                      "esac\n");
    for (const char* tool : {"systemctl", "loginctl", "docker", "crontab"})
      std::filesystem::permissions(bin() + "/" + tool, std::filesystem::perms(0755));
    base::setEnv("PATH", bin() + ":" + base::getEnv("PATH").value_or("/usr/bin:/bin"));
    base::setEnv("SHIM_STATE", state());
  }
  ~StandIns() { base::unsetEnv("SHIM_STATE"); }

  // The alert tool where the watch looks first, under `home`.
  void linkTool(const std::string& home) const {
    std::filesystem::create_directories(home + "/.local/bin");
    std::string tool = home + "/.local/bin/vellumark-link";
    testing::writeAll(tool, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + linkCalls() +
                                "'\necho -- >> '" + linkCalls() + "'\n");
    std::filesystem::permissions(tool, std::filesystem::perms(0755));
  }

  std::string bin() const { return root_ + "/bin"; }
  std::string state() const { return root_ + "/state"; }
  std::string crontab() const { return fileText(root_ + "/crontab-table"); }
  std::string linkCalls() const { return root_ + "/link-calls"; }
  std::string calls() const { return fileText(state() + "/calls"); }

 private:
  std::string root_;
};

}  // namespace tessary::services
