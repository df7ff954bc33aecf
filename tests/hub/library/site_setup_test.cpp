/*
 * Drives the website set-up routes of a served library and checks their exact answers, the
 * declarations in each workspace's .desk/sites.json and the approvals kept under root_. The
 * serving cases lay out workspaces and git repositories first, call serve(), post as a page would,
 * then read the outcome from disk, through other routes or through SiteSources. One case changes
 * the settings of a running service between requests. The cases for site names and for the tree
 * call the code directly, without serving.
 */
#include "hub/library/site_setup.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/text/json.h"
#include "hub/library/approvals.h"
#include "hub/library/site.h"
#include "library_fixture.h"
#include "running_service.h"
#include "sites_fixture.h"

namespace tessary::library {
namespace {

using base::HttpResponse;
using testing::LogCapture;

class SetupTest : public ServedSitesTest {
 protected:
  HttpResponse post(const std::string& name, const base::json& body) { return postFromPage(name, body); }
  // Returns the error text of a refusal, or "" when the body is not JSON or has no text there. A
  // body without "ok": false is recorded as a failure but does not stop the case, so callers can
  // compare the text directly.
  std::string error(const HttpResponse& a) {
    auto j = base::parseJSON(a.body);
    EXPECT_TRUE(j && (*j)["ok"] == false) << a.body;
    return j && (*j)["error"].is_string() ? (*j)["error"].get<std::string>() : "";
  }
};

const char* kBlogFile = R"({
  "sites": [
    {
      "name": "blog-example-test",
      "title": "blog.example.test",
      "routes": [
        {
          "url": "https://blog.example.test/a/",
          "also": [
            "https://www.blog.example.test/a/"
          ],
          "dir": "blog/public",
          "publish": "./deploy.sh {files} \u0026\u0026 echo ok"
        }
      ],
      "workspace": ""
    }
  ]
}
)";

TEST_F(SetupTest, AWebsiteIsSavedApprovedMatchedAndRemoved) {
  std::string ws = workspace("one");
  repo(ws + "/blog", {{"public/index.html", "hi\n"}, {"public/deploy.sh", "#!/bin/sh\necho deployed\n"}});
  serve();
  LogCapture::get().take();
  base::json add = {{"Workspace", "one"},
                    {"url", "https://www.blog.example.test/a/x.html"},
                    {"dir", "blog/public/"},
                    {"publish", "./deploy.sh {files} && echo ok"}};
  HttpResponse a = post("_site_add", add);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok":true,"replaced":false,"url":"https://blog.example.test/a/"})");
  EXPECT_EQ(read(ws + "/.desk/sites.json"), kBlogFile);
  EXPECT_TRUE(LogCapture::get().contains("library: website https://blog.example.test/a/ added in one (blog/public)"));

  // Saving approved the command as written, for exactly this route.
  SiteSources sources(root_);
  // page.html was never saved: the route covers whatever lies under /a/.
  auto m = sources.Match("https://blog.example.test/a/page.html", cfg_);
  ASSERT_TRUE(m);
  auto fp = publishFingerprint(*m);
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_EQ(fp->Script, "./deploy.sh");
  // This object is built afresh from root_, so the approval has to be found there and not in an
  // object the server holds.
  EXPECT_TRUE(PublishApprovals(root_).Has(*fp));

  // other.html is cut to /a/ as x.html was, so this save meets the same route and replaces it. The
  // site keeps its old title, which the answer of _site below confirms.
  add["url"] = "https://blog.example.test/a/other.html";
  add["title"] = "Not used: the site exists";
  EXPECT_EQ(post("_site_add", add).body, R"({"ok":true,"replaced":true,"url":"https://blog.example.test/a/"})");
  add["url"] = "http://Blog.Example.Test:8080/b";
  add["publish"] = "";
  EXPECT_EQ(post("_site_add", add).body, R"({"ok":true,"replaced":false,"url":"http://blog.example.test/"})");

  EXPECT_EQ(call("GET", "/library/_site?url=https%3A%2F%2Fwww.blog.example.test%2Fa%2Fp.html").body,
            R"({"match":{"agent_ready":false,"can_publish":true,"dir":"blog/public","route":"https://blog.example.test/a/","site":"blog-example-test","title":"blog.example.test","workspace":"one"},"ok":true,"runs":[]})");
  auto sites = base::parseJSON(call("GET", "/library/_sites?fresh=1").body);
  ASSERT_TRUE(sites);
  EXPECT_EQ((*sites)["errors"], nullptr);
  // The http and https routes share a host, so they were filed under one site.
  EXPECT_EQ((*sites)["sites"][0]["routes"].size(), 2u);
  EXPECT_EQ((*sites)["sites"][0]["workspace"], "one");
  EXPECT_EQ((*sites)["workspaces"], (base::json::array({{{"name", "one"}, {"where", ws}}})));

  // Removal wants the route's own address; a page below it matches for reading but does not name
  // the route.
  EXPECT_EQ(error(post("_site_remove", {{"url", "https://blog.example.test/a/page.html"}})),
            "no website is declared at https://blog.example.test/a/page.html");
  EXPECT_EQ(post("_site_remove", {{"url", "http://blog.example.test/"}}).body, R"({"ok":true})");
  EXPECT_EQ(post("_site_remove", {{"url", "https://www.blog.example.test/a/"}}).body, R"({"ok":true})");
  // Removing the last route takes the site entry with it, while the file stays with an empty list.
  EXPECT_EQ(read(ws + "/.desk/sites.json"), "{\n  \"sites\": []\n}\n");
  EXPECT_EQ(call("GET", "/library/_site?url=https://blog.example.test/a/").body, R"({"match":null,"ok":true})");
}

// The library was started with the workspace; once the person removes it
// from the settings, nothing of the library reaches it, and its website
// declarations stay for when it is added back.
TEST_F(SetupTest, AWorkspaceRemovedInTheSettingsIsOutOfReachAtOnce) {
  std::string ws = workspace("one");
  repo(ws + "/blog", {{"public/index.html", "hi\n"}});
  serve();
  // Kept as a value because the same list starts the service and later puts the workspace back.
  const base::json one = base::json::array({{{"name", "one"}, {"path", ws}}});
  tessary::testing::RunningService service(
      base::json{{"desk_port", 0}, {"library_port", 0}, {"relay", ""}, {"tls", false}, {"workspaces", one}}.dump());
  ASSERT_EQ(service.error(), "");
  const base::json add = {{"workspace", "one"}, {"url", "https://blog.example.test/a/"}, {"dir", "blog/public/"}};
  ASSERT_EQ(post("_site_add", add).status, 200);
  const std::string declared = read(ws + "/.desk/sites.json");
  // The word "unreadable" keeps a broken answer apart from a null match, which the case expects
  // after the removal.
  auto match = [&] {
    auto j = base::parseJSON(call("GET", "/library/_site?url=https%3A%2F%2Fblog.example.test%2Fa%2F").body);
    return j ? (*j)["match"] : base::json("unreadable");
  };
  auto sites = [&] { return base::parseJSON(call("GET", "/library/_sites").body).value_or(base::json()); };
  EXPECT_EQ(match()["workspace"], "one");
  // Listing the site once before the removal matters: the later requests do not ask for fresh=1,
  // so a list remembered from here would show up there.
  EXPECT_EQ(sites()["sites"].size(), 1u);

  ASSERT_EQ(service.set({{"workspaces", base::json::array()}}), tessary::testing::RunningService::saved());
  EXPECT_EQ(error(post("_site_add", add)), "pick a workspace (the hub window: Settings → Workspaces)");
  EXPECT_EQ(error(post("_site_remove", {{"url", "https://blog.example.test/a/"}})),
            "no website is declared at https://blog.example.test/a/");
  EXPECT_EQ(match(), nullptr);
  EXPECT_EQ(sites()["sites"], base::json::array()) << "not from the cache of the workspace removed";
  EXPECT_EQ(sites()["workspaces"], base::json::array());
  // Neither the refused add nor the refused remove touched the declarations.
  EXPECT_EQ(read(ws + "/.desk/sites.json"), declared);

  ASSERT_EQ(service.set({{"workspaces", one}}), tessary::testing::RunningService::saved());
  // No new _site_add is needed: the file left in the workspace is enough once the settings name it
  // again.
  EXPECT_EQ(match()["workspace"], "one");
}

TEST_F(SetupTest, RefusalsSayWhatIsWrongAndChangeNothing) {
  std::string ws = workspace("one");
  repo(ws + "/blog", {{"index.html", "hi\n"}});
  // This folder exists but has no repository, unlike "gone", which does not exist at all; both are
  // refused with the same opening words.
  std::filesystem::create_directories(ws + "/nogit");
  std::string broken = workspace("broken");
  repo(broken + "/site", {{"index.html", "hi\n"}});
  write(broken + "/.desk/sites.json", "{\"sites\": [");
  serve();
  auto add = [](std::string workspace, std::string url, std::string dir) {
    return base::json{{"workspace", workspace}, {"url", url}, {"dir", dir}};
  };
  const std::string folder = "the source folder is a folder inside the workspace, e.g. sites/blog";
  // The NUL row gives its length, 4 + 1 + 2 = 7, because a plain C string would end at the NUL and
  // become "blog", a valid folder. In blog/../../x the first .. returns to the workspace and the
  // second leaves it, so a check of the first part alone would miss it.
  struct Case {
    const char* name;
    base::json body;
    std::string error;  // the whole text, or its start when it ends in "…"
  } cases[] = {
      {"a folder above", add("one", "https://blog.test/", "../blog"), folder},
      {"an absolute folder", add("one", "https://blog.test/", "/sites/blog"), folder},
      {"the workspace itself", add("one", "https://blog.test/", "."), folder},
      {"no folder", add("one", "https://blog.test/", " "), folder},
      {"a folder that leaves", add("one", "https://blog.test/", "blog/../../x"), folder},
      {"a folder cut short by a NUL", add("one", "https://blog.test/", std::string("blog\0/x", 7)), folder},
      {"outside git", add("one", "https://blog.test/", "nogit"),
       "nogit is not in a git repository in one: the Build tab needs one (each change is a commit). fatal: …"},
      {"a missing folder", add("one", "https://blog.test/", "gone"),
       "gone is not in a git repository in one: the Build tab needs one (each change is a commit). …"},
      {"another scheme", add("one", "ftp://x", "blog"), "the website's address must start with https://"},
      {"no scheme", add("one", "blog.test/a", "blog"), "the website's address must start with https://"},
      {"a host that is not a name", add("one", "https://blog.test;id/", "blog"),
       "the website's address must start with https://"},
      {"an unknown workspace", add("two", "https://blog.test/", "blog"),
       "pick a workspace (the hub window: Settings → Workspaces)"},
      {"no workspace", add("", "https://blog.test/", "blog"),
       "pick a workspace (the hub window: Settings → Workspaces)"},
      {"a broken file", add("broken", "https://blog.test/", "site"),
       "broken/.desk/sites.json is not valid JSON (…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = error(post("_site_add", c.body));
    // The rest of such a text comes from git or the JSON parser, so only the start is compared.
    // The mark is several bytes long in UTF-8, which is why its size is subtracted and not 1.
    if (c.error.ends_with("…")) {
      std::string start = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(got.starts_with(start)) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
  // The table checked how this text starts; here its end is checked, leaving the parser's words
  // between them free.
  EXPECT_TRUE(error(post("_site_add", add("broken", "https://blog.test/", "site"))).ends_with("); fix it by hand first"));
  EXPECT_EQ(read(broken + "/.desk/sites.json"), "{\"sites\": [");
  // Every add for "one" was refused, so its declarations file was never created.
  EXPECT_FALSE(std::filesystem::exists(ws + "/.desk/sites.json"));

  const std::string refused = "refused: this request came from another site\n";
  // The port is known only after serve(). With this origin the empty body passes the same-site
  // check and is refused for its content, with 400 and not 403.
  std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  // These rows go through call, so method, body and headers arrive as written. Set-up routes
  // answer a GET with 403, while the change route _site_edit answers it with 404. The large body
  // is 1,048,576 letters plus 12 characters of JSON around them. The last row uses the x delimiter
  // because its text contains a bracket followed by a quote, which would end a plain raw string.
  struct Raw {
    const char* name;
    std::string method, path, body;
    Headers headers;
    int status;
    std::string answer;
  } raws[] = {
      {"a GET of a set-up route", "GET", "/library/_site_add", "", {}, 403, refused},
      {"a PUT", "PUT", "/library/_site", "{}", {}, 403, refused},
      {"another site", "POST", "/library/_site_detect", "{}", {{"Sec-Fetch-Site", "cross-site"}}, 403, refused},
      {"another origin", "POST", "/library/_site_remove", "{}", {{"Origin", "http://evil.test:1"}}, 403, refused},
      {"an empty body", "POST", "/library/_site_add", "", {{"Origin", origin}}, 400, R"({"error":"bad request","ok":false})"},
      {"not an object", "POST", "/library/_site_add", "[1]", {}, 400, R"({"error":"bad request","ok":false})"},
      {"a number for a text", "POST", "/library/_site_detect", R"({"url": 5})", {}, 400,
       R"({"error":"bad request","ok":false})"},
      {"too large", "POST", "/library/_site_detect", "{\"notes\":\"" + std::string(1 << 20, 'x') + "\"}", {}, 400,
       R"({"error":"bad request","ok":false})"},
      {"following without the desk", "GET", "/library/_site_run?id=x", "", {}, 200,
       R"({"error":"no such change","ok":false})"},
      {"a PUT of a change route", "PUT", "/library/_site_publish", "{}", {}, 403, refused},
      {"a GET of a change route", "GET", "/library/_site_edit", "", {}, 404, "not found\n"},
      {"no such route", "GET", "/library/_sitemap", "", {}, 404, "not found\n"},
      {"an edit without the desk", "POST", "/library/_site_edit", "{}", {}, 200,
       R"x({"error":"the agent runs through Tessary's apps, which are off on this computer (no port for apps in Settings)","ok":false})x"},
  };
  for (const auto& c : raws) {
    SCOPED_TRACE(c.name);
    HttpResponse a = call(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
}

TEST_F(SetupTest, DetectLooksThroughEveryWorkspaceAtOnce) {
  std::string ws = workspace("one");
  repo(ws + "/blog", {{"CNAME", "blog.example.test\n"}, {"index.html", "https://blog.example.test/\n"}});
  // Added before serve() so that the library starts with a workspace whose folder is missing. It
  // must show up under "problems" without hiding what was found in "one".
  cfg_.Workspaces.push_back({"gone", tmp_.path() + "/not-there", "", "", {}});
  serve();
  HttpResponse a = post("_site_detect", {{"url", "https://www.Blog.example.test:8443/a/b.html?q#f"}});
  auto j = base::parseJSON(a.body);
  ASSERT_TRUE(j) << a.body;
  EXPECT_EQ((*j)["ok"], true);
  EXPECT_EQ((*j)["host"], "blog.example.test");
  // CNAME and index.html both name the host, yet the folder is offered once.
  ASSERT_EQ((*j)["candidates"].size(), 1u) << a.body;
  const auto& c = (*j)["candidates"][0];
  EXPECT_EQ(c["repo"], "blog");
  EXPECT_EQ(c["dir"], "blog");
  EXPECT_EQ(c["evidence"][0], "CNAME names blog.example.test");
  EXPECT_EQ(c["publish"][0]["label"], "Push the commit (GitHub Pages deploys it)");
  ASSERT_EQ((*j)["problems"].size(), 1u);
  EXPECT_TRUE((*j)["problems"][0].get<std::string>().starts_with("could not look through gone: ")) << a.body;

  // Naming a workspace narrows the search to it, so "gone" is not visited and "problems" is empty.
  EXPECT_EQ(post("_site_detect", {{"url", "https://x.test/"}, {"workspace", "one"}}).body,
            R"({"candidates":[],"host":"x.test","ok":true,"problems":[]})");
  EXPECT_EQ(error(post("_site_detect", {{"url", "https://x.test/"}, {"workspace", "nope"}})),
            "pick a workspace (the hub window: Settings → Workspaces)");
}

TEST(SiteName, FromTheHost) {
  // Runs of other characters become one dash and dashes at the ends are dropped: in -a..b_c- the
  // two dots give one dash, and xn-- shrinks to xn-.
  EXPECT_EQ(siteNameOf("blog.my-site"), "blog-my-site");
  EXPECT_EQ(siteNameOf("-a..b_c-"), "a-b-c");
  EXPECT_EQ(siteNameOf("xn--bcher-kva.example"), "xn-bcher-kva-example");
}

}  // namespace
}  // namespace tessary::library

namespace tessary::library {
namespace {

TEST_F(SetupTest, TheTreeListsRoutesShortestFirst) {
  std::string ws = workspace("one");
  write(ws + "/.desk/sites.json", R"({"sites": [
    {"name": "b", "routes": [{"url": "https://b.test/docs/", "dir": "d"}, {"url": "https://b.test/", "dir": "r"},
                              {"url": "https://b.test/abcd/", "dir": "x"}]},
    {"name": "empty", "title": "Nothing yet"}]})");
  LibrarySite site(std::make_shared<Library>(root_), cfg_, 1, "t", nullptr);
  EXPECT_EQ(base::toJSON(sitesForTree(site)),
            R"([{"name":"b","routes":[{"dir":"r","url":"https://b.test/"},{"dir":"d","url":"https://b.test/docs/"},{"dir":"x","url":"https://b.test/abcd/"}],"title":"b","workspace":"one"},{"name":"empty","routes":null,"title":"Nothing yet","workspace":"one"}])");
}

}  // namespace
}  // namespace tessary::library

namespace tessary::library {
namespace {

// Saving approves the command the person wrote and nothing else: where the
// address leads to a route another workspace declares first, with a command
// of its own, that command is still asked about at its first publish.
TEST_F(SetupTest, SavingApprovesOnlyTheCommandItWrote) {
  std::string first = workspace("first");
  repo(first + "/site", {{"index.html", "hi\n"}, {"deploy.sh", "#!/bin/sh\necho shipped\n"}});
  write(first + "/.desk/sites.json",
        R"({"sites":[{"name":"blog-test","routes":[{"url":"https://blog.test/","dir":"site","publish":"./deploy.sh {files}"}]}]})");
  std::string second = workspace("second");
  repo(second + "/blog", {{"index.html", "hi\n"}});
  serve();
  // "replaced" is false although the address is already declared in "first": only the chosen
  // workspace's own file counts.
  ASSERT_EQ(post("_site_add", {{"workspace", "second"},
                               {"url", "https://blog.test/"},
                               {"dir", "blog"},
                               {"publish", "git push"}})
                .body,
            R"({"ok":true,"replaced":false,"url":"https://blog.test/"})");
  SiteSources sources(root_);
  auto m = sources.Match("https://blog.test/", cfg_);
  ASSERT_TRUE(m);
  // The last check means something only if the match leads to the other workspace's command, so
  // the case stops here otherwise.
  ASSERT_EQ(m->Site->Workspace, "first");
  auto fp = publishFingerprint(*m);
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_FALSE(PublishApprovals(root_).Has(*fp)) << "approved " << fp->Command << " in " << fp->Workspace;
}

TEST_F(SetupTest, SavesOfOneWorkspaceAtOnceKeepEveryRoute) {
  std::string ws = workspace("one");
  repo(ws + "/blog", {{"index.html", "hi\n"}});
  serve();
  // Each thread writes only its own element of a vector that is sized beforehand, so the answers
  // need no lock.
  constexpr int kSaves = 6;
  std::vector<std::string> answers(kSaves);
  {
    // The inner block ends the threads: std::jthread joins when destroyed, so all answers are
    // complete before they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kSaves; ++i) {
      threads.emplace_back([&, i] {
        answers[i] = post("_site_add", {{"workspace", "one"},
                                        {"url", "https://blog.test/p" + std::to_string(i) + "/"},
                                        {"dir", "blog"}})
                         .body;
      });
    }
  }
  for (const auto& a : answers) EXPECT_NE(a.find("\"ok\":true"), std::string::npos) << a;
  auto sites = decodeSites(read(ws + "/.desk/sites.json"));
  ASSERT_TRUE(sites);
  ASSERT_EQ(sites->size(), 1u);
  // The addresses /p0/ to /p5/ share a host and so form one site with six routes. Two saves that
  // read the same old file would lose one of them.
  EXPECT_EQ((*sites)[0].Routes.size(), size_t{kSaves});
}

}  // namespace
}  // namespace tessary::library
