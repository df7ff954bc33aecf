// The one Teams of the process across Stops and Starts of the desk: every
// desk made reaches the same store, and an own app is looked up in the
// folders of the desk being served now.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/builder/app_ops.h"
#include "hub/core/config.h"
#include "hub/core/crypto.h"
#include "hub/core/dirs.h"
#include "hub/teams/teams.h"
#include "test_support.h"

namespace tessary::teams {
namespace {

namespace fs = std::filesystem;
using tessary::testing::TempDir;

// A desk as a Start makes it: its own apps folder holding one own app.
std::shared_ptr<apphost::Desk> startDesk(const TempDir& tmp, const std::string& name, const std::string& app) {
  core::Config cfg = core::Defaults();
  cfg.DeskPort = 0;
  cfg.PluginsRepo = tmp.file(name + "-repo");
  cfg.AppsDir = tmp.file(name + "-apps");
  fs::create_directories(cfg.AppsDir + "/" + app);
  tessary::testing::writeAll(cfg.AppsDir + "/" + app + "/plugin.json", "{}");
  tessary::testing::writeAll(cfg.AppsDir + "/" + app + "/index.html", "<p>" + app + "</p>");
  auto desk = apphost::Desk::NewDesk(cfg);
  // What the desk's start does before it serves.
  builder::setOwnAppDirs(desk->dirs());
  return desk;
}

TEST(TeamsAcrossStarts, OneStoreAndTheServedDesksApps) {
  TempDir tmp;
  const std::string file = core::DataDir() + "/teams/teams.json";

  auto first = startDesk(tmp, "first", "alpha");
  auto before = teamsOf();
  ASSERT_TRUE(before->recordPyCheck("alpha", "d1", true, "").has_value());

  // Stop and Start: a new desk, with the person's apps in another folder.
  auto second = startDesk(tmp, "second", "beta");
  auto after = teamsOf();
  EXPECT_EQ(after.get(), before.get());
  ASSERT_TRUE(after->recordPyCheck("beta", "d2", true, "").has_value());
  EXPECT_EQ(after->recordPyCheck("alpha", "d3", true, "").error().message, "no app \"alpha\"");

  // A save through what the first start got (a sign-out there; a key is
  // pinned only for a team this computer is in) keeps what was saved since.
  before->signout();
  const json store = json::parse(tessary::testing::readAll(file));
  EXPECT_EQ(store["pychecks"]["alpha"]["digest"], "d1") << store.dump();
  EXPECT_EQ(store["pychecks"]["beta"]["digest"], "d2") << store.dump();
}

}  // namespace
}  // namespace tessary::teams
