// Web addresses read as the HTTP client's own parser (libcurl) reads them,
// so a check made here holds for the request that follows. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::base {

struct URLParts {
  std::string scheme, host;  // lower case; host without brackets' removal
  int port = 0;              // the scheme's default when the address gives none
  bool hasUser = false;      // a user name or password is given
  std::string authority;     // the host and the port as written ("h:8080", "[::1]")
  std::string path;          // "/" when the address gives none; no query or fragment
  std::string written;       // the whole address as the parser writes it back
};

// None when the text is not an absolute address with a host.
std::optional<URLParts> parseURL(const std::string& url);

// Whether a host (as URLParts gives it) is this computer's loopback:
// an address in 127.0.0.0/8, localhost and its subdomains, [::1].
bool isLoopbackHost(const std::string& host);

// Every byte but letters, digits and "-._~" as %XX: one path segment.
std::string escapePathSegment(std::string_view segment);

}  // namespace tessary::base
