// The code map tools in an app build of the real program: the stand-in
// agent calls them through the program's MCP server, and the map is read on
// the test sshd.
#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "fakes/desk_program.h"
#include "fakes/sshd.h"
#include "hub/agents/agents_fixture.h"
#include "map_fixture.h"
#include "test_support.h"

namespace tessary::codemap {
namespace {

using tessary::testing::Program;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// The sshd holds the code, and dir_ holds all that the program reads and writes: its data, the
// agent's scenario and the agent's log. The test fills both before the start, sends one prompt,
// and then judges the tool calls by the log and by the settings file left in the space.
class MapToolsProgram : public fakes::WithSshd {
 protected:
  TempDir dir_;
};

// The text of the first content item, or an empty string when there is none, so an odd result
// fails a comparison and prints. The tool must have a result with content, because [] on a const
// json needs the key to be there.
std::string resultText(const json& tool) {
  const json& content = tool["result"]["content"];
  return content.is_array() && !content.empty() ? content[0].value("text", "") : "";
}

TEST_F(MapToolsProgram, AnAppBuildReadsAndShapesTheSpacesMap) {
  std::string code = sshd_->remoteHome() + "/proj";
  fs::remove_all(code);
  cppTree(code);
  commitAll(code);
  // The space's folder is written straight to its file before the program starts, so no call has
  // to set it.
  writeAll(dir_.file("data/desk-spaces/mine/code.json"),
           base::toJSON(json{{"machine", sshd_->sharedAlias()}, {"path", "~/proj"}, {"commands", json::array()}}));
  // The second and third steps ask for the same change, but the second names a repository the
  // space does not have. That shows the refusal and the success side by side.
  json scenario = {{"log", dir_.file("agent.jsonl")},
                   {"steps",
                    {{{"tool", "code_map"}, {"input", {{"space", "mine"}}}},
                     {{"tool", "set_code_map"}, {"input", {{"space", "mine"}, {"hide", {"docs0"}}, {"repo", "zz"}}}},
                     {{"tool", "set_code_map"}, {"input", {{"space", "mine"}, {"hide", {"docs0"}}}}},
                     {{"tool", "add_code_repo"}, {"input", {{"space", "gone-space"}, {"path", "~/x"}}}},
                     {{"text", "Mapped."}}}}};
  writeAll(dir_.file("scenario.json"), base::toJSON(scenario));
  Program program(dir_, dir_.file("scenario.json"), {{"HOME", base::envOr("HOME")}, {"PATH", base::envOr("PATH")}});
  ASSERT_TRUE(program.start().has_value());
  auto asked = testing::ask(program, json{{"prompt", "an app for the server's logs"}});
  ASSERT_EQ(asked.status, 200) << asked.body;

  auto tools = agents::testing::logEvents(dir_.file("agent.jsonl"), "tool");
  // The closing text is no tool call, so four steps are logged; the checks below index up to the
  // fourth.
  ASSERT_EQ(tools.size(), 4u);
  std::string map = resultText(tools[0]);
  EXPECT_TRUE(base::startsWith(map, "The code: " + sshd_->sharedAlias() + ":~/proj · build file: premake5.lua · "))
      << tools[0].dump();
  // Libraries stand here under their short names, not their ids.
  EXPECT_NE(map.find("\nPrograms:\n- server `apps/server` (1 files) · uses io, net, util\n"), std::string::npos) << map;
  EXPECT_EQ(resultText(tools[1]), "no such repository in this space: zz");
  std::string saved = resultText(tools[2]);
  EXPECT_TRUE(base::startsWith(saved, "saved. The map now reads:\n\nThe code: ")) << saved;
  // The line break is a literal of its own because a raw string would keep the backslash and the n
  // as two characters.
  EXPECT_TRUE(base::endsWith(saved, R"(The map's settings (set_code_map): {"hide":["docs0"]})"
                                    "\n"))
      << saved;
  EXPECT_EQ(resultText(tools[3]), "the space is gone");
  // The exact text shows that the refused call left nothing behind.
  EXPECT_EQ(testing::readAll(dir_.file("data/desk-spaces/mine/codemap.json")), R"({"hide":["docs0"]})");
  EXPECT_TRUE(program.waitForLog("desk: the code map of space mine has new settings"));
}

}  // namespace
}  // namespace tessary::codemap
