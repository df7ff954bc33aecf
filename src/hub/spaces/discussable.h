// What may be discussed: an app of this computer that is not a team's, or a
// space as "space:<id>". Any thread may call.
#pragma once

#include <string>

#include "base/sys/result.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"

namespace tessary::spaces {

// The app the target stands for; for a space, an App with only `id` (the
// whole target) and `name` (the space's name) set, and no folder. Errors:
// readSpace's for a space; pluginID's, "a team's apps can't be discussed
// here" or app's for an app.
[[nodiscard]] base::Result<apphost::App> discussableApp(apphost::Desk& desk, const std::string& target);

}  // namespace tessary::spaces
