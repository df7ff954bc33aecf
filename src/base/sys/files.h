// Reading and writing whole files. writeFileAtomic is the write for anything
// the person would lose: a reader sees the old or the new file, never half,
// and of two writers of one path, each writes a copy of its own and the one
// answered last is the one that stays.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::base {

[[nodiscard]] Result<std::string> readFile(const std::string& path);
// Reads at most `limit` bytes; a longer file is a tooLarge error.
[[nodiscard]] Result<std::string> readFileLimited(const std::string& path, size_t limit);

// A descriptor for the regular file at `path`, opened with `flags` (and
// `mode` when it is made) plus O_NONBLOCK, O_CLOEXEC and O_NOCTTY: neither
// the open nor a later read or write can wait on a FIFO or a device, so one
// left where a file belongs never holds the thread (nor a lock it holds).
// `st` is the open file's. -1 with errno set when the open fails; what is
// there but no regular file (a FIFO, a socket, a device, a folder) gives
// ENXIO, and is not even opened unless it took the name after a look at it.
// A missing file that is not to be made costs one stat and no descriptor.
// O_NONBLOCK stays set, which regular files ignore.
int openRegular(const std::string& path, int flags, struct ::stat& st, mode_t mode = 0644);

// The whole of a regular file, for reads on a request's path, opened with
// openRegular; anything that is not a regular file, a missing file, a read
// error or more than `limit` bytes is none. No error text is made.
std::optional<std::string> readRegularFile(const std::string& path, size_t limit);
// The same for a descriptor already open (with O_NONBLOCK) and its stat.
// With `room`, the bytes follow that many leading bytes left for the caller
// to fill (a text put in front without copying the file again).
std::optional<std::string> readRegularFd(int fd, const struct ::stat& st, size_t limit,
                                         size_t room = 0);
// The flags those reads open with.
inline constexpr int kRegularReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Renames `from` to `to` unless something is at `to`: 0, else the errno
// (EEXIST when the name is taken). On a file system without the kernel's
// no-replace rename, a look and then a rename, which are one step only
// within the caller's own lock.
int renameNoReplace(const std::string& from, const std::string& to);

// Makes the folder (mode 0755, failure ignored), writes a copy named
// "<path>.<random>.tmp" with `mode` and renames it over `path`. On failure
// `path` is untouched and the copy removed. The copy is made new (O_EXCL),
// so nothing left at a name is written through. Writes of one path (its
// folder resolved) wait for each other within the process; a kill between
// the copy and the rename leaves the copy.
[[nodiscard]] Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);
// The same through "<path>.<random><suffix>", with `mode` set exactly (no
// umask), for files of other programs whose permission bits must stay.
[[nodiscard]] Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                                     std::string_view suffix);

// writeFileAtomic that makes no folder: when the file's folder is not there
// (moved away meanwhile, as an app's folder by its delete) the write fails
// instead of making that folder again around one file.
[[nodiscard]] Status writeFileAtomicIn(const std::string& path, std::string_view bytes, mode_t mode);

// What a change makes of a file's bytes (none when the file is missing):
// the new bytes, none to leave the file as it is, or an error, which
// writes nothing and is passed back.
using FileChange =
    std::function<Result<std::optional<std::string>>(const std::optional<std::string>& current)>;
// A read-change-write of the file at `path`, for a store that two writers
// change at once (two requests, a request and an agent's tool): the read,
// `fn` and the write (as writeFileAtomic, with `mode`) all hold the lock
// that writeFileAtomic takes for the path, so no write of it within the
// process lands in between and of two changes each sees the other's. `fn`
// must not write `path` itself (it would wait for its own lock). Anything
// at the name that is not a regular file, or that cannot be read, is an
// error and `fn` is not called.
[[nodiscard]] Status changeFileAtomic(const std::string& path, mode_t mode, const FileChange& fn);

// A read-change-write of a file that other programs write as they please
// (an editor's save, in place or by a rename, comes at any moment): as
// changeFileAtomic, through "<path>.<random><suffix>" with the file's own
// permission bits kept (`mode` for a new one). Just before the rename the
// file is looked at again; when it is no longer as `fn` saw it, the copy
// goes and `fn` is asked again on what is there now, a few times at most.
// A new file is made only while nothing is at the name. Only a save in the
// instant between that last look and the rename can still be replaced.
[[nodiscard]] Status changeSharedFile(const std::string& path, mode_t mode, std::string_view suffix,
                                      const FileChange& fn);

// A descriptor, open for writing, of a file made new at `path` with `mode`:
// whatever was left at the name goes first, so nothing is written through
// a link or a second name of another file, nor waited on as a FIFO.
[[nodiscard]] Result<int> createFresh(const std::string& path, mode_t mode);

// Appends `record` to the file at `path` (made with `mode`), for files read
// back record by record: a deploy history, a run's events, a ledger. A write
// cut short (a full disk) is taken back, so no part of the record stays.
// With `ownLine`, a record that follows a last line left unended (by a kill
// mid-write) starts on a line of its own, so that line takes no whole record
// with it. Appends through here are one at a time within the process. Only
// a regular file is appended to: a FIFO or a device at the name is an
// error, and so is a link unless `links` says to follow it (a file of the
// person's, which they may keep as a link).
enum class Links { refuse, follow };
[[nodiscard]] Status appendRecord(const std::string& path, std::string_view record, mode_t mode,
                                  bool ownLine = true, Links links = Links::refuse);

// Writes in place (not atomic); the mode applies when the file is created.
[[nodiscard]] Status writeFile(const std::string& path, std::string_view bytes, mode_t mode);
// Leaves a file that already holds exactly these bytes untouched (its time
// too); else makes the folders (0755) and replaces it with writeFileAtomic
// (0644).
[[nodiscard]] Status writeIfChanged(const std::string& path, std::string_view bytes);

// False when the file is missing, unreadable or not valid JSON; `out` is
// unchanged then.
bool readJSONFile(const std::string& path, json& out);
// Compact JSON, folders made with 0755; not atomic.
[[nodiscard]] Status writeJSONFile(const std::string& path, const json& value, mode_t mode);

// Makes a folder and its parents with `mode`.
[[nodiscard]] Status makeDirs(const std::string& path, mode_t mode = 0755);
// Makes the folders from `root` down to `dir` (both absolute and clean, the
// root not "/"), one level at a time, but never `root` itself: a root moved
// away meanwhile (an app's folder by its delete) is not made again; the
// error says so. Nothing is made for a `dir` that is not below `root`.
[[nodiscard]] Status makeDirsBelow(const std::string& root, const std::string& dir, mode_t mode = 0755);

bool fileExists(const std::string& path);
bool isDir(const std::string& path);

// Removes the regular files in `dir` whose names begin with `prefix` and
// that nothing has written for `olderThan` (by the program's clock): what a
// download killed part way left. A download under way writes as its bytes
// come, so its file is never that old. Failures are ignored.
void removeStaleFiles(const std::string& dir, std::string_view prefix,
                      std::chrono::seconds olderThan = std::chrono::hours(24));

}  // namespace tessary::base
