/*
 * Takes snapshots of a git folder, its head and one mark for each changed file, and describes how
 * two of them differ. seenNow makes a snapshot from the folder's status, writeCodeSeen and
 * readCodeSeen carry it from one turn to the next in seen.json, and outsideNote turns the
 * differences into text for the agent. Marks are compared as plain strings, so a changed mark
 * format would make files from an older seen.json look changed.
 */
#include "hub/code/code_seen.h"

#include <algorithm>
#include <vector>

#include "base/sys/files.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/code/git_line.h"

namespace tessary::code {
namespace {

using base::json;

constexpr int kHeadSeconds = 20;

}  // namespace

// Trimming gives " M" and "M " the same mark, so merely staging a file does not count as a change.
std::map<std::string, std::string> changeMarks(const CodeStatus& s) {
  std::map<std::string, std::string> marks;
  for (const auto& c : s.changes)
    marks[c.file] = base::format("%s %d %d", base::trimSpace(c.state), c.add, c.del);
  return marks;
}

// Leaves out alone when it returns false. An unknown head is stored as empty, which outsideNote
// takes as nothing to compare.
bool CodeProject::seenNow(std::string_view label, CodeSeen& out) const {
  CodeStatus st = status(label);
  if (!st.git) return false;
  auto [head, ok] = sh(gitLine(*this, "rev-parse --short HEAD"), label, kHeadSeconds);
  // Without a commit git prints its complaint, which is no head.
  out.head = ok ? std::string(base::trimSpace(head)) : std::string();
  out.files = changeMarks(st);
  return true;
}

std::string codeSeenPath(std::string_view space) { return codeProjDir(space) + "/seen.json"; }

bool readCodeSeen(std::string_view space, CodeSeen& out) {
  json v;
  if (!base::readJSONFile(codeSeenPath(space), v) || !v.is_object()) return false;
  auto files = v.find("files");
  if (files == v.end() || !files->is_object()) return false;
  CodeSeen seen;
  if (auto head = v.find("head"); head != v.end() && head->is_string()) seen.head = head->get<std::string>();
  // A mark that is not a string is kept as its JSON text; a 5 becomes "5", matches no real mark
  // and gets the file reported as changed.
  for (auto it = files->begin(); it != files->end(); ++it)
    seen.files[it.key()] = it->is_string() ? it->get<std::string>() : base::toJSON(*it);
  out = std::move(seen);
  return true;
}

void writeCodeSeen(std::string_view space, const CodeSeen& seen) {
  (void)base::makeDirs(codeProjDir(space), 0755);
  json files = json::object();
  for (const auto& [path, mark] : seen.files) files[path] = mark;
  (void)base::writeFileAtomic(codeSeenPath(space), base::toJSON(json{{"head", seen.head}, {"files", files}}), 0644);
}

std::string outsideNote(const CodeSeen& then, const CodeSeen& now) {
  std::vector<std::string> lines;
  // Both heads must be known; otherwise a failed git call or a first commit would be reported as a
  // moved branch.
  if (!then.head.empty() && !now.head.empty() && then.head != now.head) {
    lines.push_back(base::format(
        "the branch's last commit is now %s (it was %s): commits were made, or the branch changed", now.head,
        then.head));
  }
  std::vector<std::string> files;
  // This pass finds files that are new or carry another mark; the next one finds those that were
  // changed then and no longer are.
  for (const auto& [path, mark] : now.files) {
    auto was = then.files.find(path);
    if (was == then.files.end() || was->second != mark) files.push_back(path);
  }
  for (const auto& [path, mark] : then.files)
    if (!now.files.contains(path)) files.push_back(path + " (no longer changed: committed or put back)");
  std::sort(files.begin(), files.end());
  // Cut after sorting, so the first names in order stay: of 45 files 40 are listed, followed by "…
  // and 5 more". The line about the commit is not counted.
  if (files.size() > kOutsideLinesMax) {
    size_t more = files.size() - kOutsideLinesMax;
    files.resize(kOutsideLinesMax);
    files.push_back(base::format("… and %d more", more));
  }
  lines.insert(lines.end(), files.begin(), files.end());
  if (lines.empty()) return "";
  std::string note =
      "(From Tessary: since your last turn the code changed outside this chat, by the person in their editor or "
      "by another tool. Read these again before relying on what you remember of them:\n";
  for (size_t i = 0; i < lines.size(); ++i) note += (i ? "\n- " : "- ") + lines[i];
  return note + "\n)\n\n";
}

}  // namespace tessary::code
