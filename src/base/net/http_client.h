// The HTTP(S) client for outside services (update feed, marketplace, relay,
// model APIs, downloads), over libcurl. A request is a value, the answer is a
// value; every call uses handles of its own, so any thread may call at any
// time. Redirects are followed here hop by hop, each hop checked first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/sys/result.h"

namespace tessary::base {

enum class TlsVerify { on, skip };
enum class ProxyUse { environment, none };
enum class RedirectMode { follow, none };

struct HttpTls {
  // `skip` accepts any certificate: only where a caller explicitly asks.
  TlsVerify verify = TlsVerify::on;
  // A PEM file of authorities trusted instead of the system's.
  std::string caFile;
  // A PEM certificate: the server must present one with exactly its key;
  // no authority, host name or validity check applies (a self-signed
  // certificate of our own names no host). Takes precedence over the rest.
  std::string pinnedCertPEM;
};

inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();
// The stall limit of a request that has no overall one: a download of any
// size goes on while bytes come, and ends when they stop.
inline constexpr std::chrono::milliseconds kDefaultStall{120'000};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http or https only
  // Sent as given. Without a "User-Agent" one is added. Authorization,
  // Cookie and Proxy-Authorization go only to the first URL's origin.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The whole exchange, every hop and the whole answer body; 0: none.
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds connectTimeout{10'000};
  // Nothing received for this long, while waiting for the answer or within
  // its body, ends the transfer as a timeout (a server that stalls); bytes
  // sent do not count, so a long upload wants an overall limit instead. 0:
  // none; a request without an overall limit still gets kDefaultStall.
  std::chrono::milliseconds stallTimeout{0};
  // Bytes of answer body (buffered or streamed); more aborts the transfer
  // with a tooLarge error.
  size_t maxBytes = size_t{64} << 20;
  RedirectMode redirects = RedirectMode::follow;
  int maxRedirects = 10;  // hops followed; one more is an error
  // Called with the first URL and every redirect target before it is
  // requested; an error stops the request and is returned.
  std::function<Status(const std::string& url)> checkURL;
  // When set, called with the address and port that each connection
  // reached (the proxy's, when one is used) before a request is sent on
  // it: a name is judged by where it led, not by its spelling. An error
  // stops the request and is returned.
  std::function<Status(const std::string& ip, int port)> checkPeer;
  // When set, the final answer's body goes here chunk by chunk as it
  // arrives, and HttpResponse::body stays empty. Returning false ends the
  // transfer; the response is still returned. Runs on the calling thread.
  std::function<bool(std::string_view chunk)> onBody;
  // When set, called once the final answer's head has arrived, before its
  // body, with the status and the lower-case headers. Runs on the calling
  // thread.
  std::function<void(int status, const std::map<std::string, std::string, std::less<>>& headers)>
      onHead;
  // Bytes the transfer reads from the socket at most at once, so a streamed
  // body reaches onBody in pieces of up to this size; 0: the library's own.
  size_t receiveBuffer = 0;
  // A stop aborts the transfer at once (an error of kind cancelled).
  std::stop_token stop;
  HttpTls tls;
  ProxyUse proxy = ProxyUse::environment;  // loopback never goes through one
  // Where a host's connections go instead ("host:port:to-host:to-port",
  // libcurl's CONNECT_TO): the address, the Host header and the certificate
  // check stay the URL's. For tests that stand in for an outside host.
  std::vector<std::string> connectTo;
};

struct HttpResponse {
  int status = 0;
  // Lower-case names; a repeated header's values joined by ", ".
  std::map<std::string, std::string, std::less<>> headers;
  std::string body;
  std::string finalUrl;  // after redirects

  // The header's value, "" when absent; `name` in any case.
  std::string header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

// Any status is a response (a 404 is not an error). Errors read
// "<METHOD> <url>: <what>" with kinds timeout (also a stall), cancelled,
// tooLarge, or other (connection refused, TLS, a refused hop, too many
// redirects, a body that ends before its Content-Length or last chunk).
[[nodiscard]] Result<HttpResponse> httpRequest(const HttpRequest& request);

// The rule for addresses whose answer decides what code runs (updates,
// downloaded programs): https, or plain http only to this computer's
// loopback (127.0.0.0/8, localhost, [::1]). Use it as checkURL so that
// every redirect hop is held to it too.
[[nodiscard]] Status secureHop(const std::string& url);

// `options` supplies everything but the method, URL and body.
[[nodiscard]] Result<HttpResponse> httpGet(const std::string& url, HttpRequest options = {});
// Encodes `body` with our JSON encoder; "Content-Type: application/json"
// unless `options` names a content type.
[[nodiscard]] Result<HttpResponse> httpPostJSON(const std::string& url, const nlohmann::json& body,
                                                HttpRequest options = {});

// "404 Not Found": the status with its reason, or the number alone for a
// status without a common reason.
std::string statusLine(int status);

struct DownloadResult {
  int status = 0;
  uint64_t bytes = 0;
  std::string sha256;  // lower-case hex of the bytes written
  std::string finalUrl;
};

// Downloads `request` into "<path>.tmp" (making the folder), then renames
// it over `path`. A status other than 2xx, a failed transfer or a SHA-256
// that differs from `expectedSHA256` (hex, any case; empty: no check)
// removes the tmp file and leaves `path` untouched. A caller's onBody still
// sees every chunk (for progress); its false stops the download as
// cancelled. Two downloads of one path share the tmp file: don't.
[[nodiscard]] Result<DownloadResult> httpDownload(const HttpRequest& request, const std::string& path,
                                                  std::string_view expectedSHA256 = {},
                                                  mode_t mode = 0644);

}  // namespace tessary::base
