// The code chat's own changes (mine.json): which changed files a run made,
// how the space's status names them and forgets them once committed or put
// back, and committing only the chosen files across the space's
// repositories, with real git in folders on this computer.
#include "hub/code/code_mine.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/text/format.h"
#include "hub/code/ci.h"
#include "hub/code/space_status.h"
#include "project_fixture.h"

namespace tessary::code {
namespace {

using tessary::testing::LogCapture;
using tessary::testing::modeOf;

// Makes two git repositories in a temp folder, joins them to the space "mine" as its first project
// and a further repository, and checks which changed files are kept as the chat's own and which
// get committed. The marking tests take a status before and after some edits, hand both to
// markMine, then read the list back from disk or through the status op. The commit tests edit
// files, send the commit op or call commitChosen directly, and ask git what happened. Files of the
// first repository go by their bare path, those of a further one by "@", its id and the path.
class ChatChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    shop_ = d_.tmp().file("shop");
    api_ = d_.tmp().file("api");
    // Each file starts as the committed line "one", so whatever a later status lists is what the
    // test itself changed.
    for (const auto& [dir, files] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {shop_, {"a.txt", "b.txt", "c.txt", "README.md", "other.txt"}}, {api_, {"src/x.py", "src/y.py"}}}) {
      for (const auto& f : files) put(dir + "/" + f, "one\n");
      run(dir, "git init -q -b main && git add -A && git commit -qm one");
    }
    d_.ok({{"op", "set"}, {"space", "mine"}, {"project", {{"path", shop_}}}});
    d_.ok({{"op", "add_repo"}, {"space", "mine"}, {"project", {{"path", api_}}}});
    // Direct calls of spaceStatus and commitChosen are handed the first project, so it must name
    // the same folder the "set" op was given.
    first_.path = shop_;
  }
  CodeStatus status() { return spaceStatus("mine", "test", first_); }
  void append(const std::string& path, const std::string& text = "more\n") {
    put(path, readAll(path) + text);
  }
  json statusOp() { return d_.okIn("mine", {{"op", "status"}})["status"]; }

  ProjectDesk d_;
  std::string shop_, api_;
  CodeProject first_;
};

TEST_F(ChatChanges, ARunMarksWhatItChangedAndTheStatusForgetsWhatWasCommitted) {
  append(shop_ + "/b.txt");
  append(shop_ + "/c.txt");
  // Taken after b.txt and c.txt were edited: both are already changed before the run, and only
  // c.txt differs again in the status after it.
  CodeStatus before = status();
  // The run: a.txt was clean, c.txt changes further, b.txt is left alone;
  // a new file in the further repository.
  append(shop_ + "/a.txt");
  append(shop_ + "/c.txt", "and more\n");
  put(api_ + "/src/new.py", "x = 1\n");
  markMine("mine", before, status());
  const std::pair<const char*, bool> table[] = {
      {"a.txt", true}, {"b.txt", false}, {"c.txt", true}, {"@api/src/new.py", true}, {"README.md", false}};
  std::vector<std::string> mine = readCodeMine("mine");
  for (const auto& [file, marked] : table)
    EXPECT_EQ(std::find(mine.begin(), mine.end(), file) != mine.end(), marked) << file;
  // The list is stored sorted by byte, so "@api/src/new.py" comes before "a.txt".
  EXPECT_EQ(readAll(codeMinePath("mine")), R"(["@api/src/new.py","a.txt","c.txt"])");
  EXPECT_EQ(modeOf(codeMinePath("mine")), 0644u);
  EXPECT_EQ(statusOp()["mine"], json({"@api/src/new.py", "a.txt", "c.txt"}));

  // A run that changes nothing adds nothing; a status that is no git
  // folder's marks nothing.
  markMine("mine", status(), status());
  EXPECT_EQ(readCodeMine("mine").size(), 3u);
  markMine("mine", CodeStatus{}, CodeStatus{});
  EXPECT_EQ(readCodeMine("mine").size(), 3u);

  // Two ways for a marked file to stop being a change: a commit, and deleting a file git never
  // tracked. One status read then drops both, leaving one of three.
  run(shop_, "git commit -qm a -- a.txt");
  run(api_, "rm src/new.py");
  EXPECT_EQ(statusOp()["mine"], json({"c.txt"}));
  // The read rewrote the stored list too, not just its own answer.
  EXPECT_EQ(readCodeMine("mine"), std::vector<std::string>{"c.txt"});
  run(shop_, "git checkout -q -- c.txt");
  // With nothing marked, the key is left out of the answer and the file is removed, rather than
  // either holding an empty list.
  EXPECT_FALSE(statusOp().contains("mine"));
  EXPECT_FALSE(fs::exists(codeMinePath("mine")));
}

// A turn's end marks its files while a status read (another tab, the code
// map) forgets one the person committed: neither loses the other's change.
TEST_F(ChatChanges, MarkingAndForgettingAtOnceLoseNothing) {
  constexpr int kRuns = 1000;
  CodeStatus all;
  all.git = true;
  // Lists f000.txt to f999.txt as changed, so the reader has no ground to forget any of them; a
  // missing one can only be a lost write.
  for (int i = 0; i < kRuns; ++i) all.changes.push_back({base::format("f%03d.txt", i), "??", 0, 0});
  std::atomic<bool> done{false};
  // Reads "all" and "done" by reference with no lock, so "all" must be complete before this starts
  // and stay unchanged until the join.
  std::jthread reader([&] {
    while (!done) (void)withMine("mine", all);
  });
  for (int i = 0; i < kRuns; ++i) {
    // Each run makes one file and touches "gone.txt", which the reader's
    // status no longer lists.
    CodeStatus after;
    after.git = true;
    after.changes = {{base::format("f%03d.txt", i), "??", 0, 0}, {"gone.txt", "??", 0, 0}};
    // With an empty status before, both files count as the run's own. Putting "gone.txt" back each
    // time gives the reader something to remove while the marking goes on.
    markMine("mine", CodeStatus{}, after);
  }
  done = true;
  reader.join();
  std::vector<std::string> mine = readCodeMine("mine");
  // Whether "gone.txt" is left depends on which thread wrote last, so it is taken out before
  // counting.
  std::erase(mine, "gone.txt");
  EXPECT_EQ(mine.size(), static_cast<size_t>(kRuns));
}

TEST_F(ChatChanges, CommitTakesOnlyTheChosenFilesRepositoryByRepository) {
  append(shop_ + "/README.md");
  append(shop_ + "/other.txt");
  // Staged beforehand but not chosen: the commit must leave it out and still staged, as the cached
  // diff below shows.
  run(shop_, "git add other.txt");
  append(api_ + "/src/x.py");
  append(api_ + "/src/y.py");
  LogCapture::get().take();
  // The spaces around the message are trimmed: the log line and the commit subject both read "Two
  // repos".
  auto done = d_.okIn("mine", {{"op", "commit"}, {"message", " Two repos "}, {"files", {"@api/src/x.py", "README.md"}}});
  EXPECT_EQ(done["text"], "api: committed 1 file(s)\nshop: committed 1 file(s)");
  EXPECT_TRUE(LogCapture::get().contains("desk: code mine: committed 2 file(s), \"Two repos\""));
  // api went first: its commit is the older one.
  EXPECT_LE(std::stoll(gitOut(api_, "log -1 --format=%ct")), std::stoll(gitOut(shop_, "log -1 --format=%ct")));
  EXPECT_EQ(gitOut(shop_, "show --name-only --format= HEAD"), "README.md");
  EXPECT_EQ(gitOut(shop_, "log -1 --format=%s"), "Two repos");
  EXPECT_EQ(gitOut(shop_, "diff --cached --name-only"), "other.txt");
  EXPECT_EQ(gitOut(api_, "show --name-only --format= HEAD"), "src/x.py");
  // An unstaged change is " M" in git's porcelain format; gitOut drops the leading space, hence
  // "M" and a single space here.
  EXPECT_EQ(gitOut(api_, "status --porcelain"), "M src/y.py");
  ASSERT_TRUE(done["status"].is_object());

  EXPECT_EQ(d_.refusedIn("mine", {{"op", "commit"}, {"message", "again"}, {"files", {"README.md"}}}),
            "README.md has no change to commit (committed or put back already?)");
  append(shop_ + "/a.txt");
  append(shop_ + "/b.txt");
  EXPECT_EQ(d_.okIn("mine", {{"op", "commit"}, {"message", "both"}, {"files", {"a.txt", "b.txt"}}})["text"],
            "shop: committed 2 file(s)");

  struct Refusal {
    json files;
    std::string error;
  };
  // A path that climbs out of the folder and a name holding shell syntax get the same answer as a
  // file that does not exist.
  const Refusal refusals[] = {
      {{"@nosuch/x"}, "no such repository in this space: nosuch"},
      {{"../x"}, "no such file: ../x"},
      {{"@api/$(id)"}, "no such file: @api/$(id)"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(d_.refusedIn("mine", {{"op", "commit"}, {"message", "m"}, {"files", r.files}}), r.error) << r.files;
  EXPECT_EQ(commitChosen("mine", {}, "m", "test", first_).error().message(), "pick the files to commit");
}

TEST_F(ChatChanges, AFurtherFolderThatIsNoRepositoryAddsNoLine) {
  std::string plain = d_.tmp().file("plain");
  put(plain + "/notes.txt", "x\n");
  // The op picks the new repository's id, so the file's "@" name is built from its answer.
  auto repo = d_.okIn("mine", {{"op", "add_repo"}, {"project", {{"path", plain}}}})["repo"];
  std::string file = "@" + repo["id"].get<std::string>() + "/notes.txt";
  auto got = commitChosen("mine", {file}, "m", "test", first_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Success with an empty text and false, not an error; the commit op turns this into the refusal
  // "nothing to commit".
  EXPECT_EQ(*got, std::pair(std::string(), false));
  EXPECT_EQ(d_.refusedIn("mine", {{"op", "commit"}, {"message", "m"}, {"files", {file}}}), "nothing to commit");
}

TEST_F(ChatChanges, OnAProtectedBranchTheCommitMovesToABranchOfItsOwn) {
  CodeCI ci;
  ci.branch = "main";
  ci.protectedBranch = true;
  ci.at = base::nowMs();
  // Written by hand as a list of one entry, whose branch matches the "main" that SetUp created in
  // the shop repository.
  put(d_.spaceFile("mine", "code-ci.json"), base::toJSON(base::ordered_json::array({codeCIJSON(ci)})));
  append(shop_ + "/a.txt");
  auto done = d_.okIn("mine", {{"op", "commit"}, {"message", "Fix a"}, {"files", {"a.txt"}}});
  // The branch name comes from the message, in lower case with a dash for the space: "Fix a" gives
  // "tessary/fix-a". The repository stays on that branch afterwards.
  EXPECT_EQ(done["text"], "shop: main is protected: on a new branch tessary/fix-a; committed");
  EXPECT_EQ(gitOut(shop_, "rev-parse --abbrev-ref HEAD"), "tessary/fix-a");
  EXPECT_EQ(gitOut(shop_, "show --name-only --format= HEAD"), "a.txt");
}

}  // namespace
}  // namespace tessary::code
