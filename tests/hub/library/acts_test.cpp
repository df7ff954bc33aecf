// Kills in the middle of the library's git work: an act cut off between what
// git staged and its commit, and a git of the library killed at its time
// limit while it held the collection's index lock or cloned a collection.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/sys/folder_swap.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/library/reorg.h"
#include "library_fixture.h"

namespace tessary::library {
namespace {

std::string clip(const std::string& s) { return std::string(base::trimSpace(s)); }

bool present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class ActsTest : public LibraryTest {
 protected:
  void TearDown() override {
    detail::setGitTimeoutForTest(std::chrono::seconds(60));
    LibraryTest::TearDown();
  }
  // The files a commit touched, a move as its two paths, sorted.
  std::vector<std::string> filesOf(const Collection& c, const std::string& rev) {
    auto lines = base::split(clip(gitOK(c.dir(), {"show", "--name-only", "--no-renames", "--format=", rev})), "\n");
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  std::string byAndWhy(const Collection& c, const std::string& rev) {
    return clip(gitOK(c.dir(), {"log", "-1", "--format=%an|%s", rev}));
  }
  std::string status(const Collection& c) { return gitOK(c.dir(), {"status", "--porcelain"}); }
  // a.md written twice (the second commit's id is returned), then the
  // person's own: an edit staged by hand, and a file git does not know,
  // which git status shows as kMine.
  std::string twoVersionsAndMine(const Collection& c) {
    EXPECT_TRUE(lib_->Write(c, "a.md", "one\n", "first", "ann"));
    auto second = lib_->Write(c, "a.md", "two\n", "second", "ann");
    EXPECT_TRUE(second);
    testing::writeAll(c.dir() + "/index.md", "# mine\n");
    gitOK(c.dir(), {"add", "index.md"});
    testing::writeAll(c.dir() + "/loose.md", "loose\n");
    return second ? *second : std::string();
  }
  static constexpr const char* kMine = "M  index.md\n?? loose.md\n";
};

// A move, a trash or an undo that a kill cuts off after git staged its
// change and before its commit is committed with its own words when the
// library starts again; the next act's commit holds only what that act did,
// and what the person staged or left loose stays as it was.
TEST_F(ActsTest, AnActCutOffBeforeItsCommitKeepsItsOwnCommit) {
  const std::string today = localDate(base::nowMs());
  struct Case {
    std::string name;
    std::function<Result<std::string>(Library&, const Collection&, const std::string& second)> act;
    std::function<std::string(const std::string& second)> byAndWhy;
    std::vector<std::string> files;
  } cases[] = {
      {"move", [](Library& l, const Collection& c, const std::string&) { return l.Move(c, "a.md", "moved/a.md", "", "mover"); },
       [](const std::string&) { return std::string("mover|move a.md to moved/a.md"); }, {"a.md", "moved/a.md"}},
      {"trash", [](Library& l, const Collection& c, const std::string&) { return l.Trash(c, "a.md", "", "trasher"); },
       [](const std::string&) { return std::string("trasher|to the trash: a.md"); }, {"_trash/" + today + "/a.md", "a.md"}},
      {"undo", [](Library& l, const Collection& c, const std::string& second) { return l.Undo(c, "a.md", second, "bob"); },
       [](const std::string&) { return std::string("bob|undo: second"); }, {"a.md"}},
      {"write", [](Library& l, const Collection& c, const std::string&) { return l.Write(c, "a.md", "three\n", "third", "cli"); },
       [](const std::string&) { return std::string("cli|third"); }, {"a.md"}},
      {"batch-undo",
       [](Library& l, const Collection& c, const std::string& second) { return Reorganizer(l).UndoCommit(c, second, "ann"); },
       [](const std::string& second) { return "ann|undo the reorganization " + second; }, {"a.md"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Collection c = make(k.name);
    std::string second;
    ASSERT_NO_FATAL_FAILURE(second = twoVersionsAndMine(c));

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      detail::setActHookForTest([](std::string_view point) {
        if (point == "staged" || point == "written") ::raise(SIGKILL);
      });
      Library lib(root_);
      (void)k.act(lib, c, second);
      ::_exit(0);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the act ran to its end";
    EXPECT_EQ(clip(gitOK(c.dir(), {"rev-parse", "--short", "HEAD"})), second);

    // The library starts again, and the next act is a write of another page.
    Library again(root_);
    Reorganizer(again).Recover();
    ASSERT_TRUE(again.Write(c, "w.md", "w\n", "write w", "writer"));
    EXPECT_EQ(byAndWhy(c, "HEAD"), "writer|write w");
    EXPECT_EQ(filesOf(c, "HEAD"), std::vector<std::string>{"w.md"});
    EXPECT_EQ(byAndWhy(c, "HEAD~1"), k.byAndWhy(second));
    EXPECT_EQ(filesOf(c, "HEAD~1"), k.files);
    EXPECT_EQ(clip(gitOK(c.dir(), {"rev-parse", "--short", "HEAD~2"})), second);
    EXPECT_EQ(status(c), kMine);
    EXPECT_EQ(testing::readAll(c.dir() + "/index.md"), "# mine\n");
  }
}

// Acts that run to their end commit only their own paths too: a page
// written, moved, trashed and undone beside an edit the person staged.
TEST_F(ActsTest, EachActCommitsOnlyWhatItTouched) {
  Collection c = make("plans");
  ASSERT_TRUE(lib_->Write(c, "a.md", "one\n", "first", "ann"));
  testing::writeAll(c.dir() + "/index.md", "# mine\n");
  gitOK(c.dir(), {"add", "index.md"});
  auto second = lib_->Write(c, "a.md", "two\n", "second", "ann");
  ASSERT_TRUE(second);
  EXPECT_EQ(filesOf(c, "HEAD"), std::vector<std::string>{"a.md"});
  ASSERT_TRUE(lib_->Undo(c, "a.md", *second, "bob"));
  EXPECT_EQ(filesOf(c, "HEAD"), std::vector<std::string>{"a.md"});
  ASSERT_TRUE(lib_->Move(c, "a.md", "b.md", "", "mover"));
  EXPECT_EQ(filesOf(c, "HEAD"), (std::vector<std::string>{"a.md", "b.md"}));
  std::string id = clip(gitOK(c.dir(), {"rev-parse", "--short", "HEAD"}));
  ASSERT_TRUE(Reorganizer(*lib_).UndoCommit(c, id, "ann"));
  EXPECT_EQ(filesOf(c, "HEAD"), (std::vector<std::string>{"a.md", "b.md"}));
  ASSERT_TRUE(lib_->Trash(c, "a.md", "", "trasher"));
  EXPECT_EQ(filesOf(c, "HEAD"), (std::vector<std::string>{"_trash/" + localDate(base::nowMs()) + "/a.md", "a.md"}));
  EXPECT_EQ(status(c), "M  index.md\n");
  // A write that changes nothing commits nothing, not the staged edit.
  ASSERT_TRUE(lib_->Write(c, "c.md", "c\n", "third", "x"));
  auto again = lib_->Write(c, "c.md", "c\n", "again", "x");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("git commit: ")) << again.error().message();
  EXPECT_EQ(status(c), "M  index.md\n");
}

// A move, a trash or an undo whose commit fails (a hook that refuses it, git
// killed at its time limit) is reported as not done, and is not done: the
// pages, the index and the person's own changes are as they were, and the
// next act's commit holds only that act. (A page written before a failed
// commit stays written, uncommitted.)
TEST_F(ActsTest, AnActWhoseCommitFailsLeavesTheCollectionAsItWas) {
  const std::string today = localDate(base::nowMs());
  using Act = std::function<Result<std::string>(Library&, const Collection&, const std::string& second)>;
  struct Case {
    std::string name;
    Act act;
  } cases[] = {
      {"move", [](Library& l, const Collection& c, const std::string&) { return l.Move(c, "a.md", "moved/a.md", "", "mover"); }},
      {"trash", [](Library& l, const Collection& c, const std::string&) { return l.Trash(c, "a.md", "", "trasher"); }},
      {"undo", [](Library& l, const Collection& c, const std::string& second) { return l.Undo(c, "a.md", second, "bob"); }},
      {"batch-undo",
       [](Library& l, const Collection& c, const std::string& second) { return Reorganizer(l).UndoCommit(c, second, "ann"); }},
  };
  struct Failure {
    std::string name, hook;
    std::chrono::seconds timeout;
  } failures[] = {
      {"refused", "#!/bin/sh\nexit 1\n", std::chrono::seconds(60)},
      {"killed", "#!/bin/sh\nsleep 600\n", std::chrono::seconds(1)},
  };
  int n = 0;
  for (const auto& f : failures) {
    for (const auto& k : cases) {
      SCOPED_TRACE(f.name + " " + k.name);
      Collection c = make("c" + std::to_string(n++));
      std::string second;
      ASSERT_NO_FATAL_FAILURE(second = twoVersionsAndMine(c));

      const std::string hook = c.dir() + "/.git/hooks/pre-commit";
      testing::writeAll(hook, f.hook);
      ::chmod(hook.c_str(), 0755);
      detail::setGitTimeoutForTest(f.timeout);
      auto done = k.act(*lib_, c, second);
      detail::setGitTimeoutForTest(std::chrono::seconds(60));
      ::unlink(hook.c_str());
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().message().starts_with("git commit: ")) << done.error().message();

      EXPECT_EQ(clip(gitOK(c.dir(), {"rev-parse", "--short", "HEAD"})), second);
      EXPECT_EQ(status(c), kMine);
      EXPECT_EQ(testing::readAll(c.dir() + "/a.md"), "two\n");
      EXPECT_FALSE(present(c.dir() + "/moved")) << "a folder made for the act stays";
      EXPECT_FALSE(present(c.dir() + "/_trash"));
      EXPECT_FALSE(present(root_ + "/.act.json"));

      Library again(root_);
      Reorganizer(again).Recover();
      ASSERT_TRUE(again.Write(c, "w.md", "w\n", "write w", "writer"));
      EXPECT_EQ(filesOf(c, "HEAD"), std::vector<std::string>{"w.md"});
      EXPECT_EQ(clip(gitOK(c.dir(), {"rev-parse", "--short", "HEAD~1"})), second);
      EXPECT_EQ(status(c), kMine);
    }
  }
}

// A commit whose hook hangs is killed at the time limit; the index lock that
// the killed git held goes with it, so the next change is not blocked.
TEST_F(ActsTest, AGitKilledAtItsTimeLimitLeavesNoIndexLock) {
  Collection c = make("plans");
  const std::string lock = c.dir() + "/.git/index.lock";
  const std::string hook = c.dir() + "/.git/hooks/pre-commit";
  testing::writeAll(hook, "#!/bin/sh\nsleep 600\n");
  ::chmod(hook.c_str(), 0755);
  detail::setGitTimeoutForTest(std::chrono::seconds(1));
  auto hung = lib_->Write(c, "a.md", "one\n", "first", "ann");
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().message().starts_with("git commit: ")) << hung.error().message();
  EXPECT_FALSE(present(lock));
  ::unlink(hook.c_str());
  detail::setGitTimeoutForTest(std::chrono::seconds(60));
  ASSERT_TRUE(lib_->Write(c, "a.md", "one\n", "first", "ann"));
  EXPECT_EQ(filesOf(c, "HEAD"), std::vector<std::string>{"a.md"});
  EXPECT_FALSE(present(lock));
}

// A lock that another git took while the library's own git ran (and was
// killed at its time limit) is that git's: it stays until that git ends.
TEST_F(ActsTest, AnotherGitsIndexLockStaysWhenTheLibrarysGitIsKilled) {
  Collection c = make("plans");
  const std::string dir = c.dir(), lock = dir + "/.git/index.lock";
  const std::string marks = tmp_.path() + "/marks";
  ::mkdir(marks.c_str(), 0755);
  const std::string started = marks + "/started", go = marks + "/go", hooking = marks + "/hooking",
                    release = marks + "/release", hooks = marks + "/hooks";
  ::mkdir(hooks.c_str(), 0755);
  testing::writeAll(hooks + "/pre-commit", "#!/bin/sh\ntouch '" + hooking + "'\nwhile [ ! -e '" + release +
                                               "' ]; do sleep 0.05; done\n");
  ::chmod((hooks + "/pre-commit").c_str(), 0755);

  detail::setGitTimeoutForTest(std::chrono::seconds(3));
  GitOutput ours;
  std::thread library([&] {
    ours = git(dir, {"-c", "alias.hang=!touch '" + started + "'; while [ ! -e '" + go +
                               "' ]; do sleep 0.05; done; sleep 600",
                     "hang"});
  });
  ASSERT_TRUE(testing::waitUntil([&] { return present(started); }));
  // The person's own commit of one file, whose hook runs while the commit
  // holds the index lock.
  testing::writeAll(dir + "/p.md", "p\n");
  gitOK(dir, {"add", "p.md"});
  int personal = -1;
  std::thread person([&] {
    personal = std::system(("cd '" + dir + "' && git -c core.hooksPath='" + hooks +
                            "' -c user.name=p -c user.email=p@localhost commit -q -m mine -- p.md")
                               .c_str());
  });
  EXPECT_TRUE(testing::waitUntil([&] { return present(hooking) && present(lock); }));
  testing::writeAll(go, "");
  library.join();
  EXPECT_FALSE(ours.ok());
  EXPECT_TRUE(present(lock)) << "another git's lock was removed";
  testing::writeAll(release, "");
  person.join();
  EXPECT_EQ(personal, 0);
  EXPECT_EQ(clip(gitOK(dir, {"log", "-1", "--format=%s"})), "mine");
  EXPECT_FALSE(present(lock));
}

// A new collection whose first commit is refused (signing asked for by the
// person's git settings, and failing) or cut off by a kill is not made: its
// name is free and nothing of it is listed, so making it again works.
TEST_F(ActsTest, ACollectionCutOffBeforeItsFirstCommitIsNotMade) {
  struct Case {
    std::string name;
    std::function<void(const std::string& name)> cut;
  } cases[] = {
      {"refused",
       [&](const std::string& name) {
         std::string settings = tmp_.path() + "/gitconfig";
         testing::writeAll(settings, "[commit]\n\tgpgsign = true\n[gpg]\n\tprogram = false\n");
         std::string before = base::envOr("GIT_CONFIG_GLOBAL");
         base::setEnv("GIT_CONFIG_GLOBAL", settings);
         auto made = lib_->Create(name, "", "");
         base::setEnv("GIT_CONFIG_GLOBAL", before);
         ASSERT_FALSE(made);
         EXPECT_TRUE(made.error().message().starts_with("git commit: ")) << made.error().message();
       }},
      {"killed",
       [&](const std::string& name) {
         pid_t pid = ::fork();
         ASSERT_GE(pid, 0);
         if (pid == 0) {
           detail::setActHookForTest([](std::string_view point) {
             if (point == "create laid out") ::raise(SIGKILL);
           });
           Library lib(root_);
           (void)lib.Create(name, "", "");
           ::_exit(0);
         }
         int st = 0;
         ASSERT_EQ(::waitpid(pid, &st, 0), pid);
         ASSERT_TRUE(WIFSIGNALED(st)) << "the create ran to its end";
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NO_FATAL_FAILURE(k.cut(k.name));
    EXPECT_FALSE(present(root_ + "/" + k.name));
    EXPECT_TRUE(lib_->Collections().empty());

    Library again(root_);
    auto made = again.Create(k.name, "", "");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(gitOK(made->dir(), {"log", "--format=%s"}), "create the collection\n");
    EXPECT_EQ(status(*made), "");
    EXPECT_EQ(testing::readAll(made->dir() + "/index.md"), "# " + k.name + "\n");
    std::vector<std::string> names;
    for (const auto& [file, bytes] : testing::tree(root_)) names.push_back(file.substr(0, file.find('/')));
    names.erase(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(names, std::vector<std::string>{k.name});
    base::removeTree(made->dir());
  }
}

// A clone whose remote stops answering is killed at the time limit, with
// nothing of it left under the collection's name: the same name is free for
// the clone made again, and no half repository lies in the library.
TEST_F(ActsTest, ACloneCutOffAtItsTimeLimitLeavesTheNameFree) {
  // Takes the connection and never answers it.
  int mute = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(mute, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(mute, 4), 0);
  ASSERT_EQ(::getsockname(mute, reinterpret_cast<sockaddr*>(&at), &len), 0);
  std::string silent = base::format("http://127.0.0.1:%d/notes.git", ntohs(at.sin_port));

  detail::setGitTimeoutForTest(std::chrono::seconds(1));
  auto cut = lib_->Create("notes", "", silent);
  detail::setGitTimeoutForTest(std::chrono::seconds(60));
  ::close(mute);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("git clone: ")) << cut.error().message();
  EXPECT_FALSE(present(root_ + "/notes"));
  EXPECT_TRUE(testing::tree(root_).empty()) << "the cut clone left " << testing::tree(root_).begin()->first;

  Collection src = make("src");
  std::string remote = bareRemote();
  gitOK(src.dir(), {"push", "--quiet", remote, "HEAD:refs/heads/main"});
  gitOK(remote, {"symbolic-ref", "HEAD", "refs/heads/main"});
  auto again = lib_->Create("notes", "", remote);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Title, "src");
  EXPECT_TRUE(hasRemote(again->dir()));
}

}  // namespace
}  // namespace tessary::library
