// A space's Files roots: the folders on the person's machines that its
// Files view shows, and the names that Files never shows or reads. Kept in
// the space's files.json; read afresh by every operation. Pure functions
// and file reads; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::machines {

struct filesRoot {
  filesRoot() = default;
  filesRoot(std::string m, std::string p, std::string n = "", bool e = false)
      : machine(std::move(m)), path(std::move(p)), name(std::move(n)), edit(e) {}

  std::string machine;  // "" this computer, "wsl:<distro>", or an ssh alias
  std::string path;     // "/..." or "~" / "~/..."
  std::string name;     // at most 60 bytes
  bool edit = false;
};

struct filesConf {
  std::vector<filesRoot> roots;  // at most 20, addressed by index
  std::vector<std::string> hide;
};

inline constexpr size_t kMaxFilesRoots = 20;

// The 12 patterns a space without files.json hides, in order.
std::vector<std::string> defaultFilesHide();

// <data folder>/desk-spaces/<space id>/files.json
std::string filesConfPath(const std::string& space);
// Never fails: a missing, unreadable or damaged file gives no roots and the
// default hide list; a list absent from the file reads as empty.
filesConf readFilesConf(const std::string& space);
// The roots and hide list as they should be saved, or the first fault as
// a sentence.
[[nodiscard]] base::Result<filesConf> cleanFilesConf(const filesConf& asked);
// The text of files.json for a cleaned configuration.
std::string filesConfText(const filesConf& conf);
// Writes files.json when its bytes change.
[[nodiscard]] base::Status writeFilesConf(const std::string& space, const filesConf& conf);

// A root as JSON, empty fields left out; and the roots' list.
base::ordered_json filesRootJSON(const filesRoot& r);
base::ordered_json filesRootsJSON(const std::vector<filesRoot>& roots);
// The configuration the page sent ("roots", "hide"); keys of another type
// read as empty.
filesConf filesConfFrom(const base::json& v);

// Whether a path relative to a root may be used ("" is the root itself).
bool filesRelOK(std::string_view rel);

// Matches one name against a name pattern ("*", "?", "[...]", "\"):
// none when the pattern is malformed (an unclosed "[", a trailing "\").
std::optional<bool> nameMatch(std::string_view pattern, std::string_view name);

// "<machine or local>_<path>" with every run of other characters than
// A-Z a-z 0-9 . _ - as one "_": the copies' folder of a root.
std::string filesRootKey(const filesRoot& root);
// The local time of `ms` as "YYYYMMDD-HHMMSS.mmm".
std::string filesStamp(int64_t ms);
// Whether `s` has that form.
bool isFilesStamp(std::string_view s);

}  // namespace tessary::machines
