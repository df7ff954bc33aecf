/*
 * Builds zip archives in a string through libarchive. Writer opens an archive whose output
 * callback appends to its own string, add() writes one header and then its data, and finish()
 * closes the archive and hands the string over. makeZip() and makeZipOfZeros() differ only in
 * where the data comes from.
 */
#include "fakes/zip.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>

namespace tessary::fakes {
namespace {

struct Writer {
  std::string out;
  // Declared after `out` and so destroyed before it: freeing an archive that is still open may
  // write once more into `out`.
  std::unique_ptr<archive, decltype(&archive_write_free)> a{archive_write_new(), archive_write_free};

  Writer() {
    archive_write_set_format_zip(a.get());
    // Keeps libarchive from padding the last block, so the string ends where the zip does.
    archive_write_set_bytes_in_last_block(a.get(), 1);
    // libarchive keeps `this` for the callback, so a Writer must not move while its archive is
    // open.
    archive_write_open(a.get(), this, nullptr, &Writer::write, nullptr);
  }
  static la_ssize_t write(archive*, void* self, const void* buf, size_t n) {
    static_cast<Writer*>(self)->out.append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }
  void add(const std::string& name, size_t size, const std::function<void(archive*)>& body) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    bool folder = !name.empty() && name.back() == '/';
    archive_entry_set_filetype(e.get(), folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), folder ? 0755 : 0644);
    // The size is declared before the data, so `body` has to write exactly that many bytes.
    archive_entry_set_size(e.get(), folder ? 0 : static_cast<la_int64_t>(size));
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) std::abort();
    if (!folder) body(a.get());
  }
  std::string finish() {
    // Closing writes the zip's central directory, so `out` is complete only after this.
    archive_write_close(a.get());
    return std::move(out);
  }
};

}  // namespace

std::string makeZip(const ZipEntries& entries) {
  Writer w;
  for (const auto& [name, bytes] : entries) {
    w.add(name, bytes.size(), [&](archive* a) { archive_write_data(a, bytes.data(), bytes.size()); });
  }
  return w.finish();
}

std::string makeZipOfZeros(const std::string& name, size_t size, const ZipEntries& others) {
  Writer w;
  for (const auto& [n, bytes] : others) {
    w.add(n, bytes.size(), [&](archive* a) { archive_write_data(a, bytes.data(), bytes.size()); });
  }
  w.add(name, size, [&](archive* a) {
    // Written in blocks of 1 MiB, so the full size is never held in memory: 2.5 MiB takes two
    // whole blocks and one of half a MiB.
    std::string zeros(1 << 20, '\0');
    for (size_t left = size; left > 0;) {
      size_t n = std::min(left, zeros.size());
      archive_write_data(a, zeros.data(), n);
      left -= n;
    }
  });
  return w.finish();
}

}  // namespace tessary::fakes
