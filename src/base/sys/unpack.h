// The one unpacker: .tar.gz and .zip archives into a folder, over
// libarchive. Nothing lands outside the folder: not by "..", an absolute
// name, a link that leads out, nor a path through a link. Pure apart from
// the file system; any thread may call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "base/sys/result.h"

namespace tessary::base {

enum class ArchiveFormat { tarGz, zip };
// keep: symbolic and hard links are made when they stay inside; skip: only
// regular files are written.
enum class ArchiveLinks { keep, skip };
// fromArchive: 0755 for an entry with an execute bit, else 0644; plain:
// always 0644.
enum class ArchiveModes { fromArchive, plain };

struct UnpackOptions {
  ArchiveFormat format = ArchiveFormat::tarGz;
  // Only entries under it, with it taken off; "" takes every entry.
  std::string prefix;
  ArchiveLinks links = ArchiveLinks::keep;
  ArchiveModes modes = ArchiveModes::fromArchive;
  // Bytes of one entry; a longer entry stops the unpack (`tooBig`).
  uint64_t entryLimit = std::numeric_limits<uint64_t>::max();
  // The errors, given the entry's name as the archive has it; empty ones
  // give "unsafe path %q" and "%q is larger than %d bytes".
  std::function<Error(const std::string& name)> unsafe, tooBig;
  // The error when the file is no archive of the format; empty: libarchive's.
  std::string notArchive;
};

// Unpacks into `folder` (made with 0755). On failure what was written so
// far stays: the caller unpacks into a fresh folder and removes it.
[[nodiscard]] Status unpack(const std::string& archive, const std::string& folder,
                            const UnpackOptions& options);

// The entries of an archive held in memory, in archive order, folders
// skipped. For each, `limit(name)` says how many bytes to read at most (its
// error ends the walk), and `take(name, bytes)` gets what was read. Nothing
// touches the disk; names come as unpack reads them ("./" taken off).
[[nodiscard]] Status readEntries(std::string_view archive, ArchiveFormat format, const std::string& notArchive,
                                 const std::function<Result<uint64_t>(const std::string& name)>& limit,
                                 const std::function<Status(const std::string& name, std::string bytes)>& take);

// Reads the whole archive file, every entry to its end, writing nothing:
// an error when it is cut short or damaged (for a .tar.gz also when the
// gzip stream's own sum or length does not match).
[[nodiscard]] Status checkArchive(const std::string& archive, ArchiveFormat format);

// The entries of a .tar.gz under `prefix`, links kept.
[[nodiscard]] Status untarGz(const std::string& archive, const std::string& folder,
                             const std::string& prefix);

}  // namespace tessary::base
