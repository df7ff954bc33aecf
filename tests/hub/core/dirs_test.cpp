/*
 * Checks which folder the program uses for its data: how one under an older name is taken over,
 * how a variable overrides the choice, and how Claude conversation folders follow a move. What
 * happened to a folder is reported as notes, which takeFolderNotes() hands out and empties. That
 * list is shared by the process, so tests drain it before they act and read it afterwards. Some
 * tests also change the environment or the home folder, and undo this at their end.
 */
#include "hub/core/dirs.h"

#include <sys/stat.h>

#include <filesystem>

#include <openssl/sha.h>
#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/text/encoding.h"
#include "hub/core/config.h"
#include "test_support.h"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// symlink_status looks at the link itself. Plain status would follow it and report the folder
// behind it.
bool isLink(const std::string& p) { return fs::is_symlink(fs::symlink_status(p)); }

class AdoptDir : public ::testing::Test {
 protected:
  // Notes left by an earlier test would otherwise be counted in this one.
  void SetUp() override { (void)takeFolderNotes(); }
  TempDir tmp;
  // Built from tmp, which must stay declared above it because members are initialised in
  // declaration order. Neither folder exists until a test makes it.
  std::string oldDir = tmp.file("share/corvane");
  std::string newDir = tmp.file("share/vellumark-tessary");
};

TEST_F(AdoptDir, NothingOldMeansTheNewNameAndNoNotes) {
  EXPECT_EQ(detail::adoptDir(newDir, oldDir), newDir);
  EXPECT_TRUE(takeFolderNotes().empty());
  EXPECT_FALSE(fs::exists(newDir));  // not made by the choice
}

TEST_F(AdoptDir, MovesTheOldFolderAndLeavesALink) {
  writeAll(oldDir + "/config.json", "{}");
  EXPECT_EQ(detail::adoptDir(newDir, oldDir), newDir);
  EXPECT_TRUE(fs::exists(newDir + "/config.json"));
  EXPECT_TRUE(isLink(oldDir));
  EXPECT_TRUE(fs::exists(oldDir + "/config.json"));  // through the link
  auto notes = takeFolderNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "moved " + oldDir + " to " + newDir + ", with a link at the old name");

  // The next start finds the link and does nothing.
  EXPECT_EQ(detail::adoptDir(newDir, oldDir), newDir);
  EXPECT_TRUE(takeFolderNotes().empty());
}

TEST_F(AdoptDir, BothHoldingFilesKeepsBothAndSaysSo) {
  writeAll(oldDir + "/a", "old");
  writeAll(newDir + "/b", "new");
  // Runs two starts in a row: nothing on disk is changed, so the second one finds the same
  // conflict and reports it again.
  for (int start = 0; start < 2; ++start) {
    EXPECT_EQ(detail::adoptDir(newDir, oldDir), newDir);
    auto notes = takeFolderNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "both " + oldDir + " and " + newDir + " hold files: using " + newDir +
                            ", the old one is left as it is");
  }
  EXPECT_TRUE(fs::exists(oldDir + "/a"));
  EXPECT_FALSE(isLink(oldDir));
}

TEST_F(AdoptDir, AnEmptyNewFolderMakesWayForTheOld) {
  writeAll(oldDir + "/a", "old");
  // A new folder without files is no conflict, in contrast to the case above: it is replaced by
  // the old one.
  fs::create_directories(newDir);
  EXPECT_EQ(detail::adoptDir(newDir, oldDir), newDir);
  EXPECT_TRUE(fs::exists(newDir + "/a"));
  EXPECT_TRUE(isLink(oldDir));
}

TEST_F(AdoptDir, AFailedRenameKeepsTheOldFolderForThisRun) {
  writeAll(oldDir + "/a", "old");
  // A folder cannot be renamed into itself.
  std::string inside = oldDir + "/inner/vellumark-tessary";
  EXPECT_EQ(detail::adoptDir(inside, oldDir), oldDir);
  auto notes = takeFolderNotes();
  ASSERT_EQ(notes.size(), 1u);
  // The system's own reason stands in the middle of the note and may vary, so only its start and
  // end are compared.
  EXPECT_TRUE(notes[0].starts_with("kept " + oldDir +
                                   " for this run (it could not be renamed to vellumark-tessary: "))
      << notes[0];
  EXPECT_TRUE(notes[0].ends_with("); the next start tries again"));
}

TEST(SameDir, ComparesFilesNotNames) {
  TempDir tmp;
  fs::create_directories(tmp.file("a"));
  fs::create_directories(tmp.file("b"));
  fs::create_directory_symlink(tmp.file("a"), tmp.file("link"));
  EXPECT_TRUE(*sameDir(tmp.file("a"), tmp.file("link")));
  EXPECT_FALSE(*sameDir(tmp.file("a"), tmp.file("b")));
  // A path that cannot be examined is an error, not "different", so callers must check the result
  // before they read it.
  EXPECT_FALSE(sameDir(tmp.file("a"), tmp.file("missing")).has_value());
}

TEST(CarryClaudeSessions, RenamesFoldersOfPathsUnderTheOldDataFolder) {
  (void)takeFolderNotes();
  std::string projects = base::userHomeDir() + "/.claude/projects";
  // The folder name is the path with each slash and dot turned into a dash, so "/home/p/.local"
  // becomes "-home-p--local".
  std::string oldKey = "-home-p--local-share-corvane";
  std::string newKey = "-home-p--local-share-vellumark-tessary";
  // Of these six, two are to be renamed: the exact key and the one ending in "-builds-x". The
  // fifth is the target that blocks "-taken", and the last is unrelated.
  for (const auto& name : {oldKey, oldKey + "-builds-x", oldKey + "x", oldKey + "-taken",
                           newKey + "-taken", std::string("-other")}) {
    fs::create_directories(projects + "/" + name);
  }
  carryClaudeSessions("/home/p/.local/share/corvane", "/home/p/.local/share/vellumark-tessary");
  EXPECT_TRUE(fs::exists(projects + "/" + newKey));
  EXPECT_TRUE(fs::exists(projects + "/" + newKey + "-builds-x"));
  EXPECT_TRUE(fs::exists(projects + "/" + oldKey + "x"));      // not a path under it
  EXPECT_TRUE(fs::exists(projects + "/" + oldKey + "-taken"));  // target already there
  auto notes = takeFolderNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "carried 2 AI conversation folders over to the new path");
  // Deletes the whole .claude folder under userHomeDir(), so the tests must run with a throwaway
  // home.
  fs::remove_all(base::userHomeDir() + "/.claude");
}

TEST(ChooseDir, AVariableIsTakenAsItIsAndNothingMoves) {
  TempDir tmp;
  base::setEnv("TESSARY_TEST_DIR", "~/somewhere");
  // The variable's value still has its tilde expanded, and the folder passed as second argument
  // plays no part.
  EXPECT_EQ(detail::chooseDir("TESSARY_TEST_DIR", tmp.path()), base::userHomeDir() + "/somewhere");
  base::unsetEnv("TESSARY_TEST_DIR");
}

TEST(SeparateCopy, EightHexDigitsOfTheDataVariable) {
  std::string data = *base::getEnv("CORVANE_DATA");
  // The hash is taken over the expanded path. The first 4 of its 32 bytes give the 8 digits.
  std::string expanded = expand(data);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(expanded.data()), expanded.size(), d);
  std::string want = base::hexEncode(std::string_view(reinterpret_cast<const char*>(d), 4));
  EXPECT_EQ(SeparateCopy(), want);
  EXPECT_EQ(SeparateCopy().size(), 8u);
  base::unsetEnv("CORVANE_DATA");
  EXPECT_EQ(SeparateCopy(), "");
  // Later tests read this variable, so it is put back. The checks above are EXPECTs, which let a
  // failing run still get here.
  base::setEnv("CORVANE_DATA", data);
}

TEST(Dirs, TestBuildsUseTheVariables) {
  EXPECT_TRUE(underTest());
  EXPECT_EQ(HomeDir(), *base::getEnv("CORVANE_HOME"));
  EXPECT_EQ(DataDir(), *base::getEnv("CORVANE_DATA"));
}

}  // namespace
}  // namespace tessary::core
