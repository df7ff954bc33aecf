#include "hub/sites/sitemap.h"

#include <algorithm>
#include <filesystem>
#include <regex>

#include "base/sys/files.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/sites/html.h"
#include "hub/sites/tidy.h"
#include "hub/spaces/space_store.h"

namespace tessary::sites {
namespace {

namespace fs = std::filesystem;
using base::json;

constexpr size_t kPlaceholderBytes = 600;
constexpr size_t kMostSections = 20;
constexpr size_t kTitleRunes = 60, kPurposeRunes = 200, kBriefRunes = 4000;

// Both signs are needed: a page of 600 bytes or more that happens to contain the sentence counts
// as written.
bool isPlaceholderPage(std::string_view text) {
  return text.size() < kPlaceholderBytes && text.find("<p>Being built…</p>") != std::string_view::npos;
}

bool isHeading(const GumboNode* n) {
  std::string t = html::tagName(n);
  return t == "h1" || t == "h2" || t == "h3";
}

// Searches depth first, so a heading nested in an earlier child comes before one in a later child.
// The depth limit bounds the recursion on deeply nested markup.
std::string firstHeading(const GumboNode* n, int depth) {
  if (depth > 200) return "";
  for (const GumboNode* c : html::children(n)) {
    if (c->type != GUMBO_NODE_ELEMENT) continue;
    if (isHeading(c)) return html::innerText(c);
    std::string got = firstHeading(c, depth + 1);
    if (!got.empty()) return got;
  }
  return "";
}

// Tries the class first, then the first heading, then the id. Class "section alt hero" gives
// "hero", because the skipped words say how a section is laid out and not which one it is. With
// class "section" alone, the heading is used. An empty result means the section has no name.
std::string sectionName(const GumboNode* n) {
  if (const auto* cls = html::attr(n, "class")) {
    for (const auto& w : base::split(cls->value, " ")) {
      std::string word = std::string(base::trimSpace(w));
      if (word.empty() || word == "section" || word == "center" || word == "alt" || word == "tight") continue;
      return word;
    }
  }
  std::string head = base::utf8::headBytes(firstHeading(n, 0), 40);
  if (!head.empty()) return head;
  const auto* id = html::attr(n, "id");
  return id ? std::string(id->value) : "";
}

json strings(const std::vector<std::string>& v) {
  json out = json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// Missing, not a string and blank all come back as "", so callers need a single check.
std::string field(const json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? std::string(base::trimSpace(it->get<std::string>())) : "";
}

}  // namespace

// Fills in just the heading and title that are still empty, and adds to the sections. Text that
// gives no root leaves the page as it was.
void pageFacts(const std::string& text, siteMapPage& page) {
  html::Doc doc(text);
  if (!doc.root()) return;
  // An explicit stack instead of recursion, so deep markup cannot exhaust the call stack. The flag
  // says whether the node lies inside a section.
  std::vector<std::pair<const GumboNode*, bool>> stack{{doc.root(), false}};
  while (!stack.empty()) {
    auto [n, inSection] = stack.back();
    stack.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_DOCUMENT) continue;
    std::string tag = html::tagName(n);
    // An h1 without text leaves the heading empty, so the next h1 gets its turn.
    if (tag == "h1" && page.heading.empty()) page.heading = base::utf8::headBytes(html::innerText(n), 80);
    if (tag == "title" && page.title.empty()) page.title = html::innerText(n);
    bool inside = inSection;
    if (tag == "section") {
      // Just the outermost sections are listed: a section within "hero" adds no entry, though
      // headings inside it are still seen. Unnamed sections do not use up the limit of 20.
      if (!inSection) {
        std::string name = sectionName(n);
        if (!name.empty() && page.sections.size() < kMostSections) page.sections.push_back(name);
      }
      inside = true;
    }
    auto kids = html::children(n);
    // Pushed in reverse so that the first child is popped first, which keeps the walk in document
    // order. "First h1" and the order of sections depend on it.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, inside);
  }
}

// Returns the trimmed attribute values in document order, repeats included; callers drop
// duplicates where they need to.
std::vector<std::string> htmlRefs(const std::string& text, const std::string& element, const std::string& attribute) {
  std::vector<std::string> out;
  html::Doc doc(text);
  if (!doc.root()) return out;
  std::vector<const GumboNode*> stack{doc.root()};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_ELEMENT && html::tagName(n) == element) {
      const auto* a = html::attr(n, attribute, true);
      // A form without the attribute still gives an entry, an empty string, so that readSiteMap
      // can report it as a form that goes nowhere. Other elements without the attribute are left
      // out.
      if (a || element == "form") out.emplace_back(base::trimSpace(a ? a->value : ""));
    }
    auto kids = html::children(n);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

// The menu has to be read before the pages, because each page's inMenu is looked up in it. Missing
// files are no error: their part of the map just stays empty.
siteMap readSiteMap(const std::string& dir) {
  siteMap map;
  if (auto header = base::readFile(dir + "/_layout/header.html")) {
    map.layout = true;
    for (const auto& href : htmlRefs(*header, "a", "href")) {
      // The shared header belongs to no single page, so its links are resolved as if they stood in
      // index.html.
      auto t = siteResolve(dir, "index.html", href);
      // Menu entries are existing files of the site, each once, in the order of their first link.
      if (t.local && t.exists && std::find(map.menu.begin(), map.menu.end(), t.path) == map.menu.end())
        map.menu.push_back(t.path);
    }
  }
  // Counts across the whole site, not per page: one form on index.html and one on contact.html get
  // the keys "d:form:index.html:1" and "d:form:contact.html:2".
  int forms = 0;
  for (const auto& file : sitePages(dir)) {
    auto raw = base::readFile(dir + "/" + file);
    if (!raw || isPlaceholderPage(*raw)) continue;
    // The shared header and footer are taken out first; otherwise their links and forms would be
    // counted again for each page that carries them.
    std::string text = html::replaceRegions(html::replaceRegions(*raw, "site:footer", ""), "site:header", "");
    siteMapPage page;
    page.file = file;
    page.inMenu = std::find(map.menu.begin(), map.menu.end(), file) != map.menu.end();
    pageFacts(text, page);
    for (const auto& href : htmlRefs(text, "a", "href")) {
      auto t = siteResolve(dir, file, href);
      // A page's links leave out itself, repeats, files that are not HTML, and targets that are
      // missing or not local.
      if (t.local && t.exists && base::endsWith(t.path, ".html") && t.path != file &&
          std::find(page.links.begin(), page.links.end(), t.path) == page.links.end())
        page.links.push_back(t.path);
    }
    for (const auto& action : htmlRefs(text, "form", "action")) {
      siteMapData card;
      card.key = base::format("d:form:%s:%d", file, ++forms);
      card.kind = "form";
      card.name = "Form on " + file;
      card.page = file;
      // The scheme is compared in lower case, but the address is cut from the original text and
      // keeps its case.
      if (base::startsWith(base::toLowerASCII(action), "mailto:")) {
        std::string addr = action.substr(7);
        // Drops the query, such as a subject. "mailto:?subject=Hi" leaves an empty address, hence
        // the general wording below. Without a "?", find gives npos and substr keeps everything.
        addr = addr.substr(0, addr.find('?'));
        card.where = "email to " + (addr.empty() ? std::string("the address in the form") : addr);
        card.to = "email";
        card.addr = addr;
      } else if (!action.empty()) {
        card.where = "the page's own server";
        card.to = "server";
      } else {
        card.where = "nowhere yet (the form has no action)";
        card.to = "none";
      }
      map.data.push_back(std::move(card));
    }
    map.pages.push_back(std::move(page));
  }
  if (auto css = base::readFile(dir + "/site.css")) {
    static const re2::RE2 name(R"re(the look "([^"]+)")re", html::bytePatterns());
    // A colon must follow the token name, with nothing but space between, so "--brand-dark" is not
    // taken for "--brand". The value ends at a semicolon, a closing brace or the end of the line.
    static const re2::RE2 token(R"re((--(?:brand|bg|surface|text|accent))\s*:\s*([^;}\n]+))re",
                                html::bytePatterns());
    // The look's name comes from words in the stylesheet: the look "clean" gives "clean". Without
    // them there is no "name" entry, and siteMapText words its line differently.
    if (std::string found; re2::RE2::PartialMatch(*css, name, &found)) map.look["name"] = found;
    size_t media = css->find("@media");
    // Tokens inside or after the first @media rule are left out, as they may be values for special
    // cases such as a dark scheme. If the file has no such rule, or opens with one, the whole text
    // is read.
    std::string head = media == std::string::npos || media == 0 ? *css : css->substr(0, media);
    html::eachMatch(token, head, [&](const std::vector<std::string_view>& m) {
      std::string key(m[1].substr(2));
      // The first value of a token wins, and the key loses its dashes: "--brand: #0a7;" gives
      // "brand" with "#0a7".
      if (!map.look.count(key)) map.look[key] = std::string(base::trimSpace(m[2]));
    });
  }
  std::vector<std::string> files;
  std::error_code ec;
  // If there is no data folder, the error code is set and the iterator is already at its end, so
  // the loop does not run.
  for (const auto& e : fs::directory_iterator(dir + "/data", ec)) {
    std::string n = e.path().filename().string();
    std::error_code ec2;
    // Leaves out subfolders and names that begin with a dot or an underscore.
    if (e.is_directory(ec2) || n.starts_with('.') || n.starts_with('_')) continue;
    std::string ext = base::toLowerASCII(e.path().extension().string());
    if (ext == ".json" || ext == ".csv" || ext == ".tsv" || ext == ".md" || ext == ".txt") files.push_back(n);
  }
  // The order of a directory listing is not fixed; sorting gives the same map for the same files.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) map.data.push_back({"d:file:" + f, "file", f, "data/ in the site's folder", "", "", ""});
  if (fs::exists(dir + "/main.py", ec))
    map.data.push_back({"d:backend", "backend", "main.py", "the site's backend, run by Tessary", "", "", ""});
  if (fs::exists(dir + "/remote", ec))
    map.data.push_back({"d:server", "server", "remote/", "code that runs on a server", "", "", ""});
  return map;
}

// The heading, page, to and addr keys are left out when empty, so a reader must not count on them.
// The lists are there even when they hold nothing.
json siteMapJSON(const siteMap& map) {
  json pages = json::array();
  for (const auto& p : map.pages) {
    json o{{"file", p.file}, {"title", p.title}, {"sections", strings(p.sections)}, {"links", strings(p.links)},
           {"in_menu", p.inMenu}};
    if (!p.heading.empty()) o["heading"] = p.heading;
    pages.push_back(std::move(o));
  }
  json data = json::array();
  for (const auto& d : map.data) {
    json o{{"key", d.key}, {"kind", d.kind}, {"name", d.name}, {"where", d.where}};
    if (!d.page.empty()) o["page"] = d.page;
    if (!d.to.empty()) o["to"] = d.to;
    if (!d.addr.empty()) o["addr"] = d.addr;
    data.push_back(std::move(o));
  }
  json look = json::object();
  for (const auto& [k, v] : map.look) look[k] = v;
  return {{"pages", pages}, {"menu", strings(map.menu)}, {"look", look}, {"data", data}, {"layout", map.layout}};
}

// One line per page, for example: - index.html: "Home" [in the menu] sections: hero, contact;
// links to about.html. The look, menu and data lines follow the pages.
std::string siteMapText(const std::vector<siteMapPage>& pages, const std::vector<std::string>& menu,
                        const std::map<std::string, std::string>& look, const std::vector<siteMapData>& data,
                        bool layout) {
  std::string out;
  if (pages.empty()) out += "No pages written yet.\n";
  for (const auto& p : pages) {
    out += "- " + p.file + ": " + base::quote(p.title);
    if (p.inMenu) out += " [in the menu]";
    if (!p.sections.empty()) out += " sections: " + base::join(p.sections, ", ");
    if (!p.links.empty()) out += "; links to " + base::join(p.links, ", ");
    out += "\n";
  }
  out += layout ? "Menu: " + base::join(menu, ", ") + "\n" : "No _layout/header.html yet (the shared header and menu).\n";
  auto name = look.find("name");
  if (name != look.end()) {
    auto brand = look.find("brand");
    out += base::format("Look: %s (brand %s).\n", name->second, brand == look.end() ? "" : brand->second);
  } else if (look.empty()) {
    out += "No site.css yet.\n";
  } else {
    out += "Look: site.css with its own tokens.\n";
  }
  for (const auto& d : data) out += "Data: " + d.name + " → " + d.where + "\n";
  return out;
}

// A holder without a "file" is something else on the canvas and is passed over. A record with no
// canvas or no holders gives an empty array.
json sitePlanned(const json& space) {
  json out = json::array();
  if (!space.is_object()) return out;
  auto canvas = space.find("canvas");
  if (canvas == space.end() || !canvas->is_object()) return out;
  auto holders = canvas->find("holders");
  if (holders == canvas->end() || !holders->is_array()) return out;
  for (const auto& h : *holders)
    if (h.is_object() && !field(h, "file").empty()) out.push_back(h);
  return out;
}

// A file that exists but cannot be read counts as written, so planPages does not list it as still
// to be written. readSiteMap leaves such a page out of the map.
bool pageWritten(const std::string& dir, const std::string& file) {
  std::error_code ec;
  if (!fs::exists(dir + "/" + file, ec)) return false;
  auto text = base::readFile(dir + "/" + file);
  return !text || !isPlaceholderPage(*text);
}

// The pages given replace the earlier plan: planned pages not named again are dropped, and an
// empty list clears them all. Holders without a file are kept. The record is assigned just once,
// after all pages have passed, so one bad page leaves it unchanged.
base::Result<std::string> planPages(apphost::Desk&, const std::string& spaceID, const std::string& siteDir,
                                    const json& input) {
  // Allows one folder at most, and each part must begin with a letter or digit.
  // "blog/first-post.html" passes; "../about.html" and "_layout/header.html" do not.
  static const std::regex fileRule(R"(^[a-z0-9][a-z0-9_-]{0,40}(/[a-z0-9][a-z0-9_-]{0,40})?\.html$)");
  json pages = json::array();
  if (input.is_object())
    if (auto it = input.find("pages"); it != input.end() && it->is_array()) pages = *it;
  std::string answer;
  // Read and written under the spaces lock, so a change to the same space
  // in between is not lost.
  auto done = spaces::updateSpace(spaceID, [&](json& record) -> base::Status {
    if (pages.size() > kMostPlannedPages) return base::fail("pages: at most 30");
    json canvas = record.contains("canvas") && record["canvas"].is_object() ? record["canvas"] : json::object();
    json pos = canvas.contains("pos") && canvas["pos"].is_object() ? canvas["pos"] : json::object();
    json kept = json::array();
    std::map<std::string, std::string> oldIDs;
    if (canvas.contains("holders") && canvas["holders"].is_array()) {
      for (const auto& h : canvas["holders"]) {
        std::string file = h.is_object() ? field(h, "file") : "";
        if (file.empty()) {
          kept.push_back(h);
          continue;
        }
        std::string id = field(h, "id");
        // Remembered by file, so a page planned again keeps its id and things that refer to it
        // still match.
        oldIDs[file] = id;
        // Forgets where the old holder was placed, even if the page is planned again under the
        // same id.
        pos.erase("h:" + id);
      }
    }
    std::vector<std::string> planned;
    int n = 0;
    for (const auto& e : pages) {
      ++n;
      // Lowered before the rule is applied, so "About.html" is accepted and stored as
      // "about.html".
      std::string file = base::toLowerASCII(field(e, "file"));
      if (!std::regex_match(file, fileRule))
        return base::fail(base::errorf("page %d: file is a name like about.html or blog/first-post.html", n));
      std::string title = field(e, "title");
      size_t runes = base::utf8::runeCount(title);
      if (runes < 1 || runes > kTitleRunes) return base::fail(base::errorf("page %s: a title of 1 to 60 characters", file));
      std::string purpose = field(e, "purpose"), brief = field(e, "brief");
      if (base::utf8::runeCount(purpose) > kPurposeRunes || base::utf8::runeCount(brief) > kBriefRunes)
        return base::fail(base::errorf("page %s: purpose at most 200 characters, brief at most 4000", file));
      // Comes after the checks, so a page that is already written must still be given properly,
      // though it gets no holder.
      if (pageWritten(siteDir, file)) continue;
      auto old = oldIDs.find(file);
      // A new random id is for files that had no holder before, or one with an empty id.
      std::string id = old != oldIDs.end() && !old->second.empty() ? old->second : base::randHex(4);
      kept.push_back({{"id", id}, {"gid", "menu"}, {"gname", ""}, {"name", title},
                      {"icon", file == "index.html" ? "🏠" : "📄"}, {"purpose", purpose}, {"brief", brief},
                      {"file", file}});
      planned.push_back(file);
    }
    canvas["holders"] = kept;
    canvas["pos"] = pos;
    record["canvas"] = canvas;
    // Set inside the update because the list of planned files lives there; it is returned just
    // when the update succeeds.
    answer = planned.empty() ? "no pages left to write: every page named exists (or none were named)."
                             : "on the drawing as pages to write: " + base::join(planned, ", ") +
                                   ". The person can open one to have it written, or ask you to write them.";
    return {};
  });
  if (!done) return base::fail(done.error());
  return answer;
}

}  // namespace tessary::sites
