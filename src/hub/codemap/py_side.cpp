/*
 * Adds the Python and script parts to a map that already has its C++ modules: libraries that other
 * code imports, research lanes, and folders of scripts. parsePyFacts turns the text sections of a
 * scan into facts per file, and addPySide runs the stages of PySide over them. index and
 * resolveImports turn imports into edges between files, libraries, researchLanes and scriptFolders
 * then claim folders, and link sets the arrows on the parts. The stages share their state through
 * the fields of one PySide, which serves a single build. importEdges stops after the edges.
 */
#include "hub/codemap/py_side.h"

#include <fnmatch.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include <re2/re2.h>

#include "base/text/text.h"
#include "hub/codemap/build_map.h"
#include "hub/codemap/read_map.h"

namespace tessary::codemap {
namespace {

// Compared with whole path segments in lower case, so a folder named Research counts and one named
// research_old does not.
constexpr std::string_view kLaneWords[] = {"research", "experiments", "studies", "notebooks", "lanes", "analysis"};
constexpr std::string_view kLaneExts[] = {".py",  ".sh",   ".md",  ".html", ".ipynb", ".json",
                                          ".yaml", ".yml", ".toml", ".txt", ".r",     ".sql"};
// Last names that say too little alone; folderName puts the parent's name in front of them.
constexpr std::string_view kGeneric[] = {"py", "bin", "lib", "src", "sbin", "util", "tools", "utils", "python"};
// Tried in this order between a script's own name and its description.
constexpr std::string_view kSeparators[] = {" \u2014 ", " - ", ": ", " \u2013 "};
struct BuiltIn {
  std::string_view id, name;
};
// scriptGroup picks these by index (0 data, 3 live, 6 other) and scriptFolders shows them in this
// order, so moving a row changes both.
constexpr BuiltIn kGroups[] = {{"data", "Data in"}, {"config", "Configs"}, {"run", "Runs"},
                               {"live", "Live and deploy"}, {"check", "Checks"}, {"analysis", "Analysis"},
                               {"other", "Other"}};

template <size_t N>
bool oneOf(std::string_view s, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// Keeps values in the order they first came. resolveImports relies on it, as roots are tried in
// order and the earlier one wins a tie.
void once(std::vector<std::string>& v, const std::string& s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

std::string trimmed(std::string_view s) { return std::string(base::trimSpace(s)); }

// "(load as l, save, *)" gives load and save: the alias is cut, and the star names no file.
// Brackets and backslashes are blanked first, since a list that runs over several lines leaves
// them at its ends.
std::vector<std::string> nameList(std::string text) {
  for (char& c : text)
    if (c == '(' || c == ')' || c == '\\') c = ' ';
  std::vector<std::string> out;
  for (auto piece : base::split(text, ",")) {
    std::string n = trimmed(piece);
    if (size_t as = n.find(" as "); as != std::string::npos) n = trimmed(n.substr(0, as));
    // A piece that still has a space inside is not a plain name, as in "os; x = 1", and is
    // dropped.
    if (!n.empty() && n != "*" && n.find_first_of(" #") == std::string::npos) out.push_back(n);
  }
  return out;
}

// The text after an opening of three quotes (or "r" and three), with the
// same three dropped at its end; none when the line opens no docstring.
bool docText(std::string_view line, std::string& out) {
  size_t skip = base::startsWith(line, "r") ? 1 : 0;
  std::string_view q = line.substr(skip);
  std::string_view quote = base::startsWith(q, "\"\"\"") ? "\"\"\"" : base::startsWith(q, "'''") ? "'''" : "";
  if (quote.empty()) return false;
  // Takes off the kind of quotes that opened the text, so """Plot fills.""" gives "Plot fills.".
  // Bare opening quotes give an empty text and still true, and headDoc then looks at the next
  // line.
  auto close = [&](std::string t) {
    if (base::endsWith(t, quote)) t.resize(t.size() - 3);
    return trimmed(t);
  };
  out = close(trimmed(q.substr(3)));
  return true;
}

// For the second line of a docstring, where the opening kind is no longer known, so either kind is
// taken off the end.
std::string closeQuotes(std::string_view line) {
  std::string t = trimmed(line);
  if (base::endsWith(t, "\"\"\"") || base::endsWith(t, "'''")) t.resize(t.size() - 3);
  return trimmed(t);
}

// Goes by the folders alone: test_x.py beside normal code is not a test here.
bool isPyTest(std::string_view path) {
  std::string dir = dirOf(path);
  return hasSeg(dir, "tests") || hasSeg(dir, "test");
}

// With FNM_PATHNAME a star stops at a slash: scripts/rfq_* takes scripts/rfq_a and not
// scripts/old/rfq_a. A pattern without a slash is also tried on the last segment, so plot_* works
// in any folder. Equality comes first for paths that hold glob characters themselves.
bool globMatch(const std::string& pattern, const std::string& path) {
  if (pattern == path || ::fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME) == 0) return true;
  return pattern.find('/') == std::string::npos &&
         ::fnmatch(pattern.c_str(), lastSeg(path).c_str(), FNM_PATHNAME) == 0;
}

// Overwrites the counts with the children's sums, so inner groups must be summed before the part
// that holds them.
void sumChildren(CodeNode& n) {
  n.count = 0;
  n.changed = 0;
  for (const auto& c : n.children) n.count += c.count, n.changed += c.changed;
}

// What the Python side works on while one map is built.
struct PySide {
  // The five references are borrowed; what they refer to has to outlive this object.
  CodeMap& m;
  const std::vector<std::string>& files;
  const std::set<std::string>& changed;
  const PyFacts& facts;
  const CodeMapSettings& settings;
  // How many modules the map had at the start. New ones are appended behind them, so an index
  // below this is a part of the C++ side.
  size_t cppCount = 0;
  std::vector<std::string> pyFiles;
  std::set<std::string> pySet, pyDirs;
  // From a module path written with slashes to the folders it can be imported from.
  std::map<std::string, std::vector<std::string>> modIndex;
  std::vector<PyEdge> edges;
  // Folders already claimed, filled by libraries and researchLanes; scriptFolders passes over the
  // files in them.
  std::vector<std::string> libs, lanes;
  ProgramIndex programs;

  bool inCpp(std::string_view path) const {
    for (size_t i = 0; i < cppCount; ++i)
      if (liesIn(path, m.modules[i].id)) return true;
    return false;
  }

  // Any folder on the way can be the import root, so all splits are kept. code/pylib/ta/rsi is
  // filed whole under the empty root, as pylib/ta/rsi under code, as ta/rsi under code/pylib and
  // as rsi under code/pylib/ta.
  void addTails(const std::vector<std::string>& s) {
    for (size_t k = 0; k < s.size(); ++k) {
      std::string tail = base::join({s.begin() + static_cast<long>(k), s.end()}, "/");
      std::string root = base::join({s.begin(), s.begin() + static_cast<long>(k)}, "/");
      once(modIndex[tail], root);
    }
  }

  void index() {
    for (const auto& f : files) {
      // A hidden file is not indexed, so it neither imports nor is found as a target.
      if (!base::endsWith(f, ".py") || liesInAny(f, settings.hide)) continue;
      pyFiles.push_back(f);
      pySet.insert(f);
      for (std::string d = dirOf(f); !d.empty(); d = dirOf(d)) pyDirs.insert(d);
      auto s = base::split(f.substr(0, f.size() - 3), "/");
      // A package is imported by its folder's name, so ta/__init__.py is filed as ta.
      if (s.back() == "__init__") s.pop_back();
      if (!s.empty()) addTails(s);
      // Folders are filed too, so that one without __init__.py can be found as a package.
      if (std::string dir = dirOf(f); !dir.empty()) addTails(base::split(dir, "/"));
    }
  }

  // Tries a module file, a package and a folder without __init__.py, in that order. The folder
  // comes back with a slash at its end, which link reads as the sign of a folder; an empty text
  // means nothing was found.
  std::string resolve(const std::string& root, const std::string& path) const {
    std::string at = root.empty() ? path : root + "/" + path;
    if (pySet.count(at + ".py")) return at + ".py";
    if (pySet.count(at + "/__init__.py")) return at + "/__init__.py";
    if (modIndex.count(lastSeg(at)) && pyDirs.count(at)) return at + "/";
    return "";
  }

  // A repeated root finds the same arrows again: each is kept once.
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  void edge(const std::string& from, const std::string& to, const std::string& root) {
    if (seen.emplace(from, to, root).second) edges.push_back({from, to, root});
  }

  void resolveImports() {
    for (const auto& f : pyFiles) {
      auto it = facts.imports.find(f);
      if (it == facts.imports.end()) continue;
      std::string own = dirOf(f);
      for (const auto& imp : it->second) {
        std::vector<std::string> roots;
        std::string mod, base;
        if (base::startsWith(imp.mod, ".")) {
          // The first dot is the file's own folder and each further one goes up a level: "..util"
          // in a/b/c.py starts at a and leaves util. Dots alone, as in "from . import x", leave
          // mod empty, and the names are then looked up directly.
          size_t dots = imp.mod.find_first_not_of('.');
          if (dots == std::string::npos) dots = imp.mod.size();
          base = own;
          for (size_t i = 1; i < dots; ++i) base = dirOf(base);
          roots.push_back(base);
          mod = imp.mod.substr(dots);
        } else {
          mod = imp.mod;
          // An absolute import can still mean a neighbour, as Python searches the folder of the
          // script it runs.
          roots.push_back(own);
          std::string key = mod;
          std::replace(key.begin(), key.end(), '.', '/');
          if (auto r = modIndex.find(key); r != modIndex.end())
            roots.insert(roots.end(), r->second.begin(), r->second.end());
        }
        std::replace(mod.begin(), mod.end(), '.', '/');
        std::string best, bestRoot;
        int bestScore = -1;
        for (const auto& root : roots) {
          std::vector<std::string> targets;
          if (!mod.empty())
            if (auto t = resolve(root, mod); !t.empty()) targets.push_back(t);
          // An imported name may be a submodule or just a function. It counts when a .py file is
          // found for it, which leaves bare folders out.
          for (const auto& n : imp.names)
            if (auto t = resolve(root, mod.empty() ? n : mod + "/" + n); base::endsWith(t, ".py"))
              targets.push_back(t);
          if (targets.empty()) continue;
          // Ten per file found, 50 for the own folder, 100 for a library in the settings. With
          // "from ta import rsi", a listed library that holds ta/__init__.py and ta/rsi.py scores
          // 120 and beats a ta.py beside the script at 60.
          int score = 10 * static_cast<int>(targets.size());
          if (std::find(settings.libraries.begin(), settings.libraries.end(), root) != settings.libraries.end())
            score += 100;
          if (root == own || root == base) score += 50;
          // A file is not its own target, so a script named like the library it imports looks past
          // itself.
          auto first = std::find_if(targets.begin(), targets.end(), [&](const std::string& t) { return t != f; });
          if (first != targets.end() && score > bestScore) {
            best = *first;
            bestRoot = root;
            bestScore = score;
          }
          for (size_t i = 1; i < targets.size(); ++i)
            if (targets[i] != f && targets[i] != best) edge(f, targets[i], root);
        }
        if (!best.empty()) edge(f, best, bestRoot);
      }
    }
  }

  CodeNode treePart(const std::string& id, std::string name, const char* kind,
                    const std::vector<std::string>& over) {
    CodeNode n{.id = id, .name = std::move(name), .kind = kind};
    fillTree(n, over, changed);
    return n;
  }

  std::vector<CodeNode> libraries() {
    std::map<std::string, std::set<std::string>> importers;
    for (const auto& e : edges) {
      std::string folder = e.root;
      // An import found from the top folder has no root to name a library by, so the first folder
      // of the target is used: pylib/ta.py gives pylib. A file at the top has none and is passed
      // over.
      if (folder.empty()) {
        size_t slash = e.to.find('/', 1);
        if (slash == std::string::npos) continue;
        folder = e.to.substr(0, slash);
      }
      // An import from inside the folder is no sign that others use it.
      if (liesIn(e.from, folder) || hasSeg(folder, "tests") || hasSeg(folder, "test") || inCpp(folder)) continue;
      importers[folder].insert(e.from);
    }
    std::set<std::string> found;
    // Two different files have to import it. The importers are a set, so one file with many
    // imports counts once.
    for (const auto& [folder, from] : importers)
      if (from.size() >= 2) found.insert(folder);
    for (const auto& l : settings.libraries) found.insert(l);
    // Sorted order puts code/pylib before code/pylib/ta, so the inner folder counts as covered and
    // gets no part of its own.
    for (const auto& f : found)
      if (!liesInAny(f, libs)) libs.push_back(f);
    std::vector<CodeNode> out;
    for (const auto& lib : libs) {
      std::vector<std::string> mine;
      for (const auto& f : pyFiles)
        if (liesIn(f, lib) && !isPyTest(f)) mine.push_back(f);
      if (!mine.empty()) out.push_back(treePart(lib, folderName(lib), "pylib", mine));
    }
    return out;
  }

  std::vector<CodeNode> researchLanes() {
    struct Marks {
      bool doc = false, work = false;
    };
    // From a parent to its sub-folders. A file marks the folders along its path, so
    // research/a/out/x.md is a write-up for research/a too.
    std::map<std::string, std::map<std::string, Marks>> subs;
    for (const auto& f : files) {
      auto s = base::split(f, "/");
      // A notebook is on both sides, so a single .ipynb gives a folder its write-up and its work.
      bool doc = isDocFile(f), work = base::endsWith(f, ".py") || base::endsWith(f, ".ipynb");
      std::string parent = s.empty() ? "" : s[0];
      // Stops before the last piece, which is the file's name.
      for (size_t k = 1; k + 1 < s.size(); ++k) {
        std::string sub = parent + "/" + s[k];
        Marks& mk = subs[parent][sub];
        mk.doc = mk.doc || doc;
        mk.work = mk.work || work;
        parent = sub;
      }
    }
    std::set<std::string> parents(settings.lanes.begin(), settings.lanes.end());
    for (const auto& [parent, list] : subs) {
      // A guess needs a telling word in the path and at least two sub-folders that hold both work
      // and a write-up. Parents named in the settings went in above without this test.
      int both = 0;
      for (const auto& [sub, mk] : list) both += mk.doc && mk.work;
      bool word = false;
      for (const auto& seg : base::split(base::toLowerASCII(parent), "/")) word = word || oneOf(seg, kLaneWords);
      if (both >= 2 && word && !liesInAny(parent, libs) && !inCpp(parent)) parents.insert(parent);
    }
    // In sorted order research comes before research/a, so once research/a is a lane it is not
    // opened as a parent again.
    for (const auto& parent : parents) {
      if (liesInAny(parent, lanes) || liesInAny(parent, settings.hide)) continue;
      auto it = subs.find(parent);
      if (it == subs.end()) continue;
      for (const auto& [sub, mk] : it->second)
        if (!liesInAny(sub, settings.hide) && !liesInAny(sub, libs)) lanes.push_back(sub);
    }
    std::vector<CodeNode> out;
    for (const auto& lane : lanes) {
      std::vector<std::string> work;
      for (const auto& f : files)
        if (liesIn(f, lane) && oneOf(extOf(f), kLaneExts) && !liesInAny(f, settings.hide)) work.push_back(f);
      // One file alone makes no part. The folder still stays in lanes, so its scripts are not
      // counted by scriptFolders.
      if (work.size() >= 2) out.push_back(treePart(lane, prettyDir(lastSeg(lane)), "lane", work));
    }
    return out;
  }

  std::vector<CodeNode> scriptFolders() {
    std::map<std::string, int> scripts;
    for (const auto& f : files) {
      std::string e = extOf(f);
      // A Python file counts as a script when facts.mains lists it; shell files count as they are.
      bool script = e == ".sh" || e == ".bash" || (e == ".py" && facts.mains.count(f));
      if (!script || isPyTest(f) || inCpp(f) || liesInAny(f, libs) || liesInAny(f, lanes) ||
          liesInAny(f, settings.hide))
        continue;
      ++scripts[dirOf(f)];
    }
    std::set<std::string> folders(settings.tools.begin(), settings.tools.end());
    // Two scripts are enough for a guess, but the top folder is not guessed.
    for (const auto& [dir, n] : scripts)
      if (n >= 2 && !dir.empty()) folders.insert(dir);
    // Pointers into files, which must not change while they are in use.
    std::map<std::string, std::vector<const std::string*>> inFolder;
    for (const auto& f : files)
      if (folders.count(dirOf(f))) inFolder[dirOf(f)].push_back(&f);
    std::vector<CodeNode> out;
    for (const auto& folder : folders) {
      bool listed = std::find(settings.tools.begin(), settings.tools.end(), folder) != settings.tools.end();
      std::map<std::string, CodeNode> units;
      for (const std::string* file : inFolder[folder]) {
        const std::string& f = *file;
        std::string e = extOf(f);
        // A folder named in the settings shows its files whatever their ending, except those
        // starting with a dot. A guessed one shows Python and shell files, in facts.mains or not.
        bool take = listed ? !base::startsWith(lastSeg(f), ".") : (e == ".py" || e == ".sh" || e == ".bash");
        if (!take) continue;
        // Files with the same stem become one unit: fetch.py and fetch.sh in scripts are
        // scripts/fetch.
        std::string id = folder.empty() ? stemOf(f) : folder + "/" + stemOf(f);
        CodeNode& u = units[id];
        if (u.id.empty()) u = {.id = id, .name = lastSeg(id), .kind = "unit"};
        u.files.push_back(f);
        ++u.count;
        u.changed += changed.count(f) ? 1 : 0;
        if (u.note.empty())
          if (auto d = facts.docs.find(f); d != facts.docs.end()) u.note = d->second;
      }
      if (units.empty()) continue;
      CodeNode part{.id = folder, .name = folderName(folder), .kind = "tools", .live = hasSeg(folder, "live")};
      // Up to 12 units are listed flat; a 13th brings in the groups.
      if (units.size() <= 12) {
        for (auto& [id, u] : units) part.children.push_back(std::move(u));
      } else {
        std::vector<std::string> order;
        std::map<std::string, CodeNode> groups;
        for (auto& [id, u] : units) {
          auto [gid, gname] = scriptGroup(u, facts, programs, settings);
          CodeNode& g = groups[gid];
          if (g.id.empty()) {
            // The "/~" marks an id that is no path in the project, and link keeps such ids out of
            // its folder lookup.
            g = {.id = folder + "/~" + gid, .name = gname, .kind = "folder", .group = gid};
            order.push_back(gid);
          }
          g.children.push_back(std::move(u));
        }
        // Groups from the settings come first, in the order their first unit appears, then the
        // built-in ones in table order.
        for (const auto& gid : order)
          if (base::startsWith(gid, "c-")) part.children.push_back(std::move(groups[gid]));
        for (const auto& b : kGroups)
          if (auto g = groups.find(std::string(b.id)); g != groups.end()) part.children.push_back(std::move(g->second));
        for (auto& g : part.children) sumChildren(g);
      }
      sumChildren(part);
      out.push_back(std::move(part));
    }
    return out;
  }

  // Reaches the units inside the trees of libraries and lanes; those of scriptFolders looked for a
  // note when they were made.
  void noteUnits(CodeNode& n) {
    if (n.kind == "unit" && n.note.empty()) {
      for (const auto& f : n.files)
        if (auto d = facts.docs.find(f); d != facts.docs.end() && !d->second.empty()) {
          n.note = d->second;
          break;
        }
    }
    for (auto& c : n.children) noteUnits(c);
  }

  void link() {
    // Pointers into m.modules and its children, so no module may be added or moved once they are
    // taken. This is why addPySide calls link last.
    std::map<std::string, CodeNode*> byId;
    // topOf gives the module a part lies in, and owner the part that lists a file.
    std::map<std::string, std::string> topOf, owner;
    std::set<std::string> folderIds;
    std::function<void(CodeNode&, const std::string&)> walk = [&](CodeNode& n, const std::string& top) {
      byId[n.id] = &n;
      topOf[n.id] = top;
      for (const auto& f : n.files) owner[f] = n.id;
      if (n.kind == "folder" && n.id.find("/~") == std::string::npos) folderIds.insert(n.id);
      for (auto& c : n.children) walk(c, top);
    };
    for (auto& p : m.modules) {
      if (p.id.find("/~") == std::string::npos) folderIds.insert(p.id);
      walk(p, p.id);
    }
    auto ownerOf = [&](const std::string& file) {
      auto it = owner.find(file);
      return it == owner.end() ? std::string() : it->second;
    };
    // Climbs to the closest folder that is on the map: code/pylib/ta goes to code/pylib when ta
    // has no part.
    auto nearest = [&](std::string folder) {
      for (; !folder.empty(); folder = dirOf(folder))
        if (folderIds.count(folder)) return folder;
      return std::string();
    };
    std::map<std::string, std::vector<std::string>> links;
    // Both ids have to be parts that walk has met, because byId is indexed with them below and the
    // pointer used without a check.
    auto record = [&](const std::string& from, const std::string& to) { once(links[from], to); };

    for (const auto& e : edges) {
      std::string target;
      if (base::endsWith(e.to, "/")) target = nearest(e.to.substr(0, e.to.size() - 1));
      else if (base::endsWith(e.to, "/__init__.py")) {
        // The arrow for a package goes to its folder; the part that lists __init__.py is the
        // fallback.
        target = nearest(dirOf(e.to));
        if (target.empty()) target = ownerOf(e.to);
      } else target = ownerOf(e.to);
      std::string source = ownerOf(e.from);
      // An import inside one module makes no arrow.
      if (!source.empty() && !target.empty() && topOf[source] != topOf[target] && source != target)
        record(source, target);
    }
    // A word that names a program makes an arrow to it. The files of programs themselves are left
    // out of this.
    for (const auto& [file, words] : facts.mentions) {
      std::string source = ownerOf(file);
      if (source.empty()) continue;
      const std::string& top = topOf[source];
      if (byId[top]->kind == "program") continue;
      for (const auto& w : words)
        if (auto p = programs.find(w); p != programs.end() && p->second.id != top && p->second.id != source)
          record(source, p->second.id);
    }
    std::vector<const CodeNode*> cppFolders;
    std::function<void(const CodeNode&)> folders = [&](const CodeNode& n) {
      if (n.kind == "folder") cppFolders.push_back(&n);
      for (const auto& c : n.children) folders(c);
    };
    for (size_t i = 0; i < cppCount; ++i)
      for (const auto& c : m.modules[i].children) folders(c);
    for (const auto& p : m.modules) {
      if (p.kind != "lane") continue;
      // A lane is tied to a C++ folder with the same last name, as research/rfq to engine/rfq.
      // With two such folders there is no telling which is meant, and no arrow is made.
      std::string word = base::toLowerASCII(lastSeg(p.id));
      const CodeNode* hit = nullptr;
      int n = 0;
      for (const auto* f : cppFolders)
        if (base::toLowerASCII(lastSeg(f->id)) == word) hit = f, ++n;
      if (n == 1 && hit->id != p.id) record(p.id, hit->id);
    }
    // Sets each link between the parts and again between their modules: when scripts/plot uses
    // code/pylib/ta, scripts also gets an arrow to code/pylib.
    for (const auto& [source, targets] : links) {
      CodeNode* s = byId[source];
      for (const auto& t : targets) once(s->uses, t);
      std::sort(s->uses.begin(), s->uses.end());
      const std::string& stop = topOf[source];
      for (const auto& t : targets)
        if (topOf[t] != stop) once(byId[stop]->uses, topOf[t]);
    }
    // The reverse arrows are read off uses, which covers those the map had before this stage too.
    // An id that is not on the map is passed over.
    for (auto& p : m.modules) {
      std::sort(p.uses.begin(), p.uses.end());
      for (const auto& u : p.uses)
        if (auto it = byId.find(u); it != byId.end()) once(it->second->by, p.id);
    }
    // Sources that are modules were done by the loop above; this adds the finer ones, such as
    // single scripts.
    for (const auto& [source, targets] : links)
      if (topOf[source] != source)
        for (const auto& t : targets) once(byId[t]->by, source);
    for (auto& [id, n] : byId) std::sort(n->by.begin(), n->by.end());
  }
};

}  // namespace

PyFacts parsePyFacts(const Sections& sec) {
  static const RE2 fromRE(R"(^\s*from\s+([A-Za-z_.][A-Za-z0-9_.]*)\s+import\s+(.+)$)");
  static const RE2 importRE(R"(^\s*import\s+(.+)$)");
  PyFacts f;
  for (const auto& line : textLines(sec.section("@@imports"))) {
    // A line reads like "dir/a.py:from .util import load". The split is at the first ".py:", so
    // colons later in the code do no harm.
    size_t at = line.find(".py:");
    if (at == std::string::npos) continue;
    std::string file = line.substr(0, at + 3);
    std::string code = line.substr(at + 4);
    code = code.substr(0, code.find('#'));
    std::string mod, rest;
    // A from line is one import with its names, while "import a, b" becomes two imports without
    // names.
    if (RE2::FullMatch(code, fromRE, &mod, &rest)) {
      f.imports[file].push_back({mod, nameList(rest)});
    } else if (RE2::FullMatch(code, importRE, &rest)) {
      for (auto& n : nameList(rest)) f.imports[file].push_back({n, {}});
    }
  }
  for (const auto& line : textLines(sec.section("@@mains")))
    if (auto t = trimmed(line); !t.empty()) f.mains.insert(t);
  // Gathered per file first, as headDoc may need the line after the one that opens a docstring.
  std::map<std::string, std::vector<std::string>> heads;
  for (const auto& line : textLines(sec.section("@@heads"))) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    heads[line.substr(0, tab)].push_back(line.substr(tab + 1));
  }
  for (const auto& [file, lines] : heads)
    if (auto d = headDoc(file, lines); !d.empty()) f.docs[file] = d;
  for (const auto& line : textLines(sec.section("@@mentions"))) {
    // The word stands after the last colon, so a path with a colon in it stays whole.
    size_t colon = line.rfind(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string word = trimmed(line.substr(colon + 1));
    if (!word.empty()) once(f.mentions[line.substr(0, colon)], word);
  }
  return f;
}

std::string headDoc(const std::string& path, const std::vector<std::string>& heads) {
  std::string d;
  if (base::endsWith(path, ".py")) {
    for (size_t i = 0; i < heads.size(); ++i) {
      std::string line = trimmed(heads[i]);
      std::string text;
      if (docText(line, text)) {
        // Quotes alone on a line mean the text begins on the next one.
        if (text.empty() && i + 1 < heads.size()) text = closeQuotes(heads[i + 1]);
        if (!text.empty()) {
          d = text;
          break;
        }
        continue;
      }
      // Blank lines, comments and __future__ imports may stand before the docstring. Other code
      // ends the search, as a text after it would describe something else.
      if (line.empty() || base::startsWith(line, "#") || base::startsWith(line, "from __future__")) continue;
      break;
    }
  } else {
    // Outside Python the first comment that says something is taken; lines without # are skipped
    // and do not end the search.
    for (const auto& raw : heads) {
      std::string line = trimmed(raw);
      if (!base::startsWith(line, "#") || base::startsWith(line, "#!")) continue;
      std::string rest = trimmed(line.substr(line.find_first_not_of('#') == std::string::npos
                                                 ? line.size()
                                                 : line.find_first_not_of('#')));
      // Directives for shellcheck and editors describe nothing, and a row of # alone leaves no
      // text.
      if (rest.empty() || base::startsWith(base::toLowerASCII(rest), "shellcheck") || base::startsWith(rest, "-*-"))
        continue;
      d = rest;
      break;
    }
  }
  bool cut = false;
  // Takes the script's own name off the front: "fetch.py - pulls candles" becomes "pulls candles".
  // The full name is tried before the stem, and at most one cut is made.
  for (const std::string& name : {lastSeg(path), stemOf(path)}) {
    for (auto sep : kSeparators) {
      if (base::startsWith(d, name + std::string(sep))) {
        d = trimmed(d.substr(d.find(sep) + sep.size()));
        cut = true;
        break;
      }
    }
    if (cut) break;
  }
  return base::clipText(d, 160);
}

bool isDocFile(const std::string& path) {
  std::string e = extOf(path);
  return e == ".md" || e == ".html" || e == ".ipynb" || e == ".txt";
}

// rfq/py is named after rfq with "py" behind it, while a top folder called tools has no parent to
// borrow from and keeps its own name.
std::string folderName(const std::string& folder) {
  std::string last = base::toLowerASCII(lastSeg(folder));
  if (oneOf(last, kGeneric) && folder.find('/') != std::string::npos)
    return prettyDir(lastSeg(dirOf(folder))) + " " + last;
  return prettyDir(lastSeg(folder));
}

// "Data in / RFQ" gives data-in-rfq: a run of other characters becomes one dash, and none is left
// at either end.
std::string slugWord(const std::string& text) {
  std::string out;
  bool gap = false;
  for (char c : base::toLowerASCII(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !out.empty()) out += '-';
      gap = false;
      out += c;
    } else {
      gap = true;
    }
  }
  return out;
}

std::pair<std::string, std::string> scriptGroup(const CodeNode& unit, const PyFacts& facts,
                                                const ProgramIndex& programs, const CodeMapSettings& settings) {
  std::vector<std::pair<std::string, std::string>> patterns(settings.groups.begin(), settings.groups.end());
  // The longest pattern is tried first, as the more exact one: scripts/plot_rfq* goes before
  // plot_*. Equal lengths stay in the byte order of the map.
  std::stable_sort(patterns.begin(), patterns.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [pattern, group] : patterns) {
    bool hit = globMatch(pattern, unit.id);
    for (const auto& f : unit.files) hit = hit || globMatch(pattern, f);
    // The prefix keeps a group called Data in the settings apart from the built-in data group, and
    // scriptFolders finds the settings' groups by it.
    if (hit) return {"c-" + slugWord(group), group};
  }
  std::string name = base::toLowerASCII(lastSeg(unit.id));
  std::string note = base::toLowerASCII(unit.note);
  bool mentionsLive = false, mentionsProgram = false;
  for (const auto& f : unit.files) {
    auto it = facts.mentions.find(f);
    if (it == facts.mentions.end()) continue;
    for (const auto& w : it->second)
      if (auto p = programs.find(w); p != programs.end()) {
        mentionsProgram = true;
        mentionsLive = mentionsLive || p->second.live;
      }
  }
  static const RE2 live(R"((^|[_\-.])(live|testnet|deploy|prod|mainnet)([_\-.]|$))");
  static const RE2 data(R"((^|_)(to|convert|fetch|download|pull|ingest|import|capture|record|load|sync|export)(_|$)|2cdata|_to_)");
  static const RE2 check(R"(test|check|verify|smoke|validate|compare|diff|audit|lint)");
  static const RE2 config(R"(cfg|config|setup|gen_|_gen|make_)");
  static const RE2 run(R"(^(run|batch|rerun|sweep|launch|start|stop)|_(run|batch|sweep)$|_loop)");
  static const RE2 analysis(
      R"(plot|report|analy|stats|summar|show|view|dash|chart|inspect|scan|study|signal|markout|edges|frontier|betas|fit_|compute_|model|funding|costs|rate)");
  static const RE2 question(R"(^(does|do|can|is|are|how|what|which|why|when)\b|\?\s*$)");
  auto has = [&](std::string_view s) { return note.find(s) != std::string::npos; };
  auto group = [](size_t i) { return std::pair{std::string(kGroups[i].id), std::string(kGroups[i].name)}; };
  // The order settles names that fit several tests: plot_live_pnl goes to live before analysis can
  // take it, and load_config to data before config.
  if (mentionsLive || RE2::PartialMatch(name, live) || has("testnet") || has("live ")) return group(3);
  if (RE2::PartialMatch(name, data)) return group(0);
  if (RE2::PartialMatch(name, check) || base::startsWith(note, "check ") || base::startsWith(note, "sanity"))
    return group(4);
  if (RE2::PartialMatch(name, config)) return group(1);
  // A script that names a program is taken to run it, unless an earlier test fits.
  if (RE2::PartialMatch(name, run) || mentionsProgram) return group(2);
  // A description that asks something, like "Does the spread widen?", also marks an analysis.
  if (RE2::PartialMatch(name, analysis) || RE2::PartialMatch(note, question) || has("plot") || has("report"))
    return group(5);
  return group(6);
}

std::vector<PyEdge> importEdges(const std::vector<std::string>& files, const PyFacts& facts,
                                const CodeMapSettings& settings) {
  // An empty map and set are enough, since index and resolveImports read neither.
  CodeMap none;
  std::set<std::string> unchanged;
  PySide py{none, files, unchanged, facts, settings};
  py.index();
  py.resolveImports();
  return py.edges;
}

void addPySide(CodeMap& m, const std::vector<std::string>& files, const std::set<std::string>& changed,
               const PyFacts& facts, const CodeMapSettings& settings) {
  PySide py{m, files, changed, facts, settings};
  // Taken before anything is added, or inCpp would count Python parts as C++.
  py.cppCount = m.modules.size();
  for (const auto& p : m.modules)
    if (p.kind == "program") {
      // A mention may use the shown name or the last piece of the id, so both lead to the program.
      py.programs[p.name] = {p.id, p.live};
      py.programs[lastSeg(p.id)] = {p.id, p.live};
    }
  py.index();
  py.resolveImports();
  // libraries has to run first: the other two pass over its folders, and scriptFolders passes over
  // the lanes as well.
  auto libs = py.libraries();
  auto lanes = py.researchLanes();
  auto tools = py.scriptFolders();
  for (auto* list : {&libs, &lanes, &tools})
    for (auto& n : *list) {
      py.noteUnits(n);
      m.modules.push_back(std::move(n));
    }
  py.link();
}

}  // namespace tessary::codemap
