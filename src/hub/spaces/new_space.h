// Two operations of the space's AI that extend what the person has without
// touching it: a new space beside the current one, arranged in one go
// (new_space), and copies of the person's own apps with their saved data
// put into a space (copy_apps). Each writes its space record under the
// spaces lock, so another session's change meanwhile is kept; copy_apps
// makes its copies before it takes the lock.
#pragma once

#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"

namespace tessary::spaces {

inline constexpr size_t kNewSpaceNameRunes = 40;
inline constexpr size_t kNewSpaceIconRunes = 4;
inline constexpr size_t kNewSpaceIDBytes = 40;
inline constexpr size_t kMostCopiedApps = 12;
// Files larger than this are not searched for the originals' ids.
inline constexpr int64_t kCopyScanBytes = 2 * 1024 * 1024;

struct NewSpace {
  std::string id;
  std::string text;  // applySpace's sentence
};
// The new_space tool's input: name, icon, then the arrangement as set_space
// takes it. A refused arrangement leaves no new space behind.
[[nodiscard]] base::Result<NewSpace> newSpaceFrom(apphost::Desk& desk, const base::json& input);

// The id a new space's name gives, before it is made free of taken ones.
std::string spaceIDBase(std::string_view name);

// Copies the listed own apps into the space (the group's id or name, or
// the first group); `names` maps an app id to its copy's name. The text for
// the AI. A copy that fails removes the copies this call made. Takes
// spacesLock() only to add the copies' ids.
[[nodiscard]] base::Result<std::string> copyAppsToSpace(apphost::Desk& desk, const std::string& spaceID,
                                                        const std::vector<std::string>& apps,
                                                        const std::string& group, const base::json& names);

}  // namespace tessary::spaces
