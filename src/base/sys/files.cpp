#include "base/sys/files.h"

#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <mutex>

#include "base/sys/clock.h"
#include "base/sys/file_lock.h"
#include "base/sys/sys.h"
#include "base/text/encoding.h"
#include "base/text/text.h"

namespace tessary::base {
namespace fs = std::filesystem;

Result<std::string> readFileLimited(const std::string& path, size_t limit) {
  int fd = TRY(sys::open(path, O_RDONLY | O_CLOEXEC));
  sys::FdCloser closer(fd);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read", path, errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) {
      return fail(Error::tooLarge(path + ": file too large"));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<std::string> readRegularFd(int fd, const struct ::stat& st, size_t limit,
                                         size_t room) {
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) return std::nullopt;
  std::string out;
  // One byte more than the size: a short read then tells the end at once.
  // A size of 0 may still hide bytes (files the kernel makes up).
  const size_t size = static_cast<size_t>(st.st_size);
  size_t want = size == 0 ? 4096 : size + 1;
  size_t have = 0;
  bool checked = false;
  while (true) {
    ssize_t n = 0;
    // Filled by read() at once: no zeroing of bytes about to be overwritten.
    out.resize_and_overwrite(room + want, [&](char* p, size_t) {
      n = ::read(fd, p + room + have, want - have);
      return room + have + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    if (have > limit) return std::nullopt;
    // As long as its stat said, and short of what was asked: the end.
    if (have == size && have < want) break;
    if (have == want) {
      // Longer than its stat said: it may have been swapped for something
      // that never ends since, so the open file itself must be regular.
      struct ::stat now{};
      if (!checked && (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode))) return std::nullopt;
      checked = true;
      want = std::min(want * 2, limit + 1);
    }
  }
  out.resize(room + have);
  return out;
}

int openRegular(const std::string& path, int flags, struct ::stat& st, mode_t mode) {
  // Looked at first, so that a FIFO or a device is not even opened (that
  // would let go a writer waiting at the FIFO's other end); the open file
  // is looked at again, since the name may have changed hands meanwhile.
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      errno = ENXIO;
      return -1;
    }
  } else if (!(flags & O_CREAT)) {
    return -1;
  }
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = ENXIO;
    return -1;
  }
  return fd;
}

std::optional<std::string> readRegularFile(const std::string& path, size_t limit) {
  struct ::stat st{};
  int fd = openRegular(path, O_RDONLY, st);
  if (fd < 0) return std::nullopt;
  auto out = readRegularFd(fd, st, limit);
  ::close(fd);
  return out;
}

int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct ::stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Result<std::string> readFile(const std::string& path) {
  return readFileLimited(path, static_cast<size_t>(-1));
}

Status writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  int fd = TRY(sys::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  sys::FdCloser closer(fd);
  TRY(sys::writeAll(fd, bytes, path));
  return closer.close(path);
}

Status writeIfChanged(const std::string& path, std::string_view bytes) {
  if (auto old = readRegularFile(path, bytes.size()); old && *old == bytes) return {};
  auto parent = fs::path(path).parent_path();
  if (!parent.empty()) TRY(makeDirs(parent.string(), 0755));
  return writeFileAtomic(path, bytes, 0644);
}

namespace {

// The copies' names: "<path>.<this many random hex digits><suffix>".
constexpr size_t kCopyNameBytes = 6;
// A name already taken is another writer's copy (of another process, or left
// by a kill): a few more tries, each with new random digits, then the error.
constexpr int kCopyNameTries = 8;

// One path's atomic writes, one at a time, whoever makes them.
HeldLocks& atomicWrites() {
  static HeldLocks table;
  return table;
}

// A path as the lock table knows it: its folder as the kernel resolves it,
// and its own name, so two spellings of one path share one lock. The name
// itself is not resolved: a link there is replaced, not written through.
std::string writeKey(const std::string& path) {
  fs::path p(path);
  std::string parent = p.has_parent_path() ? p.parent_path().string() : ".";
  char* real = ::realpath(parent.c_str(), nullptr);
  if (!real) return path;
  std::string key(real);
  ::free(real);
  return key + "/" + p.filename().string();
}

// A copy of its own for this writer, made new beside `path`: never a file
// that was there, so nothing is written through a link or another name.
Result<std::pair<int, std::string>> freshCopy(const std::string& path, std::string_view suffix, mode_t mode) {
  for (int i = 0;; ++i) {
    std::string tmp = path + "." + randHex(kCopyNameBytes) + std::string(suffix);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return std::pair{fd, std::move(tmp)};
    if (errno == EINTR) continue;
    if (errno != EEXIST || i + 1 >= kCopyNameTries) return fail(Error::fromErrno("open", tmp, errno));
  }
}

// The copy of `bytes` beside `path`, on disk, ready to be renamed: its name.
Result<std::string> writeCopy(const std::string& path, std::string_view bytes, mode_t mode,
                              std::string_view suffix, bool exactMode) {
  auto [fd, tmp] = TRY(freshCopy(path, suffix, mode));
  auto written = [&, fd = fd, &tmp = tmp]() -> Status {
    sys::FdCloser closer(fd);
    if (exactMode && ::fchmod(fd, mode) != 0) return fail(Error::fromErrno("chmod", tmp, errno));
    TRY(sys::writeAll(fd, bytes, tmp));
    // On disk before the rename, so a crash leaves the old or the new file.
    if (::fsync(fd) != 0) return fail(Error::fromErrno("fsync", tmp, errno));
    return closer.close(tmp);
  }();
  if (!written) {
    // A full disk leaves no half copy beside the old file.
    ::unlink(tmp.c_str());
    return fail(written.error());
  }
  return std::move(tmp);
}

// The write itself, its caller holding the path's lock.
Status replaceHeld(const std::string& path, std::string_view bytes, mode_t mode,
                   std::string_view suffix, bool exactMode) {
  std::string tmp = TRY(writeCopy(path, bytes, mode, suffix, exactMode));
  auto moved = sys::rename(tmp, path);
  if (!moved) ::unlink(tmp.c_str());
  return moved;
}

Status replaceFile(const std::string& path, std::string_view bytes, mode_t mode,
                   std::string_view suffix, bool exactMode) {
  auto parent = fs::path(path).parent_path();
  if (!parent.empty()) (void)makeDirs(parent.string());
  // Serialised here, so that of two writes of one path the one renamed last
  // is the one answered last, and no caller can forget its lock.
  auto held = atomicWrites().hold(writeKey(path));
  return replaceHeld(path, bytes, mode, suffix, exactMode);
}

}  // namespace

Status changeFileAtomic(const std::string& path, mode_t mode, const FileChange& fn) {
  auto parent = fs::path(path).parent_path();
  if (!parent.empty()) (void)makeDirs(parent.string());
  auto held = atomicWrites().hold(writeKey(path));
  std::optional<std::string> current;
  struct ::stat st{};
  // Regular files only, so nothing at the name holds the lock on a read.
  if (int fd = openRegular(path, kRegularReadFlags, st); fd >= 0) {
    current = readRegularFd(fd, st, std::numeric_limits<size_t>::max() / 2);
    ::close(fd);
    if (!current) return fail(Error("read " + path + ": cannot be read"));
  } else if (errno != ENOENT) {
    return fail(Error::fromErrno("open", path, errno));
  }
  auto next = TRY(fn(current));
  if (!next) return {};
  return replaceHeld(path, *next, mode, ".tmp", false);
}

namespace {

// A shared file as one look found it: its bytes (none when missing) and
// what its stat tells of a write in place or a rename over it.
struct SharedLook {
  std::optional<std::string> bytes;
  ino_t ino = 0;
  off_t size = 0;
  struct ::timespec mtime {};
  mode_t mode = 0;

  bool same(const SharedLook& o) const {
    return bytes == o.bytes && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

Result<SharedLook> lookShared(const std::string& path) {
  SharedLook out;
  struct ::stat st{};
  int fd = openRegular(path, kRegularReadFlags, st);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    return fail(Error::fromErrno("open", path, errno));
  }
  out.bytes = readRegularFd(fd, st, std::numeric_limits<size_t>::max() / 2);
  ::close(fd);
  if (!out.bytes) return fail(Error("read " + path + ": cannot be read"));
  out.ino = st.st_ino;
  out.size = st.st_size;
  out.mtime = st.st_mtim;
  out.mode = st.st_mode & 07777;
  return out;
}

// How often a change is made again on a file that moved under it.
constexpr int kSharedTries = 5;

}  // namespace

Status changeSharedFile(const std::string& path, mode_t mode, std::string_view suffix, const FileChange& fn) {
  auto parent = fs::path(path).parent_path();
  if (!parent.empty()) TRY(makeDirs(parent.string()));
  auto held = atomicWrites().hold(writeKey(path));
  for (int i = 0; i < kSharedTries; ++i) {
    SharedLook was = TRY(lookShared(path));
    auto next = TRY(fn(was.bytes));
    if (!next) return {};
    std::string tmp = TRY(writeCopy(path, *next, was.bytes ? was.mode : mode, suffix, true));
    if (!was.bytes) {
      // Made only where nothing is yet: a file saved meanwhile stays.
      if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return {};
      int err = errno;
      ::unlink(tmp.c_str());
      if (err != EEXIST) return fail(Error::fromErrno("rename", tmp, err));
      continue;
    }
    auto now = lookShared(path);
    if (now && now->same(was)) {
      auto moved = sys::rename(tmp, path);
      if (!moved) ::unlink(tmp.c_str());
      return moved;
    }
    ::unlink(tmp.c_str());
    if (!now) return fail(now.error());
  }
  return fail(Error("write " + path + ": it kept changing while being written"));
}

Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  return replaceFile(path, bytes, mode, ".tmp", false);
}

Status writeFileAtomicIn(const std::string& path, std::string_view bytes, mode_t mode) {
  auto held = atomicWrites().hold(writeKey(path));
  return replaceHeld(path, bytes, mode, ".tmp", false);
}

Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                       std::string_view suffix) {
  return replaceFile(path, bytes, mode, suffix, true);
}

Result<int> createFresh(const std::string& path, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::fromErrno("open", path, errno));
  return sys::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
}

Status appendRecord(const std::string& path, std::string_view record, mode_t mode, bool ownLine,
                    Links links) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  // Read as well as written: the last byte tells whether the last line ended.
  // Regular files only, so a FIFO at the name never holds the lock.
  struct stat st{};
  int flags = O_RDWR | O_APPEND | O_CREAT | (links == Links::refuse ? O_NOFOLLOW : 0);
  int fd = openRegular(path, flags, st, mode);
  if (fd < 0) return fail(Error::fromErrno("open", path, errno));
  sys::FdCloser closer(fd);
  std::string joined;
  std::string_view bytes = record;
  char last = '\n';
  if (ownLine && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    joined.reserve(record.size() + 1);
    joined.push_back('\n');
    joined.append(record);
    bytes = joined;
  }
  if (auto written = sys::writeAll(fd, bytes, path); !written) {
    (void)!::ftruncate(fd, st.st_size);
    return written;
  }
  return closer.close(path);
}

bool readJSONFile(const std::string& path, json& out) {
  auto text = readFile(path);
  if (!text) return false;
  auto v = parseJSON(*text);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

Status writeJSONFile(const std::string& path, const json& value, mode_t mode) {
  std::string text = TRY(encodeJSON(value));
  auto parent = fs::path(path).parent_path();
  if (!parent.empty()) (void)makeDirs(parent.string());
  return writeFile(path, text, mode);
}

Status makeDirsBelow(const std::string& root, const std::string& dir, mode_t mode) {
  if (dir.size() <= root.size() + 1 || dir.compare(0, root.size(), root) != 0 || dir[root.size()] != '/') {
    return {};
  }
  std::string at = root;
  for (const auto& part : split(dir.substr(root.size() + 1), "/")) {
    if (part.empty()) continue;
    at.append("/").append(part);
    if (::mkdir(at.c_str(), mode) == 0) continue;
    int err = errno;
    struct ::stat st {};
    if (err == EEXIST && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(Error::fromErrno("mkdir", at, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  std::string p = path;
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return fail(Error::fromErrno("mkdir", part, errno));
    }
  }
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return fail(Error::fromErrno("mkdir", p, errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error("mkdir " + p + ": not a directory"));
  return {};
}

bool fileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void removeStaleFiles(const std::string& dir, std::string_view prefix, std::chrono::seconds olderThan) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int64_t before = nowMs() - static_cast<int64_t>(olderThan.count()) * 1000;
  while (const struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    int64_t written = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    if (written < before) (void)::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace tessary::base
