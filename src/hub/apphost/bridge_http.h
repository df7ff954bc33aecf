// Two small request handlers of the desk. The bridge op `http` makes an
// app's HTTP request from the program, free of the browser's cross-origin
// rules: https anywhere, plain http only to 127.0.0.1 and localhost, and
// never to the program's own servers (desk, hub, library), on the first
// address or any redirect. POST /desk/ai sends one prompt to this
// computer's AI for the desk page. Each call runs on its request's thread
// and shares nothing but the desk's settings copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/config.h"

namespace tessary::apphost {

class Desk;

// The whole exchange of one app request, redirects and body included.
inline constexpr std::chrono::seconds kBridgeHTTPLimit{60};
// The most of an answer body an app gets; the rest is dropped.
inline constexpr size_t kBridgeHTTPBodyCap = 20'000'000;
inline constexpr size_t kDeskAIBodyLimit = 2'000'000;

// Whether the op `http` may ask for `url`. Its scheme and host are read as
// the HTTP client reads them, then compared exactly: https goes anywhere,
// http only to the hosts 127.0.0.1 and localhost; anything else is
// "https only". A loopback host (a loopback or unspecified address,
// localhost, *.localhost) on one of `ownPorts` (the scheme's default port
// when none is given) is refused as the program's own server.
[[nodiscard]] base::Status bridgeAddressAllowed(const std::string& url,
                                                const std::vector<int>& ownPorts);

// The op `http` for a body {url, method, headers, body}; answers 200 with
// {"ok": true, "status", "text", "headers"} or {"ok": false, "error"}.
// `r` is the page's request: the port it came in on is the desk's.
base::Response bridgeHTTP(Desk& desk, const base::Request& r, const base::json& body);

// POST /desk/ai {prompt, system, model} (keys in any letter case).
base::Response deskAI(Desk& desk, const base::Request& r);

// One prompt without tools: {"ok", "text"}, never an error. Through the
// agents' one-shot hook; without it, the answer of an AI that is not there.
base::json oneShot(const std::string& prompt, const std::string& system, const std::string& model,
                   const base::json& images, const core::Config& cfg);

// A header name in canonical form: each word's first letter in upper case,
// the rest in lower case (content-TYPE gives Content-Type). A name with a
// character that no header name has is kept as it is.
std::string canonicalHeaderKey(std::string_view name);

// Headers the HTTP client writes itself from the request (Host, the body's
// length and framing): a page's own values for them are not sent.
bool clientWritesHeader(const std::string& canonical);

}  // namespace tessary::apphost
