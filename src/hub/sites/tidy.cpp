/*
 * Lists a site's pages, lays the shared header and footer into them, then reads each page from
 * disk again and reports what is wrong with it. The report runs in two rounds: the first gathers
 * facts and titles of all pages, the second judges each page against them, since a repeated title
 * or a page nobody links to shows only across pages. One link resolver serves both the menu
 * marking and the link check, so the two agree on where a link leads. Apart from the step hook
 * nothing is kept between runs; the files hold all state.
 */
#include "hub/sites/tidy.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "base/sys/files.h"
#include "base/sys/hook_slot.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/apphost/app.h"
#include "hub/builder/history.h"
#include "hub/sites/html.h"

namespace tessary::sites {
namespace {

namespace fs = std::filesystem;
using base::json;

base::HookSlot<std::function<void(const std::string&)>>& tidyStep() {
  static base::HookSlot<std::function<void(const std::string&)>> slot;
  return slot;
}

// The error_code form makes a missing or unreadable path answer false instead of throwing.
bool isFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string trimmed(std::string_view s) { return std::string(base::trimSpace(s)); }

std::string attrValue(const GumboNode* n, std::string_view name) {
  const GumboAttribute* a = html::attr(n, name);
  return a ? std::string(a->value) : std::string();
}

bool hasAttr(const GumboNode* n, std::string_view name) { return html::attr(n, name) != nullptr; }

}  // namespace

std::vector<std::string> sitePages(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that cannot be opened sets ec here, so the loop never starts and the list is empty.
  // An error in the middle of the walk ends it with the pages found so far.
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& e = *it;
    std::string rel = e.path().lexically_relative(dir).generic_string();
    std::string name = e.path().filename().string();
    std::error_code ec2;
    // Folders are handled first, so a folder named "old.html" is walked and not listed as a page.
    if (e.is_directory(ec2)) {
      // The first four tests look at the folder's own name and so hold at any depth. The last
      // three compare the whole relative path: "data" is skipped, "blog/data" is searched.
      if (name.starts_with('.') || name.starts_with('_') || name == "node_modules" || name == "__pycache__" ||
          rel == "data" || rel == "logs" || rel == "status")
        it.disable_recursion_pending();
      continue;
    }
    if (base::endsWith(base::toLowerASCII(name), ".html")) out.push_back(rel);
  }
  // Directory order is unspecified; sorting keeps the report the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// Works on the text of the link first and looks at the disk only for the final candidates. With
// page "blog/a.html" the link "b" becomes "blog/b" and is tried as "blog/b", "blog/b.html" and
// "blog/b/index.html", in that order.
siteTarget siteResolve(const std::string& dir, const std::string& page, const std::string& link) {
  std::string l = trimmed(link);
  // The default answer has local false, which callers read as "nothing here to check": fragments,
  // links with a scheme and "//host" links end here.
  if (l.empty() || l.starts_with('#') || l.starts_with("//") || html::hasScheme(l)) return {};
  // Query and fragment name no file. A link that is only "?x=1" leaves nothing before them and
  // counts as not local.
  std::string before = l.substr(0, l.find_first_of("?#"));
  if (before.empty()) return {};
  std::string path;
  if (before.starts_with('/')) {
    path = html::cleanPath(before.substr(1));
  } else {
    auto slash = page.rfind('/');
    std::string folder = slash == std::string::npos ? "" : page.substr(0, slash);
    path = html::cleanPath(folder.empty() ? before : folder + "/" + before);
  }
  // A path that climbs out of the site's folder is answered as local but missing, without asking
  // the disk, so the report says it leads nowhere.
  if (path == ".." || path.starts_with("../")) return {path, true, false};
  std::vector<std::string> candidates;
  // Only the last segment decides whether there is an extension: "v1.2/intro" has none and gets
  // the three guesses, "v1.2/a.pdf" is taken literally.
  auto last = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (path == ".") {
    candidates = {"index.html"};
  } else if (before.ends_with('/')) {
    candidates = {path + "/index.html"};
  } else if (last.find('.') != std::string::npos) {
    candidates = {path};
  } else {
    candidates = {path, path + ".html", path + "/index.html"};
  }
  for (const auto& c : candidates)
    if (isFile(dir + "/" + c)) return {c, true, true};
  // With no match the first candidate stands for the missing target, so candidates must not be
  // empty; each branch above puts at least one in.
  return {candidates.front(), true, false};
}

// Makes two passes whose order matters: links are first rewritten to fit the page's folder, then
// resolved from that page to find its own menu entry. The other way round, a link in a deeper page
// would resolve inside the wrong folder.
std::string siteLayoutFor(const std::string& dir, const std::string& layout, const std::string& page) {
  // The whitespace before the name keeps "data-href" from matching; it is captured so it can be
  // put back. Only values in double quotes are seen.
  static const re2::RE2 ref(R"re((?i)(\s)(href|src)\s*=\s*"([^"]*)")re", html::bytePatterns());
  static const re2::RE2 aTag(R"re((?i)<a\b[^>]*>)re", html::bytePatterns());
  static const re2::RE2 current(R"re((?i)\s*aria-current\s*=\s*"[^"]*")re", html::bytePatterns());
  std::string text = layout;
  size_t depth = static_cast<size_t>(std::count(page.begin(), page.end(), '/'));
  // One "../" for each slash in the page's path: "blog/2024/a.html" has two, so "about.html"
  // becomes "../../about.html". Pages at the top need no rewrite.
  if (depth > 0) {
    std::string up;
    for (size_t i = 0; i < depth; ++i) up += "../";
    std::string out;
    size_t from = 0;
    html::eachMatch(ref, text, [&](const std::vector<std::string_view>& m) {
      // The match is a view into text, so the pointer difference is its offset. The text must
      // therefore stay unchanged during the pass, and the result is built in out.
      const size_t at = static_cast<size_t>(m[0].data() - text.data());
      std::string value(m[3]);
      out.append(text, from, at - from);
      // Fragments, links from the root and links with a scheme mean the same from any folder and
      // are kept as written.
      if (value.empty() || value.starts_with('#') || value.starts_with('/') || html::hasScheme(value)) {
        out += m[0];
      } else {
        out += std::string(m[1]) + std::string(m[2]) + "=\"" + up + value + "\"";
      }
      from = at + m[0].size();
    });
    out.append(text, from);
    text = std::move(out);
  }
  std::string out;
  size_t from = 0;
  html::eachMatch(aTag, text, [&](const std::vector<std::string_view>& m) {
    const size_t at = static_cast<size_t>(m[0].data() - text.data());
    out.append(text, from, at - from);
    std::string tag(m[0]);
    // An old mark is taken off each link first, so a mark written in the layout file does not show
    // up on other pages.
    re2::RE2::GlobalReplace(&tag, current, "");
    re2::StringPiece r[4];
    if (ref.Match(tag, 0, tag.size(), re2::RE2::UNANCHORED, r, 4) &&
        base::toLowerASCII(std::string(r[2].data(), r[2].size())) == "href") {
      auto t = siteResolve(dir, page, std::string(r[3].data(), r[3].size()));
      // The tag ends with ">", so inserting one place before its end adds the attribute inside it.
      // The target need not exist, only have the page's path.
      if (t.local && t.path == page) tag.insert(tag.size() - 1, " aria-current=\"page\"");
    }
    out += tag;
    from = at + m[0].size();
  });
  out.append(text, from);
  return out;
}

// Walks the parsed tree with its own stack instead of recursion, so deep nesting does not use up
// the call stack. Gathers facts only; siteTidy decides which of them are problems.
sitePageFacts siteFacts(const std::string& text) {
  sitePageFacts f;
  // The markers are looked for in the raw text before parsing, so these two flags are set even if
  // there is no tree to walk.
  f.hasHeader = !html::regions(text, "site:header").empty();
  f.hasFooter = !html::regions(text, "site:footer").empty();
  html::Doc doc(text);
  if (!doc.root()) return f;
  // Zero means no heading seen yet, so the first heading of a page is never reported as a skip,
  // whatever its level.
  int lastLevel = 0;
  std::vector<const GumboNode*> stack{doc.root()};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA) {
      std::string parent = html::tagName(n->parent);
      if (parent != "script" && parent != "style") html::addPlaceholders(n->v.text.text, f.placeholders, 6);
    } else if (n->type == GUMBO_NODE_ELEMENT) {
      if (const auto* id = html::attr(n, "id")) f.ids.insert(id->value);
      const GumboVector& attrs = n->v.element.attributes;
      for (unsigned i = 0; i < attrs.length; ++i) {
        auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
        std::string_view name = a->name;
        if (name == "alt" || name == "content" || name == "aria-label" || name == "placeholder" || name == "title")
          html::addPlaceholders(a->value, f.placeholders, 6);
      }
      std::string tag = html::tagName(n);
      if (tag == "a") {
        if (const auto* href = html::attr(n, "href")) {
          std::string v = href->value;
          // A bare "#" has no id to check; it goes to refs, where siteResolve drops it as not
          // local.
          if (v.size() > 1 && v[0] == '#') {
            f.anchors.push_back(v.substr(1));
          } else {
            f.refs.push_back(v);
          }
        }
      } else if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') {
        int level = tag[1] - '0';
        if (level == 1) ++f.h1;
        // Only going deeper by more than one level counts: h4 after h2 is noted since 4 > 2 + 1,
        // while h2 after h4 just closes sections.
        if (lastLevel > 0 && level > lastLevel + 1) f.headSkips.push_back(base::format("h%d after h%d", level, lastLevel));
        lastLevel = level;
      } else if (tag == "img") {
        const auto* src = html::attr(n, "src");
        if (src) f.refs.push_back(src->value);
        // Asks whether alt is there, not whether it has text: an empty alt is the accepted way to
        // mark a decorative picture.
        if (!hasAttr(n, "alt")) f.noAlt.push_back(src ? src->value : "");
      } else if (tag == "html") {
        f.lang = attrValue(n, "lang");
      } else if (tag == "link") {
        std::string href = attrValue(n, "href");
        // The query is cut off before comparing, so "../site.css?v=3" still counts as using the
        // shared look.
        if (base::toLowerASCII(attrValue(n, "rel")).find("stylesheet") != std::string::npos &&
            base::endsWith(href.substr(0, href.find('?')), "site.css"))
          f.css = true;
        if (!href.empty()) f.refs.push_back(href);
      } else if (tag == "meta") {
        std::string name = base::toLowerASCII(attrValue(n, "name"));
        std::string property = attrValue(n, "property");
        std::string content = attrValue(n, "content");
        if (name == "viewport") {
          f.viewport = true;
        } else if (name == "description") {
          f.desc = trimmed(content);
        } else if (property == "og:image" && !content.empty()) {
          f.ogImg = true;
          // Kept as a reference too, so a sharing picture that is missing from the folder is
          // reported like a broken link.
          f.refs.push_back(content);
        } else if (property == "og:title" && !content.empty()) {
          f.ogTitle = true;
        }
      } else if (tag == "title") {
        auto kids = html::children(n);
        // The node's data is a union: v.text may be read only when the child is neither an element
        // nor a comment.
        if (!kids.empty() && kids[0]->type != GUMBO_NODE_ELEMENT && kids[0]->type != GUMBO_NODE_COMMENT)
          f.title = trimmed(kids[0]->v.text.text);
      } else if (tag == "style") {
        f.hasStyleTag = true;
      } else if (tag == "audio" || tag == "video" || tag == "iframe" || tag == "script" || tag == "source") {
        std::string src = attrValue(n, "src");
        if (!src.empty()) f.refs.push_back(src);
      }
    }
    auto kids = html::children(n);
    // Pushed in reverse so the first child is popped first. The heading check relies on this
    // document order.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return f;
}

std::string siteTidy(const std::string& dir, bool copy) {
  auto pages = sitePages(dir);
  if (pages.empty()) return "No pages (.html files) in this app yet.";
  auto header = base::readFile(dir + "/_layout/header.html");
  auto footer = base::readFile(dir + "/_layout/footer.html");
  bool layout = header || footer;
  std::string notes;
  if (copy && layout) {
    int written = 0;
    for (const auto& page : pages) {
      // The page's read, its new text and the write are one step against
      // every other write of it (an agent's edit, a hand save), so a change
      // made meanwhile is laid out too instead of written over.
      bool changed = false;
      // An empty optional means there is nothing to write. The changed flag is set only where new
      // text is returned, and a page counts as written only if the change also succeeded.
      auto laid = base::changeFileAtomic(
          dir + "/" + page, 0644,
          [&](const std::optional<std::string>& text) -> base::Result<std::optional<std::string>> {
            // A page deleted since the list was made is not created again.
            if (!text) return std::optional<std::string>();
            std::string next = *text;
            // The new text carries its own markers, so the next run finds the region again and can
            // replace it.
            if (header)
              next = html::replaceRegions(next, "site:header",
                                          "<!-- site:header -->\n" + trimmed(siteLayoutFor(dir, *header, page)) +
                                              "\n<!-- /site:header -->");
            if (footer)
              next = html::replaceRegions(next, "site:footer",
                                          "<!-- site:footer -->\n" + trimmed(siteLayoutFor(dir, *footer, page)) +
                                              "\n<!-- /site:footer -->");
            if (const auto& step = tidyStep().get()) step(page);
            if (next == *text) return std::optional<std::string>();
            changed = true;
            return std::optional<std::string>(std::move(next));
          });
      if (laid && changed) ++written;
    }
    notes += base::format("Copied the header and footer from _layout/ into %d page(s) (%d already up to date).\n",
                          written, static_cast<int>(pages.size()) - written);
  }
  if (!layout && pages.size() > 1)
    notes +=
        "No _layout/header.html or _layout/footer.html: with more than one page, keep the menu and footer there "
        "(site_kit part rules).\n";
  std::map<std::string, sitePageFacts> facts;
  std::map<std::string, std::vector<std::string>> byTitle;
  for (const auto& page : pages) {
    auto text = base::readFile(dir + "/" + page);
    // Read after the copy, so the checks see the pages as laid out. An unreadable page counts as
    // empty and is listed with everything missing.
    facts[page] = siteFacts(text ? *text : std::string());
    // Untitled pages stay out of the map; they get their own problem instead of being called
    // duplicates of each other.
    if (!facts[page].title.empty()) byTitle[facts[page].title].push_back(page);
  }
  if (!isFile(dir + "/site.css")) notes += "There is no site.css: the look goes there (site_kit part look).\n";
  int count = 0;
  std::vector<std::string> blocks;
  std::set<std::string> linked;
  for (const auto& page : pages) {
    const auto& f = facts[page];
    // Only the top-level 404.html is excused from description, sharing tags and layout markers;
    // "blog/404.html" is checked like other pages.
    bool top404 = page == "404.html";
    std::vector<std::string> problems;
    if (f.lang.empty()) problems.push_back("no lang on <html>");
    if (!f.viewport) problems.push_back("no <meta name=\"viewport\">: it will be tiny on a phone");
    if (f.title.empty()) {
      problems.push_back("no <title>");
    } else if (byTitle[f.title].size() > 1) {
      std::vector<std::string> others;
      for (const auto& p : byTitle[f.title])
        if (p != page) others.push_back(p);
      problems.push_back("the same <title> as " + base::join(others, ", "));
    }
    if (!top404) {
      if (f.desc.empty()) {
        problems.push_back("no <meta name=\"description\">");
      } else if (size_t n = base::utf8::runeCount(f.desc); n < 50 || n > 170) {
        // Lengths from 50 to 170 pass, a wider range than the advice in the message. They are
        // counted in characters, so accented letters do not make a text longer.
        problems.push_back(
            base::format("the description is %d characters; 120–160 reads best in search results", static_cast<int>(n)));
      }
      if (!(f.ogTitle && f.ogImg)) problems.push_back("no og:title / og:image for sharing");
    }
    if (f.h1 != 1) problems.push_back(base::format("%d <h1>; a page has exactly one", f.h1));
    for (const auto& s : f.headSkips) problems.push_back("headings skip a level (" + s + ")");
    for (const auto& s : f.noAlt) problems.push_back("a picture without alt text (" + s + ")");
    if (!f.css) problems.push_back("does not use site.css");
    if (f.hasStyleTag) problems.push_back("has its own <style>: put the look in site.css so every page shares it");
    if (layout && !top404 && (!f.hasHeader || !f.hasFooter))
      problems.push_back("missing the <!-- site:header --> / <!-- site:footer --> markers");
    std::set<std::string> seen;
    for (const auto& ref : f.refs) {
      // The same reference used several times on a page is judged once.
      if (!seen.insert(ref).second) continue;
      std::string t = trimmed(ref);
      // Reported even if the file exists. It is not resolved further, so it does not count as a
      // link to its target.
      if (t.starts_with('/') && !ref.starts_with("//")) {
        problems.push_back(base::quote(ref) + " starts with /: use a relative link so the site works from any folder");
        continue;
      }
      std::vector<std::string> ph;
      html::addPlaceholders(ref, ph, 1);
      if (!ph.empty()) continue;
      auto target = siteResolve(dir, page, ref);
      if (!target.local) continue;
      if (target.exists) {
        // A page's link to itself does not keep it off the list of pages nobody links to.
        if (target.path != page) linked.insert(target.path);
      } else {
        problems.push_back(base::quote(ref) + " leads nowhere");
      }
    }
    for (const auto& a : f.anchors)
      if (!f.ids.count(a)) problems.push_back("#" + a + ": no element with that id on this page");
    if (!f.placeholders.empty()) problems.push_back("placeholders left: " + base::join(f.placeholders, " "));
    if (problems.empty()) continue;
    count += static_cast<int>(problems.size());
    std::string block = page + ":";
    for (const auto& p : problems) block += "\n  - " + p;
    blocks.push_back(std::move(block));
  }
  // Needs the full linked set, so it comes after the loop over all pages. The exemption is for the
  // top-level index.html; "blog/index.html" must be linked from somewhere.
  std::vector<std::string> orphans;
  for (const auto& page : pages)
    if (page != "index.html" && page != "404.html" && !linked.count(page)) orphans.push_back(page);
  if (!orphans.empty()) {
    count += static_cast<int>(orphans.size());
    blocks.push_back("Pages no other page links to: " + base::join(orphans, ", "));
  }
  std::string report = notes + base::format("Checked %d page(s): %s.", static_cast<int>(pages.size()), base::join(pages, ", "));
  if (count == 0) return report + "\nNo problems found.";
  return report + base::format("\n%d thing(s) to fix:\n", count) + base::join(blocks, "\n");
}

json siteTidyRun(apphost::Desk& desk, const std::string& appID, const json& input) {
  // Looked up and changed under the folder's lock, as a hand save is: an
  // Undo, a Restore or a delete comes before or after the whole copy, and a
  // save waits for it and then finds the page changed since it was opened.
  auto held = builder::holdAppFolders(desk.dirs(), appID);
  auto a = apphost::app(desk.dirs(), appID);
  if (!a) return {{"ok", false}, {"text", a.error().message()}};
  bool copy = true;
  // Only a real boolean changes the default: {"layout": false} checks without copying, while a
  // string or a missing key still copies.
  if (input.is_object())
    if (auto it = input.find("layout"); it != input.end() && it->is_boolean()) copy = it->get<bool>();
  return {{"ok", true}, {"text", siteTidy(a->dir, copy)}};
}

namespace detail {
void setTidyStep(std::function<void(const std::string& page)> step) { tidyStep().set(std::move(step)); }
}  // namespace detail

}  // namespace tessary::sites
