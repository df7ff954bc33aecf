// A build of the real hub: its stand-in agent reaches the memory tools
// through the build-session server, which names the build as the author.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/sys/process.h"
#include "fakes/desk_program.h"

namespace tessary::testing {
namespace {

// The memory is added from the command line before the hub starts. Both runs get the same
// VELLUMARK_HOME, which is how the agent's search can find it.
TEST(BuildMemory, TheAgentSearchesAndRecordsAnOutcome) {
  TempDir dir;
  std::string vm = dir.file("vm");
  base::RunOptions add;
  add.spawn.argv = {programPath(), "memory", "add", "--name", "red car", "--type", "preference",
                    "--description", "d", "--body", "prefers red cars", "--scope", "global"};
  add.spawn.env = std::map<std::string, std::string>{{"HOME", dir.path()}, {"VELLUMARK_HOME", vm}, {"PATH", "/usr/bin:/bin"}};
  add.spawn.cwd = dir.path();
  auto added = base::runProcess(add);
  ASSERT_TRUE(added && added->exitCode == 0) << (added ? added->output : "");

  std::string log = dir.file("agent.log");
  json scenario = {{"log", log},
                   {"steps", json::array({json{{"tool", "memory_search"}, {"input", {{"query", "red cars"}}}},
                                          json{{"tool", "memory_record_outcome"},
                                               {"input", {{"name", "red car"}, {"result", "confirmed"}}}},
                                          json{{"text", "done"}}})}};
  Program program(dir, base::toJSON(scenario), {{"VELLUMARK_HOME", vm}});
  auto st = program.start();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  Asked a = ask(program, {{"prompt", "what car do I like?"}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto tools = agentLog(log, "tool");
  // The third step is text and not a tool call, so two entries are expected.
  ASSERT_EQ(tools.size(), 2u) << readAll(log);
  // The tool's result is JSON held in a string, so the name is looked for as text, with the space
  // after the colon.
  std::string found = tools[0]["result"]["content"][0]["text"];
  EXPECT_NE(found.find("\"name\": \"red car\""), std::string::npos) << found;
  EXPECT_FALSE(tools[1]["result"].value("isError", false)) << tools[1];
  bool byBuild = false;
  for (const auto& f : std::filesystem::recursive_directory_iterator(vm)) {
    // The whole folder is searched, so the test doesn't depend on which file holds the outcome.
    // The text has no closing quote: whatever follows "hub build " matches.
    if (f.is_regular_file() && readAll(f.path()).find("\"by\":\"hub build ") != std::string::npos) byBuild = true;
  }
  EXPECT_TRUE(byBuild);
}

}  // namespace
}  // namespace tessary::testing
