// A space's further repositories and the folders an agent may also reach.
#include "hub/code/code_repos.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/sys/env.h"
#include "hub/spaces/space_store.h"
#include "test_support.h"

namespace tessary::code {
namespace {

TEST(CodeRepos, TheFoldersOnTheFirstFoldersMachine) {
  // A list left by an earlier run would break the check for a missing file below.
  std::filesystem::remove_all(spaces::spaceDir("repos-1"));
  CodeProject here;
  here.path = "/srv/app";
  EXPECT_TRUE(repoDirs("repos-1", here).empty());  // no file yet
  testing::writeAll(codeReposPath("repos-1"), R"([
    {"id":"api","path":"~/code/api","commands":[]},
    {"id":"web","path":"/srv/web"},
    {"id":"far","machine":"box","path":"~/code/api","commands":[]},
    {"id":"box2","machine":"box","path":"/opt/two","commands":[]},
    {"id":"rel","path":"code/rel","commands":[]},
    {"id":"","path":"/srv/no-id"},
    {"id":"nopath"},
    "junk"
  ])");
  std::string home = base::userHomeDir();
  // Dropped are the empty id, the entry without a path and the string. A missing "commands" does
  // no harm: web counts.
  EXPECT_EQ(readCodeRepos("repos-1").size(), 5u);
  // "~/" becomes this computer's home folder; the relative path is left out, as are both folders
  // on box.
  EXPECT_EQ(repoDirs("repos-1", here), (std::vector<std::string>{home + "/code/api", "/srv/web"}));
  CodeProject there;
  there.machine = "box";
  there.path = "/opt/one";
  // On box the "~/" folder is left out: its home folder is not known here.
  EXPECT_EQ(repoDirs("repos-1", there), std::vector<std::string>{"/opt/two"});
  testing::writeAll(codeReposPath("repos-1"), "{not json");
  EXPECT_TRUE(readCodeRepos("repos-1").empty());
}

}  // namespace
}  // namespace tessary::code
