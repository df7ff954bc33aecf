// Reading CI and pull-request state from the script's sections, and the
// texts made of a reading.
#include "hub/code/ci.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/json.h"

namespace tessary::code {
namespace {

using base::json;

TEST(CI, HostOfARemote) {
  struct Case {
    const char* remote;
    const char* host;
  } cases[] = {
      {"", ""},
      {"git@github.com:team/app.git", "github"},
      {"https://GitHub.example/team/app", "github"},
      {"https://gitlab.com/team/app.git", "gitlab"},
      {"ssh://git@gitlab.internal:2222/team/app", "gitlab"},
      {"git@code.example.org:team/app.git", "code.example.org"},
      {"https://host.example/team/app", "host.example"},
      {"ssh://me@box/srv/app.git", "box"},
      {"/srv/git/app.git", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(ciHost(c.remote), c.host);
  }
}

TEST(CI, Sections) {
  // A marker is "@@" plus a single word. "@@two words" therefore stays in the text of branch,
  // while a bare "@@" ends that section and "loose" after it lands nowhere. Text ahead of the
  // first marker is dropped, and the outer whitespace of a section is trimmed but not the inner.
  auto s = ciSections("before\n@@branch\n main \n@@two words\nstill branch\n@@\nloose\n@@pr\n{}\n@@pr\nagain\n");
  EXPECT_EQ(s["branch"], "main \n@@two words\nstill branch");
  // A repeated section replaces the earlier one; the "{}" is gone rather than joined to "again".
  EXPECT_EQ(s["pr"], "again");
  // This uses count() because operator[] would insert the missing name and upset the size check
  // that follows.
  EXPECT_EQ(s.count("two words"), 0u);
  EXPECT_EQ(s.size(), 2u);
  EXPECT_TRUE(ciSections("").empty());
}

// The two tools answer differently. For gh, one line reading true is enough, whatever the other
// lines say, and so is a rule list that names pull_request. For glab the answer is a JSON object,
// and a message key marks it as an error even when a name is present.
TEST(CI, Protection) {
  struct Case {
    const char* cli;
    const char* text;
    bool protectedBranch;
  } cases[] = {
      {"gh", "true\n", true},
      {"gh", "false\n", false},
      {"gh", "false\n  true  \n", true},
      {"gh", "false\ndeletion,pull_request", true},
      {"gh", "gh: Not Found (HTTP 404)\n", false},
      {"gh", "", false},
      {"glab", R"({"id":1,"name":"main"})", true},
      {"glab", R"({"message":"404 Not found"})", false},
      {"glab", R"({"name":"x","message":"404"})", false},
      {"glab", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cli) + " " + c.text);
    EXPECT_EQ(ciProtected(c.cli, c.text), c.protectedBranch);
  }
}

// The output of the script for a GitHub repository at commit "abc".
std::string ghOutput(const std::string& runs, const std::string& extra = "") {
  // Both pipeline files are listed, so a reading has to pick the one that belongs to the host. The
  // runs go in as raw text, which lets a test pass an error message in place of JSON.
  return "@@branch\nfeature\n@@head\nabc\n@@remote\ngit@github.com:team/app.git\n@@files\n.github/workflows\n"
         ".gitlab-ci.yml\n@@cli\ngh\n@@protected\nfalse\n\n@@dprotected\ntrue\n\n@@pr\n" +
         extra + "\n@@runs\n" + runs + "\n@@default\nmain\n";
}

json workflowRun(const char* workflow, const char* sha, const char* status, const char* conclusion, const char* url) {
  return {{"workflowName", workflow}, {"headSha", sha}, {"status", status}, {"conclusion", conclusion}, {"url", url}};
}

TEST(CI, GitHubReadings) {
  // Four workflows at the commit, two failing; a workflow listed twice
  // counts its first run only; runs of other commits are not looked at.
  json runs = json::array({workflowRun("build", "abc", "completed", "success", "u1"),
                           workflowRun("lint", "abc", "completed", "failure", "u2"),
                           workflowRun("build", "abc", "completed", "failure", "u-old-build"),
                           workflowRun("old", "zzz", "completed", "failure", "u-old"),
                           workflowRun("docs", "abc", "in_progress", "", "u3"),
                           workflowRun("test", "abc", "completed", "timed_out", "u4")});
  CodeCI c = parseCodeCI(ghOutput(runs.dump(), R"({"number":12,"url":"https://github.com/team/app/pull/12","state":"OPEN","title":"T"})"));
  EXPECT_EQ(c.host, "github");
  EXPECT_EQ(c.cli, "gh");
  EXPECT_EQ(c.pipeline, ".github/workflows");
  EXPECT_EQ(c.branch, "feature");
  EXPECT_EQ(c.defaultBranch, "main");
  // The two protection sections are read separately: feature got false, while the default branch
  // main got true.
  EXPECT_FALSE(c.protectedBranch);
  EXPECT_TRUE(c.defaultProtected);
  EXPECT_TRUE(c.hasPR);
  EXPECT_EQ(c.pr.number, 12);
  // A failure outranks a run still in progress: docs has not finished, yet the result is failing.
  EXPECT_EQ(c.checks, "failing");
  // A timed_out run counts as failed, and the names keep the order of the run list.
  EXPECT_EQ(c.failed, (std::vector<std::string>{"lint", "test"}));
  // With failures present, the link goes to the first failing run, not to the first run in the
  // list (u1).
  EXPECT_EQ(c.url, "u2");
  EXPECT_FALSE(c.older);
  EXPECT_EQ(ciLine(c), "on feature; main takes changes by pull request; pull request #12 open; CI failing (lint, test)");
  // The text is compared whole, so key order matters too. Here the false older flag and the empty
  // error and need are left out, while repo, name and at are written even when unset.
  EXPECT_EQ(base::toJSON(codeCIJSON(c)),
            R"({"repo":"","name":"","host":"github","cli":"gh","pipeline":".github/workflows","branch":"feature",)"
            R"("default":"main","default_protected":true,"pr":{"number":12,"url":"https://github.com/team/app/pull/12",)"
            R"("state":"OPEN","title":"T"},"checks":"failing","failed":["lint","test"],"url":"u2","at":0})");
  // Reading the JSON back and writing it again must give the same text, so keys that were left out
  // have to return as their defaults.
  EXPECT_EQ(base::toJSON(codeCIJSON(codeCIFrom(json::parse(base::toJSON(codeCIJSON(c)))))),
            base::toJSON(codeCIJSON(c)));

  // Only runs of an earlier commit: the first run's commit is judged.
  runs = json::array({workflowRun("build", "old1", "completed", "success", "v1"),
                      workflowRun("lint", "old1", "queued", "", "v2"),
                      workflowRun("build", "old2", "completed", "failure", "v3")});
  // No run has the head abc, so old1 from the first entry is used. Its queued lint makes the state
  // running, and the failure at old2 is ignored.
  c = parseCodeCI(ghOutput(runs.dump(), R"({"number":3,"url":"x","state":"MERGED"})"));
  EXPECT_TRUE(c.older);
  EXPECT_EQ(c.checks, "running");
  // Nothing failed at that commit, so the link falls back to its first run, even though v2 is the
  // unfinished one.
  EXPECT_EQ(c.url, "v1");
  EXPECT_FALSE(c.hasPR);  // not open
  EXPECT_EQ(ciLine(c), "on feature; main takes changes by pull request; CI running on an earlier commit");

  // A run-list error is kept, cut to 300 bytes; "[]" and empty say nothing.
  c = parseCodeCI(ghOutput("To get started with GitHub CLI, please run:  gh auth login\n" + std::string(400, 'x')));
  EXPECT_EQ(c.error.size(), 300u);
  EXPECT_TRUE(c.error.starts_with("To get started"));
  EXPECT_EQ(c.checks, "");
  for (const char* none : {"[]", ""}) {
    c = parseCodeCI(ghOutput(none));
    EXPECT_EQ(c.error, "");
    EXPECT_EQ(c.checks, "");
  }
  // Key names in another letter case still read.
  c = parseCodeCI(ghOutput(R"([{"WorkflowName":"a","HEADSHA":"abc","Status":"completed","conclusion":"success","url":"w"}])"));
  EXPECT_EQ(c.checks, "passing");
}

TEST(CI, WithoutTheHostsCommandLine) {
  // There is no cli section here, so need names the tool that the remote's host calls for.
  CodeCI c = parseCodeCI("@@branch\nmain\n@@head\nabc\n@@remote\ngit@github.com:team/app.git\n@@files\n@@default\n\n");
  EXPECT_EQ(c.need, "gh");
  EXPECT_EQ(c.cli, "");
  EXPECT_FALSE(c.protectedBranch);
  EXPECT_EQ(ciLine(c), "on main; gh not installed there, so no pull requests or CI from Tessary");
  // Git gives HEAD as the branch name when no branch is checked out, so it is read as an empty
  // branch and the line leaves out its "on ..." part.
  c = parseCodeCI("@@branch\nHEAD\n@@remote\nhttps://gitlab.com/t/a\n");
  EXPECT_EQ(c.need, "glab");
  EXPECT_EQ(c.branch, "");
  EXPECT_EQ(ciLine(c), "glab not installed there, so no pull requests or CI from Tessary");
  // A remote on neither known host has no tool to ask for, so need stays empty.
  c = parseCodeCI("@@branch\nmain\n@@remote\n/srv/git/app.git\n");
  EXPECT_EQ(c.host, "other");
  EXPECT_EQ(c.need, "");
  c = parseCodeCI("@@branch\nmain\n");
  EXPECT_EQ(c.host, "");
  EXPECT_EQ(c.need, "");
  EXPECT_EQ(ciLine(CodeCI{}), "");
}

TEST(CI, GitLabReadings) {
  auto output = [](const std::string& pipelines, const std::string& def = "") {
    return "@@branch\nmain\n@@head\nabc\n@@remote\ngit@gitlab.com:team/app.git\n@@files\n.gitlab-ci.yml\n"
           "@@cli\nglab\n@@project\n{\"id\":4,\"default_branch\":\"main\"}\n@@protected\n{\"id\":1,\"name\":\"main\"}\n"
           "@@dprotected\n@@pr\n[{\"iid\":5,\"web_url\":\"https://gitlab.com/team/app/-/merge_requests/5\",\"state\":\"opened\"}]\n"
           "@@runs\n" + pipelines + "\n@@default\n" + def + "\n";
  };
  struct Case {
    const char* status;
    const char* checks;
    std::vector<std::string> failed;
  } cases[] = {
      {"success", "passing", {}},   {"skipped", "passing", {}},
      {"manual", "passing", {}},    {"pending", "running", {}},
      {"created", "running", {}},   {"failed", "failing", {"pipeline failed"}},
      {"canceled", "failing", {"pipeline canceled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Only the first pipeline decides. The failed one at another commit must not show in the
    // checks, the failures or the link.
    json p = json::array({{{"status", c.status}, {"web_url", "p1"}, {"sha", "abc"}},
                          {{"status", "failed"}, {"web_url", "p0"}, {"sha", "old"}}});
    CodeCI r = parseCodeCI(output(p.dump()));
    EXPECT_EQ(r.checks, c.checks);
    // A pipeline has no workflow names to list, so the one entry is made from its status, as in
    // "pipeline canceled".
    EXPECT_EQ(r.failed, c.failed);
    EXPECT_EQ(r.url, "p1");
    EXPECT_FALSE(r.older);
  }
  json p = json::array({{{"status", "success"}, {"web_url", "p1"}, {"sha", "old"}}});
  CodeCI r = parseCodeCI(output(p.dump()));
  EXPECT_TRUE(r.older);
  EXPECT_EQ(r.defaultBranch, "main");  // from the project
  EXPECT_TRUE(r.protectedBranch);
  // The dprotected section is empty here; main is both the current and the default branch, so its
  // own protection answers for the default.
  EXPECT_TRUE(r.defaultProtected);
  EXPECT_TRUE(r.hasPR);
  // GitLab's iid and web_url fill the same fields as GitHub's number and url, and its state
  // "opened" counts as open.
  EXPECT_EQ(r.pr.number, 5);
  EXPECT_EQ(r.pr.url, "https://gitlab.com/team/app/-/merge_requests/5");
  EXPECT_EQ(ciLine(r), "on main (protected); pull request #5 open; CI passing on an earlier commit");
  r = parseCodeCI(output("{\"message\":\"401 Unauthorized\"}"));
  // An object where the list of pipelines belongs is kept as the error text.
  EXPECT_EQ(r.error, "{\"message\":\"401 Unauthorized\"}");
}

TEST(CI, ProtectedBranchWithoutAKnownDefault) {
  CodeCI c = parseCodeCI("@@branch\nmain\n@@remote\ngit@github.com:t/a\n@@cli\ngh\n@@protected\ntrue\n@@default\n\n");
  EXPECT_TRUE(c.protectedBranch);
  // With no default named anywhere, the protection of the current branch also sets the default's
  // flag, but the line can't name a default and mentions only main.
  EXPECT_TRUE(c.defaultProtected);
  EXPECT_EQ(ciLine(c), "on main (protected)");
}

TEST(CI, LineListsAtMostThreeFailures) {
  CodeCI c;
  c.checks = "failing";
  c.failed = {"a", "b", "c"};
  EXPECT_EQ(ciLine(c), "CI failing (a, b, c)");
  c.failed = {"a", "b", "c", "d", "e"};
  // Five failures give three names and 5 - 3 = 2 more; exactly three are listed without a count.
  EXPECT_EQ(ciLine(c), "CI failing (a, b, c, 2 more)");
}

// Letters are lowercased, and each run of other bytes becomes one hyphen, with none left at either
// end; a message with nothing usable becomes "change". The cut at 40 comes before the last trim:
// 39 characters plus a hyphen make 40, then the hyphen goes and 39 remain. Accented letters are
// not kept, so "wörds" gives "w-rds".
TEST(CI, BranchNames) {
  struct Case {
    std::string message;
    std::string branch;
  } cases[] = {
      {"Fix: the login page (again)!", "tessary/fix-the-login-page-again"},
      {"?!...", "tessary/change"},
      {"", "tessary/change"},
      {std::string(60, 'a'), "tessary/" + std::string(40, 'a')},
      {"abcdefghijklmnopqrstuvwxyz0123456789abc - tail", "tessary/abcdefghijklmnopqrstuvwxyz0123456789abc"},
      {"Ünïcode wörds", "tessary/n-code-w-rds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(ciBranchName(c.message), c.branch);
  }
}

}  // namespace
}  // namespace tessary::code
