#include "hub/services/control.h"

#include <re2/re2.h>

#include "base/sys/kept_makes.h"
#include "base/sys/log.h"
#include "base/sys/secrets.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/machines/prod_marks.h"
#include "hub/services/probe.h"
#include "hub/services/settings.h"

namespace tessary::services {
namespace {

using base::json;
using base::ordered_json;

// Keeps one long error from crowding the other services out of the summary line.
constexpr size_t kServiceErrorBytes = 120;

// Null for an unknown action is how controlService refuses it, so the caller's own action text
// never enters the script.
const char* runnerCommand(const std::string& action) {
  if (action == "start") return "up";
  if (action == "stop") return "down";
  if (action == "restart") return "restart";
  return nullptr;
}

bool lists(const deployRecord& r, const std::string& name) {
  for (const auto& s : r.services)
    if (s.name == name) return true;
  return false;
}

// The app's own deployments that list services, in the store's order.
std::vector<deployRecord> appDeployments(const std::string& appID) {
  // listDeployments gives copies, so the records can be moved out. A deployment without services
  // is dropped here, which hides its settings from the settings ops too.
  std::vector<deployRecord> out;
  for (auto& d : listDeployments())
    if (d.app == appID && !d.services.empty()) out.push_back(std::move(d));
  return out;
}

// The pointer is into `all` and lives only as long as that vector. When two deployments both list
// "web", the first in the store's order is the one taken.
const deployRecord* listing(const std::vector<deployRecord>& all, const std::string& name) {
  for (const auto& d : all)
    if (lists(d, name)) return &d;
  return nullptr;
}

// Wraps the state in an otherwise empty record and lets deployJSON write it, so the field names
// stay the same as in a full record's JSON.
json svcStateJSON(const machines::svcState& st) {
  deployRecord holder;
  holder.status.emplace();
  holder.status->services = {st};
  return json(machines::deployJSON(holder)["status"]["services"][0]);
}

// Borrows deployJSON in the same way; a missing "settings" key becomes an empty array, so the page
// gets a list either way.
json settingsJSON(const deployRecord& r) {
  deployRecord holder;
  holder.settings = r.settings;
  auto j = machines::deployJSON(holder);
  return j.contains("settings") ? json(j["settings"]) : json::array();
}

const machines::svcState* stateOf(const machines::deployStatus& st, const std::string& name) {
  for (const auto& s : st.services)
    if (s.name == name) return &s;
  return nullptr;
}

base::Error noService(const std::string& name) {
  return base::Error(base::format("this app has no service %q", name));
}

// Rows follow the declared services, not the reported ones, so a service the look did not find
// still gets a row.
json listRows(const deployRecord& r, const machines::deployStatus& st) {
  json rows = json::array();
  for (const auto& s : r.services) {
    json row = {{"name", s.name}, {"run", s.run}, {"deployment", r.id}, {"machine", r.machine}, {"dir", r.dir}};
    // A state counts only when the machine was reached, the record was deployed and its folder
    // exists. Reached but without a state, as for a service declared since the last deploy, gives
    // "undeployed".
    const machines::svcState* state = st.reached ? stateOf(st, s.name) : nullptr;
    if (!st.reached) {
      row["health"] = "unreached";
      row["why"] = st.error;
    } else if (r.deployed > 0 && st.dir_exists && state) {
      row["health"] = state->health;
      row["running"] = state->running;
      row["restarts"] = state->restarts;
      row["age"] = state->age;
      row["note"] = state->note;
      row["error"] = state->error;
      row["alert"] = state->alert;
    } else {
      row["health"] = "undeployed";
    }
    // A failed "deploy" with the error "exit 1" reads "deploy: exit 1"; the key is absent when the
    // last operation went well.
    if (r.last && !r.last->ok) row["last_failed"] = r.last->op + ": " + r.last->error;
    rows.push_back(std::move(row));
  }
  return rows;
}

// An app's page cannot ask the person: on a marked machine its changes
// are refused, as the agents' are.
base::Status notOnProduction(const deployRecord& r) {
  // An empty mark lets the change through; otherwise the mark is what the refusal names.
  std::string mark = machines::prodMarked(r.machine);
  if (mark.empty()) return {};
  return base::fail(base::format("%s is marked production in Tessary (Settings → Machines): changes there are made "
                                 "on Tessary's Services page, where Tessary asks the person first",
                                 mark));
}

// The restarts done lately, by what each was asked as (the page's key, the
// deployment, the service): each holds what its run gave.
base::KeptAnswers<core::ShResult>& keptRestarts() {
  static base::KeptAnswers<core::ShResult> kept;
  return kept;
}

core::ShResult runControl(const core::Cancel& cancel, const std::string& name, const std::string& action,
                          const char* command, const deployRecord& r) {
  std::string script = "cd " + shellDir(r.dir) +
                       " || exit 1; [ -f .tessary/svc.sh ] || { echo 'deploy it first: the runner is not there "
                       "yet'; exit 1; }; sh .tessary/svc.sh " +
                       command;
  if (!name.empty()) script += " " + shellWord(name);
  core::ShResult run = targetOf(r)->sh(cancel, script, "");
  std::string why = run.ok() ? std::string("<nil>") : run.status.error().message();
  base::Logf("desk: servers: %s %s %s: %s", r.id, action, name, why);
  if (!run.ok()) run.status = base::fail(why + " " + base::lastLines(run.output, 3));
  return run;
}

}  // namespace

bool isServiceName(const std::string& name) {
  // The first character is a letter or digit, so a name cannot be read as an option, and no slash,
  // dot or space fits. checkServices holds the same pattern: change both together.
  static const RE2 kName("^[a-z0-9][a-z0-9-]{0,31}$");
  return RE2::FullMatch(name, kName);
}

core::Cancel cancelOf(const apphost::BridgeContext& ctx) {
  // The deadline is a point in time and Cancel takes a duration, so the time left is worked out
  // here. appServices does this once and passes the one Cancel to all runs of the op.
  auto left = ctx.deadline - std::chrono::steady_clock::now();
  // A deadline already past still bounds the run, by the shortest time.
  if (left <= std::chrono::nanoseconds(0)) left = std::chrono::nanoseconds(1);
  return core::Cancel(ctx.stop, left);
}

core::ShResult controlService(apphost::Desk&, const core::Cancel& cancel, const std::string& name,
                              const std::string& action, const deployRecord& r, const std::string& key) {
  const char* command = runnerCommand(action);
  if (!command) return {"", base::fail("start, stop or restart")};
  if (r.services.empty()) return {"", base::fail("no services are listed for it")};
  if (!name.empty() && (!lists(r, name) || !isServiceName(name)))
    return {"", base::fail(base::format("no service %s there", name))};
  auto asked = base::KeptMakes<int>::asked(action == "restart" ? key : "", {r.id, name, action});
  if (!asked) return {"", base::fail(asked.error())};
  return keptRestarts().once(
      *asked, [&] { return runControl(cancel, name, action, command, r); },
      [](const core::ShResult& run) { return run.ok(); });
}

base::Result<std::string> serviceLog(apphost::Desk&, const core::Cancel& cancel, const std::string& name,
                                     int64_t lines, const deployRecord& r) {
  // Checks the form of the name, not whether the record lists it; appServices has looked that up
  // through listing before it calls.
  if (!isServiceName(name)) return base::fail("which service");
  // A count out of range gets the default, not the nearest bound: 0 and 5000 both give 200 lines.
  if (lines < 1 || lines > kMaxLogLines) lines = kLogLines;
  // The quoted folder, /logs/ and the quoted file name touch, so the shell joins them into one
  // path. 2>&1 puts tail's own complaint, such as a missing file, into the output that the error
  // below quotes.
  core::ShResult run = targetOf(r)->sh(
      cancel, base::format("tail -n %d %s/logs/%s 2>&1", lines, shellDir(r.dir), shellWord(name + ".log")), "");
  if (!run.ok()) return base::fail(run.status.error().message() + " " + base::lastLines(run.output, 2));
  return base::maskSecrets(run.output).text;
}

std::string servicesText(const deployRecord& r) {
  if (r.services.empty()) return "";
  std::string out = "; services:";
  for (const auto& s : r.services) {
    out += " " + s.name + " (" + s.run + ")";
    // This is the last stored look, not a fresh one, and without it the brackets are left out. A
    // service with health "down", error "exit 1" and 3 restarts adds " [down: exit 1, 3
    // restarts]".
    if (r.status)
      if (const auto* st = stateOf(*r.status, s.name)) {
        out += " [" + st->health;
        if (!st->error.empty()) out += ": " + base::clipText(st->error, kServiceErrorBytes);
        if (st->restarts > 0) out += base::format(", %d restarts", st->restarts);
        out += "]";
      }
    out += ";";
  }
  return out;
}

void keepNewerLook(deployRecord& stored, machines::deployStatus status) {
  if (stored.status && status.at > 0 && stored.status->at > status.at) return;
  stored.status = std::move(status);
}

deployRecord storeStatus(const deployRecord& r, const machines::deployStatus& status) {
  deployRecord out = r;
  out.status = status;
  (void)updateDeployment(r.id, [&](deployRecord& stored) -> base::Status {
    keepNewerLook(stored, status);
    out = stored;
    return {};
  });
  return out;
}

base::Result<json> appServices(apphost::Desk& desk, const apphost::BridgeContext& ctx, const apphost::App& app,
                               const std::string& op, const std::string& name, const json& values,
                               const std::string& action, const std::string& key) {
  const core::Cancel cancel = cancelOf(ctx);
  std::vector<deployRecord> mine = appDeployments(app.id);

  if (op == "list" || op == "status" || op.empty()) {
    json out = json::array();
    for (const auto& d : mine) {
      machines::deployStatus st = deployStatus(desk, cancel, d);
      deployRecord r = storeStatus(d, st);
      if (op == "list") {
        for (auto& row : listRows(r, st)) out.push_back(std::move(row));
        continue;
      }
      json services = json::array();
      for (const auto& s : st.services) services.push_back(svcStateJSON(s));
      out.push_back({{"id", d.id},
                     {"machine", d.machine},
                     {"dir", d.dir},
                     {"reached", st.reached},
                     {"error", st.error},
                     {"services", std::move(services)}});
    }
    return out;
  }
  if (op == "log") {
    const deployRecord* d = listing(mine, name);
    if (!d) return base::fail(noService(name));
    return json(TRY(serviceLog(desk, cancel, name, kLogLines, *d)));
  }
  if (op == "control") {
    const deployRecord* d = listing(mine, name);
    if (!d) return base::fail(noService(name));
    TRY(notOnProduction(*d));
    core::ShResult run = controlService(desk, cancel, name, action, *d, key);
    if (!run.ok()) return base::fail(run.status.error());
    machines::deployStatus st = deployStatus(desk, cancel, *d);
    const machines::svcState* state = stateOf(st, name);
    return state ? svcStateJSON(*state) : json(nullptr);
  }
  if (op == "settings") {
    json out = json::array();
    for (const auto& d : mine)
      if (!d.settings.empty())
        out.push_back({{"id", d.id}, {"settings", settingsJSON(d)}, {"values", currentValues(d)}});
    return out;
  }
  if (op == "set_settings") {
    const deployRecord* d = nullptr;
    for (const auto& m : mine)
      if (!m.settings.empty() && (name.empty() || m.id == name)) {
        d = &m;
        break;
      }
    if (!d) return base::fail("this app's services declare no settings");
    TRY(notOnProduction(*d));
    std::map<std::string, json> given;
    if (values.is_object())
      for (const auto& [k, v] : values.items()) given[k] = v;
    deployRecord saved = TRY(setValues(desk, cancel, given, *d));
    return currentValues(saved);
  }
  return base::fail("status, control or settings");
}

}  // namespace tessary::services
