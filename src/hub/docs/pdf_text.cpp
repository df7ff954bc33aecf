/*
 * Turns a PDF's bytes into plain text, page by page. pdfText checks the header and for encryption,
 * then readPages builds the PdfDoc, lets pages walk the page tree, and hands the pages in turn to
 * one Interpreter, which runs their content operators and appends to out_. Character codes become
 * text through CMaps parsed from the fonts' ToUnicode streams and cached for the whole document.
 * Streams, maps and page text draw on the one budget in PdfDoc, while the interpreter totals
 * content bytes and tokens across pages; when any of these runs out, no further page is read.
 */
#include "hub/docs/pdf_text.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <memory>
#include <unordered_set>

#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"

namespace tessary::docs {

namespace {

constexpr size_t kNotFound = std::string_view::npos;
constexpr size_t kMaxPages = 300;
// Checked after a page is appended, so the collected text may pass this by one page before cutText
// trims it.
constexpr size_t kCollectStop = 210000;
constexpr int kMaxTreeDepth = 50;
constexpr size_t kMaxTreePages = 5000;
constexpr int kMaxFormDepth = 3;
constexpr size_t kMaxOperands = 64;
// Array elements the pending operands may hold together.
constexpr size_t kMaxPendingItems = 262144;
// For one page's joined content streams, not for the document.
constexpr size_t kMaxContentBytes = kMaxStreamBytes;

bool isPdfSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked the character with isHexDigit; anything else gives a meaningless
// number.
int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Hex digits as a number; 0 when empty or too long to read.
uint64_t hexNumber(std::string_view d) {
  if (d.empty() || d.size() > 16) return 0;
  uint64_t v = 0;
  for (char c : d) v = v * 16 + static_cast<uint64_t>(hexDigitValue(c));
  return v;
}

std::string upperHex(std::string_view d) {
  std::string out(d);
  for (char& c : out) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Digits come out lowest first and are reversed at the end. The do loop gives zero one digit
// before padding, so 0 with 4 digits is "0000" and 0x1A is "001A". A value longer than `digits` is
// not shortened.
std::string hexPadded(uint64_t v, size_t digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  do {
    out.push_back(kDigits[v & 15]);
    v >>= 4;
  } while (v);
  while (out.size() < digits) out.push_back('0');
  return std::string(out.rbegin(), out.rend());
}

// The digit count sits in the top byte, so codes of equal value but different length stay apart:
// <41> and <0041> are two keys. This holds only up to 14 digits, which fill the lower 56 bits;
// longer codes go to longCodes.
uint64_t smallKey(uint64_t value, size_t digits) { return value | (uint64_t(digits) << 56); }

// Joins UTF-16 surrogate pairs: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A half
// without its partner becomes the replacement character, so one bad unit does not lose the rest.
std::vector<char32_t> codePoints(std::string_view digits) {
  std::vector<uint16_t> units = hexU16(digits);
  std::vector<char32_t> out;
  for (size_t i = 0; i < units.size(); ++i) {
    uint16_t u = units[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      out.push_back(0x10000 + ((char32_t(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      out.push_back(base::utf8::kRuneError);
    } else {
      out.push_back(u);
    }
  }
  return out;
}

// Counting up through a range can land on a surrogate or past the last code point, neither of
// which has a UTF-8 form, so both are replaced here.
void appendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) r = base::utf8::kRuneError;
  base::utf8::append(out, r);
}

// Either a hex string, with its digits as a view into the map's text, or a square bracket; `hex`
// tells which of the other two fields counts.
struct CMapToken {
  bool hex;
  char bracket;
  std::string_view digits;
};

std::vector<CMapToken> cmapTokens(std::string_view s) {
  std::vector<CMapToken> out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '[' || c == ']') {
      out.push_back({false, c, {}});
    } else if (c == '<') {
      size_t j = i + 1;
      while (j < s.size() && isHexDigit(s[j])) ++j;
      // Without a closing bracket right after the digits nothing is emitted and the scan goes on
      // from the next character, which is how "<<" of a dictionary is passed over. "<>" does give
      // a token, with no digits.
      if (j < s.size() && s[j] == '>') {
        out.push_back({true, 0, s.substr(i + 1, j - i - 1)});
        i = j;
      }
    }
  }
  return out;
}

// "<([0-9A-Fa-f]+)>\s*<[0-9A-Fa-f]+>": the first group's digit count.
size_t codespaceDigits(std::string_view s) {
  for (size_t i = s.find('<'); i != kNotFound; i = s.find('<', i + 1)) {
    size_t j = i + 1;
    while (j < s.size() && isHexDigit(s[j])) ++j;
    if (j == i + 1 || j >= s.size() || s[j] != '>') continue;
    size_t k = j + 1;
    while (k < s.size() && isPdfSpace(s[k])) ++k;
    if (k >= s.size() || s[k] != '<') continue;
    size_t m = k + 1;
    while (m < s.size() && isHexDigit(s[m])) ++m;
    if (m == k + 1 || m >= s.size() || s[m] != '>') continue;
    return j - i - 1;
  }
  return 0;
}

// Fills a CMap within a code count and a byte budget. Once full, further codes are dropped without
// an error; `cut` is set only when the bytes ran out, and the interpreter takes that as the end of
// its work.
class CMapBuilder {
 public:
  CMapBuilder(CMap& m, size_t budget) : m_(m), budget_(budget) {}
  bool full() const { return m_.cut || m_.size() >= kMaxCMapCodes; }
  void put(uint64_t value, size_t digits, std::string text) {
    if (full()) return;
    std::string key = hexPadded(value, digits);
    putKey(key, std::move(text));
  }
  void putKey(std::string_view upperDigits, std::string text) {
    if (full()) return;
    // A few bytes of map can name a million codes: what they map to is
    // what costs, as much as it holds.
    size_t cost = text.capacity() + (upperDigits.size() <= 14 ? 0 : upperDigits.size());
    // The subtraction cannot wrap, because bytes grows only by costs that passed this test. A code
    // mapped twice is charged twice, and the later text wins.
    if (cost > budget_ - m_.bytes) {
      m_.cut = true;
      return;
    }
    m_.bytes += cost;
    if (upperDigits.size() <= 14) {
      m_.codes[smallKey(hexNumber(upperDigits), upperDigits.size())] = std::move(text);
    } else {
      m_.longCodes[std::string(upperDigits)] = std::move(text);
    }
  }

 private:
  CMap& m_;
  size_t budget_;
};

// `width` is the number of bytes in one character code. The map is shared between fonts that name
// the same ToUnicode stream, and null when there is none to use.
struct FontInfo {
  std::shared_ptr<const CMap> cmap;
  int width = 1;
};

// The fonts and forms of one resource dictionary, worked out once a call.
struct ResInfo {
  std::unordered_map<std::string_view, FontInfo> fonts;
  std::string_view xobjects;
  // Name -> object, -1 for none; the names are copies, as they come from
  // content that is gone after its page.
  std::unordered_map<std::string, int64_t> forms;
};

// Hashes where a dictionary's text lies and how long it is, not what it says, so a lookup never
// reads the text. Equal text at two places is worked out twice.
struct ViewHash {
  size_t operator()(const std::pair<const char*, size_t>& p) const {
    return std::hash<const void*>()(p.first) ^ (p.second * 0x9E3779B97F4A7C15ull);
  }
};

// The width is 1 or 2 here, so multiplying the object number by 4 leaves room for it.
struct CMapKeyHash {
  size_t operator()(const std::pair<int64_t, int>& p) const {
    return std::hash<int64_t>()(p.first * 4 + p.second);
  }
};

// Counts from the end, with 1 as the last operand. A missing operand or one that is not a number
// reads as 0, so a short operand list needs no check at the call.
double num(const std::vector<PdfToken>& ops, size_t fromEnd) {
  if (fromEnd > ops.size()) return 0;
  const PdfToken& t = ops[ops.size() - fromEnd];
  return t.kind == PdfToken::Kind::number ? t.num : 0;
}

// One instance serves the whole document: out_ starts afresh with each page, but the caches, the
// work totals and spent_ carry over. The PdfDoc and the limits are held by reference and must
// outlive it.
class Interpreter {
 public:
  Interpreter(PdfDoc& doc, const PdfLimits& limits) : doc_(doc), limits_(limits) {}

  // A work budget or the document budget ran out: no further page.
  bool spent() const { return spent_ || doc_.left() == 0; }

  std::string pageText(const PdfPage& page) {
    readPage(page);
    // The text is still returned when it no longer fits the budget; only the pages after it are
    // given up.
    if (!doc_.spend(out_.size())) spent_ = true;
    return out_;
  }

 private:
  void readPage(const PdfPage& page) {
    out_.clear();
    const PdfObj* obj = doc_.find(page.obj);
    if (!obj) return;
    // The content streams joined, each followed by a line feed.
    std::string content;
    bool any = false;
    RefCursor cur(page.contents);
    for (int64_t n; cur.next(n);) {
      if (!doc_.find(n)) continue;
      auto data = doc_.stream(n);
      std::string_view bytes = data ? *data : std::string_view();
      // What was joined so far is still read; this stream and the ones after it are left out.
      if (content.size() + bytes.size() + 1 > kMaxContentBytes) break;
      content.append(bytes);
      content.push_back('\n');
      any = true;
    }
    if (!any) return;
    run(content, page.resources, 0);
  }

  ResInfo& res(std::string_view resources) {
    auto key = std::make_pair(resources.data(), resources.size());
    auto it = resCache_.find(key);
    if (it != resCache_.end()) return it->second;
    // References into an unordered_map stay valid when it grows. run relies on that: it holds this
    // entry, and a pointer to one of its fonts, while a nested form adds entries of its own.
    ResInfo& r = resCache_[key];
    std::string_view fontDict = doc_.value(resources, "Font");
    // "/([^\s/<>\[\]()]+)\s+(\d+)\s+\d+\s+R"
    for (size_t i = fontDict.find('/'); i != kNotFound; i = fontDict.find('/', i + 1)) {
      size_t e = i + 1;
      auto nameChar = [](char c) {
        return !(isPdfSpace(c) || c == '/' || c == '<' || c == '>' || c == '[' || c == ']' || c == '(' ||
                 c == ')');
      };
      while (e < fontDict.size() && nameChar(fontDict[e])) ++e;
      if (e == i + 1 || e >= fontDict.size() || !isPdfSpace(fontDict[e])) continue;
      size_t d = e;
      while (d < fontDict.size() && isPdfSpace(fontDict[d])) ++d;
      int64_t n = refAt(fontDict, d);
      if (n < 0) continue;
      std::string_view name = fontDict.substr(i + 1, e - i - 1);
      const PdfObj* font = doc_.find(n);
      if (!font) continue;
      FontInfo info;
      std::string_view fd = font->dict;
      // A first guess, used when the font's map is absent or declares no code range; otherwise the
      // map's own width replaces it below.
      info.width = fd.find("/Type0") != kNotFound || fd.find("Identity-H") != kNotFound ||
                           fd.find("Identity-V") != kNotFound
                       ? 2
                       : 1;
      // rawValue keeps the reference as text, so that the object number can be read from it and
      // the stream fetched by number.
      RefCursor tu(doc_.rawValue(fd, "ToUnicode"));
      if (int64_t t; tu.next(t) && doc_.find(t)) {
        // The width is part of the key because parseCMap falls back on it: the same stream may
        // parse differently for a one-byte and a two-byte font. A stream that could not be decoded
        // is cached as null and not tried again.
        auto key = std::make_pair(t, info.width);
        auto c = cmaps_.find(key);
        if (c == cmaps_.end()) {
          std::shared_ptr<const CMap> parsed;
          if (auto s = doc_.stream(t)) {
            auto m = std::make_shared<CMap>(parseCMap(*s, info.width, doc_.left()));
            bool fits = doc_.spend(m->bytes);
            // A map cut short still serves the page in hand; spent_ keeps further pages from being
            // started.
            if (m->cut || !fits) spent_ = true;
            parsed = std::move(m);
          }
          c = cmaps_.emplace(key, std::move(parsed)).first;
        }
        if (c->second) {
          info.cmap = c->second;
          info.width = c->second->width;
        }
      }
      r.fonts[name] = std::move(info);
    }
    r.xobjects = doc_.value(resources, "XObject");
    return r;
  }

  // "/" + name + "\s+(\d+)\s+\d+\s+R" in the XObject value.
  int64_t formRef(ResInfo& r, std::string_view name) {
    // Misses are remembered as -1 too, so a name drawn many times searches the XObject text once.
    std::string key(name);
    auto it = r.forms.find(key);
    if (it != r.forms.end()) return it->second;
    int64_t found = -1;
    std::string_view x = r.xobjects;
    for (size_t i = x.find('/'); i != kNotFound; i = x.find('/', i + 1)) {
      if (x.substr(i + 1, name.size()) != name) continue;
      size_t e = i + 1 + name.size();
      size_t d = e;
      while (d < x.size() && isPdfSpace(x[d])) ++d;
      // White space must follow the name, or a longer name would match by its beginning: looking
      // for Im1, "/Im10 5 0 R" leaves "0" here and is passed over.
      if (d == e) continue;
      int64_t n = refAt(x, d);
      if (n >= 0) {
        found = n;
        break;
      }
    }
    r.forms.emplace(std::move(key), found);
    return found;
  }

  void lineBreak() {
    if (!out_.empty() && out_.back() != '\n') out_.push_back('\n');
  }
  void space() {
    if (!out_.empty() && out_.back() != ' ' && out_.back() != '\n') out_.push_back(' ');
  }

  void shown(const std::string& bytes, const FontInfo* font) {
    // One string of mapped codes may stand for far more text than the page
    // may hold.
    if (out_.size() > limits_.pageOutput) return;
    // With no map and one-byte codes, each byte is taken as the code point of the same value, so
    // 0xE9 comes out as U+00E9.
    if (!font || (!font->cmap && font->width == 1)) {
      for (unsigned char b : bytes) base::utf8::append(out_, b);
      return;
    }
    // Two-byte codes without a map say nothing about which characters they stand for, so nothing
    // is written.
    if (!font->cmap) return;
    size_t w = static_cast<size_t>(font->width);
    for (size_t i = 0; i < bytes.size(); i += w) {
      // The last piece may be shorter than the width. The lookup key includes the length, so such
      // a piece cannot match a full code; a single byte without a match is written as a character.
      std::string_view code = std::string_view(bytes).substr(i, w);
      if (out_.size() > limits_.pageOutput) return;
      if (const std::string* t = font->cmap->lookup(code)) {
        out_.append(*t);
      } else if (code.size() == 1) {
        base::utf8::append(out_, static_cast<unsigned char>(code[0]));
      }
    }
  }

  // Runs one content stream, a page's or a form's. Font, size and position are local, so a form
  // starts from the defaults and leaves its caller's untouched; only the text, the totals and the
  // caches are shared.
  void run(std::string_view content, std::string_view resources, int depth) {
    // Counted on every run, so a form drawn ten times costs ten times its size.
    runBytes_ += content.size();
    if (runBytes_ > limits_.runBytesBudget) {
      spent_ = true;
      return;
    }
    ResInfo& r = res(resources);
    const FontInfo* font = nullptr;
    double size = 10, lead = 1, x = 0, y = 0;
    bool positioned = false, afterBT = false;
    std::vector<PdfToken> ops;
    size_t pendingItems = 0;
    PdfLexer lx(content);
    uint64_t seen = 0;
    PdfToken t;
    while (lx.next(t)) {
      // The lexer's count includes array elements, so one call can add thousands; only the growth
      // since the last look is added.
      tokens_ += lx.tokens() - seen;
      seen = lx.tokens();
      if (tokens_ > limits_.tokenBudget) {
        spent_ = true;
        return;
      }
      if (t.kind != PdfToken::Kind::op) {
        pendingItems += t.items.size();
        // Operators read their operands from the end, so the oldest can go first.
        if (ops.size() == kMaxOperands) {
          pendingItems -= ops.front().items.size();
          ops.erase(ops.begin());
        }
        ops.push_back(std::move(t));
        // Many large arrays with no operator between them would otherwise pile up. The newest
        // operand is always kept, since TJ needs it however big it is.
        while (pendingItems > kMaxPendingItems && ops.size() > 1) {
          pendingItems -= ops.front().items.size();
          ops.erase(ops.begin());
        }
        continue;
      }
      std::string_view op = t.text;
      const PdfToken* last = ops.empty() ? nullptr : &ops.back();
      auto lastIs = [last](PdfToken::Kind k) { return last && last->kind == k; };
      if (op == "BT") {
        afterBT = true;
      } else if (op == "Tf") {
        if (lastIs(PdfToken::Kind::number) && last->num > 0) size = last->num;
        // In "/F1 12 Tf" the name is second from the end. A name missing from the resources clears
        // the font, and its strings are then read byte by byte.
        if (ops.size() >= 2 && ops[ops.size() - 2].kind == PdfToken::Kind::name) {
          auto f = r.fonts.find(ops[ops.size() - 2].text);
          font = f == r.fonts.end() ? nullptr : &f->second;
        }
      } else if (op == "Tm") {
        // Third from the end of the six matrix numbers is the vertical scale. It is truncated and
        // kept at 1 or more, so a flipped or tiny matrix still gives a usable line height.
        lead = std::max(1.0, std::fabs(std::trunc(num(ops, 3))));
        double nx = num(ops, 2), ny = num(ops, 1);
        if (positioned) {
          double dy = std::fabs(std::trunc(ny - y)), dx = std::fabs(std::trunc(nx - x));
          // More than half a line's height counts as a new line. After "1 0 0 12 72 700 Tm" with
          // size 1 the threshold is 6: going to y 686 is a move of 14 and breaks the line, while
          // going to 697 is not, and adds a space if x moved by more than 1.
          if (dy > lead * size * 0.5) {
            lineBreak();
          } else if (dx > 1) {
            space();
          }
        }
        x = nx;
        y = ny;
        positioned = true;
        afterBT = false;
      } else if (op == "Td" || op == "TD") {
        double nx = num(ops, 2), ny = num(ops, 1);
        // BT resets the text position, so the first Td after it is absolute and is compared with
        // where the last text block stood. Later ones are relative, and so is a Td after a Tm,
        // scaled by that matrix.
        if (afterBT) {
          if (positioned) {
            double dy = std::fabs(std::trunc(ny - y)), dx = std::fabs(std::trunc(nx - x));
            if (dy > 0.5 * size) {
              lineBreak();
            } else if (dx > 1) {
              space();
            }
          }
          x = nx;
          y = ny;
          positioned = true;
          lead = 1;
        } else if (ny != 0) {
          lineBreak();
          y = y + ny * lead;
        }
        afterBT = false;
      } else if (op == "T*") {
        lineBreak();
      } else if (op == "'" || op == "\"") {
        lineBreak();
        if (lastIs(PdfToken::Kind::string)) shown(last->bytes, font);
      } else if (op == "Tj") {
        if (lastIs(PdfToken::Kind::string)) shown(last->bytes, font);
      } else if (op == "TJ") {
        if (lastIs(PdfToken::Kind::array)) {
          for (const PdfToken& e : last->items) {
            // These numbers are thousandths of the font size, and negative ones widen the gap.
            // Small ones are kerning: [(Hel) -20 (lo) -250 (you)] gives "Hello you".
            if (e.kind == PdfToken::Kind::number && e.num < -200) {
              space();
            } else if (e.kind == PdfToken::Kind::string) {
              shown(e.bytes, font);
            }
          }
        }
      } else if (op == "Do") {
        // A page runs at depth 0 and forms at 1 to 3, so a form that draws itself comes to an end.
        if (depth < kMaxFormDepth && lastIs(PdfToken::Kind::name)) {
          int64_t n = formRef(r, last->text);
          const PdfObj* form = n >= 0 ? doc_.find(n) : nullptr;
          if (form && form->dict.find("/Form") != kNotFound) {
            if (auto data = doc_.stream(n)) {
              std::string_view own = doc_.value(form->dict, "Resources");
              // A form without resources of its own uses those of the content that draws it. The
              // data stays valid during the nested run because PdfDoc keeps a stream once it is
              // decoded.
              run(*data, own.empty() ? resources : own, depth + 1);
              if (spent()) return;
            }
          }
        }
      }
      ops.clear();
      pendingItems = 0;
      // Ends this page only, as spent_ is not set. A form that stops here makes its caller stop at
      // the same test once Do is done.
      if (out_.size() > limits_.pageOutput) return;
    }
    tokens_ += lx.tokens() - seen;
  }

  PdfDoc& doc_;
  const PdfLimits& limits_;
  std::string out_;
  uint64_t tokens_ = 0;
  uint64_t runBytes_ = 0;
  bool spent_ = false;
  std::unordered_map<std::pair<const char*, size_t>, ResInfo, ViewHash> resCache_;
  std::unordered_map<std::pair<int64_t, int>, std::shared_ptr<const CMap>, CMapKeyHash> cmaps_;
};

}  // namespace

// Must build keys just as CMapBuilder does: two digits a byte, the length packed in by smallKey up
// to 14 digits, upper-case text beyond. A code matches only at the length the map gave it, so byte
// 0x41 does not find <0041>.
const std::string* CMap::lookup(std::string_view codeBytes) const {
  size_t digits = codeBytes.size() * 2;
  if (digits <= 14) {
    uint64_t v = 0;
    for (unsigned char b : codeBytes) v = (v << 8) | b;
    auto it = codes.find(smallKey(v, digits));
    return it == codes.end() ? nullptr : &it->second;
  }
  if (longCodes.empty()) return nullptr;
  static const char kDigits[] = "0123456789ABCDEF";
  std::string key;
  for (unsigned char b : codeBytes) {
    key.push_back(kDigits[b >> 4]);
    key.push_back(kDigits[b & 15]);
  }
  auto it = longCodes.find(key);
  return it == longCodes.end() ? nullptr : &it->second;
}

std::vector<uint16_t> hexU16(std::string_view digits) {
  std::vector<uint16_t> out;
  size_t i = 0;
  for (; i + 4 <= digits.size(); i += 4) {
    out.push_back(static_cast<uint16_t>(hexNumber(digits.substr(i, 4))));
  }
  // Two digits left over make a unit of their own, so <41> reads as U+0041; one or three left over
  // add nothing from the odd digit.
  if (digits.size() - i == 2) out.push_back(static_cast<uint16_t>(hexNumber(digits.substr(i, 2))));
  return out;
}

std::string utf16Hex(std::string_view digits) {
  std::string out;
  for (char32_t r : codePoints(digits)) appendRune(out, r);
  return out;
}

CMap parseCMap(std::string_view text, int defaultWidth, size_t budget) {
  CMap m;
  m.width = defaultWidth;
  if (size_t b = text.find("begincodespacerange"); b != kNotFound) {
    size_t e = text.substr(b).find("endcodespacerange");
    if (e != kNotFound && e > 0) {
      // The first range alone sets the width: <0000> <FFFF> has 4 digits, so 2 bytes a code.
      if (size_t d = codespaceDigits(text.substr(b, e)); d > 0) {
        m.width = static_cast<int>(std::min<size_t>(d / 2, 1 << 20));
      }
    }
  }
  // shown steps through a string by this width, so 0 would never move on. A one-digit range would
  // give 0.
  if (m.width < 1) m.width = 1;
  CMapBuilder put(m, budget);

  // Hands over the tokens of one block after another. A block without its closing word ends the
  // search, so a truncated map keeps the blocks before it.
  auto sections = [&](std::string_view open, std::string_view close, auto&& each) {
    size_t from = 0;
    while (!put.full()) {
      size_t b = text.find(open, from);
      if (b == kNotFound) break;
      b += open.size();
      size_t e = text.find(close, b);
      if (e == kNotFound) break;
      each(cmapTokens(text.substr(b, e - b)));
      from = e + close.size();
    }
  };

  sections("beginbfchar", "endbfchar", [&](const std::vector<CMapToken>& toks) {
    for (size_t k = 0; k + 1 < toks.size() && !put.full(); k += 2) {
      put.putKey(upperHex(toks[k].digits), utf16Hex(toks[k + 1].digits));
    }
  });
  // Read after the single codes, so a range overrides a bfchar entry for the same code.
  sections("beginbfrange", "endbfrange", [&](const std::vector<CMapToken>& toks) {
    size_t i = 0;
    while (i + 2 < toks.size() && !put.full()) {
      uint64_t lo = hexNumber(toks[i].digits), hi = hexNumber(toks[i + 1].digits);
      size_t digits = toks[i].digits.size();
      const CMapToken& dst = toks[i + 2];
      if (!dst.hex && dst.bracket == '[') {
        size_t j = i + 3;
        // An array gives one text per code, counting up from the low end: <01> <03> [<0041>
        // <0058>] maps 01 to A and 02 to X. The array's length decides how many codes are set, not
        // the high end.
        uint64_t k = lo;
        for (; j < toks.size() && !(!toks[j].hex && toks[j].bracket == ']'); ++j) {
          if (!toks[j].hex) continue;
          put.put(k++, digits, utf16Hex(toks[j].digits));
        }
        i = j + 1;
        continue;
      }
      // Reversed ranges and ones of more than 65536 codes are skipped whole. <0041> <0043> <0061>
      // maps the three codes to a, b and c.
      if (hi >= lo && hi - lo <= 65535 && dst.hex && !dst.digits.empty()) {
        std::vector<char32_t> cps = codePoints(dst.digits);
        // Only the last character counts up: the rest is made once.
        std::string head;
        for (size_t c = 0; c + 1 < cps.size(); ++c) appendRune(head, cps[c]);
        for (uint64_t k = lo; k <= hi && !put.full(); ++k) {
          std::string s;
          // One character takes at most four bytes in UTF-8, and the capacity is what the budget
          // is charged for.
          s.reserve(head.size() + 4);
          s.append(head);
          if (!cps.empty()) appendRune(s, cps.back() + static_cast<char32_t>(k - lo));
          put.put(k, digits, std::move(s));
        }
      }
      i += 3;
    }
  });
  return m;
}

std::string cutText(std::string_view text) {
  if (text.size() <= kPdfTextLimit) return std::string(text);
  // Steps back over UTF-8 continuation bytes, so a character lying across the limit is left out
  // whole instead of being split.
  size_t cut = kPdfTextLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + base::format("\n…(cut at %d characters)\n", kPdfTextLimit);
}

namespace {

// A key's value in every object's text, from one search of the file: texts
// that share one end (headers met before the last object's end) would
// otherwise each be searched to that end. Texts that share the rest of
// their text after the key share its value too.
class KeyValues {
 public:
  // `raw`: a reference stays reference text (rawValue), else it is resolved.
  KeyValues(PdfDoc& doc, std::string_view key, bool raw) : doc_(doc), key_(key), raw_(raw) {
    for (const auto& [n, at] : doc.matchesWhere([key](std::string_view d) { return keyAt(d, key); })) {
      at_.emplace(n, at);
    }
  }
  // `dict` must be the text of object n, since the stored position counts from its start. An
  // object without the key gives an empty value.
  std::string_view of(int64_t n, std::string_view dict) {
    auto k = at_.find(n);
    if (k == at_.end()) return {};
    auto [v, fresh] = values_.try_emplace({dict.data() + k->second, dict.data() + dict.size()});
    if (fresh)
      v->second = raw_ ? doc_.rawValueAt(dict, k->second, key_) : doc_.valueAt(dict, k->second, key_);
    return v->second;
  }

 private:
  PdfDoc& doc_;
  std::string_view key_;
  bool raw_;
  std::unordered_map<int64_t, size_t> at_;
  std::map<std::pair<const char*, const char*>, std::string_view> values_;
};

}  // namespace

std::vector<PdfPage> pages(PdfDoc& doc) {
  std::vector<PdfPage> out;
  KeyValues resources(doc, "Resources", false);
  // Several catalogs: the lowest-numbered one that names a page tree.
  int64_t root = 0;
  std::vector<int64_t> typed = doc.numbersWhere([](std::string_view d) { return keyAt(d, "Type"); });
  std::vector<int64_t> catalogs = doc.numbersWhere([](std::string_view d) { return typeAt(d, "Catalog"); });
  std::vector<int64_t> both;
  // Needs both lists in ascending order, which numbersWhere provides; the result keeps that order,
  // so the lowest catalog comes first.
  std::set_intersection(typed.begin(), typed.end(), catalogs.begin(), catalogs.end(),
                        std::back_inserter(both));
  for (int64_t n : both) {
    std::string_view d = doc.find(n)->dict;
    RefCursor c(doc.rawValue(d, "Pages"));
    if (int64_t r; c.next(r) && r != 0) {
      root = r;
      break;
    }
  }
  if (root != 0) {
    KeyValues kids(doc, "Kids", true);
    const std::vector<int64_t> trees =
        doc.numbersWhere([](std::string_view d) { return typeAt(d, "Pages"); });
    // Depth first without recursion: each frame reads its Kids as it goes.
    struct Frame {
      RefCursor kids;
      std::string_view resources;
      int depth;
    };
    std::unordered_set<int64_t> visited;
    std::vector<Frame> stack;
    // The visited set stops Kids that lead back to an ancestor and keeps a page listed twice at
    // its first place. `inherited` holds the nearest ancestor's resources, used when the node has
    // none.
    auto visit = [&](int64_t n, std::string_view inherited, int depth) {
      const PdfObj* obj = doc.find(n);
      if (!obj || visited.contains(n) || depth > kMaxTreeDepth || out.size() > kMaxTreePages) {
        return;
      }
      visited.insert(n);
      std::string_view res = resources.of(n, obj->dict);
      if (res.empty()) res = inherited;
      // Anything not typed as Pages is taken for a page, even when it has no type at all.
      if (std::binary_search(trees.begin(), trees.end(), n)) {
        stack.push_back({RefCursor(kids.of(n, obj->dict)), res, depth + 1});
      } else {
        out.push_back({n, res, {}});
      }
    };
    visit(root, {}, 0);
    while (!stack.empty()) {
      int64_t kid;
      if (!stack.back().kids.next(kid)) {
        stack.pop_back();
        continue;
      }
      Frame& f = stack.back();
      // visit may push a frame and move the stack's storage, so `f` must not be used after this
      // call. Its arguments are passed by value and survive the move.
      visit(kid, f.resources, f.depth);
    }
  }
  if (out.empty()) {
    // No usable tree: the pages come in order of object number, and without a tree there are no
    // resources to inherit.
    for (int64_t n : doc.numbersWhere([](std::string_view d) { return typeAt(d, "Page"); })) {
      out.push_back({n, resources.of(n, doc.find(n)->dict), {}});
    }
  }
  KeyValues contents(doc, "Contents", true);
  // Both ways of filling the list add only objects that were found, so find cannot return null
  // here.
  for (auto& p : out) p.contents = contents.of(p.obj, doc.find(p.obj)->dict);
  return out;
}

namespace {

// The pages' text from the scan on; `used` is what the document spent.
base::Result<std::string> readPages(std::string_view file, const PdfLimits& limits, size_t& used) {
  PdfDoc doc(file, limits.budget);
  // Declared after doc, so it is destroyed first and can still read it. Being a destructor, it
  // reports the amount on the failure returns as well.
  struct Used {
    const PdfDoc& doc;
    size_t& used;
    ~Used() { used = doc.decoded(); }
  } noteUsed{doc, used};
  std::vector<PdfPage> list = pages(doc);
  if (list.empty()) return base::fail("Tessary could not find its pages");
  Interpreter in(doc, limits);
  std::string out;
  bool anyText = false;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i == kMaxPages) {
      out += base::format("…(%d pages; the first %d are here)\n", list.size(), kMaxPages);
      break;
    }
    std::string text = in.pageText(list[i]);
    std::string_view t = base::trimSpace(text);
    if (!t.empty()) anyText = true;
    out += base::format("## Page %d\n", i + 1);
    out += t;
    out += "\n\n";
    if (out.size() > kCollectStop || in.spent()) break;
  }
  // Page headings alone do not count as text, so a scanned document fails here instead of
  // returning a list of empty pages.
  if (!anyText) {
    return base::fail(
        "it has no text Tessary can read (a scan, or pictures of text?): attach a photo of the "
        "page instead, and the AI will read it as a picture");
  }
  return cutText(out);
}

}  // namespace

base::Result<std::string> pdfText(std::string_view file, const PdfLimits& limits) {
  std::string_view head = file.substr(0, 1024);
  size_t b = 0;
  while (b < head.size() && (head[b] == '\0' || head[b] == '\r' || head[b] == '\n' ||
                             head[b] == '\t' || head[b] == ' ')) {
    ++b;
  }
  if (!head.substr(b).starts_with("%PDF")) return base::fail("it is not a PDF file");
  // The plain search spares most files the closer look by encrypted, which decides, since the word
  // may also stand in ordinary content.
  if (file.find("/Encrypt") != kNotFound && encrypted(file)) {
    return base::fail(
        "it is protected with a password, so Tessary can't read it: save a copy without the "
        "protection and attach that");
  }
  size_t used = 0;
  auto text = readPages(file, limits, used);
  // The object table, the maps and the pages' text are gone by now.
  if (used >= kLargeRead) returnFreedMemory();
  return text;
}

}  // namespace tessary::docs
