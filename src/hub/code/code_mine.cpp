/*
 * Keeps a space's list of the changed files its chat runs made, and commits chosen files one
 * repository at a time. markMine adds to the list by comparing the statuses around a run; withMine
 * prunes it against a fresh status and returns what is left. Both read, change and write under the
 * space's lock, which readCodeMine and writeCodeMine do not take themselves, so code that changes
 * the list must hold it first. commitChosen leaves the list alone: files it committed drop out at
 * the next withMine.
 */
#include "hub/code/code_mine.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/sys/file_lock.h"
#include "base/sys/files.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/code/ci.h"
#include "hub/code/code_repos.h"
#include "hub/code/code_seen.h"
#include "hub/code/git_line.h"
#include "hub/core/code_file.h"

namespace tessary::code {
namespace {

using base::json;

constexpr size_t kMessageMax = 2000;
constexpr size_t kAddOutMax = 400;
constexpr size_t kCommitOutMax = 600;

// One repository and the chosen paths in it, without the repository's prefix.
struct Chosen {
  CodeProject repo;
  std::vector<std::string> paths;
};

// A space's list is read, changed and written by one at a time: a run's
// marks and a status read's forgetting each keep the other's.
base::HeldLocks::Held holdMine(std::string_view space) {
  // Static, so that all callers share one set of locks; spaces with different names do not wait
  // for each other.
  static base::HeldLocks locks;
  return locks.hold(std::string(space));
}

}  // namespace

std::string codeMinePath(std::string_view space) { return codeProjDir(space) + "/mine.json"; }

std::vector<std::string> readCodeMine(std::string_view space) {
  json v;
  std::vector<std::string> out;
  if (!base::readJSONFile(codeMinePath(space), v) || !v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

void writeCodeMine(std::string_view space, std::vector<std::string> list) {
  // An empty list is stored as no file at all, which readCodeMine reads back as empty.
  if (list.empty()) {
    std::error_code ec;
    std::filesystem::remove(codeMinePath(space), ec);
    return;
  }
  std::sort(list.begin(), list.end());
  (void)base::makeDirs(codeProjDir(space), 0755);
  // Whole or not at all: a reader must never see the list half written.
  (void)base::writeFileAtomic(codeMinePath(space), base::toJSON(json(list)), 0644);
}

void markMine(std::string_view space, const CodeStatus& before, const CodeStatus& after) {
  // Without a git status after the run there is nothing to compare, and the list stays as it was.
  if (!after.git) return;
  auto was = changeMarks(before);
  auto now = changeMarks(after);
  auto held = holdMine(space);
  std::vector<std::string> list = readCodeMine(space);
  std::set<std::string> mine(list.begin(), list.end());
  bool added = false;
  for (const auto& [file, mark] : now) {
    auto it = was.find(file);
    // The same mark before and after means the run left the file alone, so a person's earlier edit
    // is not claimed. With a:1, b:1 before and a:1, b:2, c:1 after, b and c are added and a is
    // not.
    if (it != was.end() && it->second == mark) continue;
    if (mine.insert(file).second) added = true;
  }
  if (added) writeCodeMine(space, {mine.begin(), mine.end()});
}

CodeStatus withMine(std::string_view space, CodeStatus status) {
  auto held = holdMine(space);
  std::vector<std::string> list = readCodeMine(space);
  // A status without git says nothing about which files changed, so it must not empty the list.
  if (list.empty() || !status.git) return status;
  auto marks = changeMarks(status);
  std::vector<std::string> kept;
  for (const auto& f : list)
    if (marks.contains(f)) kept.push_back(f);
  // Committed or put back since: no longer the chat's.
  if (kept.size() != list.size()) writeCodeMine(space, kept);
  status.mine = std::move(kept);
  return status;
}

base::Result<std::pair<std::string, bool>> commitChosen(std::string_view space, const std::vector<std::string>& files,
                                                        const std::string& message, std::string_view label,
                                                        const CodeProject& first) {
  std::vector<Chosen> groups;
  for (const auto& file : files) {
    // All names are resolved before the first commit, so a bad one stops the call with nothing
    // committed.
    auto [path, repo] = TRY(repoOf(space, file, first));
    if (!core::codeFileOK(path)) return base::fail("no such file: " + file);
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Chosen& c) { return c.repo.id == repo.id; });
    if (g == groups.end()) {
      groups.push_back({std::move(repo), {}});
      // push_back may move the vector's storage, so the iterator is taken anew.
      g = groups.end() - 1;
    }
    g->paths.push_back(std::move(path));
  }
  if (groups.empty()) return base::fail("pick the files to commit");

  std::vector<std::string> lines;
  bool committed = false;
  for (const auto& [r, paths] : groups) {
    std::string name = repoName(r);
    CodeStatus st = r.status(label);
    if (!st.git) continue;
    auto marks = changeMarks(st);
    for (const auto& p : paths)
      if (!marks.contains(p)) return base::fail(base::format("%s has no change to commit (committed or put back already?)", p));
    // Runs before anything is staged, since it may change the branch the commit lands on or refuse
    // the commit.
    auto [note, go] = ciCommitBranch(space, message, label, r);
    std::string told(base::trimSpace(note));
    if (!go) {
      if (!told.empty()) lines.push_back(name + ": " + told);
      continue;
    }
    // Moved off a protected branch, the work stays on the new one also when
    // the commit then stops (a hook, git's lock): the line says so.
    const std::string movedNote = told.empty() ? std::string() : told + "; ";
    std::string quoted;
    for (const auto& p : paths) quoted += (quoted.empty() ? "" : " ") + r.qWord(p);
    // A new file has to be known to git before commit can name it; -A also stages a deletion.
    auto [added, addOK] = r.sh(gitLine(r, "add -A -- " + quoted), label, 60);
    if (!addOK) {
      lines.push_back(name + ": " + movedNote + base::clipText(added, kAddOutMax));
      continue;
    }
    // --only commits the named paths and leaves out whatever else the person has staged.
    auto [out, ok] = r.sh(
        gitLine(r, "commit -q -m " + r.qWord(base::clipText(message, kMessageMax)) + " --only -- " + quoted,
                core::GitHooks::kept),
        label, 120);
    if (ok) {
      committed = true;
      lines.push_back(name + ": " +
                      (told.empty() ? base::format("committed %d file(s)", paths.size()) : told + "; committed"));
      continue;
    }
    // A failed commit may print nothing, and the line still needs a reason.
    std::string why(base::trimSpace(out));
    lines.push_back(name + ": " + movedNote + base::clipText(why.empty() ? std::string("nothing to commit") : why, kCommitOutMax));
  }
  return std::pair{base::join(lines, "\n"), committed};
}

}  // namespace tessary::code
