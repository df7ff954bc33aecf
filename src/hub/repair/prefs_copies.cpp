/*
 * Keeps dated copies of the desk's settings, reads single spaces back from those copies and from
 * per-space version files, and puts a space into the stored settings or takes it out. A source is
 * named copy:file or version:file; spaceSourcesText tries its candidates with spaceFromSource and
 * lists those that read. Files are ordered by name, so the stamp at the front of a copy's name
 * decides which is newest and which is trimmed. spaceAsListed and setSpaceTo work on the stored
 * record under the spaces lock.
 */
#include "hub/repair/prefs_copies.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/stamps.h"
#include "base/text/format.h"
#include "base/text/raw_json.h"
#include "base/text/text.h"
#include "hub/core/dirs.h"
#include "hub/spaces/desk_prefs.h"

namespace tessary::repair {
namespace {

namespace fs = std::filesystem;
using base::json;

std::vector<std::string> sortedNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms do not throw: a missing folder gives an empty list, and an error midway
  // gives the names read so far.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The modification time in ms; 0 when it cannot be read.
int64_t mtimeMs(const std::string& path) {
  struct ::stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}



// The id becomes part of the path, so callers check it with spaceIDForm first.
std::string versionsDir(const std::string& id) { return core::DataDir() + "/desk-spaces/" + id + "/versions"; }


// The name may be a string or an object, of which "en" is taken; an empty one shows as "My apps".
// Apps are counted per group, so groups with 2 and 3 ids give 5 even if one id is in both.
std::string summaryOf(const json& space) {
  std::string name;
  if (auto n = space.find("name"); n != space.end()) {
    if (n->is_string()) {
      name = n->get<std::string>();
    } else if (n->is_object()) {
      if (auto en = n->find("en"); en != n->end() && en->is_string()) name = en->get<std::string>();
    }
  }
  if (name.empty()) name = "My apps";
  size_t groups = 0, apps = 0, holders = 0;
  if (auto g = space.find("groups"); g != space.end() && g->is_array()) {
    groups = g->size();
    for (const auto& group : *g) {
      if (!group.is_object()) continue;
      if (auto ids = group.find("ids"); ids != group.end() && ids->is_array()) apps += ids->size();
    }
  }
  if (auto c = space.find("canvas"); c != space.end() && c->is_object()) {
    if (auto h = c->find("holders"); h != c->end() && h->is_array()) holders = h->size();
  }
  std::string folder = spaces::folderOf(space);
  std::string where = folder.empty() ? "" : ", kept in the folder " + folder;
  return base::format("%q, %d groups, %d apps, %d holders%s", name, groups, apps, holders, where);
}

json defaultSpaces() {
  return {{"v", 1},
          {"current", "mine"},
          {"spaces", json::array({{{"id", "mine"}, {"kind", "own"}, {"name", ""}, {"icon", "🏠"}}})}};
}

}  // namespace

// Gives an id that is not a string as its JSON text, so the number 7 matches the id "7", and a
// missing id reads as "null".
std::string spaceIDText(const json& space) {
  auto id = space.find("id");
  if (id == space.end()) return "null";
  return id->is_string() ? id->get<std::string>() : base::toJSON(*id);
}

// Accepts 1 to 48 characters, starting with a lowercase letter or digit and going on with those or
// hyphens: "my-space" passes, "-x" and "a/b" do not.
bool spaceIDForm(std::string_view id) {
  if (id.empty() || id.size() > 48) return false;
  auto ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!ok(id[0])) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) { return ok(c) || c == '-'; });
}

std::string shortTime(int64_t ms) {
  if (ms == 0) return "";
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm t{};
  localtime_r(&secs, &t);
  return base::format("%s %d %02d:%02d", months[t.tm_mon], t.tm_mday, t.tm_hour, t.tm_min);
}

std::string prefsCopiesDir() { return core::DataDir() + "/desk-prefs-copies"; }

void keepPrefsCopy(const std::string& old, const std::vector<std::string>& removing) {
  if (old.empty()) return;
  std::string dir = prefsCopiesDir();
  if (!base::makeDirs(dir, 0700)) return;
  ::chmod(dir.c_str(), 0700);
  const auto kept = sortedNames(dir);
  // The quiet period applies only to ordinary copies; one made before removing spaces is kept
  // however recent the last is.
  if (removing.empty() && !kept.empty()) {
    // One changed after now (the clock went back since) is no recent copy.
    int64_t since = base::nowMs() - mtimeMs(dir + "/" + kept.back());
    if (since >= 0 && since < kPrefsCopyQuietMs) return;
  }
  // Named after the newest copy even with the clock set back since: the
  // trimming drops the names that sort first.
  std::string name = base::stampOf(base::keptStampTime(kept));
  if (!removing.empty()) name += "-before-removing-" + base::slugOf(base::join(removing, "-"));
  (void)base::writeFileAtomic(dir + "/" + name + ".json", old, 0600);

  auto names = sortedNames(dir);
  // Adding on the left avoids subtracting from the unsigned size, which would wrap with fewer
  // names than the limit. With two names too many, indexes 0 and 1, the oldest, are removed.
  for (size_t i = 0; i + kPrefsCopiesKept < names.size(); ++i) {
    std::error_code ec;
    fs::remove_all(dir + "/" + names[i], ec);
  }
}

std::vector<PrefsCopy> prefsCopies() {
  std::vector<PrefsCopy> out;
  std::string dir = prefsCopiesDir();
  auto names = sortedNames(dir);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    std::string path = dir + "/" + *it;
    auto text = base::readFile(path);
    if (!text) continue;
    auto members = base::rawMembers(*text);
    // A copy that does not read is passed over, while one without a spaces member is listed with
    // no ids.
    if (!members) continue;
    auto spaces = members->find(spaces::kSpacesKey);
    out.push_back({*it, mtimeMs(path),
                   spaces == members->end() ? std::vector<std::string>{} : spaces::spaceIDsIn(spaces->second)});
  }
  return out;
}

base::Result<json> spaceFromSource(const std::string& id, std::string_view source) {
  size_t colon = source.find(':');
  // Without a colon, substr(0, npos) is the whole text and file stays empty, which the next check
  // refuses.
  std::string_view kind = source.substr(0, colon);
  std::string file(colon == std::string_view::npos ? "" : source.substr(colon + 1));
  if (file.empty() || file.find('/') != std::string::npos || file.find('\\') != std::string::npos ||
      file.find('\0') != std::string::npos) {
    return base::fail("no such source: space_sources lists them");
  }
  if (kind == "copy") {
    auto text = base::readFile(prefsCopiesDir() + "/" + file);
    auto members = text ? base::rawMembers(*text) : base::Result<std::map<std::string, std::string>>(
                                                        base::fail("no such copy"));
    if (!members) return base::fail("no such copy");
    // Stays null when the member is missing or does not parse, so both cases end in the "has no
    // space" error below.
    json value;
    if (auto raw = members->find(spaces::kSpacesKey); raw != members->end()) {
      if (auto parsed = base::parseJSON(raw->second)) value = std::move(*parsed);
    }
    if (value.is_object()) {
      if (auto list = value.find("spaces"); list != value.end() && list->is_array()) {
        for (const auto& space : *list) {
          if (space.is_object() && spaceIDText(space) == id) return space;
        }
      }
    }
    return base::fail(base::format("that copy has no space %s", id));
  }
  if (kind == "version") {
    json space;
    if (spaceIDForm(id) && base::readJSONFile(versionsDir(id) + "/" + file, space) && space.is_object()) {
      // The id comes from the request, which also chose the folder, whatever the version file
      // itself says.
      space["id"] = id;
      return space;
    }
    return base::fail("no such version");
  }
  return base::fail("a source is copy:<file> or version:<file>");
}

std::string spaceSourcesText(const std::string& id) {
  std::string lines;
  for (const auto& copy : prefsCopies()) {
    if (std::find(copy.spaces.begin(), copy.spaces.end(), id) == copy.spaces.end()) continue;
    auto space = spaceFromSource(id, "copy:" + copy.name);
    if (!space) continue;
    lines += base::format("copy:%s  (settings as of %s) %s\n", copy.name, shortTime(copy.at), summaryOf(*space));
  }
  if (spaceIDForm(id)) {
    std::string dir = versionsDir(id);
    auto names = sortedNames(dir);
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      auto space = spaceFromSource(id, "version:" + *it);
      if (!space) continue;
      lines += base::format("version:%s  (before an AI build at %s) %s\n", *it, shortTime(mtimeMs(dir + "/" + *it)),
                            summaryOf(*space));
    }
  }
  if (lines.empty()) return base::format("No copy of the space %s is kept anywhere.", id);
  return "Newest first. A copy of the settings has the space as it was then; a version, as it was before one "
         "of its AI builds.\n" +
         lines;
}

namespace {

// The desk's spaces record as stored (the made-up one when none is), read
// with the spaces lock held.
base::Result<json> storedSpaces(const spaces::DeskPrefs& prefs) {
  json value;
  // Text that does not parse is returned as an error, not replaced by the default record;
  // otherwise setSpaceTo would save the default over it.
  if (auto raw = prefs.find(spaces::kSpacesKey); raw != prefs.end()) value = TRY(base::parseJSON(raw->second));
  if (value.is_null()) value = defaultSpaces();
  if (!value.is_object()) return base::fail("the desk's spaces are not a JSON object");
  return value;
}

}  // namespace

base::Result<std::optional<json>> spaceAsListed(const std::string& id) {
  std::lock_guard lock(spaces::spacesLock());
  json value = TRY(storedSpaces(spaces::readDeskPrefsOf(true)));
  if (auto it = value.find("spaces"); it != value.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (entry.is_object() && spaceIDText(entry) == id) return std::optional<json>(entry);
    }
  }
  return std::optional<json>();
}

// Replaces, adds or, with an empty space, removes the entry with this id, and returns the old
// entry so that the caller can put it back later. The lock spans reading and writing, so no other
// change made under it is lost.
base::Result<std::optional<json>> setSpaceTo(const std::string& id, const std::optional<json>& space) {
  std::lock_guard lock(spaces::spacesLock());
  spaces::DeskPrefs prefs = spaces::readDeskPrefsOf(true);
  json value = TRY(storedSpaces(prefs));

  json list = json::array();
  std::optional<json> old;
  if (auto it = value.find("spaces"); it != value.end() && it->is_array()) {
    for (auto& entry : *it) {
      if (!entry.is_object() || spaceIDText(entry) != id) {
        list.push_back(std::move(entry));
        continue;
      }
      old = std::move(entry);
      // Pushed at the place of the old entry, so a replaced space keeps its position; a new one
      // goes to the end.
      if (space) list.push_back(*space);
    }
  }
  if (!old && space) list.push_back(*space);
  // Refused before anything is written, so the stored list stays as it was.
  if (list.empty()) return base::fail("Tessary keeps one space at least");
  value["spaces"] = std::move(list);
  // A removed space must not stay current: with a and b listed and b current, removing b makes a
  // current.
  if (!space) {
    auto current = value.find("current");
    if (current != value.end() && (current->is_string() ? current->get<std::string>() : base::toJSON(*current)) == id) {
      *current = value["spaces"][0].is_object() ? value["spaces"][0].value("id", json()) : json();
    }
  }
  prefs[spaces::kSpacesKey] = TRY(base::encodeJSON(value));
  TRY(spaces::writeDeskPrefs(prefs));
  return old;
}

}  // namespace tessary::repair
