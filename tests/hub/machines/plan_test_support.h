// What the plan tests share: a real sshd whose aliases are shared in
// computer.json, a fresh registry, log and first-connection known-hosts
// file for every test, and the plan log read back as JSON lines.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/text/text.h"
#include "fakes/sshd.h"
#include "hub/core/dirs.h"
#include "hub/core/targets.h"
#include "hub/machines/computer_file.h"
#include "hub/machines/plans.h"
#include "test_support.h"

namespace tessary::machines {

// Gives each plan test the same start on top of the sshd fixture: no plans, no log, no known key
// for the new host, and three aliases shared in the computer file. SetUp runs the base first
// because the later lines need sshd_. The helpers build a proposal with command and plan, carry it
// through with runToEnd, and read back what was logged with logLines and logEvents.
class PlanTest : public fakes::WithSshd {
 protected:
  void SetUp() override {
    fakes::WithSshd::SetUp();
    // A skip in the base SetUp only leaves that function, so without this return the lines below
    // would use an sshd that may not be there.
    if (IsSkipped()) return;
    ::umask(022);
    base::setClockForTest({});
    clearPlansForTest();
    ASSERT_TRUE(base::makeDirs(core::DataDir()).has_value());
    ::unlink(computerPath().c_str());
    ::unlink(logPath().c_str());
    ::unlink(sshd_->newHostKnownHosts().c_str());
    // Drops a list set by another test, so that the sharing written to the file below counts.
    core::setSharedMachines({});
    ASSERT_TRUE(updateComputer([](computerFile& f) {
                  for (const auto& alias : {sshd_->alias(), sshd_->sharedAlias(), sshd_->newHostAlias()}) {
                    f.machines[alias] = {1};
                  }
                  return base::Status();
                }).has_value());
  }
  // Tests install clocks that refer to their own local variables, which are gone once the test
  // body ends.
  void TearDown() override { base::setClockForTest({}); }

  static std::string logPath() { return core::DataDir() + "/computer-log.jsonl"; }

  static std::vector<base::json> logLines() {
    std::vector<base::json> out;
    auto text = base::readFile(logPath());
    // No file yet means nothing was logged, which is an empty list and not a failure.
    if (!text) return out;
    for (const auto& line : base::split(*text, "\n")) {
      if (!line.empty()) out.push_back(base::parseJSON(line).value());
    }
    return out;
  }
  static std::vector<std::string> logEvents() {
    std::vector<std::string> out;
    for (const auto& l : logLines()) out.push_back(l["event"].get<std::string>());
    return out;
  }

  static base::json command(const std::string& on, const std::string& cmd, const std::string& why = "a test") {
    return {{"on", on}, {"command", cmd}, {"why", why}};
  }
  static base::json plan(const std::string& title, const std::vector<base::json>& steps) {
    base::json out = {{"title", title}, {"why", "because"}};
    out["steps"] = base::json::array();
    for (const auto& s : steps) out["steps"].push_back(s);
    return out;
  }

  // Proposes and allows a plan, and waits for its end.
  static std::shared_ptr<Plan> runToEnd(const base::json& input) {
    // EXPECT is used here because ASSERT cannot return from a function that has a result. A
    // refused proposal gives nullptr, so callers check for it before using the plan.
    auto p = ProposePlan(input, "a test", "");
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
    if (!p) return nullptr;
    auto st = AnswerPlan((*p)->id, (*p)->token, "allow", "", false);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    EXPECT_TRUE(waitPlanSettled((*p)->id, std::chrono::seconds(120)));
    return *p;
  }
};

}  // namespace tessary::machines
