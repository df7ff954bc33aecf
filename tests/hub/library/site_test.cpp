/*
 * Checks the library's token file, its two panel apps, the routes and JSON API of its site, and
 * the step that starts it. Token and panel cases call the functions directly on temporary folders,
 * while the site cases send HTTP requests and compare status, headers and body, often looking at
 * the files and git log behind them as well. Route hooks live in a table shared by the whole
 * process, so the case that changes them saves and restores it. The last case starts real
 * listeners and waits for them to end.
 */
#include "hub/library/site.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/sys/clock.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "hub/core/dirs.h"
#include "hub/library/api.h"
#include "hub/library/panel_apps.h"
#include "hub/library/token.h"
#include "library_fixture.h"

namespace tessary::library {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// The mask keeps the permission bits, with setuid, setgid and sticky, and drops the file type, so
// the result compares directly with a value such as 0600.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Capitals are refused too: a made token is 48 lower-case hex digits.
bool isHex48(const std::string& t) {
  return t.size() == 48 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(LibraryTest, TheTokenIsMadeOnceAndKeptPrivate) {
  std::string file = root_ + "/.token";
  auto made = LibraryToken(root_);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(isHex48(*made));
  // The file ends in a newline that the returned token does not have.
  EXPECT_EQ(read(file), *made + "\n");
  EXPECT_EQ(modeOf(file), 0600u);
  // The second call must read the file back; making another token would lock out whoever holds the
  // first.
  EXPECT_EQ(*LibraryToken(root_), *made);

  // The kept token is made of y, which is not a hex digit, so an existing token is judged by its
  // length after trimming and not by its alphabet. 31 characters are too few and 40 are enough.
  struct Case {
    const char* name;
    std::string content;
    bool kept;
    std::string token;
  } cases[] = {
      {"31 characters are replaced", std::string(31, 'x') + "\n", false, ""},
      {"40 characters and a blank line are used", "  " + std::string(40, 'y') + "\n\n", true,
       std::string(40, 'y')},
      {"an empty file is replaced", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode is loosened after each write, so both the kept and the replaced file have to be
    // closed again by LibraryToken.
    write(file, c.content);
    ::chmod(file.c_str(), 0644);
    auto t = LibraryToken(root_);
    ASSERT_TRUE(t);
    if (c.kept) {
      EXPECT_EQ(*t, c.token);
    } else {
      EXPECT_TRUE(isHex48(*t));
      EXPECT_EQ(read(file), *t + "\n");
    }
    EXPECT_EQ(modeOf(file), 0600u);  // a 0644 token file is closed again
  }
}

TEST_F(LibraryTest, TokenMakersStartingTogetherEndWithOneToken) {
  for (int round = 0; round < 5; ++round) {
    // A new folder each round means no token exists yet, so all eight threads compete to make the
    // first one.
    std::string dir = tmp_.path() + "/race" + std::to_string(round);
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      // A failed call leaves "" in its slot, which then differs from the token in the file. The
      // slots exist before the threads start and each thread writes only its own.
      threads.emplace_back([&, i] { got[i] = LibraryToken(dir).value_or(""); });
    }
    for (auto& t : threads) t.join();
    for (const auto& t : got) EXPECT_EQ(t, got[0]);
    EXPECT_EQ(read(dir + "/.token"), got[0] + "\n");
    // The first 48 characters leave out the newline. The next check passes 47 characters, so a
    // token that is too short must not compare equal.
    EXPECT_TRUE(tokenEqual(got[0], read(dir + "/.token").substr(0, 48)));
    EXPECT_FALSE(tokenEqual(got[0], got[0].substr(1)));
  }
}

TEST_F(LibraryTest, PanelAppsAreWrittenOnceAndRemovedOnlyWhenOurs) {
  std::string apps = tmp_.path() + "/apps";
  EnsureLibraryApp(8897, apps);
  // The manifests are compared byte for byte, with keys in alphabetical order and a closing
  // newline.
  EXPECT_EQ(read(apps + "/library/plugin.json"),
            "{\"description\":\"Your documents and internal sites, as a tree: click to read in the "
            "tab, right-click to change, or change the structure by talking.\",\"entry\":"
            "\"index.html\",\"icon\":\"📚\",\"name\":\"Library\",\"order\":1,\"permissions\":"
            "[\"panel\"],\"sites\":[],\"version\":3}\n");
  EXPECT_EQ(read(apps + "/build/plugin.json"),
            "{\"description\":\"Your agent works on the page in the browser tab — a page of one of "
            "your websites, or a Library page: say what should change, review, publish, undo.\","
            "\"entry\":\"index.html\",\"icon\":\"🛠\",\"name\":\"Build\",\"order\":2,"
            "\"permissions\":[\"panel\"],\"sites\":[],\"version\":3}\n");
  std::string page = read(apps + "/build/index.html");
  EXPECT_NE(page.find("<title>Build</title>"), std::string::npos);
  // The port is written into the page itself, so a change of port means the page must be written
  // again.
  EXPECT_NE(page.find("var origin = \"http://127.0.0.1:8897\";"), std::string::npos);
  EXPECT_NE(page.find("origin + '/library/_build' + \"?url=\" + encodeURIComponent(url)"), std::string::npos);
  EXPECT_NE(page.find("allow=\"clipboard-write\""), std::string::npos);
  EXPECT_NE(page.find("title=\"Build\""), std::string::npos);

  // A second start leaves both files' times alone.
  for (const char* f : {"/library/plugin.json", "/library/index.html"}) {
    // A fixed time far in the past shows any rewrite, even one within the same second as the
    // first.
    struct timeval old[2] = {{1600000000, 0}, {1600000000, 0}};
    ::utimes((apps + f).c_str(), old);
  }
  EnsureLibraryApp(8897, apps);
  for (const char* f : {"/library/plugin.json", "/library/index.html"}) {
    struct stat st;
    ASSERT_EQ(::stat((apps + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000) << f;
  }
  // The other port changes the page's text, so this time the file is replaced.
  EnsureLibraryApp(9000, apps);
  EXPECT_NE(read(apps + "/library/index.html").find("http://127.0.0.1:9000"), std::string::npos);

  // The person's own "build" app stays; ours goes.
  write(apps + "/build/index.html", "<p>my own build app</p>");
  // Removal goes by what the files hold, not by the folder's name: "library" is untouched since it
  // was written and goes, while the edited page in "build" stays.
  RemoveLibraryApp(apps);
  EXPECT_NE(::access((apps + "/library").c_str(), F_OK), 0);
  EXPECT_EQ(read(apps + "/build/index.html"), "<p>my own build app</p>");
}

// An app of the person's own that took the name "build" or "library" while
// the tabs were off keeps its files when the tabs are turned on.
TEST_F(LibraryTest, PanelAppsLeaveTheAppsOfThePersonWithTheirNames) {
  std::string apps = tmp_.path() + "/apps";
  // Differs from the tab's own manifest although the name is the same, which is how the app is
  // known to belong to the person.
  const std::string manifest = "{\"name\":\"Build\",\"entry\":\"index.html\",\"version\":1}\n";
  write(apps + "/build/plugin.json", manifest);
  write(apps + "/build/index.html", "<p>my own build app</p>");
  write(apps + "/library/plugin.json", "{\"name\":\"Library\",\"entry\":\"main.html\"}\n");
  write(apps + "/library/main.html", "<p>my books</p>");
  EnsureLibraryApp(8897, apps);
  EXPECT_EQ(read(apps + "/build/plugin.json"), manifest);
  EXPECT_EQ(read(apps + "/build/index.html"), "<p>my own build app</p>");
  EXPECT_EQ(read(apps + "/library/plugin.json"), "{\"name\":\"Library\",\"entry\":\"main.html\"}\n");
  // The person's app starts from main.html, so an index.html beside it would be a file they never
  // put there.
  EXPECT_NE(::access((apps + "/library/index.html").c_str(), F_OK), 0);

  // A folder the tab left half written is the tab's, and is laid again.
  ::unlink((apps + "/build/plugin.json").c_str());
  // With the manifest gone, only the page tells whose folder this is. It was made for port 8000,
  // so it must be recognised whatever port it names, then rewritten for 8897.
  write(apps + "/build/index.html", panelFramePage("build", 8000));
  EnsureLibraryApp(8897, apps);
  EXPECT_EQ(read(apps + "/build/plugin.json"), panelPluginJSON("build"));
  EXPECT_EQ(read(apps + "/build/index.html"), panelFramePage("build", 8897));
}

TEST_F(SiteTest, RedirectsCarryTheSiteHeadersAndOnlyLoopbackHostsAreServed) {
  for (const char* p : {"/", "/library"}) {
    SCOPED_TRACE(p);
    HttpResponse a = call("GET", p);
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.header("location"), "/library/");
    // Even a redirect carries the full set of headers, not only the pages it leads to.
    EXPECT_EQ(a.header("content-security-policy"), kSitePolicy);
    EXPECT_NE(a.header("content-security-policy").find("http://library.localhost:* http://build.localhost:*"),
              std::string::npos);
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(a.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(a.header("cache-control"), "no-store");
  }
  std::string port = std::to_string(port_);
  // localhost.evil.com begins like an accepted name, so the host has to be compared as a whole.
  for (const std::string& host : std::vector<std::string>{"evil.example:" + port, "192.168.1.4:" + port, "localhost.evil.com"}) {
    SCOPED_TRACE(host);
    HttpResponse a = call("GET", "/api/collections", "", {{"Host", host}});
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "the Library is for this computer only\n");
    // The refusal comes before the site's headers are added, so there is no policy on it.
    EXPECT_EQ(a.header("content-security-policy"), "");
  }
  for (const std::string& host : std::vector<std::string>{"localhost:" + port, "library.localhost:" + port, "[::1]:" + port}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(call("GET", "/api/collections", "", {{"Host", host}}).status, 200);
  }
}

TEST_F(SiteTest, CreatingACollectionNeedsTheToken) {
  const std::string needs =
      R"x({"error":"writing needs the Library token (the hub's MCP server and CLI have it)","ok":false})x";
  // The three requests have no token, one short of its first character, and one with a lower-case
  // "bearer". Their body is not JSON, yet the answer is 403 and not 400: the token is checked
  // before the body is read.
  for (Headers h : {Headers{}, Headers{{"Authorization", "Bearer " + token_.substr(1)}},
                    Headers{{"Authorization", "bearer " + token_}}}) {
    HttpResponse a = call("POST", "/api/collections", "not json", h);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, needs);
    EXPECT_EQ(a.header("content-type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(call("GET", "/api/collections").body, R"({"collections":[]})");

  // "Name" with a capital is accepted as "name". Unlike the bare call above, post gets past the
  // token check.
  HttpResponse made = post("/api/collections", R"({"Name": "plans"})");
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(made.body, R"({"name":"plans","ok":true})");
  EXPECT_EQ(read(root_ + "/plans/collection.json"), "{\n  \"title\": \"plans\"\n}\n");
  EXPECT_EQ(read(root_ + "/plans/index.md"), "# plans\n");
  // The collection has its own git repository, and creating it makes the first commit.
  EXPECT_EQ(gitOK(root_ + "/plans", {"log", "--format=%an|%cn|%s"}),
            "Vellumark Tessary|Vellumark Tessary|create the collection\n");
  EXPECT_EQ(post("/api/collections", R"({"name": "plans"})").body,
            R"({"error":"collection \"plans\" exists","ok":false})");
  EXPECT_EQ(call("GET", "/api/collections").body,
            "{\"collections\":[{\"agents\":\"write\",\"description\":\"\",\"name\":\"plans\","
            "\"pages\":1,\"title\":\"plans\",\"url\":\"http://127.0.0.1:" +
                std::to_string(port_) + "/library/plans/\"}]}");
}

TEST_F(SiteTest, TheAPIRefusesWithItsTable) {
  make("plans");
  // The JSON is well formed, so only its size can be the reason for refusing it: the content alone
  // has kAPIBodyLimit characters.
  std::string big = R"({"path": "big.md", "message": "m", "content": ")" +
                    std::string(kAPIBodyLimit, 'x') + "\"}";
  // The rows fix the order of the checks. A bad body on an unknown action gives 400, so the body
  // is parsed before the action is looked up. A missing route, collection or page gives 404, while
  // a write the library itself declines comes back as 200 with "ok" false. Only sync takes an
  // empty body here. The deeply nested row has to be answered without exhausting the stack.
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string answer;  // the whole body, or its start when it ends in "…"
  } cases[] = {
      {"bad JSON", "POST", "/api/c/plans/write", "{", 400, "{\"error\":\"bad JSON: …"},
      {"empty body", "POST", "/api/c/plans/write", "", 400, "{\"error\":\"bad JSON: …"},
      {"an array", "POST", "/api/c/plans/write", "[1]", 400, "{\"error\":\"bad JSON: …"},
      {"too large", "POST", "/api/c/plans/write", big, 400, "{\"error\":\"bad JSON: …"},
      {"nested 100,000 deep", "POST", "/api/c/plans/write",
       std::string(100000, '[') + std::string(100000, ']'), 400,
       R"({"error":"bad JSON: the body is not an object","ok":false})"},
      {"bad body on an unknown action", "POST", "/api/c/plans/nope", "{", 400, "{\"error\":\"bad JSON: …"},
      {"unknown route", "GET", "/api/nope", "", 404, R"({"error":"unknown route","ok":false})"},
      {"no action", "GET", "/api/c/plans", "", 404, R"({"error":"unknown route","ok":false})"},
      {"GET of write", "GET", "/api/c/plans/write", "", 404, R"({"error":"unknown route","ok":false})"},
      {"deeper action", "GET", "/api/c/plans/pages/x", "", 404, R"({"error":"unknown route","ok":false})"},
      {"missing collection", "POST", "/api/c/gone/write", R"({"path":"a.md","content":"x","message":"m"})",
       404, R"({"error":"no collection \"gone\"","ok":false})"},
      {"missing page", "GET", "/api/c/plans/read?path=nope.md", "", 404,
       R"({"error":"no page nope.md","ok":false})"},
      {"sync with an empty body", "POST", "/api/c/plans/sync", "", 200, R"({"commit":"","ok":true})"},
      {"a txt page", "POST", "/api/c/plans/write", R"({"path":"a.txt","content":"x","message":"m"})", 200,
       R"({"error":"agents write markdown pages (.md) only","ok":false})"},
      {"the trash", "POST", "/api/c/plans/write", R"({"path":"_trash/a.md","content":"x","message":"m"})",
       200, R"({"error":"not a page agents may write","ok":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse a = c.method == "POST" ? post(c.path, c.body) : call(c.method, c.path);
    EXPECT_EQ(a.status, c.status);
    if (c.answer.ends_with("…")) {
      // The closing mark takes 3 bytes in UTF-8; what stands before it is the start to compare.
      EXPECT_TRUE(a.body.starts_with(c.answer.substr(0, c.answer.size() - 3))) << a.body;
    } else {
      EXPECT_EQ(a.body, c.answer);
    }
  }
}

TEST_F(SiteTest, TheAPIWritesReadsAndSearches) {
  make("plans");
  // Keys in any case are accepted, and so is text after the closing brace. The agent's name of 80
  // letters is cut to 60 before it becomes the commit's author.
  HttpResponse w = post("/api/c/plans/write",
                        R"({"Path": "guides/a.md", "CONTENT": "# Weekly plan — March\nplan and march\n",
                            "Message": "first", "agent": ")" + std::string(80, 'a') + "\"} trailing");
  base::json j = parsed(w);
  ASSERT_EQ(j.value("ok", false), true) << w.body;
  EXPECT_EQ(j["commit"].get<std::string>().size() >= 4, true);
  EXPECT_EQ(gitOK(root_ + "/plans", {"log", "-1", "--format=%an"}), std::string(60, 'a') + "\n");
  // The same content again would make an empty commit, so it is refused even with a new message.
  EXPECT_EQ(post("/api/c/plans/write", R"({"path": "guides/a.md", "content": "# Weekly plan — March\nplan and march\n", "message": "again"})").body,
            R"({"error":"nothing changed","ok":false})");

  HttpResponse r = call("GET", "/api/c/plans/read?path=guides%2Fa.md");
  j = parsed(r);
  EXPECT_EQ(j["content"], "# Weekly plan — March\nplan and march\n");
  EXPECT_EQ(j["last_change"]["by"], std::string(60, 'a'));
  EXPECT_EQ(j["last_change"]["why"], "first");
  // The title is the heading up to the dash: "Weekly plan — March" gives "Weekly plan".
  EXPECT_EQ(j["page"]["title"], "Weekly plan");
  // The read answer leaves the section empty, while the list of pages below gives "guides" for the
  // same page.
  EXPECT_EQ(j["page"]["section"], "");
  // The raw body is searched because comparing parsed values would not show the order of the keys.
  EXPECT_TRUE(r.body.find(R"("page":{"path":"guides/a.md","title":"Weekly plan","section":"",)") !=
              std::string::npos)
      << r.body;

  HttpResponse pages = call("GET", "/api/c/plans/pages");
  j = parsed(pages);
  EXPECT_EQ(j["agents"], "write");
  EXPECT_EQ(j["collection"], "plans");
  ASSERT_EQ(j["pages"].size(), 2u);
  EXPECT_EQ(j["pages"][0]["path"], "guides/a.md");
  EXPECT_EQ(j["pages"][0]["section"], "guides");

  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(lib_->Write(load("plans"), "p" + std::to_string(i) + ".md", "plan", "m", "x"));
  }
  // Six pages contain "plan": the four written above, guides/a.md and the collection's index.md. A
  // limit that is not a number falls back to a default large enough for all of them.
  EXPECT_EQ(parsed(call("GET", "/api/c/plans/search?q=plan&limit=abc"))["results"].size(), 6u);
  EXPECT_EQ(parsed(call("GET", "/api/c/plans/search?q=plan&limit=2"))["results"].size(), 2u);
  EXPECT_EQ(call("GET", "/api/c/plans/search?q=").body, R"({"results":[]})");
  auto first = parsed(call("GET", "/api/c/plans/search?q=march"))["results"][0];
  // The snippet joins the page's two lines with a space.
  EXPECT_EQ(first.dump(), R"({"path":"guides/a.md","section":"guides","snippet":"# Weekly plan — March plan and march","title":"Weekly plan"})");

  j = parsed(post("/api/c/plans/move", R"({"from": "p0.md", "to": "old/p0.md"})"));
  EXPECT_EQ(j["ok"], true);
  // An empty agent is accepted and recorded in the log as "an agent".
  j = parsed(post("/api/c/plans/trash", R"({"path": "p1.md", "agent": ""})"));
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(gitOK(root_ + "/plans", {"log", "-1", "--format=%an|%s"}), "an agent|to the trash: p1.md\n");
}

TEST_F(SiteTest, CollectionRoutesAndTheSameSiteCheck) {
  make("plans");
  ASSERT_TRUE(lib_->Write(load("plans"), "a.md", "# A\nzebra", "m", "x"));
  EXPECT_EQ(parsed(call("GET", "/library/plans/_search?q=zebra"))["results"][0]["path"], "a.md");
  std::string v = parsed(call("GET", "/library/plans/_version?path=a.md"))["v"];
  EXPECT_EQ(v, load("plans").Version("a.md"));
  // An empty path is answered with an empty version and not with an error.
  EXPECT_EQ(call("GET", "/library/plans/_version?path=").body, R"({"v":""})");

  std::string port = std::to_string(port_);
  // Without either header the request is let through, as a plain client sends none. Where Origin
  // is present, scheme, host and port must all fit: a missing port, another port or https on the
  // right port is refused.
  struct Case {
    const char* name;
    Headers headers;
    int status;
  } cases[] = {
      {"cross-site", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"same-origin", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"no headers", {}, 200},
      {"origin localhost on the port", {{"Origin", "http://localhost:" + port}}, 200},
      {"origin without a port", {{"Origin", "http://localhost"}}, 403},
      {"origin on another port", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"https origin", {{"Origin", "https://127.0.0.1:" + port}}, 403},
      {"another host", {{"Origin", "http://evil.example:" + port}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse a = call("POST", "/library/plans/_sync", "", c.headers);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(a.body, "refused: this request came from another site\n");
    } else {
      EXPECT_EQ(a.body, R"({"error":"","ok":true})");
    }
  }
}

TEST_F(SiteTest, TheRouteTableSendsTheRestToItsParts) {
  // The routes start empty, whatever tests before this one in the process
  // filled, and are put back after.
  struct Empty {
    // std::exchange saves the hooks and empties them in one step. Restoring in the destructor also
    // covers an ASSERT that leaves the case early.
    SiteRoutes saved = std::exchange(siteRoutes(), SiteRoutes{});
    ~Empty() { siteRoutes() = std::move(saved); }
  } empty;
  make("plans");
  // With no hooks filled, 501 shows which part a path was meant for, while 403 and 404 are decided
  // before any hook. Names are matched by case, so "Plans" is not "plans", and x.css under _assets
  // is taken for a page of a collection called _assets.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/library/_assets/other.js", 404, "not found\n"},
      {"/library/_assets/x.css", 404, "no collection \"_assets\"\n"},
      {"/library/Plans/", 404, "no collection \"Plans\"\n"},
      {"/elsewhere", 404, "not found\n"},
      {"/library/", 501, "the Library's pages is not part of this build yet\n"},
      {"/library/_panel", 501, "the side panel is not part of this build yet\n"},
      {"/library/_tree", 501, "the Library tab's actions is not part of this build yet\n"},
      {"/library/_site_detect", 403, "refused: this request came from another site\n"},
      {"/library/plans/a.md", 501, "the Library's pages is not part of this build yet\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpResponse a = call("GET", c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }

  // A filled hook gets the rest of the path; a collection route the loaded
  // collection.
  std::string seen;
  // The hook keeps a reference to seen, which is why it is cleared at the end of the case: seen is
  // destroyed before empty puts the saved table back.
  siteRoutes().file = [&seen](LibrarySite&, const base::Request&, const Collection& c,
                              const std::string& rest) {
    seen = c.Name + ":" + rest;
    return base::plainAnswer(404, "not found");
  };
  EXPECT_EQ(call("GET", "/library/plans/_edit").status, 404);
  EXPECT_EQ(seen, "plans:_edit");
  EXPECT_EQ(call("GET", "/library/plans/pic%20one.png").status, 404);
  // The hook gets the path already decoded, with %20 as a space.
  EXPECT_EQ(seen, "plans:pic one.png");
  siteRoutes().file = nullptr;
}

TEST_F(LibraryTest, TheRunnerStepLogsItsAddressOrTheBusyPort) {
  core::Config cfg;
  // The port is chosen at run time so that the case does not depend on a fixed one being free.
  cfg.LibraryPort = testing::freeLoopbackPort();
  cfg.LibraryPanel = true;
  std::stop_source stop;
  LogCapture::get().take();
  auto first = startLibrary(cfg, nullptr, stop.get_token());
  EXPECT_TRUE(LogCapture::get().contains(base::format(
      "Library: http://127.0.0.1:%d/library/  (this computer's browser and agents only)", cfg.LibraryPort)));
  // With LibraryPanel on, starting the library also writes the panel apps into the data folder.
  EXPECT_NE(read(core::DataDir() + "/apps/library/index.html").find("'/library/_panel'"), std::string::npos);

  // The same port again is busy: a warning, and the panel apps stay.
  auto busy = startLibrary(cfg, nullptr, stop.get_token());
  // Nothing was started for the busy port, so both futures must be ready at once; waiting zero
  // seconds checks that without blocking.
  EXPECT_EQ(busy.closed.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(busy.ended.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(LogCapture::get().contains(base::format(
      "WARNING: Library port %d is in use — the Library is off (pick another library_port)", cfg.LibraryPort)));
  EXPECT_TRUE(testing::readAll(core::DataDir() + "/apps/build/plugin.json").size() > 0);
  stop.request_stop();
  // Serving ends before the case does: a server thread still at work when
  // the process ends reads what is being torn down.
  EXPECT_EQ(first.ended.wait_for(30s), std::future_status::ready);
  // Once serving has ended, closed must be ready too, without any further wait.
  EXPECT_EQ(first.closed.wait_for(0s), std::future_status::ready);

  // A new port keeps this start apart from the first one. With the panel off, starting removes the
  // app folder the first start left behind.
  cfg.LibraryPort = testing::freeLoopbackPort();
  cfg.LibraryPanel = false;
  std::stop_source second;
  auto next = startLibrary(cfg, nullptr, second.get_token());
  EXPECT_NE(::access((core::DataDir() + "/apps/library").c_str(), F_OK), 0);
  second.request_stop();
  // As with the first library, the case waits for serving to end before it returns.
  EXPECT_EQ(next.ended.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace tessary::library
