#include "hub/spaces/desk_prefs.h"

#include "hub/core/dirs.h"
#include "hub/core/files.h"
#include "hub/core/format.h"
#include "hub/core/json.h"
#include "hub/core/raw_json.h"
#include "hub/core/text.h"

namespace tessary::spaces {
namespace {

std::string prefsPath() { return core::DataDir() + "/desk_prefs.json"; }

int64_t revisionOf(const DeskPrefs& prefs) {
  auto it = prefs.find(kSpacesRevKey);
  int64_t rev = 0;
  if (it == prefs.end() || !core::parseInt(core::trimSpace(it->second), rev)) return 0;
  return rev;
}

}  // namespace

std::mutex& spacesLock() {
  static std::mutex mu;
  return mu;
}

DeskPrefs readDeskPrefsOf(bool) {
  auto text = core::readFile(prefsPath());
  if (!text) return {};
  auto members = core::rawMembers(*text);
  if (!members) return {};
  return std::move(*members);
}

bool sameJSON(std::string_view a, std::string_view b) {
  auto ca = core::compactJSON(a);
  auto cb = core::compactJSON(b);
  if (!ca || !cb) return a == b;
  return *ca == *cb;
}

core::Status writeDeskPrefs(DeskPrefs& prefs) {
  DeskPrefs old = readDeskPrefsOf(false);
  auto oldSpaces = old.find(kSpacesKey);
  auto newSpaces = prefs.find(kSpacesKey);
  std::string_view was = oldSpaces == old.end() ? "" : std::string_view(oldSpaces->second);
  std::string_view now = newSpaces == prefs.end() ? "" : std::string_view(newSpaces->second);
  if (!sameJSON(was, now)) {
    prefs[kSpacesRevKey] = std::to_string(revisionOf(old) + 1);
  } else if (auto rev = old.find(kSpacesRevKey); rev != old.end()) {
    prefs[kSpacesRevKey] = rev->second;
  } else {
    prefs.erase(kSpacesRevKey);
  }
  std::string out = "{";
  for (const auto& [key, raw] : prefs) {
    auto value = core::compactJSON(raw);
    if (!value) return core::fail(core::format("%q: %s", key, value.error().message()));
    if (out.size() > 1) out += ",";
    out += core::jsonString(key) + ":" + *value;
  }
  out += "}";
  return core::writeFileAtomic(prefsPath(), out, 0644);
}

std::map<std::string, std::string> aliases() {
  core::json table;
  std::map<std::string, std::string> out;
  if (!core::readJSONFile(core::DataDir() + "/desk_aliases.json", table) || !table.is_object()) {
    return out;
  }
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (it->is_string()) out[it.key()] = it->get<std::string>();
  }
  return out;
}

}  // namespace tessary::spaces
