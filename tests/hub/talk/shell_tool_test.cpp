// run_command in the desk's sessions: who gets it, what the request then
// says, and how a command passes the production guard.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/core/dirs.h"
#include "test_support.h"
#include "hub/machines/prod_marks.h"
#include "hub/talk/neighbours.h"
#include "hub/talk/shell_tool.h"

namespace tessary::talk {
namespace {

using base::json;

// Stands for the executor that withShell wraps. It hands back the name and the input, so a test
// can tell that a call got through and with what.
json echoTool(const std::string& name, const json& input) {
  return json{{"ok", true}, {"text", "inner " + name}, {"input", input}};
}

// Builds the least a request needs here: project, system text and the tools already offered.
core::BuildRequest requestFor(const std::string& project, json tools = json::array()) {
  core::BuildRequest r;
  r.Project = project;
  r.System = "base text";
  r.Tools = std::move(tools);
  return r;
}

class ShellTool : public ::testing::Test {
 protected:
  // The neighbours are set for the whole process. A guard left behind would refer to local
  // variables of a test that has ended.
  void TearDown() override { setTalkNeighbours({}); }
};

TEST_F(ShellTool, OnlyDeskProjectsGetTheToolAndTheSection) {
  struct Case {
    const char* project;
    bool gets;
  } cases[] = {
      {"desk-", true},        {"desk-app:shop", true}, {"desk-space:lab", true},
      {"desk", false},        {"app:x", false},        {"", false},
      {"general", false},
  };
  const json own = json::array({{{"name", "read_file"}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    auto req = requestFor(c.project, own);
    // withShell changes the request in place and returns the executor to use with it, so the two
    // belong together from here on.
    auto tools = withShell(req, echoTool);
    ASSERT_TRUE(tools);
    if (c.gets) {
      ASSERT_EQ(req.Tools.size(), 2u);
      // The tool is added after the request's own ones, and the section after the existing system
      // text.
      EXPECT_EQ(req.Tools[0], own[0]);
      EXPECT_EQ(req.Tools[1], runCommandTool());
      EXPECT_EQ(req.System, "base text" + commandsSection());
      EXPECT_EQ(tools("read_file", json{{"path", "a"}})["text"], "inner read_file");
    } else {
      EXPECT_EQ(req.Tools, own);
      EXPECT_EQ(req.System, "base text");
      // Without the tool, run_command is an ordinary name and goes to the inner executor; no shell
      // runs.
      EXPECT_EQ(tools("run_command", json{{"command", "echo hi"}})["text"], "inner run_command");
    }
  }
  EXPECT_TRUE(base::startsWith(commandsSection(), "\n\n# Commands\n\nYou can run shell commands"));
  EXPECT_NE(runCommandTool()["description"].get<std::string>().find("This computer's shell is bash."),
            std::string::npos);
}

TEST_F(ShellTool, LeavesARequestAloneThatOffersItsOwnOrHasNoExecutor) {
  // The request already has a tool of this name. It keeps its own description and its own
  // executor, since two tools of one name would leave open which is meant.
  auto own = requestFor("desk-app:shop", json::array({{{"name", "run_command"}, {"description", "mine"}}}));
  auto tools = withShell(own, echoTool);
  EXPECT_EQ(own.Tools.size(), 1u);
  EXPECT_EQ(own.Tools[0]["description"], "mine");
  EXPECT_EQ(own.System, "base text");
  EXPECT_EQ(tools("run_command", json::object())["text"], "inner run_command");

  auto bare = requestFor("desk-app:shop");
  // With no executor to wrap, the result is empty as well, and the request must not offer a tool
  // that nothing would run.
  EXPECT_FALSE(withShell(bare, nullptr));
  EXPECT_TRUE(bare.Tools.empty());
  EXPECT_EQ(bare.System, "base text");
}

TEST_F(ShellTool, OtherToolsReachTheWrappedExecutorUntouched) {
  auto req = requestFor("desk-space:lab");
  auto tools = withShell(req, echoTool);
  // Nested values are included so that a change anywhere in the input would show in the echoed
  // answer.
  json input = {{"path", "x"}, {"n", 3}, {"deep", {{"a", json::array({1, 2})}}}};
  json got = tools("read_space", input);
  EXPECT_EQ(got, echoTool("read_space", input));
}

TEST_F(ShellTool, RunsCommandsOnThisComputer) {
  auto req = requestFor("desk-app:shop");
  auto tools = withShell(req, echoTool);
  struct Case {
    json input;
    bool ok;
    // An absent host, "local" and "this computer" with blanks around it mean this computer. A
    // command that exits with 3 is not ok but still reports its exit line. A number as the command
    // is treated as an empty one, and a host with a leading dash is refused before anything runs.
    std::string starts;
  } cases[] = {
      {{{"command", "echo hi"}}, true, "exit 0 in "},
      {{{"command", "echo hi"}, {"on", "local"}}, true, "exit 0 in "},
      {{{"command", "echo hi"}, {"on", " this computer "}}, true, "exit 0 in "},
      {{{"command", "exit 3"}}, false, "exit 3 in "},
      {{{"command", "  "}}, false, "command is empty"},
      {{{"command", 7}}, false, "command is empty"},
      {{{"command", "ls"}, {"on", "-oProxyCommand=x"}}, false, "on: a host name from the ssh config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    json got = tools("run_command", c.input);
    EXPECT_EQ(got["ok"], c.ok) << got;
    EXPECT_TRUE(base::startsWith(got["text"].get<std::string>(), c.starts)) << got;
  }
  // The output follows the exit line on a line of its own.
  EXPECT_NE(tools("run_command", json{{"command", "echo hi"}})["text"].get<std::string>().find("\nhi"),
            std::string::npos);
}

// The stand-in guard: every command reaches the machine "prod-box"; a
// command that only reads runs at once, anything else is asked about and
// refused.
struct Asked {
  std::string on, command, from, cwd;
};

TEST_F(ShellTool, ACommandOnAMarkedMachineRunsOnlyWhenItReadsOrIsAllowed) {
  std::vector<Asked> asked;
  TalkNeighbours n;
  // The guard gets the command together with a step that carries it out. It may call that step, or
  // answer in its place, and then nothing runs.
  n.guard = [&](const std::string& on, const std::string& command, const std::string& from,
                const CommandStep& run, const std::string& cwd) -> json {
    std::string trimmed(base::trimSpace(command));
    // The guard trims for itself, so the record below holds "rm x" without the blanks around it.
    if (machines::readsOnly(trimmed)) return run(core::Cancel());
    asked.push_back({on, trimmed, from, cwd});
    return json{{"ok", false},
                {"text",
                 "prod-box is marked production and the person did not allow this command: nothing "
                 "ran. Don't try another way round; say what you wanted to do and why."}};
  };
  setTalkNeighbours(std::move(n));
  auto req = requestFor("desk-app:shop");
  auto tools = withShell(req, echoTool);

  // Only the word "exit" is compared, since the code of git status depends on whether the test
  // runs inside a repository.
  json read = tools("run_command", json{{"command", "git status"}, {"on", "localhost"}});
  EXPECT_TRUE(base::startsWith(read["text"].get<std::string>(), "exit ")) << read;
  EXPECT_TRUE(asked.empty());

  // The guard reads a command run here in the folder it runs in.
  json change = tools("run_command", json{{"command", "  rm x "}, {"on", " localhost "}, {"cwd", "/srv/shop"}});
  // The refusal reaches the AI exactly as the guard wrote it.
  EXPECT_EQ(change, (json{{"ok", false},
                          {"text",
                           "prod-box is marked production and the person did not allow this "
                           "command: nothing ran. Don't try another way round; say what you "
                           "wanted to do and why."}}));
  ASSERT_EQ(asked.size(), 1u);
  // " localhost " arrives as an empty host: the names for this computer are brought to one form
  // before the guard sees them.
  EXPECT_EQ(asked[0].on, "");
  EXPECT_EQ(asked[0].command, "rm x");
  // An app's session is given by its project string.
  EXPECT_EQ(asked[0].from, "desk-app:shop");
  EXPECT_EQ(asked[0].cwd, "/srv/shop");

  // A space's AI is named as the person knows it.
  tessary::testing::writeAll(core::DataDir() + "/desk_prefs.json",
                             R"({"desk:spaces":{"v":1,"current":"household","spaces":[{"id":"household","name":"Household"}]}})");
  // The space is in the stored list, so its name is used. "nowhere" isn't in it, and there the
  // project string stays as it is.
  auto space = requestFor("desk-space:household");
  auto spaceTools = withShell(space, echoTool);
  (void)spaceTools("run_command", json{{"command", "rm y"}});
  auto gone = requestFor("desk-space:nowhere");
  (void)withShell(gone, echoTool)("run_command", json{{"command", "rm z"}});
  // The data directory is shared with other tests, so the list written above is removed again.
  std::remove((core::DataDir() + "/desk_prefs.json").c_str());
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1].from, "Household's AI");
  EXPECT_EQ(asked[2].from, "desk-space:nowhere");
}

}  // namespace
}  // namespace tessary::talk
