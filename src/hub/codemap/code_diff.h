// Line diffs of an app's kept versions: which files the change after a
// version added, removed or changed, their hunks with three lines of
// context, and what the app's reach gained. The edit search is Myers'
// greedy one, bounded at kMaxEdits per file, after the common head and tail
// are taken off. Pure functions over files read afresh; no lock, no state.
// diffFolders compares the files on a few threads of its own and returns
// when they have ended.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::codemap {

inline constexpr int kMaxEdits = 2000;
inline constexpr size_t kMaxHunkLines = 1500;
// At most this many threads compare the files of one diff.
inline constexpr size_t kDiffWorkers = 4;

struct diffOp {
  char K = ' ';  // ' ' in both, '-' old only, '+' new only
  std::string_view Text;
};

struct hunk {
  int64_t a = 0, b = 0;
  std::vector<std::string> lines;
};

struct hunksResult {
  std::vector<hunk> hunks;
  int64_t added = 0, removed = 0;
  std::string newOnly;  // every '+' line, each with "\n": what the new text adds
};

// One final "\n" dropped, then split at every "\n"; "" has no lines. The
// views point into `text`, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view text);
std::vector<diffOp> myers(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);
std::vector<diffOp> diffLines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);
hunksResult unifiedHunks(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                         int context);
base::ordered_json hunksJSON(std::vector<hunk> hunks);

// The diff answer of version `at` of the app against the next newer
// version, or the app's folder when `at` is the newest: {"files", "from",
// "reach_added", "to"}. "no such version".
[[nodiscard]] base::Result<base::ordered_json> codeDiff(const std::string& app, const std::string& folder,
                                                        const std::string& at);
// The same over any two folders (the comparison itself).
base::ordered_json diffFolders(const std::string& from, const std::string& to);

}  // namespace tessary::codemap
