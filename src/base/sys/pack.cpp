/*
 * Builds a whole zip or gzip-compressed tar in memory with libarchive. Each writer sets up the
 * format and compression, opens the archive on a callback that appends to a string, writes the
 * entries one by one and closes it before handing the string out. The last block is set to one
 * byte so that no padding follows the archive.
 */
#include "base/sys/pack.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "base/text/format.h"

namespace tessary::base {
namespace {

struct PackSink {
  std::string bytes;
};

la_ssize_t packWrite(struct archive*, void* data, const void* buf, size_t n) {
  static_cast<PackSink*>(data)->bytes.append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

Error packError(struct archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return Error(base::format("%s: %s", what, msg ? msg : "archive write failed"));
}

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_write_free)>;
using EntryPtr = std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)>;

Status writeEntries(struct archive* a, const std::vector<PackEntry>& entries, int64_t mtime) {
  // One entry object serves all files; it is cleared each round so that nothing carries over from
  // the one before.
  EntryPtr e(archive_entry_new(), archive_entry_free);
  for (const auto& entry : entries) {
    archive_entry_clear(e.get());
    archive_entry_set_pathname(e.get(), entry.name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    // Keeps the permission, set-id and sticky bits and drops a file type: 0100644 becomes 0644.
    archive_entry_set_perm(e.get(), entry.mode & 07777);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(entry.body.size()));
    archive_entry_set_mtime(e.get(), static_cast<time_t>(mtime), 0);
    if (archive_write_header(a, e.get()) != ARCHIVE_OK) return fail(packError(a, entry.name));
    size_t done = 0;
    while (done < entry.body.size()) {
      // One call may take fewer bytes than offered, so the rest is offered again; zero counts as a
      // failure, or the loop might not end.
      la_ssize_t n = archive_write_data(a, entry.body.data() + done, entry.body.size() - done);
      if (n <= 0) return fail(packError(a, entry.name));
      done += static_cast<size_t>(n);
    }
  }
  return {};
}

}  // namespace

Result<std::string> zipDeflate(const std::vector<PackEntry>& entries) {
  // Declared before the archive so that it is destroyed after it: on an early return, freeing the
  // archive may still write to the sink.
  PackSink sink;
  ArchivePtr a(archive_write_new(), archive_write_free);
  if (!a) return fail("zip: out of memory");
  // Names, sizes and contents alone decide the bytes: every entry has the
  // same time and owner.
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_options(a.get(), "zip:compression=deflate") != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open(a.get(), &sink, nullptr, packWrite, nullptr) != ARCHIVE_OK)
    return fail(packError(a.get(), "zip"));
  TRY(writeEntries(a.get(), entries, 0));
  if (archive_write_close(a.get()) != ARCHIVE_OK) return fail(packError(a.get(), "zip"));
  return std::move(sink.bytes);
}

Result<std::string> tarGz(const std::vector<PackEntry>& entries, int64_t mtime) {
  PackSink sink;
  ArchivePtr a(archive_write_new(), archive_write_free);
  if (!a) return fail("tar: out of memory");
  // ustar holds names of 255 bytes; pax takes longer ones and keeps it plain
  // for shorter ones.
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open(a.get(), &sink, nullptr, packWrite, nullptr) != ARCHIVE_OK)
    return fail(packError(a.get(), "tar"));
  TRY(writeEntries(a.get(), entries, mtime));
  // Closing writes out what is still buffered and the end of the archive, so the bytes are
  // complete only after it, and a failure here has to be reported.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return fail(packError(a.get(), "gzip"));
  return std::move(sink.bytes);
}

}  // namespace tessary::base
