/*
 * Builds Chrome's manifest folder from the environment or the home folder, resolves links in
 * extension paths and returns launcher paths unchanged.
 */
#include "platform/chrome.h"

#include <limits.h>
#include <stdlib.h>

namespace tessary::platform {

std::vector<std::string> chromeHostFolders(const std::string& home) {
  const char* xdg = ::getenv("XDG_CONFIG_HOME");
  std::string config;
  // A relative value such as "conf" is ignored, and the home folder decides.
  if (xdg && xdg[0] == '/') config = xdg;
  else if (!home.empty()) config = home + "/.config";
  else return {};
  return {config + "/google-chrome/NativeMessagingHosts"};
}

std::string extensionIDPathBytes(const std::string& absolutePath) {
  char buf[PATH_MAX];
  if (::realpath(absolutePath.c_str(), buf)) return buf;
  return absolutePath;
}

std::string chromeLauncher(const std::string& path) { return path; }

}  // namespace tessary::platform
