/*
 * Carries an app's web request out to the network and brings the answer back as JSON, and passes a
 * desk page's prompt to the AI hook. For a web request the address is checked first, then method,
 * headers and body are copied from the JSON into a client request whose callbacks check each
 * further hop and collect the body under a cap. The address check and the callbacks share one list
 * of the program's own ports, built anew for each call. Failures there become a 200 answer that
 * carries an error, while a malformed prompt request gets a 400.
 */
#include "hub/apphost/bridge_http.h"

#include <arpa/inet.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "base/net/http_client.h"
#include "base/net/url.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/bridge.h"
#include "hub/apphost/desk.h"
#include "hub/core/hub.h"
#include "hub/core/runner.h"

namespace tessary::apphost {
namespace {

using base::json;
using base::Request;
using base::Response;

constexpr const char* kHttpsOnly = "https only";
constexpr const char* kOwnServer =
    "refused: that address is one of Tessary's own servers on this computer";
// Counts within the 60 seconds of the whole exchange, so a slow connect leaves at least half of
// that for the answer.
constexpr auto kConnectLimit = std::chrono::seconds(30);
// A gzip answer is read raw a little past the cap, so that what it unpacks
// to can still fill the cap (deflate's stored blocks add 5 bytes in 64 KiB).
constexpr size_t kRawCap = kBridgeHTTPBodyCap + (kBridgeHTTPBodyCap >> 6);

struct Address {
  std::string scheme, host;
  int port = 0;
};

// The parts as the HTTP client's own parser reads them, lower-cased.
std::optional<Address> parseAddress(const std::string& url) {
  auto p = base::parseURL(url);
  if (!p) return std::nullopt;
  return Address{p->scheme, p->host, p->port};
}

// This computer, as an address literal: loopback, or the unspecified
// address that connects to it.
bool thisComputerIP(std::string host) {
  // inet_pton takes neither brackets nor a zone, so both go first: "[::1%lo]" becomes "::1%lo" and
  // then "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);  // a zone
  unsigned char b[16];
  if (::inet_pton(AF_INET, host.c_str(), b) == 1) {
    return b[0] == 127 || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);
  }
  if (::inet_pton(AF_INET6, host.c_str(), b) != 1) return false;
  static const unsigned char zero[16] = {};
  // Fifteen zero bytes and a last byte of 0 or 1 cover both "::" and "::1" in one test.
  if (std::memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mapped, 12) == 0) {
    return b[12] == 127 || (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0);
  }
  return false;
}

// The comparison is exact, so the host must already be in lower case, as parseAddress delivers it.
bool thisComputer(const std::string& host) {
  return host == "localhost" || host.ends_with(".localhost") || thisComputerIP(host);
}

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), tokenChar);
}

// Unpacks a gzip body up to the cap; a damaged stream ends with what came
// out before the damage.
std::string gunzip(const std::string& raw) {
  std::string out;
  z_stream zs{};
  // 15 is zlib's largest window and the added 16 makes it accept a gzip wrapper only; a bare zlib
  // stream fails at the first inflate and gives an empty text.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  char buf[65536];
  // The cap is tested between rounds, so the last round can overshoot it by less than one buffer;
  // the resize after the loop trims that.
  while (out.size() < kBridgeHTTPBodyCap) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    // The output is kept before rc is looked at, so that bytes unpacked ahead of an error are not
    // lost.
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) {
      // Concatenated members read as one stream, as gzip readers do.
      if (zs.avail_in == 0 || inflateReset(&zs) != Z_OK) break;
      // inflateReset leaves the input position alone, so the next round starts at the following
      // member. Trailing bytes that are not gzip fail there and end the loop with the earlier
      // output intact.
      continue;
    }
    if (rc != Z_OK) break;
    // A full output buffer may mean that zlib still holds more, so the loop goes round again even
    // with no input left; only spare room proves there is nothing to come.
    if (zs.avail_in == 0 && zs.avail_out != 0) break;  // the body ended early
  }
  inflateEnd(&zs);
  if (out.size() > kBridgeHTTPBodyCap) out.resize(kBridgeHTTPBodyCap);
  return out;
}

std::vector<int> ownPorts(const Desk& desk, const Request& r) {
  const core::Config& cfg = desk.cfg();
  std::vector<int> ports;
  // The port the request came in on is listed beside the configured one because the two differ
  // when DeskPort is 0 and the system picks a port. Settings of 0 name no server and are left out.
  for (int p : {cfg.DeskPort, r.localPort, cfg.Port, cfg.LibraryPort}) {
    if (p > 0) ports.push_back(p);
  }
  return ports;
}

// The value of a deskAI key: the exact name, else the first that matches it
// in another letter case. Not text: an error.
base::Result<std::string> aiField(const json& body, const std::string& key) {
  // The key passed in must be in lower case, since the second search lowers only the body's names:
  // "Prompt" is found for "prompt". A missing or null value counts as empty text, and the caller
  // decides whether that is acceptable.
  const json* v = nullptr;
  if (auto it = body.find(key); it != body.end()) {
    v = &*it;
  } else {
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (base::toLowerASCII(it.key()) == key) {
        v = &it.value();
        break;
      }
    }
  }
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return base::fail(base::Error::badRequest(key + " must be a text"));
  return v->get<std::string>();
}

}  // namespace

// Expects a name that has been through canonicalHeaderKey; "host" in lower case would not match.
bool clientWritesHeader(const std::string& canonical) {
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
         canonical == "Trailer";
}

std::string canonicalHeaderKey(std::string_view name) {
  if (!isToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A hyphen makes the next letter a capital, so "x-API-key" becomes "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

base::Status bridgeAddressAllowed(const std::string& url, const std::vector<int>& ports) {
  auto a = parseAddress(url);
  if (!a) return base::fail(kHttpsOnly);
  bool plainLocal = a->scheme == "http" && (a->host == "127.0.0.1" || a->host == "localhost");
  if (a->scheme != "https" && !plainLocal) return base::fail(kHttpsOnly);
  if (thisComputer(a->host) && std::find(ports.begin(), ports.end(), a->port) != ports.end()) {
    return base::fail(kOwnServer);
  }
  return {};
}

Response bridgeHTTP(Desk& desk, const Request& r, const json& body) {
  std::string url;
  if (auto it = body.find("url"); it != body.end() && it->is_string()) url = it->get<std::string>();
  std::vector<int> ports = ownPorts(desk, r);
  if (auto st = bridgeAddressAllowed(url, ports); !st) {
    return bridgeError(200, st.error().message());
  }

  base::HttpRequest req;
  req.url = url;
  if (auto it = body.find("method"); it != body.end() && it->is_string()) {
    req.method = base::orStr(it->get_ref<const std::string&>(), "GET");
  }
  // A token has no space or line break, so the method cannot spill into the rest of the request
  // line.
  if (!isToken(req.method)) {
    return bridgeError(200, base::format("invalid method %q", req.method));
  }
  bool appEncoding = false, range = false;
  if (auto it = body.find("headers"); it != body.end() && it->is_object()) {
    for (auto h = it->begin(); h != it->end(); ++h) {
      // The name is made canonical before the tests below, which compare exactly; "RANGE" and
      // "range" both set the flag.
      std::string name = canonicalHeaderKey(h.key());
      if (clientWritesHeader(name)) continue;
      appEncoding = appEncoding || name == "Accept-Encoding";
      range = range || name == "Range";
      req.headers.emplace_back(name, h->is_string() ? h->get<std::string>() : base::toJSON(*h));
    }
  }
  if (auto it = body.find("body"); it != body.end() && it->is_string()) {
    req.body = it->get<std::string>();
  }
  // As browsers do: ask for gzip and unpack it, unless the app chose its
  // encodings itself.
  bool gzipAsked = !appEncoding && !range && req.method != "HEAD";
  if (gzipAsked) req.headers.emplace_back("Accept-Encoding", "gzip");

  req.timeout = kBridgeHTTPLimit;
  req.connectTimeout = kConnectLimit;
  // The client sets no limit because onBody keeps its own, which cuts the body short where a
  // client limit could turn it into an error.
  req.maxBytes = base::kNoLimit;
  req.redirects = base::RedirectMode::follow;
  req.maxRedirects = 10;
  // Every hop is held to the first address's rule; a refused hop ends the
  // exchange with the refusal itself.
  std::optional<std::string> refused;
  // The callbacks hold references to locals of this function, so they must not be used after it
  // returns.
  req.checkURL = [&](const std::string& hop) -> base::Status {
    if (auto st = bridgeAddressAllowed(hop, ports); !st) {
      refused = st.error().message();
      return st;
    }
    return {};
  };
  // A body cut short (a reset, the time limit) still answers with what came.
  std::optional<int> status;
  base::HttpResponse got;
  // Status and headers are saved as they arrive, since a failed exchange returns an error in place
  // of an answer.
  req.onHead = [&](int code, const auto& headers) {
    status = code;
    got.headers = headers;
  };
  std::string raw;
  req.onBody = [&](std::string_view chunk) {
    // raw never grows past kRawCap, 20,312,500 bytes, because each chunk is cut to the room left;
    // the subtraction therefore cannot wrap. Returning false once it is full tells the client to
    // stop.
    size_t room = kRawCap - raw.size();
    raw.append(chunk.substr(0, room));
    return raw.size() < kRawCap;
  };

  auto answer = base::httpRequest(req);
  if (answer) {
    got.status = answer->status;
    got.headers = std::move(answer->headers);
  } else if (status && !refused) {
    got.status = *status;
  } else {
    return bridgeError(200, refused ? *refused : answer.error().message());
  }

  auto& headers = got.headers;
  auto enc = headers.find("content-encoding");
  // An app that chose its own encodings gets the body as it was sent, with its content-encoding
  // header still there.
  if (gzipAsked && enc != headers.end() &&
      base::toLowerASCII(base::trimSpace(enc->second)) == "gzip") {
    raw = gunzip(raw);
    // Both headers describe the compressed bytes and would be wrong for the unpacked text.
    headers.erase("content-encoding");
    headers.erase("content-length");
  } else if (raw.size() > kBridgeHTTPBodyCap) {
    raw.resize(kBridgeHTTPBodyCap);
  }
  json shown = json::object();
  for (const auto& [name, value] : headers) shown[canonicalHeaderKey(name)] = value;

  Response w;
  base::writeJSONTo(w, 200,
                    json{{"ok", true},
                         {"status", got.status},
                         {"text", std::move(raw)},
                         {"headers", std::move(shown)}});
  return w;
}

json oneShot(const std::string& prompt, const std::string& system, const std::string& model,
             const json& images, const core::Config& cfg) {
  auto& hook = core::hubRoutes().oneShot;
  // The missing hook is reported in "text", not "error", so a caller reads the same two fields
  // either way.
  if (!hook) {
    return json{{"ok", false},
                {"text",
                 "this computer's AI is not available: the AI back-ends are not part of "
                 "this build yet"}};
  }
  return hook(prompt, system, model, images, cfg);
}

Response deskAI(Desk& desk, const Request& r) {
  json body;
  if (auto st = base::readJSON(r, kDeskAIBodyLimit, body); !st) {
    return bridgeError(400, st.error().message());
  }
  if (!body.is_object()) return bridgeError(400, "the body is not a JSON object");
  auto prompt = aiField(body, "prompt");
  if (!prompt) return bridgeError(400, prompt.error().message());
  auto system = aiField(body, "system");
  if (!system) return bridgeError(400, system.error().message());
  auto model = aiField(body, "model");
  if (!model) return bridgeError(400, model.error().message());
  // Trimming serves only this test; the prompt is passed on with its spaces.
  if (base::trimSpace(*prompt).empty()) return bridgeError(400, "prompt is required");
  Response w;
  base::writeJSONTo(w, 200, oneShot(*prompt, *system, *model, json::array(), core::currentConfig(desk.cfg())));
  return w;
}

}  // namespace tessary::apphost
