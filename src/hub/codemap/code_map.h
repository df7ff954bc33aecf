// The code map of a space: a tree of parts drawn from the code (programs,
// libraries, header folders, Python libraries, script folders, research
// lanes, components) with their arrows, and placeholders for code that no
// part covers. Built afresh on every read and owned by its caller; the last
// one is kept in codemap-last.json, which other subsystems read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/text/json.h"

namespace tessary::codemap {

struct CodeNode {
  // Every field has its own initializer, so a part can be written with
  // only the fields it sets.
  std::string id{};  // the part's path inside the code folder
  std::string name{};
  std::string kind{};  // program library headers folder unit later component pylib tools lane
  int64_t count = 0;
  std::vector<std::string> files{};  // a unit's files, headers and .md first
  int64_t changed = 0;
  bool live = false;
  std::vector<std::string> tests{}, uses{}, by{};
  std::string note{}, group{};
  std::vector<CodeNode> children{};
  base::ordered_json comp{};  // component facts; null when none
  std::string repo{};
};

struct CodeRepoInfo {
  std::string id{}, name{}, machine{}, path{}, remote{}, buildFile{};
  int64_t files = 0;
  std::vector<std::string> uses{};
  std::string error{};
};

struct CodeMap {
  std::string buildFile;
  std::vector<CodeNode> modules;
  std::vector<CodeNode> later;
  int64_t files = 0;
  base::ordered_json apps;  // the space's apps on the map; null or [] when none
  std::vector<CodeRepoInfo> repos;
  base::ordered_json ci;  // CI states; null or [] when none
  std::string remote;
  // The "@@deps" text: in memory only, never in JSON.
  std::string deps;
};

base::ordered_json codeNodeJSON(const CodeNode& n);
base::ordered_json codeRepoInfoJSON(const CodeRepoInfo& r);
base::ordered_json codeMapJSON(const CodeMap& m);
// Reads a map as codeMapJSON writes it; what does not fit stays empty.
CodeNode codeNodeFrom(const base::json& v);
CodeMap codeMapFrom(const base::json& v);

// The part or node with that id: a top-level part, or a node found through
// the parts whose id is a folder above it.
CodeNode* findNode(std::vector<CodeNode>& parts, const std::string& id);

}  // namespace tessary::codemap
