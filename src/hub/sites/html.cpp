/*
 * Reads the pages of a website in two ways. Doc copies a page's text and parses the copy with
 * gumbo, and the node helpers walk the tree that root() gives, so their node pointers are good
 * only while the Doc lives. The other functions scan the raw text without a parse and work with
 * byte offsets or views into the caller's string. Nothing here changes its input, and the one
 * thing shared between calls is a set of RE2 options made once.
 */
#include "hub/sites/html.h"

#include <cctype>
#include <cstdlib>

#include "base/sys/arena.h"
#include "base/text/text.h"
#include "base/text/utf8.h"

namespace tessary::sites::html {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The end of "<!--\s*<word>\s*-->" at pos, or npos.
size_t commentAt(std::string_view text, size_t pos, std::string_view word) {
  if (text.compare(pos, 4, "<!--") != 0) return std::string_view::npos;
  size_t i = pos + 4;
  while (i < text.size() && isBlank(text[i])) ++i;
  // The blank loop stops at text.size() at the latest, so compare starts inside the text or right
  // at its end. There it sees a short piece and gives no match instead of throwing.
  if (text.compare(i, word.size(), word) != 0) return std::string_view::npos;
  i += word.size();
  while (i < text.size() && isBlank(text[i])) ++i;
  if (text.compare(i, 3, "-->") != 0) return std::string_view::npos;
  return i + 3;
}

}  // namespace

struct Doc::Impl {
  // gumbo's own destroy recurses over the children, which a deeply nested
  // page would overflow: its tree goes at once with the arena.
  sys::Arena arena{size_t{1} << 18};
  GumboOutput* out = nullptr;
};

// Parses the member copy, not the caller's view: gumbo's nodes keep pointers into the source
// (original_tag, for one), so the text must live as long as the tree. The options hand every
// allocation of the parse to the arena in impl_.
Doc::Doc(std::string_view text) : impl_(std::make_unique<Impl>()), text_(text) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = sys::Arena::allocate;
  options.deallocator = sys::Arena::release;
  options.userdata = &impl_->arena;
  options.max_errors = 0;
  impl_->out = gumbo_parse_with_options(&options, text_.data(), text_.size());
}

// Defined here, where Impl is a complete type, as unique_ptr needs for its delete. No gumbo
// destroy call belongs here, because the arena holds the whole tree.
Doc::~Doc() = default;

const GumboNode* Doc::root() const { return impl_->out ? impl_->out->document : nullptr; }

std::string tagName(const GumboNode* n) {
  if (!n || n->type != GUMBO_NODE_ELEMENT) return "";
  if (n->v.element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(n->v.element.tag);
  // For a tag gumbo doesn't know, the name is cut out of the source: "<My-Card class=x>" becomes
  // "My-Card", then "my-card". The piece is a copy, so the node keeps its own original_tag.
  GumboStringPiece piece = n->v.element.original_tag;
  gumbo_tag_from_original_text(&piece);
  return base::toLowerASCII(std::string_view(piece.data, piece.length));
}

const GumboAttribute* attr(const GumboNode* n, std::string_view name, bool last) {
  if (!n || n->type != GUMBO_NODE_ELEMENT) return nullptr;
  const GumboAttribute* found = nullptr;
  const GumboVector& attrs = n->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (base::equalFoldASCII(a->name, name)) {
      found = a;
      // With `last` set the scan runs on, and a later attribute of the same name takes the place
      // of the earlier one.
      if (!last) break;
    }
  }
  return found;
}

std::vector<const GumboNode*> children(const GumboNode* n) {
  std::vector<const GumboNode*> out;
  if (!n) return out;
  const GumboVector* kids = nullptr;
  if (n->type == GUMBO_NODE_DOCUMENT) kids = &n->v.document.children;
  // A template node keeps its children in the element member too, so both types share this branch.
  // Text and comment nodes leave kids null and give an empty list.
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) kids = &n->v.element.children;
  if (!kids) return out;
  for (unsigned i = 0; i < kids->length; ++i) out.push_back(static_cast<const GumboNode*>(kids->data[i]));
  return out;
}

// Walks with a stack of its own instead of recursion, so a deeply nested page can't overflow the
// call stack. The node must not be null: its type is read at once.
std::string innerText(const GumboNode* n) {
  std::string raw;
  std::vector<const GumboNode*> stack{n};
  while (!stack.empty()) {
    const GumboNode* x = stack.back();
    stack.pop_back();
    if (x->type == GUMBO_NODE_TEXT || x->type == GUMBO_NODE_WHITESPACE || x->type == GUMBO_NODE_CDATA) {
      raw += x->v.text.text;
      continue;
    }
    auto kids = children(x);
    // Pushed last child first, so the first child is popped next and the text comes out in
    // document order.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  std::string out;
  bool blank = false;
  for (char c : raw) {
    if (isBlank(c)) {
      blank = true;
      continue;
    }
    // A run of blanks is only remembered, and written as one space when another character follows.
    // "  a \n b " gives "a b", with nothing at either end. No blank is put between elements:
    // "<p>a</p><p>b</p>" gives "ab".
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Pairs each opening marker with the first closing one after it; a second opener inside a region
// is plain content. With the word "nav", "x<!--nav-->y<!--/nav-->z" gives (1, 23), both markers
// included, the end exclusive.
std::vector<std::pair<size_t, size_t>> regions(std::string_view text, std::string_view word) {
  std::vector<std::pair<size_t, size_t>> out;
  std::string close = "/" + std::string(word);
  size_t pos = 0;
  while ((pos = text.find("<!--", pos)) != std::string_view::npos) {
    size_t open = commentAt(text, pos, word);
    if (open == std::string_view::npos) {
      pos += 4;
      continue;
    }
    size_t at = open, end = std::string_view::npos;
    while ((at = text.find("<!--", at)) != std::string_view::npos) {
      end = commentAt(text, at, close);
      if (end != std::string_view::npos) break;
      at += 4;
    }
    // No closing marker follows this opener, so none can follow a later one either, and the scan
    // ends.
    if (end == std::string_view::npos) break;
    out.emplace_back(pos, end);
    pos = end;
  }
  return out;
}

// Relies on regions() giving its pairs in order and without overlap: it copies the gap before each
// pair, then `with`, then the tail. No region leaves the text as it was.
std::string replaceRegions(std::string_view text, std::string_view word, std::string_view with) {
  std::string out;
  size_t from = 0;
  for (auto [b, e] : regions(text, word)) {
    out.append(text.substr(from, b - from));
    out.append(with);
    from = e;
  }
  out.append(text.substr(from));
  return out;
}

void addPlaceholders(std::string_view text, std::vector<std::string>& into, size_t most) {
  for (size_t i = 0; i + 2 < text.size() && into.size() < most; ++i) {
    if (text[i] != '[') continue;
    char c = text[i + 1];
    // Only an upper-case ASCII letter, '$' or '+' after the bracket starts a placeholder, so "[0]"
    // or "[name]" is passed over.
    if (!((c >= 'A' && c <= 'Z') || c == '$' || c == '+')) continue;
    size_t j = i + 2, runes = 0;
    bool closed = false;
    while (j < text.size() && runes <= 60) {
      char x = text[j];
      if (x == ']') {
        closed = true;
        break;
      }
      // Another '[' ends the attempt, and the outer loop goes on one byte after the first bracket.
      // In "[A [Page title]" the inner one is therefore still found.
      if (x == '[' || x == '\n' || x == '<' || x == '>') break;
      // Steps by whole UTF-8 characters, so the limit of 60 after the first character counts
      // characters, not bytes.
      j += base::utf8::decode(text, j).size;
      ++runes;
    }
    if (!closed || runes > 60) continue;
    std::string found(text.substr(i, j + 1 - i));
    bool seen = false;
    for (const auto& p : into) seen = seen || p == found;
    if (!seen) into.push_back(found);
    i = j;
  }
}

// Follows the form of a URL scheme: a letter, then letters, digits, '+', '.' or '-' up to a colon.
// "mailto:x" has one; "a/b:c" doesn't, because the slash comes before the colon.
bool hasScheme(std::string_view link) {
  if (link.empty() || !std::isalpha(static_cast<unsigned char>(link[0]))) return false;
  for (size_t i = 1; i < link.size(); ++i) {
    unsigned char c = link[i];
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '.' && c != '-') return false;
  }
  return false;
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t ups = 0;
  for (const auto& p : base::split(path, "/")) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else {
        // Nothing is left to take back, so the step leads above the start and is counted.
        // "../a/../../b" counts two and gives "../../b". Empty parts are skipped, so a leading
        // slash is lost: "/a" gives "a".
        ++ups;
      }
      continue;
    }
    parts.push_back(p);
  }
  std::vector<std::string> all(ups, "..");
  all.insert(all.end(), parts.begin(), parts.end());
  return all.empty() ? "." : base::join(all, "/");
}

const re2::RE2::Options& bytePatterns() {
  static const re2::RE2::Options options = [] {
    re2::RE2::Options o;
    // Latin-1 makes every byte one character, so a file that isn't valid UTF-8 can still be
    // matched, and offsets are byte offsets.
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }();
  return options;
}

void eachMatch(const re2::RE2& re, std::string_view text,
               const std::function<void(const std::vector<std::string_view>& match)>& fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  const re2::StringPiece all(text.data(), text.size());
  // One vector serves all calls of fn and is overwritten by the next match, so a callback must
  // copy out the views it wants to keep.
  std::vector<std::string_view> match(static_cast<size_t>(n));
  size_t at = 0;
  while (at <= text.size() && re.Match(all, at, text.size(), re2::RE2::UNANCHORED, groups.data(), n)) {
    for (size_t i = 0; i < groups.size(); ++i)
      match[i] = groups[i].data() ? std::string_view(groups[i].data(), groups[i].size()) : std::string_view();
    fn(match);
    size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    at = end > at ? end : at + 1;  // an empty match moves on by one
  }
}

}  // namespace tessary::sites::html
