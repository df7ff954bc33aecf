// Page checks and the shared layout: the header laid into every page with
// links fixed for sub-folders and the current page marked, the report's
// problems, orphans, and a second run that changes nothing.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/files.h"
#include "hub/apphost/app.h"
#include "hub/builder/history.h"
#include "hub/sites/sitemap.h"
#include "hub/sites/tidy.h"
#include "hub/spaces/space_fixture.h"
#include "test_support.h"

namespace tessary::sites {
namespace {

namespace fs = std::filesystem;

// Builds a page that meets the head checks when it gets a title and a description of fitting
// length. The empty header and footer marker pairs mark where the shared layout is laid in; the
// tests' pages without them stay as they are. The up prefix goes before img/share.png and
// site.css, so a page one folder down passes "../" and links ../site.css. An empty title still
// writes the title element, which the report counts as no title.
std::string page(const std::string& title, const std::string& desc, const std::string& body,
                 const std::string& up = "") {
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" + title +
         "</title><meta name=\"description\" content=\"" + desc +
         "\"><meta property=\"og:title\" content=\"x\"><meta property=\"og:image\" content=\"" + up + "img/share.png\">"
         "<link rel=\"stylesheet\" href=\"" + up + "site.css\"></head><body>\n<!-- site:header -->\n<!-- /site:header -->\n"
         "<main id=\"main\">" + body + "</main>\n<!-- site:footer -->\n<!-- /site:footer -->\n</body></html>\n";
}

// At 130 characters this lies inside the accepted range of 50 to 170, so a page that uses it draws
// no line about its description and a test can look at another rule alone.
const std::string kDesc(130, 'd');

// Gives each test a site folder of its own inside a temporary one. The folder does not exist until
// a test creates it or writes a first file, so a test that calls siteTidy before writing has to
// create it.
class Tidy : public ::testing::Test {
 protected:
  // Creates the parent folders first, so a test can name a nested page such as
  // blog/more/index.html without setting up its folders.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(dir + "/" + rel).parent_path());
    testing::writeAll(dir + "/" + rel, text);
  }
  std::string read(const std::string& rel) { return testing::readAll(dir + "/" + rel); }
  // Must stay above dir: members are initialized in the order they are declared, and dir asks tmp
  // for its path.
  testing::TempDir tmp;
  std::string dir = tmp.file("site");
};

// Pins which files count as pages. An empty folder and one with HTML files only in skipped folders
// give the same sentence. The name data is skipped at the top of the site but not deeper down, so
// blog/data/e.HTML is a page. The ending matches in capitals too, and the list comes back sorted
// although the files are written in another order.
TEST_F(Tidy, FindsPagesOutsideSkippedFolders) {
  fs::create_directories(dir);
  EXPECT_EQ(siteTidy(dir, true), "No pages (.html files) in this app yet.");
  for (const char* f : {"_layout/header.html", "data/a.html", ".git/b.html", "node_modules/c.html", "logs/d.html"})
    write(f, "<p>");
  EXPECT_EQ(siteTidy(dir, true), "No pages (.html files) in this app yet.");
  write("blog/data/e.HTML", "x");
  write("b.html", "x");
  write("a.html", "x");
  EXPECT_EQ(sitePages(dir), (std::vector<std::string>{"a.html", "b.html", "blog/data/e.HTML"}));
}

// siteResolve turns a link, read from the page that holds it, into a path from the site's root.
// From blog/first-post.html, "../about.html" becomes about.html and "./" becomes blog/index.html.
// An ending may be left out: "about" finds about.html and "blog" finds the folder's index.
TEST_F(Tidy, ResolvesLinksAsTheServerServesThem) {
  write("index.html", "x");
  write("about.html", "x");
  write("blog/index.html", "x");
  write("blog/first-post.html", "x");
  // local says whether the link points into this site, exists whether a file was found for it. A
  // link that is not local has an empty path and does not exist; a local one that finds nothing
  // keeps its path as written, as "nope" and "../../x.html" do.
  struct Case {
    std::string page, link, path;
    bool local, exists;
  };
  std::vector<Case> cases = {
      {"index.html", "about", "about.html", true, true},
      {"index.html", " about.html#team ", "about.html", true, true},
      {"blog/first-post.html", "../about.html", "about.html", true, true},
      {"blog/first-post.html", "./", "blog/index.html", true, true},
      {"blog/first-post.html", "..", "index.html", true, true},
      {"index.html", "/blog/", "blog/index.html", true, true},
      {"index.html", "blog", "blog/index.html", true, true},
      {"index.html", "nope", "nope", true, false},
      {"index.html", "../../x.html", "../../x.html", true, false},
      {"index.html", "img/a.png", "img/a.png", true, false},
      {"index.html", "#top", "", false, false},
      {"index.html", "?q=1", "", false, false},
      {"index.html", "//cdn.example/x.js", "", false, false},
      {"index.html", "mailto:a@b.c", "", false, false},
      {"index.html", "https://example.com/", "", false, false},
  };
  // The link is printed with each failed check, since the rows share these three lines and the
  // line number alone would not tell which row failed.
  for (const auto& c : cases) {
    auto t = siteResolve(dir, c.page, c.link);
    EXPECT_EQ(t.path, c.path) << c.link;
    EXPECT_EQ(t.local, c.local) << c.link;
    EXPECT_EQ(t.exists, c.exists) << c.link;
  }
  // The same rule two levels down: a folder named without a slash at its end leads to its index
  // page, not to the folder.
  fs::create_directories(dir + "/blog/more");
  write("blog/more/index.html", "x");
  EXPECT_EQ(siteResolve(dir, "index.html", "blog/more").path, "blog/more/index.html");
}

// Runs the copy and the report on six pages, with a different set of faults on most of them, then
// compares the whole report text. Changing a sentence, the order of the pages or the order of
// lines under a page breaks this test on purpose, because the report is read as text.
TEST_F(Tidy, LaysTheHeaderIntoEveryPageAndReportsWhatToFix) {
  // The header is written as seen from the site's root and has one link of each kind: an anchor,
  // relative pages, a path from the root, an outside address and a picture. Home already carries
  // aria-current here, so the copy has to take the mark off on other pages as well as put it on.
  write("_layout/header.html",
        "<a class=\"skip\" href=\"#main\">Skip to content</a>\n<header class=\"site-header\"><a class=\"brand\" "
        "href=\"index.html\">Cafe</a>\n<nav class=\"site-nav\"><a href=\"index.html\" aria-current=\"page\">Home</a> "
        "<a href=\"about.html\">About</a> <a href=\"blog/first-post.html\">Post</a> <a href=\"/x\">X</a> "
        "<a href=\"https://example.com/\">Out</a><img src=\"img/logo.svg\" alt=\"\"></nav></header>\n");
  write("_layout/footer.html", "<footer class=\"site-footer\">© Cafe</footer>\n");
  write("site.css", ":root{}");
  write("img/logo.svg", "<svg/>");
  write("img/share.png", "png");
  write("index.html", page("Home · Cafe", kDesc, "<h1>Cafe</h1>"));
  // Two faults: 49 characters is one below the shortest accepted description, and missing.html
  // does not exist.
  write("about.html", page("About · Cafe", std::string(49, 'a'), "<h1>About</h1><a href=\"missing.html\">m</a>"));
  // Three faults: an empty title, a description of 171 characters, one above the longest accepted,
  // and an h4 straight after an h2. It sits in a folder, so it also shows how the header's links
  // are rewritten.
  write("blog/first-post.html", page("", std::string(171, 'b'), "<h1>Post</h1><h2>a</h2><h4>b</h4>", "../"));
  write("orphan.html", page("Orphan · Cafe", kDesc, "<h1>Lost</h1>"));
  // The error page at the root is held to fewer rules: it is reported for lang, viewport and
  // site.css, but not for a description, sharing tags, markers or having no links to it. The one
  // in blog/ below gets no such leave.
  write("404.html", "<html><head><title>Not found</title></head><body><h1>Gone</h1></body></html>");
  write("blog/404.html", "<html lang=\"en\"><head><title>Blog gone</title></head><body><h1>Gone</h1></body></html>");

  std::string report = siteTidy(dir, true);
  std::string post = read("blog/first-post.html");
  // From blog/ the header's relative links need "../" in front, or they would look for their pages
  // inside blog/.
  EXPECT_NE(post.find("<a class=\"brand\" href=\"../index.html\">"), std::string::npos) << post;
  EXPECT_NE(post.find("<a href=\"../about.html\">About</a>"), std::string::npos) << post;
  // The link to the page itself goes up and back down, ../blog/first-post.html, and is not
  // shortened to first-post.html. The current page is therefore found by where a link leads and
  // not by comparing its text with the file's name.
  EXPECT_NE(post.find("<a href=\"../blog/first-post.html\" aria-current=\"page\">Post</a>"), std::string::npos) << post;
  // The mark that Home has in the header's source must be gone here, or two links would claim to
  // be the current page.
  EXPECT_NE(post.find("<a href=\"../index.html\">Home</a>"), std::string::npos) << post;
  // An anchor, a path from the root and an outside address mean the same from any folder, so these
  // three go in as written.
  EXPECT_NE(post.find("href=\"#main\""), std::string::npos);
  EXPECT_NE(post.find("href=\"/x\""), std::string::npos);
  EXPECT_NE(post.find("href=\"https://example.com/\""), std::string::npos);
  EXPECT_NE(post.find("src=\"../img/logo.svg\""), std::string::npos);
  // The layout is laid between the markers and the markers stay, which is what lets a later run
  // find the same place and replace what is there.
  EXPECT_NE(post.find("<!-- site:footer -->\n<footer class=\"site-footer\">© Cafe</footer>\n<!-- /site:footer -->"),
            std::string::npos);
  std::string index = read("index.html");
  EXPECT_NE(index.find("<a href=\"index.html\" aria-current=\"page\">Home</a>"), std::string::npos) << index;
  // The brand link leads to index.html as well, so it gets the mark too: marking goes by target
  // and is not limited to the menu.
  EXPECT_NE(index.find("<a class=\"brand\" href=\"index.html\" aria-current=\"page\">"), std::string::npos);
  EXPECT_EQ(read("about.html").find("href=\"index.html\" aria-current"), std::string::npos);

  // The four pages with markers were changed; the two error pages have none and count as up to
  // date. The total of 19 is the 17 lines under the pages, 3 + 3 + 5 + 4 + 1 + 1, plus the two
  // pages nobody links to. Links from the shared header count as links: about.html is linked from
  // nowhere else and is not in the last line.
  EXPECT_EQ(report,
            "Copied the header and footer from _layout/ into 4 page(s) (2 already up to date).\n"
            "Checked 6 page(s): 404.html, about.html, blog/404.html, blog/first-post.html, index.html, orphan.html.\n"
            "19 thing(s) to fix:\n"
            "404.html:\n"
            "  - no lang on <html>\n"
            "  - no <meta name=\"viewport\">: it will be tiny on a phone\n"
            "  - does not use site.css\n"
            "about.html:\n"
            "  - the description is 49 characters; 120–160 reads best in search results\n"
            "  - \"/x\" starts with /: use a relative link so the site works from any folder\n"
            "  - \"missing.html\" leads nowhere\n"
            "blog/404.html:\n"
            "  - no <meta name=\"viewport\">: it will be tiny on a phone\n"
            "  - no <meta name=\"description\">\n"
            "  - no og:title / og:image for sharing\n"
            "  - does not use site.css\n"
            "  - missing the <!-- site:header --> / <!-- site:footer --> markers\n"
            "blog/first-post.html:\n"
            "  - no <title>\n"
            "  - the description is 171 characters; 120–160 reads best in search results\n"
            "  - headings skip a level (h4 after h2)\n"
            "  - \"/x\" starts with /: use a relative link so the site works from any folder\n"
            "index.html:\n"
            "  - \"/x\" starts with /: use a relative link so the site works from any folder\n"
            "orphan.html:\n"
            "  - \"/x\" starts with /: use a relative link so the site works from any folder\n"
            "Pages no other page links to: blog/404.html, orphan.html");
  (void)report;

  // Taken after the first run, so it holds the pages with the layout already in them. A second run
  // has to give the same bytes: adding a second "../" or a second aria-current would show up here.
  auto before = read("blog/first-post.html") + read("index.html") + read("about.html") + read("orphan.html");
  std::string again = siteTidy(dir, true);
  EXPECT_TRUE(again.starts_with("Copied the header and footer from _layout/ into 0 page(s) (6 already up to date).\n"))
      << again;
  EXPECT_EQ(before, read("blog/first-post.html") + read("index.html") + read("about.html") + read("orphan.html"));
}

// A site's files hold what people and agents put there: a logo inlined as
// a data address in the shared header, a background pattern written into a
// look's token. Laying the layout into a page in a folder and reading the
// site map take them as they are, however long.
TEST_F(Tidy, APictureInlinedInTheLayoutOrALongTokenIsTakenAsItIs) {
  // A data address is not a file of the site, so it must not get the "../" that the links around
  // it get in blog/post.html. At 400,000 characters it also shows that the length of an attribute
  // does not stop the copy.
  const std::string logo = "data:image/png;base64," + std::string(400'000, 'A');
  write("_layout/header.html", "<header><a class=\"brand\" href=\"index.html\"><img src=\"" + logo +
                                   "\" alt=\"Cafe\"></a> <a href=\"blog/post.html\">Post</a></header>\n");
  write("index.html", page("Home · Cafe", kDesc, "<h1>Cafe</h1><a href=\"blog/post.html\">p</a>"));
  write("blog/post.html", page("Post · Cafe", kDesc, "<h1>Post</h1>", "../"));
  // The value holds quotes, brackets and a colon of its own besides its 300,000 characters, so the
  // token has to be read past its first colon and come back complete.
  const std::string pattern = "url(\"data:image/svg+xml," + std::string(300'000, 'x') + "\")";
  write("site.css", "/* the look \"Clean\" */\n:root{--brand: #2457d6;--bg: " + pattern + "}\n");

  (void)siteTidy(dir, true);
  // One search string spans the brand link, the picture and the menu link, so it matches only if
  // the rewritten links and the untouched picture stand side by side in the right order.
  std::string post = read("blog/post.html");
  EXPECT_NE(post.find("<a class=\"brand\" href=\"../index.html\"><img src=\"" + logo + "\" alt=\"Cafe\"></a> "
                      "<a href=\"../blog/post.html\" aria-current=\"page\">Post</a>"),
            std::string::npos);
  EXPECT_NE(read("index.html").find("<a class=\"brand\" href=\"index.html\" aria-current=\"page\"><img src=\"" + logo),
            std::string::npos);

  // The look takes its name from the quoted word in the stylesheet's comment and its other entries
  // from the tokens, without their leading dashes. The menu lists the header's links in order as
  // paths from the root; this header has no nav element, so the brand link supplies index.html.
  siteMap map = readSiteMap(dir);
  EXPECT_EQ(map.look, (std::map<std::string, std::string>{{"name", "Clean"}, {"brand", "#2457d6"}, {"bg", pattern}}));
  EXPECT_EQ(map.menu, (std::vector<std::string>{"index.html", "blog/post.html"}));
}

// One rule to a row, each run on a fresh site with a single page, so that the sentence looked for
// can come from that page alone.
TEST_F(Tidy, ChecksTheFineRules) {
  // want is a piece of the report, and present says whether it must be there. Rows with false
  // guard against a rule that reports too much.
  struct Case {
    std::string name, body, desc, want;
    bool present;
  };
  // The limits themselves pass: 50 and 170 characters. A hundred é are 200 bytes but 100
  // characters, so a count in bytes would wrongly report them. A heading is measured against the
  // one just before it: h2, h1, h3 is a skip from h1 to h3, and a first heading of h3 has nothing
  // before it to skip from. A bracketed placeholder is a broken target for a picture but not for a
  // link.
  std::vector<Case> cases = {
      {"desc 50", "<h1>x</h1>", std::string(50, 'a'), "the description is", false},
      {"desc 170", "<h1>x</h1>", std::string(170, 'a'), "the description is", false},
      {"desc in code points", "<h1>x</h1>", [] { std::string s; for (int i = 0; i < 100; ++i) s += "é"; return s; }(),
       "the description is", false},
      {"h1 h2 h4", "<h1>a</h1><h2>b</h2><h4>c</h4>", kDesc, "headings skip a level (h4 after h2)", true},
      {"h2 h1 h3", "<h2>a</h2><h1>b</h1><h3>c</h3>", kDesc, "headings skip a level (h3 after h1)", true},
      {"starts with h3", "<h3>a</h3><h1>b</h1>", kDesc, "headings skip", false},
      {"two h1", "<h1>a</h1><h1>b</h1>", kDesc, "2 <h1>; a page has exactly one", true},
      {"no alt", "<h1>a</h1><img src=\"img/x.png\">", kDesc, "a picture without alt text (img/x.png)", true},
      {"placeholder picture", "<h1>a</h1><img src=\"img/[photo-1].jpg\" alt=\"x\">", kDesc,
       "\"img/[photo-1].jpg\" leads nowhere", true},
      {"placeholder link", "<h1>a</h1><a href=\"[Main link]\">x</a>", kDesc, "\"[Main link]\" leads nowhere", false},
      {"mailto placeholder", "<h1>a</h1><a href=\"mailto:[email]\">x</a><a href=\"tel:+1\">t</a>", kDesc, "leads nowhere",
       false},
      {"placeholders", "<h1>[Page heading]</h1><p>[$0] [email] [Page heading]</p>", kDesc,
       "placeholders left: [Page heading] [$0]", true},
      {"style", "<h1>a</h1><style>p{}</style>", kDesc, "has its own <style>", true},
      {"out of site", "<h1>a</h1><a href=\"../../x.html\">x</a>", kDesc, "\"../../x.html\" leads nowhere", true},
  };
  for (const auto& c : cases) {
    // Clears the site before each row, so that no file of an earlier row can satisfy or spoil a
    // check of this one.
    fs::remove_all(dir);
    write("index.html", page("T", c.desc, c.body));
    write("site.css", "");
    write("img/share.png", "png");
    std::string r = siteTidy(dir, true);
    EXPECT_EQ(r.find(c.want) != std::string::npos, c.present) << c.name << "\n" << r;
  }
  fs::remove_all(dir);
  // The same missing page is linked twice, the same missing anchor twice, and one anchor has its
  // element.
  write("index.html", page("Home", kDesc, "<h1>a</h1><a href=\"missing.html\">1</a><a href=\"missing.html\">2</a>"
                                          "<a href=\"#team\">3</a><a href=\"#team\">4</a><a href=\"#x\">5</a><p id=\"x\">"));
  write("site.css", "");
  std::string r = siteTidy(dir, true);
  // A broken link is named once for a page however often it is used: the first and the last match
  // are the same place. Missing anchors, checked next, get a line for each use.
  EXPECT_EQ(r.find("\"missing.html\" leads nowhere"), r.rfind("\"missing.html\" leads nowhere"));
  EXPECT_NE(r.find("  - #team: no element with that id on this page\n  - #team: no element with that id on this page"),
            std::string::npos)
      << r;
  EXPECT_EQ(r.find("#x:"), std::string::npos);
}

// Follows one site as it grows from a single page to two and then to a shared header, since the
// notes at the top of the report depend on which of these files exist.
TEST_F(Tidy, LayoutNotesAndMarkers) {
  write("index.html", "<html lang=\"en\"><head><meta name=\"viewport\"><title>A</title></head><body><h1>a</h1></body></html>");
  write("site.css", "");
  // With one page there is nothing to share, so the advice to set up a layout folder stays away
  // until the second page is written.
  EXPECT_EQ(siteTidy(dir, true).find("_layout"), std::string::npos);
  write("about.html", "<html lang=\"en\"><head><title>B</title></head><body><h1>b</h1><a href=\"about.html\">me</a></body></html>");
  std::string two = siteTidy(dir, true);
  EXPECT_TRUE(two.starts_with("No _layout/header.html or _layout/footer.html: with more than one page, keep the menu "
                              "and footer there (site_kit part rules).\nChecked 2 page(s)"))
      << two;
  // Missing markers matter once there is a layout to lay in. Without one the report says nothing
  // about them.
  EXPECT_EQ(two.find("markers"), std::string::npos);
  // about.html links to itself, and that does not count as being linked to.
  EXPECT_NE(two.find("Pages no other page links to: about.html"), std::string::npos);
  fs::remove(dir + "/site.css");
  // A header without a footer is enough to end the advice about the layout folder and to start the
  // check for markers.
  write("_layout/header.html", "<header>H</header>");
  std::string before = read("index.html");
  // With false the pages are checked and not written. The report then has no line about copied
  // pages and goes from its notes straight to the count of pages checked.
  std::string check = siteTidy(dir, false);
  EXPECT_EQ(read("index.html"), before);
  EXPECT_TRUE(check.starts_with("There is no site.css: the look goes there (site_kit part look).\nChecked")) << check;
  EXPECT_NE(check.find("missing the <!-- site:header --> / <!-- site:footer --> markers"), std::string::npos);
}

// site_tidy run by a build beside a hand save of one of the pages, the
// save doing what the desk's code save does: it holds the app's folder and
// writes only while the file is as the person opened it.
class TidyBesideASave : public spaces::SpacesTest {
 protected:
  // Same helper as in the other fixture, which this class cannot inherit because it needs a desk
  // with apps.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(dir + "/" + rel).parent_path());
    testing::writeAll(dir + "/" + rel, text);
  }
  // The hold on the folder is a local that lives until the return, so comparing the page and
  // writing it both happen inside it. The comparison is made on the text handed in at the moment
  // of the change, not on an earlier read, which leaves no gap between the two.
  base::Status handSave(const apphost::App& app, const std::string& rel, const std::string& opened,
                        const std::string& text) {
    auto folder = builder::holdAppFolder(app);
    return base::changeFileAtomic(
        dir + "/" + rel, 0644, [&](const std::optional<std::string>& now) -> base::Result<std::optional<std::string>> {
          if (!now || *now != opened) return base::fail("changed since it was opened");
          return std::optional<std::string>(text);
        });
  }
  // The hooks are global and hold references to the test's locals. They are cleared here and not
  // at the end of the test, because a failed ASSERT returns early and would leave them pointing at
  // variables that no longer exist.
  void TearDown() override {
    detail::setTidyStep({});
    builder::detail::setStageHook({});
    SpacesTest::TearDown();
  }
  // Set when the fixture is built, which is before SetUp runs; the test sets it again after adding
  // the app.
  std::string dir = cfg.AppsDir + "/cafe";
};

// The save lands after the copy read the page and before it wrote it: it
// is kept (the layout laid into the saved text) or refused, never answered
// ok and then written over with the page as it was.
TEST_F(TidyBesideASave, AHandSaveDuringTheCopyIsNeverWrittenOver) {
  addApp("cafe", {{"name", "Cafe"}});
  dir = cfg.AppsDir + "/cafe";
  write("_layout/header.html", "<header class=\"site-header\"><a href=\"index.html\">Home</a></header>\n");
  write("site.css", "");
  write("index.html", page("Home · Cafe", kDesc, "<h1>Cafe</h1><a href=\"about.html\">About</a>"));
  // What the person had open: the page with empty markers. Once the layout is laid in, the file no
  // longer equals this text, and that is how a late save notices the change.
  const std::string opened = page("About · Cafe", kDesc, "<h1>About</h1>");
  write("about.html", opened);
  const std::string mine = page("About · Cafe", kDesc, "<h1>About us, written by hand</h1>");
  auto app = apphost::app(desk->dirs(), "cafe");
  ASSERT_TRUE(app.has_value()) << app.error().message();

  std::mutex mu;
  std::condition_variable cv;
  // These flags, and saved, are shared by the two threads and guarded by mu. They record how far
  // each side got and do not decide the order themselves.
  bool tidyHolds = false, saveWaits = false, saveDone = false;
  std::optional<base::Status> saved;
  std::thread saver;
  // siteTidyRun is called on this thread, so the thread's id tells the copy's request for the
  // folder from the save's in the hook they share.
  const auto tidyThread = std::this_thread::get_id();
  // Runs on whichever thread is about to ask for the folder. If the copy did not ask for it,
  // tidyHolds would stay false and the save would be let through to its end, which the checks
  // below then judge.
  builder::detail::setStageHook([&](std::string_view at) {
    if (at != "folder-wait") return;
    std::lock_guard lock(mu);
    (std::this_thread::get_id() == tidyThread ? tidyHolds : saveWaits) = true;
    cv.notify_all();
  });
  // Called by the copy for a page it is working on. It starts the save once, for about.html, and
  // keeps the copy standing there until the save has gone as far as it can.
  detail::setTidyStep([&](const std::string& page) {
    if (page != "about.html" || saver.joinable()) return;
    saver = std::thread([&] {
      // Called before mu is taken: on its way to the folder the save runs the stage hook, which
      // locks mu itself, and a thread that already held it would hang.
      auto st = handSave(*app, "about.html", opened, mine);
      std::lock_guard lock(mu);
      saved = st;
      saveDone = true;
      cv.notify_all();
    });
    // On until the save is written, or waits for the folder the copy holds.
    std::unique_lock lock(mu);
    // Waiting for saveDone alone would hang: when the copy holds the folder, the save cannot
    // finish until the copy goes on, and the copy is standing here.
    cv.wait(lock, [&] { return saveDone || (saveWaits && tidyHolds); });
  });
  json out = siteTidyRun(*desk, "cafe", json::object());
  // Proves that the copy reached about.html and the save was started. Without it the test could
  // pass with no overlap at all.
  ASSERT_TRUE(saver.joinable());
  // Joined before saved is read, so the save's answer is final and no lock is needed from here on.
  saver.join();

  EXPECT_EQ(out["ok"], true) << out.dump();
  ASSERT_TRUE(saved.has_value());
  std::string now = testing::readAll(dir + "/about.html");
  // Both outcomes are allowed, but each has its duty. A save answered ok must be found in the
  // file; a save that came second finds the header laid in, differs from what was opened and must
  // be refused with that reason.
  if (saved->has_value()) {
    EXPECT_NE(now.find("written by hand"), std::string::npos) << "the save was answered ok, then written over:\n" << now;
  } else {
    EXPECT_EQ(saved->error().message(), "changed since it was opened");
  }
  // Holds for both outcomes: the layout is in the page whether it was laid into the old text or
  // the saved one.
  EXPECT_NE(now.find("<!-- site:header -->\n<header class=\"site-header\">"), std::string::npos) << now;
}

}  // namespace
}  // namespace tessary::sites
