// Swapping a folder for a freshly written one: whose data the placed one
// holds, and a failed placing that leaves the old folder whole.
#include "base/sys/folder_swap.h"

#include <filesystem>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/sys.h"
#include "test_support.h"

namespace tessary::base {
namespace {

namespace fs = std::filesystem;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

std::map<std::string, std::string> filesIn(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = readAll(e.path().string());
  }
  return out;
}

TEST(FolderSwap, ThePlacedFolderHoldsTheDataItWasToldTo) {
  struct Case {
    const char* name;
    SwapData data;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"an install keeps the installed data", SwapData::installed,
       {{"code.js", "new"}, {"data/kv.json", "old data"}}},
      {"a restore lays down its own", SwapData::fresh, {{"code.js", "new"}, {"data/kv.json", "new data"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string dir = tmp.file("app"), fresh = tmp.file("app.new");
    writeAll(dir + "/code.js", "old");
    writeAll(dir + "/data/kv.json", "old data");
    writeAll(fresh + "/code.js", "new");
    writeAll(fresh + "/data/kv.json", "new data");
    SwapOptions o;
    o.who = "test";
    o.data = c.data;
    ASSERT_TRUE(swapFolder(dir, fresh, o).has_value());
    EXPECT_EQ(filesIn(dir), c.want);
    EXPECT_FALSE(somethingAt(fresh));
    EXPECT_FALSE(somethingAt(dir + ".old"));
  }
}

TEST(FolderSwap, AFailedPlacingLeavesTheOldFolderWhole) {
  for (SwapData data : {SwapData::installed, SwapData::fresh}) {
    SCOPED_TRACE(data == SwapData::fresh ? "fresh" : "installed");
    TempDir tmp;
    std::string dir = tmp.file("app"), fresh = tmp.file("app.new");
    writeAll(dir + "/code.js", "old");
    writeAll(dir + "/data/kv.json", "old data");
    writeAll(fresh + "/code.js", "new");
    writeAll(fresh + "/data/kv.json", "new data");
    SwapOptions o;
    o.who = "test";
    o.data = data;
    o.rename = [&](const std::string& from, const std::string& to) -> Status {
      if (from == fresh && to == dir) return fail("rename: refused by the test");
      return sys::rename(from, to);
    };
    auto st = swapFolder(dir, fresh, o);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "rename: refused by the test");
    EXPECT_EQ(filesIn(dir), (std::map<std::string, std::string>{{"code.js", "old"}, {"data/kv.json", "old data"}}));
    EXPECT_FALSE(somethingAt(fresh));
    EXPECT_FALSE(somethingAt(dir + ".old"));
  }
}

// What the start-up settle leaves of swaps a kill cut short: a new folder no
// swap took up goes from the program's own root (a team app's "<app>.new"
// left while it was written, or beside its put-back old one); in the
// person's root only a swap's own new folder goes, never a lone "<name>.new".
TEST(FolderSwap, TheSettleRemovesNewFoldersNoSwapTookUp) {
  struct Case {
    const char* name;
    SwapRoot root;
    std::vector<std::string> before;  // folders, each holding a file "f" with its own name
    std::map<std::string, std::string> after;  // folder -> the name its "f" holds
  };
  const Case cases[] = {
      {"a stage left beside the app", SwapRoot::program, {"app", "app.new"}, {{"app", "app"}}},
      {"a stage of a first install", SwapRoot::program, {"first.new"}, {}},
      {"stopped with the old one aside", SwapRoot::program, {"back.old", "back.new"}, {{"back", "back.old"}}},
      {"the person's own folder", SwapRoot::person, {"proj.new", "keep"}, {{"proj.new", "proj.new"}, {"keep", "keep"}}},
      {"a swap in the person's root", SwapRoot::person, {"mine.old", "mine.new"}, {{"mine", "mine.old"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    for (const auto& f : c.before) writeAll(tmp.file(f + "/f"), f);
    recoverSwapsIn(tmp.path(), "test", c.root);
    std::map<std::string, std::string> after;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      after[e.path().filename().string()] = readAll(e.path().string() + "/f");
    }
    EXPECT_EQ(after, c.after);
  }
}

}  // namespace
}  // namespace tessary::base
