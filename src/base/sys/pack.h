// The one archive writer beside the unpacker: a gzip-compressed tar or a
// zip held in memory, over libarchive. Entries are regular files only (the unpacking
// side makes the folders). Pure; any thread may call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/sys/result.h"

namespace tessary::base {

struct PackEntry {
  std::string name;  // relative, "/"-separated
  std::string body;
  mode_t mode = 0644;
};

// The archive of the entries in order, each with `mtime` (Unix seconds) as
// its modification time, at gzip's default level. Only a failing tar or
// gzip write is an error.
[[nodiscard]] Result<std::string> tarGz(const std::vector<PackEntry>& entries, int64_t mtime);

// A zip of the entries in order, each compressed with Deflate and dated
// the Unix epoch, with no folder entries and no comment: the same entries
// always give the same bytes.
[[nodiscard]] Result<std::string> zipDeflate(const std::vector<PackEntry>& entries);

}  // namespace tessary::base
