#include "hub/docs/html_depth.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessary::docs {
namespace {

// What gumbo's tree builder does with an HTML element, as far as the depth
// goes. The sets are gumbo's own (checked against it): where one differs
// from the standard, gumbo's is the one that sets the depth.
enum : uint32_t {
  kVoidTag = 1 << 0,        // never stays open (void, or ignored in a page's body)
  kRawTextTag = 1 << 1,     // its text runs to its end tag
  kSpecialTag = 1 << 2,     // stops an end tag that closes only its own element
  kScopeTag = 1 << 3,       // bounds the scope an end tag looks in
  kFormattingTag = 1 << 4,  // reopened when something else closed it
  kMarkerTag = 1 << 5,      // its end forgets the formatting opened inside it
  kClosesPTag = 1 << 6,     // its start closes an open p
  kBreakoutTag = 1 << 7,    // its start leaves SVG and MathML
  kBlockEndTag = 1 << 8,    // its end closes what is open above it, in scope
  kKeepsClosedTag = 1 << 9, // its start does not reopen closed formatting
  kTablePartTag = 1 << 10,  // a part of a table: read only in one
  kSetsModeTag = 1 << 11,   // sets how the tree builder reads what it holds
};

// Unknown tag names are numbered past gumbo's; past this many the rest
// match nothing, not even themselves (which only keeps them open).
constexpr uint32_t kMaxNames = 1 << 16;
constexpr uint32_t kMatchesNothing = UINT32_MAX;
// gumbo keeps at most three equal formatting elements to reopen.
constexpr int kEqualFormatting = 3;
// gumbo's work grows with a power of the templates open (300 nested take
// seconds); real pages nest a few.
constexpr size_t kMaxTemplates = 64;
// Opening a closed formatting element again costs gumbo about as much as a
// search of this many open elements.
constexpr uint64_t kReopenWork = 128;

const std::array<uint32_t, GUMBO_TAG_LAST + 1>& tagFlags() {
  static const auto table = [] {
    std::array<uint32_t, GUMBO_TAG_LAST + 1> t{};
    auto mark = [&t](uint32_t flag, std::initializer_list<const char*> names) {
      for (const char* n : names) t[gumbo_tag_enum(n)] |= flag;
    };
    mark(kVoidTag, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "frameset", "hr",
                    "image", "img", "input", "isindex", "keygen", "link", "menuitem", "meta", "param",
                    "source", "track", "wbr", "html", "head", "body"});
    mark(kRawTextTag, {"iframe", "noembed", "noframes", "plaintext", "script", "style", "textarea", "title", "xmp"});
    mark(kSpecialTag,
         {"address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote", "body",
          "br", "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div", "dl", "dt",
          "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2", "h3",
          "h4", "h5", "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img", "input", "isindex",
          "keygen", "li", "link", "listing", "marquee", "menu", "menuitem", "meta", "nav", "noembed",
          "noframes", "noscript", "object", "ol", "p", "param", "plaintext", "pre", "script", "section",
          "select", "source", "style", "summary", "table", "tbody", "td", "template", "textarea", "tfoot",
          "th", "thead", "title", "tr", "track", "ul", "wbr", "xmp"});
    mark(kScopeTag, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template"});
    mark(kFormattingTag, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong",
                          "tt", "u"});
    mark(kMarkerTag, {"applet", "caption", "marquee", "object", "template", "td", "th"});
    mark(kClosesPTag, {"address", "article", "aside", "blockquote", "center", "details", "dir", "div", "dl",
                       "dd", "dt", "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3",
                       "h4", "h5", "h6", "header", "hgroup", "hr", "li", "listing", "main", "menu", "nav",
                       "ol", "p", "plaintext", "pre", "section", "summary", "ul", "xmp"});
    mark(kBreakoutTag, {"b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt",
                        "em", "embed", "h1", "h2", "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li",
                        "listing", "menu", "meta", "nobr", "ol", "p", "pre", "ruby", "s", "small", "span",
                        "strong", "strike", "sub", "sup", "table", "tt", "u", "ul", "var"});
    mark(kBlockEndTag, {"address", "applet", "article", "aside", "blockquote", "button", "center", "details",
                        "dir", "div", "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup",
                        "listing", "main", "marquee", "menu", "nav", "object", "ol", "pre", "section",
                        "summary", "template", "ul"});
    mark(kKeepsClosedTag,
         {"html", "head", "title", "base", "link", "meta", "style", "script", "template", "body", "article",
          "section", "nav", "aside", "h1", "h2", "h3", "h4", "h5", "h6", "hgroup", "header", "footer",
          "address", "p", "hr", "pre", "blockquote", "ol", "ul", "li", "dl", "dt", "dd", "figure",
          "figcaption", "main", "div", "rt", "rp", "iframe", "param", "source", "track", "table", "caption",
          "colgroup", "col", "tbody", "thead", "tfoot", "tr", "td", "th", "form", "fieldset", "textarea",
          "details", "summary", "menu", "menuitem", "bgsound", "dir", "frame", "frameset", "noframes",
          "isindex", "listing", "noembed", "plaintext", "rb", "basefont", "center", "rtc"});
    mark(kTablePartTag, {"caption", "colgroup", "tbody", "thead", "tfoot", "tr", "td", "th"});
    mark(kSetsModeTag, {"caption", "colgroup", "tbody", "thead", "tfoot", "tr", "td", "th", "table", "select",
                        "template"});
    // A name gumbo does not know is an ordinary element.
    t[GUMBO_TAG_UNKNOWN] = 0;
    return t;
  }();
  return table;
}

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (lowerAscii(s[i]) != lower[i]) return false;
  }
  return true;
}

bool isHeading(uint32_t id) { return id >= GUMBO_TAG_H1 && id <= GUMBO_TAG_H6; }

enum class Ns : uint8_t { html, svg, math };
enum class Scope : uint8_t { normal, button, listItem, table, select, marker };

struct ScannedTag {
  uint32_t id = GUMBO_TAG_UNKNOWN;
  std::string name;  // lower case
  std::string_view attributes;
  bool selfClosing = false;
  bool fontLeaves = false;    // a color, face or size attribute
  bool htmlEncoding = false;  // encoding text/html or application/xhtml+xml
  size_t next = 0;            // just after the ">"
};

struct OpenElement {
  uint32_t id = GUMBO_TAG_UNKNOWN;
  Ns ns = Ns::html;
  bool integration = false;  // its content is read as HTML
  // A formatting element: its name and attributes, its place in gumbo's
  // list of formatting elements and the marker level it belongs to.
  std::string key;
  uint64_t seq = 0;
  uint64_t level = 0;
};

// gumbo's list of active formatting elements after one marker. Those closed
// by something else are opened again before new content: they count as
// open.
struct FormattingLevel {
  uint64_t serial = 0;
  std::set<uint64_t> open;            // the places of those open
  std::vector<OpenElement> closed;    // in list order
  std::unordered_map<std::string, std::set<uint64_t>> equal;  // open and closed, by key
};

class DepthScan {
 public:
  DepthScan(std::string_view html, size_t maxDepth, uint64_t maxWork)
      : html_(html), max_(maxDepth), maxWork_(maxWork) {
    levels_.emplace_back();
  }

  size_t run() {
    const size_t n = html_.size();
    size_t pos = 0;
    size_t textFrom = 0;  // where the text before the next markup starts
    while ((pos = html_.find('<', pos)) != std::string_view::npos) {
      const size_t at = pos;
      const char c = at + 1 < n ? html_[at + 1] : '\0';
      if (c != '!' && c != '?' && c != '/' && !isAsciiAlpha(c)) {
        pos = at + 1;
        continue;
      }
      if (at > textFrom) text(html_.substr(textFrom, at - textFrom));
      if (c == '!') {
        pos = afterMarkup(at);
      } else if (c == '?') {
        pos = after('>', at + 2);
      } else if (c == '/') {
        const char d = at + 2 < n ? html_[at + 2] : '\0';
        if (isAsciiAlpha(d)) {
          if (!charge()) return at;
          auto tag = readTag(at + 2);
          if (!tag) return n;
          pos = tag->next;
          endTag(*tag);
        } else if (d == '>') {
          pos = at + 3;
        } else {
          pos = after('>', at + 2);
        }
      } else {
        if (!charge()) return at;
        auto tag = readTag(at + 1);
        if (!tag) return n;
        pos = tag->next;
        if (!startTag(*tag, pos)) return at;
      }
      // The rest of the page is a comment or text.
      if (pos == std::string_view::npos) return n;
      textFrom = pos;
    }
    return n;
  }

 private:
  // gumbo's work for a tag grows with the elements open: a search of them,
  // at worst. False once the page's share is spent.
  bool charge() {
    work_ += stack_.size() + closedCount_ + 1;
    return work_ <= maxWork_;
  }

  // Text reopens the closed formatting where gumbo reads it as content: in
  // a body, a cell or a caption; in a table only text that is not blank.
  void text(std::string_view t) {
    const uint32_t m = modeSetter();
    if (foreign() || m == GUMBO_TAG_SELECT) return;
    const bool blanksCount = !(m == GUMBO_TAG_TABLE || isSection(m) || m == GUMBO_TAG_TR || m == GUMBO_TAG_COLGROUP);
    for (char c : t) {
      if (c != '\0' && (blanksCount || !isHtmlSpace(c))) {
        reconstruct();
        return;
      }
    }
  }

  size_t after(char c, size_t from) const {
    size_t p = html_.find(c, from);
    return p == std::string_view::npos ? p : p + 1;
  }

  // After a comment, a doctype, CDATA or another "<!" up to its ">".
  size_t afterMarkup(size_t at) const {
    std::string_view rest = html_.substr(at);
    if (rest.starts_with("<!--")) {
      if (rest.substr(4, 1) == ">") return at + 5;
      if (rest.substr(4, 2) == "->") return at + 6;
      // It ends at the first "-->" or "--!>".
      for (size_t d = rest.find("--", 4); d != std::string_view::npos; d = rest.find("--", d + 1)) {
        if (rest.substr(d + 2, 1) == ">") return at + d + 3;
        if (rest.substr(d + 2, 2) == "!>") return at + d + 4;
      }
      return std::string_view::npos;
    }
    // CDATA sections are read inside SVG and MathML, their HTML parts too.
    if (!stack_.empty() && stack_.back().ns != Ns::html && rest.starts_with("<![CDATA[")) {
      size_t end = rest.find("]]>", 9);
      return end == std::string_view::npos ? end : at + end + 3;
    }
    return after('>', at + 2);
  }

  // The tag whose name starts at `i`, read as gumbo's tokenizer reads it;
  // none when the page ends inside it (gumbo drops such a tag).
  std::optional<ScannedTag> readTag(size_t i) {
    const size_t n = html_.size();
    ScannedTag t;
    size_t nameStart = i;
    while (i < n && !isHtmlSpace(html_[i]) && html_[i] != '/' && html_[i] != '>') ++i;
    t.name.reserve(i - nameStart);
    for (size_t k = nameStart; k < i; ++k) t.name.push_back(lowerAscii(html_[k]));
    t.id = idOf(t.name);
    size_t attrStart = i;
    bool encodingSeen = false;
    while (true) {
      while (i < n && isHtmlSpace(html_[i])) ++i;
      if (i >= n) return std::nullopt;
      if (html_[i] == '>') break;
      if (html_[i] == '/') {
        if (++i < n && html_[i] == '>') {
          t.selfClosing = true;
          break;
        }
        continue;
      }
      size_t a = i++;
      while (i < n && !isHtmlSpace(html_[i]) && html_[i] != '/' && html_[i] != '>' && html_[i] != '=') ++i;
      std::string_view name = html_.substr(a, i - a);
      std::string_view value;
      while (i < n && isHtmlSpace(html_[i])) ++i;
      if (i < n && html_[i] == '=') {
        ++i;
        while (i < n && isHtmlSpace(html_[i])) ++i;
        if (i >= n) return std::nullopt;
        if (html_[i] == '"' || html_[i] == '\'') {
          size_t close = html_.find(html_[i], i + 1);
          if (close == std::string_view::npos) return std::nullopt;
          value = html_.substr(i + 1, close - i - 1);
          i = close + 1;
        } else {
          size_t v = i;
          while (i < n && !isHtmlSpace(html_[i]) && html_[i] != '>') ++i;
          value = html_.substr(v, i - v);
        }
      }
      if (equalsLower(name, "color") || equalsLower(name, "face") || equalsLower(name, "size")) {
        t.fontLeaves = true;
      }
      // The first of repeated attributes is the one that counts.
      if (equalsLower(name, "encoding") && !encodingSeen) {
        encodingSeen = true;
        t.htmlEncoding = equalsLower(value, "text/html") || equalsLower(value, "application/xhtml+xml");
      }
    }
    t.attributes = html_.substr(attrStart, i - attrStart);
    t.next = i + 1;
    return t;
  }

  // Whether `name` (lower case) is written at `i`, in any case, followed by
  // a blank, "/" or ">": the name of an end tag that ends raw text.
  bool nameEndsAt(size_t i, std::string_view name) const {
    size_t e = i + name.size();
    return e < html_.size() && equalsLower(html_.substr(i, name.size()), name) &&
           (isHtmlSpace(html_[e]) || html_[e] == '/' || html_[e] == '>');
  }

  // Where the text of a raw text element ends: the "<" of its end tag, or
  // npos when the page ends first. A script's text follows the tokenizer's
  // escapes: after "<!--" a "<script>" hides the next "</script>".
  size_t rawTextEnd(size_t from, std::string_view name, bool script) const {
    const size_t n = html_.size();
    if (!script) {
      for (size_t i = from; (i = html_.find("</", i)) != std::string_view::npos; i += 2) {
        if (nameEndsAt(i + 2, name)) return i;
      }
      return std::string_view::npos;
    }
    enum class State { data, escaped, doubleEscaped } state = State::data;
    int dashes = 0;
    for (size_t i = from; i < n;) {
      const char c = html_[i];
      if (state == State::data) {
        if (c == '<' && i + 1 < n && html_[i + 1] == '/' && nameEndsAt(i + 2, name)) return i;
        if (html_.compare(i, 4, "<!--") == 0) {
          state = State::escaped;
          dashes = 2;
          i += 4;
          continue;
        }
        ++i;
        continue;
      }
      if (c == '-') {
        dashes = std::min(dashes + 1, 2);
        ++i;
        continue;
      }
      if (c == '>' && dashes == 2) {
        state = State::data;
        dashes = 0;
        ++i;
        continue;
      }
      dashes = 0;
      if (c != '<') {
        ++i;
        continue;
      }
      // A "<" in escaped text: an end tag, or the start of a double escape.
      size_t j = i + 1;
      bool slash = j < n && html_[j] == '/';
      if (slash) ++j;
      if (state == State::escaped && slash && nameEndsAt(j, name)) return i;
      if (slash == (state == State::doubleEscaped)) {
        size_t k = j;
        while (k < n && isAsciiAlpha(html_[k])) ++k;
        if (k > j && k < n && (isHtmlSpace(html_[k]) || html_[k] == '/' || html_[k] == '>')) {
          if (equalsLower(html_.substr(j, k - j), "script")) {
            state = state == State::escaped ? State::doubleEscaped : State::escaped;
          }
          i = k;
          continue;
        }
      }
      i = j;
    }
    return std::string_view::npos;
  }

  uint32_t idOf(const std::string& lower) {
    GumboTag known = gumbo_tagn_enum(lower.data(), static_cast<unsigned>(lower.size()));
    if (known != GUMBO_TAG_UNKNOWN) return known;
    auto it = names_.find(lower);
    if (it != names_.end()) return it->second;
    if (names_.size() >= kMaxNames) return kMatchesNothing;
    uint32_t id = GUMBO_TAG_LAST + 1 + static_cast<uint32_t>(names_.size());
    names_.emplace(lower, id);
    return id;
  }

  static uint32_t htmlFlags(uint32_t id) { return id <= GUMBO_TAG_LAST ? tagFlags()[id] : 0; }

  static uint32_t flagsOf(const OpenElement& e) {
    if (e.ns == Ns::html) return htmlFlags(e.id);
    if (e.ns == Ns::svg) {
      if (e.id == GUMBO_TAG_FOREIGNOBJECT || e.id == GUMBO_TAG_DESC) return kSpecialTag | kScopeTag;
      return e.id == GUMBO_TAG_TITLE ? uint32_t{kScopeTag} : 0;
    }
    switch (e.id) {
      case GUMBO_TAG_MI:
      case GUMBO_TAG_MO:
      case GUMBO_TAG_MN:
      case GUMBO_TAG_MS:
      case GUMBO_TAG_MTEXT:
      case GUMBO_TAG_ANNOTATION_XML:
        return kSpecialTag | kScopeTag;
      default:
        return 0;
    }
  }

  // gumbo tells HTML elements apart by their known tag only: all unknown
  // ones are one tag to its end tags. SVG and MathML ones go by name.
  static uint32_t htmlId(uint32_t id) { return id > GUMBO_TAG_LAST ? uint32_t{GUMBO_TAG_UNKNOWN} : id; }
  static bool isHtml(const OpenElement& e, uint32_t id) { return e.ns == Ns::html && htmlId(e.id) == id; }

  bool foreign() const {
    return !stack_.empty() && stack_.back().ns != Ns::html && !stack_.back().integration;
  }

  bool bounds(const OpenElement& e, Scope s) const {
    // Inside a select the tree builder ignores the ends of other elements.
    if (isHtml(e, GUMBO_TAG_SELECT)) return s != Scope::select;
    switch (s) {
      case Scope::table:
        return isHtml(e, GUMBO_TAG_HTML) || isHtml(e, GUMBO_TAG_TABLE) || isHtml(e, GUMBO_TAG_TEMPLATE);
      case Scope::select:
        return !isHtml(e, GUMBO_TAG_OPTION) && !isHtml(e, GUMBO_TAG_OPTGROUP);
      case Scope::button:
        if (isHtml(e, GUMBO_TAG_BUTTON)) return true;
        break;
      case Scope::listItem:
        if (isHtml(e, GUMBO_TAG_OL) || isHtml(e, GUMBO_TAG_UL)) return true;
        break;
      case Scope::marker:
        // The end of an applet, marquee or object looks past the others.
        if (isHtml(e, GUMBO_TAG_APPLET) || isHtml(e, GUMBO_TAG_MARQUEE) || isHtml(e, GUMBO_TAG_OBJECT)) {
          return false;
        }
        break;
      case Scope::normal:
        break;
    }
    return (flagsOf(e) & kScopeTag) != 0;
  }

  // The nearest open HTML element that `match` takes, looking down from the
  // top within the scope; npos when there is none.
  template <typename Match>
  size_t inScope(Scope s, Match match) const {
    for (size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].ns == Ns::html && match(htmlId(stack_[i].id))) return i;
      if (bounds(stack_[i], s)) return std::string_view::npos;
    }
    return std::string_view::npos;
  }

  // The same for an end tag that closes only its own element: no special
  // element may stand above it.
  size_t belowNoSpecial(uint32_t id) const {
    for (size_t i = stack_.size(); i-- > 0;) {
      if (isHtml(stack_[i], id)) return i;
      if (flagsOf(stack_[i]) & kSpecialTag) return std::string_view::npos;
    }
    return std::string_view::npos;
  }

  FormattingLevel* levelOf(uint64_t serial) {
    for (size_t i = levels_.size(); i-- > 0;) {
      if (levels_[i].serial == serial) return &levels_[i];
    }
    return nullptr;
  }

  void openLevel() {
    levels_.emplace_back();
    levels_.back().serial = ++serials_;
  }

  bool inList(const OpenElement& e) {
    FormattingLevel* l = e.seq ? levelOf(e.level) : nullptr;
    return l && l->open.contains(e.seq);
  }

  void leaveList(const OpenElement& e) {
    FormattingLevel* l = e.seq ? levelOf(e.level) : nullptr;
    if (l && l->open.erase(e.seq)) l->equal[e.key].erase(e.seq);
  }

  // Closed by something else: it stays in the list, to be opened again.
  void closeFormatting(OpenElement&& e) {
    FormattingLevel* l = e.seq ? levelOf(e.level) : nullptr;
    if (!l || !l->open.erase(e.seq)) return;
    auto at = std::upper_bound(l->closed.begin(), l->closed.end(), e.seq,
                               [](uint64_t seq, const OpenElement& c) { return seq < c.seq; });
    l->closed.insert(at, std::move(e));
    ++closedCount_;
  }

  void forgetClosed(FormattingLevel& l, size_t k) {
    l.equal[l.closed[k].key].erase(l.closed[k].seq);
    l.closed.erase(l.closed.begin() + static_cast<std::ptrdiff_t>(k));
    --closedCount_;
  }

  // gumbo opens the closed formatting elements after the last open one
  // again, in order, before most content.
  void reconstruct() {
    FormattingLevel& l = levels_.back();
    uint64_t last = l.open.empty() ? 0 : *l.open.rbegin();
    auto from = std::upper_bound(l.closed.begin(), l.closed.end(), last,
                                 [](uint64_t seq, const OpenElement& c) { return seq < c.seq; });
    for (auto it = from; it != l.closed.end(); ++it) {
      l.open.insert(it->seq);
      stack_.push_back(std::move(*it));
      --closedCount_;
      work_ += kReopenWork;
    }
    l.closed.erase(from, l.closed.end());
  }

  void popTop(bool byOwnEnd) {
    OpenElement e = std::move(stack_.back());
    stack_.pop_back();
    if (setsMode(e)) {
      if (setters_.back().isTemplate) --templates_;
      setters_.pop_back();
    }
    if (e.ns != Ns::html) return;
    uint32_t f = htmlFlags(e.id);
    // The formatting opened after a marker is forgotten when the marker's
    // element is what closes; closed along with something else, it leaves
    // its formatting to reopen.
    if ((f & kMarkerTag) && byOwnEnd && levels_.size() > 1) {
      closedCount_ -= levels_.back().closed.size();
      levels_.pop_back();
    }
    if (e.seq) {
      if (byOwnEnd) {
        leaveList(e);
      } else {
        closeFormatting(std::move(e));
      }
    }
  }

  // gumbo's adoption agency for the formatting tag `id`, as far as the open
  // elements go. False when the list has no such element.
  bool adopt(uint32_t id) {
    constexpr size_t none = std::string_view::npos;
    for (int round = 0; round < 8; ++round) {
      FormattingLevel& l = levels_.back();
      // The latest element of the tag in the list, open or closed.
      size_t fe = none;
      uint64_t feSeq = 0;
      for (size_t i = stack_.size(); i-- > 0;) {
        const OpenElement& e = stack_[i];
        if (e.seq > feSeq && isHtml(e, id) && e.level == l.serial && l.open.contains(e.seq)) {
          fe = i;
          feSeq = e.seq;
        }
      }
      for (size_t k = l.closed.size(); k-- > 0;) {
        if (l.closed[k].id != id) continue;
        if (l.closed[k].seq > feSeq) {
          forgetClosed(l, k);
          return true;
        }
        break;
      }
      // Without one, a marker in the list makes gumbo ignore the end; with
      // none it is read as any other end.
      if (fe == none) return round > 0 || levels_.size() > 1;
      for (size_t i = stack_.size(); i-- > fe + 1;) {
        if (bounds(stack_[i], Scope::normal)) return true;
      }
      size_t fb = none;
      for (size_t i = fe + 1; i < stack_.size(); ++i) {
        if (flagsOf(stack_[i]) & kSpecialTag) {
          fb = i;
          break;
        }
      }
      if (fb == none) {
        popTo(fe);
        return true;
      }
      // Of the elements between it and the furthest block, those not in the
      // list leave, and so do all past the three nearest the block; it moves
      // to just above the furthest block.
      std::vector<OpenElement> above(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(fe)),
                                     std::make_move_iterator(stack_.end()));
      stack_.resize(fe);
      const size_t block = fb - fe;
      for (size_t k = 1; k < above.size(); ++k) {
        if (k < block && (block - k > 3 || !inList(above[k]))) {
          leaveList(above[k]);
          continue;
        }
        stack_.push_back(std::move(above[k]));
        if (k == block) stack_.push_back(std::move(above[0]));
      }
    }
    return true;
  }

  // Closes the element at `i` and everything open above it.
  void popTo(size_t i, bool byOwnEnd = true) {
    if (i == std::string_view::npos) return;
    while (stack_.size() > i + 1) popTop(false);
    popTop(byOwnEnd);
  }

  bool push(const ScannedTag& t, Ns ns) {
    if (ns == Ns::html && t.id == GUMBO_TAG_TEMPLATE && templates_ == kMaxTemplates) return false;
    OpenElement e;
    e.id = t.id;
    e.ns = ns;
    if (ns == Ns::svg) {
      e.integration = t.id == GUMBO_TAG_FOREIGNOBJECT || t.id == GUMBO_TAG_DESC || t.id == GUMBO_TAG_TITLE;
    } else if (ns == Ns::math) {
      e.integration = t.id == GUMBO_TAG_MI || t.id == GUMBO_TAG_MO || t.id == GUMBO_TAG_MN ||
                      t.id == GUMBO_TAG_MS || t.id == GUMBO_TAG_MTEXT ||
                      (t.id == GUMBO_TAG_ANNOTATION_XML && t.htmlEncoding);
    } else {
      uint32_t f = htmlFlags(t.id);
      if (f & kFormattingTag) {
        FormattingLevel& l = levels_.back();
        e.key = t.name;
        e.key += t.attributes;
        // A fourth equal element makes gumbo forget the earliest, open or
        // closed (an open one stays open, out of the list).
        std::set<uint64_t>& same = l.equal[e.key];
        if (same.size() >= kEqualFormatting) {
          uint64_t earliest = *same.begin();
          if (!l.open.erase(earliest)) {
            auto at = std::lower_bound(l.closed.begin(), l.closed.end(), earliest,
                                       [](const OpenElement& c, uint64_t seq) { return c.seq < seq; });
            l.closed.erase(at);
            --closedCount_;
          }
          same.erase(same.begin());
        }
        e.seq = ++seqs_;
        e.level = l.serial;
        l.open.insert(e.seq);
        same.insert(e.seq);
      }
      if (f & kMarkerTag) openLevel();
    }
    if (setsMode(e)) {
      uint32_t m = modeSetter();
      bool tabled = m != GUMBO_TAG_UNKNOWN && m != GUMBO_TAG_SELECT && m != GUMBO_TAG_TEMPLATE &&
                    m != GUMBO_TAG_COLGROUP;
      setters_.push_back({e.id, e.id == GUMBO_TAG_TEMPLATE, false, e.id == GUMBO_TAG_SELECT && tabled});
      if (e.id == GUMBO_TAG_TEMPLATE) ++templates_;
    }
    stack_.push_back(std::move(e));
    return stack_.size() + closedCount_ <= max_;
  }

  void closeP() { popTo(inScope(Scope::button, [](uint32_t id) { return id == GUMBO_TAG_P; })); }

  // The start of li, dd or dt closes an open one of `a` or `b`, unless a
  // special element other than address, div and p stands above it.
  void closeItem(uint32_t a, uint32_t b) {
    for (size_t i = stack_.size(); i-- > 0;) {
      const OpenElement& e = stack_[i];
      if (isHtml(e, a) || isHtml(e, b)) {
        popTo(i);
        return;
      }
      if ((flagsOf(e) & kSpecialTag) && !isHtml(e, GUMBO_TAG_ADDRESS) && !isHtml(e, GUMBO_TAG_DIV) &&
          !isHtml(e, GUMBO_TAG_P)) {
        return;
      }
    }
  }

  // The nearest open element that sets the tree builder's mode (a select,
  // a table or one of its parts, a template); unknown for the body.
  uint32_t modeSetter() const { return setters_.empty() ? uint32_t{GUMBO_TAG_UNKNOWN} : setters_.back().as; }

  // A template reads what follows as its first start tag decides: table
  // parts as in a table, a section or a row, columns only, or else as a
  // body. Until then it reads them as a template.
  void decideTemplate(uint32_t id) {
    if (setters_.empty() || !setters_.back().isTemplate || setters_.back().decided) return;
    switch (id) {
      case GUMBO_TAG_BASE:
      case GUMBO_TAG_BASEFONT:
      case GUMBO_TAG_BGSOUND:
      case GUMBO_TAG_LINK:
      case GUMBO_TAG_META:
      case GUMBO_TAG_NOFRAMES:
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_STYLE:
      case GUMBO_TAG_TEMPLATE:
      case GUMBO_TAG_TITLE:
        return;
      case GUMBO_TAG_CAPTION:
      case GUMBO_TAG_COLGROUP:
      case GUMBO_TAG_TBODY:
      case GUMBO_TAG_TFOOT:
      case GUMBO_TAG_THEAD:
        setters_.back().as = GUMBO_TAG_TABLE;
        break;
      case GUMBO_TAG_COL:
        setters_.back().as = GUMBO_TAG_COLGROUP;
        break;
      case GUMBO_TAG_TR:
        setters_.back().as = GUMBO_TAG_TBODY;
        break;
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        setters_.back().as = GUMBO_TAG_TR;
        break;
      default:
        break;
    }
    setters_.back().decided = true;
    // Here gumbo's work grows with the open templates too.
    work_ += 4 * (stack_.size() + closedCount_) * templates_;
  }

  static bool setsMode(const OpenElement& e) { return e.ns == Ns::html && (htmlFlags(e.id) & kSetsModeTag); }

  // Whether table parts are read here; elsewhere they are ignored, start
  // and end.
  bool inTable() const {
    // A template reads them only when they come first in it; taking them
    // as ignored there counts no element that could close others.
    uint32_t m = modeSetter();
    return m != GUMBO_TAG_UNKNOWN && m != GUMBO_TAG_SELECT && m != GUMBO_TAG_TEMPLATE;
  }

  // A select reads only options, scripts and templates; the start of a
  // select, a field or a table closes it. It ignores every other start tag.
  bool inSelect(const ScannedTag& t) {
    switch (t.id) {
      case GUMBO_TAG_OPTION:
      case GUMBO_TAG_OPTGROUP:
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_TEMPLATE:
        return true;
      case GUMBO_TAG_SELECT:
        popTo(inScope(Scope::select, [](uint32_t i) { return i == GUMBO_TAG_SELECT; }));
        return false;
      case GUMBO_TAG_INPUT:
      case GUMBO_TAG_KEYGEN:
      case GUMBO_TAG_TEXTAREA:
        popTo(inScope(Scope::select, [](uint32_t i) { return i == GUMBO_TAG_SELECT; }));
        return true;
      default:
        // A table or its parts other than a column group.
        if ((t.id != GUMBO_TAG_TABLE && !isTablePart(t.id)) || t.id == GUMBO_TAG_COLGROUP || !selectInTable()) {
          return false;
        }
        popTo(inScope(Scope::select, [](uint32_t i) { return i == GUMBO_TAG_SELECT; }));
        return true;
    }
  }

  // Whether the open select was opened in a table: the table's parts
  // close it.
  bool selectInTable() const { return setters_.back().selectInTable; }

  static bool isTablePart(uint32_t id) { return htmlFlags(id) & kTablePartTag; }

  static bool isCell(uint32_t id) { return id == GUMBO_TAG_TD || id == GUMBO_TAG_TH; }
  static bool isSection(uint32_t id) {
    return id == GUMBO_TAG_TBODY || id == GUMBO_TAG_THEAD || id == GUMBO_TAG_TFOOT;
  }

  // Closes what is open above the nearest mode setter.
  void popAboveSetter() {
    while (!stack_.empty() && !setsMode(stack_.back())) popTop(false);
  }

  // Closes the nearest mode setter too, unless it is a template.
  void popSetter() {
    popAboveSetter();
    if (!stack_.empty() && !setters_.back().isTemplate) popTop(true);
  }

  enum class Part { open, ignored, tooDeep };

  // A table part's start in a table: the cell, row, section, caption or
  // column group it cannot stand in is closed, and the row and section it
  // needs are opened. A template that stands for a row or a section has no
  // element to close, and the part is ignored.
  Part tablePartStart(uint32_t id) {
    auto standsIn = [this] { return setters_.back().isTemplate; };
    uint32_t m = modeSetter();
    if (m == GUMBO_TAG_CAPTION || (m == GUMBO_TAG_COLGROUP && !standsIn())) popSetter();
    if (isCell(modeSetter())) popSetter();
    m = modeSetter();
    if (m == GUMBO_TAG_TR) {
      if (isCell(id)) {
        popAboveSetter();
        return Part::open;
      }
      if (standsIn()) return Part::ignored;
      popSetter();
    }
    m = modeSetter();
    if (isSection(m)) {
      if (id == GUMBO_TAG_TR || isCell(id)) {
        popAboveSetter();
        return id == GUMBO_TAG_TR || pushImplied(GUMBO_TAG_TR) ? Part::open : Part::tooDeep;
      }
      if (standsIn()) return Part::ignored;
      popSetter();
    }
    if (modeSetter() != GUMBO_TAG_TABLE) return Part::open;
    popAboveSetter();
    if (id == GUMBO_TAG_TR) return pushImplied(GUMBO_TAG_TBODY) ? Part::open : Part::tooDeep;
    if (isCell(id)) {
      return pushImplied(GUMBO_TAG_TBODY) && pushImplied(GUMBO_TAG_TR) ? Part::open : Part::tooDeep;
    }
    return Part::open;
  }

  // In a ruby, a part's start ends the open parts and items above it.
  void endRubyParts(uint32_t id) {
    if (inScope(Scope::normal, [](uint32_t i) { return i == GUMBO_TAG_RUBY; }) == std::string_view::npos) return;
    while (!stack_.empty() && stack_.back().ns == Ns::html) {
      switch (stack_.back().id) {
        case GUMBO_TAG_RTC:
          if (id == GUMBO_TAG_RP || id == GUMBO_TAG_RT) return;
          [[fallthrough]];
        case GUMBO_TAG_DD:
        case GUMBO_TAG_DT:
        case GUMBO_TAG_LI:
        case GUMBO_TAG_OPTION:
        case GUMBO_TAG_OPTGROUP:
        case GUMBO_TAG_P:
        case GUMBO_TAG_RB:
        case GUMBO_TAG_RP:
        case GUMBO_TAG_RT:
          popTop(false);
          break;
        default:
          return;
      }
    }
  }

  bool pushImplied(uint32_t id) {
    ScannedTag t;
    t.id = id;
    return push(t, Ns::html);
  }

  // False when the tag opens one element too many. `pos` moves past the
  // text of an element whose text is not markup.
  bool startTag(const ScannedTag& t, size_t& pos) {
    if (foreign()) {
      bool leaves = (htmlFlags(t.id) & kBreakoutTag) || (t.id == GUMBO_TAG_FONT && t.fontLeaves);
      if (!leaves) {
        if (t.selfClosing) return true;
        const OpenElement& top = stack_.back();
        Ns ns = t.id == GUMBO_TAG_SVG && isMath(top, GUMBO_TAG_ANNOTATION_XML) ? Ns::svg : top.ns;
        return push(t, ns);
      }
      while (!stack_.empty() && stack_.back().ns != Ns::html && !stack_.back().integration) popTop(false);
    }
    const uint32_t id = t.id;
    const uint32_t f = htmlFlags(id);
    decideTemplate(id);
    if (modeSetter() == GUMBO_TAG_SELECT && !inSelect(t)) return true;
    if (modeSetter() == GUMBO_TAG_COLGROUP && id != GUMBO_TAG_COL && id != GUMBO_TAG_TEMPLATE) {
      // A column group holds columns only: the tag ends it, or in a
      // template is ignored.
      if (setters_.back().isTemplate) return true;
      if (isHtml(stack_.back(), GUMBO_TAG_COLGROUP)) popTop(false);
    }
    if (id == GUMBO_TAG_LI) closeItem(GUMBO_TAG_LI, GUMBO_TAG_LI);
    if (id == GUMBO_TAG_DD || id == GUMBO_TAG_DT) closeItem(GUMBO_TAG_DD, GUMBO_TAG_DT);
    if (f & kClosesPTag) closeP();
    if (id == GUMBO_TAG_RB || id == GUMBO_TAG_RTC || id == GUMBO_TAG_RP || id == GUMBO_TAG_RT) endRubyParts(id);
    if (isHeading(id) && !stack_.empty() && stack_.back().ns == Ns::html && isHeading(stack_.back().id)) {
      popTop(false);
    }
    // Most content reopens the closed formatting first; a select does not.
    const bool reopens = !(f & kKeepsClosedTag) && modeSetter() != GUMBO_TAG_SELECT;
    if (f & kRawTextTag) {
      if (reopens) reconstruct();
      if (id == GUMBO_TAG_PLAINTEXT) {
        pos = std::string_view::npos;
        return true;
      }
      // Its text runs to its end tag, which ends it and nothing else;
      // without one the rest of the page is its text.
      pos = rawTextEnd(pos, t.name, id == GUMBO_TAG_SCRIPT);
      if (pos != std::string_view::npos) {
        auto end = readTag(pos + 2);
        pos = end ? end->next : std::string_view::npos;
      }
      return true;
    }
    if (f & kVoidTag) {
      if (reopens) reconstruct();
      return true;
    }
    if (id == GUMBO_TAG_SVG || id == GUMBO_TAG_MATH) {
      reconstruct();
      return t.selfClosing || push(t, id == GUMBO_TAG_SVG ? Ns::svg : Ns::math);
    }
    if (isTablePart(id)) {
      if (!inTable()) return true;
      if (Part p = tablePartStart(id); p != Part::open) return p == Part::ignored;
    }
    switch (id) {
      case GUMBO_TAG_A:
        // An a in the list is ended first.
        adopt(GUMBO_TAG_A);
        break;
      case GUMBO_TAG_NOBR:
        reconstruct();
        if (inScope(Scope::normal, [](uint32_t i) { return i == GUMBO_TAG_NOBR; }) != std::string_view::npos) {
          adopt(GUMBO_TAG_NOBR);
        }
        break;
      case GUMBO_TAG_BUTTON:
        popTo(inScope(Scope::normal, [](uint32_t i) { return i == GUMBO_TAG_BUTTON; }));
        break;
      case GUMBO_TAG_OPTION:
      case GUMBO_TAG_OPTGROUP:
        if (!stack_.empty() && isHtml(stack_.back(), GUMBO_TAG_OPTION)) popTop(false);
        break;
      case GUMBO_TAG_TABLE:
        // A table's start in a table, a section, a row or a column group
        // ends the open table, or without one is ignored; in a cell or a
        // caption it nests.
        if (uint32_t m = modeSetter(); m == GUMBO_TAG_TABLE || isSection(m) || m == GUMBO_TAG_TR ||
                                       m == GUMBO_TAG_COLGROUP) {
          size_t open = inScope(Scope::table, [](uint32_t i) { return i == GUMBO_TAG_TABLE; });
          if (open == std::string_view::npos) return true;
          popTo(open);
        }
        break;
      default:
        break;
    }
    if (reopens) reconstruct();
    return push(t, Ns::html);
  }

  static bool isMath(const OpenElement& e, uint32_t id) { return e.ns == Ns::math && e.id == id; }

  void endTag(const ScannedTag& t) {
    const uint32_t id = htmlId(t.id);
    // A select reads the ends of options, selects and templates only (and
    // in a table those of table parts).
    if (modeSetter() == GUMBO_TAG_SELECT && id != GUMBO_TAG_OPTION && id != GUMBO_TAG_OPTGROUP &&
        id != GUMBO_TAG_SELECT && id != GUMBO_TAG_TEMPLATE && !isTablePart(id) && id != GUMBO_TAG_TABLE) {
      return;
    }
    if (!stack_.empty() && stack_.back().ns != Ns::html) {
      // Foreign elements close by name, down to the first HTML element.
      for (size_t i = stack_.size(); i-- > 0 && stack_[i].ns != Ns::html;) {
        if (stack_[i].id == t.id && t.id != kMatchesNothing) {
          popTo(i);
          return;
        }
      }
    }
    auto same = [id](uint32_t i) { return i == id; };
    if (isTablePart(id) || id == GUMBO_TAG_TABLE) {
      // In a table, the end of a table part closes the select in it first.
      if (modeSetter() == GUMBO_TAG_SELECT && selectInTable()) {
        size_t select = inScope(Scope::select, [](uint32_t i) { return i == GUMBO_TAG_SELECT; });
        if (select == std::string_view::npos) return;
        for (size_t i = select; i-- > 0;) {
          if (stack_[i].ns == Ns::html && stack_[i].id == id) {
            popTo(select);
            break;
          }
          if (bounds(stack_[i], Scope::table)) return;
        }
        if (modeSetter() == GUMBO_TAG_SELECT) return;
      }
    }
    switch (id) {
      case GUMBO_TAG_HTML:
      case GUMBO_TAG_BODY:
      case GUMBO_TAG_BR:
        return;
      case GUMBO_TAG_P:
        closeP();
        return;
      case GUMBO_TAG_FORM: {
        // Only the form itself leaves the open elements.
        size_t i = inScope(Scope::normal, same);
        if (i != std::string_view::npos) stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
      case GUMBO_TAG_LI:
        popTo(inScope(Scope::listItem, same));
        return;
      case GUMBO_TAG_DD:
      case GUMBO_TAG_DT:
        popTo(inScope(Scope::normal, same));
        return;
      case GUMBO_TAG_SELECT:
        popTo(inScope(Scope::select, same));
        return;
      case GUMBO_TAG_TEMPLATE:
        // In any scope.
        for (size_t i = stack_.size(); i-- > 0;) {
          if (isHtml(stack_[i], GUMBO_TAG_TEMPLATE)) {
            popTo(i);
            break;
          }
        }
        return;
      default:
        break;
    }
    // Any heading's end ends any heading.
    if (isHeading(id)) {
      popTo(inScope(Scope::normal, isHeading));
      return;
    }
    if (id == GUMBO_TAG_TABLE || isTablePart(id)) {
      popTo(inTable() ? inScope(Scope::table, same) : belowNoSpecial(id));
      return;
    }
    const uint32_t f = htmlFlags(id);
    if (f & kBlockEndTag) {
      popTo(inScope(f & kMarkerTag ? Scope::marker : Scope::normal, same));
      return;
    }
    if ((f & kFormattingTag) && adopt(id)) return;
    popTo(belowNoSpecial(id));
  }

  std::string_view html_;
  size_t max_;
  uint64_t maxWork_;
  uint64_t work_ = 0;
  size_t templates_ = 0;  // open
  std::vector<OpenElement> stack_;
  std::vector<FormattingLevel> levels_;  // the first for the page, one more per marker
  size_t closedCount_ = 0;
  uint64_t serials_ = 0;
  uint64_t seqs_ = 0;
  // The mode setters among the open elements, in order: the last sets it.
  struct Setter {
    uint32_t as;  // its tag, or for a template the part it stands for
    bool isTemplate;
    bool decided;
    bool selectInTable;  // a select opened in a table, its parts or a cell
  };
  std::vector<Setter> setters_;
  std::unordered_map<std::string, uint32_t> names_;
};

}  // namespace

size_t shallowPrefix(std::string_view html, size_t maxDepth, uint64_t maxWork) {
  return DepthScan(html, maxDepth, maxWork).run();
}

}  // namespace tessary::docs
