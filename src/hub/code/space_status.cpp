/*
 * Merges the git status of the first code folder with those of the further repositories, which are
 * read in parallel but folded in one by one, so the result follows the order of readCodeRepos.
 */
#include "hub/code/space_status.h"

#include <thread>
#include <vector>

#include "hub/code/code_mine.h"
#include "hub/code/code_repos.h"

namespace tessary::code {
namespace {

CodeRepoStatus summaryOf(const CodeProject& repo, const CodeStatus& s) {
  return {repo.id,   repoName(repo), s.git,   s.branch, s.upstream,
          s.ahead,   s.behind,       static_cast<int64_t>(s.changes.size()), s.error};
}

}  // namespace

CodeStatus reposStatus(std::string_view space, std::string_view label, const CodeProject& first) {
  CodeStatus merged = first.status(label);
  std::vector<CodeProject> repos = readCodeRepos(space);
  if (repos.empty()) return merged;
  // Taken before the merge, so this summary counts the first folder's changes alone.
  merged.repos.push_back(summaryOf(first, merged));
  // Sized before the threads start: each writes its own element without a lock, and the jthreads
  // join at the block's end.
  std::vector<CodeStatus> slots(repos.size());
  {
    std::vector<std::jthread> readers;
    readers.reserve(repos.size());
    for (size_t i = 0; i < repos.size(); ++i)
      readers.emplace_back([&, i] { slots[i] = repos[i].status(label); });
  }
  for (size_t i = 0; i < repos.size(); ++i) {
    merged.repos.push_back(summaryOf(repos[i], slots[i]));
    for (auto c : slots[i].changes) {
      // src/a.cpp of the repository lib becomes @lib/src/a.cpp.
      c.file = "@" + repos[i].id + "/" + c.file;
      merged.changes.push_back(std::move(c));
    }
  }
  return merged;
}

CodeStatus spaceStatus(std::string_view space, std::string_view label, const CodeProject& first) {
  return withMine(space, reposStatus(space, label, first));
}

}  // namespace tessary::code
