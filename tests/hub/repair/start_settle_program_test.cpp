// The real program starting on what a kill left half-done: folder swaps of
// a restore, a Drive copy, a team app and a hosted version stopped between
// their renames, and an approved repair recorded but not yet written.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/text/json.h"
#include "fakes/desk_program.h"
#include "test_support.h"

namespace tessary::repair {
namespace {

using base::json;
using namespace std::chrono_literals;
using testing::Program;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// "<dir>.old" holds the app as it was, "<dir>.new" the copy that never
// took its place, and nothing is at "<dir>".
void killedBetweenTheRenames(const std::string& dir) {
  writeAll(dir + ".old/plugin.json", R"({"name":"Old"})");
  writeAll(dir + ".old/data/kv.json", R"({"mine":1})");
  writeAll(dir + ".new/plugin.json", R"({"name":"New"})");
}

TEST(StartSettles, EverySwapAndApprovalAKillLeftHalfDone) {
  TempDir dir;
  const std::string data = dir.file("data");
  const std::vector<std::string> swapped = {
      dir.file("apps/victim"),
      data + "/drive-apps/copied",
      data + "/team-apps/t1/teamapp",
      data + "/team-apps/.host/t1/hosted",
  };
  for (const auto& d : swapped) killedBetweenTheRenames(d);
  writeAll(dir.file("apps/notes/plugin.json"), R"({"name":"Notes"})");
  writeAll(dir.file("apps/notes/data/notes.json"), "old");
  writeAll(data + "/desk-doctor/changes.json",
           base::toJSON(json::array({{{"id", "c1"},
                                      {"at", 1},
                                      {"title", "Change Notes's saved data, data/notes.json: w"},
                                      {"kind", "app_data"},
                                      {"target", "notes"},
                                      {"undo", {{"path", "data/notes.json"}, {"kept", ""}}},
                                      {"applying", true},
                                      {"proposed", {{"app", "notes"}, {"path", "data/notes.json"},
                                                    {"content", "new"}, {"why", "w"}}}}})));

  Program program(dir, "");
  ASSERT_TRUE(program.start());
  // The settles log in any order.
  std::set<std::string> awaited = {"desk: Fix Tessary: c1 approved and done"};
  for (const char* name : {"victim", "copied", "teamapp", "hosted"})
    awaited.insert(std::string("put ") + name + " back after an interrupted install");
  while (!awaited.empty()) {
    auto line = program.nextLog(60s);
    ASSERT_TRUE(line) << "never logged: " << *awaited.begin();
    std::erase_if(awaited, [&](const std::string& t) { return line->find(t) != std::string::npos; });
  }
  for (const auto& d : swapped) {
    SCOPED_TRACE(d);
    EXPECT_EQ(readAll(d + "/plugin.json"), R"({"name":"Old"})");
    EXPECT_EQ(readAll(d + "/data/kv.json"), R"({"mine":1})");
    EXPECT_FALSE(std::filesystem::exists(d + ".old"));
  }
  EXPECT_EQ(readAll(dir.file("apps/notes/data/notes.json")), "new");
  auto journal = base::parseJSON(readAll(data + "/desk-doctor/changes.json"));
  ASSERT_TRUE(journal && journal->is_array() && journal->size() == 1);
  EXPECT_FALSE((*journal)[0].contains("applying"));
  EXPECT_FALSE((*journal)[0]["proposed"].contains("content"));
}

}  // namespace
}  // namespace tessary::repair
