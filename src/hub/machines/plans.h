// Plans: a titled list of compiled steps that an AI or the phone proposes
// and that runs only after the person allows it on the approval page (or at
// once when every task of it is always allowed on its machines). The
// registry lives in memory; computer-log.jsonl keeps the history. The plans
// lock guards the registry and every plan's status, token, code, cancel
// handle and results; each running plan has a thread of its own, which
// takes the lock only to add a result and to set the outcome. The plans
// lock is taken before the computer.json lock, never inside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/machines/plan_hosts.h"
#include "hub/machines/plan_steps.h"

namespace tessary::machines {

// How long a plan waits for an answer, and how many finished plans stay.
inline constexpr int64_t kPlanWaitSeconds = 1800;
inline constexpr size_t kFinishedPlansKept = 20;
inline constexpr size_t kMaxSteps = 20;
// A step's own limit, and how much of its output is kept.
inline constexpr auto kStepLimit = std::chrono::seconds(600);
inline constexpr size_t kMaxStepOutput = 65536;

struct planResult {
  int step = 0;  // from 1
  bool ok = false;
  std::string output, error;
  double seconds = 0;
};

struct Plan {
  std::string id, title, why, from;
  int64_t created = 0;  // seconds
  // The order plans were registered in: of those created in one second,
  // the later one is the newer.
  uint64_t registered = 0;
  std::string status;   // waiting running done failed stopped denied expired
  std::vector<planStep> steps;
  std::vector<planResult> results;
  std::vector<planHost> hosts;
  bool autoRun = false;
  // Never shown: the answer's token while it waits, the phone's enrollment
  // code, and the running plan's stop.
  std::string token, code;
  // A digest of the proposal, who sent it and its code: the same proposal
  // sent again while this plan waits or runs is this plan.
  std::string asked;
  std::shared_ptr<std::stop_source> cancel;
};

// Checks and compiles a proposal; the plan is not registered.
[[nodiscard]] base::Result<std::shared_ptr<Plan>> NewPlan(const base::json& input, const std::string& from,
                                                          const std::string& code);
// NewPlan, then registers it, runs it when always allowed, logs and
// notifies; a proposal sent again (its answer lost) while the plan it made
// waits or runs gives that plan, with no second question or run. Takes the
// plans lock.
[[nodiscard]] base::Result<std::shared_ptr<Plan>> ProposePlan(const base::json& input,
                                                              const std::string& from,
                                                              const std::string& code);
// The registered plan, after a sweep; none when unknown. Takes the plans lock.
std::shared_ptr<Plan> getPlan(const std::string& id);
// answer: "allow", "deny" or "stop". Takes the plans lock (and inside it
// the computer.json lock for the always-allow rules).
[[nodiscard]] base::Status AnswerPlan(const std::string& id, const std::string& token,
                                      const std::string& answer, const std::string& code, bool always);

// The view the phone and the tools see: ok, id, title, status, steps, hosts,
// auto, results, computer. Takes the plans lock.
base::ordered_json planView(const Plan& plan);
// planView with token (while waiting), from, why and has_code, for the
// approval page. Takes the plans lock.
base::ordered_json planPageView(const Plan& plan);
// Every registered plan, newest first, after a sweep: {id,title,status,created,from}.
// Takes the plans lock.
std::vector<base::ordered_json> planList();

// Waits until the plan is neither waiting nor running, at most `limit`:
// false when it still is. Takes the plans lock.
bool waitPlanSettled(const std::string& id, std::chrono::milliseconds limit);

// One line of computer-log.jsonl: at, plan, title, from, event and `extra`.
void planLog(const Plan& plan, const std::string& event, const base::ordered_json& extra = {});

// The lock and the registry, for a part that builds a plan itself (it
// sweeps, registers under the lock and logs like ProposePlan).
std::mutex& plansLock();
// The caller holds plansLock().
void sweepPlans();
void registerPlan(std::shared_ptr<Plan> plan);
bool alwaysAllowed(const Plan& plan);

// Forgets every plan (tests).
void clearPlansForTest();

}  // namespace tessary::machines
