// The merged map of a space with further repositories on a machine over
// the real sshd: prefixed parts, a repository that cannot be read, links
// from dependency files, and the repositories read side by side.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/sys/process.h"
#include "fakes/sshd.h"
#include "hub/codemap/map_ops.h"
#include "map_fixture.h"

namespace tessary::codemap {
namespace {

using tessary::testing::EnvGuard;
using tessary::testing::readAll;

// The space "mine" starts with ~/m1 as its first folder. Further repositories are prepared on disk
// but join the space only when a test calls add, so each test decides how many the map merges.
class SpaceMapRemote : public fakes::WithSshd {
 protected:
  void SetUp() override {
    fakes::WithSshd::SetUp();
    if (IsSkipped()) return;
    // The map operations reach the desk through this hook, so it must be set before the first
    // "map" call.
    code::setMapOps(mapOp);
    home_ = sshd_->remoteHome();
    // "gone" is removed here and not made again below; adding it gives the space a repository that
    // cannot be read.
    for (const char* name : {"m1", "api", "web", "gone"}) fs::remove_all(home_ + "/" + name);
    pyTree(home_ + "/m1");
    pyTree(home_ + "/api");
    // The only link between the repositories: api's dependency file names web, while web's
    // package.json names just itself.
    file(home_ + "/api/requirements.txt", "web>=1\n");
    file(home_ + "/web/package.json", "{\"name\": \"web\"}\n");
    file(home_ + "/web/src/index.js", "x\n");
    d_.ok({{"op", "set"}, {"space", "mine"}, {"project", {{"machine", sshd_->sharedAlias()}, {"path", "~/m1"}}}});
  }
  json map() { return d_.ok({{"op", "map"}, {"space", "mine"}}); }
  void add(const std::string& path) {
    d_.ok({{"op", "add_repo"}, {"space", "mine"}, {"project", {{"machine", sshd_->sharedAlias()}, {"path", path}}}});
  }
  // Looks through the top-level modules only, not their children or the later parts. The pointer
  // goes into m, so m has to outlive it.
  const json* node(const json& m, const std::string& id) {
    for (const auto& n : m["modules"])
      if (n["id"] == id) return &n;
    return nullptr;
  }

  code::ProjectDesk d_;
  std::string home_;
};

TEST_F(SpaceMapRemote, MergesEveryRepository) {
  // The map of the first folder alone is the base for the comparisons below: it has no repos list,
  // and its file count and first part must come back unchanged.
  auto alone = map()["map"];
  EXPECT_FALSE(alone.contains("repos"));
  int64_t firstFiles = alone["files"];

  add("~/api");
  add("~/web");
  // Adding a missing folder is accepted; the failure shows only when the map is read.
  add("~/gone");
  auto got = map();
  const json& m = got["map"];
  ASSERT_EQ(m["repos"].size(), 4u) << m["repos"];
  // The first folder has the empty id, which is why its parts carry no prefix, and takes its name
  // from the folder.
  EXPECT_EQ(m["repos"][0]["id"], "");
  EXPECT_EQ(m["repos"][0]["name"], "m1");
  EXPECT_EQ(m["repos"][1]["uses"], json({"web"}));
  EXPECT_FALSE(m["repos"][2].contains("uses"));
  // A further repository that fails does not fail the map: it stays in the list with 0 files and
  // an error text of at most 300 bytes. The sum below therefore leaves it out without harm.
  EXPECT_EQ(m["repos"][3]["files"], 0);
  std::string error = m["repos"][3]["error"];
  EXPECT_LE(error.size(), 300u);
  EXPECT_NE(error.find("gone"), std::string::npos) << error;
  EXPECT_EQ(m["files"], firstFiles + m["repos"][1]["files"].get<int64_t>() + m["repos"][2]["files"].get<int64_t>());
  // The first folder's parts as they were, then the others' under "@<id>/".
  EXPECT_EQ(m["modules"][0]["id"], alone["modules"][0]["id"]);
  bool apiPart = false, gonePart = false;
  // Parts sit in two lists, modules and later, so both are joined in a copy before the ids are
  // checked.
  json parts = m["modules"];
  if (m["later"].is_array()) parts.insert(parts.end(), m["later"].begin(), m["later"].end());
  for (const auto& n : parts) {
    std::string id = n["id"];
    if (id.starts_with("@api/")) {
      apiPart = true;
      EXPECT_EQ(n["repo"], "api");
    }
    if (id.starts_with("@gone/")) gonePart = true;
  }
  EXPECT_TRUE(apiPart) << m["modules"];
  const json* shared = node(m, "@api/shared");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ((*shared)["repo"], "api");
  EXPECT_EQ((*shared)["children"][1]["id"], "@api/shared/prices");
  // Only a top-level part names its repository; a child has just the prefix in its id.
  EXPECT_FALSE((*shared)["children"][1].contains("repo"));
  EXPECT_FALSE(gonePart);
  EXPECT_EQ(got["path"], "~/m1");

  // The map of one repository reshaped through its own settings file.
  auto hidden = d_.ok({{"op", "map_as"}, {"space", "mine"}, {"folder", "@api/tools12"}, {"as", "hide"}});
  EXPECT_EQ(json::parse(readAll(d_.spaceFile("mine", "codemap-api.json"))), json({{"hide", {"tools12"}}}));
  EXPECT_FALSE(fs::exists(d_.spaceFile("mine", "codemap.json")));
  EXPECT_EQ(d_.refused({{"op", "map_as"}, {"space", "mine"}, {"folder", "@nope/x"}, {"as", "hide"}}),
            "no such repository in this space: nope");
  EXPECT_EQ(d_.ok({{"op", "map_last"}, {"space", "mine"}})["cached"], true);
}

// The opposite of a failing further repository: without its first folder the space has no map, and
// the whole call is refused with that folder's error, although ~/api can be read.
TEST_F(SpaceMapRemote, FirstFolderErrorWins) {
  add("~/api");
  fs::remove_all(home_ + "/m1");
  std::string error = d_.refused({{"op", "map"}, {"space", "mine"}});
  EXPECT_NE(error.find("m1"), std::string::npos) << error;
}

TEST_F(SpaceMapRemote, RepositoriesAreReadSideBySide) {
  EnvGuard env;
  // Every ssh start waits a while first, as over a slow link.
  constexpr int kDelay = 3;
  tessary::testing::TempDir tmp;
  // The real ssh is looked up before PATH changes and written into the script as a full path. A
  // plain "ssh" there would find the script itself and start it over and over.
  auto ssh = base::lookPath("ssh", base::envOr("PATH"));
  ASSERT_TRUE(ssh);
  std::string slow = tmp.file("slow/ssh");
  file(slow, "#!/bin/sh\nsleep " + std::to_string(kDelay) + "\nexec '" + *ssh + "' \"$@\"\n");
  fs::permissions(slow, fs::perms::owner_all);
  ::setenv("PATH", (tmp.file("slow") + ":" + base::envOr("PATH")).c_str(), 1);

  auto timed = [&] {
    auto start = std::chrono::steady_clock::now();
    map();
    return std::chrono::steady_clock::now() - start;
  };
  auto one = timed();
  // The two are added outside the timed calls, so only the reading of the map counts.
  add("~/api");
  add("~/web");
  auto three = timed();
  // One after another would take at least two more delays.
  EXPECT_LT(three, one + std::chrono::seconds(2 * kDelay))
      << std::chrono::duration<double>(one).count() << " s alone, " << std::chrono::duration<double>(three).count()
      << " s for three";
}

}  // namespace
}  // namespace tessary::codemap
