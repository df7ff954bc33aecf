// The definitions of the tools an app build offers on behalf of later
// subsystems (showing on the app, walkthroughs, websites). Made
// afresh on every call, so a caller may change what it gets.
#include "hub/builder/builder_tools.h"
#include "hub/builder/show_tools.h"

#include <initializer_list>
#include <utility>

#include "hub/core/public_settings.h"

namespace tessary::builder {
namespace {

using base::json;

// A null description leaves the key out altogether, as for "value" in a walkthrough step, where
// the text of "do" already says what the value means for each action.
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
// `items` is taken by value, so a caller can pass a temporary, move a local in, or hand over a
// copy of one it keeps. No count is set on the array: limits such as "at most 6" are words in a
// tool's description, and that is where they are changed.
json arrayOf(json items, const char* description = nullptr) {
  json p = {{"type", "array"}, {"items", std::move(items)}};
  if (description) p["description"] = description;
  return p;
}
// An object schema; `required` left out when empty.
json schema(json properties, std::initializer_list<const char*> required = {}) {
  json s = {{"type", "object"}, {"properties", std::move(properties)}};
  if (required.size() > 0) {
    // Built as an explicit array so that a single name still gives a list: {"n"} becomes ["n"].
    // host_site and site_tidy pass no names, so an empty input object fits their schemas.
    json req = json::array();
    for (const char* r : required) req.push_back(r);
    s["required"] = std::move(req);
  }
  return s;
}
json tool(const char* name, const std::string& description, json inputSchema) {
  return json{{"name", name}, {"description", description}, {"input_schema", std::move(inputSchema)}};
}

// Shared by marks, choices, assumptions and walkthrough steps, so the model meets one rule for
// selectors; a new wording here changes all four together.
constexpr const char* kSelector =
    "A CSS selector for the element in the app's page, e.g. \"#paid\" or \".order .total\".";
constexpr const char* kText =
    "Words the element shows, to tell it from others the selector matches, or to find it when "
    "there is no good selector.";

}  // namespace

// Only the number is required. The place can be given by selector, by text or by both, which a
// plain list of required names cannot express, so both stay optional and their descriptions say
// how they complete each other.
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

// Things on the drawing are named by id: a bare id is an app, while "h:" and "g:" lead the id of
// an app still to be built and of a group. The id is optional here; spaceShowTools makes it
// required in its own copy.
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

// Both the order and the names matter to callers. discussShowOnApp takes the first entry, so
// show_on_app has to stay at the front. showToolsInBuildOrder picks by name from its own list, so
// a tool added here reaches an app build only when its name is added to kShowOrder too.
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
  // Only the note is required, since a guess may have no place on the screen and no setting behind
  // it. A setting is a path into the app's settings object: "taxRate" is a top-level value,
  // "prices.decimals" is decimals inside prices.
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
  // Built apart, then copied into the storyboard's screens. "to" is optional because a heading or
  // a picture leads nowhere. When given, it refers to a screen by its name: {"kind": "button",
  // "label": "New order", "to": "Order"} expects a screen named Order, a link the schema itself
  // cannot express.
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
  // A version needs both its label and its CSS. The limit of 4000 characters is told in the text,
  // as the helpers above write no length keywords.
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

// Kept apart from showTools, and not added by builderTools itself: these point at cards and groups
// by id, where the app's tools point at page elements by selector or text.
json spaceShowTools() {
  json mark = spaceMarkSchema();
  // Replaces the list ["n"] that spaceMarkSchema sets, because a pin without an id has no card to
  // sit on. `mark` is this call's own object, so other users of that schema still get an optional
  // id.
  mark["required"] = json::array({"n", "id"});
  json list = json::array();
  list.push_back(tool(
      "show_on_space",
      "Numbered pins on cards and groups of the space's drawing, the same numbers as the lines of "
      "your reply: when explaining how the space fits together, or after changing the space to "
      "show what changed. At most 6.",
      schema({{"marks", arrayOf(std::move(mark))}}, {"marks"})));
  // Unlike in ask_on_app, both fields of a choice are required: there is no selector or text to
  // fall back on, so the id alone says what to outline.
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
  // Taken by its place in the list and copied out of the temporary that showTools returns. Name
  // and schema stay as they are, so a mark has the same form in a discussion as in a build; only
  // the description changes, from reporting a change to explaining.
  json def = showTools()[0];
  def["description"] =
      "Point at things on the running app while you explain: numbered pins on the parts your "
      "answer is about, the same numbers as the lines of your reply. At most 6. Only for what the "
      "app's opening screen shows.";
  return def;
}

json walkToolDef() {
  // Only "do" and "say" are required, because what else a step needs depends on its action: a
  // click needs a place, while {"do": "wait", "value": "500", "say": "Saving"} needs none. "value"
  // is a string whatever the action, so milliseconds arrive as text too.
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
  // This is one definition, not a list, so builderTools wraps it in an array before adding it. As
  // the description tells the model, the title identifies the stored walkthrough, so a reworded
  // title counts as another one.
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

// The runner made by builderTools compares each of these names and passes the call to a hook of
// its own, so renaming a tool here means changing the runner as well.
json siteToolDefs() {
  json list = json::array();
  // Nothing is required, so an empty input is a full request: this computer, a free port and the
  // default view.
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
  // By the description only the parts look and section take a name, so it cannot be required;
  // {"part": "rules"} is a whole request. The enum and the parts the description explains have to
  // be kept in step.
  list.push_back(tool(
      "site_kit",
      "Tessary's know-how for websites (a site of one page or many). Read part \"rules\" before making "
      "or reworking a website, and follow it. Parts: rules (how a site is laid out here and the steps); "
      "structures (starting sitemaps by kind of site, each page's sections); looks (starting looks); look "
      "(with name: the whole site.css for that look, tokens + base styles); sections (the list); section "
      "(with name: its HTML, with [placeholders] to replace); page (the skeleton every page starts from); "
      "base (the base styles alone).",
      schema({{"part", json{{"type", "string"},
                            {"enum", {"rules", "structures", "looks", "look", "sections", "section",
                                      "page", "base"}}}},
              {"name", builderToolDefsStr()}},
             {"part"})));
  // The input names no app: the runner passes along the id of the app the tool set was made for.
  list.push_back(tool(
      "site_tidy",
      "For a website: copies _layout/header.html and _layout/footer.html into every page between its "
      "<!-- site:header --><!-- /site:header --> and <!-- site:footer --><!-- /site:footer --> markers "
      "(the current page marked in the menu), then checks every page: links and pictures that lead "
      "nowhere, titles, descriptions, sharing lines, one h1 and headings in order, alt text, the language, "
      "the phone viewport, site.css, [placeholders] left, pages nothing links to. Run it after changing "
      "the menu or the pages, and fix what it lists. layout: false checks without copying.",
      schema({{"layout", builderToolDefsBoolean()}})));
  // The description comes from core, so its wording is changed there. The hook behind this tool
  // gets the desk and the input but no app id, so the deployment has to be named in the input;
  // path and unpublish may be left out.
  list.push_back(tool(
      "publish_part", core::publishPartDescription(),
      schema({{"deployment", builderToolDefsStr()}, {"path", builderToolDefsStr()}, {"unpublish", builderToolDefsBoolean()}}, {"deployment"})));
  return list;
}

}  // namespace tessary::builder
