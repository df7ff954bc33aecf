// Plans against a real sshd on 127.0.0.1: a first connection shows the
// server's key and trusts it only on Allow, steps run over ssh with their
// results and the plan log, Stop, expiry, always-allow rules and codes.
#include "hub/machines/plans.h"

#include <algorithm>
#include <thread>

#include "base/text/format.h"
#include "hub/apphost/notify.h"
#include "plan_test_support.h"

namespace tessary::machines {
namespace {

using base::json;

// Follows plans through their life on a real connection: proposed, waiting, answered with the
// token, run or refused, and settled. ProposePlan registers and logs a plan, AnswerPlan moves it
// on, and waitPlanSettled has to come before results are read, because the steps run while the
// test goes on. The state is read through planView, planPageView and the log, which must agree.
// PlanTasks adds a small task of its own for the parts a free command cannot show, the
// always-allow rules and the enrollment code. The sentence here answers a wrong token, a used one
// and an expired plan alike.
constexpr const char* kAnswered = "this question has been answered or has expired";

TEST_F(PlanTest, FirstConnectionWaitsThenAllowTrustsRunsAndLogs) {
  auto p = ProposePlan(plan("Free space", {command(sshd_->newHostAlias(), "df -h /", "see the free space")}),
                       "a test", "");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  const std::string id = (*p)->id;
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ((*p)->token.size(), 24u);

  auto view = planView(**p);
  EXPECT_EQ(view["status"], "waiting");
  ASSERT_EQ(view["hosts"].size(), 1u);
  EXPECT_EQ(view["hosts"][0]["alias"], sshd_->newHostAlias());
  // The address has the bracketed form with a port that known-hosts files use when the port is not
  // 22.
  EXPECT_EQ(view["hosts"][0]["address"], "[127.0.0.1]:" + std::to_string(sshd_->port()));
  ASSERT_EQ(view["hosts"][0]["fingerprints"].size(), 1u);
  std::string print = view["hosts"][0]["fingerprints"][0];
  EXPECT_TRUE(print.starts_with("SHA256:") && print.ends_with(" ED25519")) << print;
  EXPECT_TRUE(view["results"].is_null());
  // Asking the server for its key stores nothing: while the plan waits, the file does not exist
  // yet.
  EXPECT_FALSE(base::fileExists(sshd_->newHostKnownHosts()));
  // The page needs the token to send an answer. Once the plan has ended, the field is gone from
  // the page view.
  EXPECT_TRUE(planPageView(**p).contains("token"));

  ASSERT_TRUE(AnswerPlan(id, (*p)->token, "allow", "", false).has_value());
  ASSERT_TRUE(waitPlanSettled(id, std::chrono::seconds(120)));
  view = planView(**p);
  EXPECT_EQ(view["status"], "done");
  ASSERT_EQ(view["results"].size(), 1u);
  EXPECT_EQ(view["results"][0]["ok"], true);
  // Filesystem is the heading df prints, which shows that the command really ran.
  EXPECT_NE(view["results"][0]["output"].get<std::string>().find("Filesystem"), std::string::npos);
  EXPECT_FALSE(planPageView(**p).contains("token"));

  // The key went to the alias's own known-hosts file, as the scan printed it.
  std::string known = testing::readAll(sshd_->newHostKnownHosts());
  EXPECT_NE(known.find("[127.0.0.1]:" + std::to_string(sshd_->port()) + " ssh-ed25519 "), std::string::npos);
  // SetUp sets the umask to 022, under which a new file would usually get 0644, so 0600 shows that
  // the mode is set on purpose.
  EXPECT_EQ(testing::modeOf(sshd_->newHostKnownHosts()), 0600u);

  // The old token answers nothing.
  auto again = AnswerPlan(id, "", "allow", "", false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), kAnswered);

  EXPECT_EQ(testing::modeOf(logPath()), 0600u);
  auto lines = logLines();
  // The key is trusted before the plan counts as allowed. That order matters: if the key cannot be
  // stored, the plan must not be marked as allowed, as the next test shows.
  ASSERT_EQ(logEvents(), (std::vector<std::string>{"proposed", "trusted a host key", "allowed", "step", "done"}));
  // Each line repeats the plan's id, title and origin, so a single line can be understood without
  // the others.
  for (const auto& l : lines) {
    EXPECT_EQ(l["plan"], id);
    EXPECT_EQ(l["title"], "Free space");
    EXPECT_EQ(l["from"], "a test");
    EXPECT_TRUE(l["at"].is_number_integer());
  }
  EXPECT_EQ(lines[0]["steps"][0]["commands"][0], "df -h /");
  EXPECT_EQ(lines[1]["alias"], sshd_->newHostAlias());
  EXPECT_EQ(lines[1]["fingerprints"][0], print);
  EXPECT_EQ(lines[2]["always"], false);
  for (const char* key : {"step", "task", "ok", "error", "output", "seconds"}) {
    EXPECT_TRUE(lines[3].contains(key)) << key;
  }
  EXPECT_EQ(lines[3]["task"], "command");
  // A line's keys are in sorted order.
  std::string first = base::split(testing::readAll(logPath()), "\n")[0];
  // With sorted keys "at" comes first, and the two comparisons below take pairs from further along
  // the same line.
  EXPECT_TRUE(first.starts_with(R"({"at":)")) << first;
  EXPECT_LT(first.find("\"event\""), first.find("\"from\""));
  EXPECT_LT(first.find("\"steps\""), first.find("\"title\""));
}

TEST_F(PlanTest, AKeyThatCannotBeWrittenKeepsThePlanWaiting) {
  auto p = ProposePlan(plan("Free space", {command(sshd_->newHostAlias(), "df -h /")}), "a test", "");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // A folder where the known-hosts file belongs: the append fails.
  ASSERT_TRUE(base::makeDirs(sshd_->newHostKnownHosts(), 0700).has_value());
  // Allow has to store the key first, and the append fails on a folder. The folder is removed
  // right after the call and before the checks, so a failed check does not leave it behind for
  // other tests.
  auto st = AnswerPlan((*p)->id, (*p)->token, "allow", "", false);
  ::rmdir(sshd_->newHostKnownHosts().c_str());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("could not add " + sshd_->newHostAlias() + "'s key to " +
                                               sshd_->newHostKnownHosts() + ": "))
      << st.error().message();
  // The failed answer uses up neither the plan nor its token, and the log holds no trace of an
  // allow, so the person can simply try again.
  EXPECT_EQ(planView(**p)["status"], "waiting");
  EXPECT_EQ(logEvents(), std::vector<std::string>{"proposed"});
  // The same token answers again once the file can be written.
  ASSERT_TRUE(AnswerPlan((*p)->id, (*p)->token, "allow", "", false).has_value());
  ASSERT_TRUE(waitPlanSettled((*p)->id, std::chrono::seconds(120)));
  EXPECT_EQ(planView(**p)["status"], "done");
}

TEST_F(PlanTest, OneHostEntryPerNewMachineAndTwentySteps) {
  // Twenty steps is the most a plan may have. Nineteen go to the machine whose key is unknown and
  // one to a known machine, so exactly one host entry is expected: not one per step, and none for
  // the known machine.
  std::vector<json> steps(19, command(sshd_->newHostAlias(), "true"));
  steps.push_back(command(sshd_->alias(), "true"));
  std::string title;
  // Each ü is two bytes, so the title has 120 characters in 240 bytes and passes only if
  // characters are counted.
  for (int i = 0; i < 120; ++i) title += "ü";
  auto p = NewPlan(plan(title, steps), "a test", "");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ((*p)->steps.size(), 20u);
  ASSERT_EQ((*p)->hosts.size(), 1u);
  EXPECT_EQ((*p)->hosts[0].alias, sshd_->newHostAlias());
  // A plan is not registered, and nothing is logged, before it is proposed.
  EXPECT_EQ(getPlan((*p)->id), nullptr);
  EXPECT_FALSE(base::fileExists(logPath()));
}

TEST_F(PlanTest, LongOutputIsCutAndAFailureStopsTheRun) {
  // The first step prints 70000 letters, more than the 65536 bytes kept for a step. The second
  // fails with status 3, so the third must not start and only two results exist.
  auto p = runToEnd(plan("Output", {command(sshd_->sharedAlias(), "head -c 70000 /dev/zero | tr '\\0' a"),
                                    command(sshd_->sharedAlias(), "echo no; exit 3"),
                                    command(sshd_->sharedAlias(), "echo never")}));
  ASSERT_TRUE(p);
  auto view = planView(*p);
  EXPECT_EQ(view["status"], "failed");
  ASSERT_EQ(view["results"].size(), 2u);
  std::string out = view["results"][0]["output"];
  // The cut is marked by a line of its own with an ellipsis, added after the 65536 bytes. A long
  // output does not make the step fail.
  EXPECT_EQ(out, std::string(65536, 'a') + "\n…");
  EXPECT_EQ(view["results"][1]["ok"], false);
  EXPECT_EQ(view["results"][1]["error"], "exit status 3");
  // What a step printed before it failed is kept next to its error.
  EXPECT_EQ(view["results"][1]["output"], "no\n");
  EXPECT_EQ(logEvents().back(), "failed");
}

TEST_F(PlanTest, StopEndsARunningStepAndDenyRunsNothing) {
  auto p = ProposePlan(plan("Sleep", {command(sshd_->sharedAlias(), "sleep 30")}), "a test", "");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // Stop is refused as not running while the plan waits, and it needs no token, unlike allow and
  // deny.
  auto notRunning = AnswerPlan((*p)->id, "", "stop", "", false);
  ASSERT_FALSE(notRunning.has_value());
  EXPECT_EQ(notRunning.error().message(), "the plan is not running");
  ASSERT_TRUE(AnswerPlan((*p)->id, (*p)->token, "allow", "", false).has_value());
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(AnswerPlan((*p)->id, "", "stop", "", false).has_value());
  // The step sleeps for 30 seconds, so settling within 25 is only possible if Stop ended it early.
  ASSERT_TRUE(waitPlanSettled((*p)->id, std::chrono::seconds(25)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
  EXPECT_EQ(planView(**p)["status"], "stopped");
  EXPECT_EQ(logEvents().back(), "stopped");

  auto d = ProposePlan(plan("No", {command(sshd_->sharedAlias(), "touch never")}), "a test", "");
  ASSERT_TRUE(d.has_value());
  // Neither a wrong token nor an unknown answer uses up the question: the right token still denies
  // the plan afterwards.
  auto wrong = AnswerPlan((*d)->id, "not-the-token", "deny", "", false);
  EXPECT_EQ(wrong.error().message(), kAnswered);
  auto odd = AnswerPlan((*d)->id, (*d)->token, "maybe", "", false);
  EXPECT_EQ(odd.error().message(), "answer: allow, deny or stop");
  ASSERT_TRUE(AnswerPlan((*d)->id, (*d)->token, "deny", "", false).has_value());
  EXPECT_EQ(planView(**d)["status"], "denied");
  EXPECT_EQ(logEvents().back(), "denied");
  // The command would create the file in the remote home folder, so its absence shows that a
  // denied plan ran nothing.
  EXPECT_FALSE(base::fileExists(sshd_->remoteHome() + "/never"));
  EXPECT_EQ(AnswerPlan("nope", "", "allow", "", false).error().message(), "no such plan (it may have expired)");
}

// A proposal sent again after its answer was lost (the phone's, a tool's)
// is the plan it made while that one waits or runs: one question, one run.
// Once it ended, or from another asker or with other words, it is a new one.
TEST_F(PlanTest, AProposalSentAgainIsThePlanItMadeWhileThatWaitsOrRuns) {
  const base::json asked = plan("Sleep", {command(sshd_->sharedAlias(), "sleep 30")});
  auto first = ProposePlan(asked, "a test", "");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto again = ProposePlan(asked, "a test", "");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ((*again)->id, (*first)->id);
  EXPECT_EQ(planList().size(), 1u);
  const auto events = logEvents();
  EXPECT_EQ(std::count(events.begin(), events.end(), "proposed"), 1);

  auto other = ProposePlan(asked, "another test", "");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE((*other)->id, (*first)->id);
  base::json changed = asked;
  changed["why"] = "for another reason";
  auto reworded = ProposePlan(changed, "a test", "");
  ASSERT_TRUE(reworded.has_value());
  EXPECT_NE((*reworded)->id, (*first)->id);

  ASSERT_TRUE(AnswerPlan((*first)->id, (*first)->token, "allow", "", false).has_value());
  auto running = ProposePlan(asked, "a test", "");
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ((*running)->id, (*first)->id);
  EXPECT_EQ(planView(**running)["status"], "running");
  ASSERT_TRUE(AnswerPlan((*first)->id, "", "stop", "", false).has_value());
  ASSERT_TRUE(waitPlanSettled((*first)->id, std::chrono::seconds(25)));

  auto later = ProposePlan(asked, "a test", "");
  ASSERT_TRUE(later.has_value());
  EXPECT_NE((*later)->id, (*first)->id);
  EXPECT_EQ((*later)->status, "waiting");
}

TEST_F(PlanTest, AWaitingPlanExpiresAtTheNextLookUp) {
  tessary::testing::HandClock now(1'900'000'000'000);
  auto p = ProposePlan(plan("Later", {command(sshd_->sharedAlias(), "true")}), "a test", "");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  now += 1800'000;
  EXPECT_EQ(getPlan((*p)->id)->status, "waiting");
  now += 1000;
  EXPECT_EQ(getPlan((*p)->id)->status, "expired");
  EXPECT_EQ(logEvents(), (std::vector<std::string>{"proposed", "expired"}));
  EXPECT_EQ(AnswerPlan((*p)->id, (*p)->token, "allow", "", false).error().message(), kAnswered);
}

// Plans made within one second (the resolution of `created`) are ordered
// as they came: the banner shows the newest, the sweep drops the oldest.
TEST_F(PlanTest, OnlyTwentyFinishedPlansStayAndTheNewestComesFirst) {
  for (int64_t apart : {1000, 0}) {
    SCOPED_TRACE(apart);
    clearPlansForTest();
    tessary::testing::HandClock now(1'900'000'000'000);
    std::vector<std::string> ids;
    for (int i = 0; i < 21; ++i) {
      now += apart;
      auto p = ProposePlan(plan("P" + std::to_string(i), {command(sshd_->sharedAlias(), "true")}), "a test", "");
      ASSERT_TRUE(p.has_value()) << p.error().message();
      ASSERT_TRUE(AnswerPlan((*p)->id, (*p)->token, "deny", "", false).has_value());
      ids.push_back((*p)->id);
    }
    auto waiting = ProposePlan(plan("Waiting", {command(sshd_->sharedAlias(), "true")}), "a test", "");
    ASSERT_TRUE(waiting.has_value()) << waiting.error().message();
    auto list = planList();
    ASSERT_EQ(list.size(), 21u);
    EXPECT_EQ(getPlan(ids[0]), nullptr);
    EXPECT_EQ(list[0]["id"], (*waiting)->id);
    for (size_t i = 1; i < list.size(); ++i) EXPECT_EQ(list[i]["id"], ids[ids.size() - i]) << i;
  }
}

TEST_F(PlanTest, AProposalAsksThePersonWithANotice) {
  std::vector<std::pair<std::string, std::string>> shown;
  // The notifier writes to a local vector, so it is taken out right after the proposal and before
  // any check that could leave the test early.
  apphost::setNotifier([&](const std::string& title, const std::string& body) {
    shown.emplace_back(title, body);
    return base::Status();
  });
  auto p = ProposePlan(plan("Free space", {command(sshd_->sharedAlias(), "true")}), "a test", "");
  apphost::setNotifier({});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Tessary wants to run a plan on this computer");
  // The plan's title is in the body of the notice, while the heading stays the same wording about
  // this computer.
  EXPECT_EQ(shown[0].second, "Open Tessary to see it and allow it: Free space");
}

TEST_F(PlanTest, AServerThatDoesNotAnswerTheScanRefusesThePlan) {
  const std::string config = core::sshConfigFile();
  const std::string before = testing::readAll(config);
  const int port = testing::freeLoopbackPort();
  // Adds a host on a port where nothing listens. Its known-hosts file is one of its own, so there
  // is no stored key and the server has to be asked for it.
  testing::writeAll(config, before + base::format("Host tessary-test-closed\n  HostName 127.0.0.1\n  Port %d\n"
                                                  "  UserKnownHostsFile %s/none\n",
                                                  port, core::DataDir()));
  // The alias must be shared as well, or the plan would be refused for its name before any
  // connection is tried.
  ASSERT_TRUE(updateComputer([](computerFile& f) {
                f.machines["tessary-test-closed"] = {1};
                return base::Status();
              }).has_value());
  auto p = NewPlan(plan("Closed", {command("tessary-test-closed", "true")}), "a test", "");
  // Put back before the checks, since other tests use the same SSH config and a failed ASSERT
  // would leave it changed.
  testing::writeAll(config, before);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(),
            base::format("tessary-test-closed ([127.0.0.1]:%d): no answer from its SSH server", port));
}

// Registers a task whose run function answers with the code it was given, which makes the code
// visible in the step's output. The base suite setup has to be called by name because this
// function hides it.
class PlanTasks : public PlanTest {
 protected:
  static void SetUpTestSuite() {
    PlanTest::SetUpTestSuite();
    registerTask("test.note", [](const TaskInput& in) -> base::Result<planStep> {
      planStep s;
      s.says = "note";
      s.commands = {"echo note"};
      // The step's "code" field is only a switch for this test: "yes" makes the step need a code.
      // The code itself comes with the proposal or the answer and reaches the task as run.code.
      s.needCode = stepText(in.step, "code") == "yes";
      // Where a step has its own run function, that is used and the command text is just what the
      // person sees: the output is "code ..." and not "note".
      s.run = [](const core::Cancel&, const StepRun& run) {
        return core::ShResult{"code " + run.code, {}};
      };
      return s;
    });
  }
  json notePlan(bool needCode = false) {
    return plan("Note", std::vector<json>{
                            json{{"on", sshd_->sharedAlias()}, {"task", "test.note"}, {"code", needCode ? "yes" : ""}}});
  }
};

TEST_F(PlanTasks, AlwaysAllowRulesRunLaterPlansAtOnce) {
  auto p = ProposePlan(notePlan(), "a test", "");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // Another writer of computer.json at the same time: both changes land.
  std::thread writer([] {
    // Both writers change a different part of the record. If one saved a copy it had read before
    // the other's change, either the machine or the rule would be missing below.
    ASSERT_TRUE(updateComputer([](computerFile& f) {
                  f.machines["extra"] = {2};
                  return base::Status();
                }).has_value());
  });
  // The last argument is the always-allow box.
  ASSERT_TRUE(AnswerPlan((*p)->id, (*p)->token, "allow", "", true).has_value());
  writer.join();
  ASSERT_TRUE(waitPlanSettled((*p)->id, std::chrono::seconds(60)));
  auto record = computerRecord();
  // A rule belongs to one machine and one task, joined by a bar, so the same task on another
  // machine still has to be asked for.
  EXPECT_TRUE(record.always[sshd_->sharedAlias() + "|test.note"]);
  EXPECT_TRUE(record.machines.contains("extra"));

  auto later = ProposePlan(notePlan(), "a test", "");
  ASSERT_TRUE(later.has_value());
  // A plan covered by a rule starts by itself: it has no token, since there is no question left to
  // answer, and it settles without a call to AnswerPlan.
  EXPECT_TRUE((*later)->autoRun);
  EXPECT_TRUE((*later)->token.empty());
  ASSERT_TRUE(waitPlanSettled((*later)->id, std::chrono::seconds(60)));
  auto view = planView(**later);
  EXPECT_EQ(view["status"], "done");
  EXPECT_EQ(view["auto"], true);
  auto lines = logLines();
  ASSERT_GE(lines.size(), 2u);
  // A plan of one step ends its log with allowed, step and done, so the third line from the end is
  // its allow.
  EXPECT_EQ(lines[lines.size() - 3]["event"], "allowed");
  EXPECT_EQ(lines[lines.size() - 3]["by"], "an always-allow rule");

  // A free command is never always allowed, and Allow with the box stores
  // no rule for it.
  auto freeAlways = ProposePlan(plan("Free", {command(sshd_->sharedAlias(), "true")}), "a test", "");
  ASSERT_TRUE(freeAlways.has_value());
  EXPECT_EQ((*freeAlways)->status, "waiting");
  ASSERT_TRUE(AnswerPlan((*freeAlways)->id, (*freeAlways)->token, "allow", "", true).has_value());
  ASSERT_TRUE(waitPlanSettled((*freeAlways)->id, std::chrono::seconds(60)));
  EXPECT_FALSE(computerRecord().always.contains(sshd_->sharedAlias() + "|command"));
}

TEST_F(PlanTasks, AStepThatNeedsACodeWaitsForOne) {
  auto p = ProposePlan(notePlan(true), "a test", "");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  const std::string token = (*p)->token;
  // Allow is refused while the code is missing or has the wrong form, and the plan goes on
  // waiting: the same token is used for both refused answers and for the one that works.
  auto none = AnswerPlan((*p)->id, token, "allow", "", false);
  EXPECT_EQ(none.error().message(), "Type the enrollment code first.");
  auto bad = AnswerPlan((*p)->id, token, "allow", "CV-1234", false);
  EXPECT_EQ(bad.error().message(), "the enrollment code looks like CV-XXXX-XXXX");
  EXPECT_EQ(planPageView(**p)["has_code"], false);
  // The code is trimmed and put in capitals before it is checked and handed on, so " cv-ab12-cd34
  // " reaches the step as CV-AB12-CD34.
  ASSERT_TRUE(AnswerPlan((*p)->id, token, "allow", " cv-ab12-cd34 ", false).has_value());
  ASSERT_TRUE(waitPlanSettled((*p)->id, std::chrono::seconds(60)));
  auto view = planView(**p);
  EXPECT_EQ(view["results"][0]["output"], "code CV-AB12-CD34");
  // The code is forgotten when the run ends.
  EXPECT_EQ(planPageView(**p)["has_code"], false);

  // A code given with the proposal is enough, and a rule then runs it.
  auto given = ProposePlan(notePlan(true), "a test", "CV-AAAA-BBBB");
  ASSERT_TRUE(given.has_value());
  // The page view only says whether there is a code, so the page knows if it has to ask for one.
  EXPECT_EQ(planPageView(**given)["has_code"], true);
  // A code that comes with the proposal is put in capitals in the same way as one typed with the
  // answer.
  EXPECT_EQ(NewPlan(notePlan(true), "a test", "cv-aaaa-bbbb").value()->code, "CV-AAAA-BBBB");
}

}  // namespace
}  // namespace tessary::machines
