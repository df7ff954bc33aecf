// Safety copies of the desk preferences and the places a lost space can be
// brought back from. The preferences' one writer hands every old file to
// keepPrefsCopy, which keeps it in desk-prefs-copies/ (0600 files in a 0700
// folder, the newest 100); a space also lies in its own versions, kept
// before each of its AI builds. The listings read the folders afresh
// without a lock; setSpaceTo takes the spaces lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::repair {

inline constexpr size_t kPrefsCopiesKept = 100;
// A write that takes no space away is copied only when the newest copy is
// at least this old.
inline constexpr int64_t kPrefsCopyQuietMs = 600'000;

std::string prefsCopiesDir();

// "Mar 7 09:05" in local time; empty for 0.
std::string shortTime(int64_t ms);
// A space object's "id" written as text (a number in its JSON form).
std::string spaceIDText(const base::json& space);
// ^[a-z0-9][a-z0-9-]{0,47}$: the ids that have folders and versions.
bool spaceIDForm(std::string_view id);

// Called by the preferences' writer (under the spaces lock) with the file
// as it was and the ids of the spaces the write takes away. Never fails
// its caller: a copy that cannot be kept is simply not there.
void keepPrefsCopy(const std::string& old, const std::vector<std::string>& removing);

struct PrefsCopy {
  std::string name;
  int64_t at = 0;  // ms since the epoch; 0 when it cannot be read
  std::vector<std::string> spaces;
};
// Newest first; a copy that does not read as a JSON object is left out.
std::vector<PrefsCopy> prefsCopies();

// The space `id` as "copy:<file>" or "version:<file>" holds it.
[[nodiscard]] base::Result<base::json> spaceFromSource(const std::string& id, std::string_view source);

// Every source of the space, newest first, for the repair assistant.
std::string spaceSourcesText(const std::string& id);

// Replaces the space `id` with `space` (appended when missing) or, with
// none, removes it; the space that stood there before. Refuses to leave no
// space ("Tessary keeps one space at least"). Takes the spaces lock.
[[nodiscard]] base::Result<std::optional<base::json>> setSpaceTo(const std::string& id,
                                                                 const std::optional<base::json>& space);
// The space `id` as the list holds it now, or none. Takes the spaces lock.
[[nodiscard]] base::Result<std::optional<base::json>> spaceAsListed(const std::string& id);

}  // namespace tessary::repair
