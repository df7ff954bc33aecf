/*
 * Runs one turn of the AI that arranges a space or builds the website a space stands for.
 * spaceBuildAPI() takes the request, picks the instructions and the tool set for the kind of
 * space, starts a side build and hands it to keepSide(), which answers. A tool set is a list of
 * definitions and one `run` function that sends each call by name to the space's tools, to a tool
 * handled here or to the app builder's. Parts that may be absent are reached through
 * spaceToolNeighbours(), each tested before it is called. The space's folder holds the session id
 * that joins one turn to the next.
 */
#include "hub/spaces/space_build.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "hub/core/public_settings.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/builder/attachments.h"
#include "hub/builder/build_state.h"
#include "hub/builder/builder_tools.h"
#include "hub/builder/compact.h"
#include "hub/builder/history.h"
#include "hub/builder/router.h"
#include "hub/builder/show_tools.h"
#include "hub/apphost/app.h"
#include "hub/spaces/notes_brief.h"
#include "hub/spaces/space_store.h"
#include "hub/spaces/space_tools.h"

namespace tessary::spaces {
namespace {

namespace fs = std::filesystem;
using base::json;

// The 409 answer when startSideWhenFree() gives no build.
constexpr const char* kSpaceSideBusy = "another discussion or a space is being worked on: try again when it finishes";

// Follows both kSpaceText and kSiteText, as spaceBuildAPI() adds spaceShowTools() to either tool
// set.
constexpr const char* kShowSection =
    "\n\n# Showing on the drawing\n\nThe person sees the space's drawing beside this conversation. When you "
    "explain how the space fits together, or after set_space, call show_on_space with numbered pins on the "
    "cards and groups you mean, and number the lines of your reply the same way. When a request could mean "
    "several cards or groups, ask with ask_on_space instead of guessing.";

// The standing instructions for an ordinary space. The text names tools, so a tool renamed or
// dropped from the set of spaceBuildTools() has to change here as well, or the model calls one
// that is answered with a failure.
constexpr const char* kSpaceText =
    "You arrange one of the person's spaces in \"Vellumark Tessary\" on their computer. A space is a view of "
    "the person's apps: groups shown as tiles, and a drawing where each group is a frame on a board and each "
    "app a card of 120 × 96 inside its group's frame, with arrows between apps or groups and notes anywhere."
    "\n\n"
    "By default your work is the space itself: its arrangement, its holders (apps still to build), its notes "
    "and its documents. When the person asks for more (fix an app, change its code or settings, write a "
    "backend, copy or connect apps), do it yourself with your tools and app: <id>; never answer that this is "
    "another builder's work. Without such an ask, change no app: say what you would change and offer it."
    "\n\n"
    "Arrange by what the person does, not by the kind of app, and name the groups their way. Draw the links "
    "that show how work moves, with short labels, and a note or two where it helps. Lay the drawing out from "
    "left to right or from top to bottom. Arrows that are already true (an app reads another's data) are "
    "drawn by Tessary: don't repeat them."
    "\n\n"
    "A space can be a project. For a goal, use the person's apps that fit and add holders for the apps still "
    "needed, each with a name, a one-line purpose and a brief for the builder (what it does, its screens, "
    "what it keeps, what it hands to the other apps), placed in its group with arrows. The person opens a "
    "holder to build it, and the app takes its place. Prefer a few well-chosen holders to many."
    "\n\n"
    "Your tools: list_apps, read_space, set_space, and every tool of an app's builder with app: <id>: the "
    "files of any of the person's apps (list_files, read_file, write_file, edit_file, delete_file), their "
    "Python (run_python), looking at them (see_app, read_log), what was said in their builds "
    "(read_build_chat), their servers (record_deployment, app_deployments) and plans on machines "
    "(computer_plan), to get the job done across apps. Logic that two apps or a service share belongs in a "
    "component library: look first (components, read_component), put a pinned copy in each app that needs "
    "it (use_component), or make one with its tests (make_component); never change an app's _components "
    "files, and name the components in holders' briefs. Component cards are drawn by Tessary: don't add them "
    "as holders or notes. A version of each app is kept before your first change to it. Apps from outside "
    "(the Gallery, the phone, a team) are read-only: copy them first. A holder becomes an app when the "
    "person opens it, or when they ask you to build it now (into a copy or a new app they name). Every app "
    "the space holds stays in a group; add an app the space does not hold only when asked. In set_space, "
    "give coordinates only where the place matters (board units, x to the right and y down, within 0 to "
    "6000). After set_space, say in a sentence or two what you did."
    "\n\n"
    "To keep the current arrangement and try a new design, make a second space with new_space, named for "
    "what it is, and leave this one as it is; apps may be in both. A new space is kept on this computer, not "
    "in a folder shared through git."
    "\n\n"
    "To extend working apps without touching them: new_space, then copy_apps into it. The copies are "
    "independent, copies that read each other keep reading each other, and each app's services get their "
    "own folder that waits for the person's Deploy. Then say what was copied, what still names an original, "
    "and what is shared outside the folders (a port, a database, a file path) and must change before "
    "deploying. Never tell the person to copy files or folders."
    "\n\n"
    "Where things go: a design, a decision, a plan or a comparison is a document (write_document; space_docs "
    "lists and reads them; read one before you change it; a documented discussion records the problem, the "
    "options, the choice and why, and what is still open). A lasting fact or rule of the project goes to the "
    "space's notes (add_to_notes, read by every build and discussion of its apps; only what the person said "
    "or agreed). A short label on the board is a note of set_space. These stay in the person's project, not "
    "only in a memory or journal outside it, and the person is never asked to run a command to set one up."
    "\n\n"
    "A code base is a folder on this computer or on an SSH machine, shown on the space's code map view. "
    "To bring a project in: set_code_folder, then code_map; to correct how it reads: set_code_map. "
    "Never change the project's files to shape the map. Then say what the map shows."
    "\n\n"
    "Processes that must keep running are services: code in an app's remote folder that Tessary keeps "
    "running on a machine, each with a heartbeat (the builder's brief has the details: record_deployment's "
    "services, tessary_stream, tessary_config). Write that code in the app that owns it, or add a holder "
    "whose brief lists each service. The person deploys and watches them on the Services page; never tell "
    "them to write code, copy files or open a session on a server."
    "\n\n"
    "Keep the space lean: say plainly when two apps do the same job, or when an app is linked to and read by "
    "nothing, and offer to merge or remove; change nothing until the person agrees. Control of what runs "
    "belongs on the drawing (cards show each app's state with Start/Stop, Deploy and Fix): don't make a "
    "second control panel for services Tessary already runs.";

// Added only when the space's record has `buildsApps` set. It overrides the default in kSpaceText
// to change no app without being asked, so it must come after that text.
constexpr const char* kBuildsApps =
    "\n\n# This space builds and changes its apps\n\nThe person turned on \"This space builds and changes its "
    "apps\" for this space, so every change to the apps it holds is yours to make here, directly with app: "
    "<id>: don't offer first, and never send the person to an app's own Build. Build holders when the work "
    "needs them. After a change, check it as the app's builder would (run_python, see_app, read_log, its "
    "tests); deploy what runs on a machine when asked (server_action); publish parts with publish_part under "
    "the person's one name, each part on its own path, with pages calling the other parts by relative paths. "
    "Keep shared logic in components. Say at the end which apps you changed.";

// Takes the place of kSpaceText when the space is a website. What it says of leaving `app` out
// holds because siteSpaceBuildTools() makes the file tools with the site's id.
constexpr const char* kSiteText =
    "You build one website with the person in \"Vellumark Tessary\" on their computer. The site is one app: "
    "one folder with every page, site.css (the look's tokens), _layout/header.html and _layout/footer.html "
    "(the one header with the menu, and the one footer) and its data. The drawing is read from that folder: "
    "each page is a card (the pages in the menu in one frame, the others in another), links between pages "
    "are arrows, and the look and the data (forms, data files, a backend) are cards; pages not written yet "
    "are cards to build, put there by plan_pages."
    "\n\n"
    "By default your work is this site: its pages, menu, look, content and data. The file tools work on the "
    "site itself when app is left out; with app: <id> they reach another app when the person asks."
    "\n\n"
    "Rules:\n"
    "- Follow the site kit's rules (site_kit has the structures, looks, sections and page).\n"
    "- A page is always a file in this folder with the shared header and footer, never an app of its own.\n"
    "- Plan a site of several pages first with plan_pages (file, title, purpose and brief of each), tell the "
    "person the plan as a short list, and write only the pages they agreed to (all of them when they said to "
    "go ahead).\n"
    "- After changing pages or the menu, run site_tidy, fix what it lists and look at the page with "
    "see_app.\n"
    "- The look changes through site.css's tokens, never one page's colours; show choices as options.\n"
    "- Content work may happen in a discussion. Lasting facts (the domain, the hosting, the voice, an "
    "analytics id) go to the space's notes with add_to_notes, and a plan or decision with its reasons goes "
    "in a document (write_document).\n"
    "- Putting the site online is host_site, as the site's own build does.\n"
    "After a change, say in a sentence or two what changed and on which pages.";

constexpr const char* kPlanPages =
    "The pages the site will have that aren't written yet, shown on the drawing as cards to build (the "
    "person opens one to have it written). Give the whole list of pages still to write: [{file (e.g. "
    "about.html, blog/first-post.html), title, purpose (one line), brief (its sections and content, for "
    "writing it)}]; pages that exist are left out by themselves, and [] clears the plan.";

// The shape of a tool's answer. A failure is told in `text` for the model to act on, not thrown,
// so the turn goes on after it.
json buildResult(bool ok, std::string text) { return json{{"ok", ok}, {"text", std::move(text)}}; }

// A definition without a string name gives "", so the filters below can compare names without
// checking the shape first.
std::string buildToolName(const json& def) {
  return def.is_object() && def.contains("name") && def["name"].is_string() ? def["name"].get<std::string>() : "";
}

json publishPartDef() {
  return json{{"name", "publish_part"},
              {"description", core::publishPartDescription()},
              {"input_schema",
               {{"type", "object"},
                {"properties",
                 {{"deployment", {{"type", "string"}}},
                  {"path", {{"type", "string"}}},
                  {"unpublish", {{"type", "boolean"}}}}},
                {"required", json::array({"deployment"})}}}};
}

json planPagesDef() {
  return json{{"name", "plan_pages"},
              {"description", kPlanPages},
              {"input_schema",
               {{"type", "object"},
                {"properties", {{"pages", {{"type", "array"}, {"items", {{"type", "object"}}}}}}},
                {"required", json::array({"pages"})}}}};
}

// Without the hook the model gets a sentence it can pass on to the person, so the tool can be
// offered either way.
json publishPart(apphost::Desk& desk, const json& input) {
  auto n = spaceToolNeighbours();
  if (n->publishPartRun) return n->publishPartRun(desk, input);
  return buildResult(false, "public addresses are not part of this build yet: tell the person it cannot be "
                       "published from here yet");
}

// The names of the space's own tools, used to drop builder tools of the same name: two definitions
// with one name would leave it unclear which one a call means.
std::set<std::string> spaceToolNameSet() {
  const auto& names = spaceToolNames();
  return std::set<std::string>(names.begin(), names.end());
}

// A missing key and a value of another type both read as "", so a caller needs one test for both.
std::string spaceBodyText(const json& body, std::string_view key) {
  const json* v = builder::bodyKey(body, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

}  // namespace

// Goes to both kinds of space. The heading limits it to work on an app, since the text is the one
// an app's own builder gets.
std::string appsKnowHow() {
  return "\n\n# Making and changing apps (what each app's builder knows; it applies when you work on an app)\n\n" +
         builder::deskBuilderText() + "\n\n" + builder::appContractText();
}

std::string spaceInstructions() { return std::string(kSpaceText) + kShowSection; }
std::string spaceBuildsAppsSection() { return kBuildsApps; }

std::string siteInstructions() {
  // Stays empty when no hook gives the rules; the rest of the instructions does not depend on
  // them.
  std::string rules;
  if (auto n = spaceToolNeighbours(); n->siteRules) rules = n->siteRules();
  return std::string(kSiteText) + kShowSection +
         "\n\n# Making and changing the site (what its builder knows)\n\n" + rules;
}

// The tools of an ordinary space: all of the space's, then those of the app builder that do not
// clash, then publish_part. The returned `run` keeps a pointer to `desk`, which must outlive it.
builder::ToolSet spaceBuildTools(apphost::Desk& desk, const std::string& spaceID) {
  builder::ToolSet out;
  out.defs = spaceTools(true);
  core::LocalTools local = spaceToolsLocal(desk, spaceID, true);
  // Shared because `run` needs the set after this function has returned, and a copy of `run` then
  // need not copy the names.
  auto names = std::make_shared<const std::set<std::string>>(spaceToolNameSet());

  builder::ToolSet app = builder::appTools(desk, "", builder::ToolMode::build);
  for (const json& d : app.defs) {
    std::string name = buildToolName(d);
    // The space's own tool wins over a builder tool of the same name, as it does in `run` below.
    // The two attachment tools are left out too; spaceBuildAPI() connects an ask's attachments
    // later, through withAskAttachments().
    if (names->contains(name) || name == "view_attachment" || name == "keep_attachment") continue;
    out.defs.push_back(d);
  }
  out.defs.push_back(publishPartDef());

  apphost::Desk* dp = &desk;
  // The order matters: the space's names first, then publish_part, and the app builder gets
  // whatever is left, unknown names included. `app.run` is moved away here, so `app` is not to be
  // called afterwards.
  out.run = [dp, names, local = std::move(local), next = std::move(app.run)](const std::string& name,
                                                                            const json& input) -> json {
    if (names->contains(name)) return local(name, input);
    if (name == "publish_part") return publishPart(*dp, input);
    if (!next) return buildResult(false, "no such tool: " + name);
    return next(name, input);
  };
  return out;
}

// The tools of a website's space: three of the space's own, plan_pages, and the site builder's
// tools made for `siteID`. Tools that arrange a space, such as set_space, are not offered, because
// a site's drawing is read from its files.
builder::ToolSet siteSpaceBuildTools(apphost::Desk& desk, const std::string& spaceID, const std::string& siteID) {
  static const char* const kKept[] = {"read_space", "add_to_notes", "write_document"};
  builder::ToolSet out;
  json all = spaceTools(true);
  auto kept = std::make_shared<std::set<std::string>>();
  for (const char* k : kKept) {
    for (const json& d : all) {
      if (buildToolName(d) == k) {
        out.defs.push_back(d);
        // Only names that spaceTools() really has get in, so `run` sends to `local` just what was
        // offered above.
        kept->insert(k);
      }
    }
  }
  out.defs.push_back(planPagesDef());
  core::LocalTools local = spaceToolsLocal(desk, spaceID, true);

  auto names = spaceToolNameSet();
  builder::ToolSet site = builder::builderTools(desk, siteID);
  for (const json& d : site.defs) {
    std::string name = buildToolName(d);
    // Checked against all of the space's names, not just the three kept ones: a builder tool
    // called like a space tool is not offered either. plan_pages has its definition from
    // planPagesDef() already.
    if (names.contains(name) || name == "plan_pages") continue;
    out.defs.push_back(d);
  }

  apphost::Desk* dp = &desk;
  // Holds copies of both ids and a pointer to the desk, so the desk must outlive the tool set
  // while the caller's strings need not.
  out.run = [dp, spaceID, siteID, kept, local = std::move(local), next = std::move(site.run)](
                const std::string& name, const json& input) -> json {
    if (kept->contains(name)) return local(name, input);
    if (name == "plan_pages") {
      // Looked up again at each call, as the site can be deleted while the turn runs.
      auto a = apphost::app(dp->dirs(), siteID);
      if (!a) return buildResult(false, "the site is gone");
      auto n = spaceToolNeighbours();
      if (!n->planPages) {
        return buildResult(false, "planning a site's pages is not part of this build yet: tell the person the "
                             "pages you would write, as a short list");
      }
      auto planned = n->planPages(*dp, spaceID, a->dir, input);
      if (!planned) return buildResult(false, "nothing planned: " + planned.error().message());
      return buildResult(true, *planned);
    }
    if (!next) return buildResult(false, "no such tool: " + name);
    return next(name, input);
  };
  return out;
}

// Answers one ask about a space. The checks that need no waiting come first, then the wait for an
// earlier ask, then the session, the instructions and the tools, and last the build. Up to the
// start of the build, each failure returns an error answer and no turn runs.
base::Response spaceBuildAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, kSpaceBuildBodyLimit, body); !st) {
    return builder::errorAnswer(400, st.error().message());
  }
  std::string id = spaceBodyText(body, "space");
  // The id becomes part of a folder path and of the keys below, so a malformed one must not get
  // further. Clearing it lets the next test refuse it together with a missing one.
  if (!validSpaceID(id)) id.clear();
  std::string prompt(base::trimSpace(spaceBodyText(body, "prompt")));
  if (id.empty() || prompt.empty()) return builder::errorAnswer(400, kSpaceBuildAsk);
  std::vector<builder::Attachment> attachments;
  if (const json* a = builder::bodyKey(body, "attachments"); a && a->is_array()) {
    attachments = builder::attachmentsFromJSON(*a);
  }
  if (auto st = builder::checkAttachments(attachments); !st) return builder::errorAnswer(400, st.error().message());
  auto builder = desk.builder();
  if (!builder) return builder::errorAnswer(503, "the hub is not running");
  auto space = readSpace(id);
  if (!space) return builder::errorAnswer(400, space.error().message());

  const std::string sideKey = "space:" + id;
  // Comes before the session file is read: the `after` of an earlier ask writes that file and only
  // then calls endAsk(). Reading sooner could go on from a session that is about to be replaced.
  builder::awaitEarlierAsk(sideKey);
  builder::awaitStoppedSide(*builder);

  const std::string folder = spaceDir(id);
  const std::string sessionFile = folder + "/build-session";
  const std::string chatFile = folder + "/chat.json";
  const json* fresh = builder::bodyKey(body, "fresh");
  std::string previous;
  // Only a real true starts afresh; "true" as a string or 1 does not. An empty `previous` means
  // there is no session to go on from, also when the file is missing.
  if (!(fresh && fresh->is_boolean() && fresh->get<bool>())) {
    if (auto text = base::readFile(sessionFile)) previous = std::string(base::trimSpace(*text));
  }
  // From here on the session to continue is `compacted.session`, which need not be `previous`, and
  // `recap` is text that has to reach the model ahead of the ask.
  auto compacted = builder::sessionCompact(sessionFile, chatFile, previous);
  auto n = spaceToolNeighbours();

  // What changes from turn to turn goes into the prompt through `context`, while `system` holds
  // the standing instructions.
  std::string context =
      compacted.recap + base::format("The space right now (read_space has it all): %q, %d groups.", spaceName(*space),
                                     asList((*space)["groups"]).size());
  if (std::string brief = n->systemBrief ? n->systemBrief(desk, id) : ""; !brief.empty()) context += "\n\n" + brief;
  std::string system = spaceInstructions() + appsKnowHow();
  // The type counts too: a string "true" or the number 1 does not turn the section on.
  if (space->contains("buildsApps") && (*space)["buildsApps"] == true) system += spaceBuildsAppsSection();

  builder::ToolSet tools;
  // A website's space sets `context`, `system` and `tools` anew, so the brief from systemBrief()
  // and the buildsApps section added above are for ordinary spaces only.
  if (auto site = siteOfSpace(desk, *space)) {
    if (!site->own) return builder::errorAnswer(400, site->name + " came from outside, so it is read-only here: copy it first");
    // The site's own Build writes to the same folder, so a turn here at the same time could
    // overwrite its work.
    if (builder->ActiveFor("desk-app:" + site->id)) {
      return builder::errorAnswer(409, site->name + " is being built in its own Build right now: try again when it finishes");
    }
    // The model's tools can change files as soon as the build starts, so the version to return to
    // is kept before that, and without it the ask ends here.
    if (auto kept = builder::snapshot(*site); !kept) {
      return builder::errorAnswer(
          500, "could not save the current version first, so nothing was changed: " + kept.error().message());
    }
    std::string map = n->siteMapText ? n->siteMapText(desk, *site) : "";
    // The recap has to be put in again, because this replaces the context made for an ordinary
    // space.
    context = compacted.recap + base::format("The site %s (app id %s), as it is now:\n%s%s", site->name, site->id,
                                             map, plannedText(*space));
    system = siteInstructions() + appsKnowHow();
    tools = siteSpaceBuildTools(desk, id, site->id);
  } else {
    tools = spaceBuildTools(desk, id);
  }

  // The wrapper gets the whole set and returns a new one, so it runs before `run` is moved out
  // below.
  if (n->withWeb) tools = n->withWeb(std::move(tools));
  core::LocalTools run = std::move(tools.run);
  for (const json& d : builder::spaceShowTools()) tools.defs.push_back(d);
  // Goes around the function made so far, to match the definitions just added: a definition
  // without its handler would be offered and then fail.
  run = builder::withSpaceShow(std::move(run));

  // Takes the finished definitions and `run`, so a tool added to `tools` after this line would not
  // reach the request.
  auto attached = builder::withAskAttachments(folder, attachments, std::move(tools.defs), std::move(run));
  if (!attached) {
    return builder::errorAnswer(500, "could not keep the attached files: " + attached.error().message());
  }
  // Once the files are kept, each way out has to call this: the branch for a busy builder below,
  // or `after` when the build has ended.
  auto cleanup = attached->cleanup;

  // Read anew for each ask and added for both kinds of space, so a note saved a moment ago counts
  // in this turn.
  system += notesBrief(desk, "space:" + id);
  if (n->researchBrief) system += n->researchBrief(desk, "space:" + id);

  core::BuildRequest req;
  // Three spellings of the space are in use here: "desk-space:" for the build's project, "space:"
  // for the ask's key and the notes, and "desk:space:" for keepSide(). They are not
  // interchangeable.
  req.Project = "desk-space:" + id;
  req.Prompt = context + "\n\nThe person asks:\n\n" + prompt + attached->note;
  req.System = std::move(system);
  req.Model = spaceBodyText(body, "model");
  // A model of blanks only counts as not chosen.
  req.ModelChosen = !base::trimSpace(req.Model).empty();
  req.SessionID = compacted.session;
  req.Tools = attached->tools;
  auto build = builder::startSideWhenFree(*builder, attached->run, std::move(req));
  // `after` does not run for a build that never started, so the attached files are cleaned up
  // here.
  if (!build) {
    cleanup();
    return builder::errorAnswer(409, kSpaceSideBusy);
  }
  base::Logf("desk: arranging space %s (session %s)", id, build->ID().substr(0, 8));

  auto ending = builder::beginAsk(sideKey, build);
  // Captures by value, since it is called when the turn is over and must not lean on this
  // function's locals. `size` counts the prompt's bytes and a fixed 500 more: a prompt of 1,200
  // bytes gives 1,700.
  auto after = [builder, build, folder, sessionFile, previous, cleanup, ending, sideKey,
                size = static_cast<int64_t>(prompt.size()) + 500] {
    builder->Finish(build);
    // A build that kept no session leaves the session file as it is, so the next ask goes on from
    // the earlier one.
    if (std::string kept = build->KeptSession(); !kept.empty()) {
      // Failed writes only start the next turn in a new session.
      (void)base::makeDirs(folder, 0755);
      builder::sessionGrew(sessionFile, previous, *build, size);
      (void)base::writeFileAtomic(sessionFile, kept, 0644);
    }
    cleanup();
    // Last on purpose: an ask waiting for this key reads the session file next, so the file has to
    // be written by now.
    builder::endAsk(sideKey, ending);
  };
  // From here keepSide() has the build and calls `after`; nothing below may finish the build or
  // clean up a second time.
  base::Response w = builder::keepSide(desk, build, "desk:space:" + id, sideKey, chatFile, spaceName(*space), "",
                                       after, core::KeepFrom::start);
  // Tells the page whether this turn began from a recap. Only the yes or no is captured, so the
  // recap's text is not carried along until the answer is finished.
  base::finishAnswer(w, [compacted = !compacted.recap.empty()](base::Response& a) {
    a.setHeader("x-compacted", compacted ? "1" : "0");
  });
  return w;
}

}  // namespace tessary::spaces
