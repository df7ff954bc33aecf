// The app builders' component tools: answered in the program, and through
// a whole app build with the stand-in agent calling them over MCP.
#include "hub/code/comp_tools.h"

#include <gtest/gtest.h>

#include "base/text/format.h"

#include "code_fixture.h"
#include "fakes/desk_program.h"
#include "test_support.h"

namespace tessary::code {
namespace {

using tessary::testing::agentLog;
using tessary::testing::LogCapture;
using tessary::testing::Program;

// Both placeholders are filled through base::format: first the app's name, then the component's
// version. The tests compare the result as a whole, so a change of wording in the tool has to be
// made here as well.
const char* const kUseSentence =
    "%s now has feed_reader %s at _components/feed_reader/ (pinned): import it with `from "
    "_components.feed_reader import \u2026`. Don't change those files: changes go through the "
    "component's own Build, then the person updates.";

// Two entries are awkward on purpose. The backslash path has to land as tests/test_feed.py, and
// the text given for component.json isn't JSON and must lose to the file the tool writes from
// name, about and offers.
json feedFiles() {
  return {{"__init__.py", "def hello(name):\n    return f'hello, {name}'\n"},
          {"tests\\test_feed.py", passingTest("feed_reader")},
          {"component.json", "not written"}};
}

// Calls the tools without an agent or MCP, on behalf of one app that exists both on disk and as an
// App value.
class Tools : public CodeTest {
 protected:
  void SetUp() override {
    CodeTest::SetUp();
    notes_ = addApp(mine(), "notes", R"({"name":"Notes"})");
    // The id and the name are the only fields filled in by hand. The name comes back in the answer
    // of use_component, and an App without an id is refused there.
    app_.id = "notes";
    app_.name = "Notes";
  }
  json run(const std::string& name, const json& input) {
    return componentBuildTool(*desk_, app_, name, input);
  }
  apphost::App app_;
  std::string notes_;
};

TEST_F(Tools, DefinitionsInOrder) {
  auto defs = componentToolDefs();
  // An assert, since the checks below index up to defs[3] and would read past the end of a shorter
  // list.
  ASSERT_EQ(defs.size(), 4u);
  std::vector<std::string> names;
  for (const auto& d : defs) {
    names.push_back(d["name"]);
    EXPECT_EQ(d["input_schema"]["type"], "object");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"components", "read_component", "use_component", "make_component"}));
  // offers isn't required, and neither is lib: a make_component call without lib puts the
  // component into the library "components".
  EXPECT_EQ(defs[3]["input_schema"]["required"], json::parse(R"(["name","about","files"])"));
  EXPECT_EQ(defs[3]["input_schema"]["properties"]["offers"], json::parse(R"({"type":"array","items":{"type":"string"}})"));
  EXPECT_EQ(defs[1]["input_schema"]["required"], json::parse(R"(["lib","comp"])"));
}

TEST_F(Tools, MakeWritesTheMetaRunsTheTestsAndSaysHowTheyWent) {
  // Has to come before the first make_component, which creates the library and so ends the empty
  // answer.
  EXPECT_EQ(run("components", json::object()),
            json::parse(R"j({"ok":true,"text":"(no libraries yet: the person makes one on the Components page)"})j"));
  LogCapture::get().take();
  // The input is untidy to show what is cleaned. " Feed reader " is trimmed and gives the id
  // feed_reader. Of the four offers, the blank one and the number 3 are dropped and the other two
  // are trimmed, which leaves "parse(url) -> list" and "hello(name)".
  auto made = run("make_component", {{"name", " Feed reader "},
                                     {"about", "Reads feeds"},
                                     {"offers", {" parse(url) -> list ", "  ", 3, "hello(name)"}},
                                     {"files", feedFiles()}});
  EXPECT_EQ(made["ok"], true) << made;
  std::string text = made["text"];
  // The start and the end are checked apart because the seconds between them differ from run to
  // run.
  EXPECT_TRUE(text.starts_with("made components/feed_reader 0.1.0. Tests: Ran 1 test in ")) << text;
  EXPECT_TRUE(text.ends_with("s \u00B7 OK. Now use_component to put it into the app.")) << text;
  EXPECT_TRUE(LogCapture::get().contains("desk: components: components/feed_reader made by a builder (tests true)"));

  std::string dir = own() + "/components/feed_reader";
  EXPECT_EQ(json::parse(readAll(own() + "/components/tessary-library.json"))["name"], "Components");
  EXPECT_EQ(readAll(dir + "/component.json"),
            "{\n  \"name\": \"Feed reader\",\n  \"version\": \"0.1.0\",\n  \"about\": \"Reads feeds\",\n"
            "  \"offers\": [\n    \"parse(url) -\\u003e list\",\n    \"hello(name)\"\n  ]\n}\n");
  EXPECT_FALSE(fs::exists(dir + "/tests/test_basic.py"));
  EXPECT_TRUE(fs::exists(dir + "/tests/test_feed.py"));

  auto listed = run("components", json::object());
  // Cuts the listing at its first newline, which leaves the library's own line: id, name in
  // brackets, folder.
  EXPECT_EQ(listed["text"].get<std::string>().substr(0, listed["text"].get<std::string>().find('\n')),
            "library components (Components) in " + own() + "/components");
  // The offers are joined with "; ", and > is plain here: the escape exists only in
  // component.json. The text stops before the run time, which varies.
  EXPECT_NE(listed["text"].get<std::string>().find(
                "\n  feed_reader 0.1.0: Reads feeds; offers parse(url) -> list; hello(name); tests pass (Ran 1 test"),
            std::string::npos)
      << listed["text"];

  // Failing tests: the component stays, the answer carries the output.
  auto failing = run("make_component", {{"name", "Broken"}, {"about", "never works"},
                                        {"files", {{"tests/test_x.py", kFailingTest}}}});
  // ok is false although the component was written, so a caller can't take a failed answer to mean
  // that nothing was made. Making "Broken" again would meet an id that is already there.
  EXPECT_EQ(failing["ok"], false);
  std::string f = failing["text"];
  EXPECT_TRUE(f.starts_with("made components/broken 0.1.0. Tests: Ran 1 test in ")) << f;
  EXPECT_NE(f.find(" \u2014 they FAIL: fix the component in its own Build (the person opens it on the "
                   "Components page), or tell the person what is wrong. Output:\n"),
            std::string::npos)
      << f;
  EXPECT_TRUE(f.ends_with("FAILED (failures=1)")) << f;
  // The output's lines are joined with " | ", so the error shows up between two separators.
  EXPECT_NE(f.find(" | AssertionError: 1 != 2 | "), std::string::npos) << f;
  EXPECT_TRUE(fs::exists(own() + "/components/broken/component.json"));
}

// A build stopped while the tests of a component it makes, or a page AI's
// test run, are running ends that run with it: the tool answers at once and
// the tests do not run on for their five minutes.
TEST_F(Tools, AStoppedCallEndsTheTestsItRuns) {
  // The sleeping test writes its process id here before it sleeps, which is the sign that the
  // tests have really started.
  const std::string pidFile = tmp_.file("tests.pid");
  // %q puts the path in quotes, so it can stand as a string in the Python source. The sleep of 120
  // seconds is far longer than a call that ends at the stop should take.
  const std::string sleepy =
      "import os, time, unittest\n\nclass T(unittest.TestCase):\n    def test_it(self):\n"
      "        with open(" + base::format("%q", pidFile) + ", 'w') as f:\n            f.write(str(os.getpid()))\n"
      "        time.sleep(120)\n";
  // The calls are kept as functions so that each starts only inside the loop. Their order matters:
  // the second case tests the component "sleepy" that the first one made and left on disk when it
  // was stopped.
  struct Case {
    const char* name;
    std::function<json()> call;
  } cases[] = {
      {"make_component",
       [&] {
         return run("make_component", {{"name", "Sleepy"}, {"about", "waits"}, {"files", {{"tests/test_it.py", sleepy}}}});
       }},
      {"the page's test_component",
       [&] { return pageComponentTool(*desk_, "test_component", {{"lib", "components"}, {"comp", "sleepy"}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would find the process id left by the first and could be
    // stopped before its own tests had begun.
    fs::remove(pidFile);
    EXPECT_EQ(stoppedOnceStarted(pidFile, c.call)["ok"], false);
  }
}

TEST_F(Tools, Refusals) {
  addComponent("feeds", "feed_reader", "1.0.0");
  // The text is compared whole. Inputs are otherwise good enough to reach the check they are meant
  // for: "a file out" brings a test file, or it would be refused for having no tests, and "Feed
  // reader" turns into feed_reader, the id laid out above.
  struct Case {
    const char* name;
    const char* tool;
    json input;
    std::string text;
  } cases[] = {
      {"an unknown library", "read_component", {{"lib", "nope"}, {"comp", "x"}},
       "no library \"nope\": components lists them"},
      {"a path out", "read_component", {{"lib", "feeds"}, {"comp", "feed_reader"}, {"path", "../x"}},
       "only files inside this component"},
      {"a capital", "read_component", {{"lib", "feeds"}, {"comp", "Feeds"}, {"path", "core.py"}},
       "no such component"},
      {"a missing file", "read_component", {{"lib", "feeds"}, {"comp", "feed_reader"}, {"path", " none.py "}},
       "no such file: none.py"},
      {"no files", "make_component", {{"lib", "feeds"}, {"name", "X"}, {"about", "y"}},
       "files: the component's code and its tests, {path: content}"},
      {"files of another type", "make_component", {{"lib", "feeds"}, {"name", "X"}, {"files", "x"}},
       "files: the component's code and its tests, {path: content}"},
      {"no tests", "make_component", {{"lib", "feeds"}, {"name", "X"}, {"files", {{"core.py", "x"}}}},
       "a component comes with tests: add tests/test_<something>.py"},
      {"a file out", "make_component",
       {{"lib", "feeds"}, {"name", "Y"}, {"files", {{"tests/test_y.py", ""}, {"../../y.py", "x"}}}},
       "only files inside this component"},
      {"an existing id", "make_component",
       {{"lib", "feeds"}, {"name", "Feed reader"}, {"files", {{"tests/test_y.py", ""}}}},
       "feeds has a feed_reader already"},
      {"an unknown tool", "frobnicate", json::object(), "no such tool: frobnicate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(c.tool, c.input);
    EXPECT_EQ(got["ok"], false) << got;
    EXPECT_EQ(got["text"], c.text);
  }
  EXPECT_FALSE(fs::exists(tmp_.file("y.py")));
  // From the component's folder feeds/y, "../../y.py" would lead to this place, two levels up.
  EXPECT_FALSE(fs::exists(own() + "/y.py"));

  auto read = run("read_component", {{"lib", "feeds"}, {"comp", "feed_reader"}, {"path", "__init__.py"}});
  EXPECT_EQ(read["ok"], true);
  EXPECT_NE(read["text"].get<std::string>().find("return f'hello, {name}'"), std::string::npos) << read;
  // Without a path the answer describes the whole component. Its text is itself JSON, hence the
  // second parse, and the start of it is compared raw to hold the one-space indent.
  auto whole = run("read_component", {{"lib", "feeds"}, {"comp", "feed_reader"}});
  EXPECT_EQ(whole["ok"], true);
  auto parsed = json::parse(whole["text"].get<std::string>());
  EXPECT_EQ(parsed["component"]["id"], "feed_reader");
  EXPECT_TRUE(whole["text"].get<std::string>().starts_with("{\n \"component\": {\n  \"id\"")) << whole;

  // The same library and component are pinned into Notes just below, so the empty app alone causes
  // this refusal.
  apphost::App none;
  EXPECT_EQ(componentBuildTool(*desk_, none, "use_component", {{"lib", "feeds"}, {"comp", "feed_reader"}}),
            json::parse(R"({"ok":false,"text":"which app? give app: its id"})"));
  auto used = run("use_component", {{"lib", " feeds "}, {"comp", " feed_reader "}});
  EXPECT_EQ(used, json({{"ok", true}, {"text", base::format(kUseSentence, "Notes", "1.0.0")}}));
  EXPECT_TRUE(fs::exists(notes_ + "/_components/feed_reader/__init__.py"));
}

// The text of a tool's answer in the stand-in agent's log.
std::string resultText(const json& e) {
  // An entry without a usable result gives an empty string, so a failed call shows up as a text
  // mismatch in the test instead of an exception.
  if (!e.contains("result") || !e["result"].is_object()) return "";
  for (const auto& c : e["result"].value("content", json::array()))
    if (c.value("type", "") == "text") return c.value("text", "");
  return "";
}

// The steps build on one another. The first make_component is refused for having no tests and must
// leave no folder behind, or the second, with the same name, would be refused as an existing id.
// The last steps read and pin what the second made.
TEST(ToolsInABuild, TheAgentListsMakesReadsAndPins) {
  TempDir dir;
  json steps = json::array({
      {{"tool", "make_component"},
       {"input", {{"name", "Feed reader"}, {"about", "Reads feeds"}, {"files", {{"__init__.py", "x = 1\n"}}}}}},
      {{"tool", "make_component"}, {"input", {{"name", "Feed reader"}, {"about", "Reads feeds"}, {"files", feedFiles()}}}},
      {{"tool", "make_component"},
       {"input", {{"name", "Broken"}, {"about", "never"}, {"files", {{"tests/test_x.py", kFailingTest}}}}}},
      {{"tool", "components"}, {"input", json::object()}},
      {{"tool", "read_component"}, {"input", {{"lib", "components"}, {"comp", "feed_reader"}, {"path", "../x"}}}},
      {{"tool", "use_component"}, {"input", {{"lib", "components"}, {"comp", "feed_reader"}}}},
      {{"text", "The tracker reads feeds now."}},
  });
  json scenario = {{"log", dir.file("agent.jsonl")}, {"steps", steps}};
  writeAll(dir.file("scenario.json"), base::toJSON(scenario));
  Program program(dir, dir.file("scenario.json"));
  auto st = program.start();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto asked = tessary::testing::ask(program, {{"prompt", "please make me a water tracker app"}});
  ASSERT_EQ(asked.status, 200) << asked.body;
  ASSERT_EQ(asked.appID, "water-tracker");

  auto calls = agentLog(dir.file("agent.jsonl"), "tool");
  // Six for seven steps: the last step is plain text and calls no tool. From here on calls[i] is
  // the answer to step i.
  ASSERT_EQ(calls.size(), 6u) << base::toJSON(json(calls));
  auto mcp = agentLog(dir.file("agent.jsonl"), "mcp");
  ASSERT_FALSE(mcp.empty());
  std::vector<std::string> offered;
  for (const auto& t : mcp[0]["tools"]["tools"]) offered.push_back(t["name"]);
  // Looks for the names anywhere in the list, so other tools may be offered beside them.
  for (const char* name : {"components", "read_component", "use_component", "make_component"})
    EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;

  EXPECT_EQ(resultText(calls[0]), "a component comes with tests: add tests/test_<something>.py");
  EXPECT_TRUE(resultText(calls[1]).starts_with("made components/feed_reader 0.1.0. Tests: Ran 1 test in "))
      << resultText(calls[1]);
  EXPECT_TRUE(resultText(calls[1]).ends_with(". Now use_component to put it into the app."));
  EXPECT_TRUE(resultText(calls[2]).starts_with("made components/broken 0.1.0. Tests: Ran 1 test in "));
  // An answer with ok false reaches the agent as MCP's isError. The default covers a result that
  // leaves the field out.
  EXPECT_EQ(calls[2]["result"].value("isError", false), true);
  EXPECT_TRUE(resultText(calls[2]).ends_with("FAILED (failures=1)")) << resultText(calls[2]);
  std::string data = dir.file("data");
  std::string listing = resultText(calls[3]);
  // broken is listed before feed_reader although it was made later. No offers were given in this
  // build, so the lines go straight from the about text to the tests.
  EXPECT_TRUE(listing.starts_with("library components (Components) in " + data + "/components/components\n"
                                  "  broken 0.1.0: never; tests FAIL (Ran 1 test in "))
      << listing;
  EXPECT_NE(listing.find("\n  feed_reader 0.1.0: Reads feeds; tests pass (Ran 1 test in "), std::string::npos)
      << listing;
  EXPECT_EQ(resultText(calls[4]), "only files inside this component");
  EXPECT_EQ(resultText(calls[5]), base::format(kUseSentence, "Water tracker", "0.1.0"));

  std::string app = program.appsDir() + "/water-tracker";
  EXPECT_TRUE(fs::exists(app + "/_components/feed_reader/__init__.py"));
  // The pinned copy leaves out the component's tests, though the library keeps them.
  EXPECT_FALSE(fs::exists(app + "/_components/feed_reader/tests"));
  auto manifest = json::parse(readAll(app + "/plugin.json"));
  EXPECT_EQ(manifest["uses"], json::parse(R"([{"component":"feed_reader","lib":"components","version":"0.1.0"}])"));
  EXPECT_TRUE(program.waitForLog("desk: components: water-tracker uses components/feed_reader 0.1.0"));

  // The desk lists who pins it.
  auto list = program.post("/api/apps/components", R"({"op":"list"})");
  auto v = json::parse(list.body);
  // Index 1 is feed_reader, since broken comes first as in the listing above. A further component
  // in this scenario could shift it. The entry joins the app's id and the version it pinned.
  EXPECT_EQ(v["libraries"][0]["components"][1]["used_by"], json::parse(R"(["water-tracker@0.1.0"])")) << list.body;
}

}  // namespace
}  // namespace tessary::code
