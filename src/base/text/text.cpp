/*
 * Small text helpers: trimming and clipping, wording for people, HTML escapes, and splitting,
 * joining and parsing. They share no state and hand results back by value, except the two trimming
 * functions, whose views point into the caller's text and must not outlive it. Lengths and limits
 * count bytes, so the functions that cut or step through text use the utf8 helpers where a
 * character could be split. Case folding for comparison is ASCII only.
 */
#include "base/text/text.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "base/sys/env.h"
#include "base/text/format.h"
#include "base/text/utf8.h"

namespace tessary::base {

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto d = utf8::decode(s, b);
    if (!d.valid || !utf8::isSpace(d.rune)) break;
    b += d.size;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last rune.
    size_t start = e - 1;
    // Continuation bytes have the top bits 10. The walk goes back at most four bytes, the longest
    // UTF-8 sequence, and never past b.
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) {
      --start;
    }
    auto d = utf8::decode(s, start);
    // The rune must end exactly at e; otherwise the last bytes are not one whole character and are
    // kept.
    if (!d.valid || start + d.size != e || !utf8::isSpace(d.rune)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Repairs a cut through the middle of a character by dropping bytes from the end until the text is
// valid. A cut leaves at most three bytes of a broken character, so four rounds cover three
// removals and the final check.
std::string_view trimRune(std::string_view s) {
  for (int tries = 0; tries < 4 && !s.empty(); ++tries) {
    if (utf8::valid(s)) return s;
    s.remove_suffix(1);
  }
  return s;
}

std::string clipText(std::string_view s, size_t n) {
  s = trimSpace(s);
  if (s.size() <= n) return std::string(s);
  return std::string(trimRune(s.substr(0, n)));
}

// The chosen lines come back as one: the last 2 of "a\nb\nc" give "b | c".
std::string lastLines(std::string_view s, size_t n) {
  s = trimSpace(s);
  if (s.empty()) return "";
  auto pieces = split(s, "\n");
  size_t from = pieces.size() > n ? pieces.size() - n : 0;
  std::vector<std::string> tail(pieces.begin() + static_cast<long>(from), pieces.end());
  return join(tail, " | ");
}

// A shortened list has n + 1 entries: 5 items with n = 3 give three items and "2 more".
std::vector<std::string> firstN(const std::vector<std::string>& items, size_t n) {
  if (items.size() <= n) return items;
  std::vector<std::string> out(items.begin(), items.begin() + static_cast<long>(n));
  out.push_back(format("%d more", items.size() - n));
  return out;
}

std::string ago(int64_t whenMs, int64_t nowMs) {
  if (whenMs <= 0) return "";
  int64_t d = nowMs - whenMs;
  // A time later than nowMs gives a negative difference and also lands here.
  if (d < 60'000) return "just now";
  if (d < 3'600'000) return format("%d min ago", d / 60'000);
  int64_t hours = d / 3'600'000;
  // Hours are used up to 47, so the first count of days is "2 days ago". Divisions round down.
  if (hours < 48) return format("%d h ago", hours);
  return format("%d days ago", hours / 24);
}

// Each round adds at most one byte, so the slug never exceeds 40. A run of other characters
// becomes one dash, and none is put at the start: "My App (2)!" gives "my-app-2" once the last
// dash is cut.
std::string slugOf(std::string_view name) {
  std::string slug;
  for (size_t i = 0; i < name.size() && slug.size() < 40;) {
    auto d = utf8::decode(name, i);
    i += d.size;
    char32_t r = utf8::toLower(d.rune);
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      slug.push_back(static_cast<char>(r));
    } else if (!slug.empty() && slug.back() != '-') {
      slug.push_back('-');
    }
  }
  size_t b = slug.find_first_not_of('-');
  // Nothing usable was found, for example in an empty name, so a fixed word keeps the result from
  // being empty.
  if (b == std::string::npos) return "project";
  size_t e = slug.find_last_not_of('-');
  return slug.substr(b, e - b + 1);
}

std::string expandHome(std::string_view path) {
  // Only a leading "~/" is expanded; "~" alone and "~name/x" come back unchanged.
  if (!startsWith(path, "~/")) return std::string(path);
  std::string home = userHomeDir();
  if (home.empty()) return std::string(path);
  std::filesystem::path p = std::filesystem::path(home) / std::string(path.substr(2));
  // Normalising works on the text alone: ".." is resolved without looking at the disk or following
  // links.
  std::string out = p.lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string stripExit(std::string_view out) {
  if (out.size() < 5 || !startsWith(out, "exit ")) return std::string(out);
  auto nl = out.find('\n');
  if (nl == std::string_view::npos) return "";
  return std::string(out.substr(nl + 1));
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Goes through the input once and does not read its output again, so "&amp;lt;" becomes "&lt;" and
// not "<".
std::string htmlUnescape(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(s.substr(i, amp - i));
    i = amp + 1;
    std::string_view rest = s.substr(i);
    bool done = false;
    for (const auto& [name, c] : kNamed) {
      if (rest.starts_with(name)) {
        out.push_back(c);
        i += name.size();
        done = true;
        break;
      }
    }
    if (!done && rest.starts_with("#")) {
      bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      size_t start = hex ? 2 : 1;
      size_t end = rest.find(';', start);
      uint32_t code = 0;
      // At most eight digits are taken, which always fit 32 bits in either base. The check on
      // r.ptr below refuses a number with other characters after it, such as "&#12x;".
      if (end != std::string_view::npos && end > start && end - start <= 8) {
        auto r = std::from_chars(rest.data() + start, rest.data() + end, code, hex ? 16 : 10);
        if (r.ec == std::errc() && r.ptr == rest.data() + end) {
          // Zero, surrogates and values above the Unicode range are no characters to write, so
          // kRuneError takes their place.
          bool bad = code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF);
          utf8::append(out, bad ? utf8::kRuneError : static_cast<char32_t>(code));
          i += end + 1;
          done = true;
        }
      }
    }
    // Not a known entity: the ampersand stays, and the text after it is copied by the next round
    // or the final append.
    if (!done) out.push_back('&');
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

std::string oneLine(std::string_view s) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < s.size();) {
    auto d = utf8::decode(s, i);
    if (d.valid && utf8::isSpace(d.rune)) {
      // A gap is only noted here and written before the next visible character, so leading and
      // trailing white space leaves no blank.
      gap = !out.empty();
    } else {
      if (gap) out.push_back(' ');
      gap = false;
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::string formatDuration(int64_t ns) {
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive value does
  // not fit the signed type.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // Takes prec decimal digits off the end of v and returns the whole part. With prec 6, 1500000
  // gives 1 and ".5"; zeros are skipped until the first non-zero digit from the right.
  auto fraction = [](uint64_t v, int prec, std::string& digits) {
    // v in units of 10^-prec; writes ".ddd" without trailing zeros.
    std::string frac;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) frac.insert(frac.begin(), '.');
    digits = frac;
    return v;
  };
  std::string out;
  if (u < 1'000'000'000ULL) {
    int prec;
    std::string unit;
    if (u < 1'000ULL) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    uint64_t whole = fraction(u, prec, frac);
    out = std::to_string(whole) + frac + unit;
  } else {
    std::string frac;
    uint64_t secs = fraction(u, 9, frac);
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      // Smaller units stay even at zero, so one hour is "1h0m0s". Hours have no upper unit.
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return (neg ? "-" : "") + out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Empty pieces are kept: "a,,b" gives three, and empty text gives one empty piece. sep must not be
// empty, or start would never advance and the loop would not end.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  std::string_view digits = s;
  if (digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text must be the number, so "12a" and " 12" fail, as does a value that overflows.
  // out is written only on success.
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return false;
  if (!digits.empty() && digits[0] == '-' && digits.size() == 1) return false;
  out = v;
  return true;
}

// Parts are compared as numbers, so "1.10" is newer than "1.9". Missing parts count as 0, which
// makes "1.2" and "1.2.0" equal, and equal versions give false.
bool newerVersion(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::vector<int64_t> out;
    for (const auto& p : split(v, ".")) {
      int64_t n = 0;
      if (!parseInt(trimSpace(p), n)) n = 0;
      out.push_back(n);
    }
    return out;
  };
  std::vector<int64_t> x = parts(a), y = parts(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    int64_t l = i < x.size() ? x[i] : 0;
    int64_t r = i < y.size() ? y[i] : 0;
    if (l != r) return l > r;
  }
  return false;
}

}  // namespace tessary::base
