/*
 * Looks up headers and query values in a request, encodes and decodes percent escapes, and turns a
 * body into JSON. Query lookups split the raw query first and decode each piece afterwards, so an
 * escaped "&" or "=" stays part of its key or value. The two decoders differ only in how they take
 * a malformed escape.
 */
#include "base/net/http_request.h"

#include "base/text/text.h"

namespace tessary::base {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The pointer leads into `headers` and holds only until that vector changes. `name` may come in
// any case, but a stored key matches only if it is already lower case.
const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && toLowerASCII(name) == k) return &v;
  }
  return nullptr;
}

std::string Request::headerOr(std::string_view name, std::string_view fallback) const {
  const std::string* v = header(name);
  return v ? *v : std::string(fallback);
}

std::string Request::query(std::string_view key) const {
  for (const auto& part : split(rawQuery, "&")) {
    auto eq = part.find('=');
    std::string k = urlDecode(part.substr(0, eq));
    // A key without "=" also gives an empty string, so only hasQuery tells it from an absent one.
    if (k == key) return eq == std::string::npos ? "" : urlDecode(part.substr(eq + 1));
  }
  return "";
}

bool Request::hasQuery(std::string_view key) const {
  if (rawQuery.empty()) return false;
  for (const auto& part : split(rawQuery, "&")) {
    if (urlDecode(part.substr(0, part.find('='))) == key) return true;
  }
  return false;
}

std::optional<std::string> urlDecodeStrict(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be there before either is read: for "%4", 0 + 2 < 2 fails, and the -1
      // rejects the whole string.
      int hi = i + 2 < s.size() ? hexDigit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

std::string urlDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A malformed escape falls through and is copied as it stands: "100%" stays "100%".
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// `c` must be unsigned, so that the shift gives an index from 0 to 15: "/" is 0x2F and becomes
// "%2F".
void percentByte(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 15]);
}

}  // namespace

std::string urlEncodeQueryValue(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // A real "+" goes to percentByte as "%2B", so decoding does not turn it into a blank.
      out.push_back('+');
    } else {
      percentByte(out, c);
    }
  }
  return out;
}

std::string urlEncodePathSegment(std::string_view s) {
  // "+" stays bare here, so a segment must be decoded with `plusIsSpace` false to get it back.
  constexpr std::string_view kSubDelims = "$&+,:;=@";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || kSubDelims.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      percentByte(out, c);
    }
  }
  return out;
}

Status readJSON(const Request& r, size_t limit, json& out) {
  // The flag has to be tested before the empty check below: a body that was too large leaves
  // `body` empty and would otherwise read as {}.
  if ((r.contentLength && *r.contentLength > limit) || r.bodyTooLarge || r.body.size() > limit) {
    return fail(Error::badRequest("request too large"));
  }
  if (r.body.empty()) {
    out = json::object();
    return {};
  }
  auto v = parseJSON(r.body);
  if (!v) return fail(Error::badRequest(v.error().message()));
  out = std::move(*v);
  return {};
}

}  // namespace tessary::base
