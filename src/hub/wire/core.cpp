// The hub's own answers: the window's operations for a desk that no window
// frames, and the desk ops that reach them.
#include "hub/apphost/desk.h"
#include "hub/builder/ops.h"
#include "hub/core/shell_api.h"
#include "hub/core/window_api.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

void wireCore(HookSets&) {
  core::registerCoreShellFns();
  builder::registerOp("shell", [](apphost::Desk&, const base::Request& r, const base::json&) {
    return core::shellAPI(r);
  });
  builder::registerOp("window", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return core::windowAPI(r, d.cfg().DeskPort);
  });
}

}  // namespace tessary::wire
