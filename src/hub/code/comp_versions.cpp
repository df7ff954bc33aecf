#include "hub/code/comp_versions.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/sys/file_lock.h"
#include "base/sys/files.h"
#include "base/sys/jail.h"
#include "base/sys/stamps.h"
#include "base/sys/sys.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/history.h"
#include "hub/code/tree.h"

namespace tessary::code {
namespace {

namespace fs = std::filesystem;
using base::Error;

constexpr const char* kInsideOnly = "a path inside the component, like core.py or tests/test_core.py";
constexpr const char* kOnlyInside = "only files inside this component";
// The copy of a version in the making, beside versions/.
constexpr const char* kPartPrefix = "versions.part-";

// An existing folder is accepted, but lstat does not follow links, so a link standing at this path
// fails with ENOTDIR instead of receiving the copy. The chmod afterwards is needed because mkdir's
// mode is cut down by the process umask.
base::Status makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    return base::fail(Error::fromErrno("mkdir", path, errno));
  struct ::stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::fail(Error::fromErrno("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return base::fail(Error::fromErrno("mkdir", path, ENOTDIR));
  ::chmod(path.c_str(), 0755);
  return {};
}

base::Status copyFile(const std::string& from, const std::string& to) {
  struct ::stat st;
  int in = base::openRegular(from, O_RDONLY, st);
  if (in < 0) return base::fail(Error::fromErrno("open", from, errno));
  // The largest size_t means no size limit, so the whole file is held in memory before it is
  // written.
  auto bytes = base::readRegularFd(in, st, static_cast<size_t>(-1));
  ::close(in);
  if (!bytes) return base::fail(Error::fromErrno("read", from, EIO));
  // plain write: the tree's copy goes into a folder made new or emptied for it.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) return base::fail(Error::fromErrno("open", to, errno));
  auto wrote = base::sys::writeAll(out, *bytes, to);
  ::fchmod(out, 0644);
  // A failed close can mean lost data, so it counts as an error, but only when the write went
  // well: otherwise the write's own error is the one to report.
  if (::close(out) != 0 && wrote) return base::fail(Error::fromErrno("close", to, errno));
  return wrote;
}

base::Status copyLink(const std::string& from, const std::string& to) {
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
  if (n < 0) return base::fail(Error::fromErrno("readlink", from, errno));
  // readlink adds no terminator and returns the length, so the buffer is cut to that; the target
  // stays as it was, relative or dangling.
  target.resize(static_cast<size_t>(n));
  return base::sys::symlink(target, to);
}

// A missing path is no error, and a link is removed itself, not what it points to.
base::Status removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return base::fail(base::format("remove %s: %s", path, ec.message()));
  return {};
}

bool present(const std::string& path) {
  struct ::stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Where an undo lays out the folder it puts back: a hidden name beside it
// (no component or module id starts with "."), a random end after it.
std::string undoPlace(const std::string& folder) {
  fs::path p(folder);
  return (p.parent_path() / ("." + p.filename().string() + ".undo-")).string();
}

// What a killed undo left beside the folder goes: a copy never swapped in,
// or the old folder swapped out. A repository left in a copy (killed
// between its move and the swap) goes back to the folder first.
void tidyUndo(const std::string& folder) {
  fs::path place(undoPlace(folder));
  std::string prefix = place.filename().string();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(place.parent_path(), ec)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string left = e.path().string();
    if (present(left + "/.git") && !present(folder + "/.git")) {
      (void)base::sys::rename(left + "/.git", folder + "/.git");
    }
    (void)removeAll(left);
  }
}

}  // namespace

std::string componentBuildDir(const std::string& lib, const std::string& comp) {
  // For library "components" and component "feed" the key is "comp:components/feed".
  return builder::histDir("comp:" + lib + "/" + comp);
}

base::Status copyTree(const std::string& from, const std::string& to, Links links) {
  TRY(base::makeDirs(to, 0755));
  // The callback can only say how the walk goes on, so its error leaves through this variable. A
  // Status that tests true is success.
  base::Status failed;
  auto walked = walkTree(from, Errors::stop, [&](const TreeEntry& e) {
    std::string src = from + "/" + e.rel, dst = to + "/" + e.rel;
    switch (e.type) {
      case EntryType::dir:
        if (e.name == ".git" || e.name == "__pycache__") return Step::skip;
        // Makes one level only, so the walk has to deliver a folder before what lies in it.
        failed = makeDir(dst);
        break;
      case EntryType::file:
        failed = copyFile(src, dst);
        break;
      case EntryType::link:
        if (links == Links::keep) failed = copyLink(src, dst);
        break;
      case EntryType::other:
        // FIFOs, sockets and devices are no part of a component's code.
        break;
    }
    return failed ? Step::go : Step::stop;
  });
  // Checked before the walk's own result, since a copy error merely stops the walk.
  if (!failed) return failed;
  return walked;
}

std::mutex& folderCopyLock(const std::string& folder) {
  static base::KeyedLocks locks;
  return locks.of(base::cleanPath(folder));
}

base::Status copyCompTree(const std::string& from, const std::string& to) {
  return copyTree(from, to, Links::skip);
}

base::Result<std::string> snapshotFolder(const std::string& folder, const std::string& build) {
  std::lock_guard held(folderCopyLock(folder));
  tidyUndo(folder);
  std::string versions = build + "/versions";
  TRY(base::makeDirs(versions, 0755));
  // Copies that a killed run left half made are no versions.
  (void)walkTree(build, Errors::skip, [&](const TreeEntry& e) {
    if (e.name.starts_with(kPartPrefix)) (void)removeAll(build + "/" + e.name);
    return Step::skip;
  });
  // Named after the newest kept version even with the clock set back since:
  // Undo takes the name that sorts last.
  int64_t now = base::keptStampTime(keptVersions(build));
  std::string name;
  for (int64_t d = 0;; d++) {
    name = base::stampOf(now + d);
    if (!base::fileExists(versions + "/" + name) && !base::fileExists(build + "/" + kPartPrefix + name))
      break;
  }
  std::string part = build + "/" + kPartPrefix + name;
  if (auto st = copyTree(folder, part, Links::keep); !st) {
    (void)removeAll(part);
    return base::fail(st.error());
  }
  if (auto st = base::sys::rename(part, versions + "/" + name); !st) {
    (void)removeAll(part);
    return base::fail(st.error());
  }
  return name;
}

// undoFolder takes the last name as the newest, so the order matters: it is the order in which
// walkTree delivers the entries. The walk's status is dropped, so a versions folder that can't be
// read gives whatever was collected.
std::vector<std::string> keptVersions(const std::string& build) {
  std::vector<std::string> out;
  (void)walkTree(build + "/versions", Errors::skip, [&](const TreeEntry& e) {
    if (e.type == EntryType::dir) out.push_back(e.name);
    return Step::skip;
  });
  return out;
}

base::Status undoFolder(const std::string& folder, const std::string& build, std::string_view at,
                        const UndoCheck& check) {
  // The newest version is chosen and used up under the lock: a second undo
  // waits and takes the one before it, or, naming the version it saw,
  // finds it gone.
  std::lock_guard held(folderCopyLock(folder));
  tidyUndo(folder);
  if (check) TRY(check());
  auto kept = keptVersions(build);
  if (!at.empty() && (kept.empty() || kept.back() != at)) {
    // Gone with nothing newer kept since: an undo used it up.
    bool usedUp = std::find(kept.begin(), kept.end(), at) == kept.end() && (kept.empty() || kept.back() < at);
    return base::fail(usedUp ? builder::kUndoneAlready : builder::kStaleUndo);
  }
  if (kept.empty()) return base::fail("nothing to undo");
  std::string version = build + "/versions/" + kept.back();
  // The version is laid out whole beside the folder and swapped in by one
  // rename, so a kill on the way leaves the old folder or the new one.
  std::string fresh = undoPlace(folder) + base::randHex(6);
  if (auto st = copyTree(version, fresh, Links::keep); !st) {
    (void)removeAll(fresh);
    return st;
  }
  ::chmod(fresh.c_str(), 0755);
  // The folder's own repository stays with it. Between this move and the
  // swap a kill leaves it in the new copy, which the next call moves back.
  std::string git = folder + "/.git";
  bool hasGit = present(git);
  if (hasGit) {
    if (auto st = base::sys::rename(git, fresh + "/.git"); !st) {
      (void)removeAll(fresh);
      return st;
    }
  }
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0) {
    int err = errno;
    if (hasGit) (void)base::sys::rename(fresh + "/.git", git);
    (void)removeAll(fresh);
    return base::fail(Error::fromErrno("rename", folder, err));
  }
  // A kill from here on leaves the new folder; the old one beside it goes
  // at the next call.
  TRY(removeAll(version));
  return removeAll(fresh);
}

base::Result<std::string> snapshotComponent(const std::string& comp, const LibraryInfo& lib) {
  // Both ids become parts of paths, so they are checked before any path is built from them.
  if (!validCompID(comp) || !validCompID(lib.id)) return base::fail(Error::notFound(kNoSuchComponent));
  return snapshotFolder(lib.folder + "/" + comp, componentBuildDir(lib.id, comp));
}

std::vector<std::string> componentVersions(const std::string& lib, const std::string& comp) {
  return keptVersions(componentBuildDir(lib, comp));
}

base::Status undoComponent(const std::string& comp, const LibraryInfo& lib, std::string_view at,
                           const UndoCheck& check) {
  if (!validCompID(comp) || !validCompID(lib.id)) return base::fail(Error::notFound(kNoSuchComponent));
  return undoFolder(lib.folder + "/" + comp, componentBuildDir(lib.id, comp), at, check);
}

base::Status clearTree(const std::string& folder) {
  // Names are collected first and removed after the walk, so the folder doesn't change while it is
  // being read. Only a top-level .git is kept; one further down goes with its parent.
  std::vector<std::string> names;
  TRY(walkTree(folder, Errors::stop, [&](const TreeEntry& e) {
    if (e.name != ".git") names.push_back(e.name);
    return Step::skip;
  }));
  for (const auto& n : names) TRY(removeAll(folder + "/" + n));
  return {};
}

base::Result<std::string> compPath(const std::string& root, std::string_view pathIn) {
  std::string path(base::trimSpace(pathIn));
  std::replace(path.begin(), path.end(), '\\', '/');
  // Refusing a colon also refuses drive paths such as "C:/x"; backslashes were turned before, so
  // "\x" is caught as absolute.
  if (path.empty() || path.starts_with("/") || path.find(':') != std::string::npos)
    return base::fail(Error::badRequest(kInsideOnly));
  std::string clean = base::cleanPath(path);
  // Cleaning folds the dots first: "a/../core.py" becomes "core.py" and passes, while "a/../../x"
  // becomes "../x" and is refused.
  if (clean == "." || clean.starts_with("..")) return base::fail(Error::badRequest(kOnlyInside));
  // Checked at each level, so "sub/.git/config" is refused as well.
  for (const auto& elem : base::split(clean, "/")) {
    if (elem == ".git" || elem == "__pycache__")
      return base::fail(Error::badRequest("not " + elem));
  }
  // A link inside the component (a chosen library may be a clone) must not
  // lead out of it.
  if (!base::jail(root, clean)) return base::fail(Error::badRequest(kOnlyInside));
  return root + "/" + clean;
}

}  // namespace tessary::code
