// The maker's addresses for public addresses: the relay, the domain under
// which each name is a host, the support address, where the tunnel program
// is downloaded from and the digests of its builds. Kept apart from
// build_settings.h, which desk.h includes, so a change here rebuilds little.
#pragma once

#include <string>
#include <vector>

namespace tessary::core {

inline constexpr const char* kRelayBase = "https://relay.vellumark.com/v1";
inline constexpr const char* kPublicDomain = "vellumark.page";
inline constexpr const char* kSupportAddress = "support@vellumark.com";
inline constexpr const char* kTunnelDownload = "https://vellumark.com/download/tunnel";
inline constexpr const char* kTunnelVersion = "0.3.0";
inline constexpr const char* kTunnelDir = "~/.vellumark-tessary/tunnel";

struct TunnelBuild {
  const char* file;
  std::string sha256;
};
// The five builds of the pinned version, in the order of public.sums. A test
// binary may give every build the digest of its own stand-in in
// VELLUMARK_TUNNEL_SHA256; the program itself trusts only the built ones.
std::vector<TunnelBuild> tunnelBuilds();

// Read once at start: VELLUMARK_RELAY_BASE, else kRelayBase; without its
// trailing "/" characters.
std::string relayBase();
// VELLUMARK_TUNNEL_DIR, VELLUMARK_TUNNEL_DOWNLOAD (no trailing "/"),
// VELLUMARK_TUNNEL_SERVER (may be empty).
std::string tunnelDir();
std::string tunnelDownload();
std::string tunnelServer();

// The description of the builds' publish_part tool, which names the domain.
std::string publishPartDescription();

}  // namespace tessary::core
