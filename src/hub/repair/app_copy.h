// An app's portable copy: its code files as text, its key-value data and
// its data files, as one JSON value that travels in a backup file or as a
// Drive file. Made from an app folder (exportApp), laid down into one
// again (importApp), checked when it comes from elsewhere (parseEntry),
// written in the one exact form that digests compare (serializeEntry,
// hashOf) and cut down under the Drive size limit (trimEntry). Pure apart
// from the folders named; importApp takes the desk's key-value lock for
// its last write. Callers lay down one app at a time.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/kv.h"

namespace tessary::apphost {
class Desk;
}

namespace tessary::repair {

// A data file of at least this size survives a lay-down whose copy lacks it.
inline constexpr int64_t kLargeFile = 1'048'576;
// The Drive copy limit, in bytes of serialised copy.
inline constexpr size_t kDriveCopyLimit = 5'242'880;

// Held by whatever lays copies down into app folders as one run (a whole
// restore; a Drive pass is to take it too), so two never write the same
// folders at once.
std::mutex& layDownLock();

// The app's data: key-value entries as text, text files laid down under the
// app folder (this program writes none), and the files of data/ (but
// data/kv.json) as standard base64, all keyed by "/"-separated paths.
struct AppEntryData {
  std::map<std::string, std::string> kv;
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> py;  // path -> base64
};

struct AppEntry {
  std::string id;
  std::map<std::string, std::string> files;
  std::optional<AppEntryData> data;
};

// A large data file set aside while a copy is laid down.
struct KeptFile {
  std::string rel;  // "/"-separated, relative to data/
  std::string tmp;
};

// The copy of the app folder `folder` with its key-value data `kv`; "id"
// is left empty for the caller. Code files: regular files that are valid
// UTF-8, outside any folder named data, .git, __pycache__ or node_modules,
// not ending in .pyc. Data files: every regular file under data/ but
// data/kv.json. Links are never followed. Fails only when the folder
// itself cannot be listed.
[[nodiscard]] base::Result<AppEntry> exportApp(const std::string& folder, const apphost::KVMap& kv);

// Lays the copy down into `folder` (which exists). With `replaceCode` the
// code is replaced by `files`, else only data/ is. Every check that can
// refuse the copy (paths leading out, broken base64) runs before anything
// is removed, so a refused copy changes nothing. The new folder (or data
// folder) is written beside the old one as "<name>.new" and swapped in
// (base/sys/folder_swap), so a copy that cannot be written leaves the app
// as it was and nothing goes through a link the old one holds. Large data
// files the copy does not carry are kept. Takes `kvMu` for the write of
// data/kv.json and the swap; `beforeSwap`, when given, runs under it just
// before them, and its error leaves the app as it was and is given back (a
// caller that decided on the app as it was checks it is still so). The
// caller holds the app folder's lock (builder::holdAppFolder), under which
// the app's Undo and Restore move its files.
using BeforeSwap = std::function<base::Status()>;
[[nodiscard]] base::Status importApp(std::mutex& kvMu, const std::string& folder, const std::string& id,
                                     const std::map<std::string, std::string>& files,
                                     const AppEntryData* data, bool replaceCode,
                                     const BeforeSwap& beforeSwap = {});
// The same on the desk's lock; with `replaceCode` it first refuses an app
// that is busy (builder::notBusy), before anything is written, and stops
// the app's Python just before the swap, once every check has passed.
[[nodiscard]] base::Status importApp(apphost::Desk& d, const std::string& folder, const std::string& id,
                                     const std::map<std::string, std::string>& files,
                                     const AppEntryData* data, bool replaceCode,
                                     const BeforeSwap& beforeSwap = {});

// The copy as a record in its member order, maps in byte order, "data"
// left out when absent.
base::ordered_json entryJSON(const AppEntry& e);
// The compact text digests are taken over.
std::string serializeEntry(const AppEntry& e);

// A copy read from a decoded value, members matched without regard to
// letter case; an error (with no particular text) when a member has the
// wrong type.
[[nodiscard]] base::Result<AppEntry> entryFromJSON(const base::json& v);

// A copy fetched for app `id`: refused with "the copy in Drive is damaged:
// <id>" unless it reads, its id is exactly `id` and it has plugin.json.
[[nodiscard]] base::Result<AppEntry> parseEntry(const std::string& id, std::string_view bytes);

// SHA-256 of the bytes, 64 lower-case hex digits.
std::string hashOf(std::string_view bytes);

// The serialised copy, its largest data files (1 MiB and more) left out one
// at a time while it is over the Drive limit, and the left-out files as
// "<path> (<size> MB)". The caller's copy is not changed.
struct Trimmed {
  std::string text;
  std::vector<std::string> left;
};
Trimmed trimEntry(const std::string& id, const std::map<std::string, std::string>& files,
                  const AppEntryData* data);

// The large files of `dataDir` the copy does not carry, renamed to
// ".kept-<ns>-<name>" in its parent; and back again.
std::vector<KeptFile> keepLarge(const std::string& dataDir, const AppEntryData* data);
void restoreKept(const std::string& dataDir, const std::vector<KeptFile>& kept);

// Standard base64 with its padding, strictly; none otherwise.
std::optional<std::string> decodeStdBase64(std::string_view text);

namespace detail {
// Called by importApp just before the swap ("swap") and once the copy is in
// place ("swapped"), and by a restore once it has looked the app up
// ("looked") and once it is counted as under way or waits for the one of
// its key ("underway"); tests hold a thread there.
void setLayHook(std::function<void(std::string_view step)> hook);
void layStep(std::string_view step);
}  // namespace detail

}  // namespace tessary::repair
