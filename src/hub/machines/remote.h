// Remote windows as the desktop shell sees them: which host names are
// accepted, the local address of a tunnelled desk, and the interface that
// sets the program up on an SSH host and tunnels to it. The interface is
// set once at start-up and only read afterwards; any thread may call it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sys/result.h"

namespace tessary::machines {

// The example alias in the refusals of a bad host.
inline constexpr const char* kExampleHost = "my-server";

// Not empty, not "wsl:...", and an SSH alias (a user and "@" allowed).
bool RemoteHostOK(const std::string& host);

// A folder's whole path on the server: "/..." or "~/...", on one line,
// without NUL.
bool remotePathOK(const std::string& folder);

// "http://127.0.0.1:<port>/desk/?remote=<host>", with "#open-folder=" and
// the folder when it is a whole path ("/..." or "~/...") on one line.
std::string RemoteAddress(int port, const std::string& host, const std::string& folder);

// The folder as one URL path segment, "~" written "%7E".
std::string RemoteFolderHash(const std::string& folder);

struct RemoteOpened {
  int port = 0;
  std::string note;  // what was done there; may be empty
};

class RemoteWindows {
 public:
  virtual ~RemoteWindows() = default;
  // Makes sure the program runs on `host` and tunnels a local port to its
  // desk, all within `limit`.
  [[nodiscard]] virtual base::Result<RemoteOpened> OpenRemote(std::chrono::milliseconds limit,
                                                              const std::string& host) = 0;
  // Ends every tunnel of this process.
  virtual void StopRemoteTunnels() = 0;
};

// The process's remote windows; until the part that reaches other
// machines is built, OpenRemote refuses and there are no tunnels. An
// empty one puts that back.
RemoteWindows& remoteWindows();
void setRemoteWindows(std::shared_ptr<RemoteWindows> impl);

// One open per host at a time: an ask while one is under way gets that
// open's answer.
[[nodiscard]] base::Result<RemoteOpened> OpenRemote(std::chrono::milliseconds limit, const std::string& host);
// The answer of the open of `host` under way (waited for), or of the last
// one that ended; none when this process never opened it.
[[nodiscard]] std::optional<base::Result<RemoteOpened>> JoinRemote(const std::string& host);
// The hosts with an open under way.
std::vector<std::string> RemoteOpening();
void StopRemoteTunnels();

}  // namespace tessary::machines
