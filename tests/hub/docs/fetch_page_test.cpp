/*
 * Runs the page fetcher against a fake HTTP server on this computer, and the HTML-to-text reader
 * on markup given as strings. The fetch tests register routes first, then call fetchPage and
 * compare the JSON answer, whose text starts with the address reached and the status, or says why
 * nothing could be read. The tool tests wrap a list of tool definitions and a run function with
 * withWeb, then check the order of the list and which function a name reaches. The reader tests
 * feed pageText small tables and very long markup, with bounds on time. Settings, connection
 * overrides and browser tools live outside the fixture, so tests that change them must undo it.
 */
#include "hub/docs/fetch_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>

#include "fakes/http_server.h"
#include "test_support.h"

namespace tessary::docs {
namespace {

using base::json;
using fakes::FakeHttpServer;
using fakes::FakeResponse;

// Builds a response for a route. An empty type leaves the Content-Type header out altogether,
// which lets a test see how the kind of a body is judged from its bytes alone.
FakeResponse typed(std::string type, std::string body, int status = 200) {
  FakeResponse r;
  r.status = status;
  if (!type.empty()) r.headers = {{"Content-Type", type}};
  r.body = std::move(body);
  return r;
}

// GoogleTest makes a new fixture object for each test, so the routes and recorded requests of one
// test do not reach the next.
class FetchPageTest : public ::testing::Test {
 protected:
  FakeHttpServer server;
};

TEST_F(FetchPageTest, ReadsTitleTextAndLinksAndSendsItsHeaders) {
  server.route("GET", "/page",
               typed("text/html; charset=utf-8",
                     "<html><head><title>  A   page </title></head><body><h1>Hello</h1>"
                     "<p>One <a href=\"/next\">next page</a>.</p></body></html>"));
  json r = fetchPage(server.url("/page"));
  // The whole object is compared, so an extra key would fail too. The spaces in the title collapse
  // to "A page", and the relative link "/next" is listed as a full address on the server.
  EXPECT_EQ(r, (json{{"ok", true},
                     {"text", server.url("/page") + " (200)\n\nTitle: A page\n\n# Hello\n\nOne next page.\n\n"
                                  "Links:\n- next page: " + server.url("/next")}}));
  // The request is copied by auto, so it outlives the temporary list it is taken from.
  auto req = server.requestsTo("/page").at(0);
  EXPECT_EQ(req.header("User-Agent"), "Mozilla/5.0 (compatible; VellumarkTessary)");
  EXPECT_EQ(req.header("Accept"),
            "text/html,application/xhtml+xml,text/plain,application/json;q=0.9,*/*;q=0.5");
  EXPECT_EQ(req.header("Cookie"), "");
}

TEST_F(FetchPageTest, FollowsFourRedirectsAndRefusesTheFifth) {
  // /r0 to /r4 each redirect to the next number and /r5 is a real page. Starting at /r1 takes four
  // redirects (r2, r3, r4, r5); starting at /r0 takes five.
  for (int i = 0; i < 5; i++) {
    server.route("GET", "/r" + std::to_string(i),
                 FakeResponse::redirect(302, "/r" + std::to_string(i + 1)));
  }
  server.route("GET", "/r5", typed("text/plain", "end"));
  json four = fetchPage(server.url("/r1"));
  // A success names the address where the redirects ended, /r5, while the failure below names the
  // address that was asked for, /r0.
  EXPECT_EQ(four, (json{{"ok", true}, {"text", server.url("/r5") + " (200)\n\nend"}}));
  json five = fetchPage(server.url("/r0"));
  EXPECT_FALSE(five["ok"]);
  std::string text = five["text"];
  EXPECT_TRUE(text.starts_with("could not fetch " + server.url("/r0") + ": ")) << text;
  EXPECT_NE(text.find("too many redirects"), std::string::npos) << text;
  EXPECT_TRUE(server.requestsTo("/r5").size() == 1);  // only the four-hop chain got there
}

TEST_F(FetchPageTest, RefusesRedirectsAwayFromTheWeb) {
  server.route("GET", "/mail", FakeResponse::redirect(302, "mailto:someone@example.com"));
  server.route("GET", "/ftp", FakeResponse::redirect(301, "ftp://127.0.0.1/file"));
  for (const char* path : {"/mail", "/ftp"}) {
    SCOPED_TRACE(path);
    json r = fetchPage(server.url(path));
    EXPECT_FALSE(r["ok"]);
    std::string text = r["text"];
    // The start of the message and the reason are checked separately, which leaves the wording
    // between them free.
    EXPECT_TRUE(text.starts_with("could not fetch " + server.url(path) + ": ")) << text;
    EXPECT_NE(text.find("a redirect away from the web"), std::string::npos) << text;
  }
}

// A page may name the desk, the hub or the library of this computer, or
// redirect there: none of them is fetched, in any spelling of this host.
TEST_F(FetchPageTest, RefusesThisProgramsOwnServersAlsoAfterARedirect) {
  FakeHttpServer own;  // stands in for one of them, on the port the settings give it
  own.route("GET", "/", typed("text/plain", "the desk"));
  server.route("GET", "/page", typed("text/plain", "a page"));
  // One hop leads from /to-own to the refused server and two from /hop, so a check of just the
  // first address or just the first redirect would not be enough.
  server.route("GET", "/to-own", FakeResponse::redirect(302, own.url("/")));
  server.route("GET", "/hop", FakeResponse::redirect(302, "/to-own"));
  const std::string port = std::to_string(own.port());
  const std::string spellings[] = {
      own.url("/"),
      "localhost:" + port + "/x",
      "http://LocalHost.:" + port,
      "http://desk.localhost:" + port + "/",
      "http://127.0.0.2:" + port + "/",
      "http://2130706433:" + port + "/",
      "http://127.1:" + port + "/",
      "http://0x7f.0.0.1:" + port + "/",
      "http://0.0.0.0:" + port + "/",
      "http://[::1]:" + port + "/",
      "http://[::ffff:127.0.0.1]:" + port + "/",
  };
  // One key is written per round, so each of the three settings has to be enough by itself to have
  // its port refused. The settings object ends with the round, and the fetch after the loop relies
  // on that.
  for (const char* key : {"desk_port", "port", "library_port"}) {
    SCOPED_TRACE(key);
    testing::SettingsFile settings;
    settings.write({{key, own.port()}});
    for (const std::string& address : spellings) {
      SCOPED_TRACE(address);
      std::string shown = address.find("://") == std::string::npos ? "https://" + address : address;
      // An address refused at the outset gets the bare message. After a redirect, as in the loop
      // below, the same message follows "could not fetch" and the address asked for, and ends with
      // the redirect's target.
      EXPECT_EQ(fetchPage(address), (json{{"ok", false}, {"text", "a web address, please (http or https): " + shown}}));
    }
    for (const char* path : {"/to-own", "/hop"}) {
      EXPECT_EQ(fetchPage(server.url(path)),
                (json{{"ok", false},
                      {"text", "could not fetch " + server.url(path) +
                                   ": a web address, please (http or https): " + own.url("/")}}));
    }
    // The counterpart to the refusals: the same host on a port that is not in the settings is
    // still fetched while the setting is in force.
    EXPECT_EQ(fetchPage(server.url("/page")), (json{{"ok", true}, {"text", server.url("/page") + " (200)\n\na page"}}));
  }
  // This has to come before the last fetch, which does reach the server and would be recorded.
  EXPECT_TRUE(own.requestsTo("/").empty());
  // Once it is none of the program's ports, it is a local page like any other.
  EXPECT_EQ(fetchPage(own.url("/")), (json{{"ok", true}, {"text", own.url("/") + " (200)\n\nthe desk"}}));
}

// A name that leads to this computer (its own host name, a DNS name that
// points here) is none of the spellings above: it is known by the address
// it reached, directly or after a redirect.
TEST_F(FetchPageTest, RefusesANameThatLeadsToThisProgramsOwnServers) {
  FakeHttpServer own;
  own.route("GET", "/", typed("text/plain", "the desk"));
  const std::string port = std::to_string(own.port());
  const std::string desk = "http://desk.example:" + port + "/";
  const std::string page = "http://pages.example:" + std::to_string(server.port()) + "/page";
  server.route("GET", "/page", typed("text/plain", "a page"));
  server.route("GET", "/to-desk", FakeResponse::redirect(302, desk));
  detail::setPageConnectTo({"desk.example:" + port + ":127.0.0.1:" + port,
                            "pages.example:" + std::to_string(server.port()) + ":127.0.0.1:" +
                                std::to_string(server.port())});
  testing::SettingsFile settings;
  settings.write({{"desk_port", own.port()}});
  // Even the direct address is answered with "could not fetch" here, unlike the loopback spellings
  // in the test before: the name looks like any other, so the refusal comes during the fetch, when
  // the reached address is known.
  struct Case {
    std::string address, text;
  } cases[] = {
      {desk, "could not fetch " + desk + ": a web address, please (http or https): " + desk},
      {server.url("/to-desk"),
       "could not fetch " + server.url("/to-desk") + ": a web address, please (http or https): " + desk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(fetchPage(c.address), (json{{"ok", false}, {"text", c.text}}));
  }
  // A connection may have been opened to learn the address, but no request for the page may have
  // been sent over it.
  EXPECT_TRUE(own.requestsTo("/").empty());
  // A name that leads to another port here is a page like any other.
  EXPECT_EQ(fetchPage(page), (json{{"ok", true}, {"text", page + " (200)\n\na page"}}));
  // The override does not belong to the fixture and would stay for later tests. The checks above
  // are EXPECTs, so a failed one does not skip this line.
  detail::setPageConnectTo({});
}

TEST_F(FetchPageTest, AnswersByTheKindOfBody) {
  // The length is given because the literal holds zero bytes: 8 bytes of signature and 3 zeros
  // make 11. Built from the pointer alone, the string would end after the first 8.
  std::string binary("\x89PNG\r\n\x1a\n\0\0\0", 11);
  server.route("GET", "/missing", typed("text/html", "<p>Not here, sorry</p>", 404));
  server.route("GET", "/json", typed("application/json", "{\"a\": [1, 2]}"));
  server.route("GET", "/pdf", typed("application/pdf", "%PDF-1.4"));
  server.route("GET", "/bin", typed("", binary));
  server.route("GET", "/caps", typed("", "<!DOCTYPE html><HTML><BODY><P>Shouting</P></BODY></HTML>"));
  server.route("GET", "/yaml", typed("Application/X-YAML; q=1", "a: 1"));
  // The tail is what follows the address in the answer. A 404 gives an error without the body's
  // text, even though that is readable HTML. /bin and /caps carry no type, so they are told apart
  // by their content, and /yaml shows that the case and the parameters of a type do not matter.
  struct Case {
    const char* path;
    bool ok;
    std::string tail;
  } cases[] = {
      {"/missing", false, " (404): the site answered with an error"},
      {"/json", true, " (200)\n\n{\"a\": [1, 2]}"},
      {"/pdf", false, " (200): a application/pdf file, not a page Tessary can read as text"},
      {"/bin", false, " (200): a binary file, not a page Tessary can read as text"},
      {"/caps", true, " (200)\n\nShouting"},
      {"/yaml", true, " (200)\n\na: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fetchPage(server.url(c.path)), (json{{"ok", c.ok}, {"text", server.url(c.path) + c.tail}}));
  }
}

TEST_F(FetchPageTest, KeepsFourMebibytesAndCutsTheTextAtACharacter) {
  // The body is 100,000 bytes over the body limit, yet the answer is still a cut text and not an
  // error. The smaller text limit decides what is shown.
  std::string big(kPageBodyLimit + 100'000, 'x');
  server.route("GET", "/big", typed("text/plain", big));
  json r = fetchPage(server.url("/big"));
  std::string head = server.url("/big") + " (200)\n\n";
  EXPECT_EQ(r["text"], head + std::string(kPageTextLimit, 'x') + "\n…(cut at 60000 characters)");

  // A three-byte character begins at byte 59,999 and ends beyond the limit.
  std::string text = std::string(kPageTextLimit - 1, 'a') + "€" + "tail";
  server.route("GET", "/euro", typed("text/plain", text));
  r = fetchPage(server.url("/euro"));
  // The character that straddles the limit is dropped whole, leaving 59,999 letters before the cut
  // line instead of a broken UTF-8 sequence.
  EXPECT_EQ(r["text"], server.url("/euro") + " (200)\n\n" + std::string(kPageTextLimit - 1, 'a') +
                           "\n…(cut at 60000 characters)");
}

// A connection that breaks part-way keeps what came, and says so: the
// agent does not take half a page for the whole one.
TEST_F(FetchPageTest, APageCutPartWayIsKeptAndToldAsCut) {
  // The header promises 1000 bytes and the body has 14, so the closed connection can be recognized
  // as a cut and not as a normal end.
  FakeResponse shortBody = typed("text/plain", "the first half");
  shortBody.headers.emplace_back("Content-Length", "1000");
  shortBody.cut = FakeResponse::Cut::close;
  server.route("GET", "/short", shortBody);
  // The first paragraph comes from the body and the second from the stream just before the cut;
  // both are expected in the text, so markup that is cut off is still parsed.
  FakeResponse chunked = typed("text/html", "<title>T</title><p>one</p>");
  chunked.stream = [](fakes::FakeStream& s) {
    s.write("<p>two</p>");
    s.cut();
  };
  server.route("GET", "/chunked", chunked);
  FakeResponse reset = typed("text/plain", "gone");
  reset.headers.emplace_back("Content-Length", "50");
  reset.cut = FakeResponse::Cut::reset;
  server.route("GET", "/reset", reset);
  struct Case {
    const char* path;
    std::string kept;
  } cases[] = {
      {"/short", "the first half"},
      {"/chunked", "Title: T\n\none\n\ntwo"},
      {"/reset", "gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    json r = fetchPage(server.url(c.path));
    // A cut page counts as a success; the last line of the text is what tells the agent that
    // something is missing.
    EXPECT_EQ(r["ok"], true);
    std::string text = r["text"];
    // The reason after the colon is left open, since the three ways to break off need not give the
    // same one. The closing parenthesis is checked on its own.
    std::string head = server.url(c.path) + " (200)\n\n" + c.kept + "\n…(the page stopped arriving here: ";
    EXPECT_TRUE(text.starts_with(head)) << text;
    EXPECT_TRUE(text.ends_with(")")) << text;
  }
  // A whole page has no such line.
  server.route("GET", "/whole", typed("text/plain", "all of it"));
  EXPECT_EQ(fetchPage(server.url("/whole"))["text"], server.url("/whole") + " (200)\n\nall of it");
}

TEST_F(FetchPageTest, RefusesWhatIsNotAWebAddress) {
  struct Case {
    std::string given, shown;
  } cases[] = {
      {"ftp://example.com/x", "ftp://example.com/x"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"https://", "https://"},
      {"", "https://"},
      {"  \t", "https://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(fetchPage(c.given),
              (json{{"ok", false}, {"text", "a web address, please (http or https): " + c.shown}}));
  }
  // Without a scheme the address gets https; nothing listens there.
  json r = fetchPage("127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/page");
  EXPECT_TRUE(std::string(r["text"]).starts_with("could not fetch https://127.0.0.1:")) << r["text"];
}

TEST_F(FetchPageTest, WithWebAddsFetchPageAndPassesTheRest) {
  server.route("GET", "/t", typed("text/plain", "hi"));
  json defs = json::array({json{{"name", "own"}}});
  auto web = withWeb(defs, [](const std::string& name, const json&) {
    return json{{"ok", true}, {"text", "inner " + name}};
  });
  // An ASSERT, because the lines below index the second definition and make no sense without it.
  ASSERT_EQ(web.defs.size(), 2u);
  EXPECT_EQ(web.defs[1], fetchPageTool());
  EXPECT_EQ(web.defs[1]["input_schema"],
            (json{{"type", "object"},
                  {"properties", {{"url", {{"type", "string"}}}}},
                  {"required", {"url"}}}));
  // The wrapper answers fetch_page itself and hands other names to the function it was given,
  // which is why "own" comes back with the "inner" text.
  EXPECT_EQ(web.run("own", json::object())["text"], "inner own");
  EXPECT_EQ(web.run("fetch_page", json{{"url", server.url("/t")}})["text"], server.url("/t") + " (200)\n\nhi");
  // A url that is not a string, a missing url and a null input are all treated like an empty
  // address: the caller gets the usual refusal, not an exception.
  for (const json& input : {json{{"url", 5}}, json::object(), json(nullptr)}) {
    EXPECT_EQ(web.run("fetch_page", input)["text"], "a web address, please (http or https): https://");
  }
}

TEST(WithWeb, PutsTheBrowserToolsAfterFetchPageOnceTheyAreThere) {
  BrowserTools browser;
  browser.defs = [] {
    json defs = json::array();
    for (const char* n : {"web_open", "web_read", "web_act", "web_signin", "web_shot"}) defs.push_back({{"name", n}});
    return defs;
  };
  browser.run = [](const std::string& name, const json&) { return json{{"ok", true}, {"text", "browser " + name}}; };
  setBrowserTools(browser);
  auto web = withWeb(json::array({json{{"name", "own"}}}), [](const std::string& name, const json&) {
    return json{{"ok", true}, {"text", "inner " + name}};
  });
  // Cleared before web is used, so the calls below also check that web keeps the tools that were
  // registered when withWeb ran. It also keeps these tools out of the last withWeb call and of
  // later tests.
  setBrowserTools({});
  std::vector<std::string> names;
  for (const auto& d : web.defs) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"own", "fetch_page", "web_open", "web_read", "web_act", "web_signin",
                                             "web_shot"}));
  EXPECT_EQ(web.run("web_signin", json::object())["text"], "browser web_signin");
  // The "web_" prefix does not decide the route: a name the browser tools do not list goes to the
  // inner function.
  EXPECT_EQ(web.run("web_other", json::object())["text"], "inner web_other");
  // With no inner function, an unknown name must give an error answer; calling an empty
  // std::function would throw.
  EXPECT_EQ(withWeb(json::array(), nullptr).run("other", json::object()),
            (json{{"ok", false}, {"text", "no such tool: other"}}));
}

TEST(PageTextTest, Table) {
  const std::string base = "https://example.com/dir/page";
  struct Case {
    const char* name;
    std::string html, want;
  } cases[] = {
      {"skipped elements", "<p>a<script>x()</script><style>p{}</style><noscript>n</noscript>b</p>"
                           "<svg><text>drawn</text></svg><iframe>f</iframe><template>t</template><p>c</p>",
       "ab\n\nc"},
      {"self-closing svg skips nothing", "<p>a<svg/>b</p>", "ab"},
      {"title spacing", "<title>\n  My   title \t</title><p>Body  text</p>", "Title: My title\n\nBody text"},
      {"table cells", "<table><tr><td>a</td><td>b</td></tr></table>", "| a | b"},
      {"list items", "<ol><li>one</li><li>two</li></ol>", "- one\n\n- two"},
      {"a paragraph inside an item drops its dash", "<ul><li><p>inside</p></li></ul>", "inside"},
      {"headings", "<h2>Sub</h2><h6>Tiny</h6>text", "## Sub\n\n###### Tiny\n\ntext"},
      {"line breaks", "<p>a<br>b</p>", "a b"},
      {"doubly escaped", "<p>&amp;lt;b&amp;gt; &amp;eacute; &amp;amp;</p>", "<b> é &"},
      {"repeated link", "<a href=\"/x\">one</a> <a href=\"https://example.com/x\">two</a>",
       "one two\n\nLinks:\n- one: https://example.com/x"},
      {"empty text marks the address", "<a href=\"y\"><img></a><a href=\"y\">later</a>", "later"},
      {"fragments and scripts", "<a href=\"#top\">top</a><a href=\"JavaScript:go()\">go</a>", "topgo"},
      {"mail links", "<a href=\"mailto:me@example.com\">mail</a>",
       "mail\n\nLinks:\n- mail: mailto:me@example.com"},
      {"link text collapsed", "<a href=\"../up\">  up\n  there </a>",
       "up there\n\nLinks:\n- up there: https://example.com/up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pageText(c.html, base), c.want);
  }
}

TEST(PageTextTest, ListsTheFirstHundredAndFiftyLinks) {
  std::string html;
  for (int i = 0; i < 200; i++) html += "<a href=\"/p" + std::to_string(i) + "\">p" + std::to_string(i) + "</a> ";
  std::string text = pageText(html, "http://h/");
  auto links = text.substr(text.find("Links:\n") + 7);
  // Of the 200 links p0 to p149 remain, one per line with no newline after the last, hence 149
  // newlines for 150 links.
  EXPECT_EQ(std::count(links.begin(), links.end(), '\n'), 149);
  EXPECT_TRUE(links.ends_with("- p149: http://h/p149"));
}

TEST(PageTextTest, ReadsADeeplyNestedPageUpToItsDepthLimitQuickly) {
  // The script holds thousands of "<" and something like a tag. It is raw text, so it must neither
  // count as nesting nor slow the reader down.
  std::string html = "<p>top</p><script>" + std::string(5000, '<') + "div></script>";
  // Each new div closes the paragraph before it, so the divs nest 999 deep while the paragraphs do
  // not add up. That depth must still be read; the 800,000 divs further down must not be, though
  // the text before them is kept.
  for (int i = 0; i < 999; i++) html += "<div><p>";
  html += "deep";
  for (int i = 0; i < 999; i++) html += "</div>";
  html += "<p>after</p>";
  for (int i = 0; i < 800'000; i++) html += "<div>";
  html += "too deep";
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(pageText(html, "http://h/"), "top\n\ndeep\n\nafter");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

std::string times(std::string_view unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Markup whose repeats nest ever deeper in gumbo's tree building although
// each repeat closes what it opens, as far as its tags say: the page is
// read up to where the nesting passes the limit, and quickly.
TEST(PageTextTest, MarkupThatNestsInDisguiseIsReadOnlyUpToTheLimit) {
  // The attribute differs each time because HTML parsing keeps at most three identical formatting
  // elements for reopening. With x=0, x=1 and so on, none is dropped: the "x" after each </div>
  // reopens the bold elements, and the next div lands inside them.
  std::string formattingReopened;
  for (int i = 0; i < 20000; ++i) formattingReopened += "<div><b x=" + std::to_string(i) + "></div>x";
  // In HTML the slash of "<div/>" is ignored, so 20,000 of them nest. An end tag for a span is
  // likewise ignored when a div is open inside it. The last case stays at 999 spans, but each
  // "</x>" searches them all, about 600 million steps in total, so work has to be limited as well
  // as depth.
  struct Case {
    const char* name;
    std::string html;
  } cases[] = {
      {"self-closed divs", times("<div/>", 20000)},
      {"ends that close nothing", times("<span></i>", 20000)},
      {"an end inside an attribute's value", times("<span title=\"></span>\">", 20000)},
      {"items in headings", times("<li><h1>", 20000)},
      {"an end stopped by a block", times("<span><div></span>", 20000)},
      {"a form's end leaves what it holds", times("<form><div></form>", 20000)},
      {"formatting reopened in each block", formattingReopened},
      {"a raw end inside SVG text", times("<svg><title><title></title><span>", 20000)},
      {"CDATA that is none after the formatting's end",
       "<b><center><svg></b><![CDATA[" + times("<div>", 20000)},
      {"a script's end hidden by its escape", "<script><!--<script></script><!--</script>" + times("<div>", 20000)},
      {"templates in templates", times("<template><div>", 20000)},
      {"ends that search deep open elements", times("<span>", 999) + times("</x>", 600000)},
  };
  std::clock_t started = std::clock();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = pageText(c.html + "<p>after</p>", "http://h/");
    // The marker paragraph stands behind the markup, so its absence shows that reading stopped
    // before the end.
    EXPECT_EQ(text.find("after"), std::string::npos) << text.substr(0, 200);
  }
  // CPU time, so a busy machine does not fail the bound.
  EXPECT_LT(double(std::clock() - started) / CLOCKS_PER_SEC, 20.0) << "seconds of CPU time";
}

// What real pages do at length (ends left out, scripts that write markup,
// drawings) is read to the end.
TEST(PageTextTest, LongRealMarkupIsReadWhole) {
  // These look unclosed, but HTML's rules keep them shallow: a new p, li, td or option closes the
  // one before, a new anchor ends the open one, and a cell's end forgets the bold left open in it.
  // "<!-->", "<!---->" and "--!>" all end a comment; a reader that missed one would overlook the
  // </em> and see nesting that is not there.
  struct Case {
    const char* name;
    std::string html;
  } cases[] = {
      {"paragraphs without ends", times("<p>a", 5000)},
      {"items without ends", "<ul>" + times("<li>a", 5000) + "</ul>"},
      {"rows and cells without ends", "<table>" + times("<tr><td>a<td>b", 3000) + "</table>"},
      {"a font left open in each paragraph", times("<p><font face=arial>a", 5000)},
      {"anchors left open", times("<p><a name=n>a", 5000)},
      {"bold left open across cells", "<table>" + times("<tr><td><b>a", 3000) + "</table>"},
      {"drawings", times("<svg><path d='M0 0'/><g><circle r=1 /></g></svg>", 5000)},
      {"scripts that write markup",
       times("<script>document.write('<div><div><span>');</script>", 3000) +
           times("<script><!--<script></script>-->'<div>'</script>", 3000)},
      {"options", "<select>" + times("<option>a", 5000) + "</select>"},
      {"comments around markup", times("<!-- <div><div> -->", 5000)},
      {"comments that end in all the ways", times("x<em><!--><!---->y<!-- a --!></em>", 20000)},
      {"templates side by side", times("<template><div><b>a</b></div></template>", 5000)},
  };
  std::clock_t started = std::clock();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = pageText(c.html + "<p>after</p>", "http://h/");
    // The size is tested first because it is unsigned: for a text of 50 characters, size() - 200
    // would wrap to a huge start and substr would throw.
    EXPECT_TRUE(text.ends_with("after")) << text.substr(text.size() > 200 ? text.size() - 200 : 0);
  }
  // The clock starts once the table is built, and the bound covers all its cases together, not
  // each one.
  EXPECT_LT(double(std::clock() - started) / CLOCKS_PER_SEC, 20.0) << "seconds of CPU time";
}

}  // namespace
}  // namespace tessary::docs
