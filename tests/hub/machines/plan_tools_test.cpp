// The agents' plan tools and the hub action "computer" against a real
// sshd: a proposal's waiting sentence, refusals, status of an unknown plan,
// the list, and a removal asked from the phone.
#include "hub/machines/plan_tools.h"

#include "hub/machines/plan_tasks.h"
#include "plan_test_support.h"

namespace tessary::machines {
namespace {

using base::json;

// Drives the agents' tools and the phone's action by their JSON input and reads only their JSON or
// text answers, with getPlan as a look at the plan behind them. The suite registers the real tasks
// once, after the base suite setup, because link.install and check.remove are not known to the
// plan compiler before that. Nothing is allowed in these tests, so the proposed plans stay waiting
// and their commands never run.
class ToolsTest : public PlanTest {
 protected:
  static void SetUpTestSuite() {
    PlanTest::SetUpTestSuite();
    registerPlanTasks();
  }
};

// Tools are checked by position, so a new one in the middle changes the indexes here.
TEST_F(ToolsTest, DefinitionsInOrder) {
  auto defs = planTools();
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0]["name"], "computer_plan");
  EXPECT_EQ(defs[1]["name"], "computer_machines");
  EXPECT_EQ(defs[2]["name"], "computer_plan_status");
  EXPECT_EQ(defs[0]["input_schema"]["required"], json::array({"title", "steps"}));
  EXPECT_EQ(defs[0]["input_schema"]["properties"]["steps"]["items"]["properties"]["hours"]["type"], "number");
  EXPECT_EQ(defs[2]["input_schema"]["required"], json::array({"id"}));
}

TEST_F(ToolsTest, ProposeFollowAndRefuse) {
  json input = plan("Free space", {command(sshd_->alias(), "df -h /", "see the free space"),
                                   json{{"task", "link.install"}, {"on", sshd_->alias()}}});
  // The last argument is who asks; it is kept as the plan's from and is what the person sees as
  // the origin.
  auto got = planTool("computer_plan", input, "a build on this computer (Shop)");
  ASSERT_EQ(got["ok"], true) << got.dump();
  std::string text = got["text"];
  std::string start = "Waiting for the person to allow it in Tessary on " + hostnameOr("this computer") +
                      " (the plan page /plan on that computer). Nothing has run. Tell them; check again later with "
                      "computer_plan_status. {\"id\":\"";
  EXPECT_TRUE(text.starts_with(start)) << text;
  EXPECT_TRUE(text.ends_with("\",\"results\":null,\"status\":\"waiting\"}")) << text;
  // The expected start ends right after the opening quote of the id, so the 12 characters that
  // follow are the id itself.
  std::string id = text.substr(start.size(), 12);
  EXPECT_EQ(getPlan(id)->from, "a build on this computer (Shop)");

  // The spaces around the id are trimmed. The answer equals the proposal's text word for word
  // because the plan is still waiting.
  auto status = planTool("computer_plan_status", json{{"id", " " + id + " "}}, "x");
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["text"], text);
  EXPECT_EQ(planTool("computer_plan_status", json{{"id", "nope"}}, "x"),
            (json{{"ok", false}, {"text", "no such plan (it may have expired)"}}));

  // A tool reports a refusal as ok false with a text, not as an error value, and puts its own
  // words before the message about the step.
  auto refused = planTool("computer_plan", plan("x", {command("elsewhere", "ls", "look")}), "x");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(refused["text"].get<std::string>().starts_with("the plan was not proposed: step 1: ")) << refused.dump();

  auto machines = planTool("computer_machines", json::object(), "x");
  EXPECT_EQ(machines["ok"], true);
  EXPECT_NE(machines["text"].get<std::string>().find(sshd_->alias()), std::string::npos);
}

TEST_F(ToolsTest, ComputerActionListsAndProposesARemoval) {
  ASSERT_TRUE(updateComputer([&](computerFile& f) {
                f.checks["0123abcd"] = checkRecord{sshd_->alias(), "url", "Shop is up", "$HOME/x.sh", "", 5};
                return base::Status();
              }).has_value());
  // An input without an op lists, just as the op "list" does further down.
  auto list = runComputerAction({}, nullptr, json::object());
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ((*list)["computer"], hostnameOr("this computer"));
  EXPECT_EQ((*list)["checks"][0]["id"], "0123abcd");
  EXPECT_EQ((*list)["plans"], json::array());

  // The id is looked up before anything is proposed, so an unknown check leaves no plan behind;
  // the list at the end holds only the one real removal.
  auto missing = runComputerAction({}, nullptr, json{{"op", "remove"}, {"id", "deadbeef"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "no check \"deadbeef\"");
  auto bad = runComputerAction({}, nullptr, json{{"op", "drop"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "op: list or remove");

  // Removing from the phone only proposes a plan, which waits for an answer like one from an
  // agent. The request carries just the id: the machine and the title are taken from the stored
  // check.
  auto removal = runComputerAction({}, nullptr, json{{"op", "remove"}, {"id", "0123abcd"}});
  ASSERT_TRUE(removal.has_value()) << removal.error().message();
  EXPECT_EQ((*removal)["status"], "waiting");
  EXPECT_EQ((*removal)["title"], "Remove the check “Shop is up”");
  EXPECT_EQ((*removal)["steps"][0]["task"], "check.remove");
  EXPECT_EQ((*removal)["steps"][0]["on"], sshd_->alias());
  EXPECT_EQ(getPlan((*removal)["id"])->from, "the Alerts app on your phone");
  list = runComputerAction({}, nullptr, json{{"op", "list"}});
  ASSERT_EQ((*list)["plans"].size(), 1u);
  EXPECT_EQ((*list)["plans"][0]["status"], "waiting");
}

}  // namespace
}  // namespace tessary::machines
