// A space's documents: the name rules, writes with their sum, one level of
// undo, the 300-document and 1 MB limits, and the desk op's answers.
#include "hub/spaces/space_docs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "hub/docs/documents.h"
#include "hub/talk/threads.h"
#include "space_fixture.h"

namespace tessary::spaces {
namespace {

using base::json;
using tessary::testing::readAll;
using tessary::testing::writeAll;

// Drives a space's documents both through the functions themselves and through the desk op, with
// real files in the test's data folder. The fixture stores one space, "home", and wires the
// threads' document functions in as neighbours. A test then posts JSON with op(), which returns
// the parsed answer, and looks at the live file and the kept previous version on disk to see that
// the answer and the folder agree. The steps in a test build on each other: one write supplies the
// sum, the previous version or the name clash that a later step relies on, so their order matters.
class SpaceDocs : public SpacesTest {
 protected:
  void SetUp() override {
    SpacesTest::SetUp();
    SpaceDocNeighbours n;
    n.docKind = [](std::string_view name) { return docs::docKind(name); };
    // As the wiring fills them: the threads' own documents.
    n.readDiscussDoc = [](apphost::Desk&, const std::string& key, const std::string& thread,
                          const std::string& name) { return talk::readDoc(key, thread, name); };
    n.deleteDiscussDoc = [](apphost::Desk&, const std::string& key, const std::string& thread,
                            const std::string& name) { (void)talk::deleteDoc(key, thread, name); };
    // The neighbours are set for the process, not for this object, so they last until TearDown
    // sets empty ones.
    setSpaceDocNeighbours(std::move(n));
    // Must follow the base SetUp, which removes the preferences file this writes.
    storeSpaces(json::array({{{"id", "home"}, {"name", "Home"}, {"groups", json::array()}}}));
  }
  void TearDown() override {
    setSpaceDocNeighbours({});
    SpacesTest::TearDown();
  }
  // The name is joined as it stands, without the cleaning the op does, so callers give the
  // extension: doc("idea.md"), not doc("idea").
  std::string doc(const std::string& name) const { return spaceDocsRoot("home") + "/" + name; }
  std::string prev(const std::string& name) const { return spaceDocsPrev("home") + "/" + name; }
  // Fills in "home" only when the body names no space, so a test can ask for another one. The
  // status is the HTTP one: a refusal such as a bad name still comes with 200 and "ok" false, so
  // such callers leave the default.
  json op(const json& body, int status = 200) {
    json b = body;
    if (!b.contains("space")) b["space"] = "home";
    return answerOf(spaceDocsAPI, b, status);
  }
};

// An empty `clean` marks a refusal. A bare name gets ".md", so 100 letters come out as 103
// characters, while 101 letters are refused. In "notes-1.2" the ".2" does not count as an
// extension, yet ".pdf" and ".tsv" do and are refused. The name with a NUL needs explicit lengths,
// 6 for the name and 21 + 6 = 27 for the message, because a C string would end at the NUL.
TEST_F(SpaceDocs, NameRules) {
  struct Case {
    std::string name;
    std::string clean;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {"Plan", "Plan.md", ""},
      {"Notes.TXT", "Notes.TXT", ""},
      {"notes-1.2", "notes-1.2.md", ""},
      {"sheet.csv", "sheet.csv", ""},
      {"\\design\\v2.md", "design/v2.md", ""},
      {" /design/v2.md/ ", "design/v2.md", ""},
      {std::string(100, 'a'), std::string(100, 'a') + ".md", ""},
      {"report.pdf", "", "a space's documents are .md, .txt or .csv"},
      {"data.tsv", "", "a space's documents are .md, .txt or .csv"},
      {"a/b/c.md", "", "one folder at most in a document's name, e.g. design/v2.md"},
      {"", "", "a document needs a name"},
      {" / ", "", "a document needs a name"},
      {".hidden.md", "", "not a document name: .hidden.md"},
      {"design/..", "", "not a document name: design/.."},
      {"x:y.md", "", "not a document name: x:y.md"},
      {"a|b", "", "not a document name: a|b"},
      {std::string("a\0b.md", 6), "", std::string("not a document name: a\0b.md", 27)},
      {std::string(101, 'a'), "", "not a document name: " + std::string(101, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = cleanSpaceDoc(c.name);
    if (c.clean.empty()) {
      // An ASSERT and not an EXPECT, since error() may only be asked of a result without a value.
      // It ends the whole test, so later cases do not run after a failure here.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.clean);
    }
  }
}

TEST_F(SpaceDocs, NewWriteUndoAndTheSum) {
  EXPECT_EQ(op({{"op", "list"}}).dump(), R"({"docs":[],"ok":true})");
  EXPECT_EQ(op({{"op", "new"}, {"path", "idea"}})["path"], "idea.md");
  // A taken name is not an error for "new": it adds a number before the extension and answers with
  // the name it really used.
  EXPECT_EQ(op({{"op", "new"}, {"path", "idea"}})["path"], "idea-2.md");
  EXPECT_EQ(op({{"op", "new"}, {"path", "sheet.csv"}})["path"], "sheet.csv");
  EXPECT_EQ(readAll(doc("idea.md")), "# idea\n\n");
  EXPECT_EQ(readAll(doc("idea-2.md")), "# idea-2\n\n");
  // Only the .md documents start with a heading made from their name; the .csv starts empty.
  EXPECT_EQ(readAll(doc("sheet.csv")), "");

  // No sum is sent, so nothing is compared and the write goes through. "idea" is cleaned to
  // idea.md, the file made above, whose heading becomes the previous version; that is why the read
  // below reports "prev" as true.
  json a = op({{"op", "write"}, {"path", "idea"}, {"text", "A"}});
  EXPECT_EQ(a["path"], "idea.md");
  EXPECT_EQ(a["sum"], docSum("A"));
  json read = op({{"op", "read"}, {"path", "idea.md"}});
  EXPECT_EQ(read["text"], "A");
  EXPECT_EQ(read["prev"], true);
  // The sum is that of "A" and still matches. Once "B" is stored the same sum is out of date,
  // which the loop below uses.
  op({{"op", "write"}, {"path", "idea.md"}, {"text", "B"}, {"sum", read["sum"]}});

  // A stale sum leaves the file as it is, even for the same text.
  for (const char* text : {"C", "B"}) {
    json stale = op({{"op", "write"}, {"path", "idea.md"}, {"text", text}, {"sum", read["sum"]}});
    EXPECT_EQ(stale.dump(), R"({"changed":true,"error":"the document changed since it was opened","ok":false})");
  }
  EXPECT_EQ(readAll(doc("idea.md")), "B");

  // Undo swaps the two versions: "B" live with "A" kept becomes "A" live with "B" kept. A second
  // undo therefore works as a redo.
  EXPECT_EQ(op({{"op", "undo"}, {"path", "idea.md"}}).dump(), R"({"ok":true})");
  json back = op({{"op", "read"}, {"path", "idea.md"}});
  EXPECT_EQ(back["text"], "A");
  EXPECT_EQ(back["prev"], true);
  EXPECT_EQ(readAll(prev("idea.md")), "B");
  op({{"op", "undo"}, {"path", "idea.md"}});
  EXPECT_EQ(readAll(doc("idea.md")), "B");

  // The same text again touches nothing, not even the kept version.
  writeAll(prev("idea.md"), "kept");
  // Had this counted as a change, the live "B" would have replaced "kept" as the previous version.
  op({{"op", "write"}, {"path", "idea.md"}, {"text", "B"}});
  EXPECT_EQ(readAll(prev("idea.md")), "kept");

  // Delete, then undo: back, with no previous version left.
  op({{"op", "delete"}, {"path", "idea.md"}});
  EXPECT_FALSE(std::filesystem::exists(doc("idea.md")));
  op({{"op", "undo"}, {"path", "idea.md"}});
  EXPECT_EQ(readAll(doc("idea.md")), "B");
  EXPECT_EQ(op({{"op", "read"}, {"path", "idea.md"}})["prev"], false);
  EXPECT_EQ(op({{"op", "undo"}, {"path", "idea.md"}})["error"], "nothing to undo");

  // A stale sum on a missing document makes it again.
  EXPECT_EQ(op({{"op", "write"}, {"path", "gone.md"}, {"text", "x"}, {"sum", "0000000000000000"}})["ok"], true);
  struct ::stat st {};
  ASSERT_EQ(::stat(doc("gone.md").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: the
  // owner may write, others only read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A New whose answer was lost is sent again with the same key.
TEST_F(SpaceDocs, ANewSentAgainWithItsKeyMakesOneDocument) {
  auto made = [&](const std::string& path, const std::string& key) {
    return op({{"op", "new"}, {"path", path}, {"key", key}})["path"].get<std::string>();
  };
  EXPECT_EQ(made("plan", "k-new-1"), "plan.md");
  EXPECT_EQ(made("plan", "k-new-1"), "plan.md");
  EXPECT_EQ(made("plan.md", "k-new-1"), "plan.md") << "the same name, cleaned";
  EXPECT_EQ(made("plan", "k-new-2"), "plan-2.md") << "another press";
  EXPECT_EQ(made("other", "k-new-1"), "other.md") << "the same key with another name";
  EXPECT_EQ(op({{"op", "new"}, {"path", "plan"}})["path"], "plan-3.md") << "no key: always a new one";
  // Deleted since: made anew, and that one is given to the next repeat.
  EXPECT_EQ(op({{"op", "delete"}, {"path", "plan.md"}})["ok"], true);
  EXPECT_EQ(made("plan", "k-new-1"), "plan.md");
  EXPECT_EQ(made("plan", "k-new-1"), "plan.md");
  json docs = op({{"op", "list"}})["docs"];
  EXPECT_EQ(docs.size(), 4u) << docs.dump();
  json longKey = op({{"op", "new"}, {"path", "plan"}, {"key", std::string(101, 'k')}});
  EXPECT_EQ(longKey["error"], "the key is too long");
}

// A page that goes while its save is on its way sends its later typing
// after that save: whichever of the two the program takes first, the later
// text is the one kept, and neither lands over a version written meanwhile.
TEST_F(SpaceDocs, AWriteAfterOneOnItsWayLandsWhicheverComesFirst) {
  auto write = [&](const std::string& path, const std::string& text, const std::string& sum, const std::string& key,
                   const std::string& after = "") {
    return op({{"op", "write"}, {"path", path}, {"text", text}, {"sum", sum}, {"key", key}, {"after", after}});
  };
  const std::string base = op({{"op", "write"}, {"path", "a.md"}, {"text", "one"}, {"sum", ""}})["sum"];
  ASSERT_EQ(op({{"op", "write"}, {"path", "b.md"}, {"text", "one"}, {"sum", ""}})["sum"], base);

  // The first save lands first: the later one holds against what it wrote.
  EXPECT_EQ(write("a.md", "one two", base, "ka1")["ok"], true);
  EXPECT_EQ(write("a.md", "one two three", base, "ka2", "ka1")["ok"], true);
  EXPECT_EQ(readAll(doc("a.md")), "one two three");
  EXPECT_EQ(readAll(prev("a.md")), "one two");

  // The later one lands first: the first is refused as changed.
  EXPECT_EQ(write("b.md", "one two three", base, "kb2", "kb1")["ok"], true);
  json first = write("b.md", "one two", base, "kb1");
  EXPECT_EQ(first["changed"], true);
  EXPECT_EQ(readAll(doc("b.md")), "one two three");

  // Written meanwhile by another: neither lands, nor does a key of another
  // document count.
  op({{"op", "write"}, {"path", "c.md"}, {"text", "one"}, {"sum", ""}});
  EXPECT_EQ(write("c.md", "one two", base, "kc1")["ok"], true);
  op({{"op", "write"}, {"path", "c.md"}, {"text", "the agent's"}, {"sum", ""}});
  EXPECT_EQ(write("c.md", "one two three", base, "kc2", "kc1")["changed"], true);
  EXPECT_EQ(write("c.md", "one two three", base, "kc3", "ka2")["changed"], true);
  EXPECT_EQ(readAll(doc("c.md")), "the agent's");
  EXPECT_EQ(write("c.md", "x", base, std::string(101, 'k'))["error"], "the key is too long");
}

// An Undo whose answer was lost, sent again with its key, swaps once; the
// same key once the document changed since is an Undo of that change.
TEST_F(SpaceDocs, AnUndoSentAgainWithItsKeySwapsOnce) {
  op({{"op", "write"}, {"path", "u.md"}, {"text", "one"}, {"sum", ""}});
  op({{"op", "write"}, {"path", "u.md"}, {"text", "two"}, {"sum", ""}});
  auto undo = [&](const std::string& key) { return op({{"op", "undo"}, {"path", "u.md"}, {"key", key}})["ok"]; };
  EXPECT_EQ(undo("ku1"), true);
  EXPECT_EQ(undo("ku1"), true);
  EXPECT_EQ(readAll(doc("u.md")), "one");
  EXPECT_EQ(readAll(prev("u.md")), "two");
  EXPECT_EQ(undo("ku2"), true) << "another press";
  EXPECT_EQ(readAll(doc("u.md")), "two");
  op({{"op", "write"}, {"path", "u.md"}, {"text", "three"}, {"sum", ""}});
  EXPECT_EQ(undo("ku2"), true);
  EXPECT_EQ(readAll(doc("u.md")), "two");
  EXPECT_EQ(op({{"op", "undo"}, {"path", "u.md"}})["ok"], true) << "no key: always an Undo";
  EXPECT_EQ(readAll(doc("u.md")), "three");
}

// A rename or a keep whose answer was lost, sent again with its key, finds
// the document moved: it answers the name the first gave, and makes no
// second copy. The same key with other words, or once the document moved
// on, is another move.
TEST_F(SpaceDocs, ARenameOrKeepSentAgainWithItsKeyAnswersWhatTheFirstDid) {
  op({{"op", "write"}, {"path", "r.md"}, {"text", "one"}, {"sum", ""}});
  auto rename = [&](const std::string& from, const std::string& to, const std::string& key) {
    return op({{"op", "rename"}, {"path", from}, {"to", to}, {"key", key}});
  };
  EXPECT_EQ(rename("r.md", "s", "kr1")["path"], "s.md");
  EXPECT_EQ(rename("r.md", "s", "kr1")["path"], "s.md");
  EXPECT_EQ(rename("r.md", "t", "kr1")["error"], "no such document: r.md") << "other words: another rename";
  EXPECT_EQ(rename("s.md", "t", "kr2")["path"], "t.md");
  EXPECT_EQ(rename("r.md", "s", "kr1")["error"], "no such document: r.md") << "moved on since";
  EXPECT_EQ(op({{"op", "rename"}, {"path", "r.md"}, {"to", "s"}})["error"], "no such document: r.md");

  auto thread = talk::newThread("space:home", "Plans");
  ASSERT_TRUE(thread.has_value());
  ASSERT_TRUE(talk::writeDoc("space:home", thread->id, "plan.md", "# Plan\n").has_value());
  auto keep = [&] { return op({{"op", "keep"}, {"path", "plan.md"}, {"thread", thread->id}, {"key", "kk1"}}); };
  // Sent twice at once too: the second, having read the thread's document
  // before the first kept it, still makes no copy of its own.
  auto other = std::async(std::launch::async, keep);
  json first = keep();
  json second = other.get();
  EXPECT_EQ(first["path"], "plan.md") << first;
  EXPECT_EQ(second["path"], "plan.md") << second;
  EXPECT_EQ(keep()["path"], "plan.md");
  auto names = listSpaceDocs("home");
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const SpaceDocInfo& d) { return d.path.starts_with("plan"); }),
            1);
}

// These refusals all come with status 200. "changed" is false in each, which sets them apart from
// a stale sum, where the page is told the document changed under it.
TEST_F(SpaceDocs, RefusalsOfTheOp) {
  struct Case {
    json body;
    std::string error;
  } cases[] = {
      {{{"op", "new"}, {"path", "report.pdf"}}, "a space's documents are .md, .txt or .csv"},
      {{{"op", "read"}, {"path", "a/b/c.md"}}, "one folder at most in a document's name, e.g. design/v2.md"},
      {{{"op", "read"}, {"path", "x:y.md"}}, "not a document name: x:y.md"},
      {{{"op", "read"}, {"path", "nope"}}, "no such document: nope"},
      {{{"op", "delete"}, {"path", "nope.md"}}, "no such document: nope.md"},
      {{{"op", "rename"}, {"path", "nope.md"}, {"to", "b"}}, "no such document: nope.md"},
      {{{"op", "keep"}, {"path", "x.md"}, {"thread", "abcdef"}}, "no such discussion"},
      {{{"op", "bogus"}}, "unknown op \"bogus\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    json got = op(c.body);
    EXPECT_EQ(got["ok"], false);
    // The message repeats the name as it was asked for: "nope" comes back without the ".md" that
    // cleaning would add.
    EXPECT_EQ(got["error"], c.error);
    EXPECT_EQ(got["changed"], false);
  }
  // The body has no op, yet the answer is about the space. "Home" below is the stored space's
  // name, not its id, and does not find it.
  EXPECT_EQ(op({{"space", "nope"}}, 404).dump(), R"({"error":"no such space","ok":false})");
  EXPECT_EQ(op({{"space", "Home"}}, 404)["error"], "no such space");
  base::Request r;
  // Built by hand because op() can only send JSON it has serialized itself.
  r.body = std::string(kSpaceDocsBodyLimit + 1, ' ');
  EXPECT_EQ(spaceDocsAPI(*desk, r).status, 400);
}

TEST_F(SpaceDocs, KeepingMovesAThreadDocumentIntoTheSpace) {
  auto thread = talk::newThread("space:home", "Plans");
  ASSERT_TRUE(thread.has_value());
  ASSERT_TRUE(talk::writeDoc("space:home", thread->id, "drafts/plan.md", "# Plan\n").has_value());
  ASSERT_TRUE(talk::writeDoc("space:home", thread->id, "table.csv", "a,b\n").has_value());
  // Takes the name the first keep would want, so that keep has to choose another. The test fixes
  // only that the name differs and that neither text is lost.
  writeAll(doc("plan.md"), "already here");

  json kept = op({{"op", "keep"}, {"path", "drafts/plan.md"}, {"thread", thread->id}});
  EXPECT_EQ(kept["ok"], true) << kept;
  std::string name = kept.value("path", "");
  EXPECT_NE(name, "plan.md");
  EXPECT_EQ(readAll(doc(name)), "# Plan\n");
  EXPECT_EQ(readAll(doc("plan.md")), "already here");
  // Keeping is a move: the thread's copy goes once the space has the text.
  EXPECT_FALSE(talk::readDoc("space:home", thread->id, "drafts/plan.md").has_value());

  EXPECT_EQ(op({{"op", "keep"}, {"path", "table.csv"}, {"thread", thread->id}})["path"], "table.csv");
  EXPECT_EQ(readAll(doc("table.csv")), "a,b\n");
  // The first keep took the document out of the thread, so asking again finds none there, although
  // the space now has one of that name.
  EXPECT_EQ(op({{"op", "keep"}, {"path", "table.csv"}, {"thread", thread->id}})["error"], "no such document: table.csv");
  EXPECT_EQ(op({{"op", "keep"}, {"path", "x.md"}, {"thread", "abcdef"}})["error"], "no such discussion");
}

TEST_F(SpaceDocs, RenameKeepsThePreviousVersionUnderTheOldName) {
  // Two writes, so that "one" is kept as the previous version and "two" is live before the rename.
  op({{"op", "write"}, {"path", "design/a.md"}, {"text", "one"}});
  op({{"op", "write"}, {"path", "design/a.md"}, {"text", "two"}});
  op({{"op", "write"}, {"path", "b.md"}, {"text", "b"}});
  // The target is cleaned before it is compared, so "b" meets the existing b.md. The refusal
  // leaves design/a.md in place for the rename that follows.
  EXPECT_EQ(op({{"op", "rename"}, {"path", "design/a.md"}, {"to", "b"}})["error"], "b.md is there already");
  EXPECT_EQ(op({{"op", "rename"}, {"path", "design/a.md"}, {"to", "c"}})["path"], "c.md");
  EXPECT_EQ(readAll(doc("c.md")), "two");
  // The folder goes with its last document.
  EXPECT_FALSE(std::filesystem::exists(spaceDocsRoot("home") + "/design"));
  EXPECT_EQ(readAll(prev("design/a.md")), "one");
}

TEST_F(SpaceDocs, LimitsOfSizeAndCount) {
  // The byte 0xFF cannot occur in UTF-8.
  auto notText = writeSpaceDoc("home", "x", "\xff", "");
  ASSERT_FALSE(notText.has_value());
  EXPECT_EQ(notText.error().message(), "a document is text");
  // The limit itself is allowed: kDocBytes bytes pass and one more is refused.
  std::string mb(kDocBytes, 'x');
  EXPECT_TRUE(writeSpaceDoc("home", "big", mb, "").has_value());
  auto over = writeSpaceDoc("home", "big", mb + "x", "");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "more than 1 MB in one document: split it");

  // With big.md from above these 299 files make 300. They are written straight to the folder, so
  // the count has to come from the disk.
  for (int i = 1; i < 300; ++i) writeAll(doc("d" + std::to_string(i) + ".md"), "# d");
  auto full = writeSpaceDoc("home", "one-more", "x", "");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "this space has 300 documents: delete some first");
  // Replacing d7.md adds no document, so it passes even when the space is full.
  EXPECT_TRUE(writeSpaceDoc("home", "d7", "changed", "").has_value());
  EXPECT_EQ(listSpaceDocs("home").size(), 300u);
}

// The peak memory of this process, in bytes (its VmHWM).
size_t peakMemory() {
  std::string status = readAll("/proc/self/status");
  auto at = status.find("VmHWM:");
  // Skips the 6 characters of the label; stoull passes over the blanks and stops before the unit.
  // The figure is in kB, so 2048 gives 2097152 bytes. Without the label the answer is 0.
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

// A file put in the docs folder by other means is measured before it is
// read: one of 256 MB (sparse, so the disk holds none of it) is "too large"
// to read, to write over or to undo, and stays; a FIFO at a document's name
// is no document, and a write there does not wait on it.
TEST_F(SpaceDocs, OnlyRegularFilesWithinTheLimitAreRead) {
  writeAll(doc("big.md"), "# big\n");
  // Lengthens the file without writing data, so it reads as its heading followed by zero bytes.
  ASSERT_EQ(::truncate(doc("big.md").c_str(), off_t{256} << 20), 0);
  const std::string tooLarge = "big.md is too large: more than 1 MB in one document";
  // The high-water mark never falls, so the difference taken below shows a large read even if its
  // memory was freed at once.
  size_t before = peakMemory();
  auto read = readSpaceDoc("home", "big.md");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), tooLarge);
  json answered = op({{"op", "read"}, {"path", "big.md"}});
  EXPECT_EQ(answered["ok"], false);
  EXPECT_EQ(answered["error"], tooLarge);
  auto tool = spaceDocsRun("home", {{"op", "read"}, {"path", "big.md"}});
  EXPECT_FALSE(tool.ok);
  EXPECT_EQ(tool.text, tooLarge);
  // Loading the file whole would need 256 MB, far above this bound, while ordinary allocations
  // stay well below it.
  EXPECT_LT(peakMemory() - before, size_t{64} << 20);

  auto over = writeSpaceDoc("home", "big.md", "small now", "");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), tooLarge);
  // Gives undo something to put back, so the refusal comes from the size of the live file and not
  // from a missing previous version.
  writeAll(prev("big.md"), "an older one");
  auto undo = undoSpaceDoc("home", "big.md");
  ASSERT_FALSE(undo.has_value());
  EXPECT_EQ(undo.error().message(), tooLarge);
  EXPECT_EQ(std::filesystem::file_size(doc("big.md")), uint64_t{256} << 20);
  EXPECT_EQ(readAll(prev("big.md")), "an older one");
  // Listed, with the title its first bytes give.
  auto listed = listSpaceDocs("home");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].title, "big");

  ASSERT_EQ(::mkfifo(doc("pipe.md").c_str(), 0644), 0);
  EXPECT_EQ(listSpaceDocs("home").size(), 1u);
  auto pipe = readSpaceDoc("home", "pipe.md");
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().message(), "no such document: pipe.md");
  // Opening a FIFO to read blocks until someone opens it to write, so the write runs on its own
  // thread and the test can time it.
  auto written = std::async(std::launch::async, [] { return writeSpaceDoc("home", "pipe.md", "words", ""); });
  // The future from std::async waits in its destructor, so leaving the test with the write still
  // blocked would hang; the open below supplies the other end first.
  if (written.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Let the blocked open go, so the case ends with its failure.
    int fd = ::open(doc("pipe.md").c_str(), O_WRONLY | O_CLOEXEC);
    ::close(fd);
    FAIL() << "the write waited on the FIFO";
  }
  EXPECT_TRUE(written.get().has_value());
  EXPECT_EQ(readAll(doc("pipe.md")), "words");
}

TEST_F(SpaceDocs, ListingTitlesAndTheText) {
  writeAll(doc("plan.md"), "---\n\n##  The plan  \nmore");
  // The blank first line is passed over and the 90 letters are cut to 80 for the title.
  writeAll(doc("design/v2.md"), "\n" + std::string(90, 'w'));
  writeAll(doc(".secret.md"), "x");
  writeAll(doc(".git/x.md"), "x");
  // Listed although its two folders are more than the name rules let a document have.
  writeAll(doc("deep/er/x.md"), "deep");
  writeAll(doc("pic.png"), "x");
  std::filesystem::create_symlink(doc("plan.md"), doc("link.md"));
  // An hour ahead puts plan.md first, as the newest. The other two are written almost together, so
  // their order is not relied on and they are sorted below.
  std::filesystem::last_write_time(doc("plan.md"), std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  auto docs = listSpaceDocs("home");
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].path, "plan.md");
  EXPECT_EQ(docs[0].title, "The plan");
  std::vector<std::string> rest{docs[1].path, docs[2].path};
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"deep/er/x.md", "design/v2.md"}));
  for (const auto& d : docs) {
    if (d.path == "design/v2.md") {
      EXPECT_EQ(d.title, std::string(80, 'w'));
    }
  }
  EXPECT_EQ(spaceDocsText({}, 0), "The space has no documents of its own yet.");
  // Ages count from the fixture's fixed clock in milliseconds: 120'000 is 2 minutes. An empty
  // title leaves out the brackets, and a limit of 2 leaves 1 of the 3 for the last line.
  std::vector<SpaceDocInfo> list = {{"a.md", "A", 1, now - 120'000, false}, {"b.md", "", 1, now, false},
                                    {"c.md", "", 1, now, false}};
  EXPECT_EQ(spaceDocsText(list, 2), "- a.md (A), changed 2 min ago\n- b.md, changed just now\n"
                                    "- and 1 more (space_docs lists them all)\n");
  // The op is trimmed and "plan" gets its ".md"; the text comes back raw, with the lines the title
  // skips.
  EXPECT_EQ(spaceDocsRun("home", {{"op", " read "}, {"path", "plan"}}).text, "---\n\n##  The plan  \nmore");
  auto missing = spaceDocsRun("home", {{"op", "read"}, {"path", "nope.md"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "no such document: nope.md");
}

}  // namespace
}  // namespace tessary::spaces
