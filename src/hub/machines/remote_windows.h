// Remote windows over SSH: makes sure the server edition runs on a host
// under the person's own login (installed, current, started), tunnels a
// loopback port here to its desk, and keeps the short list of servers
// opened lately. The tunnel table and the recent list each have a lock of
// their own; any thread may call these.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "hub/machines/remote.h"

namespace tessary::machines {

inline constexpr std::chrono::seconds kRemoteLimit{240};
inline constexpr size_t kRemoteBody = 10000;

struct remoteRecent {
  std::string host, path;
  std::string at;  // RFC 3339, UTC, whole seconds
};
// <data folder>/remote-recent.json, newest first; empty when unreadable.
std::vector<remoteRecent> readRemoteRecent();
// Puts `host` first (add) or forgets it; keeps 8, drops every path. Takes
// the list's lock.
void keepRemoteRecent(const std::string& host, const std::string& folder, bool add);

// Listening on 127.0.0.1 at `port` works (the listener is closed at once).
bool portFree(int port);
// A connection to 127.0.0.1 at `port` opens within 500 ms.
bool portAnswers(int port);

struct serverOverride {
  std::string bytes, sha256;
};
// A build laid by hand in <data folder>/remote-server under its file name.
std::optional<serverOverride> remoteServerOverride(const std::string& build);

// Installs or updates the server edition on `host` and starts it: its desk
// port there and what was done (notes, one per line).
[[nodiscard]] base::Result<RemoteOpened> ensureRemoteTessary(std::chrono::steady_clock::time_point deadline,
                                                             const std::string& host);
// The local port of a tunnel to `far` on `host`, reused while it lives.
// Holds the tunnel table's lock throughout.
[[nodiscard]] base::Result<int> remoteTunnelTo(const std::string& host, int far);

// The real remote windows, for setRemoteWindows.
std::shared_ptr<RemoteWindows> sshRemoteWindows();

// The desk operation "remote" (open, join, forget, recent).
base::Response remoteAPI(const base::Request& r);

namespace detail {
// The script that starts the server edition on the host ($1 fresh|kept).
std::string remoteStartScript();
// The probe's answer read: the build name, installed version and SHA-256.
struct remoteProbe {
  std::string build, version, sha256;
};
[[nodiscard]] base::Result<remoteProbe> readRemoteProbe(const std::string& output);
}  // namespace detail

}  // namespace tessary::machines
