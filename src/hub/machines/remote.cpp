#include "hub/machines/remote.h"

#include <re2/re2.h>

#include "hub/core/format.h"
#include "hub/core/hook_slot.h"
#include "hub/core/http_request.h"
#include "hub/core/text.h"
#include "hub/core/url.h"

namespace tessary::machines {
namespace {

class NotBuilt : public RemoteWindows {
 public:
  core::Result<RemoteOpened> OpenRemote(std::chrono::milliseconds, const std::string&) override {
    return core::fail("remote windows are not part of this build yet");
  }
  void StopRemoteTunnels() override {}
};

core::HookSlot<std::shared_ptr<RemoteWindows>>& slot() {
  static core::HookSlot<std::shared_ptr<RemoteWindows>> s(std::make_shared<NotBuilt>());
  return s;
}

bool wholePath(const std::string& folder) {
  return (core::startsWith(folder, "/") || core::startsWith(folder, "~/")) &&
         folder.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

bool RemoteHostOK(const std::string& host) {
  static const RE2 alias("^[A-Za-z0-9_][A-Za-z0-9._@-]*$");
  return !host.empty() && !core::startsWith(host, "wsl:") && RE2::FullMatch(host, alias);
}

std::string RemoteFolderHash(const std::string& folder) {
  // The segment escaper keeps "~"; the desk's reader wants it escaped.
  std::string out;
  for (char c : core::escapePathSegment(folder)) {
    if (c == '~') out += "%7E";
    else out.push_back(c);
  }
  return out;
}

std::string RemoteAddress(int port, const std::string& host, const std::string& folder) {
  std::string out = core::format("http://127.0.0.1:%d/desk/?%s", port, "remote=" + core::urlEncodeQueryValue(host));
  if (wholePath(folder)) out += "#open-folder=" + RemoteFolderHash(folder);
  return out;
}

RemoteWindows& remoteWindows() { return *slot().get(); }
void setRemoteWindows(std::shared_ptr<RemoteWindows> impl) { slot().set(std::move(impl)); }

core::Result<RemoteOpened> OpenRemote(std::chrono::milliseconds limit, const std::string& host) {
  return remoteWindows().OpenRemote(limit, host);
}
void StopRemoteTunnels() { remoteWindows().StopRemoteTunnels(); }

}  // namespace tessary::machines
