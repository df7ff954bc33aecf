/*
 * Tests whether a host and port lead back into this program: the host must be a spelling of this
 * computer and the port one of three from the settings. ownPort takes both from a web address,
 * ownPeer from an address already resolved. The host is tested first, so the settings are read
 * only for local hosts.
 */
#include "hub/core/own_servers.h"

#include <arpa/inet.h>

#include "base/net/url.h"
#include "base/text/text.h"
#include "hub/core/config.h"

namespace tessary::core {

namespace {

bool ownHost(const std::string& host) {
  std::string h = base::toLowerASCII(host);
  if (h.starts_with("[") && h.ends_with("]")) h = h.substr(1, h.size() - 2);
  if (h.ends_with(".")) h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  // Addresses as the browser writes them: 127/8 and 0.0.0.0, also mapped
  // into IPv6 (::ffff:7f00:1), and ::1 and ::.
  auto own4 = [](const unsigned char* b) { return b[0] == 127 || (b[0] | b[1] | b[2] | b[3]) == 0; };
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return own4(reinterpret_cast<const unsigned char*>(&a4));
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6)) return true;
  // An embedded IPv4 address fills the last four of the sixteen bytes: ::ffff:7f00:1 ends in 7f 00
  // 00 01.
  return (IN6_IS_ADDR_V4MAPPED(&a6) || IN6_IS_ADDR_V4COMPAT(&a6)) && own4(a6.s6_addr + 12);
}

bool ownPortNumber(int port) {
  auto cfg = Load();
  Config c = cfg ? *cfg : Config{};
  return port == c.DeskPort || port == c.Port || port == c.LibraryPort;
}

}  // namespace

bool ownPort(const std::string& address) {
  auto u = base::parseURL(address);
  return u && ownHost(u->host) && ownPortNumber(u->port);
}

bool ownPeer(const std::string& ip, int port) { return ownHost(ip) && ownPortNumber(port); }

}  // namespace tessary::core
