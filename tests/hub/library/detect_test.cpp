/*
 * Checks which repositories of a workspace are offered as the source of a host's site, how they
 * are ranked and which publish commands come with them. The DetectTest cases lay out repositories
 * on disk and run detectSites on the whole workspace. The rules behind it are also tested on plain
 * values: candidatesOf reads the lines of the search's output, staticRoot picks the folder of a
 * static site, and presetsFor builds the commands. The last test runs the search over ssh and
 * expects the failure to be reported.
 */
#include "hub/library/detect.h"

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "fakes/sshd.h"
#include "sites_fixture.h"

namespace tessary::library {
namespace {

const std::string kHost = "blog.example.test";
// Written in mixed case while kHost is in lower case, so a match shows that case is ignored.
const std::string kMention = "<a href=\"https://Blog.Example.Test/\">home</a>\n";

std::vector<std::string> labels(const SiteCandidate& c) {
  std::vector<std::string> out;
  for (const auto& p : c.Publish) out.push_back(p.Label + " => " + p.Command);
  return out;
}

// The pointer leads into the list and is good only as long as that is. A repository that isn't
// there gives null, which the tests check before using it.
const SiteCandidate* byRepo(const std::vector<SiteCandidate>& list, const std::string& repo) {
  for (const auto& c : list) {
    if (c.Repo == repo) return &c;
  }
  return nullptr;
}

class DetectTest : public SitesTest {};

TEST_F(DetectTest, RepositoriesThatMentionTheHostBecomeCandidates) {
  std::string ws = workspace("one");
  repo(ws + "/blog", {{"CNAME", "blog.example.test\n"}, {"index.html", kMention}, {"README.md", "plain\n"}});
  // Two folders have a Next.js config; the expected one is web, the shallower.
  repo(ws + "/next", {{"web/next.config.js", "module.exports = {}\n"},
                      {"web/sub/next.config.mjs", "export default {}\n"},
                      {"web/pages/index.js", "const url = 'https://blog.example.test';\n"}});
  // The Vite config at the top must not win over the Astro config further down, which also sets
  // the folder.
  repo(ws + "/astro", {{"vite.config.ts", "export default {}\n"},
                       {"site/astro.config.mjs", "export default {site: 'https://blog.example.test'}\n"}});
  // Both mentions lie below site, only one of them below site/blog, so site is the folder.
  repo(ws + "/static", {{"site/index.html", "home\n"}, {"site/blog/index.html", "blog\n"},
                        {"site/about.html", kMention}, {"site/blog/post.html", kMention}});
  // This CNAME names another host, so the repository gets no credit for it and ranks behind blog.
  // The file still counts as a sign of GitHub Pages in the label of the push.
  repo(ws + "/scripts", {{"netlify.toml", "[build]\n"}, {"public/CNAME", "other.test\n"},
                         {"public/index.html", kMention}, {"public/deploy.sh", "#!/bin/sh\n"},
                         {"public/publish.sh", "#!/bin/sh\n"}, {"scripts/deploy.sh", "#!/bin/sh\n"},
                         {"tools/publish-site.sh", "#!/bin/sh\n"}, {"node_modules/x/deploy.sh", "\n"}});
  repo(ws + "/elsewhere", {{"index.html", "nothing about it\n"}});
  // Never looked into: a build folder and packages.
  repo(ws + "/node_modules/pkg", {{"index.html", kMention}});
  repo(ws + "/static/build/out", {{"index.html", kMention}});

  auto found = detectSites(cfg_.Workspaces[0], kHost);
  ASSERT_TRUE(found) << found.error().message();
  // Five of the eight: elsewhere never mentions the host, and the other two lie in skipped
  // folders.
  ASSERT_EQ(found->size(), 5u) << base::toJSON(candidateToJSON((*found)[0]));
  EXPECT_EQ((*found)[0].Repo, "blog");  // 20 for its CNAME and 1

  const SiteCandidate* blog = byRepo(*found, "blog");
  // The two files that mention the host are CNAME and index.html. The literal needs the delimiter
  // x because its text contains a closing bracket followed by a quote, which would end a plain raw
  // string.
  EXPECT_EQ(base::toJSON(candidateToJSON(*blog)),
            R"x({"workspace":"one","dir":"blog","repo":"blog","kind":"static","evidence":["CNAME names blog.example.test","2 file(s) mention blog.example.test","index.html in the repository root"],"publish":[{"label":"Push the commit (GitHub Pages deploys it)","command":"git push","note":"for a host that deploys on every push"},{"label":"Copy the changed files to a server","command":"rsync -aR -- {files} user@server:/var/www/blog.example.test/","note":"replace user@server and the folder with yours; ssh must log in without a password"}]})x");

  const SiteCandidate* next = byRepo(*found, "next");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Kind, "Next.js");
  EXPECT_EQ(next->Dir, "next/web");
  EXPECT_EQ(next->Score, 6);
  EXPECT_EQ(next->Evidence.back(), "Next.js config in web");
  EXPECT_EQ(labels(*next), std::vector<std::string>{"Push the commit => git push"});
  EXPECT_EQ(next->Notes,
            "A Next.js site: change the source (pages, components, content), never the build output; run the "
            "project's build or check command if it has one before committing.");

  const SiteCandidate* astro = byRepo(*found, "astro");
  ASSERT_TRUE(astro);
  EXPECT_EQ(astro->Kind, "Astro");
  EXPECT_EQ(astro->Dir, "astro/site");

  const SiteCandidate* stat = byRepo(*found, "static");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->Dir, "static/site");
  EXPECT_EQ(stat->Evidence.back(), "index.html in site");
  EXPECT_EQ(labels(*stat), (std::vector<std::string>{
                               "Push the commit => git push",
                               "Copy the changed files to a server => rsync -aR -- {files} user@server:/var/www/blog.example.test/"}));

  const SiteCandidate* scripts = byRepo(*found, "scripts");
  ASSERT_TRUE(scripts);
  EXPECT_EQ(scripts->Dir, "scripts/public");
  // Scripts in the site's folder come before those elsewhere, and publish before deploy. Three are
  // offered, so scripts/deploy.sh is left out, and the one in node_modules is not considered.
  EXPECT_EQ(labels(*scripts), (std::vector<std::string>{
                                  "Push the commit (Netlify, GitHub Pages deploys it) => git push",
                                  "Run public/publish.sh => ./publish.sh {files}",
                                  "Run public/deploy.sh => ./deploy.sh {files}",
                                  "Run tools/publish-site.sh => ../tools/publish-site.sh {files}",
                                  "Copy the changed files to a server => rsync -aR -- {files} user@server:/var/www/blog.example.test/"}));
}

TEST_F(DetectTest, TheWorkspaceItselfMayBeTheRepository) {
  std::string ws = workspace("one");
  // Two mentions: ahead of the seven below, whatever order find meets them in.
  repo(ws, {{"index.html", kMention}, {"about.html", kMention}, {"scripts/deploy.sh", "#!/bin/sh\n"}});
  for (int i = 0; i < 7; ++i) repo(ws + "/r" + std::to_string(i), {{"a.md", kHost + "\n"}});
  auto found = detectSites(cfg_.Workspaces[0], kHost);
  ASSERT_TRUE(found) << found.error().message();
  // Eight repositories mention the host, but the list stops at six.
  ASSERT_EQ(found->size(), 6u);
  EXPECT_EQ((*found)[0].Repo, ".");
  const SiteCandidate* top = byRepo(*found, ".");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->Dir, ".");
  EXPECT_EQ(top->Evidence.back(), "index.html in the repository root");
  EXPECT_EQ(labels(*top)[0], "Run scripts/deploy.sh => scripts/deploy.sh {files}");
}

TEST(DetectOutput, CandidatesKeepTheScriptsOrderAmongEqualScores) {
  // The r9 hit comes before any R line has named that repository, so it is ignored like the noise.
  std::string out = "noise line\nH\tr9\tunknown.html\n";
  for (int i = 0; i < 7; ++i) {
    std::string r = "r" + std::to_string(6 - i);
    out += "R\t" + r + "\nH\t" + r + "\tpage.md\n";
  }
  // Naming r3 again must not list it twice, and a file without a hit doesn't make none a
  // candidate. Of the seven with equal scores, r0 came last and falls to the limit of six.
  out += "R\tr3\nR\tnone\nF\tnone\tindex.html\nR\textra\tfield\n";
  auto list = detail::candidatesOf(out, "one", kHost);
  std::vector<std::string> repos;
  for (const auto& c : list) repos.push_back(c.Repo);
  EXPECT_EQ(repos, (std::vector<std::string>{"r6", "r5", "r4", "r3", "r2", "r1"}));
}

// A folder with an index counts the mentioning pages below it. In the first case site has two,
// about.html and blog/post.html, and site/blog has one; x.md is no page. A tie goes to the shorter
// path. The result "." is the top of the repository, while the empty text means no folder fits.
TEST(StaticRoot, TheFolderWhoseIndexCoversMostPages) {
  struct Case {
    const char* name;
    std::vector<std::string> hits;
    std::set<std::string> files;
    std::string want;
  } cases[] = {
      {"two against one", {"site/about.html", "site/blog/post.html", "site/x.md"},
       {"site/index.html", "site/blog/index.html"}, "site"},
      {"the shorter on equal counts", {"a/b/p.html"}, {"a/b/index.html", "a/index.html"}, "a"},
      {"the top", {"p.htm"}, {"index.html"}, "."},
      {"no index", {"p.html"}, {"other/index.html"}, ""},
      {"only pages count", {"notes.md", "CNAME"}, {"index.html"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(staticRoot(c.hits, c.files), c.want);
  }
}

// Commands run from the site's folder, so a script at the top is ../../deploy.sh from a/b. One in
// the folder itself needs ./, or the shell would look for it in PATH. A sign of a deploying host
// moves git push ahead of the scripts; otherwise they come first. The copy by rsync is last.
TEST(Presets, ScriptsRelativeToTheSiteFolder) {
  struct Case {
    std::vector<std::string> files;
    std::string site;
    std::vector<std::string> commands;
  } cases[] = {
      {{"scripts/deploy.sh"}, ".", {"scripts/deploy.sh {files}", "git push", "rsync -aR -- {files} user@server:/var/www/h/"}},
      {{"scripts/deploy.sh"}, "public", {"../scripts/deploy.sh {files}", "git push", "rsync -aR -- {files} user@server:/var/www/h/"}},
      {{"public/deploy.sh"}, "public", {"./deploy.sh {files}", "git push", "rsync -aR -- {files} user@server:/var/www/h/"}},
      {{"deploy.sh", ".github/workflows/Pages.yml", "vercel.json", "wrangler.toml"}, "a/b",
       {"git push", "../../deploy.sh {files}", "rsync -aR -- {files} user@server:/var/www/h/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files[0] + " in " + c.site);
    Presets p = presetsFor(c.files, c.site, "h", "static");
    std::vector<std::string> commands;
    for (const auto& preset : p.publish) commands.push_back(preset.Command);
    EXPECT_EQ(commands, c.commands);
    EXPECT_EQ(p.notes, "");
  }
  // The label names every host that was recognized, and Pages.yml counts despite its capital.
  EXPECT_EQ(presetsFor({".github/workflows/Pages.yml", "vercel.json", "wrangler.toml"}, ".", "h", "Hugo")
                .publish[0].Label,
            "Push the commit (GitHub Pages, Vercel, Cloudflare deploys it)");
}

using DetectOverSSH = fakes::WithSshd;

TEST_F(DetectOverSSH, AnUnreachableWorkspaceIsAProblem) {
  testing::TempDir tmp;
  // The alias offers a key the server doesn't accept. ssh then exits with 255, its own code for a
  // failed connection, and the error names the workspace.
  auto found = detectSites({"gone", tmp.path(), sshd_->wrongKeyAlias(), "", {}}, kHost);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "could not look through gone: exit status 255");
}

}  // namespace
}  // namespace tessary::library
