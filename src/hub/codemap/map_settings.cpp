/*
 * Stores how a person shapes a code map, and the last map read for each space. Settings are
 * decoded from JSON through two tables of member pointers, brought to normal form by
 * cleanCodeMapSettings and written through changeRepoSettings, which reads and replaces the file
 * in one locked step; applyNames lays names, notes and hidden folders on a map. Kept maps share
 * one table of reading numbers for the whole process, so startMapReading has to be called before a
 * reading begins for its result to be ordered rightly against others.
 */
#include "hub/codemap/map_settings.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/hook_slot.h"
#include "base/text/text.h"
#include "hub/code/code_repos.h"
#include "hub/spaces/space_store.h"

namespace tessary::codemap {
namespace {

using base::json;
using base::ordered_json;

// The five lists and the three objects, in the file's order.
struct Lists {
  const char* key;
  std::vector<std::string> CodeMapSettings::*list;
};
// Drives both decoding and cleaning. codeMapSettingsJSON names its keys by hand, so a new list has
// to be added there as well or it is never written.
constexpr Lists kLists[] = {{"libraries", &CodeMapSettings::libraries},
                            {"tools", &CodeMapSettings::tools},
                            {"lanes", &CodeMapSettings::lanes},
                            {"hide", &CodeMapSettings::hide},
                            {"components", &CodeMapSettings::components}};
struct Objects {
  const char* key;
  std::map<std::string, std::string> CodeMapSettings::*object;
  // The limit cleanCodeMapSettings gives to clipText for each value of this object.
  size_t valueMax;
};
constexpr Objects kObjects[] = {{"groups", &CodeMapSettings::groups, 40},
                                {"names", &CodeMapSettings::names, 60},
                                {"notes", &CodeMapSettings::notes, 200}};

// "/code/pylib//" becomes "code/pylib", and a text of slashes alone becomes empty. Slashes inside
// the path stay as they are.
std::string trimSlashes(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '/') ++b;
  while (e > b && s[e - 1] == '/') --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

ordered_json codeMapSettingsJSON(const CodeMapSettings& s) {
  ordered_json o = ordered_json::object();
  auto list = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) o[key] = v;
  };
  auto object = [&](const char* key, const std::map<std::string, std::string>& m) {
    if (m.empty()) return;
    ordered_json x = ordered_json::object();
    for (const auto& [k, v] : m) x[k] = v;
    o[key] = x;
  };
  list("libraries", s.libraries);
  list("tools", s.tools);
  list("lanes", s.lanes);
  object("groups", s.groups);
  object("names", s.names);
  object("notes", s.notes);
  list("hide", s.hide);
  list("components", s.components);
  return o;
}

// Takes what fits and passes over the rest: a value that is no object gives empty settings, a key
// of the wrong type is skipped, and so is an entry that is not a text. Nothing is cleaned here.
CodeMapSettings codeMapSettingsFrom(const json& v) {
  CodeMapSettings s;
  if (!v.is_object()) return s;
  for (const auto& l : kLists) {
    auto it = v.find(l.key);
    if (it == v.end() || !it->is_array()) continue;
    for (const auto& e : *it)
      if (e.is_string()) (s.*l.list).push_back(e.get<std::string>());
  }
  for (const auto& o : kObjects) {
    auto it = v.find(o.key);
    if (it == v.end() || !it->is_object()) continue;
    for (auto e = it->begin(); e != it->end(); ++e)
      if (e->is_string()) (s.*o.object)[e.key()] = e->get<std::string>();
  }
  return s;
}

std::string codeMapSettingsPath(std::string_view space) { return code::repoSettingsPath(space, ""); }
std::string codeMapLastPath(std::string_view space) {
  return spaces::spaceDir(space) + "/codemap-last.json";
}

CodeMapSettings readRepoSettings(std::string_view space, std::string_view repo) {
  json v;
  if (!base::readJSONFile(code::repoSettingsPath(space, repo), v)) return {};
  return codeMapSettingsFrom(v);
}

base::Status saveRepoSettings(std::string_view space, std::string_view repo, const CodeMapSettings& s) {
  // The settings at hand are ignored, but going through changeRepoSettings still gives this write
  // the file's lock and the check that the repository is listed.
  return changeRepoSettings(space, repo, [&](CodeMapSettings) -> base::Result<CodeMapSettings> { return s; });
}

base::Status changeRepoSettings(std::string_view space, std::string_view repo,
                               const std::function<base::Result<CodeMapSettings>(CodeMapSettings)>& change) {
  // The settings file lies in this folder, so the folder comes first. It is made even when the
  // change is then refused.
  TRY(base::makeDirs(spaces::spaceDir(space), 0755));
  return base::changeFileAtomic(
      code::repoSettingsPath(space, repo), 0644,
      [&](const std::optional<std::string>& now) -> base::Result<std::optional<std::string>> {
        // Still listed, looked at under the file's lock: the removal of a
        // repository lists it no more before it takes that lock to remove
        // the file, so a write found here lands before the removal.
        if (!repo.empty()) {
          auto listed = code::readCodeRepos(space);
          if (std::none_of(listed.begin(), listed.end(), [&](const auto& r) { return r.id == repo; }))
            return base::fail("no such repository in this space: " + std::string(repo));
        }
        // Unreadable as JSON is empty settings, as readRepoSettings reads it.
        json v;
        if (now)
          if (auto parsed = base::parseJSON(*now)) v = std::move(*parsed);
        CodeMapSettings s = TRY(change(codeMapSettingsFrom(v)));
        return std::optional<std::string>(base::toJSON(codeMapSettingsJSON(s)));
      });
}

CodeMapSettings readCodeMapSettings(std::string_view space) { return readRepoSettings(space, ""); }

base::Status saveCodeMapSettings(std::string_view space, const CodeMapSettings& s) {
  return saveRepoSettings(space, "", s);
}

std::string cleanFolder(std::string_view text) {
  std::string s(text);
  // Backslashes are turned before anything else, so the trimming and the "./" test below see one
  // kind of slash: ".\code\pylib\" becomes "./code/pylib/", then "./code/pylib", then
  // "code/pylib".
  for (char& c : s)
    if (c == '\\') c = '/';
  s = trimSlashes(base::trimSpace(s));
  if (s.size() > 1 && base::startsWith(s, "./")) s.erase(0, 2);
  // The dots are looked for anywhere in the text, so a name like "a..b" is refused along with
  // "../a". The length is measured in bytes, after the trimming.
  if (s == "." || s.find("..") != std::string::npos || s.size() > kFolderMax) return "";
  return s;
}

CodeMapSettings cleanCodeMapSettings(const CodeMapSettings& s) {
  CodeMapSettings out;
  for (const auto& l : kLists) {
    auto& to = out.*l.list;
    for (const auto& e : s.*l.list) {
      // Counts the entries kept, not those given: an unacceptable or repeated folder uses up no
      // place.
      if (to.size() >= kListMax) break;
      std::string f = cleanFolder(e);
      if (!f.empty() && std::find(to.begin(), to.end(), f) == to.end()) to.push_back(std::move(f));
    }
  }
  for (const auto& o : kObjects) {
    auto& to = out.*o.object;
    for (const auto& [k, v] : s.*o.object) {
      std::string key = cleanFolder(k);
      std::string value(base::trimSpace(v));
      if (key.empty() || value.empty()) continue;
      // Keys that clean to the same folder share one entry, and while there is room the later one
      // in byte order wins: of "a" and "a/", the value of "a/" stays.
      if (to.size() < kObjectMax) to[key] = base::clipText(value, o.valueMax);
    }
  }
  return out;
}

base::Result<CodeMapSettings> codeMapAs(std::string_view folder, std::string_view as,
                                        CodeMapSettings s) {
  std::string f = cleanFolder(folder);
  if (f.empty()) return base::fail("which folder");
  std::vector<std::string>* into = nullptr;
  if (as == "tools") into = &s.tools;
  else if (as == "libraries") into = &s.libraries;
  else if (as == "lanes") into = &s.lanes;
  else if (as == "component") into = &s.components;
  else if (as == "hide") into = &s.hide;
  else if (as != "auto" && !as.empty())
    return base::fail("as: tools, libraries, lanes, component, hide or auto");
  // Taken out of the lists before it is added, so a new role replaces the old one. With "auto" or
  // an empty `as` nothing is put back.
  for (auto* list : {&s.tools, &s.libraries, &s.lanes, &s.hide, &s.components})
    std::erase(*list, f);
  if (into) into->push_back(f);
  return cleanCodeMapSettings(s);
}

bool liesIn(std::string_view path, std::string_view folder) {
  if (folder.empty()) return true;
  // The slash test keeps neighbours apart: "code/pylib2" begins with "code/pylib" but goes on with
  // "2", so it lies outside, while "code/pylib/io.py" lies inside. The size is compared first so
  // that the index is valid.
  return path == folder ||
         (path.size() > folder.size() && base::startsWith(path, folder) && path[folder.size()] == '/');
}

bool liesInAny(std::string_view path, const std::vector<std::string>& folders) {
  for (const auto& f : folders)
    if (liesIn(path, f)) return true;
  return false;
}

void applyNames(CodeMap& m, const CodeMapSettings& s) {
  if (!s.hide.empty()) {
    // Matched by folder and not only by equal id, so hiding "code" also takes away a module
    // "code/pylib".
    auto hidden = [&](const CodeNode& n) { return liesInAny(n.id, s.hide); };
    std::erase_if(m.modules, hidden);
    std::erase_if(m.later, hidden);
  }
  // Looks up each node by its own id, so names and notes reach children at any depth. An empty
  // name or note in a file edited by hand leaves what the reading found.
  std::function<void(CodeNode&)> walk = [&](CodeNode& n) {
    if (auto it = s.names.find(n.id); it != s.names.end() && !it->second.empty()) {
      n.name = it->second;
      n.group.clear();
    }
    if (auto it = s.notes.find(n.id); it != s.notes.end() && !it->second.empty()) n.note = it->second;
    for (auto& c : n.children) walk(c);
  };
  for (auto& n : m.modules) walk(n);
}

namespace {

// Incremented before use, so the first reading is number 1. The numbers order readings within one
// run of the program; they are not written to the file.
std::atomic<MapReading> readingsStarted{0};

// The reading last kept, by space.
struct KeptReadings {
  std::mutex mu;
  // The transparent comparison lets find take a string_view without building a string.
  std::map<std::string, MapReading, std::less<>> kept;
};
KeptReadings& keptReadings() {
  static KeptReadings k;
  return k;
}

base::HookSlot<std::function<void()>>& keepHook() {
  static base::HookSlot<std::function<void()>> slot;
  return slot;
}

}  // namespace

void detail::setKeepHook(std::function<void()> hook) { keepHook().set(std::move(hook)); }

MapReading startMapReading() { return ++readingsStarted; }

void keepCodeMap(std::string_view space, const code::CodeProject& p, const ordered_json& map) {
  keepCodeMap(space, p, map, startMapReading());
}

void keepCodeMap(std::string_view space, const code::CodeProject& p, const ordered_json& map, MapReading reading) {
  if (const auto& hook = keepHook().get()) hook();
  auto& k = keptReadings();
  std::lock_guard lock(k.mu);
  auto it = k.kept.find(space);
  // If reading 4 starts, then 5 starts and is kept first, 4 finds 5 > 4 and is dropped. An equal
  // number passes, so the same reading may be kept again.
  if (it != k.kept.end() && it->second > reading) return;
  if (!base::makeDirs(spaces::spaceDir(space), 0755)) return;
  k.kept[std::string(space)] = reading;
  ordered_json kept = ordered_json::object();
  kept["at"] = base::nowMs();
  kept["machine"] = p.machine;
  kept["map"] = map;
  kept["path"] = p.path;
  (void)base::writeFileAtomic(codeMapLastPath(space), base::toJSON(kept), 0644);
}

std::optional<KeptMap> readKeptMap(std::string_view space) {
  json v;
  if (!base::readJSONFile(codeMapLastPath(space), v) || !v.is_object()) return std::nullopt;
  KeptMap k;
  k.map = v.value("map", json());
  if (!k.map.is_object() || k.map.empty()) return std::nullopt;
  auto at = v.find("at");
  // A missing or non-numeric time becomes 0; the map itself is still used.
  k.at = at != v.end() && at->is_number() ? at->get<int64_t>() : 0;
  // Asking value() for a text throws when the stored value has another type, so the type is looked
  // at through a json default first.
  k.machine = v.value("machine", json("")).is_string() ? v.value("machine", "") : "";
  k.path = v.value("path", json("")).is_string() ? v.value("path", "") : "";
  return k;
}

}  // namespace tessary::codemap
