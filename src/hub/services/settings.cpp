#include "hub/services/settings.h"

#include <map>

#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/core/targets.h"
#include "hub/services/declarations.h"
#include "hub/services/history.h"
#include "hub/services/install.h"

namespace tessary::services {
namespace {

using base::json;

// Runs `script` on the deployment's machine with `input`; the failure names
// what was being done.
base::Status runForDone(const core::Cancel& cancel, const deployRecord& r, const std::string& script,
                        std::string_view input, const char* doing) {
  // A zero exit is not enough: the script must also have printed DONE, its last step. Without it
  // the error shows "<nil>" for the status and the last two output lines as the explanation.
  core::ShResult run = targetOf(r)->sh(cancel, script, input);
  if (run.ok() && run.output.find("DONE") != std::string::npos) return {};
  std::string why = run.ok() ? std::string("<nil>") : run.status.error().message();
  return base::fail(base::format("%s %s: %v %s", doing, where(r), why, base::lastLines(run.output, 2)));
}

deployRecord stored(const deployRecord& r) {
  auto now = getDeployment(r.id);
  return now ? *now : r;
}

}  // namespace

// Walks the declared settings, so a value left from a setting no longer declared is not shown. A
// setting with neither value nor default has no key at all.
json currentValues(const deployRecord& r) {
  json out = json::object();
  for (const auto& s : r.settings) {
    if (auto it = r.values.find(s.key); it != r.values.end()) out[s.key] = it->second;
    else if (!s.def.is_null()) out[s.key] = s.def;
  }
  return out;
}

base::Result<deployRecord> setValues(apphost::Desk&, const core::Cancel& cancel,
                                     const std::map<std::string, json>& given, const deployRecord& asked) {
  // The deployment's turn, as deploys and undos take it: each change is
  // made on the record as stored when its turn comes, so of two at once
  // (two tabs, a tab and the app's own page) both stay, and a deploy that
  // lays config.json never lays an older one over this save's.
  DeployTurn turn(asked.id);
  const deployRecord r = stored(asked);
  if (r.settings.empty()) return base::fail("no settings are declared for it");
  std::map<std::string, json> values = r.values;
  for (const auto& s : r.settings) {
    auto it = given.find(s.key);
    if (it == given.end()) continue;
    if (it->second.is_null()) {
      values.erase(s.key);
      continue;
    }
    auto checked = settingValue(it->second, s);
    if (!checked)
      return base::fail(base::format("%s: %v", s.label.empty() ? s.key : s.label, checked.error().message()));
    values[s.key] = std::move(*checked);
  }
  for (const auto& [key, value] : given) {
    bool declared = false;
    for (const auto& s : r.settings) declared = declared || s.key == key;
    if (!declared) return base::fail(base::format("no setting %s", key));
  }
  deployRecord next = r;
  next.values = values;
  if (r.deployed > 0) {
    // The values reach the machine only as the file's text on standard
    // input, and take the file's place only when all of it came.
    const std::string text = configJSON(next);
    TRY(runForDone(cancel, r,
                   base::format("cd %s || exit 1; %s && echo DONE", shellDir(r.dir),
                                core::inputToFile({"config.json", text.size(), 0,
                                                   "config.json did not arrive whole: nothing changed"})),
                   text, "writing config.json on"));
  }
  deployRecord saved = next;
  TRY(updateDeployment(r.id, [&](deployRecord& now) -> base::Status {
    now.values = values;
    saved = now;
    return {};
  }));
  base::Logf("desk: servers: %s settings saved (%d values)", r.id, values.size());
  return saved;
}

base::Result<deployRecord> setAlerts(apphost::Desk&, const core::Cancel& cancel, bool off, int64_t stale,
                                     const deployRecord& asked) {
  DeployTurn turn(asked.id);  // as setValues: a deploy lays .tessary/alerts too
  const deployRecord r = stored(asked);
  if (r.services.empty()) return base::fail("no services are listed for it");
  if (stale != 0 && (stale < kMinStale || stale > kMaxStale))
    return base::fail("between 10 seconds and a day, please");
  svcAlerts alerts;
  alerts.off = off;
  alerts.stale = stale != 0 ? stale : r.alerts && r.alerts->stale >= 1 ? r.alerts->stale : kDefaultStale;
  if (r.deployed >= 1)
    TRY(runForDone(cancel, r,
                   base::format("cd %s || exit 1; mkdir -p .tessary; printf '%%s\\t%%s\\n' %s %d > .tessary/alerts "
                                "&& echo DONE",
                                shellDir(r.dir), off ? "off" : "on", alerts.stale),
                   "", "on"));
  deployRecord saved = r;
  TRY(updateDeployment(r.id, [&](deployRecord& now) -> base::Status {
    now.alerts = alerts;
    saved = now;
    return {};
  }));
  return saved;
}

}  // namespace tessary::services
