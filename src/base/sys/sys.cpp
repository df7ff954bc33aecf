#include "base/sys/sys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tessary::base {

Error Error::fromErrno(std::string_view call, std::string_view path, int err) {
  std::string m(call);
  if (!path.empty()) {
    m += " ";
    m += path;
  }
  m += ": ";
  m += std::strerror(err);
  ErrorKind kind = err == ENOENT ? ErrorKind::notFound : ErrorKind::other;
  return Error(std::move(m), kind);
}

Error Error::context(std::string_view what) const& {
  return Error(std::string(what) + ": " + message_, kind_);
}

namespace sys {

Result<int> open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::fromErrno("open", path, errno));
  return fd;
}

Status writeAll(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write", what, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(Error::fromErrno("rename", from + " " + to, errno));
  }
  return {};
}

Status swapIn(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != ENOENT) return fail(Error::fromErrno("rename", from + " " + to, errno));
  return rename(from, to);
}

Status symlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return fail(Error::fromErrno("symlink", link, errno));
  }
  return {};
}

Result<std::pair<int, int>> pipe2(int flags) {
  int fds[2];
  if (::pipe2(fds, flags) != 0) return fail(Error::fromErrno("pipe2", "", errno));
  return std::pair{fds[0], fds[1]};
}

FdCloser::~FdCloser() {
  if (fd_ >= 0) ::close(fd_);
}

Status FdCloser::close(std::string_view what) {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return fail(Error::fromErrno("close", what, errno));
  return {};
}

// Close-on-exec is the one descriptor flag there is: set without a read.
void keepFromChildren(int fd) { (void)::fcntl(fd, F_SETFD, FD_CLOEXEC); }

}  // namespace sys
}  // namespace tessary::base
