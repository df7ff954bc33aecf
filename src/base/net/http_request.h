// An HTTP request as handlers see it: a plain value, read whole before the
// handler runs (the body up to the route's limit). Header names are lower
// case.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::base {

// Facts about a connection that hold for all its requests, worked out once
// on first use by whoever needs them.
struct ConnectionFacts {
  std::once_flag peerUidOnce;
  std::optional<unsigned> peerUid;
};

struct Request {
  std::string method;    // as sent, such as "GET"
  std::string target;    // path and query as sent
  std::string path;      // the target without its query, not decoded
  std::string rawQuery;  // after "?", not decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The length the client declared, when it declared one.
  std::optional<uint64_t> contentLength;
  // The body was longer than the route takes; `body` holds none of it.
  bool bodyTooLarge = false;
  std::string remoteAddress;
  int remotePort = 0;
  bool remoteLoopback = false;
  std::string localAddress;
  int localPort = 0;
  bool tls = false;
  // Fires when the client has gone away or the server stops.
  std::stop_token gone;
  // Shared by the requests of one connection; never null from the server.
  std::shared_ptr<ConnectionFacts> connection;

  const std::string* header(std::string_view name) const;
  std::string headerOr(std::string_view name, std::string_view fallback = "") const;
  // The first value of a query key, decoded; empty when absent.
  std::string query(std::string_view key) const;
  bool hasQuery(std::string_view key) const;
};

// Decodes %XX and (when `plusIsSpace`) "+" as in a query.
std::string urlDecode(std::string_view s, bool plusIsSpace = true);
// The same, but none when a "%" is not followed by two hex digits.
std::optional<std::string> urlDecodeStrict(std::string_view s, bool plusIsSpace = true);
std::string urlEncodeQueryValue(std::string_view s);
// Percent-encodes what may not stand in one path segment ("/" and "?"
// included); blanks become "%20".
std::string urlEncodePathSegment(std::string_view s);

// Reads the request's JSON body into `out`: a body over `limit` bytes (or a
// declared length over it) is "request too large", an empty body is {}, bad
// JSON is the decoder's message. Errors are of kind badRequest.
[[nodiscard]] Status readJSON(const Request& r, size_t limit, json& out);

}  // namespace tessary::base
