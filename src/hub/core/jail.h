// The two checks for names that come from outside: `jail` keeps a relative
// path inside a root folder, `pluginID` accepts only well-formed app ids.
// Pure functions apart from looking at the file system; any thread may call.
#pragma once

#include <string>
#include <string_view>

#include "hub/core/result.h"

namespace tessary::core {

// The absolute path that `relative` names inside `root`, cleaned. "/" and
// "\" both separate elements; leading separators are dropped, so an absolute
// path is taken as relative. The root itself is resolved through its links
// (kept as it is when it does not exist). A path that climbs out of the root,
// lexically or through a link inside the root, is a badRequest error
// "path escapes the repository: <relative as given>". Elements that do not
// exist yet are taken as they are. The answer is the lexical path, not the
// one its links lead to.
[[nodiscard]] Result<std::string> jail(const std::string& root, std::string_view relative);

// The text itself when it is not empty and holds only a-z, 0-9, "_" and "-";
// else a badRequest error "bad plugin id: %q".
[[nodiscard]] Result<std::string> pluginID(std::string_view text);

// Go-style lexical cleaning of a "/"-separated path: no "." elements, ".."
// resolved, no repeated or trailing "/"; "" becomes ".".
std::string cleanPath(std::string_view path);

}  // namespace tessary::core
