// The Chromium-family browser (Chrome, Chromium or Edge) that the hub starts
// to look at apps and for the agents' own browsing: where it is, and the
// switches every headless start of it adds. Any thread may call.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/sys/result.h"

namespace tessary::builder {

inline constexpr const char* kNoBrowser =
    "no Chrome, Chromium or Edge on this computer, so the app cannot be looked at";

// The browser's path: the Windows program folders (when those variables are
// set), then "google-chrome", "google-chrome-stable", "chromium",
// "chromium-browser", "microsoft-edge" and "chrome" on the search path; else
// kNoBrowser. The search path is read at every call.
[[nodiscard]] base::Result<std::string> chromeBinary();

// Switches added after a command line's own and before its address: no
// background traffic of the browser's own, and no sandbox when this program
// runs as root (the sandbox refuses to start then).
std::vector<std::string> chromeQuietSwitches();

// A fresh folder "<temp>/<prefix>XXXXXX" for one browser run, removed with
// everything in it when this goes out of scope.
class ScratchDir {
 public:
  [[nodiscard]] static base::Result<ScratchDir> make(const std::string& prefix);
  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchDir& operator=(ScratchDir&&) = delete;
  ScratchDir(const ScratchDir&) = delete;
  ~ScratchDir();
  const std::string& path() const { return path_; }
  // This process's environment with the folder as the temporary one: what a
  // browser leaves there when it is killed goes with the folder.
  std::map<std::string, std::string> tempEnv() const;

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A window side: `v` when it is from 320 to 2400, else `fallback`.
int windowSide(int v, int fallback);

}  // namespace tessary::builder
