/*
 * Checks how the website declarations in a workspace's .desk/sites.json are read, matched to an
 * address, cached and written back, how change records are kept in .site_runs.json, and how shell
 * commands run in a workspace. The tests put real files in a temporary folder, list the workspaces
 * in cfg_, and pass cfg_ to SiteSources calls; the SiteSources object itself gets the folder that
 * holds the records. It keeps what it has read, so the order of file changes and calls matters.
 * The last tests take the same paths through a real sshd, including a refused key and a cut
 * connection.
 */
#include "hub/library/sources.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "fakes/sshd.h"
#include "hub/library/site_setup.h"
#include "sites_fixture.h"

namespace tessary::library {
namespace {

using namespace std::chrono_literals;

TEST(NormURL, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"HTTPS://WWW.Blog.Example.TEST/A/b.html?q=1#frag", "https://blog.example.test/A/b.html"},
      {"https://blog.example.test", "https://blog.example.test/"},
      {"  https://www.www.x.test:8443/a%20b/  ", "https://www.x.test:8443/a b/"},
      {"http://user:pw@x.test/p", "http://x.test/p"},
      {"blog.example.test/docs/", ""},
      {"www.blog.example.test", ""},
      {"file:///home/me/index.html", ""},
      {"chrome://extensions/", "chrome://extensions/"},
      {"https://x.test/%zz", ""},
      {"https://bad host/", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normURL(c.in), c.want);
  }
}

// Cleaning works on the text alone, since none of these folders exist. A ".." above the root is
// dropped, but one that climbs out of a relative path is kept: in "a/../.." the first ".." cancels
// "a" and the second remains. An empty path becomes ".".
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/w/site", "/w/site"}, {"/w/./a//b/", "/w/a/b"}, {"/w/a/../b", "/w/b"},
      {"/../x", "/x"},        {"a/../..", ".."},        {"", "."},
      {"./", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

class SourcesTest : public SitesTest {
 protected:
  // Creates the .desk folder when needed and replaces an earlier declaration, which the cache test
  // relies on.
  void declare(const std::string& dir, const std::string& json) { write(dir + "/.desk/sites.json", json); }
};

TEST_F(SourcesTest, MatchFindsTheLongestRouteAndItsSourceFolder) {
  std::string one = workspace("one");
  std::string two = workspace("two");
  workspace("empty");  // no file: no problem
  declare(one, R"({"sites": [
    {"name": "blog", "routes": [
      {"url": "https://blog.example.test/", "dir": "site"},
      {"url": "https://blog.example.test/docs/", "dir": "docs/", "also": ["http://blog.example.test/docs/"]},
      {"url": "https://blog.example.test/guide", "dir": "g/../guide"},
      {"url": "https://blog.example.test/cut/", "dir": "site\u0000/x"}]},
    {"name": "same", "title": "Same", "workspace": "two", "routes": [
      {"url": "https://same.example.test/", "dir": ""}]}],
    "unknown": true})");
  // Declares an address that workspace "one" also has, so the last case below shows that the
  // workspace listed first in the settings wins.
  declare(two, R"({"sites": [{"name": "dup", "routes": [{"url": "https://same.example.test/", "dir": "x"}]}]})");
  SiteSources src(tmp_.path());
  // Routes are compared as plain prefixes. "/docs" does not begin with "/docs/" and falls back to
  // the "/" route, while "/guide-old/x" does begin with "/guide" and matches it. The scheme counts
  // too: plain http matches under /docs/ through that route's "also" entry, but not at /x.
  struct Case {
    const char* address;
    const char* site;  // "" for no match
    const char* route;
    std::string path;
  } cases[] = {
      {"HTTPS://WWW.Blog.Example.TEST/a/b.html?x=1#top", "blog", "https://blog.example.test/", one + "/site"},
      {"https://blog.example.test/docs/page.html", "blog", "https://blog.example.test/docs/", one + "/docs"},
      {"https://blog.example.test/docs", "blog", "https://blog.example.test/", one + "/site"},
      {"http://blog.example.test/docs/x", "blog", "https://blog.example.test/docs/", one + "/docs"},
      {"https://blog.example.test/guide-old/x", "blog", "https://blog.example.test/guide", one + "/guide"},
      // Commands would run in the folder the name is cut to.
      {"https://blog.example.test/cut/x", "blog", "https://blog.example.test/", one + "/site"},
      {"http://blog.example.test/x", "", "", ""},
      {"blog.example.test/docs/", "", "", ""},
      {"file:///tmp/index.html", "", "", ""},
      {"chrome://extensions/", "", "", ""},
      {"https://same.example.test/p", "same", "https://same.example.test/", one},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto m = src.Match(c.address, cfg_);
    // An empty site name marks an address without a match; route and path are then not compared.
    if (!*c.site) {
      EXPECT_FALSE(m);
      continue;
    }
    // Stops the whole test, not just this case, because the lines below dereference the match.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Site->Name, c.site);
    EXPECT_EQ(m->Site->Workspace, "one");  // whatever the file says
    // The route's main address is expected even when an "also" address matched.
    EXPECT_EQ(m->Route->URL, c.route);
    EXPECT_EQ(m->WS.Name, "one");
    // The workspace in a match points at the route's source folder, not at the workspace's own:
    // "g/../guide" is joined and cleaned to one + "/guide", and an empty dir leaves the workspace
    // folder itself.
    EXPECT_EQ(m->WS.Path, c.path);
  }
  auto read = src.Sites(false, cfg_);
  // Sites come in the order of the workspaces, then of the file: blog, same, dup. The duplicate
  // address does not remove "dup", and the workspace without a file adds no error.
  ASSERT_EQ(read.sites.size(), 3u);
  // Without a title in the file, the name serves as title.
  EXPECT_EQ(read.sites[0]->Title, "blog");
  EXPECT_EQ(read.sites[1]->Title, "Same");
  EXPECT_EQ(read.sites[2]->Workspace, "two");
  EXPECT_TRUE(read.errs.empty());
}

TEST_F(SourcesTest, TheCacheHoldsForAMinuteUnlessFresh) {
  std::string one = workspace("one");
  std::string bad = workspace("bad");
  declare(one, R"({"sites": [{"name": "a", "routes": []}]})");
  declare(bad, R"({"sites": [)");
  SiteSources src(tmp_.path());
  auto first = src.Sites(false, cfg_);
  // A broken file costs its own workspace's sites and adds one error; the other workspace is still
  // read.
  ASSERT_EQ(first.sites.size(), 1u);
  ASSERT_EQ(first.errs.size(), 1u);
  EXPECT_TRUE(first.errs[0].starts_with("bad: .desk/sites.json: ")) << first.errs[0];

  declare(one, R"({"sites": [{"name": "b", "routes": []}, {"name": "c", "routes": []}]})");
  declare(bad, R"({"sites": [{"name": 5}]})");
  // Both files have changed on disk, yet the earlier answer must come back because fresh is false.
  auto cached = src.Sites(false, cfg_);
  ASSERT_EQ(cached.sites.size(), 1u);
  EXPECT_EQ(cached.sites[0]->Name, "a");
  auto fresh = src.Sites(true, cfg_);
  ASSERT_EQ(fresh.sites.size(), 2u);
  EXPECT_EQ(fresh.sites[1]->Name, "c");
  ASSERT_EQ(fresh.errs.size(), 1u);
  // Valid JSON with a wrong type is reported with the place of the value inside the file, so its
  // author can find it.
  EXPECT_EQ(fresh.errs[0], "bad: .desk/sites.json: sites[0].name: a number where a text belongs");
}

TEST_F(SourcesTest, DeclarationsAreWrittenInTheFileForm) {
  std::vector<SourceSite> sites = {
      {"blog", "Blog <1>", {{"https://blog.example.test/a/", {"https://www.blog.example.test/a/"}, "blog/public",
                            "./deploy.sh {files} && echo ok", ""}}, "one"},
      {"bare", "bare", {{"https://bare.test/", {}, "x", "", "keep /old"}}, ""},
  };
  EXPECT_EQ(encodeSitesFile(sites),
            "{\n  \"sites\": [\n    {\n      \"name\": \"blog\",\n      \"title\": \"Blog \\u003c1\\u003e\",\n"
            "      \"routes\": [\n        {\n          \"url\": \"https://blog.example.test/a/\",\n"
            "          \"also\": [\n            \"https://www.blog.example.test/a/\"\n          ],\n"
            "          \"dir\": \"blog/public\",\n"
            "          \"publish\": \"./deploy.sh {files} \\u0026\\u0026 echo ok\"\n        }\n      ],\n"
            "      \"workspace\": \"\"\n    },\n    {\n      \"name\": \"bare\",\n      \"title\": \"bare\",\n"
            "      \"routes\": [\n        {\n          \"url\": \"https://bare.test/\",\n          \"dir\": \"x\",\n"
            "          \"notes\": \"keep /old\"\n        }\n      ],\n      \"workspace\": \"\"\n    }\n  ]\n}\n");
  // No sites must give an empty list, not null.
  EXPECT_EQ(encodeSitesFile({}), "{\n  \"sites\": []\n}\n");
  auto back = decodeSites(encodeSitesFile(sites));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].Routes[0].Publish, "./deploy.sh {files} && echo ok");
}

TEST_F(SourcesTest, ChangeRecordsKeepTheNewest200InAPrivateFile) {
  std::string file = tmp_.path() + "/.site_runs.json";
  write(file, "[{\"id\": \"half");  // a stop mid-write, once
  {
    SiteSources src(tmp_.path());
    EXPECT_EQ(src.recent("blog", 8).size(), 0u);
    EXPECT_EQ(read(file), "[{\"id\": \"half");  // untouched until the first save
    // One record more than the 200 kept, so run0 is pushed out and run1 becomes the oldest.
    for (int i = 0; i < 201; ++i) {
      auto r = std::make_shared<SiteRun>();
      r->ID = "run" + std::to_string(i);
      r->Kind = "edit";
      r->Site = i % 2 ? "blog" : "docs";
      r->At = 1735689600 + i;
      src.add(r);
    }
    EXPECT_FALSE(src.run("run0"));
    EXPECT_TRUE(src.run("run1"));
    // Newest first and one site at a time: odd numbers belong to "blog", so the three are run199,
    // run197 and run195.
    auto recent = src.recent("blog", 3);
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0]["id"], "run199");
    EXPECT_EQ(recent[2]["id"], "run195");
    // The list itself runs from oldest to newest, so back() is run200; the change must reach the
    // file, as the second SiteSources below reads it from there.
    src.update([](auto& runs) { runs.back()->UndoneBy = "undo-0123456789abcdef"; });
  }
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Under the fixture's umask of 022 a file created with mode 0666 would end up as 0644, so 0600
  // has to be asked for explicitly.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = read(file);
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"run1\",\n    \"kind\": \"edit\",\n    \"site\": \"blog\",\n"
                               "    \"route\": \"\",\n    \"url\": \"\",\n    \"instruction\": \"\",\n"
                               "    \"base\": \"\",\n    \"at\": 1735689601\n  },"))
      << text.substr(0, 300);
  SiteSources again(tmp_.path());
  EXPECT_FALSE(again.run("run0"));
  auto last = again.run("run200");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->UndoneBy, "undo-0123456789abcdef");
  // Of run1 to run200 the even ones are "docs", which makes 100; a limit above that returns what
  // there is.
  EXPECT_EQ(again.recent("docs", 1000).size(), 100u);
}

TEST_F(SourcesTest, CommandsRunInTheFolderWithACleanEnvironment) {
  std::string dir = workspace("one");
  base::setEnv("CLAUDECODE", "1");
  // One script shows the folder, the input, the environment and the exit status. cat returns only
  // once its input is closed, and ${CLAUDECODE-unset} prints "unset" only if the variable is
  // absent, not merely empty. Error output is expected in the same text, in order.
  WsResult r = wsExecIn(cfg_.Workspaces[0], "pwd; cat; echo \"[${CLAUDECODE-unset}]\"; echo err >&2; exit 3",
                        "the input\n", 20s);
  // Undone before the checks, so that a failing one cannot leave the variable set for later tests.
  base::unsetEnv("CLAUDECODE");
  EXPECT_EQ(r.output, dir + "\nthe input\n[unset]\nerr\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().message(), "exit status 3");
  EXPECT_TRUE(wsExecIn(cfg_.Workspaces[0], "true", "", 20s).ok());

  std::string path = base::envOr("PATH");
  // With PATH naming a folder that does not exist, bash cannot be found; PATH is put back before
  // the first check that can end the test.
  base::setEnv("PATH", tmp_.path() + "/nothing-here");
  WsResult none = wsExecIn(cfg_.Workspaces[0], "true", "", 20s);
  base::setEnv("PATH", path);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status.error().message(),
            "changing websites on Windows needs Git for Windows (it brings the bash the site commands run "
            "in): install it from https://gitforwindows.org/, then restart the hub");
}

TEST_F(SourcesTest, ACommandPastItsTimeOutIsStoppedWithAllItStarted) {
  workspace("one");
  auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipe, so ending bash alone could leave the reader
  // waiting up to 60 seconds. The bound of 25 seconds allows 5 beyond the time-out, and what was
  // printed before it must be kept.
  WsResult r = wsExecIn(cfg_.Workspaces[0], "echo before; sleep 60 & wait", "", 20s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 25s);
  EXPECT_EQ(r.output, "before\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().message(), "timed out after 20s");
}

// Workspaces over a real sshd on 127.0.0.1.
class SourcesOverSSH : public fakes::WithSshd {
 protected:
  testing::TempDir tmp_;
  core::Config cfg_;
};

TEST_F(SourcesOverSSH, AScriptWithQuotesRunsUnchanged) {
  std::string dir = tmp_.path() + "/it's here";
  std::filesystem::create_directories(dir);
  core::Workspace ws{"remote", dir, sshd_->alias(), "", {}};
  // The command line is parsed by a shell on the far side as well, so both kinds of quotes, the
  // literal $d and the apostrophe and space in the folder name must survive that extra round.
  WsResult r = wsExecIn(ws, "printf '%s|%s|' \"a'b\" 'c\"$d'; pwd; cat", "in'put", 20s);
  EXPECT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(r.output, "a'b|c\"$d|" + dir + "\nin'put");
}

// A connection cut while the declarations go over ends the machine's input
// early: what arrived must not take the file's place, and the save fails.
TEST_F(SourcesOverSSH, ADeclarationsSaveCutMidwayKeepsTheFile) {
  std::string dir = tmp_.path() + "/there";
  std::filesystem::create_directories(dir);
  core::Workspace ws{"remote", dir, sshd_->alias(), "", {}};
  SourceSite blog;
  blog.Name = "blog";
  blog.Title = "blog.example.test";
  blog.Routes.push_back({"https://blog.example.test/", {}, "public", "./deploy.sh {files}", ""});
  ASSERT_TRUE(writeSitesFile(ws, {blog}));
  std::string before = testing::readAll(dir + "/.desk/sites.json");
  // Makes sure the later comparison is with real content, not with two empty texts.
  ASSERT_NE(before.find("blog.example.test"), std::string::npos);

  fakes::CutInput cut(*sshd_);
  // Armed after the first save, which has to go through whole.
  cut.arm();
  SourceSite shop = blog;
  shop.Name = "shop";
  auto saved = writeSitesFile(ws, {blog, shop});
  EXPECT_FALSE(cut.armed());
  EXPECT_FALSE(saved);
  EXPECT_EQ(testing::readAll(dir + "/.desk/sites.json"), before);
  auto read = readSitesFile(ws);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 1u);
  // A partly written temporary file left in the folder would show up here.
  for (const auto& e : std::filesystem::directory_iterator(dir + "/.desk"))
    EXPECT_EQ(e.path().filename(), "sites.json") << "nothing of the cut save is left beside it";

  // The same save succeeds once the connection holds, so the failed one left nothing that blocks
  // it.
  ASSERT_TRUE(writeSitesFile(ws, {blog, shop}));
  read = readSitesFile(ws);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 2u);
}

TEST_F(SourcesOverSSH, TwoWorkspacesOneOverSSHAreReadOnceAndAgainWhenFresh) {
  std::string here = tmp_.path() + "/here", there = tmp_.path() + "/there";
  testing::writeAll(here + "/.desk/sites.json", R"({"sites": [{"name": "here", "routes": []}]})");
  std::filesystem::create_directories(there + "/.desk");
  testing::writeAll(there + "/.desk/sites.json", R"({"sites": [{"name": "there", "routes": []}]})");
  // "gone" uses the same folder as "remote" but a key the server refuses, so its error comes from
  // the connection and not from the file.
  cfg_.Workspaces = {{"here", here, "", "", {}}, {"remote", there, sshd_->alias(), "", {}},
                     {"gone", there, sshd_->wrongKeyAlias(), "", {}}};
  SiteSources src(tmp_.path());
  auto first = src.Sites(false, cfg_);
  ASSERT_EQ(first.sites.size(), 2u);
  EXPECT_EQ(first.sites[1]->Name, "there");
  EXPECT_EQ(first.sites[1]->Workspace, "remote");
  ASSERT_EQ(first.errs.size(), 1u);
  const std::string& problem = first.errs[0];
  EXPECT_TRUE(problem.starts_with("gone: ")) << problem;
  // The text after the workspace name is held to 200 bytes, yet must still contain the reason and
  // end with the exit status; 255 is what ssh returns for its own failures.
  EXPECT_LE(problem.size(), std::string("gone: ").size() + 200);
  EXPECT_NE(problem.find("Permission denied"), std::string::npos) << problem;
  EXPECT_TRUE(problem.ends_with(" exit status 255")) << problem;

  testing::writeAll(there + "/.desk/sites.json", R"({"sites": [{"name": "later", "routes": []}]})");
  // The cache covers workspaces over ssh too: the changed remote file shows up only with the fresh
  // read below.
  EXPECT_EQ(src.Sites(false, cfg_).sites[1]->Name, "there");
  EXPECT_EQ(src.Sites(true, cfg_).sites[1]->Name, "later");
}

}  // namespace
}  // namespace tessary::library
