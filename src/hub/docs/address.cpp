/*
 * Parses and resolves addresses through a libcurl URL handle made for each call and freed with it.
 * Control characters in an address or reference are refused before libcurl gets it.
 */
#include "hub/docs/address.h"

#include <curl/curl.h>

#include <memory>

#include "base/text/text.h"

namespace tessary::docs {

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

// Schemes unknown to libcurl pass too, so callers must check the scheme themselves; blanks are
// accepted and encoded.
constexpr unsigned kUrlFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;

std::optional<std::string> urlPart(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, 0) != CURLUE_OK || !v) return std::nullopt;
  // libcurl allocated this text, so it is copied and then released with curl_free.
  std::string out(v);
  curl_free(v);
  return out;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> schemeOf(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.empty() || !alpha(s[0])) return std::nullopt;
  size_t i = 0;
  while (i < s.size() && (alpha(s[i]) || digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) i++;
  // "Mailto:x" gives "mailto"; without the colon there is no scheme.
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  return base::toLowerASCII(s.substr(0, i));
}

std::optional<std::string> resolveAddress(std::string_view base, std::string_view ref) {
  if (hasControl(ref)) return std::nullopt;
  UrlPtr u(curl_url());
  if (!u) return std::nullopt;
  std::string b(base), r(ref);
  if (curl_url_set(u.get(), CURLUPART_URL, b.c_str(), kUrlFlags) != CURLUE_OK) return std::nullopt;
  // The handle already holds the base, so a relative reference is resolved against it: "b" on the
  // path "/d/a" gives "/d/b".
  if (curl_url_set(u.get(), CURLUPART_URL, r.c_str(), kUrlFlags) == CURLUE_OK) {
    return urlPart(u.get(), CURLUPART_URL);
  }
  // Reached only when libcurl refuses the reference; one with "://" is then an error.
  if (schemeOf(ref) && ref.find("://") == std::string_view::npos) return r;
  return std::nullopt;
}

std::optional<AddressParts> parseAddress(std::string_view address) {
  if (hasControl(address)) return std::nullopt;
  UrlPtr u(curl_url());
  std::string a(address);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, a.c_str(), kUrlFlags) != CURLUE_OK) {
    return std::nullopt;
  }
  AddressParts w;
  w.scheme = base::toLowerASCII(urlPart(u.get(), CURLUPART_SCHEME).value_or(""));
  w.host = urlPart(u.get(), CURLUPART_HOST).value_or("");
  return w;
}

}  // namespace tessary::docs
