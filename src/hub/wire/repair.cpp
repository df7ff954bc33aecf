// The repair subsystem's answers: the backups and the safety copies of the
// desk preferences every preferences write leaves first; "Fix Tessary"
// (its health check, app trouble, the repair journal and the AI session)
// with the server, computer and page tools of their subsystems merged into
// its tool table.
#include <chrono>
#include <memory>

#include "hub/apphost/desk.h"
#include "hub/builder/ops.h"
#include "hub/core/hub.h"
#include "hub/core/runner.h"
#include "hub/core/targets.h"
#include "hub/machines/computer_file.h"
#include "hub/repair/backup.h"
#include "hub/repair/doctor.h"
#include "hub/repair/doctor_tools.h"
#include "hub/repair/health.h"
#include "hub/repair/journal.h"
#include "hub/repair/prefs_copies.h"
#include "hub/services/deployments.h"
#include "hub/services/probe.h"
#include "hub/services/removal.h"
#include "hub/services/servers_api.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/talk/page_tools.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

namespace {
constexpr std::chrono::seconds kDeploymentLook{90};
}  // namespace

void wireRepair(HookSets& sets) {
  builder::registerOp("backup", repair::backupOp);
  builder::registerOp("restore_backup", repair::restoreBackupOp);
  builder::registerOp("restore_backup_state", repair::restoreStateOp);
  spaces::setPrefsNeighbours({repair::keepPrefsCopy});

  builder::registerOp("doctor", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return repair::doctorAPI(d, r);
  });
  builder::registerOp("doctor_health", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return repair::doctorHealthAPI(d, r);
  });
  builder::registerOp("app_trouble", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return repair::appTroubleAPI(d, r);
  });
  builder::registerOp("doctor_changes", [](apphost::Desk&, const base::Request& r, const base::json&) {
    return repair::doctorChangesAPI(r);
  });
  builder::registerOp("doctor_undo", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return repair::doctorUndoAPI(d, r);
  });
  builder::registerOp("doctor_approve", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return repair::doctorApproveAPI(d, r);
  });

  // The server and plan tools as their subsystems gave them to the app
  // tools (wired before this); the page tools from the desk pages' AI.
  repair::DoctorNeighbours n;
  n.serverToolDefs = sets.appTools.serverToolDefs;
  n.serverTool = sets.appTools.serverTool;
  n.planToolDefs = sets.appTools.planToolDefs;
  n.planTool = sets.appTools.planTool;
  n.pageToolDefs = talk::pageToolDefs;
  n.pageTool = talk::pageTool;
  n.pageNames = [] { return talk::hubPageNames(); };
  n.deploymentsText = [] { return services::deploymentsText(""); };
  n.deploymentStatus = [](apphost::Desk& desk, const std::string& id) -> base::Result<std::string> {
    auto record = TRY(services::getDeployment(id));
    record.status = services::deployStatus(desk, core::Cancel({}, kDeploymentLook), record);
    (void)services::updateDeployment(id, [&](machines::deployRecord& stored) -> base::Status {
      stored.status = record.status;
      return {};
    });
    return services::where(record) + "\n" + base::toJSONIndent(machines::deployJSON(record)["status"], " ");
  };
  n.deploymentLog = [](apphost::Desk& desk, const std::string& id, int64_t lines) -> base::Result<std::string> {
    auto record = TRY(services::getDeployment(id));
    return services::deploymentLog(desk, core::Cancel({}, kDeploymentLook), lines, record);
  };
  repair::setDoctorNeighbours(std::move(n));

  // An approved change that a stop caught before its file was written is
  // made (or waits again) as the desk starts.
  auto& hooks = core::runnerHooks();
  hooks.startDesk = [serve = hooks.startDesk](core::Hub& hub, const core::Config& cfg, std::stop_token stop) {
    auto started = serve(hub, cfg, stop);
    auto d = std::dynamic_pointer_cast<apphost::Desk>(hub.Desk);
    if (d && !started.deskURL.empty()) repair::settleDoctorChanges(*d);
    return started;
  };
}

}  // namespace tessary::wire
