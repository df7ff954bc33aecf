/*
 * Decides which host and folder texts are accepted, builds the local address of a tunnelled desk,
 * and keeps the process's one RemoteWindows object in a HookSlot. The slot starts out with
 * NotBuilt, whose OpenRemote fails, until setRemoteWindows puts another in. The free OpenRemote
 * and StopRemoteTunnels forward to whatever the slot holds at the call.
 */
#include "hub/machines/remote.h"

#include <re2/re2.h>

#include "base/net/http_request.h"
#include "base/net/url.h"
#include "base/sys/hook_slot.h"
#include "base/text/format.h"
#include "base/text/text.h"

namespace tessary::machines {
namespace {

class NotBuilt : public RemoteWindows {
 public:
  base::Result<RemoteOpened> OpenRemote(std::chrono::milliseconds, const std::string&) override {
    return base::fail("remote windows are not part of this build yet");
  }
  void StopRemoteTunnels() override {}
};

base::HookSlot<std::shared_ptr<RemoteWindows>>& slot() {
  static base::HookSlot<std::shared_ptr<RemoteWindows>> s(std::make_shared<NotBuilt>());
  return s;
}

}  // namespace

bool remotePathOK(const std::string& folder) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return (base::startsWith(folder, "/") || base::startsWith(folder, "~/")) &&
         folder.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool RemoteHostOK(const std::string& host) {
  // The first character cannot be "-", so ssh cannot take the host for an option.
  static const RE2 alias("^[A-Za-z0-9_][A-Za-z0-9._@-]*$");
  return !host.empty() && !base::startsWith(host, "wsl:") && RE2::FullMatch(host, alias);
}

std::string RemoteFolderHash(const std::string& folder) {
  // The segment escaper keeps "~"; the desk's reader wants it escaped.
  std::string out;
  for (char c : base::escapePathSegment(folder)) {
    if (c == '~') out += "%7E";
    else out.push_back(c);
  }
  return out;
}

std::string RemoteAddress(int port, const std::string& host, const std::string& folder) {
  std::string out = base::format("http://127.0.0.1:%d/desk/?%s", port, "remote=" + base::urlEncodeQueryValue(host));
  // A folder that fails the check is left out and the address still opens the desk.
  if (remotePathOK(folder)) out += "#open-folder=" + RemoteFolderHash(folder);
  return out;
}

RemoteWindows& remoteWindows() { return *slot().get(); }
void setRemoteWindows(std::shared_ptr<RemoteWindows> impl) {
  slot().set(impl ? std::move(impl) : std::make_shared<NotBuilt>());
}

base::Result<RemoteOpened> OpenRemote(std::chrono::milliseconds limit, const std::string& host) {
  return remoteWindows().OpenRemote(limit, host);
}
void StopRemoteTunnels() { remoteWindows().StopRemoteTunnels(); }

}  // namespace tessary::machines
