// The server edition (vellumark-server) on the person's Linux machines:
// the build a machine needs, its download checked against the published
// sums, and the three plan tasks that set it up, put an app's backend
// there and pair the phone with it. Any thread may call these.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/targets.h"

namespace tessary::machines {

// Where the backend install lives on a machine.
inline constexpr const char* kServerDir = "$HOME/.local/share/vellumark-tessary";
inline constexpr const char* kServerExe = "$HOME/.local/share/vellumark-tessary/vellumark-server";
inline constexpr const char* kDeskAppsDir = "$HOME/.local/share/corvane/desk-apps";
// The settings written once when a machine has none.
inline constexpr const char* kServerSettings =
    R"({"bind": "127.0.0.1", "tls": false, "auto_apps": false, "memory": false, "check_updates": false})";

// The maker's download address of the server edition's builds, their
// sums and latest.json (VELLUMARK_SERVER_BASE replaces it).
inline constexpr const char* kServerBase = "https://vellumark.com/download/server";

// VELLUMARK_SERVER_BASE, else kServerBase (no final "/").
std::string serverBase();

// The build file name for what "uname -sm" printed.
[[nodiscard]] base::Result<std::string> serverAsset(const std::string& unameSM);
// The build's bytes, checked against vellumark-server.SHA256SUMS.
[[nodiscard]] base::Result<std::string> fetchServer(std::stop_token stop, const std::string& name);
// The `version` of latest.json under the base; "" when it cannot be read.
std::string publishedServerVersion(std::stop_token stop);

struct appPack {
  std::string bytes;  // gzip-compressed tar
  size_t files = 0;
};
// The app's files without its data, as a tar the server edition unpacks.
[[nodiscard]] base::Result<appPack> appTarball(const std::string& folder);

[[nodiscard]] core::ShResult setupBackend(const core::Cancel& cancel, const core::target& target);
[[nodiscard]] core::ShResult deployBackend(const core::Cancel& cancel, const core::target& target,
                                           const std::string& id, const std::string& folder);
[[nodiscard]] core::ShResult pairBackend(const core::Cancel& cancel, const core::target& target);

// The phone outbox's queue (kind, id, name, link); set by the wiring.
using PhoneQueue = std::function<base::Status(base::ordered_json item)>;
void setPhoneQueue(PhoneQueue queue);

// The task kinds backend.setup, backend.deploy and backend.pair. Call once
// at start-up.
void registerBackendTasks();

namespace detail {
// The set-up scripts run on the machine after the build is there: the
// settings and the user service, or (without a user manager) the crontab
// line it prints for cronEdit; then the own start without one; then the
// check that it runs.
std::string setupScript();
std::string ownStartScript();
std::string startedScript();
// The deploy script for an id that passed pluginID.
std::string deployScript(const std::string& id);
}  // namespace detail

}  // namespace tessary::machines
