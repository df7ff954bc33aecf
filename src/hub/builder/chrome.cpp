/*
 * Finds a Chromium-family browser and prepares one headless run of it: extra switches, a throwaway
 * folder, and an environment whose temporary folder is that one. A ScratchDir has to outlive the
 * browser started with its tempEnv(), because its destructor deletes the folder.
 */
#include "hub/builder/chrome.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/sys/env.h"
#include "base/sys/process.h"

namespace tessary::builder {

base::Result<std::string> chromeBinary() {
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LocalAppData"}) {
    std::string base = base::envOr(var);
    if (base.empty()) continue;
    for (const char* rel : {"\\Google\\Chrome\\Application\\chrome.exe",
                            "\\Microsoft\\Edge\\Application\\msedge.exe"}) {
      std::string candidate = base + rel;
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
    }
  }
  std::string path = base::envOr("PATH");
  for (const char* name : {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser",
                           "microsoft-edge", "chrome"}) {
    // The order of the names decides: with both google-chrome and chromium installed, the first is
    // returned.
    if (auto found = base::lookPath(name, path)) return *found;
  }
  return base::fail(kNoBrowser);
}

std::vector<std::string> chromeQuietSwitches() {
  std::vector<std::string> out = {"--disable-background-networking", "--disable-component-update",
                                  "--disable-sync"};
  if (::geteuid() == 0) out.push_back("--no-sandbox");
  return out;
}

base::Result<ScratchDir> ScratchDir::make(const std::string& prefix) {
  std::string pattern = base::tempDir() + "/" + prefix + "XXXXXX";
  // mkdtemp writes the real name over the six X's in place, so afterwards `pattern` is the path of
  // the new folder.
  if (!::mkdtemp(pattern.data())) return base::fail(base::Error::fromErrno("mkdtemp", pattern, errno));
  return ScratchDir(pattern);
}

std::map<std::string, std::string> ScratchDir::tempEnv() const {
  auto env = base::environment();
  env["TMPDIR"] = path_;
  return env;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

int windowSide(int v, int fallback) { return v >= 320 && v <= 2400 ? v : fallback; }

}  // namespace tessary::builder
