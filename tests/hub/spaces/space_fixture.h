// The spaces' tests share one data folder: each test starts from no desk
// preferences and no space folders, with a desk over a fresh apps folder
// and the clock fixed.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/core/config.h"
#include "hub/core/dirs.h"
#include "hub/spaces/desk_prefs.h"
#include "test_support.h"

namespace tessary::spaces {

// 2026-11-15T09:30:12.045Z
inline constexpr int64_t kNow = 1794735012045;

// The desk preferences in the shared data folder.
inline std::string prefsFile() { return core::DataDir() + "/desk_prefs.json"; }

class SpacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove(prefsFile());
    std::filesystem::remove_all(core::DataDir() + "/desk-spaces");
    std::filesystem::remove_all(core::DataDir() + "/desk-apps-history");
    // The marketplace's and Drive's apps: only those a test adds.
    std::filesystem::remove_all(core::DataDir() + "/apps");
    std::filesystem::remove_all(core::DataDir() + "/drive-apps");
    base::setClockForTest([this] { return now; });
    cfg = core::Defaults();
    cfg.DeskPort = 0;
    cfg.PluginsRepo = tmp.file("repo");
    cfg.AppsDir = tmp.file("mine");
    std::filesystem::create_directories(cfg.AppsDir);
    desk = apphost::Desk::NewDesk(cfg);
  }
  void TearDown() override {
    base::setClockForTest({});
    apphost::setAppNeighbours({});
  }

  // A stored "desk:spaces" with these records.
  void storeSpaces(const base::json& records, int rev = 1) {
    base::json prefs{{"desk:spaces", {{"v", 1}, {"current", "mine"}, {"spaces", records}}},
                     {"desk:spaces:rev", rev}};
    tessary::testing::writeAll(prefsFile(), base::toJSON(prefs));
  }
  base::json storedPrefs() const { return base::json::parse(tessary::testing::readAll(prefsFile())); }
  base::json storedSpace(const std::string& id) const {
    base::json prefs = storedPrefs();
    for (const auto& s : prefs["desk:spaces"]["spaces"]) {
      if (s.value("id", "") == id) return s;
    }
    return nullptr;
  }

  // An own app in the person's apps folder.
  void addApp(const std::string& id, const base::json& manifest) {
    std::string dir = cfg.AppsDir + "/" + id;
    std::filesystem::create_directories(dir);
    tessary::testing::writeAll(dir + "/plugin.json", base::toJSON(manifest));
    tessary::testing::writeAll(dir + "/index.html", "<p>" + id);
  }

  // A desk op's answer to `body`, its status checked.
  template <typename Handler>
  base::json answerOf(Handler handler, const base::json& body, int status = 200) {
    base::Request r;
    r.method = "POST";
    r.body = base::toJSON(body);
    auto w = handler(*desk, r);
    EXPECT_EQ(w.status, status) << w.body;
    return base::json::parse(w.body);
  }

  // The app host finds the apps of the stored folder spaces.
  static void findFolderSpaceApps();

  int64_t now = kNow;
  tessary::testing::TempDir tmp;
  core::Config cfg;
  std::shared_ptr<apphost::Desk> desk;
};

inline void SpacesTest::findFolderSpaceApps() {
  apphost::AppNeighbours n;
  n.folderSpaces = [] {
    std::vector<apphost::FolderSpace> out;
    for (const auto& s : folderSpaces()) out.push_back({s.id, s.folder});
    return out;
  };
  apphost::setAppNeighbours(std::move(n));
}

}  // namespace tessary::spaces
