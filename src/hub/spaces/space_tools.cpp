/*
 * Builds the list of tool definitions an agent is offered for one space and runs the calls it
 * sends back. A definition and its run meet by name alone: freshToolDefs writes the definition and
 * runTool holds the branch, so a new tool needs both. The neighbours' hooks and the definitions
 * prepared with them sit in one SpaceToolState that does not change once published;
 * setSpaceToolNeighbours swaps in another, and a running call keeps the snapshot it took.
 * spaceToolsLocal wraps runTool and answers a repeated make from memory.
 */
#include "hub/spaces/space_tools.h"

#include <mutex>
#include <set>

#include "base/sys/digest.h"
#include "base/sys/kept_makes.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/spaces/arrange.h"
#include "hub/spaces/new_space.h"
#include "hub/spaces/notes_brief.h"
#include "hub/spaces/space_docs.h"
#include "hub/spaces/space_store.h"
#include "hub/spaces/space_text.h"
#include "hub/spaces/tasks.h"

namespace tessary::spaces {
namespace {

using base::json;

// In this JSON library a braced list of pairs that each start with a string becomes an object, so
// the double braces give {"type": "string"}; single braces would give the array ["type",
// "string"].
json toolStr() { return json{{"type", "string"}}; }
json toolBool() { return json{{"type", "boolean"}}; }
json toolObject() { return json{{"type", "object"}}; }
// toolArrayOf(toolStr()) gives {"type": "array", "items": {"type": "string"}}.
json toolArrayOf(json items) { return json{{"type", "array"}, {"items", std::move(items)}}; }
// An object schema; `required` left out when empty.
json toolSchema(json properties, std::initializer_list<const char*> required = {}) {
  json s = {{"type", "object"}, {"properties", std::move(properties)}};
  if (required.size() > 0) {
    json req = json::array();
    for (const char* r : required) req.push_back(r);
    s["required"] = std::move(req);
  }
  return s;
}
// The name is the key for everything else: toolNameOf reads it back to find a shared definition,
// and runTool compares against it.
json toolDef(const char* name, const char* description, json inputSchema) {
  return json{{"name", name}, {"description", description}, {"input_schema", std::move(inputSchema)}};
}

// The whole table, every definition made now, in the table's order.
json freshToolDefs() {
  // The order carries meaning: spaceTools(false) offers the first kReadingToolCount entries,
  // list_apps to code_map. An entry put among them is offered to a discussion too, and pushes
  // code_map out unless the count is raised with it.
  json list = json::array();
  list.push_back(toolDef("list_apps",
                      "Every app on this computer (id, icon, name, what it does, where it runs, "
                      "whose data it reads) and which group of this space holds it.",
                      toolSchema(json::object())));
  list.push_back(toolDef("read_space",
                      "This space as it is: its groups (id, name, app ids) and its drawing "
                      "(frames, card positions, links, notes).",
                      toolSchema(json::object())));
  list.push_back(toolDef(
      "read_system",
      "The system this space holds, as Tessary last saw it, in one model: its parts (apps, "
      "planned apps, each deployed service, the code base's main parts, the folders in Files) "
      "with where each runs and its state, the links between them, the machines, what needs "
      "attention, the space's tasks and the last changes. It reads what Tessary already keeps and "
      "opens no connection, so a state may be minutes old (each deployment's checked time says). "
      "part: an id (an app id, <app>/<service>, h:<holder>, code:<path>) for that part with its "
      "services, links in and out and problems.",
      toolSchema({{"part", toolStr()}})));
  // Among the first six although it can add and set tasks: a discussion may keep the task list,
  // and runTool then passes "discuss" as the one who asks.
  list.push_back(toolDef(
      "tasks",
      "This space's task list, which the person also sees in the space's Tasks tab. op: list "
      "(default) | add {title, part?, note?} | set {id, state: open|doing|done|dropped} | edit "
      "{id, title?, note?, part?}. A part is a part id from read_system. Add a task when the "
      "person says \"later\", \"remind me\" or \"next\", or when your work leaves something "
      "unfinished they should know about; set it done when your own work finished it, and say "
      "so. Planned apps show as \"Build …\" tasks with an h: id: build them, don't set them. Never "
      "delete; dropped is for a task no longer wanted.",
      toolSchema({{"op", toolStr()}, {"id", toolStr()}, {"title", toolStr()}, {"note", toolStr()}, {"part", toolStr()},
              {"state", toolStr()}})));
  // The enum's inner braces hold plain strings, not pairs, so they become the array ["list",
  // "read"]. The schema requires op alone; that a read needs a path is said in the description.
  list.push_back(toolDef(
      "space_docs",
      "The space's own documents (designs, plans, decisions, runbooks the person and the space's "
      "Build keep with the space). op list: their names, headings and when changed; op read with "
      "path: one document's text. Read one when the work touches what it is about; they are not "
      "given at the start of a turn.",
      toolSchema({{"op", json{{"type", "string"}, {"enum", {"list", "read"}}}}, {"path", toolStr()}},
             {"op"})));
  list.push_back(toolDef(
      "code_map",
      "The space's code base as Tessary maps it on the space's code map view: its folder and "
      "commands, the modules (programs, live programs, libraries, header libraries, Python "
      "libraries, scripts and tools, research lanes) with what each uses, the scripts by group "
      "with their one-line descriptions, the components (with version, library, who pins them), the space's apps with "
      "the code they work on, what is left as placeholders, and the map's settings. Says so when "
      "the space has no code folder yet.",
      toolSchema(json::object())));
  list.push_back(toolDef(
      "add_code_repo",
      "Another git repository of the space, when its code is in more than one (the space's first "
      "code folder is set_code_folder; a space with one repository needs nothing more). machine: "
      "\"\" for this computer, an ssh host, or wsl:<distro>; path: its whole path; name?: what to "
      "call it on the map; commands?: [{name, run}] (Build, Test), found by Tessary when left "
      "out. On the code map its parts are under @<repo>/, with its own frame and arrows to the "
      "repositories it depends on.",
      toolSchema({{"machine", toolStr()}, {"path", toolStr()}, {"name", toolStr()}, {"commands", toolArrayOf(toolObject())}},
             {"path"})));
  list.push_back(toolDef(
      "set_code_folder",
      "Connect this space to a folder of code, for a project the person names (only a folder they "
      "named or agreed to). machine: \"\" for this computer, a host from the person's ssh "
      "configuration, or wsl:<distro> for Linux in WSL; path: the folder's whole path; commands: "
      "[{name, run}] run in the folder: call the compile command Build and the tests Test; left "
      "out, Tessary fills what it finds (premake, CMake, Bazel, meson, make, pytest). Then read "
      "code_map.",
      toolSchema({{"machine", toolStr()}, {"path", toolStr()}, {"commands", toolArrayOf(toolObject())}}, {"path"})));
  // Nothing is required here, yet a key left out is not neutral: the description tells the agent
  // that it is dropped from the settings.
  list.push_back(toolDef(
      "set_code_map",
      "Shape the code map when what Tessary finds by itself is not how the project's people think "
      "of it. Kept in Tessary, never written into the project. Give the whole settings (read "
      "code_map first; what you leave out is dropped): libraries (folders of Python that other "
      "code imports; found when two files outside import it), tools (folders of scripts people "
      "run; found when a folder holds two or more), lanes (folders whose sub-folders are research "
      "lanes; found under a folder named research, experiments, studies, notebooks or analysis), "
      "groups (a script path or glob to a group name; a folder of more than 12 "
      "scripts is shown in groups; name 3 to 8 groups the way the project's people would, by what "
      "the scripts do), components (folders that are components; a folder with component.json is one already), names (part id to the name "
      "people use), notes (part id to one line shown on its card and page), hide (folders left off the map), repo (the id of another "
      "repository of the space whose settings these are, with ids inside that repository). Part ids are paths in the project, as "
      "code_map lists them. Returns the map as it now reads.",
      toolSchema({{"libraries", toolArrayOf(toolStr())},
              {"tools", toolArrayOf(toolStr())},
              {"lanes", toolArrayOf(toolStr())},
              {"hide", toolArrayOf(toolStr())},
              {"components", toolArrayOf(toolStr())},
              {"groups", toolObject()},
              {"names", toolObject()},
              {"notes", toolObject()},
              {"repo", toolStr()}})));
  list.push_back(toolDef(
      "add_to_notes",
      "Add a short section to the person's notes for this app (or space): lasting facts worth "
      "knowing next time, e.g. where a server is, how sign-in works, a decision taken. It is added "
      "at the end under a dated heading; the person can edit it. Only when the person asks, or "
      "agrees. Never a password, key or token.",
      toolSchema({{"text", toolStr()}}, {"text"})));
  list.push_back(toolDef(
      "copy_system",
      "Copy the space's system to other machines (a test copy of production): every deployment of "
      "the space's apps gets a twin with the same files, services, runner and settings on the "
      "mapped machine: same apps, not copies of them. Without make it only plans: the deployments "
      "it would record and the settings and commands that still name the original's machine, "
      "host, folder or port; show those to the person and agree the changes first. make: true "
      "records the copy; nothing is sent or started until the person (or you, when asked) deploys "
      "it. name: the copy's name; machines: original machine to the copy's (\"this computer\" for "
      "this one; a machine left out stays the same, in <folder>-<name>); dirs: deployment id to a "
      "folder; values: deployment id to settings; from: copy a copy by its name.",
      toolSchema({{"name", toolStr()},
              {"machines", toolObject()},
              {"dirs", toolObject()},
              {"values", toolObject()},
              {"from", toolStr()},
              {"make", toolBool()}},
             {"name", "machines"})));
  list.push_back(toolDef(
      "write_document",
      "Create or replace a text document (Markdown) of this space, e.g. design-v2.md or "
      "runbooks/deploy.md (one folder at most): a design, a decision and how it was reached, a "
      "plan. It is kept with the space (its Documents view, space_docs); the version before is "
      "kept, so the person can undo your change. Read it first (space_docs) when you change one. "
      "It never changes an app or the arrangement.",
      toolSchema({{"path", toolStr()}, {"content", toolStr()}}, {"path", "content"})));
  list.push_back(toolDef(
      "copy_apps",
      "Copy apps the person made (code and saved data) as new, independent apps, and put the "
      "copies in a space (this one, or another by its id, e.g. one new_space just made): for "
      "extending a working setup without touching it. Copies of apps that read each other read "
      "each other (plugin.json reads). Each app's server deployment comes along as a new one in "
      "its own folder (~/<copy id>) with the same services and settings; nothing is copied or "
      "started there until the person presses Deploy. apps: [ids]; space?: a space id; group?: a "
      "group's id or name in it; names?: {id: new name} (default: \"<name> (copy)\").",
      toolSchema({{"apps", toolArrayOf(toolStr())}, {"space", toolStr()}, {"group", toolStr()}, {"names", toolObject()}},
             {"apps"})));
  list.push_back(toolDef(
      "new_space",
      "Make a new space beside this one, with its own arrangement, and leave this one as it is "
      "(for a new design to compare with the current one). name: what the space is for; icon?: "
      "one emoji; then groups, holders, positions, links and notes as in set_space (groups may be "
      "empty of apps when holders fill them). Apps can be in several spaces.",
      toolSchema({{"name", toolStr()},
              {"groups", toolArrayOf(toolObject())},
              {"icon", toolStr()},
              {"positions", toolObject()},
              {"links", toolArrayOf(toolObject())},
              {"notes", toolArrayOf(toolObject())},
              {"holders", toolArrayOf(toolObject())}},
             {"name", "groups"})));
  list.push_back(toolDef(
      "set_space",
      "Replace the space's arrangement in one step (the person can undo it). groups: [{id? (keep "
      "an existing group's id), name, ids: [app ids], color? (#hex), frame? {x, y, w, h}}], in "
      "order; holders, apps still to build: [{id? (keep an existing one's id), name, icon? (one "
      "emoji), purpose (one line), brief (what the app should do, its screens and data, for the "
      "builder), group (a group's id or name)}]; give the whole list, or leave it out to keep "
      "them; positions: {appId or \"h:<holder>\": {x, y}} for cards; links: [{from, to, label?}] "
      "where from/to is an app id, \"g:<group id>\" (a new group's id is its name until saved) or "
      "\"h:<holder id or name>\"; notes: [{x, y, w?, text}]. Leave out positions, links or notes "
      "to keep them as they are; an app moved to another group without a position is placed in "
      "its new frame. Layout: Tessary lays the drawing out itself after every change, along the "
      "links (where work starts on the left, where it ends on the right; groups no link joins in "
      "rows below), each note under the frame nearest to it: so draw the links that show how work "
      "moves, and list the groups in that order. Once the person has arranged the drawing by "
      "hand, Tessary keeps their places: then a new frame goes below the others, frame {x, y, w, "
      "h} and positions are used, and tidy: true lays it all out again (only when they ask to "
      "tidy it).",
      toolSchema({{"groups", toolArrayOf(toolObject())},
              {"positions", toolObject()},
              {"links", toolArrayOf(toolObject())},
              {"notes", toolArrayOf(toolObject())},
              {"holders", toolArrayOf(toolObject())},
              {"tidy", toolBool()}},
             {"groups"})));
  return list;
}


// Names whose definitions makeToolState keeps ready. Each must equal a toolDef name letter for
// letter; one that matches nothing gets no entry, and spaceTools then falls back on the fresh
// definition.
constexpr const char* kSharedTools[] = {"read_system",  "tasks",         "space_docs",
                                   "code_map",     "add_code_repo", "set_code_folder",
                                   "set_code_map", "add_to_notes",  "copy_system"};
constexpr const char* kCodeMapReaderTools[] = {"code_map"};
// With code_map, these names decide two things through isCodeMapTool: which definitions a
// neighbour may replace, and which calls go to its codeMapTool hook. A further code map tool has
// to be named here to get either.
constexpr const char* kCodeMapWriterTools[] = {"add_code_repo", "set_code_folder", "set_code_map"};
// Counted from the front of the table, so it must move together with the order in freshToolDefs.
constexpr size_t kReadingToolCount = 6;
// Bytes, not characters: a brief written in two-byte letters is cut after 150 of them.
constexpr size_t kPlannedBriefBytes = 300;

// Anything that is not an object with a text name gives "", which equals no tool's name, so a
// malformed definition from a neighbour is passed over instead of failing the set-up.
std::string toolNameOf(const json& def) {
  return def.is_object() && def.contains("name") && def["name"].is_string() ? def["name"].get<std::string>() : "";
}

bool isCodeMapTool(const std::string& name) {
  if (name == kCodeMapReaderTools[0]) return true;
  for (const char* w : kCodeMapWriterTools) {
    if (name == w) return true;
  }
  return false;
}

// The neighbours with the nine definitions made from them once.
struct SpaceToolState {
  SpaceToolNeighbours n;
  // By tool name. The map's sorting does not reach the agent, because spaceTools walks the fresh
  // table and looks up each name here.
  std::map<std::string, json> shared;
};

// Finishes the state before anyone else can see it. It is handed out as a pointer to const, which
// is why readers need the mutex for the pointer but not for the contents.
std::shared_ptr<const SpaceToolState> makeToolState(SpaceToolNeighbours n) {
  auto state = std::make_shared<SpaceToolState>();
  json all = freshToolDefs();
  for (const json& d : all) {
    for (const char* s : kSharedTools) {
      if (toolNameOf(d) == s) state->shared[s] = d;
    }
  }
  // The code map's own definitions, when it gives them, stand in for ours.
  if (n.codeMapToolDefs.is_array()) {
    for (const json& d : n.codeMapToolDefs) {
      // Replacement goes by name, so the neighbour's order does not matter and a partial list
      // replaces just what it names. A name outside the four is ignored; of two entries with one
      // name, the later stays.
      if (std::string name = toolNameOf(d); isCodeMapTool(name)) state->shared[name] = d;
    }
  }
  // Moved last because the loop above still reads codeMapToolDefs from n.
  state->n = std::move(n);
  return state;
}

// Guards the pointer in the slot, not the state it points to. It is not held while a tool or hook
// runs, so a slow call does not keep others from getting their snapshot.
std::mutex toolStateMu;
std::shared_ptr<const SpaceToolState>& toolStateSlot() {
  // The first use makes a state without hooks, so tools can be listed and called before any
  // neighbours are set: the table's own definitions are offered and the tools that need a hook
  // answer with a refusal. The function returns a reference to the shared slot, so take
  // toolStateMu before calling it.
  static std::shared_ptr<const SpaceToolState> slot = makeToolState({});
  return slot;
}
// The copied pointer keeps its state alive, so hooks a call is using survive a
// setSpaceToolNeighbours that happens meanwhile.
std::shared_ptr<const SpaceToolState> toolState() {
  std::lock_guard lock(toolStateMu);
  return toolStateSlot();
}

// The ok given here also decides whether spaceToolsLocal remembers a make: after a false, the same
// call runs again.
json toolResult(bool ok, std::string text) { return json{{"ok", ok}, {"text", std::move(text)}}; }

// A missing key, a value of another type and an input that is no object all read as "", so callers
// have one case to test. For copy_apps, {"space": 7} therefore means the same as no space: this
// one.
std::string toolTextIn(const json& input, const char* key) {
  if (!input.is_object()) return "";
  auto it = input.find(key);
  return it != input.end() && it->is_string() ? it->get<std::string>() : "";
}

// The most makes one executor remembers.
constexpr size_t kKeptMakes = 100;

// A call that makes something each time it is run, where the same call run
// twice leaves two.
bool makesAnew(const std::string& name, const json& input) {
  // These three add something new whatever their input says. set_space and write_document are not
  // among them, since they replace what is there instead of adding beside it.
  if (name == "new_space" || name == "copy_apps" || name == "add_to_notes") return true;
  // For tasks it depends on op: add makes a new task each time, set and edit work on a task that
  // exists, and list has to be read afresh.
  return name == "tasks" && toolTextIn(input, "op") == "add";
}

// Rebuilds the hook's answer so that ok and text alone get through: a missing ok counts as failed,
// and a text that is no string becomes empty. full is handed on unchecked because refusing the
// three changing tools is the hook's part.
json codeMapAnswer(const SpaceToolState& st, apphost::Desk& desk, const std::string& id, const std::string& name,
                   const json& input, bool full) {
  if (!st.n.codeMapTool) {
    return toolResult(false, "the code map is not part of this build yet, so " + name +
                             " cannot run: tell the person the space's code cannot be mapped from here yet");
  }
  json answer = st.n.codeMapTool(desk, id, name, input, full);
  return toolResult(answer.value("ok", false), answer.contains("text") && answer["text"].is_string()
                                               ? answer["text"].get<std::string>()
                                               : std::string());
}

// read_space of a Site space.
json siteSpaceText(const SpaceToolState& st, apphost::Desk& desk, const apphost::App& site, const json& space) {
  if (!st.n.siteMapText) {
    return toolResult(false, "reading a website's pages is not part of this build yet: read the site's "
                         "files with list_files and read_file instead");
  }
  // With no planned pages plannedText gives "", and the answer ends with the site map. It takes a
  // snapshot of its own through toolState, which locks toolStateMu, so this must not run with that
  // mutex held.
  return toolResult(true, base::format("A site space over the site %s (app id %s):\n%s%s", site.name, site.id,
                                   st.n.siteMapText(desk, site), plannedText(space)));
}

// Runs one call. Without full, a changing tool is turned down in one of two ways: set_space and
// copy_system say that the person can ask in Build, while the branches that begin with "full &&"
// are skipped and the call reaches the last line, answered like an unknown name.
json runTool(const SpaceToolState& st, apphost::Desk& desk, const std::string& id, bool full, const std::string& name,
             const json& input) {
  // Read before the name is looked at, so a call for a space that is gone gets this answer
  // whichever tool it names. It also means list_apps and read_space show the arrangement as it is
  // now, with a set_space made earlier in the same turn.
  auto space = readSpace(id);
  if (!space) return toolResult(false, "the space is gone");

  if (name == "tasks") {
    // The asker is "build" or "discuss", never "person", so taskChange refuses a delete that comes
    // this way.
    auto r = tasksRun(desk, id, full ? "build" : "discuss", input);
    return toolResult(r.ok, r.text);
  }
  if (isCodeMapTool(name)) return codeMapAnswer(st, desk, id, name, input, full);
  if (name == "list_apps") return toolResult(true, listAppsText(desk, *space));
  if (name == "set_space") {
    if (!full) return toolResult(false, "a discussion does not change the space; the person can ask in Build");
    // Checked before applySpace, so a refused site space is left untouched.
    if (siteOfSpace(desk, *space)) {
      return toolResult(false, "this space is a site: its drawing is read from the site's pages; change the "
                           "pages, the menu (_layout/header.html) or plan_pages instead");
    }
    auto r = applySpace(desk, id, input);
    if (!r) return toolResult(false, "nothing changed: " + r.error().message());
    return toolResult(true, *r);
  }
  if (name == "read_space") {
    // One tool, two shapes of answer: a site space gives its site map and planned pages as text,
    // any other space gives JSON.
    if (auto site = siteOfSpace(desk, *space)) return siteSpaceText(st, desk, *site, *space);
    return toolResult(true, spaceText(*space));
  }
  if (name == "space_docs") {
    auto r = spaceDocsRun(id, input);
    return toolResult(r.ok, r.text);
  }
  if (name == "copy_system") {
    if (!full) return toolResult(false, "a discussion does not change the system; the person can ask in Build");
    if (!st.n.copySystemRun) {
      return toolResult(false, "copying a system is not part of this build yet: tell the person it cannot be "
                           "copied from here yet");
    }
    // Handed back whole, with whatever keys the hook put in it; only the code map's answers are
    // cut down to ok and text.
    return st.n.copySystemRun(desk, id, input);
  }
  if (name == "read_system") {
    if (!st.n.readSystemRun) {
      return toolResult(false, "the system view is not part of this build yet: read the space with read_space "
                           "and the apps with list_apps instead");
    }
    return st.n.readSystemRun(desk, id, input);
  }
  if (full && name == "copy_apps") {
    std::string target = toolTextIn(input, "space");
    if (target.empty()) target = id;
    std::string group = toolTextIn(input, "group");
    // Anything but an object becomes an empty one, so a malformed names leaves the copies with
    // their default names instead of stopping the copy.
    json names = input.is_object() && input.contains("names") && input["names"].is_object() ? input["names"]
                                                                                            : json::object();
    std::vector<std::string> apps;
    if (input.is_object() && input.contains("apps") && input["apps"].is_array()) {
      // asText is used instead of skipping entries that are not strings, so copyAppsToSpace gets
      // as many entries as were sent and a bad one is not dropped here unseen.
      for (const json& a : input["apps"]) apps.push_back(asText(a));
    }
    auto r = copyAppsToSpace(desk, target, apps, group, names);
    if (!r) return toolResult(false, "nothing copied: " + r.error().message());
    return toolResult(true, *r);
  }
  if (full && name == "new_space") {
    auto r = newSpaceFrom(desk, input);
    if (!r) return toolResult(false, "no space made: " + r.error().message());
    // Serves the wording of the answer alone; newSpaceFrom reads the name from input itself.
    std::string given(base::trimSpace(input.is_object() && input.contains("name") ? asText(input["name"]) : ""));
    return toolResult(true, base::format("made the space %q (id %s), beside this one, which is unchanged. %s The "
                                     "person opens it from the space tabs.",
                                     given, r->id, r->text));
  }
  if (full && name == "add_to_notes") {
    // The prefix addresses a space's notes instead of an app's: for the id "abc" the scope is
    // "space:abc".
    if (auto added = addToNotes(desk, "space:" + id, toolTextIn(input, "text")); !added) {
      return toolResult(false, added.error().message());
    }
    return toolResult(true, "added to this space's Notes");
  }
  if (full && name == "write_document") {
    std::string content = toolTextIn(input, "content");
    // A missing path or content arrives as "" and is not refused here; what writeSpaceDoc answers
    // decides.
    auto wrote = writeSpaceDoc(id, toolTextIn(input, "path"), content, "");
    if (!wrote) return toolResult(false, wrote.error().message());
    return toolResult(true, base::format("wrote %s (%d bytes) in the space's documents; the person sees it in the "
                                     "space's Documents view and can undo it",
                                     *wrote, content.size()));
  }
  return toolResult(false, "no such tool: " + name);
}

}  // namespace

void setSpaceToolNeighbours(SpaceToolNeighbours n) {
  // Made before the lock is taken, so that callers are not held up while the definitions are
  // built; under the lock the new pointer takes the old one's place. A call under way finishes
  // with the old hooks, and the next call of the same executor uses the new ones.
  auto next = makeToolState(std::move(n));
  std::lock_guard lock(toolStateMu);
  toolStateSlot() = std::move(next);
}

std::shared_ptr<const SpaceToolNeighbours> spaceToolNeighbours() {
  auto st = toolState();
  // Points at the hooks but shares ownership of the whole state, so the caller can keep the result
  // past a later setSpaceToolNeighbours.
  return std::shared_ptr<const SpaceToolNeighbours>(st, &st->n);
}

const std::vector<std::string>& spaceToolNames() {
  // Made once, at the first call, from the table alone. Neighbours cannot make it stale, because
  // they replace definitions under the same names and neither add nor remove any.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const json& d : freshToolDefs()) out.push_back(toolNameOf(d));
    return out;
  }();
  return names;
}

json spaceTools(bool full) {
  auto st = toolState();
  json all = freshToolDefs();
  json out = json::array();
  for (json& d : all) {
    // Counts what is already in out: after code_map its size is 6, and the loop ends before
    // add_code_repo.
    if (!full && out.size() == kReadingToolCount) break;
    // The name is looked up before d can be moved from. A shared definition is copied, since other
    // threads may be reading the same state; a fresh one belongs to this call and can be moved.
    auto it = st->shared.find(toolNameOf(d));
    out.push_back(it != st->shared.end() ? it->second : std::move(d));
  }
  return out;
}

core::LocalTools spaceToolsLocal(apphost::Desk& desk, const std::string& spaceID, bool full) {
  // The executor keeps a plain pointer, so the desk must outlive it and every copy of it.
  apphost::Desk* d = &desk;
  // Held by shared pointer so that copies of the executor use one memory; with a memory each, a
  // repeat sent through another copy would make a second space.
  auto made = std::make_shared<base::KeptAnswers<json>>(kKeptMakes);
  return [d, spaceID, full, made](const std::string& name, const json& input) {
    // The snapshot is taken inside run, so each call works with the neighbours set at that moment
    // and not with those from the start of the turn.
    auto run = [&] {
      auto st = toolState();
      return runTool(*st, *d, spaceID, full, name, input);
    };
    // Other calls are not remembered: a read_space answered from memory would show the old
    // arrangement after a set_space.
    if (!makesAnew(name, input)) return run();
    // An agent sends a call again when the link lost its answer; in one
    // turn the same make with the same input is that repeat.
    std::string asked = base::sha256Hex(name + '\n' + base::stableJSON(input));
    // Only an answer with ok true is kept. A new_space that was made and is sent again gets the
    // first text with the same id, while one that was refused runs again. Changed input, such as
    // another name, gives another key and so another space.
    return made->once(asked, run, [](const json& answer) { return answer.value("ok", false) == true; });
  };
}

std::string plannedText(const json& space) {
  auto st = toolState();
  // Without the hook the list is empty, no line is written, and the function returns "" with no
  // heading.
  json planned = st->n.sitePlanned ? st->n.sitePlanned(space) : json::array();
  std::string lines;
  for (const json& p : asList(planned)) {
    std::string brief = stringField(p, "brief");
    if (brief.empty()) brief = stringField(p, "purpose");
    // The limit counts bytes, so the cut can fall inside a UTF-8 character; the piece goes through
    // trimRune before it is used.
    brief = std::string(base::trimRune(std::string_view(brief).substr(0, std::min(brief.size(), kPlannedBriefBytes))));
    lines += base::format("- %s %q: %s\n", stringField(p, "file"), stringField(p, "name"), brief);
  }
  if (lines.empty()) return "";
  return "Pages planned on the drawing, not written yet:\n" + lines;
}

}  // namespace tessary::spaces
