/*
 * Wraps command text for a shell's -c option: bash by bare name for local command lines, /bin/sh
 * for the others.
 */
#include "platform/shell.h"

namespace tessary::platform {

std::vector<std::string> localCommandLine(const std::string& command) {
  return {"bash", "-c", command};
}

std::vector<std::string> posixShellLine(const std::string& script) {
  return {"/bin/sh", "-c", script};
}

std::vector<std::string> actionCommandLine(const std::string& command) {
  return {"/bin/sh", "-c", command};
}

}  // namespace tessary::platform
