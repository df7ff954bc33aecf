// A page's history, undo of its newest change, and keeping collections in
// step with their remotes.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/sys/procenv.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/core/git.h"
#include "hub/library/git.h"
#include "hub/library/library.h"
#include "hub/library/library_detail.h"

namespace tessary::library {
namespace {

using base::Error;
using base::fail;

// Five minutes. Atomic because setSyncIntervalForTest may store while SyncLoop reads.
std::atomic<int64_t> gSyncIntervalMs{300'000};

// The paths git holds unmerged in the folder's index.
std::vector<std::string> unmerged(const std::string& dir) {
  GitOutput g = git(dir, {"diff", "-z", "--name-only", "--diff-filter=U"});
  std::vector<std::string> out;
  if (!g.ok()) return out;
  for (const std::string& p : base::split(g.output, std::string_view("\0", 1))) {
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

}  // namespace

std::vector<Change> Collection::History(std::string_view path, int n) const {
  auto r = resolve(path);
  if (!r || r->readOnly || n <= 0) return {};
  GitOutput g = git(dir_, {"log", "-" + std::to_string(n), "--format=%h%x1f%an%x1f%s%x1f%ad",
                           "--date=format:%Y-%m-%d %H:%M", "--", literalPath(r->rel)});
  if (!g.ok()) return {};
  std::vector<Change> out;
  for (const std::string& line : base::split(base::trimSpace(g.output), "\n")) {
    auto f = base::split(line, "\x1f");
    if (f.size() != 4) continue;
    out.push_back({f[0], f[1], f[2], f[3]});
  }
  return out;
}

std::string Collection::Version(std::string_view path) const {
  auto h = History(path, 1);
  return VersionAfter(path, h.size() == 1 ? h[0].Commit : "");
}

std::string Collection::VersionAfter(std::string_view path, const std::string& commit) const {
  auto r = resolve(path);
  if (!r) return "";
  struct stat st;
  bool examined = ::stat(r->file.c_str(), &st) == 0;
  std::string secs = examined ? std::to_string(st.st_mtim.tv_sec) : "";
  if (!r->readOnly && !commit.empty()) return examined ? commit + "-" + secs : commit;
  return secs;
}

void Library::recoverCutSync() {
  std::string note = root_ + "/.sync.json";
  auto text = base::readRegularFile(note, 4096);
  if (!text) return;
  auto v = base::parseJSON(*text);
  std::string name = v && v->is_object() ? v->value("collection", "") : "";
  std::string dir = root_ + "/" + name;
  struct stat st;
  if (validCollectionName(name) && (::stat((dir + "/.git/rebase-merge").c_str(), &st) == 0 ||
                                    ::stat((dir + "/.git/rebase-apply").c_str(), &st) == 0)) {
    // Back on its branch, with what the rebase had put aside; the next sync
    // pulls again.
    GitOutput abort = git(dir, {"rebase", "--abort"});
    base::Logf("library %s: a sync cut off by a stop in the middle of its rebase: %s", name,
               abort.ok() ? "put back" : trimmed(abort));
  }
  ::unlink(note.c_str());
}

Status Library::Sync(const library::Collection& c) {
  std::lock_guard lock(mu_);
  recoverCutSync();
  std::vector<std::string> notes;
  if (core::gitAvailable()) {
    if (hasRemote(c.dir())) {
      // Noted while the pull runs: a rebase that a stop cuts off leaves the
      // collection on no branch, where later commits would be lost.
      std::string note = root_ + "/.sync.json";
      nlohmann::json j = {{"collection", c.Name}};
      (void)base::writeFileAtomic(note, j.dump() + "\n", 0600);
      // The hub commits the replayed local changes and the autostash.
      GitOutput pull = gitAsHub(c.dir(), {"pull", "--quiet", "--rebase", "--autostash"});
      if (!pull.ok()) (void)git(c.dir(), {"rebase", "--abort"});
      ::unlink(note.c_str());
      std::vector<std::string> clashed = pull.ok() ? unmerged(c.dir()) : std::vector<std::string>{};
      if (!clashed.empty()) {
        // The pull itself went through, but the uncommitted changes it put
        // aside could not be laid back: git leaves them in its stash and the
        // pages half merged. The pulled pages stay, whole.
        std::vector<std::string> back = {"checkout", "-q", "HEAD", "--"};
        for (const auto& p : clashed) back.push_back(literalPath(p));
        (void)git(c.dir(), back);
        notes.push_back("pull: your uncommitted change to " + base::join(clashed, ", ") +
                        (clashed.size() == 1 ? " clashes" : " clash") +
                        " with the pulled one; it is kept in git's stash");
      }
      if (!pull.ok()) {
        notes.push_back("pull: " + trimmed(pull));
      } else if (GitOutput push = git(c.dir(), {"push", "--quiet"}); !push.ok()) {
        notes.push_back("push: " + trimmed(push));
      }
    }
    for (const Mount& m : c.Mounts) {
      if (!m.Pull) continue;
      GitOutput pull = git(base::expandHome(m.Path), {"pull", "--quiet", "--ff-only"});
      if (!pull.ok()) notes.push_back(m.Name + ": " + trimmed(pull));
    }
  }
  SyncResult result;
  result.atMs = base::nowMs();
  result.Error = base::join(notes, "; ");
  state_[c.Name] = result;
  if (result.Error.empty()) return {};
  base::Logf("library %s: sync: %s", c.Name, result.Error);
  return fail(Error(result.Error));
}

std::optional<SyncResult> Library::LastSync(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = state_.find(name);
  if (it == state_.end()) return std::nullopt;
  return it->second;
}

void Library::SyncLoop(std::stop_token stop) {
  std::mutex waitMu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    for (const library::Collection& c : Collections()) {
      if (stop.stop_requested()) return;
      (void)Sync(c);
    }
    std::unique_lock lock(waitMu);
    // The predicate never holds, so the wait ends only when the interval is over or stop is
    // requested.
    cv.wait_for(lock, stop, std::chrono::milliseconds(gSyncIntervalMs.load()), [] { return false; });
  }
}

Result<std::string> Library::Undo(const library::Collection& c, std::string_view path,
                                  const std::string& commitID, std::string_view agent) {
  (void)TRY(c.writable(path));
  if (!versioned(c.dir())) {
    return fail(base::errorf("undo needs the page's history: %s", core::errNoGit()));
  }
  auto newest = c.History(path, 1);
  if (newest.empty() || newest[0].Commit != commitID) {
    return fail(Error("only the page's newest change can be undone here; it has changed since"));
  }
  detail::actReached("undo checked");
  std::lock_guard lock(mu_);
  // Again under the lock: a change that landed while the undo waited for it
  // is the newest now, and reverting the older one below it undoes the
  // wrong change.
  newest = c.History(path, 1);
  if (newest.empty() || newest[0].Commit != commitID) {
    return fail(Error("only the page's newest change can be undone here; it has changed since"));
  }
  GitOutput show = git(c.dir(), {"show", "--name-only", "--format=", commitID});
  if (!show.ok() || trimmed(show).find('\n') != std::string::npos) {
    return fail(Error("that change touched more than this page; undo it with git"));
  }
  std::vector<std::string> files = commitFiles(c.dir(), commitID);
  return stagedAct(c, cleanAgent(agent), "undo: " + newest[0].Why, files, [&]() -> Status {
    GitOutput revert = git(c.dir(), {"revert", "--no-commit", commitID});
    if (revert.ok()) return {};
    (void)git(c.dir(), {"revert", "--abort"});
    return fail(base::errorf("git revert: %s", revert.output));
  });
}

namespace detail {
void setSyncIntervalForTest(std::chrono::milliseconds interval) {
  gSyncIntervalMs.store(interval.count());
}
}  // namespace detail

}  // namespace tessary::library
