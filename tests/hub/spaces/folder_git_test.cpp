// Git for folder spaces, with Debian's git: a bare repository as the remote
// and a second clone as the teammate who pushes first and edits the same
// lines.
#include "hub/spaces/folder_git.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/text/text.h"
#include "base/sys/process.h"
#include "fakes/idle_build.h"
#include "fakes/sshd.h"
#include "hub/core/git.h"
#include "hub/spaces/desk_prefs.h"
#include "space_fixture.h"
#include "test_support.h"
#include "fakes/no_builder.h"

namespace tessary::spaces {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::readAll;
using tessary::testing::writeAll;

// A runner with one build running (in the side slot too when asked).
class RunningBuilder : public fakes::NoBuilder {
 public:
  explicit RunningBuilder(bool side) : side_(side) {}
  std::shared_ptr<core::Build> Active() override { return side_ ? nullptr : build_; }
  std::vector<std::shared_ptr<core::Build>> Running() override { return {build_}; }
  std::shared_ptr<core::Build> Side() override { return side_ ? build_ : nullptr; }

 private:
  bool side_;
  std::shared_ptr<core::Build> build_ = std::make_shared<fakes::IdleBuild>();
};

class FolderGit : public SpacesTest {
 protected:
  void SetUp() override {
    SpacesTest::SetUp();
    detail::forgetForTest();
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) base::setEnv(v, "Pat");
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) base::setEnv(v, "pat@example.com");
    folder = tmp.file("project");
    fs::create_directories(folder);
    storeSpaces(json::array({json{{"id", "p"}, {"folder", folder}}}));
    findFolderSpaceApps();
  }

  json op(const json& body, int status = 200) { return answerOf(folderGitAPI, body, status); }
  json on(const std::string& name, json extra = json::object(), int status = 200) {
    extra["op"] = name;
    extra["space"] = "p";
    return op(extra, status);
  }
  // git in `dir`, which must succeed; its output.
  std::string git(const std::string& dir, std::vector<std::string> args) {
    base::RunOptions o;
    o.spawn.argv = {"git"};
    o.spawn.argv.insert(o.spawn.argv.end(), args.begin(), args.end());
    o.spawn.cwd = dir;
    o.timeout = std::chrono::seconds(60);
    auto run = base::runProcess(o);
    EXPECT_TRUE(run && run->exitCode == 0) << base::join(args, " ") << ": " << (run ? run->output : "");
    return run ? run->output : "";
  }
  // A bare remote the folder pushed its first commit to, and a teammate's clone.
  void shareWithTeammate() {
    bare = tmp.file("remote.git");
    git(tmp.path(), {"init", "-q", "--bare", "-b", "main", bare});
    ASSERT_EQ(on("init")["status"]["branch"], "main");
    writeAll(folder + "/NOTES.md", "one\n");
    EXPECT_EQ(on("remote", {{"url", "file://" + bare}, {"push", true}})["pushed"], false);
    EXPECT_EQ(on("commit", {{"message", "first"}, {"push", true}})["ok"], true);
    mate = tmp.file("mate");
    git(tmp.path(), {"clone", "-q", bare, mate});
  }
  void teammatePushes(const std::string& notes) {
    git(mate, {"pull", "-q", "--no-rebase"});
    writeAll(mate + "/NOTES.md", notes);
    git(mate, {"commit", "-qam", "mate"});
    git(mate, {"push", "-q"});
  }

  std::string folder, bare, mate;
};

TEST_F(FolderGit, APlainFolderIsNoRepositoryUntilInit) {
  json st = on("status");
  EXPECT_EQ(st, json::parse(R"({"ok":true,"status":{"git":false,"branch":"","ahead":0,"behind":0,"changes":[],)"
                            R"("conflicts":[],"merging":false,"remote":false}})"));
  st = on("init");
  EXPECT_EQ(st["status"]["git"], true);
  EXPECT_EQ(st["status"]["branch"], "main");
  EXPECT_EQ(st["status"]["changes"], json::parse(R"([{"path":".gitignore","status":"??","area":"other"}])"));
  EXPECT_NE(readAll(folder + "/.gitignore").find("apps/*/data/\n"), std::string::npos);
}

TEST_F(FolderGit, RefusalsBeforeAnyGitRuns) {
  struct Case {
    const char* name;
    json body;
    int status;
    std::string error;
  } cases[] = {
      {"no folder space", {{"op", "status"}, {"space", "mine"}}, 200, "this space is not kept in a folder here"},
      {"an unknown op elsewhere", {{"op", "nope"}, {"space", "mine"}}, 200, "this space is not kept in a folder here"},
      {"an unknown library", {{"op", "status"}, {"lib", "nolib"}}, 200, "no such library"},
      {"an unknown op", {{"op", "nope"}, {"space", "p"}}, 400, "no such op"},
      {"ftp", {{"op", "remote"}, {"space", "p"}, {"url", "ftp://x"}}, 200,
       "a repository address, such as https://github.com/team/project.git or git@github.com:team/project.git"},
      {"a blank inside", {{"op", "remote"}, {"space", "p"}, {"url", "https://h/a b.git"}}, 200,
       "a repository address, such as https://github.com/team/project.git or git@github.com:team/project.git"},
      {"no repository yet", {{"op", "remote"}, {"space", "p"}, {"url", "https://h/x.git"}}, 200,
       "start a repository here first"},
      {"no message", {{"op", "commit"}, {"space", "p"}, {"message", "  "}}, 200, "say what changed, in a line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json got = op(c.body, c.status);
    EXPECT_EQ(got["ok"], false);
    EXPECT_EQ(got["error"], c.error);
  }
  for (const char* path : {"..", "../x", ".", "/etc/x", "a/../../x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(on("resolve", {{"path", path}, {"take", "mine"}}, 400),
              json::parse(R"({"ok":false,"error":"a file in the folder, please"})"));
  }
}

TEST_F(FolderGit, ACommitOfSecretLooksIsRefusedAndLeavesNothingStaged) {
  on("init");
  writeAll(folder + "/config.txt", "name: shop\npassword: hunter2xyz\n");
  writeAll(folder + "/notes/ok.md", "fine\n");
  json got = on("commit", {{"message", "settings"}});
  EXPECT_EQ(got["kind"], "secrets");
  EXPECT_EQ(got["found"], json::array({"config.txt:2"}));
  EXPECT_EQ(got["error"],
            "Not committed: these lines look like a password, key or token, and your team (and git's history) would "
            "keep them: config.txt:2");
  EXPECT_EQ(git(folder, {"diff", "--cached", "--name-only"}), "");
  EXPECT_FALSE(gitIn(folder, std::chrono::seconds(10), {"rev-parse", "HEAD"}).ok());

  fs::remove(folder + "/config.txt");
  got = on("commit", {{"message", "  notes  "}});
  ASSERT_EQ(got["ok"], true) << got;
  EXPECT_EQ(git(folder, {"log", "--format=%s"}), "notes\n");
  EXPECT_EQ(got["status"]["changes"], json::array());
  EXPECT_EQ(on("commit", {{"message", "again"}})["error"], "nothing has changed since the last commit");
}

TEST_F(FolderGit, SecretFindingsNameTheNewFilesLines) {
  std::string diff =
      "diff --git a/a.env b/a.env\n--- a/a.env\n+++ b/a.env\n@@ -3,0 +4,2 @@\n+plain line\n+token: abcdefgh12345678\n"
      "+++ b/b.txt\n@@ -0,0 +1 @@\n+api key = sk-abcdefghijklmnopqrstuvwx\n";
  EXPECT_EQ(secretLinesIn(diff), (std::vector<std::string>{"a.env:5", "b.txt:1"}));
  std::string many = "+++ b/k\n@@ -0,0 +1,30 @@\n";
  for (int i = 0; i < 30; ++i) many += "+password: hunter2xyz\n";
  EXPECT_EQ(secretLinesIn(many).size(), 20u);
}

TEST_F(FolderGit, PushPullAndSettlingAConflict) {
  shareWithTeammate();
  EXPECT_EQ(git(bare, {"log", "--format=%s", "main"}), "first\n");

  // The teammate pushes first; our push is rejected.
  teammatePushes("mate's\n");
  writeAll(folder + "/NOTES.md", "mine\n");
  ASSERT_EQ(on("commit", {{"message", "mine"}})["ok"], true);
  json got = on("push");
  EXPECT_EQ(got["kind"], "need_pull");
  EXPECT_EQ(got["error"], "Someone pushed first: Pull, then Push again.");

  // The pull cannot combine the two.
  got = on("pull");
  ASSERT_EQ(got["conflicts"], true) << got;
  EXPECT_EQ(got["status"]["merging"], true);
  EXPECT_EQ(got["status"]["conflicts"], json::array({"NOTES.md"}));
  EXPECT_EQ(got["status"]["changes"], json::parse(R"([{"path":"NOTES.md","status":"UU","area":"notes"}])"));
  EXPECT_EQ(on("commit", {{"message", "x"}})["kind"], "conflicts");
  EXPECT_EQ(on("finish")["error"], "some files still need settling");
  EXPECT_EQ(on("resolve", {{"path", "NOTES.md"}, {"take", "both"}}, 400), json::parse(R"({"ok":false,"error":"take mine or theirs"})"));

  got = on("resolve", {{"path", "./NOTES.md"}, {"take", "theirs"}});
  EXPECT_EQ(got["status"]["conflicts"], json::array());
  got = on("finish");
  ASSERT_EQ(got["ok"], true) << got;
  EXPECT_EQ(got["status"]["merging"], false);
  EXPECT_EQ(got["status"]["ahead"], 2);
  EXPECT_EQ(readAll(folder + "/NOTES.md"), "mate's\n");
  ASSERT_EQ(on("push")["ok"], true);

  // Another clash, given up.
  teammatePushes("mate's two\n");
  writeAll(folder + "/NOTES.md", "mine two\n");
  ASSERT_EQ(on("commit", {{"message", "mine two"}})["ok"], true);
  ASSERT_EQ(on("pull")["conflicts"], true);
  got = on("abort");
  EXPECT_EQ(got["status"]["merging"], false);
  EXPECT_EQ(got["status"]["conflicts"], json::array());
  EXPECT_EQ(readAll(folder + "/NOTES.md"), "mine two\n");
}

TEST_F(FolderGit, APullWaitsForBuilds) {
  on("init");
  desk->SetBuilder(std::make_shared<RunningBuilder>(false));
  json got = on("pull");
  EXPECT_EQ(got, json::parse(R"({"ok":false,"kind":"busy",)"
                             R"("error":"a build is running: pull when it finishes, so it doesn't write over what comes in"})"));
}

TEST_F(FolderGit, ARemoteAddressShowsNoPassword) {
  on("init");
  json got = on("remote", {{"url", " https://u:secret@127.0.0.1:9/x.git "}});
  ASSERT_EQ(got["ok"], true) << got;
  EXPECT_EQ(got["pushed"], false);
  EXPECT_EQ(got["status"]["remote_url"], "https://u:[hidden]@127.0.0.1:9/x.git");
  EXPECT_EQ(git(folder, {"remote", "get-url", "origin"}), "https://u:secret@127.0.0.1:9/x.git\n");
  // git's own words about the address are shown without it too.
  GitWords w = gitWords(base::Error("fatal: unable to access 'https://u:secret@127.0.0.1:9/x.git/': refused"));
  EXPECT_EQ(w.sentence, "fatal: unable to access 'https://u:[hidden]@127.0.0.1:9/x.git/': refused");
}

// A token given as the address's user, or known by its form, stays out of
// the log; an ssh address keeps its account name.
TEST_F(FolderGit, AnAddressReachesTheLogWithoutItsToken) {
  on("init");
  const std::string token = "ghp_" + std::string(36, 'B') + "2";
  struct Case {
    std::string url, logged;
  } cases[] = {
      {"https://" + token + "@127.0.0.1:9/x.git", "origin is https://[hidden]@127.0.0.1:9/x.git"},
      {"https://x-token@127.0.0.1:9/y.git", "origin is https://[hidden]@127.0.0.1:9/y.git"},
      {"https://127.0.0.1:9/" + token + ".git", "origin is https://127.0.0.1:9/[hidden].git"},
      {"git@github.com:team/project.git", "origin is git@github.com:team/project.git"},
      {"ssh://git@github.com/team/project.git", "origin is ssh://git@github.com/team/project.git"},
  };
  auto& log = tessary::testing::LogCapture::get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    log.take();
    ASSERT_EQ(on("remote", {{"url", c.url}})["ok"], true);
    std::string lines = base::join(log.take(), "\n");
    EXPECT_NE(lines.find("desk: folder " + folder + ": " + c.logged), std::string::npos) << lines;
    EXPECT_EQ(lines.find("ghp_"), std::string::npos) << lines;
  }
  EXPECT_EQ(on("status")["status"]["remote_url"], "ssh://git@github.com/team/project.git");
}

// The folder's own config starts no program when the desk reads it; the
// person's commit still runs the folder's hooks.
TEST_F(FolderGit, TheFoldersConfigRunsNothingButTheCommitsHooks) {
  on("init");
  writeAll(folder + "/NOTES.md", "one\n");
  git(folder, {"add", "-A"});
  git(folder, {"commit", "-qm", "one"});
  std::string ran = tmp.file("ran");
  git(folder, {"config", "core.fsmonitor", "echo fsmonitor >> '" + ran + "'"});
  std::string hook = folder + "/.git/hooks/pre-commit";
  writeAll(hook, "#!/bin/sh\necho pre-commit >> '" + ran + "'\n");
  fs::permissions(hook, fs::perms::owner_all);
  writeAll(folder + "/NOTES.md", "two\n");
  EXPECT_EQ(on("status")["status"]["changes"][0]["path"], "NOTES.md");
  EXPECT_FALSE(fs::exists(ran)) << readAll(ran);
  ASSERT_EQ(on("commit", {{"message", "two"}})["ok"], true);
  EXPECT_EQ(readAll(ran), "pre-commit\n");
}

TEST_F(FolderGit, CloningAFolderSpace) {
  shareWithTeammate();
  fs::create_directories(mate + "/apps/shop");
  writeAll(mate + "/apps/shop/plugin.json", R"({"name":"Shop"})");
  writeAll(mate + "/apps/shop/index.html", "<p>shop");
  git(mate, {"add", "-A"});
  git(mate, {"commit", "-qm", "apps"});
  git(mate, {"push", "-q"});

  std::string into = tmp.file("clones/team");
  json got = op({{"op", "clone"}, {"url", "file://" + bare}, {"dir", into}});
  ASSERT_EQ(got["ok"], true) << got;
  EXPECT_EQ(got["space"], "team");
  EXPECT_EQ(got["clashes"], nullptr);
  EXPECT_TRUE(fs::exists(into + "/apps/shop/plugin.json"));
  auto a = apphost::app(desk->dirs(), "shop");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->folder, "team");

  std::string full = tmp.file("full");
  writeAll(full + "/a.txt", "x");
  got = op({{"op", "clone"}, {"url", "file://" + tmp.file("nothing.git")}, {"dir", full}});
  EXPECT_EQ(got["error"], "that folder has files in it already: choose a new or empty folder");
}

// A clone whose answer was lost is sent again with its key: the answer it
// had, not a refusal of the folder it filled. Another key or op, or none,
// is refused as before, and so is the key once the folder is no clone.
TEST_F(FolderGit, ACloneSentAgainWithItsKeyIsAnsweredAsTheFirst) {
  shareWithTeammate();
  std::string into = tmp.file("clones/team");
  json clone = {{"op", "clone"}, {"url", "file://" + bare}, {"dir", into}, {"key", "k1"}};
  json first = op(clone);
  ASSERT_EQ(first["ok"], true) << first;
  EXPECT_EQ(op(clone), first);
  std::vector<json> others(3, clone);
  others[0]["key"] = "k2";
  others[1].erase("key");
  others[2]["op"] = "clone_lib";
  for (const json& other : others) EXPECT_EQ(op(other)["ok"], false) << other;
  fs::remove_all(into + "/.git");
  EXPECT_EQ(op(clone)["ok"], false) << "a folder that is no clone now";
  json longKey = clone;
  longKey["key"] = std::string(101, 'k');
  EXPECT_EQ(op(longKey)["error"], "the key is too long");
}

TEST_F(FolderGit, AKeyTheRemoteRefusesIsASignInProblem) {
  auto sshd = fakes::TestSshd::start();
  ASSERT_TRUE(sshd.has_value()) << sshd.error().message();
  on("init");
  writeAll(folder + "/NOTES.md", "one\n");
  ASSERT_EQ(on("commit", {{"message", "first"}})["ok"], true);
  ASSERT_EQ(on("remote", {{"url", "ssh://" + (*sshd)->wrongKeyAlias() + "/srv/x.git"}})["ok"], true);
  json got = on("push");
  EXPECT_EQ(got["kind"], "auth") << got;
  EXPECT_TRUE(got["error"].get<std::string>().starts_with(
      "git could not sign in to the remote. Sign in once with your usual git tool (a push or pull from a terminal "
      "or your editor), then try again here.\n\n"))
      << got;
}

TEST_F(FolderGit, WithoutGit) {
  std::string path = base::envOr("PATH");
  base::setEnv("PATH", tmp.file("empty-bin"));
  core::detail::resetGitCacheForTest();
  json status = on("status");
  json clone = op({{"op", "clone"}, {"url", "file:///x.git"}, {"dir", tmp.file("c")}});
  base::setEnv("PATH", path);
  core::detail::resetGitCacheForTest();
  EXPECT_EQ(status["kind"], "no_git");
  EXPECT_EQ(status["error"], core::errNoGit().message());
  EXPECT_EQ(clone["kind"], "no_git");
}

TEST(FolderGitStatus, GitsLinesAreRead) {
  struct Case {
    const char* name;
    std::string text;
    std::string branch, upstream;
    int64_t ahead, behind;
  } cases[] = {
      {"no commits", "## No commits yet on main\n", "main", "", 0, 0},
      {"ahead and behind", "## main...origin/main [ahead 2, behind 1]\n", "main", "origin/main", 2, 1},
      {"behind only", "## dev...origin/dev [behind 3]\n", "dev", "origin/dev", 0, 3},
      {"level", "## main...origin/main\n", "main", "origin/main", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitStatus s;
    parseGitStatus(c.text, s);
    EXPECT_EQ(s.branch, c.branch);
    EXPECT_EQ(s.upstream, c.upstream);
    EXPECT_EQ(s.ahead, c.ahead);
    EXPECT_EQ(s.behind, c.behind);
  }
  GitStatus s;
  parseGitStatus("## main\nR  apps/old/x.js -> apps/new/x.js\n?? \"apps/a b.txt\"\nUU tessary-space.json\nAA notes/n.md\n", s);
  EXPECT_EQ(base::toJSON(gitStatusJSON(s)["changes"]),
            R"([{"path":"apps/new/x.js","status":"R ","area":"app:new"},{"path":"apps/a b.txt","status":"??","area":"other"},)"
            R"({"path":"tessary-space.json","status":"UU","area":"space"},{"path":"notes/n.md","status":"AA","area":"notes"}])");
  EXPECT_EQ(s.conflicts, (std::vector<std::string>{"tessary-space.json", "notes/n.md"}));
}

TEST(FolderGitWords, GitsErrorsInPlainWords) {
  struct Case {
    std::string said;
    std::string kind;
    std::string starts;
  } cases[] = {
      {"fatal: Authentication failed for 'https://h/x.git/'", "auth", "git could not sign in to the remote."},
      {"git@127.0.0.1: Permission denied (publickey).", "auth", "git could not sign in to the remote."},
      {" ! [rejected]        main -> main (fetch first)", "need_pull", "Someone pushed first"},
      {"error: Your local changes to the following files would be overwritten by merge:", "commit_first",
       "You have changes that the pull would overwrite"},
      {"Author identity unknown\n*** Please tell me who you are.", "who", "git does not know your name yet."},
      {"fatal: something else", "", "fatal: something else"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    GitWords w = gitWords(base::Error(c.said));
    EXPECT_EQ(w.kind, c.kind);
    EXPECT_TRUE(w.sentence.starts_with(c.starts)) << w.sentence;
  }
  GitWords auth = gitWords(base::Error("fatal: Authentication failed"));
  EXPECT_EQ(auth.sentence,
            "git could not sign in to the remote. Sign in once with your usual git tool (a push or pull from a "
            "terminal or your editor), then try again here.\n\nfatal: Authentication failed");
  EXPECT_EQ(gitWords(core::errNoGit()).kind, "no_git");
  EXPECT_EQ(areaOf("apps/shop"), "other");
  EXPECT_EQ(areaOf("apps/shop/index.html"), "app:shop");
}

}  // namespace
}  // namespace tessary::spaces
