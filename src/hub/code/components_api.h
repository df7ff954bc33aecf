// POST /api/apps/components: libraries and components for the desk's
// Components page, the space drawing and the component build panel. Each
// request runs on its own thread; the ops that change
// components-folders.json hold componentsLock() for the whole change.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"

namespace tessary::code {

base::Response componentsAPI(apphost::Desk& desk, const base::Request& r);

// The retired C++ workspaces share the route under "ws_" ops. Until they
// are built, "list" shows none and every "ws_" op answers that it is not
// part of this build yet.
struct WorkspaceHooks {
  std::function<base::ordered_json()> list;
  // The workspaces' lines of the page AI's component listing.
  std::function<std::string()> listText;
  // Every "ws_" op but "ws_undo", with folder, ws, module, path, build,
  // test and space.
  std::function<base::Result<base::json>(apphost::Desk&, const std::string& op,
                                         const std::map<std::string, std::string>& fields)>
      api;
  // Puts back a module's newest kept version; `at` names the one the page
  // showed ("" for none) and `check` is asked under the module folder's
  // copy lock first (undoFolder and UndoCheck of comp_versions.h).
  std::function<base::Status(const std::string& ws, const std::string& module, const std::string& at,
                             const std::function<base::Status()>& check)>
      undo;
};
// Set at start-up, before any request.
void setWorkspaceHooks(WorkspaceHooks h);
WorkspaceHooks workspaceHooks();

}  // namespace tessary::code
