// AI builds of one module of a retired C++ workspace: the ten tools of an
// ask's executor, the refusals before a build starts, and a whole ask
// through the real program with the stand-in agent.
#include "hub/code/module_build.h"

#include <signal.h>
#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>

#include "base/text/format.h"
#include "hub/code/workspaces.h"
#include "hub/core/tool_call.h"

#include "code_fixture.h"
#include "fakes/desk_program.h"
#include "test_support.h"

namespace tessary::code {
namespace {

using tessary::testing::agentLog;
using tessary::testing::AskStream;
using tessary::testing::Program;

// The identity given with -c lets a commit work on a computer where git has none set up. The
// output is thrown away, so a failure prints the arguments instead. ASSERT_EQ returns from this
// helper alone: the calling test is marked failed but runs on.
void git(const std::string& dir, const std::string& args) {
  ASSERT_EQ(std::system(("git -C '" + dir + "' -c user.name=t -c user.email=t@x " + args + " >/dev/null 2>&1").c_str()), 0)
      << args;
}

// A workspace "engine" with the module src/book, its commands confirmed.
json engineFixture(const std::string& root, const std::string& build, const std::string& test) {
  // The workspace is filed under its id. The extra braces around the module make "modules" an
  // array holding one object; with one pair fewer, JSON would read it as an object.
  return {{"engine", {{"id", "engine"}, {"name", "Engine"}, {"source", ""}, {"root", root}, {"build", build},
                      {"test", test}, {"confirmed", true},
                      {"modules", {{{"id", "src-book"}, {"path", "src/book"}, {"name", "book"}}}}}}};
}

// The sizes expected of list_files come from these texts: 25 bytes for book.cpp and 12 for book.h,
// newlines counted. Changing a text here means changing the listings, searches and edits expected
// below.
void layOut(const std::string& root) {
  put(root + "/src/book/book.cpp", "int book() { return 1; }\n");
  put(root + "/src/book/include/book.h", "int book();\n");
  // Build output inside the module. The listings must leave both folders out, and undo must leave
  // this object file where it is.
  put(root + "/src/book/build/book.o", "obj");
  put(root + "/src/book/cmake-build-debug/x", "x");
  put(root + "/src/main.cpp", "#include \"book.h\"\nint main() { return book(); }\n");
  // The word "generated" stands in these two files alone, so a search for it that finds nothing
  // shows that build and .cache were passed over.
  put(root + "/build/gen.cpp", "int book_generated();\n");
  put(root + "/.cache/clangd/gen.h", "int book_generated();\n");
  put(root + "/other.cpp", "x");
}

// Runs the tools in this process, without an agent: call() goes straight to the executor an ask
// would be given. Its tests share one laid-out tree per test and swap the commands with use().
class ModuleTools : public CodeTest {
 protected:
  void SetUp() override {
    CodeTest::SetUp();
    // Versions left here by an earlier test would be counted by versions() and would give undo
    // something to bring back.
    fs::remove_all(core::DataDir() + "/module-builds");
    root_ = tmp_.file("engine");
    layOut(root_);
    use("echo built", "echo tested {module}");
  }
  // Writes the workspace list, reads it back through the real lookup and makes a new executor, so
  // the next call() runs the new commands. ws_ is a copy from that moment: what a build records
  // later has to be looked up again.
  void use(const std::string& build, const std::string& test) {
    writeAll(core::DataDir() + "/cpp-workspaces.json", base::toJSON(engineFixture(root_, build, test)));
    auto w = lookUpCppWorkspace("engine");
    ASSERT_TRUE(w.has_value());
    ws_ = *w;
    run_ = moduleBuildLocal(ws_, ws_.modules[0]);
  }
  json call(const std::string& tool, const json& input = json::object()) { return run_(tool, input); }
  size_t versions() { return moduleVersions("engine", "src-book").size(); }

  std::string root_;
  CppWorkspace ws_;
  // One executor stands for one ask. Several changes made through it share a single kept version,
  // which the count after the edits relies on.
  core::LocalTools run_;
};

TEST_F(ModuleTools, DefinitionsInOrder) {
  std::vector<std::string> names;
  for (const auto& d : moduleBuildTools()) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"list_files", "read_file", "write_file", "edit_file", "delete_file",
                                             "workspace_files", "read_workspace", "search_workspace", "build",
                                             "changes"}));
  // Index 6 is read_workspace, counted from 0 in the order checked just above.
  EXPECT_EQ(moduleBuildTools()[6]["input_schema"]["properties"]["path"]["description"],
            "a path in the workspace, from its top, e.g. src/common/types.h");
}

TEST_F(ModuleTools, ReadsTheWorkspaceAndChangesOnlyTheModule) {
  const std::string outside = "only files in the workspace";
  // In these cases "src/../../x" climbs one folder above the top once resolved, " b " is one
  // letter once trimmed, a backslash works as a slash, and offset 2 starts at the second line.
  // Searching "book(" passes over the include line, which has "book.h".
  struct Case {
    const char* name;
    const char* tool;
    json input;
    bool ok;
    std::string text;
  } cases[] = {
      {"list", "list_files", json::object(), true, "book.cpp (25 bytes)\ninclude/book.h (12 bytes)\n"},
      {"read", "read_file", {{"path", "include/book.h"}}, true, "int book();\n"},
      {"read out of the module", "read_file", {{"path", "../other.cpp"}}, false, "only files inside this component"},
      {"read absolute", "read_file", {{"path", root_ + "/other.cpp"}}, false,
       "a path inside the component, like core.py or tests/test_core.py"},
      {"read through .git", "read_file", {{"path", ".git/config"}}, false, "not .git"},
      {"read nothing", "read_file", {{"path", "none.cpp"}}, false, "no such file: none.cpp"},
      {"workspace read", "read_workspace", {{"path", "src\\main.cpp"}, {"offset", 2}}, true,
       "int main() { return book(); }\n"},
      {"workspace escape", "read_workspace", {{"path", "src/../../x"}}, false, outside},
      {"workspace absolute", "read_workspace", {{"path", "/etc/passwd"}}, false,
       "a path from the workspace's top, like src/common/types.h"},
      {"workspace git", "read_workspace", {{"path", "src/.git/HEAD"}}, false, "not .git"},
      {"files under a dir", "workspace_files", {{"dir", "src"}}, true,
       "src/book/book.cpp\nsrc/book/include/book.h\nsrc/main.cpp\n"},
      {"files escape", "workspace_files", {{"dir", ".."}}, false, outside},
      {"one letter", "search_workspace", {{"text", " b "}}, false, "at least two characters to look for"},
      {"search", "search_workspace", {{"text", "book("}}, true,
       "src/book/book.cpp:1: int book() { return 1; }\nsrc/book/include/book.h:1: int book();\n"
       "src/main.cpp:2: int main() { return book(); }\n"},
      {"not under build or .cache", "search_workspace", {{"text", "generated"}}, true, "(not found)"},
      {"no git", "changes", json::object(), true,
       "(the workspace is not a git repository: the copy kept before this ask is the way back)"},
      {"unknown", "frobnicate", json::object(), false, "no such tool: frobnicate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole answer, so an extra field or a changed word in a refusal fails too.
    EXPECT_EQ(call(c.tool, c.input), json({{"ok", c.ok}, {"text", c.text}}));
  }
  // Reading, searching and refused calls keep no copy of the module. The refused write below must
  // not either: the copy is made once a change is accepted.
  EXPECT_EQ(versions(), 0u);

  const json done = {{"ok", true}, {"text", "done: build next"}};
  EXPECT_EQ(call("write_file", {{"path", "../main.cpp"}, {"content", "x"}})["ok"], false);
  EXPECT_EQ(versions(), 0u);
  // The limit is inclusive: 2 * 1024 * 1024 = 2,097,152 bytes are written, and one byte more is
  // refused. This is also the first accepted change, so the version is kept here.
  EXPECT_EQ(call("write_file", {{"path", "big.cpp"}, {"content", std::string(2'097'152, 'x')}}), done);
  EXPECT_EQ(call("write_file", {{"path", "bigger.cpp"}, {"content", std::string(2'097'153, 'x')}}),
            json({{"ok", false}, {"text", "a file of 2 MB at most"}}));
  // Put on disk directly, after the version was kept. The copy therefore lacks this file, and undo
  // has to remove it.
  put(root_ + "/src/book/twice.cpp", "a a");
  EXPECT_EQ(call("edit_file", {{"path", "twice.cpp"}, {"old", "a"}, {"new", "b"}}),
            json({{"ok", false}, {"text", "the text to replace is found 2 times: it must be there exactly once"}}));
  // An ambiguous edit must leave the file untouched, not replace the first match.
  EXPECT_EQ(readAll(root_ + "/src/book/twice.cpp"), "a a");
  EXPECT_EQ(call("edit_file", {{"path", "book.cpp"}, {"old", "1"}, {"new", "2"}}), done);
  EXPECT_EQ(call("delete_file", {{"path", "big.cpp"}}), done);
  EXPECT_EQ(call("delete_file", {{"path", "big.cpp"}}), json({{"ok", false}, {"text", "no such file"}}));
  EXPECT_EQ(readAll(root_ + "/src/main.cpp"), "#include \"book.h\"\nint main() { return book(); }\n");
  // Three changes were accepted, the write and delete of big.cpp and the edit of book.cpp, yet
  // there is one version: a later change in the same ask must not keep a half-changed module.
  ASSERT_EQ(versions(), 1u);

  // Undo brings back the module as it was before the ask, then nothing.
  ASSERT_TRUE(undoModule(ws_, ws_.modules[0]).has_value());
  EXPECT_EQ(readAll(root_ + "/src/book/book.cpp"), "int book() { return 1; }\n");
  EXPECT_FALSE(fs::exists(root_ + "/src/book/twice.cpp"));
  // Undo uses up the version it restores, so with one kept the second call has none left.
  EXPECT_EQ(undoModule(ws_, ws_.modules[0]).error().message(), "nothing to undo");
}

TEST_F(ModuleTools, ListingsOfLargeTreesAreCut) {
  // Starting at 1000 gives all names four digits, so sorting by text is also sorting by number,
  // and the last name shown can be foretold.
  for (int i = 0; i < 605; i++) put(root_ + "/gen/f" + std::to_string(1000 + i) + ".h", "x");
  std::string text = call("workspace_files", {{"dir", "gen"}})["text"];
  // f1000 to f1600 are 601 names, and the line saying there is more makes 602. The last four files
  // are cut.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 602);
  EXPECT_TRUE(text.ends_with("gen/f1600.h\n\u2026 (more: narrow it with dir)\n")) << text.substr(text.size() - 80);
  std::string many;
  for (int i = 0; i < 205; i++) many += "qq\n";
  put(root_ + "/src/hits.txt", many);
  std::string hits = call("search_workspace", {{"text", "qq"}})["text"];
  EXPECT_EQ(std::count(hits.begin(), hits.end(), '\n'), 201);
  EXPECT_TRUE(hits.ends_with("src/hits.txt:200: qq\n\u2026 (more)\n"));
}

TEST_F(ModuleTools, BuildRunsTheConfirmedCommandsAndChangesShowGit) {
  auto passed = call("build");
  // The text is a verdict, a blank line, then the commands and their output joined by " | ".
  // {module} has become "book" in the test command.
  EXPECT_EQ(passed, json({{"ok", true},
                          {"text", "PASSED: build and tests OK\n\n$ echo built | built | $ echo tested book | tested book"}}));
  EXPECT_EQ(lookUpCppWorkspace("engine")->modules[0].run->line, "build and tests OK");
  use("echo oops; exit 1", "true");
  // A failed build ends the run: the test command "true" does not appear in the output, and the
  // step recorded is "build".
  EXPECT_EQ(call("build"), json({{"ok", false}, {"text", "FAILED (build): build failed: oops\n\n$ echo oops; exit 1 | oops"}}));
  EXPECT_EQ(lookUpCppWorkspace("engine")->modules[0].step, "build");

  // The repository is made after the builds, with everything committed, so the first "changes"
  // compares against a clean start. The edit outside the module then shows that git is asked about
  // the module's folder alone.
  git(root_, "init -q");
  git(root_, "add -A");
  git(root_, "commit -qm start");
  EXPECT_EQ(call("changes"), json({{"ok", true}, {"text", "(no changes in the module)"}}));
  put(root_ + "/src/main.cpp", "changed outside the module\n");
  EXPECT_EQ(call("changes")["text"], "(no changes in the module)");
  EXPECT_EQ(call("edit_file", {{"path", "book.cpp"}, {"old", "return 1"}, {"new", "return 2"}})["ok"], true);
  std::string shown = call("changes")["text"];
  EXPECT_TRUE(shown.starts_with("M src/book/book.cpp\n\ndiff --git a/src/book/book.cpp b/src/book/book.cpp\n")) << shown;
  EXPECT_NE(shown.find("+int book() { return 2; }"), std::string::npos) << shown;
}

// A module build stopped while its build command runs ends the command
// with it, and the module's last run stays as it was.
TEST_F(ModuleTools, AStoppedCallEndsItsBuildCommand) {
  const std::string pidFile = tmp_.file("build.pid");
  // The shell writes its own pid and exec turns that same process into sleep, so the pid on file
  // is that of the running command. Two minutes is long enough that the command does not end by
  // itself first.
  use("echo $$ > " + pidFile + "; exec sleep 120", "true");
  EXPECT_EQ(stoppedOnceStarted(pidFile, [&] { return call("build"); })["ok"], false);
  EXPECT_FALSE(lookUpCppWorkspace("engine")->modules[0].run.has_value());
}

class ModuleRefusals : public ModuleTools {
 protected:
  Answer post(const json& body) { return postTo(moduleBuildAPI, base::toJSON(body)); }
};

TEST_F(ModuleRefusals, StatusAndWords) {
  // The order of the checks matters: the first case has a blank prompt and an unknown workspace,
  // and the prompt is answered for. The last gets as far as the missing runner, which shows that
  // "WS" and "Module" are read despite their capitals. "src" is refused because a module is found
  // by its whole id.
  expectRefusals(moduleBuildAPI, {
      {"blank prompt first", {{"ws", "nope"}, {"prompt", ""}}, 400, "say what to change"},
      {"unknown workspace", {{"ws", "nope"}, {"module", "src-book"}, {"prompt", "go"}}, 400, "no C++ workspace \"nope\""},
      {"unknown module", {{"ws", "engine"}, {"module", "src"}, {"prompt", "go"}}, 400, "no such module"},
      {"no runner", {{"WS", "engine"}, {"Module", "src-book"}, {"prompt", "go"}}, 503, "the hub is not running"},
  });
  auto fixture = engineFixture(root_, "make", "");
  // Written by hand because use() always confirms. The answer is 400, not the 503 above, so
  // unconfirmed commands are refused before the runner is looked for.
  fixture["engine"]["confirmed"] = false;
  writeAll(core::DataDir() + "/cpp-workspaces.json", base::toJSON(fixture));
  auto a = post({{"ws", "engine"}, {"module", "src-book"}, {"prompt", "go"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "confirm the workspace's build and test commands first (Components page)");
}

TEST(ModuleBuild, AnAskChangesTheModuleKeepsOneVersionAndUndoes) {
  TempDir dir;
  std::string root = dir.file("engine");
  layOut(root);
  git(root, "init -q");
  git(root, "add -A");
  git(root, "commit -qm start");
  writeAll(dir.file("data/cpp-workspaces.json"), base::toJSON(engineFixture(root, "echo built", "echo tested {module}")));
  json steps = json::array({
      {{"tool", "read_workspace"}, {"input", {{"path", "src/../../x"}}}},
      {{"tool", "search_workspace"}, {"input", {{"text", "b"}}}},
      {{"tool", "write_file"}, {"input", {{"path", "page.cpp"}, {"content", "int page();\n"}}}},
      {{"tool", "edit_file"}, {"input", {{"path", "book.cpp"}, {"old", "1"}, {"new", "2"}}}},
      {{"tool", "build"}, {"input", json::object()}},
      {{"tool", "changes"}, {"input", json::object()}},
      {{"text", "book() gives 2."}},
  });
  // One run for each of the two asks below, in order. The second calls no tool.
  json runs = json::array({{{"steps", steps}}, {{"steps", json::array({{{"text", "nothing to do"}}})}}});
  writeAll(dir.file("scenario.json"), base::toJSON(json{{"log", dir.file("agent.jsonl")}, {"runs", runs}}));
  Program program(dir, dir.file("scenario.json"));
  auto st = program.start();
  ASSERT_TRUE(st.has_value()) << st.error().message();

  auto asked = AskStream(program, {{"ws", "engine"}, {"module", "src-book"}, {"prompt", "make it 2"}},
                         AskStream::Reader::stays, "/api/apps/module_build")
                   .finish();
  ASSERT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(asked.events.front()["type"], "start");
  EXPECT_EQ(asked.events.back()["type"], "done");
  auto calls = agentLog(dir.file("agent.jsonl"), "tool");
  // Six of the seven steps are tool calls; the last is plain text. This has to stop the test,
  // since text() below indexes up to 5.
  ASSERT_EQ(calls.size(), 6u);
  auto text = [&](size_t i) { return calls[i]["result"]["content"][0]["text"].get<std::string>(); };
  EXPECT_EQ(text(0), "only files in the workspace");
  EXPECT_EQ(text(1), "at least two characters to look for");
  EXPECT_EQ(text(4), "PASSED: build and tests OK\n\n$ echo built | built | $ echo tested book | tested book");
  EXPECT_TRUE(text(5).starts_with("M src/book/book.cpp\n?? src/book/page.cpp\n\ndiff --git")) << text(5);
  auto starts = agentLog(dir.file("agent.jsonl"), "start");
  ASSERT_EQ(starts.size(), 1u);
  // The agent is told the test command as it was confirmed, with {module} unfilled; the name is
  // put in when the command runs.
  EXPECT_EQ(starts[0]["prompt"], "The workspace: Engine, at " + root +
                                     ". The module: book (folder src/book). Build: echo built. Test: echo tested "
                                     "{module}.\n\nThe person says:\n\nmake it 2");

  std::string builds = dir.file("data/module-builds/engine/src-book");
  // The write and the edit made one version between them. A default directory_iterator is the end,
  // so the distance is the number of entries.
  EXPECT_EQ(std::distance(fs::directory_iterator(builds + "/versions"), fs::directory_iterator()), 1);
  EXPECT_EQ(readAll(root + "/src/book/book.cpp"), "int book() { return 2; }\n");

  // The next ask resumes the session the first one kept, and changes
  // nothing: no further version.
  auto next = AskStream(program, {{"ws", "engine"}, {"module", "src-book"}, {"prompt", "thanks"}},
                        AskStream::Reader::stays, "/api/apps/module_build")
                  .finish();
  ASSERT_EQ(next.status, 200) << next.body;
  starts = agentLog(dir.file("agent.jsonl"), "start");
  // The log grows over both asks, so the second ask's start is at index 1 and the first session's
  // end at index 0.
  ASSERT_EQ(starts.size(), 2u);
  auto ends = agentLog(dir.file("agent.jsonl"), "end");
  ASSERT_GE(ends.size(), 1u);
  EXPECT_EQ(resumed(starts[1]), ends[0]["session_id"]);
  EXPECT_EQ(std::distance(fs::directory_iterator(builds + "/versions"), fs::directory_iterator()), 1);
  struct ::stat sb;
  ASSERT_EQ(::stat((builds + "/build-session").c_str(), &sb), 0);
  // The mask drops the file type bits and leaves the permissions: the kept session may be read and
  // written by its owner alone.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  auto list = json::parse(program.post("/api/apps/components", R"({"op":"list"})").body);
  EXPECT_EQ(list["workspaces"][0]["modules"][0]["undo"], 1) << list;
  // The run shown is the one the agent started with its build call; the second ask built nothing
  // and left it standing.
  EXPECT_EQ(list["workspaces"][0]["modules"][0]["run"]["passed"], true);

  auto undo = json::parse(program.post("/api/apps/components", R"({"op":"ws_undo","ws":"engine","module":"src-book"})").body);
  EXPECT_EQ(undo, json({{"ok", true}}));
  EXPECT_EQ(readAll(root + "/src/book/book.cpp"), "int book() { return 1; }\n");
  EXPECT_FALSE(fs::exists(root + "/src/book/page.cpp"));
  // Undo puts back the sources without clearing the whole folder: page.cpp, new in the ask, goes,
  // while build output stays.
  EXPECT_TRUE(fs::exists(root + "/src/book/build/book.o"));
  auto again = json::parse(program.post("/api/apps/components", R"({"op":"ws_undo","ws":"engine","module":"src-book"})").body);
  EXPECT_EQ(again, json({{"ok", false}, {"error", "nothing to undo"}}));
}

}  // namespace
}  // namespace tessary::code
