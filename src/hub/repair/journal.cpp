/*
 * Keeps a list of changes in a JSON file on disk and records, approves, declines, undoes and
 * settles them. The operations that alter the list hold the journal lock, read the whole file,
 * edit the list in memory and write it all back, so nothing is cached between calls. A proposed
 * write to an app's data goes from waiting to applying, with the old file copied and the undo
 * saved, and then to done. Locks are taken in the order undo lock, journal lock, app folders,
 * key-value lock, and the app's Python is closed after the data locks are released.
 */
#include "hub/repair/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/jail.h"
#include "base/sys/log.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/build_state.h"
#include "hub/builder/history.h"
#include "hub/builder/router.h"
#include "hub/core/dirs.h"
#include "hub/repair/prefs_copies.h"

namespace tessary::repair {
namespace {

namespace fs = std::filesystem;
using base::json;
using base::ordered_json;

constexpr const char* kNotData = "a file in the app's data/ folder, please";

std::mutex& journalLock() {
  static std::mutex mu;
  return mu;
}

// Held by an undo from its read of the journal to its marking, so a second
// undo of the same change (another tab, the assistant) finds it undone
// rather than undoing it again. Taken before the journal lock, never while
// holding it.
std::mutex& undoLock() {
  static std::mutex mu;
  return mu;
}

// Gives "" alike for a missing member, a value that is not a string and an obj that is not an
// object, so callers can't tell these from an empty text.
std::string foldedText(const json& obj, std::string_view key) {
  const json* v = obj.is_object() ? base::memberFold(obj, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : "";
}
bool flagOf(const json& obj, std::string_view key) {
  const json* v = obj.is_object() ? base::memberFold(obj, key) : nullptr;
  return v && v->is_boolean() && v->get<bool>();
}

// The locks every writer of an app's data goes through, in their order: the
// app folder's (an Undo or Restore, a backup's or Drive's lay-down) and then
// the desk's key-value lock (the app's own saves, a swap of its data). A
// repair's write under both never lands between an app's read of its store
// and its write, nor in a data folder about to be swapped out. The app's
// Python is stopped only once they are let go: it may be waiting for them.
struct AppDataHold {
  std::vector<std::unique_lock<std::mutex>> folders;
  std::unique_lock<std::mutex> kv;
};
// The locks live as long as the returned value, so the caller must keep it in a named variable; a
// discarded result would release them at once.
AppDataHold holdAppData(apphost::Desk& desk, const std::string& appID) {
  AppDataHold h;
  h.folders = builder::holdAppFolders(desk.dirs(), appID);
  h.kv = std::unique_lock(desk.kvMu);
  return h;
}

// The first entry with the id, or none.
DoctorChange* firstWith(std::vector<DoctorChange>& list, const std::string& id) {
  for (auto& c : list)
    if (c.id == id) return &c;
  return nullptr;
}

// Does the work of an undo by the change's kind and leaves the journal alone: undoDoctorChange
// marks the entry only after this succeeds. A kind that matches no branch ends in the error at the
// bottom.
base::Status undoKind(apphost::Desk& desk, const DoctorChange& c) {
  const json& undo = c.undo;
  if (c.kind == "space" || c.kind == "folder_space") {
    // An empty before tells setSpaceTo to take the space out. That is what happens for
    // "folder_space", and for "space" when the undo has no object under "before".
    std::optional<json> before;
    if (c.kind == "space" && undo.is_object()) {
      if (auto b = undo.find("before"); b != undo.end() && b->is_object()) before = *b;
    }
    TRY(setSpaceTo(c.target, before));
    return {};
  }
  if (c.kind == "app") {
    auto a = TRY(apphost::app(desk.dirs(), c.target));
    return builder::restoreApp(a, foldedText(undo, "snapshot"), {}, builder::notWhileBuilt(desk, a.id));
  }
  if (c.kind == "app_back") {
    auto a = TRY(apphost::app(desk.dirs(), foldedText(undo, "id")));
    return builder::deleteApp(desk, a);
  }
  if (c.kind == "app_data") {
    std::string id;
    {
      auto held = holdAppData(desk, c.target);
      auto a = TRY(apphost::app(desk.dirs(), c.target));
      // The undo holds the path as the proposal gave it, relative to the app, so it is resolved
      // again against the folder the app has now.
      auto file = TRY(base::jail(a.dir, slashedPath(foldedText(undo, "path"))));
      std::string kept = foldedText(undo, "kept");
      // keepDataFile leaves "kept" empty when there was no file before the write, so undoing means
      // removing the new one.
      if (kept.empty()) {
        std::error_code ec;
        fs::remove(file, ec);  // a file already gone is as undone
      } else {
        auto old = TRY(base::readFile(kept));
        TRY(base::writeFileAtomic(file, old, 0644));
      }
      id = a.id;
    }
    desk.py().closeApp(id);
    return {};
  }
  return base::fail("this change can't be undone here");
}

}  // namespace

ordered_json changeJSON(const DoctorChange& c) {
  ordered_json o = ordered_json::object();
  o["id"] = c.id;
  o["at"] = c.at;
  o["title"] = c.title;
  o["kind"] = c.kind;
  o["target"] = c.target;
  o["undo"] = c.undo.is_object() ? ordered_json::parse(base::toJSON(c.undo)) : ordered_json();
  if (c.undone) o["undone"] = true;
  if (c.waiting) o["waiting"] = true;
  if (c.declined) o["declined"] = true;
  if (c.applying) o["applying"] = true;
  if (c.making) o["making"] = true;
  if (c.proposed.is_object() && !c.proposed.empty()) {
    ordered_json p = ordered_json::object();
    for (const char* key : {"app", "path", "content", "why"})
      if (auto v = c.proposed.find(key); v != c.proposed.end()) p[key] = ordered_json::parse(base::toJSON(*v));
    o["proposed"] = std::move(p);
  }
  return o;
}

// Reads leniently: a missing or wrongly typed member keeps the field's default, for instance 0 for
// "at", so one odd entry does not make the whole journal unreadable.
DoctorChange changeFromJSON(const json& j) {
  DoctorChange c;
  c.id = foldedText(j, "id");
  if (const json* at = base::memberFold(j, "at"); at && at->is_number()) c.at = at->get<int64_t>();
  c.title = foldedText(j, "title");
  c.kind = foldedText(j, "kind");
  c.target = foldedText(j, "target");
  if (const json* u = base::memberFold(j, "undo"); u && u->is_object()) c.undo = *u;
  c.undone = flagOf(j, "undone");
  c.waiting = flagOf(j, "waiting");
  c.declined = flagOf(j, "declined");
  c.applying = flagOf(j, "applying");
  c.making = flagOf(j, "making");
  if (const json* p = base::memberFold(j, "proposed"); p && p->is_object()) {
    c.proposed = json::object();
    for (const char* key : {"app", "path", "content", "why"})
      if (const json* v = base::memberFold(*p, key)) c.proposed[key] = *v;
  }
  return c;
}

std::string doctorDir() { return core::DataDir() + "/desk-doctor"; }
std::string doctorChangesPath() { return doctorDir() + "/changes.json"; }

std::vector<DoctorChange> readDoctorChanges() {
  std::vector<DoctorChange> out;
  auto text = base::readFile(doctorChangesPath());
  if (!text) return out;
  auto list = base::parseJSON(*text);
  if (!list || !list->is_array()) return out;
  for (const auto& item : *list)
    if (item.is_object()) out.push_back(changeFromJSON(item));
  return out;
}

base::Status saveDoctorChanges(std::vector<DoctorChange> list) {
  // Entries are in order of recording, so the front is the oldest: with 302 of them, end() - 300
  // is begin() + 2 and the first two go.
  if (list.size() > kJournalKept) list.erase(list.begin(), list.end() - kJournalKept);
  ordered_json out = ordered_json::array();
  for (const auto& c : list) out.push_back(changeJSON(c));
  std::string dir = doctorDir();
  TRY(base::makeDirs(dir, 0700));
  ::chmod(dir.c_str(), 0700);
  // Whole or not at all: a journal cut short would read as empty and lose
  // every undo.
  return base::writeFileAtomic(doctorChangesPath(), base::toJSON(out), 0600);
}

base::Result<DoctorChange> recordDoctorChange(DoctorChange change) {
  std::lock_guard lock(journalLock());
  auto list = readDoctorChanges();
  // The id is first guessed from the count: with 3 entries it is c4. Once the list is trimmed to
  // 300 the guess stays c301, so when an entry has that id already a random one is used instead.
  std::string id = "c" + std::to_string(list.size() + 1);
  for (const auto& c : list)
    if (c.id == id) id = "c" + base::randHex(4);
  change.id = id;
  change.at = base::nowMs();
  list.push_back(change);
  if (auto st = saveDoctorChanges(std::move(list)); !st) {
    base::Logf("desk: Fix Tessary: the list of changes could not be written: %v", st.error().message());
    return base::fail(base::format("the list of changes could not be written: %s", st.error().message()));
  }
  if (!change.making) {
    base::Logf("desk: Fix Tessary: %s %s (%s)", change.id, change.title, change.waiting ? "waits for a yes" : "done");
  }
  return change;
}

base::Status finishDoctorChange(const std::string& id, const json& undo) {
  std::lock_guard lock(journalLock());
  auto list = readDoctorChanges();
  DoctorChange* c = firstWith(list, id);
  if (!c) return base::fail("no such change");
  c->making = false;
  if (undo.is_object()) c->undo = undo;
  std::string title = c->title;
  if (auto st = saveDoctorChanges(std::move(list)); !st) {
    base::Logf("desk: Fix Tessary: the list of changes could not be written: %v", st.error().message());
    return base::fail(base::format("the list of changes could not be written: %s", st.error().message()));
  }
  base::Logf("desk: Fix Tessary: %s %s (done)", id, title);
  return {};
}

void dropDoctorChange(const std::string& id) {
  std::lock_guard lock(journalLock());
  auto list = readDoctorChanges();
  // Only an entry still marked making is removed, so calling this for a finished change has no
  // effect and its undo stays.
  auto gone = std::erase_if(list, [&](const DoctorChange& c) { return c.id == id && c.making; });
  if (gone == 0) return;
  if (auto st = saveDoctorChanges(std::move(list)); !st)
    base::Logf("desk: Fix Tessary: the list of changes could not be written: %v", st.error().message());
}

base::Status undoDoctorChange(apphost::Desk& desk, const std::string& id) {
  std::lock_guard undoing(undoLock());
  std::optional<DoctorChange> found;
  {
    std::lock_guard lock(journalLock());
    auto list = readDoctorChanges();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (it->id == id) {
        found = *it;
        break;
      }
    }
  }
  if (!found) return base::fail("no such change");
  // applying is not refused here: an approval holds the journal lock throughout, so an entry seen
  // with that flag belongs to an approval that has ended or was stopped, and its undo is already
  // recorded.
  if (found->undone || found->waiting || found->declined) return base::fail("nothing to undo for this one");
  if (found->making) return base::fail("this change is still being made: undo it when it is done");
  TRY(undoKind(desk, *found));
  {
    std::lock_guard lock(journalLock());
    // Read afresh, because other changes may have been recorded while the undo ran without the
    // lock; saving the earlier list would drop them.
    auto list = readDoctorChanges();
    // An approval whose last save failed is still marked as being applied:
    // undone, it is no longer one the next start is to carry out.
    for (auto& c : list)
      if (c.id == id) {
        c.undone = true;
        c.applying = false;
      }
    if (auto st = saveDoctorChanges(std::move(list)); !st) {
      return base::fail(
          base::format("undone, but the list of changes could not be written: %s", st.error().message()));
    }
  }
  base::Logf("desk: Fix Tessary: %s undone", id);
  return {};
}

// The caller must not call undoDoctorChange while it has this lock, since that takes the same
// mutex, and must take it before the journal lock.
std::unique_lock<std::mutex> holdUndos() { return std::unique_lock(undoLock()); }

bool changeStands(const std::string& id) {
  std::lock_guard lock(journalLock());
  auto list = readDoctorChanges();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    // Only undone is looked at, so a waiting or declined change stands too.
    if (it->id == id) return !it->undone;
  }
  return false;
}

std::string slashedPath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

base::Result<std::string> dataFileOf(const std::string& appDir, const std::string& path) {
  std::string rel = slashedPath(path);
  if (!base::startsWith(rel, "data/")) return base::fail(kNotData);
  auto file = base::jail(appDir, rel);
  // The comparison that follows ends in a slash so that a sibling folder does not pass:
  // "data/../data2/x" becomes data2/x in the app's folder, which begins with "data" but not with
  // "data/".
  auto data = base::jail(appDir, "data");
  // "data/../main.py" passes the prefix and still is code.
  if (!file || !data || !base::startsWith(*file, *data + "/")) return base::fail(kNotData);
  return *file;
}

// Copies the present file aside and records where in change.undo. The change needs its id
// beforehand, since the copy is named by it, and callers hold the app's data locks across this and
// writeKeptData.
base::Result<KeptData> keepDataFile(apphost::Desk& desk, DoctorChange& change) {
  std::string appID = foldedText(change.proposed, "app");
  std::string path = foldedText(change.proposed, "path");
  auto a = TRY(apphost::app(desk.dirs(), appID));
  auto file = TRY(dataFileOf(a.dir, path));

  std::string kept;
  struct ::stat st{};
  if (::stat(file.c_str(), &st) == 0) {
    auto old = TRY(base::readFile(file));
    std::string keptDir = doctorDir() + "/kept";
    TRY(base::makeDirs(keptDir, 0700));
    ::chmod(keptDir.c_str(), 0700);
    // A kept copy may be the only one of a file as it once was: one of that
    // name already there is never written over.
    std::string name = fs::path(file).filename().string();
    kept = keptDir + "/" + change.id + "-" + name;
    // lstat also counts a dangling link as a taken name. For change c7 and notes.json the names
    // tried are c7-notes.json, c7-2-notes.json, c7-3-notes.json; the first can be taken when an
    // earlier approval of c7 failed after making its copy.
    for (int n = 2; ::lstat(kept.c_str(), &st) == 0; ++n) kept = base::format("%s/%s-%d-%s", keptDir, change.id, n, name);
    TRY(base::writeFileAtomic(kept, old, 0600));
  }
  change.undo = json{{"path", path}, {"kept", kept}};
  return KeptData{a.id, file, kept};
}

base::Status writeKeptData(const DoctorChange& change, const KeptData& at) {
  TRY(base::makeDirs(fs::path(at.file).parent_path().string(), 0755));
  return base::writeFileAtomic(at.file, foldedText(change.proposed, "content"), 0644);
}

// Keeps the old file and writes the new one under a single hold of the locks. The journal is not
// saved here: that is left to the caller.
base::Status doWriteData(apphost::Desk& desk, DoctorChange& change) {
  std::string app;
  {
    auto held = holdAppData(desk, foldedText(change.proposed, "app"));
    auto at = TRY(keepDataFile(desk, change));
    TRY(writeKeptData(change, at));
    app = at.app;
  }
  desk.py().closeApp(app);
  return {};
}

namespace {

std::function<void()>& afterApprovalSaved() {
  static std::function<void()> fn;
  return fn;
}

}  // namespace

void detail::setAfterApprovalSaved(std::function<void()> fn) { afterApprovalSaved() = std::move(fn); }

// Goes through the list once and saves it only if some entry changed. An entry left making just
// loses the flag; one left applying is written from the content still stored in it.
void settleDoctorChanges(apphost::Desk& desk) {
  std::lock_guard lock(journalLock());
  auto list = readDoctorChanges();
  std::vector<std::string> lines;
  for (auto& c : list) {
    if (c.making) {
      c.making = false;
      lines.push_back(base::format("%s was stopped while being made: its undo puts back what was there", c.id));
      continue;
    }
    if (!c.applying) continue;
    c.applying = false;
    // Undone since: the file the undo put back stays.
    if (c.undone) {
      lines.push_back(base::format("%s was undone: not made again", c.id));
      continue;
    }
    std::string app;
    // A lambda, so that an error returned by TRY ends only this change and the loop goes on to the
    // next; leaving it also releases the data locks before closeApp.
    auto made = [&]() -> base::Status {
      auto held = holdAppData(desk, foldedText(c.proposed, "app"));
      auto a = TRY(apphost::app(desk.dirs(), foldedText(c.proposed, "app")));
      auto file = TRY(dataFileOf(a.dir, foldedText(c.proposed, "path")));
      // The copy recorded at approval is passed on and no new one made: the file may already hold
      // the new content, and copying that would lose the way back to the old.
      TRY(writeKeptData(c, KeptData{a.id, file, foldedText(c.undo, "kept")}));
      app = a.id;
      return {};
    }();
    if (made) {
      desk.py().closeApp(app);
      if (c.proposed.is_object()) c.proposed.erase("content");
      lines.push_back(base::format("%s approved and done", c.id));
    } else {
      // Its kept copy stays; a new yes keeps another.
      c.waiting = true;
      c.undo = nullptr;
      lines.push_back(base::format("%s could not be made and waits again: %s", c.id, made.error().message()));
    }
  }
  if (lines.empty()) return;
  if (auto st = saveDoctorChanges(std::move(list)); !st)
    base::Logf("desk: Fix Tessary: the list of changes could not be written: %v", st.error().message());
  for (const auto& line : lines) base::Logf("desk: Fix Tessary: %s", line);
}

base::Response doctorChangesAPI(const base::Request&) {
  ordered_json list = ordered_json::array();
  // Read without the journal lock: a save replaces the file whole, so this sees the list from
  // before or after it. Each entry is a copy, which lets the undo and content be stripped from the
  // answer alone.
  for (auto c : readDoctorChanges()) {
    c.undo = json();
    // -1 stands for no content; otherwise the answer gives its length in bytes, so "abc" yields a
    // size of 3.
    int64_t size = -1;
    if (c.proposed.is_object()) {
      std::string content = foldedText(c.proposed, "content");
      c.proposed.erase("content");
      if (!content.empty()) size = static_cast<int64_t>(content.size());
    }
    ordered_json o = changeJSON(c);
    if (size >= 0) {
      // changeJSON leaves out an empty proposed, which is what remains when content was its only
      // member. The size goes in afterwards because changeJSON would drop a key it does not list.
      if (!o.contains("proposed")) o["proposed"] = ordered_json::object();
      o["proposed"]["size"] = size;
    }
    list.push_back(std::move(o));
  }
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["changes"] = std::move(list);
  return builder::rawJSONAnswer(200, base::toJSON(out));
}

base::Response doctorUndoAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, kJournalBodyLimit, body); !st) return builder::errorAnswer(400, st.error().message());
  const json* id = builder::bodyKey(body, "id");
  auto st = undoDoctorChange(desk, id && id->is_string() ? id->get<std::string>() : "");
  if (!st) return builder::errorAnswer(200, st.error().message());
  return builder::okAnswer();
}

base::Response doctorApproveAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, kJournalBodyLimit, body); !st) return builder::errorAnswer(400, st.error().message());
  const json* idv = builder::bodyKey(body, "id");
  const json* yesv = builder::bodyKey(body, "yes");
  std::string id = idv && idv->is_string() ? idv->get<std::string>() : "";
  // Anything but a JSON true is a no: a body with just an id declines that change, and a later yes
  // is then refused because it no longer waits.
  bool yes = yesv && yesv->is_boolean() && yesv->get<bool>();

  std::lock_guard lock(journalLock());
  auto list = readDoctorChanges();
  DoctorChange* c = firstWith(list, id);
  if (!c) return builder::errorAnswer(200, "no such change");
  if (!c->waiting) return builder::errorAnswer(200, "this change does not wait for an answer");
  if (yes) {
    // Recorded as being applied, with its undo and its content, before the
    // file changes: a change that was made is always one that can be
    // undone, and one stopped before it was made is made at the next start.
    DoctorChange asked = *c;
    std::error_code ec;
    std::string app;
    {
      // The old file kept and the new one written with no other writer of
      // the app's data between.
      auto held = holdAppData(desk, foldedText(c->proposed, "app"));
      auto at = keepDataFile(desk, *c);
      if (!at) return builder::errorAnswer(200, at.error().message());
      c->waiting = false;
      c->applying = true;
      // Passed as a copy, since c points into list and both are used again below.
      if (auto st = saveDoctorChanges(list); !st) {
        if (!at->kept.empty()) fs::remove(at->kept, ec);
        return builder::errorAnswer(
            200, base::format("the list of changes could not be written, so nothing was changed: %s", st.error().message()));
      }
      if (auto& after = afterApprovalSaved()) after();
      if (auto st = writeKeptData(asked, *at); !st) {
        *c = asked;
        if (auto back = saveDoctorChanges(std::move(list)); !back) {
          base::Logf("desk: Fix Tessary: %s failed and could not be set waiting again: %v", id, back.error().message());
        }
        return builder::errorAnswer(200, st.error().message());
      }
      app = at->app;
    }
    desk.py().closeApp(app);
    // The content is in the file now, so this second save clears the flag and drops the text from
    // the journal. If it fails the answer is still a success, because the change was made.
    c->applying = false;
    if (c->proposed.is_object()) c->proposed.erase("content");
    if (auto st = saveDoctorChanges(std::move(list)); !st) {
      // Made; the next start finds it being applied and writes it again.
      base::Logf("desk: Fix Tessary: %s is made, but the list of changes could not be written: %v", id,
                 st.error().message());
    }
    base::Logf("desk: Fix Tessary: %s approved and done", id);
  } else {
    c->waiting = false;
    c->declined = true;
    if (auto st = saveDoctorChanges(std::move(list)); !st) {
      return builder::errorAnswer(200, base::format("the list of changes could not be written: %s", st.error().message()));
    }
    base::Logf("desk: Fix Tessary: %s declined", id);
  }
  return builder::okAnswer();
}

}  // namespace tessary::repair
