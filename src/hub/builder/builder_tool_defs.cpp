// The definitions of the tools an app build offers on behalf of later
// subsystems (showing on the app, walkthroughs, websites, spaces). Made
// afresh on every call, so a caller may change what it gets.
#include "hub/builder/builder_tools.h"
#include "hub/builder/show_tools.h"

#include <initializer_list>
#include <utility>

namespace tessary::builder {
namespace {

using base::json;

json builderToolDefsStr(const char* description = nullptr) {
  json p = {{"type", "string"}};
  if (description) p["description"] = description;
  return p;
}
json builderToolDefsInteger(const char* description = nullptr) {
  json p = {{"type", "integer"}};
  if (description) p["description"] = description;
  return p;
}
json builderToolDefsBoolean(const char* description = nullptr) {
  json p = {{"type", "boolean"}};
  if (description) p["description"] = description;
  return p;
}
json object(const char* description = nullptr) {
  json p = {{"type", "object"}};
  if (description) p["description"] = description;
  return p;
}
json arrayOf(json items, const char* description = nullptr) {
  json p = {{"type", "array"}, {"items", std::move(items)}};
  if (description) p["description"] = description;
  return p;
}
// An object schema; `required` left out when empty.
json schema(json properties, std::initializer_list<const char*> required = {}) {
  json s = {{"type", "object"}, {"properties", std::move(properties)}};
  if (required.size() > 0) {
    json req = json::array();
    for (const char* r : required) req.push_back(r);
    s["required"] = std::move(req);
  }
  return s;
}
json tool(const char* name, const char* description, json inputSchema) {
  return json{{"name", name}, {"description", description}, {"input_schema", std::move(inputSchema)}};
}

constexpr const char* kSelector =
    "A CSS selector for the element in the app's page, e.g. \"#paid\" or \".order .total\".";
constexpr const char* kText =
    "Words the element shows, to tell it from others the selector matches, or to find it when "
    "there is no good selector.";

}  // namespace

json appMarkSchema() {
  return schema(
      {
          {"n", builderToolDefsInteger("The number, from 1: the same number as the line of your reply that is "
                        "about this.")},
          {"selector", builderToolDefsStr(kSelector)},
          {"text", builderToolDefsStr(kText)},
          {"note", builderToolDefsStr("A few words on what changed there, in the person's language.")},
      },
      {"n"});
}

json spaceMarkSchema() {
  return schema(
      {
          {"n", builderToolDefsInteger("The number, from 1: the same as the line of your reply about it.")},
          {"id", builderToolDefsStr("What it points at, as read_space names it: an app's id, \"h:<holder>\" for "
                     "an app to build, or \"g:<group>\" for a group.")},
          {"note", builderToolDefsStr("A few words on it, in the person's language.")},
      },
      {"n"});
}

json showTools() {
  json list = json::array();
  list.push_back(tool(
      "show_on_app",
      "Point at what you changed on the running app: call it once, after the last change and "
      "before your final reply, when the change shows on the app's opening screen. Each mark is "
      "one element. The person sees numbered pins, so number the lines of your reply the same "
      "way (\"1. …\", \"2. …\"). At most 6 marks. Skip it for a change nobody can see or one on a "
      "screen the app does not open on.",
      schema({{"marks", arrayOf(appMarkSchema())}}, {"marks"})));
  list.push_back(tool(
      "ask_on_app",
      "When the request could mean two to four different things on the screen (\"make the button "
      "bigger\" and there are three buttons), ask by showing: the candidates are outlined A, B, C "
      "and the person taps one; the choice arrives as the next ask. After calling it change "
      "nothing and end the turn with a few words such as \"Tap the one you mean.\" without "
      "repeating the question.",
      schema({{"question", builderToolDefsStr("The question, short.")},
              {"choices", arrayOf(schema({{"label", builderToolDefsStr("What to call this one, a few words.")},
                                          {"selector", builderToolDefsStr(kSelector)},
                                          {"text", builderToolDefsStr(kText)}},
                                         {"label"}))}},
             {"question", "choices"})));
  list.push_back(tool(
      "note_assumptions",
      "The things you had to guess for this change that the person may want different (a rate, "
      "a unit, an order, a default, a wording: \"I assumed 8% tax\"). Once, before the final "
      "reply, up to 5. Each shows as a card in the chat and, when you say where it shows, an "
      "amber pin. When the guess is a value in the app's settings object (a DEFAULTS or SETTINGS "
      "constant object) give setting as its key (\"taxRate\", or \"prices.decimals\" for a nested "
      "one) so the person can change it right there. Do not list what the person said or what "
      "no one would question.",
      schema({{"items", arrayOf(schema({{"note", builderToolDefsStr("The guess in a few words (\"Tax is 8%\").")},
                                        {"setting", builderToolDefsStr("The key of this value in the app's "
                                                        "settings object, when it is one.")},
                                        {"selector", builderToolDefsStr(kSelector)},
                                        {"text", builderToolDefsStr(kText)}},
                                       {"note"}))}},
             {"items"})));
  json item = schema(
      {{"kind", json{{"type", "string"},
                     {"enum", {"heading", "text", "list", "field", "button", "picture", "number"}}}},
       {"label", builderToolDefsStr("Its words (\"Orders, newest first\").")},
       {"to", builderToolDefsStr("For a button, or a list whose rows open something: the name of the screen it "
                  "opens.")}},
      {"kind", "label"});
  list.push_back(tool(
      "storyboard",
      "Before building a new app of two or more screens the person has not described, or a "
      "change that adds screens or changes how they connect: the planned screens as simple "
      "wireframes the person changes by touch (rename, remove, reorder, add, re-point a button). "
      "Their \"Build this\" arrives as the next ask with the screens as they left them, to be "
      "built exactly. Write no code in that turn and end it with a few words. Skip it for one "
      "simple screen, when told to just build, or after a sketch was already played back.",
      schema({{"title", builderToolDefsStr("The app's name, short.")},
              {"screens", arrayOf(schema({{"name", builderToolDefsStr("The screen's name, a few words.")},
                                          {"items", arrayOf(item)}},
                                         {"name", "items"}))}},
             {"screens"})));
  list.push_back(tool(
      "options",
      "When an ask about the look could go several ways (\"make it nicer\", \"less crowded\", "
      "\"more modern\"): two or three versions as CSS, each changing only the look (colours, "
      "sizes, spacing, fonts, corners, layout of what is there), never the content. The person "
      "sees each on their own app with their own data and picks; Tessary then adds that "
      "version's CSS to the app and tells you. No code in that turn; no url(), @import or "
      "scripts; use the selectors the app already has.",
      schema({{"question", builderToolDefsStr("Short (\"Which look do you like?\").")},
              {"options",
               arrayOf(schema({{"label", builderToolDefsStr("A few words (\"Calm and roomy\").")},
                               {"css", builderToolDefsStr("The CSS for this version, at most 4000 characters.")}},
                              {"label", "css"}))}},
             {"question", "options"})));
  return list;
}

json spaceShowTools() {
  json mark = spaceMarkSchema();
  mark["required"] = json::array({"n", "id"});
  json list = json::array();
  list.push_back(tool(
      "show_on_space",
      "Numbered pins on cards and groups of the space's drawing, the same numbers as the lines of "
      "your reply: when explaining how the space fits together, or after changing the space to "
      "show what changed. At most 6.",
      schema({{"marks", arrayOf(std::move(mark))}}, {"marks"})));
  list.push_back(tool(
      "ask_on_space",
      "When the request could mean two to four cards or groups (\"merge these two\", \"the orders "
      "app\" when there are three), outline them on the drawing as A, B, C; the pick comes as the "
      "next ask. Change nothing in that turn.",
      schema({{"question", builderToolDefsStr("The question, short.")},
              {"choices", arrayOf(schema({{"label", builderToolDefsStr("What to call this one, a few words.")},
                                          {"id", builderToolDefsStr("What it is, as in a mark: an app's id, "
                                                     "\"h:<holder>\" or \"g:<group>\".")}},
                                         {"label", "id"}))}},
             {"question", "choices"})));
  return list;
}

json discussShowOnApp() {
  json def = showTools()[0];
  def["description"] =
      "Point at things on the running app while you explain: numbered pins on the parts your "
      "answer is about, the same numbers as the lines of your reply. At most 6. Only for what the "
      "app's opening screen shows.";
  return def;
}

json walkToolDef() {
  json step = schema(
      {{"do", json{{"type", "string"},
                   {"enum", {"click", "type", "key", "select", "wait", "check"}},
                   {"description",
                    "click; type (value into a field: it is cleared first); key (value: Enter, "
                    "Escape or Tab); select (value: an option's value or words); wait (value: "
                    "milliseconds up to 3000, or text: until those words show); check (text: "
                    "words that must be on the screen now, or inside selector)."}}},
       {"selector", builderToolDefsStr(kSelector)},
       {"text", builderToolDefsStr(kText)},
       {"value", builderToolDefsStr()},
       {"say", builderToolDefsStr("What the step shows, in a few words.")}},
      {"do", "say"});
  return tool(
      "walkthrough",
      "After adding or changing a flow, show how it works by doing it: Tessary opens the app in a "
      "hidden browser, does the steps and takes a picture after each, and the person sees the "
      "pictures with your words. It is a test too: a step that cannot be done, a check that fails "
      "or a script error stops it and you get that picture, so fix the app (or the step) and run "
      "it again before replying. Saves made during it are not kept; it never changes the "
      "person's data, and it starts from the app as it opens with their data. The same title is "
      "the same walkthrough, which Tessary stores and runs again after later changes, telling "
      "the person if it breaks. One per flow, up to 10 steps, the main path only.",
      schema({{"title", builderToolDefsStr("The flow in a few words, in the person's language, e.g. marking an "
                            "order paid.")},
              {"steps", arrayOf(step)}},
             {"title", "steps"}));
}

json siteToolDefs() {
  json list = json::array();
  list.push_back(tool(
      "host_site",
      "Put this app's pages online as a website, served by Tessary's small web server from this "
      "computer or one of the person's servers (computer_machines lists them), kept running with "
      "Tessary closed. Use it when the person asks to put the site online or host it. machine: "
      "\"this computer\" (default) or a server's name; port: leave out for a free one. Afterwards "
      "tell the person the local address, and that Publish publicly (on the app's Put online…) "
      "gives an address anyone can open; that step needs their email once, so they do it. view: "
      "true (the default when the app saves data or uses the Kit) lets visitors use the whole app "
      "with a copy of its data, view only: nothing they change is kept, and the AI, web requests "
      "and services are not theirs to use; backend functions run for visitors only when "
      "plugin.json lists them in \"viewer_calls\" (only functions that read, never ones that "
      "change data). view: false serves the pages as files. A password is the person's choice, in "
      "the app's Share…; never ask them for it in the chat.",
      schema({{"machine", builderToolDefsStr()}, {"port", builderToolDefsInteger()}, {"view", builderToolDefsBoolean()}})));
  list.push_back(tool(
      "site_kit",
      "Tessary's know-how for websites of one page or many. Read part \"rules\" before making or "
      "reworking a website and follow it. Parts: rules (how a site is laid out here, and the "
      "steps); structures (starting site maps by kind of site, with each page's sections); looks "
      "(the starting looks); look with a name (that look's whole site.css); sections (the list); "
      "section with a name (its HTML with [placeholders]); page (the skeleton of every page); "
      "base (the base styles alone).",
      schema({{"part", json{{"type", "string"},
                            {"enum", {"rules", "structures", "looks", "look", "sections", "section",
                                      "page", "base"}}}},
              {"name", builderToolDefsStr()}},
             {"part"})));
  list.push_back(tool(
      "site_tidy",
      "For a website: copies _layout/header.html and _layout/footer.html into every page between "
      "its <!-- site:header --><!-- /site:header --> and <!-- site:footer --><!-- /site:footer --> "
      "markers, with the current page marked in the menu, then checks every page (links and "
      "pictures that lead nowhere, titles, descriptions, sharing lines, one h1 and headings in "
      "order, alt text, the language, the phone viewport, site.css, [placeholders] left, pages "
      "nothing links to). Run it after changing the menu or the pages and fix what it lists. "
      "layout false checks without copying.",
      schema({{"layout", builderToolDefsBoolean()}})));
  list.push_back(tool(
      "publish_part",
      "Publish one of the person's deployed apps as a part of their public address (their one "
      "name under the maker's public domain, followed by the part's path), or take a part down. "
      "Every published part of a space shares the name, each on its own path (\"/\" for the "
      "front, other paths such as \"/relay/\", \"/node/\", \"/api/\" for the rest). The path is "
      "taken off before the request reaches the app, so pages call the other parts by relative "
      "paths on the same address, never by machine addresses or ports. When the name has a "
      "public page, \"/\" is that page. deployment: the deployment's id (app_deployments lists "
      "them; it must have a port); unpublish true takes it down. Publishing needs the person's "
      "sign-in, which they do themselves: never ask for their e-mail or code in the chat. "
      "Afterwards give the person the part's address.",
      schema({{"deployment", builderToolDefsStr()}, {"path", builderToolDefsStr()}, {"unpublish", builderToolDefsBoolean()}}, {"deployment"})));
  return list;
}

json spaceToolDefs() {
  json list = json::array();
  list.push_back(tool("list_apps",
                      "Every app on this computer (id, icon, name, what it does, where it runs, "
                      "whose data it reads) and which group of this space holds it.",
                      schema(json::object())));
  list.push_back(tool("read_space",
                      "This space as it is: its groups (id, name, app ids) and its drawing "
                      "(frames, card positions, links, notes).",
                      schema(json::object())));
  list.push_back(tool(
      "read_system",
      "The system this space holds, as Tessary last saw it, in one model: its parts (apps, "
      "planned apps, each deployed service, the code base's main parts, the folders in Files) "
      "with where each runs and its state, the links between them, the machines, what needs "
      "attention, the space's tasks and the last changes. It reads what Tessary already keeps and "
      "opens no connection, so a state may be minutes old (each deployment's checked time says). "
      "part: an id (an app id, <app>/<service>, h:<holder>, code:<path>) for that part with its "
      "services, links in and out and problems.",
      schema({{"part", builderToolDefsStr()}})));
  list.push_back(tool(
      "tasks",
      "This space's task list, which the person also sees in the space's Tasks tab. op: list "
      "(default) | add {title, part?, note?} | set {id, state: open|doing|done|dropped} | edit "
      "{id, title?, note?, part?}. A part is a part id from read_system. Add a task when the "
      "person says \"later\", \"remind me\" or \"next\", or when your work leaves something "
      "unfinished they should know about; set it done when your own work finished it, and say "
      "so. Planned apps show as \"Build …\" tasks with an h: id: build them, don't set them. Never "
      "delete; dropped is for a task no longer wanted.",
      schema({{"op", builderToolDefsStr()}, {"id", builderToolDefsStr()}, {"title", builderToolDefsStr()}, {"note", builderToolDefsStr()}, {"part", builderToolDefsStr()},
              {"state", builderToolDefsStr()}})));
  list.push_back(tool(
      "space_docs",
      "The space's own documents (designs, plans, decisions, runbooks the person and the space's "
      "Build keep with the space). op list: their names, headings and when changed; op read with "
      "path: one document's text. Read one when the work touches what it is about; they are not "
      "given at the start of a turn.",
      schema({{"op", json{{"type", "string"}, {"enum", {"list", "read"}}}}, {"path", builderToolDefsStr()}},
             {"op"})));
  list.push_back(tool(
      "code_map",
      "The space's code base as Tessary maps it on the space's code map view: its folder and "
      "commands, the modules with what each uses, the scripts by group with their one-line "
      "descriptions, the components (with version, library, who pins them), the space's apps with "
      "the code they work on, what is left as placeholders, and the map's settings. Says so when "
      "the space has no code folder yet.",
      schema(json::object())));
  list.push_back(tool(
      "add_code_repo",
      "Another git repository of the space, when its code is in more than one (the space's first "
      "code folder is set_code_folder; a space with one repository needs nothing more). machine: "
      "\"\" for this computer, an ssh host, or wsl:<distro>; path: its whole path; name?: what to "
      "call it on the map; commands?: [{name, run}] (Build, Test), found by Tessary when left "
      "out. On the code map its parts are under @<repo>/, with its own frame and arrows to the "
      "repositories it depends on.",
      schema({{"machine", builderToolDefsStr()}, {"path", builderToolDefsStr()}, {"name", builderToolDefsStr()}, {"commands", arrayOf(object())}},
             {"path"})));
  list.push_back(tool(
      "set_code_folder",
      "Connect this space to a folder of code, for a project the person names (only a folder they "
      "named or agreed to). machine: \"\" for this computer, a host from the person's ssh "
      "configuration, or wsl:<distro> for Linux in WSL; path: the folder's whole path; commands: "
      "[{name, run}] run in the folder: call the compile command Build and the tests Test; left "
      "out, Tessary fills what it finds (premake, CMake, Bazel, meson, make, pytest). Then read "
      "code_map.",
      schema({{"machine", builderToolDefsStr()}, {"path", builderToolDefsStr()}, {"commands", arrayOf(object())}}, {"path"})));
  list.push_back(tool(
      "set_code_map",
      "Shape the code map when what Tessary finds by itself is not how the project's people think "
      "of it. Kept in Tessary, never written into the project. Give the whole settings (read "
      "code_map first; what you leave out is dropped): libraries (folders of Python other code "
      "imports), tools (folders of scripts people run), lanes (folders whose sub-folders are "
      "research lanes), groups (a script path or glob to a group name; a folder of more than 12 "
      "scripts is shown in groups; name 3 to 8 groups the way the project's people would, by what "
      "the scripts do), components (folders that are components), names (part id to the name "
      "people use), notes (part id to one line), hide (folders left off the map), repo (another "
      "repository of the space whose settings these are). Part ids are paths in the project, as "
      "code_map lists them. Returns the map as it now reads.",
      schema({{"libraries", arrayOf(builderToolDefsStr())},
              {"tools", arrayOf(builderToolDefsStr())},
              {"lanes", arrayOf(builderToolDefsStr())},
              {"hide", arrayOf(builderToolDefsStr())},
              {"components", arrayOf(builderToolDefsStr())},
              {"groups", object()},
              {"names", object()},
              {"notes", object()},
              {"repo", builderToolDefsStr()}})));
  list.push_back(tool(
      "add_to_notes",
      "Add a short section to the person's notes for this app (or space): lasting facts worth "
      "knowing next time, e.g. where a server is, how sign-in works, a decision taken. It is added "
      "at the end under a dated heading; the person can edit it. Only when the person asks, or "
      "agrees. Never a password, key or token.",
      schema({{"text", builderToolDefsStr()}}, {"text"})));
  list.push_back(tool(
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
      schema({{"name", builderToolDefsStr()},
              {"machines", object()},
              {"dirs", object()},
              {"values", object()},
              {"from", builderToolDefsStr()},
              {"make", builderToolDefsBoolean()}},
             {"name", "machines"})));
  list.push_back(tool(
      "write_document",
      "Create or replace a text document (Markdown) of this space, e.g. design-v2.md or "
      "runbooks/deploy.md (one folder at most): a design, a decision and how it was reached, a "
      "plan. It is kept with the space (its Documents view, space_docs); the version before is "
      "kept, so the person can undo your change. Read it first (space_docs) when you change one. "
      "It never changes an app or the arrangement.",
      schema({{"path", builderToolDefsStr()}, {"content", builderToolDefsStr()}}, {"path", "content"})));
  list.push_back(tool(
      "copy_apps",
      "Copy apps the person made (code and saved data) as new, independent apps, and put the "
      "copies in a space (this one, or another by its id, e.g. one new_space just made): for "
      "extending a working setup without touching it. Copies of apps that read each other read "
      "each other (plugin.json reads). Each app's server deployment comes along as a new one in "
      "its own folder (~/<copy id>) with the same services and settings; nothing is copied or "
      "started there until the person presses Deploy. apps: [ids]; space?: a space id; group?: a "
      "group's id or name in it; names?: {id: new name} (default: \"<name> (copy)\").",
      schema({{"apps", arrayOf(builderToolDefsStr())}, {"space", builderToolDefsStr()}, {"group", builderToolDefsStr()}, {"names", object()}},
             {"apps"})));
  list.push_back(tool(
      "new_space",
      "Make a new space beside this one, with its own arrangement, and leave this one as it is "
      "(for a new design to compare with the current one). name: what the space is for; icon?: "
      "one emoji; then groups, holders, positions, links and notes as in set_space (groups may be "
      "empty of apps when holders fill them). Apps can be in several spaces.",
      schema({{"name", builderToolDefsStr()},
              {"groups", arrayOf(object())},
              {"icon", builderToolDefsStr()},
              {"positions", object()},
              {"links", arrayOf(object())},
              {"notes", arrayOf(object())},
              {"holders", arrayOf(object())}},
             {"name", "groups"})));
  list.push_back(tool(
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
      schema({{"groups", arrayOf(object())},
              {"positions", object()},
              {"links", arrayOf(object())},
              {"notes", arrayOf(object())},
              {"holders", arrayOf(object())},
              {"tidy", builderToolDefsBoolean()}},
             {"groups"})));
  return list;
}

}  // namespace tessary::builder
