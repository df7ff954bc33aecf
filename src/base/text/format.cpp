/*
 * Turns a Go-style format string and a list of tagged arguments into text. vformat walks the
 * string once, copies plain runs, gathers the flags, width and precision of a directive into a
 * Spec, and hands that with the next argument to formatOne. formatOne chooses a text maker by verb
 * and argument kind, and pad then brings the result to the asked width. A missing or surplus
 * argument and an unknown verb show up in the text as %! notes. Nothing is kept between calls.
 */
#include "base/text/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/text/utf8.h"

namespace tessary::base {
namespace {

// -1 marks a width or precision that was not given. It has to differ from 0, because a precision
// of 0 is a real request: "%.0f" prints no decimals.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// Width counts characters, not bytes, so accented text lines up. An unset width of -1 is below any
// count and leaves the body as it is; a body wider than the width is never cut. With width 5 and
// the zero flag, "-42" has 3 characters, so two zeros go in after the sign: "-0042".
void pad(std::string& out, std::string_view body, const Spec& how, bool numeric) {
  int n = static_cast<int>(utf8::runeCount(body));
  if (how.width <= n) {
    out.append(body);
    return;
  }
  size_t fill = static_cast<size_t>(how.width - n);
  // Tested before the zero flag, so left alignment wins and no zeros are put behind a number,
  // where they would change its value.
  if (how.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (how.zero) {
    // Zeros go after a sign.
    if (numeric && !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) {
      out.push_back(body[0]);
      body.remove_prefix(1);
    }
    out.append(fill, '0');
    out.append(body);
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

std::string integerText(const FmtArg& a, int base, bool upper, const Spec& how) {
  bool negative = false;
  uint64_t mag = 0;
  if (a.kind() == FmtArg::Kind::integer) {
    int64_t v = a.integer();
    negative = v < 0;
    // Negating after the cast to unsigned is defined for the lowest int64_t too, whose magnitude
    // has no signed form.
    mag = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  } else if (a.kind() == FmtArg::Kind::unsignedInteger) {
    mag = a.unsignedInteger();
  } else if (a.kind() == FmtArg::Kind::boolean) {
    mag = a.integer() ? 1 : 0;
  } else {
    mag = static_cast<uint64_t>(std::llround(a.floating()));
  }
  // Base 2 needs the most room: 64 digits for a full uint64_t.
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, res.ptr);
  if (upper) {
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Precision is a minimum count of digits and leaves out the sign, which is added later: "%.5d"
  // of -42 gives "-00042".
  if (how.precision >= 0 && static_cast<int>(digits.size()) < how.precision) {
    digits.insert(0, static_cast<size_t>(how.precision) - digits.size(), '0');
  }
  std::string prefix;
  if (negative) prefix = "-";
  else if (how.plus) prefix = "+";
  else if (how.space) prefix = " ";
  if (how.sharp) {
    // The octal mark is itself a leading zero, so it is left out when zeros from the precision, or
    // the value 0, already supply one.
    if (base == 8 && digits[0] != '0') prefix += "0";
    if (base == 16) prefix += upper ? "0X" : "0x";
  }
  return prefix + digits;
}

// Go's %e exponent has at least two digits; to_chars gives the same.
std::string floatText(double d, char verb, int precision, const Spec& how) {
  // Handled first because to_chars would spell these values "nan" and "inf".
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : (how.plus ? "+Inf" : "+Inf");
  // The largest double has 309 digits before the point; with a sign, the point and the default 6
  // decimals that makes 317 characters.
  char buf[512];
  std::to_chars_result res{};
  switch (verb) {
    case 'f':
    case 'F':
      res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed,
                          precision < 0 ? 6 : precision);
      break;
    case 'e':
    case 'E':
      res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific,
                          precision < 0 ? 6 : precision);
      break;
    default: {
      // With no precision asked, %v and %g take the shortest text that reads back to the same
      // double rather than a fixed count of digits.
      if (precision < 0) return formatFloatShortest(d);
      res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, precision);
      break;
    }
  }
  std::string s(buf, res.ptr);
  if (verb == 'E') {
    for (char& c : s) if (c == 'e') c = 'E';
  }
  if (how.plus && d >= 0) s.insert(0, "+");
  else if (how.space && d >= 0) s.insert(0, " ");
  return s;
}

std::string hexOfBytes(std::string_view s, bool upper) {
  static const char* lower = "0123456789abcdef";
  static const char* upperDigits = "0123456789ABCDEF";
  const char* digits = upper ? upperDigits : lower;
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Steps by whole characters, so the cut never splits one: the first 2 of "héllo" are "hé", 3
// bytes. An invalid byte has size 1, so the loop still moves on.
std::string truncateRunes(std::string_view s, int n) {
  size_t i = 0;
  for (int k = 0; k < n && i < s.size(); ++k) i += utf8::decode(s, i).size;
  return std::string(s.substr(0, i));
}

std::string kindName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::string: return "string";
    case FmtArg::Kind::integer: return "int";
    case FmtArg::Kind::unsignedInteger: return "uint";
    case FmtArg::Kind::floating: return "float64";
    case FmtArg::Kind::boolean: return "bool";
  }
  return "?";
}

std::string plainValue(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::string: return std::string(a.str());
    case FmtArg::Kind::integer: return std::to_string(a.integer());
    case FmtArg::Kind::unsignedInteger: return std::to_string(a.unsignedInteger());
    case FmtArg::Kind::floating: return formatFloatShortest(a.floating());
    case FmtArg::Kind::boolean: return a.integer() ? "true" : "false";
  }
  return "";
}

void formatOne(std::string& out, const Spec& how, const FmtArg& a) {
  using K = FmtArg::Kind;
  bool isNumber = a.kind() == K::integer || a.kind() == K::unsignedInteger;
  switch (how.verb) {
    case 'v':
      if (a.kind() == K::floating) {
        pad(out, floatText(a.floating(), 'g', how.precision, how), how, true);
      } else if (isNumber) {
        pad(out, integerText(a, 10, false, how), how, true);
      } else {
        std::string s = plainValue(a);
        // Precision shortens only strings here; a boolean under %v is written whole.
        if (a.kind() == K::string && how.precision >= 0) s = truncateRunes(s, how.precision);
        pad(out, s, how, false);
      }
      return;
    case 's': {
      std::string s = plainValue(a);
      if (how.precision >= 0) s = truncateRunes(s, how.precision);
      pad(out, s, how, false);
      return;
    }
    case 'q':
      if (isNumber) {
        std::string r;
        utf8::append(r, static_cast<char32_t>(a.integer()));
        // quote gives a double-quoted text and escapes what needs it; only the two outer marks are
        // swapped, so 65 becomes 'A' in single quotes.
        std::string q = quote(r);
        q.front() = '\'';
        q.back() = '\'';
        pad(out, q, how, false);
      } else {
        pad(out, quote(plainValue(a)), how, false);
      }
      return;
    case 'd':
      if (a.kind() == K::string) {
        // The note is appended directly, so width and flags do not apply to it.
        out += "%!d(string=" + std::string(a.str()) + ")";
      } else {
        pad(out, integerText(a, 10, false, how), how, true);
      }
      return;
    case 'o':
      pad(out, integerText(a, 8, false, how), how, true);
      return;
    case 'b':
      pad(out, integerText(a, 2, false, how), how, true);
      return;
    case 'x':
    case 'X':
      if (a.kind() == K::string) {
        pad(out, hexOfBytes(a.str(), how.verb == 'X'), how, false);
      } else {
        pad(out, integerText(a, 16, how.verb == 'X', how), how, true);
      }
      return;
    case 'c': {
      std::string r;
      utf8::append(r, static_cast<char32_t>(a.integer()));
      pad(out, r, how, false);
      return;
    }
    case 't':
      pad(out, plainValue(a), how, false);
      return;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': {
      // Whole numbers are widened to double, so "%.1f" of 3 gives "3.0" and not an error note.
      double d = a.kind() == K::floating ? a.floating()
                 : a.kind() == K::unsignedInteger ? static_cast<double>(a.unsignedInteger())
                                                  : static_cast<double>(a.integer());
      pad(out, floatText(d, how.verb, how.precision, how), how, true);
      return;
    }
    default:
      out += "%!";
      out.push_back(how.verb);
      out += "(" + kindName(a) + "=" + plainValue(a) + ")";
  }
}

}  // namespace

// Takes arguments strictly from left to right through next, which widths and precisions given as
// "*" advance as well. For "%05.1f" and 2.5 the flag loop takes the 0, width becomes 5 and
// precision 1, floatText gives "2.5", and pad makes it "002.5".
std::string vformat(std::string_view f, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    Spec how;
    // Flags may come in any order. A leading 0 is consumed here as a flag, so number sees only the
    // digits after it.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') how.minus = true;
      else if (fl == '+') how.plus = true;
      else if (fl == ' ') how.space = true;
      else if (fl == '0') how.zero = !how.minus;
      else if (fl == '#') how.sharp = true;
      else break;
    }
    // Reads digits, or for "*" the next argument, into the given field. With neither present the
    // field keeps its value, which is how an absent width stays -1.
    auto number = [&](int& into) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (next < args.size()) into = static_cast<int>(args[next++].integer());
        return;
      }
      if (i >= f.size() || f[i] < '0' || f[i] > '9') return;
      into = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') into = into * 10 + (f[i++] - '0');
    };
    number(how.width);
    // A negative width from "*" means left alignment: -8 becomes the minus flag and width 8. The
    // test starts below -1 because -1 itself is the unset mark.
    if (how.width < -1) {
      how.minus = true;
      how.width = -how.width;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point with no digits after it means precision 0, so this is set before number gets its
      // chance to replace it.
      how.precision = 0;
      number(how.precision);
    }
    // The string ended inside a directive. The loop stops, and arguments still unused are listed
    // by the EXTRA note below.
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    how.verb = f[i++];
    // "%%" is settled before the argument check, so it uses no argument and works with an empty
    // list.
    if (how.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(how.verb);
      out += "(MISSING)";
      continue;
    }
    formatOne(out, how, args[next++]);
  }
  // Surplus arguments are shown rather than dropped: format("%d", 1, 2) gives "1%!(EXTRA int=2)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += kindName(args[k]) + "=" + plainValue(args[k]);
    }
    out += ")";
  }
  return out;
}

std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto d = utf8::decode(s, i);
    // The test is on valid, not on the rune, so a real U+FFFD in the text is kept apart from a
    // broken byte. A broken byte is written by its value, such as \xff, and only that byte is
    // skipped.
    if (!d.valid) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (utf8::isPrint(r)) {
          // Copies the source bytes of the character, so printable text outside ASCII stays
          // readable.
          out.append(s.substr(i, d.size));
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out.push_back(hex[r >> 4]);
          out.push_back(hex[r & 15]);
        } else if (r < 0x10000) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
    }
    i += d.size;
  }
  out += "\"";
  return out;
}

std::string formatFloatShortest(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : "+Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // As %v decides: exponent form below 1e-4 and from 1e6 on.
  auto e = sci.find('e');
  // The exponent is read back from the scientific text, so the choice of form follows the rounded
  // digits. 123456 has exponent 5 and is printed plainly; 1000000 has 6 and stays "1e+06".
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;
  res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace tessary::base
