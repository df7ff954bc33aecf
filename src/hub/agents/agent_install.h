// Installing Claude Code or Codex with the vendor's own installer script,
// one install at a time: the script is fetched (every hop on the vendor's
// own hosts), its SHA-256 logged, run with bash in the person's home
// folder, its last lines shown, and the agent looked for again at the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/config.h"

namespace tessary::agents {

struct InstallScript {
  std::string url;
  std::vector<std::string> command;  // the script's path is added last
  std::vector<std::string> env;      // "NAME=value"
  std::vector<std::string> hosts;    // every hop must be HTTPS on one of these
};

// The optional interface of a back-end that installs through the program.
class Installer {
 public:
  virtual ~Installer() = default;
  virtual InstallScript Script() const = 0;
};

// The two vendors' scripts: the address path on the vendor's host; under
// test an address override replaces scheme and host.
InstallScript claudeInstallScript();
InstallScript codexInstallScript();

struct InstallStatus {
  int64_t Number = 0;  // which install this is (newTaskNumber of signin.h)
  std::string Agent, Label;
  bool Running = false;
  bool Done = false;
  bool OK = false;
  std::string Binary;
  std::vector<std::string> Lines;
  std::string Error;
};
base::ordered_json installToJSON(const InstallStatus& s);

[[nodiscard]] base::Result<InstallStatus> StartInstall(const std::string& id,
                                                       const core::Config& cfg);
InstallStatus InstallState();
// `number`, when not 0, names the install meant: another one goes on.
void CancelInstall(int64_t number = 0);

// Terminal control sequences ("\x1b[" ... final byte) left out.
std::string stripANSI(std::string_view text);
// Pieces ended by "\n" or "\r"; the rest is the last piece.
std::vector<std::string> scanLinesOrCR(std::string_view text, std::string& rest);

}  // namespace tessary::agents
