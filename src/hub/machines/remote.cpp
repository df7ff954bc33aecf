#include "hub/machines/remote.h"

#include <re2/re2.h>

#include <future>
#include <map>
#include <mutex>
#include <optional>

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

// The opens per host: the one under way (valid while it runs) and the
// answer of the last that ended, for a page that saw it under way.
struct hostOpen {
  std::shared_future<base::Result<RemoteOpened>> running;
  std::optional<base::Result<RemoteOpened>> last;
};
std::mutex& opensMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, hostOpen>& opens() {
  static std::map<std::string, hostOpen> m;
  return m;
}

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

// A first open may install the program there for minutes: a second ask
// for the same host (another tab, a page loaded again meanwhile, the
// window's own connect) waits for it rather than installing beside it.
base::Result<RemoteOpened> OpenRemote(std::chrono::milliseconds limit, const std::string& host) {
  std::promise<base::Result<RemoteOpened>> made;
  std::shared_future<base::Result<RemoteOpened>> under;
  {
    std::lock_guard lock(opensMu());
    auto& h = opens()[host];
    if (h.running.valid()) {
      under = h.running;
    } else {
      h.running = made.get_future().share();
    }
  }
  if (under.valid()) return under.get();
  base::Result<RemoteOpened> got = base::fail("the open of " + host + " ended without an answer");
  try {
    got = remoteWindows().OpenRemote(limit, host);
  } catch (...) {
    std::lock_guard lock(opensMu());
    opens()[host].running = {};
    made.set_exception(std::current_exception());
    throw;
  }
  {
    std::lock_guard lock(opensMu());
    auto& h = opens()[host];
    h.running = {};
    h.last = got;
  }
  made.set_value(got);
  return got;
}

std::optional<base::Result<RemoteOpened>> JoinRemote(const std::string& host) {
  std::shared_future<base::Result<RemoteOpened>> under;
  {
    std::lock_guard lock(opensMu());
    auto it = opens().find(host);
    if (it == opens().end()) return std::nullopt;
    if (!it->second.running.valid()) return it->second.last;
    under = it->second.running;
  }
  return under.get();
}

std::vector<std::string> RemoteOpening() {
  std::lock_guard lock(opensMu());
  std::vector<std::string> out;
  for (const auto& [host, h] : opens()) {
    if (h.running.valid()) out.push_back(host);
  }
  return out;
}
void StopRemoteTunnels() { remoteWindows().StopRemoteTunnels(); }

}  // namespace tessary::machines
