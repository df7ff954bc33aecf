#include "base/sys/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/sys/files.h"
#include "base/sys/jail.h"
#include "base/sys/sys.h"
#include "base/text/format.h"
#include "base/text/text.h"

namespace tessary::base {
namespace {

namespace fs = std::filesystem;

// `rel` as jail reads it, under `root`; none when it climbs out.
std::optional<fs::path> inside(const fs::path& root, std::string_view rel) {
  auto clean = insidePath(rel);
  if (!clean || clean->empty() || *clean == ".") return std::nullopt;
  return root / *clean;
}

// Every existing folder between the root and the place must be a real
// folder: a link on the way would take the write somewhere else.
bool noLinkOnTheWay(const fs::path& root, const fs::path& place) {
  fs::path at = root;
  fs::path rel = place.parent_path().lexically_relative(root);
  for (const auto& part : rel) {
    if (part == ".") continue;
    at /= part;
    struct stat st{};
    if (::lstat(at.c_str(), &st) != 0) return true;  // made fresh from here on
    if (S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

void removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

Status clearLink(const fs::path& place) {
  struct stat st{};
  if (::lstat(place.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(place.c_str()) != 0) {
    return fail(Error::fromErrno("unlink", place.string(), errno));
  }
  return {};
}

Status copyEntry(archive* a, const fs::path& place, mode_t mode, int64_t size, uint64_t limit,
                 const std::function<Error()>& tooBig) {
  TRY(clearLink(place));
  int fd = TRY(sys::open(place.string(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  sys::FdCloser closer(fd);
  if (::fchmod(fd, mode) != 0) return fail(Error::fromErrno("chmod", place.string(), errno));
  const void* buf = nullptr;
  size_t n = 0;
  la_int64_t offset = 0;
  while (true) {
    int r = archive_read_data_block(a, &buf, &n, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(archive_error_string(a));
    // A size in the header can lie: what arrives is counted too.
    if (offset < 0 || static_cast<uint64_t>(offset) + n > limit) return fail(tooBig());
    // Sparse entries come as blocks with holes between them.
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      return fail(Error::fromErrno("seek", place.string(), errno));
    }
    TRY(sys::writeAll(fd, std::string_view(static_cast<const char*>(buf), n), place.string()));
  }
  if (size > 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    return fail(Error::fromErrno("truncate", place.string(), errno));
  }
  return closer.close(place.string());
}

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;

// A reader of the one format, nothing opened yet.
Reader readerFor(ArchiveFormat format) {
  Reader a(archive_read_new(), archive_read_free);
  if (format == ArchiveFormat::zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  return a;
}

std::string entryName(const char* raw) {
  std::string name = raw ? raw : "";
  std::replace(name.begin(), name.end(), '\\', '/');
  if (startsWith(name, "./")) name.erase(0, 2);
  return name;
}

// libarchive's message, or a plain one where it has none.
std::string whyNot(archive* a) {
  const char* why = archive_error_string(a);
  return why ? why : "not a whole archive";
}

}  // namespace

Status unpack(const std::string& archivePath, const std::string& folder, const UnpackOptions& o) {
  const fs::path root = fs::absolute(folder).lexically_normal();
  auto unsafe = [&](const std::string& name) {
    return o.unsafe ? o.unsafe(name) : Error(format("unsafe path %q", name));
  };
  auto tooBig = [&](const std::string& name) {
    return o.tooBig ? o.tooBig(name) : Error::tooLarge(format("%q is larger than %d bytes", name, o.entryLimit));
  };

  Reader a = readerFor(o.format);
  auto notArchive = [&]() {
    return fail(o.notArchive.empty() ? std::string(archive_error_string(a.get())) : o.notArchive);
  };
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) return notArchive();
  TRY(makeDirs(root.string(), 0755));
  for (bool first = true;; first = false) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) {
      if (first) return notArchive();
      return fail(archive_error_string(a.get()));
    }

    std::string name = entryName(archive_entry_pathname(e));
    if (!startsWith(name, o.prefix)) continue;
    std::string rest = name.substr(o.prefix.size());
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.empty()) continue;
    auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR && o.links == ArchiveLinks::skip) continue;  // made with their files

    auto place = inside(root, rest);
    if (!place || !noLinkOnTheWay(root, *place)) return fail(unsafe(name));
    const std::string at = place->string();
    const std::string dir = place->parent_path().string();

    if (const char* hard = archive_entry_hardlink(e)) {
      if (o.links == ArchiveLinks::skip) continue;
      // A second name for a file unpacked before: the same rules apply.
      std::string from = entryName(hard);
      if (!startsWith(from, o.prefix)) continue;
      auto src = inside(root, from.substr(o.prefix.size()));
      if (!src || !noLinkOnTheWay(root, *src)) return fail(unsafe(from));
      TRY(makeDirs(dir, 0755));
      removeAll(at);
      if (::link(src->c_str(), at.c_str()) != 0) return fail(Error::fromErrno("link", at, errno));
      continue;
    }

    switch (type) {
      case AE_IFREG: {
        int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
        if (size > 0 && static_cast<uint64_t>(size) > o.entryLimit) return fail(tooBig(name));
        TRY(makeDirs(dir, 0755));
        mode_t mode = o.modes == ArchiveModes::fromArchive && (archive_entry_perm(e) & 0111) != 0 ? 0755 : 0644;
        TRY(copyEntry(a.get(), *place, mode, size, o.entryLimit, [&] { return tooBig(name); }));
        break;
      }
      case AE_IFLNK: {
        if (o.links == ArchiveLinks::skip) break;
        const char* raw = archive_entry_symlink(e);
        std::string target = raw ? raw : "";
        auto lexical = (place->parent_path() / target).lexically_normal().lexically_relative(root).generic_string();
        if (target.empty() || target.front() == '/' || lexical.empty() || lexical == ".." ||
            startsWith(lexical, "../")) {
          return fail(format("unsafe link %q -> %q", name, target));
        }
        TRY(makeDirs(dir, 0755));
        removeAll(at);
        TRY(sys::symlink(target, at));
        break;
      }
      case AE_IFDIR:
        TRY(clearLink(*place));
        TRY(makeDirs(at, 0755));
        break;
      default:
        break;
    }
  }
}

Status readEntries(std::string_view bytes, ArchiveFormat format, const std::string& notArchive,
                   const std::function<Result<uint64_t>(const std::string& name)>& limit,
                   const std::function<Status(const std::string& name, std::string bytes)>& take) {
  Reader a = readerFor(format);
  auto refuse = [&]() {
    return fail(notArchive.empty() ? std::string(archive_error_string(a.get())) : notArchive);
  };
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return refuse();
  for (bool first = true;; first = false) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) {
      if (first) return refuse();
      return fail(archive_error_string(a.get()));
    }
    if (archive_entry_filetype(e) == AE_IFDIR) continue;
    std::string name = entryName(archive_entry_pathname(e));
    uint64_t most = TRY(limit(name));
    std::string got;
    char buf[1 << 14];
    while (got.size() < most) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, most - got.size()));
      la_ssize_t n = archive_read_data(a.get(), buf, want);
      if (n < 0) return fail(archive_error_string(a.get()));
      if (n == 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    TRY(take(name, std::move(got)));
  }
}

Status checkArchive(const std::string& archivePath, ArchiveFormat kind) {
  if (kind == ArchiveFormat::tarGz) {
    // libarchive's gzip reader does not compare the stream's trailer.
    gzFile gz = ::gzopen(archivePath.c_str(), "rb");
    if (!gz) return fail(Error::fromErrno("gzopen", archivePath, errno));
    char buf[1 << 16];
    int n;
    while ((n = ::gzread(gz, buf, sizeof buf)) > 0) {
    }
    int code = Z_OK;
    std::string why = n < 0 ? ::gzerror(gz, &code) : "";
    // zlib passes a file that is not gzip through as it is.
    bool plain = n == 0 && ::gzdirect(gz) == 1;
    ::gzclose(gz);
    if (n < 0) return fail(format("%s: %s", archivePath, why));
    if (plain) return fail(format("%s: not gzip", archivePath));
  }
  Reader a = readerFor(kind);
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
    return fail(whyNot(a.get()));
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return fail(whyNot(a.get()));
    char buf[1 << 16];
    la_ssize_t got;
    while ((got = archive_read_data(a.get(), buf, sizeof buf)) > 0) {
    }
    if (got < 0) return fail(whyNot(a.get()));
  }
}

Status untarGz(const std::string& archive, const std::string& folder, const std::string& prefix) {
  UnpackOptions o;
  o.prefix = prefix;
  return unpack(archive, folder, o);
}

}  // namespace tessary::base
