/*
 * Reads a JSON file of raw values into a map and writes it back, rebuilding each folder space from
 * its own file on the way in and cutting it down to its local keys on the way out. A read ends in
 * fillFolderSpace, which with `serve` set also notes the sum of the folder file's bytes.
 * splitFolderSpace replaces an existing folder file only when its sum was noted, so whoever means
 * to write back must first read with `serve`. writeDeskPrefs drops bad ids, refuses, splits,
 * compares with the old file and then writes, in that order.
 */
#include "hub/spaces/desk_prefs.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "base/sys/clock.h"
#include "base/sys/digest.h"
#include "base/sys/file_stamp.h"
#include "base/sys/files.h"
#include "base/sys/hook_slot.h"
#include "base/sys/jail.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/raw_json.h"
#include "base/text/text.h"
#include "hub/apphost/apps_dir.h"
#include "hub/core/dirs.h"
#include "hub/spaces/space_store.h"

namespace tessary::spaces {
namespace {

using base::json;

// For a folder space these stay in desk_prefs.json. The top-level "view" here is a key of its own;
// the view inside "canvas" is also kept local, but by separate code in the join and the split.
constexpr std::string_view kLocalKeys[] = {"id", "folder", "view", "undo"};
// The pattern line that also stands inside kIgnoreBlock; both go to ensureIgnoreBlock together, so
// a change to one needs the same change in the other.
constexpr const char* kIgnoreLine = "apps/*/data/";
constexpr const char* kIgnoreBlock =
    "# Tessary: each person's own app data stays on their computer\n"
    "apps/*/data/\n";

std::string prefsPath() { return core::DataDir() + "/desk_prefs.json"; }

bool isLocalKey(std::string_view key) {
  return std::find(std::begin(kLocalKeys), std::end(kLocalKeys), key) != std::end(kLocalKeys);
}

// Keys the folder file can never set: the local ones, `kind` and the
// reader's own "folder_" marks.
bool sharedKey(std::string_view key) {
  // Used in both directions: the join ignores such keys in a folder file and the split leaves them
  // out of it. `kind` and the "folder_" marks are not local either, so a split drops them
  // altogether.
  return !isLocalKey(key) && key != "kind" && !key.starts_with("folder_");
}

// A missing or non-numeric revision counts as 0, so the first change after it is stored as 1.
int64_t revisionOf(const DeskPrefs& prefs) {
  auto it = prefs.find(kSpacesRevKey);
  int64_t rev = 0;
  if (it == prefs.end() || !base::parseInt(base::trimSpace(it->second), rev)) return 0;
  return rev;
}

// "/home/a/Plans" gives "Plans"; "/" has nothing after its slash and gives itself, so the name is
// not left empty.
std::string lastElement(const std::string& folder) {
  auto slash = folder.find_last_of('/');
  std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
  return name.empty() ? folder : name;
}

// The decoded "desk:spaces" when its bytes mention a folder; none leaves
// the value untouched (a person without folder spaces pays nothing).
std::optional<json> folderSpacesValue(const DeskPrefs& prefs) {
  auto it = prefs.find(kSpacesKey);
  // A cheap search of the raw text before any parsing. The match may be a mere coincidence, such
  // as a space named "folder"; eachFolderSpace then finds no record to change.
  if (it == prefs.end() || it->second.find("\"folder\"") == std::string::npos) return std::nullopt;
  auto value = base::parseJSON(it->second);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// When the value cannot be encoded, the map keeps the text it had.
void storeSpacesValue(DeskPrefs& prefs, const json& value) {
  if (auto text = base::encodeJSON(value)) prefs[kSpacesKey] = std::move(*text);
}

// For each folder-space element of `spaces`, in place.
template <typename F>
void eachFolderSpace(json& value, F&& f) {
  auto it = value.find("spaces");
  if (it == value.end() || !it->is_array()) return;
  for (auto& entry : *it) {
    // The record goes by reference, so `f` may replace it whole, as splitSpaces does. A relative
    // folder reads as "" and its record is passed over like an ordinary space.
    if (entry.is_object() && !folderOf(entry).empty()) f(entry);
  }
}

// Per cleaned folder path, the noted sums from oldest to newest. They live only in memory, so
// after a restart an existing folder file must be read with `serve` again before it can be
// written.
struct ServedSums {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> sums;
};
ServedSums& servedSums() {
  static ServedSums s;
  return s;
}

// The folder spaces as the record on disk has them: every app lookup asks.
base::StampedValues<std::vector<FolderSpaceEntry>>& folderCache() {
  static base::StampedValues<std::vector<FolderSpaceEntry>> c(4);
  return c;
}

void dropFolderCache() { folderCache().forget(); }

// Takes only ids and folders from desk_prefs.json and skips the join, so a lookup opens no folder
// file. Input of the wrong shape ends in an empty list.
std::vector<FolderSpaceEntry> readFolderSpaces(const std::string& path) {
  std::vector<FolderSpaceEntry> list;
  auto text = base::readFile(path);
  if (!text) return list;
  auto members = base::rawMembers(*text);
  if (!members) return list;
  auto it = members->find(kSpacesKey);
  // A missing key becomes a null value, so it leaves by the same check as a value that is not an
  // object.
  auto value = it == members->end() ? base::Result<json>(json()) : base::parseJSON(it->second);
  if (!value || !value->is_object()) return list;
  auto spaces = value->find("spaces");
  if (spaces == value->end() || !spaces->is_array()) return list;
  for (const auto& entry : *spaces) {
    std::string folder = folderOf(entry);
    if (folder.empty()) continue;
    // The const operator[] needs the key to be there, hence the test first. An id that is not a
    // string is kept as its JSON text: 7 gives "7", a missing id "null".
    const json& id = entry.contains("id") ? entry["id"] : json();
    list.push_back({id.is_string() ? id.get<std::string>() : base::toJSON(id), folder});
  }
  return list;
}

base::HookSlot<PrefsNeighbours>& prefsNeighbours() {
  static base::HookSlot<PrefsNeighbours> slot;
  return slot;
}

}  // namespace

// A plain mutex that cannot be taken twice by one thread. The functions here do not take it
// themselves, so a caller may hold it across a read and the write that follows.
std::mutex& spacesLock() {
  static std::mutex mu;
  return mu;
}

void setPrefsNeighbours(PrefsNeighbours n) { prefsNeighbours().set(std::move(n)); }

DeskPrefs readDeskPrefsOf(bool serve) {
  auto text = base::readFile(prefsPath());
  if (!text) return {};
  auto members = base::rawMembers(*text);
  if (!members) return {};
  // The join changes only the map, so "desk:spaces" in the result holds more than the file does.
  fillSpaces(*members, serve);
  return std::move(*members);
}

bool sameJSON(std::string_view a, std::string_view b) {
  auto ca = base::compactJSON(a);
  auto cb = base::compactJSON(b);
  // Empty text is not JSON, so an absent value against a present one is compared as raw text and
  // differs, while two absent ones are equal.
  if (!ca || !cb) return a == b;
  return *ca == *cb;
}

std::string folderOf(const json& space) {
  if (!space.is_object()) return "";
  auto it = space.find("folder");
  if (it == space.end() || !it->is_string()) return "";
  const std::string& folder = it->get_ref<const std::string&>();
  if (folder.empty() || folder[0] != '/') return "";
  // The cleaned form is also the key of the served sums, so different spellings of one path must
  // come out alike here.
  return base::cleanPath(folder);
}

bool dirExists(const std::string& path) { return base::isDir(path); }

// The mark counts only at the start of a line. A JSON string cannot hold a raw line break, so the
// same characters inside a name do not match.
bool hasConflictMarks(std::string_view bytes) {
  constexpr std::string_view mark = "<<<<<<< ";
  return bytes.starts_with(mark) || bytes.find("\n" + std::string(mark)) != std::string_view::npos;
}

std::string sumOf(std::string_view bytes) { return base::sha256Hex(bytes).substr(0, 16); }

// A sum already in the list keeps its place, so its age runs from when it was first noted. With
// kServedKept at 8, the ninth different sum pushes out the first.
void noteServed(const std::string& folder, const std::string& sum) {
  auto& s = servedSums();
  std::lock_guard lock(s.mu);
  auto& list = s.sums[folder];
  if (std::find(list.begin(), list.end(), sum) != list.end()) return;
  list.push_back(sum);
  while (list.size() > kServedKept) list.erase(list.begin());
}

bool wasServed(const std::string& folder, const std::string& sum) {
  auto& s = servedSums();
  std::lock_guard lock(s.mu);
  // A find rather than operator[], so asking about an unknown folder adds no entry.
  auto it = s.sums.find(folder);
  return it != s.sums.end() && std::find(it->second.begin(), it->second.end(), sum) != it->second.end();
}

// Strips the record to its local keys, sets defaults, then lays the folder file's shared keys over
// them. A folder that cannot be used ends the work early, with folder_state saying why.
void fillFolderSpace(json& space, bool serve) {
  std::string folder = folderOf(space);
  // Taken out first, because "canvas" is not a local key and the loop below erases it.
  std::optional<json> view;
  if (auto c = space.find("canvas"); c != space.end() && c->is_object() && c->contains("view")) {
    view = (*c)["view"];
  }
  // Without this, a shared key since removed from the folder file would live on in the record.
  // erase returns the next position, so the loop advances just once per key.
  for (auto it = space.begin(); it != space.end();) {
    it = isLocalKey(it.key()) ? std::next(it) : space.erase(it);
  }
  space["kind"] = "own";
  // Only a default: a "name" in the folder file replaces it below.
  space["name"] = lastElement(folder);

  std::string file = folder + "/" + kSpaceFile;
  auto bytes = base::readFile(file);
  // A failed read has three outcomes: no folder is "gone", an error other than notFound is "bad",
  // and a folder that merely lacks the file goes on as a usable space with its default name.
  if (!bytes && !dirExists(folder)) {
    space["folder_state"] = "gone";
    return;
  }
  if (!bytes && !bytes.error().is(base::ErrorKind::notFound)) {
    space["folder_state"] = "bad";
    return;
  }
  if (bytes) {
    // Looked at before parsing, since a file with such marks would normally fail to parse and be
    // reported as "bad" instead.
    if (hasConflictMarks(*bytes)) {
      space["folder_state"] = "conflict";
      return;
    }
    auto shared = base::parseJSON(*bytes);
    if (!shared || !shared->is_object()) {
      space["folder_state"] = "bad";
      return;
    }
    // Noted only once the bytes have parsed as an object, and from the very bytes joined here, so
    // the sum stands for what the reader was given.
    if (serve) noteServed(folder, sumOf(*bytes));
    for (auto it = shared->begin(); it != shared->end(); ++it) {
      if (sharedKey(it.key())) space[it.key()] = it.value();
    }
    space["kind"] = "own";
  }
  if (view) {
    // Starts from the file's canvas, or an empty one when that is missing or no object, then puts
    // the person's own view over any view the file has.
    json canvas = space.contains("canvas") && space["canvas"].is_object() ? space["canvas"] : json::object();
    canvas["view"] = std::move(*view);
    space["canvas"] = std::move(canvas);
  }
}

void fillSpaces(DeskPrefs& prefs, bool serve) {
  auto value = folderSpacesValue(prefs);
  // Without a folder space the raw text stays byte for byte; otherwise the whole value is encoded
  // anew.
  if (!value) return;
  eachFolderSpace(*value, [&](json& entry) { fillFolderSpace(entry, serve); });
  storeSpacesValue(prefs, *value);
}

base::Status ensureFolderGitignore(const std::string& folder) {
  return apphost::ensureIgnoreBlock(folder, kIgnoreLine, kIgnoreBlock);
}

// Sorts the keys first and only then turns to the disk, so `local` is already complete whichever
// check fails.
SplitResult splitFolderSpace(const json& space) {
  std::string folder = folderOf(space);
  SplitResult out{json::object(), {}};
  json shared = json::object();
  for (auto it = space.begin(); it != space.end(); ++it) {
    if (isLocalKey(it.key())) {
      out.local[it.key()] = it.value();
    } else if (sharedKey(it.key())) {
      shared[it.key()] = it.value();
    }
  }
  if (auto c = shared.find("canvas"); c != shared.end() && c->is_object()) {
    json rest = json::object();
    for (auto it = c->begin(); it != c->end(); ++it) {
      if (it.key() == "view") {
        // A canvas {"view": V, "x": 1} is parted into {"view": V} for the local record and {"x":
        // 1} for the folder file.
        out.local["canvas"] = json{{"view", it.value()}};
      } else {
        rest[it.key()] = it.value();
      }
    }
    *c = std::move(rest);
  }
  auto fail = [&](std::string message) {
    out.status = base::fail(std::move(message));
    return out;
  };
  // Such a record was filled without the folder file's content; writing it would replace the real
  // content with little more than a name.
  if (auto st = space.find("folder_state"); st != space.end() && st->is_string() && !st->get<std::string>().empty()) {
    return fail(base::format("%s: not written (%s)", folder, st->get<std::string>()));
  }
  if (!dirExists(folder)) return fail(base::format("%s: no such folder", folder));
  std::string file = folder + "/" + kSpaceFile;
  auto bytes = base::readFile(file);
  // Only notFound means there is nothing to overwrite. After any other error a file may be there
  // whose content is unknown.
  if (!bytes && !bytes.error().is(base::ErrorKind::notFound)) return fail(bytes.error().message());
  if (bytes) {
    auto parsed = base::parseJSON(*bytes);
    if (hasConflictMarks(*bytes) || !parsed) {
      return fail(base::format("%s: has a merge conflict or is not JSON, left as it is", file));
    }
    // If a person was served version A and a git pull then put B in its place, B's sum is not in
    // the list, and writing the record made from A would undo the pull.
    if (!wasServed(folder, sumOf(*bytes))) {
      return fail(base::format("%s: changed outside Tessary since it was read, left as it is", file));
    }
  }
  std::string stable = base::stableJSON(shared);
  // Identical bytes cause no write, so saving an unchanged space leaves the folder's files alone.
  if (!bytes || *bytes != stable) {
    if (auto st = base::writeFileAtomic(file, stable, 0644); !st) return fail(st.error().message());
    // Lets the next split pass the served check without a read in between.
    noteServed(folder, sumOf(stable));
    // The shared part is on disk by now, so a failure here is logged and does not turn the split
    // into an error.
    if (auto st = ensureFolderGitignore(folder); !st) {
      base::Logf("desk: %s: .gitignore not written: %v", folder, st.error().message());
    }
  }
  return out;
}

// A folder that fails is logged and does not stop the others; its record is cut down to the local
// part all the same.
void splitSpaces(DeskPrefs& prefs) {
  auto value = folderSpacesValue(prefs);
  if (!value) return;
  eachFolderSpace(*value, [&](json& entry) {
    auto split = splitFolderSpace(entry);
    if (!split.status) {
      json id = entry.contains("id") ? entry["id"] : json();
      base::Logf("desk: folder space %v: %v", id.is_string() ? id.get<std::string>() : base::toJSON(id),
                 split.status.error().message());
    }
    entry = std::move(split.local);
  });
  storeSpacesValue(prefs, *value);
}

std::vector<std::string> spaceIDsIn(std::string_view raw) {
  std::vector<std::string> ids;
  auto value = base::parseJSON(raw);
  if (!value || !value->is_object()) return ids;
  auto it = value->find("spaces");
  if (it == value->end() || !it->is_array()) return ids;
  for (const auto& entry : *it) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end()) {
      // The same text an explicit null id gives, so both forms count as one id when lists are
      // compared.
      ids.push_back("null");
    } else {
      ids.push_back(id->is_string() ? id->get<std::string>() : base::toJSON(*id));
    }
  }
  return ids;
}

namespace {

// Takes the records whose id is outside the form out of "desk:spaces",
// with a log line each: the id names the space's folder, so whoever wrote
// the value (a page, a backup, a Drive copy) cannot make one elsewhere.
void dropBadSpaceIDs(DeskPrefs& prefs) {
  auto it = prefs.find(kSpacesKey);
  if (it == prefs.end()) return;
  auto value = base::parseJSON(it->second);
  if (!value || !value->is_object()) return;
  auto list = value->find("spaces");
  if (list == value->end() || !list->is_array()) return;
  json kept = json::array();
  for (auto& entry : *list) {
    // Only an id that is present is judged; records without one, and elements that are no objects,
    // are kept.
    if (entry.is_object() && entry.contains("id")) {
      if (std::string id = asText(entry["id"]); !validSpaceID(id)) {
        base::Logf("desk: a space with the id %q was not kept: its id is not in the form", id);
        continue;
      }
    }
    kept.push_back(std::move(entry));
  }
  // With nothing dropped the stored text stays as it was. `value`, whose elements were moved out
  // above, is simply thrown away.
  if (kept.size() == list->size()) return;
  *list = std::move(kept);
  if (auto text = base::encodeJSON(*value)) it->second = std::move(*text);
}

// False, 0 and "" are not empty, so a record that sets one of them still counts as holding
// something.
bool emptyValue(const json& v) { return v.is_null() || ((v.is_array() || v.is_object()) && v.empty()); }

// Whether the record holds anything for the folder file beyond what a read
// of an unusable folder gives (its name): all of it would be lost.
bool holdsSharedChanges(const json& space, const std::string& folder) {
  for (auto it = space.begin(); it != space.end(); ++it) {
    const std::string& key = it.key();
    if (!sharedKey(key) || emptyValue(it.value())) continue;
    // This is the name fillFolderSpace gives by itself, so it is no change by the person.
    if (key == "name" && it->is_string() && it->get<std::string>() == lastElement(folder)) continue;
    if (key == "canvas" && it->is_object()) {
      bool rest = false;
      // The view inside the canvas is stored locally, so moving around in a space whose folder is
      // gone can still be saved.
      for (auto c = it->begin(); c != it->end(); ++c) rest = rest || (c.key() != "view" && !emptyValue(c.value()));
      if (!rest) continue;
    }
    return true;
  }
  return false;
}

// A folder space read while its folder could not be used carries its
// folder_state; a change to what its folder file holds cannot be written
// anywhere, so the whole write is refused rather than that part dropped.
base::Status refuseUnwritableFolderChanges(const DeskPrefs& prefs) {
  auto value = folderSpacesValue(prefs);
  if (!value) return {};
  base::Status out;
  eachFolderSpace(*value, [&](json& entry) {
    // Keeps the first refusal; later spaces are not looked at.
    if (!out) return;
    auto st = entry.find("folder_state");
    if (st == entry.end() || !st->is_string() || st->get<std::string>().empty()) return;
    std::string folder = folderOf(entry);
    if (!holdsSharedChanges(entry, folder)) return;
    const std::string& state = st->get_ref<const std::string&>();
    std::string why = state == "gone"       ? "the folder is gone"
                      : state == "conflict" ? std::string(kSpaceFile) + " has a merge conflict"
                                            : std::string(kSpaceFile) + " cannot be read";
    out = base::fail(base::format("%s: the space's changes were not saved: %s", folder, why));
  });
  return out;
}

}  // namespace

base::Status writeDeskPrefs(DeskPrefs& prefs) {
  dropBadSpaceIDs(prefs);
  // Must come before the split, which writes folder files: a refusal after it would leave some of
  // them changed.
  TRY(refuseUnwritableFolderChanges(prefs));
  // From here the map holds the stored form. A change that went only to a folder file is therefore
  // equal below and does not raise the revision.
  splitSpaces(prefs);
  std::string oldBytes;
  DeskPrefs old;
  if (auto text = base::readFile(prefsPath())) {
    oldBytes = std::move(*text);
    // Bytes that are no JSON object leave `old` empty, yet oldBytes still holds them for the
    // backup.
    if (auto members = base::rawMembers(oldBytes)) old = std::move(*members);
  }
  auto oldSpaces = old.find(kSpacesKey);
  auto newSpaces = prefs.find(kSpacesKey);
  // Both views point into the maps' strings. Setting the revision key later does not move them,
  // but the "desk:spaces" entries must stay untouched until the comparison is done.
  std::string_view was = oldSpaces == old.end() ? "" : std::string_view(oldSpaces->second);
  std::string_view now = newSpaces == prefs.end() ? "" : std::string_view(newSpaces->second);

  std::vector<std::string> removed;
  {
    auto kept = spaceIDsIn(now);
    for (auto& id : spaceIDsIn(was)) {
      // With a, b and c stored before and a and c now, `removed` is b.
      if (std::find(kept.begin(), kept.end(), id) == kept.end()) removed.push_back(std::move(id));
    }
  }
  // Runs before the new file is written, so the old bytes are handed over while they are still the
  // current ones.
  if (const auto& n = prefsNeighbours().get(); n.keepPrefsCopy && !oldBytes.empty()) {
    n.keepPrefsCopy(oldBytes, removed);
  }

  // The revision the caller passed in does not count. With 7 stored, a change gives 8 and no
  // change gives 7; with none stored and no change the key goes away.
  if (!sameJSON(was, now)) {
    prefs[kSpacesRevKey] = std::to_string(revisionOf(old) + 1);
  } else if (auto rev = old.find(kSpacesRevKey); rev != old.end()) {
    prefs[kSpacesRevKey] = rev->second;
  } else {
    prefs.erase(kSpacesRevKey);
  }
  std::string out = "{";
  for (const auto& [key, raw] : prefs) {
    auto value = base::compactJSON(raw);
    // A value that is not JSON ends the write before desk_prefs.json is touched.
    if (!value) return base::fail(base::format("%q: %s", key, value.error().message()));
    if (out.size() > 1) out += ",";
    out += base::jsonString(key) + ":" + *value;
  }
  out += "}";
  auto written = base::writeFileAtomic(prefsPath(), out, 0644);
  // Done whether or not the write succeeded; the cost is at most one fresh read at the next
  // lookup.
  dropFolderCache();
  return written;
}

std::vector<FolderSpaceEntry> folderSpaces() { return folderCache().get(prefsPath(), readFolderSpaces); }

const std::map<std::string, std::map<std::string, std::string>>& builtinGroupNames() {
  static const std::map<std::string, std::map<std::string, std::string>> names = {
      {"own", {{"en", "Your apps"}, {"zh", "你的应用"}, {"zh-hant", "你的應用程式"}, {"es", "Tus apps"}, {"pt", "Seus apps"}}},
      {"have",
       {{"en", "From Vellumark"}, {"zh", "来自 Vellumark"}, {"zh-hant", "來自 Vellumark"}, {"es", "De Vellumark"},
        {"pt", "Da Vellumark"}}},
      {"g0", {{"en", "Apps"}, {"zh", "应用"}, {"zh-hant", "應用程式"}, {"es", "Apps"}, {"pt", "Apps"}}},
  };
  return names;
}

namespace {
using AliasTable = std::map<std::string, std::string>;

base::StampedValues<AliasTable>& aliasCache() {
  static base::StampedValues<AliasTable> c(4);
  return c;
}

AliasTable readAliases(const std::string& path) {
  json table;
  AliasTable out;
  if (!base::readJSONFile(path, table) || !table.is_object()) return out;
  for (auto it = table.begin(); it != table.end(); ++it) {
    // An entry that is not a string is skipped by itself; the others still count.
    if (it->is_string()) out[it.key()] = it->get<std::string>();
  }
  return out;
}
}  // namespace

// Every request to an app's origin asks: kept while the file stays as it was.
std::map<std::string, std::string> aliases() {
  return aliasCache().get(core::DataDir() + "/desk_aliases.json", readAliases);
}

void aliasesChanged() { aliasCache().forget(); }

namespace detail {
void forgetForTest() {
  {
    auto& s = servedSums();
    std::lock_guard lock(s.mu);
    s.sums.clear();
  }
  dropFolderCache();
  aliasesChanged();
}
}  // namespace detail

}  // namespace tessary::spaces
