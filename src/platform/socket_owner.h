// Which user of this computer owns the other end of a loopback connection.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tessary::platform {

// The owner of the socket at `peerAddr`:`peerPort` that is connected to
// `localAddr`:`localPort` on this computer; none when it cannot be found.
std::optional<uid_t> loopbackPeerUid(const std::string& localAddr, int localPort,
                                     const std::string& peerAddr, int peerPort);

}  // namespace tessary::platform
