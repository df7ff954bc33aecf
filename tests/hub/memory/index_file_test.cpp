/*
 * Checks the binary index: its byte layout, the 16-bit float conversion it uses for vectors, and
 * how the reader treats damaged data. The encoder builds a whole image in memory, which the write
 * and read calls move to and from disk. Most damage tests start from one good image, patch or cut
 * it, and pass it straight to the decoder. The header takes 128 bytes, and the regions for
 * vectors, records, strings and bodies follow it in that order.
 */
#include "hub/memory/index_file.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "memory_fixture.h"

namespace tessary::memory::testing {
namespace {

using tessary::testing::readAll;

// Copying with memcpy allows any offset, aligned or not, where a pointer cast would not. There is
// no bounds check, so the caller must keep off + sizeof(T) within the buffer.
template <typename T>
T at(const std::string& buf, size_t off) {
  T v;
  std::memcpy(&v, buf.data() + off, sizeof v);
  return v;
}

// Overwrites bytes in place and never grows the buffer, so the offset must already lie inside it.
template <typename T>
void setAt(std::string& buf, size_t off, T v) {
  std::memcpy(buf.data() + off, &v, sizeof v);
}

// The number of dimensions is free, so that a test can build an entry without a vector or one that
// does not fit the index.
Entry entry(std::string name, std::string desc, std::string src, std::string body, int dims) {
  Entry e;
  e.Name = std::move(name);
  e.Description = std::move(desc);
  e.SrcPath = std::move(src);
  e.Body = std::move(body);
  e.Type = kTypeReference;
  e.Ctime = e.Mtime = 1700000000.7f;
  e.AsOf = 1600000000;
  e.Confidence = 0.75f;
  e.Flags = kFlagPinned | kFlagHasEdges;
  for (int i = 0; i < dims; i++) e.Vec.push_back(std::sin(float(i)) / 10);
  return e;
}

class IndexFileTest : public MemoryTest {};

// Regions start on 4096-byte boundaries. 384 dimensions at 2 bytes take 768 bytes from 4096 on, so
// the records start at 8192. Strings of 4000 + 1 + 95 = 4096 bytes fill their page exactly and
// must not cost another one: the bodies start at 12288 + 4096 = 16384. An empty region takes no
// page at all.
TEST_F(IndexFileTest, Layout) {
  struct Case {
    const char* name;
    Entry e;
    uint64_t entries, strings, bodies;
  } cases[] = {
      {"one entry", entry("n", "d", "/p", "body!", 384), 8192, 12288, 16384},
      {"4096 bytes of strings", entry(std::string(4000, 'n'), "d", std::string(95, 'p'), "b", 384),
       8192, 12288, 16384},
      {"empty strings", entry("", "", "", "body", 384), 8192, 12288, 12288},
      {"no dimensions", entry("n", "", "", "b", 0), 4096, 8192, 12288},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = encodeIndex({c.e}, int(c.e.Vec.size()), false, "hashing");
    ASSERT_TRUE(image.has_value());
    const std::string& b = *image;
    EXPECT_EQ(b.substr(0, 4), "VMEM");
    EXPECT_EQ(at<uint16_t>(b, 4), 2);
    EXPECT_EQ(at<uint16_t>(b, 6), 1);
    EXPECT_EQ(at<uint32_t>(b, 8), 1u);
    EXPECT_EQ(at<uint32_t>(b, 16), 1u);
    EXPECT_EQ(at<int64_t>(b, 24), 4096);
    EXPECT_EQ(at<int64_t>(b, 32), int64_t(c.entries));
    EXPECT_EQ(at<int64_t>(b, 40), int64_t(c.strings));
    EXPECT_EQ(at<int64_t>(b, 56), int64_t(c.bodies));
    // The bodies come last and are not padded, so the image ends with the last body byte.
    EXPECT_EQ(b.size(), c.bodies + c.e.Body.size());
    // The tag field is 48 bytes long and filled up with zeros: 13 characters and 35 zero bytes.
    EXPECT_EQ(b.substr(80, 48), std::string("embed:hashing") + std::string(35, '\0'));
  }
}

TEST_F(IndexFileTest, RoundTrip) {
  std::string path = root_.path() + "/deep/x.vlmem";
  std::vector<Entry> es = {entry("alpha", "first", "/a.md", "body a", 384),
                           entry("beta", "", "/b.md", "", 384)};
  // The smallest 16-bit value is 2^-24, about 6e-8. This number is less than half of that, so it
  // becomes 0 in the 16-bit pass and survives only in the 32-bit one.
  es[1].Vec[0] = 1e-8f;  // below the 16-bit range
  for (bool f32 : {false, true}) {
    SCOPED_TRACE(f32);
    std::string name = std::string(50, 'e');
    ASSERT_TRUE(WriteIndex(path, es, 384, f32, name).has_value());
    auto ix = ReadIndex(path);
    ASSERT_TRUE(ix.has_value()) << ix.error().message();
    EXPECT_EQ(ix->Dim, 384);
    EXPECT_EQ(ix->Tag, std::string(42, 'e'));  // cut with "embed:" to 48 bytes
    ASSERT_EQ(ix->Entries.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
      const Entry& a = es[i];
      const Entry& b = ix->Entries[i];
      EXPECT_EQ(b.Name, a.Name);
      EXPECT_EQ(b.Description, a.Description);
      EXPECT_EQ(b.Body, a.Body);
      EXPECT_EQ(b.SrcPath, a.SrcPath);
      EXPECT_EQ(b.Type, a.Type);
      EXPECT_EQ(b.Flags, a.Flags);
      EXPECT_EQ(b.Mtime, a.Mtime);
      EXPECT_EQ(b.Confidence, a.Confidence);
      // Vectors are not copied into the entries that were read; they are reached by position
      // through the index itself.
      EXPECT_TRUE(b.Vec.empty());
      for (size_t j = 0; j < 384; j++) {
        float want = f32 ? a.Vec[j] : f16to32(f32to16(a.Vec[j]));
        ASSERT_EQ(ix->vec(i)[j], want) << j;
      }
    }
    EXPECT_EQ(at<uint32_t>(readAll(path), 16), f32 ? 2u : 1u);
  }
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  ASSERT_TRUE(WriteIndex(path, es, 384, false, "").has_value());
  EXPECT_EQ(ReadIndex(path)->Tag, "");

  // The message names the first entry whose vector does not fit, so the caller can find the source
  // of the mismatch.
  auto wrong = WriteIndex(path, es, 383, false, "x");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "alpha: vector has 384 dims, want 383");
  EXPECT_EQ(WriteIndex(path, {}, 384, false, "x").error().message(), "no records to index");
  // The limit itself is already too large; the biggest size allowed is one byte less.
  EXPECT_FALSE(checkRegionSize("strings", kIndexRegionLimit).has_value());
  EXPECT_TRUE(checkRegionSize("strings", kIndexRegionLimit - 1).has_value());
}

// Halfway values go to the even neighbour. 65520 lies midway between 65504 and 65536 and becomes
// infinity, 2^-25 becomes 0, and 1 + 2^-11 falls back to 1 while 1 + 3 * 2^-11 goes up to 0x3C02.
// The sign survives on zero and on NaN.
TEST_F(IndexFileTest, HalfFloats) {
  struct Case {
    float in;
    uint16_t out;
  } cases[] = {
      {65504.0f, 0x7BFF},       {65520.0f, 0x7C00},   {std::ldexp(1.0f, -24), 0x0001},
      {std::ldexp(1.0f, -25), 0x0000}, {std::nextafter(std::ldexp(1.0f, -25), 1.0f), 0x0001},
      {-0.0f, 0x8000},          {NAN, 0x7E00},        {-NAN, 0xFE00},
      {INFINITY, 0x7C00},       {1.0f, 0x3C00},       {-2.0f, 0xC000},
      {1e6f, 0x7C00},           {0.333333f, 0x3555},  {1.0f + std::ldexp(1.0f, -11), 0x3C00},
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(f32to16(c.in), c.out);
  }
  EXPECT_EQ(f16to32(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(f16to32(0x03FF), std::ldexp(1023.0f, -24));
  EXPECT_TRUE(std::signbit(f16to32(0x8000)));
  EXPECT_TRUE(std::isnan(f16to32(0x7E00)));
  EXPECT_TRUE(std::isinf(f16to32(0x7C00)));
  // Each 16-bit pattern except the NaNs must come back unchanged. The counter is wider than 16
  // bits, because a 16-bit one would wrap to 0 and never reach the end.
  for (uint32_t h = 0; h < 0x10000; h++) {
    float f = f16to32(uint16_t(h));
    if (!std::isnan(f)) {
      ASSERT_EQ(f32to16(f), h) << h;
    }
  }
}

TEST_F(IndexFileTest, VersionsAndRefusals) {
  std::string path = root_.path() + "/x.vlmem";
  // A missing file and a wrong magic both give -1, whereas an older version gives its real number,
  // so a caller can tell an outdated index from something that is no index.
  EXPECT_EQ(FileVersion(path), -1);
  std::string good = *encodeIndex({entry("n", "d", "/p", "body", 384), entry("m", "", "", "b", 384)},
                                  384, false, "hashing");
  std::string v1 = good;
  setAt<uint16_t>(v1, 4, 1);
  write(path, v1);
  EXPECT_EQ(FileVersion(path), 1);
  EXPECT_EQ(ReadIndex(path).error().message(), path + ": format v1, this build reads v2");
  write(path, "VMEX" + good.substr(4));
  EXPECT_EQ(FileVersion(path), -1);
  EXPECT_EQ(ReadIndex(path).error().message(), path + ": not a .vlmem");
  std::string dtype = good;
  setAt<uint32_t>(dtype, 16, 3);
  EXPECT_EQ(decodeIndex("f", dtype).error().message(), "f: embed dtype 3");

  // Cut anywhere (below 128 bytes it is no .vlmem; else some region ends
  // past the end), never a crash.
  for (size_t cut = 0; cut < good.size(); cut += (cut < 200 ? 1 : 61)) {
    auto r = decodeIndex("f", std::string_view(good).substr(0, cut));
    ASSERT_FALSE(r.has_value()) << cut;
    EXPECT_EQ(r.error().message(), cut < 128 ? "f: not a .vlmem" : "f: truncated") << cut;
  }
  ASSERT_TRUE(decodeIndex("f", good).has_value());

  // Wild header values: negative, huge and overflowing offsets and counts.
  struct Wild {
    // Values are kept as 64-bit numbers and narrowed on writing when the field has 4 bytes. For
    // offset 56 with INT64_MAX - 3, adding the 5 bytes of bodies would overflow, so the reader
    // cannot rely on a plain sum for its bounds check.
    size_t off;
    int64_t value;
    int width;
  } wild[] = {
      {8, 0xFFFFFFFF, 4},   {12, 0xFFFFFFFF, 4},  {24, -1, 8},
      {32, -4096, 8},       {40, INT64_MAX, 8},   {48, -5, 8},
      {48, INT64_MAX, 8},   {56, INT64_MAX - 3, 8}, {64, INT64_MAX, 8},
      {24, INT64_MIN, 8},   {64, -1, 8},
  };
  for (const auto& w : wild) {
    SCOPED_TRACE(w.off);
    std::string b = good;
    if (w.width == 4) {
      setAt<uint32_t>(b, w.off, uint32_t(w.value));
    } else {
      setAt<int64_t>(b, w.off, w.value);
    }
    auto r = decodeIndex("f", b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "f: truncated");
  }
  // A field whose bytes end past its region reads as empty text.
  std::string b = good;
  // The start of the record region is read from the header, so the patches land in the first
  // record. They cost that record its name and its body, while its description still reads
  // correctly: one bad field does not refuse the file.
  size_t rec = size_t(at<int64_t>(good, 32));
  setAt<uint32_t>(b, rec + 0, 0xFFFFFFF0u);
  setAt<uint32_t>(b, rec + 20, 0xFFFFFFFFu);
  auto r = decodeIndex("f", b);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Entries[0].Name, "");
  EXPECT_EQ(r->Entries[0].Body, "");
  EXPECT_EQ(r->Entries[0].Description, "d");

  // Random bytes over the header never crash the reader.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; i++) {
    std::string fuzz = good;
    // Only bytes 8 to 71 are changed. Magic and version stay intact, so the decoder gets past
    // those checks and on to the counts and offsets.
    for (int j = 0; j < 4; j++) fuzz[8 + rng() % 64] = char(rng());
    (void)decodeIndex("f", fuzz);
  }
}

}  // namespace
}  // namespace tessary::memory::testing
