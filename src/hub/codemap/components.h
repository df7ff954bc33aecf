// Components on the map and the decoration of a finished map: the
// components found in the code become parts while the map is built; after
// every read (and when a kept map is shown again) the space's CI states,
// the library facts of those components, the components its apps pin from
// elsewhere and the apps themselves are laid on. Nothing here fails a map:
// a missing input leaves its decoration out. Any thread; each call changes
// only the map it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hub/apphost/desk.h"
#include "hub/code/code_project.h"
#include "hub/codemap/code_map.h"
#include "hub/codemap/map_settings.h"

namespace re2 {
class RE2;
}

namespace tessary::codemap {

// The component facts of a part (its `comp`).
struct CodeComp {
  std::string version, about;
  std::vector<std::string> offers;
  std::string libName;
  bool marked = false;
  std::string lib, cid;
  base::ordered_json tests;  // {at, passed, line}; null when never tested
  std::vector<std::string> usedBy;
  int64_t behind = 0;
  bool outside = false;
};
base::ordered_json codeCompJSON(const CodeComp& c);
CodeComp codeCompFrom(const base::json& v);

inline constexpr const char* kUnreadableComp = "its component.json could not be read";

struct CompSection {
  std::map<std::string, base::json> components;  // component facts by folder
  std::map<std::string, base::json> libraries;   // library markers by folder
};
CompSection parseCompSection(const std::string& section);
void addComponents(CodeMap& m, const std::vector<std::string>& files, const std::set<std::string>& changed,
                   const std::vector<std::string>& tests, const CompSection& found,
                   const CodeMapSettings& settings);
void decorateCodeMap(apphost::Desk& desk, std::string_view space, CodeMap& m, const code::CodeProject& first);

// The folder of this computer relative to the project's folder, when it
// lies there (this computer, or a WSL distribution as this computer sees
// it); nullopt otherwise.
std::optional<std::string> relInCode(const std::string& folder, const code::CodeProject& p);

// One way an app's file can name a part: a plain word or a pattern,
// compiled once when the targets are made and shared by every app.
struct CodeTarget {
  std::string id, word, re;
  std::shared_ptr<const re2::RE2> pattern{};
};
std::vector<CodeTarget> codeTargets(const CodeMap& m);
// The ids of the parts the app's files name, most specific only, sorted,
// at most 40.
std::vector<std::string> appMentions(const std::string& appFolder, const std::vector<CodeTarget>& targets);

// The distinct app ids of a space's groups, in first-seen order; empty when
// the space cannot be read. Replaceable until the conversations' own
// listing takes over.
using SpaceAppIDsFn = std::function<std::vector<std::string>(const std::string& space)>;
void setSpaceAppIDs(SpaceAppIDsFn fn);
std::vector<std::string> spaceAppIDs(const std::string& space);

}  // namespace tessary::codemap
