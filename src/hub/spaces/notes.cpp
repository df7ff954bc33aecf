/*
 * Finds, reads and replaces the notes file behind a scope, keeping the version it replaces.
 * notesPath() settles where the file is, asking notesInFolder() first, and both readNotes() and
 * writeNotes() go through it. Only writeNotes() changes the text, and it does not take
 * notesLock(): the caller holds it from its read to its write, then passes the time read before
 * the write to moveUpdatedOn().
 */
#include "hub/spaces/notes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/sys/file_lock.h"
#include "base/sys/files.h"
#include "base/sys/secrets.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/core/dirs.h"
#include "hub/spaces/folder_spaces.h"
#include "hub/spaces/space_store.h"

namespace tessary::spaces {
namespace {

constexpr std::string_view kSpaceScope = "space:";

// The id of a well-formed "space:<id>" scope; "" otherwise.
std::string spaceScopeID(const std::string& scope) {
  if (!scope.starts_with(kSpaceScope)) return "";
  std::string id = scope.substr(kSpaceScope.size());
  return validSpaceID(id) ? id : "";
}

std::string dirOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

std::mutex& notesLock(const std::string& scope) {
  // Made on first use and kept: scopes are few.
  static base::KeyedLocks locks;
  return locks.of(scope);
}

int64_t notesUpdated(const std::string& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

void moveUpdatedOn(const std::string& path, int64_t before) {
  int64_t now = notesUpdated(path);
  // No file (a blank save removes it) or a time that moved by itself: nothing to do.
  if (now == 0 || now > before) return;
  int64_t next = before + 1;
  // One millisecond past the old time: before = 1234567 gives 1234 s and 568,000,000 ns.
  // UTIME_OMIT leaves the access time as it is.
  struct ::timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(next / 1000), static_cast<long>(next % 1000) * 1'000'000}};
  (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::string notesInFolder(apphost::Desk& desk, const std::string& scope) {
  if (std::string id = spaceScopeID(scope); !id.empty()) {
    auto folder = spaceFolder(id);
    return folder ? *folder + "/NOTES.md" : "";
  }
  // A malformed space scope ends here, so it is not looked up as an app id.
  if (scope.starts_with(kSpaceScope)) return "";
  auto a = apphost::app(desk.dirs(), scope, apphost::AppFacts::inUse);
  if (!a || a->folder.empty()) return "";
  auto folder = spaceFolder(a->folder);
  return folder ? *folder + "/notes/" + a->id + ".md" : "";
}

base::Result<std::string> notesPath(apphost::Desk& desk, const std::string& scope) {
  if (std::string in = notesInFolder(desk, scope); !in.empty()) return in;
  if (scope == "tessary") return core::DataDir() + "/desk-tessary-notes.md";
  if (std::string id = spaceScopeID(scope); !id.empty()) return spaceDir(id) + "/notes.md";
  if (scope.starts_with(kSpaceScope)) return base::fail(base::Error::notFound("no such space"));
  auto a = apphost::app(desk.dirs(), scope, apphost::AppFacts::inUse);
  if (!a || apphost::isTeamAppID(scope)) return base::fail(base::Error::notFound("no such app"));
  return apphost::histDir(a->id) + "/notes.md";
}

std::string readNotes(apphost::Desk& desk, const std::string& scope) {
  auto path = notesPath(desk, scope);
  if (!path) return "";
  return base::readFile(*path).value_or("");
}

std::string prevNotesOf(apphost::Desk& desk, const std::string& scope, const std::string& path) {
  // The previous version of shared notes stays out of the shared folder. Its own name keeps it
  // apart from notes.prev.md, which belongs to the notes.md in the same place.
  if (path == notesInFolder(desk, scope)) {
    std::string id = spaceScopeID(scope);
    return (id.empty() ? apphost::histDir(scope) : spaceDir(id)) + "/notes.folder.prev.md";
  }
  std::string stem = path.ends_with(".md") ? path.substr(0, path.size() - 3) : path;
  return stem + ".prev.md";
}

base::Status writeNotes(apphost::Desk& desk, const std::string& scope, const std::string& text) {
  if (text.size() > kNotesLimit) return base::fail(base::format("notes of at most %d KB, please", 200));
  std::string path = TRY(notesPath(desk, scope));
  bool inFolder = path == notesInFolder(desk, scope);
  TRY(base::makeDirs(dirOf(path), 0700));
  // Refused before either file is written, so the notes and their previous version stay as they
  // were.
  if (inFolder && base::maskSecrets(text).count > 0) {
    return base::fail(
        "these notes are in the project's folder, which your team shares: leave passwords, keys and tokens out "
        "(keep them in Tessary's own notes, Settings → Notes, which stay on this computer)");
  }
  // Saving the same text again must not use up the previous version: after A and then B, a second
  // save of B still leaves A to go back to.
  if (auto old = base::readFile(path); old && *old != text) {
    std::string prev = prevNotesOf(desk, scope, path);
    if (base::makeDirs(dirOf(prev), 0700)) (void)base::writeFileAtomic(prev, *old, 0600);
  }
  // Removing a file that is not there sets no error, so clearing empty notes succeeds.
  if (base::trimSpace(text).empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return base::fail(base::Error::fromErrno("remove", path, ec.value()));
    return {};
  }
  return base::writeFileAtomic(path, text, inFolder ? 0644 : 0600);
}

}  // namespace tessary::spaces
