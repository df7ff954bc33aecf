/*
 * Turns one bridge call into an outgoing https request and its outcome into a JSON answer.
 * teamHTTP first holds the address to the declared hosts, then builds the request and gives the
 * client callbacks that check redirects and collect the status, headers and body. Those callbacks
 * write to locals of the running call, so calls share nothing but the route slot, which the test
 * hook sets. A refused address answers 403; what happens after that check answers 200, with "ok"
 * telling success from failure.
 */
#include "hub/teams/proxy.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/net/http_client.h"
#include "base/net/url.h"
#include "base/sys/hook_slot.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/bridge_http.h"
#include "hub/teams/team_apps.h"

namespace tessary::teams {
namespace {

constexpr const char* kRedirectRefused = "redirect to an undeclared host refused";

base::HookSlot<detail::TeamHTTPRoute>& routeSlot() {
  static base::HookSlot<detail::TeamHTTPRoute> slot;
  return slot;
}

base::Response proxyAnswer(int status, const ordered_json& v) {
  base::Response w;
  base::writeJSONTo(w, status, v);
  return w;
}

base::Response proxyFailed(const std::string& text) { return proxyAnswer(200, ordered_json{{"ok", false}, {"error", text}}); }

// Letters, digits and the marks HTTP permits in a token. Since teamHTTP tests each character of
// the method with this, a space or line break cannot get into the request line.
bool methodChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A missing key and a value of another type both give nullopt, so the caller's value_or treats a
// wrongly typed field as absent.
std::optional<std::string> callString(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool teamAddressAllowed(const std::string& url, const std::vector<std::string>& hosts) {
  auto u = base::parseURL(url);
  if (!u || u->scheme != "https") return false;
  // Any port written, the default one included, leaves the declared service.
  if (u->authority.size() != u->host.size()) return false;
  for (const auto& h : hosts) {
    if (base::toLowerASCII(h) == u->host) return true;
  }
  return false;
}

std::string teamAddressRefusal(const std::vector<std::string>& hosts) {
  return "a team app may reach only the hosts it declares, over https (" + base::join(hosts, ", ") + ")";
}

base::Response teamHTTP(const json& call, const std::vector<std::string>& hosts) {
  std::string url = callString(call, "url").value_or("");
  if (!teamAddressAllowed(url, hosts)) {
    return proxyAnswer(403, ordered_json{{"ok", false}, {"error", teamAddressRefusal(hosts)}});
  }
  auto parsed = base::parseURL(url);

  base::HttpRequest req;
  req.url = parsed->written;
  // A missing or empty method becomes GET before the character check, which an empty string would
  // pass.
  req.method = base::orStr(callString(call, "method").value_or(""), "GET");
  if (!std::all_of(req.method.begin(), req.method.end(), methodChar)) {
    return proxyFailed(base::format("invalid method %q", req.method));
  }
  if (auto it = call.find("headers"); it != call.end() && it->is_object()) {
    for (auto h = it->begin(); h != it->end(); ++h) {
      std::string name = apphost::canonicalHeaderKey(h.key());
      if (apphost::clientWritesHeader(name)) continue;
      req.headers.emplace_back(name, plainText(*h));
    }
  }
  req.body = callString(call, "body").value_or("");
  req.timeout = kTeamHTTPLimit;
  req.connectTimeout = kTeamHTTPLimit;
  req.maxBytes = base::kNoLimit;
  req.redirects = base::RedirectMode::follow;
  // The client's own count must not end the chain before the check does.
  req.maxRedirects = kTeamHTTPRedirects + 1;
  int seen = 0;
  req.checkURL = [&](const std::string& hop) -> base::Status {
    // The first address passed above; each redirect is held to the same rule.
    if (seen++ == 0) return {};
    // seen already counts this hop. The fifth redirect makes it 6 and may pass; the sixth makes it
    // 7, above 5 + 1, and is refused even when its host is declared.
    if (seen > kTeamHTTPRedirects + 1 || !teamAddressAllowed(hop, hosts)) return base::fail(kRedirectRefused);
    return {};
  };
  const auto& route = routeSlot().get();
  if (!route.connectTo.empty()) {
    req.connectTo = route.connectTo;
    req.tls.caFile = route.caFile;
    req.proxy = base::ProxyUse::none;
  }

  // A body cut short still answers with what came.
  std::optional<int> status;
  std::map<std::string, std::string, std::less<>> headers;
  req.onHead = [&](int code, const auto& h) {
    status = code;
    headers = h;
  };
  std::string text;
  req.onBody = [&](std::string_view chunk) {
    // text never grows past the cap, so the subtraction cannot wrap. With 19,999,000 bytes held, a
    // chunk of 5,000 adds 1,000, and the false returned then stops the transfer.
    text.append(chunk.substr(0, kTeamHTTPBodyCap - text.size()));
    return text.size() < kTeamHTTPBodyCap;
  };
  auto got = base::httpRequest(req);
  if (got) {
    status = got->status;
    // On success the final response replaces what onHead noted. On an error those notes stand, and
    // only a call that never saw a status line fails.
    headers = std::move(got->headers);
  } else if (!status) {
    return proxyFailed(got.error().message());
  }
  json shown = json::object();
  for (const auto& [name, value] : headers) shown[apphost::canonicalHeaderKey(name)] = value;
  return proxyAnswer(200, ordered_json{{"ok", true}, {"status", *status}, {"text", std::move(text)}, {"headers", ordered_json::parse(base::toJSON(shown))}});
}

namespace detail {
void setTeamHTTPRouteForTest(TeamHTTPRoute route) { routeSlot().set(std::move(route)); }
}  // namespace detail

}  // namespace tessary::teams
