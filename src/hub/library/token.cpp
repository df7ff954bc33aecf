#include "hub/library/token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys/files.h"
#include "base/sys/sys.h"
#include "base/text/encoding.h"
#include "base/text/text.h"
#include "hub/core/dirs.h"

namespace tessary::library {
namespace {

using base::Error;
using base::fail;

constexpr size_t kMinToken = 32;

// The trimmed token of the file, when it holds one; the file is kept at 0600.
std::optional<std::string> readToken(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  base::sys::FdCloser closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = base::readRegularFd(fd, st, 4096);
  if (!text) return std::nullopt;
  std::string token(base::trimSpace(*text));
  if (token.size() < kMinToken) return std::nullopt;
  if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
  return token;
}

}  // namespace

bool tokenEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

base::Result<std::string> LibraryToken(const std::string& root) {
  std::string path = root + "/.token";
  if (auto t = readToken(path)) return *t;
  std::string token = base::randHex(24);
  (void)base::makeDirs(root, 0755);
  // Written whole under another name, then put in place: a reader never
  // sees half a token, and link() lets only one new file win.
  std::string tmp = path + "." + base::randHex(6) + ".tmp";
  {
    int fd = TRY(base::sys::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    base::sys::FdCloser closer(fd);
    (void)::fchmod(fd, 0600);
    auto written = base::sys::writeAll(fd, token + "\n", tmp);
    if (written) written = closer.close(tmp);
    if (!written) {
      ::unlink(tmp.c_str());
      return fail(written.error());
    }
  }
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return token;
  }
  int err = errno;
  if (err != EEXIST) {
    ::unlink(tmp.c_str());
    return fail(Error::fromErrno("link", path, err));
  }
  // Someone made it meanwhile, or a short token is there to be replaced.
  if (auto t = readToken(path)) {
    ::unlink(tmp.c_str());
    return *t;
  }
  if (auto st = base::sys::rename(tmp, path); !st) {
    ::unlink(tmp.c_str());
    return fail(st.error());
  }
  if (auto t = readToken(path)) return *t;
  return token;
}

base::Result<std::string> LibraryToken() { return LibraryToken(core::DataDir() + "/library"); }

}  // namespace tessary::library
