// The check for paths that come from outside: `jail` keeps a relative path
// inside a root folder. Pure functions apart from looking at the file
// system; any thread may call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/sys/result.h"

namespace tessary::base {

// The absolute path that `relative` names inside `root`, cleaned. "/" and
// "\" both separate elements; leading separators are dropped, so an absolute
// path is taken as relative. The root itself is resolved through its links
// (kept as it is when it does not exist). A path that climbs out of the root,
// lexically or through a link inside the root, is a badRequest error
// "path escapes the repository: <relative as given>". Elements that do not
// exist yet are taken as they are. The answer is the lexical path, not the
// one its links lead to. A path holding a NUL is refused the same way,
// before any other rule (see checkNoNUL).
[[nodiscard]] Result<std::string> jail(const std::string& root, std::string_view relative);

// The jail's first rule alone, for callers that judge a path's text (its
// extension, its folder) before they join it: a NUL is refused with jail's
// error, since every system call stops at it and would name another file
// than the one that was judged.
[[nodiscard]] Status checkNoNUL(std::string_view relative);

// `relative` as jail reads it (both separators, leading ones dropped),
// cleaned; none when it climbs out of its root or holds a NUL.
std::optional<std::string> insidePath(std::string_view relative);

// Opens paths beneath one folder so that no link or ".." leads out of it.
// The common case takes one system call: the whole path, with no link
// anywhere on it. When a link is on the way, the folder is opened and the
// kernel resolves the path beneath it, following links but refusing any that
// leads out, and any absolute link even when it leads back in: a caller that
// must accept those asks jail() after a refusal. Not thread-safe; cheap to
// make, one per request.
class InsideOpener {
 public:
  explicit InsideOpener(std::string folder) : folder_(std::move(folder)) {}
  InsideOpener(const InsideOpener&) = delete;
  InsideOpener& operator=(const InsideOpener&) = delete;
  ~InsideOpener();

  // A descriptor for `rel` (as insidePath gives it) opened with `flags`
  // (O_CLOEXEC is added), or -1 with errno set; a NUL in `rel` is refused
  // like a path that leads out (EXDEV).
  int open(const std::string& rel, int flags);

 private:
  std::string folder_;
  int dir_ = -1;
};

// The path with every link resolved, or none when it does not exist (or
// cannot be read).
std::optional<std::string> realPath(const std::string& path);

// Go-style lexical cleaning of a "/"-separated path: no "." elements, ".."
// resolved, no repeated or trailing "/"; "" becomes ".".
std::string cleanPath(std::string_view path);

}  // namespace tessary::base
