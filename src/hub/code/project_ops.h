// The project route's ops that work inside a space's code: run a named
// command, read, save, diff and revert a file, open the editor, and the git
// ops over every repository (branch, commit, push). Every command runs on
// the repository's own machine through its sh or fileText, every path
// quoted by its q, every file name vetted by codeFileOK first. Concurrent
// commits are left to git's own index lock; a named command asked while the
// same one runs in that folder joins the run under way.
#pragma once

#include <string>
#include <string_view>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/code/code_project.h"

namespace tessary::code {

inline constexpr size_t kFileReadMax = 400'000;
inline constexpr size_t kDiffMax = 300'000;
inline constexpr size_t kPushTextMax = 3'000;

// What one op works on: the space, its label, its first code folder, and
// the project and file that the request addresses ("@<id>/..." resolved).
struct OpTarget {
  std::string space;
  std::string label;
  CodeProject first;
  CodeProject project;
  std::string file;
};

// The answer's keys after "ok", or the error to answer. False for an op
// that is not one of these.
bool isFileOrGitOp(std::string_view op);
[[nodiscard]] base::Result<base::ordered_json> fileOrGitOp(const std::string& op, const OpTarget& t,
                                                           const base::json& body);

}  // namespace tessary::code
