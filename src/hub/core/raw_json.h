// Raw JSON text, for values kept byte for byte as a page sent them (stored
// preferences, a page's chat). Pure functions; both give an error for text
// that is not valid JSON.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "hub/core/result.h"

namespace tessary::core {

// The text without white space between tokens.
[[nodiscard]] Result<std::string> compactJSON(std::string_view text);
// The members of an object's text: each key (decoded) with its value's text
// exactly as it stands; a repeated key keeps its last value. An error when
// the text is not one JSON object.
[[nodiscard]] Result<std::map<std::string, std::string>> rawMembers(std::string_view text);

}  // namespace tessary::core
