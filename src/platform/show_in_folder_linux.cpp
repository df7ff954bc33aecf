#include "platform/show_in_folder.h"

namespace tessary::platform {

std::vector<std::string> showInFolderCommand(const std::string& path) {
  // xdg-open cannot select an item, so the folder that holds it opens.
  auto slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return {"xdg-open", folder};
}

}  // namespace tessary::platform
