#include "hub/builder/history.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/sys/file_lock.h"
#include "base/sys/files.h"
#include "base/sys/kept_makes.h"
#include "base/sys/log.h"
#include "base/sys/stamps.h"
#include "base/sys/sys.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/builder/app_ops.h"
#include "hub/core/dirs.h"
#include "hub/core/plugin_id.h"

namespace tessary::builder {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using base::Status;
using base::fail;

constexpr size_t kKeep = 20;
constexpr const char* kStageSuffix = ".restore-tmp";
// A version being kept, and one being removed, lie under these names: no
// listing takes a name that begins with ".", so a version is listed only
// while it is whole. What a kill leaves under them is removed by the next
// call on the app.
constexpr std::string_view kKeeping = ".keeping-";
constexpr std::string_view kGoing = ".gone-";
constexpr const char* kUndoLine =
    "pressed Undo: the app's files are back to how they were before your last change";
constexpr const char* kRestoreLine =
    "restored an earlier version from History: the app's files are that version now";

// ---- hooks -----------------------------------------------------------------

std::mutex hooksMu;
HistoryHooks& hooksSlot() {
  static HistoryHooks h;
  return h;
}
std::function<void(std::string_view)>& stageHookSlot() {
  static std::function<void(std::string_view)> h;
  return h;
}

void historyCloseApp(const std::string& id) {
  std::function<void(const std::string&)> close;
  {
    std::lock_guard lock(hooksMu);
    close = hooksSlot().closeApp;
  }
  if (close) close(id);
}

void stageStep(std::string_view step) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(hooksMu);
    hook = stageHookSlot();
  }
  if (hook) hook(step);
}

// One lock per app folder: Undo, Restore and keeping a version of one app
// never interleave (they share the stage beside it).
std::mutex& folderLock(const std::string& dir) {
  static base::KeyedLocks locks;
  return locks.of(dir);
}

// The restores done in this run: the version each kept of the state before
// it, under the newest version its page showed, with the app folder and the
// version it put back. A Restore sent again after its answer was lost (or
// the same one from a tab with the same list) finds that version still on
// top and is answered as done: refused as from an old list, it would say
// nothing was restored, and pressed once more it would keep a second copy
// of the state. Read and written holding the app folder's lock as well.
std::mutex restoresMu;
base::KeptMakes<std::string>& restoresDone() {
  static base::KeptMakes<std::string> done;
  return done;
}

// "" (nothing looked up or kept) for a Restore that names no newest.
std::string restoreAsked(const apphost::App& app, const std::string& at, std::string_view newest) {
  return base::KeptMakes<std::string>::asked(newest, {app.dir, at}).value_or("");
}

// ---- names -----------------------------------------------------------------

bool idOf(std::string_view s, bool underscore) {
  if (s.empty() || s.size() > 48) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              (i > 0 && (c == '-' || (underscore && c == '_')));
    if (!ok) return false;
  }
  return true;
}

bool pairOf(std::string_view rest, std::string& a, std::string& b) {
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  a = std::string(rest.substr(0, slash));
  b = std::string(rest.substr(slash + 1));
  return idOf(a, true) && idOf(b, true);
}

// ---- files -----------------------------------------------------------------

bool lexists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// The app-file rule without data (app_ops.h).
std::vector<std::string> codeFiles(const std::string& dir) { return appFiles(dir, WithData::no); }

// A regular file read whole; a link in its place is refused.
Result<std::string> historyReadRegular(const std::string& path) {
  int fd = TRY(base::sys::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  base::sys::FdCloser closer(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(base::errorf("%s is not a regular file", path));
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read", path, errno));
    }
    if (n == 0) break;
    if (got + static_cast<size_t>(n) > out.size()) out.resize(got + static_cast<size_t>(n));
    std::copy(buf, buf + n, out.data() + got);
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

enum class Sync { no, yes };

Status writeRegular(const std::string& path, std::string_view bytes) {
  // plain write: copies go into a folder made new for them (a stage, a
  // snapshot), which a rename or the swap puts in place.
  int fd = TRY(base::sys::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  base::sys::FdCloser closer(fd);
  TRY(base::sys::writeAll(fd, bytes, path));
  return closer.close(path);
}

Status syncRegular(const std::string& path) {
  int fd = TRY(base::sys::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  base::sys::FdCloser closer(fd);
  if (::fdatasync(fd) != 0) return fail(Error::fromErrno("fdatasync", path, errno));
  return closer.close(path);
}

// Puts the written files' data on the disk, several files at once: one by
// one, each waits for a journal commit of its own, and a stage of a few
// hundred files took seconds. The first failure is the answer.
Status syncAll(const std::string& dir, const std::vector<std::string>& files) {
  constexpr size_t kSyncers = 8;
  std::atomic<size_t> next{0};
  std::mutex mu;
  Status first;
  auto work = [&] {
    for (size_t i; (i = next++) < files.size();) {
      if (auto st = syncRegular(dir + "/" + files[i]); !st) {
        std::lock_guard lock(mu);
        if (first) first = st;
        next = files.size();
      }
    }
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < std::min(kSyncers, files.size()); t++) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers; this thread does the rest
    }
  }
  work();
  for (auto& t : helpers) t.join();
  return first;
}

// Makes the folders of `rel`'s parent below `base` (0755), refusing a link
// or a file on the way: a link there would let a write land outside.
Status parentDirs(const std::string& base, const std::string& rel) {
  auto parts = base::split(rel, "/");
  std::string at = base;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    at += "/" + parts[i];
    struct stat st{};
    if (::lstat(at.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return fail(base::errorf("%s is in the way of a folder", at));
    }
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)
      return fail(Error::fromErrno("mkdir", at, errno));
  }
  return {};
}

// With Sync::yes the copies are on the disk when this returns.
Status copyList(const std::string& from, const std::string& to,
                const std::vector<std::string>& files, Sync sync) {
  for (const auto& f : files) {
    auto bytes = TRY(historyReadRegular(from + "/" + f));
    TRY(parentDirs(to, f));
    TRY(writeRegular(to + "/" + f, bytes));
  }
  if (sync == Sync::yes) TRY(syncAll(to, files));
  return {};
}

Status moveInto(const std::string& from, const std::string& toBase, const std::string& rel) {
  TRY(parentDirs(toBase, rel));
  return base::sys::rename(from, toBase + "/" + rel);
}

void historyRemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Takes a version out of the list in one rename, then removes it.
void removeVersion(const std::string& hd, const std::string& name) {
  std::string going = hd + "/" + std::string(kGoing) + name;
  if (lexists(hd + "/" + name) && ::rename((hd + "/" + name).c_str(), going.c_str()) != 0) {
    historyRemoveAll(hd + "/" + name);
    return;
  }
  historyRemoveAll(going);
}

// Removes what a kill left of a version being kept or removed.
void removeHalfVersions(const std::string& hd) {
  std::error_code ec;
  std::vector<std::string> left;
  for (fs::directory_iterator it(hd, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(kKeeping) || name.starts_with(kGoing)) left.push_back(it->path().string());
  }
  for (const auto& path : left) historyRemoveAll(path);
}

// ---- the stage -------------------------------------------------------------
//
// "<app>.restore-tmp" beside the app folder (same file system, so renames
// work): "new/" the files to put in, "old/" the app's code files moved out,
// and "commit.json" once "new/" is complete. Without commit.json a stage is
// thrown away; with it, it is carried through. Carrying through moves every
// code file of the app into "old/" while "new/" is still whole, then each
// file of "new/" into the app; a file missing from "new/" shows that the
// first half is done, so a stopped run picks up where it was.

enum class Op { revert, restore };

struct Plan {
  Op op = Op::revert;
  std::string id;
  std::string version;
  std::vector<std::string> files;
};

std::string stageOf(const std::string& appDir) {
  std::string d = appDir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d + kStageSuffix;
}

std::string planPath(const std::string& stage) { return stage + "/commit.json"; }

Status writePlan(const std::string& stage, const Plan& p) {
  base::ordered_json j;
  j["op"] = p.op == Op::revert ? "revert" : "restore";
  j["id"] = p.id;
  j["version"] = p.version;
  j["files"] = p.files;
  auto text = TRY(base::encodeJSON(j));
  return base::writeFileAtomic(planPath(stage), text, 0600);
}

bool readPlan(const std::string& stage, Plan& p) {
  base::json j;
  if (!base::readJSONFile(planPath(stage), j) || !j.is_object()) return false;
  try {
    p.op = j.at("op").get<std::string>() == "revert" ? Op::revert : Op::restore;
    p.id = j.at("id").get<std::string>();
    p.version = j.at("version").get<std::string>();
    p.files = j.at("files").get<std::vector<std::string>>();
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void finish(const std::string& appDir, const std::string& stage, const Plan& p) {
  removeEmptyDirs(appDir);
  if (p.op == Op::revert) removeVersion(histDir(p.id), p.version);
  noteWentBack(p.id, p.op == Op::revert ? kUndoLine : kRestoreLine);
  ::unlink(planPath(stage).c_str());
  historyRemoveAll(stage);
  historyCloseApp(p.id);
  if (p.op == Op::revert) {
    base::Logf("desk: %s went back to its version of %s", p.id, p.version);
  } else {
    base::Logf("desk: %s restored to its version of %s", p.id, p.version);
  }
}

Status carryThrough(const std::string& appDir, const std::string& stage, const Plan& p) {
  const std::string fresh = stage + "/new", old = stage + "/old";
  bool begun = std::any_of(p.files.begin(), p.files.end(),
                           [&](const std::string& f) { return !lexists(fresh + "/" + f); });
  if (!begun) {
    for (const auto& f : codeFiles(appDir)) TRY(moveInto(appDir + "/" + f, old, f));
    stageStep("moved-old");
  }
  for (const auto& f : p.files) {
    if (!lexists(fresh + "/" + f)) continue;
    TRY(moveInto(fresh + "/" + f, appDir, f));
    stageStep("installed");
  }
  return {};
}

// Puts the app back as it was: the files put in go back to "new/", the old
// ones come back from "old/".
Status rollBack(const std::string& appDir, const std::string& stage, const Plan& p) {
  const std::string fresh = stage + "/new", old = stage + "/old";
  for (const auto& f : p.files) {
    if (!lexists(fresh + "/" + f) && lexists(appDir + "/" + f))
      TRY(moveInto(appDir + "/" + f, fresh, f));
  }
  // "old/" holds only code files, so the rule with data lists all of them.
  for (const auto& f : appFiles(old, WithData::yes)) TRY(moveInto(old + "/" + f, appDir, f));
  if (::unlink(planPath(stage).c_str()) != 0 && errno != ENOENT)
    return fail(Error::fromErrno("unlink", planPath(stage), errno));
  return {};
}

// Carries a committed stage through; when that fails, puts the app back.
Status swapIn(const std::string& appDir, const std::string& stage, const Plan& p) {
  auto st = carryThrough(appDir, stage, p);
  if (st) {
    finish(appDir, stage, p);
    return {};
  }
  if (auto back = rollBack(appDir, stage, p); !back) {
    // Left committed: the next call on this app tries again.
    base::Logf("desk: %s could not be put back after a failed change: %s", p.id,
               back.error().message());
    return st;
  }
  historyRemoveAll(stage);
  return st;
}

// The caller holds the app folder's lock.
void recoverLocked(const std::string& id, const std::string& appDir) {
  removeHalfVersions(histDir(id));
  std::string stage = stageOf(appDir);
  if (!lexists(stage)) return;
  Plan p;
  if (!readPlan(stage, p)) {
    historyRemoveAll(stage);
    return;
  }
  if (p.id.empty()) p.id = id;
  base::Logf("desk: %s: finishing a change of its files that was cut short", p.id);
  if (auto st = swapIn(appDir, stage, p); !st) {
    base::Logf("desk: %s: the cut-short change did not finish: %s", p.id, st.error().message());
  }
}

// Copies the version's files into a fresh stage's "new/".
Result<std::vector<std::string>> stageVersion(const std::string& versionDir,
                                              const std::string& stage) {
  historyRemoveAll(stage);
  TRY(base::makeDirs(stage + "/new", 0755));
  TRY(base::makeDirs(stage + "/old", 0755));
  auto files = codeFiles(versionDir);
  if (auto st = copyList(versionDir, stage + "/new", files, Sync::yes); !st) {
    historyRemoveAll(stage);
    return fail(st.error());
  }
  return files;
}

Status commitAndSwap(const std::string& appDir, const std::string& stage, const Plan& p) {
  stageStep("staged");
  if (auto st = writePlan(stage, p); !st) {
    historyRemoveAll(stage);
    return st;
  }
  stageStep("committed");
  return swapIn(appDir, stage, p);
}

// The app folder's lock held: an app moved away meanwhile (deleted from
// another page) is gone, and nothing here makes its folder again.
Status stillThere(const apphost::App& app) {
  struct stat st{};
  if (::lstat(app.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(Error::notFound(base::format("no app %q", app.id)));
  return {};
}

Result<std::string> snapshotLocked(const apphost::App& app) {
  const std::string hd = histDir(app.id);
  TRY(base::makeDirs(hd, 0755));
  // Never named before the newest kept version, even with the clock set
  // back since: an Undo takes the name that sorts first, and the trimming
  // drops those that sort last.
  int64_t now = base::keptStampTime(snapshots(app.id));
  // Copied under a name no listing takes, then named as a version in one
  // rename, so a kill halfway lists no half version.
  std::string making;
  for (;;) {
    making = hd + "/" + std::string(kKeeping) + base::randHex(6);
    if (::mkdir(making.c_str(), 0755) == 0) break;
    if (errno != EEXIST) return fail(Error::fromErrno("mkdir", making, errno));
  }
  if (auto st = copyList(app.dir, making, codeFiles(app.dir), Sync::no); !st) {
    historyRemoveAll(making);
    return fail(st.error());
  }
  // The rename claims the name, so two keepers never share a folder.
  std::string name;
  for (int64_t d = 0;; d++) {
    name = stampOf(now + d);
    // The folder's lock keeps a file system's look and rename together.
    int taken = base::renameNoReplace(making, hd + "/" + name);
    if (taken == 0) break;
    if (taken != EEXIST && taken != ENOTEMPTY) {
      auto err = Error::fromErrno("rename", making + " " + hd + "/" + name, taken);
      historyRemoveAll(making);
      return fail(err);
    }
  }
  auto kept = snapshots(app.id);
  for (size_t i = kKeep; i < kept.size(); i++) removeVersion(hd, kept[i]);
  return name;
}

}  // namespace

// ---- public ----------------------------------------------------------------

std::string histDir(std::string_view key) {
  const std::string& data = core::DataDir();
  std::string k(key);
  if (base::startsWith(k, "space:") && idOf(key.substr(6), false))
    return data + "/desk-spaces/" + k.substr(6);
  if (base::startsWith(k, "agent:")) {
    std::string rest(base::trimSpace(key.substr(6)));
    if (rest.empty() || rest == "_all") return data + "/desk-agent/_all";
    if (idOf(rest, false)) return data + "/desk-agent/" + rest;
  }
  if (k == "tessary:fix") return data + "/desk-doctor";
  std::string a, b;
  if (base::startsWith(k, "comp:") && pairOf(key.substr(5), a, b))
    return data + "/component-builds/" + a + "/" + b;
  if (base::startsWith(k, "mod:") && pairOf(key.substr(4), a, b))
    return data + "/module-builds/" + a + "/" + b;
  return data + "/desk-apps-history/" + k;
}

bool specialKey(std::string_view key) {
  std::string a, b;
  if (base::startsWith(key, "space:")) return idOf(key.substr(6), false);
  if (base::startsWith(key, "comp:")) return pairOf(key.substr(5), a, b);
  if (base::startsWith(key, "mod:")) return pairOf(key.substr(4), a, b);
  return key == "tessary:fix";
}

std::vector<std::string> snapshots(std::string_view key) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(histDir(key), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto st = it->symlink_status(ec);
    if (ec || !fs::is_directory(st)) continue;
    std::string name = it->path().filename().string();
    // A version being kept or removed is not one yet, or no more.
    if (name.starts_with(".")) continue;
    if (name == "discuss" || name == "discuss-docs" || name == "build-chats") continue;
    if (base::startsWith(name, "deleted-") || base::startsWith(name, "removed-")) continue;
    out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

std::vector<AppVersion> versions(std::string_view key) {
  std::vector<AppVersion> out;
  for (auto& n : snapshots(key)) {
    int64_t when = stampTime(n);
    out.push_back({std::move(n), when});
  }
  return out;
}

Result<std::string> snapshot(const apphost::App& app) {
  stageStep("keep-wait");
  std::lock_guard lock(folderLock(app.dir));
  recoverLocked(app.id, app.dir);
  TRY(stillThere(app));
  return snapshotLocked(app);
}

Result<std::string> snapshotHeld(const apphost::App& app) {
  TRY(stillThere(app));
  auto kept = snapshotLocked(app);
  stageStep("kept");
  return kept;
}

Result<std::string> revertApp(const apphost::App& app, std::string_view newest, const ChangeCheck& check) {
  stageStep("change-wait");
  std::lock_guard lock(folderLock(app.dir));
  recoverLocked(app.id, app.dir);
  TRY(stillThere(app));
  if (check) TRY(check());
  auto kept = snapshots(app.id);
  if (!newest.empty() && (kept.empty() || kept.front() != newest)) {
    // Gone with nothing newer kept since: an Undo used it up.
    bool usedUp = std::find(kept.begin(), kept.end(), newest) == kept.end() &&
                  (kept.empty() || kept.front() < newest);
    return fail(usedUp ? kUndoneAlready : kStaleUndo);
  }
  if (kept.empty()) return fail("there is no earlier version to go back to");
  Plan p{Op::revert, app.id, kept.front(), {}};
  std::string stage = stageOf(app.dir);
  p.files = TRY(stageVersion(histDir(app.id) + "/" + p.version, stage));
  TRY(commitAndSwap(app.dir, stage, p));
  return p.version;
}

Status restoreApp(const apphost::App& app, const std::string& at, std::string_view newest,
                  const ChangeCheck& check) {
  stageStep("change-wait");
  std::lock_guard lock(folderLock(app.dir));
  recoverLocked(app.id, app.dir);
  TRY(stillThere(app));
  if (check) TRY(check());
  auto kept = snapshots(app.id);
  std::string asked = restoreAsked(app, at, newest);
  if (!newest.empty() && (kept.empty() || kept.front() != newest)) {
    std::lock_guard done(restoresMu);
    auto onTop = [&](const std::string& made) { return !kept.empty() && kept.front() == made; };
    if (restoresDone().made(asked, onTop)) return {};
    return fail(kStaleRestore);
  }
  if (at.empty() || std::find(kept.begin(), kept.end(), at) == kept.end())
    return fail("no such version");
  Plan p{Op::restore, app.id, at, {}};
  std::string stage = stageOf(app.dir);
  // Staged first: keeping the present state may trim this very version.
  p.files = TRY(stageVersion(histDir(app.id) + "/" + at, stage));
  auto before = snapshotLocked(app);
  if (!before) {
    historyRemoveAll(stage);
    return fail(before.error());
  }
  TRY(commitAndSwap(app.dir, stage, p));
  std::lock_guard done(restoresMu);
  restoresDone().keep(asked, *before);
  return {};
}

std::unique_lock<std::mutex> holdAppFolder(const apphost::App& app) {
  stageStep("folder-wait");
  std::unique_lock lock(folderLock(app.dir));
  recoverLocked(app.id, app.dir);
  return lock;
}

std::vector<std::unique_lock<std::mutex>> holdAppFolders(const apphost::AppDirs& dirs,
                                                         const std::string& id, const std::string& layingAt) {
  std::vector<std::unique_lock<std::mutex>> held;
  // The id may come from a request: only one that names a folder is looked at.
  if (!core::pluginID(id)) return held;
  for (const auto& root : apphost::roots(dirs)) {
    apphost::App folder;
    folder.id = id;
    folder.dir = root.dir + "/" + id;
    if (folder.dir == layingAt || base::isDir(folder.dir)) held.push_back(holdAppFolder(folder));
  }
  return held;
}

void recoverHistory(const apphost::App& app) {
  std::lock_guard lock(folderLock(app.dir));
  recoverLocked(app.id, app.dir);
}

void finishLeftoverStages(const apphost::AppDirs& dirs) {
  for (const auto& root : apphost::roots(dirs)) {
    if (!root.own) continue;
    std::error_code ec;
    fs::directory_iterator it(root.dir, ec);
    if (ec) continue;
    std::vector<std::string> stages;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (base::endsWith(name, kStageSuffix) && name.size() > std::string_view(kStageSuffix).size())
        stages.push_back(name);
    }
    for (const auto& s : stages) {
      std::string id = s.substr(0, s.size() - std::string_view(kStageSuffix).size());
      std::string dir = root.dir + "/" + id;
      std::lock_guard lock(folderLock(dir));
      recoverLocked(id, dir);
    }
  }
}

std::string wentBackFile(std::string_view key) { return histDir(key) + "/went-back"; }

void noteWentBack(std::string_view key, std::string_view line) {
  (void)base::makeDirs(histDir(key), 0755);
  std::string path = wentBackFile(key);
  (void)base::appendRecord(path, std::string(line) + "\n", 0600);
}

std::string wentBackNote(std::string_view key) {
  std::string path = wentBackFile(key);
  auto text = base::readFile(path);
  if (!text) return "";
  std::string trimmed(base::trimSpace(*text));
  if (trimmed.empty()) return "";
  ::unlink(path.c_str());
  auto lines = base::split(trimmed, "\n");
  if (lines.size() > 5) lines.erase(lines.begin(), lines.end() - 5);
  return "Since your last reply the person " + base::join(lines, "; then ") +
         ". So what you remember changing may not be in the files any more: read them as they "
         "are now before you edit, " +
         "and do not say a change is already there without checking.\n\n";
}

Status copyFiles(const std::string& from, const std::string& to,
                 const std::vector<std::string>& files) {
  return copyList(from, to, files, Sync::no);
}

void removeEmptyDirs(const std::string& dir) {
  std::vector<std::string> dirs;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto st = it->symlink_status(ec);
    if (!ec && fs::is_directory(st)) dirs.push_back(it->path().string());
  }
  for (auto i = dirs.rbegin(); i != dirs.rend(); ++i) ::rmdir(i->c_str());
}

void setHistoryHooks(HistoryHooks h) {
  std::lock_guard lock(hooksMu);
  hooksSlot() = std::move(h);
}

apphost::AppNeighbours withHistory(apphost::AppNeighbours n) {
  n.histDir = [](const std::string& id) { return histDir(id); };
  n.snapshots = [](const std::string& id) { return snapshots(id); };
  n.holdFolders = [](const apphost::AppDirs& dirs, const std::string& id) { return holdAppFolders(dirs, id); };
  return n;
}

namespace detail {
void setStageHook(std::function<void(std::string_view step)> hook) {
  std::lock_guard lock(hooksMu);
  stageHookSlot() = std::move(hook);
}
}  // namespace detail

}  // namespace tessary::builder
