// Raw system calls, each wrapped once: a Result with the call and the path
// named in the message, so callers read as plain TRY lines.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/sys/result.h"

namespace tessary::base::sys {

[[nodiscard]] Result<int> open(const std::string& path, int flags, mode_t mode = 0644);
[[nodiscard]] Status writeAll(int fd, std::string_view bytes, std::string_view what);
[[nodiscard]] Status rename(const std::string& from, const std::string& to);
// Puts `from` at `to` by one rename, so a reader of `to` sees the old one
// or the new one whole: what was at `to` is swapped to `from`'s name (the
// caller removes it there); with nothing at `to`, `from` simply moves.
[[nodiscard]] Status swapIn(const std::string& from, const std::string& to);
[[nodiscard]] Status symlink(const std::string& target, const std::string& link);
[[nodiscard]] Result<std::pair<int, int>> pipe2(int flags);
// Marks a descriptor opened without close-on-exec (Asio's sockets) so that a
// program another library starts does not keep it: a listener's port would
// stay taken after the server, or this process, has gone.
void keepFromChildren(int fd);

// Closes a descriptor when it goes out of scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser();
  // Closes now and reports the error (a write that failed late shows here).
  [[nodiscard]] Status close(std::string_view what);

 private:
  int fd_;
};

}  // namespace tessary::base::sys
