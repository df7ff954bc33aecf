// The folder browser behind choosing a space's code folder: one folder's
// sub-folders on this computer, in WSL or on an ssh machine, with git
// marks, and which space already works on a folder of this computer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::code {

inline constexpr size_t kListedMax = 3000;

struct LsDir {
  std::string name;
  bool git = false;
};

struct LsResult {
  std::string path;
  // Empty at the top.
  std::string parent;
  bool git = false;
  // Names without a leading "." first, each group by lower-case name.
  std::vector<LsDir> dirs;
};

base::ordered_json lsResultJSON(const LsResult& r);

// machine: empty for this computer, an ssh alias or "wsl:<distro>". One
// command on a machine, within 25 seconds; `label` names it in the log.
[[nodiscard]] base::Result<LsResult> listFolders(std::string_view machine, std::string_view path,
                                                 std::string_view label);
[[nodiscard]] base::Result<LsResult> listLocal(std::string_view path);

// A path of this computer with a leading "~" expanded, cleaned; "." when
// empty.
std::string cleanLocalPath(std::string_view path);

// The id of the first space (in folder-name order) whose code folder is
// this folder of this computer, byte for byte; empty when none.
std::string spaceForFolder(std::string_view path);

}  // namespace tessary::code
