// run_command in an own-key app build of the real program: the model
// stand-in asks for commands here and on the test sshd.
#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "fakes/desk_program.h"
#include "fakes/model_server.h"
#include "fakes/sshd.h"
#include "test_support.h"

namespace tessary::talk {
namespace {

using base::json;
using fakes::FakeModelServer;
using testing::Program;
using testing::TempDir;

// Puts a model server beside the sshd that the base fixture provides. The program under test talks
// to both, and the test reads from the model's recorded requests what the commands gave back.
class RunCommandProgram : public fakes::WithSshd {
 protected:
  TempDir dir_;
  FakeModelServer model_;
};

TEST_F(RunCommandProgram, AnOwnKeyBuildRunsCommandsHereAndOverSSH) {
  // The stand-in sshd's ssh comes first on PATH and reads $HOME/.ssh/config.
  Program program(dir_, "", {{"HOME", base::envOr("HOME")}, {"PATH", base::envOr("PATH")}});
  ASSERT_TRUE(program.start());
  // The custom provider's base address points at the model server of this test, so the build's
  // requests arrive there.
  auto set = program.post("/api/apps/own_ai", base::toJSON(json{{"set", true},
                                                              {"provider", "custom"},
                                                              {"key", "sk-test-123456789"},
                                                              {"model", "m1"},
                                                              {"base", model_.url("/v1/")}}));
  ASSERT_EQ(set.status, 200) << set.body;
  // $HOME goes out unexpanded; the shell that runs the command fills it in, which tells below on
  // which side it ran.
  std::string there = base::toJSON(json{{"command", "echo there $HOME"}, {"on", sshd_->alias()}});
  // The answers are used up in order: a command without a host, its arguments split over two
  // chunks, then one on the sshd, then plain text that ends the build. This makes three requests.
  model_.script(fakes::kChatPath,
                {FakeModelServer::events(FakeModelServer::chatToolChunks("c1", "run_command", {"{\"command\":", "\"echo hi\"}"})),
                 FakeModelServer::events(FakeModelServer::chatToolChunks("c2", "run_command", {there})),
                 FakeModelServer::events(FakeModelServer::chatChunks({"Done."}))});
  auto asked = testing::ask(program, json{{"prompt", "a counter app"}});
  ASSERT_EQ(asked.status, 200) << asked.body;
  auto reqs = model_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The body is raw JSON, so a line break appears in it as a backslash and an n.
  EXPECT_NE(reqs[0].body.find("# Commands\\n\\nYou can run shell commands with run_command"), std::string::npos);
  // The result of a command is the last message of the request that follows it.
  json here = json::parse(reqs[1].body)["messages"].back();
  EXPECT_EQ(here["role"], "tool");
  // Written out as JSON again, so the check works on text whatever shape the content has; line
  // breaks are escaped once more.
  std::string hereText = base::toJSON(here["content"]);
  EXPECT_TRUE(hereText.find("exit 0 in ") != std::string::npos && hereText.find("\\nhi") != std::string::npos)
      << hereText;
  json remote = json::parse(reqs[2].body)["messages"].back();
  std::string remoteText = base::toJSON(remote["content"]);
  EXPECT_NE(remoteText.find("exit 0 in "), std::string::npos) << remoteText;
  EXPECT_NE(remoteText.find("there " + sshd_->remoteHome()), std::string::npos) << remoteText;
  // The log must name the session and, for the second command, also the host.
  EXPECT_TRUE(program.waitForLog("ai command (desk-app:"));
  EXPECT_TRUE(program.waitForLog(" on " + sshd_->alias() + "): echo there $HOME"));
}

}  // namespace
}  // namespace tessary::talk
