#include "hub/spaces/desk_prefs.h"

#include "base/sys/files.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/raw_json.h"
#include "base/text/text.h"
#include "hub/core/dirs.h"

namespace tessary::spaces {
namespace {

std::string prefsPath() { return core::DataDir() + "/desk_prefs.json"; }

int64_t revisionOf(const DeskPrefs& prefs) {
  auto it = prefs.find(kSpacesRevKey);
  int64_t rev = 0;
  if (it == prefs.end() || !base::parseInt(base::trimSpace(it->second), rev)) return 0;
  return rev;
}

}  // namespace

std::mutex& spacesLock() {
  static std::mutex mu;
  return mu;
}

DeskPrefs readDeskPrefsOf(bool) {
  auto text = base::readFile(prefsPath());
  if (!text) return {};
  auto members = base::rawMembers(*text);
  if (!members) return {};
  return std::move(*members);
}

bool sameJSON(std::string_view a, std::string_view b) {
  auto ca = base::compactJSON(a);
  auto cb = base::compactJSON(b);
  if (!ca || !cb) return a == b;
  return *ca == *cb;
}

base::Status writeDeskPrefs(DeskPrefs& prefs) {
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
    auto value = base::compactJSON(raw);
    if (!value) return base::fail(base::format("%q: %s", key, value.error().message()));
    if (out.size() > 1) out += ",";
    out += base::jsonString(key) + ":" + *value;
  }
  out += "}";
  return base::writeFileAtomic(prefsPath(), out, 0644);
}

std::map<std::string, std::string> aliases() {
  base::json table;
  std::map<std::string, std::string> out;
  if (!base::readJSONFile(core::DataDir() + "/desk_aliases.json", table) || !table.is_object()) {
    return out;
  }
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (it->is_string()) out[it.key()] = it->get<std::string>();
  }
  return out;
}

}  // namespace tessary::spaces
