// The git command lines of code work. Each names its folder with -C and
// opens with core's safe options (paths as literal names, no
// fsmonitor program, the folder's hooks only for the person's commit and
// push), quoted for the folder's machine, so a listing's or a person's path
// never acts as a pattern and the folder's config starts no program.
#pragma once

#include <string>
#include <string_view>

#include "hub/code/code_project.h"
#include "hub/core/git.h"

namespace tessary::code {

// "git <safe options> -C q(path) <rest>".
std::string gitLine(const CodeProject& p, std::string_view rest,
                    core::GitHooks hooks = core::GitHooks::off);

}  // namespace tessary::code
