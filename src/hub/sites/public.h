// Public addresses: the account at the maker's relay (an e-mail checked
// with a code, the relay's token), the one call through which the program
// asks the relay, the machine tunnels that carry every published part of a
// machine, publishing and taking down parts, the desk's "public" op and the
// builds' publish_part tool. The account, the keys and the switches live in
// computer.json under its one lock; tunnel syncs hold one process-wide
// tunnel lock, always taken before that one. Any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/pack.h"
#include "base/text/json.h"
#include "hub/core/targets.h"
#include "hub/machines/computer_file.h"

namespace tessary::apphost {
class Desk;
}

namespace tessary::sites {

using machines::deployRecord;
using machines::pubAccount;

// A failure: a refusal with its code (the relay's or ours) and the relay's
// answer, or a plain error whose text is all there is.
struct PubError {
  std::string code;
  base::json extra = base::json::object();
  std::string text;
  bool refusal() const { return !code.empty(); }
  std::string message() const { return refusal() ? code : text; }
};
template <class T>
using PubResult = std::expected<T, PubError>;
inline std::unexpected<PubError> pubRefuse(std::string code, base::json extra = base::json::object()) {
  return std::unexpected<PubError>(PubError{std::move(code), std::move(extra), {}});
}
inline std::unexpected<PubError> pubText(std::string text) {
  return std::unexpected<PubError>(PubError{{}, base::json::object(), std::move(text)});
}

inline constexpr const char* kNotReached =
    "Vellumark was not reached: check this computer's internet connection";

// The store (computer.json, its lock held for each read-change-write).
std::optional<pubAccount> publicAccount();
[[nodiscard]] base::Status setPublicAccount(const std::optional<pubAccount>& account);
// Removes the stored account while its token is `token`, the one the relay
// refused: an account signed in since stays.
[[nodiscard]] base::Status forgetPublicAccount(const std::string& token);
std::string publicKeyOf(const std::string& id);
// "" removes the id.
[[nodiscard]] base::Status setPublicKey(const std::string& id, const std::string& key);
bool tunnelOff(const std::string& machineKey);
[[nodiscard]] base::Status setTunnelOff(const std::string& machineKey, bool off);

// One call of the relay; a status and the answer as an object (empty when
// the body is not one). No answer at all is kNotReached.
struct PubAnswer {
  int status = 0;
  base::json body = base::json::object();
};
PubResult<PubAnswer> pubCall(const core::Cancel& cancel, const std::string& method, const std::string& path,
                             const std::string& token, const std::optional<base::json>& body = std::nullopt);
// The refusal for an answer the caller does not accept.
PubError pubFail(int status, const base::json& answer);
// The account's one name, or "" when it has none yet.
std::string accountName(const core::Cancel& cancel, const std::string& token, const base::json& live);
// A path segment, percent-escaped.
std::string escapeSegment(const std::string& s);

// Names and paths.
bool validName(const std::string& name);  // already trimmed and lower-cased
// The normal form of a path, "" when it is invalid.
std::string partPrefix(const std::string& path);
std::string partURL(const std::string& base, const std::string& path);

// Machines and their tunnels.
std::string machineKeyOf(const deployRecord& record);
std::string tunnelID(const std::string& machineKey);
std::string machineLabel(const std::string& machineKey);
std::vector<deployRecord> listTunnels();
std::vector<deployRecord> partsOn(const std::string& machineKey);
std::string routesText(const std::string& machineKey);
std::string publicBase(const std::string& name, const std::vector<deployRecord>& parts);
// 'text' for the shell, a single quote written '\''.
std::string shellQuoted(const std::string& s);
std::string publicEnv(const deployRecord& tunnel, const std::string& key);
std::vector<base::PackEntry> publicFiles(const deployRecord& record);
void ensurePublicService(deployRecord& record);

// Gives a note for the person and an error.
PubResult<std::string> syncMachineTunnel(apphost::Desk& desk, const core::Cancel& cancel,
                                         const std::string& machineKey);
PubResult<std::string> setMachinePublishing(apphost::Desk& desk, const core::Cancel& cancel,
                                            const std::string& machineKey, bool on);
PubResult<std::string> installPublic(apphost::Desk& desk, const core::Cancel& cancel, const deployRecord& tunnel);
void cleanupOldPublic(const core::Cancel& cancel, const deployRecord& record);
// Takes the old per-app tunnel service off every record that has it, and
// its files off the machines; then syncs those machines' tunnels.
void migrateOldPublic(apphost::Desk& desk, const core::Cancel& cancel);
// migrateOldPublic, once per process, on a thread of its own.
void migratePublic(apphost::Desk& desk);

// Parts.
std::string keyForName(const std::string& name, const std::string& id);
bool nameShared(const std::string& name, const std::string& id);
struct Published {
  deployRecord record;
  std::string note;
  std::optional<PubError> error;  // the sync's, after the part was recorded
};
PubResult<Published> publish(apphost::Desk& desk, const core::Cancel& cancel, const std::string& name,
                             int64_t port, int64_t terms, const std::string& path, const deployRecord& record);
struct Unpublished {
  deployRecord record;
  std::optional<PubError> error;
};
PubResult<Unpublished> unpublish(apphost::Desk& desk, const core::Cancel& cancel, const deployRecord& record);
void releasePublic(apphost::Desk& desk, const core::Cancel& cancel, const deployRecord& record);
base::json publishedParts();

// The desk op and the tool.
base::Response publicAPI(apphost::Desk& desk, const base::Request& request);
base::json publicOverview(apphost::Desk& desk, const core::Cancel& cancel, const std::optional<pubAccount>& account);
base::json publishPartRun(apphost::Desk& desk, const base::json& input);
std::string publishErrText(const PubError& error);

}  // namespace tessary::sites
