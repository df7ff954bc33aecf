// The .vlmem index file of one scope: a 4096-byte header, then the vectors,
// the 72-byte entry records, the strings and the bodies, each region at a
// multiple of 4096. Read whole and written whole (through a copy beside it
// and one rename); no lock here, the store's lock serialises writers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "hub/memory/record.h"

namespace tessary::memory {

inline constexpr uint16_t kIndexVersion = 2;
inline constexpr size_t kIndexHeaderSize = 4096;
inline constexpr size_t kIndexRecordSize = 72;
inline constexpr size_t kIndexTagOffset = 80;
inline constexpr size_t kIndexTagSize = 48;
// Offsets inside the strings and bodies regions are 32-bit.
inline constexpr uint64_t kIndexRegionLimit = uint64_t{1} << 32;

// The entries' vectors lie in one block, entry by entry (their own Vec
// stays empty): one allocation instead of one per entry, and the search
// streams through memory in order.
struct Index {
  int Dim = 0;
  std::string Tag;
  std::vector<Entry> Entries;
  std::vector<float> Vectors;  // Entries.size() × Dim values

  std::span<const float> vec(size_t i) const {
    return {Vectors.data() + i * static_cast<size_t>(Dim), static_cast<size_t>(Dim)};
  }
};

// The file image WriteIndex writes (exposed for tests of the layout).
[[nodiscard]] Result<std::string> encodeIndex(const std::vector<Entry>& entries, int dims,
                                              bool float32, std::string_view embedder);
// Refuses a strings or bodies region of `size` bytes that 32-bit offsets
// cannot address.
[[nodiscard]] Status checkRegionSize(std::string_view region, uint64_t size);
[[nodiscard]] Status WriteIndex(const std::string& path, const std::vector<Entry>& entries, int dims,
                                bool float32, std::string_view embedder);
[[nodiscard]] Result<Index> ReadIndex(const std::string& path);
// Decodes an image already in memory; `path` names it in errors.
[[nodiscard]] Result<Index> decodeIndex(const std::string& path, std::string_view data);
// What a file's header says, from one read of it: its format version (-1
// when the file is missing or no .vlmem) and the embedder whose vectors it
// holds ("" when untagged).
struct IndexHead {
  int version = -1;
  std::string embedder;
};
IndexHead ReadIndexHead(const std::string& path);
// The format version, or -1 when the file is missing or no .vlmem.
int FileVersion(const std::string& path);
// The embedder whose vectors the file holds, from its header: "" when the
// file is untagged, missing or no .vlmem.
std::string FileEmbedder(const std::string& path);

uint16_t f32to16(float f);
float f16to32(uint16_t h);

}  // namespace tessary::memory
