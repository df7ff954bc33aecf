// The desk preferences store: desk_prefs.json in the data folder, one JSON
// object whose values are kept as raw JSON text, and its one writer, which
// raises the spaces' revision whenever "desk:spaces" changes. Every change
// of the file is made under spacesLock(), taken by the caller from its read
// of the preferences to the end of its write; readers that only look take
// no lock (the atomic write lets them see the old file or the new one).
// Folder spaces are not kept here yet: "desk:spaces" passes through whole.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/sys/result.h"

namespace tessary::spaces {

// Key -> the value's raw JSON text.
using DeskPrefs = std::map<std::string, std::string>;

inline constexpr const char* kSpacesKey = "desk:spaces";
inline constexpr const char* kSpacesRevKey = "desk:spaces:rev";

std::mutex& spacesLock();

// desk_prefs.json read afresh; empty when missing or not a JSON object.
// `serve` marks a read handed to a page that may write it back.
DeskPrefs readDeskPrefsOf(bool serve);

// Writes the map as compact JSON (keys sorted, each value compacted)
// atomically with mode 0644. "desk:spaces:rev" becomes the stored revision
// plus one when "desk:spaces" differs from the stored one, else the stored
// revision; the map holds that afterwards. The caller holds spacesLock().
[[nodiscard]] base::Status writeDeskPrefs(DeskPrefs& prefs);

// Whether two raw values are the same JSON once compacted (raw bytes when
// either is not JSON); an absent value is empty text.
bool sameJSON(std::string_view a, std::string_view b);

// desk_aliases.json in the data folder: an app's old id -> its new id;
// empty when missing or unreadable.
std::map<std::string, std::string> aliases();

}  // namespace tessary::spaces
