#include "hub/core/git.h"
#include "hub/core/plugins_repo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/sys/env.h"
#include "base/sys/procenv.h"
#include "base/sys/process.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "test_support.h"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

constexpr const char* kIgnore =
    "data/\n*.db\n*.db-journal\n__pycache__/\naudio_cache/\nthumb_cache/\n";

// git for the tests' own commits, with an identity of their own (HOME is a
// temporary folder, so there is no global one). Fails the test on an error.
std::string gitIn(const std::string& dir, std::vector<std::string> args) {
  base::RunOptions o;
  o.spawn.argv = {"git", "-c", "user.name=tester", "-c", "user.email=tester@localhost"};
  o.spawn.argv.insert(o.spawn.argv.end(), args.begin(), args.end());
  o.spawn.cwd = dir;
  o.spawn.stderrTo = base::StderrTo::separate;
  o.timeout = std::chrono::seconds(60);
  auto r = base::runProcess(o);
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return "";
  }
  if (r->exitCode != 0) ADD_FAILURE() << "git " << base::join(args, " ") << ": " << r->errOutput;
  return std::string(base::trimSpace(r->output));
}

std::string lastSubject(const std::string& dir) { return gitIn(dir, {"log", "-1", "--format=%s"}); }

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  writeAll(path, text);
}

std::map<std::string, PushPlugin> files(const std::string& id,
                                        std::map<std::string, std::string> plain) {
  PushPlugin p;
  for (auto& [path, text] : plain) p.files[path] = base::base64Encode(text);
  return {{id, p}};
}

std::map<std::string, PushPlugin> deletes(const std::string& id, std::vector<std::string> paths) {
  PushPlugin p;
  p.remove = std::move(paths);
  return {{id, p}};
}

// sha256 of "hello\n" and of "x".
constexpr const char* kHelloSHA =
    "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
constexpr const char* kXSHA = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";

class RepoTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  // The parent folder does not exist yet: Ensure makes it.
  std::string path_ = tmp_.file("data/plugins");
};

TEST_F(RepoTest, EnsureMakesAnEmptyRepositoryOnce) {
  Repo repo(path_, "");
  auto msg = repo.Ensure();
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(*msg, "new local repository at " + path_ + " (no remote — set plugins_git to push)");
  EXPECT_TRUE(fs::is_directory(path_ + "/plugins"));
  EXPECT_EQ(readAll(path_ + "/.gitignore"), kIgnore);
  EXPECT_EQ(fs::file_size(path_ + "/.gitignore"), 63u);
  EXPECT_EQ((fs::status(path_ + "/.gitignore").permissions() & fs::perms::all), fs::perms(0644));
  EXPECT_EQ(gitIn(path_, {"log", "--format=%an <%ae> %s"}),
            "corvane <corvane@localhost> corvane: empty mini-app repository");
  EXPECT_EQ(gitIn(path_, {"branch", "--show-current"}), "main");
  EXPECT_EQ(gitIn(path_, {"status", "--porcelain"}), "");

  msg = repo.Ensure();
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "repo at " + path_);
  EXPECT_EQ(gitIn(path_, {"rev-list", "--count", "HEAD"}), "1");
}

TEST_F(RepoTest, EnsureAdoptsAFolderThatHoldsFiles) {
  put(path_ + "/plugins/abc/index.html", "hello\n");
  put(path_ + "/.gitignore", "mine\n");
  std::string bare = tmp_.file("remote.git");
  gitIn(tmp_.path(), {"init", "-q", "--bare", "-b", "main", bare});

  struct Case {
    const char* name;
    std::string remote;
    std::string want;
  };
  const Case cases[] = {
      {"no remote", "",
       "repository made from the existing folder " + path_ +
           " (no remote — set plugins_git to push)"},
      {"a remote is never cloned over files", bare,
       "repository made from the existing folder " + path_ +
           " — WARNING: plugins_git is set but was not cloned over it; connect it by hand (git "
           "remote add origin " +
           bare + ", then pull)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_ + "/.git");
    Repo repo(path_, c.remote);
    auto msg = repo.Ensure();
    ASSERT_TRUE(msg) << msg.error().message();
    EXPECT_EQ(*msg, c.want);
    EXPECT_EQ(lastSubject(path_), "corvane: mini-apps saved before git was installed");
    EXPECT_EQ(gitIn(path_, {"ls-files"}), ".gitignore\nplugins/abc/index.html");
    EXPECT_EQ(readAll(path_ + "/.gitignore"), "mine\n");  // never overwritten
    EXPECT_EQ(gitIn(path_, {"remote"}), "");
  }
}

TEST_F(RepoTest, EnsureClonesTheRemoteIntoAnEmptyFolder) {
  std::string bare = tmp_.file("remote.git");
  std::string work = tmp_.file("work");
  gitIn(tmp_.path(), {"init", "-q", "--bare", "-b", "main", bare});
  gitIn(tmp_.path(), {"clone", "-q", bare, work});
  put(work + "/plugins/abc/index.html", "hello\n");
  gitIn(work, {"add", "-A"});
  gitIn(work, {"commit", "-q", "-m", "seed"});
  gitIn(work, {"push", "-q", "origin", "main"});

  fs::create_directories(path_);  // an existing empty folder counts as empty
  Repo repo(path_, bare);
  auto msg = repo.Ensure();
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(*msg, "cloned " + bare + " into " + path_);
  EXPECT_EQ(readAll(path_ + "/plugins/abc/index.html"), "hello\n");
  EXPECT_FALSE(fs::exists(path_ + "/.gitignore"));  // the remote's content, as it is
  EXPECT_TRUE(repo.hasRemote());
}

TEST_F(RepoTest, EnsureRefusesARemoteThatLooksLikeAnOption) {
  std::string marker = tmp_.file("pwned");
  for (std::string remote : {"--upload-pack=touch " + marker, std::string("-q")}) {
    SCOPED_TRACE(remote);
    Repo repo(path_, remote);
    auto msg = repo.Ensure();
    ASSERT_FALSE(msg) << *msg;
    EXPECT_EQ(msg.error().message(),
              "plugins_git " + base::quote(remote) + " is not a git remote: it begins with \"-\"");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(path_ + "/.git"));
  }
}

TEST_F(RepoTest, EnsureReportsAFailedClone) {
  std::string missing = tmp_.file("no-such-remote");
  Repo repo(path_, missing);
  auto msg = repo.Ensure();
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().message(),
            "git clone failed: fatal: repository '" + missing + "' does not exist");
}

TEST_F(RepoTest, ManifestListsWhatPhonesKeep) {
  Repo repo(path_, "");
  ASSERT_TRUE(repo.Ensure());
  std::string abc = path_ + "/plugins/abc";
  put(abc + "/index.html", "hello\n");
  put(abc + "/sub/deep/x.js", "x");
  put(abc + "/data/kv.json", "{}");
  put(abc + "/sub/data/kv.json", "{}");  // "data" is skipped at any depth
  for (const char* left :
       {"main.pyc", ".env", "a.db", "a.db-journal", "a.sqlite", "run.log", "dl.part",
        "__pycache__/m.py", "node_modules/p/i.js", "audio_cache/a.mp3", "thumb_cache/t.png",
        ".git/config", ".hidden/f.txt"}) {
    put(abc + "/" + left, "left out");
  }
  fs::create_symlink(abc + "/index.html", abc + "/link.html");
  ::mkfifo((abc + "/pipe").c_str(), 0644);
  fs::create_directories(path_ + "/plugins/empty");
  fs::create_directories(path_ + "/plugins/.trash/gone");
  put(path_ + "/plugins/.trash/gone/f", "x");
  put(path_ + "/plugins/stray.txt", "x");
  fs::create_directory_symlink(abc, path_ + "/plugins/linked");

  auto m = repo.Manifest();
  ASSERT_TRUE(m);
  base::json want = {{"head", gitIn(path_, {"log", "--oneline", "-1"})},
               {"plugins",
                {{"abc", {{"index.html", kHelloSHA}, {"sub/deep/x.js", kXSHA}}},
                 {"empty", base::json::object()}}}};
  EXPECT_EQ(*m, want) << m->dump();
  EXPECT_TRUE(
      base::startsWith((*m)["head"].get<std::string>(), gitIn(path_, {"rev-parse", "--short", "HEAD"})));
}

TEST_F(RepoTest, ManifestWithoutAPluginsFolder) {
  Repo repo(path_, "");
  ASSERT_TRUE(repo.Ensure());
  fs::remove_all(path_ + "/plugins");
  auto m = repo.Manifest();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["plugins"], base::json::object());
  EXPECT_FALSE(m->contains("warning"));
}

TEST_F(RepoTest, ReadStaysInsideTheAppsFolder) {
  Repo repo(path_, "");
  ASSERT_TRUE(repo.Ensure());
  put(path_ + "/plugins/abc/sub/x.js", "x");
  put(path_ + "/plugins/def/index.html", "other app");
  put(tmp_.file("outside/secret"), "secret");
  fs::create_directory_symlink(tmp_.file("outside"), path_ + "/plugins/abc/out");
  fs::create_directory_symlink(tmp_.file("outside"), path_ + "/plugins/evil");
  fs::create_directory_symlink("def", path_ + "/plugins/twin");

  auto got = repo.Read("abc", "sub/x.js");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "x");
  got = repo.Read("abc", "\\sub\\x.js");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "x");

  got = repo.Read("abc", "missing.js");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(base::ErrorKind::notFound)) << got.error().message();
  got = repo.Read("nope", "index.html");  // an app that does not exist
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(base::ErrorKind::notFound));

  struct Case {
    std::string plugin, path, error;
  };
  const Case cases[] = {
      {"My-App", "index.html", R"(bad plugin id: "My-App")"},
      {"../abc", "index.html", R"(bad plugin id: "../abc")"},
      {"abc", "../def/index.html", "path escapes the repository: ../def/index.html"},
      {"abc", "../../.git/config", "path escapes the repository: ../../.git/config"},
      {"abc", "..\\..\\.gitignore", "path escapes the repository: ..\\..\\.gitignore"},
      {"abc", "out/secret", "path escapes the repository: out/secret"},
      {"evil", "secret", "path escapes the repository: plugins/evil"},
      {"twin", "index.html", "path escapes the repository: plugins/twin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin + " " + c.path);
    got = repo.Read(c.plugin, c.path);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_FALSE(got.error().is(base::ErrorKind::notFound));
  }
}

// A FIFO or a folder where a phone asks for a file (an app's backend may
// make one) is no file to serve: answered at once as missing, where the
// read waited for a writer forever, holding the repository's lock, so no
// manifest or push of any phone went through after it.
TEST_F(RepoTest, WhatIsNoRegularFileIsNotServed) {
  Repo repo(path_, "");
  ASSERT_TRUE(repo.Ensure());
  put(path_ + "/plugins/abc/index.html", "x");
  ASSERT_EQ(::mkfifo((path_ + "/plugins/abc/pipe").c_str(), 0644), 0);
  fs::create_directories(path_ + "/plugins/abc/sub");
  AppsRepo apps(path_ + "/plugins");
  for (const char* name : {"pipe", "sub"}) {
    SCOPED_TRACE(name);
    auto got = repo.Read("abc", name);
    ASSERT_FALSE(got) << *got;
    EXPECT_TRUE(got.error().is(base::ErrorKind::notFound)) << got.error().message();
    auto served = apps.Read(std::string("abc/") + name);
    ASSERT_FALSE(served) << *served;
    EXPECT_TRUE(served.error().is(base::ErrorKind::notFound)) << served.error().message();
  }
  auto m = repo.Manifest();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["plugins"]["abc"], base::json({{"index.html", kXSHA}}));
  auto got = repo.Read("abc", "index.html");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "x");
}

TEST_F(RepoTest, PushWritesCommitsAndDeletes) {
  Repo repo(path_, "");
  ASSERT_TRUE(repo.Ensure());
  std::string abc = path_ + "/plugins/abc";

  auto r = repo.Push("  first version \n",
                     files("abc", {{"index.html", "hello\n"}, {"img/a.png", "x"}}), {});
  ASSERT_TRUE(r) << r.error().message();
  std::string head = gitIn(path_, {"log", "--oneline", "-1"});
  base::ordered_json want = {{"committed", true},
                       {"head", head},
                       {"ok", true},
                       {"pushed", nullptr},
                       {"summary", head + " — 2 files changed, 2 insertions(+); 2 written, 0 "
                                          "deleted, 0 plugin(s) removed"}};
  EXPECT_EQ(base::toJSON(*r), base::toJSON(want));
  EXPECT_EQ(gitIn(path_, {"log", "-1", "--format=%an <%ae> %s"}),
            "corvane <corvane@localhost> phone: first version");
  EXPECT_EQ(readAll(abc + "/img/a.png"), "x");
  EXPECT_EQ((fs::status(abc + "/index.html").permissions() & fs::perms::all), fs::perms(0644));

  SCOPED_TRACE("the same content again");
  r = repo.Push("again", files("abc", {{"index.html", "hello\n"}}), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(base::toJSON(*r),
            base::toJSON(base::ordered_json{{"committed", false},
                                {"head", head},
                                {"ok", true},
                                {"summary", "nothing to commit — the hub already had all of it"}}));

  SCOPED_TRACE("deleting the last file of a folder");
  auto del = deletes("abc", {"img/a.png", "missing.txt", "img", ""});
  r = repo.Push("", del, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(abc + "/img"));
  EXPECT_TRUE(fs::exists(abc + "/index.html"));
  EXPECT_TRUE(
      base::endsWith((*r)["summary"].get<std::string>(), "; 0 written, 1 deleted, 0 plugin(s) removed"))
      << (*r)["summary"];
  EXPECT_EQ(lastSubject(path_), "phone: update from the phone");

  SCOPED_TRACE("deleting the app's last file keeps its folder");
  r = repo.Push("", deletes("abc", {"index.html"}), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::is_directory(abc));
  EXPECT_TRUE(fs::is_empty(abc));

  SCOPED_TRACE("removing apps");
  ASSERT_TRUE(repo.Push("two", files("two", {{"a/b/c.txt", "c"}}), {}));
  r = repo.Push("remove", {}, {"two", "never-there"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(path_ + "/plugins/two"));
  EXPECT_TRUE((*r)["committed"].get<bool>());
  EXPECT_TRUE(
      base::endsWith((*r)["summary"].get<std::string>(), "; 0 written, 0 deleted, 1 plugin(s) removed"))
      << (*r)["summary"];
  EXPECT_EQ(gitIn(path_, {"ls-files", "plugins"}), "");
}

TEST_F(RepoTest, PushRefusesWhatIsNotItsOwn) {
  Repo repo(path_, "");
  ASSERT_TRUE(repo.Ensure());
  put(path_ + "/plugins/def/x", "def's");
  put(tmp_.file("outside/victim"), "keep me");
  fs::create_directories(path_ + "/plugins/abc");
  fs::create_directory_symlink(tmp_.file("outside"), path_ + "/plugins/abc/out");
  fs::create_directory_symlink(tmp_.file("outside"), path_ + "/plugins/evil");
  fs::create_directory_symlink("def", path_ + "/plugins/twin");
  std::string before = gitIn(path_, {"rev-parse", "HEAD"});

  struct Case {
    const char* name;
    std::map<std::string, PushPlugin> plugins;
    std::vector<std::string> remove;
    std::string error;
  };
  const Case cases[] = {
      {"bad id", files("Bad", {{"a", "a"}}), {}, R"(bad plugin id: "Bad")"},
      {"bad id to remove", {}, {"a/b"}, R"(bad plugin id: "a/b")"},
      {"a path into another app",
       files("abc", {{"../def/x", "mine"}}),
       {},
       "path escapes the repository: ../def/x"},
      {"a path to git's own files",
       files("abc", {{"../../.git/hooks/post-commit", "#!/bin/sh"}}),
       {},
       "path escapes the repository: ../../.git/hooks/post-commit"},
      {"a link out of the repository",
       files("abc", {{"out/new.txt", "x"}}),
       {},
       "path escapes the repository: out/new.txt"},
      {"a write through a link onto a file",
       files("abc", {{"out/victim", "x"}}),
       {},
       "path escapes the repository: out/victim"},
      {"a delete through a link",
       deletes("abc", {"out/victim"}),
       {},
       "path escapes the repository: out/victim"},
      {"a delete of another app's file",
       deletes("abc", {"../def/x"}),
       {},
       "path escapes the repository: ../def/x"},
      {"removing a linked folder", {}, {"evil"}, "path escapes the repository: plugins/evil"},
      {"a write into a linked app folder",
       files("evil", {{"victim", "x"}}),
       {},
       "path escapes the repository: plugins/evil"},
      {"a write into a link to another app",
       files("twin", {{"x", "mine"}}),
       {},
       "path escapes the repository: plugins/twin"},
      {"a delete in a linked app folder",
       deletes("evil", {"victim"}),
       {},
       "path escapes the repository: plugins/evil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = repo.Push("m", c.plugins, c.remove);
    ASSERT_FALSE(r) << base::toJSON(*r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(readAll(path_ + "/plugins/def/x"), "def's");
  EXPECT_EQ(readAll(tmp_.file("outside/victim")), "keep me");
  EXPECT_EQ(fs::directory_iterator(tmp_.file("outside"))->path().filename(), "victim");
  EXPECT_FALSE(fs::exists(path_ + "/.git/hooks/post-commit"));
  EXPECT_EQ(gitIn(path_, {"rev-parse", "HEAD"}), before);
}

TEST_F(RepoTest, ABadFileStopsThePushButWhatWasWrittenStays) {
  Repo repo(path_, "");
  ASSERT_TRUE(repo.Ensure());
  std::string before = gitIn(path_, {"rev-parse", "HEAD"});
  auto plugins = files("abc", {{"a.txt", "first"}});
  plugins["abc"].files["b.txt"] = "not base64!";
  auto r = repo.Push("m", plugins, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "abc/b.txt: illegal base64 data at input byte 3");
  EXPECT_EQ(readAll(path_ + "/plugins/abc/a.txt"), "first");
  EXPECT_FALSE(fs::exists(path_ + "/plugins/abc/b.txt"));
  EXPECT_EQ(gitIn(path_, {"rev-parse", "HEAD"}), before);

  // The next push that commits takes the left-over file along.
  r = repo.Push("m", files("abc", {{"c.txt", "c"}}), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(gitIn(path_, {"ls-files", "plugins"}), "plugins/abc/a.txt\nplugins/abc/c.txt");

  SCOPED_TRACE("strict standard base64");
  for (auto [content, at] : std::vector<std::pair<std::string, int>>{
           {"aGk", 0}, {"aGk=x", 4}, {"a-_=", 1}, {"=aGk", 0}, {"aG==aGk=", 4}}) {
    SCOPED_TRACE(content);
    PushPlugin p;
    p.files["d.txt"] = content;
    r = repo.Push("m", {{"abc", p}}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "abc/d.txt: illegal base64 data at input byte " + std::to_string(at));
  }
  PushPlugin p;
  p.files["d.txt"] = "aGVs\r\nbG8=";  // line breaks are allowed
  ASSERT_TRUE(repo.Push("m", {{"abc", p}}, {}));
  EXPECT_EQ(readAll(path_ + "/plugins/abc/d.txt"), "hello");
}

// A git that cannot stage (the index lock a killed git left behind) makes
// the push fail with git's words; it was answered "nothing to commit — the
// hub already had all of it" while the phone's files stayed uncommitted.
// Once the lock is gone the next push takes them along.
TEST_F(RepoTest, AFailedStagingFailsThePushAndTheNextOneCommits) {
  Repo repo(path_, "");
  ASSERT_TRUE(repo.Ensure());
  std::string before = gitIn(path_, {"rev-parse", "HEAD"});
  writeAll(path_ + "/.git/index.lock", "");
  auto r = repo.Push("m", files("abc", {{"a.txt", "first"}}), {});
  ASSERT_FALSE(r) << base::toJSON(*r);
  EXPECT_TRUE(base::startsWith(r.error().message(), "git add failed: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("File exists"), std::string::npos) << r.error().message();
  EXPECT_EQ(readAll(path_ + "/plugins/abc/a.txt"), "first");
  EXPECT_EQ(gitIn(path_, {"rev-parse", "HEAD"}), before);

  fs::remove(path_ + "/.git/index.lock");
  r = repo.Push("m", files("abc", {{"b.txt", "b"}}), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["committed"], true);
  EXPECT_EQ(gitIn(path_, {"ls-files", "plugins"}), "plugins/abc/a.txt\nplugins/abc/b.txt");
}

TEST_F(RepoTest, MessagesAndPathsReachGitOnlyAsText) {
  Repo repo(path_, "");
  ASSERT_TRUE(repo.Ensure());
  std::string marker = tmp_.file("ran");
  auto r = repo.Push("--amend $(touch " + marker + ") `touch " + marker + "`; -m x",
                     files("abc", {{"-n", "dash"}, {"--all", "dash"}, {"a b;$(id)", "c"}}), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(lastSubject(path_),
            "phone: --amend $(touch " + marker + ") `touch " + marker + "`; -m x");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(gitIn(path_, {"rev-list", "--count", "HEAD"}), "2");
  EXPECT_EQ(readAll(path_ + "/plugins/abc/-n"), "dash");
}

class RemoteTest : public RepoTest {
 protected:
  void SetUp() override {
    gitIn(tmp_.path(), {"init", "-q", "--bare", "-b", "main", bare_});
    gitIn(tmp_.path(), {"clone", "-q", bare_, work_});
    put(work_ + "/plugins/abc/index.html", "hello\n");
    gitIn(work_, {"add", "-A"});
    gitIn(work_, {"commit", "-q", "-m", "seed"});
    gitIn(work_, {"push", "-q", "origin", "main"});
    auto msg = repo_.Ensure();
    ASSERT_TRUE(msg) << msg.error().message();
  }
  // Another computer's change, pushed to the remote.
  void pushFromElsewhere(const std::string& file, const std::string& text) {
    gitIn(work_, {"pull", "-q", "--ff-only"});
    put(work_ + "/" + file, text);
    gitIn(work_, {"add", "-A"});
    gitIn(work_, {"commit", "-q", "-m", "elsewhere " + file});
    gitIn(work_, {"push", "-q"});
  }

  std::string bare_ = tmp_.file("remote.git");
  std::string work_ = tmp_.file("work");
  Repo repo_{path_, bare_};
};

TEST_F(RemoteTest, PushGoesOnToTheRemoteAndManifestPulls) {
  auto r = repo_.Push("from phone", files("abc", {{"app.js", "x"}}), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["pushed"], true);
  EXPECT_EQ((*r)["summary"].get<std::string>(),
            gitIn(path_, {"log", "--oneline", "-1"}) +
                " — 1 file changed, 1 insertion(+); 1 written, 0 deleted, 0 plugin(s) removed");
  EXPECT_EQ(lastSubject(bare_), "phone: from phone");

  pushFromElsewhere("plugins/abc/new.js", "x");
  auto m = repo_.Manifest();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->contains("warning")) << (*m)["warning"];
  EXPECT_EQ((*m)["plugins"]["abc"]["new.js"], kXSHA);
  EXPECT_EQ((*m)["head"].get<std::string>(), gitIn(path_, {"log", "--oneline", "-1"}));
  EXPECT_EQ(lastSubject(path_), "elsewhere plugins/abc/new.js");

  // A push pulls first, so it follows a remote that moved on.
  pushFromElsewhere("plugins/abc/more.js", "more");
  r = repo_.Push("", files("abc", {{"app.js", "y"}}), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["pushed"], true);
  EXPECT_EQ(readAll(path_ + "/plugins/abc/more.js"), "more");
  EXPECT_EQ(gitIn(bare_, {"rev-parse", "main"}), gitIn(path_, {"rev-parse", "HEAD"}));
}

TEST_F(RemoteTest, ACloneThatCannotFastForwardTakesNoPush) {
  // The hub's clone gains a commit of its own while the remote moves on.
  put(path_ + "/plugins/abc/local.txt", "local");
  gitIn(path_, {"add", "-A"});
  gitIn(path_, {"commit", "-q", "-m", "local only"});
  pushFromElsewhere("plugins/abc/remote.txt", "remote");

  auto m = repo_.Manifest();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->contains("warning"));
  EXPECT_TRUE(base::startsWith((*m)["warning"].get<std::string>(), "pull: ")) << (*m)["warning"];
  EXPECT_EQ((*m)["plugins"]["abc"].size(), 2u);  // index.html and local.txt

  for (int i = 0; i < 2; ++i) {
    auto r = repo_.Push("m", files("abc", {{"new.txt", "n"}}), {"abc"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::startsWith(r.error().message(), "the hub's clone is not level with the remote — "))
        << r.error().message();
    EXPECT_GT(r.error().message().size(),
              std::string("the hub's clone is not level with the remote — ").size());
  }
  EXPECT_FALSE(fs::exists(path_ + "/plugins/abc/new.txt"));
  EXPECT_TRUE(fs::exists(path_ + "/plugins/abc/index.html"));
  EXPECT_EQ(lastSubject(path_), "local only");
}

TEST_F(RemoteTest, AFailedPushToTheRemoteKeepsTheCommit) {
  std::string hook = bare_ + "/hooks/pre-receive";
  writeAll(hook, "#!/bin/sh\nexit 1\n");
  fs::permissions(hook, fs::perms(0755));

  auto r = repo_.Push("m", files("abc", {{"a.txt", "a"}}), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["committed"], true);
  EXPECT_EQ((*r)["pushed"], false);
  std::string summary = (*r)["summary"];
  std::string head = gitIn(path_, {"log", "--oneline", "-1"});
  std::string lead = head +
                     " — 1 file changed, 1 insertion(+); 1 written, 0 deleted, 0 plugin(s) removed"
                     "; committed on the hub but the push failed: ";
  EXPECT_TRUE(base::startsWith(summary, lead)) << summary;
  EXPECT_NE(summary.find("pre-receive hook declined"), std::string::npos) << summary;
  EXPECT_EQ(lastSubject(path_), "phone: m");
  EXPECT_EQ(lastSubject(bare_), "seed");

  // With the remote open again, the next push sends both commits.
  fs::remove(hook);
  r = repo_.Push("m2", files("abc", {{"b.txt", "b"}}), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["pushed"], true);
  EXPECT_EQ(gitIn(bare_, {"log", "--format=%s", "main"}), "phone: m2\nphone: m\nseed");
}

TEST_F(RepoTest, AnEmptyRemoteTakesTheFirstPush) {
  std::string bare = tmp_.file("empty.git");
  gitIn(tmp_.path(), {"init", "-q", "--bare", "-b", "main", bare});
  Repo repo(path_, bare);
  ASSERT_TRUE(repo.Ensure());
  auto m = repo.Manifest();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->contains("warning")) << (*m)["warning"];
  EXPECT_EQ((*m)["head"], "");
  auto r = repo.Push("first", files("abc", {{"index.html", "hello\n"}}), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["pushed"], true);
  EXPECT_EQ(lastSubject(bare), "phone: first");
}

// PATH without git, for as long as it lives; git's cached answer is forgotten
// on both ends.
class NoGit {
 public:
  explicit NoGit(const std::string& emptyDir) : path_(base::envOr("PATH")) {
    base::setEnv("PATH", emptyDir);
    detail::resetGitCacheForTest();
  }
  ~NoGit() {
    base::setEnv("PATH", path_);
    detail::resetGitCacheForTest();
  }

 private:
  std::string path_;
};

TEST_F(RepoTest, WithoutGitFilesAreStillSaved) {
  fs::create_directories(tmp_.file("nobin"));
  {
    NoGit noGit(tmp_.file("nobin"));
    ASSERT_FALSE(gitAvailable());
    Repo repo(path_, "");
    auto msg = repo.Ensure();
    ASSERT_TRUE(msg) << msg.error().message();
    EXPECT_EQ(*msg,
              "mini-apps in " + path_ +
                  " — WARNING: git not found, so changes are saved but not versioned (install "
                  "git and restart the hub to keep history)");
    EXPECT_TRUE(fs::is_directory(path_ + "/plugins"));
    EXPECT_FALSE(fs::exists(path_ + "/.git"));

    auto r = repo.Push("m", files("abc", {{"index.html", "hello\n"}}), {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(base::toJSON(*r),
              base::toJSON(base::ordered_json{{"committed", false},
                                  {"head", "not versioned (no git)"},
                                  {"ok", true},
                                  {"summary",
                                   "saved on the hub — 1 written, 0 deleted, 0 plugin(s) "
                                   "removed; not versioned: git is not installed on the "
                                   "hub's computer"}}));
    auto m = repo.Manifest();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (base::json{{"head", "not versioned (no git)"},
                        {"plugins", {{"abc", {{"index.html", kHelloSHA}}}}}}));

    AppsRepo apps(path_);
    ASSERT_LE(errNoGit().message().size(), 200u);
    EXPECT_EQ(apps.Refresh(), "pull failed: " + errNoGit().message());
  }
  // git comes back: the saved files become the first commit.
  Repo repo(path_, "");
  auto msg = repo.Ensure();
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(lastSubject(path_), "corvane: mini-apps saved before git was installed");
  {
    NoGit noGit(tmp_.file("nobin"));
    msg = repo.Ensure();
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg, "repo at " + path_ +
                        " — WARNING: git not found, so changes are saved but not committed");
  }
}

TEST(PushPayload, FromJSON) {
  auto p = pushPayloadFromJSON(base::json::parse(R"({
      "message": "hi",
      "plugins": {"abc": {"files": {"a.txt": "YQ=="}, "delete": ["b.txt"]}, "def": {}},
      "remove_plugins": ["old"]})"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->message, "hi");
  ASSERT_EQ(p->plugins.size(), 2u);
  EXPECT_EQ(p->plugins["abc"].files["a.txt"], "YQ==");
  EXPECT_EQ(p->plugins["abc"].remove, std::vector<std::string>{"b.txt"});
  EXPECT_TRUE(p->plugins["def"].files.empty());
  EXPECT_EQ(p->removePlugins, std::vector<std::string>{"old"});

  p = pushPayloadFromJSON(base::json::parse(R"({"message": null, "plugins": null})"));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->plugins.empty());

  const std::pair<const char*, const char*> bad[] = {
      {R"({"message": 3})", "json: cannot unmarshal number into message of type string"},
      {R"({"plugins": []})", "json: cannot unmarshal array into plugins of type object"},
      {R"({"plugins": {"a": {"files": {"x": 1}}}})",
       "json: cannot unmarshal number into plugins.a.files of type string"},
      {R"({"remove_plugins": "a"})",
       "json: cannot unmarshal string into remove_plugins of type []string"},
      {R"([])", "json: cannot unmarshal array into the push of type object"},
  };
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(text);
    p = pushPayloadFromJSON(base::json::parse(text));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), error);
    EXPECT_TRUE(p.error().is(base::ErrorKind::badRequest));
  }
}

class AppsRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gitIn(tmp_.path(), {"init", "-q", "--bare", "-b", "main", bare_});
    gitIn(tmp_.path(), {"clone", "-q", bare_, work_});
    put(work_ + "/README.md", "readme");
    gitIn(work_, {"add", "-A"});
    gitIn(work_, {"commit", "-q", "-m", "seed"});
    gitIn(work_, {"push", "-q", "origin", "main"});
    gitIn(tmp_.path(), {"clone", "-q", bare_, path_});
  }
  TempDir tmp_;
  std::string bare_ = tmp_.file("apps.git");
  std::string work_ = tmp_.file("work");
  std::string path_ = tmp_.file("apps");
  AppsRepo apps_{path_};
};

TEST_F(AppsRepoTest, TreeListsFilesSorted) {
  put(path_ + "/b/z.txt", "zz");
  put(path_ + "/b/a.txt", "a");
  put(path_ + "/a.txt", "aaa");
  put(path_ + "/b-c.txt", "");
  for (const char* left : {".env", "x.pyc", "x.log", "x.part", "data/d.txt", "b/certs/c.pem",
                           "node_modules/m.js", "__pycache__/p.py", ".trash/t", "b/.cache/c"}) {
    put(path_ + "/" + left, "left out");
  }
  fs::create_symlink(path_ + "/a.txt", path_ + "/link.txt");
  fs::create_directory_symlink(path_ + "/b", path_ + "/blink");

  auto t = apps_.Tree("");
  ASSERT_TRUE(t) << t.error().message();
  // "b-c.txt" sorts before "b/a.txt": bytes, not path elements.
  EXPECT_EQ(
      base::toJSON(*t),
      R"([{"path":"README.md","size":6},{"path":"a.txt","size":3},{"path":"b-c.txt","size":0},)"
      R"({"path":"b/a.txt","size":1},{"path":"b/z.txt","size":2}])");

  t = apps_.Tree("b");
  ASSERT_TRUE(t);
  EXPECT_EQ(base::toJSON(*t), R"([{"path":"a.txt","size":1},{"path":"z.txt","size":2}])");
  // The folder asked for is walked even when its name would be skipped below.
  t = apps_.Tree("data");
  ASSERT_TRUE(t);
  EXPECT_EQ(base::toJSON(*t), R"([{"path":"d.txt","size":8}])");
  t = apps_.Tree("missing");
  ASSERT_TRUE(t);
  EXPECT_EQ(base::toJSON(*t), "[]");

  for (const char* rel : {"../..", "..", "b/../../x"}) {
    SCOPED_TRACE(rel);
    t = apps_.Tree(rel);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), std::string("path escapes the repository: ") + rel);
  }
}

TEST_F(AppsRepoTest, ReadAndRefresh) {
  auto got = apps_.Read("README.md");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "readme");
  got = apps_.Read("nope.md");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(base::ErrorKind::notFound));
  got = apps_.Read("../apps.git/config");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "path escapes the repository: ../apps.git/config");

  put(work_ + "/new.md", "new");
  gitIn(work_, {"add", "-A"});
  gitIn(work_, {"commit", "-q", "-m", "more apps"});
  gitIn(work_, {"push", "-q"});
  std::string head = apps_.Refresh();
  EXPECT_EQ(head, gitIn(work_, {"log", "--oneline", "-1"}));
  EXPECT_TRUE(base::endsWith(head, " more apps")) << head;
  got = apps_.Read("new.md");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "new");

  fs::remove_all(bare_);
  std::string failed = apps_.Refresh();
  EXPECT_TRUE(base::startsWith(failed, "pull failed: ")) << failed;
  EXPECT_LE(failed.size(), std::string("pull failed: ").size() + 200);
}

}  // namespace
}  // namespace tessary::core
