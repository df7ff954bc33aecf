// The team-app network proxy: a team app's "http" bridge call, made from
// this computer to the hosts its signed manifest declares, over https on
// the default port only, every redirect held to the same rule. Each call
// makes its own request and shares nothing; any request thread may call.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::teams {

inline constexpr std::chrono::seconds kTeamHTTPLimit{60};
inline constexpr int kTeamHTTPRedirects = 5;
inline constexpr size_t kTeamHTTPBodyCap = 20'000'000;

// Whether `url` is https, names no port, and its host (lower-cased) is one
// of `hosts` (compared lower-cased).
bool teamAddressAllowed(const std::string& url, const std::vector<std::string>& hosts);

// The refusal: "a team app may reach only the hosts it declares, over https
// (<the hosts as stored, joined with ", ">)".
std::string teamAddressRefusal(const std::vector<std::string>& hosts);

// The call {url, method, headers, body}: 403 with the refusal for an address
// that is not allowed; else 200 with {"ok":true,"status","text","headers"}
// or {"ok":false,"error"}.
base::Response teamHTTP(const base::json& call, const std::vector<std::string>& hosts);

namespace detail {
// Tests send declared hosts to a local stand-in and trust its authority.
struct TeamHTTPRoute {
  std::vector<std::string> connectTo;  // "host:port:to-host:to-port"
  std::string caFile;
};
void setTeamHTTPRouteForTest(TeamHTTPRoute route);
}  // namespace detail

}  // namespace tessary::teams
