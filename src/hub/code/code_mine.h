// The changed files that the code chat's own runs made (mine.json in the
// space's code/ folder, each named as the space's merged status names it:
// a path in the first folder or "@<repo>/<path>"), so the status can say
// which are the chat's and Commit can take just the files the person ticks.
// mine.json has no lock: markMine writes it at the end of a chat run (one
// at a time, through the side slot) and withMine when a status finds
// entries gone; the later write wins.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sys/result.h"
#include "hub/code/code_project.h"
#include "hub/code/git_status.h"

namespace tessary::code {

std::string codeMinePath(std::string_view space);
// Empty when the file is missing or unreadable.
std::vector<std::string> readCodeMine(std::string_view space);
// Sorted and written compactly, or the file removed when the list is empty;
// failures are silent.
void writeCodeMine(std::string_view space, std::vector<std::string> list);

// Adds the files whose mark the run changed (or that were clean before it).
void markMine(std::string_view space, const CodeStatus& before, const CodeStatus& after);

// The status with `mine` filled; drops the entries that are no longer
// changed from mine.json.
CodeStatus withMine(std::string_view space, CodeStatus status);

// Commits only the chosen files, repository by repository in the order of
// their first file: the lines "<name>: <what happened>" and whether any
// repository committed. An error ends it at once (repositories before keep
// their commits).
[[nodiscard]] base::Result<std::pair<std::string, bool>> commitChosen(std::string_view space,
                                                                      const std::vector<std::string>& files,
                                                                      const std::string& message,
                                                                      std::string_view label,
                                                                      const CodeProject& first);

}  // namespace tessary::code
