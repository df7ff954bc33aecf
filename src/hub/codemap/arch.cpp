/*
 * Holds a space's architecture document in memory and measures it against the code map. readArch
 * and writeArch carry it between arch.json and an ArchDoc; indexMap flattens the map's tree into
 * lookups by id plus a list in map order, which the outline and the Markdown export walk. An
 * intent may carry a signature, the ids of the leaves under its part when it was written, and
 * archChecks compares it with the present leaves to tell how far the code has moved.
 */
#include "hub/codemap/arch.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/agents/workspace.h"
#include "hub/codemap/map_settings.h"
#include "hub/spaces/space_store.h"

namespace tessary::codemap {
namespace {

using base::json;
using base::ordered_json;

constexpr size_t kBriefLineMax = 300;
constexpr size_t kBriefMax = 6000;
constexpr size_t kSlugMax = 60;
constexpr size_t kNoteInOutline = 120;
constexpr int kCloneSeconds = 600;
// An intent is stale when this share of its saved signature has changed and at least two ids
// differ: with 20 saved ids it takes 4, with 5 it still takes 2.
constexpr double kStaleShare = 0.2;

// A missing key, or one of another kind, reads as empty, so a file edited by hand loses that field
// instead of making the read throw.
std::string archText(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t archInt(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_number() ? it->get<int64_t>() : 0;
}

}  // namespace

std::string clipBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(base::trimRune(s.substr(0, n)));
}

ordered_json archDocJSON(const ArchDoc& d) {
  ordered_json o = ordered_json::object();
  ordered_json nodes = ordered_json::object();
  for (const auto& [id, n] : d.nodes) {
    ordered_json i = ordered_json::object();
    i["text"] = n.text;
    i["at"] = n.at;
    i["by"] = n.by;
    if (!n.sig.empty()) i["sig"] = n.sig;
    nodes[id] = i;
  }
  o["nodes"] = nodes;
  ordered_json planned = ordered_json::array();
  for (const auto& p : d.planned)
    planned.push_back(ordered_json{{"id", p.id}, {"parent", p.parent}, {"name", p.name}, {"text", p.text}, {"at", p.at}});
  o["planned"] = planned;
  if (d.drafted) o["drafted"] = d.drafted;
  if (!d.draftError.empty()) o["draft_error"] = d.draftError;
  return o;
}

// Judges each record by itself: one that is not an object is skipped and the others are kept.
ArchDoc archDocFrom(const json& v) {
  ArchDoc d;
  if (!v.is_object()) return d;
  if (auto it = v.find("nodes"); it != v.end() && it->is_object()) {
    for (auto n = it->begin(); n != it->end(); ++n) {
      if (!n->is_object()) continue;
      ArchIntent i{archText(*n, "text"), archInt(*n, "at"), archText(*n, "by"), {}};
      if (auto s = n->find("sig"); s != n->end() && s->is_array())
        for (const auto& id : *s)
          if (id.is_string()) i.sig.push_back(id.get<std::string>());
      d.nodes[n.key()] = std::move(i);
    }
  }
  if (auto it = v.find("planned"); it != v.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_object()) continue;
      d.planned.push_back({archText(p, "id"), archText(p, "parent"), archText(p, "name"), archText(p, "text"), archInt(p, "at")});
    }
  }
  d.drafted = archInt(v, "drafted");
  d.draftError = archText(v, "draft_error");
  return d;
}

ordered_json archChecksJSON(const ArchChecks& c) {
  ordered_json o = ordered_json::object();
  for (const auto& [id, list] : c) {
    ordered_json a = ordered_json::array();
    for (const auto& f : list) {
      ordered_json one = ordered_json::object();
      one["kind"] = f.kind;
      one["what"] = f.what;
      if (!f.target.empty()) one["target"] = f.target;
      a.push_back(one);
    }
    o[id] = a;
  }
  return o;
}

// Counts the steps up to a top part, whose parent is "". For a/b/c under a/b under a, the loop
// counts two and stops at a. An id the index does not know also gives 0.
int ArchIndex::depth(const std::string& id) const {
  int d = 0;
  for (auto it = parent.find(id); it != parent.end() && !it->second.empty(); it = parent.find(it->second)) ++d;
  return d;
}

std::string archPath(std::string_view space) { return spaces::spaceDir(space) + "/arch.json"; }

ArchDoc readArch(std::string_view space) {
  json v;
  if (!base::readJSONFile(archPath(space), v)) return {};
  return archDocFrom(v);
}

base::Status writeArch(std::string_view space, const ArchDoc& d) {
  TRY(base::makeDirs(spaces::spaceDir(space), 0755));
  std::string path = archPath(space);
  json old;
  // A file that parses but holds no object counts as unreadable too: archDocFrom would take it as
  // empty, and this write would then replace it.
  if (base::fileExists(path) && (!base::readJSONFile(path, old) || !old.is_object())) {
    // Whatever the person kept in it is not written over.
    if (std::rename(path.c_str(), (path + ".bad").c_str()) == 0)
      base::Logf("desk: arch: %s could not be read; it is kept as arch.json.bad", path);
  }
  return base::writeFileAtomic(path, base::toJSON(archDocJSON(d)), 0644);
}

std::optional<CodeMap> lastCodeMap(std::string_view space) {
  auto kept = readKeptMap(space);
  if (!kept) return std::nullopt;
  return codeMapFrom(kept->map);
}

// Walks the tree depth first, so order lists a part before its children, and siblings as the map
// has them.
ArchIndex indexMap(const CodeMap* m) {
  ArchIndex ix;
  if (!m) return ix;
  std::function<void(const CodeNode&, const std::string&)> walk = [&](const CodeNode& n, const std::string& parent) {
    // The first part with an id wins. A repeat, or a part without an id, is left out with
    // everything below it, which keeps the parent chain that depth() climbs free of loops.
    if (n.id.empty() || ix.node.contains(n.id)) return;
    ix.node[n.id] = &n;
    ix.parent[n.id] = parent;
    ix.order.push_back(n.id);
    for (const auto& c : n.children) walk(c, n.id);
  };
  for (const auto& p : m->modules) walk(p, "");
  return ix;
}

// The leaves' ids, or the part's own id when it has no children. Sorting comes before the cut to
// kSigMax, so the same set of leaves gives the same signature whatever their order in the map.
std::vector<std::string> archSig(const CodeNode& part) {
  std::vector<std::string> out;
  std::function<void(const CodeNode&)> walk = [&](const CodeNode& n) {
    if (n.children.empty()) out.push_back(n.id);
    for (const auto& c : n.children) walk(c);
  };
  walk(part);
  std::sort(out.begin(), out.end());
  if (out.size() > kSigMax) out.resize(kSigMax);
  return out;
}

// Gathers the arrows of the part and of everything below it, so a boundary written on a folder is
// also broken by a use deep inside it.
std::set<std::string> archUses(const CodeNode& part) {
  std::set<std::string> out;
  std::function<void(const CodeNode&)> walk = [&](const CodeNode& n) {
    out.insert(n.uses.begin(), n.uses.end());
    for (const auto& c : n.children) walk(c);
  };
  walk(part);
  return out;
}

// Strips marks around the word first, so "core/db." looks up core/db. An exact id beats a name;
// among equal names, compared without regard to ASCII case, the first in map order is taken.
const CodeNode* archTarget(const ArchIndex& ix, std::string_view word) {
  constexpr std::string_view kTrim = "`.,;:";
  size_t a = word.find_first_not_of(kTrim);
  if (a == std::string_view::npos) return nullptr;
  size_t b = word.find_last_not_of(kTrim);
  std::string w(word.substr(a, b - a + 1));
  if (auto it = ix.node.find(w); it != ix.node.end()) return it->second;
  for (const auto& id : ix.order) {
    const CodeNode* n = ix.node.at(id);
    if (base::equalFoldASCII(n->name, w)) return n;
  }
  return nullptr;
}

std::vector<const CodeNode*> archBoundaries(const ArchIndex& ix, const std::string& text) {
  // Takes one word after the verb, so "never uses a or b" yields only a. The word may end in a
  // full stop, because the pattern allows dots inside ids; archTarget strips it.
  static const RE2 kNever(
      "(?i)\\bnever\\s+(?:uses?|calls?|includes?|links?|depends\\s+on|imports?)\\s+`?([@A-Za-z0-9_./:-]+)");
  std::vector<const CodeNode*> out;
  re2::StringPiece in(text);
  std::string word;
  // Each match moves the input past itself, so a text may hold several boundaries. A word that
  // names no part is dropped.
  while (RE2::FindAndConsume(&in, kNever, &word))
    if (const CodeNode* n = archTarget(ix, word)) out.push_back(n);
  return out;
}

ArchChecks archChecks(const ArchDoc& d, const ArchIndex& ix) {
  ArchChecks out;
  // Without a map every intent would come out as "gone", so an empty index gives no findings.
  if (ix.order.empty()) return out;
  for (const auto& [id, intent] : d.nodes) {
    auto at = ix.node.find(id);
    if (at == ix.node.end()) {
      out[id].push_back({"gone", "This part is no longer in the code.", ""});
      continue;
    }
    const CodeNode& part = *at->second;
    std::set<std::string> uses = archUses(part);
    std::set<std::string> named;
    for (const CodeNode* t : archBoundaries(ix, intent.text)) {
      if (!named.insert(t->id).second) continue;
      bool broken = std::any_of(uses.begin(), uses.end(), [&](const std::string& u) {
        // The "/" keeps a boundary on core from matching corelib, while core/db still counts as
        // core.
        return u == t->id || base::startsWith(u, t->id + "/");
      });
      if (broken)
        out[id].push_back({"boundary", base::format("It uses %s, which its intent says it never uses.", t->name), t->id});
    }
    if (!intent.sig.empty()) {
      std::vector<std::string> now = archSig(part);
      // Both sides become sets because set_symmetric_difference needs sorted input. Added and
      // removed ids count together: saved a, b, c against a, b, d gives c and d, two differences
      // and more than a fifth of three, so the intent is stale.
      std::set<std::string> a(intent.sig.begin(), intent.sig.end()), b(now.begin(), now.end());
      std::vector<std::string> diff;
      std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(diff));
      if (diff.size() >= 2 && static_cast<double>(diff.size()) >= kStaleShare * static_cast<double>(intent.sig.size()))
        out[id].push_back(
            {"stale", base::format("Its code changed since this was written: %d files added or removed.", diff.size()), ""});
    }
  }
  return out;
}

// Turns plans whose id has appeared on the map into intents, signed with the code as it is now. An
// intent already written for that id wins and the plan is dropped. True means d has changed and
// needs writing.
bool archAdopt(ArchDoc& d, const ArchIndex& ix) {
  bool any = false;
  std::vector<ArchPlanned> left;
  for (auto& p : d.planned) {
    auto at = ix.node.find(p.id);
    if (at == ix.node.end()) {
      left.push_back(std::move(p));
      continue;
    }
    any = true;
    if (!d.nodes.contains(p.id)) d.nodes[p.id] = {p.text, base::nowMs(), "person", archSig(*at->second)};
  }
  d.planned = std::move(left);
  return any;
}

// Each run of other characters becomes one "_", and marks at the ends go: "Data Store (v2)" gives
// Data_Store_v2. A "/" is replaced too, so the slug stays one step of an id. A name without ASCII
// letters or digits gives "".
std::string archSlug(std::string_view name) {
  std::string_view s = base::trimSpace(name);
  std::string out;
  bool run = false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (ok) {
      out += c;
      run = false;
    } else if (!run) {
      out += '_';
      run = true;
    }
  }
  size_t a = out.find_first_not_of("_.-");
  if (a == std::string::npos) return "";
  size_t b = out.find_last_not_of("_.-");
  out = out.substr(a, b - a + 1);
  if (out.size() > kSlugMax) out.resize(kSlugMax);
  return out;
}

base::Result<code::CodeProject> archClone(const std::string& machine, const std::string& url,
                                          const std::string& path) {
  static const RE2 kAddress(
      "^(https://[A-Za-z0-9._~:/?#@!$&'()*+,;=%-]+|git@[A-Za-z0-9._-]+:[A-Za-z0-9._/~-]+|ssh://[A-Za-z0-9._~:/@%-]+)$");
  std::string address(base::trimSpace(url));
  // The https pattern lets a single quote through, so quotes, blanks and line breaks are refused
  // here as well.
  if (!RE2::FullMatch(address, kAddress) || address.find_first_of(" '\"`\n\r") != std::string::npos)
    return base::fail(
        "a git address like https://github.com/someone/project.git or git@github.com:someone/project.git");
  code::CodeProject p = TRY(code::cleanCodeProj(code::CodeProject{.machine = machine, .path = path}));
  std::string command = "git clone -- " + agents::shellQuote(address) + " " + p.q(p.path);
  // On another machine the finished command is quoted once more, as the single argument of a login
  // shell, which loads the profile there.
  if (!p.machine.empty()) command = "bash -lc " + agents::shellQuote(command);
  auto [out, ok] = p.sh(command, "clone", kCloneSeconds);
  if (!ok) return base::fail("git clone: " + clipBytes(base::trimSpace(out), 400));
  base::Logf("desk: arch: cloned %s into %s:%s", address, p.machine.empty() ? "this computer" : p.machine, p.path);
  return p;
}

std::vector<std::string> capList(const std::vector<std::string>& list, size_t n) {
  if (list.size() <= n) return list;
  std::vector<std::string> out(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
  out.push_back(base::format("+%d", list.size() - n));
  return out;
}

std::string archOutline(const ArchIndex& ix, int maxDepth) {
  std::string out;
  size_t count = 0;
  for (const auto& id : ix.order) {
    const CodeNode& n = *ix.node.at(id);
    int d = ix.depth(id);
    // Units get no line of their own; up to ten are named on their parent's line below. Parts
    // skipped here do not count towards kOutlineMax.
    if (d > maxDepth || n.kind == "unit") continue;
    if (++count > kOutlineMax) {
      out += "… (more parts)\n";
      break;
    }
    out += std::string(static_cast<size_t>(d) * 2, ' ');
    out += base::format("- id=%s kind=%s name=%q files=%d", n.id, n.kind, n.name, n.count);
    if (!n.uses.empty()) out += " uses=" + base::join(capList(n.uses, 12), ",");
    if (!n.by.empty()) out += " used_by=" + base::join(capList(n.by, 12), ",");
    if (!n.tests.empty()) out += base::format(" tests=%d", n.tests.size());
    if (n.live) out += " live=yes";
    if (!n.note.empty()) out += base::format(" note=%q", clipBytes(n.note, kNoteInOutline));
    std::vector<std::string> units;
    for (const auto& c : n.children)
      if (c.kind == "unit") units.push_back(c.name);
    if (!units.empty()) out += " units=" + base::join(capList(units, 10), ",");
    out += "\n";
  }
  return out;
}

std::string archMarkdown(const std::string& spaceName, const ArchDoc& d, const ArchIndex& ix,
                         const std::string& today) {
  std::string out = base::format("# %s: architecture\n\n", spaceName.empty() ? "Space" : spaceName);
  out += base::format(
      "_Written in Vellumark Tessary on %s. The intent under each part is the team's; the facts lines are read "
      "from the code._\n\n",
      today);
  std::map<std::string, std::vector<const ArchPlanned*>> byParent;
  for (const auto& p : d.planned) byParent[p.parent].push_back(&p);
  auto planned = [&](const ArchPlanned& p, size_t level) {
    out += std::string(level, '#') + " " + p.name + " (planned)\n\n";
    if (!p.text.empty()) out += p.text + "\n\n";
  };
  for (const auto& id : ix.order) {
    const CodeNode& n = *ix.node.at(id);
    size_t depth = static_cast<size_t>(ix.depth(id));
    auto intent = d.nodes.find(id);
    bool has = intent != d.nodes.end();
    // Parts down to depth 2 print with or without an intent; deeper parts and units print only
    // with one.
    if (!((n.kind != "unit" || has) && (depth <= 2 || has))) continue;
    // Markdown has six heading levels and the title takes the first: a top part gets "##", depth 4
    // and deeper "######".
    out += std::string(std::min<size_t>(depth + 2, 6), '#') + " " + n.name + "\n\n";
    if (has) out += intent->second.text + "\n\n";
    std::vector<std::string> facts{"`" + n.id + "`", base::format("%d files", n.count)};
    if (!n.uses.empty()) facts.push_back("uses " + base::join(capList(n.uses, 8), ", "));
    if (!n.by.empty()) facts.push_back("used by " + base::join(capList(n.by, 8), ", "));
    if (!n.tests.empty()) facts.push_back(base::format("%d tests", n.tests.size()));
    out += "_" + base::join(facts, " · ") + "_\n\n";
    if (auto kids = byParent.find(id); kids != byParent.end())
      for (const ArchPlanned* p : kids->second) planned(*p, std::min<size_t>(depth + 3, 6));
  }
  if (auto top = byParent.find(""); top != byParent.end())
    for (const ArchPlanned* p : top->second) planned(*p, 2);
  return out;
}

std::string archBrief(const std::string& space) {
  ArchDoc d = readArch(space);
  if (d.nodes.empty() && d.planned.empty()) return "";
  std::string out =
      "\n\nThe space's architecture doc (Tessary's Doc view of the code map): the person's intent per part. Keep "
      "to it, above all its \"never uses\" boundaries; if a change needs to break one, say so and ask first. Parts:";
  auto line = [](const std::string& text) { return clipBytes(base::oneLine(text), kBriefLineMax); };
  for (const auto& [id, intent] : d.nodes) {
    out += base::format("\n- %s: %s", id, line(intent.text));
    if (out.size() > kBriefMax) {
      out += "\n- … (more in Tessary's Doc view)";
      break;
    }
  }
  // Planned parts follow even when the intents were cut short.
  for (const auto& p : d.planned) out += base::format("\n- %s (planned, no code yet): %s", p.id, line(p.text));
  return out;
}

}  // namespace tessary::codemap
