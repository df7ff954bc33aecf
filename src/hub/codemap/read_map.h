// Reading one code folder for its map: one bash script, run where the code
// lives (a WSL distribution or an ssh machine), prints everything the map
// needs in sections that each open with a line beginning "@@". One child
// process per read; nothing is kept between reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "hub/code/code_project.h"
#include "hub/codemap/code_map.h"
#include "hub/codemap/map_settings.h"

namespace tessary::codemap {

// The script's output taken apart by its markers.
class Sections {
 public:
  explicit Sections(std::string text) : text_(std::move(text)) {}
  // The text before "@@status": one path a line, trimmed, no empty lines.
  std::vector<std::string> fileList() const;
  // The text after the marker's line up to the next line that begins
  // "@@"; empty when the marker is missing.
  std::string section(std::string_view marker) const;

 private:
  std::string text_;
};

// The whole command for the folder's machine: the script behind a change
// into the folder, written once more for "bash -lc".
std::string mapCommand(const code::CodeProject& p);

// Runs the script (120 s, the whole output) and builds the map. A folder
// on this computer is refused before anything runs.
[[nodiscard]] base::Result<CodeMap> readMap(const code::CodeProject& p, std::string_view label,
                                            const CodeMapSettings& settings);

// One repository on a merged map.
CodeRepoInfo repoInfoOf(const code::CodeProject& repo, const CodeMap& m, const base::Error* error);

}  // namespace tessary::codemap
