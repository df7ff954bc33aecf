/*
 * Decides whether an address may go to the desktop's browser and, if so, starts the platform's
 * opener for it. The check runs first, on the text as given, so a refused address starts no
 * process, and an accepted one goes unchanged to the command builder. A true result tells that the
 * opener started, not that a page appeared.
 */
#include "shell/open_url.h"

#include <thread>

#include "base/net/url.h"
#include "base/sys/log.h"
#include "base/sys/process.h"
#include "base/text/text.h"
#include "platform/open_url.h"

namespace tessary::shell {

namespace {

// "&" stays: queries need it, and the address never passes a shell.
constexpr std::string_view kShellCharacters = "`$;|<>\\\"'";

}  // namespace

bool openableURL(const std::string& url) {
  if (url.empty()) return false;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
    if (kShellCharacters.find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; i++) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  // Lower-cased so that "JavaScript:" meets the same refusal as "javascript:". Schemes not listed,
  // such as mailto, pass without a host check.
  const std::string scheme = base::toLowerASCII(url.substr(0, colon));
  for (const char* refused : {"javascript", "vbscript", "data", "file", "ftp", "ftps"}) {
    if (scheme == refused) return false;
  }
  if (scheme == "http" || scheme == "https") {
    // The parser would read "https:///path" as the host "path".
    if (url.compare(colon, 3, "://") != 0 || url.size() == colon + 3 || url[colon + 3] == '/') return false;
    auto parts = base::parseURL(url);
    if (!parts || parts->host.empty()) return false;
  }
  return true;
}

bool openURL(const std::string& url) {
  if (!openableURL(url)) return false;
  base::SpawnOptions so;
  so.argv = platform::openURLCommand(url);
  so.pipeStdin = false;
  so.pipeStdout = false;
  so.stderrTo = base::StderrTo::inherit;
  if (auto child = base::spawnReaped(so); !child) {
    base::Logf("could not open the address in the browser: %v", child.error().message());
    return false;
  }
  return true;
}

}  // namespace tessary::shell
