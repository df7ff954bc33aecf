// The pieces that keep a removed deployment's copy without holding it in
// memory: base64 decoded as it arrives, a streamed run that hands its
// output on and keeps only its end, and the read-back that finds a copy
// cut short or damaged.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/sys/pack.h"
#include "base/sys/unpack.h"
#include "hub/core/targets.h"
#include "hub/services/removal.h"
#include "test_support.h"

namespace tessary::services {
namespace {

using testing::readAll;
using testing::writeAll;

TEST(Base64Stream, DecodesAsItArrives) {
  struct Case {
    std::vector<std::string> pieces;
    bool whole;
    std::string bytes;
  };
  // Each row is added piece by piece: a group of four characters may be split anywhere, and white
  // space is skipped. "TQ==" gives one byte and "TWE=" two. A run is not whole when its last group
  // is short ("TWF"), when anything follows the padding ("TQ==TWFu"), or when it holds "-" or "_".
  const Case cases[] = {
      {{"TWFu"}, true, "Man"},
      {{"TW", "Fu"}, true, "Man"},
      {{"TW\nF", " u\n"}, true, "Man"},
      {{"TWE="}, true, "Ma"},
      {{"TQ", "=="}, true, "M"},
      {{""}, true, ""},
      {{"TQ="}, false, ""},
      {{"TWF"}, false, ""},
      {{"TQ==TWFu"}, false, "M"},
      {{"TQ=A"}, false, ""},
      {{"=AAA"}, false, ""},
      {{"TW-u"}, false, ""},
      {{"TW_u"}, false, ""},
      {{"NODIR"}, false, "4\xe0\xc8"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& p : c.pieces) label += "[" + p + "]";
    SCOPED_TRACE(label);
    detail::Base64Stream d;
    std::string out;
    for (const auto& p : c.pieces) d.add(p, out);
    EXPECT_EQ(d.whole(), c.whole);
    // Bytes are compared only for whole runs; a broken one may have handed on its good groups
    // already, as NODI in "NODIR" makes three bytes before the lone R.
    if (c.whole) {
      EXPECT_EQ(out, c.bytes);
    }
  }
}

TEST(StreamedRun, HandsTheOutputOnAndKeepsItsEnd) {
  core::localTarget here;
  size_t got = 0;
  std::string last;
  auto run = here.shStreamed({}, "head -c 300000 /dev/zero | tr '\\0' a; echo; echo the-end", "",
                             [&](std::string_view chunk) {
                               got += chunk.size();
                               last = std::string(chunk);
                             });
  ASSERT_TRUE(run.ok()) << run.status.error().message();
  // The 300000 letters, then one line feed from the bare echo and the eight bytes of "the-end\n".
  EXPECT_EQ(got, 300000u + 9);
  EXPECT_EQ(run.output.size(), core::kStreamedTail);
  EXPECT_TRUE(run.output.ends_with("a\nthe-end\n"));
  // A non-zero exit makes the run fail, yet what it printed stays in `output`.
  auto failed = here.shStreamed({}, "echo no; exit 3", "", [](std::string_view) {});
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.output, "no\n");
}

TEST(CheckArchive, FindsACopyCutShortOrDamaged) {
  testing::TempDir tmp;
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  auto tar = base::tarGz({{"./a.txt", "hello\n", 0644}, {"./big.bin", big, 0644}}, 1);
  ASSERT_TRUE(tar.has_value());
  std::string whole = tmp.file("whole.tar.gz");
  writeAll(whole, *tar);
  // The undamaged archive has to pass first, so that the refusals below come from the damage
  // alone.
  EXPECT_TRUE(base::checkArchive(whole, base::ArchiveFormat::tarGz).has_value());

  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = *tar;
  // Gzip ends with a four-byte CRC-32 and a four-byte length, so size - 6 is the third byte of the
  // CRC: data and length stay right.
  flipped[flipped.size() - 6] ^= 0x40;  // the gzip trailer's sum
  const Case bad[] = {
      {"cut in the middle", tar->substr(0, tar->size() / 2)},
      {"without its trailer", tar->substr(0, tar->size() - 8)},
      {"a wrong sum", flipped},
      {"not an archive", "hello"},
      {"empty", ""},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    std::string path = tmp.file("bad.tar.gz");
    writeAll(path, c.bytes);
    EXPECT_FALSE(base::checkArchive(path, base::ArchiveFormat::tarGz).has_value());
  }
}

}  // namespace
}  // namespace tessary::services
