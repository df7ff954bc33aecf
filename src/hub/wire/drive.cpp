// The Drive copies: the loop starts with the first desk and runs for the
// life of the process; the folder spaces known from other computers answer
// the folder op "elsewhere". The old public-address service is dropped from
// incoming deployments.
#include <memory>

#include "hub/apphost/desk.h"
#include "hub/core/hub.h"
#include "hub/core/runner.h"
#include "hub/repair/drive_records.h"
#include "hub/repair/drive_sync.h"
#include "hub/sites/public.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

void wireDrive(HookSets&) {
  repair::setDriveNeighbours({.ensurePublicService = sites::ensurePublicService});
  auto& hooks = core::runnerHooks();
  hooks.startDesk = [serve = hooks.startDesk](core::Hub& hub, const core::Config& cfg, std::stop_token stop) {
    auto started = serve(hub, cfg, stop);
    if (auto d = std::dynamic_pointer_cast<apphost::Desk>(hub.Desk); d && !started.deskURL.empty()) {
      repair::startDrive(d);
    }
    return started;
  };
}

}  // namespace tessary::wire
