/*
 * Picks, checks and changes the folder that holds the apps, moving them from the old one to the
 * new. A change runs in a fixed order: validate the path, stop the service if it runs, copy every
 * app, save the setting, and then delete the old copies. Until the save succeeds the old folder is
 * left as it was, so a failure is undone by deleting the new copies. Paths are compared as cleaned
 * text, and where links matter in their resolved form too. The first changeAppsDir works through
 * callbacks alone; the second binds them to a core::Runner.
 */
#include "hub/apphost/apps_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/sys/sys.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/core/dirs.h"
#include "hub/core/runner.h"

namespace tessary::apphost {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::errorf;
using base::fail;
using base::Result;
using base::Status;

// Redundant separators, "." and ".." resolved by the text alone; no
// trailing separator but on "/" itself.
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  // "/a//b/../c/" becomes "/a/c". Normalizing keeps a trailing separator, hence the loop below;
  // ".." is dropped without asking whether the name before it is a link.
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// The cleaned path with its links resolved, or the cleaned path when it
// cannot be resolved (it does not exist yet, say).
std::string resolveOrClean(const std::string& path) {
  std::string cleaned = cleanPath(path);
  std::unique_ptr<char, decltype(&::free)> real(::realpath(cleaned.c_str(), nullptr), &::free);
  return real ? std::string(real.get()) : cleaned;
}

// The cleaned path with the links of its longest existing part resolved:
// a folder yet to be made still shows where it will land.
std::string resolveExisting(const std::string& path) {
  fs::path cleaned(cleanPath(path)), rest;
  // Climbs until a part exists, gathering the names passed in `rest`. If /u/link points to /data,
  // "/u/link/new/x" gathers "new/x" and returns "/data/new/x".
  for (fs::path p = cleaned; !p.empty(); p = p.parent_path()) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(p.c_str(), nullptr), &::free);
    if (real) return cleanPath((fs::path(real.get()) / rest).string());
    // Joining an empty path would add a trailing separator, so the first name is taken alone.
    rest = rest.empty() ? p.filename() : p.filename() / rest;
    // The root is its own parent, so without this the climb would not end there.
    if (p == p.parent_path()) break;
  }
  return cleaned.string();
}

// A path as written and as it resolves: a folder reached through a link
// must not slip past a check that compares texts.
std::vector<std::string> bothForms(const std::string& path) {
  std::vector<std::string> forms{cleanPath(path)};
  std::string real = resolveExisting(path);
  if (real != forms[0]) forms.push_back(real);
  return forms;
}

// A folder counts as within itself, so equal paths match too.
bool anyWithin(const std::vector<std::string>& paths, const std::vector<std::string>& folders) {
  for (const auto& p : paths) {
    for (const auto& f : folders) {
      if (within(p, f)) return true;
    }
  }
  return false;
}

// Needs a cleaned path: with a trailing separator, "/a/b/" would give "/a/b" instead of "/a". A
// bare name gives "." and "/" gives itself.
std::string dirOf(const std::string& cleaned) {
  std::string parent = fs::path(cleaned).parent_path().string();
  return parent.empty() ? "." : parent;
}

std::string joinPath(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Exists as anything, a dangling link included.
bool lexists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<std::vector<std::string>> listNames(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return fail(Error::fromErrno("open", folder, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(Error::fromErrno("readdir", folder, err));
  std::sort(names.begin(), names.end());
  return names;
}

// Removes the path and everything below it; a missing path is no error.
Status removeAll(const std::string& path) {
  // lstat, so a link is removed itself and what it points to stays.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::fromErrno("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(Error::fromErrno("unlink", path, errno));
    }
    return {};
  }
  std::vector<std::string> names = TRY(listNames(path));
  // One failure does not stop the rest from being removed. The first error is kept because it says
  // more than the "not empty" that rmdir would then report.
  std::optional<Error> first;
  for (const auto& name : names) {
    auto st = removeAll(joinPath(path, name));
    if (!st && !first) first = st.error();
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    return fail(first ? *first : Error::fromErrno("rmdir", path, errno));
  }
  return {};
}

Status copyBytes(int from, int to, const std::string& source) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read", source, errno));
    }
    if (n == 0) return {};
    TRY(base::sys::writeAll(to, std::string_view(buf, static_cast<size_t>(n)), source));
  }
}

// The inner block closes both files before they are hashed. O_EXCL refuses an existing target, and
// the close of the target is checked because a write error may surface only there.
Status copyFile(const std::string& source, const std::string& target, mode_t perm,
                const detail::CopyContent& copyContent) {
  {
    int in = TRY(base::sys::open(source, O_RDONLY | O_CLOEXEC));
    base::sys::FdCloser inCloser(in);
    int out = TRY(base::sys::open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm));
    base::sys::FdCloser outCloser(out);
    TRY(copyContent(in, out, source));
    TRY(outCloser.close(target));
  }
  // Both files are read back from their paths, so a short copy, or a source that changed
  // meanwhile, fails here.
  std::string want = TRY(fileHash(source));
  std::string got = TRY(fileHash(target));
  if (want != got) return fail(errorf("the copy of %s does not match", source));
  return {};
}

Status copyEntry(const std::string& source, const std::string& target,
                 const detail::CopyContent& copyContent) {
  struct stat st{};
  if (::lstat(source.c_str(), &st) != 0) return fail(Error::fromErrno("lstat", source, errno));
  // Keeps the permission bits and drops setuid, setgid and sticky: 04755 becomes 0755.
  mode_t perm = st.st_mode & 0777;
  if (S_ISDIR(st.st_mode)) {
    // The owner gets full access so that entries can be created inside: a 0555 folder is made with
    // 0755.
    if (::mkdir(target.c_str(), perm | 0700) != 0) {
      int err = errno;
      struct stat made{};
      // An existing real folder is merged into; a link to a folder is not accepted, since lstat
      // sees the link.
      bool isFolder =
          err == EEXIST && ::lstat(target.c_str(), &made) == 0 && S_ISDIR(made.st_mode);
      if (!isFolder) return fail(Error::fromErrno("mkdir", target, err));
    }
    std::vector<std::string> names = TRY(listNames(source));
    for (const auto& name : names) {
      TRY(copyEntry(joinPath(source, name), joinPath(target, name), copyContent));
    }
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    // The link's text is copied, not its target, so a relative link within the app points inside
    // the copy.
    std::error_code ec;
    fs::path text = fs::read_symlink(source, ec);
    if (ec) return fail(Error::fromErrno("readlink", source, ec.value()));
    return base::sys::symlink(text.string(), target);
  }
  if (S_ISREG(st.st_mode)) return copyFile(source, target, perm, copyContent);
  return {};  // sockets, pipes and devices are no part of an app
}

}  // namespace

std::string appsDirOf(const core::Config& settings) {
  std::string setting(base::trimSpace(settings.AppsDir));
  if (setting.empty()) return joinPath(core::DataDir(), kDefaultAppsFolder);
  return resolveOrClean(core::expand(setting));
}

// Compares whole path components, not text prefixes. Against "/a/b", "/a/b/c" gives "c" and is
// within, "/a/b" gives "." and is within, and "/a/bc" gives "../bc" and is not.
bool within(const std::string& path, const std::string& folder) {
  fs::path p(cleanPath(path)), f(cleanPath(folder));
  if (p.is_absolute() != f.is_absolute()) return false;
  fs::path rel = p.lexically_relative(f);
  if (rel.empty()) return false;
  std::string r = rel.string();
  return r != ".." && !r.starts_with("../");
}

// The refusals come before the folder is made, so a path refused by them leaves nothing on disk.
// On success the folder exists.
Status checkAppsDir(const std::string& path, const core::Config& settings) {
  if (!fs::path(path).is_absolute()) {
    return fail(errorf("a full path to a folder, please: %s", path));
  }
  std::string p = cleanPath(path);
  // Only the root is its own parent.
  if (dirOf(p) == p) return fail(Error("not the top of a drive: choose a folder inside it"));
  std::vector<std::string> forms = bothForms(p);
  std::string home = base::userHomeDir();
  if (!home.empty()) {
    for (const auto& h : bothForms(home)) {
      if (std::find(forms.begin(), forms.end(), h) != forms.end()) {
        return fail(Error("not your whole home folder: choose a folder inside it"));
      }
    }
  }
  std::vector<std::string> own{core::DataDir(), core::HomeDir()};
  std::string repo(base::trimSpace(settings.PluginsRepo));
  if (!repo.empty()) own.push_back(repo);
  for (const auto& folder : own) {
    if (folder.empty()) continue;
    auto folderForms = bothForms(folder);
    // Both directions are checked, each with the written and the resolved forms. The default apps
    // folder lies in the data folder and is refused here as well; an empty setting is the way to
    // choose it.
    if (anyWithin(forms, folderForms)) {
      return fail(Error("that folder is inside Tessary's own files: choose one of yours"));
    }
    if (anyWithin(folderForms, forms)) {
      return fail(Error("Tessary's own files are inside that folder: choose a folder of its own"));
    }
  }
  if (auto made = base::makeDirs(p, 0755); !made) {
    return fail(errorf("could not make the folder: %v", made.error()));
  }
  // Creating a real file tests more than permission bits do, a read-only mount for instance.
  // mkstemp writes the unique name into this string.
  std::string probe = joinPath(p, ".tessary-write-test-XXXXXX");
  int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    return fail(
        errorf("Tessary can't write in that folder: %v", Error::fromErrno("open", probe, errno)));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

// `line` marks the block as present: if some line equals it after trimming, the file is left
// untouched. So `block` must contain that line, or each call would append it again.
Status ensureIgnoreBlock(const std::string& folder, std::string_view line, std::string_view block) {
  std::string path = joinPath(folder, ".gitignore");
  std::string text;
  if (auto read = base::readFile(path)) {
    text = std::move(*read);
  } else if (!read.error().is(base::ErrorKind::notFound)) {
    // Only a missing file counts as empty. Going on after another read error would replace the
    // existing rules with the block alone.
    return fail(read.error());
  }
  for (const auto& have : base::split(text, "\n")) {
    if (base::trimSpace(have) == line) return {};
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += block;
  return base::writeFileAtomic(path, text, 0644);
}

Status ensureAppsGitignore(const std::string& folder) {
  return ensureIgnoreBlock(folder, "*/data/", kAppsGitignoreBlock);
}

Result<std::string> fileHash(const std::string& path) { return base::sha256File(path); }

namespace detail {

// Creates the parent if needed and leaves a partial copy behind on failure; moveDir and copyApps
// remove it themselves.
Status copyTreeWith(const std::string& source, const std::string& destination,
                    const CopyContent& copyContent) {
  std::string parent = dirOf(cleanPath(destination));
  if (!base::isDir(parent)) TRY(base::makeDirs(parent, 0755));
  return copyEntry(source, destination, copyContent);
}

}  // namespace detail

Status copyTree(const std::string& source, const std::string& destination) {
  return detail::copyTreeWith(source, destination, copyBytes);
}

// A rename is tried first; when it fails, as it does between file systems, the folder is copied
// and then removed. If that removal fails, the error is returned although the copy is complete.
Status moveDir(const std::string& source, const std::string& destination) {
  auto renamed = base::sys::rename(source, destination);
  if (renamed) return {};
  // Nothing is copied over an existing destination, nor into the source
  // itself, whose removal would take the copy with it.
  if (lexists(destination) ||
      within(fs::absolute(destination).string(), fs::absolute(source).string())) {
    return fail(renamed.error());
  }
  if (auto copied = copyTree(source, destination); !copied) {
    (void)removeAll(destination);
    return fail(copied.error());
  }
  return removeAll(source);
}

// An app is a real folder with a plugin.json; links to folders are passed over. A folder that
// cannot be read gives an empty list, the same as one without apps.
std::vector<std::string> appFolders(const std::string& folder) {
  auto names = listNames(folder);
  if (!names) return {};
  std::vector<std::string> apps;
  for (const auto& name : *names) {
    std::string dir = joinPath(folder, name);
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (base::fileExists(joinPath(dir, "plugin.json"))) apps.push_back(name);
  }
  return apps;
}

Result<std::vector<std::string>> copyApps(const std::string& oldDir, const std::string& newDir) {
  std::vector<std::string> names = appFolders(oldDir);
  // All names are checked before anything is copied. That is also what lets the clean-up below
  // delete by name: none of these existed in the new folder beforehand.
  for (const auto& name : names) {
    if (lexists(joinPath(newDir, name))) {
      return fail(
          errorf("the new folder already has a %q: move it away or choose another folder", name));
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    auto copied = copyTree(joinPath(oldDir, names[i]), joinPath(newDir, names[i]));
    if (!copied) {
      // Includes i itself, whose copy may be partial: if the second of three apps fails, i is 1
      // and entries 0 and 1 are removed.
      for (size_t j = 0; j <= i; ++j) (void)removeAll(joinPath(newDir, names[j]));
      return fail(errorf("could not copy %s, so nothing moved: %v", names[i], copied.error()));
    }
  }
  return names;
}

Status changeAppsDir(const AppsDirService& service, const core::Config& current,
                     core::Config next) {
  std::string setting(base::trimSpace(next.AppsDir));
  if (!setting.empty()) {
    std::string cleaned = cleanPath(core::expand(setting));
    TRY(checkAppsDir(cleaned, next));
    next.AppsDir = cleaned;
  } else {
    next.AppsDir.clear();
    // The default folder is made directly, since checkAppsDir would refuse it for lying inside the
    // data folder.
    TRY(base::makeDirs(joinPath(core::DataDir(), kDefaultAppsFolder), 0755));
  }

  std::string oldDir = appsDirOf(current), newDir = appsDirOf(next);
  auto same = core::sameDir(oldDir, newDir);
  // The same folder under another spelling or through a link needs no move, so the setting is
  // saved without stopping anything.
  if (oldDir == newDir || (same && *same)) return service.save(next);
  if (within(oldDir, newDir) || within(newDir, oldDir)) {
    return fail(Error("one folder can't be inside the other: choose a folder of its own"));
  }

  // Taken once, before the stop: `running` also decides later whether to start again.
  AppsDirService::State state = service.state();
  if (state.running) {
    if (state.building) {
      return fail(Error("a build or a discussion is running: try again when it finishes"));
    }
    if (state.busy) {
      for (const auto& app : appFolders(oldDir)) {
        if (state.busy(app)) return fail(errorf("%s is busy: try again when it finishes", app));
      }
    }
    service.stop();
  }
  // A failed restart is only logged, so the caller still gets the error that ended the move.
  auto startAgain = [&] {
    if (!state.running) return;
    if (auto started = service.start(); !started) {
      base::Logf("WARNING: Tessary did not start again: %v", started.error());
    }
  };

  auto copied = copyApps(oldDir, newDir);
  if (!copied) {
    startAgain();
    return fail(copied.error());
  }
  // The turning point: before it the old folder is in force and the copies can go; after it the
  // new one is.
  if (auto saved = service.save(next); !saved) {
    for (const auto& name : *copied) (void)removeAll(joinPath(newDir, name));
    startAgain();
    return fail(saved.error());
  }
  for (const auto& name : *copied) {
    // The setting already names the new folder, so a leftover old copy is a warning and not a
    // failure.
    if (auto removed = removeAll(joinPath(oldDir, name)); !removed) {
      base::Logf("WARNING: moved %s, but its old copy could not all be removed from %s: %v", name,
                 oldDir, removed.error());
    }
  }
  base::Logf("apps: %d moved from %s to %s", copied->size(), oldDir, newDir);
  // Here a failed start is returned, though the move itself stands.
  if (state.running) return service.start();
  return {};
}

Status changeAppsDir(core::Runner& runner, const core::Config& current, const core::Config& next,
                     const std::function<Status(core::Config&)>& change) {
  // The callbacks hold references to `runner` and `change`, which is enough because `service` does
  // not outlive this call.
  AppsDirService service;
  service.state = [&runner] {
    core::Runner::RunState run = runner.runState();
    AppsDirService::State s;
    s.running = run.running;
    if (run.hub && run.hub->builder) {
      // Either a main or a side job of the builder counts as building; without a hub or builder
      // the flag keeps its default.
      s.building = run.hub->builder->Active() != nullptr || run.hub->builder->Side() != nullptr;
    }
    s.busy = run.appBusy;
    return s;
  };
  service.stop = [&runner] { runner.Stop(); };
  service.start = [&runner] { return runner.Start(); };
  service.save = [&runner, &change](const core::Config& c) { return runner.saveMovedConfig(c, change); };
  return changeAppsDir(service, current, next);
}

}  // namespace tessary::apphost
