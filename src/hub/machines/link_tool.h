// The phone-alert tool (vellumark-link) on this computer and on shared SSH
// machines: the build a machine needs, a download checked against the
// published SHA256SUMS before anything is written or sent, and installing
// and enrolling it. Any thread may call these.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>

#include "base/sys/result.h"
#include "hub/core/targets.h"

namespace tessary::machines {

// Where the tool lives on this computer: $HOME/.local/bin/vellumark-link.
std::string linkHome();
// Where it lives on an SSH machine.
inline constexpr const char* kRemoteLink = "$HOME/.local/bin/vellumark-link";
// What stands for the enrollment code in everything shown.
inline constexpr const char* kMaskedCode = "CV-••••-••••";

// VELLUMARK_LINK_BASE, else the maker's download address for the tool.
std::string linkBase();

// GET that must answer 200 with at most `limit` bytes; the address and
// every redirect must be https (plain http only to this computer).
[[nodiscard]] base::Result<std::string> fetchLimited(std::stop_token stop, const std::string& url,
                                                     size_t limit);
// The build's bytes, checked against SHA256SUMS under the base.
[[nodiscard]] base::Result<std::string> fetchVerified(std::stop_token stop, const std::string& build);
// `name` under `base` (at most `limit` bytes), checked against the last
// line naming it in the sums file `sums` there. The base must pass the
// download rule before anything is fetched.
[[nodiscard]] base::Result<std::string> fetchChecked(std::stop_token stop, const std::string& base,
                                                     const std::string& sums, const std::string& name,
                                                     size_t limit);
// The build for what "uname -sm" printed.
[[nodiscard]] base::Result<std::string> remoteAsset(const std::string& unameSM);

[[nodiscard]] core::ShResult installLink(const core::Cancel& cancel, const std::string& build,
                                         const std::string& path);
// installLink with the build this computer's own uname -sm picks.
[[nodiscard]] core::ShResult installLinkHere(const core::Cancel& cancel, const std::string& path);
[[nodiscard]] core::ShResult installLinkRemote(const core::Cancel& cancel, const core::target& target);
[[nodiscard]] core::ShResult enrollLink(const core::Cancel& cancel, const std::string& path,
                                        const std::string& code, const std::string& name);
[[nodiscard]] core::ShResult enrollLinkRemote(const core::Cancel& cancel, const core::target& target,
                                              const std::string& code, const std::string& name);

}  // namespace tessary::machines
