/*
 * Finds the objects of a PDF by searching its bytes for the words obj, endobj, stream and
 * endstream, then answers lookups by object number. The constructor runs scan and then
 * unpackObjectStreams; the order matters, because the second adds an object just where the first
 * left its number free. A filtered stream is decoded when first asked for, charged to a shared
 * budget and kept. Dictionaries, values and most tokens are views into the file, a kept stream or
 * the lexer's buffer, so those must outlive what is read from them. The lexer cuts content into
 * tokens and nests arrays without recursion.
 */
#include "hub/docs/pdf_object.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "hub/docs/pdf_filters.h"

namespace tessary::docs {

namespace {

constexpr size_t npos = std::string_view::npos;

// RE2's \s.
bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWord(char c) {
  return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
// What may stand right after a key's name for keyAt to accept it. This keeps a longer name from
// matching a shorter key: /Length1 is not /Length.
bool isKeyDelim(char c) {
  return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '/' || c == '<' || c == '[' ||
         c == '(';
}
bool isBalancedSep(char c) {
  return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '/' || c == '[' || c == ']' ||
         c == '<' || c == '>';
}
bool isTokenDelim(char c) {
  switch (c) {
    case ' ': case '\t': case '\r': case '\n': case '/': case '[': case ']': case '(': case ')':
    case '<': case '>': case '{': case '}': case '%':
      return true;
    default:
      return false;
  }
}
bool isValueWs(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

std::string_view trimLeft(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && isValueWs(s[b])) ++b;
  return s.substr(b);
}
std::string_view trimBoth(std::string_view s) {
  auto ws = [](char c) { return isValueWs(c) || c == '\f' || c == '\v'; };
  size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// A run of decimal digits as an integer, saturating.
int64_t digitsValue(std::string_view d) {
  int64_t v = 0;
  for (char c : d) {
    // Tested before the multiplication, with room for a last digit of 9, so the sum below cannot
    // overflow. A saturated stream length then fails scan's check against the bytes left in the
    // file.
    if (v > (std::numeric_limits<int64_t>::max() - 9) / 10) return std::numeric_limits<int64_t>::max();
    v = v * 10 + (c - '0');
  }
  return v;
}

// Whole-field integer with an optional sign, as the object-stream header
// holds them.
bool fieldInt(std::string_view f, int64_t& out) {
  if (f.empty()) return false;
  // from_chars reads a minus sign but not a plus, so the plus is stepped over here. The test of p
  // below makes the field count as a whole: "12x" is refused.
  auto [p, ec] = std::from_chars(f.data() + (f[0] == '+' ? 1 : 0), f.data() + f.size(), out);
  return ec == std::errc() && p == f.data() + f.size() && !(f[0] == '+' && f.size() == 1);
}

size_t skipWs(std::string_view s, size_t i) {
  while (i < s.size() && isWs(s[i])) ++i;
  return i;
}
size_t skipDigits(std::string_view s, size_t i) {
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

// "(\d+)\s+\d+\s+R" starting exactly at i: end of the match, or npos.
size_t refEnd(std::string_view s, size_t i) {
  // For "12 0 R" at 0 the digits end at 2, the second number is at 3 and the R at 5, so the result
  // is 6. Both gaps must hold at least one blank.
  size_t a = skipDigits(s, i);
  if (a == i) return npos;
  size_t b = skipWs(s, a);
  if (b == a) return npos;
  size_t c = skipDigits(s, b);
  if (c == b) return npos;
  size_t d = skipWs(s, c);
  if (d == c || d >= s.size() || s[d] != 'R') return npos;
  return d + 1;
}

// The positions come out in ascending order, which the binary search in firstAtOrAfter depends on.
std::vector<size_t> positionsOf(std::string_view file, std::string_view word) {
  std::vector<size_t> out;
  for (size_t p = file.find(word); p != npos; p = file.find(word, p + word.size())) {
    out.push_back(p);
  }
  return out;
}

size_t firstAtOrAfter(const std::vector<size_t>& sorted, size_t from) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), from);
  return it == sorted.end() ? npos : *it;
}

// The first match of "/Length\s+(\d+)(\s+\d+\s+R)?": where it is (npos for
// none) and its direct length (none for an indirect one).
struct LengthAt {
  size_t pos = npos;
  std::optional<int64_t> direct;
};
LengthAt firstLength(std::string_view dict) {
  for (size_t p = dict.find("/Length"); p != npos; p = dict.find("/Length", p + 1)) {
    size_t a = p + 7;
    size_t b = skipWs(dict, a);
    // A blank must follow the name, so /Length1 is passed over and the search goes on to a later
    // /Length.
    if (b == a) continue;
    size_t c = skipDigits(dict, b);
    if (c == b) continue;
    // The optional reference tail: greedy, so a reference makes it indirect.
    size_t d = skipWs(dict, c);
    if (d > c) {
      size_t e = skipDigits(dict, d);
      if (e > d) {
        size_t f = skipWs(dict, e);
        // "/Length 12 0 R" ends here: 12 is an object's number, not a size, so no direct length is
        // given. "/Length 512 /Filter" finds no second number and gives 512.
        if (f > e && f < dict.size() && dict[f] == 'R') return {p, std::nullopt};
      }
    }
    return {p, digitsValue(dict.substr(b, c - b))};
  }
  return {};
}

// A zlib stream inflated to at most `limit` bytes; none when its header
// does not read. A damaged stream keeps what came before the damage.
std::optional<std::string> inflateZlib(std::string_view raw, size_t limit) {
  if (raw.size() < 2) return std::nullopt;
  unsigned cmf = static_cast<unsigned char>(raw[0]), flg = static_cast<unsigned char>(raw[1]);
  // The two-byte zlib header: method 8, a window size in range, both bytes as one number divisible
  // by 31, and no preset dictionary. 78 9C passes: 0x789C is 30876, which is 31 * 996.
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20)) {
    return std::nullopt;
  }
  z_stream zs{};
  // Negative window bits mean raw deflate, as the header was checked above and is skipped below.
  // The checksum at the end is therefore not compared, and text with a wrong one is still
  // returned.
  if (inflateInit2(&zs, -15) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data() + 2));
  zs.avail_in = static_cast<uInt>(std::min<size_t>(raw.size() - 2, std::numeric_limits<uInt>::max()));
  // Through a chunk on the stack: many streams are small, and the output
  // grows only by what was inflated.
  std::string out;
  out.reserve(std::min(limit, raw.size() * 4 + 64));
  char chunk[1 << 15];
  while (out.size() < limit) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    // The room offered is capped by what is left of the limit, so the output never grows past it.
    zs.avail_out = static_cast<uInt>(std::min(sizeof chunk, limit - out.size()));
    int r = inflate(&zs, Z_NO_FLUSH);
    // Appended before the result code is looked at, so the bytes made by the call that meets the
    // damage are kept too.
    out.append(chunk, static_cast<size_t>(reinterpret_cast<char*>(zs.next_out) - chunk));
    if (r != Z_OK) break;  // the end, damage, or no progress possible
  }
  inflateEnd(&zs);
  return out;
}

bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hexVal(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A decimal floating-point number and nothing else.
bool parseNumber(std::string_view t, double& out) {
  // The form is checked by hand first, because from_chars would also take words such as "inf" and
  // stop quietly at trailing characters. ".5", "5." and "+3" pass; ".", "1e" and "1.2.3" do not.
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t intStart = i;
  while (i < t.size() && isDigit(t[i])) ++i;
  size_t intDigits = i - intStart;
  size_t fracDigits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    size_t f = i;
    while (i < t.size() && isDigit(t[i])) ++i;
    fracDigits = i - f;
  }
  if (intDigits + fracDigits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t e = i;
    while (i < t.size() && isDigit(t[i])) ++i;
    if (i == e) return false;
  }
  if (i != t.size()) return false;
  const char* b = t.data() + (t[0] == '+' ? 1 : 0);
  auto [p, ec] = std::from_chars(b, t.data() + t.size(), out);
  if (ec == std::errc::result_out_of_range) {
    // Too small reads as 0; too large is no number.
    double probe = std::strtod(std::string(t).c_str(), nullptr);
    // strtod gives a huge value on overflow and one at or near 0 on underflow, so comparing with 1
    // tells them apart: 1e999 is refused and 1e-999 becomes 0.
    if (std::abs(probe) > 1) return false;
    out = 0;
    return true;
  }
  return ec == std::errc();
}

}  // namespace

int64_t refAt(std::string_view text, size_t pos) {
  size_t e = refEnd(text, pos);
  // -1 cannot be mistaken for an object number, since the digits of a reference carry no sign.
  if (e == npos) return -1;
  return digitsValue(text.substr(pos, skipDigits(text, pos) - pos));
}

bool encrypted(std::string_view file) {
  for (size_t p = file.find("/Encrypt"); p != npos; p = file.find("/Encrypt", p + 1)) {
    size_t a = p + 8;
    size_t b = skipWs(file, a);
    // The name alone is not enough: a blank and then a dictionary or a reference must follow.
    // /EncryptMetadata is passed over here because a letter comes next.
    if (b == a) continue;
    if (file.substr(b, 2) == "<<") return true;
    if (refEnd(file, b) != npos) return true;
  }
  return false;
}

// Returns the position of the key's slash, so the value begins at that position + 1 + key.size().
// Nesting is not tracked: the first match counts, even inside an inner dictionary.
size_t keyAt(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while ((pos = text.find('/', pos)) != npos) {
    if (text.substr(pos + 1, key.size()) == key) {
      size_t e = pos + 1 + key.size();
      if (e == text.size() || isKeyDelim(text[e])) return pos;
      pos = e;
    } else {
      ++pos;
    }
  }
  return npos;
}

std::string_view balanced(std::string_view text) {
  if (text.starts_with("<<") || text.starts_with("[")) {
    // One counter serves both << and [. The text begins with an opener, so depth is at least 1
    // from then on, and the closer met at depth 1 ends the value: "[1 [2] 3] /X" gives "[1 [2]
    // 3]".
    int64_t depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      bool two = i + 1 < text.size() && text[i + 1] == c;
      if ((c == '<' && two) || c == '[') {
        ++depth;
        if (c == '<') ++i;
      } else if ((c == '>' && two) || c == ']') {
        size_t end = c == '>' ? i + 2 : i + 1;
        if (depth == 1) return text.substr(0, end);
        --depth;
        if (c == '>') ++i;
      }
    }
    // The value was never closed; all of the text is given rather than nothing.
    return text;
  }
  // A plain value is the first run between separators, and the separators in front are dropped, a
  // name's slash included: "/DeviceRGB /X" gives "DeviceRGB" and "612 792" gives "612".
  size_t b = 0;
  while (b < text.size() && isBalancedSep(text[b])) ++b;
  size_t e = b;
  while (e < text.size() && !isBalancedSep(text[e])) ++e;
  return text.substr(b, e - b);
}

bool RefCursor::next(int64_t& n) {
  while (pos_ < text_.size()) {
    if (!isDigit(text_[pos_])) {
      ++pos_;
      continue;
    }
    size_t e = refEnd(text_, pos_);
    if (e == npos) {
      // Just this run of digits is passed over, not the numbers after it. In "612 5 0 R" the try
      // at 612 fails, as 0 stands where the R should, and the next try finds 5 0 R.
      pos_ = skipDigits(text_, pos_);
      continue;
    }
    n = digitsValue(text_.substr(pos_, skipDigits(text_, pos_) - pos_));
    pos_ = e;
    return true;
  }
  return false;
}

std::vector<int64_t> refs(std::string_view text) {
  std::vector<int64_t> out;
  RefCursor c(text);
  for (int64_t n; c.next(n);) out.push_back(n);
  return out;
}

int64_t dictInt(std::string_view dict, std::string_view key) {
  size_t pos = 0;
  while ((pos = dict.find('/', pos)) != npos) {
    if (dict.substr(pos + 1, key.size()) == key) {
      size_t a = pos + 1 + key.size();
      size_t b = skipWs(dict, a);
      size_t c = skipDigits(dict, b);
      // Blanks and then digits must follow the name, so asking for N does not match /Names.
      // Without that the search goes on, and 0 in the end means missing as well as zero, which
      // callers have to allow for.
      if (b > a && c > b) return digitsValue(dict.substr(b, c - b));
    }
    ++pos;
  }
  return 0;
}

size_t typeAt(std::string_view dict, std::string_view name) {
  for (size_t p = dict.find("/Type"); p != npos; p = dict.find("/Type", p + 1)) {
    // The blank is optional, so "/Type/Page" and "/Type /Page" both match. The word test below
    // keeps /Pages from counting as /Page.
    size_t a = skipWs(dict, p + 5);
    if (a < dict.size() && dict[a] == '/' && dict.substr(a + 1, name.size()) == name) {
      size_t e = a + 1 + name.size();
      if (e == dict.size() || !isWord(dict[e])) return p;
    }
  }
  return npos;
}

bool hasType(std::string_view dict, std::string_view name) { return typeAt(dict, name) != npos; }

// Undoes PNG row prediction with one byte per sample. Each row is a type byte and then `columns`
// bytes, and the type byte is dropped. With 3 columns, the rows 0 1 2 3 and 2 1 1 1 give 1 2 3 and
// 2 3 4, since type 2 adds the byte above.
std::string unpredict(std::string_view data, int64_t columns) {
  if (columns < 1) columns = 1;
  if (static_cast<uint64_t>(columns) >= data.size()) {
    return std::string(data.size() == 0 ? std::string_view() : data);
  }
  size_t cols = static_cast<size_t>(columns);
  size_t row = cols + 1;
  // Data that does not divide into whole rows is returned untouched, as is data too short for one
  // row above. With 4 columns a row is 5 bytes, so 10 bytes make two rows and 11 are left alone.
  if (data.size() % row != 0) return std::string(data);
  std::string out;
  out.resize(data.size() / row * cols);
  // The row above the first one counts as all zeros.
  std::vector<unsigned char> prev(cols, 0);
  size_t o = 0;
  for (size_t r = 0; r < data.size(); r += row) {
    unsigned type = static_cast<unsigned char>(data[r]);
    unsigned char* cur = reinterpret_cast<unsigned char*>(out.data() + o);
    for (size_t i = 0; i < cols; ++i) {
      unsigned b = static_cast<unsigned char>(data[r + 1 + i]);
      unsigned left = i > 0 ? cur[i - 1] : 0;
      unsigned up = prev[i];
      unsigned upleft = i > 0 ? prev[i - 1] : 0;
      switch (type) {
        case 1: b += left; break;
        case 2: b += up; break;
        case 3: b += (left + up) / 2; break;
        case 4: {
          // Signed, since the estimate can fall below zero. The neighbour nearest to it is added,
          // and ties go to left, then up: left 10, up 20 and upleft 15 estimate 15, so upleft is
          // taken.
          int p = static_cast<int>(left + up) - static_cast<int>(upleft);
          int pa = std::abs(p - static_cast<int>(left));
          int pb = std::abs(p - static_cast<int>(up));
          int pc = std::abs(p - static_cast<int>(upleft));
          b += (pa <= pb && pa <= pc) ? left : (pb <= pc ? up : upleft);
          break;
        }
        default: break;
      }
      // The sum is kept modulo 256, as the prediction needs: 250 + 10 is stored as 4.
      cur[i] = static_cast<unsigned char>(b);
    }
    std::copy(cur, cur + cols, prev.begin());
    o += cols;
  }
  return out;
}

std::optional<std::string> decodeStream(std::string_view dict, std::string_view raw, size_t limit) {
  if (dict.find("/Filter") == npos) return std::string(raw);
  // ASCII85 or ASCIIHex, alone or in front of Flate, is undone first.
  std::optional<TextFilters> text = undoTextFilters(dict, raw, limit);
  if (text && !text->flate) return std::move(text->data);
  // raw now views the string inside `text`, which has to live until the inflate below is done.
  if (text) raw = text->data;
  if (dict.find("FlateDecode") == npos) return std::nullopt;
  static constexpr std::string_view kOthers[] = {"DCT", "JBIG2", "JPX", "CCITTFax", "LZW",
                                                 "ASCII85", "ASCIIHex", "RunLength"};
  for (size_t p = dict.find('/'); p != npos; p = dict.find('/', p + 1)) {
    for (std::string_view o : kOthers) {
      // Encodings already undone no longer stand in the way. Another filter named in the
      // dictionary makes the whole stream undecodable, instead of inflating bytes that are still
      // in another form.
      if (text && o.starts_with("ASCII")) continue;
      if (dict.substr(p + 1, o.size()) == o && dict.substr(p + 1 + o.size(), 6) == "Decode") {
        return std::nullopt;
      }
    }
  }
  auto out = inflateZlib(raw, limit);
  if (!out) return out;
  // PNG predictors are numbered from 10 up. The type byte of each row picks the actual one, so the
  // exact number is not needed; lower values return the inflated bytes as they are.
  if (dictInt(dict, "Predictor") < 10) return out;
  int64_t cols = dictInt(dict, "Columns");
  return unpredict(*out, cols <= 0 ? 1 : cols);
}

PdfDoc::PdfDoc(std::string_view file, size_t decodeBudget) : file_(file), budget_(decodeBudget) {
  scan();
  unpackObjectStreams();
}

void PdfDoc::scan() {
  // One index of the words the scan looks for, instead of a search from
  // every header.
  const std::vector<size_t> endobjs = positionsOf(file_, "endobj");
  const std::vector<size_t> streams = positionsOf(file_, "stream");
  std::vector<size_t> endstreams;
  for (size_t p : streams) {
    // "endstream" contains "stream", so the ends are picked out of the same list. They are stored
    // by the position of their "e", which is where the data before them stops.
    if (p >= 3 && file_.substr(p - 3, 3) == "end") endstreams.push_back(p - 3);
  }
  const size_t n = file_.size();
  // Where the latest header ended. Reading backwards stops here, so digits belonging to one header
  // are not used again for the next.
  size_t minStart = 0;
  // The last length looked for: the "stream" it was looked for in front of,
  // where it was found (npos: nowhere from there on) and its value.
  size_t lengthEnd = npos, lengthFound = npos;
  std::optional<int64_t> length;
  for (size_t p = file_.find("obj"); p != npos; p = file_.find("obj", p + 1)) {
    if (p + 3 < n && isWord(file_[p + 3])) continue;
    // "(\d+)\s+(\d+)\s+obj\b", read backwards from "obj".
    size_t s1 = p;
    while (s1 > minStart && isWs(file_[s1 - 1])) --s1;
    // The "obj" inside "endobj" drops out here, as it has no blank in front.
    if (s1 == p) continue;
    size_t d1 = s1;
    while (d1 > minStart && isDigit(file_[d1 - 1])) --d1;
    if (d1 == s1) continue;
    size_t s2 = d1;
    while (s2 > minStart && isWs(file_[s2 - 1])) --s2;
    if (s2 == d1) continue;
    size_t d2 = s2;
    while (d2 > minStart && isDigit(file_[d2 - 1])) --d2;
    if (d2 == s2) continue;
    const size_t start = p + 3;  // the rest of the file
    minStart = start;
    // 18 digits always fit in 64 bits, so two different long numbers cannot saturate to the same
    // object.
    if (s2 - d2 > 18) continue;
    const int64_t num = digitsValue(file_.substr(d2, s2 - d2));

    size_t f = firstAtOrAfter(endobjs, start);
    size_t g = firstAtOrAfter(streams, start);
    // The object has a stream when "stream" comes before the next "endobj" and is not the tail of
    // an "endstream".
    bool hasStream =
        g != npos && (f == npos || g < f) && !(g - start >= 3 && file_.substr(g - 3, 3) == "end");
    PdfObj obj;
    if (!hasStream) {
      obj.dict = f != npos ? file_.substr(start, f - start)
                           : file_.substr(start, std::min(n - start, kMaxDictBytes));
      // Assigned, not inserted: a later object with the same number replaces the earlier one, as
      // updates appended to a PDF expect.
      objs_[num] = obj;
      continue;
    }
    obj.dict = file_.substr(start, g - start);
    size_t data = g + 6;
    if (data < n && file_[data] == '\r') ++data;
    if (data < n && file_[data] == '\n') ++data;
    size_t end = npos;
    // Headers before the last one's "stream" give dictionaries that share
    // its end: each looks on from where the one before found its length,
    // so the file is read once, not once per header.
    if (g != lengthEnd || (lengthFound != npos && lengthFound < start)) {
      LengthAt at = firstLength(obj.dict);
      lengthEnd = g;
      lengthFound = at.pos == npos ? npos : start + at.pos;
      length = at.direct;
    }
    std::optional<int64_t> len = lengthFound == npos ? std::nullopt : length;
    // The stated length is believed when it stays inside the file and "endstream" follows it,
    // after line ends or spaces. Otherwise the data runs to the first "endstream".
    if (len && static_cast<uint64_t>(*len) <= n - data) {
      size_t after = data + static_cast<size_t>(*len);
      size_t k = after;
      while (k < n && (file_[k] == '\r' || file_[k] == '\n' || file_[k] == ' ')) ++k;
      if (file_.substr(k, 9) == "endstream") end = after;
    }
    if (end == npos) end = firstAtOrAfter(endstreams, data);
    if (end == npos) continue;  // no end to the data: not an object at all
    obj.hasData = true;
    obj.dataStart = data;
    obj.dataLen = end - data;
    objs_[num] = obj;
  }
}

void PdfDoc::unpackObjectStreams() {
  // Numbers are collected before the unpacking, because the loop below adds entries to objs_.
  std::vector<int64_t> holders;
  for (int64_t num : numbersWhere([](std::string_view d) { return d.find("/ObjStm"); })) {
    if (objs_[num].hasData) holders.push_back(num);
  }
  // Two object streams with one object: the copy in the higher-numbered
  // stream (the later update, as writers number them) is kept.
  std::sort(holders.begin(), holders.end(), std::greater<>());
  for (int64_t h : holders) {
    std::string_view dict = objs_[h].dict;
    int64_t count = dictInt(dict, "N");
    int64_t first = dictInt(dict, "First");
    auto data = stream(h);
    if (!data || first <= 0 || static_cast<uint64_t>(first) > data->size()) continue;
    std::string_view s = *data;
    // The header lists pairs of object number and offset, counted from First. With First 10 and
    // "11 0 12 9 ", object 11 takes bytes 10 to 18 and object 12 runs from 19 to the end.
    std::string_view header = s.substr(0, static_cast<size_t>(first));
    std::vector<std::string_view> fields;
    auto fws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    for (size_t i = 0; i < header.size();) {
      while (i < header.size() && fws(header[i])) ++i;
      size_t b = i;
      while (i < header.size() && !fws(header[i])) ++i;
      if (i > b) fields.push_back(header.substr(b, i - b));
    }
    for (int64_t k = 0; k < count && static_cast<size_t>(2 * k + 1) < fields.size(); ++k) {
      int64_t num = 0, off = 0;
      // A pair that does not read is skipped by itself; the pairs after it still count.
      if (!fieldInt(fields[2 * k], num) || !fieldInt(fields[2 * k + 1], off)) continue;
      if (off < 0 || static_cast<uint64_t>(off) > s.size() - first) continue;
      size_t b = static_cast<size_t>(first + off);
      size_t e = s.size();
      int64_t next = 0;
      if (static_cast<size_t>(2 * k + 3) < fields.size() && fieldInt(fields[2 * k + 3], next) &&
          next >= 0 && static_cast<uint64_t>(next) <= s.size() - first && off < next) {
        e = static_cast<size_t>(first + next);
      }
      // An object found directly in the file, or in a stream handled earlier, is kept.
      if (objs_.contains(num)) continue;
      PdfObj obj;
      // A view into the stream's text, which for a filtered stream lives in decodedStreams_. That
      // entry must therefore not be dropped or changed while the object is in use.
      obj.dict = s.substr(b, e - b);
      objs_.emplace(num, obj);
    }
  }
}

const PdfObj* PdfDoc::find(int64_t n) const {
  auto it = objs_.find(n);
  return it == objs_.end() ? nullptr : &it->second;
}

std::vector<int64_t> PdfDoc::numbers() const {
  std::vector<int64_t> out;
  out.reserve(objs_.size());
  for (const auto& [num, obj] : objs_) out.push_back(num);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<int64_t> PdfDoc::numbersWhere(const std::function<size_t(std::string_view)>& firstIn) const {
  std::vector<int64_t> out;
  for (const auto& [num, at] : matchesWhere(firstIn)) out.push_back(num);
  return out;
}

// Gives each matching object's number and the offset within its own text. firstIn must return the
// first match or npos, and must not depend on where the text starts. For texts from 100 and 200
// that both end at 900, a match at 500 is searched for once and reported as 400 and 300.
std::vector<std::pair<int64_t, size_t>> PdfDoc::matchesWhere(
    const std::function<size_t(std::string_view)>& firstIn) const {
  struct Entry {
    const char* end;
    const char* start;
    int64_t num;
  };
  std::vector<Entry> all;
  all.reserve(objs_.size());
  for (const auto& [num, obj] : objs_)
    all.push_back({obj.dict.data() + obj.dict.size(), obj.dict.data(), num});
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) {
    // The texts lie in different buffers, the file and the decoded streams. std::less orders such
    // pointers reliably, which a plain < does not promise.
    std::less<const char*> less;
    if (a.end != b.end) return less(a.end, b.end);
    return less(a.start, b.start);
  });
  // Within one end, from the earliest start on: a later text holds the
  // match found before when it starts at or ahead of it, and none when
  // none was found; only past a match is a text searched again.
  std::vector<std::pair<int64_t, size_t>> out;
  const char* groupEnd = nullptr;
  const char* found = nullptr;
  bool searched = false;
  for (const Entry& e : all) {
    if (!searched || e.end != groupEnd || (found && std::less<const char*>()(found, e.start))) {
      size_t at = firstIn(std::string_view(e.start, static_cast<size_t>(e.end - e.start)));
      found = at == npos ? nullptr : e.start + at;
      groupEnd = e.end;
      searched = true;
    }
    if (found) out.emplace_back(e.num, static_cast<size_t>(found - e.start));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string_view> PdfDoc::stream(int64_t n) {
  const PdfObj* obj = find(n);
  if (!obj || !obj->hasData) return std::nullopt;
  std::string_view raw = file_.substr(obj->dataStart, obj->dataLen);
  // Unfiltered data is handed out as a view of the file and costs no budget.
  if (obj->dict.find("/Filter") == npos) return raw;
  if (auto it = decodedStreams_.find(n); it != decodedStreams_.end()) {
    // An empty slot records a failed decode, so the work is not repeated on the next call.
    if (!it->second) return std::nullopt;
    return std::string_view(*it->second);
  }
  size_t limit = std::min(kMaxStreamBytes, budget_.left());
  bool budgetBound = limit < kMaxStreamBytes;
  // One byte past what is left tells a stream that fits from one that does not.
  auto out = decodeStream(obj->dict, raw, budgetBound ? limit + 1 : limit);
  // With 100 bytes left up to 101 are decoded, so a longer stream shows itself and is dropped
  // whole. When the per-stream maximum is the tighter bound, the text is cut there and kept.
  if (out && !budget_.take(out->size())) out.reset();
  auto& slot = decodedStreams_[n];
  slot = std::move(out);
  if (!slot) return std::nullopt;
  return std::string_view(*slot);
}

std::string_view PdfDoc::value(std::string_view dict, std::string_view key) const {
  return valueAt(dict, keyAt(dict, key), key);
}

std::string_view PdfDoc::valueAt(std::string_view dict, size_t k, std::string_view key) const {
  if (k == npos) return {};
  std::string_view rest = trimLeft(dict.substr(k + 1 + key.size()));
  if (refEnd(rest, 0) != npos) {
    const PdfObj* obj = find(refAt(rest, 0));
    // A reference is followed one step, to the target's whole trimmed text. A missing target gives
    // an empty view, the same as a missing key.
    return obj ? trimBoth(obj->dict) : std::string_view();
  }
  return balanced(rest);
}

std::string_view PdfDoc::rawValue(std::string_view dict, std::string_view key) {
  return rawValueAt(dict, keyAt(dict, key), key);
}

std::string_view PdfDoc::rawValueAt(std::string_view dict, size_t k, std::string_view key) {
  if (k == npos) return {};
  std::string_view rest = trimLeft(dict.substr(k + 1 + key.size()));
  if (size_t e = refEnd(rest, 0); e != npos) {
    int64_t n = refAt(rest, 0);
    if (const PdfObj* obj = find(n)) {
      std::string_view t = trimBoth(obj->dict);
      // A reference stays as its own text, such as "5 0 R", so the caller still knows the number.
      // The exception is a target that is an array and has no readable stream: its text is
      // returned. The bracket test comes first, so other targets are not decoded here.
      if (t.starts_with("[") && !stream(n)) return t;
    }
    return rest.substr(0, e);
  }
  return balanced(rest);
}

bool PdfLexer::next(PdfToken& out) {
  PdfToken t;
  if (!scalar(t)) return false;
  if (!(t.kind == PdfToken::Kind::op && t.text == "[")) {
    out = std::move(t);
    return true;
  }
  // An array, read without recursion; past the depth cap an opening
  // bracket adds no level.
  std::vector<std::vector<PdfToken>> stack(1);
  size_t items = 0;
  auto close = [&stack] {
    PdfToken a;
    a.kind = PdfToken::Kind::array;
    a.items = std::move(stack.back());
    stack.pop_back();
    stack.back().push_back(std::move(a));
  };
  while (true) {
    PdfToken e;
    if (!scalar(e)) break;
    if (e.kind == PdfToken::Kind::op && e.text == "[") {
      if (stack.size() < static_cast<size_t>(kMaxArrayDepth) && items < kMaxArrayItems) {
        ++items;
        stack.emplace_back();
      }
      continue;
    }
    if (e.kind == PdfToken::Kind::op && e.text == "]") {
      if (stack.size() == 1) break;
      close();
      continue;
    }
    // Once the count, shared by all levels, is reached, items are still read but dropped, so the
    // position moves on past the array.
    if (items < kMaxArrayItems) {
      ++items;
      stack.back().push_back(std::move(e));
    }
  }
  while (stack.size() > 1) close();
  // Levels still open when the input ended were closed just above, so a cut-off array keeps the
  // items read so far.
  out = PdfToken();
  out.kind = PdfToken::Kind::array;
  out.items = std::move(stack[0]);
  return true;
}

// One token, where "[" comes back as the operator "[" for next to nest.
bool PdfLexer::scalar(PdfToken& out) {
  const size_t n = buf_.size();
  while (pos_ < n) {
    char c = buf_[pos_];
    if (c == '%') {
      while (pos_ < n && buf_[pos_] != '\r' && buf_[pos_] != '\n') ++pos_;
      continue;
    }
    if (static_cast<unsigned char>(c) <= 0x20) {
      ++pos_;
      continue;
    }
    out = PdfToken();
    ++tokens_;
    if (c == '(') {
      ++pos_;
      out.kind = PdfToken::Kind::string;
      out.bytes = literal();
      return true;
    }
    // Tested before the single "<", or a dictionary's opening would be read as a hex string.
    if ((c == '<' || c == '>') && pos_ + 1 < n && buf_[pos_ + 1] == c) {
      out.text = buf_.substr(pos_, 2);
      pos_ += 2;
      return true;
    }
    if (c == '<') {
      size_t gt = buf_.find('>', pos_);
      if (gt == npos) {
        pos_ = n;
        return false;
      }
      out.kind = PdfToken::Kind::string;
      int pending = -1;
      for (size_t i = pos_ + 1; i < gt; ++i) {
        if (!isHex(buf_[i])) continue;
        if (pending < 0) {
          pending = hexVal(buf_[i]);
        } else {
          out.bytes.push_back(static_cast<char>(pending * 16 + hexVal(buf_[i])));
          pending = -1;
        }
      }
      // An odd last digit counts as if a 0 followed it: <48656> gives the bytes 48, 65 and 60.
      if (pending >= 0) out.bytes.push_back(static_cast<char>(pending * 16));
      pos_ = gt + 1;
      return true;
    }
    if (c == '[' || c == ']') {
      out.text = buf_.substr(pos_, 1);
      ++pos_;
      return true;
    }
    if (c == '/') {
      size_t e = pos_ + 1;
      while (e < n && !isTokenDelim(buf_[e])) ++e;
      out.kind = PdfToken::Kind::name;
      out.text = buf_.substr(pos_ + 1, e - pos_ - 1);
      pos_ = e;
      return true;
    }
    size_t e = pos_;
    while (e < n && !isTokenDelim(buf_[e])) ++e;
    if (e == pos_) e = pos_ + 1;  // a stray delimiter is a token of its own
    std::string_view tok = buf_.substr(pos_, e - pos_);
    pos_ = e;
    if (parseNumber(tok, out.num)) {
      out.kind = PdfToken::Kind::number;
      return true;
    }
    // An inline image's bytes are not tokens, so everything up to the next "EI" is skipped, or the
    // rest of the buffer when there is none.
    if (tok == "BI") {
      size_t ei = buf_.find("EI", pos_);
      pos_ = ei == npos ? n : ei + 2;
      continue;
    }
    out.text = tok;
    return true;
  }
  return false;
}

std::string PdfLexer::literal() {
  std::string out;
  const size_t n = buf_.size();
  // The caller has already stepped over the opening bracket, so depth starts at 1. Inner balanced
  // brackets are part of the text, and a string that never closes returns what was read.
  int64_t depth = 1;
  while (pos_ < n) {
    char c = buf_[pos_++];
    if (c == '(') {
      ++depth;
      out.push_back(c);
    } else if (c == ')') {
      if (depth == 1) return out;
      --depth;
      out.push_back(c);
    } else if (c == '\\') {
      if (pos_ >= n) return out;
      char e = buf_[pos_++];
      switch (e) {
        case '\n': break;
        case '\r':
          if (pos_ < n && buf_[pos_] == '\n') ++pos_;
          break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        default:
          if (e >= '0' && e <= '7') {
            unsigned v = static_cast<unsigned>(e - '0');
            // At most two more octal digits, three in all: \101 gives "A", and \0053 gives byte 5
            // followed by "3".
            for (int k = 0; k < 2 && pos_ < n && buf_[pos_] >= '0' && buf_[pos_] <= '7'; ++k) {
              v = v * 8 + static_cast<unsigned>(buf_[pos_++] - '0');
            }
            out.push_back(static_cast<char>(v & 0xFF));
          } else {
            // The backslash is dropped and the character kept. An escaped bracket lands here, so
            // it does not change depth.
            out.push_back(e);
          }
      }
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace tessary::docs
