/*
 * Turns the stored spaces value into backup text and merges such text back into the desk's
 * preferences. Export copies the raw value under spacesLock() and does the parsing and filtering
 * after letting go. Restore checks the incoming text first, then holds the lock from reading the
 * preferences to writing them, so a change made in between cannot be lost. It only adds: a space
 * already here is left as it is.
 */
#include "hub/spaces/space_backup.h"

#include <mutex>
#include <set>

#include "base/sys/log.h"
#include "base/text/json.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/spaces/space_store.h"

namespace tessary::spaces {
namespace {

using base::json;

void nameBuiltinGroups(json& space) {
  auto groups = space.find("groups");
  if (groups == space.end() || !groups->is_array()) return;
  const auto& names = builtinGroupNames();
  for (auto& g : *groups) {
    if (!g.is_object()) continue;
    auto name = g.find("name");
    // A name the person gave stays, an empty one included; only a missing or null name is filled
    // in.
    if (name != g.end() && !name->is_null()) continue;
    auto id = g.find("id");
    if (id == g.end() || !id->is_string()) continue;
    auto builtin = names.find(id->get<std::string>());
    if (builtin == names.end()) continue;
    g["name"] = builtin->second.at("en");
    g["label"] = builtin->second;
  }
}

// The home space a restore into no spaces starts from.
json homeSpace(const DeskPrefs& prefs) {
  json home = {{"id", "mine"}, {"kind", "own"}, {"name", ""}, {"icon", "🏠"}};
  if (auto it = prefs.find("desk:apps:layout"); it != prefs.end()) {
    auto layout = base::parseJSON(it->second);
    if (layout && layout->is_object()) {
      auto groups = layout->find("groups");
      if (groups != layout->end() && groups->is_array() && !groups->empty()) home["groups"] = *groups;
    }
  }
  return home;
}

}  // namespace

std::string spacesForBackup() {
  std::string raw;
  {
    // Held just for the copy; the rest works on `raw` alone.
    std::lock_guard lock(spacesLock());
    DeskPrefs prefs = readDeskPrefsOf(false);
    auto it = prefs.find(kSpacesKey);
    if (it == prefs.end()) return "";
    raw = it->second;
  }
  auto value = base::parseJSON(raw);
  if (!value || !value->is_object()) return "";
  json kept = json::array();
  if (auto list = value->find("spaces"); list != value->end() && list->is_array()) {
    for (auto& space : *list) {
      if (!space.is_object()) continue;
      // Edits the parsed copy, so the stored spaces keep their unnamed groups and their undo.
      nameBuiltinGroups(space);
      space.erase("undo");
      if (folderOf(space).empty()) kept.push_back(std::move(space));
    }
  }
  if (kept.empty()) return "";
  if (auto current = value->find("current"); current != value->end() && current->is_string() &&
                                             !current->get<std::string>().empty()) {
    // The current space may be a folder space that was just left out. The first kept one then
    // takes its place, so that the backup does not point at a space it lacks.
    bool named = false;
    for (const auto& s : kept) named |= s.value("id", json()) == *current;
    if (!named) *current = kept.front().value("id", json());
  }
  (*value)["spaces"] = std::move(kept);
  auto text = base::encodeJSON(*value);
  return text ? *text : "";
}

int takeSpaces(std::string_view text, std::string* notKept) {
  if (text.empty()) return 0;
  auto backup = base::parseJSON(text);
  if (!backup || !backup->is_object()) return 0;
  auto incoming = backup->find("spaces");
  if (incoming == backup->end() || !incoming->is_array()) return 0;
  // One entry that is not an object refuses the whole backup. The loop below relies on this, as
  // value() throws on anything but an object.
  for (const auto& s : *incoming) {
    if (!s.is_object()) return 0;
  }

  std::lock_guard lock(spacesLock());
  DeskPrefs prefs = readDeskPrefsOf(true);
  json value = json::object();
  if (auto it = prefs.find(kSpacesKey); it != prefs.end()) {
    auto stored = base::parseJSON(it->second);
    if (stored && stored->is_object()) value = std::move(*stored);
  }
  if (!value.contains("spaces") || !value["spaces"].is_array()) value["spaces"] = json::array();
  // The whole value is replaced, not just the list, so `current` names the home space that is put
  // in.
  if (value["spaces"].empty()) {
    value = {{"v", 1}, {"current", "mine"}, {"spaces", json::array({homeSpace(prefs)})}};
  }
  json& list = value["spaces"];
  std::set<std::string> ids;
  for (const auto& s : list) {
    if (s.is_object() && s.value("id", json()).is_string()) ids.insert(s["id"].get<std::string>());
  }
  int taken = 0;
  for (auto space : *incoming) {
    json id = space.value("id", json());
    if (!id.is_string()) continue;
    std::string sid = id.get<std::string>();
    if (sid.empty() || sid.size() > kBackupSpaceIDMax) continue;
    // The id names the space's folder: one from outside stays in the form.
    if (!validSpaceID(sid)) {
      base::Logf("desk: the backup's space %q was not kept: its id is not in the form", sid);
      continue;
    }
    // Fails for an id that is here already and for a repeat within the backup, where the first
    // wins: with "mine" here, a backup of mine, a, a adds one space.
    if (!ids.insert(sid).second) continue;
    // A backup file comes from outside: a folder there would make this a
    // folder space at any path, written to on the next save.
    space.erase("folder");
    space.erase("folder_state");
    space.erase("undo");
    list.push_back(std::move(space));
    ++taken;
  }
  // Leaves before the write, so a home space made above is not stored on its own.
  if (taken == 0) return 0;
  auto notWritten = [&](const std::string& why) {
    base::Logf("desk: the backup's spaces could not be kept: %v", why);
    if (notKept) *notKept = why;
    return 0;
  };
  auto encoded = base::encodeJSON(value);
  if (!encoded) return notWritten(encoded.error().message());
  prefs[kSpacesKey] = *encoded;
  if (auto st = writeDeskPrefs(prefs); !st) return notWritten(st.error().message());
  return taken;
}

}  // namespace tessary::spaces
