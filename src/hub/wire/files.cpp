// A space's Files view: the desk ops "files" and "files_follow", which
// learn from the spaces whether the space exists.
#include "hub/builder/ops.h"
#include "hub/machines/files_ops.h"
#include "hub/spaces/space_store.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

void wireFiles(HookSets&) {
  auto spaceOK = [](const std::string& id) -> base::Status {
    TRY(spaces::readSpace(id));
    return {};
  };
  builder::registerOp("files", [spaceOK](apphost::Desk&, const base::Request& r, const base::json&) {
    return machines::filesAPI(r, spaceOK);
  });
  builder::registerOp("files_follow", [spaceOK](apphost::Desk&, const base::Request& r, const base::json&) {
    return machines::filesFollow(r, spaceOK);
  });
}

}  // namespace tessary::wire
