/*
 * Walks a folder tree with a stack of frames in place of recursion. readFolder reads and sorts one
 * folder completely and closes it again, so no descriptor stays open while the visitor runs.
 * walkTree hands out the entries and reads a subfolder only after the visitor has seen it and
 * agreed to enter.
 */
#include "hub/code/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tessary::code {
namespace {

EntryType typeOf(int dirFd, const char* name, unsigned char dtype) {
  switch (dtype) {
    case DT_DIR: return EntryType::dir;
    case DT_REG: return EntryType::file;
    case DT_LNK: return EntryType::link;
    case DT_UNKNOWN: break;
    default: return EntryType::other;
  }
  // Some file systems give no type in the directory entry, so it is asked for here, without
  // following a link. An entry that cannot be read counts as other.
  struct ::stat st;
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::other;
  if (S_ISDIR(st.st_mode)) return EntryType::dir;
  if (S_ISREG(st.st_mode)) return EntryType::file;
  if (S_ISLNK(st.st_mode)) return EntryType::link;
  return EntryType::other;
}

// The entries of one folder, sorted by name. Below the root the folder is
// opened without following a link, so a link swapped in meanwhile is not
// walked into.
base::Status readFolder(const std::string& path, const std::string& rel, int depth, bool top,
                        std::vector<TreeEntry>& out) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return base::fail(base::Error::fromErrno("open", path, errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // errno is saved because close may overwrite it. After a successful fdopendir the descriptor
    // belongs to the stream, and closedir closes it.
    int err = errno;
    ::close(fd);
    return base::fail(base::Error::fromErrno("opendir", path, err));
  }
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    TreeEntry t{rel.empty() ? name : rel + "/" + name, name, typeOf(fd, e->d_name, e->d_type), depth};
    out.push_back(std::move(t));
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before the next call because typeOf may have set it.
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::fail(base::Error::fromErrno("readdir", path, err));
  std::sort(out.begin(), out.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
  return {};
}

}  // namespace

// With a folder a holding x, and a file b beside it, the visits are a, a/x, b.
base::Status walkTree(const std::string& root, Errors errors,
                      const std::function<Step(const TreeEntry&)>& visit) {
  struct Frame {
    std::vector<TreeEntry> entries;
    size_t next = 0;
  };
  std::vector<Frame> stack(1);
  if (auto st = readFolder(root, "", 0, true, stack[0].entries); !st) return st;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.entries.size()) {
      stack.pop_back();
      continue;
    }
    // The entry is moved out of the frame because pushing the child frame can reallocate the stack
    // and leave f dangling.
    TreeEntry e = std::move(f.entries[f.next++]);
    Step s = visit(e);
    // A stop asked for by the visitor is a success, not an error.
    if (s == Step::stop) return {};
    if (e.type != EntryType::dir || s == Step::skip) continue;
    Frame child;
    if (auto st = readFolder(root + "/" + e.rel, e.rel, e.depth + 1, false, child.entries); !st) {
      if (errors == Errors::stop) return st;
      continue;
    }
    stack.push_back(std::move(child));
  }
  return {};
}

}  // namespace tessary::code
