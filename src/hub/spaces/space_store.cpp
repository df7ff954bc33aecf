#include "hub/spaces/space_store.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <re2/re2.h>

#include "base/sys/digest.h"
#include "base/sys/files.h"
#include "base/sys/kept_makes.h"
#include "base/sys/log.h"
#include "base/sys/stamps.h"
#include "base/text/format.h"
#include "base/text/raw_json.h"
#include "base/text/text.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/build_state.h"
#include "hub/builder/history.h"
#include "hub/builder/router.h"
#include "hub/core/dirs.h"
#include "hub/spaces/desk_prefs.h"

namespace tessary::spaces {
namespace {

namespace fs = std::filesystem;
using base::json;

// The latest undos from the page by their key, and the sum of the record
// each left: an Undo whose answer was lost, sent again, does not go back a
// second version. Under spacesLock().
base::KeptMakes<std::string>& keptSpaceUndos() {
  static base::KeptMakes<std::string> kept;
  return kept;
}

// The site undos by their key, and the version each put back. Under
// siteUndosMu().
base::KeptMakes<std::string>& keptSiteUndos() {
  static base::KeptMakes<std::string> kept;
  return kept;
}
std::mutex& siteUndosMu() {
  static std::mutex mu;
  return mu;
}

// The space's record as stored now, as a digest; "" when it is not stored.
std::string spaceRecordSum(std::string_view id) {
  auto record = readSpace(id);
  return record ? base::sha256Hex(base::toJSON(*record)) : "";
}

json madeUpHome() {
  return json{{"id", "mine"}, {"kind", "own"}, {"name", ""}, {"icon", "🏠"}, {"groups", json::array()}};
}

// "desk:spaces" decoded; none when missing or not an object.
std::optional<json> spacesValue(const DeskPrefs& prefs) {
  auto it = prefs.find(kSpacesKey);
  if (it == prefs.end()) return std::nullopt;
  auto v = base::parseJSON(it->second);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// A record whose id is outside the form is never found: its id would name
// a folder outside desk-spaces.
std::optional<json> findRecord(const DeskPrefs& prefs, std::string_view id) {
  if (!validSpaceID(id)) return std::nullopt;
  auto value = spacesValue(prefs);
  if (!value) return std::nullopt;
  for (const auto& s : asList((*value)["spaces"])) {
    if (s.is_object() && s.contains("id") && asText(s["id"]) == id) return s;
  }
  return std::nullopt;
}

// Keeps `bytes` as the newest version of the space; a failure keeps
// nothing and is not reported. Two writes in one millisecond get the next
// free millisecond's name, so neither version overwrites the other.
void keepVersion(std::string_view id, const std::string& bytes) {
  // The id names a folder: one a page stored in another form keeps none.
  if (!validSpaceID(id)) return;
  std::string dir = spaceDir(id) + "/versions";
  if (!base::makeDirs(dir, 0755)) return;
  // Named after the newest kept version even with the clock set back since:
  // Undo takes the name that sorts last, the trimming drops those first.
  int64_t ms = base::keptStampTime(versionFiles(id));
  std::string path;
  for (;; ++ms) {
    path = dir + "/" + base::stampOf(ms) + ".json";
    if (!base::fileExists(path)) break;
  }
  if (!base::writeFileAtomic(path, bytes, 0644)) return;
  auto names = versionFiles(id);
  for (size_t i = 0; i + kKeptVersions < names.size(); ++i) {
    std::error_code ec;
    fs::remove_all(dir + "/" + names[i], ec);
  }
}

enum class Keep { version, none };

// writeSpace's body; the caller holds spacesLock().
base::Status writeSpaceLocked(DeskPrefs& prefs, std::string_view id, const json& space,
                              Keep keep = Keep::version) {
  if (!validSpaceID(id)) return base::fail(base::Error::notFound("no such space"));
  json value = spacesValue(prefs).value_or(
      json{{"v", 1}, {"current", std::string(id)}, {"spaces", json::array()}});
  json list = asList(value["spaces"]);
  bool matched = false;
  for (auto& entry : list) {
    if (!entry.is_object() || !entry.contains("id") || asText(entry["id"]) != id) continue;
    // A folder space read while its folder could not be used holds only
    // its local keys: no version worth going back to. A record written over
    // it keeps that state, so the store refuses what could not be written.
    auto state = entry.find("folder_state");
    bool unusable = state != entry.end() && state->is_string() && !state->get<std::string>().empty();
    if (auto bytes = base::encodeJSON(entry); bytes && keep == Keep::version && !unusable) keepVersion(id, *bytes);
    json next = space;
    if (unusable && next.is_object() && !next.contains("folder_state") && folderOf(next) == folderOf(entry)) {
      next["folder_state"] = *state;
    }
    entry = std::move(next);
    matched = true;
  }
  if (!matched) list.push_back(space);
  value["spaces"] = std::move(list);
  auto text = base::encodeJSON(value);
  if (!text) return base::fail(text.error());
  prefs[kSpacesKey] = *text;
  return writeDeskPrefs(prefs);
}

}  // namespace

bool validSpaceID(std::string_view id) {
  static const RE2 re("^space:([a-z0-9][a-z0-9-]{0,47})$");
  return RE2::FullMatch("space:" + std::string(id), re);
}

std::string spaceDir(std::string_view id) {
  if (validSpaceID(id)) return core::DataDir() + "/desk-spaces/" + std::string(id);
  // An id outside the form names no folder: under /dev/null nothing can be
  // made, read or removed, so a caller that forgot the check fails safely.
  base::Logf("desk: a space id outside the form was refused: %q", std::string(id));
  return std::string(kNoSpaceDir);
}

std::vector<std::string> spaceFolderIDs() {
  std::vector<std::string> ids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(core::DataDir() + "/desk-spaces", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code dec;
    std::string name = it->path().filename().string();
    if (it->is_directory(dec) && validSpaceID(name)) ids.push_back(std::move(name));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::set<std::string> deletedSpaceIDs() {
  auto ids = spaceFolderIDs();
  std::set<std::string> out(ids.begin(), ids.end());
  auto text = base::readFile(core::DataDir() + "/desk_prefs.json");
  auto members = text ? base::rawMembers(*text) : base::Result<DeskPrefs>(DeskPrefs{});
  if (!members) return out;
  if (auto it = members->find("desk:spaces:gone"); it != members->end()) {
    if (auto gone = base::parseJSON(it->second); gone && gone->is_array()) {
      for (const auto& id : *gone) {
        if (id.is_string()) out.insert(id.get<std::string>());
      }
    }
  }
  return out;
}

json asList(const json& v) { return v.is_array() ? v : json::array(); }

std::string asText(const json& v) { return v.is_string() ? v.get<std::string>() : base::toJSON(v); }

std::string stringField(const json& object, std::string_view key, bool trim) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  const auto& v = it->get_ref<const std::string&>();
  return trim ? std::string(base::trimSpace(v)) : v;
}

json listSpaces() {
  auto value = spacesValue(readDeskPrefsOf(false));
  return value ? asList((*value)["spaces"]) : json::array();
}

base::Result<json> readSpace(std::string_view id) {
  if (auto found = findRecord(readDeskPrefsOf(false), id)) return std::move(*found);
  if (id == "mine") return madeUpHome();
  return base::fail(base::Error::notFound("no such space"));
}

std::string spaceName(const json& space) {
  const json* name = space.is_object() && space.contains("name") ? &space["name"] : nullptr;
  if (name && name->is_string() && !name->get<std::string>().empty()) return name->get<std::string>();
  if (name && name->is_object()) {
    if (auto en = name->find("en"); en != name->end() && en->is_string() && !en->get<std::string>().empty()) {
      return en->get<std::string>();
    }
  }
  return "My apps";
}

base::Status writeSpace(std::string_view id, const json& space) {
  std::lock_guard lock(spacesLock());
  DeskPrefs prefs = readDeskPrefsOf(true);
  return writeSpaceLocked(prefs, id, space);
}

base::Status updateSpace(std::string_view id, const std::function<base::Status(json& record)>& change) {
  std::lock_guard lock(spacesLock());
  DeskPrefs prefs = readDeskPrefsOf(true);
  json record;
  if (auto found = findRecord(prefs, id)) {
    record = std::move(*found);
  } else if (id == "mine") {
    record = madeUpHome();
  } else {
    return base::fail(base::Error::notFound("no such space"));
  }
  if (auto st = change(record); !st) return st;
  return writeSpaceLocked(prefs, id, record);
}

base::Result<std::string> addSpace(const std::function<base::Result<json>(const json& stored)>& make) {
  std::lock_guard lock(spacesLock());
  DeskPrefs prefs = readDeskPrefsOf(true);
  json stored = json::array();
  if (auto value = spacesValue(prefs)) stored = asList((*value)["spaces"]);
  if (stored.empty()) {
    json home = madeUpHome();
    home["hidden"] = json::array();
    home["removed"] = json::array();
    if (auto it = prefs.find("desk:apps:layout"); it != prefs.end()) {
      auto layout = base::parseJSON(it->second);
      if (layout && layout->is_object() && layout->contains("groups") && (*layout)["groups"].is_array() &&
          !(*layout)["groups"].empty()) {
        home["groups"] = (*layout)["groups"];
      }
    }
    TRY(writeSpaceLocked(prefs, "mine", home));
    // The write splits folder spaces out of `prefs`: read it whole again.
    prefs = readDeskPrefsOf(true);
    stored.push_back(home);
  }
  json record = TRY(make(stored));
  std::string id = asText(record["id"]);
  TRY(writeSpaceLocked(prefs, id, record));
  return id;
}

base::Status dropSpace(std::string_view id) {
  std::lock_guard lock(spacesLock());
  DeskPrefs prefs = readDeskPrefsOf(true);
  auto value = spacesValue(prefs);
  if (!value) return {};
  json kept = json::array();
  for (const auto& entry : asList((*value)["spaces"])) {
    if (entry.is_object() && entry.contains("id") && asText(entry["id"]) == id) continue;
    kept.push_back(entry);
  }
  (*value)["spaces"] = std::move(kept);
  auto text = base::encodeJSON(*value);
  if (!text) return base::fail(text.error());
  prefs[kSpacesKey] = *text;
  return writeDeskPrefs(prefs);
}

std::vector<std::string> versionFiles(std::string_view id) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(spaceDir(id) + "/versions", ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<apphost::App> siteOfSpace(apphost::Desk& desk, const json& space) {
  if (!space.is_object()) return std::nullopt;
  auto it = space.find("site");
  if (it == space.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  auto a = apphost::app(desk.dirs(), it->get<std::string>());
  if (!a) return std::nullopt;
  return std::move(*a);
}

base::Response spaceUndoAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, kUndoBodyLimit, body); !st) {
    return builder::errorAnswer(400, st.error().message());
  }
  std::string id;
  if (body.is_object()) {
    if (auto it = body.find("space"); it != body.end() && it->is_string() && validSpaceID(it->get<std::string>())) {
      id = it->get<std::string>();
    }
  }
  auto nothing = [] { return builder::errorAnswer(200, "nothing to undo"); };
  std::string key = body.is_object() && body.contains("key") && body["key"].is_string() ? body["key"].get<std::string>()
                                                                                       : "";
  if (!id.empty()) {
    if (auto space = readSpace(id)) {
      if (auto site = siteOfSpace(desk, *space); site && site->own) {
        auto asked = base::KeptMakes<std::string>::asked(key, {id, site->id});
        if (!asked) return builder::errorAnswer(200, asked.error().message());
        // The version this Undo puts back: the one its first sending named,
        // so a repeat finds it put back already and goes no further.
        std::string newest;
        {
          std::lock_guard lock(siteUndosMu());
          newest = keptSiteUndos().made(*asked, [](const std::string&) { return true; }).value_or("");
          if (newest.empty()) {
            auto names = builder::snapshots(site->id);
            if (!names.empty()) newest = names.front();
          }
          if (!newest.empty()) keptSiteUndos().keep(*asked, newest);
        }
        if (newest.empty()) return nothing();
        // Refused as the app's own Undo is while a build works on it.
        if (auto put = builder::revertApp(*site, newest, builder::notWhileBuilt(desk, site->id)); !put) {
          const std::string& why = put.error().message();
          if (why == builder::kBeingBuilt || why == builder::kUndoneAlready || why == builder::kStaleUndo) {
            return builder::errorAnswer(200, why);
          }
          return nothing();
        }
        return builder::okAnswer(
            json{{"left", builder::snapshots(site->id).size()}, {"site", true}});
      }
    }
  }
  if (id.empty()) return nothing();
  auto asked = base::KeptMakes<std::string>::asked(key, {id});
  if (!asked) return builder::errorAnswer(200, asked.error().message());
  // The restore, the version it makes and the clean-up of both go under one
  // hold of the lock, so no other write slips in between and is undone.
  std::lock_guard lock(spacesLock());
  if (keptSpaceUndos().made(*asked, [&](const std::string& sum) { return spaceRecordSum(id) == sum; })) {
    return builder::okAnswer(json{{"left", versionFiles(id).size()}});
  }
  auto names = versionFiles(id);
  if (names.empty()) return nothing();
  std::string restored = spaceDir(id) + "/versions/" + names.back();
  auto text = base::readFile(restored);
  auto record = text ? base::parseJSON(*text) : base::Result<json>(base::fail("unreadable"));
  if (!record || !record->is_object()) return builder::errorAnswer(200, "that version can't be read");
  // Undo leaves no redo point: the record it replaces is not kept, which
  // also spares the oldest version the trim a kept one would cause.
  DeskPrefs prefs = readDeskPrefsOf(true);
  if (auto st = writeSpaceLocked(prefs, id, *record, Keep::none); !st) {
    return builder::errorAnswer(200, st.error().message());
  }
  std::error_code ec;
  fs::remove(restored, ec);
  keptSpaceUndos().keep(*asked, spaceRecordSum(id));
  base::Logf("desk: space %s went back a version", id);
  return builder::okAnswer(json{{"left", versionFiles(id).size()}});
}

}  // namespace tessary::spaces
