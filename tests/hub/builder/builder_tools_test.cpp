/*
 * Checks what the builder's agent is given for one app: the brief as text, and the tool set as a
 * list of definitions plus one run function that takes a tool's name and input. Other subsystems
 * reach both through a table of callbacks, the neighbours, which a test fills with recording
 * lambdas before it calls builderBrief or builderTools. That table is shared by the whole process,
 * so the fixture clears it around each test. Definitions are compared by name, order and schema,
 * and calls by what the lambdas recorded.
 */
#include "hub/builder/builder_tools.h"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "hub/builder/app_tools.h"
#include "hub/core/config.h"
#include "hub/core/dirs.h"
#include "test_support.h"

namespace tessary::builder {
namespace {

namespace fs = std::filesystem;
using apphost::Desk;
using base::json;
using tessary::testing::namesOf;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// The full expected wording, so that the brief can be compared to the last byte. It opens with its
// own blank line because it follows straight after whichever section came last.
constexpr const char* kNextSteps =
    "\n\n# Next steps\n\nWhen you finished a change and there are natural next steps, end your "
    "reply with one line:\n`Next: <ask> | <ask> | <ask>`: up to three short asks the person might "
    "send next, each under 60 characters, in their language, worded as they would ask it (Next: "
    "Add a dark mode | Let people export to CSV). Keep the word Next: in English. Tessary shows "
    "them as buttons and hides the line. Leave it out when you asked the person something, when "
    "the change failed, or when nothing obvious follows.";

// The result points into defs and is good only while that array lives unchanged; pass the defs of
// a ToolSet held in a variable, not a temporary. Null means no definition has the name.
const json* defNamed(const json& defs, const std::string& name) {
  for (const json& d : defs) {
    if (d.value("name", "") == name) return &d;
  }
  return nullptr;
}

// A desk with one small app, notes, in a temporary folder. The neighbours start out empty, so a
// test sees just the callbacks it sets itself.
class BuilderTools : public ::testing::Test {
 protected:
  void SetUp() override {
    setBuilderNeighbours({});
    setAppToolNeighbours({});
    // The history lies under the data directory and not in tmp, so it would outlast a test if it
    // were not removed here.
    fs::remove_all(core::DataDir() + "/desk-apps-history");
    cfg = core::Defaults();
    cfg.DeskPort = 0;
    cfg.PluginsRepo = tmp.file("repo");
    cfg.AppsDir = tmp.file("mine");
    std::string dir = cfg.AppsDir + "/notes";
    // Makes the app's own folder on the way, which the files written below need.
    fs::create_directories(dir + "/sub");
    fs::create_directories(dir + "/data");
    writeAll(dir + "/plugin.json", R"({"name":"Notes","permissions":["python"]})");
    writeAll(dir + "/index.html", "<title>Notes</title>");
    writeAll(dir + "/main.py", "def hello(args):\n    return 1\n");
    writeAll(dir + "/sub/a.js", "x");
    // Stored data of the app, put there to be left out: the briefs expected below list the other
    // four files and not this one.
    writeAll(dir + "/data/kv.json", "{}");
    // Comes last because the desk is built from cfg, whose paths must be set by then.
    desk = Desk::NewDesk(cfg);
  }
  void TearDown() override {
    // The callbacks hold references to locals of the test body, which are gone by now. Left in the
    // table, they would be called with dead references by whatever uses the neighbours next.
    setBuilderNeighbours({});
    setAppToolNeighbours({});
  }

  apphost::App notes() {
    auto a = apphost::app(desk->dirs(), "notes");
    // The error is read only when the check fails, as the streamed part of the macro runs only
    // then; an expected that holds a value has no error to ask for. The check is not fatal, so the
    // empty App below lets the test go on to its own failures.
    EXPECT_TRUE(a.has_value()) << a.error().message();
    return a.value_or(apphost::App{});
  }

  // Declared first and so destroyed last: the folder is still there while the desk goes.
  TempDir tmp;
  core::Config cfg;
  std::shared_ptr<Desk> desk;
};

TEST_F(BuilderTools, TheBriefIsTheTwoTextsTheAppItsNeighboursAndTheNextSteps) {
  // Each callback notes its call here, so the test can tell the order and that none ran twice.
  std::vector<std::string> asked;
  BuilderNeighbours n;
  n.spaceNeighbours = [&](Desk&, const std::string& id) {
    asked.push_back("spaces " + id);
    return std::string("\n\n# The apps beside this one\n");
  };
  n.notesBrief = [&](Desk&, const std::string& id) {
    asked.push_back("notes " + id);
    return std::string("\n\n# The person's notes\n");
  };
  n.researchBrief = [&](Desk&, const std::string& id) {
    asked.push_back("research " + id);
    return std::string("\n\n# Research\n");
  };
  setBuilderNeighbours(n);

  apphost::App app = notes();
  std::string brief = builderBrief(*desk, app);

  std::string builder = deskBuilderText();
  std::string contract = appContractText();
  // Both texts are laid into the program; about 25,000 and 13,500 bytes.
  EXPECT_GT(builder.size(), 20000u);
  // A floor well under the real size (9,000 against about 13,500) lets the wording change, yet
  // fails when the text is missing or cut short.
  EXPECT_GT(contract.size(), 9000u);
  std::string section = "\n\n# This app\n\nid: notes\nfolder: " + app.dir +
                        "\nopens at: http://notes.localhost:<port>/app/notes/\n"
                        "files now: index.html, main.py, plugin.json, sub/a.js\n";
  EXPECT_EQ(brief, builder + "\n\n" + contract + section +
                       "\n\n# The apps beside this one\n\n\n# The person's notes\n\n\n# Research\n" +
                       kNextSteps);
  EXPECT_EQ(asked, (std::vector<std::string>{"spaces notes", "notes notes", "research notes"}));
}

TEST_F(BuilderTools, WithoutNeighboursTheSectionsAreLeftOut) {
  // With no callbacks set, the file list must run straight into the next steps, without an empty
  // heading or extra blank lines.
  std::string brief = builderBrief(*desk, notes());
  EXPECT_TRUE(brief.ends_with("files now: index.html, main.py, plugin.json, sub/a.js\n" +
                              std::string(kNextSteps)));
}

TEST_F(BuilderTools, TheTextsNameTheBridgeAsThisProgramDoes) {
  for (const std::string& text : {deskBuilderText(), appContractText()}) {
    EXPECT_EQ(text.find("devor"), std::string::npos);
    EXPECT_NE(text.find("ostrel"), std::string::npos);
    EXPECT_NE(text.find("data-corvane-theme"), std::string::npos);
  }
  // Every tool the brief tells the agent to call is one the build offers.
  ToolSet set = builderTools(*desk, "notes");
  std::set<std::string> offered;
  for (const std::string& n : namesOf(set.defs)) offered.insert(n);
  // Kept by hand: a tool newly named in the brief has to be added here to be checked. Each name is
  // looked for both among the offered tools and in the builder text.
  for (const char* tool :
       {"list_files", "read_file", "write_file", "edit_file", "delete_file", "run_python",
        "read_log", "see_app", "view_attachment", "keep_attachment", "other_apps",
        "read_other_app", "read_build_chat", "record_deployment", "app_deployments",
        "show_on_app", "ask_on_app", "options", "storyboard", "note_assumptions", "walkthrough",
        "host_site", "site_kit", "site_tidy", "publish_part"}) {
    SCOPED_TRACE(tool);
    EXPECT_TRUE(offered.contains(tool));
    EXPECT_NE(deskBuilderText().find(tool), std::string::npos);
  }
}

// The smallest definitions that will do: the name doubles as the description, and the schema has
// no properties and no required list.
json spaceDefsOf(std::initializer_list<const char*> names) {
  json list = json::array();
  for (const char* n : names) {
    list.push_back(json{{"name", n}, {"description", n},
                        {"input_schema", {{"type", "object"}, {"properties", json::object()}}}});
  }
  return list;
}

TEST_F(BuilderTools, TheToolsComeInTheirOrderAfterTheAppTools) {
  // The expected list starts from what appTools gives, so a change among the app tools does not
  // break this test. The 10 are the names in the first loop below, from show_on_app to
  // publish_part.
  std::vector<std::string> app = namesOf(appTools(*desk, "notes").defs);
  // The spaces subsystem defines its tools; without it none is offered.
  EXPECT_EQ(namesOf(builderTools(*desk, "notes").defs).size(), app.size() + 10);
  BuilderNeighbours n;
  n.spaceTools = [] { return spaceDefsOf({"list_apps", "read_space", "set_space"}); };
  setBuilderNeighbours(n);
  ToolSet set = builderTools(*desk, "notes");
  std::vector<std::string> got = namesOf(set.defs);

  std::vector<std::string> want = app;
  for (const char* n : {"show_on_app", "ask_on_app", "options", "storyboard", "note_assumptions",
                        "walkthrough", "host_site", "site_kit", "site_tidy", "publish_part"}) {
    want.push_back(n);
  }
  for (const char* name : {"list_apps", "read_space", "set_space"}) want.push_back(name);
  EXPECT_EQ(got, want);

  // A set drops repeats, so the sizes agree only if each name came once.
  std::set<std::string> once(got.begin(), got.end());
  EXPECT_EQ(once.size(), got.size()) << "a name offered twice";
}

TEST_F(BuilderTools, EveryDefinitionIsAnObjectSchemaWhoseRequiredKeysItHas) {
  // No neighbours are set, so this covers the app tools and the builder's own, without space
  // tools.
  ToolSet set = builderTools(*desk, "notes");
  for (const json& d : set.defs) {
    SCOPED_TRACE(d.value("name", "?"));
    ASSERT_TRUE(d.contains("description") && d["description"].is_string());
    const json& s = d["input_schema"];
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s.value("type", ""), "object");
    ASSERT_TRUE(s["properties"].is_object());
    // The list may be absent, for a tool that can be called with no input.
    if (s.contains("required")) {
      for (const json& key : s["required"]) EXPECT_TRUE(s["properties"].contains(key.get<std::string>())) << key;
    }
  }
}

TEST_F(BuilderTools, SpaceToolsAreCopiesThatNeedASpaceAndSkipNamesAlreadyOffered) {
  // Two names clash, list_files with an app tool and site_kit with one of the builder's own; two
  // are new. Of the new ones, tasks has a required list and read_space has none, so both ways of
  // adding the space are run.
  json shared = json::array({
      json{{"name", "list_files"}, {"description", "a space's files"},
           {"input_schema", {{"type", "object"}, {"properties", json::object()}}}},
      json{{"name", "site_kit"}, {"description", "twice"},
           {"input_schema", {{"type", "object"}, {"properties", json::object()}}}},
      json{{"name", "tasks"}, {"description", "The task list."},
           {"input_schema",
            {{"type", "object"}, {"properties", {{"op", {{"type", "string"}}}}}, {"required", {"op"}}}}},
      json{{"name", "read_space"}, {"description", "This space."},
           {"input_schema", {{"type", "object"}, {"properties", json::object()}}}},
  });
  const json before = shared;
  BuilderNeighbours n;
  n.spaceTools = [&] { return shared; };
  setBuilderNeighbours(n);

  ToolSet set = builderTools(*desk, "notes");
  std::vector<std::string> got = namesOf(set.defs);
  // On a clash the earlier definition stays and the space's one is dropped.
  EXPECT_EQ(std::count(got.begin(), got.end(), "list_files"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "site_kit"), 1);
  // Space tools are appended last, so the two that survive are the tail, in the order they were
  // given.
  EXPECT_EQ(std::vector<std::string>(got.end() - 2, got.end()),
            (std::vector<std::string>{"tasks", "read_space"}));

  const json* tasks = defNamed(set.defs, "tasks");
  ASSERT_NE(tasks, nullptr);
  EXPECT_EQ((*tasks)["description"], "Space tool (when the person asks for it): The task list.");
  // The space is added behind the keys already there: ["op"] becomes ["op","space"]. Without a
  // list, as with read_space below, one is made that holds just the space.
  EXPECT_EQ((*tasks)["input_schema"]["required"], json::array({"op", "space"}));
  EXPECT_EQ((*tasks)["input_schema"]["properties"]["space"],
            (json{{"type", "string"},
                  {"description",
                   "The space's id (\"The apps beside this one\" names this app's spaces; "
                   "read_space with a space id shows one)."}}));
  const json* read = defNamed(set.defs, "read_space");
  EXPECT_EQ((*read)["input_schema"]["required"], json::array({"space"}));
  EXPECT_EQ(shared, before) << "the shared definitions were changed";
}

TEST_F(BuilderTools, ASpaceToolNeedsASpaceID) {
  std::vector<std::string> ran;
  BuilderNeighbours n;
  n.spaceTools = [] { return spaceDefsOf({"tasks", "set_space"}); };
  n.spaceToolRun = [&](Desk&, const std::string& space, const std::string& name,
                       const json&) -> std::optional<json> {
    ran.push_back(name + " " + space);
    return json{{"ok", true}, {"text", "done"}};
  };
  setBuilderNeighbours(n);
  ToolSet set = builderTools(*desk, "notes");

  struct Case {
    const char* name;
    json input;
  };
  // The length limit is met from both sides: 49 letters are refused here, and 48 pass further
  // down. There home-2 also shows that a digit and an inner dash are allowed, while a leading dash
  // is not.
  const Case refused[] = {
      {"missing", json::object()},
      {"not a space id", json{{"space", "My Space"}}},
      {"not a string", json{{"space", 7}}},
      {"too long", json{{"space", std::string(49, 'a')}}},
      {"a leading dash", json{{"space", "-home"}}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set.run("tasks", c.input),
              (json{{"ok", false}, {"text", "which space? give space: its id"}}));
  }
  // The id is checked before the runner is called, so a refusal has no effect on a space.
  EXPECT_TRUE(ran.empty()) << "a refused call reached the space";

  EXPECT_EQ(set.run("set_space", json{{"space", "home-2"}, {"groups", json::array()}})["ok"], true);
  EXPECT_EQ(set.run("tasks", json{{"space", std::string(48, 'a')}})["ok"], true);
  EXPECT_EQ(ran, (std::vector<std::string>{"set_space home-2", "tasks " + std::string(48, 'a')}));
}

// A build's calls of one space go to one executor, so what it keeps (a
// make sent again after its answer was lost) lasts the build, and no longer.
TEST_F(BuilderTools, ABuildKeepsOneSpaceExecutorPerSpace) {
  std::vector<std::string> made;
  BuilderNeighbours n;
  n.spaceTools = [] { return spaceDefsOf({"new_space"}); };
  // Called to make an executor for a space, not to run a tool. Noting the space here counts the
  // executors made.
  n.spaceToolsFor = [&](Desk&, const std::string& space) -> core::LocalTools {
    made.push_back(space);
    // Held by shared pointer, so that copies of the executor go on counting together. The number
    // in the answer then tells whether a call met an executor already in use or a fresh one.
    auto calls = std::make_shared<int>(0);
    return [calls, space](const std::string&, const json&) {
      return json{{"ok", true}, {"text", space + " call " + std::to_string(++*calls)}};
    };
  };
  setBuilderNeighbours(n);
  ToolSet build = builderTools(*desk, "notes");
  EXPECT_EQ(build.run("new_space", json{{"space", "work"}})["text"], "work call 1");
  EXPECT_EQ(build.run("new_space", json{{"space", "work"}})["text"], "work call 2");
  EXPECT_EQ(build.run("new_space", json{{"space", "home"}})["text"], "home call 1");
  // A second set for the same app, while the first still exists: its count starts at 1 again, so
  // executors belong to the set and not to the app or the desk.
  ToolSet next = builderTools(*desk, "notes");
  EXPECT_EQ(next.run("new_space", json{{"space", "work"}})["text"], "work call 1");
  // Four calls but three executors: the second call for work reused the first one's.
  EXPECT_EQ(made, (std::vector<std::string>{"work", "home", "work"}));
}

TEST_F(BuilderTools, ToolsOfSubsystemsNotHereYetAnswerNotOk) {
  BuilderNeighbours n;
  // The tool is offered, but neither spaceToolRun nor spaceToolsFor is set to carry it out.
  n.spaceTools = [] { return spaceDefsOf({"tasks"}); };
  setBuilderNeighbours(n);
  ToolSet set = builderTools(*desk, "notes");
  struct Case {
    const char* name;
    json input;
  };
  // The space id given to tasks is a valid one; otherwise the answer would be the question which
  // space, and not the one looked for here.
  const Case cases[] = {
      {"walkthrough", json{{"title", "add"}}},
      {"host_site", json::object()},
      {"site_kit", json{{"part", "rules"}}},
      {"site_tidy", json::object()},
      {"publish_part", json{{"deployment", "d1"}}},
      {"tasks", json{{"space", "home"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json r = set.run(c.name, c.input);
    EXPECT_EQ(r["ok"], false);
    // Fatal, because reading a value that is not a string as one throws.
    ASSERT_TRUE(r["text"].is_string());
    EXPECT_NE(r["text"].get<std::string>().find("not part of this build yet"), std::string::npos)
        << r["text"];
  }
}

TEST_F(BuilderTools, EachNameGoesToItsRunnerAndTheRestToTheAppTools) {
  std::vector<std::string> ran;
  // Notes the call and returns the same words as the tool's answer. The callbacks below capture
  // this lambda by reference, so it has to outlive their use in the set.
  auto answer = [&](std::string what) {
    ran.push_back(what);
    return json{{"ok", true}, {"text", what}};
  };
  BuilderNeighbours n;
  n.walkToolRun = [&](Desk&, const std::string& app, const json&) { return answer("walk " + app); };
  n.siteToolRun = [&](Desk&, const std::string& app, const json&) { return answer("host " + app); };
  // The callbacks are not told the same things: this one gets the desk but no app, and the site
  // kit's gets neither. They record a field of the input instead, which shows that it was passed
  // on.
  n.publishPartRun = [&](Desk&, const json& in) { return answer("publish " + in.value("deployment", "")); };
  n.siteKitRun = [&](const json& in) { return answer("kit " + in.value("part", "")); };
  n.siteTidyRun = [&](Desk&, const std::string& app, const json&) { return answer("tidy " + app); };
  setBuilderNeighbours(n);
  ToolSet set = builderTools(*desk, "notes");

  // The show tools are answered by their checks.
  EXPECT_EQ(set.run("options", json::object()),
            (json{{"ok", false}, {"text", "give 2 or 3 options"}}));
  set.run("walkthrough", json::object());
  set.run("host_site", json::object());
  set.run("publish_part", json{{"deployment", "d1"}});
  set.run("site_kit", json{{"part", "looks"}});
  set.run("site_tidy", json::object());
  // The options call left no entry, so no neighbour was asked about it; the others arrived once
  // each, in the order of the calls.
  EXPECT_EQ(ran, (std::vector<std::string>{"walk notes", "host notes",
                                           "publish d1", "kit looks", "tidy notes"}));

  // An app tool: the app tools' executor reads the app.
  json listed = set.run("list_files", json::object());
  EXPECT_EQ(listed["ok"], true);
  EXPECT_NE(listed["text"].get<std::string>().find("sub/a.js"), std::string::npos);
  // A name that nobody offers also ends up at the app tools, whose refusal repeats it.
  EXPECT_EQ(set.run("no_such", json{{"path", "x"}})["text"], "no such tool: no_such");
}

}  // namespace
}  // namespace tessary::builder
