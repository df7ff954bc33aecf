#include "hub/services/servers_api.h"

#include <chrono>
#include <map>
#include <set>

#include "base/sys/clock.h"
#include "base/sys/hook_slot.h"
#include "base/sys/kept_makes.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/apphost/desk.h"
#include "hub/machines/prod_marks.h"
#include "hub/services/control.h"
#include "hub/services/history.h"
#include "hub/services/look_space.h"
#include "hub/services/probe.h"
#include "hub/services/removal.h"
#include "hub/services/settings.h"
#include "hub/services/ship.h"

namespace tessary::services {
namespace {

using base::ordered_json;
using namespace std::chrono_literals;

// The plan gets its own shorter limit because it is also made while refusing a production deploy,
// before the op's 180 seconds have begun. The look at a whole space is cut at 25 seconds, after
// which the list is still answered.
constexpr auto kOpDeadline = 180s;
constexpr auto kPlanDeadline = 60s;
constexpr auto kSpaceLookDeadline = 25s;

// The ops that change a machine wait for a yes on a production machine.
const std::set<std::string> kGuarded = {"stop", "start", "deploy", "remove", "service", "rollback", "settings"};

// A function-local static is built on first use, so a caller during start-up cannot meet a slot
// that is not yet constructed.
base::HookSlot<ServersHooks>& serversHooks() {
  static base::HookSlot<ServersHooks> slot;
  return slot;
}

base::Response answer(int status, const ordered_json& body) {
  base::Response w;
  base::writeJSONTo(w, status, body);
  return w;
}

// `ok` goes in first and the fields follow in their own order. A field that is itself named `ok`
// would overwrite the true, so callers keep that key out of what they pass.
base::Response okWith(ordered_json fields = ordered_json::object()) {
  ordered_json out;
  out["ok"] = true;
  for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = *it;
  return answer(200, out);
}

// `needs_yes` tells the page that the op stopped at a question, so it can ask the person and send
// the op again with `force`, instead of showing a plain failure.
ordered_json failBody(const base::Error& error) {
  ordered_json out;
  out["ok"] = false;
  out["error"] = error.message();
  out["needs_yes"] = needsYes(error);
  return out;
}

// The status is put in an otherwise empty record and cut out of that record's JSON, so a status
// sent alone has the same shape as the one inside a deployment.
ordered_json statusJSON(const machines::deployStatus& status) {
  deployRecord holder;
  holder.status = status;
  return machines::deployJSON(holder)["status"];
}

// A missing key and a value of another type both read as empty, so callers have one case to
// handle: an `id` sent as 7 is looked up as an empty id.
std::string textOf(const base::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts. The string "true" and the number 1 read as false, so a badly typed
// `prod_yes` or `force` leaves the guard in place.
bool flagOf(const base::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// The range test comes before the cast because casting a double that int64_t cannot hold is
// undefined. 12.7 gives 12, while 1e18, NaN and text give 0, which setAlerts takes as "keep the
// current limit".
int64_t wholeOf(const base::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  return v > -1e15 && v < 1e15 ? static_cast<int64_t>(v) : 0;
}

// Nulls are copied along with the rest, since setValues reads a null as "remove this value";
// dropping them here would turn a removal into no change.
std::map<std::string, base::json> valuesOf(const base::json& body) {
  std::map<std::string, base::json> out;
  auto it = body.find("values");
  if (it != body.end() && it->is_object())
    for (const auto& [k, v] : it->items()) out[k] = v;
  return out;
}

base::Response recordAnswer(const base::Result<deployRecord>& r) {
  if (!r) return answer(200, failBody(r.error()));
  ordered_json out;
  out["deployment"] = machines::shownDeployJSON(*r);
  return okWith(std::move(out));
}

ordered_json undoSummary(const deployEntry& e) {
  ordered_json j;
  j["at"] = e.at;
  j["by"] = e.by;
  j["files"] = e.changed.size();
  return j;
}

base::Response listOp(apphost::Desk& desk, const base::Request& req, const base::json& body) {
  std::string space = textOf(body, "space");
  if (!space.empty() && flagOf(body, "look"))
    lookSpace(desk, core::Cancel(req.gone, kSpaceLookDeadline), space, flagOf(body, "force"));
  auto all = listDeployments();
  ordered_json deployments = ordered_json::array(), clashes = ordered_json::object(), undo = ordered_json::object();
  for (const auto& d : all) {
    deployments.push_back(machines::shownDeployJSON(d));
    if (auto c = clashesOf(all, d); !c.empty()) clashes[d.id] = c;
    if (auto u = undoableDeploy(deployHist(d.id))) undo[d.id] = undoSummary(*u);
  }
  ordered_json out;
  out["deployments"] = std::move(deployments);
  out["clashes"] = std::move(clashes);
  out["undo"] = std::move(undo);
  return okWith(std::move(out));
}

base::Response registerOp(apphost::Desk& desk, const base::json& body) {
  auto it = body.find("record");
  if (it == body.end() || it->is_null()) return answer(200, failBody(base::Error("what to register")));
  auto record = machines::deployFromJSON(*it);
  if (!record) return answer(200, failBody(record.error()));
  // The page's form has no fields for services and settings: registering a
  // folder again keeps the ones stored.
  Unsaid unsaid{!it->contains("services"), !it->contains("settings")};
  auto saved = registerDeployment(desk, "person", std::move(*record), unsaid);
  if (!saved) return answer(200, failBody(saved.error()));
  ordered_json out;
  out["deployment"] = machines::shownDeployJSON(*saved);
  return okWith(std::move(out));
}

// The deploys done lately, by what each was asked as (the page's key, the
// deployment, whether it was forced): each holds its answer.
base::KeptAnswers<ordered_json>& keptDeploys() {
  static base::KeptAnswers<ordered_json> kept;
  return kept;
}

ordered_json deployBody(apphost::Desk& desk, const core::Cancel& cancel, bool force, const deployRecord& r) {
  DeployOutcome done = deployAs(desk, cancel, force, "person", r);
  if (!done.error) {
    // A question is not a failure: the last action stays as it was.
    if (!needsYes(done.error.error())) noteResult(r.id, "deploy", done.error, "");
    ordered_json failed = failBody(done.error.error());
    failed["status"] = statusJSON(done.status);
    return failed;
  }
  (void)storeStatus(done.record, done.status);
  noteResult(r.id, "deploy", {}, done.status.warning);
  auto again = getDeployment(r.id);
  ordered_json out;
  out["ok"] = true;
  out["deployment"] = machines::shownDeployJSON(again ? *again : done.record);
  return out;
}

// Carries `production` with the mark instead of `needs_yes`, so the page can tell this question
// from the one about changed files. The op has not run; sending it again with `prod_yes` true lets
// it through. For a deploy the plan is added to help the person decide, and a plan that fails is
// left out without changing the refusal.
base::Response productionRefusal(apphost::Desk& desk, const base::Request& req, const std::string& op,
                                 const std::string& mark, const deployRecord& r) {
  ordered_json out;
  out["ok"] = false;
  out["production"] = mark;
  out["error"] = mark + " is marked production";
  if (op == "deploy")
    if (auto plan = planDeploy(desk, core::Cancel(req.gone, kPlanDeadline), r)) out["plan"] = plan->text();
  return answer(200, out);
}

base::Response recordOp(apphost::Desk& desk, const base::Request& req, const std::string& op,
                        const base::json& body) {
  auto found = getDeployment(textOf(body, "id"));
  if (!found) {
    // A card drawn before the deployment went (another tab, an act whose
    // answer was lost): the page draws its cards again.
    ordered_json failed = failBody(found.error());
    if (found.error().is(base::ErrorKind::notFound)) failed["gone"] = true;
    return answer(200, failed);
  }
  const deployRecord& r = *found;
  if (kGuarded.contains(op) && !flagOf(body, "prod_yes"))
    if (std::string mark = machines::prodMarked(r.machine); !mark.empty())
      return productionRefusal(desk, req, op, mark, r);
  // One limit for the whole op, however many commands it runs: at the
  // deadline the command under way is stopped.
  base::LimitedStop limit(req.gone, kOpDeadline);
  const core::Cancel cancel(limit.token(), kOpDeadline);
  ordered_json out;

  if (op == "status") {
    out["deployment"] = machines::shownDeployJSON(storeStatus(r, deployStatus(desk, cancel, r)));
    return okWith(std::move(out));
  }
  if (op == "plan") {
    auto plan = planDeploy(desk, cancel, r);
    if (!plan) return answer(200, failBody(plan.error()));
    out["plan"] = planJSON(*plan);
    out["text"] = plan->text();
    return okWith(std::move(out));
  }
  if (op == "adopt") {
    auto adopted = adopt(desk, cancel, r);
    if (!adopted) return answer(200, failBody(adopted.error()));
    out["deployment"] = machines::shownDeployJSON(*adopted);
    return okWith(std::move(out));
  }
  if (op == "forget") {
    if (auto gone = saveDeployment(r.id, std::nullopt); !gone) return answer(200, failBody(gone.error()));
    if (const auto& release = serversHooks().get().releasePublic) release(desk, cancel, r);
    base::Logf("desk: servers: %s forgotten (nothing on %s changed)", r.id, where(r));
    return okWith();
  }
  if (op == "history") {
    auto history = deployHist(r.id);
    ordered_json list = ordered_json::array();
    for (const auto& e : history) list.push_back(entryJSON(e, false));
    out["history"] = std::move(list);
    out["can_undo"] = undoableDeploy(history).has_value();
    return okWith(std::move(out));
  }
  if (op == "deploy") {
    // A deploy sent again with its key (its answer lost) is answered with
    // what the first did; a failed one is tried again.
    const bool force = flagOf(body, "force");
    auto asked = base::KeptMakes<int>::asked(textOf(body, "key"), {r.id, force ? "force" : ""});
    if (!asked) return answer(200, failBody(asked.error()));
    return answer(200, keptDeploys().once(
                           *asked, [&] { return deployBody(desk, cancel, force, r); },
                           [](const ordered_json& a) { return a.value("ok", false); }));
  }
  if (op == "rollback") {
    DeployOutcome done = rollback(desk, cancel, "person", r, wholeOf(body, "at"));
    // An undo that came too late (another tab's, or this one's again) did
    // nothing: the last action stays as it was.
    if (!done.stale) noteResult(r.id, "rollback", done.error, done.status.warning);
    if (!done.error) return answer(200, failBody(done.error.error()));
    out["deployment"] = machines::shownDeployJSON(storeStatus(done.record, done.status));
    return okWith(std::move(out));
  }
  if (op == "log") {
    std::string service = textOf(body, "service");
    int64_t lines = wholeOf(body, "lines");
    auto text = service.empty() ? deploymentLog(desk, cancel, lines, r) : serviceLog(desk, cancel, service, lines, r);
    if (!text) return answer(200, failBody(text.error()));
    out["text"] = *text;
    return okWith(std::move(out));
  }
  if (op == "start" || op == "stop") {
    core::ShResult run = runDeployCommand(desk, cancel, op == "start", r, textOf(body, "key"));
    noteResult(r.id, op, run.status, run.output);
    if (!run.ok()) return answer(200, failBody(run.status.error()));
    out["text"] = run.output;
    return okWith(std::move(out));
  }
  if (op == "remove") {
    RemoveOutcome removed = removeDeployment(desk, cancel, r);
    if (!removed.error) {
      ordered_json failed = failBody(removed.error.error());
      if (!removed.kept.empty()) failed["kept"] = removed.kept;
      return answer(200, failed);
    }
    if (const auto& release = serversHooks().get().releasePublic) release(desk, cancel, r);
    out["kept"] = removed.kept;
    return okWith(std::move(out));
  }
  if (op == "alerts") return recordAnswer(setAlerts(desk, cancel, flagOf(body, "off"), wholeOf(body, "stale"), r));
  if (op == "settings") return recordAnswer(setValues(desk, cancel, valuesOf(body), r));
  if (op == "service") {
    std::string name = textOf(body, "name"), action = textOf(body, "action");
    core::ShResult run = controlService(desk, cancel, name, action, r, textOf(body, "key"));
    noteResult(r.id, std::string(base::trimSpace(action + " " + name)), run.status, run.output);
    if (!run.ok()) return answer(200, failBody(run.status.error()));
    deployRecord now = r;
    if (auto again = getDeployment(r.id)) now = std::move(*again);
    now = storeStatus(now, deployStatus(desk, cancel, now));
    out["text"] = run.output;
    out["deployment"] = machines::shownDeployJSON(now);
    return okWith(std::move(out));
  }
  return answer(200, failBody(base::Error("no such op")));
}

}  // namespace

void setServersHooks(ServersHooks hooks) { serversHooks().set(std::move(hooks)); }

// The checks go from body to object to op, and an empty or missing `op` means list.
base::Response serversAPI(apphost::Desk& desk, const base::Request& req) {
  base::json body;
  if (auto read = base::readJSON(req, kServersBody, body); !read) {
    ordered_json out;
    out["ok"] = false;
    out["error"] = read.error().message();
    return answer(400, out);
  }
  if (!body.is_object()) {
    ordered_json out;
    out["ok"] = false;
    out["error"] = "the body is not a JSON object";
    return answer(400, out);
  }
  std::string op = textOf(body, "op");
  if (op.empty() || op == "list") return listOp(desk, req, body);
  if (op == "register") return registerOp(desk, body);
  return recordOp(desk, req, op, body);
}

std::string deploymentsText(const std::string& appID) {
  // The whole list is loaded even for one app, since clashesOf must see the other apps'
  // deployments. The filter below limits just what is printed.
  auto all = listDeployments();
  std::string out;
  for (const auto& d : all) {
    if (!appID.empty() && d.app != appID) continue;
    std::string line = base::format("- %s: %s on %s", d.id, d.app, where(d));
    if (!d.cron.empty()) line += base::format(", cron lines tagged %q", d.cron);
    if (!d.running.empty()) line += base::format(", running = pgrep -f %q", d.running);
    if (!d.log.empty()) line += ", log " + d.log;
    line += servicesText(d);
    if (d.public_) line += base::format(", public address %s (port %d there)", d.public_->url, d.public_->port);
    if (!d.runner.empty()) line += ", runs with " + d.runner;
    if (d.deployed > 0) line += ", last deployed " + deployTime(d.deployed);
    if (auto c = clashesOf(all, d); !c.empty())
      line += " — CLASH: the same folder is registered for " + base::join(c, ", ");
    if (d.status) {
      // Drift and running state are told only after a look that reached the machine; otherwise the
      // line gives the reason it did not. `running` is optional, and an unset one adds nothing, so
      // "not running" appears only when the look found that.
      const auto& st = *d.status;
      if (st.reached) {
        if (!st.changed.empty()) line += " — changed on the server: " + base::join(st.changed, ", ");
        if (!st.behind.empty()) line += " — changed here since the deploy: " + base::join(st.behind, ", ");
        if (st.running && !*st.running) line += " — not running";
      } else {
        line += " — last look: not reached (" + st.error + ")";
      }
    }
    out += line + "\n";
  }
  return out.empty() ? "(none registered)" : out;
}

}  // namespace tessary::services
