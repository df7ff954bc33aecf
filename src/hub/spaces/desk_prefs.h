// The desk preferences store: desk_prefs.json in the data folder, one JSON
// object whose values are kept as raw JSON text, and its one writer, which
// raises the spaces' revision whenever "desk:spaces" changes. Every change
// of the file is made under spacesLock(), taken by the caller from its read
// of the preferences to the end of its write; readers that only look take
// no lock (the atomic write lets them see the old file or the new one).
//
// A folder space keeps only its local keys here; the rest of its record
// lives in <folder>/tessary-space.json. Reads join the two (fillSpaces),
// the writer splits them (splitSpaces) and writes a folder file only while
// it is a version this process has served or written (the served sums).
// The served sums and the folder-space cache have a lock each, taken after
// spacesLock() and held only for their own operation.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::spaces {

// Key -> the value's raw JSON text.
using DeskPrefs = std::map<std::string, std::string>;

inline constexpr const char* kSpacesKey = "desk:spaces";
inline constexpr const char* kSpacesRevKey = "desk:spaces:rev";
inline constexpr const char* kSpaceFile = "tessary-space.json";
inline constexpr size_t kServedKept = 8;

std::mutex& spacesLock();

// desk_prefs.json read afresh (empty when missing or not a JSON object),
// with every folder space joined (fillSpaces). `serve` marks a read handed
// to someone who may write it back.
DeskPrefs readDeskPrefsOf(bool serve);

// Splits the folder spaces (writing their folder files), then writes the
// map as compact JSON (keys sorted, each value compacted) atomically with
// mode 0644. "desk:spaces:rev" becomes the stored revision plus one when
// the stored "desk:spaces" differs from the old one, else the old revision;
// the map holds the stored form and revision afterwards. Removed space ids
// go with the old bytes to keepPrefsCopy. A folder space that carries a
// folder_state (read while its folder was gone, conflicted or unreadable)
// together with anything for its folder file fails the whole write, with
// nothing written. The caller holds spacesLock().
[[nodiscard]] base::Status writeDeskPrefs(DeskPrefs& prefs);

// Whether two raw values are the same JSON once compacted (raw bytes when
// either is not JSON); an absent value is empty text.
bool sameJSON(std::string_view a, std::string_view b);

// The join and the split, in place.
void fillSpaces(DeskPrefs& prefs, bool serve);
void fillFolderSpace(base::json& space, bool serve);
void splitSpaces(DeskPrefs& prefs);
// Writes the shared part to the folder file; the local part comes back
// beside any error.
struct SplitResult {
  base::json local;
  base::Status status;
};
SplitResult splitFolderSpace(const base::json& space);

// The record's folder, cleaned, when it is an absolute path; else "".
std::string folderOf(const base::json& space);
bool dirExists(const std::string& path);

struct FolderSpaceEntry {
  std::string id;
  std::string folder;
};
// The folder spaces of "desk:spaces" in order; answered from a cache while
// desk_prefs.json stays as it was (or stays away): one stat, no lock held
// across it.
std::vector<FolderSpaceEntry> folderSpaces();

bool hasConflictMarks(std::string_view bytes);
// The first 8 bytes of the SHA-256, as 16 lower-case hex digits.
std::string sumOf(std::string_view bytes);
void noteServed(const std::string& folder, const std::string& sum);
bool wasServed(const std::string& folder, const std::string& sum);

// Keeps the folder's apps' own data out of git (.gitignore).
[[nodiscard]] base::Status ensureFolderGitignore(const std::string& folder);

// The built-in group ids and their names: language -> text.
const std::map<std::string, std::map<std::string, std::string>>& builtinGroupNames();

// The `id` of each object of a raw "desk:spaces" value's `spaces`, as text,
// in order; none when it does not decode.
std::vector<std::string> spaceIDsIn(std::string_view raw);

// What the store hands on to the backups: the old bytes of the file and the
// space ids a write removed. Unset: nothing is kept.
struct PrefsNeighbours {
  std::function<void(const std::string& oldBytes, const std::vector<std::string>& removedIDs)>
      keepPrefsCopy;
};
void setPrefsNeighbours(PrefsNeighbours n);

// desk_aliases.json in the data folder: an app's old id -> its new id;
// empty when missing or unreadable.
std::map<std::string, std::string> aliases();
// Called by a writer of that file after its write.
void aliasesChanged();

namespace detail {
// Forgets the served sums and the folder-space cache (a restart).
void forgetForTest();
}  // namespace detail

}  // namespace tessary::spaces
