// The git state of a code folder, read with one combined command on the
// folder's machine, so a status costs one shell (or ssh) start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text/json.h"
#include "hub/code/code_project.h"

namespace tessary::code {

struct CodeChange {
  // Relative to the folder; the new name of a rename.
  std::string file;
  // git's two-letter short status (" M", "R ", "??", ...).
  std::string state;
  int64_t add = 0;
  int64_t del = 0;
};

// One repository's summary inside a space's merged status.
struct CodeRepoStatus {
  std::string id;  // empty for the first code folder
  std::string name;
  bool git = false;
  std::string branch, upstream;
  int64_t ahead = 0, behind = 0;
  int64_t changes = 0;
  std::string error;
};

struct CodeStatus {
  bool git = false;
  std::string branch;
  std::string upstream;
  int64_t ahead = 0;
  int64_t behind = 0;
  std::vector<CodeChange> changes;
  std::string error;
  // Every repository's summary, the first folder first; only for a space
  // with further repositories.
  std::vector<CodeRepoStatus> repos;
  // Changed files that the code chat made.
  std::vector<std::string> mine;
};

base::ordered_json codeRepoStatusJSON(const CodeRepoStatus& r);
base::ordered_json codeStatusJSON(const CodeStatus& s);

// The status text (git status --porcelain=v1 -b) and the line counts (git
// diff-index --numstat) read into a state with git true.
CodeStatus parseCodeStatus(std::string_view statusText, std::string_view countText);

}  // namespace tessary::code
