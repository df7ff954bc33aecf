// The archive writer's zip: read back by the one unpacker in the order
// written, no folder entries, and the same bytes for the same entries.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/pack.h"
#include "base/sys/unpack.h"

namespace tessary::base {
namespace {

TEST(Pack, ZipReadsBackInOrderAndIsReproducible) {
  std::vector<PackEntry> entries = {{"z/last.txt", std::string(100000, 'a'), 0644},
                                    {"index.html", "<p>hi</p>", 0644},
                                    {"empty", "", 0644}};
  auto zip = zipDeflate(entries);
  ASSERT_TRUE(zip.has_value()) << zip.error().message();
  EXPECT_LT(zip->size(), 2000u);  // deflated, not stored
  EXPECT_EQ(*zipDeflate(entries), *zip);
  // One central directory record per file: no folder entry for "z/".
  size_t records = 0;
  for (size_t at = zip->find("PK\x01\x02"); at != std::string::npos; at = zip->find("PK\x01\x02", at + 4)) ++records;
  EXPECT_EQ(records, 3u);
  std::vector<std::pair<std::string, std::string>> got;
  auto read = readEntries(
      *zip, ArchiveFormat::zip, "not a zip", [](const std::string&) -> Result<uint64_t> { return 1u << 20; },
      [&](const std::string& name, std::string bytes) -> Status {
        got.emplace_back(name, std::move(bytes));
        return {};
      });
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, entries[i].name);
    EXPECT_EQ(got[i].second, entries[i].body);
  }
  std::vector<PackEntry> other = entries;
  other[1].body = "<p>ho</p>";
  EXPECT_NE(*zipDeflate(other), *zip);
}

}  // namespace
}  // namespace tessary::base
