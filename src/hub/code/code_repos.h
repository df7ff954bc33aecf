// A space's further repositories beside its first code folder, listed in
// desk-spaces/<space>/code-repos.json (each entry a CodeProject with an id),
// and the folders an agent working in the first folder may also reach.
// Reads the file afresh on every call; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hub/code/code_project.h"

namespace tessary::code {

std::string codeReposPath(std::string_view space);

// The entries in file order; those without an id or a path are left out.
// Empty when the file is missing or unreadable.
std::vector<CodeProject> readCodeRepos(std::string_view space);

// The absolute folders of the further repositories on the first folder's
// machine (a leading "~/" expanded on this computer).
std::vector<std::string> repoDirs(std::string_view space, const CodeProject& first);

}  // namespace tessary::code
