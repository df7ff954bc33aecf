// The git command lines of code work. Each names its folder with -C and
// opens with core's safe options (paths as literal names, no
// fsmonitor program, the folder's hooks only for the person's commit and
// push, no optional locks), quoted for the folder's machine, so a listing's
// or a person's path never acts as a pattern, the folder's config starts no
// program and a reading never holds the index's lock. Readings of line
// changes go through git's diff-index, which leaves the index as it is (git
// diff writes its refresh back, under the same lock).
#pragma once

#include <string>
#include <string_view>

#include "hub/code/code_project.h"
#include "hub/core/git.h"

namespace tessary::code {

// "git <safe options> --no-optional-locks -C q(path) <rest>".
std::string gitLine(const CodeProject& p, std::string_view rest,
                    core::GitHooks hooks = core::GitHooks::off);

}  // namespace tessary::code
