/*
 * Reads the maps of a space's repositories and gives one answer. An ask is first frozen with its
 * settings into a key; the ask that finds no reading under that key does the work, and an equal
 * one arriving meanwhile waits on the shared flight and copies its result. With further
 * repositories the maps are merged in repository order, the first keeping its names and the others
 * prefixed. Last, the dependency texts, held in the same order as the repository entries, are
 * searched for the other repositories' names.
 */
#include "hub/codemap/space_map.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <re2/re2.h>

#include "base/sys/hook_slot.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/code/code_repos.h"
#include "hub/codemap/map_settings.h"
#include "hub/codemap/read_map.h"

namespace tessary::codemap {
namespace {

// In bytes. A name such as "ui" would turn up as a word in unrelated dependency text and link
// repositories that have nothing to do with each other.
constexpr size_t kShortestName = 3;

// The four ways a dependency file names its own project: a name
// assignment (pyproject.toml, setup.cfg, setup.py), a JSON name
// (package.json, vcpkg.json), a go.mod module, a CMake project.
const std::vector<const re2::RE2*>& declarations() {
  static const re2::RE2 assign(R"re((?m)^\s*name\s*=\s*["']([A-Za-z0-9_.-]+)["'])re");
  static const re2::RE2 jsonName(R"re("name"\s*:\s*"(@?[A-Za-z0-9_./-]+)")re");
  static const re2::RE2 module(R"re((?m)^module\s+(\S+))re");
  static const re2::RE2 project(R"re((?mi)^\s*project\s*\(\s*([A-Za-z0-9_.-]+))re");
  static const std::vector<const re2::RE2*> all{&assign, &jsonName, &module, &project};
  return all;
}

std::optional<std::string> firstMatch(std::string_view text, const re2::RE2& re) {
  std::string got;
  if (re2::RE2::PartialMatch(text, re, &got)) return got;
  return std::nullopt;
}

// Trailing slashes go first, so "team/engine/" gives "engine"; a path of slashes alone gives "",
// which addName drops.
std::string lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string replaced(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

// The length is checked after ".git" is cut, so "ab.git" becomes "ab" and is dropped.
void addName(std::vector<std::string>& names, std::string_view raw) {
  std::string name(base::trimSpace(raw));
  if (name.ends_with(".git")) name.resize(name.size() - 4);
  if (name.size() < kShortestName) return;
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// Collects what other repositories may call this one. The colon of a remote counts as a slash, so
// "git@host:engine.git" gives "engine" and not the whole remote. A declared "@team/engine" is kept
// in full and also as "engine".
std::vector<std::string> namesOf(const CodeRepoInfo& r, std::string_view deps) {
  std::vector<std::string> names;
  addName(names, lastElement(replaced(r.path, '\\', '/')));
  if (!r.remote.empty()) addName(names, lastElement(replaced(r.remote, ':', '/')));
  for (const auto* re : declarations()) {
    if (auto got = firstMatch(deps, *re)) {
      addName(names, *got);
      addName(names, lastElement(*got));
    }
  }
  return names;
}

// Capitals count as word breaks here, so the text must be lower-cased before it is searched.
bool wordChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

void prefixNode(CodeNode& n, const std::string& prefix) {
  n.id = prefix + n.id;
  for (auto* list : {&n.files, &n.tests, &n.uses, &n.by})
    for (auto& s : *list) s = prefix + s;
  for (auto& child : n.children) prefixNode(child, prefix);
}

}  // namespace

void prefixMap(CodeMap& m, std::string_view id) {
  const std::string prefix = "@" + std::string(id) + "/";
  for (auto& n : m.modules) {
    prefixNode(n, prefix);
    n.repo = std::string(id);
  }
  for (auto& n : m.later) {
    n.id = prefix + n.id;
    n.repo = std::string(id);
  }
}

// Compares with case kept, so it needs the dependency text as written, not the lower-cased copy
// that mentionsWord gets.
bool ownName(std::string_view deps, std::string_view name) {
  for (const auto* re : declarations()) {
    auto got = firstMatch(deps, *re);
    if (got && (*got == name || lastElement(*got) == name)) return true;
  }
  return false;
}

bool mentionsWord(std::string_view text, std::string_view word, bool own) {
  if (word.empty()) return false;
  bool declarationSeen = false;
  size_t at = 0;
  while ((at = text.find(word, at)) != std::string_view::npos) {
    size_t end = at + word.size();
    // Since "-" is a word character, "engine" is not found in "engine-core", but it is in
    // "engine>=2". With `own`, a text holding only `name = "engine"` answers false; a further
    // "engine>=2" makes it true.
    bool whole = (at == 0 || !wordChar(text[at - 1])) && (end >= text.size() || !wordChar(text[end]));
    at = end;
    if (!whole) continue;
    if (!own || declarationSeen) return true;
    declarationSeen = true;
  }
  return false;
}

void repoLinks(std::vector<CodeRepoInfo>& repos, const std::vector<std::string>& deps) {
  std::vector<std::vector<std::string>> names;
  // The names of every repository are gathered before any pair is compared; an entry without a
  // dependency text counts as having an empty one.
  for (size_t i = 0; i < repos.size(); ++i) names.push_back(namesOf(repos[i], i < deps.size() ? deps[i] : ""));
  for (size_t a = 0; a < repos.size(); ++a) {
    std::string_view own = a < deps.size() ? std::string_view(deps[a]) : std::string_view();
    std::string text = base::toLowerASCII(own);
    for (size_t b = 0; b < repos.size(); ++b) {
      if (a == b) continue;
      for (const auto& name : names[b]) {
        if (mentionsWord(text, base::toLowerASCII(name), ownName(own, name))) {
          if (std::find(repos[a].uses.begin(), repos[a].uses.end(), repos[b].id) == repos[a].uses.end())
            repos[a].uses.push_back(repos[b].id);
          // One matching name is enough for the link, so the rest of this repository's names are
          // not tried.
          break;
        }
      }
    }
    std::sort(repos[a].uses.begin(), repos[a].uses.end());
  }
}

namespace {

// One reading of a space's code as asked: each repository with the
// settings it is read with.
struct MapAsk {
  std::vector<code::CodeProject> repos;
  std::vector<CodeMapSettings> settings;
  // What makes two asks the same reading: the space, each folder's machine
  // and command, and its settings as they stood when asked.
  std::string key;
};

// The settings are read once and serve both the key and the reading, so a joined ask gets a map
// made with exactly the settings in its own key, even if they are changed while the script runs.
MapAsk askedMap(std::string_view space, const code::CodeProject& first) {
  MapAsk a;
  a.repos = code::allRepos(space, first);
  a.key = std::string(space);
  for (const auto& r : a.repos) {
    a.settings.push_back(readRepoSettings(space, r.id));
    a.key += "\n" + r.id + "\n" + r.machine + "\n" + mapCommand(r) + "\n" +
             base::toJSON(codeMapSettingsJSON(a.settings.back()));
  }
  return a;
}

// The readings running now, by key; a reading asked while the same one
// runs waits for it and takes its map.
struct MapFlight {
  std::optional<base::Result<CodeMap>> result;
};
// `mu` guards the table and the result inside each flight; `done` is shared by all flights, so a
// waiter must check its own flight's result after each wake.
struct MapFlights {
  std::mutex mu;
  std::condition_variable done;
  std::map<std::string, std::shared_ptr<MapFlight>, std::less<>> running;
};
MapFlights& mapFlights() {
  static MapFlights f;
  return f;
}

base::HookSlot<std::function<void(detail::ReadStep)>>& readHook() {
  static base::HookSlot<std::function<void(detail::ReadStep)>> slot;
  return slot;
}

void readStep(detail::ReadStep s) {
  if (const auto& hook = readHook().get()) hook(s);
}

base::Result<CodeMap> readAndMerge(std::string_view label, MapAsk& a) {
  std::vector<code::CodeProject>& repos = a.repos;
  std::vector<std::optional<base::Result<CodeMap>>> slots(repos.size());
  {
    // Each thread writes only its own slot, and the threads are joined where this block ends. The
    // slots may therefore be read below without a lock, and every one is filled by then.
    std::vector<std::jthread> readers;
    readers.reserve(repos.size());
    for (size_t i = 0; i < repos.size(); ++i)
      readers.emplace_back([&, i] { slots[i] = readMap(repos[i], label, a.settings[i]); });
  }
  // Needs at least one repository. A failure of the first fails the whole map, while a failure of
  // a further one only marks its entry.
  base::Result<CodeMap>& firstRead = *slots[0];
  if (!firstRead) return std::unexpected(firstRead.error());
  if (repos.size() == 1) return std::move(*firstRead);

  CodeMap merged = std::move(*firstRead);
  // Taken before other parts are added, so the entry describes the first repository alone.
  merged.repos.push_back(repoInfoOf(repos[0], merged, nullptr));
  std::vector<std::string> deps{merged.deps};
  for (size_t i = 1; i < repos.size(); ++i) {
    base::Result<CodeMap>& got = *slots[i];
    if (!got) {
      merged.repos.push_back(repoInfoOf(repos[i], CodeMap{}, &got.error()));
      // An empty text keeps `deps` in step with `merged.repos`; without it the later repositories
      // would be linked by their neighbour's dependencies.
      deps.emplace_back();
      continue;
    }
    // The entry is made from the map before its ids are prefixed and its parts are moved away.
    merged.repos.push_back(repoInfoOf(repos[i], *got, nullptr));
    deps.push_back(got->deps);
    prefixMap(*got, repos[i].id);
    for (auto& n : got->modules) merged.modules.push_back(std::move(n));
    for (auto& n : got->later) merged.later.push_back(std::move(n));
    merged.files += got->files;
  }
  repoLinks(merged.repos, deps);
  return merged;
}

}  // namespace

void detail::setReadHook(std::function<void(ReadStep)> hook) { readHook().set(std::move(hook)); }

base::Result<CodeMap> readSpaceMap(std::string_view space, std::string_view label, const code::CodeProject& first) {
  MapAsk a = askedMap(space, first);
  auto& f = mapFlights();
  std::shared_ptr<MapFlight> flight;
  {
    std::unique_lock lock(f.mu);
    if (auto it = f.running.find(a.key); it != f.running.end()) {
      // Its own share in the flight keeps the result alive after the reading ask has erased it
      // from the table.
      std::shared_ptr<MapFlight> joined = it->second;
      readStep(detail::ReadStep::joined);
      // Every reading ends (the script has its time-out), so this wait does too.
      f.done.wait(lock, [&] { return joined->result.has_value(); });
      return *joined->result;
    }
    flight = std::make_shared<MapFlight>();
    f.running.emplace(a.key, flight);
  }
  // The flight lands however the reading ends (a thread that could not be
  // started throws): one left running would hold every later ask forever.
  struct Landing {
    MapFlights& f;
    const std::string& key;
    std::shared_ptr<MapFlight> flight;
    // Stands as the answer until the reading returns, so waiters get this error if it throws.
    base::Result<CodeMap> got = base::fail("the code map could not be read");
    ~Landing() {
      {
        // Result and removal happen under one lock: an ask finds either a flight still running,
        // which it joins, or none, and then reads afresh. A finished map is not handed to later
        // asks.
        std::lock_guard lock(f.mu);
        flight->result = got;
        f.running.erase(key);
      }
      f.done.notify_all();
    }
  } landing{f, a.key, flight};
  readStep(detail::ReadStep::reading);
  landing.got = readAndMerge(label, a);
  // The return value is copied before `landing` is destroyed, so the waiters still receive the
  // whole map.
  return landing.got;
}

}  // namespace tessary::codemap
