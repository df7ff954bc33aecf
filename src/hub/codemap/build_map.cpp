/*
 * Builds a CodeMap out of one text split into named sections, with buildCodeMap at the end driving
 * the other functions. Parts come first from calls in the build text, then from the folders beside
 * the libraries; each part then gets a tree of its C++ files, and after that arrows, tests and its
 * place in the order. Arrows are found through indexes into the list of parts, so every part they
 * can name is added before that index is made, and sorting waits until the arrows are done. The
 * path helpers work on text alone and never touch the disk.
 */
#include "hub/codemap/build_map.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include <re2/re2.h>

#include "base/text/text.h"
#include "hub/codemap/components.h"
#include "hub/core/git.h"
#include "hub/codemap/py_side.h"
#include "hub/codemap/read_map.h"

namespace tessary::codemap {
namespace {

// Compared with what extOf returns, so entries are lower-case and keep their dot.
constexpr std::string_view kCppExts[] = {".h", ".hh", ".hpp", ".hxx", ".ipp", ".inl", ".c", ".cc", ".cpp", ".cxx"};
// Folder names that prettyDir writes wholly in capitals. It looks them up lower-cased, so an entry
// with a capital letter here would never match.
constexpr std::string_view kCapitals[] = {"rfq", "eq", "md", "gw", "api", "io", "ipc",
                                          "fix", "us", "sim", "ui", "oms", "pnl"};

// Every run between two double quotes, in order.
std::vector<std::string> quotedStrings(std::string_view text) {
  // A quote without a partner ends the scan, so the text "a", "b gives just a when the last quote
  // is absent.
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    size_t a = text.find('"', at);
    if (a == std::string_view::npos) break;
    size_t b = text.find('"', a + 1);
    if (b == std::string_view::npos) break;
    out.emplace_back(text.substr(a + 1, b - a - 1));
    at = b + 1;
  }
  return out;
}

// A slash path cleaned ("a/./b/../c" is "a/c"); "" for nothing left.
std::string cleanSlashPath(std::string_view p) {
  // Normalizing keeps a trailing slash, which the loop takes off: "src/base/" and "src/base" must
  // become the same id, since ids are compared as plain text.
  std::string s = std::filesystem::path(std::string(p)).lexically_normal().generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == ".") return "";
  if (base::startsWith(s, "./")) s.erase(0, 2);
  return s;
}

// Paths in the build text count from the build file's folder, while ids count from the top like
// the file list: folder "cpp" and path "src/base" give "cpp/src/base". An empty path gives the
// build folder itself.
std::string underBuild(std::string_view buildFolder, const std::string& path) {
  std::string s = buildFolder.empty() ? path : std::string(buildFolder) + (path.empty() ? "" : "/" + path);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// False for an empty text, so a line that starts with a parenthesis is not taken for a call.
bool wordChars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// Needs both a folder segment and a file name that say test: tests/wire_test.cpp counts, while
// tests/helpers.cpp and src/wire_test.cpp do not. The folder is matched case-sensitively, the file
// name is not.
bool isTestFile(std::string_view path) {
  std::string dir = dirOf(path);
  return (hasSeg(dir, "tests") || hasSeg(dir, "test")) &&
         base::toLowerASCII(stemOf(path)).find("test") != std::string::npos;
}

// Sort key of the finished map: programs, then libraries, then every other kind.
int kindRank(const std::string& kind) {
  if (kind == "program") return 0;
  if (kind == "library") return 1;
  return 2;
}

// Keeps the order of first appearance, which a set would lose.
void addOnce(std::vector<std::string>& v, const std::string& s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

// While a tree is built: sub-folders by name and units by name.
struct Folder {
  std::map<std::string, Folder> dirs;
  // Full paths under the file name without its extension, so wire.h and wire.cpp meet in one unit.
  std::map<std::string, std::vector<std::string>> units;
};

// Adds up direct children alone, so they must have their own sums already; walk and fillTree work
// from the bottom up for that reason.
void sums(CodeNode& n) {
  n.count = 0;
  n.changed = 0;
  for (const auto& c : n.children) {
    n.count += c.count;
    n.changed += c.changed;
  }
}

// Turns a folder into nodes, sub-folders before units, each group in name order because the maps
// are sorted. The prefix is the parent's id, so every id is the parent's id plus a path.
std::vector<CodeNode> walk(const Folder& f, const std::string& prefix, const std::set<std::string>& changed) {
  std::vector<CodeNode> out;
  for (const auto& [name, sub] : f.dirs) {
    std::string joined = name;
    const Folder* last = &sub;
    std::string lastName = name;
    // A chain of folders that each hold one folder and no files becomes a single node: a/b/c with
    // files just in c gets the id prefix/a/b/c and the name of c. The id keeps the whole chain so
    // that it still matches real paths.
    while (last->units.empty() && last->dirs.size() == 1) {
      const auto& [n2, s2] = *last->dirs.begin();
      joined += "/" + n2;
      lastName = n2;
      last = &s2;
    }
    CodeNode node;
    node.id = prefix + "/" + joined;
    node.name = prettyDir(lastName);
    node.kind = "folder";
    node.children = walk(*last, node.id, changed);
    sums(node);
    out.push_back(std::move(node));
  }
  for (const auto& [name, files] : f.units) {
    CodeNode u;
    u.id = prefix + "/" + name;
    u.name = name;
    u.kind = "unit";
    u.files = files;
    // Puts wire.h ahead of wire.cpp, which plain name order would not do.
    std::sort(u.files.begin(), u.files.end(),
              [](const std::string& a, const std::string& b) { return headerFirst(a) < headerFirst(b); });
    u.count = static_cast<int64_t>(u.files.size());
    // A plain text match, so the changed set has to spell paths as the file list does.
    for (const auto& file : u.files) u.changed += changed.count(file) ? 1 : 0;
    out.push_back(std::move(u));
  }
  return out;
}

std::string extWord(const std::string& ext) {
  static const std::map<std::string, std::string> words = {
      {".py", "Python"}, {".sh", "Shell"}, {".md", "Docs"}, {".json", "Settings"},
      {".lua", "Build"}, {".html", "Docs"}, {".csv", "Data"}};
  if (auto it = words.find(ext); it != words.end()) return it->second;
  // isCpp takes a path, so the extension is dressed up as a file name.
  if (isCpp("x" + ext)) return "C++";
  return "";
}

std::vector<std::string> segs(std::string_view path) { return base::split(path, "/"); }

}  // namespace

// A final line break does not open another line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> textLines(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

std::string lastSeg(std::string_view path) {
  size_t s = path.rfind('/');
  return std::string(s == std::string_view::npos ? path : path.substr(s + 1));
}
// The parent folder. Calling it repeatedly climbs to "", which is what ends the upward walk in
// laterParts.
std::string dirOf(std::string_view path) {
  size_t s = path.rfind('/');
  return s == std::string_view::npos ? std::string() : std::string(path.substr(0, s));
}
// Looks for the dot in the last segment alone, so a dot in a folder name is no extension. A name
// such as ".profile" is all extension and has an empty stem.
std::string extOf(std::string_view path) {
  std::string last = lastSeg(path);
  size_t dot = last.rfind('.');
  return dot == std::string::npos ? std::string() : base::toLowerASCII(last.substr(dot));
}
std::string stemOf(std::string_view path) {
  std::string last = lastSeg(path);
  size_t dot = last.rfind('.');
  return dot == std::string::npos ? last : last.substr(0, dot);
}

// Compares whole segments: "live" is found in a/live/b but not in a/alive/b.
bool hasSeg(std::string_view path, std::string_view word) {
  for (const auto& s : segs(path))
    if (s == word) return true;
  return false;
}

bool isCpp(std::string_view path) {
  std::string e = extOf(path);
  return std::find(std::begin(kCppExts), std::end(kCppExts), e) != std::end(kCppExts);
}

// Returns a sort key, not a path: "a.h" becomes "0a.h" and "a.cpp" becomes "1a.cpp". Testing for
// the start ".h" covers .hh, .hpp and .hxx too, hence the exception for .html; .ipp and .inl sort
// with the sources.
std::string headerFirst(std::string_view path) {
  std::string e = extOf(path);
  bool first = (base::startsWith(e, ".h") && e != ".html") || e == ".md";
  return (first ? "0" : "1") + std::string(path);
}

// Makes a title from a folder name: "_md_" becomes "MD" and "order_book-v2" becomes "Order book
// v2". A name made of nothing but trimmed characters gives "".
std::string prettyDir(std::string_view name) {
  size_t b = 0, e = name.size();
  auto trimmed = [](char c) { return c == '_' || c == '-' || c == '.' || c == ' ' || c == '\t'; };
  while (b < e && trimmed(name[b])) ++b;
  while (e > b && trimmed(name[e - 1])) --e;
  std::string s(name.substr(b, e - b));
  std::string lower = base::toLowerASCII(s);
  if (std::find(std::begin(kCapitals), std::end(kCapitals), lower) != std::end(kCapitals)) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  for (char& c : s)
    if (c == '_' || c == '-') c = ' ';
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

std::vector<std::pair<std::string, std::string>> luaCalls(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& raw : textLines(text)) {
    std::string_view line = base::trimSpace(raw);
    // Skips comments and local definitions; without this, "local function lib(...)" would be
    // looked at as if it were a call.
    if (base::startsWith(line, "--") || base::startsWith(line, "local")) continue;
    size_t open = line.find('(');
    if (open == std::string_view::npos) continue;
    std::string_view name = line.substr(0, open);
    // Drops whatever is not a bare name before the parenthesis, such as table.insert or "function
    // f".
    if (!wordChars(name)) continue;
    // Finds the parenthesis that closes the call, so lib("a", f("b")) keeps f("b") whole within
    // its arguments. A call that does not close on its own line leaves the depth above zero and is
    // skipped.
    int depth = 1;
    size_t i = open + 1;
    for (; i < line.size(); ++i) {
      if (line[i] == '(') ++depth;
      else if (line[i] == ')' && --depth == 0) break;
    }
    if (depth != 0) continue;
    out.emplace_back(std::string(name), std::string(line.substr(open + 1, i - open - 1)));
  }
  return out;
}

// Reads the build text in two passes: first its local tables and the names of its local functions,
// then its calls, because a call is judged by those names and may unpack those tables. The name of
// the call and its quoted strings decide whether it gives a library, a test, a program with a path
// or a program found by folder name.
PremakeParts premakeModules(std::string_view text, std::string_view buildFolder,
                            const std::vector<std::string>& files) {
  PremakeParts out;
  if (base::trimSpace(text).empty()) return out;
  static const RE2 tableRE(R"((?m)^\s*local\s+([A-Za-z_]\w*)\s*=\s*\{([^}]*)\})");
  static const RE2 functionRE(R"((?m)^\s*local\s+function\s+([A-Za-z_]\w*)\s*\()");
  static const RE2 unpackRE(R"(table\.unpack\(\s*([A-Za-z_]\w*)\s*\))");
  std::map<std::string, std::vector<std::string>> tables;
  std::set<std::string> functions;
  {
    re2::StringPiece in(text.data(), text.size());
    std::string name, body;
    // The body runs to the first closing brace and may span lines, unlike the calls, which are
    // read line by line.
    while (RE2::FindAndConsume(&in, tableRE, &name, &body))
      for (auto& q : quotedStrings(body)) tables[name].push_back(q);
  }
  {
    re2::StringPiece in(text.data(), text.size());
    std::string name;
    while (RE2::FindAndConsume(&in, functionRE, &name)) functions.insert(name);
  }
  auto has = [&](const std::string& id) {
    for (const auto& p : out.parts)
      if (p.id == id) return true;
    return false;
  };
  // The first part with an id wins; later ones with the same id, and parts with an empty id, are
  // dropped.
  auto add = [&](CodeNode n) {
    if (!n.id.empty() && !has(n.id)) out.parts.push_back(std::move(n));
  };
  for (const auto& [name, args] : luaCalls(text)) {
    // Counts just the helpers that the build text itself defines as local functions, which leaves
    // out calls to anything built in.
    if (!functions.count(name)) continue;
    auto strings = quotedStrings(args);
    if (strings.empty()) continue;
    const std::string& first = strings[0];
    if (name == "lib" && strings.size() >= 2) {
      std::string path = strings[1].substr(0, strings[1].find('*'));
      if (!path.empty() && path.back() == '/') path.pop_back();
      add({.id = underBuild(buildFolder, cleanSlashPath(path)), .name = first, .kind = "library"});
    } else if (name.find("test") != std::string::npos) {
      for (const auto& f : files) {
        // A file already listed is passed over, so two test calls with the same name take two
        // different files of that stem, if there are two.
        if (stemOf(f) == first && std::find(out.tests.begin(), out.tests.end(), f) == out.tests.end()) {
          out.tests.push_back(f);
          break;
        }
      }
    } else if (strings.size() >= 2 && strings[1].find('/') != std::string::npos) {
      CodeNode n{.id = underBuild(buildFolder, cleanSlashPath(strings[1])), .name = first, .kind = "program"};
      // Names of libraries are read from the brace on, which keeps the program's own name and path
      // out of them. With common = {"net"}, the call app("hub", "src/hub", {"base",
      // table.unpack(common)}) uses base and net.
      size_t brace = args.find('{');
      if (brace != std::string::npos) {
        std::string_view tail = std::string_view(args).substr(brace);
        n.uses = quotedStrings(tail);
        re2::StringPiece in(tail.data(), tail.size());
        std::string table;
        while (RE2::FindAndConsume(&in, unpackRE, &table))
          for (const auto& s : tables[table]) n.uses.push_back(s);
      }
      add(std::move(n));
    } else if (strings.size() == 1) {
      // With a name alone, the program is the folder of that name that directly holds a C++ file,
      // the first one in file order; with a build folder set, it must lie in there.
      for (const auto& f : files) {
        std::string dir = dirOf(f);
        if (!isCpp(f) || lastSeg(dir) != first || dir.empty()) continue;
        if (!buildFolder.empty() && !liesIn(dir, buildFolder)) continue;
        add({.id = dir, .name = first, .kind = "program"});
        break;
      }
    }
  }
  // Library names become ids only after every call is read, so a program may name a library
  // declared further down. Names that match no library are dropped.
  std::map<std::string, std::string> libs;
  for (const auto& p : out.parts)
    if (p.kind == "library") libs[p.name] = p.id;
  for (auto& p : out.parts) {
    std::vector<std::string> ids;
    for (const auto& u : p.uses)
      if (auto it = libs.find(u); it != libs.end()) addOnce(ids, it->second);
    p.uses = std::move(ids);
  }
  return out;
}

void fillTree(CodeNode& part, const std::vector<std::string>& paths, const std::set<std::string>& changed) {
  Folder root;
  std::string prefix = part.id + "/";
  for (const auto& path : paths) {
    // Tree levels count from the part's own folder; a path outside it keeps its full length.
    std::string rel = base::startsWith(path, prefix) ? path.substr(prefix.size()) : path;
    auto parts = segs(rel);
    std::string unit = parts.back();
    // Takes off the nine characters of the double ending, as the step below removes one extension
    // and would leave "x.mdlab" from "x.mdlab.md".
    if (base::endsWith(unit, ".mdlab.md")) unit.resize(unit.size() - 9);
    if (size_t dot = unit.rfind('.'); dot != std::string::npos) unit.resize(dot);
    Folder* f = &root;
    for (size_t i = 0; i + 1 < parts.size(); ++i) f = &f->dirs[parts[i]];
    f->units[unit].push_back(path);
  }
  part.children = walk(root, part.id, changed);
  sums(part);
  // A lone top folder adds a level without telling anything, so its children move up, keeping
  // their ids. Once is enough, since walk has already joined longer chains.
  if (part.children.size() == 1 && part.children[0].kind == "folder") {
    // Moved out first because the folder that owns this list is itself an element of the list
    // being replaced.
    auto inner = std::move(part.children[0].children);
    part.children = std::move(inner);
  }
}

// Gives a part the tests whose names contain the last segment of its id, then does the same for
// each child. Words of one or two letters match nothing, but their children are still tried.
void matchTests(CodeNode& part, const std::vector<std::string>& tests) {
  std::string word = base::toLowerASCII(lastSeg(part.id));
  if (word.size() > 2) {
    for (const auto& t : tests) {
      std::string stem = base::toLowerASCII(stemOf(t));
      // Catches words that hold a separator themselves: "order_book" starts "order_book_test", yet
      // can never equal one of the pieces compared below.
      bool hit = base::startsWith(stem, word + "_");
      size_t at = 0;
      // Compares whole pieces between separators, so "wire" is found in "test_wire" but not in
      // "test_rewire". At the last piece, end is the stem's size and the next start lies past it,
      // which ends the loop.
      while (!hit && at <= stem.size()) {
        size_t end = stem.find_first_of("_-.", at);
        if (end == std::string::npos) end = stem.size();
        hit = stem.compare(at, end - at, word) == 0 && end - at == word.size();
        at = end + 1;
      }
      if (hit) addOnce(part.tests, t);
    }
  }
  for (auto& c : part.children) matchTests(c, tests);
}

// Makes placeholders for folders that no part covers, grouped near the top of the tree. Must run
// on the full list of parts, or covered folders would show up twice.
std::vector<CodeNode> laterParts(const std::vector<std::string>& files, const std::vector<CodeNode>& parts,
                                 std::string_view buildFolder) {
  struct Count {
    int64_t files = 0;
    std::map<std::string, int64_t> exts;
  };
  std::map<std::string, Count> folders;
  // Relies on split giving at least one piece, also for an empty build folder.
  std::string buildFirst = segs(buildFolder)[0];
  std::string buildSrc = std::string(buildFolder) + "/src/";
  // A tools part covers the files directly in its folder, any other part
  // every file under it.
  std::set<std::string> direct, under;
  for (const auto& p : parts) (p.kind == "tools" ? direct : under).insert(p.id);
  for (const auto& f : files) {
    std::string dir = dirOf(f);
    if (dir.empty() || base::startsWith(lastSeg(f), ".")) continue;
    bool covered = direct.count(dir) > 0;
    // Climbs from the file's folder to the top: for a/b/c it tries a/b/c, a/b and a.
    for (std::string d = dir; !covered && !d.empty(); d = dirOf(d)) covered = under.count(d) > 0;
    if (covered) continue;
    auto s = segs(f);
    std::string key = s[0];
    // Groups by top folder, but finer inside the build folder. With build folder "cpp", docs/x.md
    // counts for docs, cpp/tools/x.lua for cpp/tools, cpp/src/net/a.cpp for cpp/src/net and
    // cpp/src/a.cpp for cpp/src.
    if (!buildFolder.empty() && s[0] == buildFirst && s.size() > 2) {
      key += "/" + s[1];
      if (base::startsWith(f, buildSrc) && s.size() > 3) key += "/" + s[2];
    }
    auto& c = folders[key];
    ++c.files;
    ++c.exts[extOf(f)];
  }
  std::vector<CodeNode> out;
  for (const auto& [id, c] : folders) {
    if (c.files < 2) continue;
    std::string best;
    // The most frequent extension names the folder. On a tie the alphabetically first stays, as
    // the comparison is strict: two .json and two .py files give "Settings".
    int64_t most = 0;
    for (const auto& [ext, n] : c.exts)
      if (n > most) most = n, best = ext;
    out.push_back({.id = id, .name = prettyDir(lastSeg(id)), .kind = "later", .count = c.files,
                   .note = extWord(best)});
  }
  // Largest first, then by id, so the cut to ten below drops the smallest folders and gives the
  // same result each time.
  std::stable_sort(out.begin(), out.end(), [](const CodeNode& a, const CodeNode& b) {
    return a.count != b.count ? a.count > b.count : a.id < b.id;
  });
  if (out.size() > 10) out.resize(10);
  return out;
}

CodeMap buildCodeMap(const std::string& output, const CodeMapSettings& settings) {
  Sections sec(output);
  CodeMap m;
  std::vector<std::string> files = sec.fileList();
  m.files = static_cast<int64_t>(files.size());

  std::set<std::string> changed;
  for (const auto& line : textLines(sec.section("@@status"))) {
    // A status line is two state letters, a space and a path, so three characters or fewer hold no
    // path.
    if (line.size() <= 3) continue;
    changed.insert(std::string(base::trimSpace(core::porcelainFile(line))));
  }

  // The section's first line is the build file's path and the rest is its text. Without a line
  // break both stay empty and no part comes from the build text.
  std::string premake = sec.section("@@premake");
  std::string buildText;
  if (size_t nl = premake.find('\n'); nl != std::string::npos) {
    m.buildFile = std::string(base::trimSpace(std::string_view(premake).substr(0, nl)));
    buildText = premake.substr(nl + 1);
  }
  std::string buildFolder = dirOf(m.buildFile);
  if (buildFolder == ".") buildFolder.clear();
  m.remote = std::string(base::trimSpace(sec.section("@@remote")));
  m.deps = sec.section("@@deps");

  PremakeParts pm = premakeModules(buildText, buildFolder, files);
  // Another name for the map's own list, so every change to parts below is a change to the map.
  std::vector<CodeNode>& parts = m.modules;
  parts = std::move(pm.parts);

  std::vector<std::string> libFolders;
  for (const auto& p : parts)
    if (p.kind == "library" && !dirOf(p.id).empty()) addOnce(libFolders, dirOf(p.id));
  std::set<std::string> ids;
  for (const auto& p : parts) ids.insert(p.id);
  for (const auto& f : files) {
    if (libFolders.empty()) break;
    if (!isCpp(f)) continue;
    for (const auto& lf : libFolders) {
      if (!base::startsWith(f, lf + "/")) continue;
      // With a library at cpp/src/net, the file cpp/src/util/x.h makes the part cpp/src/util.
      // Files directly in cpp/src make none, and a folder that is already a part is left as it is.
      std::string rest = f.substr(lf.size() + 1);
      size_t slash = rest.find('/');
      if (slash == std::string::npos) continue;
      std::string id = lf + "/" + rest.substr(0, slash);
      if (ids.insert(id).second) parts.push_back({.id = id, .name = lastSeg(id), .kind = "headers"});
    }
  }

  // Holds positions, so parts must neither move nor be removed until the include lines are read.
  // If two parts share a last segment, the later one is found.
  std::map<std::string, size_t> byName;
  for (size_t i = 0; i < parts.size(); ++i) byName[lastSeg(parts[i].id)] = i;

  std::vector<std::string> cppFiles;
  for (const auto& f : files)
    if (isCpp(f)) cppFiles.push_back(f);
  for (auto& p : parts) {
    std::vector<std::string> mine;
    // The slash keeps src/network out of the part src/net.
    std::string prefix = p.id + "/";
    for (const auto& f : cppFiles)
      if (base::startsWith(f, prefix)) mine.push_back(f);
    fillTree(p, mine, changed);
    p.live = hasSeg(p.id, "live");
  }

  for (const auto& line : textLines(sec.section("@@includes"))) {
    auto fields = base::split(std::string(base::trimSpace(line)), " ");
    std::erase(fields, "");
    if (fields.size() != 2) continue;
    // The longest matching id wins, so a file in a nested part counts for that part and not for
    // the one around it. The pointer stays valid because this loop adds no parts.
    CodeNode* from = nullptr;
    for (auto& p : parts)
      if (liesIn(fields[0], p.id) && (!from || p.id.size() > from->id.size())) from = &p;
    auto to = byName.find(fields[1]);
    // Skips names that are no part and arrows from a part to itself.
    if (!from || to == byName.end() || parts[to->second].id == from->id) continue;
    addOnce(from->uses, parts[to->second].id);
  }

  std::vector<std::string> tests = std::move(pm.tests);
  for (const auto& f : files)
    if (isTestFile(f)) addOnce(tests, f);

  for (auto& p : parts) {
    std::sort(p.uses.begin(), p.uses.end());
    matchTests(p, tests);
  }
  // Safe to reorder from here on, as arrows hold ids and byName is no longer read.
  std::stable_sort(parts.begin(), parts.end(), [](const CodeNode& a, const CodeNode& b) {
    int ra = kindRank(a.kind), rb = kindRank(b.kind);
    return ra != rb ? ra < rb : a.id < b.id;
  });

  addPySide(m, files, changed, parsePyFacts(sec), settings);
  // The three kinds named here had their tests matched above; this pass serves the parts the
  // Python side added.
  for (auto& p : parts)
    if (p.kind != "program" && p.kind != "library" && p.kind != "headers") matchTests(p, tests);

  addComponents(m, files, changed, tests, parseCompSection(sec.section("@@components")), settings);
  // Comes after the Python side and the components, so folders they turned into parts get no
  // placeholder. Names are applied last, when the placeholders are there too.
  m.later = laterParts(files, m.modules, buildFolder);
  applyNames(m, settings);
  return m;
}

}  // namespace tessary::codemap
