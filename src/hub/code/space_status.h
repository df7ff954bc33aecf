// The git status of a whole space: the first code folder's state with each
// further repository's changed files under "@<id>/" and one summary per
// repository. The further repositories are read side by side, one thread
// each; the caller's thread waits for all.
#pragma once

#include <string_view>

#include "hub/code/code_project.h"
#include "hub/code/git_status.h"

namespace tessary::code {

// The merged status; the first folder's own state, unchanged, when the
// space has no further repositories.
CodeStatus reposStatus(std::string_view space, std::string_view label, const CodeProject& first);

// The status the desk shows for a space: the merged one with the changed
// files that the code chat made.
CodeStatus spaceStatus(std::string_view space, std::string_view label, const CodeProject& first);

}  // namespace tessary::code
