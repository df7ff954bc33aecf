/*
 * Reconciles records kept on this computer with copies on Drive: spaces with their notes, server
 * deployments, and folder spaces known by their repository address. syncKind() is the shared
 * engine. It compares the hash of the local bytes, the hash in the Drive listing and the pair last
 * agreed on in DriveRevs, then sends, takes or removes. The DriveKind builders supply what differs
 * per record type: how records are listed as bytes, stored and removed. Bytes must come out the
 * same for an unchanged record, because a differing hash counts as a change. Records can change
 * while a pass waits on Drive, so the spaces and servers callbacks compare again under a lock
 * before they replace or remove.
 */
#include "hub/repair/drive_records.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/core/dirs.h"
#include "hub/repair/app_copy.h"
#include "hub/services/deployments.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/spaces/folder_git.h"
#include "hub/spaces/notes.h"
#include "hub/spaces/space_store.h"

namespace tessary::repair {
namespace {

using base::json;
using base::ordered_json;
using core::DriveFile;
using namespace std::chrono_literals;

// Ids become part of Drive file names and, for spaces, of a directory path. The pattern admits no
// dot or slash, so "space.home.prev.json" can't be read as a space called "home.prev". At most 48
// characters.
constexpr const char* kSpaceID = "[a-z0-9][a-z0-9-]{0,47}";
constexpr const char* kServerID = "[a-z0-9][a-z0-9_-]{0,79}";
// Body of a removal marker. syncKind() goes by the marker's name in the listing and does not read
// this text.
constexpr const char* kGone = R"({"gone":true})";

// Guards driveNeighbours(). Both are function-local statics, so they exist by the first call,
// whatever the order in which other files initialise.
std::mutex& neighboursMu() {
  static std::mutex mu;
  return mu;
}
// Touch the returned reference only while holding neighboursMu(). A hook is copied out under the
// lock and called after it is released.
DriveNeighbours& driveNeighbours() {
  static DriveNeighbours n;
  return n;
}

// A missing key, a value that is not a string and a non-object all read as "", so callers need not
// tell them apart.
std::string textOf(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// An empty string counts as present here: a space with "folder": "" is not treated as one without
// a folder.
bool nullOrAbsent(const json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null();
}

// The preferences for a change of the spaces. A desk_prefs.json that is
// there but does not read is an error: read as empty, every space would
// look removed here. The caller holds spacesLock().
base::Result<spaces::DeskPrefs> prefsChecked() {
  std::string path = core::DataDir() + "/desk_prefs.json";
  // No file at all is a normal state and falls through to the read below; only a file that exists
  // but fails to parse stops the change.
  if (base::fileExists(path)) {
    auto bytes = base::readFile(path);
    if (!bytes) return base::fail(base::format("desk_prefs.json cannot be read: %v", bytes.error().message()));
    auto j = base::parseJSON(*bytes);
    if (!j || !j->is_object()) return base::fail("desk_prefs.json is not a JSON object: the spaces are left as they are");
  }
  spaces::DeskPrefs prefs = spaces::readDeskPrefsOf(false);
  // The spaces are stored as JSON text inside a preference value, so a desk_prefs.json that parses
  // can still hold spaces that don't. That needs its own check.
  if (auto it = prefs.find(spaces::kSpacesKey); it != prefs.end()) {
    auto doc = base::parseJSON(it->second);
    if (!doc || !doc->is_object()) return base::fail("the desk's spaces are not a JSON object");
  }
  return prefs;
}

// "desk:spaces" decoded: an object, or none when absent.
json spacesDocOf(const spaces::DeskPrefs& prefs) {
  auto it = prefs.find(spaces::kSpacesKey);
  if (it == prefs.end()) return nullptr;
  auto doc = base::parseJSON(it->second);
  return doc && doc->is_object() ? *doc : json(nullptr);
}

// Decides which spaces are synced as "space" records: a valid id, no folder and no team. Folder
// spaces go through driveFolders() instead, as an address without contents.
bool spaceTravels(const json& space) {
  static const RE2 kID(kSpaceID);
  if (!space.is_object()) return false;
  std::string id = textOf(space, "id");
  if (id.empty() || !RE2::FullMatch(id, kID)) return false;
  if (!nullOrAbsent(space, "folder")) return false;
  if (textOf(space, "kind") == "team") return false;
  return nullOrAbsent(space, "team");
}

std::string notesPath(const std::string& id) { return spaces::spaceDir(id) + "/notes.md"; }

std::string spaceEntryBytes(json space) {
  // The undo state stays on this computer. Left in, it would change the hash and send the space
  // again although nothing that travels had changed.
  space.erase("undo");
  // A missing notes file and an empty one give the same bytes, which matches layDownNotes(), where
  // empty notes delete the file.
  std::string notes = base::readFile(notesPath(textOf(space, "id"))).value_or("");
  return R"({"v":1,"space":)" + base::toJSON(space) + R"(,"notes":)" + base::toJSON(json(notes)) + "}";
}

// Whether the space `id` of the list is still the record `decidedOn`.
bool spaceStillAs(const json& list, const std::string& id, const std::string& decidedOn) {
  for (const auto& s : list) {
    // A space that still exists but no longer travels, say because it has become a team space,
    // counts as changed, so neither a Drive copy nor a removal touches it.
    if (textOf(s, "id") == id) return spaceTravels(s) && spaceEntryBytes(s) == decidedOn;
  }
  return false;
}

void changedMeanwhile(const std::string& word, const std::string& id) {
  base::Logf("drive: %s %s changed here while its Drive copy came: kept as it is for the next pass", word, id);
}

void keptOverRemoval(const std::string& word, const std::string& id) {
  base::Logf("drive: %s %s changed here while the pass took its removal elsewhere: kept, and sent at the next pass",
             word, id);
}

// Replaces the spaces key alone and writes the other preferences back as they were read. The
// caller must hold spacesLock() from that read until this write, or a change in between is lost.
base::Status storeSpaces(spaces::DeskPrefs& prefs, const json& doc) {
  prefs[spaces::kSpacesKey] = base::toJSON(doc);
  return spaces::writeDeskPrefs(prefs);
}

// The folder spaces here, with their remotes (git asked outside the lock).
std::map<std::string, FolderEntry> ownFolders() {
  static const RE2 kID(kSpaceID);
  struct Found {
    FolderEntry e;
    std::string folder;
  };
  std::vector<Found> found;
  {
    // The lock covers only copying the list out. Each git call below may take up to 10 seconds,
    // which would otherwise hold up everyone who needs the spaces.
    std::lock_guard lock(spaces::spacesLock());
    json doc = spacesDocOf(spaces::readDeskPrefsOf(false));
    for (const auto& s : spaces::asList(doc.is_object() ? doc.value("spaces", json()) : json())) {
      std::string folder = spaces::folderOf(s);
      std::string id = textOf(s, "id");
      if (folder.empty() || !RE2::FullMatch(id, kID)) continue;
      Found f;
      f.e.id = id;
      f.e.name = textOf(s, "name");
      f.e.icon = textOf(s, "icon");
      f.folder = folder;
      found.push_back(std::move(f));
    }
  }
  std::map<std::string, FolderEntry> out;
  for (auto& f : found) {
    auto got = spaces::gitIn(f.folder, 10s, {"config", "--get", "remote.origin.url"});
    // A folder where git fails, or which has no origin, stays in the result with an empty remote.
    // It still counts as present here but is not sent.
    if (got.ok()) {
      f.e.remote = remoteForDrive(got.output);
      // origin keeps the address as git gives it, while remote is the form fit for Drive.
      // foldersElsewhere() matches against both.
      f.e.origin = std::string(base::trimSpace(got.output));
    }
    out[f.e.id] = std::move(f.e);
  }
  return out;
}

std::string elsewherePath() { return core::DataDir() + "/drive-folders.json"; }

std::optional<FolderEntry> folderEntryOf(const json& j) {
  if (!j.is_object()) return std::nullopt;
  // A field of the wrong type refuses the entry; a missing one reads as "". Callers check for an
  // empty id or remote where it matters.
  for (const char* k : {"id", "name", "icon", "remote"}) {
    if (auto it = j.find(k); it != j.end() && !it->is_string()) return std::nullopt;
  }
  return FolderEntry{textOf(j, "id"), textOf(j, "name"), textOf(j, "icon"), textOf(j, "remote"), ""};
}

std::map<std::string, FolderEntry> elsewhereFolders() {
  std::map<std::string, FolderEntry> out;
  json j;
  if (!base::readJSONFile(elsewherePath(), j) || !j.is_object()) return out;
  for (const auto& [id, v] : j.items()) {
    if (auto e = folderEntryOf(v)) out[id] = *e;
  }
  return out;
}

// Rewrites the whole file, so callers read the full map, change it and pass it back. The write is
// atomic: a reader finds the old list or the new one, not half of one.
base::Status writeElsewhere(const std::map<std::string, FolderEntry>& folders) {
  ordered_json j = ordered_json::object();
  for (const auto& [id, e] : folders) j[id] = folderEntryJSON(e);
  return base::writeFileAtomic(elsewherePath(), base::toJSON(j), 0600);
}

// Cut to at most n bytes without splitting a character.
std::string cutBytes(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  // Bytes of the form 10xxxxxx continue a UTF-8 character. With "aé" (61 C3 A9) and n = 2, byte 2
  // is A9, so end steps back to 1, where C3 starts a character, and "a" is returned.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

// Replaces the whole set of hooks at once. A Drive copy already being applied goes on with the
// hook it copied earlier.
void setDriveNeighbours(DriveNeighbours n) {
  std::lock_guard lock(neighboursMu());
  driveNeighbours() = std::move(n);
}

// Runs one kind through a full pass and returns how many records were sent, taken or removed. The
// first loop handles records that exist here, the second those only Drive lists, and the last step
// drops memory of records gone from both. mem is updated as each record is finished, so when a
// Drive error ends the pass early, what was settled before it stays in mem.
base::Result<int> syncKind(const DriveKind& kind, const DriveListing& listing, DriveRevs& mem,
                           const std::string& device) {
  const RE2 idPattern(kind.pattern);
  // A first upload whose answer was lost is remembered without a file id:
  // it was sent, and agreed on once Drive is seen to hold it.
  auto pending = [](const DriveRev& r) { return r.fid.empty(); };
  // True for an empty memory as well. It means this computer has agreed on nothing yet, so where
  // contents differ Drive's copy wins below. It is worked out once, before settled() fills in file
  // ids, so it holds for the whole pass.
  bool first = std::all_of(mem.begin(), mem.end(), [&](const auto& e) { return pending(e.second); });
  // Resolves an upload whose answer was lost. If the file listed now carries the hash that was
  // sent, its id is filled in and the record counts as agreed on; otherwise the entry goes and the
  // record is treated as unknown. It must run before mem is consulted for that id.
  auto settled = [&](const std::string& id, const DriveFile* f) {
    auto it = mem.find(id);
    if (it == mem.end() || !pending(it->second)) return;
    if (f && f->prop("hash") == it->second.lhash) {
      it->second.fid = f->id;
    } else {
      mem.erase(it);  // it never got there, or another computer's file took the name
    }
  };
  // A snapshot for the whole pass. Local edits made after this line are not in it, which is why
  // the callbacks get the bytes the decision was based on.
  auto local = TRY(kind.localRecords());
  int changes = 0;
  auto props = [&](const std::string& hash) {
    return std::map<std::string, std::string>{{"hash", hash}, {"at", driveNow()}, {"by", device}};
  };
  auto take = [&](const std::string& id, const DriveFile& f, const std::string& mine) -> base::Status {
    std::string body = TRY(core::driveDownload(f.id));
    // The version about to be replaced is put aside before applying, since afterwards it no longer
    // exists here.
    keepDrivePrev(kind.word + "." + id + ".json", mine);
    auto applied = kind.applyFromDrive(id, body, &mine);
    if (!applied) {
      // A copy that can't be applied is logged and skipped with success, so one bad record does
      // not stop the others. mem is left alone, so the next pass looks at it again.
      base::Logf("drive: %s %s from Drive: %v", kind.word, id, applied.error().message());
      return {};
    }
    if (!*applied) return {};
    // What was stored may differ from the bytes on Drive, for example when a long folder name is
    // cut. So the local hash is taken from a fresh read and kept beside Drive's own hash;
    // comparing with Drive's alone would show a change at every pass.
    auto again = TRY(kind.localRecords());
    auto it = again.find(id);
    mem[id] = {it == again.end() ? "" : hashOf(it->second), f.prop("hash"), f.id};
    ++changes;
    return {};
  };

  for (const auto& [id, bytes] : local) {
    // An oversized record is not sent, but it stays in local, so the second loop does not mistake
    // it for one removed here.
    if (!RE2::FullMatch(id, idPattern) || bytes.size() > kDriveCopyLimit) continue;
    std::string name = kind.word + "." + id + ".json";
    const DriveFile* f = listedFile(listing, name);
    std::string L = hashOf(bytes);
    std::string R = f ? f->prop("hash") : "";
    settled(id, f);
    auto known = mem.find(id);
    bool agreed = known != mem.end();
    DriveRev rev = agreed ? known->second : DriveRev{};
    std::string goneName = "gone." + kind.word + "." + id + ".json";
    // A marker counts only while the record's file is absent. If both are listed, the file wins
    // and the record is compared as usual.
    if (const DriveFile* gone = listedFile(listing, goneName); gone && !f) {
      if (agreed && L == rev.lhash) {
        // Compared again as it goes: a change made here while the pass was
        // busy with other records wins, at the next pass, as one made
        // before it does. Kept first, as a copy taken is: once the record
        // is gone here its copy is there.
        keepDrivePrev(name, bytes);
        if (TRY(kind.removeHere(id, bytes))) {
          mem.erase(id);
          ++changes;
        }
        // Also reached when removeHere() declined. The mem entry then stays, and the next pass
        // compares again.
        continue;
      }
      // Changed here since: that wins over a removal elsewhere.
      TRY(core::driveRemoveFile(gone->id));
    }
    // Reached for a record new to Drive, for one changed here after its removal elsewhere, and for
    // one whose file vanished without a marker.
    if (!f) {
      // Remembered as sent before it goes: if the answer is lost and the
      // record then removed here, the removal still goes to Drive.
      mem[id] = {L, L, ""};
      std::string fid = TRY(core::drivePut(name, bytes, props(L), ""));
      mem[id] = {L, L, fid};
      ++changes;
    } else if (L == R) {
      // Same content on both sides needs no transfer, even with no memory of it; it is noted as
      // agreed on and not counted as a change.
      mem[id] = {L, L, f->id};
    } else if (agreed && L == rev.lhash && R == rev.rhash) {
      // Both sides as last agreed.
    } else if (R != rev.rhash && ((agreed && L == rev.lhash) || first)) {
      // Only Drive moved on, or this is the first pass. Last agreed A/A, here still A, Drive now
      // C: C is taken.
      TRY(take(id, *f, bytes));
    } else {
      // The local record changed, so it wins. Last agreed A/A, here B: if Drive still has A, B
      // simply replaces it. If Drive has C, both changed, and C is first saved as the .prev.json
      // file, since the upload below overwrites it.
      if (R != rev.rhash) {
        std::string theirs = TRY(core::driveDownload(f->id));
        std::string prevName = kind.word + "." + id + ".prev.json";
        const DriveFile* prev = listedFile(listing, prevName);
        TRY(core::drivePut(prevName, theirs, {{"of", R}, {"at", driveNow()}, {"by", device}}, prev ? prev->id : ""));
      }
      TRY(core::drivePut(name, bytes, props(L), f->id));
      mem[id] = {L, L, f->id};
      ++changes;
    }
  }

  std::string head = kind.word + ".";
  for (const auto& [name, f] : listing) {
    if (!name.starts_with(head) || !name.ends_with(".json") || name.ends_with(".prev.json")) continue;
    // Takes the id from between the word and the 5 characters of ".json": "space.home.json" has 15
    // characters, the head 6, and 15 - 6 - 5 leaves the 4 of "home".
    std::string id = name.substr(head.size(), name.size() - head.size() - 5);
    if (local.count(id) || !RE2::FullMatch(id, idPattern)) continue;
    settled(id, &f);
    if (mem.count(id)) {
      // Agreed on, and gone here: the removal goes to the others. The
      // marker is up before the file goes, so another computer listing in
      // between never finds the record missing with no marker: it would
      // send it again, and it would come back here as new.
      std::string goneName = "gone." + kind.word + "." + id + ".json";
      // A record can be present here and yet no longer travel, such as a space that became a team
      // space. Its Drive file goes, but no marker is put up, so other computers are not told to
      // remove theirs.
      if (!kind.presentHere(id) && !listedFile(listing, goneName)) {
        TRY(core::drivePut(goneName, kGone, {{"at", driveNow()}, {"by", device}}, ""));
      }
      TRY(core::driveRemoveFile(f.id));
      if (const DriveFile* prev = listedFile(listing, kind.word + "." + id + ".prev.json")) {
        (void)core::driveRemoveFile(prev->id);
      }
      mem.erase(id);
      ++changes;
      continue;
    }
    // The id is in use here by something that does not travel; the Drive copy must not replace it.
    if (kind.presentHere(id)) continue;
    std::string body = TRY(core::driveDownload(f.id));
    // The null pointer says that no record here was compared, so there are no earlier bytes to
    // check against.
    auto applied = kind.applyFromDrive(id, body, nullptr);
    if (!applied) {
      base::Logf("drive: %s %s from Drive: %v", kind.word, id, applied.error().message());
      continue;
    }
    if (!*applied) continue;
    auto again = TRY(kind.localRecords());
    auto it = again.find(id);
    mem[id] = {it == again.end() ? "" : hashOf(it->second), f.prop("hash"), f.id};
    ++changes;
  }

  // Records gone from both sides are forgotten.
  std::vector<std::string> stale;
  // Ids are collected first because erasing inside this loop would invalidate its iterator.
  for (const auto& [id, rev] : mem) {
    if (!local.count(id) && !listedFile(listing, kind.word + "." + id + ".json")) stale.push_back(id);
  }
  if (!stale.empty()) {
    // Read again because local is as old as the start of the pass: a record that has reappeared
    // since keeps its entry.
    auto again = TRY(kind.localRecords());
    for (const auto& id : stale) {
      if (!again.count(id)) mem.erase(id);
    }
  }
  return changes;
}

base::Status syncMore(apphost::Desk& d, const DriveListing& listing, DriveMem& mem, core::DriveCounts& counts,
                      const std::string& device) {
  // The kinds run one after another, and an error in one ends the rest of the pass. Folder spaces
  // are synced too, but their count is not reported.
  counts.spaces = TRY(syncKind(driveSpaces(), listing, mem.spaces, device));
  counts.servers = TRY(syncKind(driveServers(d), listing, mem.servers, device));
  TRY(syncKind(driveFolders(), listing, mem.folders, device));
  return {};
}

// A space's notes as a copy from Drive has them, their time moved on, so a
// page that read the old ones is told they changed.
base::Status layDownNotes(const std::string& id, const std::string& notes) {
  std::string path = notesPath(id);
  // Equal notes are left untouched, so their time does not move and no open page is told of a
  // change that did not happen.
  if (notes == base::readFile(path).value_or("")) return {};
  // Read before the write, which changes the file; moveUpdatedOn() below needs the old time to
  // move on from.
  int64_t before = spaces::notesUpdated(path);
  if (notes.empty()) {
    std::error_code ec;
    // remove() returns false without an error code when the file was already absent, which is fine
    // here; only a set code is a failure.
    if (!std::filesystem::remove(path, ec) && ec) return base::fail(base::Error::fromErrno("remove", path, ec.value()));
  } else {
    TRY(base::makeDirs(spaces::spaceDir(id), 0755));
    TRY(base::writeFileAtomic(path, notes, 0600));
  }
  spaces::moveUpdatedOn(path, before);
  return {};
}

// Builds the callbacks for spaces. A record is the space without its undo, plus its notes, so an
// edit of the notes alone also counts as a change.
DriveKind driveSpaces() {
  DriveKind k;
  k.word = "space";
  k.pattern = kSpaceID;
  k.localRecords = []() -> base::Result<std::map<std::string, std::string>> {
    std::map<std::string, std::string> out;
    std::lock_guard lock(spaces::spacesLock());
    auto prefs = TRY(prefsChecked());
    json doc = spacesDocOf(prefs);
    if (!doc.is_object()) return out;
    for (const auto& s : spaces::asList(doc.value("spaces", json()))) {
      if (spaceTravels(s)) out[textOf(s, "id")] = spaceEntryBytes(s);
    }
    return out;
  };
  // Looks at every stored space with this id, including folder and team spaces that localRecords
  // leaves out. syncKind() relies on that difference.
  k.presentHere = [](const std::string& id) {
    std::lock_guard lock(spaces::spacesLock());
    json doc = spacesDocOf(spaces::readDeskPrefsOf(false));
    if (!doc.is_object()) return false;
    for (const auto& s : spaces::asList(doc.value("spaces", json()))) {
      if (textOf(s, "id") == id) return true;
    }
    return false;
  };
  k.applyFromDrive = [](const std::string& id, const std::string& bytes,
                        const std::string* decidedOn) -> base::Result<bool> {
    auto entry = base::parseJSON(bytes);
    if (!entry || !entry->is_object() || !entry->contains("space") || !(*entry)["space"].is_object()) {
      return base::fail("not a space");
    }
    json space = (*entry)["space"];
    // The id inside the copy must match the one in the file name, and the copy must itself be a
    // space that may travel. Otherwise a Drive file could bring in a folder or team space, or
    // overwrite another id.
    if (textOf(space, "id") != id || !spaceTravels(space)) return base::fail("not this space");
    space.erase("undo");
    std::string notes = textOf(*entry, "notes");
    // As every write of the notes: under their lock from the check that they
    // are still those decided on to the write, so a save on the desk comes
    // before the check (and is kept) or after the write (and is told).
    std::lock_guard notesHeld(spaces::notesLock("space:" + id));
    {
      // Held from the read through the comparison to the write, so no other change of the spaces
      // that takes this lock can fall in between.
      std::lock_guard lock(spaces::spacesLock());
      auto prefs = TRY(prefsChecked());
      json doc = spacesDocOf(prefs);
      // This computer has no spaces stored yet: the document starts with the incoming one, which
      // also becomes the current space.
      if (!doc.is_object()) doc = {{"v", 1}, {"current", id}};
      json list = spaces::asList(doc.value("spaces", json()));
      if (decidedOn && !spaceStillAs(list, id, *decidedOn)) {
        changedMeanwhile("space", id);
        return false;
      }
      bool placed = false;
      for (auto& s : list) {
        if (textOf(s, "id") != id) continue;
        json incoming = space;
        // The copy carries no undo, so the one kept here is carried over; without this, taking a
        // copy would drop it.
        if (s.is_object() && s.contains("undo")) incoming["undo"] = s["undo"];
        s = std::move(incoming);
        placed = true;
      }
      if (!placed) list.push_back(space);
      doc["spaces"] = std::move(list);
      if (textOf(doc, "current").empty()) doc["current"] = id;
      // The notes first: a write of them that fails changes nothing, and
      // the next pass takes the copy again, where the space stored without
      // them would count as agreed on and its notes never come.
      TRY(layDownNotes(id, notes));
      TRY(storeSpaces(prefs, doc));
    }
    return true;
  };
  // Removes only the space's entry from the list; its notes file is not touched.
  k.removeHere = [](const std::string& id, const std::string& decidedOn) -> base::Result<bool> {
    std::lock_guard lock(spaces::spacesLock());
    auto prefs = TRY(prefsChecked());
    json doc = spacesDocOf(prefs);
    if (!doc.is_object()) return false;
    json list = spaces::asList(doc.value("spaces", json()));
    if (!spaceStillAs(list, id, decidedOn)) {
      keptOverRemoval("space", id);
      return false;
    }
    json kept = json::array();
    for (const auto& s : list) {
      if (!(s.is_object() && textOf(s, "id") == id)) kept.push_back(s);
    }
    // The last space is never removed through Drive.
    if (kept.size() == list.size() || kept.empty()) return false;
    // current must not name a space that is gone, so it moves to the first one left.
    if (textOf(doc, "current") == id && kept[0].is_object()) doc["current"] = kept[0].value("id", json());
    doc["spaces"] = std::move(kept);
    TRY(storeSpaces(prefs, doc));
    return true;
  };
  return k;
}

// Strips what belongs to one computer: state, last result, public address and, except for tunnels,
// the service made for that address. It is used for sending and for taking. Without it, every
// fresh status would change the hash and cause an upload.
machines::deployRecord serverForDrive(machines::deployRecord record) {
  record.status.reset();
  record.last.reset();
  record.public_.reset();
  if (record.kind != "tunnel") {
    std::erase_if(record.services, [](const machines::svcSpec& s) { return s.name == "tessary-public"; });
  }
  return record;
}

namespace {

// A deployment as it travels, keys sorted so the bytes stay the same.
std::string serverBytes(const machines::deployRecord& r) {
  return base::toJSON(json::parse(base::toJSON(machines::deployJSON(serverForDrive(r)))));
}

}  // namespace

// The callbacks keep a reference to d, so the returned kind must not outlive the desk.
DriveKind driveServers(apphost::Desk& d) {
  DriveKind k;
  k.word = "server";
  k.pattern = kServerID;
  k.localRecords = []() -> base::Result<std::map<std::string, std::string>> {
    {
      // Unreadable, it would list nothing, and every deployment would look
      // removed here.
      std::lock_guard lock(machines::computerLock());
      auto file = machines::readComputerForWrite();
      if (!file) return base::fail(file.error());
    }
    std::map<std::string, std::string> out;
    for (const auto& r : services::listDeployments()) {
      // A deployment without a machine stays out of the listing, and applyFromDrive refuses such a
      // copy as well.
      if (r.machine.empty()) continue;
      out[r.id] = serverBytes(r);
    }
    return out;
  };
  k.presentHere = [](const std::string& id) { return services::getDeployment(id).has_value(); };
  k.applyFromDrive = [&d](const std::string& id, const std::string& bytes,
                          const std::string* decidedOn) -> base::Result<bool> {
    auto j = base::parseJSON(bytes);
    if (!j || !j->is_object()) return base::fail("not a deployment");
    auto rec = machines::deployFromJSON(*j);
    if (!rec) return base::fail("not a deployment");
    if (rec->id != id || rec->machine.empty()) return base::fail("not this deployment");
    // The deployment's app is not in use here. Returning false leaves it out of mem, so later
    // passes try again and take it once the app is there.
    if (!apphost::app(d.dirs(), rec->app, apphost::AppFacts::inUse)) return false;
    machines::deployRecord incoming = serverForDrive(std::move(*rec));
    TRY(services::checkDeployRecord(incoming));
    // Copied out so that the hook runs without neighboursMu() held; it is called below from inside
    // the update of the store.
    std::function<void(machines::deployRecord&)> ensure;
    {
      std::lock_guard lock(neighboursMu());
      ensure = driveNeighbours().ensurePublicService;
    }
    // What stays of the record here: its state, and its public address.
    auto keepHere = [&](const machines::deployRecord& mine) {
      // The public address is set before ensure runs, so the hook sees the record with the address
      // it has here.
      incoming.status = mine.status;
      incoming.last = mine.last;
      incoming.public_ = mine.public_;
      if (ensure) ensure(incoming);
    };
    if (decidedOn) {
      // Compared and replaced under the store's lock in one step.
      bool changed = false;
      auto st = services::updateDeployment(id, [&](machines::deployRecord& r) -> base::Status {
        // Returning a failure keeps the store from replacing the record. The changed flag tells
        // this deliberate stop from a real error, which is passed on further down.
        if (serverBytes(r) != *decidedOn) {
          changed = true;
          return base::fail("changed here");
        }
        keepHere(r);
        if (incoming.added == 0) incoming.added = base::nowMs();
        r = incoming;
        return {};
      });
      // Not found means the deployment was removed here while the copy was downloading. That
      // counts as a local change too, so the copy does not bring it back.
      if (changed || (!st && st.error().is(base::ErrorKind::notFound))) {
        changedMeanwhile("server", id);
        return false;
      }
      TRY(std::move(st));
    } else {
      if (auto mine = services::getDeployment(id)) keepHere(*mine);
      if (incoming.added == 0) incoming.added = base::nowMs();
      TRY(services::saveDeployment(id, incoming));
    }
    base::Logf("desk: servers: %s (%s) taken from the Drive copy", id, services::where(incoming));
    return true;
  };
  k.removeHere = [](const std::string& id, const std::string& decidedOn) -> base::Result<bool> {
    std::optional<machines::deployRecord> gone;
    bool changed = false;
    TRY(services::removeDeploymentIf(id, [&](const machines::deployRecord& r) {
      // A deployment with a public address on this computer is not forgotten because of a removal
      // elsewhere. changed stays false, so nothing is logged and the next pass asks again.
      if (r.public_) return false;
      changed = serverBytes(r) != decidedOn;
      if (!changed) gone = r;
      return !changed;
    }));
    if (changed) keptOverRemoval("server", id);
    if (!gone) return false;
    base::Logf("desk: servers: %s forgotten here: it was removed on another computer (nothing on %s changed)", id,
               services::where(*gone));
    return true;
  };
  return k;
}

// Used both for Drive and for drive-folders.json. The keys have a fixed order and an empty icon is
// left out, so an entry read back gives the same bytes and the same hash. origin is not written,
// since it may hold a login.
base::ordered_json folderEntryJSON(const FolderEntry& e) {
  ordered_json j;
  j["id"] = e.id;
  j["name"] = e.name;
  if (!e.icon.empty()) j["icon"] = e.icon;
  j["remote"] = e.remote;
  return j;
}

// Lists this computer's folder spaces together with those noted from other computers. The noted
// ones must be included: otherwise syncKind() would take them as removed here and delete them from
// Drive.
DriveKind driveFolders() {
  DriveKind k;
  k.word = "folder";
  k.pattern = kSpaceID;
  k.localRecords = []() -> base::Result<std::map<std::string, std::string>> {
    std::map<std::string, std::string> out;
    auto own = ownFolders();
    for (const auto& [id, e] : own) {
      if (!e.remote.empty()) out[id] = base::toJSON(folderEntryJSON(e));
    }
    for (const auto& [id, e] : elsewhereFolders()) {
      // Where an id is in both, the folder space on this computer decides, even if it has no
      // remote to send.
      if (!own.count(id)) out[id] = base::toJSON(folderEntryJSON(e));
    }
    return out;
  };
  k.presentHere = [](const std::string& id) { return ownFolders().count(id) > 0; };
  // The folder spaces of others are written by the pass alone, which holds
  // the pass lock: none changes while its copy comes.
  k.applyFromDrive = [](const std::string& id, const std::string& bytes, const std::string*) -> base::Result<bool> {
    auto j = base::parseJSON(bytes);
    std::optional<FolderEntry> e = j ? folderEntryOf(*j) : std::nullopt;
    if (!e || e->id != id) return base::fail("not this folder space");
    // The address must pass through remoteForDrive() unchanged, so an entry holding a login or a
    // local path is refused rather than stored.
    if (e->remote.empty() || remoteForDrive(e->remote) != e->remote) return base::fail("not a repository address");
    e->name = cutBytes(e->name, 120);
    e->icon = cutBytes(e->icon, 16);
    // The folder space is already here, so nothing is written. True still makes syncKind() note
    // both hashes as agreed on, so differing names are not sent back and forth.
    if (ownFolders().count(id)) return true;
    auto all = elsewhereFolders();
    all[id] = *e;
    TRY(writeElsewhere(all));
    return true;
  };
  // Forgets only an entry noted from elsewhere. A folder space of this computer is not removed
  // through Drive.
  k.removeHere = [](const std::string& id, const std::string&) -> base::Result<bool> {
    auto all = elsewhereFolders();
    if (!all.erase(id)) return false;
    TRY(writeElsewhere(all));
    return true;
  };
  return k;
}

// Gives the address in a form that may leave this computer, or "" when it may not: unknown forms,
// file paths and addresses over 500 bytes. Under https, "name:key@host/repo" becomes "host/repo".
// Under ssh, a plain "git@" stays because the connection needs it, while a user part with a colon
// is cut.
std::string remoteForDrive(std::string_view remote) {
  static const RE2 kRemote(R"(^(https://|ssh://|git@[A-Za-z0-9.-]+:|file://)[^\s]+$)");
  std::string text(base::trimSpace(remote));
  if (!RE2::FullMatch(text, kRemote) || text.starts_with("file://") || text.size() > 500) return "";
  size_t scheme = text.find("://");
  if (scheme == std::string::npos) return text;
  size_t start = scheme + 3;
  size_t slash = text.find('/', start);
  size_t at = text.find('@', start);
  // An @ after the first slash belongs to the path and not to a login, so the address is left
  // whole.
  if (at == std::string::npos || (slash != std::string::npos && at > slash)) return text;
  std::string user = text.substr(start, at - start);
  if (user.find(':') != std::string::npos || text.starts_with("https://")) {
    return text.substr(0, start) + text.substr(at + 1);
  }
  return text;
}

// Folder spaces known from other computers whose repository is not already open here under any id.
std::vector<FolderEntry> foldersElsewhere() {
  auto own = ownFolders();
  std::set<std::string> noted;
  for (const auto& [id, e] : own) {
    if (!e.remote.empty()) noted.insert(e.remote);
    if (!e.origin.empty()) noted.insert(e.origin);
  }
  std::vector<FolderEntry> out;
  for (const auto& [id, e] : elsewhereFolders()) {
    if (own.count(id) || e.remote.empty() || noted.count(e.remote)) continue;
    // Two computers may hold the same repository under different ids. Noting the address as it is
    // listed keeps the second one out; the smaller id wins because the map is ordered.
    noted.insert(e.remote);
    out.push_back(e);
  }
  std::sort(out.begin(), out.end(), [](const FolderEntry& a, const FolderEntry& b) {
    // The id is appended so that entries with equal names still come out in a fixed order.
    return a.name + a.id < b.name + b.id;
  });
  return out;
}

base::json foldersElsewhereJSON() {
  json out = json::array();
  for (const auto& e : foldersElsewhere()) out.push_back(json::parse(base::toJSON(folderEntryJSON(e))));
  return out;
}

}  // namespace tessary::repair
