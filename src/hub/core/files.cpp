/*
 * Reads, writes and creates files on plain POSIX calls, handing failures back as values that carry
 * the path. Reads share one loop that counts bytes against a limit, and the JSON helpers add
 * parsing and encoding on top. Writing comes in two strengths: in place, or through a temporary
 * file that is synced and then renamed.
 */
#include "hub/core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "hub/core/sys.h"

namespace tessary::core {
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
    // Checked before appending, so out never grows past limit. With limit 100,000 and full reads,
    // 65,536 bytes fit and the next 65,536 would make 131,072, which fails; a file of exactly
    // limit bytes passes.
    if (out.size() + static_cast<size_t>(n) > limit) {
      return fail(Error::tooLarge(path + ": file too large"));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> readFile(const std::string& path) {
  return readFileLimited(path, static_cast<size_t>(-1));
}

Status writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  int fd = TRY(sys::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  sys::FdCloser closer(fd);
  TRY(sys::writeAll(fd, bytes, path));
  // Closed by hand so that an error reported only at close still reaches the caller.
  return closer.close(path);
}

Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  auto parent = fs::path(path).parent_path();
  // A failure here is ignored because the open below then fails and reports it.
  if (!parent.empty()) (void)makeDirs(parent.string());
  std::string tmp = path + ".tmp";
  {
    int fd = TRY(sys::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    sys::FdCloser closer(fd);
    TRY(sys::writeAll(fd, bytes, tmp));
    // On disk before the rename, so a crash leaves the old or the new file.
    if (::fsync(fd) != 0) return fail(Error::fromErrno("fsync", tmp, errno));
    TRY(closer.close(tmp));
  }
  return sys::rename(tmp, path);
}

bool readJSONFile(const std::string& path, json& out) {
  auto text = readFile(path);
  if (!text) return false;
  auto v = parseJSON(*text);
  if (!v) return false;
  // Assigned only after a good parse, so out keeps its old value on failure.
  out = std::move(*v);
  return true;
}

Status writeJSONFile(const std::string& path, const json& value, mode_t mode) {
  std::string text = TRY(encodeJSON(value));
  auto parent = fs::path(path).parent_path();
  if (!parent.empty()) (void)makeDirs(parent.string());
  return writeFile(path, text, mode);
}

Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  std::string p = path;
  // Starts at 1 to skip a leading slash: "/a/b" makes "/a", then "/a/b".
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return fail(Error::fromErrno("mkdir", part, errno));
    }
  }
  // EEXIST also comes back for a plain file, so the end result is checked.
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return fail(Error::fromErrno("mkdir", p, errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error("mkdir " + p + ": not a directory"));
  return {};
}

bool fileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tessary::core
