// The desk's "window" operation: another window on a space and a view, or
// a view shown in the main window, through the hooks the main window's
// process publishes (window_hooks.h). Any thread.
#pragma once

#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"

namespace tessary::core {

// POST /api/apps/window: {"new", "main", "space", "hash"}; `deskPort` is
// the desk's own port.
base::Response windowAPI(const base::Request& r, int deskPort);

// The desk address with "?win=extra", the space as a query value, and the
// view when it holds no blank, tab or line break.
std::string windowAddress(const std::string& deskURL, const std::string& space, const std::string& view);

}  // namespace tessary::core
