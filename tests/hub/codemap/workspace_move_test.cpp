// Moving a retired C++ workspace into a space through the components
// route's "ws_move".
#include <gtest/gtest.h>

#include "hub/code/code_fixture.h"
#include "hub/code/code_project.h"
#include "hub/code/workspaces.h"
#include "hub/codemap/workspace_move.h"
#include "hub/core/dirs.h"

namespace tessary::codemap {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::readAll;
using tessary::testing::writeAll;

// Each test starts with one stored workspace, "engine", whose root is a real folder, and with no
// records for the space, so whatever a space file holds afterwards came from the test.
class WorkspaceMove : public code::CodeTest {
 protected:
  void SetUp() override {
    code::CodeTest::SetUp();
    code::setWorkspaceHooks(code::workspaceHooksHere());
    // The components route reaches the move through this global hook; TearDown empties it again so
    // that it does not carry over into other tests.
    code::setMoveWorkspace(moveWorkspace);
    fs::remove_all(core::DataDir() + "/desk-spaces");
    root_ = tmp_.file("engine");
    fs::create_directories(root_ + "/src/net");
    fixture(root_, "ctest -R {module}");
  }
  void TearDown() override { code::setMoveWorkspace({}); }
  // Replaces the whole workspaces file, so a test can call it again for another root or test
  // command. The third module, "./src/net/", is the folder of the first written differently, and
  // the spaces around the build command must be trimmed by the move.
  void fixture(const std::string& root, const std::string& test) {
    json modules = json::array({{{"id", "src-net"}, {"path", "src/net"}, {"name", "net"}},
                                {{"id", "src-feeds-prices"}, {"path", "src/feeds/prices"}, {"name", "prices"}},
                                {{"id", "odd"}, {"path", "./src/net/"}, {"name", "net"}}});
    json all = {{"engine", {{"id", "engine"}, {"name", "Engine"}, {"root", root}, {"build", " make -j4 "},
                            {"test", test}, {"confirmed", true}, {"modules", modules}}}};
    writeAll(workspacesFile(), base::toJSON(all));
  }
  std::string workspacesFile() { return core::DataDir() + "/cpp-workspaces.json"; }
  std::string spaceFile(const std::string& name) { return core::DataDir() + "/desk-spaces/mine/" + name; }
  json move(const std::string& space = "mine") { return {{"op", "ws_move"}, {"ws", "engine"}, {"space", space}}; }
  std::string root_;
};

TEST_F(WorkspaceMove, TheFolderAndModulesMoveIntoTheSpace) {
  tessary::testing::LogCapture::get().take();
  json got = ok(move());
  EXPECT_EQ(got["space"], "mine");
  EXPECT_EQ(got["note"],
            "Its test command named {module}; it was left out: ask the space's Build to set the Test command.");
  code::CodeProject p;
  ASSERT_TRUE(code::readCodeProj("mine", p));
  EXPECT_EQ(p.machine, "");
  EXPECT_EQ(p.path, root_);
  // Only Build is left: a space's commands have no module to put in for {module}, so the test
  // command is dropped and the note tells the person.
  ASSERT_EQ(p.commands.size(), 1u);
  EXPECT_EQ(p.commands[0].name, "Build");
  EXPECT_EQ(p.commands[0].run, "make -j4");
  // Three modules become two components, as "./src/net/" is brought to "src/net" and counts once.
  // src/feeds/prices is kept although no such folder was made.
  EXPECT_EQ(readAll(spaceFile("codemap.json")), R"({"components":["src/net","src/feeds/prices"]})");
  EXPECT_EQ(fs::status(spaceFile("codemap.json")).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(json::parse(readAll(workspacesFile())), json::object());
  // The log counts the modules of the workspace, 3, before equal paths are joined.
  EXPECT_TRUE(tessary::testing::LogCapture::get().contains(
      "desk: components: C++ workspace engine moved to space mine (" + root_ + ", 3 modules as components)"));
  // The move takes the workspace out of the file, so a second one finds nothing.
  EXPECT_EQ(refused(move()), "no C++ workspace \"engine\"");
}

TEST_F(WorkspaceMove, ATestWithoutTheModuleIsKept) {
  fixture(root_, " ctest ");
  EXPECT_EQ(ok(move())["note"], "");
  code::CodeProject p;
  ASSERT_TRUE(code::readCodeProj("mine", p));
  ASSERT_EQ(p.commands.size(), 2u);
  EXPECT_EQ(p.commands[1].name, "Test");
  EXPECT_EQ(p.commands[1].run, "ctest");
}

// When the space already works on the same root, its own record wins: the Build command stays
// cmake and does not become "make -j4". Only the settings change; tools is kept, src/net is not
// doubled, and src/feeds/prices goes to the end.
TEST_F(WorkspaceMove, TheSameFolderKeepsItsRecordAndGainsTheComponents) {
  code::CodeProject mine;
  mine.path = root_;
  mine.commands = {{"Build", "cmake --build build"}};
  ASSERT_TRUE(code::saveCodeProj("mine", mine));
  std::string before = readAll(spaceFile("code.json"));
  writeAll(spaceFile("codemap.json"), R"({"tools":["scripts"],"components":["src/net"]})");
  ok(move());
  EXPECT_EQ(readAll(spaceFile("code.json")), before);
  EXPECT_EQ(readAll(spaceFile("codemap.json")), R"({"tools":["scripts"],"components":["src/net","src/feeds/prices"]})");
}

// A space on another folder must not lose it to a move. The workspace also stays stored, so it can
// still be moved to a different space.
TEST_F(WorkspaceMove, RefusalsChangeNothing) {
  code::CodeProject other;
  other.path = "/elsewhere/code";
  ASSERT_TRUE(code::saveCodeProj("mine", other));
  std::string stored = readAll(workspacesFile());
  EXPECT_EQ(refused(move()), "this space works on /elsewhere/code already: pick another space, or a new one");
  EXPECT_EQ(refused(move("nosuch")), "no such space");
  EXPECT_FALSE(fs::exists(spaceFile("codemap.json")));
  EXPECT_EQ(readAll(workspacesFile()), stored);
}

// In the share path the part after the host names the distribution, which becomes the machine
// "wsl:Ubuntu". The rest turns into a Linux path with forward slashes and without the one at the
// end.
TEST_F(WorkspaceMove, AWslShareRootBecomesTheDistribution) {
  fixture("\\\\wsl.localhost\\Ubuntu\\home\\me\\proj\\", "");
  ok(move());
  code::CodeProject p;
  ASSERT_TRUE(code::readCodeProj("mine", p));
  EXPECT_EQ(p.machine, "wsl:Ubuntu");
  EXPECT_EQ(p.path, "/home/me/proj");
}

}  // namespace
}  // namespace tessary::codemap
