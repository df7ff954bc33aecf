#include "hub/code/code_repos.h"

#include "base/sys/files.h"
#include "base/text/text.h"
#include "hub/spaces/space_store.h"

namespace tessary::code {

std::string codeReposPath(std::string_view space) { return spaces::spaceDir(space) + "/code-repos.json"; }

std::vector<CodeProject> readCodeRepos(std::string_view space) {
  std::vector<CodeProject> out;
  base::json v;
  if (!base::readJSONFile(codeReposPath(space), v) || !v.is_array()) return out;
  for (const auto& item : v) {
    if (!item.is_object()) continue;
    CodeProject p = codeProjectFrom(item);
    if (p.id.empty() || p.path.empty()) continue;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> repoDirs(std::string_view space, const CodeProject& first) {
  std::vector<std::string> out;
  for (const auto& repo : readCodeRepos(space)) {
    if (repo.machine != first.machine) continue;
    std::string path = repo.machine.empty() ? base::expandHome(repo.path) : repo.path;
    if (path.starts_with("/")) out.push_back(path);
  }
  return out;
}

}  // namespace tessary::code
