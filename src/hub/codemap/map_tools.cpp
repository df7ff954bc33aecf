/*
 * Gives an agent four tools over a space's code map and writes the map out as text.
 * codeMapToolDefs describes the tools and codeMapTool runs them, answering with a success flag and
 * a text; reading is open to a caller that may not change the space, the other three are not.
 * Input is checked for its types here before the decoders see it, so that a mistake is reported to
 * the agent. A read and a change of settings both end in codeMapText, which turns modules,
 * components, apps and placeholders into one text of limited size.
 */
#include "hub/codemap/map_tools.h"

#include <algorithm>
#include <functional>
#include <map>

#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/code/code_repos.h"
#include "hub/code/detect.h"
#include "hub/codemap/components.h"
#include "hub/codemap/space_map.h"

namespace tessary::codemap {
namespace {

using base::json;
using base::ordered_json;

// Limits that keep the lines of the map's text short. Past the first three the rest is counted as
// "+N more"; pinners past kPinnersShown are left out without a count.
constexpr size_t kUsesShown = 12;
constexpr size_t kScriptUsesShown = 8;
constexpr size_t kHoldsShown = 30;
constexpr size_t kPinnersShown = 6;

constexpr const char* kDiscussion = "a discussion does not change the space; the person can ask in Build";

// These texts reach the agent as the tools' descriptions, so they have to change along with the
// code. This one names the sections codeMapText writes.
const char* const kCodeMapAbout =
    "This space's code base as Tessary maps it on the space's Code map view (🗺): its folder and commands, "
    "the modules (programs, live programs, libraries, header libraries, Python libraries, scripts and tools, "
    "research lanes) with what each uses, the scripts by group with their one-line descriptions and what they "
    "use, the components (with version, library, who pins them), the space's apps with the code they work on, "
    "what is left as placeholders, and the map's settings. Says so when the space has no code folder yet.";
const char* const kSetFolderAbout =
    "Connect this space to a folder of code, for a project the person names (only a folder they named or "
    "agreed to). machine: \"\" for this computer or a host from the person's ssh "
    "config; path: the folder's whole path. commands?: [{name, run}] run in the folder (call "
    "the compile command Build and the tests Test: the person sees them as ▶ Compile and ▶ Test); left out, "
    "Tessary fills what it finds (premake, CMake, Bazel, meson, make, pytest). Then read code_map.";
const char* const kAddRepoAbout =
    "Another git repository for this space, when its code is in more than one (the space's first code folder "
    "is set_code_folder; a space with one repository needs nothing more). machine: \"\" for this computer or an "
    "ssh host; path: its whole path; name?: what to call it on the map; commands?: [{name, "
    "run}] (Build, Test), found by Tessary when left out. On the code map its parts are under @<repo>/, with "
    "its own frame and arrows to the repositories it depends on.";
// The warning that whatever is left out is dropped matches setCodeMap, which saves the given
// settings without merging them with the file.
const char* const kSetMapAbout =
    "Shape the code map when what Tessary finds by itself is not how the project's people think of it. Kept "
    "in Tessary, never written into the project. Give the whole settings (read code_map first; what you leave "
    "out is dropped): libraries: [folders of Python that other code imports, e.g. code/pylib] (found when two "
    "files outside import it); tools: [folders of scripts people run] (found when a folder holds two or "
    "more); lanes: [folders whose sub-folders are research lanes or experiments, each with code and "
    "write-ups] (found under a folder named research, experiments, studies, notebooks or analysis); groups: "
    "{script path or glob (scripts/rfq_*, or a name like plot_*): group name}: a folder of more than 12 "
    "scripts is shown in groups; Tessary guesses data in, configs, runs, live and deploy, checks, analysis; "
    "name 3 to 8 groups the way the project's people would, by what the scripts do; components: [folders "
    "that are components: units of the code with an interface, reused by programs or apps, e.g. a C++ module "
    "or a Python package] (a folder with component.json is one already); names: {part id: the name people "
    "use}; notes: {part id: one line on what it is, shown on its card and page}; hide: [folders to leave off "
    "the map]; repo?: the id of another repository of the space (add_code_repo) whose settings these are, "
    "with ids inside that repository (no @<repo>/). Part ids are paths in the project, as code_map lists "
    "them. Returns the map as it now reads.";

json str() { return json{{"type", "string"}}; }
json strings() { return json{{"type", "array"}, {"items", str()}}; }
json commandsSchema() {
  return json{{"type", "array"},
              {"items", json{{"type", "object"}, {"properties", json{{"name", str()}, {"run", str()}}}}}};
}
json def(const char* name, const char* about, json properties, json required) {
  json schema{{"type", "object"}, {"properties", std::move(properties)}};
  // Left out when nothing is required, since an empty list is not valid in draft 4 of JSON Schema.
  if (!required.empty()) schema["required"] = std::move(required);
  return json{{"name", name}, {"description", about}, {"input_schema", std::move(schema)}};
}

// ---------- the text ----------

using Names = std::map<std::string, std::string>;

// An id without a known name is shown as the id itself. With 14 ids and a limit of 12, twelve are
// shown, followed by "+2 more".
std::string namesList(const Names& names, const std::vector<std::string>& ids, size_t limit) {
  std::vector<std::string> shown;
  for (size_t i = 0; i < ids.size() && i < limit; ++i) {
    auto it = names.find(ids[i]);
    shown.push_back(it != names.end() && !it->second.empty() ? it->second : ids[i]);
  }
  if (ids.size() > limit) shown.push_back(base::format("+%d more", ids.size() - limit));
  return base::join(shown, ", ");
}

void scriptLine(std::string& out, const std::string& indent, const CodeNode& script, const Names& names) {
  out += indent + base::join(script.files, " ");
  if (!script.note.empty()) out += " — " + script.note;
  if (!script.uses.empty()) {
    // Sorted on a copy, as the node is const. The order is that of the ids, not of the names
    // shown, and it decides which uses fall behind the limit.
    std::vector<std::string> uses = script.uses;
    std::sort(uses.begin(), uses.end());
    out += " · uses " + namesList(names, uses, kScriptUsesShown);
  }
  out += "\n";
}

std::string where(const std::string& machine) { return machine.empty() ? "this computer" : machine; }

// ---------- decoding the agent's input ----------

base::Status checkStrings(const json& input, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = input.find(k);
    // A missing key and a null both pass, so an agent may send null for something it leaves out.
    if (it != input.end() && !it->is_null() && !it->is_string()) return base::fail(base::format("%s: a text", k));
  }
  return {};
}

// Checks types only, so that a wrong one comes back as a message the agent can act on. Whether the
// path or a command makes sense is left to the calls that follow.
base::Result<code::CodeProject> projectIn(const json& input) {
  if (!input.is_object()) return base::fail("the input is not an object");
  TRY(checkStrings(input, {"id", "name", "machine", "path", "claude"}));
  if (auto it = input.find("commands"); it != input.end() && !it->is_null()) {
    if (!it->is_array()) return base::fail("commands: a list of {name, run}");
    for (const auto& c : *it) {
      if (!c.is_object()) return base::fail("commands: a list of {name, run}");
      TRY(checkStrings(c, {"name", "run"}));
    }
  }
  return code::codeProjectFrom(input);
}

// codeMapSettingsFrom passes over what does not fit without a word. The same keys are checked here
// first, so that tools: "scripts" is answered with "tools is not a list of texts" and nothing is
// lost unseen. A new settings key needs a place in these lists too.
base::Result<CodeMapSettings> settingsIn(const json& input) {
  for (const char* k : {"libraries", "tools", "lanes", "hide", "components"}) {
    auto it = input.find(k);
    if (it == input.end() || it->is_null()) continue;
    // all_of holds for an empty list, so [] is accepted and means no entries.
    bool ok = it->is_array() && std::all_of(it->begin(), it->end(), [](const json& e) { return e.is_string(); });
    if (!ok) return base::fail(base::format("%s is not a list of texts", k));
  }
  for (const char* k : {"groups", "names", "notes"}) {
    auto it = input.find(k);
    if (it == input.end() || it->is_null()) continue;
    // Iterating a JSON object this way yields its values, so it is the values that must be texts;
    // the keys are texts by nature.
    bool ok = it->is_object() && std::all_of(it->begin(), it->end(), [](const json& e) { return e.is_string(); });
    if (!ok) return base::fail(base::format("%s is not an object of texts", k));
  }
  return codeMapSettingsFrom(input);
}

// ---------- the tools ----------

using Answer = std::pair<bool, std::string>;

Answer codeMapRead(apphost::Desk& desk, const std::string& space) {
  code::CodeProject first;
  // Having no folder yet is answered as a success that names the next step, while setCodeMap
  // refuses in the same state.
  if (!code::readCodeProj(space, first))
    return {true, "This space has no code folder yet. When the person names one, connect it with set_code_folder."};
  // Taken before the settings are read, so that if a reshape starts and finishes during this
  // reading, its map is the one that stays kept.
  const MapReading reading = startMapReading();
  CodeMapSettings s = readCodeMapSettings(space);
  auto m = readSpaceMap(space, "space build " + space, first);
  if (!m) return {false, m.error().message()};
  // Comes before both keeping and writing out, because the apps that codeMapText lists are laid on
  // here and the kept map should hold them as well.
  decorateCodeMap(desk, space, *m, first);
  keepCodeMap(space, first, codeMapJSON(*m), reading);
  return {true, codeMapText(first, *m, s)};
}

// Finds the repository, checks and cleans the settings, saves them, and only then reads the map
// again, so the answer shows their effect. A refusal before the save leaves the stored settings as
// they were.
Answer setCodeMap(const std::string& space, const json& input) {
  code::CodeProject first;
  if (!code::readCodeProj(space, first)) return {false, "this space has no code folder yet: set_code_folder first"};
  json rest = input.is_object() ? input : json::object();
  std::string repo;
  // `repo` says where the settings go and is not one of them, so it is taken off the copy. A value
  // that is not a text, null included, counts as not given and means the first folder.
  if (auto it = rest.find("repo"); it != rest.end()) {
    if (it->is_string()) repo = it->get<std::string>();
    rest.erase("repo");
  }
  std::string repoID;
  if (!repo.empty()) {
    // The bare id is written the way part ids begin on the map, "lib" as "@lib/", which is the
    // form repoOf is given here. An id it refuses ends the call before anything is saved.
    auto found = code::repoOf(space, "@" + repo + "/", first);
    if (!found) return {false, found.error().message()};
    repoID = found->second.id;
  }
  auto given = settingsIn(rest);
  if (!given) return {false, "the settings: " + given.error().message()};
  // Cleaned here because saveRepoSettings writes what it is given; the text below then shows the
  // same form that was stored.
  CodeMapSettings s = cleanCodeMapSettings(*given);
  if (auto st = saveRepoSettings(space, repoID, s); !st) return {false, st.error().message()};
  base::Logf("desk: the code map of space %s has new settings", space);
  auto m = readSpaceMap(space, "space build " + space, first);
  // The settings are already stored at this point, so a failed reading is still a success, with
  // the reason added.
  if (!m) return {true, "saved; the map could not be read now: " + m.error().message()};
  return {true, "saved. The map now reads:\n\n" + codeMapText(first, *m, s)};
}

// Entries that are not objects are skipped, and a missing name or run becomes an empty text.
// Without a list of commands the result is empty.
std::vector<code::CodeCommand> detectedCommands(const ordered_json& found) {
  std::vector<code::CodeCommand> out;
  auto it = found.find("commands");
  if (it == found.end() || !it->is_array()) return out;
  for (const auto& c : *it)
    if (c.is_object()) out.push_back({c.value("name", ""), c.value("run", "")});
  return out;
}

Answer addRepo(const std::string& space, const json& input) {
  auto p = projectIn(input);
  if (!p) return {false, p.error().message()};
  // Detection only fills in commands here. If cleaning or detecting fails, the commands stay empty
  // and addCodeRepo decides whether the repository is accepted.
  if (p->commands.empty()) {
    if (auto clean = code::cleanCodeProj(*p))
      if (auto found = code::detectCodeProj(*clean)) p->commands = detectedCommands(*found);
  }
  std::string name;
  if (auto it = input.find("name"); it != input.end() && it->is_string()) name = it->get<std::string>();
  auto stored = code::addCodeRepo(space, name, *p);
  if (!stored) return {false, stored.error().message()};
  // Uses the stored record rather than the input, so the id told to the agent is the one its parts
  // really carry.
  return {true, base::format("The space now works on %s too, as @%s/ on the code map (its parts' ids start with "
                             "@%s/). Read code_map.",
                             stored->path, stored->id, stored->id)};
}

Answer setFolder(const std::string& space, const json& input) {
  auto given = projectIn(input);
  if (!given) return {false, given.error().message()};
  // Both are noted from the input as given, before detection, since only what the agent left out
  // may be filled in. A `claude` of blanks counts as left out.
  bool hadCommands = !given->commands.empty();
  bool hadClaude = !base::trimSpace(given->claude).empty();
  auto p = code::cleanCodeProj(*given);
  if (!p) return {false, p.error().message()};
  auto found = code::detectCodeProj(*p);
  // Stricter than addRepo: a folder that cannot be looked at is not connected at all.
  if (!found) return {false, found.error().message()};
  // Kinds come from detection alone; any that arrived with the input are dropped.
  p->kinds.clear();
  if (auto it = found->find("kinds"); it != found->end() && it->is_array())
    for (const auto& k : *it)
      if (k.is_string()) p->kinds.push_back(k.get<std::string>());
  if (!hadCommands) p->commands = detectedCommands(*found);
  // Needs both the flag and a text that is not empty, so a detection without a result does not
  // overwrite the field.
  if (!hadClaude && found->value("claude_found", false) && !found->value("claude", "").empty())
    p->claude = found->value("claude", "");
  if (auto st = code::saveCodeProj(space, *p); !st) return {false, st.error().message()};
  std::vector<std::string> cmds;
  for (const auto& c : p->commands) cmds.push_back(c.name + ": " + c.run);
  std::string text = base::format(
      "connected: the space works on %s. Kinds: %s. Commands: %s. The person sees it on the Code map view (🗺) "
      "and in the Code panel.",
      where(p->machine) + ":" + p->path, p->kinds.empty() ? "none found" : base::join(p->kinds, ", "),
      cmds.empty() ? "none found: give them with commands" : base::join(cmds, "; "));
  // A result without the `git` key counts as no repository.
  if (!found->value("git", false))
    text += " The folder is not a git repository: the map lists every file, and there is no change list.";
  return {true, text};
}

}  // namespace

// The names here, those isCodeMapTool accepts and the branches of codeMapTool have to agree; a new
// tool needs all three.
json codeMapToolDefs() {
  json props = json::object();
  return json::array({
      def("code_map", kCodeMapAbout, json::object(), json::array()),
      def("set_code_folder", kSetFolderAbout,
          json{{"machine", str()}, {"path", str()}, {"commands", commandsSchema()}}, json::array({"path"})),
      def("add_code_repo", kAddRepoAbout,
          json{{"machine", str()}, {"path", str()}, {"name", str()}, {"commands", commandsSchema()}},
          json::array({"path"})),
      def("set_code_map", kSetMapAbout,
          json{{"libraries", strings()},
               {"tools", strings()},
               {"lanes", strings()},
               {"hide", strings()},
               {"components", strings()},
               {"groups", json{{"type", "object"}}},
               {"names", json{{"type", "object"}}},
               {"notes", json{{"type", "object"}}},
               {"repo", str()}},
          json::array()),
  });
}

// Builds the whole list on each call and copies the match. For an unknown name the nullptr becomes
// a null JSON value, which the caller can test for.
json codeMapToolDef(const std::string& name) {
  for (const auto& d : codeMapToolDefs())
    if (d["name"] == name) return d;
  return nullptr;
}

bool isCodeMapTool(const std::string& name) {
  return name == "code_map" || name == "set_code_folder" || name == "add_code_repo" || name == "set_code_map";
}

std::pair<bool, std::string> codeMapTool(apphost::Desk& desk, const std::string& space, const std::string& name,
                                         const json& input, bool mayChange) {
  // Has to come first, because setFolder at the end is reached by elimination: without this test
  // an unknown name would be taken as a request to connect a folder.
  if (!isCodeMapTool(name)) return {false, "no such tool: " + name};
  if (name == "code_map") return codeMapRead(desk, space);
  // Placed after the read, so the map can still be read where changes are not allowed.
  if (!mayChange) return {false, kDiscussion};
  // Input of any other type becomes an empty object, so the tools below can look up keys without
  // asking again.
  json in = input.is_object() ? input : json::object();
  if (name == "set_code_map") return setCodeMap(space, in);
  if (name == "add_code_repo") return addRepo(space, in);
  return setFolder(space, in);
}

// Writes the sections in a fixed order, each mostly one line per part, with the id in backquotes
// so that the agent can use it in set_code_map. It changes nothing in the map.
std::string codeMapText(const code::CodeProject& first, const CodeMap& m, const CodeMapSettings& s) {
  Names names;
  // Goes down through the children, so that a use pointing at a script or a nested part is shown
  // by its name too. emplace keeps the first name when an id turns up twice. Placeholders are not
  // indexed, so they appear by id.
  std::function<void(const CodeNode&)> index = [&](const CodeNode& n) {
    names.emplace(n.id, n.name);
    for (const auto& c : n.children) index(c);
  };
  for (const auto& p : m.modules) index(p);

  std::string out = base::format("The code: %s:%s · build file: %s · %d files\n", where(first.machine), first.path,
                                 m.buildFile.empty() ? "none found" : m.buildFile, m.files);
  // The first line already gives the first folder, so the list is written only when there are at
  // least two repositories.
  if (m.repos.size() >= 2) {
    out += "Repositories (one frame each on the map; the others' parts are under @<repo>/):\n";
    for (const auto& r : m.repos) {
      out += base::format("- %s %s: %s:%s, %d files", r.name, r.id.empty() ? "(first)" : "@" + r.id + "/",
                          where(r.machine), r.path, r.files);
      if (!r.remote.empty()) out += ", remote " + r.remote;
      if (!r.uses.empty()) out += ", depends on " + base::join(r.uses, ", ");
      // A repository that failed to read stays listed with its error, so that its missing parts
      // are not taken for an empty repository.
      if (!r.error.empty()) out += ", NOT READ: " + r.error;
      out += "\n";
    }
  }
  for (const auto& c : first.commands) out += base::format("Command %s: %s\n", c.name, c.run);

  // Sets both the order of the sections and the kinds that get one. A module of a kind not in this
  // table has no line here, though it can still appear under Components.
  static const std::pair<const char*, const char*> kKinds[] = {
      {"program", "Programs"},          {"library", "Libraries (C++)"},   {"headers", "Header libraries"},
      {"pylib", "Python libraries"},    {"tools", "Scripts and tools"},   {"lane", "Research lanes"},
  };
  for (const auto& [kind, heading] : kKinds) {
    // Looked up beforehand so that a kind without modules leaves no bare heading.
    bool any = std::any_of(m.modules.begin(), m.modules.end(), [&](const CodeNode& p) { return p.kind == kind; });
    if (!any) continue;
    out += base::format("\n%s:\n", heading);
    for (const auto& p : m.modules) {
      if (p.kind != kind) continue;
      out += base::format("- %s `%s` (%d files", p.name, p.id, p.count);
      if (p.live) out += ", live";
      out += ")";
      if (!p.note.empty()) out += ": " + p.note;
      if (!p.uses.empty()) out += " · uses " + namesList(names, p.uses, kUsesShown);
      if (!p.by.empty()) out += " · used by " + namesList(names, p.by, kUsesShown);
      out += "\n";
      // `kind` is a plain C string; comparing it directly with a literal would compare pointers,
      // so it is copied into a string first.
      std::string k = kind;
      // These kinds only name their children, up to kHoldsShown: with 33 children, thirty names
      // and "+3 more". Tools below are written out script by script, since their notes and uses
      // are what the agent picks from.
      if (k == "pylib" || k == "library" || k == "lane") {
        std::vector<std::string> held;
        for (size_t i = 0; i < p.children.size() && i < kHoldsShown; ++i) held.push_back(p.children[i].name);
        if (p.children.size() > kHoldsShown) held.push_back(base::format("+%d more", p.children.size() - kHoldsShown));
        out += "  holds: " + base::join(held, ", ") + "\n";
      } else if (k == "tools") {
        // A child is either a script or a folder of scripts. A folder gets its own line with its
        // scripts indented beneath it; this goes one level down and no further.
        for (const auto& c : p.children) {
          if (c.kind == "folder") {
            out += base::format("  [%s] `%s`\n", c.name, c.id);
            for (const auto& script : c.children) scriptLine(out, "    ", script, names);
          } else {
            scriptLine(out, "  ", c, names);
          }
        }
      }
    }
  }

  bool anyComp = std::any_of(m.modules.begin(), m.modules.end(), [](const CodeNode& p) { return !p.comp.is_null(); });
  if (anyComp) {
    out += "\nComponents:\n";
    for (const auto& p : m.modules) {
      if (p.comp.is_null()) continue;
      // codeCompFrom takes base::json, so the node's facts pass through text to arrive in that
      // type.
      CodeComp c = codeCompFrom(json::parse(p.comp.dump()));
      std::vector<std::string> facts;
      if (!c.version.empty()) facts.push_back(c.version);
      if (!c.libName.empty() || !c.lib.empty()) facts.push_back("library " + (c.libName.empty() ? c.lib : c.libName));
      if (c.outside) facts.push_back("outside the code folder");
      if (c.marked) facts.push_back("said to be a component (settings)");
      // Tests that are not an object, as for a component never tested, add no fact. An object
      // without `passed` reads as failed.
      if (c.tests.is_object())
        facts.push_back(c.tests.value("passed", false) ? "tests passed" : "tests failed");
      if (!c.usedBy.empty()) facts.push_back("pinned by " + base::join(base::firstN(c.usedBy, kPinnersShown), ", "));
      out += base::format("- %s `%s`", p.name, p.id);
      if (!facts.empty()) out += " (" + base::join(facts, ", ") + ")";
      if (!p.note.empty()) out += ": " + p.note;
      out += "\n";
    }
  }

  if (m.apps.is_array() && !m.apps.empty()) {
    out += "\nThe space's apps and the code they work on (their files name it, or they pin it):\n";
    for (const auto& a : m.apps) {
      // `uses` goes in before `comps` and namesList cuts the joined list, so pinned components
      // show only where uses leave room: ten uses and five comps give all ten, two comps and "+3
      // more".
      std::vector<std::string> ids;
      for (const char* k : {"uses", "comps"})
        if (a.contains(k) && a[k].is_array())
          for (const auto& id : a[k])
            if (id.is_string()) ids.push_back(id.get<std::string>());
      // An app tied to no part of the map gets no line.
      if (ids.empty()) continue;
      out += base::format("- %s (%s): %s\n", a.value("name", ""), a.value("id", ""), namesList(names, ids, kUsesShown));
    }
  }

  if (!m.later.empty()) {
    out += "\nPlaceholders (not mapped):\n";
    for (const auto& l : m.later) out += base::format("- `%s` (%s, %d files)\n", l.id, l.note, l.count);
  }
  // Written as the same JSON keys that set_code_map takes. Since that tool replaces the settings
  // whole, the agent needs all of them at hand to change a single one.
  out += base::format("\nThe map's settings (set_code_map): %s\n", base::toJSON(codeMapSettingsJSON(s)));
  // The limit counts bytes, and the mark is added after the cut, so a cut text is longer than
  // kMapTextMax by the length of the mark. The end goes first, which is where the settings stand.
  if (out.size() > kMapTextMax) out = out.substr(0, kMapTextMax) + "\n… (cut)";
  return out;
}

}  // namespace tessary::codemap
