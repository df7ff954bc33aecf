// The retired C++ workspaces through the components route: listing,
// commands, modules and runs, from cpp-workspaces.json fixtures (none can
// be added any more).
#include "hub/code/workspaces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/text/format.h"
#include "hub/code/comp_versions.h"
#include "hub/code/module_build.h"

#include "code_fixture.h"

namespace tessary::code {
namespace {

// Each test starts from one record, engine, written straight into cpp-workspaces.json because the
// route refuses ws_add. Requests made by ws() go through ok() or refused(), and stored() reads the
// file back to compare the answer with what was kept. Two steps prepare most tests: ws_module
// makes the module that later ops name, and confirm() stores the commands, without which ws_run is
// refused.
class Workspaces : public CodeTest {
 protected:
  void SetUp() override {
    CodeTest::SetUp();
    // The record file and the kept versions lie under DataDir(), not under root_, so they are
    // removed by name. Versions left there would be counted in a module's undo.
    fs::remove_all(core::DataDir() + "/cpp-workspaces.json");
    fs::remove_all(core::DataDir() + "/module-builds");
    setWorkspaceHooks(workspaceHooksHere());
    root_ = tmp_.file("engine");
    // The names are chosen to collide: src/a is the start of src/ab as text but not as a folder,
    // lib/x/y and lib/x-y both lead to the id lib-x-y, and .github and .gitlab begin with .git
    // without being it.
    for (const char* d : {"src/net/tls", "src/feeds/prices", "src/ab", "src/a-b", "src/a/b", "lib/x/y", "lib/x-y",
                          ".github/actions",
                          "src/.gitlab/ci", "docs"})
      fs::create_directories(root_ + "/" + d);
    put(root_ + "/src/feeds/prices/prices.cpp", "int price();\n");
    // A file in a hidden folder of the module. The listing test expects a count of 1 for prices,
    // so this one must not be counted.
    put(root_ + "/src/feeds/prices/.hidden/x", "x");
    // The record has commands but is not confirmed, which is why a run is refused until confirm()
    // has been called.
    fixture({{"engine", {{"id", "engine"}, {"name", "Engine"}, {"source", "scan"}, {"root", root_},
                         {"build", "make"}, {"test", "ctest -R {module}"}, {"confirmed", false},
                         {"found", "CMakeLists.txt"}, {"modules", json::array()}}}});
  }
  void fixture(const json& all) { writeAll(core::DataDir() + "/cpp-workspaces.json", base::toJSON(all)); }
  json stored() { return json::parse(readAll(core::DataDir() + "/cpp-workspaces.json")); }
  // `more` is merged over the two default keys, so a test can add fields and could also replace op
  // or ws.
  json ws(const std::string& op, json more = json::object()) {
    json body = {{"op", op}, {"ws", "engine"}};
    body.update(more);
    return body;
  }
  void confirm(const std::string& build, const std::string& test) {
    ok(ws("ws_set", {{"build", build}, {"test", test}}));
  }
  std::string root_;
};

TEST_F(Workspaces, RetiredNoneIsAddedAndRefusalsComeFirst) {
  EXPECT_EQ(refused({{"op", "ws_add"}, {"folder", root_}}),
            "C++ workspaces are retired: give a space this folder as its code folder (the space's Code panel), "
            "and mark its modules as components on the space's code map");
  EXPECT_EQ(refused(ws("ws_run")), "the build command is not confirmed yet: the person confirms it on the "
                                   "Components page");
  // The workspace is looked up before the op: an unknown op on an unknown workspace reports the
  // workspace, and the next line gets the op's own refusal only because engine exists.
  EXPECT_EQ(refused({{"op", "ws_frob"}, {"ws", "nope"}}), "no C++ workspace \"nope\"");
  EXPECT_EQ(refused(ws("ws_frob")), "unknown op \"ws_frob\"");
  EXPECT_EQ(refused(ws("ws_move", {{"space", "mine"}})), "ws_move is not part of this build yet");
  EXPECT_EQ(refused(ws("ws_undo", {{"module", "x"}})), "no such module");
  // The module is looked up before the confirmation. The commands are still unconfirmed here, yet
  // the answer is about the module.
  EXPECT_EQ(refused(ws("ws_run", {{"module", "x"}})), "no such module");
}

TEST_F(Workspaces, SetKeepsOneLineCommands) {
  struct Case {
    const char* name;
    // The rows take one rule each. A build of blanks counts as none, 2,001 bytes is one over the
    // limit, and the carriage return in "x\ry" sits inside the text, where trimming the ends
    // cannot remove it.
    std::string build, test, error;
  } cases[] = {
      {"no build", "  ", "ctest", "a build command, please (what you run to build the workspace)"},
      {"2,001 bytes", std::string(2001, 'm'), "", "one line each"},
      {"two lines", "make", "ctest\nrm -rf /", "one line each"},
      {"a carriage return", "make\r", "x\ry", "one line each"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused(ws("ws_set", {{"build", c.build}, {"test", c.test}})), c.error);
  }
  // None of the refused saves may confirm the record, not even the rows whose build command was
  // fine and whose test command was not.
  EXPECT_EQ(stored()["engine"]["confirmed"], false);
  // Exactly 2,000 bytes is still taken, and the blanks around ctest are cut before it is kept.
  confirm(std::string(2000, 'm'), " ctest ");
  auto kept = stored()["engine"];
  EXPECT_EQ(kept["confirmed"], true);
  EXPECT_EQ(kept["test"], "ctest");
  // ws_set changes the commands and the confirmation; source and found stay as the record had
  // them.
  EXPECT_EQ(kept["source"], "scan");
  EXPECT_EQ(kept["found"], "CMakeLists.txt");
  // Only the owner may read or write the file. The mask leaves just the nine permission bits to
  // compare.
  EXPECT_EQ(fs::status(core::DataDir() + "/cpp-workspaces.json").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(refused({{"op", "ws_set"}, {"ws", "gone"}, {"build", "make"}}), "no C++ workspace \"gone\"");
}

TEST_F(Workspaces, ModulesAreSubfoldersThatNeverOverlap) {
  // A full path is taken if it lies in the workspace, and is kept relative to the root without its
  // last slash: src/net. The id replaces slashes with hyphens, src-net, and the name is the last
  // folder, net.
  EXPECT_EQ(ok(ws("ws_module", {{"path", root_ + "/src/net/"}}))["module"], "src-net");
  EXPECT_EQ(stored()["engine"]["modules"][0],
            json::parse(R"({"id":"src-net","path":"src/net","name":"net","files":0,"undo":0})"));
  // Backslashes count as slashes and a "." step is dropped, so src\feeds\.\prices is kept as
  // src/feeds/prices and gets the id src-feeds-prices.
  EXPECT_EQ(ok(ws("ws_module", {{"path", "src\\feeds\\.\\prices"}}))["module"], "src-feeds-prices");
  // These three are neighbours for the rows below: two whose names begin like src/a, and one that
  // already holds the id lib/x/y would get.
  EXPECT_EQ(ok(ws("ws_module", {{"path", "src/ab"}}))["module"], "src-ab");
  EXPECT_EQ(ok(ws("ws_module", {{"path", "src/a-b"}}))["module"], "src-a-b");
  EXPECT_EQ(ok(ws("ws_module", {{"path", "lib/x-y"}}))["module"], "lib-x-y");
  struct Case {
    const char* name;
    // An empty error means the path is taken and `module` holds the expected id; otherwise
    // `module` is not looked at.
    std::string path, error, module = {};
  } cases[] = {
      {"the same path gives the module back", "src/net", "", "src-net"},
      {"whole folders: src/a is not in src/ab", "src/a", "", "src-a"},
      {"a folder above a module", "src", "src overlaps the module src/net"},
      {"a folder in a module", "src/net/tls", "src/net/tls overlaps the module src/net"},
      {"the same id as another", "lib/x/y",
       "lib/x/y would get the id lib-x-y, which the module lib/x-y has already: one module of an id"},
      {"begins with .git", ".github/actions", "a subfolder of the workspace, like src/feeds/prices"},
      {"holds /.git", "src/.gitlab/ci", "a subfolder of the workspace, like src/feeds/prices"},
      {"the root", root_, "a subfolder of the workspace, like src/feeds/prices"},
      {"out of it", "../x", "a subfolder of the workspace, like src/feeds/prices"},
      {"no folder", "lib/none", "lib/none is not a folder in the workspace"},
      {"a folder outside", tmp_.file("elsewhere"), "a subfolder of the workspace, like src/feeds/prices"},
  };
  // The rows share one record and run in order, so what an accepted row adds is there for the rows
  // after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_EQ(ok(ws("ws_module", {{"path", c.path}}))["module"], c.module);
    } else {
      EXPECT_EQ(refused(ws("ws_module", {{"path", c.path}})), c.error);
    }
  }
  // Five modules were made before the table and src/a is the sixth. Asking for src/net again gave
  // back the module it had, and the refused rows added nothing.
  EXPECT_EQ(stored()["engine"]["modules"].size(), 6u);
  // Removing a module or the workspace leaves every folder.
  ok(ws("ws_module_remove", {{"module", "src-net"}}));
  EXPECT_EQ(stored()["engine"]["modules"].size(), 5u);
  EXPECT_EQ(refused(ws("ws_module_remove", {{"module", "src-net"}})), "no such module");
  ok(ws("ws_forget"));
  EXPECT_FALSE(stored().contains("engine"));
  EXPECT_TRUE(fs::exists(root_ + "/src/net/tls"));
  EXPECT_TRUE(fs::exists(root_ + "/src/feeds/prices/prices.cpp"));
}

TEST_F(Workspaces, RunsFillTheModuleIntoTheCommands) {
  ok(ws("ws_module", {{"path", "src/feeds/prices"}}));
  // Both commands are echoes, so the output shows the text that was run. {module} becomes the
  // folder's last name, prices, and not the id src-feeds-prices.
  confirm("echo building", "echo ctest -R {module}");
  auto mod = ok(ws("ws_run", {{"module", "src-feeds-prices"}}));
  EXPECT_EQ(mod["passed"], true);
  EXPECT_EQ(mod["line"], "build and tests OK");
  EXPECT_EQ(mod["step"], "");
  // Each command is shown after "$ " and followed by what it printed, build first and tests
  // second, in one text.
  EXPECT_EQ(mod["output"], "$ echo building\nbuilding\n$ echo ctest -R prices\nctest -R prices\n");
  // The result is also kept on the module, with the same time as the answer, so a later reading of
  // the file shows the last run.
  auto run = stored()["engine"]["modules"][0]["run"];
  EXPECT_EQ(run["passed"], true);
  EXPECT_EQ(run["line"], "build and tests OK");
  EXPECT_EQ(run["at"], mod["at"]);

  // A run of the whole workspace has no module to fill in, so {module} reaches the command as it
  // was written.
  auto whole = ok(ws("ws_run"));
  EXPECT_EQ(whole["output"], "$ echo building\nbuilding\n$ echo ctest -R {module}\nctest -R {module}\n");

  // The build prints to both outputs and exits with 2. The summary takes the error line rather
  // than "compiling", and since a failed build ends the run, "touch tested" leaves no file.
  confirm("echo compiling; echo 'error: no price' >&2; exit 2", "touch tested");
  auto failed = ok(ws("ws_run", {{"module", "src-feeds-prices"}}));
  EXPECT_EQ(failed["passed"], false);
  EXPECT_EQ(failed["step"], "build");
  EXPECT_EQ(failed["line"], "build failed: error: no price");
  EXPECT_FALSE(fs::exists(root_ + "/tested"));
  // The failed step is kept on the module itself, beside `run` and not inside it.
  EXPECT_EQ(stored()["engine"]["modules"][0]["step"], "build");

  // With an empty test command the run ends after the build, and its line speaks of the build
  // alone.
  confirm("true", "");
  EXPECT_EQ(ok(ws("ws_run"))["line"], "build OK");
  // A step that fails without printing gives just "test failed", with no colon and no reason after
  // it.
  confirm("true", "exit 1");
  auto test = ok(ws("ws_run", {{"module", "src-feeds-prices"}}));
  EXPECT_EQ(test["line"], "test failed");
  EXPECT_EQ(test["step"], "test");
}

TEST_F(Workspaces, ARunPastItsLimitIsStopped) {
  ok(ws("ws_module", {{"path", "src/feeds/prices"}}));
  confirm("echo started; sleep 60", "touch tested");
  // The limit is shared by the whole process. It is put back right after the run and before the
  // checks, so a failing check cannot leave 300 milliseconds for the tests that follow.
  detail::setCppLimitForTest(std::chrono::milliseconds(300));
  auto run = ok(ws("ws_run", {{"module", "src-feeds-prices"}}));
  detail::setCppLimitForTest(std::chrono::minutes(20));
  EXPECT_EQ(run["passed"], false);
  EXPECT_EQ(run["step"], "build");
  // The "20 minutes" in the line is fixed wording and does not follow the 300 milliseconds set
  // above. What the command printed before it was stopped, "started", is still given.
  EXPECT_EQ(run["line"], "build stopped after 20 minutes: started");
  // A build that is stopped counts as failed, so the test command is not started after it.
  EXPECT_FALSE(fs::exists(root_ + "/tested"));
}

TEST_F(Workspaces, AFolderNameNeverBecomesShellSyntax) {
  fs::create_directories(root_ + "/src/it's");
  fs::create_directories(root_ + "/src/x;touch pwned;$(touch pwned2)");
  // Names of letters, digits, dots, underscores and hyphens go in bare. Others are put in single
  // quotes, and a quote inside closes them, adds an escaped quote and opens them again: it's
  // becomes 'it'\''s'.
  EXPECT_EQ(moduleArg("prices"), "prices");
  EXPECT_EQ(moduleArg("v1.2_x-y"), "v1.2_x-y");
  EXPECT_EQ(moduleArg("it's"), "'it'\\''s'");
  // The ids are taken from the answers, so the test does not depend on how such characters are
  // turned into an id.
  std::string quoted = ok(ws("ws_module", {{"path", "src/it's"}}))["module"];
  std::string hostile = ok(ws("ws_module", {{"path", "src/x;touch pwned;$(touch pwned2)"}}))["module"];
  // printf puts brackets around each argument it gets, so a name that was split or run by the
  // shell would show as something other than one bracketed whole.
  confirm("true", "printf '[%s]\\n' {module}");
  // `true` prints nothing, which leaves an empty line under its own "$ " line.
  EXPECT_EQ(ok(ws("ws_run", {{"module", quoted}}))["output"],
            "$ true\n\n$ printf '[%s]\\n' 'it'\\''s'\n[it's]\n");
  auto run = ok(ws("ws_run", {{"module", hostile}}));
  EXPECT_EQ(run["passed"], true) << run;
  EXPECT_NE(run["output"].get<std::string>().find("[x;touch pwned;$(touch pwned2)]"), std::string::npos) << run;
  // The semicolons and the $( ) in the name would each have made a file if the shell had read
  // them; the names hold no path, so the workspace is where they are looked for.
  EXPECT_FALSE(fs::exists(root_ + "/pwned"));
  EXPECT_FALSE(fs::exists(root_ + "/pwned2"));
}

TEST_F(Workspaces, TheListingWorksItsValuesOut) {
  ok(ws("ws_module", {{"path", "src/feeds/prices"}}));
  // An empty .git folder is enough for the listing to report git as true; no repository has to be
  // made.
  fs::create_directories(root_ + "/.git");
  // The second record has a root that was never made and null where the modules should be. The
  // listing must still answer for both workspaces.
  json all = stored();
  all["alpha"] = {{"id", "alpha"}, {"name", "alpha"}, {"root", tmp_.file("deleted")}, {"build", ""},
                  {"test", ""}, {"confirmed", false}, {"modules", nullptr}};
  fixture(all);
  // A version is a folder under the module's versions, made by hand here. Its name is what the
  // listing gives back as undo_at.
  fs::create_directories(core::DataDir() + "/module-builds/engine/src-feeds-prices/versions/20250314T091502.407");
  auto list = ok({{"op", "list"}})["workspaces"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "alpha");
  // A missing root becomes an error on that one entry and does not turn the whole listing into a
  // refusal.
  EXPECT_EQ(list[0]["error"], "the folder is not there");
  EXPECT_EQ(list[1]["git"], true);
  EXPECT_FALSE(list[1].contains("error"));
  EXPECT_EQ(list[1]["modules"][0]["files"], 1);
  EXPECT_EQ(list[1]["modules"][0]["undo"], 1);
  // json sorts its keys; the raw answer keeps the record's order.
  auto raw = call({{"op", "list"}}).raw;
  EXPECT_NE(raw.find(R"({"id":"engine","name":"Engine","source":"scan","root":")"), std::string::npos) << raw;
  EXPECT_NE(raw.find(R"("confirmed":false,"found":"CMakeLists.txt","git":true,"modules":[{"id":"src-feeds-prices","path":"src/feeds/prices","name":"prices","files":1,"undo":1,)"
                     R"("undo_at":"20250314T091502.407"}]})"),
            std::string::npos)
      << raw;
  // The file keeps what it held.
  EXPECT_EQ(stored()["engine"]["git"], false);
  const std::string retired =
      " (retired: the person moves it to a space with Move to a space\u2026 on the Components page; it becomes "
      "that space's code folder and its modules components on the code map; nothing new is added as a "
      "workspace)";
  // The text form shows an empty build command as "?" and an empty test command as "none". Modules
  // follow their workspace on indented lines, and the null modules of alpha give none.
  EXPECT_EQ(workspacesListText(), "C++ workspace alpha at " + tmp_.file("deleted") + retired +
                                      "; build: ?; test: none\nC++ workspace engine at " + root_ + retired +
                                      "; build: make; test: ctest -R {module}\n  module prices (src/feeds/prices)\n");
}

// A module's Undo names the newest version its page showed: pressed again
// after its answer was lost, or in two tabs at once, it puts back one
// version and the repeat is told it was done; a page that read an older
// list is told to look again.
TEST_F(Workspaces, AModuleUndoNamingItsVersionIsDoneOnce) {
  ok(ws("ws_module", {{"path", "src/feeds/prices"}}));
  const std::string dir = root_ + "/src/feeds/prices", file = dir + "/prices.cpp";
  // The module as it is now kept as a version, then changed to `next`.
  auto keep = [&](const std::string& next) {
    auto v = snapshotFolder(dir, moduleBuildDir("engine", "src-feeds-prices"));
    EXPECT_TRUE(v.has_value());
    put(file, next);
    return v.value_or("");
  };
  put(file, "one");
  // The two calls run from left to right: `first` holds "one", `second` holds "two", and the file
  // is left with "three".
  const std::string first = keep("two"), second = keep("three");
  const json seen = ok({{"op", "list"}})["workspaces"][0]["modules"][0];
  EXPECT_EQ(seen["undo"], 2);
  // The newest version is the one named, since an undo puts that one back; the page sends this
  // value with its press.
  EXPECT_EQ(seen["undo_at"], second);
  // A listing value: a save of the file keeps none.
  confirm("make", "");
  EXPECT_FALSE(stored()["engine"]["modules"][0].contains("undo_at")) << stored();
  const json undo = ws("ws_undo", {{"module", "src-feeds-prices"}, {"at", second}});

  // Two tabs that show the same list press at once.
  twoTabsUndoOnce([&](const json& b) { return call(b); }, undo);
  const std::string& already = kUndoneAlready;
  // One press put back "two" and used up `second`, so `first` is the only version left. A second
  // undo would have brought back "one".
  EXPECT_EQ(readAll(file), "two");
  EXPECT_EQ(moduleVersions("engine", "src-feeds-prices"), (std::vector<std::string>{first}));

  // The same press again, its answer lost: nothing more goes back.
  EXPECT_EQ(refused(undo), already);
  EXPECT_EQ(readAll(file), "two");
  // A page whose list is older than a version kept since.
  const std::string third = keep("four");
  // `first` is still kept but is no longer the newest, so the page is told to look again. The
  // repeated press above named a version that was gone, which is what tells the two refusals
  // apart.
  EXPECT_EQ(refused(ws("ws_undo", {{"module", "src-feeds-prices"}, {"at", first}})),
            "the kept versions changed since this page read them, so nothing was undone: look at them again");
  EXPECT_EQ(readAll(file), "four");
  // The last one used up, pressed again; an undo that names none takes
  // the newest, as before.
  ok(ws("ws_undo", {{"module", "src-feeds-prices"}, {"at", third}}));
  EXPECT_EQ(readAll(file), "two");
  ok(ws("ws_undo", {{"module", "src-feeds-prices"}}));
  EXPECT_EQ(readAll(file), "one");
  // With no versions left the answer depends on the request: one that names a used version hears
  // that it was done already, and one that names none hears that there is nothing to undo.
  EXPECT_EQ(refused(ws("ws_undo", {{"module", "src-feeds-prices"}, {"at", first}})), already);
  EXPECT_EQ(refused(ws("ws_undo", {{"module", "src-feeds-prices"}})), "nothing to undo");
  // With nothing left to undo the key is missing, not empty.
  EXPECT_FALSE(ok({{"op", "list"}})["workspaces"][0]["modules"][0].contains("undo_at"));
}

TEST_F(Workspaces, ShowOpensTheModuleOrTheRoot) {
  ok(ws("ws_module", {{"path", "src/feeds/prices"}}));
  tessary::testing::EnvGuard env;
  FileManager files(tmp_.file("bin"));
  {
    // The expectation is set up before the op is sent, because the op is what opens the file
    // manager.
    auto shown = files.expect();
    ok(ws("ws_show", {{"module", "src-feeds-prices"}}));
    // The folder opened is the one that holds the module, src/feeds for src/feeds/prices, so the
    // module is seen among its neighbours.
    EXPECT_EQ(shown.get(), root_ + "/src/feeds\n");
  }
  {
    auto shown = files.expect();
    // An unknown module is not refused here, unlike in ws_run. The workspace root is shown
    // instead, again through the folder that holds it, tmp_.path().
    ok(ws("ws_show", {{"module", "nope"}}));
    EXPECT_EQ(shown.get(), tmp_.path() + "\n");
  }
}

TEST(WslPath, Table) {
  // A path that is not accepted must leave distro and path empty, which the failing rows check
  // along with `ok`.
  struct Case {
    const char* in;
    bool ok;
    const char* distro;
    const char* path;
  } cases[] = {
      {"\\\\wsl.localhost\\Ubuntu\\home\\me\\proj\\", true, "Ubuntu", "/home/me/proj"},
      {"\\\\WSL$\\Debian\\srv", true, "Debian", "/srv"},
      {"//wsl.localhost/Ubuntu-24.04/", true, "Ubuntu-24.04", "/"},
      {"\\\\wsl.localhost\\Ubuntu", false, "", ""},
      {"\\\\wsl.localhost\\", false, "", ""},
      {"//wsl$//x", false, "", ""},
      {"C:\\src\\engine", false, "", ""},
      {"/home/me/proj", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = wslPath(c.in);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.distro, c.distro);
    EXPECT_EQ(got.path, c.path);
  }
}

}  // namespace
}  // namespace tessary::code
