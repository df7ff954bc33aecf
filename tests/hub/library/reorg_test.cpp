/*
 * Exercises the reorganizing of library collections, from the wording and parsing of a single
 * change to batches that are applied, undone, refused, rolled back or killed part-way. The plain
 * tests feed values to free functions, while the fixture tests work on git repositories and drive
 * Check, Apply, UndoCommit and Recover through short-lived Reorganizer objects. Apply answers with
 * commits by collection, an error and a flag for a batch its check refused, and the tests compare
 * heads, git status and file bytes with what stood before. The crash tests fork a child that dies
 * at a chosen point of a batch, reap it, and only then open a second Library on the same root to
 * recover.
 */
#include "hub/library/reorg.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/text/text.h"
#include "library_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tessary::library {
namespace {

// Git ends its answers with a line feed, so a commit id read from it would not equal a bare one
// without this.
std::string trimmed(const std::string& s) { return std::string(base::trimSpace(s)); }

// lstat looks at the name itself and follows no link, so a link that points nowhere still exists
// here. Whatever makes lstat fail counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The same wording opens the errors of a batch, as in "Move x.md to the trash (in notes): no page
// x.md". Members a row does not name keep their defaults, and an empty Collection drops the "(in
// ...)" tail. new_collection ignores its Collection, since the one it speaks of does not exist
// yet.
TEST(ReorgText, Describe) {
  struct Case {
    LibOp op;
    std::string want;
  } cases[] = {
      {{.Op = "move", .Collection = "notes", .Path = "a.md", .To = "b/c.md"}, "Move a.md to b/c.md (in notes)"},
      {{.Op = "trash", .Path = "a.md"}, "Move a.md to the trash"},
      {{.Op = "retitle", .Collection = "n", .Path = "a.md", .Title = "Plan"}, "Retitle a.md to \"Plan\" (in n)"},
      {{.Op = "new_page", .Collection = "n", .Path = "x.md", .Title = "X", .Section = "Ideas"},
       "New page x.md \"X\" in section Ideas (in n)"},
      {{.Op = "new_page", .Path = "x.md", .Title = "X"}, "New page x.md \"X\""},
      {{.Op = "set_section", .Collection = "n", .Path = "a.md", .Section = "S"}, "Put a.md in section S (in n)"},
      {{.Op = "rename_section", .Collection = "n", .Section = "S", .Name = "T"}, "Rename section S to T (in n)"},
      {{.Op = "new_collection", .Collection = "ignored", .Title = "Work", .Name = "work"}, "New collection work \"Work\""},
      {{.Op = "add_site", .Title = "Docs", .URL = "https://d.example"}, "Add the site \"Docs\" (https://d.example)"},
      {{.Op = "remove_site", .URL = "https://d.example"}, "Remove the site https://d.example"},
      {{.Op = "rename", .Collection = "n"}, "Unknown change: rename"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(c.op), c.want);
}

// A ".." takes away the part before it and is dropped when there is none, so a result cannot climb
// out of the collection: "../../a.md" gives "a.md", and in "/x/../y.md" the x is cancelled and the
// leading slash lost. Empty parts, "." and a slash at the end vanish too.
TEST(ReorgText, CleanRel) {
  std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"a.md", "a.md"},       {"./a//b.md", "a/b.md"}, {"../../a.md", "a.md"},
      {"/x/../y.md", "y.md"}, {"a/./b/../c.md", "a/c.md"}, {"..", ""},    {"dir/", "dir"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanRel(in), want) << in;
}

// Keys are read whatever their case ("OP", "Path") and unknown ones are ignored. On the way out
// the keys are lowercase and empty members are left out, apart from "op", which is written even
// when empty. An "op" that is not a string refuses the whole value instead of being converted.
TEST(ReorgText, LibOpJSON) {
  auto op = libOpFromJSON(nlohmann::json::parse(R"({"OP":"move","Path":"a.md","to":"b.md","extra":1})"));
  ASSERT_TRUE(op);
  EXPECT_EQ(op->Op, "move");
  EXPECT_EQ(op->Path, "a.md");
  EXPECT_EQ(libOpJSON(*op).dump(), R"({"op":"move","path":"a.md","to":"b.md"})");
  EXPECT_EQ(libOpJSON(LibOp{}).dump(), R"({"op":""})");
  EXPECT_FALSE(libOpFromJSON(nlohmann::json::parse(R"({"op":3})")));
}

// Gives each test one collection, notes, with a.md and a nav section Start already committed. The
// index.md that the nav names comes from make(), and several tests rely on it.
class ReorgTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    notes_ = make("notes");
    write(notes_.dir() + "/a.md", "# A\n\ntext\n");
    write(notes_.dir() + "/collection.json",
          R"({"title":"Notes","nav":[{"section":"Start","pages":["index.md","a.md"]}]})");
    // Committing the set-up gives the tests a baseline: they expect an empty git status after a
    // batch, and a file left uncommitted here would show up in it.
    gitOK(notes_.dir(), {"add", "."});
    gitOK(notes_.dir(), {"commit", "-q", "-m", "set up"});
  }
  // The short form is what Apply puts in its commits map, so the two can be compared directly.
  // Tests that reset a repository read the full id themselves.
  std::string head(const Collection& c) { return trimmed(gitOK(c.dir(), {"rev-parse", "--short", "HEAD"})); }
  // Left untrimmed on purpose of the comparison: in " M index.md" the leading blank is the index
  // column, and it tells an unstaged edit from a staged one.
  std::string status(const Collection& c) { return gitOK(c.dir(), {"status", "--porcelain"}); }

  // Each call builds a new Reorganizer over the fixture's library, so whatever has to last from
  // one call to the next must live in the library or on disk.
  Reorganizer reorg() { return Reorganizer(*lib_); }
  Collection notes_;
};

// Check answers with one string for each op, in order, and an empty one means the op may run. It
// judges an op against the pages as the earlier ops of the batch would leave them, but changes
// nothing itself, which is why all rows can share one set of collections.
TEST_F(ReorgTest, CheckTable) {
  std::string ext = tmp_.path() + "/ext";
  ::mkdir(ext.c_str(), 0755);
  write(ext + "/m.md", "# M\n");
  Collection ro = make("ro");
  // The collection is closed to agents and also has the mount, so a retitle of ext/m.md shows
  // which refusal comes first: the answer speaks of the collection, not of the mount.
  write(ro.dir() + "/collection.json",
        R"({"agents":"read","mounts":[{"name":"ext","path":")" + ext + R"("}]})");
  Collection mounted = make("mounted");
  write(mounted.dir() + "/collection.json", R"({"mounts":[{"name":"ext","path":")" + ext + R"("}]})");
  // Saved beforehand so that remove_site has an address to find; the row's second removal names
  // one that is not in the list.
  ASSERT_TRUE(reorg().saveSites({{"Docs", "https://d.example"}}));

  struct Case {
    std::vector<LibOp> ops;
    std::vector<std::string> want;
  } cases[] = {
      // The overlay: a moved page's old path is free again, a trashed page is gone.
      {{{.Op = "move", .Collection = "notes", .Path = "a.md", .To = "b.md"},
        {.Op = "new_page", .Collection = "notes", .Path = "a.md", .Title = "New"}},
       {"", ""}},
      {{{.Op = "trash", .Collection = "notes", .Path = "a.md"},
        {.Op = "retitle", .Collection = "notes", .Path = "./a.md", .Title = "T"}},
       {"", "no page ./a.md"}},
      {{{.Op = "move", .Collection = "notes", .Path = "a.md", .To = "index.md"}}, {"index.md exists"}},
      {{{.Op = "new_page", .Collection = "notes", .Path = "n.md", .Title = "N"},
        {.Op = "move", .Collection = "notes", .Path = "a.md", .To = "n.md"}},
       {"", "n.md exists"}},
      // Sections made in the batch and collections made in the batch are not seen.
      {{{.Op = "set_section", .Collection = "notes", .Path = "a.md", .Section = "New"},
        {.Op = "rename_section", .Collection = "notes", .Section = "New", .Name = "Old"}},
       {"", "no section New in notes"}},
      {{{.Op = "new_collection", .Title = "W", .Name = "work"},
        {.Op = "new_page", .Collection = "work", .Path = "x.md", .Title = "X"}},
       {"", "no collection \"work\""}},
      {{{.Op = "rename_section", .Collection = "notes", .Section = "Start", .Name = " "}},
       {"rename_section needs a new name"}},
      // Mount pages may be put in a section, nothing else.
      {{{.Op = "set_section", .Collection = "mounted", .Path = "ext/m.md", .Section = "S"},
        {.Op = "retitle", .Collection = "mounted", .Path = "ext/m.md", .Title = "T"},
        {.Op = "trash", .Collection = "mounted", .Path = "ext/m.md"}},
       {"", "ext/m.md is in a read-only mount", "ext/m.md is in a read-only mount"}},
      {{{.Op = "set_section", .Collection = "notes", .Path = "zz.md", .Section = "S"}},
       {"set_section needs an existing page and a section"}},
      {{{.Op = "retitle", .Collection = "ro", .Path = "ext/m.md", .Title = "T"},
        {.Op = "retitle", .Collection = "nope", .Path = "a.md", .Title = "T"},
        {.Op = "retitle", .Collection = "notes", .Path = "a.md", .Title = ""},
        {.Op = "new_page", .Collection = "notes", .Path = "x.txt", .Title = "X"},
        {.Op = "new_page", .Collection = "notes", .Path = "y.md", .Title = " "}},
       {"agents may only read the collection ro", "no collection \"nope\"", "retitle needs a title",
        "agents write markdown pages (.md) only", "a new page needs a title"}},
      // Unknown kinds need their collection first.
      {{{.Op = "rename", .Collection = "notes"}, {.Op = "rename", .Collection = "ro"}},
       {"unknown change \"rename\"", "agents may only read the collection ro"}},
      {{{.Op = "new_collection", .Title = "x", .Name = "notes-2025"},
        {.Op = "new_collection", .Name = std::string(41, 'a')},
        {.Op = "new_collection", .Name = std::string(42, 'a')},
        {.Op = "new_collection", .Name = "Notes"},
        {.Op = "new_collection", .Name = "-notes"},
        {.Op = "new_collection", .Name = "notes"}},
       {"", "", "a collection name is lowercase letters, digits and dashes",
        "a collection name is lowercase letters, digits and dashes",
        "a collection name is lowercase letters, digits and dashes", "collection notes exists"}},
      {{{.Op = "add_site", .Title = "Ok", .URL = "http://x.example/p?q=1"},
        {.Op = "add_site", .Title = "Sp", .URL = "https://x.example/a b"},
        {.Op = "add_site", .Title = " ", .URL = "https://x.example"},
        {.Op = "add_site", .Title = "F", .URL = "ftp://x.example"},
        {.Op = "remove_site", .URL = "https://d.example"},
        {.Op = "remove_site", .URL = "https://other.example"}},
       {"", "a site needs a title and an http(s) address", "a site needs a title and an http(s) address",
        "a site needs a title and an http(s) address", "", "no site https://other.example"}},
  };
  // A row is labelled by its first op alone, so a failure in a long row has to be placed by the
  // position of the differing string.
  for (const auto& c : cases) EXPECT_EQ(reorg().Check(c.ops), c.want) << Describe(c.ops[0]);
}

// Five ops over two collections have to end as two commits, one for each collection. a.md is
// retitled before it is moved, so the new heading must travel with the page to its new path.
TEST_F(ReorgTest, ApplyCommitsEachCollectionAndUndoes) {
  Collection work = make("work");
  write(work.dir() + "/w.md", "no title line\nmore\n");
  gitOK(work.dir(), {"add", "."});
  gitOK(work.dir(), {"commit", "-q", "-m", "w"});
  // The order matters: the retitle names a.md, which the second op moves away, so a retitle of
  // a.md after the move would find no page there.
  std::vector<LibOp> ops = {
      {.Op = "retitle", .Collection = "notes", .Path = "a.md", .Title = " Plan "},
      {.Op = "move", .Collection = "notes", .Path = "a.md", .To = "deep/b.md"},
      {.Op = "new_page", .Collection = "notes", .Path = "c.md", .Title = "C", .Section = "Later"},
      {.Op = "rename_section", .Collection = "notes", .Section = "Start", .Name = "Begin"},
      {.Op = "retitle", .Collection = "work", .Path = "w.md", .Title = "W"},
  };
  auto [commits, err, refused] = reorg().Apply(ops, "", "ann");
  ASSERT_FALSE(err) << err->message();
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits["notes"], head(notes_));
  EXPECT_EQ(commits["work"], head(work));
  // The empty message passed to Apply turns into "reorganize", and its last argument becomes the
  // author of the commit.
  EXPECT_EQ(trimmed(gitOK(notes_.dir(), {"log", "-1", "--format=%s|%an"})), "reorganize|ann");
  // The blanks around " Plan " are trimmed, and the existing heading is replaced while the text
  // below it stays.
  EXPECT_EQ(read(notes_.dir() + "/deep/b.md"), "# Plan\n\ntext\n");
  EXPECT_FALSE(exists(notes_.dir() + "/a.md"));
  EXPECT_EQ(read(notes_.dir() + "/c.md"), "# C\n");
  // This page had no heading to replace, so the title goes in front, followed by a blank line, and
  // the old first line stays as text.
  EXPECT_EQ(read(work.dir() + "/w.md"), "# W\n\nno title line\nmore\n");
  auto meta = nlohmann::json::parse(read(notes_.dir() + "/collection.json"));
  // The nav follows the ops: a.md becomes deep/b.md in its old position, Start is now Begin, and
  // c.md opens the section Later at the end. Parsing and dumping sorts the keys, so this compares
  // the content and not the layout of the file.
  EXPECT_EQ(meta.dump(),
            R"({"nav":[{"pages":["index.md","deep/b.md"],"section":"Begin"},)"
            R"({"pages":["c.md"],"section":"Later"}],"title":"Notes"})");
  EXPECT_EQ(status(notes_), "");

  // Undo works only while the batch's commit is the newest.
  ASSERT_TRUE(lib_->Write(load("work"), "w.md", "later", "later edit", "bob"));
  // The write just made put a newer commit on top of the batch's in work, so the undo is refused
  // there. notes has had no commit since and can still be undone.
  auto stale = reorg().UndoCommit(load("work"), commits["work"], "ann");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "the collection has changed since; undo it with git");
  auto undone = reorg().UndoCommit(load("notes"), commits["notes"], "you");
  ASSERT_TRUE(undone) << undone.error().message();
  // An undo does not move the head back: it adds a commit, answers with that commit's short id and
  // names the undone one in its subject.
  EXPECT_EQ(*undone, head(notes_));
  EXPECT_EQ(trimmed(gitOK(notes_.dir(), {"log", "-1", "--format=%s|%an"})),
            "undo the reorganization " + commits["notes"] + "|you");
  EXPECT_EQ(read(notes_.dir() + "/a.md"), "# A\n\ntext\n");
  EXPECT_FALSE(exists(notes_.dir() + "/c.md"));
}

// The first two ops could run by themselves; the third names a page that does not exist. The batch
// is checked as a whole before its first step, so one bad op stops them all. The refused flag is
// set, and the message lacks the "(nothing was changed)" of a batch that failed while running.
TEST_F(ReorgTest, RefusedBatchTouchesNothing) {
  std::string before = head(notes_);
  auto [commits, err, refused] = reorg().Apply({{.Op = "retitle", .Collection = "notes", .Path = "a.md", .Title = "X"},
                                      {.Op = "trash", .Collection = "notes", .Path = "index.md"},
                                      {.Op = "trash", .Collection = "notes", .Path = "x.md"}},
                                     "m", "ann");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "Move x.md to the trash (in notes): no page x.md");
  EXPECT_TRUE(refused);
  EXPECT_TRUE(commits.empty());
  EXPECT_EQ(head(notes_), before);
  EXPECT_EQ(status(notes_), "");
}

// All four ops pass the check and the last one fails when it runs. By then every step for notes is
// done, so the rollback has to reach back into a collection that had no failure of its own.
TEST_F(ReorgTest, FailingStepRollsBackBothCollections) {
  Collection work = make("work");
  write(work.dir() + "/w.md", "# W\n");
  gitOK(work.dir(), {"add", "."});
  gitOK(work.dir(), {"commit", "-q", "-m", "w"});
  // An edit the batch has no part in. A rollback by a plain hard reset would wipe it out, which
  // the last two expectations would notice.
  write(notes_.dir() + "/index.md", "uncommitted edit\n");
  // The folder the move needs cannot be made: a file stands at its name.
  write(work.dir() + "/blocked", "a file, not a folder");
  std::string notesHead = head(notes_), workHead = head(work);
  auto [commits, err, refused] =
      reorg().Apply({{.Op = "move", .Collection = "notes", .Path = "a.md", .To = "b.md"},
                    {.Op = "set_section", .Collection = "notes", .Path = "b.md", .Section = "S"},
                    {.Op = "retitle", .Collection = "work", .Path = "w.md", .Title = "New"},
                    {.Op = "move", .Collection = "work", .Path = "w.md", .To = "blocked/w.md"}},
                   "m", "ann");
  ASSERT_TRUE(err);
  // Only the two ends of the message are compared; the cause between them is left open.
  EXPECT_TRUE(err->message().starts_with("Move w.md to blocked/w.md (in work): ")) << err->message();
  EXPECT_TRUE(err->message().ends_with(" (nothing was changed)")) << err->message();
  EXPECT_TRUE(commits.empty());
  EXPECT_EQ(head(notes_), notesHead);
  EXPECT_EQ(head(work), workHead);
  EXPECT_EQ(read(notes_.dir() + "/a.md"), "# A\n\ntext\n");
  EXPECT_FALSE(exists(notes_.dir() + "/b.md"));
  EXPECT_EQ(read(work.dir() + "/w.md"), "# W\n");
  EXPECT_EQ(read(notes_.dir() + "/index.md"), "uncommitted edit\n");
  // The one line left is the edit made before the batch: b.md is gone again, and collection.json,
  // which set_section would have changed, matches the commit.
  EXPECT_EQ(status(notes_), " M index.md\n");
}

TEST_F(ReorgTest, PageAppearingAtTheDestinationSurvives) {
  Reorganizer::Applied got;
  std::thread batch;
  {
    // Holding the library's lock lets the batch get through its check, while b.md does not exist,
    // and then stops it before its first step. The move must therefore look at its destination
    // again when it runs.
    std::lock_guard hold(lib_->lock());
    batch = std::thread([&] {
      got = reorg().Apply({{.Op = "move", .Collection = "notes", .Path = "a.md", .To = "b.md"}}, "", "ann");
    });
    // The check runs before the lock; the page appears after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    write(notes_.dir() + "/b.md", "someone else's page\n");
  }
  // The join stands outside the block that holds the lock: inside it, this thread would wait for a
  // batch that waits for the lock. It also makes reading got below free of a race.
  batch.join();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message(), "Move a.md to b.md (in notes): b.md exists (nothing was changed)");
  EXPECT_EQ(read(notes_.dir() + "/b.md"), "someone else's page\n");
  EXPECT_EQ(read(notes_.dir() + "/a.md"), "# A\n\ntext\n");
}

// Trashed pages go to _trash under the local date. A second a.md on the same day finds its name
// taken and becomes a-2.md, with the number before the extension.
TEST_F(ReorgTest, TrashTwiceKeepsBothCopiesAndEmptySections) {
  std::string day = localDate(base::nowMs());
  for (int i = 0; i < 2; ++i) {
    // The first round took the page away, so it is written again, with other text, to tell the two
    // copies apart.
    write(notes_.dir() + "/a.md", "copy " + std::to_string(i));
    auto [commits, err, refused] = reorg().Apply({{.Op = "trash", .Collection = "notes", .Path = "a.md"}}, "", "ann");
    ASSERT_FALSE(err) << err->message();
  }
  EXPECT_EQ(read(notes_.dir() + "/_trash/" + day + "/a.md"), "copy 0");
  EXPECT_EQ(read(notes_.dir() + "/_trash/" + day + "/a-2.md"), "copy 1");
  write(notes_.dir() + "/collection.json", R"({"title":"Notes","nav":[{"section":"S","pages":["index.md"]}]})");
  auto [c2, e2, r2] = reorg().Apply({{.Op = "trash", .Collection = "notes", .Path = "index.md"}}, "", "ann");
  ASSERT_FALSE(e2) << e2->message();
  // Losing its last page does not remove a section: it stays, with null for its pages. The exact
  // text also pins the layout: sorted keys, two blanks of indent and a line feed at the end.
  EXPECT_EQ(read(notes_.dir() + "/collection.json"),
            "{\n  \"nav\": [\n    {\n      \"pages\": null,\n      \"section\": \"S\"\n    }\n  ],\n"
            "  \"title\": \"Notes\"\n}\n");
}

// These ops change no existing collection, so the commits map stays empty and notes keeps its
// head. Two sites may share one address, and a site's title is stored trimmed.
TEST_F(ReorgTest, SitesAndCollectionsMakeNoCommits) {
  std::string before = head(notes_);
  auto [commits, err, refused] = reorg().Apply({{.Op = "add_site", .Title = " Docs ", .URL = "https://d.example"},
                                      {.Op = "add_site", .Title = "Again", .URL = "https://d.example"},
                                      {.Op = "new_collection", .Title = "Work", .Name = "work"}},
                                     "", "ann");
  ASSERT_FALSE(err) << err->message();
  EXPECT_TRUE(commits.empty());
  EXPECT_EQ(head(notes_), before);
  EXPECT_EQ(load("work").Title, "Work");
  EXPECT_EQ(read(root_ + "/.sites.json"),
            "[\n  {\n    \"title\": \"Docs\",\n    \"url\": \"https://d.example\"\n  },\n"
            "  {\n    \"title\": \"Again\",\n    \"url\": \"https://d.example\"\n  }\n]\n");
  // Removal goes by address and takes both entries that have it. The emptied list is written as
  // null, and Sites() reads that as no sites.
  auto [c2, e2, r2] = reorg().Apply({{.Op = "remove_site", .URL = "https://d.example"}}, "", "ann");
  ASSERT_FALSE(e2);
  EXPECT_EQ(read(root_ + "/.sites.json"), "null\n");
  EXPECT_TRUE(reorg().Sites().empty());
  // A file that does not parse also reads as an empty list, not as an error.
  write(root_ + "/.sites.json", "{broken");
  EXPECT_TRUE(reorg().Sites().empty());
}

TEST_F(ReorgTest, WithoutGitEarlierStepsStay) {
  withoutGit();
  auto [commits, err, refused] =
      reorg().Apply({{.Op = "retitle", .Collection = "notes", .Path = "a.md", .Title = "P"},
                    {.Op = "new_page", .Collection = "notes", .Path = "blocked/x.md", .Title = "X"}},
                   "", "ann");
  // Nothing blocks here: without git both steps work and no ids are made.
  ASSERT_FALSE(err) << err->message();
  // Looking up with [] gives an empty string for an empty id and for no entry alike, so this says
  // only that no commit id was made.
  EXPECT_EQ(commits["notes"], "");
  // Applying works without git, but undoing needs the earlier commit, so it is refused with a
  // reason of its own. The id "abc" does not matter here.
  auto undo = reorg().UndoCommit(load("notes"), "abc", "ann");
  ASSERT_FALSE(undo);
  EXPECT_TRUE(undo.error().message().starts_with("undo needs the collection's history: "));
}

// A batch that a kill cuts off is found whole, or not at all, when the
// library starts again; an edit of another page that was never committed
// stays either way.
TEST_F(ReorgTest, ABatchCutOffByAKillIsFinishedOrPutBack) {
  // The batch has three ops, so the third "step" is the last one. A kill at any step is put back,
  // even when all the ops have run; from "steps done" on, recovery completes the batch instead.
  struct Case {
    std::string name, killAt;
    int nth;  // the how-manieth time the batch reaches that point
    bool whole;
  } cases[] = {
      {"after its first step", "step", 1, false},
      {"after its last step", "step", 3, false},
      {"with every step done", "steps done", 1, true},
      {"between the two commits", "commit", 1, true},
      {"while the first push hangs", "push", 1, true},
  };
  Collection work = make("work");
  write(work.dir() + "/w.md", "# W\n");
  gitOK(work.dir(), {"add", "."});
  gitOK(work.dir(), {"commit", "-q", "-m", "w"});
  std::string remote = bareRemote();
  // With an upstream set, the commit in notes is followed by a push, which the last case needs.
  // work gets no remote.
  gitOK(notes_.dir(), {"remote", "add", "origin", remote});
  gitOK(notes_.dir(), {"push", "-q", "-u", "origin", "HEAD"});
  // From now on the first collection's remote refuses a push once its
  // pusher is gone.
  std::string mark = tmp_.path() + "/pushing", gone = tmp_.path() + "/pushed";
  // The hook reports a push by touching the mark, waits while the process BATCH_PID exists,
  // touches the second file and refuses the push. Signal 0 is never delivered; it only asks
  // whether the process is there. As the push is refused, the remote stays where it was for the
  // next case.
  write(remote + "/hooks/pre-receive",
        "#!/bin/sh\ntouch '" + mark + "'\nwhile kill -0 \"$BATCH_PID\" 2>/dev/null; do sleep 0.05; done\ntouch '" +
            gone + "'\nexit 1\n");
  ::chmod((remote + "/hooks/pre-receive").c_str(), 0755);
  const std::string notes0 = trimmed(gitOK(notes_.dir(), {"rev-parse", "HEAD"}));
  const std::string work0 = trimmed(gitOK(work.dir(), {"rev-parse", "HEAD"}));

  const std::vector<LibOp> ops = {
      {.Op = "retitle", .Collection = "notes", .Path = "a.md", .Title = "Plan"},
      {.Op = "set_section", .Collection = "notes", .Path = "a.md", .Section = "Later"},
      {.Op = "move", .Collection = "work", .Path = "w.md", .To = "done/w.md"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case starts where the last left off: pages back, the remote where it was.
    gitOK(notes_.dir(), {"reset", "-q", "--hard", notes0});
    // A hard reset restores the head and the tracked files but leaves untracked ones, so a done/
    // folder that is still there needs the next command.
    gitOK(work.dir(), {"reset", "-q", "--hard", work0});
    gitOK(work.dir(), {"clean", "-fdq"});
    // Written after the reset, which would have wiped it out. It has to survive both outcomes.
    write(notes_.dir() + "/index.md", "# notes\n\nmine, not committed\n");
    std::string notesHead = head(notes_), workHead = head(work);
    ::unlink(mark.c_str());
    ::unlink(gone.c_str());

    // The child gets its own copy of memory, so the hook and the variable it sets do not reach the
    // parent. It opens its own Library on the root and leaves by _exit, which skips the parent's
    // test machinery and destructors.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int seen = 0;
      // Only calls with the case's own point are counted, so "step" with nth 3 passes twice and
      // kills on the third. SIGKILL cannot be caught: no destructor or rollback runs, and what is
      // on disk is all that recovery gets.
      detail::setBatchHookForTest([&](std::string_view point) {
        if (point == k.killAt && ++seen == k.nth) ::raise(SIGKILL);
      });
      base::setEnv("BATCH_PID", std::to_string(::getpid()));
      Library lib(root_);
      (void)Reorganizer(lib).Apply(ops, "tidy up", "ann");
      ::_exit(0);
    }
    // Here the parent does the killing, once the mark proves that the push has reached the
    // remote's hook.
    if (k.killAt == "push") {
      EXPECT_TRUE(testing::waitUntil([&] { return exists(mark); }));
      ::kill(pid, SIGKILL);
    }
    int st = 0;
    // Reaping has to come before the wait for the second file: a killed child that nobody has
    // reaped still answers to kill -0, and the hook would go on waiting.
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    // If the point was never reached, the child ends by _exit(0) and there was no cut-off batch to
    // recover.
    EXPECT_TRUE(WIFSIGNALED(st)) << "the batch ran to its end";
    if (k.killAt == "push") {
      ASSERT_TRUE(testing::waitUntil([&] { return exists(gone); }));
    }

    // The library starts again.
    Library again(root_);
    // This runs in the parent, where the test has set neither the hook nor BATCH_PID, so nothing
    // kills or holds the recovery.
    Reorganizer(again).Recover();
    EXPECT_FALSE(exists(root_ + "/.batch.json"));
    EXPECT_EQ(read(notes_.dir() + "/index.md"), "# notes\n\nmine, not committed\n");
    if (k.whole) {
      // Both heads have moved, also where the kill came before the second collection's commit:
      // recovery makes that commit with the batch's own message and author.
      EXPECT_NE(head(notes_), notesHead);
      EXPECT_NE(head(work), workHead);
      EXPECT_EQ(trimmed(gitOK(work.dir(), {"log", "-1", "--format=%s|%an"})), "tidy up|ann");
      EXPECT_EQ(trimmed(gitOK(notes_.dir(), {"log", "-1", "--format=%s|%an"})), "tidy up|ann");
      EXPECT_EQ(read(notes_.dir() + "/a.md"), "# Plan\n\ntext\n");
      EXPECT_NE(read(notes_.dir() + "/collection.json").find("Later"), std::string::npos);
      EXPECT_TRUE(exists(work.dir() + "/done/w.md"));
      // The status is empty although index.md was edited and still has the edited text, so the
      // commit has taken that edit in. After a batch that was put back, the same edit shows as
      // uncommitted.
      EXPECT_EQ(status(notes_) + status(work), "");
    } else {
      EXPECT_EQ(head(notes_), notesHead);
      EXPECT_EQ(head(work), workHead);
      EXPECT_EQ(read(notes_.dir() + "/a.md"), "# A\n\ntext\n");
      EXPECT_EQ(read(notes_.dir() + "/collection.json").find("Later"), std::string::npos);
      EXPECT_TRUE(exists(work.dir() + "/w.md"));
      EXPECT_FALSE(exists(work.dir() + "/done/w.md"));
      EXPECT_EQ(status(notes_), " M index.md\n");
      EXPECT_EQ(status(work), "");
    }
  }
}

// A section of many pages moved, the batch failing or killed part-way: every
// page is back where it was, as it was, also one never committed (a page the
// person put in the folder by hand) and one with an edit not committed yet.
TEST_F(ReorgTest, APartMoveOfASectionPutsEveryPageBackAsItWas) {
  // The same batch is broken off in two ways. A failing step is rolled back by Apply itself; after
  // the kill, that is left to Recover in a new Library. Both must end in the same state, so the
  // checks below are shared.
  struct Case {
    std::string name;
    bool kill;  // else the batch's last step fails
  } cases[] = {{"a step fails", false}, {"killed after the third move", true}};
  // c.md is committed and stays unedited. With the edited a.md and the untracked hand.md, the
  // moves cover three kinds of page that git alone could not all restore.
  write(notes_.dir() + "/c.md", "# C\n");
  gitOK(notes_.dir(), {"add", "."});
  gitOK(notes_.dir(), {"commit", "-q", "-m", "c"});
  // Written after the commit, so it is untracked: the hard reset of each round leaves it, and the
  // status at the end lists it.
  write(notes_.dir() + "/blocked", "a file where the last move wants a folder");
  const std::string notes0 = trimmed(gitOK(notes_.dir(), {"rev-parse", "HEAD"}));
  // The first three moves work. The last needs a folder named blocked where a file stands, so it
  // fails if the batch gets that far.
  const std::vector<LibOp> ops = {
      {.Op = "move", .Collection = "notes", .Path = "a.md", .To = "old/a.md"},
      {.Op = "move", .Collection = "notes", .Path = "hand.md", .To = "old/hand.md"},
      {.Op = "move", .Collection = "notes", .Path = "c.md", .To = "old/c.md"},
      {.Op = "move", .Collection = "notes", .Path = "index.md", .To = "blocked/index.md"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    gitOK(notes_.dir(), {"reset", "-q", "--hard", notes0});
    write(notes_.dir() + "/a.md", "# A\n\ntext\nand a line not committed yet\n");
    write(notes_.dir() + "/hand.md", "# Hand\n\nnever committed\n");
    if (k.kill) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int seen = 0;
        detail::setBatchHookForTest([&](std::string_view point) {
          // The third "step" comes after the move of c.md, so all three pages are in old/ when the
          // child dies and the failing move is never tried.
          if (point == "step" && ++seen == 3) ::raise(SIGKILL);
        });
        Library lib(root_);
        (void)Reorganizer(lib).Apply(ops, "file the old pages", "ann");
        ::_exit(0);
      }
      int st = 0;
      ASSERT_EQ(::waitpid(pid, &st, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(st)) << "the batch ran to its end";
      Library again(root_);
      Reorganizer(again).Recover();
    } else {
      auto [commits, err, refused] = reorg().Apply(ops, "file the old pages", "ann");
      ASSERT_TRUE(err);
      EXPECT_TRUE(err->message().ends_with(" (nothing was changed)")) << err->message();
    }
    EXPECT_EQ(trimmed(gitOK(notes_.dir(), {"rev-parse", "HEAD"})), notes0);
    // The uncommitted line has to come back too; taking the page from the last commit would lose
    // it.
    EXPECT_EQ(read(notes_.dir() + "/a.md"), "# A\n\ntext\nand a line not committed yet\n");
    EXPECT_EQ(read(notes_.dir() + "/hand.md"), "# Hand\n\nnever committed\n");
    EXPECT_EQ(read(notes_.dir() + "/c.md"), "# C\n");
    EXPECT_EQ(read(notes_.dir() + "/index.md"), "# notes\n");
    // The folder was made by the batch, so it has to go along with the pages in it.
    EXPECT_FALSE(exists(notes_.dir() + "/old"));
    // Compared byte for byte: a nav put back by writing it anew would have sorted keys and
    // indents, unlike this text.
    EXPECT_EQ(read(notes_.dir() + "/collection.json"),
              R"({"title":"Notes","nav":[{"section":"Start","pages":["index.md","a.md"]}]})");
    EXPECT_EQ(status(notes_), " M a.md\n?? blocked\n?? hand.md\n");
    // What a batch keeps at the root while it runs must be gone after a rollback as well as after
    // a recovery.
    EXPECT_FALSE(exists(root_ + "/.batch.json"));
    EXPECT_FALSE(exists(root_ + "/.batch-keep"));
  }
}

// A library started again on the same folder while the old one is still in
// the middle of a batch (a restart) waits for it: the batch stays whole.
TEST_F(ReorgTest, ASecondLibraryOfTheFolderWaitsForABatchUnderWay) {
  write(notes_.dir() + "/b.md", "# B\n");
  gitOK(notes_.dir(), {"add", "."});
  gitOK(notes_.dir(), {"commit", "-q", "-m", "b"});
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu and announced through cv: paused tells the test that the batch
  // stands in the hook, go lets it continue.
  bool paused = false, go = false;
  // The batch is stopped after its first step, with a.md changed and b.md not. Later steps find
  // paused set and pass. Waiting on cv releases mu, so the test can take it to set go.
  detail::setBatchHookForTest([&](std::string_view point) {
    if (point != "step") return;
    std::unique_lock lock(mu);
    if (paused) return;
    paused = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  });
  Reorganizer::Applied applied;
  std::thread batch([&] {
    applied = reorg().Apply({{.Op = "retitle", .Collection = "notes", .Path = "a.md", .Title = "Plan"},
                             {.Op = "retitle", .Collection = "notes", .Path = "b.md", .Title = "Bee"}},
                            "tidy", "ann");
  });
  {
    // The second library must not be made before the batch is in the middle of its work, or there
    // would be nothing for it to wait for.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return paused; });
  }
  Library again(root_);
  // Two Library objects on one root have to exclude each other, so the try must fail. If it
  // succeeds, the lock is given back at once, or the Recover below would be shut out by this
  // thread.
  bool free = again.lock().try_lock();
  if (free) again.lock().unlock();
  EXPECT_FALSE(free) << "the second library could change the collections meanwhile";
  // Recover blocks until the batch ends, so it gets its own thread; this one still has to set go.
  // A Recover that did not wait could take the running batch for one that was cut off and put a.md
  // back.
  std::thread start([&] { Reorganizer(again).Recover(); });
  {
    // Setting go under mu keeps the hook from missing the wake-up between testing the flag and
    // going to sleep.
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  batch.join();
  start.join();
  // The hook refers to locals of this test, so it is taken out before they go, and after both
  // threads have ended.
  detail::setBatchHookForTest(nullptr);
  ASSERT_FALSE(applied.error) << applied.error->message();
  EXPECT_EQ(read(notes_.dir() + "/a.md"), "# Plan\n\ntext\n");
  EXPECT_EQ(read(notes_.dir() + "/b.md"), "# Bee\n");
  EXPECT_EQ(status(notes_), "");
  // With --stat the subject is followed by the list of files, so only the first four characters
  // are compared.
  EXPECT_EQ(trimmed(gitOK(notes_.dir(), {"show", "--stat", "--format=%s", "HEAD"})).substr(0, 4), "tidy");
  EXPECT_NE(gitOK(notes_.dir(), {"show", "--stat", "--format=", "HEAD"}).find("a.md"), std::string::npos);
}

}  // namespace
}  // namespace tessary::library
