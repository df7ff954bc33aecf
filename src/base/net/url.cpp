/*
 * Reads addresses through libcurl's URL parser, and offers an escape for path segments and a
 * loopback test. The test compares lower-case text and expects brackets around an IPv6 address,
 * which is the form parseURL gives a host.
 */
#include "base/net/url.h"

#include <curl/curl.h>

#include <memory>

#include "base/text/text.h"

namespace tessary::base {
namespace {

struct UrlHandleFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

std::optional<URLParts> parseURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlHandleFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // `v` stays null when a part is absent, and curl_free accepts null, so both outcomes share one
  // path.
  auto get = [&](CURLUPart part, unsigned flags) -> std::optional<std::string> {
    char* v = nullptr;
    std::optional<std::string> out;
    if (curl_url_get(u.get(), part, &v, flags) == CURLUE_OK && v) out = std::string(v);
    curl_free(v);
    return out;
  };
  auto scheme = get(CURLUPART_SCHEME, 0);
  auto host = get(CURLUPART_HOST, 0);
  auto port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty()) return std::nullopt;
  URLParts p{toLowerASCII(*scheme), toLowerASCII(*host), 0, false, {}, {}, {}};
  int64_t n = 0;
  if (port && parseInt(*port, n)) p.port = static_cast<int>(n);
  p.hasUser = get(CURLUPART_USER, 0).has_value() || get(CURLUPART_PASSWORD, 0).has_value();
  p.authority = *host;
  if (auto written = get(CURLUPART_PORT, 0)) p.authority += ":" + *written;
  p.path = get(CURLUPART_PATH, 0).value_or("/");
  p.written = get(CURLUPART_URL, 0).value_or(url);
  return p;
}

std::string escapePathSegment(std::string_view segment) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned for the shift to give a valid index: 0xC3 gives 12 and 3, so "%C3",
  // and a slash becomes "%2F".
  for (unsigned char c : segment) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool isLoopbackHost(const std::string& host) {
  // "127." begins names too ("127.example"): only an address counts.
  bool address127 = host.starts_with("127.") &&
                    host.find_first_not_of("0123456789.") == std::string::npos;
  return host == "localhost" || host == "[::1]" || address127 || host.ends_with(".localhost");
}

}  // namespace tessary::base
