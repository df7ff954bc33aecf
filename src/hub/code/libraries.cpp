/*
 * Reads component libraries from disk and makes new libraries and components. A library is a
 * folder whose sub-folders with a component.json are its components; it lies under
 * ownLibrariesDir() or is a folder the person chose, listed in components-folders.json.
 * libraries() reads everything anew on each call and joins it with the apps that use each
 * component, the kept test results and the kept versions; the JSON functions shape that for the
 * page. newLibrary and addLibraryFolder count on their caller to hold componentsLock(), while
 * newComponent has a lock of its own.
 */
#include "hub/code/libraries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <utility>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/jail.h"
#include "base/sys/kept_makes.h"
#include "base/sys/sys.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/code/comp_tests.h"
#include "hub/code/comp_versions.h"
#include "hub/code/pins.h"
#include "hub/code/tree.h"
#include "hub/core/dirs.h"
#include "hub/spaces/folder_spaces.h"

namespace tessary::code {
namespace {

using base::json;
using base::ordered_json;

// Lies at the top of a library's folder. Reading works without it; readLibrary then fills in a
// name and language.
constexpr const char* kMarker = "tessary-library.json";
// Lies in the data folder and maps a chosen library's id to its folder's path.
constexpr const char* kFoldersFile = "components-folders.json";
// Limits the file names in one readComponent answer, not the number countFiles gives.
constexpr size_t kMaxListed = 300;
// A marker, component.json or README larger than this is no file a person
// wrote; it is not held in memory.
constexpr size_t kMaxMetaBytes = 1 << 20;
// A component being laid out, beside the library's components.
constexpr const char* kMakingPrefix = ".making-";

std::string trimmed(std::string_view s) { return std::string(base::trimSpace(s)); }

// Follows links, so a link to a folder counts as one.
bool isDirectory(const std::string& path) {
  struct ::stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Does not follow links, so a link whose target is gone still counts. The question is whether the
// name is taken, which is what matters before something is made there.
bool exists(const std::string& path) {
  struct ::stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A file of the component folder `dir`, read only where it lies inside it:
// a link that leads out (a cloned library's README.md pointing at the
// person's keys) reads as none.
std::optional<std::string> readInside(const std::string& dir, const std::string& name) {
  base::InsideOpener inside(dir);
  int fd = inside.open(name, base::kRegularReadFlags);
  if (fd < 0) {
    // An absolute link that leads back in.
    if (errno != EXDEV || !base::jail(dir, name)) return std::nullopt;
    return base::readRegularFile(dir + "/" + name, kMaxMetaBytes);
  }
  struct ::stat st;
  std::optional<std::string> text;
  // Type and size are taken from the open descriptor, so the file checked is the file read even if
  // the name points elsewhere by then.
  if (::fstat(fd, &st) == 0) text = base::readRegularFd(fd, st, kMaxMetaBytes);
  ::close(fd);
  return text;
}

// A path that is not there is no error.
base::Status removeMade(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::fail(base::format("remove %s: %s", path, ec.message()));
  return {};
}

// A string member: absent or null is empty; another type is false.
bool readText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // `out` is not touched here: a caller that wants empty for an absent member passes in an empty
  // string.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Collected aside and moved over at the end, so a list with one wrong entry fails and leaves `out`
// as it was.
bool readTexts(const json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  std::vector<std::string> got;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    got.push_back(v.get<std::string>());
  }
  out = std::move(got);
  return true;
}

// A null part passes as an empty one. On a wrong type the members read before it stay in `p`.
bool readPart(const json& v, ComponentPart& p) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  if (!readText(v, "id", p.id) || !readText(v, "name", p.name) || !readText(v, "icon", p.icon) ||
      !readText(v, "about", p.about) || !readText(v, "path", p.path))
    return false;
  auto it = v.find("facts");
  // Facts go through readWords, so a single string is accepted as well as a list.
  return it == v.end() || readWords(*it, p.facts);
}

// Starts as an array so that an empty list is written as [] and not as null.
ordered_json texts(const std::vector<std::string>& list) {
  ordered_json a = ordered_json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

ordered_json partJSON(const ComponentPart& p) {
  ordered_json o = ordered_json::object();
  o["id"] = p.id;
  if (!p.name.empty()) o["name"] = p.name;
  if (!p.icon.empty()) o["icon"] = p.icon;
  if (!p.about.empty()) o["about"] = p.about;
  if (!p.path.empty()) o["path"] = p.path;
  if (!p.facts.empty()) o["facts"] = texts(p.facts);
  return o;
}

// The marker's values; false when it is no JSON object or a value has the
// wrong type (what was read stays).
bool readMarker(const std::string& folder, LibraryMeta& m) {
  std::string path = folder + "/" + kMarker;
  // No marker is fine: the library then goes by its id.
  if (!exists(path)) return true;
  auto text = base::readRegularFile(path, kMaxMetaBytes);
  if (!text) return false;
  auto v = base::parseJSON(*text);
  if (!v || !v->is_object()) return false;
  bool ok = readText(*v, "name", m.name);
  // The read stands to the left of && so that it still happens after an earlier value failed. With
  // `ok` first, one wrong value would hide the ones after it.
  ok = readText(*v, "icon", m.icon) && ok;
  ok = readText(*v, "language", m.language) && ok;
  ok = readText(*v, "test", m.test) && ok;
  return ok;
}

[[nodiscard]] base::Status writeMarker(const std::string& folder, const LibraryMeta& m) {
  ordered_json o = ordered_json::object();
  o["name"] = m.name;
  o["icon"] = m.icon;
  o["language"] = m.language;
  if (!m.test.empty()) o["test"] = m.test;
  std::string path = folder + "/" + kMarker;
  return base::writeFileAtomic(path, base::toJSONIndent(o) + "\n", 0644, ".tmp");
}

std::string lowered(std::string_view s) { return base::utf8::toLowerText(s); }

}  // namespace

// Built on first use, which C++ guards against two threads arriving at once. The mutex is not
// recursive, so nothing called while it is held may take it again.
std::mutex& componentsLock() {
  static std::mutex mu;
  return mu;
}

// An id is also a folder name and one half of the "library/component" keys, so dots and slashes
// are out. "my_lib-2" passes; "_lib", "Lib" and a name of 49 characters do not.
bool validCompID(std::string_view id) {
  if (id.empty() || id.size() > 48) return false;
  for (size_t i = 0; i < id.size(); i++) {
    char c = id[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '_' || c == '-'));
    if (!ok) return false;
  }
  return true;
}

// Takes null, one string or a list of strings. One string is trimmed and a blank one gives no
// words, while list entries stay as written: " a " gives "a", but [" a "] keeps its spaces. On a
// wrong type `out` is unchanged.
bool readWords(const json& v, Words& out) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (v.is_string()) {
    std::string s = trimmed(v.get<std::string>());
    out.clear();
    if (!s.empty()) out.push_back(std::move(s));
    return true;
  }
  if (!v.is_array()) return false;
  Words got;
  for (const auto& item : v) {
    if (!item.is_string()) return false;
    got.push_back(item.get<std::string>());
  }
  out = std::move(got);
  return true;
}

// Stops at the first value of a wrong type and keeps what came before it, where readMarker reads
// on. With a number for "version", the name is kept but "about" is not read. readLibrary shows
// these partial values beside its error.
bool readComponentMeta(const json& v, ComponentMeta& m) {
  if (!v.is_object()) return false;
  if (!readText(v, "name", m.name) || !readText(v, "version", m.version) ||
      !readText(v, "about", m.about) || !readTexts(v, "offers", m.offers) ||
      !readTexts(v, "depends", m.depends))
    return false;
  if (auto it = v.find("parts"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& item : *it) {
      ComponentPart p;
      bool ok = readPart(item, p);
      // Added before the check, so a part with a wrong member is still listed with what was read
      // of it.
      m.parts.push_back(std::move(p));
      if (!ok) return false;
    }
  }
  return readText(v, "part_word", m.partWord);
}

// Name and version are written even when empty, the rest only when set. Members that
// readComponentMeta does not know are not kept, so reading a file and writing it back drops them.
ordered_json componentMetaJSON(const ComponentMeta& m) {
  ordered_json o = ordered_json::object();
  o["name"] = m.name;
  o["version"] = m.version;
  if (!m.about.empty()) o["about"] = m.about;
  if (!m.offers.empty()) o["offers"] = texts(m.offers);
  if (!m.depends.empty()) o["depends"] = texts(m.depends);
  if (!m.parts.empty()) {
    ordered_json parts = ordered_json::array();
    for (const auto& p : m.parts) parts.push_back(partJSON(p));
    o["parts"] = std::move(parts);
  }
  if (!m.partWord.empty()) o["part_word"] = m.partWord;
  return o;
}

base::Status writeComponentMeta(const std::string& folder, const ComponentMeta& m) {
  std::string path = folder + "/component.json";
  return base::writeFileAtomic(path, base::toJSONIndent(componentMetaJSON(m)) + "\n", 0644, ".tmp");
}

ordered_json testResultJSON(const TestResult& t) {
  ordered_json o = ordered_json::object();
  o["at"] = t.at;
  o["passed"] = t.passed;
  o["line"] = t.line;
  return o;
}

ordered_json componentInfoJSON(const ComponentInfo& c) {
  ordered_json o = ordered_json::object();
  o["id"] = c.id;
  ordered_json meta = componentMetaJSON(c.meta);
  // The metadata lies flat beside the other members, so a new one in componentMetaJSON must not
  // share a name with a member set here, or one would overwrite the other.
  for (auto& [k, v] : meta.items()) o[k] = v;
  o["files"] = c.files;
  if (c.tests) o["tests"] = testResultJSON(*c.tests);
  o["undo"] = c.undo;
  if (!c.undoAt.empty()) o["undo_at"] = c.undoAt;
  if (!c.usedBy.empty()) o["used_by"] = texts(c.usedBy);
  if (c.behind != 0) o["behind"] = c.behind;
  if (!c.error.empty()) o["error"] = c.error;
  return o;
}

// The pointer leads into `components`: it is good only while this library lives and the list is
// unchanged. Null when there is no such component.
const ComponentInfo* LibraryInfo::component(std::string_view want) const {
  for (const auto& c : components)
    if (c.id == want) return &c;
  return nullptr;
}

ordered_json libraryInfoJSON(const LibraryInfo& l) {
  ordered_json o = ordered_json::object();
  o["id"] = l.id;
  o["folder"] = l.folder;
  o["chosen"] = l.chosen;
  o["git"] = l.git;
  o["name"] = l.meta.name;
  if (!l.meta.icon.empty()) o["icon"] = l.meta.icon;
  if (!l.meta.language.empty()) o["language"] = l.meta.language;
  if (!l.meta.test.empty()) o["test"] = l.meta.test;
  ordered_json comps = ordered_json::array();
  for (const auto& c : l.components) comps.push_back(componentInfoJSON(c));
  o["components"] = std::move(comps);
  // Comes beside the values, not in their place: a library whose marker cannot be read still lists
  // its components.
  if (!l.error.empty()) o["error"] = l.error;
  return o;
}

// Each library here is a sub-folder named by its id, which is why newLibrary needs no entry in
// components-folders.json.
std::string ownLibrariesDir() { return core::DataDir() + "/components"; }

// A missing or unreadable file gives an empty map, and entries that are not strings are passed
// over.
std::map<std::string, std::string> chosenFolders() {
  std::map<std::string, std::string> out;
  json v;
  if (!base::readJSONFile(core::DataDir() + "/" + kFoldersFile, v) || !v.is_object()) return out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->is_string()) out[it.key()] = it->get<std::string>();
  }
  return out;
}

// Replaces the whole file, so the map must have been read with chosenFolders() under the same hold
// of componentsLock(). Otherwise an entry added in between would be lost.
base::Status writeChosenFolders(const std::map<std::string, std::string>& folders) {
  json v = json::object();
  for (const auto& [id, folder] : folders) v[id] = folder;
  auto text = base::encodeJSON(v);
  // Nothing is written yet at this point, so the old file stays when the encoding fails.
  if (!text) return base::fail(text.error());
  return base::writeFileAtomic(core::DataDir() + "/" + kFoldersFile, *text, 0600);
}

// Hidden folders and __pycache__ are skipped with all they hold, but a hidden file elsewhere
// counts: .gitignore does, .git/config does not. readComponent lists files by the same rule.
int64_t countFiles(const std::string& folder) {
  int64_t n = 0;
  (void)walkTree(folder, Errors::skip, [&](const TreeEntry& e) {
    if (e.type != EntryType::dir) {
      n++;
      return Step::go;
    }
    return e.name.starts_with(".") || e.name == "__pycache__" ? Step::skip : Step::go;
  });
  return n;
}

int64_t behind(const std::vector<std::string>& usedBy, std::string_view version) {
  int64_t n = 0;
  for (const auto& u : usedBy) {
    auto at = u.rfind('@');
    if (at == std::string::npos) continue;
    if (std::string_view(u).substr(at + 1) != version) n++;
  }
  return n;
}

// Keys are "library/component" and values "app@version", the form behind() takes apart. This goes
// through the documents of all apps, so libraries() calls it once and shares the map. An app
// without a readable document is passed over.
UsersMap componentUsers(apphost::Desk& desk) {
  UsersMap users;
  for (const auto& a : apphost::apps(desk.dirs())) {
    auto doc = pluginDoc(a);
    if (!doc) continue;
    for (const auto& u : doc->uses) users[u.lib + "/" + u.component].push_back(a.id + "@" + u.version);
  }
  return users;
}

// Trouble is noted in the error fields instead of ending the read, so one broken library or
// component does not hide the others. Only a missing folder returns early, under its id as the
// name.
LibraryInfo readLibrary(const std::string& id, const std::string& folder, bool chosen,
                        const UsersMap& users) {
  LibraryInfo lib;
  lib.id = id;
  lib.folder = folder;
  lib.chosen = chosen;
  if (!isDirectory(folder)) {
    lib.meta.name = id;
    lib.error = "the folder is not there";
    return lib;
  }
  if (!readMarker(folder, lib.meta)) lib.error = "tessary-library.json is not readable";
  // The defaults come after the marker and fill only what it left empty, so they also serve when
  // it could not be read.
  if (lib.meta.name.empty()) lib.meta.name = id;
  if (lib.meta.language.empty()) lib.meta.language = "python";
  lib.git = exists(folder + "/.git");
  auto results = keptTestResults();
  std::vector<std::string> names;
  (void)walkTree(folder, Errors::skip, [&](const TreeEntry& e) {
    // Only the top level is looked at, since Step::skip keeps the walk out of each folder. Leaving
    // out names with a dot also hides components that newComponent is still laying out.
    if (e.type == EntryType::dir && !e.name.starts_with(".")) names.push_back(e.name);
    return Step::skip;
  });
  for (const auto& name : names) {
    std::string dir = folder + "/" + name;
    // Only a regular file is read, so a FIFO left there holds no request.
    auto text = base::readRegularFile(dir + "/component.json", kMaxMetaBytes);
    // No component.json, or one above kMaxMetaBytes, means this folder is not listed as a
    // component.
    if (!text) continue;
    ComponentInfo c;
    c.id = name;
    auto v = base::parseJSON(*text);
    // A file that is there but cannot be parsed still gives an entry, so the person sees the
    // component and its error.
    if (!v || !readComponentMeta(*v, c.meta)) c.error = "component.json is not readable";
    if (c.meta.name.empty()) c.meta.name = name;
    c.files = countFiles(dir);
    // A chosen folder can hold components whose names are not valid ids, such as "My Part". They
    // are listed, but without kept versions to go back to.
    if (validCompID(id) && validCompID(name)) {
      auto kept = componentVersions(id, name);
      c.undo = static_cast<int64_t>(kept.size());
      if (!kept.empty()) c.undoAt = kept.back();
    }
    // Test results and users share the key "library/component", here with the library's id and not
    // its shown name.
    if (auto it = results.find(id + "/" + name); it != results.end()) c.tests = it->second;
    if (auto it = users.find(id + "/" + name); it != users.end()) c.usedBy = it->second;
    c.behind = behind(c.usedBy, c.meta.version);
    lib.components.push_back(std::move(c));
  }
  // walkTree gives names in byte order already.
  return lib;
}

// The users map is built before any library is read, so all libraries are matched against the same
// state of the apps. A sub-folder of the own libraries whose name is no valid id is passed over.
std::vector<LibraryInfo> libraries(apphost::Desk& desk) {
  UsersMap users = componentUsers(desk);
  std::vector<LibraryInfo> out;
  std::string own = ownLibrariesDir();
  std::vector<std::string> ids;
  (void)walkTree(own, Errors::skip, [&](const TreeEntry& e) {
    if (e.type == EntryType::dir && validCompID(e.name)) ids.push_back(e.name);
    return Step::skip;
  });
  for (const auto& id : ids) out.push_back(readLibrary(id, own + "/" + id, false, users));
  for (const auto& [id, folder] : chosenFolders()) out.push_back(readLibrary(id, folder, true, users));
  // Own libraries first, then chosen ones, each group by name without regard to case. The sort is
  // stable, so libraries with equal names stay in the order of their ids.
  std::stable_sort(out.begin(), out.end(), [](const LibraryInfo& a, const LibraryInfo& b) {
    if (a.chosen != b.chosen) return !a.chosen;
    return lowered(a.meta.name) < lowered(b.meta.name);
  });
  return out;
}

// Reads all the libraries to return one, so a caller that needs several should call libraries()
// once. Should an id be both an own and a chosen library's, the own one is found, as it sorts
// first.
base::Result<LibraryInfo> findLibrary(apphost::Desk& desk, const std::string& id) {
  for (auto& l : libraries(desk)) {
    if (l.id == id) return std::move(l);
  }
  return base::fail(base::Error::notFound(base::format("no library %q", id)));
}

// " My Lib v1.2! " becomes "my_lib_v1_2": spaces and dots turn into "_" and other signs drop out.
// So do letters beyond ASCII, which makes "Café" into "caf". A name with nothing left gives an
// empty string, which validCompID refuses.
std::string compSlug(std::string_view name) {
  std::string lower = base::utf8::toLowerText(base::trimSpace(name));
  std::string out;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += c;
    } else if (c == ' ' || c == '.') {
      out += '_';
    }
  }
  // validCompID wants a letter or digit first, so "_" and "-" are cut from the ends.
  size_t a = out.find_first_not_of("_-");
  if (a == std::string::npos) return "";
  size_t b = out.find_last_not_of("_-");
  out = out.substr(a, b - a + 1);
  // Only ASCII is left by now, so the cut cannot split a character.
  if (out.size() > 48) out.resize(48);
  return out;
}

// A file that is already there stays as it is and counts as success. exists() sees links too, so a
// link is not replaced either.
base::Status writeNew(const std::string& path, std::string_view text) {
  if (exists(path)) return {};
  return base::writeFileAtomic(path, text, 0644, ".tmp");
}

base::Result<std::string> newLibrary(const std::string& name, const std::string& key) {
  std::string id = compSlug(name);
  if (!validCompID(id)) return base::fail("a name with letters or digits, please");
  std::string asked = TRY(base::KeptMakes<std::string>::asked(key, {name, id}));
  // The latest makes by the page's key (under componentsLock()): a make
  // whose answer was lost, sent again, is given the library it made instead
  // of a refusal of its own folder.
  static base::KeptMakes<std::string> made;
  std::string folder = ownLibrariesDir() + "/" + id;
  // The marker is the last thing a make writes, so finding it shows that the earlier make was
  // finished. This has to come before the test for an existing folder, which a repeated make would
  // fail.
  if (made.made(asked, [&](const std::string&) { return exists(folder + "/" + kMarker); })) return id;
  // Own and chosen libraries share one set of ids, so a new id must be free in both.
  if (exists(folder) || chosenFolders().contains(id))
    return base::fail(base::format("there is a library %s already", id));
  if (auto st = base::makeDirs(folder, 0755); !st) return base::fail(st.error());
  LibraryMeta m{trimmed(name), "\U0001F9E9", "python", ""};
  if (auto st = writeMarker(folder, m); !st) return base::fail(st.error());
  made.keep(asked, id);
  return id;
}

// Links an existing folder as a library without copying it. The file of chosen folders is read,
// changed and rewritten here, so the caller must hold componentsLock() for the whole call.
base::Result<std::string> addLibraryFolder(const std::string& folderIn, const std::string& name) {
  std::string folder = trimmed(folderIn);
  TRY(spaces::checkFolderPathText(folder));
  if (folder.starts_with("~")) {
    std::string home = base::userHomeDir();
    if (!home.empty()) {
      std::string rest = folder.substr(1);
      for (char& c : rest)
        if (c == '\\') c = '/';
      // For "~/code/lib" the rest is "/code/lib", so the joined path has a doubled slash until
      // cleanPath below.
      folder = home + "/" + rest;
    }
  }
  if (!folder.starts_with("/")) return base::fail("the whole path of the folder, please");
  folder = base::cleanPath(folder);
  if (!isDirectory(folder)) return base::fail(base::format("%s is not a folder on this computer", folder));
  std::string shown = trimmed(name);
  // The name falls back to the folder's last part, then to the whole path, since "/" has no last
  // part.
  if (shown.empty()) shown = std::filesystem::path(folder).filename().string();
  if (shown.empty()) shown = folder;
  std::string base = compSlug(shown);
  // A name written wholly in letters beyond ASCII leaves no slug, so such a library starts from
  // "lib".
  if (!validCompID(base)) base = "lib";
  auto chosen = chosenFolders();
  for (const auto& [id, f] : chosen) {
    // Adding a folder again gives back the id it has and writes nothing; the new name is not used.
    // The paths are compared as text after cleaning.
    if (f == folder) return id;
  }
  std::string id = base;
  // If "tools" is taken, "tools-2" is tried, then "tools-3". A folder among the own libraries
  // blocks an id just as a chosen one does.
  for (int n = 2; chosen.contains(id) || exists(ownLibrariesDir() + "/" + id); n++)
    id = base::format("%s-%d", base, n);
  // A library that brings its own marker keeps it, so the name given here then shapes only the id.
  if (!exists(folder + "/" + kMarker)) {
    LibraryMeta m{shown, "\U0001F4C1", "python", ""};
    if (auto st = writeMarker(folder, m); !st)
      return base::fail(base::format("can't write tessary-library.json there: %v", st.error()));
  }
  // Listed only after the marker is in place: a folder that cannot be written to does not become a
  // library.
  chosen[id] = folder;
  if (auto st = writeChosenFolders(chosen); !st) return base::fail(st.error());
  return id;
}

base::Result<std::string> newComponent(const std::string& name, const std::string& about,
                                       const LibraryInfo& lib, const std::string& key) {
  std::string id = compSlug(name);
  if (!validCompID(id)) return base::fail("a name with letters or digits, please");
  // The folder is imported as a Python module, whose name cannot hold a hyphen: "my-part" becomes
  // "my_part". The id stays valid, as its first character is a letter or digit.
  std::replace(id.begin(), id.end(), '-', '_');
  std::string asked = TRY(base::KeptMakes<std::string>::asked(key, {lib.folder, name, about, id}));
  // One make at a time: two tabs naming one component get one of it.
  static std::mutex makeMu;
  // Held to the end of the call. The clearing below removes all folders with kMakingPrefix, and
  // without the lock that could be one another thread is still filling.
  std::lock_guard lock(makeMu);
  // The latest makes by the key the page sent with what it asked: a make
  // whose answer was lost, sent again, is given the component it made
  // instead of a refusal of its own folder.
  static base::KeptMakes<std::string> made;
  std::string dir = lib.folder + "/" + id;
  // Must come before the test for an existing folder, which a repeated make would otherwise fail.
  if (made.made(asked, [&](const std::string&) { return isDirectory(dir); })) return id;
  if (exists(dir)) return base::fail(base::format("%s has a %s already", lib.meta.name, id));
  // Laid out in a hidden folder (no listing shows it) and moved in whole:
  // a kill leaves the component made or not there, never half of it. One
  // a killed make left is no one's now.
  (void)walkTree(lib.folder, Errors::skip, [&](const TreeEntry& e) {
    if (e.type == EntryType::dir && e.name.starts_with(kMakingPrefix)) (void)removeMade(lib.folder + "/" + e.name);
    return Step::skip;
  });
  // Beside its final place, so the rename stays within one file system and moves the folder in a
  // single step.
  std::string making = lib.folder + "/" + kMakingPrefix + id;
  if (auto st = base::makeDirs(making + "/tests", 0755); !st) return base::fail(st.error());
  std::string shown = trimmed(name), what = trimmed(about);
  ComponentMeta m;
  m.name = shown;
  m.version = "0.1.0";
  m.about = what;
  // Names the function that the __init__.py below defines and the test below calls; change the
  // three together.
  m.offers = {"hello(name: str) -> str"};
  const std::pair<std::string, std::string> files[] = {
      {"component.json", base::toJSONIndent(componentMetaJSON(m)) + "\n"},
      {"__init__.py", base::format("\"\"\"%s: %s\"\"\"\n\n\ndef hello(name: str) -> str:\n"
                                   "    return f\"hello, {name}\"\n",
                                   shown, what)},
      {"tests/__init__.py", ""},
      {"tests/test_basic.py",
       base::format("import unittest\n\nfrom %s import hello\n\n\nclass Basic(unittest.TestCase):\n"
                    "    def test_hello(self):\n        self.assertEqual(hello('x'), 'hello, x')\n\n\n"
                    "if __name__ == '__main__':\n    unittest.main()\n",
                    id)},
      {"README.md", base::format("# %s\n\n%s\n\nUse: `from %s import hello`\n", shown, what, id)},
  };
  for (const auto& [rel, text] : files) {
    // One failed file gives up the whole make and clears the hidden folder.
    if (auto st = writeNew(making + "/" + rel, text); !st) {
      (void)removeMade(making);
      return base::fail(st.error());
    }
  }
  if (auto st = base::sys::rename(making, dir); !st) {
    (void)removeMade(making);
    // Something else took the name meanwhile (a folder made by hand).
    if (exists(dir)) return base::fail(base::format("%s has a %s already", lib.meta.name, id));
    return base::fail(st.error());
  }
  // Noted only after the move, so a make that failed is never given out as done.
  made.keep(asked, id);
  return id;
}

// The component's own values come from `lib`, as it was when read, while the README and the file
// names are read now. The two can differ if the folder changed in between.
base::Result<ordered_json> readComponent(const std::string& id, const LibraryInfo& lib) {
  // The id is checked before the lookup because readLibrary also lists folders whose names are no
  // valid ids; those are answered as not found here.
  const ComponentInfo* c = validCompID(id) ? lib.component(id) : nullptr;
  if (!c) return base::fail(base::Error::notFound(kNoSuchComponent));
  std::string dir = lib.folder + "/" + id;
  std::string readme;
  // A README that is missing, too large or outside the folder gives an empty text, not an error.
  if (auto text = readInside(dir, "README.md")) readme = std::move(*text);
  ordered_json files = ordered_json::array();
  (void)walkTree(dir, Errors::skip, [&](const TreeEntry& e) {
    if (e.type == EntryType::dir)
      return e.name.starts_with(".") || e.name == "__pycache__" ? Step::skip : Step::go;
    // Ends the walk at the limit. The component's own "files" number is not cut, so a larger
    // number there shows that this list is not complete.
    if (files.size() >= kMaxListed) return Step::stop;
    files.push_back(e.rel);
    return Step::go;
  });
  ordered_json o = ordered_json::object();
  o["component"] = componentInfoJSON(*c);
  o["readme"] = readme;
  o["files"] = std::move(files);
  o["folder"] = dir;
  return o;
}

}  // namespace tessary::code
