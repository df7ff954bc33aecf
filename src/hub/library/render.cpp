/*
 * Turns a Markdown page into HTML and a list of its level-2 headings. cmark parses the text into a
 * tree, from which headingIDs makes the ids and the library writes the HTML. render then goes over
 * that HTML once, copying it to the output and changing two things: heading tags get the next id,
 * and plain link tags go through rewriteLink. A second, short loop reads the finished output to
 * collect the headings' texts. Ids and tags are matched by order alone, so both must follow the
 * document.
 */
#include "hub/library/render.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/sys/jail.h"
#include "base/text/text.h"

namespace tessary::library {
namespace {

constexpr const char* kExtensions[] = {"table", "strikethrough", "autolink", "tasklist"};

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// The ids of the document's headings, in order, each unique. One walk
// with cmark's iterator: a heading's inlines may nest as deep as the page
// has emphasis marks, so they are never walked by recursion.
std::vector<std::string> headingIDs(cmark_node* doc) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> used;
  std::unordered_map<std::string, int> counts;
  std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(doc));
  bool inHeading = false;
  std::string text;
  cmark_event_type ev;
  // A heading comes by twice, on entry and on exit; the text met between the two is gathered and
  // becomes an id on exit.
  while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
    cmark_node* n = cmark_iter_get_node(it.get());
    cmark_node_type type = cmark_node_get_type(n);
    if (type == CMARK_NODE_HEADING) {
      if (ev == CMARK_EVENT_ENTER) {
        inHeading = true;
        text.clear();
        continue;
      }
      inHeading = false;
      std::string id = headingSlug(text);
      // "a", "a-1", "a-2"; a made id may be some later heading's own text, so
      // every candidate is checked against all ids so far.
      std::string unique = id;
      // Headings "Setup", "Setup" and "Setup 1" get "setup", "setup-1" and "setup-1-1", since the
      // second one has already taken the third one's own slug. The counter is kept per slug and
      // carries on where it stopped.
      int& count = counts[id];
      while (used.count(unique)) unique = id + "-" + std::to_string(++count);
      used.insert(unique);
      ids.push_back(unique);
      continue;
    }
    if (!inHeading || ev != CMARK_EVENT_ENTER) continue;
    // Emphasis and links add nothing themselves; their words arrive as text nodes of their own.
    switch (type) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        if (const char* lit = cmark_node_get_literal(n)) text += lit;
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK: text += ' '; break;
      default: break;
    }
  }
  return ids;
}

bool isHeadingOpen(std::string_view s, size_t i) {
  // "<hN>" exactly, as the renderer writes a heading's start.
  return i + 3 < s.size() && s[i + 1] == 'h' && s[i + 2] >= '1' && s[i + 2] <= '6' && s[i + 3] == '>';
}

std::string renderFolderOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
}

std::string baseOf(std::string_view path) {
  // Go's path.Base: trailing slashes dropped, "." for an empty path.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

struct PageIndex {
  std::unordered_set<std::string> paths;
  std::unordered_map<std::string, std::string> byBase;  // first in page order
};

PageIndex indexPages(const std::vector<Page>& pages) {
  PageIndex ix;
  ix.paths.reserve(pages.size());
  ix.byBase.reserve(pages.size());
  for (const Page& p : pages) {
    ix.paths.insert(p.Path);
    ix.byBase.emplace(baseOf(p.Path), p.Path);
  }
  return ix;
}

// The opening tag for a link whose decoded target is `t`.
std::string rewriteLink(const std::string& name, const std::string& folder, const PageIndex& ix,
                        const std::string& t, std::string_view original) {
  // The caller has decoded t, so each branch that writes it into a tag escapes it again.
  if (t.starts_with("http://") || t.starts_with("https://")) {
    return "<a href=\"" + base::htmlEscape(t) + "\" target=\"_blank\" rel=\"noopener\">";
  }
  if (t.starts_with("#") || t.starts_with("mailto:")) return std::string(original);
  auto hash = t.find('#');
  std::string part = t.substr(0, hash);
  std::string fragment = hash == std::string::npos ? "" : t.substr(hash);
  // From a page in guide, "../ref/api.md#get" splits into "../ref/api.md" and "#get", and the
  // first part joins to "ref/api.md".
  std::string joined = base::cleanPath(part.empty() ? folder : folder + "/" + part);
  std::string target;
  // An exact path wins; otherwise a page with the same file name is taken wherever it lies, so a
  // link can still work after its page went to another folder.
  if (ix.paths.count(joined)) {
    target = joined;
  } else if (auto it = ix.byBase.find(baseOf(part)); it != ix.byBase.end()) {
    target = it->second;
  }
  if (target.ends_with(".md")) {
    return "<a href=\"/library/" + name + "/" + base::htmlEscape(target) + base::htmlEscape(fragment) +
           "\">";
  }
  // Without a matching Markdown page the anchor gets no href and leads nowhere; its title shows
  // the target that was asked for.
  return "<a class=\"xref\" title=\"" + base::htmlEscape(t) + "\">";
}

// The heading's inner HTML without its tags, references decoded.
std::string plainText(std::string_view inner) {
  std::string out;
  out.reserve(inner.size());
  bool inTag = false;
  for (char c : inner) {
    if (inTag) {
      inTag = c != '>';
    } else if (c == '<') {
      inTag = true;
    } else {
      out.push_back(c);
    }
  }
  // Decoding comes last: done earlier, an escaped angle bracket in the heading's words would look
  // like the start of a tag and be dropped.
  return base::htmlUnescape(out);
}

void ensureExtensions() {
  static std::once_flag once;
  // Registering changes state shared by the whole process, and pages may be rendered on several
  // threads at once.
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

// The renderer's HTML and the ids of its headings, in order.
std::pair<std::string, std::vector<std::string>> cmarkHTML(std::string_view markdown) {
  ensureExtensions();
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  for (const char* name : kExtensions) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  std::vector<std::string> ids = headingIDs(doc.get());
  // The extension list belongs to the parser, so the parser has to live until the rendering is
  // done. The HTML comes from cmark's allocator and goes back to it after the copy.
  char* html = cmark_render_html(doc.get(), CMARK_OPT_DEFAULT,
                                 cmark_parser_get_syntax_extensions(parser.get()));
  std::string out(html ? html : "");
  cmark_get_default_mem_allocator()->free(html);
  return {std::move(out), std::move(ids)};
}

}  // namespace

std::string headingSlug(std::string_view text) {
  std::string id;
  id.reserve(text.size());
  for (unsigned char c : base::trimSpace(text)) {
    if (c >= 'A' && c <= 'Z') {
      id.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c >= 0x80) {
      id.push_back(static_cast<char>(c));
    } else if (c == ' ' || c == '\t') {
      id.push_back('-');
    }
  }
  return id.empty() ? "section" : id;
}

RenderedPage render(const std::string& name, std::string_view pagePath, std::string_view markdown,
                    const std::vector<Page>& pages) {
  auto [html, ids] = cmarkHTML(markdown);
  PageIndex ix = indexPages(pages);
  std::string folder = renderFolderOf(pagePath);

  RenderedPage page;
  std::string& out = page.html;
  out.reserve(html.size() + html.size() / 8);
  std::vector<size_t> level2;  // where each "<h2 id=...>" starts in `out`
  // next counts the ids given out. done is the first byte of html not yet copied, so each change
  // first copies from done up to its tag and then moves done past that tag.
  size_t next = 0, done = 0;
  constexpr std::string_view kHref = "<a href=\"";
  // The renderer escapes an opening angle bracket in text, so each one found here starts a tag.
  for (size_t i = html.find('<'); i != std::string::npos; i = html.find('<', i + 1)) {
    if (isHeadingOpen(html, i)) {
      if (next >= ids.size()) continue;
      out.append(html, done, i - done);
      // The position stays valid because out is only appended to from here on.
      if (html[i + 2] == '2') level2.push_back(out.size());
      out.append(html, i, 3);
      out += " id=\"" + ids[next++] + "\">";
      done = i + 4;
      continue;
    }
    if (html.compare(i, kHref.size(), kHref) != 0) continue;
    size_t start = i + kHref.size();
    size_t quote = html.find('"', start);
    if (quote == std::string::npos || quote + 1 >= html.size() || html[quote + 1] != '>') continue;
    out.append(html, done, i - done);
    std::string_view tag(html.data() + i, quote + 2 - i);
    out += rewriteLink(name, folder, ix, base::htmlUnescape(std::string_view(html).substr(start, quote - start)), tag);
    done = quote + 2;
    i = quote + 1;
  }
  out.append(html, done);

  constexpr std::string_view kClose = "</h2>";
  for (size_t at : level2) {
    // Only an id on the start tag: what was written above.
    size_t idStart = at + 8;  // after `<h2 id="`
    size_t idEnd = out.find('"', idStart);
    if (idEnd == std::string::npos || out.compare(idEnd, 2, "\">") != 0) continue;
    size_t inner = idEnd + 2;
    size_t close = out.find(kClose, inner);
    if (close == std::string::npos) continue;
    // A heading that runs over a line break keeps its id but is left out of the contents list.
    if (std::memchr(out.data() + inner, '\n', close - inner)) continue;
    page.headings.push_back({out.substr(idStart, idEnd - idStart),
                             plainText(std::string_view(out).substr(inner, close - inner))});
  }
  return page;
}

}  // namespace tessary::library
