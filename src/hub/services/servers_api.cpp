#include "hub/services/servers_api.h"

#include <chrono>
#include <set>

#include "base/sys/hook_slot.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/apphost/desk.h"
#include "hub/machines/prod_marks.h"
#include "hub/services/history.h"
#include "hub/services/look_space.h"
#include "hub/services/probe.h"
#include "hub/services/ship.h"

namespace tessary::services {
namespace {

using base::ordered_json;
using namespace std::chrono_literals;

constexpr auto kOpDeadline = 180s;
constexpr auto kPlanDeadline = 60s;
constexpr auto kSpaceLookDeadline = 25s;
constexpr size_t kServiceErrorBytes = 120;

// The ops that change a machine wait for a yes on a production machine.
const std::set<std::string> kGuarded = {"stop", "start", "deploy", "remove", "service", "rollback", "settings"};
// Ops of this route that come with service control, logs, removal, settings
// and alerts.
const std::set<std::string> kNotYet = {"service", "log", "remove", "settings", "alerts", "start", "stop"};

base::HookSlot<ServersHooks>& serversHooks() {
  static base::HookSlot<ServersHooks> slot;
  return slot;
}

base::Response answer(int status, const ordered_json& body) {
  base::Response w;
  base::writeJSONTo(w, status, body);
  return w;
}

base::Response okWith(ordered_json fields = ordered_json::object()) {
  ordered_json out;
  out["ok"] = true;
  for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = *it;
  return answer(200, out);
}

ordered_json failBody(const base::Error& error) {
  ordered_json out;
  out["ok"] = false;
  out["error"] = error.message();
  out["needs_yes"] = needsYes(error);
  return out;
}

ordered_json statusJSON(const machines::deployStatus& status) {
  deployRecord holder;
  holder.status = status;
  return machines::deployJSON(holder)["status"];
}

std::string textOf(const base::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flagOf(const base::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// The stored record with a new look, set under the store's lock on the
// record as it is then; the given record with it when that save fails.
deployRecord storeStatus(const deployRecord& r, const machines::deployStatus& status) {
  deployRecord out = r;
  out.status = status;
  (void)updateDeployment(r.id, [&](deployRecord& stored) -> base::Status {
    stored.status = status;
    out = stored;
    return {};
  });
  return out;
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
    deployments.push_back(machines::deployJSON(d));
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
  auto saved = registerDeployment(desk, "person", std::move(*record));
  if (!saved) return answer(200, failBody(saved.error()));
  ordered_json out;
  out["deployment"] = machines::deployJSON(*saved);
  return okWith(std::move(out));
}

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
  if (!found) return answer(200, failBody(found.error()));
  const deployRecord& r = *found;
  if (kGuarded.contains(op) && !flagOf(body, "prod_yes"))
    if (std::string mark = machines::prodMarked(r.machine); !mark.empty())
      return productionRefusal(desk, req, op, mark, r);
  const core::Cancel cancel(req.gone, kOpDeadline);
  ordered_json out;

  if (op == "status") {
    out["deployment"] = machines::deployJSON(storeStatus(r, deployStatus(desk, cancel, r)));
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
    out["deployment"] = machines::deployJSON(*adopted);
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
    DeployOutcome done = deployAs(desk, cancel, flagOf(body, "force"), "person", r);
    if (!done.error) {
      // A question is not a failure: the last action stays as it was.
      if (!needsYes(done.error.error())) noteResult(r.id, "deploy", done.error, "");
      ordered_json failed = failBody(done.error.error());
      failed["status"] = statusJSON(done.status);
      return answer(200, failed);
    }
    (void)storeStatus(done.record, done.status);
    noteResult(r.id, "deploy", {}, done.status.warning);
    auto again = getDeployment(r.id);
    out["deployment"] = machines::deployJSON(again ? *again : done.record);
    return okWith(std::move(out));
  }
  if (op == "rollback") {
    DeployOutcome done = rollback(desk, cancel, "person", r);
    noteResult(r.id, "rollback", done.error, done.status.warning);
    if (!done.error) return answer(200, failBody(done.error.error()));
    out["deployment"] = machines::deployJSON(storeStatus(done.record, done.status));
    return okWith(std::move(out));
  }
  if (kNotYet.contains(op))
    return answer(200, failBody(base::Error(base::format("%s is not part of this build yet", op))));
  return answer(200, failBody(base::Error("no such op")));
}

}  // namespace

void setServersHooks(ServersHooks hooks) { serversHooks().set(std::move(hooks)); }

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

std::string servicesText(const deployRecord& r) {
  if (r.services.empty()) return "";
  std::string out = "; services:";
  for (const auto& s : r.services) {
    out += " " + s.name + " (" + s.run + ")";
    if (r.status)
      for (const auto& st : r.status->services) {
        if (st.name != s.name) continue;
        out += " [" + st.health;
        if (!st.error.empty()) out += ": " + base::clipText(st.error, kServiceErrorBytes);
        if (st.restarts > 0) out += base::format(", %d restarts", st.restarts);
        out += "]";
        break;
      }
    out += ";";
  }
  return out;
}

std::string deploymentsText(const std::string& appID) {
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
