/*
 * Checks how a project's git state is read, first from fixed text and then from real repositories.
 * The first tests hand parseCodeStatus a status listing and per-file line counts as two strings,
 * so odd lines can be tried without git. The GitStatus tests build repositories with shell
 * commands in a temporary folder, ask CodeProject for their status, and compare it, in places as
 * JSON, with what those commands must have led to. They need git and a shell, and the order of the
 * commands matters, since each count follows from the commits, pushes and edits before it.
 */
#include "hub/code/git_status.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "project_fixture.h"

namespace tessary::code {
namespace {

TEST(ParseCodeStatus, BranchLines) {
  struct Case {
    std::string line, branch, upstream;
    int64_t ahead, behind;
  };
  std::vector<Case> cases = {
      {"## main...origin/main [ahead 2, behind 1]", "main", "origin/main", 2, 1},
      {"## main...origin/main [behind 7]", "main", "origin/main", 0, 7},
      {"## main", "main", "", 0, 0},
      {"## No commits yet on main", "main", "", 0, 0},
      {"## dev...origin/dev", "dev", "origin/dev", 0, 0},
      {"## HEAD (no branch)", "HEAD (no branch)", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The carriage return must not end up in a value: if it were kept, "## main" would give the
    // branch "main\r".
    CodeStatus s = parseCodeStatus(c.line + "\r\n", "");
    EXPECT_TRUE(s.git);
    EXPECT_EQ(s.branch, c.branch);
    EXPECT_EQ(s.upstream, c.upstream);
    EXPECT_EQ(s.ahead, c.ahead);
    EXPECT_EQ(s.behind, c.behind);
    EXPECT_TRUE(s.changes.empty());
  }
}

// Seven status lines give five changes: the ## line is the branch, and xx is too short to hold a
// state and a name. Among the counts, "bad line" has no tabs and is skipped.
TEST(ParseCodeStatus, ChangedFilesTakeTheirLineCounts) {
  CodeStatus s = parseCodeStatus(
      "## main\n M a.txt\nR  old.txt -> new.txt\n?? \"sp ace.txt\"\nxx\n M bin.dat\n?? to -> do.txt\n",
      "3\t1\ta.txt\r\n-\t-\tbin.dat\n1\t1\told.txt => new.txt\nbad line\n9\t9\ta.txt\n");
  ASSERT_EQ(s.changes.size(), 5u);
  EXPECT_EQ(s.changes[0].file, "a.txt");
  EXPECT_EQ(s.changes[0].add, 9);  // the later line wins
  EXPECT_EQ(s.changes[1].state, "R ");
  EXPECT_EQ(s.changes[1].file, "new.txt");
  // The counts list this rename as "old.txt => new.txt", which does not match new.txt, so its 1
  // and 1 are not taken and it stays at 0.
  EXPECT_EQ(s.changes[1].add, 0);
  EXPECT_EQ(s.changes[2].state, "??");
  EXPECT_EQ(s.changes[2].file, "sp ace.txt");
  EXPECT_EQ(s.changes[3].file, "bin.dat");
  // Git writes - for both counts of a binary file, and that reads as 0.
  EXPECT_EQ(s.changes[3].add, 0);
  EXPECT_EQ(s.changes[3].del, 0);
  // In the R line the arrow parts the old name from the new one; in an untracked file it belongs
  // to the name.
  EXPECT_EQ(s.changes[4].file, "to -> do.txt");
}

class GitStatus : public ::testing::Test {
 protected:
  ProjectDesk desk_;
  TempDir tmp_;
  CodeStatus statusOf(const std::string& dir) {
    CodeProject p;
    p.path = dir;
    return p.status("test");
  }
};

TEST_F(GitStatus, ChangesAndDistanceFromTheOrigin) {
  std::string origin = tmp_.file("origin.git"), work = tmp_.file("work"), other = tmp_.file("other");
  // -b main sets the branch name whatever the machine's git settings say, since the checks below
  // expect main.
  run(tmp_.path(), "git init -q --bare -b main origin.git && git init -q -b main work");
  put(work + "/a.txt", "1\n2\n3\n");
  put(work + "/c.txt", "x\ny\n");
  // The length is given because the literal starts with a NUL and would otherwise make an empty
  // string. That NUL is also what makes git treat the file as binary.
  put(work + "/bin.dat", std::string("\0\1\2", 3));
  run(work, "git add -A && git commit -qm one && git remote add origin '" + origin +
                "' && git push -qu origin main");
  run(tmp_.path(), "git clone -q origin.git other");
  run(other, "echo o > o.txt && git add o.txt && git commit -qm theirs && git push -q");
  // Two commits here and one from the other clone give ahead 2, behind 1. The fetch has to follow
  // the other clone's push: it moves origin/main without merging, and without it behind would be
  // 0.
  run(work, "echo 1 > d1 && git add d1 && git commit -qm two && echo 2 > d2 && git add d2 && "
            "git commit -qm three && git fetch -q");
  {
    CodeStatus s = statusOf(work);
    EXPECT_TRUE(s.git) << s.error;
    EXPECT_EQ(s.branch, "main");
    EXPECT_EQ(s.upstream, "origin/main");
    EXPECT_EQ(s.ahead, 2);
    EXPECT_EQ(s.behind, 1);
    EXPECT_TRUE(s.changes.empty());
    EXPECT_EQ(base::toJSON(codeStatusJSON(s)),
              R"({"git":true,"branch":"main","upstream":"origin/main","ahead":2,"behind":1,"changes":[]})");
  }
  // c.txt goes from x, y to x, z, w: two lines added and one removed. git mv stages the rename, so
  // its letter stands in the first column; the unstaged edits have theirs in the second.
  run(work, "git mv a.txt b.txt && printf 'x\\nz\\nw\\n' > c.txt && printf '\\0\\3' > bin.dat && "
            "echo n > new.txt");
  CodeStatus s = statusOf(work);
  ASSERT_TRUE(s.git) << s.error;
  std::map<std::string, CodeChange> by;
  for (const auto& c : s.changes) by[c.file] = c;
  ASSERT_EQ(by.size(), 4u) << base::toJSON(codeStatusJSON(s));
  EXPECT_EQ(by["b.txt"].state, "R ");
  EXPECT_EQ(by["c.txt"].state, " M");
  EXPECT_EQ(by["c.txt"].add, 2);
  EXPECT_EQ(by["c.txt"].del, 1);
  EXPECT_EQ(by["bin.dat"].state, " M");
  EXPECT_EQ(by["bin.dat"].add, 0);
  EXPECT_EQ(by["new.txt"].state, "??");
  EXPECT_EQ(by["new.txt"].add, 0);
  EXPECT_EQ(by["new.txt"].del, 0);
}

TEST_F(GitStatus, FreshRepositoryAndNoRepository) {
  // With no commit there is no HEAD to compare with, yet the status must still succeed and name
  // the branch.
  run(tmp_.path(), "git init -q -b main fresh && mkdir plain");
  put(tmp_.file("fresh/x.txt"), "x\n");
  CodeStatus fresh = statusOf(tmp_.file("fresh"));
  EXPECT_TRUE(fresh.git) << fresh.error;
  EXPECT_EQ(fresh.branch, "main");
  ASSERT_EQ(fresh.changes.size(), 1u);
  EXPECT_EQ(fresh.changes[0].state, "??");

  // Git also looks for a repository in the parent folders, so this holds only while the temporary
  // folder is not inside one.
  CodeStatus plain = statusOf(tmp_.file("plain"));
  EXPECT_FALSE(plain.git);
  EXPECT_NE(plain.error.find("not a git repository"), std::string::npos) << plain.error;
  EXPECT_TRUE(plain.changes.empty());
  auto j = codeStatusJSON(plain);
  // The key must hold an empty list: if it were absent, j["changes"] would give null and fail
  // here.
  EXPECT_EQ(j["changes"], base::ordered_json::array());
  EXPECT_EQ(j["git"], false);
}

// A folder with more untracked files than the command runner shows whole
// (a build folder git is not told to ignore): every file listed is one
// that is there, under its whole name, and past the bound the first ones
// are listed.
TEST_F(GitStatus, ALongListingListsWholeNamesOnly) {
  std::string work = tmp_.file("work");
  run(tmp_.path(), "git init -q -b main work");
  put(work + "/a.txt", "1\n");
  auto objects = [&](int from, int to) {
    run(work, "mkdir -p build/objects && cd build/objects && for i in $(seq " + std::to_string(from) + " " +
                  std::to_string(to) + "); do : > generated-object-file-$i.o; done");
  };
  // Committed before any object file is made, so those stay untracked and a.txt is the one tracked
  // change, with one line added.
  run(work, "git add -A && git commit -qm one && echo 2 >> a.txt");
  struct Case {
    int upTo;
    size_t listed;
  };
  // 1000 to 3999 is 3000 files, and a.txt makes 3001, all listed. 1000 to 6999 with a.txt makes
  // 6001, of which 5000 are listed.
  for (const Case c : {Case{3999, 3001}, Case{6999, 5000}}) {
    SCOPED_TRACE(c.upTo);
    objects(1000, c.upTo);
    CodeStatus s = statusOf(work);
    ASSERT_TRUE(s.git) << s.error;
    EXPECT_EQ(s.changes.size(), c.listed);
    ASSERT_FALSE(s.changes.empty());
    // Git lists tracked changes before untracked files, so a.txt comes first and survives the cut.
    EXPECT_EQ(s.changes[0].file, "a.txt");
    EXPECT_EQ(s.changes[0].add, 1);
    for (const auto& ch : s.changes) {
      // A name cut short would match no file on disk. The loop stops at the first failure so as
      // not to report thousands.
      if (fs::exists(work + "/" + ch.file) && (ch.state == "??" || ch.state == " M")) continue;
      ADD_FAILURE() << "listed: " << ch.state << " " << ch.file;
      break;
    }
  }
}

}  // namespace
}  // namespace tessary::code
