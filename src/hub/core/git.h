// Whether this computer has git, the one error that says it has not, and
// the options every git call of the program opens with. Any thread may
// call; the answer is cached under its own lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"

namespace tessary::core {

// Whose git call it is. The program's own calls (status, diff, detection,
// the polls, its own steps) run no program that the folder's config names
// (core.fsmonitor, hooks); the person's commit, push and pull keep the
// folder's hooks, as their own git tool would run them.
enum class GitHooks { off, kept };

// The options that open every git call the program makes in a person's
// folder: paths given to git are literal names, never patterns (a file named
// "*" is that file), names beyond ASCII unquoted, no fsmonitor program, and no
// hooks unless kept.
std::vector<std::string> gitSafeOptions(GitHooks hooks);

// "git <gitSafeOptions>", for a shell line; the options hold no character
// any shell reads.
std::string gitWord(GitHooks hooks = GitHooks::off);

// The file a line of `git status --porcelain` ("XY name") names, its quotes
// taken off: the new name of a rename or a copy, any other name whole, for
// a name may hold " -> " itself (read as a rename, its row would be another
// file's). Empty for a line too short to name one.
std::string porcelainFile(std::string_view line);

// Whether git is on PATH. A yes holds for the rest of the process; a no is
// looked up again once it is 60 s old.
bool gitAvailable();
// The one error every git caller returns when git cannot be found.
const base::Error& errNoGit();
bool isErrNoGit(const base::Error& e);

namespace detail {
// Forgets the cached git answer.
void resetGitCacheForTest();
}  // namespace detail

}  // namespace tessary::core
