#include "hub/code/git_status.h"

#include <map>
#include <regex>

#include "base/text/text.h"
#include "hub/code/git_line.h"
#include "hub/core/command.h"
#include "hub/core/git.h"

namespace tessary::code {
namespace {

constexpr std::string_view kStatusMarker = "---TESSARY---";
// Changed files one reading lists at most. A folder with more (a build
// folder git is not told to ignore) lists its first ones, each whole: the
// folder's shell stops the listing at a line's end, where the command
// runner's shortening of a long output would cut a name in two and put
// its own note among the files.
constexpr int kListedChangesMax = 5000;

std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> out = base::split(text, "\n");
  for (auto& l : out)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  return out;
}

// A binary file has "-" in place of its counts in numstat; it ends as 0 here.
int64_t numberOr0(std::string_view s) {
  int64_t n = 0;
  return base::parseInt(s, n) ? n : 0;
}

// For "main...origin/main [ahead 2, behind 1]" the part from " [" gives ahead 2 and behind 1, and
// the rest splits at the dots into branch and upstream. A "[gone]" matches neither word, so both
// counts stay 0. A detached head has no dots, and its text "HEAD (no branch)" becomes the branch
// as it is.
void readBranchLine(std::string_view rest, CodeStatus& s) {
  std::string_view head = rest;
  if (auto b = rest.find(" ["); b != std::string_view::npos) {
    head = rest.substr(0, b);
    std::string tail(rest.substr(b));
    static const std::regex counts(R"((ahead|behind) (\d+))");
    for (std::sregex_iterator it(tail.begin(), tail.end(), counts), end; it != end; ++it) {
      int64_t n = numberOr0((*it)[2].str());
      if ((*it)[1] == "ahead") {
        s.ahead = n;
      } else {
        s.behind = n;
      }
    }
  }
  if (auto dots = head.find("..."); dots != std::string_view::npos) {
    s.branch = std::string(head.substr(0, dots));
    s.upstream = std::string(head.substr(dots + 3));
    return;
  }
  constexpr std::string_view fresh = "No commits yet on ";
  if (base::startsWith(head, fresh)) head.remove_prefix(fresh.size());
  s.branch = std::string(head);
}

}  // namespace

// Zero ahead and behind are left out here, while codeStatusJSON writes them even when 0; a reader
// of both has to take a missing count as 0.
base::ordered_json codeRepoStatusJSON(const CodeRepoStatus& r) {
  base::ordered_json o = base::ordered_json::object();
  o["id"] = r.id;
  o["name"] = r.name;
  o["git"] = r.git;
  if (!r.branch.empty()) o["branch"] = r.branch;
  if (!r.upstream.empty()) o["upstream"] = r.upstream;
  if (r.ahead) o["ahead"] = r.ahead;
  if (r.behind) o["behind"] = r.behind;
  o["changes"] = r.changes;
  if (!r.error.empty()) o["error"] = r.error;
  return o;
}

base::ordered_json codeStatusJSON(const CodeStatus& s) {
  base::ordered_json o = base::ordered_json::object();
  o["git"] = s.git;
  o["branch"] = s.branch;
  if (!s.upstream.empty()) o["upstream"] = s.upstream;
  o["ahead"] = s.ahead;
  o["behind"] = s.behind;
  base::ordered_json changes = base::ordered_json::array();
  for (const auto& c : s.changes)
    changes.push_back({{"file", c.file}, {"state", c.state}, {"add", c.add}, {"del", c.del}});
  o["changes"] = changes;
  if (!s.error.empty()) o["error"] = s.error;
  if (!s.repos.empty()) {
    base::ordered_json repos = base::ordered_json::array();
    for (const auto& r : s.repos) repos.push_back(codeRepoStatusJSON(r));
    o["repos"] = repos;
  }
  if (!s.mine.empty()) o["mine"] = s.mine;
  return o;
}

CodeStatus parseCodeStatus(std::string_view statusText, std::string_view countText) {
  std::map<std::string, std::pair<int64_t, int64_t>> counts;
  for (const auto& line : linesOf(countText)) {
    auto t1 = line.find('\t');
    if (t1 == std::string::npos) continue;
    auto t2 = line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    // At most three fields: a third tab belongs to the name.
    counts[line.substr(t2 + 1)] = {numberOr0(std::string_view(line).substr(0, t1)),
                                   numberOr0(std::string_view(line).substr(t1 + 1, t2 - t1 - 1))};
  }
  CodeStatus s;
  s.git = true;
  for (const auto& line : linesOf(statusText)) {
    if (base::startsWith(line, "## ")) {
      readBranchLine(std::string_view(line).substr(3), s);
      continue;
    }
    if (line.size() <= 3) continue;
    CodeChange c;
    c.state = line.substr(0, 2);
    // A name read as a rename's would be another file's row, whose changes
    // its Revert would then put back.
    std::string file = core::porcelainFile(line);
    c.file = file;
    if (auto it = counts.find(file); it != counts.end()) {
      c.add = it->second.first;
      c.del = it->second.second;
    }
    s.changes.push_back(std::move(c));
  }
  return s;
}

CodeStatus CodeProject::status(std::string_view label) const {
  // Names with letters beyond ASCII come as they are, so the page's diff and
  // revert can name them; only control characters, quotes and backslashes
  // keep git's escapes.
  std::string command = gitLine(*this, "status --porcelain=v1 -b --untracked-files=all") + " | head -n " +
                        std::to_string(kListedChangesMax + 1) + "; echo " + std::string(kStatusMarker) + "; " +
                        gitLine(*this, "diff-index -M --numstat HEAD") + " | head -n " + std::to_string(kListedChangesMax);
  // Taken whole: the lines are bounded above.
  base::json got = core::runCommand({{"command", command}, {"on", machine}, {"timeout", 60}, {"full", true}}, label);
  std::string out = base::stripExit(got.value("text", ""));
  // git status -b always opens with its branch line: without one the folder
  // is no repository, or the machine or git could not be reached.
  if (out.find("## ") == std::string::npos) {
    CodeStatus s;
    s.error = base::clipText(out, 400);
    return s;
  }
  std::string_view text = out;
  auto at = text.find(kStatusMarker);
  if (at == std::string_view::npos) return parseCodeStatus(text, "");
  return parseCodeStatus(text.substr(0, at), text.substr(at + kStatusMarker.size()));
}

}  // namespace tessary::code
