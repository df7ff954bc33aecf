// Raw JSON text, for values kept byte for byte as a page sent them (stored
// preferences, a page's chat). Pure functions; both give an error for text
// that is not valid JSON.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sys/result.h"

namespace tessary::base {

// The text without white space between tokens.
[[nodiscard]] Result<std::string> compactJSON(std::string_view text);
// The members of an object's text: each key (decoded) with its value's text
// exactly as it stands; a repeated key keeps its last value. An error when
// the text is not one JSON object.
[[nodiscard]] Result<std::map<std::string, std::string>> rawMembers(std::string_view text);
// The same in file order: a key met again keeps its first place and takes
// the later value.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> orderedMembers(
    std::string_view text);
// Valid JSON text with every member and list item on a line of its own,
// `indent` once per level, ": " after names, empty objects and lists as
// "{}" and "[]"; the tokens themselves are kept byte for byte.
std::string indentJSON(std::string_view text, std::string_view indent = "  ");

}  // namespace tessary::base
