/*
 * Turns component facts into parts of a code map and lays library, CI and app facts on a finished
 * one. While a map is built, parseCompSection splits the collected marker files by folder and
 * addComponents attaches them to parts, stored as JSON in each part's comp. Later decorateCodeMap
 * reads that JSON back, fills in what the libraries know, then looks at each app for parts its
 * files name and components it pins. codeCompJSON and codeCompFrom are the two ends of that
 * storage and must agree on keys and defaults. The one piece of shared state is the replaceable
 * app listing, kept under a mutex.
 */
#include "hub/codemap/components.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "base/sys/files.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/code/ci.h"
#include "hub/code/code_repos.h"
#include "hub/code/libraries.h"
#include "hub/code/pins.h"
#include "hub/codemap/build_map.h"
#include "hub/spaces/space_store.h"

namespace tessary::codemap {
namespace {

namespace fs = std::filesystem;
using base::json;
using base::ordered_json;

// Counts files whose text was really read; files skipped for their extension or size do not use up
// the limit.
constexpr size_t kAppFilesMax = 300;
constexpr uintmax_t kAppFileBytesMax = 400000;
constexpr size_t kMentionsMax = 40;

std::string compText(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> compWords(const json& v, const char* key) {
  std::vector<std::string> out;
  auto it = v.find(key);
  if (it == v.end() || !it->is_array()) return out;
  for (const auto& s : *it)
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

// A missing result becomes JSON null, which codeCompJSON then leaves out because it writes tests
// only when they are an object.
ordered_json testsJSON(const std::optional<code::TestResult>& t) {
  return t ? code::testResultJSON(*t) : ordered_json();
}

}  // namespace

// Writes only values that differ from the defaults of CodeComp, so an absent key means empty,
// false or zero. A field added here also needs its line in codeCompFrom, or it is lost when
// decorateCodeMap reads a part and writes it again.
ordered_json codeCompJSON(const CodeComp& c) {
  ordered_json o = ordered_json::object();
  if (!c.version.empty()) o["version"] = c.version;
  if (!c.about.empty()) o["about"] = c.about;
  if (!c.offers.empty()) o["offers"] = c.offers;
  if (!c.libName.empty()) o["lib_name"] = c.libName;
  if (c.marked) o["marked"] = true;
  if (!c.lib.empty()) o["lib"] = c.lib;
  if (!c.cid.empty()) o["cid"] = c.cid;
  if (c.tests.is_object()) o["tests"] = c.tests;
  if (!c.usedBy.empty()) o["used_by"] = c.usedBy;
  if (c.behind) o["behind"] = c.behind;
  if (c.outside) o["outside"] = true;
  return o;
}

// Tolerates input of the wrong shape: a value that is not an object gives an empty CodeComp, and a
// key of the wrong type leaves that one field at its default.
CodeComp codeCompFrom(const json& v) {
  CodeComp c;
  if (!v.is_object()) return c;
  c.version = compText(v, "version");
  c.about = compText(v, "about");
  c.offers = compWords(v, "offers");
  c.libName = compText(v, "lib_name");
  // The first lookup has a json default, so it only inspects the type. The typed lookup after it
  // would throw on a string or number, and the && keeps it from running then.
  c.marked = v.value("marked", json(false)).is_boolean() && v.value("marked", false);
  c.lib = compText(v, "lib");
  c.cid = compText(v, "cid");
  // json and ordered_json are different types, so the object crosses over as text.
  if (auto it = v.find("tests"); it != v.end() && it->is_object()) c.tests = ordered_json::parse(it->dump());
  c.usedBy = compWords(v, "used_by");
  if (auto it = v.find("behind"); it != v.end() && it->is_number_integer()) c.behind = it->get<int64_t>();
  c.outside = v.value("outside", json(false)).is_boolean() && v.value("outside", false);
  return c;
}

// Splits the section at its heading lines: "#> libs/ui/button/component.json" opens a file, and
// the lines up to the next heading are its text, filed under "libs/ui/button". Lines before the
// first heading are ignored.
CompSection parseCompSection(const std::string& section) {
  CompSection out;
  std::string path, text;
  bool open = false;
  // Files away the text gathered so far. The open flag makes it harmless to call before the first
  // heading, when nothing has been gathered yet.
  auto finish = [&] {
    if (!open) return;
    open = false;
    std::string folder = dirOf(path);
    auto parsed = base::parseJSON(text);
    // A library marker that does not parse to an object is dropped, while a component in the same
    // state stays as a part with a message in its about text.
    if (lastSeg(path) == "tessary-library.json") {
      if (parsed && parsed->is_object()) out.libraries[folder] = *parsed;
      return;
    }
    if (folder.empty()) return;  // the code folder's own component.json
    if (parsed && parsed->is_object()) out.components[folder] = *parsed;
    else out.components[folder] = json{{"about", kUnreadableComp}};
  };
  for (const auto& line : textLines(section)) {
    if (base::startsWith(line, "#> ")) {
      finish();
      path = std::string(base::trimSpace(std::string_view(line).substr(3)));
      text.clear();
      open = true;
    } else if (open) {
      text += line;
      text += '\n';
    }
  }
  // No heading follows the last file, so it has to be closed here.
  finish();
  return out;
}

// Works in two passes: first it gathers the components by folder, from the facts found and from
// the folders marked in the settings, then it finds or builds a part for each and attaches the
// facts. The map is keyed by folder, so new parts are appended in folder order.
void addComponents(CodeMap& m, const std::vector<std::string>& files, const std::set<std::string>& changed,
                   const std::vector<std::string>& tests, const CompSection& found,
                   const CodeMapSettings& settings) {
  struct Found {
    CodeComp comp;
    std::string name;  // the component's own name, unless the person named the folder
  };
  std::map<std::string, Found> comps;
  for (const auto& [folder, facts] : found.components) {
    code::ComponentMeta meta;
    (void)code::readComponentMeta(facts, meta);  // what reads before a bad value is kept
    Found f;
    f.comp.version = meta.version;
    f.comp.about = meta.about;
    f.comp.offers = meta.offers;
    // Climbs from the parent folder to the nearest library marker. For "a/b/c" it tries "a/b", "a"
    // and then "", the code folder itself, where the loop must end because there is nothing above
    // it.
    for (std::string at = dirOf(folder);; at = dirOf(at)) {
      if (auto lib = found.libraries.find(at); lib != found.libraries.end()) {
        f.comp.libName = compText(lib->second, "name");
        break;
      }
      if (at.empty()) break;
    }
    if (!meta.name.empty() && !settings.names.contains(folder)) f.name = meta.name;
    comps[folder] = std::move(f);
  }
  // A marked folder that already has facts of its own keeps them and does not get the marked flag.
  for (const auto& folder : settings.components) {
    if (folder.empty() || comps.contains(folder)) continue;
    comps[folder].comp.marked = true;
  }

  for (auto& [folder, f] : comps) {
    bool hidden = std::any_of(settings.hide.begin(), settings.hide.end(),
                              [&](const std::string& h) { return liesIn(folder, h); });
    if (hidden) continue;
    CodeNode fresh;
    // The pointer leads into m.modules, so it must not be used after anything is pushed there.
    CodeNode* node = findNode(m.modules, folder);
    if (!node) {
      // The map has no part for this folder yet, so one is built from the files below it. The
      // added "/" keeps "lib" from taking files of "library". Names starting with a dot do not
      // count, and a folder left without files gets no part.
      std::vector<std::string> mine;
      for (const auto& file : files)
        if (base::startsWith(file, folder + "/") && !base::startsWith(lastSeg(file), ".")) mine.push_back(file);
      if (mine.empty()) continue;
      fresh = CodeNode{.id = folder, .name = prettyDir(lastSeg(folder)), .kind = "component"};
      fillTree(fresh, mine, changed);
      matchTests(fresh, tests);
      node = &fresh;
    }
    // The name from the settings wins, then the component's own name; otherwise the part keeps the
    // name it has.
    auto named = settings.names.find(folder);
    if (named != settings.names.end() && !named->second.empty()) node->name = named->second;
    else if (!f.name.empty()) node->name = f.name;
    if (node->note.empty() && !f.comp.about.empty()) node->note = f.comp.about;
    node->comp = codeCompJSON(f.comp);
    // A component found deeper in the tree is also copied to the top level. The copy comes after
    // name, note and comp are set, so both places show the same facts.
    bool top = std::any_of(m.modules.begin(), m.modules.end(), [&](const CodeNode& p) { return p.id == folder; });
    if (!top) {
      CodeNode copy = *node;  // pushing may move the node it points to
      m.modules.push_back(std::move(copy));
    }
  }
}

// An empty string means the project's folder itself, which differs from nullopt, a folder outside
// it. The comparison is on path text alone: nothing checks that either folder exists.
std::optional<std::string> relInCode(const std::string& folder, const code::CodeProject& p) {
  auto slashes = [](std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
  };
  // The size check leaves a lone "/" as it is, so the root does not turn into an empty path.
  auto noTrail = [](std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  // Comparing with the "/" added keeps "/src/app2" from counting as lying in "/src/app".
  auto under = [](const std::string& path, const std::string& base) -> std::optional<std::string> {
    if (path == base) return std::string();
    if (base::startsWith(path, base + "/")) return path.substr(base.size() + 1);
    return std::nullopt;
  };
  if (p.machine.empty()) {
    // Both sides go through the same normalising, so "/src/./app/" and "/src/app" compare equal.
    // The trailing slash is cut separately because lexically_normal keeps it.
    auto clean = [&](const std::string& s) {
      std::string c = fs::path(slashes(s)).lexically_normal().generic_string();
      return noTrail(c);
    };
    std::string base = p.path == "~" || base::startsWith(p.path, "~/") ? base::expandHome(p.path) : p.path;
    if (base.empty()) return std::nullopt;
    return under(clean(folder), clean(base));
  }
  if (!base::startsWith(p.machine, "wsl:")) return std::nullopt;
  std::string distro = p.machine.substr(4);
  std::string f = slashes(folder);
  std::string lower = base::toLowerASCII(f);
  std::string linux;
  for (const std::string& head : {"//wsl.localhost/" + distro + "/", "//wsl$/" + distro + "/"}) {
    if (base::startsWith(lower, base::toLowerASCII(head))) {
      linux = noTrail(f.substr(head.size() - 1));
      break;
    }
  }
  if (linux.empty()) return std::nullopt;
  std::vector<std::string> bases;
  // The home folder inside the distribution is not known here, so both likely ones are tried:
  // /root, and the /home folder the path itself lies in. For "~/code" and "/home/me/code/x" the
  // bases are "/root/code" and "/home/me/code", and the second gives "x".
  if (p.path == "~" || base::startsWith(p.path, "~/")) {
    std::string rest = p.path.size() > 2 ? p.path.substr(2) : "";
    bases.push_back(noTrail("/root/" + rest));
    if (base::startsWith(linux, "/home/")) {
      size_t slash = linux.find('/', 6);
      if (slash != std::string::npos) bases.push_back(noTrail(linux.substr(0, slash) + "/" + rest));
    }
  } else {
    bases.push_back(noTrail(slashes(p.path)));
  }
  for (const auto& b : bases)
    if (auto r = under(linux, b)) return r;
  return std::nullopt;
}

// Walks the whole tree and gives each part the words or patterns that count as a mention of it. A
// part can have several targets, and a target has either a word or a pattern, with the other left
// empty.
std::vector<CodeTarget> codeTargets(const CodeMap& m) {
  std::vector<CodeTarget> out;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  auto add = [&](const std::string& id, const std::string& word, const std::string& re) {
    if (!seen.emplace(id, word, re).second) return;
    std::shared_ptr<const RE2> compiled;
    // Quiet stops RE2 from logging a pattern it cannot compile; appMentions checks ok() before it
    // uses one.
    if (!re.empty()) compiled = std::make_shared<const RE2>(re, RE2::Quiet);
    out.push_back({id, word, re, std::move(compiled)});
  };
  // The kind of the top-level module is handed down unchanged, because a unit deep in the tree
  // needs to know whether it belongs to a "pylib".
  std::function<void(const CodeNode&, const std::string&)> walk = [&](const CodeNode& n, const std::string& topKind) {
    if (n.kind == "program") {
      std::vector<std::string> words{n.name};
      if (lastSeg(n.id) != n.name) words.push_back(lastSeg(n.id));
      // Names under four characters are left out, as they would turn up in unrelated text. The
      // word boundaries keep "sync" from matching "syncing", and QuoteMeta makes dots and plus
      // signs literal.
      for (const auto& w : words)
        if (w.size() >= 4) add(n.id, "", "\\b" + RE2::QuoteMeta(w) + "\\b");
    }
    if (n.kind == "unit") {
      for (const auto& f : n.files) {
        std::string ext = extOf(f);
        if (ext == ".py" || ext == ".sh" || ext == ".bash") add(n.id, lastSeg(f), "");
      }
      // Matches a line that starts with an import of the unit: for "helpers" both "import helpers"
      // and "from helpers.io import x" count, but the word in running text does not.
      if (topKind == "pylib" && !n.files.empty() && base::endsWith(n.files[0], ".py") && n.name.size() > 3)
        add(n.id, "", "(?m)^\\s*(import|from)\\s+" + RE2::QuoteMeta(n.name) + "\\b");
    } else if (n.id.find('/') != std::string::npos && !base::startsWith(n.id, "comp:")) {
      // The id with "/" added is looked for as a path, so "tools/build" is found in
      // "tools/build/run.py". An id without a slash is passed over, since something like "src/"
      // occurs in paths of other folders too, and a "comp:" id is no path at all.
      add(n.id, n.id + "/", "");
    }
    for (const auto& c : n.children) walk(c, topKind);
  };
  for (const auto& p : m.modules) walk(p, p.kind);
  return out;
}

std::vector<std::string> appMentions(const std::string& appFolder, const std::vector<CodeTarget>& targets) {
  if (targets.empty() || appFolder.empty()) return {};
  static const std::set<std::string> kSkipped = {"_components", "data",     "node_modules", ".git",
                                                 "__pycache__", "versions", ".tessary",     "remote"};
  static const std::set<std::string> kRead = {".py",  ".sh",  ".bash", ".js",   ".mjs",  ".json",
                                              ".html", ".bat", ".ps1", ".toml", ".yaml", ".yml"};
  std::set<std::string> found;
  // Once one target of a part has hit, the part's other targets are skipped through found, and
  // done spares the lookup for the target itself.
  std::vector<bool> done(targets.size(), false);
  size_t read = 0;

  auto readOne = [&](const fs::path& path) {
    std::error_code ec;
    if (read >= kAppFilesMax || !kRead.contains(extOf(path.filename().string()))) return;
    // The size is checked before reading, so a large file costs no memory. A failed size query
    // skips the file as well.
    if (fs::file_size(path, ec) > kAppFileBytesMax || ec) return;
    auto text = base::readFileLimited(path.string(), kAppFileBytesMax);
    if (!text) return;
    ++read;
    std::string t;
    t.reserve(text->size());
    for (size_t i = 0; i < text->size(); ++i) {
      // Script and JSON strings write a Windows separator as two backslashes. Turning each pair
      // into one "/" lets "tools\\build\\run.py" match the word "tools/build/"; a single backslash
      // stays.
      if ((*text)[i] == '\\' && i + 1 < text->size() && (*text)[i + 1] == '\\') {
        t += '/';
        ++i;
      } else {
        t += (*text)[i];
      }
    }
    for (size_t i = 0; i < targets.size(); ++i) {
      if (done[i] || found.contains(targets[i].id)) continue;
      const auto& re = targets[i].pattern;
      bool hit = !targets[i].re.empty() ? re && re->ok() && RE2::PartialMatch(t, *re)
                                        : t.find(targets[i].word) != std::string::npos;
      if (hit) {
        found.insert(targets[i].id);
        done[i] = true;
      }
    }
  };
  std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& dir, const std::string& rel) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    // The order in which a directory is listed is unspecified. Sorting makes the same files fall
    // within the read limit each time.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& e : entries) {
      std::string name = e.path().filename().string();
      std::error_code sec;
      // Linked directories are not entered, which keeps the walk from running in circles.
      if (e.is_directory(sec) && !e.is_symlink(sec)) {
        std::string sub = rel.empty() ? name : rel + "/" + name;
        if (kSkipped.contains(name) || base::startsWith(name, ".")) continue;
        // Goes three folders deep: "a/b/c" is read, while "a/b/c/d" has three slashes and is
        // skipped.
        if (std::count(sub.begin(), sub.end(), '/') >= 3) continue;
        walk(e.path(), sub);
      } else if (e.is_regular_file(sec)) {
        readOne(e.path());
      }
    }
  };
  walk(appFolder, "");

  std::vector<std::string> out;
  for (const auto& id : found) {
    // Drops a part when something inside it was named too: with "libs/ui" and "libs/ui/button"
    // found, only the second stays. The limit below counts the ids kept, not those found.
    bool inner = std::any_of(found.begin(), found.end(),
                             [&](const std::string& o) { return base::startsWith(o, id + "/"); });
    if (!inner) out.push_back(id);
    if (out.size() == kMentionsMax) break;
  }
  return out;
}

namespace {

std::mutex& appIDsMu() {
  static std::mutex mu;
  return mu;
}
// To be touched only while appIDsMu is held.
SpaceAppIDsFn& appIDsFn() {
  static SpaceAppIDsFn fn;
  return fn;
}

// The listing used while no other has been set. Groups that are not objects and ids that are not
// strings are passed over.
std::vector<std::string> groupAppIDs(const std::string& space) {
  std::vector<std::string> out;
  auto rec = spaces::readSpace(space);
  if (!rec || !rec->is_object()) return out;
  std::set<std::string> seen;
  for (const auto& g : spaces::asList(rec->value("groups", json()))) {
    if (!g.is_object()) continue;
    for (const auto& id : spaces::asList(g.value("ids", json())))
      if (id.is_string() && seen.insert(id.get<std::string>()).second) out.push_back(id.get<std::string>());
  }
  return out;
}

ordered_json appJSON(const std::string& id, const apphost::App& a, const std::vector<std::string>& uses,
                     const std::vector<std::string>& comps) {
  ordered_json o = ordered_json::object();
  o["id"] = id;
  o["name"] = a.name;
  if (!a.icon.empty()) o["icon"] = a.icon;
  if (!uses.empty()) o["uses"] = uses;
  if (!comps.empty()) o["comps"] = comps;
  return o;
}

}  // namespace

// Setting an empty function brings back the listing by groups.
void setSpaceAppIDs(SpaceAppIDsFn fn) {
  std::lock_guard lock(appIDsMu());
  appIDsFn() = std::move(fn);
}

std::vector<std::string> spaceAppIDs(const std::string& space) {
  SpaceAppIDsFn fn;
  {
    // The function is copied under the lock and called after it is released, so a slow listing
    // holds up nobody and may itself call setSpaceAppIDs.
    std::lock_guard lock(appIDsMu());
    fn = appIDsFn();
  }
  return fn ? fn(space) : groupAppIDs(space);
}

// Can run again on a map that was decorated before, as happens with a kept one: CI states and apps
// are replaced, and parts from outside are removed and rebuilt. The library facts must come before
// the apps, because the pins are resolved through partOf.
void decorateCodeMap(apphost::Desk& desk, std::string_view spaceView, CodeMap& m, const code::CodeProject& first) {
  const std::string space(spaceView);
  ordered_json ci = ordered_json::array();
  for (const auto& c : code::lastCI(space)) ci.push_back(code::codeCIJSON(c));
  m.ci = ci;
  // These parts came from the pins of an earlier decoration. Removing them first lets a component
  // that no app pins any more disappear.
  std::erase_if(m.modules, [](const CodeNode& p) { return base::startsWith(p.id, "comp:"); });
  m.apps = ordered_json::array();

  std::vector<code::CodeProject> projects{first};
  for (auto& r : code::readCodeRepos(space)) projects.push_back(std::move(r));
  std::vector<code::LibraryInfo> libs = code::libraries(desk);
  std::map<std::string, std::string> partOf;  // "<lib>/<component>" -> part id
  for (const auto& lib : libs) {
    for (const auto& p : projects) {
      auto rel = relInCode(lib.folder, p);
      if (!rel) continue;
      // Builds the id the part has on the map: component "button" of a library at "libs/ui" in the
      // repository "web" is "@web/libs/ui/button". A project with an empty id adds no prefix.
      std::string prefix = p.id.empty() ? "" : "@" + p.id + "/";
      for (const auto& c : lib.components) {
        std::string id = prefix + (rel->empty() ? "" : *rel + "/") + c.id;
        CodeNode* node = findNode(m.modules, id);
        // Only parts that addComponents gave facts are filled in; a folder without them is left
        // alone.
        if (!node || node->comp.is_null()) continue;
        CodeComp comp = codeCompFrom(json::parse(node->comp.dump()));
        comp.lib = lib.id;
        comp.cid = c.id;
        comp.tests = testsJSON(c.tests);
        comp.usedBy = c.usedBy;
        comp.behind = c.behind;
        // A version known to the library replaces the one on the map, while the library's name
        // only fills a gap.
        if (!c.meta.version.empty()) comp.version = c.meta.version;
        if (comp.libName.empty()) comp.libName = lib.meta.name;
        node->comp = codeCompJSON(comp);
        partOf[lib.id + "/" + c.id] = id;
      }
      // The first project that holds the library's folder settles it; later ones are not tried.
      break;
    }
  }

  // Made once for all apps, so each pattern is compiled a single time.
  std::vector<CodeTarget> targets = codeTargets(m);
  for (const auto& id : spaceAppIDs(space)) {
    auto a = apphost::app(desk.dirs(), id);
    if (!a) continue;
    std::vector<std::string> uses = appMentions(a->dir, targets);
    std::vector<std::string> comps;
    if (auto doc = code::pluginDoc(*a)) {
      for (const auto& pin : doc->uses) {
        std::string key = pin.lib + "/" + pin.component;
        auto known = partOf.find(key);
        // A component that lies in the space's code points to its own part. Any other gets the id
        // "comp:<lib>/<component>", and the first app to pin it adds the part that later apps
        // share.
        std::string partID = known != partOf.end() ? known->second : "comp:" + key;
        bool there = std::any_of(m.modules.begin(), m.modules.end(),
                                 [&](const CodeNode& p) { return p.id == partID; });
        if (!there && base::startsWith(partID, "comp:")) {
          CodeNode part{.id = partID, .name = pin.component, .kind = "component"};
          // Starts from what the pin itself says, so the part still has a version and a name when
          // its library is not among those known here.
          CodeComp comp{.version = pin.version, .lib = pin.lib, .cid = pin.component, .outside = true};
          auto lib = std::find_if(libs.begin(), libs.end(), [&](const auto& l) { return l.id == pin.lib; });
          if (lib != libs.end()) {
            comp.libName = lib->meta.name;
            if (const code::ComponentInfo* c = lib->component(pin.component)) {
              part.name = c->meta.name.empty() ? c->id : c->meta.name;
              part.note = c->meta.about;
              comp.about = c->meta.about;
              part.count = c->files;
              if (!c->meta.version.empty()) comp.version = c->meta.version;
              comp.offers = c->meta.offers;
              comp.tests = testsJSON(c->tests);
              comp.usedBy = c->usedBy;
              comp.behind = c->behind;
            }
          }
          part.comp = codeCompJSON(comp);
          m.modules.push_back(std::move(part));
        }
        if (std::find(comps.begin(), comps.end(), partID) == comps.end()) comps.push_back(partID);
      }
    }
    m.apps.push_back(appJSON(id, *a, uses, comps));
  }
}

}  // namespace tessary::codemap
