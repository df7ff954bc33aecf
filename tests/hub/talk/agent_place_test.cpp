// Where an Agent works and what it is told about it, the texts by the desk
// language, and the memory project folder of an app's agent session.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/sys/env.h"
#include "base/text/format.h"
#include "hub/core/dirs.h"
#include "hub/spaces/space_store.h"
#include "hub/talk/agent.h"
#include "hub/talk/app_agent.h"
#include "hub/talk/neighbours.h"
#include "test_support.h"

namespace tessary::talk {
namespace {

namespace fs = std::filesystem;
using base::json;
using testing::TempDir;

// Tests here may set the talk neighbours, which would stay set for later tests, so they are
// cleared after each one. The home and data folders are read from the same functions the program
// uses, which keeps the expected texts right on any computer.
class AgentPlaceTest : public ::testing::Test {
 protected:
  void TearDown() override { setTalkNeighbours({}); }
  std::string home = base::userHomeDir();
  std::string data = core::DataDir();
};

TEST_F(AgentPlaceTest, TheWholeComputersAgentStartsAtHome) {
  // "_all" stands for the whole computer and not for a space, so the workspace is named "agent"
  // and the text speaks of no space.
  AgentPlace p = agentPlace("_all");
  EXPECT_EQ(p.workspace.Name, "agent");
  EXPECT_EQ(p.workspace.Path, home);
  EXPECT_EQ(p.workspace.SSH, "");
  EXPECT_EQ(p.text, "This chat is the whole computer's Agent. It starts in the home folder (" + home +
                        "). Tessary keeps its data in " + data + "; its spaces, apps and services are there too.");
}

TEST_F(AgentPlaceTest, ASpaceWithoutCodeStartsAtHomeAndOneWhoseRecordIsGoneIsNamedByItsId) {
  // No record and no code workspace exist for this id. The Agent then starts in the home folder,
  // and the id takes the place of the space's name.
  AgentPlace p = agentPlace("gone-1");
  EXPECT_EQ(p.workspace.Path, home);
  EXPECT_EQ(p.text, "This chat is the Agent of the space \"gone-1\" (id gone-1) in Tessary. It starts in the "
                    "home folder (" + home + "); the space's own files (its apps, documents and notes) are in " +
                        data + "/desk-spaces/gone-1.");
}

TEST_F(AgentPlaceTest, ASpaceWithCodeWorksThereWithItsFurtherFolders) {
  TalkNeighbours n;
  // Gives a workspace for "shop" alone; std::nullopt is the answer for a space without code.
  n.codeWorkspace = [](const std::string& id) -> std::optional<core::Workspace> {
    if (id != "shop") return std::nullopt;
    return core::Workspace{id, "/srv/shop", "build-box", "/opt/claude", {"/srv/api"}};
  };
  setTalkNeighbours(std::move(n));
  AgentPlace p = agentPlace("shop");
  EXPECT_EQ(p.workspace.Name, "shop");
  EXPECT_EQ(p.workspace.Path, "/srv/shop");
  EXPECT_EQ(p.workspace.SSH, "build-box");
  EXPECT_EQ(p.workspace.AddDirs, std::vector<std::string>{"/srv/api"});
  // The code is on build-box but Tessary's data is not, so the text names the machine for the
  // first and says "on this computer" for the second.
  EXPECT_EQ(p.text, "This chat is the Agent of the space \"shop\" (id shop) in Tessary. It works in the "
                    "space's code: /srv/shop on build-box. Tessary's data (the space's apps, documents and "
                    "notes) is in " + data + "/desk-spaces/shop on this computer.");
}

TEST(AgentTexts, FollowTheDeskLanguage) {
  // An empty or unsupported language such as "fr" falls back to English. "zh-hant" shares the
  // ready text of "zh", but the language line must still tell the two scripts apart.
  struct Case {
    const char* lang;
    const char* ready;
    const char* name;
  } cases[] = {
      {"", "The answer is ready.", "English"},
      {"en", "The answer is ready.", "English"},
      {"fr", "The answer is ready.", "English"},
      {"zh", "回答好了。", "Simplified Chinese (简体中文)"},
      {"zh-hant", "回答好了。", "Traditional Chinese (繁體中文)"},
      {"es", "La respuesta está lista.", "Spanish"},
      {"pt", "A resposta está pronta.", "Portuguese"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    EXPECT_EQ(answerReady(c.lang), c.ready);
    std::string name = c.name;
    EXPECT_EQ(languageLine(c.lang),
              "\n\nLanguage: Tessary is set to " + name + ". Write every answer to the person in " + name +
                  ", even when code, names, notes or files are in another language; switch only if the "
                  "person asks you to. Code and identifiers stay as they are.");
  }
}

TEST(MemoryProject, MustBeAFolderInsideTheHomeFolder) {
  TempDir outside;
  std::string home = base::userHomeDir();
  fs::create_directories(home + "/proj/sub");
  std::error_code ec;
  // A link left by an earlier run would make the next call throw. With an error_code, the removal
  // itself doesn't throw.
  fs::remove(home + "/escape", ec);
  // The link's path is inside the home folder but its target is not, so comparing the paths as
  // written would wrongly accept it.
  fs::create_directory_symlink(outside.path(), home + "/escape");
  testing::writeAll(home + "/a-file", "x");

  // An accepted path comes back normalized: proj/sub/../sub/ gives proj/sub, without the slash at
  // the end. The home folder itself is refused with or without that slash, since the project must
  // be below it.
  struct Case {
    std::string path;
    std::string result;  // the folder, or the error
    bool ok;
  } cases[] = {
      {home + "/proj", home + "/proj", true},
      {home + "/proj/sub/../sub/", home + "/proj/sub", true},
      {"proj", "\"proj\" is not an absolute path", false},
      {home + "/nothing-here", base::format("%q is not a folder", home + "/nothing-here"), false},
      {home + "/a-file", base::format("%q is not a folder", home + "/a-file"), false},
      {home, base::format("%q is not inside your home folder", home), false},
      {home + "/", base::format("%q is not inside your home folder", home), false},
      {home + "/escape", base::format("%q is not inside your home folder", home + "/escape"), false},
      {outside.path(), base::format("%q is not inside your home folder", outside.path()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = memoryProjectDir(c.path);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().message());
    EXPECT_EQ(got ? *got : got.error().message(), c.result);
  }
}

}  // namespace
}  // namespace tessary::talk
