/*
 * Adds a space built from a tool's input, and copies apps with their folders into a space that
 * exists. newSpaceFrom chooses the id, builds the record and arranges it inside addSpace's
 * callback, so a refusal there returns no record to store. copyAppsToSpace works in a fixed order:
 * check every app, duplicate the folders, point the copies' manifests at each other, search their
 * code for the originals' ids, then add the new ids in one updateSpace. A failed duplicate or
 * update deletes the folders made so far; deployments are copied after that, once the space lists
 * the copies.
 */
#include "hub/spaces/new_space.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include "base/sys/files.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/builder/app_ops.h"
#include "hub/core/dirs.h"
#include "hub/spaces/arrange.h"
#include "hub/spaces/space_store.h"
#include "hub/spaces/space_tools.h"

namespace tessary::spaces {
namespace {

namespace fs = std::filesystem;
using base::json;

bool spaceIDChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A name without a single usable character arrives as one dash and leaves as "", which spaceIDBase
// turns into "space".
std::string trimIDDashes(std::string s) {
  size_t a = s.find_first_not_of('-');
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of('-');
  return s.substr(a, b - a + 1);
}

// A value written as text; a missing one is empty.
std::string givenText(const json& input, const char* key) {
  if (!input.is_object() || !input.contains(key) || input[key].is_null()) return "";
  return asText(input[key]);
}

void removeCopyTree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

struct CopiedApp {
  std::string from, to, dir;
};

// The copy's plugin.json reads the copies of the originals it read.
void pointReadsAtCopies(const CopiedApp& c, const std::map<std::string, std::string>& copyOf) {
  std::string path = c.dir + "/plugin.json";
  auto bytes = base::readFile(path);
  if (!bytes) return;
  auto manifest = base::parseJSON(*bytes);
  if (!manifest || !manifest->is_object()) return;
  auto reads = manifest->find("reads");
  if (reads == manifest->end() || !reads->is_array()) return;
  // Originals that were not copied stay as they are: when a and b are copied to a2 and b2, reads
  // ["b", "c"] in a2 becomes ["b2", "c"].
  for (json& r : *reads) {
    if (auto it = copyOf.find(asText(r)); it != copyOf.end()) r = it->second;
  }
  (void)base::writeFileAtomic(path, base::toJSONIndent(*manifest, "  ") + "\n", 0644);
}

// "<copy>/<file> names <original>" for each other original a copy's code names.
void notesOfNames(const CopiedApp& c, const std::vector<CopiedApp>& all, std::vector<std::string>& notes) {
  for (const std::string& file : builder::appFiles(c.dir, builder::WithData::no)) {
    if (fs::path(file).filename() == "plugin.json") continue;
    std::string path = c.dir + "/" + file;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size > kCopyScanBytes) continue;
    auto text = base::readFile(path);
    if (!text) continue;
    for (const CopiedApp& other : all) {
      if (other.from == c.from) continue;
      if (text->find(other.from) != std::string::npos) {
        notes.push_back(base::format("%s/%s names %s", c.to, file, other.from));
      }
    }
  }
}

// The group the copies join: the last whose id, or plain-text name, is
// `group`; else the first. A space without groups gets one.
json& targetGroup(json& record, const std::string& group) {
  if (!record.contains("groups") || !record["groups"].is_array() || record["groups"].empty()) {
    record["groups"] = json::array({json{{"id", "g0"}, {"ids", json::array()}}});
  }
  json& groups = record["groups"];
  json* found = nullptr;
  if (!group.empty()) {
    for (json& g : groups) {
      if (!g.is_object()) continue;
      bool byID = g.contains("id") && asText(g["id"]) == group;
      bool byName = g.contains("name") && g["name"].is_string() && g["name"].get<std::string>() == group;
      if (byID || byName) found = &g;
    }
  }
  if (!found) {
    found = &groups[0];
  }
  if (!found->is_object()) *found = json{{"id", "g0"}, {"ids", json::array()}};
  if (!found->contains("ids") || !(*found)["ids"].is_array()) (*found)["ids"] = json::array();
  // The reference points into record's groups, so the caller must use it before it adds or removes
  // a group.
  return *found;
}

}  // namespace

// "My Team -- 2024!" becomes "my-team-2024-" in the loop, where a run of other characters gives
// one dash, and "my-team-2024" after the trim. Bytes outside ASCII count as other characters.
std::string spaceIDBase(std::string_view name) {
  std::string out;
  bool run = false;
  for (char c : base::toLowerASCII(name)) {
    if (spaceIDChar(c)) {
      out += c;
      run = false;
    } else if (!run) {
      out += '-';
      run = true;
    }
  }
  out = trimIDDashes(std::move(out));
  // The cut may end just after a dash, so the ends are trimmed again; out is plain ASCII here, so
  // no character is split.
  if (out.size() > kNewSpaceIDBytes) out = trimIDDashes(out.substr(0, kNewSpaceIDBytes));
  return out.empty() ? "space" : out;
}

base::Result<NewSpace> newSpaceFrom(apphost::Desk& desk, const json& input) {
  std::string name(base::trimSpace(givenText(input, "name")));
  if (name.empty()) return base::fail("a name, please");
  if (base::utf8::runeCount(name) > kNewSpaceNameRunes) name = base::utf8::headRunes(name, kNewSpaceNameRunes);
  std::string icon = stringField(input, "icon");
  if (icon.empty() || base::utf8::runeCount(icon) > kNewSpaceIconRunes) icon = "📁";

  // Made and arranged in one write: a kill leaves the space whole or not
  // there, never with only its bare first group.
  auto apps = spaceApps(desk);
  std::string arranged;
  auto id = addSpace([&](const json& stored) -> base::Result<json> {
    std::set<std::string> taken = deletedSpaceIDs();
    for (const json& s : stored) {
      if (s.is_object() && s.contains("id")) taken.insert(asText(s["id"]));
    }
    std::string base = spaceIDBase(name);
    std::string id = base;
    // With "team" and "team-2" taken, n stops at 3 and gives "team-3". The suffix comes after the
    // cut, so the id can be longer than kNewSpaceIDBytes and validSpaceID has the last word.
    for (int n = 2; taken.contains(id); ++n) id = base::format("%s-%d", base, n);
    if (!validSpaceID(id)) return base::fail("could not name it");
    json record{{"id", id},
                {"kind", "own"},
                {"name", name},
                {"icon", icon},
                {"groups", json::array({json{{"id", "g0"}, {"ids", json::array()}}})},
                {"hidden", json::array()},
                {"removed", json::array()}};
    arranged = TRY(arrangeRecord(apps, record, input));
    return record;
  });
  if (!id) return base::fail(id.error());
  return NewSpace{*id, arranged};
}

base::Result<std::string> copyAppsToSpace(apphost::Desk& desk, const std::string& spaceID,
                                          const std::vector<std::string>& apps, const std::string& group,
                                          const json& names) {
  // Repeats count towards the limit, as they are dropped only further down. The message spells out
  // kMostCopiedApps, so the two change together.
  if (apps.empty() || apps.size() > kMostCopiedApps) return base::fail("1 to 12 apps");

  // The copies can be large: they are made before the spaces lock is
  // taken, so the desk's reads of the spaces go on meanwhile; the lock is
  // held only to add their ids.
  auto space = readSpace(spaceID);
  if (!space) return base::fail(base::format("no space %s", spaceID));
  // Taken before the copying: a rename meanwhile does not show in the answer.
  std::string title = spaceName(*space);
  // Every app is checked before the first copy, so a refusal here leaves nothing to delete.
  for (const std::string& a : apps) {
    if (auto own = builder::ownApp(desk, a); !own) {
      return base::fail(base::format("%s: %s (only apps the person made can be copied)", a, own.error().message()));
    }
  }
  std::vector<CopiedApp> copies;
  // Captures copies by reference, so it deletes whatever has been finished when it is called; the
  // duplicate that failed is not among them.
  auto dropCopies = [&] {
    for (const CopiedApp& c : copies) removeCopyTree(c.dir);
  };
  std::set<std::string> done;
  for (const std::string& a : apps) {
    if (!done.insert(a).second) continue;
    std::string newName;
    if (names.is_object() && names.contains(a) && names[a].is_string()) newName = names[a].get<std::string>();
    auto copy = builder::duplicateAppIn(desk, a, newName, spaceID);
    if (!copy) {
      dropCopies();
      return base::fail(base::format("copying %s: %s", a, copy.error().message()));
    }
    copies.push_back({a, copy->id, copy->dir});
  }
  std::map<std::string, std::string> copyOf;
  std::vector<std::string> codeNotes;
  // The map is filled before the first manifest is rewritten, as a copy may read an app that comes
  // later in the list.
  for (const CopiedApp& c : copies) copyOf[c.from] = c.to;
  for (const CopiedApp& c : copies) {
    pointReadsAtCopies(c, copyOf);
    notesOfNames(c, copies, codeNotes);
  }

  auto stored = updateSpace(spaceID, [&](json& record) -> base::Status {
    // The group is looked up in the record as it is now, not in the one read before the copying,
    // so groups changed meanwhile are respected.
    json& g = targetGroup(record, group);
    for (const CopiedApp& c : copies) g["ids"].push_back(c.to);
    return {};
  });
  if (!stored) {
    // The space went away while the copies were made.
    dropCopies();
    if (stored.error().kind() == base::ErrorKind::notFound) return base::fail(base::format("no space %s", spaceID));
    return base::fail(stored.error());
  }

  std::vector<std::string> servers;
  if (auto n = spaceToolNeighbours(); n->copyDeployments) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const CopiedApp& c : copies) pairs.emplace_back(c.from, c.to);
    servers = n->copyDeployments(desk, pairs);
  }

  std::string out = "copied into the space " + title + ":";
  for (const CopiedApp& c : copies) out += base::format(" %s → %s;", c.from, c.to);
  if (!servers.empty()) out += " servers: " + base::join(servers, "; ") + ".";
  if (!codeNotes.empty()) {
    // Each note starts with the copy and its file, so sorting keeps those of one copy together.
    std::sort(codeNotes.begin(), codeNotes.end());
    out += " Code that still names an original (its Build should point it at the copy): " +
           base::join(codeNotes, "; ") + ".";
  }
  out += " Shared things outside the folders (a Redis port or database, a file path) are still the same as the "
         "originals': change them in the copies' settings or their Build before deploying.";
  return out;
}

}  // namespace tessary::spaces
