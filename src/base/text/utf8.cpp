/*
 * Turns UTF-8 bytes into code points and back, and builds text measuring, cleaning, lower-casing
 * and cutting on top of that. The strict rules sit in decode, and the loops over text step by the
 * size it reports; an invalid byte has size 1, so they move on over broken input. The functions
 * keep no state between calls. headBytes and tailBytes do without decode and look only for
 * continuation bytes around the cut.
 */
#include "base/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace tessary::base::utf8 {

// The lead byte picks the length, then each continuation byte must be there and have the form
// 10xxxxxx. E2 82 AC gives (2 << 12) | (2 << 6) | 0x2C = U+20AC. C0, C1 and F5 to FF match no
// branch and end as invalid.
Decoded decode(std::string_view s, size_t pos) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(pos);
  if (c0 < 0x80) return {c0, 1, true};
  size_t left = s.size() - pos;
  // The test against left comes first, so a sequence cut off by the end of the text is invalid and
  // nothing is read past the end.
  auto cont = [&](size_t i) { return i < left && (b(pos + i) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(pos + 1) & 0x3F)), 2, true};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    unsigned char c1 = b(pos + 1);
    // E0 followed by less than A0 would be an overlong form of a shorter sequence; ED followed by
    // more than 9F would be a surrogate, as ED A0 80 would be U+D800.
    if ((c0 == 0xE0 && c1 < 0xA0) || (c0 == 0xED && c1 > 0x9F)) return {kRuneError, 1, false};
    char32_t r = ((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(pos + 2) & 0x3F);
    return {r, 3, true};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    unsigned char c1 = b(pos + 1);
    // F0 needs at least 90 next, or the value would fit in three bytes; F4 allows at most 8F, as
    // U+10FFFF is the last code point.
    if ((c0 == 0xF0 && c1 < 0x90) || (c0 == 0xF4 && c1 > 0x8F)) return {kRuneError, 1, false};
    char32_t r = ((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) |
                 (b(pos + 3) & 0x3F);
    return {r, 4, true};
  }
  return {kRuneError, 1, false};
}

void append(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so U+FFFD is written instead and the
  // output stays valid.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = decode(s, i);
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decode(s, i).size;
  return n;
}

std::string sanitize(std::string_view s) {
  if (valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    auto d = decode(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.size));
    } else {
      // Each bad byte gets its own mark: a lone E2 82 at the end becomes two U+FFFD, six bytes in
      // place of two.
      append(out, kRuneError);
    }
    i += d.size;
  }
  return out;
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Works by exclusion: controls, no-break space, soft hyphen, zero-width and direction marks,
// surrogates and private use are refused. A code point outside these ranges counts as printable,
// even an unassigned one.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xF0000) return false;
  return r <= 0x10FFFF;
}

// Maps one rune to one rune, for ASCII, Latin-1, basic Greek and basic Cyrillic, where the
// lower-case letter lies 32 higher. U+00D7 is the multiplication sign and U+03A2 is unassigned, so
// both are left out. Other letters come back unchanged.
char32_t toLower(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  if (r == 0x212A) return 'k';  // KELVIN SIGN
  if (r == 0x0130) return 'i';  // capital I with dot above
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 32;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  return r;
}

namespace {

constexpr uint64_t kByteOnes = 0x0101010101010101ULL;
constexpr uint64_t kByteHighs = 0x8080808080808080ULL;

// The length of the ASCII run that `s` begins with, eight bytes at a time.
size_t leadingASCII(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // Some byte of this word is not ASCII; the byte loop below finds which one.
    if (w & kByteHighs) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Lowers the ASCII letters of n ASCII bytes in place, eight at a time: a
// byte's top bit marks 'A' <= c <= 'Z' (no byte carries into the next, as
// every byte is below 0x80), and 0x80 >> 2 is the 0x20 that lowers it.
void lowerASCIIInPlace(char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // For 'M' (0x4D), adding 0x3F gives 0x8C and adding 0x25 gives 0x72, so only the first top bit
    // is set and 0x20 is added. For '[' (0x5B) both sums have the top bit, the XOR clears it and
    // the byte stays.
    uint64_t atLeastA = w + (0x80 - 'A') * kByteOnes;
    uint64_t pastZ = w + (0x80 - 'Z' - 1) * kByteOnes;
    w |= ((atLeastA ^ pastZ) & kByteHighs) >> 2;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) {
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] + 32);
  }
}

}  // namespace

std::string toLowerText(std::string_view s) {
  std::string out;
  // Enough for the whole result: no mapping in toLower needs more bytes than its input, and KELVIN
  // SIGN shrinks from three to one.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Most text is ASCII: a run of it is copied and lowered a word at a
    // time, no decoding.
    if (size_t run = leadingASCII(s.substr(i)); run > 0) {
      size_t at = out.size();
      out.append(s.substr(i, run));
      lowerASCIIInPlace(out.data() + at, run);
      i += run;
      continue;
    }
    auto d = decode(s, i);
    if (d.valid) {
      append(out, toLower(d.rune));
    } else {
      out.push_back(s[i]);
    }
    i += d.size;
  }
  return out;
}

namespace {
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::string headRunes(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t taken = 0; taken < n && pos < s.size(); ++taken) pos += decode(s, pos).size;
  return std::string(s.substr(0, pos));
}

std::string headBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // s[end] is the first byte left out. While it continues a character, the cut moves back to that
  // character's lead byte: "a€" cut at 2 bytes gives "a".
  size_t end = n;
  while (end > 0 && continuation(s[end])) --end;
  return std::string(s.substr(0, end));
}

std::string tailBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // Moves forward, so the result may be shorter than n: the last 2 bytes of "a€" are both
  // continuation bytes and the result is empty.
  size_t from = s.size() - n;
  while (from < s.size() && continuation(s[from])) ++from;
  return std::string(s.substr(from));
}

}  // namespace tessary::base::utf8
