#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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

bool mappedV4(const Addr& a) {
  static const unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kPrefix, 12) == 0;
}

// Asks the kernel for the one socket whose own end is `theirs` and whose
// far end is `ours` (sock_diag's exact lookup, a hash probe, where the
// tables under /proc list every socket as text). Nothing when the kernel
// cannot answer; the caller then reads the tables.
std::optional<uid_t> diagUid(const Addr& ours, int localPort, const Addr& theirs, int peerPort) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.head.nlmsg_seq = 1;
  bool v4 = mappedV4(ours) && mappedV4(theirs);
  msg.req.sdiag_family = v4 ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(static_cast<uint16_t>(peerPort));
  msg.req.id.idiag_dport = htons(static_cast<uint16_t>(localPort));
  if (v4) {
    std::memcpy(msg.req.id.idiag_src, theirs.data() + 12, 4);
    std::memcpy(msg.req.id.idiag_dst, ours.data() + 12, 4);
  } else {
    std::memcpy(msg.req.id.idiag_src, theirs.data(), 16);
    std::memcpy(msg.req.id.idiag_dst, ours.data(), 16);
  }
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  int left = static_cast<int>(n);
  for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error or the end
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    return static_cast<uid_t>(d->idiag_uid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> loopbackPeerUid(const std::string& localAddr, int localPort,
                                     const std::string& peerAddr, int peerPort) {
  auto ours = parseText(localAddr);
  auto theirs = parseText(peerAddr);
  if (!ours || !theirs) return std::nullopt;
  if (auto uid = diagUid(*ours, localPort, *theirs, peerPort)) return uid;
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
