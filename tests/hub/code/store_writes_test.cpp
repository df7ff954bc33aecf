// The code stores of a space, written while the disk fills up or the
// program is killed: each file afterwards holds the old text or a new one
// whole, never a cut one. And adds at once each keep their entry.
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hub/code/code_project.h"
#include "hub/code/code_repos.h"
#include "hub/code/code_seen.h"
#include "hub/code/libraries.h"
#include "project_fixture.h"
#include "store_faults.h"

namespace tessary::code {
namespace {

using testing::StoreCase;

// Exercises the writes of a space's code files under failure and contention. SetUp gives the space
// a first code folder, and cases() pairs five files with writers that take a number i, so that
// writes in a row differ. Two further tests start sixteen threads at once, join them, and compare
// what the threads were told with what the files hold. The writers reach into the fixture through
// d_ and tmp_, so they have to run while it is alive.
class StoreWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    d_.ok({{"op", "set"}, {"space", "mine"}, {"project", {{"path", tmp_.path() + "/first"}}}});
  }

  std::vector<StoreCase> cases() {
    std::vector<StoreCase> out;
    // A long code chat: about 2 MB.
    out.push_back({"the code chat log", d_.spaceFile("mine", "code/chat.json"), [this](int i) {
                     // The letters shift with i: message 0 is all 'a' for i = 0 and all 'b' for i
                     // = 1, so a mix of two writes would show. 40 messages of 48,000 characters
                     // make 1,920,000 bytes of text.
                     json log = json::array();
                     for (int m = 0; m < 40; ++m)
                       log.push_back({{"role", m % 2 ? "assistant" : "user"},
                                      {"text", std::string(48'000, static_cast<char>('a' + (i + m) % 26))}});
                     (void)d_.call({{"op", "chat"}, {"space", "mine"}, {"log", log}});
                   }});
    out.push_back({"code.json", codeProjPath("mine"), [](int i) {
                     CodeProject p;
                     p.path = "/srv/code-" + std::to_string(i % 2);
                     for (int c = 0; c < 10; ++c) p.commands.push_back({"run " + std::to_string(c), std::string(400, 'x')});
                     (void)saveCodeProj("mine", p);
                   }});
    out.push_back({"code-repos.json", codeReposPath("mine"), [](int i) {
                     CodeProject p;
                     p.path = "/srv/repo-" + std::to_string(i % 20);
                     auto listed = readCodeRepos("mine");
                     // i / 20 % 2 flips every twenty calls: 0 to 19 add, 20 to 39 remove the last
                     // entry, 40 to 59 add again. That keeps the list from growing without end,
                     // and an empty list falls through to an add.
                     if (i / 20 % 2 && !listed.empty()) (void)removeCodeRepo("mine", listed.back().id);
                     else (void)addCodeRepo("mine", std::string(50, 'n') + std::to_string(i % 20), p);
                   }});
    out.push_back({"code-seen", codeSeenPath("mine"), [](int i) {
                     CodeSeen seen;
                     // The head alone changes with i; the 20,000 equal entries make the file
                     // large, so that a write has many places to be cut.
                     seen.head = std::to_string(i);
                     for (int f = 0; f < 20'000; ++f) seen.files["src/file-" + std::to_string(f) + ".cpp"] = "M 3 1";
                     writeCodeSeen("mine", seen);
                   }});
    out.push_back({"a component's record", tmp_.path() + "/lib/comp/component.json", [this](int i) {
                     ComponentMeta m;
                     m.name = "comp";
                     m.version = "1." + std::to_string(i);
                     m.about = std::string(200'000, 'a');
                     (void)base::makeDirs(tmp_.path() + "/lib/comp");
                     (void)writeComponentMeta(tmp_.path() + "/lib/comp", m);
                   }});
    return out;
  }

  ProjectDesk d_;
  TempDir tmp_;
};

TEST_F(StoreWrites, AFullDiskLeavesTheOldFile) { testing::expectFullDiskKeepsTheOldFile(cases()); }

TEST_F(StoreWrites, AKillAtAnyMomentLeavesAWholeFile) { testing::expectKillsLeaveAWholeFile(cases()); }

TEST_F(StoreWrites, SixteenReposAddedAtOnceAreAllKept) {
  // Sized before the threads start, so each one writes its own element and nothing is reallocated
  // under them.
  std::vector<std::string> ids(16);
  {
    // The block ends the life of the jthreads, which joins them; ids and the stored list are read
    // after that.
    std::vector<std::jthread> adders;
    for (int i = 0; i < 16; ++i)
      adders.emplace_back([&, i] {
        CodeProject p;
        p.path = "/srv/at-once-" + std::to_string(i);
        auto added = addCodeRepo("mine", "", p);
        if (added) ids[i] = added->id;
      });
  }
  std::set<std::string> kept;
  for (const auto& r : readCodeRepos("mine")) kept.insert(r.id);
  EXPECT_EQ(kept.size(), 16u);
  for (const auto& id : ids) EXPECT_TRUE(kept.count(id)) << id;
}

// Sixteen saves of the space's code folder at once, forty times, through
// the desk's own op: each is answered ok, a reader of code.json all along
// finds one whole save or another, and the file left holds one of the
// round's saves.
TEST_F(StoreWrites, SixteenSavesOfTheCodeFolderAtOnceAreEachKept) {
  constexpr int kSavers = 16, kRounds = 40;
  const std::string file = codeProjPath("mine");
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  const std::string first = tmp_.path() + "/first";
  std::jthread reader([&] {
    while (!done) {
      CodeProject p;
      ++reads;
      // Counted instead of asserted, as the loop runs many times. The first folder counts as good
      // because a read may come before the first save lands.
      if (!readCodeProj("mine", p) || !(p.path.starts_with("/srv/save-") || p.path == first)) ++bad;
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Ints, not bools: std::vector<bool> packs its elements, so threads writing neighbours would
    // race. -1 marks a saver that gave no answer, apart from 0 for a refused one.
    std::vector<int> answers(kSavers, -1);
    {
      std::vector<std::jthread> savers;
      for (int i = 0; i < kSavers; ++i) {
        savers.emplace_back([&, i] {
          std::string path = "/srv/save-" + std::to_string(round) + "-" + std::to_string(i);
          auto a = d_.call({{"op", "set"}, {"space", "mine"}, {"project", {{"path", path}}}});
          answers[i] = a.status == 200 && a.body.value("ok", false);
        });
      }
    }
    EXPECT_EQ(answers, std::vector<int>(kSavers, 1));
    CodeProject kept;
    ASSERT_TRUE(readCodeProj("mine", kept));
    // Which of the sixteen comes last is open, so the round's prefix is as much as can be checked.
    EXPECT_TRUE(kept.path.starts_with("/srv/save-" + std::to_string(round) + "-")) << kept.path;
  }
  // Has to come before the join, as the reader loops until it sees done.
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  // A save that leaves its temporary file behind would show up beside code.json.
  for (const auto& e : fs::directory_iterator(fs::path(file).parent_path())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

}  // namespace
}  // namespace tessary::code
