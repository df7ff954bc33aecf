// The environment of the processes the program starts: installer folders on
// the search path, and stopping a child with all it started. Any thread may call these; each takes its own lock.
#pragma once

#include <string>
#include <vector>

#include "base/sys/process.h"
#include "base/sys/result.h"

namespace tessary::base {

// Puts the folders of command-line installers (npm, ~/.local/bin, bun) on
// PATH, for this process and everything it starts later.
void FixPath();
// "$APPDATA/npm" (when APPDATA is set), <home>/.local/bin, <home>/.bun/bin.
std::vector<std::string> installerDirs();
// Appends the folders that exist and are not yet on PATH (exact text), in
// order, and logs them; PATH is left as it is when none is new.
void appendPath(const std::vector<std::string>& dirs);

// Kills the child's whole process group, then the child; nothing for a
// child that never started or was already waited for. The caller still
// waits for it.
void killTree(Child& child);

}  // namespace tessary::base
