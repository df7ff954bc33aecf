// The research journal: entry files, the add, the views and the search.
#include "hub/memory/journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/sys/process.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "hub/memory/index_file.h"
#include "hub/memory/record.h"
#include "hub/memory/reindex.h"
#include "memory_fixture.h"
#include "file_size_limit.h"

namespace tessary::memory::testing {
namespace {

using nlohmann::json;
using tessary::testing::readAll;

// Gives each test a project at work_ with its journal folder, helpers that write entries by hand,
// and two ways to kill an add part-way: one where it opens a file to read, one where it is about
// to change a file.
class JournalTest : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    // The project must exist before the config is loaded, since loading is what finds the project
    // root that the journal needs.
    makeProject();
    cfg_ = LoadConfig(work_);
    dir_ = work_ + "/.vellumark/journal";
  }
  // A hand-written entry file.
  // The same add sent again.
  std::function<void(const JournalInput&)> addAgain() {
    // The closure holds this fixture, so it must not outlive the test. A failed ASSERT in it
    // leaves only the closure, not the calling test.
    return [this](const JournalInput& in) { ASSERT_TRUE(JournalAdd(cfg_, in)); };
  }
  void entry(const std::string& id, const std::string& date, const std::string& topic,
             const std::string& outcome, const std::string& extra = "") {
    // No tldr is written, so the views and the search show "body of <id>", taken from the body.
    // The extra text goes in raw before the closing dashes, so each line in it must bring its own
    // line feed.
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
    // The name and email are given on the command line so that a commit works on a machine with no
    // git identity set up.
    o.spawn.argv = {"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@t"};
    o.spawn.argv.insert(o.spawn.argv.end(), args.begin(), args.end());
    o.spawn.pipeStdin = false;
    auto r = base::runProcess(o);
    ASSERT_TRUE(r && r->exitCode == 0) << (r ? r->output : r.error().message());
  }
  // An agent's add of `in` through the program's MCP server, killed where
  // it opens `file` to read: the file is a FIFO for the while, and is put
  // back afterwards as the kill left it, time and all.
  void addKilledReading(const std::string& file, const JournalInput& in) {
    // Content and time are both kept, because the search compares the index's time with that of
    // the entries folder. A newer time on the restored file could make an outdated index look
    // fresh.
    const std::string kept = readAll(file);
    const auto keptTime = std::filesystem::last_write_time(file);
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
    json call = {
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "tools/call"},
        {"params",
         {{"name", "journal_add"},
          {"arguments",
           {{"topic", in.topic}, {"outcome", in.outcome}, {"title", in.title}, {"body", in.body}}}}}};
    // Sent only when set, so that an ordinary add has no such argument at all.
    if (!in.supersedes.empty()) call["params"]["arguments"]["supersedes"] = in.supersedes;
    base::SpawnOptions o;
    o.argv = {tessary::testing::programPath(), "mcp", "--no-apps"};
    o.cwd = work_;
    // The child must work on the fixture's home and memory home, not on those of the person
    // running the tests.
    o.env = std::map<std::string, std::string>{{"HOME", home_},
                                               {"VELLUMARK_HOME", memHome_},
                                               {"VELLUMARK_AGENT_FEED", "none:"},
                                               {"PATH", base::envOr("PATH", "/usr/bin:/bin")}};
    o.stderrTo = base::StderrTo::discard;
    auto child = base::Child::spawn(o);
    ASSERT_TRUE(child) << child.error().message();
    // The server reads one message a line, so the line feed is what completes the call.
    std::string line = base::toJSON(call) + "\n";
    ASSERT_EQ(::write(child->stdinFd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // Opening the FIFO for writing returns once the add opened it to read.
    auto opened = std::async(std::launch::async, [&] { return ::open(file.c_str(), O_WRONLY | O_CLOEXEC); });
    // Bounded, so that an add which never opens the file fails the test and does not hang it.
    bool reached = opened.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // A non-blocking open for reading returns at once even without a writer, and it releases the
    // writer still waiting in the other thread. Without it, the get() below would wait for ever.
    if (!reached) ::close(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // lets the open end
    // The write end stays open, with nothing written, until the child is dead. The add therefore
    // blocks in its read; closing earlier would give it an end of file and let it go on past the
    // point of the kill.
    int fd = opened.get();
    child->killTree();
    child->wait();
    ::close(fd);
    ::unlink(file.c_str());
    // The FIFO has to be unlinked by now: opening it for writing with no reader left would block.
    tessary::testing::writeAll(file, kept);
    std::filesystem::last_write_time(file, keptTime);
    // Checked last, so that the file is put back even when the add never got there.
    ASSERT_TRUE(reached) << "the add never reached " << file;
  }
  // An add of `in` in a forked child, killed where it changes `file`: after
  // its read of the file and before its rewrite.
  void addKilledChanging(const std::string& file, const JournalInput& in) {
    // The child gets a copy of the fixture's memory, so the hook it sets does not reach this
    // process. SIGKILL runs no destructors or cleanup, which leaves the files just as a real kill
    // would.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      detail::setSharedChangeHook([&](const std::string& at) {
        if (at == file) ::kill(::getpid(), SIGKILL);
      });
      (void)JournalAdd(cfg_, in);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An add that gets through ends in _exit(0), which is no signal, so this also fails when the
    // hook was never called for the file.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the add never reached " << file;
  }
  // The id of the entry written for `in`, or empty.
  std::string idOf(const JournalInput& in) {
    // The date in front is left out, so a run across midnight still finds the entry. The topic is
    // used as given and must already be in its file form: topic "x" with body "abc" looks for a
    // name ending in "_x_a9993e.md".
    std::string suffix = "_" + in.topic + "_" + bodyHash(in.body) + ".md";
    for (const auto& f : std::filesystem::directory_iterator(dir_ + "/entries")) {
      std::string name = f.path().filename().string();
      if (name.ends_with(suffix)) return name.substr(0, name.size() - 3);
    }
    return "";
  }
  Config cfg_;
  std::string dir_;
};

TEST(JournalText, SafeTopicAndTLDR) {
  struct Case {
    std::string in, want;
  };
  // Each character that is not kept becomes one underscore, with no runs merged: three spaces give
  // three, and the two-byte é gives one. A blank topic gets a fixed word, and long ones are cut at
  // 64.
  for (const Case& c : std::vector<Case>{{"auth refactor!", "auth_refactor_"},
                                         {"   ", "unspec"},
                                         {"a   b", "a___b"},
                                         {"café-x", "caf_-x"},
                                         {std::string(70, 'q'), std::string(64, 'q')}}) {
    EXPECT_EQ(safeTopic(c.in), c.want) << c.in;
  }
  // Headings are passed over and the first paragraph is joined into one line. The label is dropped
  // in either case, but only with its colon outside the bold; with the colon inside, it stays as
  // ordinary text. The long one is cut to 250 characters: 249 and the ellipsis.
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"# Head\n\nsecond  para\nline two\n\nthird", "second para line two"},
           {"**tl;dr**: short one.\n\nmore", "short one."},
           {"**TL;DR:** inside\n\nnext", "**TL;DR:** inside"},
           {"**TL;DR**: " + std::string(300, 'x'), std::string(249, 'x') + "…"},
       }) {
    EXPECT_EQ(extractTLDR(c.in), c.want) << c.in;
  }
  // The first six hex digits of the SHA-1 of "abc". Entry ids are built on this, so another hash
  // would make a repeated add look like a new entry.
  EXPECT_EQ(bodyHash("abc"), "a9993e");
}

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
  e.Commits = {{"my-app", "123456789abc"}, {"repo.v2", "cafe"}};
  e.Extras = {{"owner", "\"me\""}};
  e.Body = "body\n\n \t";
  std::string text = entryToFile(e);
  // The line feed in the title becomes a space, since each field is one line of front matter.
  // Commits turn into keys with the repository's name, extras keep their raw value with its
  // quotes, and the blank end of the body is trimmed.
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
  // Writing what was read gives the same bytes. Marking an entry as superseded reads and rewrites
  // its file, so anything lost here would be lost from a person's entry.
  EXPECT_EQ(entryToFile(*back), text);

  // Quotes, lists as scalars, "strategy" for a missing topic, no front matter.
  JournalFM fm = parseJournalFM("---\ntitle: \"quoted\"\nlist: ['a', \"b\" ,, ]\n# c\nbad-key: x\n---\n\n b \n");
  EXPECT_EQ(fm.values["title"].s, "quoted");
  // Quotes go from each element, and the two empty places between and after the commas are
  // dropped.
  EXPECT_EQ(*fm.values["list"].list, (std::vector<std::string>{"a", "b"}));
  // Keys keep the order of the file. The comment is skipped, and so is bad-key: a hyphen is
  // accepted in the commit_ keys above but not in an ordinary one.
  EXPECT_EQ(fm.keys, (std::vector<std::string>{"title", "list"}));
  EXPECT_EQ(fm.body, "b");
  // Without front matter the text is the body as it stands, its final line feed included.
  EXPECT_EQ(parseJournalFM("no front\n").body, "no front\n");
}

TEST_F(JournalTest, AddWritesRepeatsAndSupersedes) {
  // The tag " t " is trimmed and the empty one dropped, which leaves "tags: [t]" in the file
  // below.
  auto a = JournalAdd(cfg_, {"auth refactor!", "winner", "A title", "**TL;DR**: it works", {" t ", ""}, {}, ""});
  ASSERT_TRUE(a) << a.error().message();
  std::string date = localDate(base::nowMs() / 1000);
  // The id starts with the local date without its dashes: 2025-03-14 gives 20250314.
  std::string compact = date.substr(0, 4) + date.substr(5, 2) + date.substr(8, 2);
  EXPECT_EQ(a->ID, compact + "_auth_refactor__" + bodyHash("**TL;DR**: it works"));
  std::string path = dir_ + "/entries/" + a->ID + ".md";
  std::string text = readAll(path);
  // Fields with no value, such as supersedes and doc, get no line at all.
  EXPECT_EQ(text, "---\nid: " + a->ID + "\ndate: " + date +
                      "\ntopic: auth_refactor_\noutcome: winner\ntitle: A title\ntldr: it works\ntags: [t]\n"
                      "body_hash: " + a->BodyHash + "\n---\n\n**TL;DR**: it works\n");
  EXPECT_NE(readAll(dir_ + "/INDEX.md").find("**auth_refactor_**: [A title](entries/" + a->ID + ".md) — it works"),
            std::string::npos);

  // Another title, same body: the first entry, nothing written.
  tessary::testing::writeAll(dir_ + "/INDEX.md", "mine\n");
  // The body is trimmed before it is hashed, so the same topic on the same day gives the same id.
  // The entry already there is returned with its own title and outcome, and the "mine" in INDEX.md
  // shows that the views were not made again.
  auto again = JournalAdd(cfg_, {"auth refactor!", "loser", "Other", "  **TL;DR**: it works\n", {}, {}, ""});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Title, "A title");
  EXPECT_EQ(readAll(dir_ + "/INDEX.md"), "mine\n");

  // An older form of entry with no topic: "strategy" stands in for it. When the mark is added, the
  // file is rewritten with a real topic line.
  entry("old", "2024-01-02", "", "note", "strategy: legacy\n");
  auto b = JournalAdd(cfg_, {"auth", "decision", "B", "new body", {}, {}, "old"});
  ASSERT_TRUE(b);
  auto old = parseEntryFile(dir_ + "/entries/old.md");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->SupersededBy, b->ID);
  EXPECT_NE(readAll(dir_ + "/entries/old.md").find("\ntopic: legacy\n"), std::string::npos);
  EXPECT_NE(readAll(dir_ + "/INDEX.md").find("[note] [superseded → " + b->ID + "] **legacy**"), std::string::npos);

  // Superseding an id that has no entry is no error; the id is recorded as given.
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
  // One list for each thread, so they need no lock; the main thread reads them only after both
  // joins.
  std::vector<std::string> added[2];
  auto adder = [&](int side) {
    for (int i = 0; i < kEach; i++) {
      auto e = JournalAdd(cfg_, {topics[side], "note", base::format("T %d", i),
                                 base::format("body %d of %s", i, topics[side]), {}, {}, ""});
      if (!e) {
        ADD_FAILURE() << e.error().message();
        return;
      }
      added[side].push_back(e->ID);
      // Read while the other thread may be rewriting the file, so this would also catch a
      // half-written INDEX.md, not only a lost entry.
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
  std::string index = readAll(dir_ + "/INDEX.md");
  for (int side = 0; side < 2; side++) {
    SCOPED_TRACE(topics[side]);
    ASSERT_EQ(added[side].size(), static_cast<size_t>(kEach));
    std::string page = readAll(dir_ + "/by_topic/" + topics[side] + ".md");
    // Each topic belongs to one thread, so its page counts 30 entries, not 60.
    EXPECT_NE(page.find(base::format("_%d entries_", kEach)), std::string::npos);
    for (const std::string& id : added[side]) {
      EXPECT_NE(index.find("(entries/" + id + ".md)"), std::string::npos) << id;
      EXPECT_NE(page.find("(../entries/" + id + ".md)"), std::string::npos) << id;
    }
  }
}

// What comes after an add killed part-way, to bring the journal up to it.
struct AfterAKill {
  const char* name;
  JournalInput in;
  // Given the input of the killed add, so that it can repeat that add or search for its body.
  std::function<void(const JournalInput&)> next;
};

// An add killed after its entry and before its views, where it changes
// INDEX.md (the first of them). The same add again, or a search, brings
// every view up to the entries.
TEST_F(JournalTest, AnAddKilledBeforeItsViewsIsTakenUpByTheNextAddOrRead) {
  // One finished add first, so that INDEX.md and the other views already exist without the new
  // entry.
  ASSERT_TRUE(JournalAdd(cfg_, {"first", "note", "First", "first body", {}, {}, ""}));
  const std::string index = dir_ + "/INDEX.md";
  // Both cases run on the same journal, so the entries add up: the first one, the second from case
  // one and the third make the 3 that the search expects.
  for (const AfterAKill& c : std::vector<AfterAKill>{
           {"the same add again", {"second", "winner", "Second", "second body", {}, {}, ""}, addAgain()},
           {"a search",
            {"third", "loser", "Third", "third body", {}, {}, ""},
            [&](const JournalInput&) { EXPECT_EQ(JournalSearch(cfg_, {}).size(), 3u); }},
       }) {
    SCOPED_TRACE(c.name);
    addKilledChanging(index, c.in);
    const std::string id = idOf(c.in);
    // These two checks place the kill: the entry is on disk and INDEX.md does not list it yet.
    // Without them the test could pass on an add that was never interrupted.
    ASSERT_FALSE(id.empty()) << "the entry was not written before the kill";
    ASSERT_EQ(readAll(index).find("(entries/" + id + ".md)"), std::string::npos) << "the views were";
    c.next(c.in);
    EXPECT_NE(readAll(index).find("(entries/" + id + ".md)"), std::string::npos);
    EXPECT_NE(readAll(dir_ + "/by_topic/" + c.in.topic + ".md").find("(../entries/" + id + ".md)"),
              std::string::npos);
    EXPECT_NE(readAll(dir_ + "/by_topic/README.md").find("[" + c.in.topic + "]"), std::string::npos);
    // The digest is named after the month, the first seven characters of the date: 2025-03-14
    // belongs to 2025-03.md.
    std::string month = readAll(dir_ + "/digests/" + localDate(base::nowMs() / 1000).substr(0, 7) + ".md");
    EXPECT_NE(month.find("(../entries/" + id + ".md)"), std::string::npos) << month;
  }
}

// The same add killed later, after its views and before the journal's search
// index: the index is a FIFO where the rebuild reads the old one. The same
// add again, or a search by meaning, brings the index up to the entries.
TEST_F(JournalTest, AnAddKilledBeforeItsSearchIndexIsTakenUpByTheNextAddOrSearch) {
  ASSERT_TRUE(JournalAdd(cfg_, {"first", "note", "First", "lanterns over the harbour", {}, {}, ""}));
  // The index must exist before the kill, since the helper reads it and puts a FIFO in its place.
  ASSERT_TRUE(ReindexJournal(cfg_));
  auto indexed = [&](const std::string& id) {
    // An index that cannot be read counts as not holding the entry. The slash before the id keeps
    // a longer id with the same ending from matching.
    auto ix = ReadIndex(cfg_.JournalBin());
    if (!ix) return false;
    return std::any_of(ix->Entries.begin(), ix->Entries.end(),
                       [&](const Entry& e) { return e.SrcPath.ends_with("/" + id + ".md"); });
  };
  for (const AfterAKill& c : std::vector<AfterAKill>{
           {"the same add again", {"second", "winner", "Second", "copper kettles whistle at dawn", {}, {}, ""},
            addAgain()},
           {"a search",
            {"third", "loser", "Third", "glaciers carve slow valleys", {}, {}, ""},
            [&](const JournalInput& in) {
              // The query is the entry's own body, so once the index holds the entry it must come
              // first; the other two still follow.
              auto rows = JournalSearch(cfg_, {.query = in.body});
              ASSERT_EQ(rows.size(), 3u);
              EXPECT_EQ(rows.front().ID, idOf(in));
            }},
       }) {
    SCOPED_TRACE(c.name);
    addKilledReading(cfg_.JournalBin(), c.in);
    const std::string id = idOf(c.in);
    ASSERT_FALSE(id.empty()) << "the entry was not written before the kill";
    ASSERT_NE(readAll(dir_ + "/INDEX.md").find("(entries/" + id + ".md)"), std::string::npos)
        << "the views were not written before the kill";
    ASSERT_FALSE(indexed(id)) << "the index was";
    c.next(c.in);
    EXPECT_TRUE(indexed(id));
  }
}

// Killed between its entry and the mark on the entry it supersedes, where it
// changes that one: the same add again marks it, and the views show it.
TEST_F(JournalTest, AnAddKilledBeforeMarkingWhatItSupersedesMarksItWhenRepeated) {
  entry("old", "2025-01-02", "t", "note");
  // The views are made before the add, so they list the old entry without a mark.
  ASSERT_TRUE(RegenerateJournal(cfg_));
  const std::string older = dir_ + "/entries/old.md";
  JournalInput in{"t", "decision", "New", "new body", {}, {}, "old"};
  addKilledChanging(older, in);
  const std::string id = idOf(in);
  ASSERT_FALSE(id.empty()) << "the entry was not written before the kill";
  ASSERT_EQ(parseEntryFile(older)->SupersededBy, "") << "the mark was";
  // The entry file is already there, so this add takes the path of a repeat, which must still
  // finish the mark and the views that the killed one left undone.
  auto again = JournalAdd(cfg_, in);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->ID, id);
  EXPECT_EQ(parseEntryFile(older)->SupersededBy, id);
  EXPECT_NE(readAll(dir_ + "/INDEX.md").find("[note] [superseded → " + id + "] **t**"), std::string::npos);
  // Results run from newest to oldest, so the entry of January 2025 is the last.
  EXPECT_EQ(JournalSearch(cfg_, {.topic = "t"}).back().SupersededBy, id);

  // Superseded again by a later entry: a repeat of the first add leaves that mark.
  auto later = JournalAdd(cfg_, {"t", "decision", "Later", "later body", {}, {}, "old"});
  ASSERT_TRUE(later);
  // The repeat fills in a mark only where there is none; otherwise it would take the old entry
  // back from the later one.
  ASSERT_TRUE(JournalAdd(cfg_, in));
  EXPECT_EQ(parseEntryFile(older)->SupersededBy, later->ID);
}

// The person saves the entry being superseded, written by hand, just as an
// add marks it: the mark is made on their save, which stays.
TEST_F(JournalTest, AHandSaveOfTheSupersededEntryDuringItsMarkIsKept) {
  entry("old", "2025-01-02", "t", "note", "mine: kept\n");
  const std::string older = dir_ + "/entries/old.md";
  int saves = 0;
  detail::setSharedChangeHook([&](const std::string& at) {
    // Saved once only, on the first call, with another outcome and another extra line, so that
    // their version can be told from the one the add had read.
    if (at == older && saves++ == 0) entry("old", "2025-01-02", "t", "loser", "mine: edited\n");
  });
  auto added = JournalAdd(cfg_, {"t", "decision", "New", "new body", {}, {}, "old"});
  detail::setSharedChangeHook({});
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_GT(saves, 0);
  auto old = parseEntryFile(older);
  ASSERT_TRUE(old);
  // The outcome and the extra line come from the person's save and the mark from the add: the mark
  // was put on the newer text, not on the earlier reading.
  EXPECT_EQ(old->Outcome, "loser");
  EXPECT_EQ(old->SupersededBy, added->ID);
  EXPECT_NE(readAll(older).find("\nmine: edited\n"), std::string::npos) << readAll(older);
}

// The person saves INDEX.md (their notes around the list) just as an add
// rewrites it, in place or by an editor's rename: the new list goes into
// their save, and no copy is left beside it.
TEST_F(JournalTest, AHandSaveOfTheIndexDuringAnAddIsKept) {
  ASSERT_TRUE(JournalAdd(cfg_, {"first", "note", "First", "first body", {}, {}, ""}));
  const std::string index = dir_ + "/INDEX.md";
  // "stale" stands between the markers and must be replaced; the notes outside them must stay.
  const std::string mine = std::string("my notes\n") + kIndexStart + "\nstale\n" + kIndexEnd + "\nmore notes\n";
  struct Case {
    const char* name;
    std::function<void()> save;
  };
  const Case cases[] = {
      {"in place", [&] { tessary::testing::writeAll(index, mine); }},
      {"by a rename",
       [&] {
         tessary::testing::writeAll(index + ".swp", mine);
         std::filesystem::rename(index + ".swp", index);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int saves = 0;
    detail::setSharedChangeHook([&](const std::string& at) {
      if (at == index && saves++ == 0) c.save();
    });
    // The body differs in each case. The same body would give the same id, and the second add
    // would be a repeat rather than a new entry.
    auto added = JournalAdd(cfg_, {"t", "note", "T", "body " + std::to_string(n++), {}, {}, ""});
    detail::setSharedChangeHook({});
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_GT(saves, 0);
    const std::string text = readAll(index);
    EXPECT_TRUE(text.starts_with(std::string("my notes\n") + kIndexStart + "\n- ")) << text;
    EXPECT_TRUE(text.ends_with(std::string(kIndexEnd) + "\nmore notes\n")) << text;
    EXPECT_NE(text.find("(entries/" + added->ID + ".md)"), std::string::npos) << text;
    // The entry added before the cases is listed too: the list is made from the entry files, not
    // from what the save held.
    EXPECT_NE(text.find("(entries/" + idOf({"first", "note", "First", "first body", {}, {}, ""}) + ".md)"),
              std::string::npos);
    EXPECT_EQ(text.find("stale"), std::string::npos) << text;
    for (const auto& f : std::filesystem::directory_iterator(dir_)) {
      EXPECT_FALSE(f.path().filename().string().starts_with("INDEX.md.")) << f.path();
    }
  }
}

TEST_F(JournalTest, OutsideAProject) {
  Config none = LoadConfig(root_.path());
  // Cleared by hand, so that the test does not depend on what lies above the temporary folder.
  none.ProjectRoot.clear();
  auto r = JournalAdd(none, {"t", "winner", "x", "b", {}, {}, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNoProjectMessage);
  EXPECT_TRUE(JournalSearch(none, {}).empty());
  // No results must print as an empty array, not as null, for whoever parses the output.
  EXPECT_EQ(base::toJSON(toJSON(JournalSearch(none, {}))), "[]");
}

TEST_F(JournalTest, IndexMarkersAndEmptyViews) {
  // With no entries the views are still written, as bare headings and tables.
  ASSERT_TRUE(RegenerateJournal(cfg_));
  EXPECT_EQ(readAll(dir_ + "/INDEX.md"), std::string("# Journal — research findings index\n\n") + kIndexStart +
                                             "\n_No entries yet._\n" + kIndexEnd + "\n");
  EXPECT_EQ(readAll(dir_ + "/by_topic/README.md"), "# Topics\n\n| topic | entries | last |\n|---|--:|---|\n");
  EXPECT_EQ(readAll(dir_ + "/digests/README.md"), "# Digests\n\n| month | entries |\n|---|--:|\n");

  // "b" is written before "a" on the same date, to show that equal dates are ordered by id and not
  // by when the files were made. The later date of "c" puts it on top.
  entry("b", "2025-01-01", "t", "note");
  entry("a", "2025-01-01", "t", "note");
  entry("c", "2025-02-01", "t", "note");
  tessary::testing::writeAll(dir_ + "/INDEX.md", std::string("above\n") + kIndexStart + "\nold\n" + kIndexEnd +
                                                     "\nbelow\n");
  ASSERT_TRUE(RegenerateJournal(cfg_));
  EXPECT_EQ(readAll(dir_ + "/INDEX.md"),
            std::string("above\n") + kIndexStart +
                "\n- 2025-02-01 [note] **t**: [T c](entries/c.md) — body of c\n"
                "- 2025-01-01 [note] **t**: [T a](entries/a.md) — body of a\n"
                "- 2025-01-01 [note] **t**: [T b](entries/b.md) — body of b\n" +
                kIndexEnd + "\nbelow\n");
  // Made again from the same entries, the person's file is not replaced.
  const auto inode = [&] {
    // A file replaced by a rename gets a new inode, so an equal number shows that the file was
    // left in place. A failed stat gives 0.
    struct ::stat st {};
    return ::stat((dir_ + "/INDEX.md").c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const ino_t before = inode();
  ASSERT_TRUE(RegenerateJournal(cfg_));
  EXPECT_EQ(inode(), before);
  // With the end marker before the start there is no place for the list, and the file is begun
  // again with its heading.
  tessary::testing::writeAll(dir_ + "/INDEX.md", std::string(kIndexEnd) + "\n" + kIndexStart + "\n");
  ASSERT_TRUE(RegenerateJournal(cfg_));
  EXPECT_EQ(readAll(dir_ + "/INDEX.md").rfind("# Journal — research findings index\n\n", 0), 0u);

  // One that is no file to read (a FIFO) is replaced whole, never opened.
  const std::string index = dir_ + "/INDEX.md";
  ASSERT_EQ(::unlink(index.c_str()), 0);
  ASSERT_EQ(::mkfifo(index.c_str(), 0644), 0);
  // Run in another thread because opening a FIFO for reading waits for a writer; a wrong open then
  // shows as a timeout and not as a hang.
  auto regen = std::async(std::launch::async, [&] { return RegenerateJournal(cfg_).has_value(); });
  if (regen.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ::close(::open(index.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // lets the read end
    ADD_FAILURE() << "the FIFO was opened";
  }
  EXPECT_TRUE(regen.get());
  EXPECT_EQ(readAll(index).rfind("# Journal — research findings index\n\n", 0), 0u);
}

// An entry whose title holds the list's markers (an agent recording a
// finding about the journal itself): each regeneration gives one list
// between the markers, the person's lines around it kept, nothing added.
TEST_F(JournalTest, AnEntryHoldingTheMarkersLeavesOneList) {
  write(dir_ + "/INDEX.md", std::string("above\n") + kIndexStart + "\n" + kIndexEnd + "\nbelow\n");
  // The end marker comes first in the title, so if it were copied as it is, the next regeneration
  // would take the list to end inside this line and leave the rest below it.
  ASSERT_TRUE(JournalAdd(cfg_, {"journal", "gotcha", std::string("keep ") + kIndexEnd + " and " + kIndexStart,
                                "**TL;DR**: a marker in a title", {}, {}, ""}));
  ASSERT_TRUE(JournalAdd(cfg_, {"journal", "note", "Later", "later body", {}, {}, ""}));
  std::string once = readAll(dir_ + "/INDEX.md");
  // A second regeneration reads the list that holds the odd title; equal text shows that nothing
  // piles up from one run to the next.
  ASSERT_TRUE(RegenerateJournal(cfg_));
  EXPECT_EQ(readAll(dir_ + "/INDEX.md"), once);
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = once.find(what); at != std::string::npos; at = once.find(what, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count(kIndexStart), 1u) << once;
  EXPECT_EQ(count(kIndexEnd), 1u) << once;
  EXPECT_EQ(count("[Later]"), 1u) << once;
  EXPECT_TRUE(once.starts_with(std::string("above\n") + kIndexStart + "\n")) << once;
  EXPECT_TRUE(once.ends_with(std::string(kIndexEnd) + "\nbelow\n")) << once;
}

TEST_F(JournalTest, AFullDiskLeavesEveryViewAsItWas) {
  entry("a", "2025-01-01", "t", "note");
  entry("b", "2025-02-01", "u", "note");
  // The long line makes INDEX.md much bigger than the other views, so that a limit can be set
  // which it exceeds while small pages may still fit.
  tessary::testing::writeAll(dir_ + "/INDEX.md", std::string(400, 'x') + "\n" + kIndexStart + "\n" + kIndexEnd + "\n");
  ASSERT_TRUE(RegenerateJournal(cfg_));
  const char* views[] = {"INDEX.md", "by_topic/README.md", "by_topic/t.md", "digests/README.md",
                         "digests/2025-01.md"};
  std::map<std::string, std::string> before;
  for (const char* v : views) before[v] = readAll(dir_ + "/" + v);
  // Chosen to touch each view in the list: it adds to topic t and to January 2025, and so also to
  // both README tables and to INDEX.md.
  entry("c", "2025-01-02", "t", "note");
  {
    // Half of the old INDEX.md is too little for the new one. The limit ends with this block,
    // before the views are read back.
    tessary::testing::FileSizeLimit full(before["INDEX.md"].size() / 2);
    EXPECT_FALSE(RegenerateJournal(cfg_));
  }
  for (const char* v : views) {
    SCOPED_TRACE(v);
    EXPECT_EQ(readAll(dir_ + "/" + v), before[v]);
  }
}

TEST_F(JournalTest, TopicPagesAndDigests) {
  // The dates run against the order of outcomes on purpose: winner, decision and loser come out in
  // that order, although the loser is older than the decision.
  entry("e1", "2025-03-05", "my topic", "loser");
  entry("e2", "2025-03-01", "my topic", "winner");
  entry("e3", "2025-04-02", "my topic", "decision");
  entry("e4", "2025-03-09", "other", "zeta");
  entry("e5", "2025-03-02", "other", "alpha");
  entry("e6", "2025-03-03", "other", "zeta");
  ASSERT_TRUE(RegenerateJournal(cfg_));
  EXPECT_EQ(readAll(dir_ + "/by_topic/my_topic.md"),
            "# topic: my topic\n\n_3 entries_\n\n\n## winner\n\n- 2025-03-01 [T e2](../entries/e2.md) — body of e2\n"
            "\n## decision\n\n- 2025-04-02 [T e3](../entries/e3.md) — body of e3\n"
            "\n## loser\n\n- 2025-03-05 [T e1](../entries/e1.md) — body of e1\n");
  // Outcomes outside the list share a rank: they interleave by date.
  EXPECT_EQ(readAll(dir_ + "/by_topic/other.md"),
            "# topic: other\n\n_3 entries_\n\n\n## alpha\n\n- 2025-03-02 [T e5](../entries/e5.md) — body of e5\n"
            "\n## zeta\n\n- 2025-03-03 [T e6](../entries/e6.md) — body of e6\n"
            "- 2025-03-09 [T e4](../entries/e4.md) — body of e4\n");
  // The last column is the newest date in the topic, and the link uses the file form of the name,
  // my_topic for "my topic".
  EXPECT_EQ(readAll(dir_ + "/by_topic/README.md"),
            "# Topics\n\n| topic | entries | last |\n|---|--:|---|\n| [my topic](my_topic.md) | 3 | 2025-04-02 |\n"
            "| [other](other.md) | 3 | 2025-03-09 |\n");
  // A digest groups by topic and then by outcome, with the date deciding within equal rank: the
  // zeta of March 3 comes before that of March 9.
  EXPECT_EQ(readAll(dir_ + "/digests/2025-03.md"),
            "# 2025-03\n\n_5 entries_\n\n\n## my topic\n\n- [winner] [T e2](../entries/e2.md) — body of e2\n"
            "- [loser] [T e1](../entries/e1.md) — body of e1\n"
            "\n## other\n\n- [alpha] [T e5](../entries/e5.md) — body of e5\n"
            "- [zeta] [T e6](../entries/e6.md) — body of e6\n- [zeta] [T e4](../entries/e4.md) — body of e4\n");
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
  // The dates are compared as text. "2025-03-05" sorts after "2025-03", so since keeps the entry
  // while until drops it and leaves only February. A k of 0 sets no limit here.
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
  // Added after the index was built, so the index has no vector for it.
  entry("d", "2025-05-01", "t", "note");
  // Not in the index (the folder's time older than the index's, so the
  // search does not build it again): -1.
  std::filesystem::last_write_time(dir_ + "/entries",
                                   std::filesystem::last_write_time(cfg_.JournalBin()) - std::chrono::seconds(1));
  // "c" is the oldest of the four, so it can only be first by its meaning, and "d", the newest,
  // only last for want of a vector.
  EXPECT_EQ(ids(JournalSearch(cfg_, {.query = "body of c"})).front(), "c");
  EXPECT_EQ(ids(JournalSearch(cfg_, {.query = "body of c"})).back(), "d");
  // An index of another embedder's vectors (here each entry holds what
  // this one gives another) is made again before it ranks.
  ASSERT_TRUE(ReindexJournal(cfg_));
  auto ix = ReadIndex(cfg_.JournalBin());
  ASSERT_TRUE(ix.has_value());
  size_t n = ix->Entries.size();
  // Each entry takes the vector of the next, the last that of the first, so ranking by this index
  // would give wrong answers.
  for (size_t i = 0; i < n; i++) ix->Entries[i].Vec.assign(ix->vec((i + 1) % n).begin(), ix->vec((i + 1) % n).end());
  ASSERT_TRUE(WriteIndex(cfg_.JournalBin(), ix->Entries, 384, false, "bge-small-en-v1.5").has_value());
  // Equal times keep the age of the index from causing a rebuild, which leaves the embedder's name
  // as the reason for one.
  std::filesystem::last_write_time(dir_ + "/entries", std::filesystem::last_write_time(cfg_.JournalBin()));
  EXPECT_EQ(ids(JournalSearch(cfg_, {.query = "body of c"})).front(), "c");
  EXPECT_EQ(FileEmbedder(cfg_.JournalBin()), GetEmbedder(cfg_)->Name());
  auto rows = toJSON(JournalSearch(cfg_, {.tag = "x"}));
  // The order of the keys is fixed, the tags are joined into one text, and fields without a value
  // are written as empty text rather than left out.
  EXPECT_EQ(base::toJSON(rows[0]),
            R"({"id":"a","date":"2025-03-05","topic":"t","outcome":"winner","title":"T a","tldr":"body of a",)"
            R"("tags":"x, y","supersedes":"","superseded_by":"","doc":""})");
}

TEST_F(JournalTest, CommitsOfTwoRepositories) {
  std::string app = root_.path() + "/my-app";
  std::filesystem::create_directories(app);
  for (const std::string& d : {work_, app}) {
    git(d, {"init", "-q"});
    // An empty commit is enough: a repository needs a HEAD before its commit can be recorded.
    git(d, {"commit", "-q", "--allow-empty", "-m", "one"});
  }
  cfg_.BackupRepos = {app, root_.path() + "/not-a-repo"};
  TextPairs pairs = commits(cfg_);
  // The project's repository comes first, then the configured ones; the folder that is no
  // repository is left out without an error.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "work");
  EXPECT_EQ(pairs[1].first, "my-app");
  EXPECT_EQ(pairs[1].second, gitHead(app));
  EXPECT_EQ(pairs[1].second.size(), 12u);

  auto a = JournalAdd(cfg_, {"t", "winner", "A", "a", {}, {}, ""});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Commits, pairs);
  // Marks the first entry and so rewrites its file, which is then read back to show that its
  // commits came through.
  auto b = JournalAdd(cfg_, {"t", "winner", "B", "b", {}, {}, a->ID});
  ASSERT_TRUE(b);
  auto back = parseEntryFile(a->Path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SupersededBy, b->ID);
  EXPECT_EQ(back->Commits, pairs);
}

TEST_F(JournalTest, CommandLineJournalTakesTwentyForZero) {
  // More than twenty, so that a limit of twenty can be told from no limit.
  for (int i = 0; i < 25; i++) entry(base::format("e%02d", i), "2025-01-01", "t", "note");
  CLIRun r = runMemory({"journal", "-k", "0"}, work_, home_, memHome_);
  ASSERT_EQ(r.code, 0) << r.err;
  auto v = base::parseJSON(r.out);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 20u);
  // Started outside the project: an empty array and no error.
  r = runMemory({"journal", "-k", "3", "--topic", "none"}, root_.path(), home_, memHome_);
  EXPECT_EQ(r.out, "[]\n");
}

}  // namespace
}  // namespace tessary::memory::testing
