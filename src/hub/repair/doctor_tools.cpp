/*
 * Defines the tools the repair assistant may call and carries them out for one ask. doctorTools
 * lists the definitions, and doctorExecutor returns a function that hands each call by name to an
 * Ask object, which either does the work here, passes it to a hook set through
 * setDoctorNeighbours, or runs the Builder's app tools on the chosen app. Answers share one shape,
 * ok and text, so a failure reaches the model as words it can act on. Tools that change something
 * write a journal entry with what its undo needs, before the change where the old state can be
 * known in advance and after it otherwise.
 */
#include "hub/repair/doctor_tools.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "base/sys/log.h"
#include "base/sys/secrets.h"
#include "base/sys/jail.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/app_tools.h"
#include "hub/builder/build_state.h"
#include "hub/builder/history.h"
#include "hub/builder/log_ring.h"
#include "hub/repair/health.h"
#include "hub/repair/journal.h"
#include "hub/repair/prefs_copies.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/spaces/folder_spaces.h"
#include "hub/spaces/space_store.h"

namespace tessary::repair {
namespace {

using base::json;

// Guards the one DoctorNeighbours below. It is held just long enough to copy the hooks in or out,
// never while one of them runs.
std::mutex nbMu;
DoctorNeighbours& neighbours() {
  static DoctorNeighbours n;
  return n;
}

// These sets route a call to its hook. The definitions come from elsewhere, through doctorTools(),
// so a hook that defines a new tool also needs its name here, or run() answers "no such tool".
const std::set<std::string> kServerTools = {"servers", "server_log", "server_action"};
const std::set<std::string> kPlanTools = {"computer_plan", "computer_machines", "computer_plan_status"};
const std::set<std::string> kPageTools = {"list_documents", "read_document",  "list_components", "read_component",
                                          "test_component", "gallery_apps", "gallery_install"};
// The app tools that go through the ownership, data/, busy and save-first checks in appTool. A
// tool that writes to an app's code but is left out of this set would skip them all.
const std::set<std::string> kChangingAppTools = {"app_write_file", "app_edit_file", "app_delete_file"};
// The assistant's name for a tool on the left, the Builder's on the right. appTool looks names up
// with at(), which cannot throw because run() has already checked that the name is here.
const std::map<std::string, std::string> kAppTools = {
    {"app_list_files", "list_files"}, {"app_read_file", "read_file"},   {"app_read_log", "read_log"},
    {"app_see", "see_app"},           {"app_run_python", "run_python"}, {"app_write_file", "write_file"},
    {"app_edit_file", "edit_file"},   {"app_delete_file", "delete_file"}};

// An empty function until detail::setAfterToolChange fills it. It runs after a space or app
// version was put back and before the journal entry is marked made, so it sees the state a stop at
// that moment would leave.
std::function<void()>& afterToolChange() {
  static std::function<void()> fn;
  return fn;
}
void changeMade() {
  if (auto& after = afterToolChange()) after();
}

// The one answer shape of the tools here: "ok" says whether it worked, "text" is what the model
// reads.
json result(bool ok, std::string text) { return json{{"ok", ok}, {"text", std::move(text)}}; }
json refuse(std::string text) { return result(false, std::move(text)); }
// A change that was made but could not go into the journal.
json unrecorded(const base::Error& e) {
  return result(false, "it was done, but it is not in the list of changes, so it can't be undone there: " + e.message());
}
// A change made whose journal entry could not be marked made: it stays
// recorded as being made, which the next start settles.
json unfinished(const std::string& id, const base::Error& e) {
  return result(false, base::format("it was done (change %s), but the list of changes could not be written, so it "
                                    "can be undone only once Tessary has started again: %s",
                                    id, e.message()));
}
json notYet(const std::string& name) { return refuse(base::format("%s is not part of this build yet", name)); }

// Gives trimmed text, and "" when the key is missing, holds something else, or the input is not an
// object. Trimming suits ids and paths but would alter a file's content, so proposeData reads
// "content" by itself.
std::string str(const json& in, const char* key) {
  if (!in.is_object()) return "";
  auto it = in.find(key);
  return it != in.end() && it->is_string() ? std::string(base::trimSpace(it->get<std::string>())) : "";
}
// Accepts a fraction because a model may send 200.0 for a count; 3.9 becomes 3.
std::optional<int64_t> number(const json& in, const char* key) {
  if (!in.is_object()) return std::nullopt;
  auto it = in.find(key);
  if (it == in.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  double d = it->get<double>();
  // Casting a double outside the int64_t range is undefined in C++, so such values are dropped
  // first. Written as a negated test so that NaN, which fails both comparisons, is dropped too.
  if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
  return static_cast<int64_t>(d);
}

// Shows a JSON value for reading, not for parsing: strings lose their quotes and lists are joined
// by spaces, so ["mail",["a","b"]] becomes [mail [a b]]. Null shows as <nil>; numbers, booleans
// and objects stay JSON.
std::string plain(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::vector<std::string> parts;
    for (const auto& e : v) parts.push_back(plain(e));
    return "[" + base::join(parts, " ") + "]";
  }
  if (v.is_null()) return "<nil>";
  return base::toJSON(v);
}

// ---- definitions -----------------------------------------------------------

json prop(const char* type) { return json{{"type", type}}; }
json appProp() { return json{{"type", "string"}, {"description", "the app's id (list_apps)"}}; }

// Wraps the parameters in a JSON Schema object. With no required names the schema carries an empty
// list, which lets the model call the tool with no input.
json def(const char* name, const char* description, json properties = json::object(),
         std::vector<std::string> required = {}) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
  return json{{"name", name}, {"description", description}, {"input_schema", std::move(schema)}};
}

// The definitions of the tools handled in this file. Each name has to match a branch of Ask::run
// or a key of kAppTools, and each parameter the key its handler reads, since nothing else ties the
// two together.
json ownTools() {
  const json s = prop("string");
  const json i = prop("integer");
  json out = json::array();
  out.push_back(def("health",
                    "What looks wrong in the program now (lost spaces, unreadable folder spaces, apps left out, apps "
                    "with errors lately, a damaged settings file). Start here."));
  out.push_back(def("tessary_log",
                    "The program's recent log, newest last. contains keeps only lines with that text (an app's id, "
                    "'error', 'refused'…); lines: how many, default 200.",
                    {{"contains", s}, {"lines", i}}));
  out.push_back(def("list_spaces",
                    "Every space now: id, name, kept on this computer or in which folder, any problem, groups and "
                    "apps."));
  out.push_back(def("read_space", "One space in its present form, in full (groups, drawing, holders).",
                    {{"space", s}}, {"space"}));
  out.push_back(def("space_sources",
                    "Where a space, there or lost, can be brought back from: copies of the settings and the space's "
                    "own versions, newest first, each described.",
                    {{"space", s}}, {"space"}));
  out.push_back(def("read_space_source", "One of those sources in full, to compare before restoring.",
                    {{"space", s}, {"source", s}}, {"space", "source"}));
  out.push_back(def("restore_space",
                    "Put a space back as a source (copy:… or version:…) has it: added if it is gone, replaced if it "
                    "is there; the space as it was is kept and the change can be undone.",
                    {{"space", s}, {"source", s}}, {"space", "source"}));
  out.push_back(def("reopen_folder_space",
                    "Show a folder space again from its folder (a folder with tessary-space.json, such as a git "
                    "repository); nothing in the folder changes.",
                    {{"folder", s}}, {"folder"}));
  out.push_back(def("list_apps",
                    "Every app: id, name, where it comes from (own, Gallery, phone, a folder space), its versions, "
                    "when its code last changed."));
  out.push_back(def("app_versions", "An app's saved versions (History), newest first.", {{"app", appProp()}},
                    {"app"}));
  out.push_back(def("restore_app_version",
                    "Put an app's code back to a saved version; the present code is saved first, data/ is left "
                    "alone; can be undone.",
                    {{"app", appProp()}, {"version", s}}, {"app", "version"}));
  out.push_back(def("recently_deleted", "The apps in Recently deleted, with when."));
  out.push_back(def("bring_back_app",
                    "Bring an app back from Recently deleted (at as recently_deleted lists it); can be undone.",
                    {{"app", appProp()}, {"at", s}}, {"app", "at"}));
  out.push_back(def("app_list_files", "An app's files (data/ excluded), with sizes.", {{"app", appProp()}}, {"app"}));
  out.push_back(def("app_read_file", "Read one of an app's files (offset and limit for large ones).",
                    {{"app", appProp()}, {"path", s}, {"offset", i}, {"limit", i}}, {"app", "path"}));
  out.push_back(def("app_read_log",
                    "An app's recent log lines: its page's console errors, its Python's prints and tracebacks.",
                    {{"app", appProp()}}, {"app"}));
  out.push_back(def("app_see",
                    "Open the app in a headless browser and see a screenshot: whether it loads, what it shows; page "
                    "is a path inside it.",
                    {{"app", appProp()}, {"page", s}, {"dark", prop("boolean")}}, {"app"}));
  out.push_back(def("app_run_python",
                    "Call a function of the app's main.py as its page would; the result or the traceback.",
                    {{"app", appProp()}, {"function", s}, {"args", prop("object")}}, {"app", "function"}));
  out.push_back(def("app_write_file",
                    "Fix an app's code: create or replace a whole file (not under data/); the code is saved first, "
                    "once per ask; can be undone.",
                    {{"app", appProp()}, {"path", s}, {"content", s}}, {"app", "path", "content"}));
  out.push_back(def("app_edit_file",
                    "Fix an app's code: replace one exact, unique piece of text (not under data/); saved first; can "
                    "be undone.",
                    {{"app", appProp()}, {"path", s}, {"old", s}, {"new", s}}, {"app", "path", "old", "new"}));
  out.push_back(def("app_delete_file",
                    "Delete one of an app's code files (not under data/); saved first; can be undone.",
                    {{"app", appProp()}, {"path", s}}, {"app", "path"}));
  // The one way offered here to change a file in data/: it only records the proposal. The three
  // app tools that write refuse such paths and point the model to this one.
  out.push_back(def("propose_data_change",
                    "An app's saved data (data/…, the person's own records) cannot be kept in a version, so a change "
                    "to it waits for the person's yes: propose the whole new content of one file and get its id; say "
                    "in the answer what it changes and why; the person approves it beside the chat.",
                    {{"app", appProp()}, {"path", s}, {"content", s}, {"why", s}}, {"app", "path", "content", "why"}));
  out.push_back(def("list_deployments",
                    "Where apps run on servers as the Services page lists them, with clashes and the last look."));
  out.push_back(def("deployment_status",
                    "Look at one deployment now: its folder, files changed there or here since the deploy, running "
                    "or not, its cron lines.",
                    {{"id", s}}, {"id"}));
  out.push_back(def("deployment_log", "The end of a deployment's log on its server.", {{"id", s}, {"lines", i}},
                    {"id"}));
  out.push_back(def("undo_change",
                    "Undo one of the assistant's own changes (its id from the change's result or list_changes).",
                    {{"id", s}}, {"id"}));
  out.push_back(def("list_changes", "The changes made here, newest last, and which wait for the person's yes."));
  return out;
}

// ---- one ask's executor ----------------------------------------------------

class Ask {
 public:
  explicit Ask(apphost::Desk& desk) : desk_(desk) {}

  // Hook tools and app tools are tried first, then the names handled here; an unknown name ends in
  // a refusal, not an exception. The hooks are copied once at the top, so a hook tested for
  // presence is the very one then called, even if setDoctorNeighbours runs in between.
  json run(const std::string& name, const json& input) {
    auto n = doctorNeighbours();
    if (kServerTools.contains(name)) return n.serverTool ? n.serverTool(desk_, name, input) : notYet(name);
    if (kPlanTools.contains(name)) return n.planTool ? n.planTool(name, input, "Tessary's AI") : notYet(name);
    if (kPageTools.contains(name)) return n.pageTool ? n.pageTool(desk_, name, input) : notYet(name);
    if (kAppTools.contains(name)) return appTool(name, input);

    if (name == "health") return result(true, healthText(health(desk_)));
    if (name == "tessary_log") return logTool(input);
    if (name == "list_spaces") return listSpaces();
    if (name == "read_space") {
      auto space = spaces::readSpace(str(input, "space"));
      if (!space) return refuse(space.error().message() + " (space_sources finds a lost one)");
      return result(true, base::toJSONIndent(*space, " "));
    }
    if (name == "space_sources") return result(true, spaceSourcesText(str(input, "space")));
    if (name == "read_space_source") {
      auto space = spaceFromSource(str(input, "space"), str(input, "source"));
      if (!space) return refuse(space.error().message());
      return result(true, base::toJSONIndent(*space, " "));
    }
    if (name == "restore_space") return restoreSpace(input);
    if (name == "reopen_folder_space") return reopenFolder(input);
    if (name == "list_apps") return listApps();
    if (name == "app_versions") {
      std::string id = str(input, "app");
      // Checked first so that an unknown id is told apart from an app that has no saved versions
      // yet.
      if (!apphost::app(desk_.dirs(), id)) return refuse(base::format("no app %s (list_apps)", id));
      auto names = builder::snapshots(id);
      return result(true, names.empty() ? "(no saved versions)" : base::join(names, "\n"));
    }
    if (name == "restore_app_version") return restoreVersion(input);
    if (name == "recently_deleted") {
      std::string out;
      for (const auto& d : builder::trash(desk_))
        out += base::format("- %s %q at %s (%s)\n", d.id, d.name, d.at, shortTime(d.when));
      return result(true, out.empty() ? "(nothing)" : out);
    }
    if (name == "bring_back_app") return bringBack(input);
    if (name == "propose_data_change") return proposeData(input);
    if (name == "list_deployments")
      return n.deploymentsText ? result(true, n.deploymentsText()) : notYet(name);
    if (name == "deployment_status") {
      if (!n.deploymentStatus) return notYet(name);
      auto text = n.deploymentStatus(desk_, str(input, "id"));
      return text ? result(true, *text) : refuse(text.error().message());
    }
    if (name == "deployment_log") {
      if (!n.deploymentLog) return notYet(name);
      auto text = n.deploymentLog(desk_, str(input, "id"), number(input, "lines").value_or(0));
      return text ? result(true, *text) : refuse(text.error().message());
    }
    if (name == "undo_change") {
      auto st = undoDoctorChange(desk_, str(input, "id"));
      return st ? result(true, "undone") : refuse(st.error().message());
    }
    if (name == "list_changes") {
      std::string out;
      for (const auto& c : readDoctorChanges()) {
        // The first flag that holds wins, so the order matters: an entry that was undone shows as
        // "undone" whatever else is set on it, and "done" is what remains when no flag is.
        const char* state = c.undone     ? "undone"
                            : c.waiting  ? "waits for a yes"
                            : c.declined ? "declined"
                            : c.making   ? "being made"
                                         : "done";
        out += base::format("- %s %s: %s\n", c.id, state, c.title);
      }
      return result(true, out.empty() ? "(none yet)" : out);
    }
    return refuse(base::format("no such tool: %s", name));
  }

 private:
  // Picks lines out of the program's log. The filter ignores ASCII case, and the count limits the
  // matching lines, not the lines looked at.
  json logTool(const json& input) {
    int64_t lines = kLogToolDefault;
    // Zero, a negative number or no number keeps the default; anything above kLogToolMax is cut to
    // it.
    if (auto n = number(input, "lines"); n && *n > 0) lines = std::min(*n, kLogToolMax);
    std::string contains = base::toLowerASCII(str(input, "contains"));
    auto ring = builder::logTail(builder::kRingMax);
    std::vector<std::string> taken;
    // Walks from the newest line back so that the limit keeps the latest matches, then turns them
    // round for reading. With a limit of 2 and matches a, b, c (c newest) it takes c, then b, and
    // answers b, c.
    for (auto it = ring.rbegin(); it != ring.rend() && static_cast<int64_t>(taken.size()) < lines; ++it) {
      if (contains.empty() || base::toLowerASCII(*it).find(contains) != std::string::npos) taken.push_back(*it);
    }
    if (taken.empty()) return result(true, "(no such lines)");
    std::reverse(taken.begin(), taken.end());
    // Masked after joining, so the whole text passes through in one go; log lines must not reach
    // the model by another way.
    return result(true, base::maskSecrets(base::join(taken, "\n")).text);
  }

  // Reads the stored spaces value leniently: entries that are not objects are passed over, and
  // missing names or ids still print, so one odd entry does not hide the others.
  json listSpaces() {
    auto prefs = spaces::readDeskPrefsOf(false);
    json value;
    if (auto raw = prefs.find(spaces::kSpacesKey); raw != prefs.end()) {
      if (auto parsed = base::parseJSON(raw->second)) value = std::move(*parsed);
    }
    if (!value.is_object()) return result(true, "(no spaces are set: Tessary shows its one default space)");
    std::string out = base::format("on screen: %s\n", plain(value.value("current", json())));
    auto list = value.find("spaces");
    if (list == value.end() || !list->is_array()) return result(true, out);
    for (const auto& space : *list) {
      if (!space.is_object()) continue;
      std::string folder = spaces::folderOf(space);
      std::string where = folder.empty() ? "on this computer" : "folder " + folder;
      if (auto st = space.find("folder_state"); st != space.end() && st->is_string() && !st->get<std::string>().empty())
        where += " (" + st->get<std::string>() + ")";
      std::vector<std::string> groups;
      if (auto g = space.find("groups"); g != space.end() && g->is_array()) {
        for (const auto& group : *g) {
          if (!group.is_object()) continue;
          // A group with no name, or one that is not text, is shown by its id instead. A group
          // named Work holding two apps prints as "Work: [mail notes]".
          std::string gname = group.value("name", json()).is_string() ? group["name"].get<std::string>() : "";
          if (gname.empty()) gname = plain(group.value("id", json()));
          groups.push_back(base::format("%s: %s", gname, plain(group.value("ids", json::array()))));
        }
      }
      out += base::format("- %s %q, %s; groups %s\n", plain(space.value("id", json())), spaces::spaceName(space),
                          where, base::join(groups, "; "));
    }
    return result(true, out);
  }

  json listApps() {
    std::string out;
    for (const auto& a : apphost::apps(desk_.dirs())) {
      // A non-empty folder means the app belongs to a folder space, and that is shown in place of
      // its source.
      std::string from = a.folder.empty() ? std::string(apphost::sourceName(a.source)) : "folder space " + a.folder;
      out += base::format("- %s %q (%s), %d versions, code changed %s\n", a.id, a.name, from, a.snapshots,
                          shortTime(a.changed));
    }
    return result(true, out.empty() ? "(no apps)" : out);
  }

  // Puts a space back in four steps: journal entry marked as being made, the change, the hook,
  // then the entry marked made. A change that fails takes its entry away again, so the list holds
  // no change that did not happen.
  json restoreSpace(const json& input) {
    std::string id = str(input, "space"), source = str(input, "source");
    if (!spaceIDForm(id)) return refuse("no such space id");
    auto space = spaceFromSource(id, source);
    if (!space) return refuse(space.error().message());
    // A folder space's content lives in its folder, so only the keys that belong to this computer
    // are taken from the source and the rest is filled in from the folder. A copy with id, folder
    // and groups is cut down to id and folder first; its old groups are not brought back.
    if (!spaces::folderOf(*space).empty()) {
      json local = json::object();
      for (const char* key : {"id", "folder", "view", "undo"})
        if (auto it = space->find(key); it != space->end()) local[key] = *it;
      spaces::fillFolderSpace(local, true);
      *space = std::move(local);
    }
    // Recorded first with the space as it is: a stop after the change
    // still leaves its undo.
    auto now = spaceAsListed(id);
    if (!now) return refuse(now.error().message());
    DoctorChange c;
    c.kind = "space";
    c.target = id;
    c.title = base::format("Restored the space %s from %s", id, source);
    // Null stands for a space that is not listed now, which tells the undo that there was nothing
    // before.
    c.undo = json{{"before", *now ? **now : json()}};
    c.making = true;
    auto kept = recordDoctorChange(std::move(c));
    if (!kept) return refuse("nothing changed: " + kept.error().message());
    // Returns the space it replaced, which goes into the entry below in place of the one read
    // earlier.
    auto old = setSpaceTo(id, *space);
    if (!old) {
      dropDoctorChange(kept->id);
      return refuse(old.error().message());
    }
    changeMade();
    // The space it really replaced (another write may have come between).
    if (auto st = finishDoctorChange(kept->id, json{{"before", *old ? **old : json()}}); !st)
      return unfinished(kept->id, st.error());
    return result(true, base::format("restored (change %s; the person sees it in their spaces now and can undo it)",
                                     kept->id));
  }

  // Opens the folder first and records afterwards, because the space's id is known only once it is
  // open. If recording fails the space stays open, so the answer says it was done but cannot be
  // undone from the list.
  json reopenFolder(const json& input) {
    std::string folder = str(input, "folder");
    auto id = spaces::openSpaceFolder(desk_, folder, "", "");
    if (!id) return refuse(id.error().message());
    DoctorChange c;
    c.kind = "folder_space";
    c.target = *id;
    c.title = base::format("Showed the folder space %s again (%s)", *id, folder);
    // The same form restoreSpace records for a space that was not there before.
    c.undo = json{{"before", nullptr}};
    auto kept = recordDoctorChange(std::move(c));
    if (!kept) return unrecorded(kept.error());
    return result(true, base::format("the space %s is back (change %s)", *id, kept->id));
  }

  // Puts an app's code back to a saved version. The code as it is now is saved first, and the name
  // of that snapshot is the undo; without it nothing is touched.
  json restoreVersion(const json& input) {
    auto a = builder::ownApp(desk_, str(input, "app"));
    if (!a) return refuse(a.error().message());
    if (builder::appBusy(desk_, a->id))
      return refuse(base::format("%s is being built right now: try when that finishes", a->name));
    // An ask getting ready is not busy yet; the restore looks again under
    // the app folder's lock.
    auto notBuilt = builder::notWhileBuilt(desk_, a->id);
    if (auto st = notBuilt(); !st) return refuse(st.error().message());
    auto saved = builder::snapshot(*a);
    if (!saved) return refuse("could not save the code as it is first, so nothing changed: " + saved.error().message());
    std::string version = str(input, "version");
    DoctorChange c;
    c.kind = "app";
    c.target = a->id;
    c.title = base::format("Put %s's code back to its version of %s", a->name, version);
    c.undo = json{{"snapshot", *saved}};
    // Marked as being made until the restore has succeeded; a failure drops the entry again.
    c.making = true;
    auto kept = recordDoctorChange(std::move(c));
    if (!kept) return refuse("nothing changed: " + kept.error().message());
    if (auto st = builder::restoreApp(*a, version, {}, notBuilt); !st) {
      dropDoctorChange(kept->id);
      return refuse(st.error().message());
    }
    changeMade();
    // Null, where restoreSpace hands over a newer "before": the snapshot taken above is already
    // the right undo.
    if (auto st = finishDoctorChange(kept->id, json()); !st) return unfinished(kept->id, st.error());
    return result(true, base::format("restored (change %s); reload the app to see it", kept->id));
  }

  // Brings the app back before recording it, and takes the id for the entry and the answer from
  // the app that came back, not from the one asked for.
  json bringBack(const json& input) {
    auto a = builder::undeleteApp(desk_, str(input, "app"), str(input, "at"));
    if (!a) return refuse(a.error().message());
    DoctorChange c;
    c.kind = "app_back";
    c.target = a->id;
    c.title = base::format("Brought %s back from Recently deleted", a->name);
    c.undo = json{{"id", a->id}};
    auto kept = recordDoctorChange(std::move(c));
    if (!kept) return unrecorded(kept.error());
    return result(true, base::format("back as %s (change %s)", a->id, kept->id));
  }

  // Writes nothing to the app: the whole new content goes into the journal as a waiting change, to
  // be applied after the person agrees.
  json proposeData(const json& input) {
    auto a = apphost::app(desk_.dirs(), str(input, "app"));
    if (!a) return refuse(a.error().message());
    std::string path = str(input, "path");
    // Three tests in a row: the path has to start with data/ as written, stay inside the app's
    // folder, and be accepted by dataFileOf. The middle one has its own message, so that a path
    // leading outside is not answered with advice about code files.
    if (!base::startsWith(slashedPath(path), "data/")) return refuse("only a file in data/ needs this; fix code with app_write_file");
    if (auto file = base::jail(a->dir, slashedPath(path)); !file) return refuse(file.error().message());
    if (!dataFileOf(a->dir, path)) return refuse("only a file in data/ needs this; fix code with app_write_file");
    // Taken as it stands, because leading spaces and the final newline are part of the file.
    std::string content;
    if (input.is_object())
      if (auto it = input.find("content"); it != input.end() && it->is_string()) content = it->get<std::string>();
    std::string why = str(input, "why");
    DoctorChange c;
    c.kind = "app_data";
    c.target = a->id;
    c.title = base::format("Change %s's saved data, %s: %s", a->name, path, why);
    // Sets waiting, not making: there is no change under way that a later start would have to
    // settle.
    c.waiting = true;
    c.proposed = json{{"app", a->id}, {"path", path}, {"content", content}, {"why", why}};
    auto kept = recordDoctorChange(std::move(c));
    if (!kept) return refuse("nothing was proposed: " + kept.error().message());
    return result(true, "proposed as " + kept->id +
                            ": it waits for the person's yes beside this chat. Tell them what it changes and why.");
  }

  // Whether the path names the app's data/ folder or a file in it, however
  // it is written ("data/x", "./data/x", "/data/x", "data\x").
  static bool inData(const apphost::App& a, const std::string& path) {
    std::string rel = slashedPath(path);
    if (base::startsWith(rel, "data/")) return true;
    // Spellings the prefix test misses are caught by comparing resolved paths. The slash added to
    // the data path keeps a neighbour such as "database.json" from counting as part of data/.
    auto file = base::jail(a.dir, rel);
    auto data = base::jail(a.dir, "data");
    return file && data && (*file == *data || base::startsWith(*file, *data + "/"));
  }

  // Runs one of the Builder's tools on the app named in the input. Reading works on any app; the
  // three writing tools are held to apps made here, outside data/ and not being built.
  json appTool(const std::string& name, const json& input) {
    std::string id = str(input, "app");
    auto a = apphost::app(desk_.dirs(), id);
    if (!a) return refuse(base::format("no app %s (list_apps)", id));
    const bool changing = kChangingAppTools.contains(name);
    // Held to the edit's end: an Undo of the ask's change pressed meanwhile
    // comes before the edit (which then saves and records anew) or after it.
    std::unique_lock<std::mutex> undos;
    if (changing) {
      if (!a->own)
        return refuse(base::format(
            "%s is not an app made on this computer (it is from %s): its code isn't Tessary's to fix here; say what "
            "is wrong instead",
            a->name, apphost::sourceName(a->source)));
      if (inData(*a, str(input, "path"))) return refuse("data/ is the person's records: propose_data_change asks for their yes");
      if (builder::appBusy(desk_, a->id))
        return refuse(base::format("%s is being built right now: try when that finishes", a->name));
      // mu_ is released at the end of this block while undos lives on to the end of the call. So a
      // second writing call of the same ask waits in holdUndos until the first edit is finished.
      // Take the two in this order only.
      std::lock_guard lock(mu_);
      undos = holdUndos();
      // The change undone since (the person pressed Undo while the ask goes
      // on): what comes now is a change of its own, with its own undo.
      if (auto had = saved_.find(a->id); had == saved_.end() || !changeStands(had->second)) {
        auto version = builder::snapshot(*a);
        if (!version)
          return refuse("could not save the code as it is first, so nothing changed: " + version.error().message());
        DoctorChange c;
        c.kind = "app";
        c.target = a->id;
        c.title = base::format("Fixed %s's code", a->name);
        // Recorded before the edit, so that there is an undo by the time a file changes. It is not
        // marked as being made, since the entry stands for later edits of this ask as well.
        c.undo = json{{"snapshot", *version}};
        auto kept = recordDoctorChange(std::move(c));
        if (!kept) return refuse("nothing changed: " + kept.error().message());
        // Set only once the entry is written; after a failed save or record, the next edit tries
        // both again.
        saved_[a->id] = kept->id;
        base::Logf("desk: %s changed from another context (%s)", a->id, "Fix Tessary");
      }
    }
    // The Builder's tools are already bound to the app by its id, so "app" is taken out of what
    // they are given.
    json rest = input.is_object() ? input : json::object();
    rest.erase("app");
    auto tools = builder::appTools(desk_, a->id, builder::ToolMode::lookOnly);
    json answer = tools.run(kAppTools.at(name), rest);
    // A Python process keeps the code it has loaded, so it is closed after a writing call and
    // cannot go on serving the old version. This happens whatever the tool answered.
    if (changing) desk_.py().closeApp(a->id);
    return answer;
  }

  // A reference, so the desk has to outlive every copy of the function doctorExecutor returns.
  apphost::Desk& desk_;
  std::mutex mu_;                             // guards saved_, held across the save
  std::map<std::string, std::string> saved_;  // app id -> this ask's change of its code
};

}  // namespace

// Replaces the hook for the whole program, not for a single ask; an empty function turns it off.
void detail::setAfterToolChange(std::function<void()> fn) { afterToolChange() = std::move(fn); }

// Replaces all the hooks together: one left empty in n is unset, not kept from before.
void setDoctorNeighbours(DoctorNeighbours n) {
  std::lock_guard lock(nbMu);
  neighbours() = std::move(n);
}

// Returns a copy, so a caller can run a slow hook without holding the lock and without seeing it
// replaced halfway.
DoctorNeighbours doctorNeighbours() {
  std::lock_guard lock(nbMu);
  return neighbours();
}

// The tools of this file come first, then those of the servers, plans and pages. A hook that is
// not set, or gives something other than a list, adds nothing. The list is built anew on each
// call, so it follows the hooks set at that time.
json doctorTools() {
  json out = ownTools();
  auto n = doctorNeighbours();
  for (const auto& defs : {n.serverToolDefs, n.planToolDefs, n.pageToolDefs}) {
    if (!defs) continue;
    json list = defs();
    if (list.is_array())
      for (auto& d : list) out.push_back(std::move(d));
  }
  return out;
}

// Makes one Ask per call and shares it among all copies of the returned function, so they agree on
// which apps were already saved. Call it once for each ask: reusing the function for another ask
// would fold that ask's edits into the earlier change and its undo.
core::LocalTools doctorExecutor(apphost::Desk& desk) {
  auto ask = std::make_shared<Ask>(desk);
  return [ask](const std::string& name, const json& input) { return ask->run(name, input); };
}

}  // namespace tessary::repair
