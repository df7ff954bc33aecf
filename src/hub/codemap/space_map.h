// The code map of a whole space: every repository's map read at once, one
// thread each, merged into one map whose further repositories' parts are
// named under "@<id>/", with the links between repositories found in their
// dependency files. A space without further repositories gets its first
// folder's map unchanged.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "hub/code/code_project.h"
#include "hub/codemap/code_map.h"

namespace tessary::codemap {

// The merged map, or the first folder's read error. A reading asked while
// the same one runs (the same folders, commands and settings) waits for it
// and answers its map: two tabs, or a press again, read the code once.
// Takes the running readings' lock only to look and to finish, never while
// the script runs.
[[nodiscard]] base::Result<CodeMap> readSpaceMap(std::string_view space, std::string_view label,
                                                 const code::CodeProject& first);

namespace detail {
enum class ReadStep { reading, joined };
// Called as a reading starts its script, and as an ask joins one running
// (with the running readings' lock held: the hook must not read a map).
void setReadHook(std::function<void(ReadStep)> hook);
}  // namespace detail

// Puts "@<id>/" before every id, file and reference of one repository's
// map, and marks its top-level parts with the repository.
void prefixMap(CodeMap& m, std::string_view id);

// Fills each entry's `uses` with the other repositories its dependency
// text (same order) names, sorted.
void repoLinks(std::vector<CodeRepoInfo>& repos, const std::vector<std::string>& deps);

// Whether the dependency text declares `name` as the repository's own.
bool ownName(std::string_view deps, std::string_view name);

// Whether the lower-cased text mentions the lower-cased word as a whole
// word (a-z, 0-9, "_" and "-" are word characters); with `own`, the first
// mention is the declaration itself and a second one is needed.
bool mentionsWord(std::string_view text, std::string_view word, bool own);

}  // namespace tessary::codemap
