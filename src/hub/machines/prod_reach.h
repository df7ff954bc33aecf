// What a shell command run on this computer reaches over ssh, scp, sftp,
// rsync or git, for the production guard: the host words it names, or
// every mark when its text cannot tell. Programs are known by the file they
// run (looked up on PATH, links followed, copies compared), not by their
// spelling; git's remotes are read from git itself. Any thread may call
// these: they start git and read files, and hold no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::machines::detail {

struct Reach {
  bool every = false;              // the hosts cannot be read from the text
  std::vector<std::string> hosts;  // as written: user@host, host, an address
};

// `cwd` is the folder the command runs in ("" for this program's own).
Reach reachOf(std::string_view command, const std::string& cwd);

// An IPv4 or IPv6 address in any spelling getaddrinfo takes (2130706434,
// 0x7f000002, 0177.0.0.2, 127.2, ::ffff:127.0.0.2, [::1]) as one text:
// IPv4 dotted, IPv4-mapped IPv6 as IPv4, other IPv6 as inet_ntop writes it,
// 0.0.0.0 and :: as the loopback they connect to. None for a name.
std::optional<std::string> numericAddress(std::string_view host);

struct Addresses {
  bool known = true;  // false: the lookup did not answer in time
  std::vector<std::string> list;  // as numericAddress writes them
};
// The addresses a host name or address resolves to, within `limitMs`.
// Names under .invalid resolve to none without a lookup.
Addresses lookupAddresses(const std::string& host, int limitMs);

}  // namespace tessary::machines::detail
