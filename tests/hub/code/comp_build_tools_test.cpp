// The component build's eight tools, answered by one ask's executor: what
// each reads and writes, the checks of component.json, and the one copy
// taken before the ask's first change.
#include "hub/code/comp_build_tools.h"

#include <signal.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/text/format.h"
#include "hub/code/comp_tests.h"
#include "hub/code/comp_versions.h"
#include "hub/core/tool_call.h"
#include "test_support.h"

#include "code_fixture.h"

namespace tessary::code {
namespace {

// Calls the build tools through their executor, with no agent or server between. The fixture sets
// up a library with two components, and a test sends a tool name and JSON input, then compares the
// answer, the files on disk and the number of kept copies. One executor stands for one ask: its
// calls share the single copy taken before the first change, so earlier calls in a test affect
// later ones, and a new ask needs a new executor. The text helpers make numbered files and the
// windows of lines expected from them, and the last test checks metaProblem alone.
std::string numbered(int n, bool finalNewline) {
  std::string s;
  for (int i = 1; i <= n; i++) {
    s += "line " + std::to_string(i);
    if (i < n || finalNewline) s += "\n";
  }
  return s;
}

std::string linesFrom(int from, int to) {
  std::string s;
  for (int i = from; i <= to; i++) s += (i > from ? "\n" : "") + std::string("line ") + std::to_string(i);
  return s;
}

class BuildTools : public CodeTest {
 protected:
  void SetUp() override {
    CodeTest::SetUp();
    dir_ = addComponent("feeds", "feed_reader", "1.0.0");
    put(dir_ + "/long.txt", numbered(5000, false));
    put(dir_ + "/ends.txt", numbered(3, true));
    put(dir_ + "/twice.txt", "a a");
    addComponent("feeds", "prices", "0.2.0");
    auto lib = findLibrary(*desk_, "feeds");
    // A fatal failure here ends SetUp, and gtest then skips the test body, so no test calls an
    // empty run_.
    ASSERT_TRUE(lib.has_value());
    lib_ = *lib;
    run_ = componentBuildLocal(*desk_, "feed_reader", lib_);
  }
  json call(const std::string& tool, const json& input = json::object()) { return run_(tool, input); }
  // Counts the copies kept on disk for the component, whichever ask took them, so an undo or a
  // second executor changes it too.
  size_t versions() const { return componentVersions("feeds", "feed_reader").size(); }

  std::string dir_;
  LibraryInfo lib_;
  core::LocalTools run_;
};

// The checks below pick tools by position, so they hold only with the order compared first.
TEST_F(BuildTools, DefinitionsInOrderWithTheirSchemas) {
  auto defs = componentBuildTools();
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"list_files", "read_file", "write_file", "edit_file", "delete_file",
                                             "run_tests", "library", "read_other"}));
  EXPECT_EQ(defs[1]["input_schema"]["required"], json::parse(R"(["path"])"));
  EXPECT_EQ(defs[1]["input_schema"]["properties"]["offset"], json::parse(R"({"type":"integer"})"));
  EXPECT_EQ(defs[3]["input_schema"]["required"], json::parse(R"(["path","old","new"])"));
  EXPECT_EQ(defs[7]["input_schema"]["required"], json::parse(R"(["comp","path"])"));
  // A tool that needs no input leaves the key out altogether; it does not carry an empty list.
  EXPECT_FALSE(defs[0]["input_schema"].contains("required"));
  EXPECT_EQ(defs[2]["input_schema"]["properties"]["path"]["description"],
            "a path inside the component, e.g. core.py, tests/test_core.py, component.json");
}

TEST_F(BuildTools, ReadsWindowsOfLines) {
  struct Case {
    const char* name;
    json input;
    std::string text;
  } cases[] = {
      {"first 2000", {{"path", "long.txt"}}, linesFrom(1, 2000) + "\n\u2026 (3000 more lines: offset 2000)"},
      {"from 4500", {{"path", "long.txt"}, {"offset", 4500}}, linesFrom(4501, 5000)},
      {"offset as a string", {{"path", "long.txt"}, {"offset", "10"}, {"limit", 2}},
       linesFrom(1, 2) + "\n\u2026 (4998 more lines: offset 2)"},
      {"fractional limit", {{"path", "long.txt"}, {"offset", 10}, {"limit", 2.9}},
       linesFrom(11, 12) + "\n\u2026 (4988 more lines: offset 12)"},
      {"past the end", {{"path", "long.txt"}, {"offset", 9000}}, ""},
      {"a final line feed is one more line", {{"path", "ends.txt"}, {"limit", 3}},
       linesFrom(1, 3) + "\n\u2026 (1 more lines: offset 3)"},
      {"backslashes and blanks", {{"path", " tests\\test_it.py "}}, passingTest("feed_reader")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("read_file", c.input), json({{"ok", true}, {"text", c.text}}));
  }
  EXPECT_EQ(call("read_other", {{"comp", "prices"}, {"path", "component.json"}})["ok"], true);
}

TEST_F(BuildTools, RefusalsTellTheAgentWhatToDo) {
  // One byte over 1 MiB, which is 1,048,576.
  std::string big(1'048'577, 'x');
  // Paths are normalised before the checks, so "sub/../component.json" meets the same rules as the
  // plain name, and a component.json in a subfolder must be valid JSON too. The broken text there
  // is 9 bytes long, so the error is at byte 10, just past its end. An empty text to replace
  // matches at each position: the 21 bytes of ends.txt have 22. An edit is judged by the file it
  // would produce, so emptying the version is refused like a write without one.
  struct Case {
    const char* name;
    const char* tool;
    json input;
    std::string text;
  } cases[] = {
      {"no version", "write_file", {{"path", "component.json"}, {"content", R"({"name": "x"})"}},
       "component.json must keep \"name\" and \"version\""},
      {"offers a string", "write_file",
       {{"path", "sub/../component.json"}, {"content", R"j({"name":"x","version":"1","offers":"parse()"})j"}},
       "component.json: \"offers\" must be a list, not string (parts is a list of {id, name, icon, about, "
       "path, facts: [short strings]}; offers and depends are lists of strings)"},
      {"a fact a number", "write_file",
       {{"path", "component.json"}, {"content", R"({"name":"x","version":"1","parts":[{"id":"a","facts":[3]}]})"}},
       "component.json: \"parts.facts\" must be a string, not number (parts is a list of {id, name, icon, "
       "about, path, facts: [short strings]}; offers and depends are lists of strings)"},
      {"not JSON", "write_file", {{"path", "pkg/component.json"}, {"content", "{\"name\": "}},
       "component.json is not valid JSON at byte 10: parse error at line 1, column 10: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"over 1 MiB", "write_file", {{"path", "big.txt"}, {"content", big}}, "a file of 1 MB at most"},
      {"found twice", "edit_file", {{"path", "twice.txt"}, {"old", "a"}, {"new", "x"}},
       "the text to replace is found 2 times: it must be there exactly once"},
      {"empty old", "edit_file", {{"path", "ends.txt"}, {"old", ""}, {"new", "x"}},
       "the text to replace is found 22 times: it must be there exactly once"},
      {"edit of nothing", "edit_file", {{"path", "none.py"}, {"old", "a"}, {"new", "b"}}, "no such file"},
      {"an edit that breaks component.json", "edit_file",
       {{"path", "component.json"}, {"old", "\"1.0.0\""}, {"new", "\"\""}},
       "component.json must keep \"name\" and \"version\""},
      {"delete component.json", "delete_file", {{"path", "./component.json"}},
       "component.json stays: it says what the component is"},
      {"delete nothing", "delete_file", {{"path", "none.py"}}, "no such file"},
      {"read nothing", "read_file", {{"path", "none.py"}}, "no such file"},
      {"read out", "read_file", {{"path", "../prices/__init__.py"}}, "only files inside this component"},
      {"path not a string", "read_file", {{"path", 3}},
       "a path inside the component, like core.py or tests/test_core.py"},
      {"other bad id", "read_other", {{"comp", "../feeds"}, {"path", "x"}}, "no such component"},
      {"other .git", "read_other", {{"comp", "prices"}, {"path", ".git/config"}}, "not .git"},
      {"unknown tool", "frobnicate", json::object(), "no such tool: frobnicate"},
  };
  // Taken before the loop, to show later that the refused writes and the refused edit left the
  // file byte for byte the same.
  std::string meta = readAll(dir_ + "/component.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.tool, c.input), json({{"ok", false}, {"text", c.text}}));
  }
  EXPECT_EQ(readAll(dir_ + "/component.json"), meta);
  EXPECT_FALSE(fs::exists(dir_ + "/big.txt"));
  // A refused write must not even make the folders on the way to its file.
  EXPECT_FALSE(fs::exists(dir_ + "/pkg"));
  EXPECT_TRUE(readAll(dir_ + "/long.txt") == numbered(5000, false));
  EXPECT_EQ(readAll(dir_ + "/twice.txt"), "a a");
  // The refused writes came after the ask's copy: one version.
  EXPECT_EQ(versions(), 1u);
}

TEST_F(BuildTools, ChangesAreMadeAfterOneCopy) {
  EXPECT_EQ(call("write_file", {{"path", "../x"}, {"content", "x"}}),
            json({{"ok", false}, {"text", "only files inside this component"}}));
  // A path outside the component is turned away before the copy is taken, so this call leaves no
  // version behind.
  EXPECT_EQ(versions(), 0u);
  const json done = {{"ok", true}, {"text", "done: run_tests next"}};
  // The same broken JSON that is refused for component.json is fine here: the content is checked
  // only under that file name.
  EXPECT_EQ(call("write_file", {{"path", "notes.txt"}, {"content", "{\"name\": "}}), done);
  EXPECT_EQ(call("write_file", {{"path", "pkg/deep/core.py"}, {"content", "X = 1\n"}}), done);
  EXPECT_EQ(call("edit_file", {{"path", "pkg/deep/core.py"}, {"old", "1"}, {"new", "2"}}), done);
  // Written straight to disk, past the tool's check of component.json.
  put(dir_ + "/sub/component.json", "{}");
  // Only the component's own component.json is protected from deletion; one in a subfolder may go.
  EXPECT_EQ(call("delete_file", {{"path", "sub/component.json"}}), done);
  // The folder is empty by now, and delete_file removes it as well.
  EXPECT_EQ(call("delete_file", {{"path", "sub"}}), done);
  EXPECT_EQ(readAll(dir_ + "/notes.txt"), "{\"name\": ");
  EXPECT_EQ(readAll(dir_ + "/pkg/deep/core.py"), "X = 2\n");
  EXPECT_FALSE(fs::exists(dir_ + "/sub"));
  // The mask covers the setuid, setgid and sticky bits too, so one of those on the new folder
  // would fail the comparison.
  EXPECT_EQ(fs::status(dir_ + "/pkg/deep").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(dir_ + "/notes.txt").permissions() & fs::perms::all, fs::perms(0644));
  // Five changes have succeeded by now, and they share the one copy.
  ASSERT_EQ(versions(), 1u);

  // The version is the component before the ask: Undo puts it back.
  ASSERT_TRUE(undoComponent("feed_reader", lib_).has_value());
  EXPECT_FALSE(fs::exists(dir_ + "/notes.txt"));
  EXPECT_FALSE(fs::exists(dir_ + "/pkg"));

  // A new ask copies again.
  auto next = componentBuildLocal(*desk_, "feed_reader", lib_);
  EXPECT_EQ(next("write_file", {{"path", "a.py"}, {"content", ""}}), done);
  // Still 1 and not 2: the undo above used up the first ask's copy, and this ask added its own.
  EXPECT_EQ(versions(), 1u);
}

TEST_F(BuildTools, TwoFirstChangesAtOnceCopyOnce) {
  std::promise<void> go;
  // The threads wait on this one future, so their first changes start as close together as
  // possible. That is when two of them could each find that no copy exists yet.
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::thread> calls;
  std::vector<json> got(4);
  for (size_t i = 0; i < got.size(); i++) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element of a vector that is already at full size, so no lock is needed, and the
    // joins come before the reads.
    calls.emplace_back([&, i] {
      start.wait();
      got[i] = call("write_file", {{"path", "f" + std::to_string(i) + ".py"}, {"content", "x"}});
    });
  }
  go.set_value();
  for (auto& t : calls) t.join();
  for (const auto& g : got) EXPECT_EQ(g["ok"], true) << g;
  EXPECT_EQ(versions(), 1u);
}

TEST_F(BuildTools, AFailedCopyRefusesEveryChangeOfTheAsk) {
  // The build folder cannot be made: a file stands where it goes.
  fs::create_directories(fs::path(componentBuildDir("feeds", "feed_reader")).parent_path());
  // A plain file in the way makes the folder fail for root too, which taking away permissions
  // would not.
  put(componentBuildDir("feeds", "feed_reader"), "in the way");
  const std::string prefix = "could not keep a copy first, so nothing changed: ";
  // The three calls belong to one ask, so the second and third show that a failed copy does not
  // count as taken: later changes are still refused.
  for (const char* tool : {"write_file", "edit_file", "delete_file"}) {
    SCOPED_TRACE(tool);
    // One input serves the three tools, each with the keys it needs. "hello" is in the file twice,
    // so the edit would be refused anyway; getting the copy's message shows that the copy comes
    // before the search.
    auto got = call(tool, {{"path", "__init__.py"}, {"content", "x"}, {"old", "hello"}, {"new", "bye"}});
    EXPECT_EQ(got["ok"], false);
    EXPECT_TRUE(got["text"].get<std::string>().starts_with(prefix)) << got;
    // Something must follow the prefix, so that the agent is told why the copy failed.
    EXPECT_GT(got["text"].get<std::string>().size(), prefix.size());
  }
  EXPECT_EQ(readAll(dir_ + "/__init__.py"), "def hello(name):\n    return f'hello, {name}'\n");
  // Reading still works.
  EXPECT_EQ(call("read_file", {{"path", "ends.txt"}})["ok"], true);
}

TEST_F(BuildTools, ListsFilesRunsTestsAndShowsTheLibrary) {
  fs::create_directories(dir_ + "/.git");
  put(dir_ + "/.git/HEAD", "ref");
  put(dir_ + "/tests/__pycache__/x.pyc", "x");
  // Files under .git and __pycache__ are left out, and the rest are sorted by path. Sizes are in
  // bytes: the two lines of __init__.py are 17 and 28 with their line feeds, 45 together.
  EXPECT_EQ(call("list_files"),
            json({{"ok", true},
                  {"text", "__init__.py (45 bytes)\ncomponent.json (" +
                               std::to_string(fs::file_size(dir_ + "/component.json")) +
                               " bytes)\nends.txt (21 bytes)\nlong.txt (" +
                               std::to_string(numbered(5000, false).size()) +
                               " bytes)\ntests/__init__.py (0 bytes)\ntests/test_it.py (" +
                               std::to_string(passingTest("feed_reader").size()) + " bytes)\ntwice.txt (3 bytes)\n"}}));

  auto passed = call("run_tests");
  EXPECT_EQ(passed["ok"], true) << passed;
  // The time a run takes varies, so only the text before it is compared.
  EXPECT_TRUE(passed["text"].get<std::string>().starts_with("PASSED: Ran 1 test in ")) << passed;
  EXPECT_NE(passed["text"].get<std::string>().find("\n\n"), std::string::npos);
  put(dir_ + "/tests/test_it.py", kFailingTest);
  auto failed = call("run_tests");
  // Failing tests make the call itself not ok, with the summary and output still in its text.
  EXPECT_EQ(failed["ok"], false);
  EXPECT_TRUE(failed["text"].get<std::string>().starts_with("FAILED: Ran 1 test in ")) << failed;
  EXPECT_NE(failed["text"].get<std::string>().find(" | "), std::string::npos) << failed;

  // The raw string needs its own delimiter, since the )" after fx( would end a plain one.
  put(own() + "/feeds/prices/component.json",
      R"j({"name":"prices","version":"0.2.0","about":"prices","offers":["price(x) -> float","fx()"]})j");
  // The app pins 0.1.0 while the library holds 0.2.0, so the listing must show the version the app
  // uses. A component without offers or users gets neither line, as the first one shows.
  addApp(mine(), "notes", R"({"name":"Notes","uses":[{"lib":"feeds","component":"prices","version":"0.1.0"}]})");
  EXPECT_EQ(call("library"),
            json({{"ok", true},
                  {"text", "feed_reader 1.0.0 (this one): does feed_reader\nprices 0.2.0: prices\n  offers: price(x) "
                           "-> float; fx()\n  used by (pinned): notes@0.1.0\n"}}));
}

// A build stopped while its tests run ends the test run with it: the tool
// answers at once, nothing of the run is left, and the component's last
// result stays as it was.
TEST_F(BuildTools, AStoppedCallEndsItsTestRun) {
  const std::string pidFile = tmp_.file("tests.pid");
  // The test writes its process id before it sleeps, so the file shows that the run is under way.
  // The quotes that %q adds make the path a Python string.
  put(dir_ + "/tests/test_it.py",
      "import os, time, unittest\n\nclass T(unittest.TestCase):\n    def test_it(self):\n"
      "        with open(" + base::format("%q", pidFile) + ", 'w') as f:\n            f.write(str(os.getpid()))\n"
      "        time.sleep(120)\n");
  EXPECT_EQ(stoppedOnceStarted(pidFile, [&] { return call("run_tests"); })["ok"], false);
  // No run finished before this one, so a stopped run must add no entry at all.
  EXPECT_EQ(keptTestResults().count("feeds/feed_reader"), 0u);
}

// An empty problem means the text is accepted, even with an unknown key or with facts as one bare
// string. Blank counts as missing, so a name of " " is refused. null gets the same words as an
// object without the two fields, while an array is refused for its kind.
TEST(MetaProblem, Sentences) {
  struct Case {
    const char* text;
    std::string problem;
  } cases[] = {
      {R"({"name":"x","version":"1.0.0","parts":[{"id":"a","facts":"clock"}],"more":1})", ""},
      {R"({"name":" ","version":"1"})", "component.json must keep \"name\" and \"version\""},
      {"null", "component.json must keep \"name\" and \"version\""},
      {"[1]", "component.json is not readable: it must be one JSON object, not array"},
      {R"({"name":"x","version":2})",
       "component.json: \"version\" must be a string, not number (parts is a list of {id, name, icon, about, "
       "path, facts: [short strings]}; offers and depends are lists of strings)"},
      {R"({"name":"x","version":"1","parts":[true]})",
       "component.json: \"parts\" must be an object, not bool (parts is a list of {id, name, icon, about, "
       "path, facts: [short strings]}; offers and depends are lists of strings)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(metaProblem(c.text), c.problem);
  }
  EXPECT_EQ(jsonKind(MetaKind::boolean), "true or false");
}

}  // namespace
}  // namespace tessary::code
