// The research journal: entry files, the add, the views and the search.
#include "hub/memory/journal.h"

#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/sys/process.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "hub/memory/record.h"
#include "hub/memory/reindex.h"
#include "memory_fixture.h"
#include "file_size_limit.h"

namespace tessary::memory::testing {
namespace {

using tessary::testing::readAll;

class JournalTest : public MemoryTest {
 protected:
  // The order matters: the base fixture comes first, then the project folder, and only then the
  // config, which would otherwise find no project root.
  void SetUp() override {
    MemoryTest::SetUp();
    makeProject();
    cfg_ = LoadConfig(work_);
    dir_ = work_ + "/.vellumark/journal";
  }
  // A hand-written entry file.
  void entry(const std::string& id, const std::string& date, const std::string& topic,
             const std::string& outcome, const std::string& extra = "") {
    // The extra text goes in just before the closing line of the front matter, so it must be whole
    // lines, each ending in a line feed. No summary is written, so the views take theirs from the
    // body.
    write(dir_ + "/entries/" + id + ".md", "---\nid: " + id + "\ndate: " + date + "\ntopic: " + topic +
                                               "\noutcome: " + outcome + "\ntitle: T " + id + "\n" + extra +
                                               "---\n\nbody of " + id + "\n");
  }
  std::vector<std::string> ids(const std::vector<JournalRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.ID);
    return out;
  }
  void git(const std::string& dir, const std::vector<std::string>& args) {
    base::RunOptions o;
    // Name and mail are given on the command line, so a commit works on a machine where git has no
    // identity set up.
    o.spawn.argv = {"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@t"};
    o.spawn.argv.insert(o.spawn.argv.end(), args.begin(), args.end());
    o.spawn.pipeStdin = false;
    auto r = base::runProcess(o);
    ASSERT_TRUE(r && r->exitCode == 0) << (r ? r->output : r.error().message());
  }
  Config cfg_;
  std::string dir_;
};

// Each character outside the permitted set becomes one underscore. Runs are not shortened, a
// two-byte letter counts once, blank text turns into "unspec", and the result stops at 64
// characters.
TEST(JournalText, SafeTopicAndTLDR) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{"auth refactor!", "auth_refactor_"},
                                         {"   ", "unspec"},
                                         {"a   b", "a___b"},
                                         {"café-x", "caf_-x"},
                                         {std::string(70, 'q'), std::string(64, 'q')}}) {
    EXPECT_EQ(safeTopic(c.in), c.want) << c.in;
  }
  // A marked summary wins in any letter case, but only when the colon stands outside the bold.
  // Otherwise the first paragraph that is not a heading is used, with its white space folded. Long
  // text is cut to 249 characters plus the ellipsis, 250 in all.
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"# Head\n\nsecond  para\nline two\n\nthird", "second para line two"},
           {"**tl;dr**: short one.\n\nmore", "short one."},
           {"**TL;DR:** inside\n\nnext", "**TL;DR:** inside"},
           {"**TL;DR**: " + std::string(300, 'x'), std::string(249, 'x') + "…"},
       }) {
    EXPECT_EQ(extractTLDR(c.in), c.want) << c.in;
  }
  // The first six hex digits of the SHA-1 of the text.
  EXPECT_EQ(bodyHash("abc"), "a9993e");
}

// Writing has to settle after one pass: the title is folded onto one line and the body loses its
// trailing white space, and from then on reading and writing give the same bytes. The hash is
// written as stored, not worked out again from the body.
TEST(JournalText, EntryFileOrderAndReadBack) {
  JournalEntry e;
  e.ID = "20250314_x_abcdef";
  e.Date = "2025-03-14";
  e.Topic = "x";
  e.Outcome = "winner";
  e.Title = "two\nlines";
  e.TLDR = "tl";
  e.BodyHash = "abcdef";
  e.Doc = "d.md";
  e.Tags = {"a", "b"};
  e.Evidence = {"pr/1"};
  e.Supersedes = "old";
  e.SupersededBy = "new";
  // Each repository becomes a key of its own with the prefix commit_. Repository names may hold
  // dashes and dots, so these keys must be accepted even though an ordinary key with a dash is
  // not, as the parse further down shows.
  e.Commits = {{"my-app", "123456789abc"}, {"repo.v2", "cafe"}};
  // The quotes belong to the value. Unknown fields are kept raw, so that rewriting an entry does
  // not alter what a person put there.
  e.Extras = {{"owner", "\"me\""}};
  e.Body = "body\n\n \t";
  std::string text = entryToFile(e);
  EXPECT_EQ(text,
            "---\nid: 20250314_x_abcdef\ndate: 2025-03-14\ntopic: x\noutcome: winner\ntitle: two lines\n"
            "tldr: tl\ntags: [a, b]\nevidence: [pr/1]\nsupersedes: old\nsuperseded_by: new\ndoc: d.md\n"
            "body_hash: abcdef\ncommit_my-app: 123456789abc\ncommit_repo.v2: cafe\nowner: \"me\"\n---\n\nbody\n");
  std::string path = ::testing::TempDir() + "/journal_roundtrip.md";
  tessary::testing::writeAll(path, text);
  auto back = parseEntryFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Title, "two lines");
  EXPECT_EQ(back->Tags, e.Tags);
  EXPECT_EQ(back->Commits, e.Commits);
  EXPECT_EQ(back->Extras, e.Extras);
  // Existing entries are rewritten when they are superseded, so a difference here would slowly
  // change files that nobody edited.
  EXPECT_EQ(entryToFile(*back), text);

  // Quotes, lists as scalars, "strategy" for a missing topic, no front matter.
  JournalFM fm = parseJournalFM("---\ntitle: \"quoted\"\nlist: ['a', \"b\" ,, ]\n# c\nbad-key: x\n---\n\n b \n");
  EXPECT_EQ(fm.values["title"].s, "quoted");
  EXPECT_EQ(*fm.values["list"].list, (std::vector<std::string>{"a", "b"}));
  // The comment line and the key with a dash are skipped, and the remaining keys keep the order of
  // the file.
  EXPECT_EQ(fm.keys, (std::vector<std::string>{"title", "list"}));
  EXPECT_EQ(fm.body, "b");
  // Without front matter the text comes back untouched, even its final line feed, whereas a body
  // after front matter is trimmed.
  EXPECT_EQ(parseJournalFM("no front\n").body, "no front\n");
}

TEST_F(JournalTest, AddWritesRepeatsAndSupersedes) {
  // Tags are trimmed and empty ones dropped, so this list is stored as [t].
  auto a = JournalAdd(cfg_, {"auth refactor!", "winner", "A title", "**TL;DR**: it works", {" t ", ""}, {}, ""});
  ASSERT_TRUE(a) << a.error().message();
  std::string date = localDate(base::nowMs() / 1000);
  std::string compact = date.substr(0, 4) + date.substr(5, 2) + date.substr(8, 2);
  // The ID joins date, cleaned topic and body hash with underscores. The cleaned topic already
  // ends in one, hence the two in a row.
  EXPECT_EQ(a->ID, compact + "_auth_refactor__" + bodyHash("**TL;DR**: it works"));
  std::string path = dir_ + "/entries/" + a->ID + ".md";
  std::string text = readAll(path);
  EXPECT_EQ(text, "---\nid: " + a->ID + "\ndate: " + date +
                      "\ntopic: auth_refactor_\noutcome: winner\ntitle: A title\ntldr: it works\ntags: [t]\n"
                      "body_hash: " + a->BodyHash + "\n---\n\n**TL;DR**: it works\n");
  EXPECT_NE(readAll(dir_ + "/INDEX.md").find("**auth_refactor_**: [A title](entries/" + a->ID + ".md) — it works"),
            std::string::npos);

  // Another title, same body: the first entry, nothing written.
  tessary::testing::writeAll(dir_ + "/INDEX.md", "mine\n");
  // The body is trimmed before it is hashed, so the added spaces and line feed lead to the same
  // ID. The call then returns the stored entry with its old title, and the untouched "mine" shows
  // that the views were not rebuilt either.
  auto again = JournalAdd(cfg_, {"auth refactor!", "loser", "Other", "  **TL;DR**: it works\n", {}, {}, ""});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Title, "A title");
  EXPECT_EQ(readAll(dir_ + "/INDEX.md"), "mine\n");

  // An entry with an empty topic and the older key "strategy". Superseding it rewrites the file,
  // and the value then appears under "topic".
  entry("old", "2024-01-02", "", "note", "strategy: legacy\n");
  auto b = JournalAdd(cfg_, {"auth", "decision", "B", "new body", {}, {}, "old"});
  ASSERT_TRUE(b);
  auto old = parseEntryFile(dir_ + "/entries/old.md");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->SupersededBy, b->ID);
  EXPECT_NE(readAll(dir_ + "/entries/old.md").find("\ntopic: legacy\n"), std::string::npos);
  EXPECT_NE(readAll(dir_ + "/INDEX.md").find("[note] [superseded → " + b->ID + "] **legacy**"), std::string::npos);

  // An unknown ID to supersede does not stop the add; the new entry simply keeps the reference.
  auto none = JournalAdd(cfg_, {"auth", "bug", "C", "c", {}, {}, "missing"});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Supersedes, "missing");

  auto bad = JournalAdd(cfg_, {"", "winner", "x", "", {}, {}, ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "topic, outcome and title are required");
}

// Two adders at once in one process: once an add has returned, its entry is
// in every view, and no later add writes a view from a reading without it.
TEST_F(JournalTest, TwoAddersAtOnceLoseNoEntry) {
  constexpr int kEach = 30;
  const char* topics[] = {"left", "right"};
  std::vector<std::string> added[2];
  // Each thread touches only its own list, so the lists need no lock. The bodies differ in number
  // and side, because equal bodies under one topic would give the same ID and count as a repeat.
  auto adder = [&](int side) {
    for (int i = 0; i < kEach; i++) {
      auto e = JournalAdd(cfg_, {topics[side], "note", base::format("T %d", i),
                                 base::format("body %d of %s", i, topics[side]), {}, {}, ""});
      if (!e) {
        ADD_FAILURE() << e.error().message();
        return;
      }
      added[side].push_back(e->ID);
      // The index is read while the other thread may be replacing it, so a view that could be seen
      // half written would also show up here as a missing entry.
      std::string index = readAll(dir_ + "/INDEX.md");
      for (const std::string& id : added[side]) {
        if (index.find("(entries/" + id + ".md)") == std::string::npos) {
          ADD_FAILURE() << id << " is missing from INDEX.md after " << e->ID << " was added";
          return;
        }
      }
    }
  };
  std::thread left(adder, 0), right(adder, 1);
  left.join();
  right.join();
  // Both threads have finished, so the lists can now be read from here and the final views checked
  // for both sides.
  std::string index = readAll(dir_ + "/INDEX.md");
  for (int side = 0; side < 2; side++) {
    SCOPED_TRACE(topics[side]);
    ASSERT_EQ(added[side].size(), static_cast<size_t>(kEach));
    std::string page = readAll(dir_ + "/by_topic/" + topics[side] + ".md");
    EXPECT_NE(page.find(base::format("_%d entries_", kEach)), std::string::npos);
    for (const std::string& id : added[side]) {
      EXPECT_NE(index.find("(entries/" + id + ".md)"), std::string::npos) << id;
      EXPECT_NE(page.find("(../entries/" + id + ".md)"), std::string::npos) << id;
    }
  }
}

TEST_F(JournalTest, OutsideAProject) {
  Config none = LoadConfig(root_.path());
  // Cleared by hand so that the result does not depend on what lies in the folders above the
  // temporary one.
  none.ProjectRoot.clear();
  auto r = JournalAdd(none, {"t", "winner", "x", "b", {}, {}, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNoProjectMessage);
  // Adding without a project is an error, but searching just finds nothing, and its JSON is an
  // empty array rather than null.
  EXPECT_TRUE(JournalSearch(none, {}).empty());
  EXPECT_EQ(base::toJSON(toJSON(JournalSearch(none, {}))), "[]");
}

TEST_F(JournalTest, IndexMarkersAndEmptyViews) {
  // With no entries at all the views are still written, so links to them work from the start.
  ASSERT_TRUE(RegenerateJournal(cfg_));
  EXPECT_EQ(readAll(dir_ + "/INDEX.md"), std::string("# Journal — research findings index\n\n") + kIndexStart +
                                             "\n_No entries yet._\n" + kIndexEnd + "\n");
  EXPECT_EQ(readAll(dir_ + "/by_topic/README.md"), "# Topics\n\n| topic | entries | last |\n|---|--:|---|\n");
  EXPECT_EQ(readAll(dir_ + "/digests/README.md"), "# Digests\n\n| month | entries |\n|---|--:|\n");

  // Two entries share a date and are written with b first; the index lists the newest date first
  // and orders equal dates by ID, so the result does not depend on the order in which files are
  // found.
  entry("b", "2025-01-01", "t", "note");
  entry("a", "2025-01-01", "t", "note");
  entry("c", "2025-02-01", "t", "note");
  // Only the text between the two markers belongs to the journal. What a person wrote above and
  // below has to come through a rebuild.
  tessary::testing::writeAll(dir_ + "/INDEX.md", std::string("above\n") + kIndexStart + "\nold\n" + kIndexEnd +
                                                     "\nbelow\n");
  ASSERT_TRUE(RegenerateJournal(cfg_));
  EXPECT_EQ(readAll(dir_ + "/INDEX.md"),
            std::string("above\n") + kIndexStart +
                "\n- 2025-02-01 [note] **t**: [T c](entries/c.md) — body of c\n"
                "- 2025-01-01 [note] **t**: [T a](entries/a.md) — body of a\n"
                "- 2025-01-01 [note] **t**: [T b](entries/b.md) — body of b\n" +
                kIndexEnd + "\nbelow\n");
  // Markers in the wrong order are not a pair, so there is no span to fill, and the rebuilt file
  // begins with the standard heading again.
  tessary::testing::writeAll(dir_ + "/INDEX.md", std::string(kIndexEnd) + "\n" + kIndexStart + "\n");
  ASSERT_TRUE(RegenerateJournal(cfg_));
  EXPECT_EQ(readAll(dir_ + "/INDEX.md").rfind("# Journal — research findings index\n\n", 0), 0u);
}

TEST_F(JournalTest, AFullDiskLeavesEveryViewAsItWas) {
  entry("a", "2025-01-01", "t", "note");
  entry("b", "2025-02-01", "u", "note");
  // The long first line makes the index by far the largest view, which the limit set further down
  // depends on.
  tessary::testing::writeAll(dir_ + "/INDEX.md", std::string(400, 'x') + "\n" + kIndexStart + "\n" + kIndexEnd + "\n");
  ASSERT_TRUE(RegenerateJournal(cfg_));
  const char* views[] = {"INDEX.md", "by_topic/README.md", "by_topic/t.md", "digests/README.md",
                         "digests/2025-01.md"};
  std::map<std::string, std::string> before;
  for (const char* v : views) before[v] = readAll(dir_ + "/" + v);
  // One more entry makes a difference to each of the listed views, so an update of any one of them
  // would be noticed.
  entry("c", "2025-01-02", "t", "note");
  {
    // Half the index's size is too little for the index but enough for the small pages. Those
    // could be written and still must not change, because the views are replaced together or not
    // at all. The inner braces end the limit before the files are read back.
    tessary::testing::FileSizeLimit full(before["INDEX.md"].size() / 2);
    EXPECT_FALSE(RegenerateJournal(cfg_));
  }
  for (const char* v : views) {
    SCOPED_TRACE(v);
    EXPECT_EQ(readAll(dir_ + "/" + v), before[v]);
  }
}

TEST_F(JournalTest, TopicPagesAndDigests) {
  entry("e1", "2025-03-05", "my topic", "loser");
  entry("e2", "2025-03-01", "my topic", "winner");
  entry("e3", "2025-04-02", "my topic", "decision");
  entry("e4", "2025-03-09", "other", "zeta");
  entry("e5", "2025-03-02", "other", "alpha");
  entry("e6", "2025-03-03", "other", "zeta");
  ASSERT_TRUE(RegenerateJournal(cfg_));
  // Sections follow a fixed rank of outcomes and not the dates: winner, decision, loser, although
  // the decision is the newest. The file name uses the cleaned topic, while the heading keeps the
  // original one.
  EXPECT_EQ(readAll(dir_ + "/by_topic/my_topic.md"),
            "# topic: my topic\n\n_3 entries_\n\n\n## winner\n\n- 2025-03-01 [T e2](../entries/e2.md) — body of e2\n"
            "\n## decision\n\n- 2025-04-02 [T e3](../entries/e3.md) — body of e3\n"
            "\n## loser\n\n- 2025-03-05 [T e1](../entries/e1.md) — body of e1\n");
  // Outcomes outside the list share a rank: they interleave by date.
  EXPECT_EQ(readAll(dir_ + "/by_topic/other.md"),
            "# topic: other\n\n_3 entries_\n\n\n## alpha\n\n- 2025-03-02 [T e5](../entries/e5.md) — body of e5\n"
            "\n## zeta\n\n- 2025-03-03 [T e6](../entries/e6.md) — body of e6\n"
            "- 2025-03-09 [T e4](../entries/e4.md) — body of e4\n");
  // The last column holds the newest date of the topic, whichever outcome it belongs to.
  EXPECT_EQ(readAll(dir_ + "/by_topic/README.md"),
            "# Topics\n\n| topic | entries | last |\n|---|--:|---|\n| [my topic](my_topic.md) | 3 | 2025-04-02 |\n"
            "| [other](other.md) | 3 | 2025-03-09 |\n");
  // Within a month the entries are grouped by topic and then ranked as on the topic pages, so the
  // winner of 1 March stands before the loser of 5 March.
  EXPECT_EQ(readAll(dir_ + "/digests/2025-03.md"),
            "# 2025-03\n\n_5 entries_\n\n\n## my topic\n\n- [winner] [T e2](../entries/e2.md) — body of e2\n"
            "- [loser] [T e1](../entries/e1.md) — body of e1\n"
            "\n## other\n\n- [alpha] [T e5](../entries/e5.md) — body of e5\n"
            "- [zeta] [T e6](../entries/e6.md) — body of e6\n- [zeta] [T e4](../entries/e4.md) — body of e4\n");
  // Months run from newest to oldest.
  EXPECT_EQ(readAll(dir_ + "/digests/README.md"),
            "# Digests\n\n| month | entries |\n|---|--:|\n| [2025-04](2025-04.md) | 1 |\n| [2025-03](2025-03.md) | 5 |\n");
}

TEST_F(JournalTest, SearchFiltersAndRanks) {
  entry("a", "2025-03-05", "t", "winner", "tags: [x, y]\n");
  entry("b", "2025-04-01", "t", "loser");
  entry("c", "2025-02-01", "u", "winner");
  struct Case {
    JournalFilter f;
    std::vector<std::string> want;
  };
  // Dates are compared as text. "2025-03-05" sorts after "2025-03", so a bare month as the start
  // takes in all of March, while the same month as the end leaves it out and only February
  // remains. A k of 0 means no limit.
  for (const Case& c : std::vector<Case>{
           {{}, {"b", "a", "c"}},
           {{.topic = "t"}, {"b", "a"}},
           {{.outcome = "winner"}, {"a", "c"}},
           {{.tag = "y"}, {"a"}},
           {{.since = "2025-03"}, {"b", "a"}},
           {{.until = "2025-03"}, {"c"}},
           {{.k = 1}, {"b"}},
           {{.k = 0}, {"b", "a", "c"}},
           {{.query = "body of c"}, {"b", "a", "c"}},  // no index yet: date order
       }) {
    EXPECT_EQ(ids(JournalSearch(cfg_, c.f)), c.want);
  }
  ASSERT_TRUE(ReindexJournal(cfg_));
  entry("d", "2025-05-01", "t", "note");  // not in the index: -1
  // With an index the ranking goes by similarity instead of by date. The entry added after
  // indexing has no vector and scores -1, so it comes last although it is the newest.
  EXPECT_EQ(ids(JournalSearch(cfg_, {.query = "body of c"})).front(), "c");
  EXPECT_EQ(ids(JournalSearch(cfg_, {.query = "body of c"})).back(), "d");
  auto rows = toJSON(JournalSearch(cfg_, {.tag = "x"}));
  // Tags leave as one string joined by commas, not as an array, and empty fields are still
  // present.
  EXPECT_EQ(base::toJSON(rows[0]),
            R"({"id":"a","date":"2025-03-05","topic":"t","outcome":"winner","title":"T a","tldr":"body of a",)"
            R"("tags":"x, y","supersedes":"","superseded_by":"","doc":""})");
}

TEST_F(JournalTest, CommitsOfTwoRepositories) {
  std::string app = root_.path() + "/my-app";
  std::filesystem::create_directories(app);
  for (const std::string& d : {work_, app}) {
    git(d, {"init", "-q"});
    // A repository without a commit has no head to record, so each one gets an empty commit.
    git(d, {"commit", "-q", "--allow-empty", "-m", "one"});
  }
  // The project's own repository comes first and the listed ones follow. A path that is no
  // repository is left out without an error, which is why two pairs remain.
  cfg_.BackupRepos = {app, root_.path() + "/not-a-repo"};
  TextPairs pairs = commits(cfg_);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "work");
  EXPECT_EQ(pairs[1].first, "my-app");
  EXPECT_EQ(pairs[1].second, gitHead(app));
  EXPECT_EQ(pairs[1].second.size(), 12u);

  auto a = JournalAdd(cfg_, {"t", "winner", "A", "a", {}, {}, ""});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Commits, pairs);
  // Superseding rewrites the first entry's file, and the commit lines recorded in it must survive
  // that, including the one whose name has a dash.
  auto b = JournalAdd(cfg_, {"t", "winner", "B", "b", {}, {}, a->ID});
  ASSERT_TRUE(b);
  auto back = parseEntryFile(a->Path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SupersededBy, b->ID);
  EXPECT_EQ(back->Commits, pairs);
}

TEST_F(JournalTest, CommandLineJournalTakesTwentyForZero) {
  for (int i = 0; i < 25; i++) entry(base::format("e%02d", i), "2025-01-01", "t", "note");
  CLIRun r = runMemory({"journal", "-k", "0"}, work_, home_, memHome_);
  ASSERT_EQ(r.code, 0) << r.err;
  auto v = base::parseJSON(r.out);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 20u);
  // Run from a folder that is no project, the command still prints a valid empty array, so a
  // program reading its output needs no special case.
  r = runMemory({"journal", "-k", "3", "--topic", "none"}, root_.path(), home_, memHome_);
  EXPECT_EQ(r.out, "[]\n");
}

}  // namespace
}  // namespace tessary::memory::testing
