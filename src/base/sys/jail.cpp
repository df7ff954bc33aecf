/*
 * Keeps paths given from outside beneath a root folder, in two ways. One answers with a path: the
 * text is cleaned and compared with the root, then both are walked through their links and
 * compared again. The other answers with a descriptor and leaves the check to the kernel through
 * openat2. Both refuse a NUL first, because the C strings handed to system calls end there. The
 * walk keeps its pending elements in a queue, so a link's target is taken up before what followed
 * the link.
 */
#include "base/sys/jail.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <optional>

#include "base/text/format.h"

namespace tessary::base {

std::optional<std::string> realPath(const std::string& path) {
  // realpath allocates its answer with malloc, so free must release it.
  std::unique_ptr<char, decltype(&::free)> p(::realpath(path.c_str(), nullptr), &::free);
  if (!p) return std::nullopt;
  return std::string(p.get());
}

namespace {

// As many as Linux follows before ELOOP.
constexpr int kMaxLinks = 40;

Error escapes(std::string_view relative) {
  return Error::badRequest(format("path escapes the repository: %s", relative));
}

std::optional<std::string> readLink(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  // A completely filled buffer may hold a cut-off target, which would name another place, so it
  // counts as unreadable.
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Puts the elements of `path` before those still waiting, in order: with "c" left to do, a link to
// "../x" makes the queue "..", "x", "c". Empty elements are dropped.
void pushElements(std::deque<std::string>& todo, std::string_view path) {
  std::deque<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Where an absolute path really leads: every link followed, as far as the
// elements exist; the rest is appended as it stands. Nothing for a link
// loop or a link that cannot be read.
std::optional<std::string> physicalPath(const std::string& path) {
  std::deque<std::string> todo;
  pushElements(todo, path);
  std::string resolved = "/";
  bool missing = false;
  int links = 0;
  while (!todo.empty()) {
    std::string elem = std::move(todo.front());
    todo.pop_front();
    if (elem == ".") continue;
    if (elem == "..") {
      // `resolved` has its links already followed, so cutting its last element gives the real
      // parent, not the parent of a link's name.
      resolved = parentOf(resolved);
      continue;
    }
    std::string next = resolved == "/" ? "/" + elem : resolved + "/" + elem;
    if (missing) {
      resolved = std::move(next);
      continue;
    }
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      // Not there (yet), or not searchable: whatever follows is created or
      // refused by the file system itself, never reached through a link.
      missing = true;
      resolved = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return std::nullopt;
    auto target = readLink(next);
    if (!target) return std::nullopt;
    // A relative target goes on from the folder holding the link, since `resolved` was not
    // advanced to the link itself.
    if (!target->empty() && (*target)[0] == '/') resolved = "/";
    pushElements(todo, *target);
  }
  return resolved;
}

// Compares whole elements: "/srv/ab" is not within "/srv/a", because the character after the root
// must be "/". The root "/" already ends in one and needs its own case.
bool within(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

int openat2With(int dir, const std::string& path, int flags, uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
}

}  // namespace

Status checkNoNUL(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return fail(escapes(relative));
  return {};
}

std::optional<std::string> insidePath(std::string_view relative) {
  if (!checkNoNUL(relative)) return std::nullopt;
  std::string path(relative);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  size_t lead = path.find_first_not_of('/');
  std::string clean = cleanPath(lead == std::string::npos ? "" : std::string_view(path).substr(lead));
  // Cleaning leaves ".." only at the front of a relative path, so looking at the start is enough;
  // a name such as "..a" passes.
  if (clean == ".." || clean.starts_with("../")) return std::nullopt;
  return clean;
}

InsideOpener::~InsideOpener() {
  if (dir_ >= 0) ::close(dir_);
}

int InsideOpener::open(const std::string& rel, int flags) {
  if (!checkNoNUL(rel)) {
    errno = EXDEV;
    return -1;
  }
  if (dir_ < 0) {
    int fd = openat2With(AT_FDCWD, folder_ + "/" + rel, flags, RESOLVE_NO_SYMLINKS);
    // ELOOP alone leads to the slower way; another error, such as a missing file, is the final
    // answer. Once `dir_` is open, later calls go straight to it.
    if (fd >= 0 || errno != ELOOP) return fd;
    dir_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) return -1;
  }
  return openat2With(dir_, rel, flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the element before it, or is kept when a relative path has none left:
      // "a/../../b" becomes "../b", while "/../b" becomes "/b".
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!rooted)
        out.push_back(elem);
      continue;
    }
    out.push_back(elem);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

Result<std::string> jail(const std::string& root, std::string_view relative) {
  TRY(checkNoNUL(relative));
  std::string abs = root;
  if (abs.empty() || abs[0] != '/') {
    std::unique_ptr<char, decltype(&::free)> cwd(::getcwd(nullptr, 0), &::free);
    if (!cwd) return fail(Error::fromErrno("getwd", "", errno));
    abs = std::string(cwd.get()) + "/" + abs;
  }
  abs = cleanPath(abs);
  auto real = realPath(abs);
  std::string r = real.value_or(abs);

  std::string rel(relative);
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  size_t lead = rel.find_first_not_of('/');
  // A path of separators alone becomes empty and so names the root itself, which is accepted.
  rel.erase(0, lead == std::string::npos ? rel.size() : lead);

  std::string joined = cleanPath(r + "/" + rel);
  if (!within(joined, r)) return fail(escapes(relative));

  // Links inside the root must not lead out of it either. The root is
  // resolved the same way, so a root that does not exist yet below a linked
  // folder still compares equal.
  auto realJoined = physicalPath(joined);
  // A root that realpath resolved has no link left to follow.
  auto realRoot = real ? real : physicalPath(r);
  // With root "/srv/r" and a link "out" in it to "/etc", "out/x" passes the text check but
  // resolves to "/etc/x" and is refused here. A side that cannot be resolved is refused too.
  if (!realJoined || !realRoot || !within(*realJoined, *realRoot)) return fail(escapes(relative));
  return joined;
}

}  // namespace tessary::base
