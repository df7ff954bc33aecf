// The pinned and protocol blocks in context files: the marked-block writer,
// the remover, the pinned list and where it goes, and the hub's note.
#include "hub/memory/context_blocks.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "hub/memory/operations.h"
#include "hub/memory/record.h"
#include "memory_fixture.h"

namespace tessary::memory::testing {
namespace {

namespace fs = std::filesystem;
using tessary::testing::readAll;

// The markers are plain HTML comments, and the writer takes them as arguments, so these tests need
// not depend on the real pinned and protocol markers.
const std::string kBegin = "<!-- BEGIN x -->", kEnd = "<!-- END x -->";
const std::string kBlock = kBegin + "\nnew\n" + kEnd + "\n";

// Gives the tests a folder for scratch files and a way to add a pinned memory. The pin helper
// loads the config afresh each time, so a project made just before is seen. Its ASSERT ends only
// the helper, not the calling test.
class Blocks : public MemoryTest {
 protected:
  std::string file(const std::string& name) { return root_.path() + "/files/" + name; }
  void pin(const std::string& scope, const std::string& name, const std::string& desc, const std::string& body) {
    MemoryInput in;
    in.name = name;
    in.type = "preference";
    in.description = desc;
    in.body = body;
    in.pinned = true;
    auto added = AddMemory(LoadConfig(), scope, in);
    ASSERT_TRUE(added.has_value()) << added.error().message();
  }
};

TEST_F(Blocks, TheWriterPutsTheBlockBetweenItsMarkersAndLeavesTheRest) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    std::string word, after;
  };
  // Appending first trims line feeds from the end of the old text and then puts "\n\n" before the
  // block, so "notes" and "notes\n" end up the same. An existing empty file therefore starts with
  // two line feeds, while a missing file gets the block alone.
  const std::vector<Case> cases = {
      {"no file", nullptr, "created", kBlock},
      {"the person's notes", "notes\n", "appended", "notes\n\n" + kBlock},
      {"no final line feed", "notes", "appended", "notes\n\n" + kBlock},
      {"an empty file", "", "appended", "\n\n" + kBlock},
      {"an old block", "top\n<!-- BEGIN x -->\nold\n<!-- END x -->\nbottom\n", "updated",
       "top\n" + kBegin + "\nnew\n" + kEnd + "\nbottom\n"},
      {"the same block", "top\n<!-- BEGIN x -->\nnew\n<!-- END x -->\n", "unchanged",
       "top\n<!-- BEGIN x -->\nnew\n<!-- END x -->\n"},
      {"markers out of order", "<!-- END x -->\n<!-- BEGIN x -->\n", "appended",
       "<!-- END x -->\n<!-- BEGIN x -->\n\n" + kBlock},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // n is raised as the path is built, so it already counts the current case: the seventh, with
    // its markers out of order, is the one for which the second write below reports "updated".
    std::string path = file("sub/f" + std::to_string(n++) + ".md");
    if (c.before) write(path, c.before);
    auto before = c.before ? fs::last_write_time(path) : fs::file_time_type();
    EXPECT_EQ(writeMarkedBlock(path, kBlock, kBegin, kEnd), c.word);
    EXPECT_EQ(readAll(path), c.after);
    if (c.word == "unchanged") {
      // An unchanged block must not cause a write at all, which the kept modification time shows.
      EXPECT_EQ(fs::last_write_time(path), before);
    }
    // Only the first begin marker counts: a stray one is taken into the block.
    EXPECT_EQ(writeMarkedBlock(path, kBlock, kBegin, kEnd), n == 7 ? "updated" : "unchanged");
  }
  // A folder at the target path is reported by its own word and is neither replaced nor treated as
  // a failed write.
  fs::create_directories(file("folder.md"));
  EXPECT_EQ(writeMarkedBlock(file("folder.md"), kBlock, kBegin, kEnd), "skipped");
  // A person's 0600 file keeps its bits; no temporary file stays behind.
  write(file("private.md"), "mine\n");
  fs::permissions(file("private.md"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(writeMarkedBlock(file("private.md"), kBlock, kBegin, kEnd), "appended");
  EXPECT_EQ(tessary::testing::modeOf(file("private.md")), 0600u);
  EXPECT_FALSE(fs::exists(file("private.md.vellumark.tmp")));
}

TEST_F(Blocks, TheRemoverGivesBackThePersonsTextAndDeletesWhatTheStoreMade) {
  Config cfg = LoadConfig();
  std::string pinned = PinnedBlock(cfg).text, protocol = ProtocolBlock(cfg);
  auto both = [&](const std::string& path) {
    EXPECT_NE(writeMarkedBlock(path, pinned, kPinnedBegin, kPinnedEnd), "failed");
    EXPECT_NE(writeMarkedBlock(path, protocol, kProtocolBegin, kProtocolEnd), "failed");
  };
  // Removing the blocks also trims the blank lines at the end, so the text comes back with one
  // final line feed and not with the three it had.
  write(file("own.md"), "# Mine\n\nkeep this\n\n\n");
  both(file("own.md"));
  EXPECT_TRUE(removeBlocks(file("own.md")));
  EXPECT_EQ(readAll(file("own.md")), "# Mine\n\nkeep this\n");
  // The second call finds no block to take out and says so, which makes removal repeatable.
  EXPECT_FALSE(removeBlocks(file("own.md")));

  both(file("made.md"));
  EXPECT_TRUE(removeBlocks(file("made.md")));
  // Nothing but the two blocks was in there, so what remains is empty and the file itself is
  // deleted.
  EXPECT_FALSE(fs::exists(file("made.md")));

  // VS Code's instructions file holding only its preamble goes too.
  std::string vscode = home_ + "/.config/Code/User/prompts/vellumark.instructions.md";
  write(vscode, "---\napplyTo: \"**\"\n---\n\n");
  both(vscode);
  EXPECT_TRUE(removeBlocks(vscode));
  EXPECT_FALSE(fs::exists(vscode));

  // An end marker ahead of its begin marker encloses nothing, so the remover reports that it did
  // no work.
  write(file("odd.md"), "a\n" + std::string(kPinnedEnd) + "\n" + std::string(kPinnedBegin) + "\n");
  EXPECT_FALSE(removeBlocks(file("odd.md")));
}

// The person saves a file the store made, their own line in it, just as
// its blocks are taken out: where the cut is made, or just before the file,
// judged empty of theirs, would be deleted; in place or by a rename. Their
// save stays, and no copy is left beside it.
TEST_F(Blocks, ASaveWhileTheBlocksAreTakenOutIsKept) {
  Config cfg = LoadConfig();
  const std::string path = file("made.md");
  struct Case {
    const char* name;
    int at;  // the change of the file at which the save lands
    bool renamed;
  } cases[] = {{"at the cut", 1, false},
               {"at the cut, by a rename", 1, true},
               {"before the delete", 2, false},
               {"before the delete, by a rename", 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(writeMarkedBlock(path, ProtocolBlock(cfg), kProtocolBegin, kProtocolEnd), "created");
    int seen = 0;
    detail::setSharedChangeHook([&](const std::string& at) {
      if (at != path || ++seen != c.at) return;
      if (!c.renamed) return tessary::testing::writeAll(path, "# mine\n");
      tessary::testing::writeAll(path + ".swp", "# mine\n");
      fs::rename(path + ".swp", path);
    });
    bool changed = removeBlocks(path);
    detail::setSharedChangeHook({});
    EXPECT_GE(seen, c.at);
    EXPECT_FALSE(changed);
    EXPECT_EQ(readAll(path), "# mine\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file(""))) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"made.md"});
    fs::remove(path);
  }
}

TEST_F(Blocks, ThePinnedBlockListsEachNameOnceGlobalFirst) {
  Config cfg = LoadConfig();
  EXPECT_EQ(PinnedBlock(cfg).text, std::string(kPinnedBegin) + "\n# Pinned memories\n\n"
                                       "_(no pinned memories \xe2\x80\x94 set `pinned: true` on any memory to add one)_\n" +
                                       std::string(kPinnedEnd) + "\n");
  // The project is created after the first config was loaded; that config knows no project root,
  // so it is loaded again further down before the list is built.
  makeProject();
  pin("global", "style", "g", "global body");
  pin("project", "style", "p", "project body");
  pin("project", "deploy", "", "line one\nline two");
  cfg = LoadConfig();
  Pinned p = PinnedBlock(cfg);
  // Three memories are pinned but two share the name "style". The global one is taken first and
  // hides the project's, which leaves style and deploy. An empty description drops its italic line
  // altogether.
  EXPECT_EQ(p.count, 2);
  EXPECT_EQ(p.text, std::string(kPinnedBegin) +
                        "\n# Pinned memories\n\n"
                        "These 2 memories are flagged always-relevant. Treat them as standing user preferences / hard rules.\n\n"
                        "## style\n_g_\n\nglobal body\n\n"
                        "## deploy\n\nline one\nline two\n\n" +
                        std::string(kPinnedEnd) + "\n");
}

TEST_F(Blocks, TheSessionNoteHasNoMarkersAndNamesTheTools) {
  Config cfg = LoadConfig();
  // The second argument is the name put before "tools" in the closing sentence. With an empty name
  // the phrase is left out, as checked below.
  std::string note = SessionNote(cfg, "corvane");
  EXPECT_TRUE(note.starts_with("# Vellumark research protocol\n")) << note;
  EXPECT_TRUE(note.ends_with("\nThe memory and journal tools are among your corvane tools (memory_search, "
                             "journal_add, \xe2\x80\xa6)."))
      << note;
  EXPECT_EQ(note.find("<!--"), std::string::npos);
  EXPECT_EQ(SessionNote(cfg, "").find("among your"), std::string::npos);
  pin("global", "tabs", "", "always tabs");
  // The pinned list follows the tools sentence after one blank line, and the note ends without a
  // final line feed. With nothing pinned, as above, the note stops at the tools sentence and has
  // no empty list.
  note = SessionNote(LoadConfig(), "vellumark");
  EXPECT_TRUE(note.ends_with("(memory_search, journal_add, \xe2\x80\xa6).\n\n# Pinned memories\n\n"
                             "These 1 memories are flagged always-relevant. Treat them as standing user preferences / "
                             "hard rules.\n\n## tabs\n\nalways tabs"))
      << note;
  EXPECT_EQ(note.find("<!--"), std::string::npos);
}

TEST_F(Blocks, PinsReachTheAgentsAndTheProjectsFilesWithSecretsHiddenInTheProject) {
  makeProject();
  // The agent's folder must already exist for its global file to be written. The codex folder is
  // not made here, and the test ends by checking that it still is not there, although codex is
  // enabled.
  fs::create_directories(home_ + "/.claude");
  write(memHome_ + "/config.toml", "[agents]\nenabled = [\"claude\", \"codex\"]\n");
  CLIRun r = runMemory({"add", "--name", "db", "--body", "password: hunter2", "--pinned"}, work_, home_, memHome_,
                       {{"VELLUMARK_CONTEXT_FILES", "1"}});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string count = "These 1 memories are flagged always-relevant.";
  std::string global = readAll(home_ + "/.claude/CLAUDE.md");
  EXPECT_NE(global.find(count), std::string::npos) << global;
  // The global file keeps the body as written, because it stays in the person's own home. The
  // project's files may be shared, so there the value after "password:" is replaced.
  EXPECT_NE(global.find("password: hunter2"), std::string::npos);
  for (const char* name : {"/CLAUDE.md", "/AGENTS.md"}) {
    SCOPED_TRACE(name);
    std::string shared = readAll(work_ + name);
    EXPECT_NE(shared.find(count), std::string::npos) << shared;
    EXPECT_NE(shared.find("password: [hidden]"), std::string::npos);
    EXPECT_EQ(shared.find("hunter2"), std::string::npos);
  }
  // Agents that are not enabled, and the global files of absent ones, stay out.
  EXPECT_FALSE(fs::exists(work_ + "/GEMINI.md"));
  EXPECT_FALSE(fs::exists(home_ + "/.codex"));
  // Context files off: nothing rendered.
  Config off = LoadConfig();
  // The variable that turns context files on was handed only to the run above, so a config loaded
  // here has them off until the field is set by hand.
  EXPECT_EQ(RenderPinned(off), 0);
  off.ContextFiles = true;
  EXPECT_EQ(RenderPinned(off), 1);
}

// A pinned memory whose text holds the blocks' markers (an agent told to
// remember them, a memory from elsewhere): the block still ends at its own
// end marker, so unpinning takes all of it out of the person's file, and so
// does the remover, the protocol block and the person's text kept.
TEST_F(Blocks, AMemoryHoldingTheMarkersIsTakenOutWhole) {
  fs::create_directories(home_ + "/.claude");
  const std::string path = home_ + "/.claude/CLAUDE.md";
  write(path, "# mine\n");
  Config cfg = LoadConfig();
  cfg.ContextFiles = true;
  MemoryInput in;
  in.name = "markers";
  in.type = "note";
  in.body = "before\n" + std::string(kPinnedEnd) + "\nafter\n" + std::string(kProtocolBegin) + "\nlast\n" +
            std::string(kPinnedBegin) + "\n" + std::string(kProtocolEnd);
  in.pinned = true;
  ASSERT_TRUE(AddMemory(cfg, "global", in).has_value());
  ASSERT_EQ(writeMarkedBlock(path, ProtocolBlock(cfg), kProtocolBegin, kProtocolEnd), "appended");
  std::string pinned = readAll(path);
  EXPECT_NE(pinned.find("after"), std::string::npos) << pinned;

  ASSERT_TRUE(PinMemory(cfg, "markers", false, "global").has_value());
  std::string unpinned = readAll(path);
  EXPECT_EQ(unpinned, "# mine\n\n" + PinnedBlock(cfg).text + "\n" + ProtocolBlock(cfg));
  EXPECT_EQ(unpinned.find("after"), std::string::npos) << unpinned;

  ASSERT_TRUE(PinMemory(cfg, "markers", true, "global").has_value());
  EXPECT_TRUE(removeBlocks(path));
  EXPECT_EQ(readAll(path), "# mine\n");
}

}  // namespace
}  // namespace tessary::memory::testing
