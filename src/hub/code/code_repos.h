// A space's further repositories beside its first code folder, listed in
// desk-spaces/<space>/code-repos.json (each entry a CodeProject with an id),
// and the small operations built on that list: display names, adding and
// removing, "@<id>/<rest>" paths, each repository's map settings file, one
// step over every repository, and the folders an agent working in the first
// folder may also reach. Reads the file afresh on every call; no lock guards
// it (adding and removing write it whole). Any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sys/result.h"
#include "hub/code/code_project.h"

namespace tessary::code {

inline constexpr size_t kFurtherReposMax = 20;
inline constexpr size_t kRepoNameMax = 60;

std::string codeReposPath(std::string_view space);

// The entries in file order; those without an id or a path are left out.
// Empty when the file is missing or unreadable.
std::vector<CodeProject> readCodeRepos(std::string_view space);

// The entry's name, else the last element of its path ("\" read as "/",
// one trailing "/" dropped). The first folder has no name, so its folder's.
std::string repoName(const CodeProject& p);

// A repository id: the slug of the name when it fits
// "^[a-z0-9][a-z0-9_-]{0,39}$", else "repo"; "-2", "-3", ... after a clash.
std::string repoID(std::string_view name, const std::vector<CodeProject>& taken);

// Adds a further repository (or gives back the listed entry of the same
// machine and path) and logs it. Takes the list's lock, as does the remove.
[[nodiscard]] base::Result<CodeProject> addCodeRepo(std::string_view space, std::string_view name,
                                                    const CodeProject& requested);
// Drops the entry and its map settings file.
[[nodiscard]] base::Status removeCodeRepo(std::string_view space, std::string_view id);

// A path "@<id>/<rest>": <rest> and that repository; any other path comes
// back unchanged with the first folder.
[[nodiscard]] base::Result<std::pair<std::string, CodeProject>> repoOf(std::string_view space,
                                                                       std::string_view path,
                                                                       const CodeProject& first);

// codemap.json for the first folder (empty id), codemap-<id>.json else.
std::string repoSettingsPath(std::string_view space, std::string_view id);

// One step run on every repository, the first folder first, one after
// another. The joined lines "<name>: <text>" of the non-empty texts, and
// whether any step succeeded.
using RepoStep = std::function<std::pair<std::string, bool>(const CodeProject&)>;
std::pair<std::string, bool> eachRepo(std::string_view space, const RepoStep& step,
                                      const CodeProject& first);

// The first folder followed by the further repositories.
std::vector<CodeProject> allRepos(std::string_view space, const CodeProject& first);

// The absolute folders of the further repositories on the first folder's
// machine (a leading "~/" expanded on this computer).
std::vector<std::string> repoDirs(std::string_view space, const CodeProject& first);

}  // namespace tessary::code
