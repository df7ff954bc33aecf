/*
 * Keeps a space's further code repositories as a JSON list in the space's folder and answers
 * questions from that list. Adding and removing hold one mutex, shared by all spaces, from reading
 * the list to writing it back whole; the lookups take no lock and read the file again each time.
 * An entry's id ties the parts together: it names the map settings file and stands after "@" in
 * paths. Functions that take `first` get the first code folder from their caller, because it is
 * not in this list.
 */
#include "hub/code/code_repos.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/code/libraries.h"
#include "hub/spaces/space_store.h"

namespace tessary::code {
namespace {

std::string_view withoutSlash(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Compares the text of the paths only, less one trailing "/" each: "/src/app/" and "/src/app" on
// one machine are the same folder, while the same path on two machines is two folders.
bool sameFolder(const CodeProject& a, const CodeProject& b) {
  return a.machine == b.machine && withoutSlash(a.path) == withoutSlash(b.path);
}

// An id goes into a file name and between "@" and the first "/" of a path, so it must never hold a
// "/" or a dot. "my-app" fits; "-app" does not, as the first character must be a letter or digit.
bool idFits(std::string_view id) {
  if (id.empty() || id.size() > 40) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '_' || c == '-'));
    if (!ok) return false;
  }
  return true;
}

bool idTaken(std::string_view id, const std::vector<CodeProject>& taken) {
  for (const auto& r : taken)
    if (r.id == id) return true;
  return false;
}

// Held across each read-change-write of a list: two adds at once would
// each write the list without the other's entry.
std::mutex& reposLock() {
  static std::mutex mu;
  return mu;
}

// Removes a repository's code-map settings under the lock that every write
// of the file takes, so no write of it is half way meanwhile. The change
// writes nothing itself: it only removes the file while the lock is held.
void removeRepoSettings(std::string_view space, std::string_view id) {
  std::string path = repoSettingsPath(space, id);
  (void)base::changeFileAtomic(path, 0644, [&](const std::optional<std::string>&)
                                               -> base::Result<std::optional<std::string>> {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return std::optional<std::string>();
  });
}

// The folder's own result is dropped: if it could not be made, the write after it fails and that
// failure is returned.
base::Status writeRepos(std::string_view space, const std::vector<CodeProject>& repos) {
  base::ordered_json list = base::ordered_json::array();
  for (const auto& r : repos) list.push_back(codeProjectJSON(r));
  (void)base::makeDirs(spaces::spaceDir(space), 0755);
  return base::writeFileAtomic(codeReposPath(space), base::toJSON(list), 0644);
}

}  // namespace

std::string codeReposPath(std::string_view space) { return spaces::spaceDir(space) + "/code-repos.json"; }

std::vector<CodeProject> readCodeRepos(std::string_view space) {
  std::vector<CodeProject> out;
  base::json v;
  if (!base::readJSONFile(codeReposPath(space), v) || !v.is_array()) return out;
  for (const auto& item : v) {
    if (!item.is_object()) continue;
    CodeProject p = codeProjectFrom(item);
    // Entries skipped here are also gone from the file after the next add or remove, which writes
    // back only what this function returned.
    if (p.id.empty() || p.path.empty()) continue;
    out.push_back(std::move(p));
  }
  return out;
}

std::string repoName(const CodeProject& p) {
  if (!p.name.empty()) return p.name;
  std::string path = p.path;
  // A path from a Windows machine is cut the same way: "C:\work\app\" gives "app".
  for (char& c : path)
    if (c == '\\') c = '/';
  std::string_view v = withoutSlash(path);
  size_t slash = v.rfind('/');
  return std::string(slash == std::string_view::npos ? v : v.substr(slash + 1));
}

std::string repoID(std::string_view name, const std::vector<CodeProject>& taken) {
  // With "app" and "app-2" taken, the slug "app" gives "app-3". The loop ends because `taken` is
  // finite.
  std::string slug = compSlug(name);
  std::string base = idFits(slug) ? slug : "repo";
  if (!idTaken(base, taken)) return base;
  for (int n = 2;; ++n) {
    std::string id = base + "-" + std::to_string(n);
    if (!idTaken(id, taken)) return id;
  }
}

base::Result<CodeProject> addCodeRepo(std::string_view space, std::string_view name,
                                      const CodeProject& requested) {
  CodeProject first;
  if (!readCodeProj(space, first))
    return base::fail("this space has no code folder yet: that one comes first (set_code_folder, or the Code panel)");
  CodeProject p = TRY(cleanCodeProj(requested));
  if (sameFolder(p, first)) return base::fail("that is the space's first code folder already");
  std::lock_guard lock(reposLock());
  std::vector<CodeProject> repos = readCodeRepos(space);
  // Comes before the limit, so a folder already listed is given back even when the list is full.
  // It keeps its old id and name; the new name is ignored.
  for (const auto& r : repos)
    if (sameFolder(r, p)) return r;
  // The limit counts further repositories, 20 of them; the 21 in the message includes the first
  // folder.
  if (repos.size() >= kFurtherReposMax) return base::fail("a space keeps at most 21 repositories");
  p.name = base::clipText(name, kRepoNameMax);
  // Without a name the id comes from the folder, and the stored name stays empty so that repoName
  // goes on deriving it from the path.
  p.id = repoID(p.name.empty() ? repoName(p) : p.name, repos);
  // Settings an earlier repository of this id left (a kill in its
  // removal) are not the new one's.
  removeRepoSettings(space, p.id);
  repos.push_back(p);
  TRY(writeRepos(space, repos));
  base::Logf("desk: space %s works on another repository too: %s (%s:%s)", space, p.id,
             p.machine.empty() ? std::string("this computer") : p.machine, p.path);
  return p;
}

base::Status removeCodeRepo(std::string_view space, std::string_view id) {
  std::lock_guard lock(reposLock());
  std::vector<CodeProject> repos = readCodeRepos(space);
  std::vector<CodeProject> kept;
  for (auto& r : repos)
    if (r.id != id) kept.push_back(std::move(r));
  // Moving entries out leaves repos.size() as it was, so equal sizes mean that no id matched. An
  // empty id must not get through: its settings path is codemap.json, which belongs to the first
  // folder.
  if (kept.size() == repos.size() || id.empty()) return base::fail("no such repository in this space");
  // The list first: a settings write that starts after it finds the
  // repository gone and writes nothing, and one that found it listed has
  // finished by the time the removal below has the file's lock.
  TRY(writeRepos(space, kept));
  removeRepoSettings(space, id);
  return {};
}

base::Result<std::pair<std::string, CodeProject>> repoOf(std::string_view space, std::string_view path,
                                                         const CodeProject& first) {
  if (!path.starts_with("@")) return std::pair{std::string(path), first};
  std::string_view rest = path.substr(1);
  size_t slash = rest.find('/');
  // "@app/src/a.c" gives the id "app" and the inside path "src/a.c"; "@app" alone gives an empty
  // inside path, the repository's root. "@" and "@/x" have no id and fail below.
  std::string id(rest.substr(0, slash));
  std::string inside = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
  if (!id.empty()) {
    for (auto& r : readCodeRepos(space))
      if (r.id == id) return std::pair{inside, std::move(r)};
  }
  return base::fail("no such repository in this space: " + id);
}

std::string repoSettingsPath(std::string_view space, std::string_view id) {
  if (id.empty()) return spaces::spaceDir(space) + "/codemap.json";
  return spaces::spaceDir(space) + "/codemap-" + std::string(id) + ".json";
}

std::vector<CodeProject> allRepos(std::string_view space, const CodeProject& first) {
  std::vector<CodeProject> all{first};
  for (auto& r : readCodeRepos(space)) all.push_back(std::move(r));
  return all;
}

std::pair<std::string, bool> eachRepo(std::string_view space, const RepoStep& step, const CodeProject& first) {
  std::vector<std::string> lines;
  bool any = false;
  for (const auto& repo : allRepos(space, first)) {
    // The step runs on every repository, even after a success or a failure. One that returns blank
    // text adds no line but still counts towards `any`.
    auto [text, ok] = step(repo);
    any = any || ok;
    std::string_view t = base::trimSpace(text);
    if (!t.empty()) lines.push_back(repoName(repo) + ": " + std::string(t));
  }
  return {base::join(lines, "\n"), any};
}

std::vector<std::string> repoDirs(std::string_view space, const CodeProject& first) {
  std::vector<std::string> out;
  for (const auto& repo : readCodeRepos(space)) {
    if (repo.machine != first.machine) continue;
    // Only this computer's home can be expanded here. A "~/" path on another machine stays as it
    // is and is then left out, not being absolute.
    std::string path = repo.machine.empty() ? base::expandHome(repo.path) : repo.path;
    if (path.starts_with("/")) out.push_back(path);
  }
  return out;
}

}  // namespace tessary::code
