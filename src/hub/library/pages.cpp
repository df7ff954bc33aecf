/*
 * Builds the HTML pages and file answers of the library site. installPages puts small adapters in
 * the site's routes, and each calls one of the functions here with the site's Library or a
 * Collection already found. pageView does the most: it takes the page's last change and version,
 * reads the page, has it rendered, builds the navigation from the same page list and joins the
 * parts. No state is held between requests, and the article goes in as render returns it, while
 * titles, sections, paths and change notes are escaped here.
 */
#include "hub/library/pages.h"

#include <optional>

#include "base/sys/embedded.h"
#include "base/sys/files.h"
#include "base/text/text.h"
#include "hub/library/library_detail.h"
#include "hub/library/render.h"

namespace tessary::library {
namespace {

using base::htmlEscape;
using base::Request;
using base::Response;

constexpr std::string_view kHead =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
constexpr std::string_view kStyle = "<link rel=\"stylesheet\" href=\"/library/_assets/style.css\">\n";

Response htmlAnswer(std::string body) {
  Response w;
  w.setHeader("content-type", "text/html; charset=utf-8");
  w.body = std::move(body);
  return w;
}

Response notFound() { return base::plainAnswer(404, "not found"); }

// Content types of the files a collection serves, by lower-cased extension.
std::optional<std::string_view> fileType(std::string_view file) {
  // Cuts to the last part of the path first, so a dot in a folder's name is not taken for an
  // extension: "notes.v2/readme" has none and gives nullopt. "img/Scan.PDF" becomes ".pdf" and is
  // found.
  auto cut = file.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? file : file.substr(cut + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext = base::toLowerASCII(name.substr(dot));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".webp", "image/webp"},       {".svg", "image/svg+xml"},
      {".pdf", "application/pdf"},   {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/plain; charset=utf-8"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return std::nullopt;
}

// A read-only page shows its own date in place of a change by someone, and a page with neither
// shows its path alone. The collection's last sync error is added in each of these cases, since it
// concerns the whole collection.
std::string metaLine(const Library& lib, const Collection& c, const std::string& path, const Page& page,
                     const LastChangeInfo& last) {
  std::string meta = "<code>" + htmlEscape(path) + "</code>";
  if (page.ReadOnly) {
    meta += " · read-only, from its own folder · updated " + htmlEscape(page.Updated);
  } else if (!last.by.empty()) {
    meta += " · " + htmlEscape(last.on) + " by " + htmlEscape(last.by) + ": " + htmlEscape(last.why);
  }
  if (auto sync = lib.LastSync(c.Name); sync && !sync->Error.empty()) {
    meta += " · <span class=\"warn\">sync: " + htmlEscape(sync->Error) + "</span>";
  }
  return meta;
}

// The links work only while h.id is the id the rendered article carries, so both have to come from
// the same render.
std::string contentsBox(const std::vector<RenderedHeading>& headings) {
  std::string box = "<details class=\"toc\"><summary>On this page</summary><ol>";
  for (const auto& h : headings) {
    box += "<li><a href=\"#" + h.id + "\">" + htmlEscape(h.text) + "</a></li>";
  }
  return box + "</ol></details>\n";
}

// Copies the embedded text into the answer; a name that is not among the embedded files gives 404,
// not an empty body.
Response builtIn(const std::string& asset, const char* type) {
  auto text = base::embeddedFile(asset);
  if (!text) return notFound();
  Response w;
  w.setHeader("content-type", type);
  w.body = std::string(*text);
  return w;
}

// "_assets/style.css", "app.js", "common.js", "panel.js", "build.js",
// "guard.js" and "press.js" (the desk's own guard of presses).
Response staticText(const std::string& rest) {
  // Keeps what follows the first slash, so "_assets/app.js" gives "app.js". Without a slash, npos
  // + 1 wraps to 0 and the whole text is kept. The name is compared with a fixed list before it
  // joins an asset path, so "_assets/a/app.js" gives "a/app.js" and ends as 404.
  std::string name = rest.substr(rest.find('/') + 1);
  if (name == "style.css") return builtIn("assets/library/" + name, "text/css; charset=utf-8");
  if (name == "app.js" || name == "common.js" || name == "panel.js" || name == "build.js" || name == "guard.js") {
    return builtIn("assets/library/" + name, "text/javascript; charset=utf-8");
  }
  if (name == "press.js") return builtIn("assets/desk/lib/press.js", "text/javascript; charset=utf-8");
  return notFound();
}

// "_panel" (the Library tab) and "_build" (the Build tab): the same page
// with its own title and script, after the shared one.
Response panelPage(const std::string& rest) {
  // Any rest other than "_panel" gets the Build page. In the markup below, guard.js is a module,
  // which browsers run once the document is parsed, so after the two plain scripts although it
  // stands before them.
  bool library = rest == "_panel";
  std::string out = std::string(kHead) + "<title>" + (library ? "Library" : "Build") + "</title>\n" +
                    std::string(kStyle) + "</head>\n<body class=\"panel\">\n<div id=\"root\"><p class=\"dim\">Loading…</p></div>\n"
                    "<script type=\"module\" src=\"/library/_assets/guard.js\"></script>\n"
                    "<script src=\"/library/_assets/common.js\"></script>\n<script src=\"/library/_assets/" +
                    (library ? "panel.js" : "build.js") + "\"></script>\n</body>\n</html>\n";
  return htmlAnswer(std::move(out));
}

}  // namespace

std::string homePage(const Library& lib) {
  std::string cards;
  for (const Collection& c : lib.Collections()) {
    // The pages are listed just to be counted, and only for a collection without a description.
    std::string line = c.Description.empty() ? std::to_string(c.Pages().size()) + " pages" : c.Description;
    cards += "<a class=\"card\" href=\"/library/" + c.Name + "/\"><b>" + htmlEscape(c.Title) +
             "</b><span>" + htmlEscape(line) + "</span></a>\n";
  }
  if (cards.empty()) {
    cards =
        "<p>No collections yet. An agent makes one with the hub's <code>library_create</code> tool, "
        "or run <code>vellumark-tessary library create &lt;name&gt;</code>.</p>\n";
  }
  std::string page(kHead);
  page += "<title>Library</title>\n";
  page += kStyle;
  page += "</head>\n<body>\n<header class=\"top\"><span class=\"name\">📚 Library</span></header>\n";
  page += "<main class=\"home\">\n<h1>Your library</h1>\n";
  page += "<p class=\"lede\">Documents Vellumark Tessary keeps for you: each collection is a git repo, "
          "written by your agents, every change with who and why.</p>\n";
  page += "<div class=\"cards\">\n" + cards + "</div>\n</main>\n</body>\n</html>\n";
  return page;
}

// The path returned need not exist: a collection without pages gives "index.md" too, and pageView
// then answers 404 with the text of the failed read.
std::string landing(const Collection& c) {
  if (c.Read("index.md")) return "index.md";
  auto pages = c.Pages();
  return pages.empty() ? "index.md" : pages.front().Path;
}

// Opens a heading whenever the section differs from that of the page before, so pages of one
// section must stand together in the list; a section that came back later would get a second
// heading. Both strings are built in one pass and so keep the same order and the same current
// page.
std::pair<std::string, std::string> nav(const Collection& c, std::string_view current,
                                        const std::vector<Page>& pages) {
  std::string side, options;
  // An empty section name is a value of its own. With a plain string here, a first page whose
  // section is "" would look as if its heading were already open.
  std::optional<std::string> section;  // none: no section has been opened
  for (const Page& p : pages) {
    if (!section || *section != p.Section) {
      side += "<h4>" + htmlEscape(p.Section) + "</h4>\n";
      section = p.Section;
    }
    bool on = p.Path == current;
    std::string href = "/library/" + c.Name + "/" + htmlEscape(p.Path);
    side += "<a href=\"" + href + "\"" + (on ? " class=\"on\"" : "") + ">" + htmlEscape(p.Title) + "</a>\n";
    options += "<option value=\"" + href + "\"" + (on ? " selected" : "") + ">" + htmlEscape(p.Section) +
               " · " + htmlEscape(p.Title) + "</option>\n";
  }
  return {std::move(side), std::move(options)};
}

Response pageView(const Library& lib, const Collection& c, const std::string& path) {
  // The version the page is drawn from, taken before it is read: a change
  // made after this is always seen by the page's live reload, even one made
  // before the page could ask (a dropped connection, a hidden tab).
  LastChangeInfo last = c.LastChange(path);
  std::string version = c.VersionAfter(path, last.commit);
  auto read = c.Read(path);
  if (!read) return base::plainAnswer(404, read.error().message());
  // These are references into read, which has to stay alive until the page is put together.
  const auto& [content, page] = *read;
  std::vector<Page> pages = c.Pages();
  RenderedPage rendered = render(c.Name, path, content, pages);
  auto [side, options] = nav(c, path, pages);

  std::string article = std::move(rendered.html);
  std::string looseBox;
  // Three headings give no contents box, four do. It goes right after the first closing h1 tag,
  // whose length is the 5 added below; an article without one gets the box above it instead,
  // through looseBox.
  if (rendered.headings.size() >= 4) {
    std::string box = contentsBox(rendered.headings);
    if (auto h1 = article.find("</h1>"); h1 != std::string::npos) {
      article.insert(h1 + 5, "\n" + box);
    } else {
      looseBox = std::move(box);
    }
  }

  std::string out(kHead);
  // The 2048 is room for the fixed markup and the short texts. It only spares reallocations, and
  // the string grows past it when needed.
  out.reserve(article.size() + side.size() + options.size() + 2048);
  out += "<meta name=\"robots\" content=\"noindex,nofollow\">\n";
  out += "<title>" + htmlEscape(page.Title) + " · " + htmlEscape(c.Title) + "</title>\n";
  out += kStyle;
  out += "</head>\n<body data-collection=\"" + c.Name + "\" data-path=\"" + htmlEscape(path) +
         "\" data-version=\"" + htmlEscape(version) + "\">\n";
  // The collection's own address: "./" would lead into a page's folder.
  out += "<header class=\"top\"><a class=\"name\" href=\"/library/\">📚</a><a class=\"name\" href=\"/library/" +
         c.Name + "/\">" + htmlEscape(c.Title) + "</a>";
  out += "<input id=\"q\" type=\"search\" placeholder=\"Search\" aria-label=\"Search this collection\">";
  out += "<button id=\"sync\" type=\"button\" title=\"Fetch the newest from the other computers\">⟳</button>"
         "</header>\n";
  out += "<div class=\"wrap\">\n<nav class=\"side\">\n" + side + "</nav>\n<main>\n";
  out += "<div class=\"menu\"><select aria-label=\"Pages\">\n" + options + "</select></div>\n";
  out += "<div class=\"meta\">" + metaLine(lib, c, path, page, last) + "</div>\n";
  out += looseBox;
  out += "<article>\n";
  out += article;
  out += "</article>\n</main>\n</div>\n<script src=\"/library/_assets/app.js\"></script>\n</body>\n</html>\n";
  return htmlAnswer(std::move(out));
}

// Each refusal is the same 404, so an answer does not tell a file in the trash from one that is
// missing or of a type not served. The trash is checked twice, on the path as asked and on the one
// resolve gives back, because a different spelling may turn out to lie there.
Response collectionFile(const Collection& c, const std::string& path) {
  if (path.starts_with("_trash/")) return notFound();
  auto resolved = c.resolve(path);
  if (!resolved || resolved->rel.starts_with("_trash/")) return notFound();
  // Judged by the resolved file's name and not by the path asked for. A type outside the table,
  // such as a page's .md, is not served here.
  auto type = fileType(resolved->file);
  if (!type) return notFound();
  // Never a blocking read: a FIFO named like a picture would hold the thread.
  auto bytes = base::readRegularFile(resolved->file, kMaxFileRead);
  if (!bytes) return notFound();
  Response w;
  w.setHeader("content-type", *type);
  w.body = std::move(*bytes);
  return w;
}

// The hooks share a signature for each kind of route, so the adapters drop the arguments their
// function has no use for. They capture nothing and get the site anew with each request.
void installPages(SiteRoutes& routes) {
  routes.home = [](LibrarySite& site, const Request&, const std::string&) {
    return htmlAnswer(homePage(site.lib()));
  };
  routes.staticText = [](LibrarySite&, const Request&, const std::string& rest) { return staticText(rest); };
  routes.panelPage = [](LibrarySite&, const Request&, const std::string& rest) { return panelPage(rest); };
  // Draws the opening page at the collection's own address, with no redirect to the page's path.
  routes.landing = [](LibrarySite& site, const Request&, const Collection& c, const std::string&) {
    return pageView(site.lib(), c, landing(c));
  };
  routes.pageView = [](LibrarySite& site, const Request&, const Collection& c, const std::string& rest) {
    return pageView(site.lib(), c, rest);
  };
  routes.file = [](LibrarySite&, const Request&, const Collection& c, const std::string& rest) {
    return collectionFile(c, rest);
  };
}

}  // namespace tessary::library
