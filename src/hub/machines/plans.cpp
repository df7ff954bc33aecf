/*
 * Keeps the plans in memory and takes them from proposal to outcome. NewPlan checks and compiles a
 * proposal, ProposePlan registers it as waiting or, under saved rules, running, AnswerPlan denies
 * it or starts it, and runPlan works through the steps on a thread of its own and sets the final
 * status. One mutex guards the map and the plan fields that change; sweepPlans and registerPlan
 * expect it to be held. Expiry has no timer: it happens when a later call sweeps.
 */
#include "hub/machines/plans.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include <re2/re2.h>

#include "base/sys/clock.h"
#include "base/sys/digest.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/apphost/notify.h"
#include "hub/core/dirs.h"
#include "hub/machines/computer_file.h"
#include "hub/machines/plan_words.h"
#include "hub/machines/prod_marks.h"

namespace tessary::machines {
namespace {

using base::ordered_json;

constexpr size_t kMaxPlanTitle = 120;  // characters
constexpr size_t kMaxPlanWhy = 500;    // characters
constexpr auto kPlanHostsLimit = std::chrono::seconds(30);
constexpr const char* kPlanAnswered = "this question has been answered or has expired";
constexpr const char* kPlanGone = "no such plan (it may have expired)";

// The counter numbers plans in order of registration, which settles the order of plans made within
// the same second.
struct PlanRegistry {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, std::shared_ptr<Plan>> plans;
  uint64_t registered = 0;
};

// Never destroyed: a plan's thread may still run while the process ends.
PlanRegistry& reg() {
  static auto* r = new PlanRegistry;
  return *r;
}

int64_t nowSeconds() { return base::nowMs() / 1000; }

// Creation times are whole seconds. Of two plans created at 1000 with numbers 7 and 8, number 8
// comes first.
bool newerFirst(const std::shared_ptr<Plan>& a, const std::shared_ptr<Plan>& b) {
  if (a->created != b->created) return a->created > b->created;
  return a->registered > b->registered;
}

std::string upperASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Takes capitals only, so callers trim and upper-case first: " cv-ab12-cd34" becomes
// "CV-AB12-CD34" and passes.
bool codeForm(const std::string& code) {
  static const RE2 form("^CV-[A-Z0-9]{4}-[A-Z0-9]{4}$");
  return RE2::FullMatch(code, form);
}

// Lets a proposal that isn't an object read as one with empty texts, so NewPlan refuses it for its
// missing title.
std::string inputText(const base::json& input, const char* key) {
  return input.is_object() ? stepText(input, key) : "";
}

bool needsCode(const Plan& p) {
  return std::any_of(p.steps.begin(), p.steps.end(), [](const planStep& s) { return s.needCode; });
}

bool anyFree(const Plan& p) {
  return std::any_of(p.steps.begin(), p.steps.end(), [](const planStep& s) { return s.free; });
}

ordered_json stepsJSON(const Plan& p) {
  ordered_json a = ordered_json::array();
  for (const auto& s : p.steps) a.push_back(stepJSON(s));
  return a;
}

ordered_json resultJSON(const planResult& r) {
  ordered_json j = ordered_json::object();
  j["step"] = r.step;
  j["ok"] = r.ok;
  if (!r.output.empty()) j["output"] = r.output;
  if (!r.error.empty()) j["error"] = r.error;
  j["seconds"] = r.seconds;
  return j;
}

// The caller holds the plans lock.
ordered_json viewLocked(const Plan& p) {
  // The token and the enrollment code are left out, because this view also goes to callers that
  // may not answer; planPageView adds the token for the page.
  ordered_json v = ordered_json::object();
  v["ok"] = true;
  v["id"] = p.id;
  v["title"] = p.title;
  v["status"] = p.status;
  v["steps"] = stepsJSON(p);
  if (p.hosts.empty()) {
    v["hosts"] = nullptr;
  } else {
    ordered_json hosts = ordered_json::array();
    for (const auto& h : p.hosts) hosts.push_back(hostJSON(h));
    v["hosts"] = std::move(hosts);
  }
  v["auto"] = p.autoRun;
  if (p.results.empty()) {
    v["results"] = nullptr;
  } else {
    ordered_json results = ordered_json::array();
    for (const auto& r : p.results) results.push_back(resultJSON(r));
    v["results"] = std::move(results);
  }
  v["computer"] = hostnameOr("this computer");
  return v;
}

// The limit counts bytes, and the ellipsis is added on top, so a cut output can end up slightly
// longer than the limit.
std::string keepOutput(std::string out) {
  if (out.size() <= kMaxStepOutput) return out;
  return std::string(base::trimRune(std::string_view(out).substr(0, kMaxStepOutput))) + "\n…";
}

void runPlan(std::stop_token stop, std::shared_ptr<Plan> plan);

// The caller holds the plans lock; the plan's status is "running" with a
// cancel handle. The run's first look at the plan waits for the lock, so
// what the caller logs before it lets go comes first.
void startRun(const std::shared_ptr<Plan>& plan) {
  // The stop token is taken here, under the caller's lock, so the thread never reads plan->cancel
  // to get it. The captured pointer keeps the plan alive even after the registry drops it.
  std::thread([plan, stop = plan->cancel->get_token()] { runPlan(stop, plan); }).detach();
}

// Runs the steps in order and ends at the first one that fails. The steps are read without the
// lock because they don't change once NewPlan has built them; the code, results and status do
// change and are touched under it. The lock is not held while a step runs, so views and a stop
// request get through.
void runPlan(std::stop_token stop, std::shared_ptr<Plan> plan) {
  auto& r = reg();
  std::string outcome = "done";
  for (size_t i = 0; i < plan->steps.size(); ++i) {
    const planStep& step = plan->steps[i];
    StepRun run;
    {
      std::lock_guard lock(r.mu);
      run.code = plan->code;
    }
    // Catches a stop that came between steps, or one that the last step finished in spite of. A
    // stop during the final step that still succeeds leaves the outcome "done".
    if (stop.stop_requested()) {
      outcome = "stopped";
      break;
    }
    auto started = std::chrono::steady_clock::now();
    // The step's own limit starts here, so each step gets the full kStepLimit. A step without a
    // runner becomes an ordinary failure.
    core::ShResult got = step.run ? step.run(core::Cancel(stop, kStepLimit), run)
                                  : core::ShResult{"", base::fail("this step cannot run")};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    planResult res;
    res.step = static_cast<int>(i + 1);
    res.ok = got.ok();
    res.output = keepOutput(std::move(got.output));
    if (!got.ok()) res.error = got.status.error().message();
    res.seconds = static_cast<double>(ms.count()) / 1000.0;
    {
      std::lock_guard lock(r.mu);
      plan->results.push_back(res);
    }
    r.changed.notify_all();
    ordered_json extra = ordered_json::object();
    extra["step"] = res.step;
    extra["task"] = step.task;
    extra["ok"] = res.ok;
    extra["error"] = res.error;
    extra["output"] = res.output;
    extra["seconds"] = res.seconds;
    planLog(*plan, "step", extra);
    if (!res.ok) {
      // A step that is cut off returns an error like any other, so the stop request decides the
      // word. With three steps and a stop during the second, two results are kept, the third step
      // never runs and the outcome is "stopped".
      outcome = stop.stop_requested() ? "stopped" : "failed";
      break;
    }
  }
  // Logged before the status shows, so whoever sees the outcome finds it
  // in the log too.
  planLog(*plan, outcome);
  base::Logf("plan %s: %s", plan->id, outcome);
  {
    std::lock_guard lock(r.mu);
    plan->status = outcome;
    if (plan->cancel) plan->cancel->request_stop();
    // The code is needed only while steps run; from here on, has_code in the page's view is false.
    plan->code.clear();
  }
  r.changed.notify_all();
}

}  // namespace

std::mutex& plansLock() { return reg().mu; }

// Appends one JSON object per line. It is called both with and without the plans lock, so it must
// not take that lock itself. A failure to encode or write is only logged and never stops a plan.
void planLog(const Plan& plan, const std::string& event, const ordered_json& extra) {
  // The map sorts the keys: an "allowed" event with "by" is written as at, by, event, from, plan,
  // title. A key in extra replaces a standard key of the same name.
  std::map<std::string, ordered_json> keys;
  keys["at"] = nowSeconds();
  keys["plan"] = plan.id;
  keys["title"] = plan.title;
  keys["from"] = plan.from;
  keys["event"] = event;
  if (extra.is_object()) {
    for (const auto& [k, v] : extra.items()) keys[k] = v;
  }
  ordered_json line = ordered_json::object();
  for (auto& [k, v] : keys) line[k] = std::move(v);
  auto text = base::encodeJSON(line);
  if (!text) {
    base::Logf("plan log: %v", text.error());
    return;
  }
  if (auto st = base::appendRecord(core::DataDir() + "/computer-log.jsonl", *text + "\n", 0600); !st) {
    base::Logf("plan log: %v", st.error());
  }
}

// The caller holds the plans lock. Waiting plans that are too old expire first, so they already
// count as finished when the oldest finished ones are dropped.
void sweepPlans() {
  auto& plans = reg().plans;
  int64_t now = nowSeconds();
  for (auto& [id, p] : plans) {
    // A plan exactly kPlanWaitSeconds old can still be answered; it expires one second later.
    if (p->status == "waiting" && now - p->created > kPlanWaitSeconds) {
      p->status = "expired";
      p->token.clear();
      planLog(*p, "expired");
    }
  }
  std::vector<std::shared_ptr<Plan>> finished;
  for (auto& [id, p] : plans) {
    if (p->status != "waiting" && p->status != "running") finished.push_back(p);
  }
  if (finished.size() <= kFinishedPlansKept) return;
  std::stable_sort(finished.begin(), finished.end(), newerFirst);
  // Erasing ends only the registry's share; a caller that got the plan from getPlan can go on
  // using it.
  for (size_t i = kFinishedPlansKept; i < finished.size(); ++i) plans.erase(finished[i]->id);
}

void registerPlan(std::shared_ptr<Plan> plan) {
  plan->registered = ++reg().registered;
  // std::move is only a cast here: the pointer is emptied inside the assignment, after plan->id
  // has been read.
  reg().plans[plan->id] = std::move(plan);
}

// True only when every step passes: its machine and task have a saved rule, such as "this
// computer|link.install", it is not free, a needed code is already there, and its machine has no
// production mark. Host keys that still need trust also force a question. A plan without steps
// would pass, but NewPlan refuses those.
bool alwaysAllowed(const Plan& plan) {
  if (!plan.hosts.empty()) return false;
  auto record = computerRecord();
  for (const auto& s : plan.steps) {
    if (s.free) return false;
    auto it = record.always.find(s.on + "|" + s.task);
    if (it == record.always.end() || !it->second) return false;
    if (s.needCode && plan.code.empty()) return false;
    if (!prodMarked(s.on).empty()) return false;
  }
  return true;
}

// Builds a plan without registering it and without the lock, since the host lookups may take up to
// 30 seconds. Any bad field or step refuses the whole proposal, so no half-compiled plan comes
// out.
base::Result<std::shared_ptr<Plan>> NewPlan(const base::json& input, const std::string& from,
                                            const std::string& givenCode) {
  std::string title = inputText(input, "title");
  if (title.empty() || base::utf8::runeCount(title) > kMaxPlanTitle) {
    return base::fail("a plan needs a title (at most 120 characters)");
  }
  std::string why = inputText(input, "why");
  if (base::utf8::runeCount(why) > kMaxPlanWhy) return base::fail("why: at most 500 characters");
  const base::json* steps = nullptr;
  if (input.is_object()) {
    auto it = input.find("steps");
    if (it != input.end()) steps = &*it;
  }
  if (!steps || !steps->is_array() || steps->empty() || steps->size() > kMaxSteps) {
    return base::fail(base::format("a plan needs 1 to %d steps", kMaxSteps));
  }
  std::string code = upperASCII(std::string(base::trimSpace(givenCode)));
  if (!code.empty() && !codeForm(code)) return base::fail("the enrollment code is not one (CV-XXXX-XXXX)");

  auto plan = std::make_shared<Plan>();
  plan->id = base::randURL(9);
  plan->token = base::randURL(18);
  plan->created = nowSeconds();
  plan->status = "waiting";
  plan->title = title;
  plan->why = why;
  plan->from = from;
  plan->code = code;

  // Tells a later step that the tool will be there by the time it runs. With "link.install" on
  // "nas" as step 1, step 2 on "nas" is compiled with installedEarlier true; in the opposite order
  // it is false.
  std::set<std::string> installedOn;
  std::vector<std::string> machines;
  for (size_t i = 0; i < steps->size(); ++i) {
    const auto& raw = (*steps)[i];
    int n = static_cast<int>(i + 1);
    if (!raw.is_object()) return base::fail(base::format("step %d is not an object", n));
    std::string on = stepText(raw, "on");
    auto step = compileStep(raw, installedOn.contains(on));
    if (!step) return base::fail(base::format("step %d: %v", n, step.error()));
    if (step->task == "link.install") installedOn.insert(on);
    // Each SSH alias is listed once, however many steps use it, and this computer needs no host
    // key.
    if (step->on != "this computer" &&
        std::find(machines.begin(), machines.end(), step->on) == machines.end()) {
      machines.push_back(step->on);
    }
    plan->steps.push_back(std::move(*step));
  }

  // One time limit for all the lookups together, not one for each machine.
  base::LimitedStop limit(std::stop_token(), kPlanHostsLimit);
  for (const auto& alias : machines) {
    auto host = TRY(newHost(limit.token(), alias));
    if (host) plan->hosts.push_back(std::move(*host));
  }
  return plan;
}

base::Result<std::shared_ptr<Plan>> ProposePlan(const base::json& input, const std::string& from,
                                                const std::string& code) {
  auto plan = TRY(NewPlan(input, from, code));
  // Identifies a repeated proposal by its content, its sender and its code. The code is already in
  // capitals, so its spelling in the request makes no difference, and a code typed later on the
  // page doesn't alter the digest.
  plan->asked = base::sha256Hex(base::stableJSON(input) + '\n' + from + '\n' + plan->code);
  auto& r = reg();
  bool autoRun = false;
  {
    std::lock_guard lock(r.mu);
    sweepPlans();
    // Asking again while the first plan is open gives that plan instead of a second question. One
    // that was denied, expired or finished no longer matches, so the same proposal then makes a
    // new plan.
    for (const auto& [id, made] : r.plans) {
      if (made->asked == plan->asked && (made->status == "waiting" || made->status == "running")) {
        base::Logf("plan %s proposed again by %s: that plan is given", id, from);
        return made;
      }
    }
    registerPlan(plan);
    autoRun = alwaysAllowed(*plan);
    // The cancel handle and the status must be in place before startRun. The token is cleared
    // because nobody has to answer this plan, and AnswerPlan never accepts an empty one.
    if (autoRun) {
      plan->cancel = std::make_shared<std::stop_source>();
      plan->status = "running";
      plan->autoRun = true;
      plan->token.clear();
    }
    ordered_json extra = ordered_json::object();
    extra["steps"] = stepsJSON(*plan);
    planLog(*plan, "proposed", extra);
    if (autoRun) {
      planLog(*plan, "allowed", ordered_json{{"by", "an always-allow rule"}});
      startRun(plan);
    }
  }
  base::Logf("plan %s proposed by %s: %s", plan->id, from,
             std::string(base::trimRune(std::string_view(plan->title).substr(0, 60))));
  // Sent after the lock is released, so a slow notice doesn't hold up other calls; a failed one
  // leaves the plan as it is.
  if (apphost::notifyOn()) {
    base::Status shown = autoRun ? apphost::notify(planWord("auto_n"), plan->title)
                                 : apphost::notify(planWord("notify"),
                                                   planWord("notify_b", {{"title", plan->title}}));
    if (!shown) base::Logf("plan %s: notice: %v", plan->id, shown.error());
  }
  return plan;
}

std::shared_ptr<Plan> getPlan(const std::string& id) {
  std::lock_guard lock(reg().mu);
  sweepPlans();
  auto it = reg().plans.find(id);
  return it == reg().plans.end() ? nullptr : it->second;
}

// Holds the lock from lookup to start, so of two answers to one plan only the first can find it
// waiting.
base::Status AnswerPlan(const std::string& id, const std::string& token, const std::string& answer,
                        const std::string& givenCode, bool always) {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  sweepPlans();
  auto it = r.plans.find(id);
  if (it == r.plans.end()) return base::fail(kPlanGone);
  Plan& p = *it->second;

  if (answer == "stop") {
    if (p.status == "running" && p.cancel) {
      // Only asks for the stop: the status stays "running" until runPlan notices and sets the
      // outcome.
      p.cancel->request_stop();
      return {};
    }
    return base::fail("the plan is not running");
  }
  if (answer != "allow" && answer != "deny") return base::fail("answer: allow, deny or stop");
  if (p.status != "waiting" || p.token.empty() || p.token != token) return base::fail(kPlanAnswered);
  // An answer uses up the token. Each refusal below puts it back, so the person can correct the
  // code or try again from the same page.
  std::string kept = std::move(p.token);
  p.token.clear();
  auto refuse = [&](std::string why) -> base::Status {
    p.token = kept;
    return base::fail(std::move(why));
  };

  if (answer == "deny") {
    p.status = "denied";
    planLog(p, "denied");
    r.changed.notify_all();
    return {};
  }

  std::string code = upperASCII(std::string(base::trimSpace(givenCode)));
  // A typed code replaces the one from the proposal; an empty field leaves that one in place.
  if (!code.empty()) {
    if (!codeForm(code)) return refuse("the enrollment code looks like CV-XXXX-XXXX");
    p.code = code;
  }
  if (needsCode(p) && p.code.empty()) return refuse(planWord("code_need"));
  for (auto& h : p.hosts) {
    if (h.trusted) continue;
    if (auto st = trust(h); !st) {
      return refuse(base::format("could not add %s's key to %s: %v", h.alias, h.knownFile, st.error()));
    }
    // Marked host by host: if the second of two hosts fails, the answer is refused, and the next
    // try skips the first and goes on with the second.
    h.trusted = true;
    ordered_json extra = ordered_json::object();
    extra["alias"] = h.alias;
    extra["address"] = h.address;
    extra["fingerprints"] = h.fingerprints;
    planLog(p, "trusted a host key", extra);
  }
  if (always && !anyFree(p)) {
    auto saved = updateComputer([&](computerFile& f) {
      // The key must be put together exactly as in alwaysAllowed, or the rule is never found. If
      // saving fails, this plan still runs and the next one asks again.
      for (const auto& s : p.steps) f.always[s.on + "|" + s.task] = true;
      return base::Status();
    });
    if (!saved) base::Logf("plan %s: the always-allow rules were not saved: %v", p.id, saved.error());
  }
  p.cancel = std::make_shared<std::stop_source>();
  p.status = "running";
  planLog(p, "allowed", ordered_json{{"always", always}});
  startRun(it->second);
  r.changed.notify_all();
  return {};
}

// Takes the plans lock, which isn't recursive, so callers must not hold it already.
ordered_json planView(const Plan& plan) {
  std::lock_guard lock(reg().mu);
  return viewLocked(plan);
}

ordered_json planPageView(const Plan& plan) {
  std::lock_guard lock(reg().mu);
  ordered_json v = viewLocked(plan);
  if (plan.status == "waiting") v["token"] = plan.token;
  v["from"] = plan.from;
  v["why"] = plan.why;
  v["has_code"] = !plan.code.empty();
  return v;
}

std::vector<ordered_json> planList() {
  std::lock_guard lock(reg().mu);
  sweepPlans();
  std::vector<std::shared_ptr<Plan>> all;
  for (auto& [id, p] : reg().plans) all.push_back(p);
  std::stable_sort(all.begin(), all.end(), newerFirst);
  std::vector<ordered_json> out;
  for (const auto& p : all) {
    ordered_json j = ordered_json::object();
    j["id"] = p->id;
    j["title"] = p->title;
    j["status"] = p->status;
    j["created"] = p->created;
    j["from"] = p->from;
    out.push_back(std::move(j));
  }
  return out;
}

// Waits until the plan is neither waiting nor running and gives false when the limit passes first.
// The plan is looked up anew at each wake-up because it may have been dropped meanwhile; a missing
// plan, or an unknown id, counts as settled.
bool waitPlanSettled(const std::string& id, std::chrono::milliseconds limit) {
  auto& r = reg();
  std::unique_lock lock(r.mu);
  return r.changed.wait_for(lock, limit, [&] {
    auto it = r.plans.find(id);
    return it == r.plans.end() ||
           (it->second->status != "waiting" && it->second->status != "running");
  });
}

// Plans that are running go on, since their threads hold their own pointers.
void clearPlansForTest() {
  std::lock_guard lock(reg().mu);
  reg().plans.clear();
}

}  // namespace tessary::machines
