// The library's reading pages: rendering and its link rewriting as tables,
// the home page, page views, files and static texts through the site.
#include "hub/library/pages.h"

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/text/text.h"
#include "hub/library/render.h"
#include "library_fixture.h"

namespace tessary::library {
namespace {

// Builds page entries in memory: title "T " plus the path, not read-only, no date. render and nav
// work from such a list, so these tests need no files.
std::vector<Page> pagesOf(std::vector<std::pair<std::string, std::string>> paths) {
  std::vector<Page> out;
  for (auto& [path, section] : paths) out.push_back(Page{path, "T " + path, section, false, ""});
  return out;
}

// Steps one byte past the start of each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(LibraryRender, LinksBetweenPagesGoToTheirAddresses) {
  auto pages = pagesOf({{"index.md", ""}, {"guide/intro.md", "guide"}, {"guide/other.md", "guide"},
                        {"notes/other.md", "notes"}, {"notes/deep.md", "notes"}, {"a b.md", ""}});
  // The links are rendered as part of guide/intro.md. A target is looked up from that page's
  // folder first and then by its base name: "notes/other.md" becomes guide/notes/other.md, which
  // is no page, so other.md is searched for and guide/other.md is taken. A target with a blank
  // reaches the lookup as "a%20b.md" and so misses the listed page "a b.md". A link with a title
  // is left as it was written.
  struct Case {
    const char* name;
    std::string markdown;
    std::string html;  // the paragraph's inside
  } cases[] = {
      {"a page in the same folder, with its fragment", "[o](other.md#part)",
       R"(<a href="/library/plans/guide/other.md#part">o</a>)"},
      {"a page elsewhere by its base name", "[d](deep.md)", R"(<a href="/library/plans/notes/deep.md">d</a>)"},
      {"a folder up", "[i](../index.md)", R"(<a href="/library/plans/index.md">i</a>)"},
      {"a path from the collection's top is joined to the folder", "[n](notes/other.md)",
       R"(<a href="/library/plans/guide/other.md">n</a>)"},
      {"an unknown page is an xref", "[g](gone.md)", R"(<a class="xref" title="gone.md">g</a>)"},
      {"a link with a title stays", R"([t](gone.md "see"))", R"(<a href="gone.md" title="see">t</a>)"},
      {"https opens a new tab", "[w](https://example.com/a?b=1&c=2)",
       R"(<a href="https://example.com/a?b=1&amp;c=2" target="_blank" rel="noopener">w</a>)"},
      {"an autolink too", "see www.example.com", R"(see <a href="http://www.example.com" target="_blank" rel="noopener">www.example.com</a>)"},
      {"mailto stays", "<mailto:a@b.c>", R"(<a href="mailto:a@b.c">mailto:a@b.c</a>)"},
      {"a fragment stays", "[s](#here)", R"(<a href="#here">s</a>)"},
      {"an unsafe scheme is emptied, then an xref", "[x](javascript:alert(1))", R"(<a class="xref" title="">x</a>)"},
      {"a blank in a page's name is escaped by the renderer", "[b](<a b.md>)", R"(<a class="xref" title="a%20b.md">b</a>)"},
      {"a quote in the target is escaped", "[q](gone\".md)", R"(<a class="xref" title="gone%22.md">q</a>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderedPage r = render("plans", "guide/intro.md", c.markdown, pages);
    // The whole output is compared, so stray markup around the link would fail the case too.
    EXPECT_EQ(r.html, "<p>" + c.html + "</p>\n");
  }
  // A top-level page's folder is ".".
  EXPECT_EQ(render("plans", "index.md", "[o](guide/other.md)", pages).html,
            "<p><a href=\"/library/plans/guide/other.md\">o</a></p>\n");
}

TEST(LibraryRender, HeadingsGetUniqueIdsAndLevelTwoOnesAreListed) {
  // Two equal headings, then one whose own text equals the id the second was given, to force a
  // clash with a generated id. The last heading is underlined with dashes, which is also level
  // two.
  RenderedPage r = render("plans", "a.md",
                          "# Title\n\n## Setup & Use\n\n## Setup & Use\n\n## setup--use-1\n\n"
                          "### Deeper\n\n## With `code` and [a link](b.md)\n\n## Café au lait\n\nSetext\n------\n",
                          {});
  // Levels one and three get ids in the HTML but are missing from the list compared below.
  EXPECT_NE(r.html.find("<h1 id=\"title\">Title</h1>"), std::string::npos) << r.html;
  EXPECT_NE(r.html.find("<h3 id=\"deeper\">Deeper</h3>"), std::string::npos);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : r.headings) got.emplace_back(h.id, h.text);
  // "Setup & Use" is put in lower case, loses the "&", and both blanks become dashes:
  // "setup--use". The second one gets "-1". The third finds "setup--use-1" taken and becomes
  // "setup--use-1-1". Markup inside a heading is reduced to its text, and letters such as "é" are
  // kept.
  std::vector<std::pair<std::string, std::string>> want = {
      {"setup--use", "Setup & Use"},
      {"setup--use-1", "Setup & Use"},
      {"setup--use-1-1", "setup--use-1"},
      {"with-code-and-a-link", "With code and a link"},
      {"café-au-lait", "Café au lait"},
      {"setext", "Setext"},
  };
  EXPECT_EQ(got, want);
  // Outer blanks go first, then the apostrophe and question mark are dropped. When nothing is
  // left, as with "!!!", the id falls back to "section".
  EXPECT_EQ(headingSlug("  What's new?  "), "whats-new");
  EXPECT_EQ(headingSlug("!!!"), "section");
}

TEST(LibraryRender, RawHTMLNeverReachesThePage) {
  // Raw HTML as a block, as an inline image and as an inline link, plus the same script tag inside
  // a code fence, where it is text to be shown.
  RenderedPage r = render("plans", "a.md",
                          "<script>alert(1)</script>\n\nText <img src=x onerror=alert(2)> and "
                          "<a href=\"javascript:x\">a</a>\n\n```\n<script>in code</script>\n```\n",
                          {});
  // The search covers the code block too: its tag is escaped to "&lt;script", so no literal
  // "<script" may be left anywhere.
  EXPECT_EQ(r.html.find("<script"), std::string::npos) << r.html;
  EXPECT_EQ(r.html.find("<img"), std::string::npos);
  EXPECT_EQ(r.html.find("javascript"), std::string::npos);
  EXPECT_NE(r.html.find("&lt;script&gt;in code&lt;/script&gt;"), std::string::npos);
}

// Inlines nested hundreds of thousands deep in a heading, as an agent or a
// collection's remote may write them: the heading keeps its text and id.
TEST(LibraryRender, DeeplyNestedHeadingsRenderWhole) {
  // Repeats a text n times, reserving the full length first so that long results are built without
  // copying over and over.
  auto times = [](std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // Each case wraps a single letter: 400000 signs on either side, or 200000 images nested in each
  // other's alternative text. A renderer that calls itself once per level could run out of stack
  // here.
  struct Case {
    const char* name;
    std::string open, inside, close;
  } cases[] = {
      {"emphasis around a letter", std::string(400000, '*'), "x", std::string(400000, '*')},
      {"underscores", std::string(400000, '_'), "y", std::string(400000, '_')},
      {"images inside images", times("![", 200000), "z", times("](u)", 200000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The heading before it is level one and is not listed, so the list must hold exactly the
    // nested one.
    RenderedPage r = render("plans", "a.md", "# t\n\n## " + c.open + c.inside + c.close + "\n", {});
    ASSERT_EQ(r.headings.size(), 1u);
    // With the markup stripped a single letter remains, and it serves as the id unchanged.
    EXPECT_EQ(r.headings[0].id, c.inside);
    EXPECT_NE(r.html.find("<h2 id=\"" + c.inside + "\">"), std::string::npos);
  }
}

TEST(LibraryNav, SectionsOpenHeadingsAndTheCurrentPageIsMarked) {
  // Made by hand with just a name, which is what the addresses are built from.
  Collection c;
  c.Name = "plans";
  // The last page returns to the empty section after "Guide <1>". A heading is opened whenever the
  // section differs from the previous page's, so the empty one appears twice; pages are not
  // regrouped.
  auto pages = pagesOf({{"a.md", ""}, {"b.md", ""}, {"g/x & y.md", "Guide <1>"}, {"c.md", ""}});
  // Two renderings of the same list: the links for the side bar and the options of a select box.
  // The path given is the current page, marked with class "on" in one and "selected" in the other.
  auto [side, options] = nav(c, "g/x & y.md", pages);
  EXPECT_EQ(side,
            "<h4></h4>\n"
            "<a href=\"/library/plans/a.md\">T a.md</a>\n"
            "<a href=\"/library/plans/b.md\">T b.md</a>\n"
            "<h4>Guide &lt;1&gt;</h4>\n"
            "<a href=\"/library/plans/g/x &amp; y.md\" class=\"on\">T g/x &amp; y.md</a>\n"
            "<h4></h4>\n"
            "<a href=\"/library/plans/c.md\">T c.md</a>\n");
  EXPECT_EQ(count(options, "<option "), 4u);
  EXPECT_NE(options.find("<option value=\"/library/plans/g/x &amp; y.md\" selected>Guide &lt;1&gt; · T g/x &amp; y.md</option>"),
            std::string::npos);
  // With an empty section the separator stays in front of the title.
  EXPECT_NE(options.find("<option value=\"/library/plans/a.md\"> · T a.md</option>"), std::string::npos);
}

// Sends real requests to a site that runs on the library of the test, so what is written through
// `lib_` or to disk shows up in the answers.
class PagesTest : public SiteTest {
 protected:
  void SetUp() override {
    // The routes have to be in place before the base SetUp starts the thread that serves them.
    installPages(siteRoutes());
    SiteTest::SetUp();
  }
  // Returns the body even when the status is wrong; the failure is recorded together with the path
  // and the body.
  std::string page(const std::string& path, int status = 200) {
    HttpResponse a = call("GET", path);
    EXPECT_EQ(a.status, status) << path << ": " << a.body;
    return a.body;
  }
};

TEST_F(PagesTest, TheHomePageShowsACardPerCollection) {
  // Asked for before a collection exists, to get the text for an empty library.
  std::string empty = page("/library/");
  EXPECT_NE(empty.find("<p>No collections yet. An agent makes one with the hub's <code>library_create</code> "
                       "tool, or run <code>vellumark-tessary library create &lt;name&gt;</code>.</p>"),
            std::string::npos)
      << empty;
  EXPECT_EQ(call("GET", "/library/").header("content-type"), "text/html; charset=utf-8");

  make("plans");
  Collection notes = make("notes");
  // Changed on disk while the site runs; the next request shows it without a restart.
  write(notes.dir() + "/collection.json", R"({"title": "Notes & <more>", "description": "Jo's notes"})");
  std::string home = page("/library/");
  // Without a description the card shows the number of pages; with one, as in the card below, it
  // shows the description, with the apostrophe escaped too.
  EXPECT_NE(home.find("<a class=\"card\" href=\"/library/plans/\"><b>plans</b><span>1 pages</span></a>"),
            std::string::npos)
      << home;
  EXPECT_NE(home.find("<a class=\"card\" href=\"/library/notes/\"><b>Notes &amp; &lt;more&gt;</b><span>Jo&#39;s notes</span></a>"),
            std::string::npos);
  // The cards are ordered by name, not by age: "plans" was made first.
  EXPECT_LT(home.find("/library/notes/"), home.find("/library/plans/"));
  EXPECT_EQ(home.find("No collections yet"), std::string::npos);
  EXPECT_EQ(home.find("<script"), std::string::npos);
  EXPECT_NE(home.find("<title>Library</title>"), std::string::npos);
  EXPECT_NE(home.find("<span class=\"name\">📚 Library</span>"), std::string::npos);
}

TEST_F(PagesTest, APageViewHasItsNavigationContentsAndLastChange) {
  Collection c = make("plans");
  ASSERT_TRUE(lib_->Write(c, "guide/intro.md",
                          "# Intro\n\nSee [o](other.md#part).\n\n<script>alert(1)</script>\n\n"
                          "## A\n## B\n## C\n## D\n",
                          "write the intro", "Ann & Co"));
  ASSERT_TRUE(lib_->Write(c, "guide/three.md", "# Three\n\n## A\n## B\n## C\n", "three", "Bo"));
  ASSERT_TRUE(lib_->Write(c, "guide/loose.md", "## A\n## B\n## C\n## D\n", "loose", "Bo"));
  std::string intro = page("/library/plans/guide/intro.md");
  // The version it is drawn from, for its live reload to compare with.
  EXPECT_NE(intro.find("<body data-collection=\"plans\" data-path=\"guide/intro.md\" data-version=\"" +
                       load("plans").Version("guide/intro.md") + "\">"),
            std::string::npos);
  EXPECT_NE(intro.find("<title>Intro · plans</title>"), std::string::npos);
  EXPECT_NE(intro.find("<a class=\"xref\" title=\"other.md#part\">o</a>"), std::string::npos);
  EXPECT_EQ(intro.find("<script>alert"), std::string::npos);
  EXPECT_EQ(count(intro, "<script"), 1u);
  EXPECT_NE(intro.find("<script src=\"/library/_assets/app.js\"></script>"), std::string::npos);
  std::string today = localDate(base::nowMs());
  EXPECT_NE(intro.find("<div class=\"meta\"><code>guide/intro.md</code> · " + today +
                       " by Ann &amp; Co: write the intro</div>"),
            std::string::npos)
      << intro;
  std::string box = "<details class=\"toc\"><summary>On this page</summary><ol><li><a href=\"#a\">A</a></li>"
                    "<li><a href=\"#b\">B</a></li><li><a href=\"#c\">C</a></li><li><a href=\"#d\">D</a></li></ol></details>";
  EXPECT_NE(intro.find("<h1 id=\"intro\">Intro</h1>\n" + box), std::string::npos) << intro;
  EXPECT_NE(intro.find("<a href=\"/library/plans/guide/intro.md\" class=\"on\">Intro</a>"), std::string::npos);
  EXPECT_NE(intro.find("<input id=\"q\" type=\"search\" placeholder=\"Search\" aria-label=\"Search this collection\">"),
            std::string::npos);
  EXPECT_NE(intro.find("<button id=\"sync\" type=\"button\" title=\"Fetch the newest from the other computers\">⟳</button>"),
            std::string::npos);

  EXPECT_EQ(page("/library/plans/guide/three.md").find("class=\"toc\""), std::string::npos);
  std::string loose = page("/library/plans/guide/loose.md");
  EXPECT_NE(loose.find("</div>\n<details class=\"toc\">"), std::string::npos) << loose;
  EXPECT_LT(loose.find("class=\"toc\""), loose.find("<article>"));

  // The page with another letter case in its extension is a page view too;
  // a missing page is the library's text.
  ASSERT_TRUE(lib_->Write(c, "Up.MD", "# Up\n", "up", "Bo"));
  EXPECT_NE(page("/library/plans/Up.MD").find("<h1 id=\"up\">Up</h1>"), std::string::npos);
  HttpResponse missing = call("GET", "/library/plans/none.md");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, load("plans").Read("none.md").error().message() + "\n");
  EXPECT_EQ(missing.header("content-type"), "text/plain; charset=utf-8");
}

// The page of the issue: 800 KB of emphasis around one letter. It is
// shown, and the site goes on answering.
TEST_F(PagesTest, ADeeplyNestedPageIsShown) {
  Collection c = make("plans");
  // Two runs of 400000 stars stay under the 2 MB limit for a page, so Write accepts it.
  std::string stars(400000, '*');
  ASSERT_TRUE(lib_->Write(c, "deep.md", "# " + stars + "x" + stars + "\n", "deep", "Bo"));
  std::string deep = page("/library/plans/deep.md");
  EXPECT_NE(deep.find("<h1 id=\"x\">"), std::string::npos);
  // Checks that the parts around the text are there as well, and not a page that breaks off. The
  // home page is then requested to show that the server still answers.
  EXPECT_NE(deep.find("<script src=\"/library/_assets/app.js\"></script>"), std::string::npos);
  EXPECT_NE(page("/library/").find("/library/plans/"), std::string::npos);
}

TEST_F(PagesTest, TheMetaLineShowsMountsAndTheLastSyncError) {
  Collection c = make("plans");
  std::string outside = tmp_.path() + "/outside";
  write(outside + "/a.md", "# Outside A\n");
  write(c.dir() + "/collection.json",
        R"({"title": "Plans", "mounts": [{"name": "docs", "path": ")" + outside + R"("}]})");
  c = load("plans");
  std::string mount = page("/library/plans/docs/a.md");
  // The expected date is taken from the library, and must not be empty, or the comparison below
  // would prove little.
  std::string updated = c.Read("docs/a.md")->second.Updated;
  ASSERT_FALSE(updated.empty());
  EXPECT_NE(mount.find("<div class=\"meta\"><code>docs/a.md</code> · read-only, from its own folder · updated " +
                       updated + "</div>"),
            std::string::npos)
      << mount;

  gitOK(c.dir(), {"remote", "add", "origin", tmp_.path() + "/no-such-remote.git"});
  // The remote's path does not exist, so the pass fails. The site shares this same library object
  // and therefore shows the error remembered here.
  ASSERT_FALSE(lib_->Sync(c));
  std::string error = lib_->LastSync("plans")->Error;
  std::string index = page("/library/plans/");
  // The error may quote git's output, so it is escaped before it is compared, as the page has to
  // do.
  EXPECT_NE(index.find(" · <span class=\"warn\">sync: " + base::htmlEscape(error) + "</span></div>"),
            std::string::npos)
      << index;
  EXPECT_NE(index.find("data-path=\"index.md\""), std::string::npos);
}

TEST_F(PagesTest, ACollectionOpensOnIndexElseItsFirstPage) {
  Collection c = make("plans");
  // Asked without the closing slash. The client follows no redirect, so the expected 200 means
  // that the page is sent directly.
  EXPECT_NE(page("/library/plans").find("data-path=\"index.md\""), std::string::npos);
  ASSERT_TRUE(lib_->Write(c, "b/z.md", "# Z\n", "z", "Bo"));
  // With index.md in the trash, b/z.md is the one page left and becomes the landing page.
  ASSERT_TRUE(lib_->Trash(c, "index.md", "gone", "Bo"));
  c = load("plans");
  EXPECT_EQ(landing(c), c.Pages().front().Path);
  EXPECT_NE(page("/library/plans/").find("data-path=\"" + c.Pages().front().Path + "\""), std::string::npos);

  Collection empty = make("empty");
  ASSERT_TRUE(lib_->Trash(empty, "index.md", "gone", "Bo"));
  // No page is left to open, so the answer is 404 with the text for a missing index.md.
  HttpResponse none = call("GET", "/library/empty/");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, load("empty").Read("index.md").error().message() + "\n");
}

TEST_F(PagesTest, FilesAreServedByTheirExtensionOnly) {
  Collection c = make("plans");
  // The escape ends before "P", which is no hex digit, so the content starts with the single byte
  // 0x89 as a PNG file does.
  write(c.dir() + "/pics/Shot.PNG", "\x89PNG....");
  write(c.dir() + "/notes.txt", "plain");
  write(c.dir() + "/data.csv", "a,b");
  write(c.dir() + "/data.json", "{}");
  write(c.dir() + "/_trash/2026-01-01/old.png", "old");
  write(c.dir() + "/noext", "x");
  // The extension decides, in any letter case: Shot.PNG is an image, and csv goes out as plain
  // text. The refusals share one answer, whether the type is not served (json, no extension), the
  // path leads into _trash, even by way of "..", or there is no such file. A folder named pics.png
  // is created below to show that the name alone is not enough.
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* body;
  } cases[] = {
      {"/library/plans/pics/Shot.PNG", 200, "image/png", "\x89PNG...."},
      {"/library/plans/notes.txt", 200, "text/plain; charset=utf-8", "plain"},
      {"/library/plans/data.csv", 200, "text/plain; charset=utf-8", "a,b"},
      {"/library/plans/data.json", 404, "text/plain; charset=utf-8", "not found\n"},
      {"/library/plans/_trash/2026-01-01/old.png", 404, "text/plain; charset=utf-8", "not found\n"},
      {"/library/plans/pics/../_trash/2026-01-01/old.png", 404, "text/plain; charset=utf-8", "not found\n"},
      {"/library/plans/noext", 404, "text/plain; charset=utf-8", "not found\n"},
      {"/library/plans/missing.png", 404, "text/plain; charset=utf-8", "not found\n"},
      {"/library/plans/pics.png", 404, "text/plain; charset=utf-8", "not found\n"},
      {"/library/plans/_edit", 404, "text/plain; charset=utf-8", "not found\n"},
  };
  ::mkdir((c.dir() + "/pics.png").c_str(), 0755);  // a folder is no file
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    HttpResponse a = call("GET", k.path);
    EXPECT_EQ(a.status, k.status);
    EXPECT_EQ(a.header("content-type"), k.type);
    EXPECT_EQ(a.body, k.body);
  }
}

TEST_F(PagesTest, TheStyleSheetAndScriptAreBuiltIn) {
  HttpResponse css = call("GET", "/library/_assets/style.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
  // Looks for the dark colour scheme as a sign that the real style sheet was sent, not just a body
  // with the right type.
  EXPECT_NE(css.body.find("prefers-color-scheme: dark"), std::string::npos);
  HttpResponse js = call("GET", "/library/_assets/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
  // The script carries the address it asks for a page's version, which ties it to that route's
  // name.
  EXPECT_NE(js.body.find("_version?path="), std::string::npos);
  for (std::string name : {"common.js", "panel.js", "build.js"}) {
    SCOPED_TRACE(name);
    HttpResponse script = call("GET", "/library/_assets/" + name);
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_FALSE(script.body.empty());
  }
  // A name that is not among the built-in ones is an error, not an empty script.
  EXPECT_EQ(call("GET", "/library/_assets/other.js").status, 404);
}

TEST_F(PagesTest, ThePanelPagesLoadTheSharedScriptFirst) {
  // Two pages with the same frame; the title and the page's own script are what differ.
  struct Case {
    std::string path, title, script;
  } cases[] = {{"/library/_panel", "Library", "panel.js"}, {"/library/_build", "Build", "build.js"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    HttpResponse a = call("GET", k.path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(a.body.find("<title>" + k.title + "</title>"), std::string::npos);
    EXPECT_NE(a.body.find("<body class=\"panel\">"), std::string::npos);
    EXPECT_NE(a.body.find("Loading…"), std::string::npos);
    auto common = a.body.find("<script src=\"/library/_assets/common.js\"></script>");
    auto own = a.body.find("<script src=\"/library/_assets/" + k.script + "\"></script>");
    // Both must be found before they are compared: a missing script gives npos, the largest value,
    // and the order check could then pass by accident.
    ASSERT_NE(common, std::string::npos);
    ASSERT_NE(own, std::string::npos);
    // Plain script elements run in the order of the document, so common.js has run by the time the
    // page's own script starts.
    EXPECT_LT(common, own);
  }
}

}  // namespace
}  // namespace tessary::library
