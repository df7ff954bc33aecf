// The AI's arrangement of a space (the set_space tool): its groups, frames,
// card places, planned apps (holders), arrows and notes, checked whole and
// stored in one write that keeps the previous record as a version. Any
// thread may call; the store's lock is taken inside.
#pragma once

#include <map>
#include <string>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/spaces/space_text.h"

namespace tessary::spaces {

inline constexpr size_t kMaxGroups = 30;
inline constexpr size_t kMaxHolders = 40;
inline constexpr size_t kMaxLinks = 200;
inline constexpr size_t kMaxNotes = 100;

// The one sentence for the AI, or the rule it broke (nothing is written).
[[nodiscard]] base::Result<std::string> applySpace(apphost::Desk& desk, const std::string& id,
                                                   const base::json& input);
// The same over a given app table, for callers that have read it already.
[[nodiscard]] base::Result<std::string> applySpace(const std::map<std::string, SpaceApp>& apps,
                                                   const std::string& id, const base::json& input);

// The arrangement made on a record in place, with no write: the sentence,
// or the rule it broke. For a record that is not stored yet (a new space,
// stored arranged in its one write).
[[nodiscard]] base::Result<std::string> arrangeRecord(const std::map<std::string, SpaceApp>& apps,
                                                      base::json& record, const base::json& input);

// The gid of the frame nearest to the point (0 inside; the first on a tie);
// "" when no frame has a place.
std::string nearestFrame(const base::json& frames, double x, double y);

namespace detail {
using Keys = std::map<std::string, std::string>;
// Checks and stores the input's holders into `drawing` (or keeps the stored
// ones), dropping places in `places` of holders that moved. The holder keys
// ("h:<id>" and "h:<name>" to "h:<id>").
[[nodiscard]] base::Result<Keys> applyHolders(base::json& drawing, const base::json& input,
                                              const Keys& groupKeys, const Keys& groupNames,
                                              const base::json& newGroups, base::json& places);
}  // namespace detail

}  // namespace tessary::spaces
