#include "platform/socket_owner.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tessary::platform {
namespace {

using Addr = std::array<unsigned char, 16>;

// IPv4 as an IPv4-mapped IPv6 address, so both tables compare alike.
std::optional<Addr> parseText(const std::string& text) {
  Addr a{};
  in6_addr v6{};
  in_addr v4{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(a.data(), &v6, 16);
    return a;
  }
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
  }
  return std::nullopt;
}

// The kernel writes each 32-bit word of the address in host byte order.
std::optional<std::pair<Addr, int>> parseTable(const std::string& field) {
  auto colon = field.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string hex = field.substr(0, colon);
  int port = static_cast<int>(std::strtol(field.c_str() + colon + 1, nullptr, 16));
  Addr a{};
  auto word = [&](size_t i) {
    return static_cast<uint32_t>(std::strtoul(hex.substr(i * 8, 8).c_str(), nullptr, 16));
  };
  if (hex.size() == 8) {
    uint32_t w = word(0);
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &w, 4);
  } else if (hex.size() == 32) {
    for (size_t i = 0; i < 4; ++i) {
      uint32_t w = word(i);
      std::memcpy(a.data() + i * 4, &w, 4);
    }
  } else {
    return std::nullopt;
  }
  return std::pair{a, port};
}

}  // namespace

std::optional<uid_t> loopbackPeerUid(const std::string& localAddr, int localPort,
                                     const std::string& peerAddr, int peerPort) {
  auto ours = parseText(localAddr);
  auto theirs = parseText(peerAddr);
  if (!ours || !theirs) return std::nullopt;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retr;
      uid_t uid;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid)) continue;
      auto l = parseTable(local);
      auto r = parseTable(remote);
      // The client's socket: its own end is the peer, its far end is us.
      if (l && r && l->first == *theirs && l->second == peerPort && r->first == *ours &&
          r->second == localPort) {
        return uid;
      }
    }
  }
  return std::nullopt;
}

}  // namespace tessary::platform
