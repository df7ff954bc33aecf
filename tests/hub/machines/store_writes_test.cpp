// The machines' stores, written while the disk fills up or the program is
// killed: each file afterwards holds the old text or a new one whole.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/sys/files.h"
#include "base/text/json.h"
#include "hub/core/dirs.h"
#include "hub/machines/files_conf.h"
#include "hub/machines/remote_windows.h"
#include "file_size_limit.h"
#include "store_faults.h"
#include "test_support.h"

namespace tessary::machines {
namespace {

struct MachineStore {
  const char* name;
  std::string path;
  std::function<void(int)> write;
};

std::vector<MachineStore> machineStores() {
  return {
      {"files.json", filesConfPath("stores"),
       [](int i) {
         filesConf conf;
         for (size_t r = 0; r < kMaxFilesRoots; ++r)
           conf.roots.push_back({"box", "/srv/" + std::string(200, 'p') + std::to_string(r), std::to_string(i), true});
         for (int h = 0; h < 2000; ++h) conf.hide.push_back("pattern-" + std::to_string(h) + "-" + std::to_string(i));
         (void)base::makeDirs(core::DataDir() + "/desk-spaces/stores");
         (void)writeFilesConf("stores", conf);
       }},
      {"remote-recent.json", core::DataDir() + "/remote-recent.json",
       [](int i) { keepRemoteRecent("host-" + std::to_string(i % 7), "", true); }},
  };
}

bool wholeJSON(const std::string& text) {
  auto v = base::parseJSON(text);
  return v.has_value() && (v->is_array() || v->is_object());
}

TEST(MachineStores, AFullDiskLeavesTheOldFile) {
  for (const auto& c : machineStores()) {
    SCOPED_TRACE(c.name);
    c.write(0);
    c.write(1);
    const std::string before = testing::readAll(c.path);
    ASSERT_TRUE(wholeJSON(before)) << before.substr(0, 200);
    {
      testing::FileSizeLimit full(before.size() / 2);
      c.write(2);
    }
    EXPECT_EQ(testing::readAll(c.path), before);
  }
}

TEST(MachineStores, AKillAtAnyMomentLeavesAWholeFile) {
  std::mt19937 rng(4711);
  for (const auto& c : machineStores()) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) c.write(i);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    std::uniform_int_distribution<int64_t> when(0, us / 2 + 1000);
    for (int run = 0; run < 12; ++run) {
      SCOPED_TRACE(run);
      testing::writeUntilKilled(c.write, std::chrono::microseconds(when(rng)));
      std::string now = testing::readAll(c.path);
      EXPECT_TRUE(wholeJSON(now)) << now.size() << " bytes: " << now.substr(0, 80);
    }
  }
}

}  // namespace
}  // namespace tessary::machines
