// The library's git runner and its commit step. Every git command runs
// with GIT_TERMINAL_PROMPT=0 (no one is there to type a password) and is
// killed after 60 s. Pure functions of the folder; any thread may call.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/text.h"
#include "hub/core/git.h"

namespace tessary::library {

struct GitOutput {
  std::string output;  // standard output and standard error
  std::optional<base::Error> error;
  bool ok() const { return !error; }
};

// The output without the white space around it.
inline std::string trimmed(const GitOutput& g) { return std::string(base::trimSpace(g.output)); }

// git with `args` in `folder`. Without git: errNoGit, and its text as the
// output, and nothing is started. A git killed at its time limit that left
// the folder's index lock behind (which git removes itself on every other
// end) has it removed, unless the lock was there before or another git
// works in the folder.
GitOutput git(const std::string& folder, const std::vector<std::string>& args);
// The same with the hub as the committer, for commands that make commits
// (commit, pull --rebase, revert).
GitOutput gitAsHub(const std::string& folder, const std::vector<std::string>& args);
// The options before a git command that make the hub its committer (and,
// without --author, its author): user.name and user.email.
std::vector<std::string> hubIdentity();

// A path as a pathspec of git that names that one file, never a pattern
// ("[draft].md", "a*.md") or a magic word (":(exclude)x.md"): every page
// path given to git after "--" goes through it.
std::string literalPath(std::string_view path);

// git is there and the folder is inside a work tree.
bool versioned(const std::string& folder);
// A move that git records when the folder is versioned, else a rename;
// neither ever replaces what stands at `to`.
[[nodiscard]] base::Status gitMove(const std::string& folder, const std::string& from,
                                   const std::string& to);
bool hasRemote(const std::string& folder);
// The full id of the folder's newest commit; empty without one.
std::string headOf(const std::string& folder);
// The files a commit touched (a move as both its paths); none when git fails.
std::vector<std::string> commitFiles(const std::string& folder, const std::string& rev);

// Whether the act staged its paths itself (a move, a trash, a revert) or the
// commit step stages them.
enum class Staged { no, yes };
// Stages `paths` (unless the act did), commits them, and only them, with the
// hub as committer and `author` as author, and answers the short id: what
// else is staged or changed in the folder (the person's own work, an act a
// kill cut off) stays out of the commit. No paths: what is staged. Without
// git: nothing, and an empty id.
[[nodiscard]] base::Result<std::string> commit(const std::string& folder,
                                               const std::string& author,
                                               const std::string& message,
                                               std::vector<std::string> paths,
                                               Staged staged = Staged::no);

namespace detail {
// How long a git command may run before it is killed (60 s).
void setGitTimeoutForTest(std::chrono::seconds timeout);
}  // namespace detail

}  // namespace tessary::library
