/*
 * Encodes memory entries and their vectors into one binary image, a header followed by the regions
 * for vectors, records, strings and bodies, and decodes such an image again. Writing builds the
 * whole image in memory before the file is touched, and a full read loads the file before decoding
 * it, while ReadIndexHead reads just the first bytes for callers that need only the version and
 * the embedder. The byte positions in encodeIndex and decodeIndex must stay in step, and a changed
 * layout needs a new kIndexVersion so that older files are refused instead of misread.
 */
#include "hub/memory/index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/sys/digest.h"
#include "base/sys/files.h"
#include "base/sys/sys.h"
#include "base/text/format.h"

namespace tessary::memory {

namespace {

constexpr char kMagic[4] = {'V', 'M', 'E', 'M'};
// Stands before the embedder's name in the header; a tag field that does not begin with it reads
// as untagged.
constexpr std::string_view kTagPrefix = "embed:";

// Rounds up to a multiple of 4096: 1 gives 4096, 4096 stays, 4097 gives 8192.
uint64_t alignUp(uint64_t x) { return (x + 4095) / 4096 * 4096; }

// Neither put nor get checks its bounds: encodeIndex sizes the buffer beforehand, and decodeIndex
// tests the regions before it reads from them.
template <typename T>
void put(std::string& buf, size_t at, T v) {
  // Little-endian hosts only (x86-64, arm64): the value's bytes as they are.
  std::memcpy(buf.data() + at, &v, sizeof v);
}

template <typename T>
T get(std::string_view buf, size_t at) {
  // Copied out instead of read through a cast pointer, since the position may not be aligned for
  // T.
  T v;
  std::memcpy(&v, buf.data() + at, sizeof v);
  return v;
}

uint32_t floatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

float bitsFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// All 65536 half floats converted once, on first use, so decoding a vector costs one lookup per
// number. The static's initialisation is thread-safe, and the table is only read afterwards.
const std::array<float, 65536>& halfTable() {
  static const std::array<float, 65536> table = [] {
    std::array<float, 65536> t{};
    for (uint32_t i = 0; i < 65536; i++) t[i] = f16to32(static_cast<uint16_t>(i));
    return t;
  }();
  return table;
}

// The embedder a header names: "" for an untagged one.
std::string tagIn(std::string_view header) {
  // A header cut off before the end of the tag field counts as untagged.
  if (header.size() < kIndexTagOffset + kIndexTagSize) return "";
  std::string_view tag = header.substr(kIndexTagOffset, kIndexTagSize);
  while (!tag.empty() && tag.back() == '\0') tag.remove_suffix(1);
  return tag.starts_with(kTagPrefix) ? std::string(tag.substr(kTagPrefix.size())) : "";
}

[[nodiscard]] base::Result<std::string> readWhole(const std::string& path) {
  int fd = TRY(base::sys::open(path, O_RDONLY | O_CLOEXEC));
  base::sys::FdCloser closer(fd);
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(Error::fromErrno("fstat", path, errno));
  // Sized once from the file's size; a file that grew meanwhile is read on.
  std::string out(S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0, '\0');
  size_t have = 0;
  char more[1 << 16];
  while (true) {
    // Once the expected bytes are in, a small read tells the end without
    // growing (and copying) the whole image.
    bool full = have == out.size();
    // While the expected size is not reached, reads go straight into the result. After that they
    // go through the side buffer, which also serves an empty file or one without a known size from
    // the start.
    char* into = full ? more : out.data() + have;
    ssize_t n = ::read(fd, into, full ? sizeof more : out.size() - have);
    if (n < 0) {
      // A signal interrupted the read before any byte came; it is simply tried again.
      if (errno == EINTR) continue;
      return base::fail(Error::fromErrno("read", path, errno));
    }
    if (n == 0) break;
    if (full) out.append(more, static_cast<size_t>(n));
    have += static_cast<size_t>(n);
  }
  // A file that shrank after fstat leaves unread zero bytes at the end, which are cut off here.
  out.resize(have);
  return out;
}

}  // namespace

// Rounds to the nearest half float, and a tie goes to the even one.
uint16_t f32to16(float f) {
  uint32_t x = floatBits(f);
  uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
  uint32_t exp = (x >> 23) & 0xFF;
  uint32_t frac = x & 0x7FFFFF;
  // Infinity keeps its sign; any NaN becomes the one quiet NaN 0x7E00 with the sign, its other
  // bits lost.
  if (exp == 0xFF) return frac ? (sign | 0x7E00) : (sign | 0x7C00);
  // Moves the exponent from a bias of 127 to one of 15. For 1.0 it is 127 - 112 = 15, which gives
  // 0x3C00.
  int e = static_cast<int>(exp) - 112;
  // From 65536 on the value is beyond the half range and becomes infinity.
  if (e >= 31) return sign | 0x7C00;
  if (e >= 1) {
    uint32_t h = (static_cast<uint32_t>(e) << 10) | (frac >> 13);
    uint32_t rest = frac & 0x1FFF;
    // 65520 lies halfway above the largest half, 65504 (0x7BFF); that one is odd, so it is rounded
    // up to 0x7C00, which is infinity.
    if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) h++;  // a carry runs into the exponent
    return static_cast<uint16_t>(sign | h);
  }
  if (e >= -10) {
    // Too small for a normal half: the implied leading one is made explicit and shifted down into
    // a subnormal. For 2^-24 the exponent is 103, the shift 23 and the result 0x0001.
    uint32_t m = frac | 0x800000;
    uint32_t places = 126 - exp;  // 14 to 24
    uint32_t h = m >> places;
    uint32_t rest = m & ((1u << places) - 1);
    uint32_t half = 1u << (places - 1);
    // 2^-25 is exactly half of the smallest subnormal and goes to the even neighbour, zero;
    // anything larger rounds up to 1.
    if (rest > half || (rest == half && (h & 1))) h++;
    return static_cast<uint16_t>(sign | h);
  }
  // Still smaller values become zero and keep their sign.
  return sign;
}

// Exact for every finite half, as each has a 32-bit float of the same value.
float f16to32(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1F;
  uint32_t frac = h & 0x3FF;
  if (exp == 0) {
    if (frac == 0) return bitsFloat(sign);
    uint32_t e = 113;
    // A subnormal half is a normal 32-bit float, so its leading one is shifted up to bit 10. For
    // 0x0001 that takes ten steps, e falls from 113 to 103, and the value is 2^-24.
    while (!(frac & 0x400)) {
      frac <<= 1;
      e--;
    }
    return bitsFloat(sign | (e << 23) | ((frac & 0x3FF) << 13));
  }
  if (exp == 31) return bitsFloat(sign | (0xFFu << 23) | (frac << 13));
  return bitsFloat(sign | ((exp + 112) << 23) | (frac << 13));
}

// Records keep offsets and lengths in 32 bits, so a text region must stay within what these can
// address.
Status checkRegionSize(std::string_view region, uint64_t size) {
  if (size >= kIndexRegionLimit) {
    return base::fail(base::format("the %s region would reach 4 GiB (%d bytes); split the records",
                                   region, size));
  }
  return {};
}

Result<std::string> encodeIndex(const std::vector<Entry>& entries, int dims, bool float32,
                                std::string_view embedder) {
  // An empty store gives no image, so WriteIndex cannot replace a file with one that has no
  // entries.
  if (entries.empty()) return base::fail("no records to index");
  const uint32_t elem = float32 ? 2 : 1;
  const uint64_t s = float32 ? 4 : 2;
  const uint64_t n = entries.size();
  const uint64_t d = static_cast<uint64_t>(dims < 0 ? 0 : dims);
  uint64_t stringsLen = 0, bodiesLen = 0;
  for (const Entry& e : entries) {
    // Checked for all entries before the buffer is made, because the copies below take d numbers
    // from each vector without looking at its size.
    if (e.Vec.size() != d) {
      return base::fail(base::format("%s: vector has %d dims, want %d", e.Name, e.Vec.size(), dims));
    }
    stringsLen += e.Name.size() + e.Description.size() + e.SrcPath.size();
    bodiesLen += e.Body.size();
  }
  TRY(checkRegionSize("strings", stringsLen));
  TRY(checkRegionSize("bodies", bodiesLen));

  // Regions after the vectors start on 4096-byte borders. Three vectors of 384 half floats take 3
  // * 384 * 2 = 2304 bytes, and the records begin at the next border behind them.
  const uint64_t vecOff = kIndexHeaderSize;
  const uint64_t entOff = alignUp(vecOff + n * d * s);
  const uint64_t strOff = alignUp(entOff + kIndexRecordSize * n);
  const uint64_t bodOff = alignUp(strOff + stringsLen);
  // Filled with zeros, so the gaps between regions and the unused bytes 33 to 35 of each record
  // have a fixed content.
  std::string buf(bodOff + bodiesLen, '\0');

  std::memcpy(buf.data(), kMagic, 4);
  put<uint16_t>(buf, 4, kIndexVersion);
  put<uint16_t>(buf, 6, 1);
  put<uint32_t>(buf, 8, static_cast<uint32_t>(n));
  put<uint32_t>(buf, 12, static_cast<uint32_t>(d));
  put<uint32_t>(buf, 16, elem);
  put<int64_t>(buf, 24, static_cast<int64_t>(vecOff));
  put<int64_t>(buf, 32, static_cast<int64_t>(entOff));
  put<int64_t>(buf, 40, static_cast<int64_t>(strOff));
  put<int64_t>(buf, 48, static_cast<int64_t>(stringsLen));
  put<int64_t>(buf, 56, static_cast<int64_t>(bodOff));
  put<int64_t>(buf, 64, static_cast<int64_t>(bodiesLen));
  put<int64_t>(buf, 72, nowNanos());
  if (!embedder.empty()) {
    std::string tag = std::string(kTagPrefix) + std::string(embedder);
    // A name too long for the field loses its end, and is read back in that shortened form.
    if (tag.size() > kIndexTagSize) tag.resize(kIndexTagSize);
    std::memcpy(buf.data() + kIndexTagOffset, tag.data(), tag.size());
  }

  uint64_t strAt = 0, bodAt = 0;
  for (uint64_t i = 0; i < n; i++) {
    const Entry& e = entries[i];
    char* v = buf.data() + vecOff + i * d * s;
    if (float32) {
      std::memcpy(v, e.Vec.data(), d * 4);
    } else {
      for (uint64_t j = 0; j < d; j++) {
        uint16_t h = f32to16(e.Vec[j]);
        std::memcpy(v + j * 2, &h, 2);
      }
    }
    // Copies the text at the cursor and returns where it began. With the name "ab" and the
    // description "xyz" first, the offsets are 0 and 2, and the source path begins at 5.
    auto addString = [&](const std::string& text, uint64_t& at, uint64_t regionOff) {
      // Cannot lose bits: checkRegionSize has bounded the region that the cursor runs through.
      uint32_t off = static_cast<uint32_t>(at);
      std::memcpy(buf.data() + regionOff + at, text.data(), text.size());
      at += text.size();
      return off;
    };
    size_t r = entOff + i * kIndexRecordSize;
    put<uint32_t>(buf, r + 0, addString(e.Name, strAt, strOff));
    put<uint32_t>(buf, r + 4, static_cast<uint32_t>(e.Name.size()));
    put<uint32_t>(buf, r + 8, addString(e.Description, strAt, strOff));
    put<uint32_t>(buf, r + 12, static_cast<uint32_t>(e.Description.size()));
    put<uint32_t>(buf, r + 16, addString(e.Body, bodAt, bodOff));
    put<uint32_t>(buf, r + 20, static_cast<uint32_t>(e.Body.size()));
    put<uint32_t>(buf, r + 24, addString(e.SrcPath, strAt, strOff));
    put<uint32_t>(buf, r + 28, static_cast<uint32_t>(e.SrcPath.size()));
    put<uint8_t>(buf, r + 32, e.Type);
    put<float>(buf, r + 36, e.Ctime);
    put<float>(buf, r + 40, e.Mtime);
    put<float>(buf, r + 44, e.Confidence);
    put<float>(buf, r + 48, e.AsOf);
    put<uint32_t>(buf, r + 52, e.Flags);
    std::string digest = base::sha256(e.Name);
    // Stored for each record, but decodeIndex does not read it back.
    std::memcpy(buf.data() + r + 56, digest.data(), 16);
  }
  return buf;
}

Status WriteIndex(const std::string& path, const std::vector<Entry>& entries, int dims,
                  bool float32, std::string_view embedder) {
  // Encoding comes first, so entries that cannot be encoded leave the existing file and folders
  // untouched.
  std::string image = TRY(encodeIndex(entries, dims, float32, embedder));
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent, and there is no folder to make.
  if (!parent.empty()) TRY(base::makeDirs(parent.string(), 0755));
  return base::writeFileAtomic(path, image, 0666);
}

Result<Index> decodeIndex(const std::string& path, std::string_view data) {
  // The least size covers the fixed header fields read below, the last of which ends at byte 72.
  if (data.size() < 128 || std::memcmp(data.data(), kMagic, 4) != 0) {
    return base::fail(base::format("%s: not a .vlmem", path));
  }
  uint16_t version = get<uint16_t>(data, 4);
  if (version != kIndexVersion) {
    return base::fail(base::format("%s: format v%d, this build reads v%d", path, version,
                                   kIndexVersion));
  }
  uint64_t n = get<uint32_t>(data, 8);
  uint64_t d = get<uint32_t>(data, 12);
  uint32_t elem = get<uint32_t>(data, 16);
  int64_t vecOff = get<int64_t>(data, 24);
  int64_t entOff = get<int64_t>(data, 32);
  int64_t strOff = get<int64_t>(data, 40);
  int64_t strLen = get<int64_t>(data, 48);
  int64_t bodOff = get<int64_t>(data, 56);
  int64_t bodLen = get<int64_t>(data, 64);
  Index ix;
  ix.Dim = static_cast<int>(d);
  ix.Tag = tagIn(data);
  if (elem != 1 && elem != 2) return base::fail(base::format("%s: embed dtype %d", path, elem));
  const uint64_t s = elem == 2 ? 4 : 2;

  // Sums in 128 bits: no header, however wild, can wrap around the test.
  using u128 = unsigned __int128;
  const u128 size = data.size();
  auto fits = [&](int64_t off, u128 len) { return off >= 0 && u128(uint64_t(off)) + len <= size; };
  // The count is tested against the data before anything is sized by it, so a short file claiming
  // billions of records fails here instead of asking for the memory. Once this passes, the 64-bit
  // products below cannot wrap either.
  if (strLen < 0 || bodLen < 0 || d > static_cast<uint64_t>(INT32_MAX) ||
      !fits(vecOff, u128(n) * d * s) || !fits(entOff, u128(n) * kIndexRecordSize) ||
      !fits(strOff, u128(uint64_t(strLen))) || !fits(bodOff, u128(uint64_t(bodLen)))) {
    return base::fail(base::format("%s: truncated", path));
  }

  const std::string_view strings = data.substr(static_cast<size_t>(strOff), static_cast<size_t>(strLen));
  const std::string_view bodies = data.substr(static_cast<size_t>(bodOff), static_cast<size_t>(bodLen));
  auto field = [](std::string_view region, uint32_t off, uint32_t len) {
    // A record pointing outside its region gives an empty text, not a failed read. The sum is made
    // in 64 bits: offset 0xFFFFFFFF with length 2 would wrap to 1 in 32 bits and pass.
    if (uint64_t(off) + len > region.size()) return std::string();
    return std::string(region.substr(off, len));
  };
  const auto& table = halfTable();
  ix.Entries.resize(n);
  // All vectors lie in one flat array, that of entry i starting at i * Dim; the entries' own Vec
  // is not filled here.
  ix.Vectors.resize(n * d);
  const char* vectors = data.data() + vecOff;
  if (elem == 2) {
    std::memcpy(ix.Vectors.data(), vectors, n * d * 4);
  } else {
    float* out = ix.Vectors.data();
    for (uint64_t j = 0; j < n * d; j++) {
      uint16_t h;
      std::memcpy(&h, vectors + j * 2, 2);
      out[j] = table[h];
    }
  }
  for (uint64_t i = 0; i < n; i++) {
    Entry& e = ix.Entries[i];
    size_t r = static_cast<size_t>(entOff) + i * kIndexRecordSize;
    e.Name = field(strings, get<uint32_t>(data, r + 0), get<uint32_t>(data, r + 4));
    e.Description = field(strings, get<uint32_t>(data, r + 8), get<uint32_t>(data, r + 12));
    e.Body = field(bodies, get<uint32_t>(data, r + 16), get<uint32_t>(data, r + 20));
    e.SrcPath = field(strings, get<uint32_t>(data, r + 24), get<uint32_t>(data, r + 28));
    e.Type = get<uint8_t>(data, r + 32);
    e.Ctime = get<float>(data, r + 36);
    e.Mtime = get<float>(data, r + 40);
    e.Confidence = get<float>(data, r + 44);
    e.AsOf = get<float>(data, r + 48);
    e.Flags = get<uint32_t>(data, r + 52);
  }
  return ix;
}

Result<Index> ReadIndex(const std::string& path) {
  std::string data = TRY(readWhole(path));
  return decodeIndex(path, data);
}

// Reports no errors: a file that cannot be opened, is too short or has another magic gives the
// default IndexHead.
IndexHead ReadIndexHead(const std::string& path) {
  IndexHead out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::string head(kIndexTagOffset + kIndexTagSize, '\0');
  ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  // Six bytes are the magic and the version; the test also catches the -1 of a failed read.
  if (n < 6 || std::memcmp(head.data(), kMagic, 4) != 0) return out;
  // Cut to what was really read, so tagIn can tell a short header from one with an empty tag
  // field.
  head.resize(static_cast<size_t>(n));
  uint16_t v;
  std::memcpy(&v, head.data() + 4, 2);
  out.version = v;
  out.embedder = tagIn(head);
  return out;
}

// Opens the file for this one answer; a caller needing the embedder too should use ReadIndexHead,
// or the file may be replaced between the two looks.
int FileVersion(const std::string& path) { return ReadIndexHead(path).version; }

std::string FileEmbedder(const std::string& path) { return ReadIndexHead(path).embedder; }

}  // namespace tessary::memory
