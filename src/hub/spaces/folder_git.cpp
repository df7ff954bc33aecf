/*
 * Runs git for a space's folder or a component library and answers the page in JSON. A request
 * comes in at folderGitAPI, which finds the folder, takes its lock for the rest of the request and
 * hands over to one op; clones go their own way, since their folder does not exist yet. The ops
 * run git through gitIn, whose errors gitWords turns into a sentence and a kind, and most end by
 * reading the folder's state afresh with folderStatus. Refusals and git failures are answered with
 * status 200 and "ok": false; 400 is for a malformed request.
 */
#include "hub/spaces/folder_git.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <re2/re2.h>

#include "base/sys/env.h"
#include "base/sys/file_lock.h"
#include "base/sys/files.h"
#include "base/sys/hook_slot.h"
#include "base/sys/jail.h"
#include "base/sys/kept_makes.h"
#include "base/sys/log.h"
#include "base/sys/secrets.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/apps_dir.h"
#include "hub/builder/router.h"
#include "hub/core/git.h"
#include "hub/core/plugins_repo.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/spaces/folder_spaces.h"

namespace tessary::spaces {
namespace {

using base::json;
using base::ordered_json;
using base::Response;
using std::chrono::seconds;

// In bytes, counted from the end of git's message; gitIn drops what comes before.
constexpr size_t kErrorTail = 1'500;
// Limits for eachLine, in bytes: 65,536 for a status line and 8,388,608 for a diff line.
constexpr size_t kStatusLineLimit = 64 << 10;
constexpr size_t kDiffLineLimit = 8 << 20;

// The longest each kind of git run may take. gitIn stops a run that reaches its limit and reports
// that git took too long, so a slow remote holds the folder's lock no longer than this per run.
constexpr seconds kQuick{10};
constexpr seconds kStatusRun{20};
constexpr seconds kLocalRun{30};
constexpr seconds kStageRun{60};
constexpr seconds kFetchRun{45};
constexpr seconds kNetworkRun{180};
constexpr seconds kCloneRun{600};

constexpr const char* kNoRemote =
    "this repository has no remote to push to: add one with your usual git tool (git remote add origin <url>)";
constexpr const char* kAddressRefusal =
    "a repository address, such as https://github.com/team/project.git or git@github.com:team/project.git";
constexpr const char* kLibraryAddressRefusal =
    "a repository address, such as https://github.com/team/components.git or git@github.com:team/components.git";

base::HookSlot<FolderGitNeighbours>& neighbours() {
  static base::HookSlot<FolderGitNeighbours> slot;
  return slot;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// The names `git remote` lists; "origin" when among them, else the first.
std::string chosenRemote(std::string_view listing) {
  // "fork", "origin" gives "origin"; "fork", "team" gives "fork". A blank listing gives "", which
  // pushFolder answers with kNoRemote.
  std::string first;
  for (const auto& line : base::split(std::string(listing), "\n")) {
    std::string name(base::trimSpace(line));
    if (name.empty()) continue;
    if (name == "origin") return name;
    if (first.empty()) first = name;
  }
  return first;
}

// The seven two-letter codes git's porcelain status uses for a file a merge left unsettled. "AA",
// for one, is a file both sides added.
bool isUnmerged(std::string_view st) {
  for (auto u : {"DD", "AU", "UD", "UA", "DU", "AA", "UU"}) {
    if (st == u) return true;
  }
  return false;
}

bool validAddress(const std::string& url) {
  static const RE2 re(R"(^(https://|ssh://|git@[A-Za-z0-9.-]+:|file://)[^\s]+$)");
  return RE2::FullMatch(url, re);
}

// The lines of `text`, each handed to `f` until it answers false; a line
// longer than `limit` ends the reading.
template <typename F>
void eachLine(std::string_view text, size_t limit, F&& f) {
  // Handles both line endings and a last line without one: "a\r\nb" gives "a" and "b", and a final
  // newline adds no empty line. The limit is measured before the "\r" is taken off.
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (end - at > limit) return;
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    at = end + 1;
  }
}

Response answer(int status, const json& body) {
  Response w;
  base::writeJSONTo(w, status, body);
  return w;
}

// Here "kind" is present even when it is empty (git said something gitWords does not know), while
// refusal leaves an empty kind out.
Response gitErrorAnswer(const base::Error& e) {
  GitWords words = gitWords(e);
  return answer(200, json{{"ok", false}, {"error", words.sentence}, {"kind", words.kind}});
}

Response refusal(const std::string& message, std::string kind = "") {
  json body{{"ok", false}, {"error", message}};
  if (!kind.empty()) body["kind"] = kind;
  return answer(200, body);
}

// The status answer: the folder's state read afresh, plus `extra`.
Response statusAnswer(const std::string& folder, ordered_json extra = ordered_json::object()) {
  // Reads without a fetch, so answering an op never waits for the network. The extra keys go in
  // last and would replace "ok" or "status" if they had the same name.
  auto read = folderStatus(folder, false);
  if (read.error) return gitErrorAnswer(*read.error);
  ordered_json out;
  out["ok"] = true;
  out["status"] = gitStatusJSON(read.status);
  for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
  Response w;
  base::writeJSONTo(w, 200, out);
  return w;
}

// Nothing but a JSON true counts: a missing key, 1 or the text "true" reads as false.
bool flagOf(const json& body, std::string_view key) {
  const json* v = builder::bodyKey(body, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A folder that can't be read counts as empty here; git then meets the same folder and gives its
// own error.
bool hasEntries(const std::string& dir) {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator(dir, ec);
  return !ec && it != std::filesystem::directory_iterator();
}

// "/srv/team" gives "/srv" and "/team" gives "/". Expects an absolute path: one without a slash
// comes back whole.
std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The clone both clone ops share, after their own checks of the folder.
std::optional<Response> cloneInto(const std::string& url, const std::string& dir) {
  // An empty optional means the clone worked; otherwise the value is the answer to send. An
  // existing empty folder is accepted, as git clone accepts it.
  if (base::isDir(dir) && hasEntries(dir)) {
    return refusal("that folder has files in it already: choose a new or empty folder");
  }
  // git is started in the parent folder, so the parent has to exist before the run.
  if (auto st = base::makeDirs(parentOf(dir), 0755); !st) return refusal(st.error().message());
  // The "--" ends git's options, so the address and the folder are read as plain arguments
  // whatever they begin with.
  if (auto run = gitIn(parentOf(dir), kCloneRun, {"clone", "--quiet", "--", url, dir}, core::GitHooks::kept); !run.ok()) {
    return gitErrorAnswer(*run.error);
  }
  return std::nullopt;
}

// What a clone that worked made: its folder and its answer.
struct Cloned {
  std::string dir;
  json answer;
};

// Filling `out` is the sign of success: cloneOnce looks at its `dir`, which stays empty on every
// refusal and failure.
Response cloned(Cloned* out, std::string dir, json a) {
  *out = {std::move(dir), a};
  return answer(200, a);
}

// The address and the folder are checked before anything is fetched, and the space is opened once
// the files are there. "clashes" is null when there are none, not an empty list.
Response cloneFolder(apphost::Desk& desk, const std::string& urlIn, const std::string& dirIn, Cloned* out) {
  std::string url(base::trimSpace(urlIn));
  if (!validAddress(url)) return refusal(kAddressRefusal);
  auto dir = checkSpaceFolder(desk, dirIn);
  if (!dir) return refusal(dir.error().message());
  if (auto failed = cloneInto(url, *dir)) return std::move(*failed);
  auto id = openSpaceFolder(desk, *dir, "", "");
  if (!id) return refusal(id.error().message());
  base::Logf("desk: cloned %s into %s as space %s", base::maskForShow(url), *dir, *id);
  auto clashes = folderClashes(desk, *id);
  return cloned(out, *dir,
                json{{"ok", true}, {"space", *id}, {"clashes", clashes.empty() ? json() : json(clashes)}});
}

Response cloneLibrary(const std::string& urlIn, const std::string& dirIn, Cloned* out) {
  std::string url(base::trimSpace(urlIn));
  if (!validAddress(url)) return refusal(kLibraryAddressRefusal);
  std::string dir = base::cleanPath(base::expandHome(base::trimSpace(dirIn)));
  if (dir.empty() || dir[0] != '/') return refusal("the whole path of a new folder for it");
  const auto& n = neighbours().get();
  // Checked before the clone, so that nothing is fetched when there is nobody to register the
  // library with.
  if (!n.addLibraryFolder) return refusal("component libraries are not part of this build yet");
  if (auto failed = cloneInto(url, dir)) return std::move(*failed);
  auto id = n.addLibraryFolder(dir);
  if (!id) return refusal(id.error().message());
  base::Logf("desk: components: cloned %s into %s as library %s", base::maskForShow(url), dir, *id);
  return cloned(out, dir, json{{"ok", true}, {"lib", *id}});
}

// The latest clones that worked, by the key the page sent with the op, the
// address and the folder: a clone whose answer was lost, sent again, is
// given its answer instead of a refusal of the folder it filled.
struct KeptClones {
  std::mutex mu;
  base::KeptMakes<Cloned> kept{100};
};

// Kept in memory for the life of the process; after a restart a repeated clone is treated as a new
// one.
KeptClones& keptClones() {
  static KeptClones k;
  return k;
}

Response cloneOnce(apphost::Desk& desk, const std::string& op, const json& body) {
  std::string url = bodyText(body, "url"), dir = bodyText(body, "dir");
  auto asked = base::KeptMakes<Cloned>::asked(bodyText(body, "key"), {op, url, dir});
  if (!asked) return refusal(asked.error().message());
  auto& k = keptClones();
  {
    std::lock_guard lock(k.mu);
    // The kept answer is given again while the clone's .git folder is still there. If the folder
    // was deleted in the meantime, the same request clones anew.
    auto was = k.kept.made(*asked, [](const Cloned& c) { return base::isDir(c.dir + "/.git"); });
    if (was) return answer(200, was->answer);
  }
  // The clone itself runs outside the lock: a repeat that comes while the
  // first still clones finds the folder taken, as two clones did before.
  Cloned made;
  Response r = op == "clone" ? cloneFolder(desk, url, dir, &made) : cloneLibrary(url, dir, &made);
  // An empty `dir` means the clone was refused or failed. That is not kept, so the same request
  // can be tried again.
  if (!made.dir.empty()) {
    std::lock_guard lock(k.mu);
    k.kept.keep(*asked, std::move(made));
  }
  return r;
}

// No builder on the desk counts as no build running; the same goes for sideBuild.
bool anyBuild(apphost::Desk& desk) {
  auto b = desk.builder();
  return b && b->Active();
}
bool sideBuild(apphost::Desk& desk) {
  auto b = desk.builder();
  return b && b->Side();
}

// A library is checked for a component's Build first, to get the more exact sentence; after that
// any active build stops the pull, for a library and a space alike.
Response pullOp(apphost::Desk& desk, const std::string& folder, bool lib) {
  if (lib && sideBuild(desk)) {
    return refusal("a component's Build is running: pull when it finishes", "busy");
  }
  if (anyBuild(desk)) {
    return refusal("a build is running: pull when it finishes, so it doesn't write over what comes in", "busy");
  }
  // --no-rebase makes the pull a merge, which the resolve, finish and abort ops rely on. --no-edit
  // takes git's own merge message, as there is no editor to open.
  auto run = gitIn(folder, kNetworkRun, {"pull", "--no-rebase", "--no-edit"}, core::GitHooks::kept);
  if (run.ok()) {
    base::Logf("desk: folder %s: pulled", folder);
    return statusAnswer(folder);
  }
  // A pull that stops on conflicts also ends with an error from git. The status tells the two
  // apart: with unmerged files the answer is "ok": true plus "conflicts": true, so the page can
  // offer to settle them; any other failure is reported as git's error.
  auto read = folderStatus(folder, false);
  if (!read.error && !read.status.conflicts.empty()) return statusAnswer(folder, ordered_json{{"conflicts", true}});
  return gitErrorAnswer(*run.error);
}

Response initOp(const std::string& folder, const std::function<void()>& ignoreStep) {
  // An existing repository is left as it is, which makes a repeated init harmless. A .git that is
  // a file, as in a worktree or a submodule, counts too.
  if (base::fileExists(folder + "/.git") || base::isDir(folder + "/.git")) return statusAnswer(folder);
  // The user's own init.defaultBranch wins; without one the first branch is named main.
  auto branch = gitIn(folder, kQuick, {"config", "--get", "init.defaultBranch"});
  std::vector<std::string> first = {"init", "-q"};
  if (!branch.ok() || base::trimSpace(branch.output).empty()) first = {"init", "-q", "-b", "main"};
  if (auto run = gitIn(folder, kStatusRun, first); !run.ok()) {
    // The second try leaves out -b, which an older git does not know; the branch then gets git's
    // own default name.
    auto again = gitIn(folder, kStatusRun, {"init", "-q"});
    if (!again.ok()) return gitErrorAnswer(*again.error);
  }
  ignoreStep();
  return statusAnswer(folder);
}

Response remoteOp(const std::string& folder, const json& body) {
  std::string url(base::trimSpace(bodyText(body, "url")));
  if (!validAddress(url)) return refusal(kAddressRefusal);
  if (!base::isDir(folder + "/.git") && !base::fileExists(folder + "/.git")) {
    return refusal("start a repository here first");
  }
  // git refuses to add a remote whose name is taken and to change one that does not exist, so the
  // right command depends on whether origin is there.
  bool has = gitIn(folder, kQuick, {"remote", "get-url", "origin"}).ok();
  std::vector<std::string> set = has ? std::vector<std::string>{"remote", "set-url", "origin", url}
                                     : std::vector<std::string>{"remote", "add", "origin", url};
  if (auto run = gitIn(folder, kQuick, set); !run.ok()) return gitErrorAnswer(*run.error);
  base::Logf("desk: folder %s: origin is %s", folder, base::maskForShow(url));
  bool push = flagOf(body, "push");
  if (push) {
    // Without a first commit HEAD does not resolve and there is nothing to push. The remote stays
    // set and the answer says "pushed": false.
    if (!gitIn(folder, kQuick, {"rev-parse", "HEAD"}).ok()) return statusAnswer(folder, ordered_json{{"pushed", false}});
    (void)gitIn(folder, kQuick, {"branch", "--unset-upstream"});
    // The branch's upstream was dropped just before, as it may belong to another remote or
    // address; -u ties the branch to origin. The result of that drop is ignored because it fails
    // when there was no upstream. If this push fails, a later pushFolder finds no upstream and
    // sets it then.
    if (auto run = gitIn(folder, kNetworkRun, {"push", "--quiet", "-u", "origin", "HEAD"}, core::GitHooks::kept); !run.ok()) {
      return gitErrorAnswer(*run.error);
    }
  }
  return statusAnswer(folder, ordered_json{{"pushed", push}});
}

// The order matters: conflicts are ruled out, the ignore rules written, everything staged, the
// staged lines searched for secrets, and then comes the commit and, if asked for, the push.
Response commitOp(const std::string& folder, const json& body, const std::function<void()>& ignoreStep) {
  std::string message(base::trimSpace(bodyText(body, "message")));
  if (message.empty()) return refusal("say what changed, in a line");
  // Has to come before the staging: "git add" marks an unmerged file as settled, and the conflict
  // marks inside it would be committed.
  if (auto read = folderStatus(folder, false); !read.error && !read.status.conflicts.empty()) {
    return refusal("settle the files the pull could not combine first", "conflicts");
  }
  // Written before "add -A", so the apps' own data is already ignored when git collects the new
  // files.
  ignoreStep();
  if (auto run = gitIn(folder, kStageRun, {"add", "-A", "--", "."}); !run.ok()) return gitErrorAnswer(*run.error);
  // Searched after the staging because a new file shows up in the staged diff and not in a plain
  // one.
  auto found = stagedSecrets(folder);
  if (!found) return gitErrorAnswer(found.error());
  if (!found->empty()) {
    (void)gitIn(folder, kLocalRun, {"reset", "-q"});
    // The reset just above empties the staging area again and leaves the files on disk as they
    // were. The answer lists places as file:line, not the text found there.
    return answer(200, json{{"ok", false},
                            {"kind", "secrets"},
                            {"found", *found},
                            {"error", "Not committed: these lines look like a password, key or token, and your team "
                                      "(and git's history) would keep them: " +
                                          base::join(*found, ", ")}});
  }
  bool push = flagOf(body, "push");
  // No names means nothing is staged. If this diff itself fails, `nothing` stays false and the
  // commit goes ahead, leaving git to say what is wrong.
  auto staged = gitIn(folder, kStatusRun, {"diff", "--cached", "--name-only"});
  bool nothing = staged.ok() && base::trimSpace(staged.output).empty();
  // With push set, an empty commit is no refusal: earlier commits may still wait to be pushed. So
  // when a commit worked and its push failed, sending the same request again skips the commit and
  // pushes.
  if (nothing && !push) return refusal("nothing has changed since the last commit");
  if (!nothing) {
    if (auto run = gitIn(folder, kStageRun, {"commit", "-q", "-m", message}, core::GitHooks::kept); !run.ok()) {
      return gitErrorAnswer(*run.error);
    }
  }
  if (push) {
    if (auto st = pushFolder(folder); !st) return gitErrorAnswer(st.error());
  }
  base::Logf("desk: folder %s: committed%s", folder, push ? " and pushed" : "");
  return statusAnswer(folder);
}

// Settles one file of a stopped merge by taking one side whole; the merge itself is closed by the
// finish op.
Response resolveOp(const std::string& folder, const json& body) {
  std::string raw = bodyText(body, "path");
  std::string path = raw;
  for (auto& c : path) {
    if (c == '\\') c = '/';
  }
  path = base::cleanPath(path);
  // Judged after cleaning, so steps upwards inside the path count: "notes/../../x" becomes "../x"
  // and is refused, while "notes/../a.md" becomes "a.md" and passes. A leading slash or backslash
  // is looked for in the text as sent.
  if (path == "." || path == ".." || path.starts_with("../") || raw.starts_with("/") || raw.starts_with("\\")) {
    return answer(400, json{{"ok", false}, {"error", "a file in the folder, please"}});
  }
  std::string take = bodyText(body, "take");
  // In a merge git's "ours" is the branch checked out here and "theirs" is what the pull brought
  // in.
  std::string side = take == "mine" ? "--ours" : take == "theirs" ? "--theirs" : "";
  if (side.empty()) return answer(400, json{{"ok", false}, {"error", "take mine or theirs"}});
  auto checkout = gitIn(folder, kLocalRun, {"checkout", side, "--", path});
  // Staging the file is what marks it settled. The checkout fails when the chosen side deleted the
  // file, as there is no version to take; removing the file then settles it as deleted. If that
  // fails too, the checkout's error is the one reported.
  if (checkout.ok()) {
    if (auto run = gitIn(folder, kLocalRun, {"add", "--", path}); !run.ok()) return gitErrorAnswer(*run.error);
  } else if (!gitIn(folder, kLocalRun, {"rm", "-q", "--", path}).ok()) {
    return gitErrorAnswer(*checkout.error);
  }
  return statusAnswer(folder);
}

base::KeyedLocks& folderLocks() {
  static base::KeyedLocks l;
  return l;
}

}  // namespace

void setFolderGitNeighbours(FolderGitNeighbours n) { neighbours().set(std::move(n)); }

// The one way git is run here. On success the error is empty and the output is git's; on a
// non-zero exit both the output and an error with git's own words come back.
GitOut gitIn(const std::string& folder, seconds timeout, const std::vector<std::string>& args, core::GitHooks hooks) {
  if (!core::gitAvailable()) return {"", core::errNoGit()};
  // The options in front apply to git itself, so they must stand before the subcommand in `args`.
  std::vector<std::string> argv = core::gitSafeOptions(hooks);
  argv.insert(argv.end(), args.begin(), args.end());
  std::string ssh = base::envOr("GIT_SSH_COMMAND");
  // Nobody can answer a question here, so git and ssh are told to fail at once instead of waiting
  // for a password until the timeout. A GIT_SSH_COMMAND from the environment is kept, with the
  // option added at its end.
  std::map<std::string, std::string> env = {
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_ASKPASS", ""},
      {"SSH_ASKPASS", ""},
      {"GIT_SSH_COMMAND", (ssh.empty() ? std::string("ssh") : ssh) + " -o BatchMode=yes"},
  };
  core::GitRun run = core::runGit(folder, timeout, argv, env);
  if (!run.error) return {std::move(run.out), std::nullopt};
  if (run.error->is(base::ErrorKind::timeout)) return {"", base::Error("git took too long and was stopped")};
  // Anything but an exit status is a git that did not start (or no git).
  if (!run.error->message().starts_with("exit status")) return {"", *run.error};
  // git mostly explains itself on the error stream, but some failures, such as a merge conflict,
  // are told on the output, which is used when the first is blank.
  std::string text(base::trimSpace(run.err));
  if (text.empty()) text = base::trimSpace(run.out);
  // Keeps the end, where git usually puts the reason: of 2,000 bytes, the last 1,500 stay.
  if (text.size() > kErrorTail) text = text.substr(text.size() - kErrorTail);
  return {std::move(run.out), base::Error(text)};
}

GitWords gitWords(const base::Error& error) {
  if (core::isErrNoGit(error)) return {error.message(), "no_git"};
  const std::string& said = error.message();
  // The lower-case copy is for matching; the sentence shown keeps git's own spelling. The first
  // group that matches wins, and a text that matches none is passed on as it is with an empty
  // kind.
  std::string lower = base::toLowerASCII(said);
  GitWords w{said, ""};
  if (containsAny(lower, {"authentication failed", "could not read username", "permission denied (publickey",
                          "terminal prompts disabled", "host key verification failed"})) {
    w = {"git could not sign in to the remote. Sign in once with your usual git tool (a push or pull from a "
         "terminal or your editor), then try again here.\n\n" +
             said,
         "auth"};
  } else if (containsAny(lower, {"[rejected]", "non-fast-forward", "fetch first"})) {
    w = {"Someone pushed first: Pull, then Push again.", "need_pull"};
  } else if (containsAny(lower, {"would be overwritten by merge", "your local changes"})) {
    w = {"You have changes that the pull would overwrite: Commit them first, then Pull.", "commit_first"};
  } else if (containsAny(lower, {"please tell me who you are", "author identity unknown"})) {
    w = {"git does not know your name yet. Run once in a terminal: git config --global user.name \"Your Name\" and "
         "git config --global user.email you@example.com",
         "who"};
  }
  // git's own text can carry an address with its password; never show it.
  w.sentence = base::hideURLPasswords(w.sentence);
  return w;
}

std::string areaOf(std::string_view path) {
  if (path == kSpaceFile) return "space";
  if (path == "NOTES.md" || path.starts_with("notes/")) return "notes";
  if (path.starts_with("apps/")) {
    std::string_view rest = path.substr(5);
    auto slash = rest.find('/');
    if (slash != std::string_view::npos && slash > 0) return "app:" + std::string(rest.substr(0, slash));
  }
  return "other";
}

// "upstream", "remote_url" and "fetch_error" are left out when empty; the other keys are present
// in every answer, with empty arrays for no changes or conflicts.
ordered_json gitStatusJSON(const GitStatus& s) {
  ordered_json o;
  o["git"] = s.git;
  o["branch"] = s.branch;
  if (!s.upstream.empty()) o["upstream"] = s.upstream;
  o["ahead"] = s.ahead;
  o["behind"] = s.behind;
  o["changes"] = ordered_json::array();
  for (const auto& c : s.changes) {
    o["changes"].push_back(ordered_json{{"path", c.path}, {"status", c.status}, {"area", c.area}});
  }
  o["conflicts"] = s.conflicts;
  if (s.conflicts.empty()) o["conflicts"] = ordered_json::array();
  o["merging"] = s.merging;
  o["remote"] = s.remote;
  if (!s.remoteURL.empty()) o["remote_url"] = s.remoteURL;
  if (!s.fetchError.empty()) o["fetch_error"] = s.fetchError;
  return o;
}

// Reads the text of "git status --porcelain=v1 --branch". "## main...origin/main [ahead 2, behind
// 1]" gives branch main, upstream origin/main, 2 and 1. Changes and conflicts are added to what
// `s` already holds, so pass a fresh one.
void parseGitStatus(std::string_view text, GitStatus& s) {
  static const RE2 counts(R"(\[(?:ahead (\d+))?(?:, )?(?:behind (\d+))?\])");
  eachLine(text, kStatusLineLimit, [&](std::string_view line) {
    if (line.starts_with("## ")) {
      std::string_view head = line.substr(3);
      // The prefix is 18 bytes long; "No commits yet on main" leaves "main".
      if (head.starts_with("No commits yet on ")) head.remove_prefix(18);
      auto cut = head.find("...");
      std::string_view before = head.substr(0, cut);
      // Cut at the first space, so a detached "HEAD (no branch)" gives "HEAD".
      s.branch = std::string(before.substr(0, before.find(' ')));
      if (cut != std::string_view::npos) {
        std::string_view after = base::trimSpace(head.substr(cut + 3));
        s.upstream = std::string(after.substr(0, after.find(' ')));
        std::string ahead, behind;
        // A side that is missing comes back as empty text, which does not parse and gives 0:
        // "[behind 3]" is 0 and 3. "[gone]" does not match at all and leaves both counts as they
        // were.
        if (RE2::PartialMatch(std::string(after), counts, &ahead, &behind)) {
          int64_t n = 0;
          s.ahead = base::parseInt(ahead, n) ? n : 0;
          s.behind = base::parseInt(behind, n) ? n : 0;
        }
      }
      return true;
    }
    // Two status letters, a space and at least one byte of path make four; anything shorter is no
    // change line.
    if (line.size() < 4) return true;
    GitChange c;
    c.status = std::string(line.substr(0, 2));
    c.path = core::porcelainFile(line);
    c.area = areaOf(c.path);
    // An unsettled file is listed twice, among the conflicts and among the changes.
    if (isUnmerged(c.status)) s.conflicts.push_back(c.path);
    s.changes.push_back(std::move(c));
    return true;
  });
}

StatusRead folderStatus(const std::string& folder, bool fetch) {
  StatusRead r;
  if (!core::gitAvailable()) {
    r.error = core::errNoGit();
    return r;
  }
  // Not being a repository is a state, not an error: the status comes back with `git` false and
  // the rest at its defaults.
  if (!base::isDir(folder + "/.git")) return r;
  r.status.git = true;
  if (auto remotes = gitIn(folder, kQuick, {"remote"}); remotes.ok() && !base::trimSpace(remotes.output).empty()) {
    r.status.remote = true;
    if (auto url = gitIn(folder, kQuick, {"remote", "get-url", chosenRemote(remotes.output)}); url.ok()) {
      r.status.remoteURL = base::hideURLPasswords(base::trimSpace(url.output));
    }
  }
  // A failed fetch is noted beside the status instead of ending the read, so offline the page
  // still sees the local changes, with ahead and behind counted from the last fetch that worked.
  if (fetch && r.status.remote) {
    if (auto run = gitIn(folder, kFetchRun, {"fetch", "--quiet"}); !run.ok()) {
      r.status.fetchError = gitWords(*run.error).sentence;
    }
  }
  // v1 pins the format parseGitStatus reads. Untracked files are listed one by one because git
  // would otherwise show a new folder as just "apps/", which areaOf could not assign to an app.
  auto run = gitIn(folder, kStatusRun, {"status", "--porcelain=v1", "--branch", "--untracked-files=all"});
  if (!run.ok()) {
    r.error = run.error;
    return r;
  }
  parseGitStatus(run.output, r.status);
  // git keeps MERGE_HEAD until the merge is committed or aborted, so `merging` stays true after
  // the last conflict is settled, until finish or abort.
  r.status.merging = base::fileExists(folder + "/.git/MERGE_HEAD");
  return r;
}

// Expects a diff without context lines, since those would not be counted. "@@ -4,0 +12,2 @@" sets
// the line to 12, so a secret in the second added line is reported as 13; removed lines do not
// move the count.
std::vector<std::string> secretLinesIn(std::string_view diff) {
  static const RE2 hunk(R"(^@@ -\d+(?:,\d+)? \+(\d+))");
  std::vector<std::string> found;
  std::string file;
  int64_t line = 0;
  eachLine(diff, kDiffLineLimit, [&](std::string_view text) {
    if (text.starts_with("+++ ")) {
      std::string_view name = text.substr(4);
      if (name.starts_with("b/")) name.remove_prefix(2);
      file = std::string(name);
    } else if (text.starts_with("@@")) {
      std::string n;
      if (RE2::PartialMatch(std::string(text), hunk, &n)) base::parseInt(n, line);
    } else if (text.starts_with("+")) {
      if (base::maskSecrets(text.substr(1)).count > 0) found.push_back(base::format("%s:%d", file, line));
      ++line;
    }
    // Answering false ends the reading once kMaxSecretFindings places are found.
    return found.size() < kMaxSecretFindings;
  });
  return found;
}

base::Result<std::vector<std::string>> stagedSecrets(const std::string& folder) {
  // -U0 leaves out the context lines that would upset the line count in secretLinesIn; the other
  // two options keep the user's colour settings and outside diff tools from changing the format.
  auto run = gitIn(folder, kStageRun, {"diff", "--cached", "-U0", "--no-color", "--no-ext-diff"});
  if (!run.ok()) return base::fail(*run.error);
  return secretLinesIn(run.output);
}

base::Status pushFolder(const std::string& folder) {
  GitOut run;
  // "@{u}" resolves when the branch has an upstream, and a plain push then goes there. Otherwise
  // the first push names the remote and sets the upstream with -u, so the next one takes the short
  // way.
  if (gitIn(folder, kQuick, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"}).ok()) {
    run = gitIn(folder, kNetworkRun, {"push", "--quiet"}, core::GitHooks::kept);
  } else {
    auto remotes = gitIn(folder, kQuick, {"remote"});
    std::string name = remotes.ok() ? chosenRemote(remotes.output) : "";
    if (name.empty()) return base::fail(kNoRemote);
    run = gitIn(folder, kNetworkRun, {"push", "--quiet", "-u", name, "HEAD"}, core::GitHooks::kept);
  }
  if (!run.ok()) return base::fail(*run.error);
  return {};
}

base::Status ensureLibraryGitignore(const std::string& folder) {
  return apphost::ensureIgnoreBlock(folder, "__pycache__/", "# Tessary: Python's caches\n__pycache__/\n*.pyc\n");
}

// The folder stays locked while the returned lock lives, so the caller has to keep it in a
// variable.
std::unique_lock<std::mutex> lockFolder(const std::string& folder) {
  return std::unique_lock(folderLocks().of(folder));
}

Response folderGitAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto read = base::readJSON(r, kFolderGitBodyLimit, body); !read) {
    return answer(400, json{{"ok", false}, {"error", read.error().message()}});
  }
  if (!body.is_object()) return answer(400, json{{"ok", false}, {"error", "the body is not a JSON object"}});
  std::string op = bodyText(body, "op");
  const auto& n = neighbours().get();
  // Needs no folder, and so is answered before one is looked up. Anything but an array from the
  // neighbour is shown as an empty list.
  if (op == "elsewhere") {
    json folders = n.foldersElsewhere ? n.foldersElsewhere() : json::array();
    return answer(200, json{{"ok", true}, {"folders", folders.is_array() ? folders : json::array()}});
  }
  if (op == "clone" || op == "clone_lib") return cloneOnce(desk, op, body);

  std::string lib = bodyText(body, "lib");
  std::string folder;
  // A "lib" in the body wins over a "space". An unknown id leaves `folder` empty and is refused
  // below, with the sentence that fits.
  if (!lib.empty()) {
    if (n.libraryFolder) {
      if (auto f = n.libraryFolder(desk, lib)) folder = *f;
    }
  } else if (auto f = spaceFolder(bodyText(body, "space"))) {
    folder = *f;
  }
  if (folder.empty() || !base::isDir(folder)) {
    return refusal(lib.empty() ? "this space is not kept in a folder here" : "no such library");
  }
  // Handed to init and commit so that each runs it at its own point. Its result is dropped: an
  // ignore file that can't be written does not stop the op.
  auto ignoreStep = [&] {
    (void)(lib.empty() ? ensureFolderGitignore(folder) : ensureLibraryGitignore(folder));
  };

  // Held until the answer is made, so the steps of one op are not mixed with those of another on
  // the same folder; even a status waits for a running pull.
  auto held = lockFolder(folder);
  if (op == "status") {
    auto read = folderStatus(folder, flagOf(body, "fetch"));
    if (read.error) return gitErrorAnswer(*read.error);
    ordered_json out{{"ok", true}, {"status", gitStatusJSON(read.status)}};
    Response w;
    base::writeJSONTo(w, 200, out);
    return w;
  }
  if (op == "init") return initOp(folder, ignoreStep);
  if (op == "pull") return pullOp(desk, folder, !lib.empty());
  if (op == "push") {
    if (auto st = pushFolder(folder); !st) return gitErrorAnswer(st.error());
    return statusAnswer(folder);
  }
  if (op == "abort") {
    // Puts the folder back to where it was before the merge; git gives an error when no merge is
    // under way.
    if (auto run = gitIn(folder, kLocalRun, {"merge", "--abort"}); !run.ok()) return gitErrorAnswer(*run.error);
    return statusAnswer(folder);
  }
  if (op == "remote") return remoteOp(folder, body);
  if (op == "commit") return commitOp(folder, body, ignoreStep);
  if (op == "finish") {
    if (auto read = folderStatus(folder, false); !read.error && !read.status.conflicts.empty()) {
      return refusal("some files still need settling", "conflicts");
    }
    // No staging is needed here, as resolve staged each file it settled. --no-edit takes the
    // message git prepared for the merge.
    if (auto run = gitIn(folder, kStageRun, {"commit", "-q", "--no-edit"}, core::GitHooks::kept); !run.ok()) {
      return gitErrorAnswer(*run.error);
    }
    return statusAnswer(folder);
  }
  if (op == "resolve") return resolveOp(folder, body);
  return answer(400, json{{"ok", false}, {"error", "no such op"}});
}

}  // namespace tessary::spaces
