/*
 * Answers three named tools with an ok flag and a text: one lists deployments with a fresh look,
 * one reads a log, one deploys, rolls back, starts, stops or restarts. serverTool sets a single
 * time limit and hands the call to the matching function, which finds the record, works through
 * the services code and mostly describes the result with serverText. Actions pass two checks
 * first, on the app's ownership and on the machine's production mark, before anything is sent to a
 * machine. Failures come back as answers with ok false, so the caller has a text to read.
 */
#include "hub/services/server_tools.h"

#include <cmath>
#include <cstdio>

#include "base/sys/clock.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/machines/prod_marks.h"
#include "hub/services/control.h"
#include "hub/services/history.h"
#include "hub/services/probe.h"
#include "hub/services/removal.h"
#include "hub/services/ship.h"

namespace tessary::services {
namespace {

using base::json;
using namespace std::chrono_literals;

constexpr auto kToolDeadline = 240s;
constexpr auto kSettleAfterAction = 1500ms;
// The looks of one servers call run one after another under the call's single deadline, so their
// number is bounded.
constexpr size_t kMaxLooks = 12;

json toolAnswer(bool ok, std::string text) { return json{{"ok", ok}, {"text", std::move(text)}}; }

// A missing key, a value that is not a string and an input that is not an object all read as
// empty, which callers treat as not given.
std::string textIn(const json& input, const char* key) {
  if (!input.is_object()) return "";
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return "";
  return std::string(base::trimSpace(it->get_ref<const std::string&>()));
}

int64_t linesIn(const json& input) {
  if (!input.is_object()) return kLogLines;
  auto it = input.find("lines");
  if (it == input.end() || !it->is_number()) return kLogLines;
  // Read as a double, so 50.9 gives 50. A 0.5 becomes 0, which deploymentLog replaces by its
  // default.
  double v = it->get<double>();
  // Written as a negation so that NaN, for which every comparison is false, lands here too.
  if (!(v > 0) || !std::isfinite(v)) return kLogLines;
  // The bound comes before the cast, as turning a double that does not fit into an integer is
  // undefined.
  return v >= 1e15 ? kLogLines : static_cast<int64_t>(v);
}

// Rounded to whole seconds: 12.6 is shown as 13.
std::string seconds(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

json toolDef(const char* name, const char* description, json properties, std::vector<std::string> required) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  // Left out of the schema when no field is required, as for the servers tool.
  if (!required.empty()) schema["required"] = required;
  return json{{"name", name}, {"description", description}, {"input_schema", std::move(schema)}};
}

base::Result<deployRecord> toolRecord(const std::string& id) {
  auto found = getDeployment(id);
  // The hint tells the caller where a valid id can be found after a wrong one.
  if (!found) return base::fail(found.error().message() + ": servers lists the ids");
  return found;
}

json serversTool(apphost::Desk& desk, const core::Cancel& cancel, const json& input) {
  const std::string app = textIn(input, "app");
  std::string text;
  size_t looked = 0;
  for (const auto& d : listDeployments()) {
    if (!app.empty() && d.app != app) continue;
    // Tested after the app filter and before the look: twelve matching deployments are all shown
    // without this line, and a thirteenth brings it.
    if (looked == kMaxLooks) {
      text += "… (more: name one app)\n";
      break;
    }
    ++looked;
    // The fresh look is stored on the record first, and the text is made from what storeStatus
    // gives back.
    text += serverText(storeStatus(d, deployStatus(desk, cancel, d)));
  }
  if (text.empty()) text = "(nothing deployed" + (app.empty() ? std::string() : " for " + app) + ")";
  return toolAnswer(true, std::move(text));
}

json logTool(apphost::Desk& desk, const core::Cancel& cancel, const json& input) {
  auto r = toolRecord(textIn(input, "id"));
  if (!r) return toolAnswer(false, r.error().message());
  const std::string service = textIn(input, "service");
  // Without a service name the deployment's registered log file is read; with one, that service's
  // log.
  auto text = service.empty() ? deploymentLog(desk, cancel, linesIn(input), *r)
                              : serviceLog(desk, cancel, service, linesIn(input), *r);
  if (!text) return toolAnswer(false, text.error().message());
  return toolAnswer(true, std::move(*text));
}

json actionTool(apphost::Desk& desk, const core::Cancel& cancel, const json& input) {
  auto found = toolRecord(textIn(input, "id"));
  if (!found) return toolAnswer(false, found.error().message());
  const deployRecord& r = *found;
  auto app = apphost::app(desk.dirs(), r.app, apphost::AppFacts::inUse);
  // Comes before the operation is even read, so for an app that is not the person's own no
  // operation goes through, a stop included.
  if (!app || !app->own)
    return toolAnswer(false, r.app + " is not the person's own app here: the person acts on it on the Services page");
  const std::string op = textIn(input, "op");
  // Holds for any op, and the answer names the mark and the operation so that the caller can tell
  // the person what to press.
  if (std::string mark = machines::prodMarked(r.machine); !mark.empty())
    return toolAnswer(false, base::format("%s is marked production in Tessary (Settings → Machines), so %s there is the "
                                      "person's to do on Tessary's page (the Services page or the card on the "
                                      "drawing), where Tessary asks them first. Tell them what to press and why.",
                                      mark, op));
  const std::string name = textIn(input, "name");

  if (op == "deploy") {
    DeployOutcome done = deployAs(desk, cancel, false, "builder", r);
    if (!done.error) {
      const base::Error& e = done.error.error();
      // A deploy that waits for the person's yes is not noted as a failed result; other errors
      // are.
      if (needsYes(e))
        return toolAnswer(false, e.message() + ". Ask the person to press Deploy on the Services page and confirm.");
      noteResult(r.id, "deploy", done.error, "");
      return toolAnswer(false, "deploy failed: " + e.message());
    }
    (void)storeStatus(done.record, done.status);
    noteResult(r.id, "deploy", {}, done.status.warning);
    // Read again after the result was noted; if the record cannot be read, the one the deploy
    // returned is described instead.
    auto again = getDeployment(r.id);
    return toolAnswer(true, "deployed.\n" + serverText(again ? *again : done.record));
  }
  if (op == "rollback") {
    DeployOutcome done = rollback(desk, cancel, "builder", r);
    // Noted before the error is looked at, so a failed rollback is recorded as well as a
    // successful one.
    noteResult(r.id, "rollback", done.error, done.status.warning);
    if (!done.error) return toolAnswer(false, done.error.error().message());
    (void)storeStatus(done.record, done.status);
    auto again = getDeployment(r.id);
    return toolAnswer(true, "the last deploy is undone.\n" + serverText(again ? *again : done.record));
  }
  core::ShResult run;
  // Records with services go through controlService, where an empty name is passed on as it is.
  // Records without them have just a start and a stop command, so a restart there falls through to
  // the refusal below.
  if ((op == "start" || op == "stop" || op == "restart") && !r.services.empty()) {
    run = controlService(desk, cancel, name, op, r);
    // Trimmed because the name may be empty: "restart " is noted as "restart".
    noteResult(r.id, std::string(base::trimSpace(op + " " + name)), run.status, run.output);
  } else if ((op == "start" || op == "stop") && r.services.empty()) {
    run = runDeployCommand(desk, cancel, op == "start", r);
    noteResult(r.id, op, run.status, run.output);
  } else {
    return toolAnswer(false, "op is deploy, start, stop or restart");
  }
  // A failed command has been noted by now, and returns without the wait and the second look.
  if (!run.ok()) return toolAnswer(false, run.status.error().message());
  // The runner needs a moment before the look tells the new state.
  (void)base::waitFor(cancel.stop, kSettleAfterAction);
  deployRecord now = r;
  // The record may have changed since it was first read, so the look is made and stored on the
  // current one; the earlier copy serves if reading fails.
  if (auto again = getDeployment(r.id)) now = std::move(*again);
  now = storeStatus(now, deployStatus(desk, cancel, now));
  return toolAnswer(true, std::string(base::trimSpace(run.output + "\n" + serverText(now))));
}

}  // namespace

const json& serverToolDefs() {
  // Built on the first call and shared afterwards. The names must stay the same as those compared
  // in serverTool, and the property names the same as the keys the tool functions read.
  static const json defs = [] {
    json s = {{"type", "string"}}, i = {{"type", "integer"}};
    json out = json::array();
    out.push_back(toolDef(
        "servers",
        "The Services page: every deployment (or one app's: app = its id) with a fresh look: where it runs, files "
        "changed there or here since the deploy, its services (health ok/stale/error/down/stopped, restarts, the "
        "heartbeat's note or error, alerts), its streams, and the last deploy's or action's result with its error. "
        "Use it before and after a deploy, and when something fails.",
        {{"app", s}}, {}));
    out.push_back(toolDef("server_log",
                          "The end of a deployment's log, or of one service's (service = its name): id from servers.",
                          {{"id", s}, {"service", s}, {"lines", i}}, {"id"}));
    out.push_back(toolDef(
        "server_action",
        "When the person asks: op \"deploy\" (copy the app's files there and start its services again), or "
        "\"start\" / \"stop\" / \"restart\" (a service by name, or all without one; a deployment without services "
        "runs its start/stop command). \"rollback\" undoes the newest deploy (the files as they were before it, the "
        "files it added taken out, its services restarted; again goes one more deploy back, up to three). id from "
        "servers. A deploy over files changed on the server is not done here: the person confirms it on the "
        "Services page.",
        {{"id", s}, {"op", s}, {"name", s}}, {"id", "op"}));
    return out;
  }();
  return defs;
}

json serverTool(apphost::Desk& desk, const std::string& name, const json& input) {
  // One limit for the whole call, however many commands it runs: at the
  // deadline the command under way is stopped.
  base::LimitedStop limit(std::stop_token(), kToolDeadline);
  const core::Cancel cancel(limit.token(), kToolDeadline);
  if (name == "servers") return serversTool(desk, cancel, input);
  if (name == "server_log") return logTool(desk, cancel, input);
  if (name == "server_action") return actionTool(desk, cancel, input);
  // An unknown name is answered like any other failure, not thrown.
  return toolAnswer(false, "no such tool");
}

// Goes from what is stored to what was seen: the heading, the last deploy, up to four history
// lines, the last action, then the status if there is one.
std::string serverText(const deployRecord& r) {
  std::string out = base::format("## %s — %s on %s\n", r.id, r.app, where(r));
  if (r.deployed < 1) out += "never deployed by Tessary\n";
  else out += "last deployed " + deployTime(r.deployed) + "\n";
  if (auto lines = histSummary(r.id, 4); !lines.empty())
    out += "deploys (newest first): " + base::join(lines, "; ") + "\n";
  if (r.last) {
    out += base::format("last action: %s at %s — ", r.last->op, deployTime(r.last->at));
    if (r.last->ok) out += "ok" + (r.last->text.empty() ? std::string() : ": " + base::clipText(r.last->text, 300));
    else out += "FAILED: " + r.last->error;
    out += "\n";
  }
  if (r.status) {
    const auto& st = *r.status;
    // Ends here for a machine that was not reached: the remaining fields were never filled, and a
    // false dir_exists would be told as a missing folder.
    if (!st.reached) return out + "not reached: " + st.error + "\n\n";
    if (!st.dir_exists) out += "its folder is not there yet\n";
    if (!st.changed.empty()) out += "changed on the server since the deploy: " + base::join(st.changed, ", ") + "\n";
    if (!st.missing.empty()) out += "missing there: " + base::join(st.missing, ", ") + "\n";
    if (!st.behind.empty())
      out += "changed here since the deploy (deploy to send them): " + base::join(st.behind, ", ") + "\n";
    // Three cases: running, not running, and unset, for which nothing is said because no process
    // was looked for.
    if (st.running) out += *st.running ? "running\n" : "not running\n";
    for (const auto& s : st.services) {
      out += base::format("- service %s: %s", s.name, s.health);
      // The note appears only when there is no error, and both are clipped to keep one service to
      // a short line.
      if (!s.error.empty()) out += ", error: " + base::clipText(s.error, 300);
      else if (!s.note.empty()) out += ", " + base::clipText(s.note, 200);
      // An age below zero means that no heartbeat time is known, so the part is left out rather
      // than shown as a number.
      if (s.age >= 0) out += ", heartbeat " + seconds(s.age) + "s ago";
      if (s.restarts > 0) out += base::format(", %d restarts", s.restarts);
      if (!s.alert.empty()) out += ", alerting: " + s.alert;
      out += "\n";
    }
    for (const auto& s : st.streams) {
      // Both conditions mean that no time could be read from a newest row.
      if (s.age < 0 || s.last <= 0) out += "- stream " + s.name + ": no rows yet\n";
      else out += "- stream " + s.name + ": newest row " + seconds(s.age) + "s ago\n";
    }
    if (st.alerts) {
      out += st.alerts->on ? "alerts on" : "alerts off";
      if (!st.alerts->link) out += " (Tessary Link is not on that machine: they can't be sent)";
      out += "\n";
    }
    if (!st.warning.empty()) out += "note: " + st.warning + "\n";
  }
  // The blank line keeps the blocks apart when serversTool joins several deployments into one
  // text.
  return out + "\n";
}

}  // namespace tessary::services
