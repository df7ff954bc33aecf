/*
 * Turns a code map into JSON and back, and finds a part by its id. The writers leave many empty
 * fields out, and the readers give a missing or wrongly typed field its empty value, so the two
 * sides agree. Nodes are written and read recursively through their children. A new field has to
 * be added to both the writer and the reader of its type, or it is lost on the way back.
 */
#include "hub/codemap/code_map.h"

#include "base/text/text.h"

namespace tessary::codemap {
namespace {

using base::json;
using base::ordered_json;

void putList(ordered_json& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = v;
}
void putText(ordered_json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
// Only null and [] count as empty; an empty object is still written.
bool emptyJSON(const ordered_json& v) { return v.is_null() || (v.is_array() && v.empty()); }

std::string textOf(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Any kind of number passes, and a fraction is cut: 2.9 reads as 2.
int64_t intOf(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_number() ? it->get<int64_t>() : 0;
}
// Entries that are not strings are skipped and the others keep their order.
std::vector<std::string> listOf(const json& v, const char* key) {
  std::vector<std::string> out;
  auto it = v.find(key);
  if (it == v.end() || !it->is_array()) return out;
  for (const auto& s : *it)
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}
// The two JSON types differ, so the value crosses over as text. A missing key gives null, which
// the writers leave out again.
ordered_json rawOf(const json& v, const char* key) {
  auto it = v.find(key);
  return it == v.end() ? ordered_json() : ordered_json::parse(it->dump());
}
// An entry that is not an object still becomes a node, with empty fields, whereas codeMapFrom
// drops such an entry from repos.
std::vector<CodeNode> nodesOf(const json& v, const char* key) {
  std::vector<CodeNode> out;
  auto it = v.find(key);
  if (it == v.end() || !it->is_array()) return out;
  for (const auto& n : *it) out.push_back(codeNodeFrom(n));
  return out;
}
// No nodes gives null, not [], and nodesOf reads that null back as an empty list.
ordered_json nodesJSON(const std::vector<CodeNode>& nodes) {
  if (nodes.empty()) return nullptr;
  ordered_json a = ordered_json::array();
  for (const auto& n : nodes) a.push_back(codeNodeJSON(n));
  return a;
}

}  // namespace

ordered_json codeNodeJSON(const CodeNode& n) {
  ordered_json o = ordered_json::object();
  o["id"] = n.id;
  o["name"] = n.name;
  o["kind"] = n.kind;
  o["count"] = n.count;
  putList(o, "files", n.files);
  // A zero or false can be left out because codeNodeFrom reads a missing field the same way.
  if (n.changed) o["changed"] = n.changed;
  if (n.live) o["live"] = true;
  putList(o, "tests", n.tests);
  putList(o, "uses", n.uses);
  putList(o, "by", n.by);
  putText(o, "note", n.note);
  putText(o, "group", n.group);
  if (!n.children.empty()) {
    ordered_json c = ordered_json::array();
    for (const auto& k : n.children) c.push_back(codeNodeJSON(k));
    o["children"] = c;
  }
  if (!n.comp.is_null()) o["comp"] = n.comp;
  putText(o, "repo", n.repo);
  return o;
}

ordered_json codeRepoInfoJSON(const CodeRepoInfo& r) {
  ordered_json o = ordered_json::object();
  o["id"] = r.id;
  o["name"] = r.name;
  putText(o, "machine", r.machine);
  o["path"] = r.path;
  putText(o, "remote", r.remote);
  putText(o, "build_file", r.buildFile);
  o["files"] = r.files;
  putList(o, "uses", r.uses);
  putText(o, "error", r.error);
  return o;
}

ordered_json codeMapJSON(const CodeMap& m) {
  ordered_json o = ordered_json::object();
  o["build_file"] = m.buildFile;
  // Both keys are present even when there are no nodes, unlike "repos", which is left out when
  // empty.
  o["modules"] = nodesJSON(m.modules);
  o["later"] = nodesJSON(m.later);
  o["files"] = m.files;
  if (!emptyJSON(m.apps)) o["apps"] = m.apps;
  if (!m.repos.empty()) {
    ordered_json a = ordered_json::array();
    for (const auto& r : m.repos) a.push_back(codeRepoInfoJSON(r));
    o["repos"] = a;
  }
  if (!emptyJSON(m.ci)) o["ci"] = m.ci;
  putText(o, "remote", m.remote);
  return o;
}

CodeNode codeNodeFrom(const json& v) {
  CodeNode n;
  if (!v.is_object()) return n;
  n.id = textOf(v, "id");
  n.name = textOf(v, "name");
  n.kind = textOf(v, "kind");
  n.count = intOf(v, "count");
  n.files = listOf(v, "files");
  n.changed = intOf(v, "changed");
  auto live = v.find("live");
  n.live = live != v.end() && live->is_boolean() && live->get<bool>();
  n.tests = listOf(v, "tests");
  n.uses = listOf(v, "uses");
  n.by = listOf(v, "by");
  n.note = textOf(v, "note");
  n.group = textOf(v, "group");
  n.children = nodesOf(v, "children");
  n.comp = rawOf(v, "comp");
  n.repo = textOf(v, "repo");
  return n;
}

CodeMap codeMapFrom(const json& v) {
  CodeMap m;
  if (!v.is_object()) return m;
  m.buildFile = textOf(v, "build_file");
  m.modules = nodesOf(v, "modules");
  m.later = nodesOf(v, "later");
  m.files = intOf(v, "files");
  m.apps = rawOf(v, "apps");
  if (auto it = v.find("repos"); it != v.end() && it->is_array()) {
    for (const auto& r : *it) {
      if (!r.is_object()) continue;
      // The values go in by position and must follow the order of the fields in CodeRepoInfo.
      // Swapping two string fields there would still compile and mix up their contents.
      CodeRepoInfo info{textOf(r, "id"),     textOf(r, "name"),       textOf(r, "machine"),
                        textOf(r, "path"),   textOf(r, "remote"),     textOf(r, "build_file"),
                        intOf(r, "files"),   listOf(r, "uses"),       textOf(r, "error")};
      m.repos.push_back(std::move(info));
    }
  }
  m.ci = rawOf(v, "ci");
  m.remote = textOf(v, "remote");
  return m;
}

// Ids are full paths at every level, so the same id is passed down unchanged. The pointer leads
// into the caller's vectors and lasts only while they are not changed or moved.
CodeNode* findNode(std::vector<CodeNode>& parts, const std::string& id) {
  for (auto& p : parts) {
    if (p.id == id) return &p;
    // The added "/" keeps "src/hubs" out of the part "src/hub". The first part that is a folder
    // above the id settles the search: its siblings are not tried after it.
    if (base::startsWith(id, p.id + "/")) return findNode(p.children, id);
  }
  return nullptr;
}

}  // namespace tessary::codemap
