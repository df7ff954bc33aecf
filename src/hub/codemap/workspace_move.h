// Moving a retired C++ workspace into a space: its folder becomes the
// space's code folder (unless the space has it already), its modules become
// components on the space's code map, and the workspace record goes. The
// steps are not undone when a later one fails; moving again finishes.
#pragma once

#include <string>

#include "base/sys/result.h"

namespace tessary::codemap {

// The note for the person ("" when none). Takes code::workspacesLock()
// from the workspace's read to its save.
[[nodiscard]] base::Result<std::string> moveWorkspace(const std::string& ws, const std::string& space);

}  // namespace tessary::codemap
