// The project op's file and git ops on folders of this computer, with real
// git and bare origins: run, file, diff, revert, branch, commit, push and
// the editor hand-off.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/text/text.h"
#include "hub/code/code_project.h"
#include "hub/code/editor.h"
#include "fakes/idle_build.h"
#include "project_fixture.h"
#include "fakes/no_builder.h"

namespace tessary::code {
namespace {

using tessary::testing::EnvGuard;
using tessary::testing::LogCapture;

class ProjectOps : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GIT_CEILING_DIRECTORIES", tmp_.path().c_str(), 1);
    first_ = repo("shop");
    d_.ok({{"op", "set"},
           {"space", "mine"},
           {"project",
            {{"path", first_}, {"commands", json::array({{{"name", "Build"}, {"run", "echo built here; exit 1"}}})}}}});
  }
  // A repository with one commit of a.txt (and a bare origin when asked).
  std::string repo(const std::string& name, bool origin = false) {
    std::string dir = tmp_.path() + "/" + name;
    put(dir + "/a.txt", "one\n");
    run(dir, "git init -q -b main && git add -A && git commit -qm one");
    if (origin) {
      run(tmp_.path(), "git init -q --bare " + name + ".git");
      run(dir, "git remote add origin '" + tmp_.path() + "/" + name + ".git'");
    }
    return dir;
  }
  json op(json body) { return d_.okIn("mine", std::move(body)); }
  std::string refused(json body) { return d_.refusedIn("mine", std::move(body)); }
  ProjectDesk d_;
  TempDir tmp_;
  std::string first_;
};

TEST_F(ProjectOps, RunAndRead) {
  EXPECT_EQ(refused({{"op", "run"}, {"name", "build"}}), "no such command");
  auto ran = op({{"op", "run"}, {"name", "Build"}});
  EXPECT_EQ(ran["passed"], false);
  EXPECT_EQ(ran["text"], "built here\n");
  EXPECT_GE(ran["seconds"].get<int>(), 0);

  // Here as on a machine, a file's first 400,000 bytes are read and "cut"
  // says there is more; exactly 399,999 bytes are whole.
  put(first_ + "/big.txt", std::string(500'000, 'b'));
  auto big = op({{"op", "file"}, {"file", "big.txt"}});
  EXPECT_EQ(big["text"], std::string(400'000, 'b'));
  EXPECT_EQ(big["cut"], true);
  put(first_ + "/edge.txt", std::string(399'999, 'e'));
  auto edge = op({{"op", "file"}, {"file", "edge.txt"}});
  EXPECT_EQ(edge["text"].get<std::string>().size(), 399'999u);
  EXPECT_EQ(edge["cut"], false);
  auto small = op({{"op", "file"}, {"file", "a.txt"}});
  EXPECT_EQ(small["text"], "one\n");
  EXPECT_EQ(small["hash"], textHash("one\n"));
  EXPECT_EQ(small["cut"], false);
  EXPECT_EQ(refused({{"op", "file"}, {"file", "../etc/passwd"}}), "no such file");
  EXPECT_NE(refused({{"op", "file"}, {"file", "missing.txt"}}).find("No such file"), std::string::npos);
  EXPECT_EQ(refused({{"op", "save"}, {"file", "a.txt"}, {"text", "x"}, {"hash", small["hash"]}}),
            "this file can't be saved from here");
  EXPECT_EQ(readAll(first_ + "/a.txt"), "one\n");
}

// Build pressed again while it runs (the page reloaded mid-run, a second
// tab): the second waits for the first and answers its outcome, the
// command running once; pressed after it ended, it runs again.
TEST_F(ProjectOps, ARunAskedAgainWhileItRunsJoinsIt) {
  const std::string gate = tmp_.path() + "/gate", starts = tmp_.path() + "/starts";
  const std::string build = "echo start >> '" + starts + "'; for i in $(seq 600); do [ -e '" + gate +
                            "' ] && break; sleep 0.05; done; echo built";
  d_.ok({{"op", "set"},
         {"space", "mine"},
         {"project", {{"path", first_}, {"commands", json::array({{{"name", "Build"}, {"run", build}}})}}}});
  // The second run lets the first go on once it says it waits for it.
  tessary::testing::onNextLog("desk: code mine: Build runs already: waiting for its end", [&] { put(gate, ""); });
  json first;
  std::jthread pressed([&] { first = op({{"op", "run"}, {"name", "Build"}}); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(starts) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(starts));
  json again = op({{"op", "run"}, {"name", "Build"}});
  pressed.join();
  EXPECT_EQ(readAll(starts), "start\n");
  EXPECT_EQ(first["text"], "built\n");
  EXPECT_EQ(again, first);

  EXPECT_EQ(op({{"op", "run"}, {"name", "Build"}})["text"], "built\n");
  EXPECT_EQ(readAll(starts), "start\nstart\n");
}

TEST_F(ProjectOps, DiffAndRevert) {
  put(first_ + "/new.txt", "first line\nsecond line\n");
  auto diff = op({{"op", "diff"}, {"file", "new.txt"}})["diff"].get<std::string>();
  EXPECT_NE(diff.find("new file mode"), std::string::npos) << diff;
  EXPECT_NE(diff.find("+first line\n+second line\n"), std::string::npos) << diff;
  EXPECT_EQ(gitOut(first_, "status --porcelain new.txt"), "A new.txt");  // intent-to-add stays

  auto& log = LogCapture::get();
  log.take();
  // A committed file comes back; a file added since is deleted; so is an
  // untracked one.
  put(first_ + "/a.txt", "changed\n");
  put(first_ + "/added.txt", "a\n");
  run(first_, "git add added.txt");
  put(first_ + "/loose.txt", "l\n");
  for (const char* f : {"a.txt", "added.txt", "loose.txt", "new.txt"}) {
    SCOPED_TRACE(f);
    auto st = op({{"op", "revert"}, {"file", f}})["status"];
    EXPECT_EQ(st["git"], true);
  }
  EXPECT_EQ(readAll(first_ + "/a.txt"), "one\n");
  for (const char* f : {"added.txt", "loose.txt", "new.txt"}) EXPECT_FALSE(fs::exists(first_ + "/" + f)) << f;
  EXPECT_EQ(gitOut(first_, "status --porcelain"), "");
  EXPECT_TRUE(log.contains("desk: code mine: reverted a.txt"));
}

// A git in a terminal holds the folder's index lock: every op that must
// write the index answers git's own words, changes nothing, and works once
// the lock is gone. (A revert of a file added since the last commit would
// find the file still in the index and answer it reverted.)
TEST_F(ProjectOps, GitsOwnLockHeldByATerminalIsSaidAndChangesNothing) {
  put(first_ + "/a.txt", "changed\n");
  put(first_ + "/added.txt", "a\n");
  run(first_, "git add added.txt");
  const std::string status = gitOut(first_, "status --porcelain");
  const std::string head = gitOut(first_, "rev-parse HEAD");
  put(first_ + "/.git/index.lock", "");
  struct Case {
    const char* name;
    json body;
  };
  const Case cases[] = {
      {"revert of a file added since the last commit", {{"op", "revert"}, {"file", "added.txt"}}},
      {"revert of a committed file", {{"op", "revert"}, {"file", "a.txt"}}},
      {"commit of everything", {{"op", "commit"}, {"message", "all"}}},
      {"commit of one file", {{"op", "commit"}, {"message", "one"}, {"files", {"added.txt"}}}},
      {"branch", {{"op", "branch"}, {"name", "side"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why = refused(c.body);
    EXPECT_NE(why.find("index.lock': File exists"), std::string::npos) << why;
    EXPECT_EQ(gitOut(first_, "status --porcelain"), status);
    EXPECT_EQ(gitOut(first_, "rev-parse HEAD"), head);
    EXPECT_EQ(gitOut(first_, "rev-parse --abbrev-ref HEAD"), "main");
    EXPECT_EQ(readAll(first_ + "/added.txt"), "a\n");
  }
  fs::remove(first_ + "/.git/index.lock");
  op({{"op", "revert"}, {"file", "added.txt"}});
  EXPECT_FALSE(fs::exists(first_ + "/added.txt"));
  EXPECT_EQ(gitOut(first_, "status --porcelain"), "M a.txt");
}

// The panel's readings (the status, a diff, the line a file opens at) take
// no lock of the folder's index: git's refresh of it, written back, holds
// index.lock meanwhile, and an add or a commit typed in a terminal (or run
// by the agent) just then would fail on it. With the lock held by such a
// git, they still read.
TEST_F(ProjectOps, ReadingsLeaveTheIndexToTheFoldersOwnGit) {
  put(first_ + "/b.txt", "one\n");
  run(first_, "git add -A && git commit -qm b");
  put(first_ + "/b.txt", "one\ntwo\n");
  run(first_, "git add b.txt");
  const std::string index = first_ + "/.git/index";
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(index.c_str(), &st), 0);
    return st.st_ino;
  };
  CodeProject p;
  p.path = first_;
  struct Reading {
    const char* name;
    std::function<void()> read;
  };
  const Reading readings[] = {
      {"status", [&] { EXPECT_EQ(op({{"op", "status"}})["status"]["changes"].size(), 1u); }},
      {"diff", [&] { EXPECT_NE(op({{"op", "diff"}, {"file", "b.txt"}})["diff"].get<std::string>().find("+two"), std::string::npos); }},
      {"first changed line", [&] { EXPECT_EQ(firstChangedLine(p, "b.txt", "test"), 2); }},
      {"first changed line of a file without changes", [&] { EXPECT_EQ(firstChangedLine(p, "a.txt", "test"), 1); }},
  };
  for (const auto& r : readings) {
    SCOPED_TRACE(r.name);
    // Touched, not changed: the index's notes of the files are out of date.
    for (const char* f : {"a.txt", "b.txt"})
      fs::last_write_time(first_ + "/" + f, fs::last_write_time(first_ + "/" + f) + std::chrono::seconds(5));
    auto before = inode();
    std::string bytes = readAll(index);
    r.read();
    EXPECT_EQ(inode(), before) << "the index was written anew";
    EXPECT_TRUE(readAll(index) == bytes) << "the index was written";
  }

  put(first_ + "/.git/index.lock", "");
  for (const auto& r : readings) {
    SCOPED_TRACE(std::string(r.name) + ", with the lock held");
    r.read();
  }
  auto st = op({{"op", "status"}})["status"];
  EXPECT_EQ(st["changes"][0]["add"], 1) << st;
  EXPECT_EQ(readAll(first_ + "/.git/index.lock"), "");
}

// A name with " -> " in it is one file's whole name; only a rename's line
// names two. Read as a rename, the row of "notes -> a.txt" would be a.txt,
// and its Revert would put back the person's changes of a.txt.
TEST_F(ProjectOps, ANameWithAnArrowIsOneFile) {
  put(first_ + "/a.txt", "changed\n");
  put(first_ + "/notes -> a.txt", "mine\n");
  put(first_ + "/old.txt", "old\n");
  run(first_, "git add old.txt && git commit -qm old && git mv old.txt new.txt");
  auto files = [&] {
    std::map<std::string, std::string> by;
    auto changes = op({{"op", "status"}})["status"]["changes"];
    for (const auto& c : changes) by[c["file"].get<std::string>()] = c["state"].get<std::string>();
    return by;
  };
  EXPECT_EQ(files(), (std::map<std::string, std::string>{
                         {"a.txt", " M"}, {"new.txt", "R "}, {"notes -> a.txt", "??"}}));
  auto diff = op({{"op", "diff"}, {"file", "notes -> a.txt"}})["diff"].get<std::string>();
  EXPECT_NE(diff.find("+mine"), std::string::npos) << diff;
  op({{"op", "revert"}, {"file", "notes -> a.txt"}});
  EXPECT_FALSE(fs::exists(first_ + "/notes -> a.txt"));
  EXPECT_EQ(readAll(first_ + "/a.txt"), "changed\n");
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"a.txt", " M"}, {"new.txt", "R "}}));
}

// A builder whose side run is the given project's, running.
class CodeTurnBuilder : public fakes::NoBuilder {
 public:
  explicit CodeTurnBuilder(std::string project) { build_->project = std::move(project); }
  std::shared_ptr<core::Build> ActiveFor(const std::string&) override { return nullptr; }
  std::vector<std::shared_ptr<core::Build>> Running() override { return {build_}; }
  std::shared_ptr<core::Build> Side() override { return build_; }
  std::shared_ptr<fakes::IdleBuild> build_ = std::make_shared<fakes::IdleBuild>();
};

// Revert pressed while the space's code chat takes its turn: the AI may be
// writing that very file, so nothing is put back until the turn is done.
TEST_F(ProjectOps, RevertWaitsForTheTurnOfTheSpacesCodeChat) {
  put(first_ + "/a.txt", "the AI's change\n");
  auto side = std::make_shared<CodeTurnBuilder>("desk-code:mine");
  d_.desk().SetBuilder(side);
  EXPECT_EQ(refused({{"op", "revert"}, {"file", "a.txt"}}),
            "the AI is changing this code right now: revert when its turn is done");
  EXPECT_EQ(readAll(first_ + "/a.txt"), "the AI's change\n");
  // Another space's turn, or this one's once it ended, holds nothing back.
  side->build_->project = "desk-code:other";
  op({{"op", "revert"}, {"file", "a.txt"}});
  EXPECT_EQ(readAll(first_ + "/a.txt"), "one\n");
  put(first_ + "/a.txt", "again\n");
  side->build_->project = "desk-code:mine";
  side->build_->finished.fire();
  op({{"op", "revert"}, {"file", "a.txt"}});
  EXPECT_EQ(readAll(first_ + "/a.txt"), "one\n");
}

// The status names a file with letters beyond ASCII as it is, with its line
// counts, so its diff and revert find it; a name with a quote or a backslash
// keeps git's escapes.
TEST_F(ProjectOps, StatusNamesBeyondASCIIAsTheyAre) {
  struct Case {
    const char* name;
    const char* listed;
    bool reachable;
  };
  const Case cases[] = {
      {"ü.txt", "ü.txt", true},
      {"日記/été.md", "日記/été.md", true},
      {"say \"hi\".txt", "say \\\"hi\\\".txt", false},
      {"back\\slash.txt", "back\\\\slash.txt", false},
  };
  for (const auto& c : cases) {
    put(first_ + "/" + c.name, "one\n");
  }
  run(first_, "git add -A && git commit -qm names");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = first_ + "/" + c.name;
    put(file, "two\nthree\n");
    json changes = op({{"op", "status"}})["status"]["changes"];
    ASSERT_EQ(changes.size(), 1u) << changes.dump();
    EXPECT_EQ(changes[0]["file"], c.listed);
    EXPECT_EQ(changes[0]["state"], " M");
    if (c.reachable) {
      EXPECT_EQ(changes[0]["add"], 2);
      EXPECT_EQ(changes[0]["del"], 1);
      std::string diff = op({{"op", "diff"}, {"file", changes[0]["file"]}})["diff"];
      EXPECT_NE(diff.find("+two\n+three\n"), std::string::npos) << diff;
      // Headed with the name as it is, not git's octal escapes.
      EXPECT_NE(diff.find("diff --git a/" + std::string(c.name) + " b/" + c.name + "\n"), std::string::npos) << diff;
      op({{"op", "revert"}, {"file", changes[0]["file"]}});
      EXPECT_EQ(readAll(file), "one\n");
    } else {
      put(file, "one\n");
    }
  }
}

// A name that git would read as a pattern names one file: its diff, its
// revert and its commit touch no other file, least of all the ones the
// pattern would match.
TEST_F(ProjectOps, NamesThatLookLikePatternsAreOneFileEach) {
  struct Case {
    const char* name;
    const char* repo;
  };
  const Case cases[] = {{"*", "star"}, {"?", "mark"}, {"[id].js", "brackets"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = repo(c.repo);
    put(dir + "/x", "x\n");
    put(dir + "/i.js", "i\n");
    run(dir, "git add -A && git commit -qm decoys");
    d_.ok({{"op", "set"}, {"space", "mine"}, {"project", {{"path", dir}}}});
    // What the pattern would match: changed, and loose files beside them.
    put(dir + "/a.txt", "two\n");
    put(dir + "/x", "x2\n");
    put(dir + "/i.js", "i2\n");
    put(dir + "/d.js", "loose\n");
    put(dir + "/y", "loose\n");
    auto othersStay = [&] {
      EXPECT_EQ(readAll(dir + "/a.txt"), "two\n");
      EXPECT_EQ(readAll(dir + "/x"), "x2\n");
      EXPECT_EQ(readAll(dir + "/i.js"), "i2\n");
      EXPECT_EQ(readAll(dir + "/d.js"), "loose\n");
      EXPECT_EQ(readAll(dir + "/y"), "loose\n");
    };
    std::string file = dir + "/" + c.name;

    // Not tracked: its diff shows it alone, its revert deletes it alone.
    put(file, "mine\n");
    std::string diff = op({{"op", "diff"}, {"file", c.name}})["diff"];
    EXPECT_NE(diff.find("+mine\n"), std::string::npos) << diff;
    for (const char* other : {"two", "x2", "i2", "loose"}) EXPECT_EQ(diff.find(other), std::string::npos) << diff;
    op({{"op", "revert"}, {"file", c.name}});
    EXPECT_FALSE(fs::exists(file));
    othersStay();
    EXPECT_EQ(gitOut(dir, "diff --cached --name-only"), "");

    // Committed alone; changed again, its revert puts back only it.
    put(file, "mine\n");
    op({{"op", "commit"}, {"message", "just it"}, {"files", {c.name}}});
    EXPECT_EQ(gitOut(dir, "show --name-only --format= HEAD"), c.name);
    put(file, "changed\n");
    op({{"op", "revert"}, {"file", c.name}});
    EXPECT_EQ(readAll(file), "mine\n");
    othersStay();
  }
}

// The folder's own config starts no program when the desk reads, diffs or
// reverts; the person's commit still runs the folder's hooks.
TEST_F(ProjectOps, TheFoldersConfigRunsNothingButTheCommitsHooks) {
  std::string ran = tmp_.path() + "/ran";
  run(first_, "git config core.fsmonitor 'echo fsmonitor >> " + ran + "'");
  for (const char* hook : {"post-checkout", "pre-commit"}) {
    std::string path = first_ + "/.git/hooks/" + hook;
    put(path, std::string("#!/bin/sh\necho ") + hook + " >> '" + ran + "'\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  put(first_ + "/a.txt", "two\n");
  EXPECT_EQ(op({{"op", "status"}})["status"]["changes"][0]["file"], "a.txt");
  op({{"op", "diff"}, {"file", "a.txt"}});
  op({{"op", "revert"}, {"file", "a.txt"}});
  EXPECT_EQ(readAll(first_ + "/a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(ran)) << readAll(ran);

  put(first_ + "/a.txt", "three\n");
  op({{"op", "commit"}, {"message", "three"}});
  EXPECT_EQ(readAll(ran), "pre-commit\n");
}

// A token in a commit message reaches the log masked, also when the cut
// for the log would have kept only its start.
TEST_F(ProjectOps, ATokenInACommitMessageIsNotLogged) {
  const std::string token = "ghp_" + std::string(36, 'A') + "1";
  auto& log = LogCapture::get();
  log.take();
  put(first_ + "/a.txt", "two\n");
  op({{"op", "commit"}, {"message", "use " + token}});
  put(first_ + "/a.txt", "three\n");
  op({{"op", "commit"}, {"message", std::string(70, 'm') + " " + token}, {"files", {"a.txt"}}});
  std::string lines = base::join(log.take(), "\n");
  EXPECT_NE(lines.find("desk: code mine: committed \"use [hidden]\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("committed 1 file(s)"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("ghp_AAAA"), std::string::npos) << lines;
}

TEST_F(ProjectOps, BranchAndCommitEveryRepository) {
  std::string web = repo("web");
  fs::create_directories(tmp_.path() + "/plain");
  op({{"op", "add_repo"}, {"project", {{"path", web}}}});
  op({{"op", "add_repo"}, {"project", {{"path", tmp_.path() + "/plain"}}}});
  for (const char* bad : {"../x", "-x", "a..b", "", "with space"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(refused({{"op", "branch"}, {"name", bad}}), "a branch name of letters, digits, - _ . and /");
  }
  auto st = op({{"op", "branch"}, {"name", "feature/login"}})["status"];
  EXPECT_EQ(st["branch"], "feature/login");
  EXPECT_EQ(st["repos"][1]["branch"], "feature/login");
  EXPECT_EQ(gitOut(web, "rev-parse --abbrev-ref HEAD"), "feature/login");
  // Asked again on it (its answer lost): it is the branch made.
  st = op({{"op", "branch"}, {"name", "feature/login"}})["status"];
  EXPECT_EQ(st["branch"], "feature/login");
  EXPECT_EQ(st["repos"][1]["branch"], "feature/login");
  // From another branch every repository refuses, each on its own line.
  for (const std::string& dir : {first_, web}) run(dir, "git checkout -q main");
  std::string again = refused({{"op", "branch"}, {"name", "feature/login"}});
  EXPECT_NE(again.find("shop: fatal: a branch named 'feature/login' already exists"), std::string::npos) << again;
  EXPECT_NE(again.find("\nweb: fatal:"), std::string::npos) << again;

  EXPECT_EQ(refused({{"op", "commit"}, {"message", "  \n "}}), "say what the change is, in a line");
  EXPECT_EQ(refused({{"op", "commit"}, {"message", "x"}}), "nothing to commit");
  EXPECT_EQ(refused({{"op", "commit"}, {"message", "x"}, {"files", {"a.txt"}}}),
            "a.txt has no change to commit (committed or put back already?)");

  // An empty list is nothing ticked: nothing is committed, the change stays.
  put(web + "/b.txt", "b\n");
  EXPECT_EQ(refused({{"op", "commit"}, {"message", "x"}, {"files", json::array()}}), "pick the files to commit");
  EXPECT_EQ(gitOut(web, "status --porcelain"), "?? b.txt");

  auto& log = LogCapture::get();
  log.take();
  auto done = op({{"op", "commit"}, {"message", "  Add b  "}});
  EXPECT_EQ(done["text"], "web: committed");
  EXPECT_EQ(gitOut(web, "log -1 --format=%s"), "Add b");
  EXPECT_EQ(done["status"]["changes"], json::array());
  EXPECT_TRUE(log.contains("desk: code mine: committed \"Add b\""));
}

TEST_F(ProjectOps, PushSkipsWhatHasNothingToSend) {
  std::string first = repo("one", true), web = repo("web", true), noOrigin = repo("solo");
  d_.ok({{"op", "set"}, {"space", "mine"}, {"project", {{"path", first}}}});
  op({{"op", "add_repo"}, {"project", {{"path", web}}}});
  op({{"op", "add_repo"}, {"project", {{"path", noOrigin}}}});
  run(first, "git push -q -u origin main");
  run(web, "git push -q -u origin main");
  // Up to date, or without an origin: nothing to push anywhere.
  EXPECT_EQ(refused({{"op", "push"}}), "nothing to push");

  put(web + "/b.txt", "b\n");
  run(web, "git add -A && git commit -qm b");
  auto& log = LogCapture::get();
  log.take();
  auto pushed = op({{"op", "push"}});
  std::string text = pushed["text"];
  EXPECT_TRUE(text.starts_with("web: ")) << text;
  EXPECT_EQ(text.find("one:"), std::string::npos) << text;
  EXPECT_EQ(text.find("solo:"), std::string::npos) << text;
  EXPECT_EQ(gitOut(tmp_.path() + "/web.git", "log -1 --format=%s main"), "b");
  EXPECT_TRUE(log.contains("desk: code mine: pushed"));
}

TEST_F(ProjectOps, OpenHandsTheFolderToTheEditor) {
  EnvGuard env;
  FileManager editor(tmp_.file("bin"), "code-recorder");
  FileManager links(tmp_.file("bin"));
  ::setenv("TESSARY_EDITOR_CMD", (" " + editor.program() + " ").c_str(), 1);
  std::string lines;
  for (int i = 1; i <= 50; i++) lines += "line " + std::to_string(i) + "\n";
  put(first_ + "/long.txt", lines);
  run(first_, "git add -A && git commit -qm long");
  lines.replace(lines.find("line 40\n"), 8, "line forty\n");
  put(first_ + "/long.txt", lines);
  put(first_ + "/untracked.txt", "u\n");
  struct Case {
    const char* file;
    int line;
    std::string args;
  } cases[] = {
      {"", 0, first_ + "\n"},
      {"long.txt", 0, first_ + "\n--goto\n" + first_ + "/long.txt:40\n"},
      {"long.txt", 7, first_ + "\n--goto\n" + first_ + "/long.txt:7\n"},
      {"untracked.txt", 0, first_ + "\n--goto\n" + first_ + "/untracked.txt:1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto shown = editor.expect();
    EXPECT_EQ(op({{"op", "open"}, {"file", c.file}, {"line", c.line}})["with"], "vscode");
    EXPECT_EQ(shown.get(), c.args);
  }
  EXPECT_EQ(refused({{"op", "open"}, {"file", "-x"}}), "no such file");

  // No editor program: the link goes to the system's handler.
  ::setenv("TESSARY_EDITOR_CMD", tmp_.file("bin/missing-editor").c_str(), 1);
  auto shown = links.expect();
  EXPECT_EQ(op({{"op", "open"}, {"file", "long.txt"}, {"line", 3}})["with"], "link");
  EXPECT_EQ(shown.get(), "vscode://file" + first_ + "/long.txt:3\n");

  // Neither: nothing on the search path starts.
  ::setenv("PATH", tmp_.file("empty").c_str(), 1);
  ::unsetenv("TESSARY_EDITOR_CMD");
  EXPECT_EQ(editorCLI(), "");
  EXPECT_EQ(refused({{"op", "open"}}), "VS Code was not found on this computer");
}

TEST(EditorArgs, Forms) {
  CodeProject here;
  here.path = "/home/u/shop";
  CodeProject ssh;
  ssh.machine = "box";
  CodeProject wsl;
  wsl.machine = "wsl:Ubuntu";
  using Args = std::vector<std::string>;
  struct Case {
    const char* name;
    const CodeProject* p;
    const char* folder;
    const char* file;
    int64_t line;
    Args args;
    std::string link;
  } cases[] = {
      {"here", &here, "/home/u/shop", "", 0, {"/home/u/shop"}, "vscode://file/home/u/shop"},
      {"here file", &here, "/home/u/shop", "src/app.py", 12, {"/home/u/shop", "--goto", "/home/u/shop/src/app.py:12"},
       "vscode://file/home/u/shop/src/app.py:12"},
      {"ssh", &ssh, "/home/u/shop", "", 0, {"--remote", "ssh-remote+box", "/home/u/shop"},
       "vscode://vscode-remote/ssh-remote+box/home/u/shop"},
      {"ssh file", &ssh, "/home/u/shop/", "a.go", 0, {"--remote", "ssh-remote+box", "/home/u/shop/", "--goto", "/home/u/shop/a.go"},
       "vscode://vscode-remote/ssh-remote+box/home/u/shop/a.go"},
      {"wsl", &wsl, "/home/u/shop", "a.go", 3, {"--remote", "wsl+Ubuntu", "/home/u/shop", "--goto", "/home/u/shop/a.go:3"},
       "vscode://vscode-remote/wsl+Ubuntu/home/u/shop/a.go:3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [args, link] = editorArgs(*c.p, c.folder, c.file, c.line);
    EXPECT_EQ(args, c.args);
    EXPECT_EQ(link, c.link);
  }
}

}  // namespace
}  // namespace tessary::code
