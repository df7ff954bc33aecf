// Turning the folder-reading script's output into a map: the build file's
// programs and libraries, the header folders beside the libraries, their
// trees of folders and units, include arrows, tests by name, the Python
// side, components, placeholders, and last the person's names and hidden
// folders. Never fails: a missing section leaves its parts out.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/codemap/code_map.h"
#include "hub/codemap/map_settings.h"

namespace tessary::codemap {

CodeMap buildCodeMap(const std::string& output, const CodeMapSettings& settings);

struct PremakeParts {
  std::vector<CodeNode> parts;
  std::vector<std::string> tests;
};
PremakeParts premakeModules(std::string_view text, std::string_view buildFolder,
                            const std::vector<std::string>& files);
// Every one-line call "name(...)" of the build text: (name, arguments).
std::vector<std::pair<std::string, std::string>> luaCalls(std::string_view text);

void fillTree(CodeNode& part, const std::vector<std::string>& paths, const std::set<std::string>& changed);
void matchTests(CodeNode& part, const std::vector<std::string>& tests);
std::vector<CodeNode> laterParts(const std::vector<std::string>& files, const std::vector<CodeNode>& parts,
                                 std::string_view buildFolder);

std::string prettyDir(std::string_view name);
std::string headerFirst(std::string_view path);
bool hasSeg(std::string_view path, std::string_view word);
bool isCpp(std::string_view path);

// The lines of a text, without their line breaks; none for "".
std::vector<std::string> textLines(std::string_view text);

// Path pieces shared with the Python side.
std::string lastSeg(std::string_view path);
std::string dirOf(std::string_view path);  // "" at the top
std::string extOf(std::string_view path);  // lower-cased, from the last "."
std::string stemOf(std::string_view path);  // the last segment without its extension

}  // namespace tessary::codemap
