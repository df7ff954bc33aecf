/*
 * Learns the CI and pull request state of git repositories from one shell script per repository,
 * and uses it to steer a commit and a push. A reading runs from ciScript through repo.sh,
 * ciSections and parseCodeCI into a CodeCI, which readCI completes with the repository's id, name
 * and time. spaceCI and ciAfterPush store readings in the space's code-ci.json; lastCI and ciFor
 * take them from there, and ciCommitBranch builds on ciFor. File access happens under the CI lock
 * after the scripts have ended, and a number drawn before a reading begins decides which of two
 * overlapping ones stays.
 */
#include "hub/code/ci.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <re2/re2.h>

#include "base/sys/clock.h"
#include "base/sys/file_lock.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/code/code_repos.h"
#include "hub/code/git_line.h"
#include "hub/spaces/space_store.h"

namespace tessary::code {
namespace {

using base::json;
using base::ordered_json;

// Bounds the command output quoted in the notes of ciCommitBranch and ciAfterPush when a checkout
// or a create fails.
constexpr size_t kNoteOutputMax = 400;
// ciCommitBranch looks up the plain name and then -2 to -48. Its fallback ends in -49, so changing
// this count means changing that suffix too.
constexpr int kFreeBranchTries = 48;
constexpr std::string_view kBrokeOff = "the reading broke off before its end: read it again";

// Every code-ci.json of the process.
std::mutex& ciLock() {
  static std::mutex mu;
  return mu;
}

// Readings are numbered as they begin, in this run of the program: a
// count, not the time, so a clock set back changes no order.
std::atomic<uint64_t> readingsBegun{0};
// Draw the number before the script starts: drawn afterwards, it would order readings by their
// end, and a slow old one would win. It needs no CI lock, as the counter is atomic.
uint64_t beginReading() { return ++readingsBegun; }

// The number of the reading stored for each repository of a space, as far
// as this run of the program knows; under the CI lock. A reading that began
// before the stored one is older, even when it ends after it (a slow host,
// a read of the whole space while a push is read), and is not stored over
// it.
std::map<std::string, uint64_t>& storedStarts() {
  // Lives in memory only. After a restart the map is empty, so the first reading of each
  // repository is accepted whatever the file holds.
  static std::map<std::string, uint64_t> starts;
  return starts;
}

// The first code folder has an empty repo id, so its key is the space's name and a newline.
std::string startKey(std::string_view space, std::string_view repo) {
  return std::string(space) + '\n' + std::string(repo);
}

// Whether a reading of `repo` that began at `began` may take the stored
// one's place; notes its start when it may. Under the CI lock.
bool newerThanStored(std::string_view space, std::string_view repo, uint64_t began) {
  // With 5 noted, a reading numbered 4 is turned away and one numbered 6 takes over. An equal
  // number passes. Call it only when a true answer leads to a write, since it notes the number at
  // once.
  auto [it, fresh] = storedStarts().try_emplace(startKey(space, repo), began);
  if (fresh) return true;
  if (it->second > began) return false;
  it->second = began;
  return true;
}

// The common part: branch, commit, default branch from the remote's HEAD,
// the remote, the CI files. Every section line is printed by the script.
constexpr std::string_view kCommonPart = R"SH(B=$(git rev-parse --abbrev-ref HEAD 2>/dev/null)
echo @@branch
printf '%s\n' "$B"
echo @@head
git rev-parse HEAD 2>/dev/null
D=$(git symbolic-ref --short refs/remotes/origin/HEAD 2>/dev/null)
D=${D#origin/}
echo @@remote
git remote get-url origin 2>/dev/null
echo @@files
ls -d .github/workflows .gitlab-ci.yml Jenkinsfile azure-pipelines.yml bitbucket-pipelines.yml .circleci 2>/dev/null
)SH";

// Uses B and D from the common part and may fill D. Without gh it prints nothing, and the empty
// cli section is how parseCodeCI notices. A protection answer is the branch's protected flag on
// one line and its rule types on the next. The runs keep their error output, so that runsError can
// show it; the request's is dropped, as having none is ordinary.
constexpr std::string_view kGitHubPart = R"SH(if command -v gh >/dev/null 2>&1; then
echo @@cli
echo gh
if [ -z "$D" ]; then D=$(gh repo view --json defaultBranchRef --jq .defaultBranchRef.name 2>/dev/null); fi
tessary_protection() {
  gh api "repos/{owner}/{repo}/branches/$1" --jq .protected 2>&1 | head -c 400
  echo
  gh api "repos/{owner}/{repo}/rules/branches/$1" --jq '[.[].type]|join(",")' 2>/dev/null
}
echo @@protected
tessary_protection "$B"
echo @@dprotected
if [ "$D" != "$B" ]; then tessary_protection "$D"; fi
echo @@pr
gh pr view "$B" --json number,url,state,title 2>/dev/null
echo @@runs
gh run list --branch "$B" --limit 20 --json status,conclusion,workflowName,url,headSha 2>&1 | head -c 30000
echo
fi
)SH";

// The branch stands inside an API path, so its slashes are encoded: feature/a becomes feature%2Fa.
// D is cut out of the project's JSON with grep and sed; when that finds nothing, parseCodeCI reads
// the project section as JSON instead.
constexpr std::string_view kGitLabPart = R"SH(if command -v glab >/dev/null 2>&1; then
echo @@cli
echo glab
E=$(printf '%s' "$B" | sed 's#/#%2F#g')
echo @@project
glab api "projects/:id" 2>&1 | head -c 20000
echo
if [ -z "$D" ]; then D=$(glab api "projects/:id" 2>/dev/null | grep -o '"default_branch" *: *"[^"]*"' | head -n 1 | sed 's/.*: *"\(.*\)"$/\1/'); fi
echo @@protected
glab api "projects/:id/protected_branches/$E" 2>&1 | head -c 400
echo
echo @@dprotected
if [ "$D" != "$B" ]; then
  DE=$(printf '%s' "$D" | sed 's#/#%2F#g')
  glab api "projects/:id/protected_branches/$DE" 2>&1 | head -c 400
  echo
fi
echo @@pr
glab api "projects/:id/merge_requests?state=opened&source_branch=$E" 2>/dev/null | head -c 20000
echo
echo @@runs
glab api "projects/:id/pipelines?ref=$E&per_page=5" 2>&1 | head -c 20000
echo
fi
)SH";

// Must stay last: the host's part may still set D, and readCI takes the presence of the default
// section as proof that the script reached its end. The marker is printed even when D is empty.
constexpr std::string_view kClosingPart = R"SH(echo @@default
printf '%s\n' "$D"
exit 0
)SH";

// A missing key, a value that is no string and a v that is no object all read as empty text, so
// callers compare without checking first.
std::string textOf(const json& v, std::string_view key) {
  // Keys of the hosts' answers are matched without regard to case.
  if (!v.is_object()) return "";
  // The first key that matches decides, even when its value is no string.
  for (auto it = v.begin(); it != v.end(); ++it)
    if (base::equalFoldASCII(it.key(), key)) return it->is_string() ? it->get<std::string>() : "";
  return "";
}

// Returns 0 when there is no such number. Unlike textOf, it searches on past a matching key whose
// value is no number.
int64_t numberOf(const json& v, std::string_view key) {
  if (!v.is_object()) return 0;
  for (auto it = v.begin(); it != v.end(); ++it)
    if (base::equalFoldASCII(it.key(), key) && it->is_number()) return it->get<int64_t>();
  return 0;
}

// A section as JSON of the wanted shape; none when it does not read.
std::optional<json> jsonOf(const std::string& text, bool wantList) {
  // The scripts let error text into some sections, so text that is no JSON, or an error object
  // where a list is wanted, is an expected input here and gives none.
  auto v = base::parseJSON(text);
  if (!v || (wantList ? !v->is_array() : !v->is_object())) return std::nullopt;
  return *v;
}

// Keeps what the host's command said in place of a list of runs. A set error also stops ciFor from
// answering with the stored reading. Empty text sets none.
void runsError(CodeCI& c, const std::string& runs) {
  if (!runs.empty() && runs != "[]") c.error = base::clipText(runs, kCIErrorMax);
}

// Judges the newest run of each workflow on one commit, the checked out one if it has runs. The
// sections are read with at(), so parseCodeCI must have created them beforehand.
void judgeGitHub(CodeCI& c, const std::map<std::string, std::string>& s, const std::string& head) {
  if (auto pr = jsonOf(s.at("pr"), false)) {
    int64_t n = numberOf(*pr, "number");
    // gh can name a closed or merged request for the branch. Taking one of those would make
    // ciAfterPush point to it instead of opening a new one.
    if (n > 0 && base::equalFoldASCII(textOf(*pr, "state"), "open")) {
      c.hasPR = true;
      c.pr = {n, textOf(*pr, "url"), textOf(*pr, "state"), textOf(*pr, "title")};
    }
  }
  auto runs = jsonOf(s.at("runs"), true);
  if (!runs) return runsError(c, s.at("runs"));
  if (runs->empty()) return;
  std::string commit = head;
  bool atHead = false;
  for (const auto& r : *runs)
    if (textOf(r, "headSha") == commit) atHead = true;
  // No listed run belongs to the checked out commit, for instance right after a push. The commit
  // of the first listed run is judged instead, and the mark makes ciLine say so.
  if (!atHead) {
    commit = textOf((*runs)[0], "headSha");
    c.older = true;
  }
  std::vector<std::string> seen;
  bool considered = false, failing = false, running = false;
  for (const auto& r : *runs) {
    if (textOf(r, "headSha") != commit) continue;
    std::string workflow = textOf(r, "workflowName");
    // gh lists the newest run first, so the first one seen of a workflow stands: a rerun that
    // passed outweighs the failure it repeated.
    if (std::find(seen.begin(), seen.end(), workflow) != seen.end()) continue;
    seen.push_back(workflow);
    if (!considered) c.url = textOf(r, "url");
    considered = true;
    // A queued or unfinished run has no conclusion to judge yet.
    if (textOf(r, "status") != "completed") {
      running = true;
      continue;
    }
    std::string end = textOf(r, "conclusion");
    if (end == "failure" || end == "timed_out" || end == "cancelled" || end == "startup_failure" ||
        end == "action_required") {
      // The link is that of the first judged run until one fails; then it moves to the first
      // failing run and stays there.
      if (!failing) c.url = textOf(r, "url");
      failing = true;
      c.failed.push_back(workflow);
    }
  }
  if (!considered) {
    c.older = false;
    return;
  }
  // A failure outranks runs still going: with lint failed and build in progress the answer is
  // "failing" with lint as the failed name.
  c.checks = failing ? "failing" : running ? "running" : "passing";
  if (!failing) c.failed.clear();
}

// The script asks for opened merge requests only, so the state needs no check as it does for
// GitHub. The first pipeline of the list alone stands for the branch.
void judgeGitLab(CodeCI& c, const std::map<std::string, std::string>& s, const std::string& head) {
  if (auto mrs = jsonOf(s.at("pr"), true); mrs && !mrs->empty()) {
    const json& mr = (*mrs)[0];
    c.hasPR = true;
    c.pr = {numberOf(mr, "iid"), textOf(mr, "web_url"), textOf(mr, "state"), textOf(mr, "title")};
  }
  auto runs = jsonOf(s.at("runs"), true);
  if (!runs) return runsError(c, s.at("runs"));
  if (runs->empty()) return;
  const json& p = (*runs)[0];
  c.url = textOf(p, "web_url");
  // A pipeline of another commit is still judged, but marked as older.
  c.older = textOf(p, "sha") != head;
  std::string status = textOf(p, "status");
  if (status == "failed" || status == "canceled") {
    c.checks = "failing";
    c.failed = {"pipeline " + status};
  } else if (status == "success" || status == "skipped" || status == "manual") {
    // A skipped pipeline, or one that waits for a manual job, counts as passing. Any status not
    // named in these branches, such as pending or created, falls through to running.
    c.checks = "passing";
  } else {
    c.checks = "running";
  }
}

// Leaves empty text out of the file; codeCIFrom reads a missing key as empty, so nothing is lost
// on the way back.
void putText(ordered_json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

// codeCIJSON writes flags only when they are true, so a missing key means false, as does a value
// of another type.
bool boolOf(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// With no blank in the text, `end` is npos and substr takes all of it. Since ls sorts the names it
// prints, the word need not be the first one the script asks for.
std::string firstWord(std::string_view s) {
  s = base::trimSpace(s);
  size_t end = s.find_first_of(" \t\r\n");
  return std::string(s.substr(0, end));
}

// The caller holds the CI lock. A missing file, unreadable JSON or a value that is no list gives
// an empty result, and list items that are no objects are passed over.
std::vector<CodeCI> readStored(std::string_view space) {
  std::vector<CodeCI> out;
  json v;
  if (!base::readJSONFile(codeCIPath(space), v) || !v.is_array()) return out;
  for (const auto& item : v)
    if (item.is_object()) out.push_back(codeCIFrom(item));
  return out;
}

// Replaces the whole file, so a repository not in `list` loses its stored reading. The caller
// holds the CI lock from its readStored to this write, or a store in between would be undone. A
// failed write is not reported; callers still answer with the readings they hold.
void writeStored(std::string_view space, const std::vector<CodeCI>& list) {
  ordered_json a = ordered_json::array();
  for (const auto& c : list) a.push_back(codeCIJSON(c));
  (void)base::makeDirs(spaces::spaceDir(space), 0755);
  (void)base::writeFileAtomic(codeCIPath(space), base::toJSON(a), 0644);
}

// The address in a command's output: its last run of non-blank characters
// that begins with http:// or https://, else the whole output.
std::string addressIn(const std::string& out) {
  // The trimmed output is the fallback, so a command that printed no address still leaves
  // something to show.
  std::string whole(base::trimSpace(out));
  std::string found;
  size_t at = 0;
  while (at < whole.size()) {
    size_t start = whole.find_first_not_of(" \t\r\n", at);
    if (start == std::string::npos) break;
    size_t end = whole.find_first_of(" \t\r\n", start);
    if (end == std::string::npos) end = whole.size();
    std::string_view word(whole.data() + start, end - start);
    // Each later address replaces the one before, so a link in the progress text gives way to the
    // one printed last.
    if (word.starts_with("http://") || word.starts_with("https://")) found = word;
    at = end;
  }
  return found.empty() ? whole : found;
}

}  // namespace

// Writes repo, name and at in every case: repo is what readings are matched by, and it is
// legitimately empty for the first folder. brokeOff is left out, but its error text is kept, which
// is enough for ciFor to read again.
ordered_json codeCIJSON(const CodeCI& c) {
  ordered_json o = ordered_json::object();
  o["repo"] = c.repo;
  o["name"] = c.name;
  putText(o, "host", c.host);
  putText(o, "cli", c.cli);
  putText(o, "need", c.need);
  putText(o, "pipeline", c.pipeline);
  putText(o, "branch", c.branch);
  putText(o, "default", c.defaultBranch);
  if (c.protectedBranch) o["protected"] = true;
  if (c.defaultProtected) o["default_protected"] = true;
  if (c.hasPR) {
    ordered_json pr = ordered_json::object();
    pr["number"] = c.pr.number;
    pr["url"] = c.pr.url;
    putText(pr, "state", c.pr.state);
    putText(pr, "title", c.pr.title);
    o["pr"] = pr;
  }
  putText(o, "checks", c.checks);
  if (!c.failed.empty()) o["failed"] = c.failed;
  if (c.older) o["older"] = true;
  putText(o, "url", c.url);
  o["at"] = c.at;
  putText(o, "error", c.error);
  return o;
}

// Tolerates any JSON: a missing or mistyped value leaves the field at its default. With no "at"
// the time stays 0, which ciFor treats as long out of date.
CodeCI codeCIFrom(const json& v) {
  CodeCI c;
  if (!v.is_object()) return c;
  auto text = [&](const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  c.repo = text("repo");
  c.name = text("name");
  c.host = text("host");
  c.cli = text("cli");
  c.need = text("need");
  c.pipeline = text("pipeline");
  c.branch = text("branch");
  c.defaultBranch = text("default");
  c.protectedBranch = boolOf(v, "protected");
  c.defaultProtected = boolOf(v, "default_protected");
  if (auto it = v.find("pr"); it != v.end() && it->is_object()) {
    // The object's presence alone is the flag, as codeCIJSON writes it only when there is a
    // request.
    c.hasPR = true;
    c.pr = {numberOf(*it, "number"), textOf(*it, "url"), textOf(*it, "state"), textOf(*it, "title")};
  }
  c.checks = text("checks");
  if (auto it = v.find("failed"); it != v.end() && it->is_array())
    for (const auto& f : *it)
      if (f.is_string()) c.failed.push_back(f.get<std::string>());
  c.older = boolOf(v, "older");
  c.url = text("url");
  if (auto it = v.find("at"); it != v.end() && it->is_number()) c.at = it->get<int64_t>();
  c.error = text("error");
  return c;
}

// "github" or "gitlab" anywhere in the address decides, so a self-hosted server with the word in
// its name gets that host's script. "github" is looked for first.
std::string ciHost(std::string_view remote) {
  std::string lower = base::toLowerASCII(remote);
  if (lower.empty()) return "";
  if (lower.find("github") != std::string::npos) return "github";
  if (lower.find("gitlab") != std::string::npos) return "gitlab";
  // Skips a scheme and a user part and ends at the first colon or slash, so git@box:team/app gives
  // box. A local path such as /srv/app begins with a slash, does not match and becomes "other".
  static const re2::RE2 host(R"(^(?:[a-z+]+://)?(?:[^@/]+@)?([^:/]+))");
  std::string got;
  if (re2::RE2::PartialMatch(lower, host, &got)) return got;
  return "other";
}

// Lines before the first marker belong to no section and are dropped, such as a login greeting. So
// "hello", "@@branch", "main" gives one entry, branch with the text main.
std::map<std::string, std::string> ciSections(std::string_view output) {
  std::map<std::string, std::string> out;
  std::string* open = nullptr;
  size_t at = 0;
  while (at < output.size()) {
    size_t nl = output.find('\n', at);
    std::string_view line = output.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? output.size() : nl + 1;
    // A marker holds no space, so a line like "@@ -1 +1 @@" stays text of the open section.
    if (line.starts_with("@@") && line.find(' ') == std::string_view::npos) {
      std::string name(line.substr(2));
      // Output with CRLF line ends must still give the plain name, or parseCodeCI would not find
      // the section.
      if (!name.empty() && name.back() == '\r') name.pop_back();
      if (name.empty()) {
        open = nullptr;
      } else {
        // The pointer stays good while more sections are added, as a std::map does not move its
        // entries. A name that comes twice starts over, so its last section counts.
        open = &out[name];
        open->clear();
      }
      continue;
    }
    if (open) {
      open->append(line);
      open->push_back('\n');
    }
  }
  for (auto& [name, text] : out) text = std::string(base::trimSpace(text));
  return out;
}

// An answer that is an error reads as not protected. For gh either line is enough: "false"
// followed by "pull_request,deletion" is protected, because a rule asks for pull requests though
// the flag is off.
bool ciProtected(std::string_view cli, std::string_view text) {
  if (cli == "glab")
    return text.find("\"name\"") != std::string_view::npos && text.find("404") == std::string_view::npos;
  for (const auto& line : base::split(text, "\n")) {
    std::string_view t = base::trimSpace(line);
    if (t == "true" || t.find("pull_request") != std::string_view::npos) return true;
  }
  return false;
}

// Needs no shell, so it can be called on any text. repo, name, at and brokeOff are left for readCI
// to fill.
CodeCI parseCodeCI(std::string_view output) {
  auto s = ciSections(output);
  // The judges read sections with at(), which throws on a missing key, so each name they use has
  // to be in this list.
  for (const char* key : {"branch", "head", "remote", "files", "cli", "protected", "dprotected", "pr",
                          "runs", "project", "default"})
    s[key];  // a missing section reads as empty text
  CodeCI c;
  c.host = ciHost(s["remote"]);
  // git prints HEAD in place of a branch name when the head is detached.
  c.branch = s["branch"] == "HEAD" ? "" : s["branch"];
  c.defaultBranch = s["default"];
  c.cli = s["cli"];
  c.pipeline = firstWord(s["files"]);
  // Without the host's command line nothing is known beyond git itself. `need` is set for the two
  // hosts that have a supported tool; for others the reading just ends here.
  if (c.cli.empty()) {
    if (c.host == "github") c.need = "gh";
    if (c.host == "gitlab") c.need = "glab";
    return c;
  }
  if (!c.branch.empty()) c.protectedBranch = ciProtected(c.cli, s["protected"]);
  // On the default branch itself the script leaves dprotected empty, so the answer for the current
  // branch has to serve: on a protected main both flags become true. An unknown default branch is
  // treated the same way.
  if (c.protectedBranch && (c.defaultBranch.empty() || c.defaultBranch == c.branch)) {
    c.defaultProtected = true;
  } else {
    c.defaultProtected = ciProtected(c.cli, s["dprotected"]);
  }
  if (c.cli == "glab" && c.defaultBranch.empty()) {
    if (auto project = jsonOf(s["project"], false)) c.defaultBranch = textOf(*project, "default_branch");
  }
  if (c.cli == "gh") judgeGitHub(c, s, s["head"]);
  else if (c.cli == "glab") judgeGitLab(c, s, s["head"]);
  return c;
}

// The script begins by wrapping git in a shell function; `command` keeps that function from
// calling itself. A host other than the two gets only the common and closing parts, which leaves
// cli empty.
std::string ciScript(std::string_view host) {
  // The script's own git calls carry the safe options too.
  std::string script = "git() { command " + core::gitWord() + " \"$@\"; }\n";
  script += kCommonPart;
  if (host == "github") script += kGitHubPart;
  else if (host == "gitlab") script += kGitLabPart;
  script += kClosingPart;
  return script;
}

std::string codeCIPath(std::string_view space) { return spaces::spaceDir(space) + "/code-ci.json"; }

// Runs two commands: the first learns the remote, which picks the host's part of the script that
// the second runs.
CodeCI readCI(std::string_view label, const CodeProject& repo) {
  // gh or glab is asked by the same script on either kind of computer: here
  // the shell here runs it, as a machine's does there.
  auto [remote, ok] = repo.sh(gitLine(repo, "remote get-url origin"), label, 30);
  // The braces make the many lines one compound command for inDir. Neither result flag is used;
  // what was printed decides what is known.
  auto [out, ran] = repo.sh(repo.inDir("{\n" + ciScript(ciHost(base::trimSpace(remote))) + "}"), label, 90);
  (void)ok;
  (void)ran;
  CodeCI c = parseCodeCI(out);
  // The script prints its default branch last, whatever came before: one
  // that began and never got there broke off (the link cut, its shell
  // killed, the time-out), and what it did not print (a protection, the
  // runs) is unknown, not absent. A machine that printed nothing stays a
  // reading of nothing.
  if (auto sections = ciSections(out); !sections.empty() && !sections.contains("default")) {
    // Replaces any error the runs left. The text keeps ciFor from reusing a stored copy, and the
    // flag makes ciCommitBranch refuse.
    c.error = std::string(kBrokeOff);
    c.brokeOff = true;
  }
  c.repo = repo.id;
  c.name = repoName(repo);
  // Taken at the end of the reading. It serves ciFor's ten minutes and plays no part in deciding
  // which reading is newer.
  c.at = base::nowMs();
  return c;
}

std::vector<CodeCI> spaceCI(std::string_view space, std::string_view label, const CodeProject& first) {
  std::vector<CodeProject> repos = allRepos(space, first);
  // Sized before the threads start: each writes its own element, so they need no lock, and the
  // vector must not grow while they run.
  std::vector<CodeCI> slots(repos.size());
  // One number for the whole round, drawn before any script starts.
  const uint64_t began = beginReading();
  {
    // The block's end joins every thread, so the slots are complete before they are looked at, and
    // the CI lock is not held during the scripts.
    std::vector<std::jthread> readers;
    readers.reserve(repos.size());
    for (size_t i = 0; i < repos.size(); ++i) readers.emplace_back([&, i] { slots[i] = readCI(label, repos[i]); });
  }
  std::lock_guard lock(ciLock());
  // A reading stored meanwhile by one that began later stays in its slot.
  std::vector<CodeCI> stored = readStored(space);
  // Say this round is number 4 and a push that began as 5 has stored its reading: 4 is refused for
  // that repository and the stored reading fills the slot. If the file no longer has one, the slot
  // keeps its own.
  for (auto& slot : slots) {
    if (newerThanStored(space, slot.repo, began)) continue;
    auto kept = std::find_if(stored.begin(), stored.end(), [&](const CodeCI& c) { return c.repo == slot.repo; });
    if (kept != stored.end()) slot = *kept;
  }
  // Writes exactly the repositories read in this round, so one removed from the space drops out of
  // the file.
  writeStored(space, slots);
  return slots;
}

std::vector<CodeCI> lastCI(std::string_view space) {
  std::lock_guard lock(ciLock());
  return readStored(space);
}

// A reading nine minutes old without an error is returned as it is; at ten minutes or more the
// scripts run again. The lock is released within lastCI, before any script.
CodeCI ciFor(std::string_view space, std::string_view label, const CodeProject& repo) {
  int64_t now = base::nowMs();
  // One the host did not answer (the network to it cut, its sign-in gone)
  // says nothing of a protected branch: it decides nothing, and is read again.
  for (auto& c : lastCI(space))
    if (c.repo == repo.id && now - c.at < kCIFreshMs && c.error.empty()) return c;
  return readCI(label, repo);
}

// A dash is only remembered, and written before the next letter or digit, so none leads, trails or
// doubles: "Fix: login (again)!" gives tessary/fix-login-again. Bytes outside ASCII count as
// separators, so a message made only of them gives tessary/change.
std::string ciBranchName(std::string_view message) {
  std::string slug;
  bool dash = false;
  for (char ch : base::toLowerASCII(message)) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      if (dash && !slug.empty()) slug += '-';
      dash = false;
      slug += ch;
    } else {
      dash = true;
    }
  }
  // The cut can fall right after a dash, which is then removed.
  if (slug.size() > 40) {
    slug.resize(40);
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
  }
  if (slug.empty()) slug = "change";
  return "tessary/" + slug;
}

std::pair<std::string, bool> ciCommitBranch(std::string_view space, std::string_view message,
                                            std::string_view label, const CodeProject& repo) {
  CodeCI c = ciFor(space, label, repo);
  auto [head, ok] = repo.sh(gitLine(repo, "rev-parse --abbrev-ref HEAD"), label, 30);
  (void)ok;
  // The person may have switched branches since the stored reading, whose protection flag then
  // speaks of another branch. A detached head prints HEAD, which differs from the stored empty
  // name, so it is read afresh too.
  if (std::string(base::trimSpace(head)) != c.branch) c = readCI(label, repo);
  // Not knowing whether the branch is protected is no leave to commit on it.
  if (c.brokeOff) {
    return {base::format("could not learn whether %s is protected (its reading broke off): commit again",
                         c.branch.empty() ? std::string("the branch") : c.branch),
            false};
  }
  // An empty note and true let the commit go ahead where it is.
  if (!c.protectedBranch || c.branch.empty()) return {"", true};
  std::string base = ciBranchName(message);
  // Used unchecked when every name tried is taken; if it exists as well, the checkout refuses it.
  std::string name = base + "-49";
  for (int n = 1; n <= kFreeBranchTries; ++n) {
    std::string tryName = n == 1 ? base : base + "-" + std::to_string(n);
    // The lookup succeeds only for an existing branch, so its failure marks the name as free.
    // Should it fail for another reason, checkout -b still refuses to take over an existing
    // branch.
    auto [out, exists] = repo.sh(
        gitLine(repo, "rev-parse -q --verify " + repo.q("refs/heads/" + tryName)), label, 30);
    (void)out;
    if (!exists) {
      name = tryName;
      break;
    }
  }
  // git carries uncommitted changes over to the new branch, so the work to commit comes along and
  // the protected branch stays untouched.
  auto [out, moved] = repo.sh(gitLine(repo, "checkout -q -b " + repo.q(name)), label, 60);
  // The work is still on the protected branch, so the caller must not commit.
  if (!moved) return {base::clipText(out, kNoteOutputMax), false};
  return {base::format("%s is protected: on a new branch %s", c.branch, name), true};
}

std::string ciAfterPush(std::string_view space, std::string_view label, const CodeProject& repo) {
  // One look-and-open per folder at a time: a push from another tab that
  // read no request before this one opened it would open a second, which
  // the host refuses as already there.
  static base::HeldLocks opening;
  // The machine is part of the key, so equal paths on two machines do not wait for each other. The
  // hold lasts to the end of the function and so covers the create command as well.
  auto held = opening.hold(repo.machine + "\n" + repo.path);
  // Drawn after the wait for the folder, so the number reflects when this reading really began.
  const uint64_t began = beginReading();
  CodeCI c = readCI(label, repo);
  {
    std::lock_guard lock(ciLock());
    std::vector<CodeCI> stored = readStored(space);
    bool listed = std::any_of(stored.begin(), stored.end(), [&](const CodeCI& s) { return s.repo == repo.id; });
    // The order of the two tests matters: newerThanStored notes the number, and for an unlisted
    // repository nothing is written, so the note would stand for a reading the file lacks. Such a
    // repository waits for spaceCI to add it.
    if (listed && newerThanStored(space, repo.id, began)) {
      for (auto& s : stored)
        if (s.repo == repo.id) s = c;
      writeStored(space, stored);
    }
  }
  // A request makes sense only from a named branch into a different, protected default branch:
  // tessary/fix into a protected main goes on, a push on main itself ends here.
  if (c.cli.empty() || c.branch.empty() || c.defaultBranch.empty() || c.branch == c.defaultBranch ||
      !c.defaultProtected)
    return "";
  // The host adds pushed commits to an open request by itself, so naming it is enough.
  if (c.hasPR) return base::format("pull request #%d has the new commits: %s", c.pr.number, c.pr.url);
  // --fill takes title and description from the commits, and glab's --yes skips its confirmation,
  // as nobody is there to answer a prompt.
  std::string create = c.cli == "gh"
                           ? "gh pr create --fill --base " + repo.q(c.defaultBranch) + " --head " + repo.q(c.branch)
                           : "glab mr create --fill --yes --target-branch " + repo.q(c.defaultBranch) +
                                 " --source-branch " + repo.q(c.branch);
  auto [out, ok] = repo.sh(repo.inDir(create), label, 120);
  if (!ok) return "the pull request was not opened: " + base::clipText(out, kNoteOutputMax);
  std::string url = addressIn(out);
  base::Logf("desk: %s: opened a pull request %s", label, url);
  return "opened a pull request into " + c.defaultBranch + ": " + url;
}

// Joins only the known parts, for example "on tessary/fix; main takes changes by pull request;
// pull request #7 open; CI failing (lint, test)". At most three failed names are listed.
std::string ciLine(const CodeCI& c) {
  std::vector<std::string> parts;
  if (!c.branch.empty()) parts.push_back("on " + c.branch + (c.protectedBranch ? " (protected)" : ""));
  if (c.defaultProtected && !c.defaultBranch.empty() && c.defaultBranch != c.branch)
    parts.push_back(c.defaultBranch + " takes changes by pull request");
  if (c.hasPR) parts.push_back("pull request #" + std::to_string(c.pr.number) + " open");
  std::string checks;
  if (c.checks == "failing") checks = "CI failing (" + base::join(base::firstN(c.failed, 3), ", ") + ")";
  else if (c.checks == "passing" || c.checks == "running") checks = "CI " + c.checks;
  if (!checks.empty()) {
    if (c.older) checks += " on an earlier commit";
    parts.push_back(checks);
  }
  if (!c.need.empty()) parts.push_back(c.need + " not installed there, so no pull requests or CI from Tessary");
  return base::join(parts, "; ");
}

}  // namespace tessary::code
