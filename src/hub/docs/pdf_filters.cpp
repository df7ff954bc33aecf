/*
 * Takes the text encodings off a PDF stream so that the bytes under them can be inflated or used
 * as they are. undoTextFilters reads the names in the dictionary's /Filter, takes off a closing
 * FlateDecode and only notes it, then runs one decoder per remaining name, each fed the output of
 * the one before. A chain that holds some other filter is refused before a byte is decoded.
 */
#include "hub/docs/pdf_filters.h"

#include <cstdint>
#include <vector>

#include "hub/docs/pdf_object.h"

namespace tessary::docs {

namespace {

// PDF white space: NUL, tab, LF, FF, CR and space.
bool filterSpace(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool filterNameEnd(char c) {
  return filterSpace(c) || c == '/' || c == '[' || c == ']' || c == '(' || c == ')' || c == '<' ||
         c == '>' || c == '{' || c == '}' || c == '%';
}

// The names of a direct /Filter value (one name or an array of names);
// empty when it is anything else.
std::vector<std::string_view> filterNames(std::string_view dict) {
  std::vector<std::string_view> names;
  size_t k = keyAt(dict, "Filter");
  if (k == std::string_view::npos) return names;
  std::string_view v = dict.substr(k + 7);
  size_t i = 0;
  while (i < v.size() && filterSpace(v[i])) ++i;
  bool array = i < v.size() && v[i] == '[';
  if (array) ++i;
  while (i < v.size()) {
    while (i < v.size() && filterSpace(v[i])) ++i;
    if (i >= v.size() || v[i] != '/') break;
    size_t e = ++i;
    while (e < v.size() && !filterNameEnd(v[e])) ++e;
    names.push_back(v.substr(i, e - i));
    i = e;
    if (!array) return names;
  }
  // A missing "]" or an element that is not a name, such as a reference, discards the names
  // already read, so part of a chain is not taken for the whole.
  if (!array || i >= v.size() || v[i] != ']') names.clear();
  return names;
}

void appendWord(std::string& out, uint32_t w, size_t bytes) {
  for (size_t b = 0; b < bytes; ++b) out.push_back(static_cast<char>(w >> (24 - 8 * b)));
}

}  // namespace

std::string ascii85Decode(std::string_view text, size_t limit) {
  std::string out;
  size_t i = 0;
  while (i < text.size() && filterSpace(text[i])) ++i;
  if (text.substr(i, 2) == "<~") i += 2;
  uint64_t group = 0;
  size_t n = 0;
  bool damaged = false;
  for (; i < text.size() && out.size() < limit; ++i) {
    char c = text[i];
    if (filterSpace(c)) continue;
    if (c == '~') break;  // "~>", the end
    // Stands for four zero bytes, but only between groups; inside one it falls through to the
    // range test, where it counts as damage.
    if (c == 'z' && n == 0) {
      out.append(4, '\0');
      continue;
    }
    if (c < '!' || c > 'u') {
      damaged = true;
      break;
    }
    group = group * 85 + static_cast<uint64_t>(c - '!');
    if (++n < 5) continue;
    // Five digits reach 85^5 - 1 = 4437053124, more than 32 bits hold, hence the 64-bit sum and
    // this test.
    if (group > UINT32_MAX) {
      damaged = true;
      break;
    }
    appendWord(out, static_cast<uint32_t>(group), 4);
    group = 0;
    n = 0;
  }
  // A last group of two to four characters stands for one to three bytes:
  // it is read as if padded with 'u'.
  if (!damaged && n > 1) {
    // "5l" has the digits 20 and 75; padded, they make 1090685999, whose top byte is 65, so n - 1
    // = 1 byte comes out: "A".
    for (size_t k = n; k < 5; ++k) group = group * 85 + 84;
    if (group <= UINT32_MAX) appendWord(out, static_cast<uint32_t>(group), n - 1);
  }
  // The loop tests the size before it adds a group of four, so the output can run up to three
  // bytes over.
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::string asciiHexDecode(std::string_view text, size_t limit) {
  std::string out;
  int pending = -1;
  bool damaged = false;
  for (char c : text) {
    if (out.size() >= limit || c == '>') break;
    if (filterSpace(c)) continue;
    int v = hexNibble(c);
    if (v < 0) {
      damaged = true;
      break;
    }
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<char>(pending * 16 + v));
      pending = -1;
    }
  }
  // An odd last digit is followed by an implied 0.
  if (!damaged && pending >= 0 && out.size() < limit) {
    out.push_back(static_cast<char>(pending * 16));
  }
  return out;
}

std::optional<TextFilters> undoTextFilters(std::string_view dict, std::string_view raw,
                                           size_t limit) {
  std::vector<std::string_view> names = filterNames(dict);
  TextFilters out;
  if (!names.empty() && names.back() == "FlateDecode") {
    out.flate = true;
    names.pop_back();
  }
  if (names.empty()) return std::nullopt;
  for (std::string_view n : names) {
    if (n != "ASCII85Decode" && n != "ASCIIHexDecode") return std::nullopt;
  }
  std::string_view in = raw;
  for (std::string_view n : names) {
    // The decoder finishes its own string before the assignment replaces out.data, which `in` may
    // still view.
    out.data = n == "ASCII85Decode" ? ascii85Decode(in, limit) : asciiHexDecode(in, limit);
    in = out.data;
  }
  return out;
}

}  // namespace tessary::docs
