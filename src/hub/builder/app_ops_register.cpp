// The app operations' entries in the router's table. Kept apart from
// app_ops.cpp so that code using the operations alone does not pull the
// router in.
#include "hub/builder/app_ops.h"
#include "hub/builder/ops.h"
#include "hub/builder/router.h"

namespace tessary::builder {

void registerAppOps() {
  registerOp("copy", copyOp);
  registerOp("duplicate", duplicateOp);
  registerOp("delete", deleteOp);
  registerOp("trash", trashOp);
  registerOp("undelete", undeleteOp);
  registerOp("remove", removeOp);
  setOwnAppCheck([](apphost::Desk& d, const std::string& id) -> base::Status {
    if (auto a = ownApp(d, id); !a) return base::fail(a.error());
    return {};
  });
}

}  // namespace tessary::builder
