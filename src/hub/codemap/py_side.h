// The Python and shell side of a map: libraries that other code imports,
// research lanes (one per sub-folder of a research folder), and script
// folders with one part per script, grouped by what the scripts do when a
// folder holds many; their arrows from imports, from scripts that name a
// program and from lanes named like a C++ folder; and every top-level
// part's "by". Nothing here fails: lines of another form are skipped.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hub/codemap/code_map.h"
#include "hub/codemap/map_settings.h"

namespace tessary::codemap {

class Sections;

struct PyImp {
  std::string mod;  // as written, leading dots kept
  std::vector<std::string> names;
};
struct PyFacts {
  std::map<std::string, std::vector<PyImp>> imports;
  std::set<std::string> mains;
  std::map<std::string, std::string> docs;
  std::map<std::string, std::vector<std::string>> mentions;
};
struct PyEdge {
  std::string from, to, root;
};

PyFacts parsePyFacts(const Sections& sec);
// A one-line description from a file's first lines; "" when none.
std::string headDoc(const std::string& path, const std::vector<std::string>& heads);
bool isDocFile(const std::string& path);
std::string folderName(const std::string& folder);
std::string slugWord(const std::string& text);
// The program parts by name and by the last segment of their id.
struct Program {
  std::string id;
  bool live = false;
};
using ProgramIndex = std::map<std::string, Program>;
std::pair<std::string, std::string> scriptGroup(const CodeNode& unit, const PyFacts& facts,
                                                const ProgramIndex& programs, const CodeMapSettings& settings);
// The import arrows between the Python files of a list (hidden ones left out).
std::vector<PyEdge> importEdges(const std::vector<std::string>& files, const PyFacts& facts,
                                const CodeMapSettings& settings);
void addPySide(CodeMap& m, const std::vector<std::string>& files, const std::set<std::string>& changed,
               const PyFacts& facts, const CodeMapSettings& settings);

}  // namespace tessary::codemap
