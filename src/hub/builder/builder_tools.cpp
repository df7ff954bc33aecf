/*
 * Puts together what an app build gives its agent: one system text, and one tool table with a
 * single executor behind it. Both start from a snapshot of the hooks that setBuilderNeighbours
 * last published, and the executor keeps its snapshot for as long as it lives. A tool call is
 * tried as a space tool, then as a show tool, then against the names answered here through hooks,
 * and goes last to the app tools' executor. Tool names stay unique between space tools and the
 * rest, because a space tool whose name is taken is left out.
 */
#include "hub/builder/builder_tools.h"

#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <utility>

#include "base/sys/embedded.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/builder/show_tools.h"

namespace tessary::builder {
namespace {

using base::json;

constexpr const char* kNextSteps =
    "\n\n# Next steps\n\nWhen you finished a change and there are natural next steps, end your "
    "reply with one line:\n`Next: <ask> | <ask> | <ask>`: up to three short asks the person might "
    "send next, each under 60 characters, in their language, worded as they would ask it (Next: "
    "Add a dark mode | Let people export to CSV). Keep the word Next: in English. Tessary shows "
    "them as buttons and hides the line. Leave it out when you asked the person something, when "
    "the change failed, or when nothing obvious follows.";

constexpr const char* kSpaceProperty =
    "The space's id (\"The apps beside this one\" names this app's spaces; read_space with a "
    "space id shows one).";
constexpr const char* kSpacePrefix = "Space tool (when the person asks for it): ";

// Guards only the pointer in the slot. The hook set behind it is const once published, so it is
// read without a lock.
std::mutex builderToolsNeighboursMu;
std::shared_ptr<const BuilderNeighbours>& builderToolsNeighboursSlot() {
  // Starts as an empty set rather than null, so a snapshot taken before the wiring can still be
  // dereferenced. Callers hold the mutex above.
  static std::shared_ptr<const BuilderNeighbours> slot = std::make_shared<BuilderNeighbours>();
  return slot;
}
// One snapshot per use, so hooks set meanwhile cannot mix answers.
std::shared_ptr<const BuilderNeighbours> builderToolsNeighbours() {
  std::lock_guard lock(builderToolsNeighboursMu);
  return builderToolsNeighboursSlot();
}

json refusal(std::string text) { return json{{"ok", false}, {"text", std::move(text)}}; }

// A missing key, a value that is not a string and an input that is not an object all read as "",
// so callers need one test for them all.
std::string stringIn(const json& input, const char* key) {
  if (!input.is_object()) return "";
  auto it = input.find(key);
  return it != input.end() && it->is_string() ? it->get<std::string>() : "";
}

// The build's table lists the show tools in an order of its own.
constexpr const char* kShowOrder[] = {"show_on_app", "ask_on_app", "options", "storyboard",
                                      "note_assumptions"};

// A show tool whose name is not in kShowOrder drops out of the table here, so a new one must be
// added to that list too.
json showToolsInBuildOrder() {
  json defs = showTools();
  json out = json::array();
  for (const char* name : kShowOrder) {
    for (const json& d : defs) {
      if (stringIn(d, "name") == name) out.push_back(d);
    }
  }
  return out;
}

std::string embedded(std::string_view path) {
  auto file = base::embeddedFile(path);
  return file ? std::string(*file) : std::string();
}

// The space id of a space tool's input: "space:" and it must match.
std::optional<std::string> spaceOf(const json& input) {
  // An id has 1 to 48 characters and starts with a lowercase letter or a digit. "my-notes" gives
  // "my-notes"; "My notes" gives none, and so does "space:my-notes", since the colon is not
  // allowed inside the id.
  static const std::regex kSpace("^space:([a-z0-9][a-z0-9-]{0,47})$");
  std::string given = stringIn(input, "space");
  std::smatch m;
  std::string key = "space:" + given;
  if (!std::regex_match(key, m, kSpace)) return std::nullopt;
  return m[1].str();
}

std::string section(const std::function<std::string(apphost::Desk&, const std::string&)>& hook,
                    apphost::Desk& desk, const std::string& appID) {
  // Calling an empty std::function throws, so an unset hook is tested first and adds nothing to
  // the brief.
  return hook ? hook(desk, appID) : std::string();
}

}  // namespace

void setBuilderNeighbours(BuilderNeighbours n) {
  // Made before the lock is taken. Tool sets already built hold the old set through their own
  // pointer, so new hooks reach only later briefs and tool sets.
  auto next = std::make_shared<const BuilderNeighbours>(std::move(n));
  std::lock_guard lock(builderToolsNeighboursMu);
  builderToolsNeighboursSlot() = std::move(next);
}

std::string deskBuilderText() { return embedded("assets/desk_builder.md"); }
std::string appContractText() { return embedded("assets/app_contract.md"); }

std::string builderBrief(apphost::Desk& desk, const apphost::App& app) {
  auto n = builderToolsNeighbours();
  std::string out = deskBuilderText();
  out += "\n\n";
  out += appContractText();
  // "<port>" goes into the text as it stands. The file list is that of this moment, so the agent's
  // later writes do not show in it.
  out += base::format(
      "\n\n# This app\n\nid: %s\nfolder: %s\nopens at: http://%s.localhost:<port>/app/%s/\nfiles "
      "now: %s\n",
      app.id, app.dir, app.id, app.id, base::join(apphost::listFiles(app), ", "));
  out += section(n->spaceNeighbours, desk, app.id);
  out += section(n->notesBrief, desk, app.id);
  out += section(n->researchBrief, desk, app.id);
  out += kNextSteps;
  return out;
}

ToolSet builderTools(apphost::Desk& desk, const std::string& appID) {
  auto n = builderToolsNeighbours();
  ToolSet inner = appTools(desk, appID, ToolMode::build);

  ToolSet out;
  out.defs = inner.defs.is_array() ? inner.defs : json::array();
  std::set<std::string> names;
  for (const json& d : out.defs) names.insert(stringIn(d, "name"));
  // Adds without looking for duplicates, but records each name, which the space tool loop below
  // relies on to skip the taken ones.
  auto add = [&](const json& defs) {
    for (const json& d : defs) {
      out.defs.push_back(d);
      names.insert(stringIn(d, "name"));
    }
  };
  add(showToolsInBuildOrder());
  add(json::array({walkToolDef()}));
  add(siteToolDefs());

  // The space tools that no earlier tool already names, each told which
  // space it works on.
  auto spaceNames = std::make_shared<std::set<std::string>>();
  json spaceDefs = n->spaceTools ? n->spaceTools() : json::array();
  for (const json& def : spaceDefs) {
    std::string name = stringIn(def, "name");
    // The first tool of a name wins. As each space tool's name is recorded too, a second space
    // tool of that name is also skipped.
    if (name.empty() || names.contains(name)) continue;
    json copy = copyTool(def);
    copy["description"] = std::string(kSpacePrefix) + stringIn(def, "description");
    // Indexing a missing key creates a null, so each type test below also covers a missing part. A
    // "required" of ["id"] becomes ["id", "space"], and a missing one becomes ["space"].
    json& schema = copy["input_schema"];
    if (!schema.is_object()) schema = json{{"type", "object"}};
    if (!schema["properties"].is_object()) schema["properties"] = json::object();
    schema["properties"]["space"] = json{{"type", "string"}, {"description", kSpaceProperty}};
    if (!schema["required"].is_array()) schema["required"] = json::array();
    schema["required"].push_back("space");
    out.defs.push_back(std::move(copy));
    names.insert(name);
    spaceNames->insert(name);
  }

  // The executor keeps this bare pointer, so the desk must outlive the tool set.
  apphost::Desk* d = &desk;
  struct SpaceRuns {
    std::mutex mu;
    std::map<std::string, core::LocalTools> of;  // by space id
  };
  // Held by shared pointer, so copies of the executor share one set of tools per space.
  auto spaceRuns = std::make_shared<SpaceRuns>();
  out.run = [d, appID, n, spaceNames, spaceRuns, next = std::move(inner.run)](const std::string& name,
                                                                              const json& input) -> json {
    if (spaceNames->contains(name)) {
      auto space = spaceOf(input);
      if (!space) return refusal("which space? give space: its id");
      if (n->spaceToolsFor) {
        core::LocalTools run;
        {
          // Making the tools under the lock gives two calls for a new space the same set. The tool
          // itself runs on a copy after the lock is released, so a slow call holds up no other.
          std::lock_guard lock(spaceRuns->mu);
          auto& slot = spaceRuns->of[*space];
          if (!slot) slot = n->spaceToolsFor(*d, *space);
          run = slot;
        }
        return run(name, input);
      }
      if (!n->spaceToolRun) {
        return refusal("spaces are not part of this build yet, so " + name +
                       " cannot run: leave the space as it is and tell the person");
      }
      auto answer = n->spaceToolRun(*d, *space, name, input);
      return answer ? *answer : refusal("no such tool: " + name);
    }
    if (auto answer = showToolLocal(name, input)) return *answer;
    if (name == "walkthrough") {
      if (n->walkToolRun) return n->walkToolRun(*d, appID, input);
      return refusal("walkthroughs are not part of this build yet: check the flow with see_app "
                     "and read_log instead");
    }
    if (name == "host_site") {
      if (n->siteToolRun) return n->siteToolRun(*d, appID, input);
      return refusal("hosting websites is not part of this build yet: tell the person the site "
                     "cannot be put online from here yet");
    }
    if (name == "publish_part") {
      if (n->publishPartRun) return n->publishPartRun(*d, input);
      return refusal("public addresses are not part of this build yet: tell the person it cannot "
                     "be published from here yet");
    }
    if (name == "site_kit") {
      if (n->siteKitRun) return n->siteKitRun(input);
      return refusal("the site kit is not part of this build yet: lay the website out as plain "
                     "pages with one shared site.css");
    }
    if (name == "site_tidy") {
      if (n->siteTidyRun) return n->siteTidyRun(*d, appID, input);
      return refusal("the site check is not part of this build yet: check the pages' links and "
                     "titles yourself with read_file and see_app");
    }
    if (!next) return refusal("no such tool: " + name);
    return next(name, input);
  };
  return out;
}

}  // namespace tessary::builder
