// The machines' stores, written while the disk fills up or the program is
// killed: each file afterwards holds the old text or a new one whole.
#include <string>

#include <gtest/gtest.h>

#include "base/sys/files.h"
#include "base/text/json.h"
#include "hub/core/dirs.h"
#include "hub/machines/files_conf.h"
#include "hub/machines/remote_windows.h"
#include "store_faults.h"
#include "test_support.h"

namespace tessary::machines {
namespace {

std::vector<testing::StoreCase> machineStores() {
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

TEST(MachineStores, AFullDiskLeavesTheOldFile) { testing::expectFullDiskKeepsTheOldFile(machineStores()); }

TEST(MachineStores, AKillAtAnyMomentLeavesAWholeFile) { testing::expectKillsLeaveAWholeFile(machineStores()); }

}  // namespace
}  // namespace tessary::machines
