#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/core/git.h"
#include "hub/library/reorg.h"
#include "library_fixture.h"

namespace tessary::library {
namespace {

using testing::LogCapture;

// git ends its output with a newline, which has to go before a hash can be compared with a Commit
// field.
std::string trimmedOut(const std::string& s) { return std::string(base::trimSpace(s)); }

// Sets a file's modification time to `secs` since the epoch.
void touchAt(const std::string& path, time_t secs) {
  // The first entry is the access time and the second the modification time. The ASSERT below
  // leaves only this helper on failure; the calling test goes on with a failure recorded.
  struct timeval tv[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

TEST_F(LibraryTest, HistoryAndVersionFollowThePage) {
  Collection c = make("plans");
  // The text differs in each round because a write that changes nothing is refused, so a.md ends
  // up with ten commits, "change 0" to "change 9".
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(lib_->Write(c, "a.md", "v" + std::to_string(i), "change " + std::to_string(i), "ann"));
  }
  // Entries come newest first and the limit counts from the newest: 6 of 10 gives "change 9" down
  // to "change 4".
  auto six = c.History("a.md", 6);
  ASSERT_EQ(six.size(), 6u);
  EXPECT_EQ(six[0].Why, "change 9");
  EXPECT_EQ(six[5].Why, "change 4");
  EXPECT_EQ(six[0].By, "ann");
  EXPECT_EQ(six[0].When.size(), 16u);  // YYYY-MM-DD HH:MM
  EXPECT_EQ(six[0].Commit, trimmedOut(gitOK(c.dir(), {"rev-parse", "--short", "HEAD"})));
  // Written straight to disk, so the page exists but no commit names it. Its history is empty, not
  // an error.
  write(c.dir() + "/loose.md", "never committed");
  EXPECT_TRUE(c.History("loose.md", 5).empty());
  EXPECT_TRUE(c.History("../nothing/", 5).empty());

  // A fixed time makes the version predictable: the short hash of the page's newest commit, a
  // dash, and the modification time in seconds.
  touchAt(c.dir() + "/a.md", 1700000000);
  std::string v1 = c.Version("a.md");
  EXPECT_EQ(v1, six[0].Commit + "-1700000000");
  // No commit is made here, so the hash stays and the part after the dash alone tells the two
  // versions apart.
  touchAt(c.dir() + "/a.md", 1700000100);  // a hand edit
  EXPECT_EQ(c.Version("a.md"), six[0].Commit + "-1700000100");
  ASSERT_TRUE(lib_->Write(c, "a.md", "new", "again", "ann"));
  EXPECT_NE(c.Version("a.md"), six[0].Commit + "-1700000100");
  // A page with no commit has neither hash nor dash in its version, just the time.
  touchAt(c.dir() + "/loose.md", 1700000200);
  EXPECT_EQ(c.Version("loose.md"), "1700000200");
  EXPECT_EQ(c.Version(""), "");
}

TEST_F(LibraryTest, UndoRevertsOnlyThePagesNewestChange) {
  Collection c = make("plans");
  ASSERT_TRUE(lib_->Write(c, "a.md", "one", "first", "ann"));
  auto second = lib_->Write(c, "a.md", "two", "second", "ann");
  ASSERT_TRUE(second);
  // With a limit of 2, entry 0 is "second" and entry 1 is "first", so this is a true commit of the
  // page but no longer its newest.
  auto older = c.History("a.md", 2)[1].Commit;

  auto refused = lib_->Undo(c, "a.md", older, "bob");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "only the page's newest change can be undone here; it has changed since");
  // The one commit on index.md is the one that created the collection, so it is the page's newest
  // change and is still refused, because it holds other files too.
  std::string first = c.History("index.md", 1)[0].Commit;
  EXPECT_EQ(lib_->Undo(c, "index.md", first, "bob").error().message(),
            "that change touched more than this page; undo it with git");
  // The commit id is a good one, so the refusal comes from the extension alone.
  EXPECT_EQ(lib_->Undo(c, "a.txt", *second, "bob").error().message(),
            "agents write markdown pages (.md) only");

  // Undo adds a commit on top and returns its id; it does not drop the undone one. The new commit
  // carries bob as author and "undo: " before the old message.
  auto undone = lib_->Undo(c, "a.md", *second, "bob");
  ASSERT_TRUE(undone) << undone.error().message();
  EXPECT_EQ(read(c.dir() + "/a.md"), "one");
  EXPECT_EQ(gitOK(c.dir(), {"log", "-1", "--format=%an|%s"}), "bob|undo: second\n");

  // From here on gitOK would fail as well, so nothing after this line may use it.
  withoutGit();
  EXPECT_EQ(lib_->Undo(c, "a.md", *undone, "bob").error().message(),
            "undo needs the page's history: " + core::errNoGit().message());
}

// A page's name reaches git as the name of that one file, never as a
// pattern: the history, last change and undo of a page whose name git
// would read as a glob or a magic pathspec hold that page's changes alone.
TEST_F(LibraryTest, APagesHistoryIsThatPagesAlone) {
  struct Case {
    std::string page, other;
  };
  const Case cases[] = {
      {"[draft].md", "d.md"},
      {"notes/a*.md", "notes/ab.md"},
      {":(exclude)x.md", "y.md"},
  };
  Collection c = make("plans");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.page);
    auto mine = lib_->Write(c, k.page, "mine\n", "the page itself", "ann");
    ASSERT_TRUE(mine) << mine.error().message();
    auto other = lib_->Write(c, k.other, "other\n", "another page", "bob");
    ASSERT_TRUE(other) << other.error().message();
    auto h = c.History(k.page, 6);
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].Commit, *mine);
    EXPECT_EQ(h[0].Why, "the page itself");
    EXPECT_EQ(c.LastChange(k.page).by, "ann");
    EXPECT_EQ(c.Version(k.page).substr(0, mine->size() + 1), *mine + "-");
    auto undo = lib_->Undo(c, k.page, *other, "carl");
    ASSERT_FALSE(undo) << "undid " << k.other << " as a change of " << k.page;
    EXPECT_EQ(undo.error().message(), "only the page's newest change can be undone here; it has changed since");
    EXPECT_EQ(read(c.dir() + "/" + k.other), "other\n");
    auto undone = lib_->Undo(c, k.page, *mine, "carl");
    ASSERT_TRUE(undone) << undone.error().message();
    EXPECT_EQ(read(c.dir() + "/" + k.other), "other\n");
    EXPECT_FALSE(c.Read(k.page));
  }
}

// Another writer's change that lands while an undo of the page waits for the
// library (the command line's write, an agent's) is not undone over: the
// undo refuses, and the page keeps both changes.
TEST_F(LibraryTest, AnUndoRefusesAChangeMadeWhileItWaited) {
  Collection c = make("plans");
  ASSERT_TRUE(lib_->Write(c, "a.md", "one\n\nkeep\n", "first", "ann"));
  auto second = lib_->Write(c, "a.md", "two\n\nkeep\n", "second", "ann");
  ASSERT_TRUE(second);
  bool landed = false;
  detail::setActHookForTest([&](std::string_view point) {
    if (point != "undo checked" || landed) return;
    landed = true;
    auto w = lib_->Write(c, "a.md", "two\n\nkeep\n\nthe agent's line\n", "third", "cli");
    EXPECT_TRUE(w) << w.error().message();
  });
  auto undo = lib_->Undo(c, "a.md", *second, "bob");
  detail::setActHookForTest(nullptr);
  ASSERT_TRUE(landed);
  ASSERT_FALSE(undo) << "undid " << *second << " below a newer change";
  EXPECT_EQ(undo.error().message(), "only the page's newest change can be undone here; it has changed since");
  EXPECT_EQ(read(c.dir() + "/a.md"), "two\n\nkeep\n\nthe agent's line\n");
  EXPECT_EQ(gitOK(c.dir(), {"log", "-1", "--format=%an|%s"}), "cli|third\n");
  EXPECT_EQ(gitOK(c.dir(), {"status", "--porcelain"}), "");
}

// Two sides of one remote: `c_` is changed through the library under test, `other_` with plain git
// commands, as another computer would.
class SyncTest : public LibraryTest {
 protected:
  // "plans" with a bare remote that holds its first commit, and a second
  // clone of that remote elsewhere.
  void SetUp() override {
    // Must come first: it creates the temporary library that make() needs.
    LibraryTest::SetUp();
    c_ = make("plans");
    remote_ = bareRemote();
    gitOK(c_.dir(), {"remote", "add", "origin", remote_});
    // Pushing HEAD publishes the current branch under its own name, whatever git's default is, and
    // -u records the upstream for later pulls and pushes.
    gitOK(c_.dir(), {"push", "--quiet", "-u", "origin", "HEAD"});
    other_ = tmp_.path() + "/other";
    // Cloned after the push, so that both sides share the first commit and later commits can be
    // joined.
    gitOK(tmp_.path(), {"clone", "--quiet", remote_, other_});
  }
  // --all lists the commits of every branch, so the result does not hang on which branch the bare
  // repository's HEAD names. Newest first, one subject a line.
  std::string remoteLog() { return gitOK(remote_, {"log", "--all", "--format=%s"}); }

  Collection c_;
  std::string remote_, other_;
};

TEST_F(SyncTest, WritesPushAndSyncPullsTheOtherSide) {
  // No Sync has run yet: the write itself pushes its commit.
  ASSERT_TRUE(lib_->Write(c_, "a.md", "a", "add a", "x"));
  EXPECT_EQ(remoteLog(), "add a\ncreate the collection\n");

  // The other side takes in "add a" first, so its own push below is a plain fast-forward.
  gitOK(other_, {"pull", "--quiet"});
  write(other_ + "/b.md", "from elsewhere");
  gitOK(other_, {"add", "."});
  gitOK(other_, {"commit", "--quiet", "-m", "add b elsewhere"});
  gitOK(other_, {"push", "--quiet"});
  ASSERT_TRUE(lib_->Sync(c_));
  EXPECT_EQ(read(c_.dir() + "/b.md"), "from elsewhere");
  // A pass that went well is remembered with an empty Error and its time; a name that was never
  // synced gives no entry.
  auto last = lib_->LastSync("plans");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Error, "");
  EXPECT_GT(last->atMs, 0);
  EXPECT_FALSE(lib_->LastSync("other"));
}

// The program and its git killed in the middle of a sync's rebase (the
// computer's power cut, say): when the library starts again, pages
// written before the next sync stay on the collection's branch, and so do
// the local commit and the edit the rebase had put aside.
TEST_F(SyncTest, ASyncKilledMidRebaseLosesNoLaterPage) {
  ASSERT_TRUE(lib_->Write(c_, "a.md", "a\n", "add a", "x"));
  gitOK(other_, {"pull", "--quiet"});
  write(other_ + "/b.md", "from elsewhere\n");
  gitOK(other_, {"add", "."});
  gitOK(other_, {"commit", "--quiet", "-m", "add b elsewhere"});
  gitOK(other_, {"push", "--quiet"});
  // Here: a commit not pushed yet, and an edit not committed.
  write(c_.dir() + "/l.md", "local\n");
  gitOK(c_.dir(), {"add", "l.md"});
  gitOK(c_.dir(), {"commit", "--quiet", "-m", "local page"});
  write(c_.dir() + "/a.md", "a\nedited by hand\n");
  std::string hook = c_.dir() + "/.git/hooks/post-checkout";
  write(hook, "#!/bin/sh\n[ -n \"$KILL_THE_SYNC\" ] && kill -KILL \"$KILL_THE_SYNC\" $PPID\nexit 0\n");
  ::chmod(hook.c_str(), 0755);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    base::setEnv("KILL_THE_SYNC", std::to_string(::getpid()));
    Library lib(root_);
    (void)lib.Sync(c_);
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(st)) << "the sync ran to its end";
  struct stat rs;
  ASSERT_EQ(::stat((c_.dir() + "/.git/rebase-merge").c_str(), &rs), 0) << "the rebase was not under way";

  // The library starts again; a page is written before the next sync.
  Library again(root_);
  Reorganizer(again).Recover();
  auto w = again.Write(c_, "after.md", "written after the start\n", "add after", "cli");
  ASSERT_TRUE(w) << w.error().message();
  auto synced = again.Sync(c_);
  EXPECT_TRUE(synced) << synced.error().message();
  EXPECT_EQ(read(c_.dir() + "/after.md"), "written after the start\n");
  EXPECT_EQ(read(c_.dir() + "/l.md"), "local\n");
  EXPECT_EQ(read(c_.dir() + "/b.md"), "from elsewhere\n");
  EXPECT_EQ(read(c_.dir() + "/a.md"), "a\nedited by hand\n");
  std::string branch = trimmedOut(gitOK(c_.dir(), {"rev-parse", "--abbrev-ref", "HEAD"}));
  EXPECT_NE(branch, "HEAD") << "the collection is left on no branch";
  EXPECT_EQ(gitOK(c_.dir(), {"log", "--format=%s", "-4", branch}),
            "add after\nlocal page\nadd b elsewhere\nadd a\n");
  EXPECT_EQ(gitOK(c_.dir(), {"status", "--porcelain"}), " M a.md\n");
}

// An edit by hand that was never committed and that the other side changed
// too: the pull puts it aside and cannot lay it back. The sync says so, and
// leaves no half-merged page behind: the page is the pulled one, the edit is
// kept in git's stash.
TEST_F(SyncTest, AnUncommittedEditThatClashesWithThePullIsReported) {
  ASSERT_TRUE(lib_->Write(c_, "a.md", "one\ntwo\n", "add a", "x"));
  gitOK(other_, {"pull", "--quiet"});
  write(other_ + "/a.md", "one\nTWO elsewhere\n");
  gitOK(other_, {"commit", "--quiet", "-am", "two elsewhere"});
  gitOK(other_, {"push", "--quiet"});
  write(c_.dir() + "/a.md", "one\ntwo edited here\n");

  auto synced = lib_->Sync(c_);
  ASSERT_FALSE(synced) << "a sync that left a.md half merged said it was done";
  EXPECT_EQ(synced.error().message(),
            "pull: your uncommitted change to a.md clashes with the pulled one; it is kept in git's stash");
  EXPECT_EQ(lib_->LastSync("plans")->Error, synced.error().message());
  EXPECT_EQ(read(c_.dir() + "/a.md"), "one\nTWO elsewhere\n");
  EXPECT_EQ(gitOK(c_.dir(), {"status", "--porcelain"}), "");
  EXPECT_NE(gitOK(c_.dir(), {"stash", "show", "-p"}).find("+two edited here"), std::string::npos);
  ASSERT_TRUE(lib_->Write(c_, "a.md", "one\nTWO elsewhere\nthree\n", "three", "x"));
  EXPECT_TRUE(lib_->Sync(c_));
  EXPECT_EQ(remoteLog(), "three\ntwo elsewhere\nadd a\ncreate the collection\n");
}

TEST_F(SyncTest, ARefusedPushIsRetriedBySync) {
  std::string hook = remote_ + "/hooks/pre-receive";
  // git runs this before it accepts a push, and a non-zero exit refuses the push. It is skipped
  // unless executable, hence the chmod.
  write(hook, "#!/bin/sh\necho no pushes today >&2\nexit 1\n");
  ::chmod(hook.c_str(), 0755);
  // The write succeeds although its push is refused: the commit stays here and the remote still
  // has just the first one.
  ASSERT_TRUE(lib_->Write(c_, "a.md", "a", "add a", "x"));
  EXPECT_EQ(remoteLog(), "create the collection\n");

  // Drops the lines logged so far, so that the check below sees what Sync logs.
  LogCapture::get().take();
  // The prefix of the error names the step that failed. One message must show up in three places:
  // the result, the log and LastSync.
  auto failed = lib_->Sync(c_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("push: ")) << failed.error().message();
  EXPECT_TRUE(LogCapture::get().contains("library plans: sync: " + failed.error().message()));
  EXPECT_EQ(lib_->LastSync("plans")->Error, failed.error().message());

  ::unlink(hook.c_str());
  // No new write is made: Sync sends the commit left over from the refused push, and the
  // remembered error is cleared.
  ASSERT_TRUE(lib_->Sync(c_));
  EXPECT_EQ(remoteLog(), "add a\ncreate the collection\n");
  EXPECT_EQ(lib_->LastSync("plans")->Error, "");
}

TEST_F(SyncTest, AConflictingPullKeepsTheLocalCommits) {
  // Both sides add a.md with different text on top of the same commit, which git cannot join by
  // itself.
  write(other_ + "/a.md", "theirs");
  gitOK(other_, {"add", "."});
  gitOK(other_, {"commit", "--quiet", "-m", "theirs"});
  gitOK(other_, {"push", "--quiet"});
  // Written here while the push is not known yet; its own push is refused
  // because the remote moved on.
  ASSERT_TRUE(lib_->Write(c_, "a.md", "ours", "ours", "x"));
  // Taken after the local write, so it names the commit "ours" that must outlive the failed pull.
  std::string head = gitOK(c_.dir(), {"rev-parse", "HEAD"});

  auto st = lib_->Sync(c_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("pull: ")) << st.error().message();
  EXPECT_EQ(gitOK(c_.dir(), {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(read(c_.dir() + "/a.md"), "ours");
  struct stat sb;
  // git keeps these folders while a rebase is under way. Their absence shows that the failed pull
  // was wound up and the work tree is usable again.
  EXPECT_NE(::stat((c_.dir() + "/.git/rebase-merge").c_str(), &sb), 0);
  EXPECT_NE(::stat((c_.dir() + "/.git/rebase-apply").c_str(), &sb), 0);
}

TEST_F(LibraryTest, SyncOfAPulledMountAndWithoutARemote) {
  Collection c = make("plans");
  // With no remote and no mounts there is nothing to exchange, and the pass still counts as a good
  // one.
  ASSERT_TRUE(lib_->Sync(c));
  EXPECT_EQ(lib_->LastSync("plans")->Error, "");

  std::string mount = tmp_.path() + "/notes";
  gitOK(tmp_.path(), {"init", "--quiet", mount});
  write(c.dir() + "/collection.json",
        R"({"mounts": [{"name": "notes", "path": ")" + mount + R"(", "pull": true}]})");
  // Loaded again so that `c` carries the mount just written to collection.json.
  c = load("plans");
  auto st = lib_->Sync(c);
  ASSERT_FALSE(st);  // a work tree without a remote cannot pull
  EXPECT_TRUE(st.error().message().starts_with("notes: ")) << st.error().message();

  // Without git the pass does nothing and succeeds, which also replaces the error remembered from
  // the failed one.
  withoutGit();
  EXPECT_TRUE(lib_->Sync(c));
  EXPECT_EQ(lib_->LastSync("plans")->Error, "");
}

TEST_F(LibraryTest, TheSyncLoopPassesAtOnceAndEndsOnStop) {
  make("a");
  make("b");
  // With an hour between passes no second one falls into the test, and a quick end below can only
  // come from the stop request.
  detail::setSyncIntervalForTest(std::chrono::hours(1));
  std::stop_source stop;
  // The thread must be joined before it goes out of scope, or the program terminates. Hence EXPECT
  // and not ASSERT up to the join.
  std::thread loop([&] { lib_->SyncLoop(stop.get_token()); });
  // The first pass needs no wait of 300 s.
  for (int i = 0; i < 2000 && !lib_->LastSync("b"); ++i) {
    // At most 2000 rounds of 5 ms, about 10 s, and then the expectations below fail instead of
    // hanging.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(lib_->LastSync("a"));
  EXPECT_TRUE(lib_->LastSync("b"));
  auto before = std::chrono::steady_clock::now();
  stop.request_stop();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // The interval is not part of `lib_`, so it would carry over to later tests in the same process.
  detail::setSyncIntervalForTest(std::chrono::minutes(5));
}

TEST_F(LibraryTest, SearchScoresWordsAndTitles) {
  Collection c = make("plans");
  write(c.dir() + "/p1.md", "# The plan\nplan plan plan and march\n");
  write(c.dir() + "/p2.md", "# Other\nplan only\n");
  write(c.dir() + "/p3.md", "# March of plan\nnothing else\n");
  write(c.dir() + "/p4.md", "# Upper\nPLAN in capitals, MARCH too\n");
  write(c.dir() + "/p5.md", "# Tie\nplan march\n");
  c = load("plans");
  // Blanks alone hold no word to look for, so there are no hits instead of every page.
  EXPECT_TRUE(c.Search("  \t ", 0).empty());

  // The limit 0 means none: four hits come back here, while a limit of 2 below cuts the same
  // search to two.
  auto hits = c.Search("Plan MARCH", 0);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : hits) got.emplace_back(h.path, h.title);
  // p1: 4 + 5 + 1 = 10 (the heading counts in the text too); p3: 1 + 5 +
  // 1 + 5 = 12; p4 and p5: 2 each, in page order; p2 has no "march".
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"p3.md", "March of plan"}, {"p1.md", "The plan"}, {"p4.md", "Upper"}, {"p5.md", "Tie"}}));
  EXPECT_EQ(hits[1].section, "Other");
  // Line breaks become single spaces. The page is shorter than a snippet, so it is shown from its
  // start.
  EXPECT_EQ(hits[1].snippet, "# The plan plan plan plan and march");
  EXPECT_EQ(c.Search("plan march", 2).size(), 2u);

  // Only in the title: a hit of score 5 whose snippet is the page's start.
  write(c.dir() + "/zebra.md", std::string(300, 'q'));
  // The page has no heading, so its title is the file name without extension, and the word occurs
  // nowhere in the text.
  auto title = c.Search("zebra", 0);
  ASSERT_EQ(title.size(), 1u);
  EXPECT_EQ(title[0].snippet, std::string(160, 'q'));
}

TEST_F(LibraryTest, SnippetsCarryNoBrokenCharacters) {
  Collection c = make("plans");
  // The snippet starts 80 bytes before the word, inside the "é".
  std::string text = std::string(10, 'a') + "é" + std::string(79, 'b') + "word\n\tend";
  // The bytes: ten "a" at 0 to 9, "é" at 10 and 11, 79 "b" at 12 to 90, "word" at 91. 91 - 80 = 11
  // is the second byte of "é".
  write(c.dir() + "/p.md", text);
  c = load("plans");
  auto hits = c.Search("word", 0);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_TRUE(base::utf8::valid(hits[0].snippet));
  // The half character is dropped, which leaves the 79 "b", and the newline and tab together
  // become one space.
  EXPECT_EQ(hits[0].snippet, std::string(79, 'b') + "word end");
}

}  // namespace
}  // namespace tessary::library
