// The built-in hub action "appdata": keeps the keys an app lists under
// "sync" the same on the paired phone and on this computer, by revision
// (a hash and a time). It reads and writes the app's key-value data under
// the desk's kvMu, so it never interleaves with a kvSet of the app's page.
#pragma once

#include <chrono>

#include "hub/core/json.h"
#include "hub/core/result.h"

namespace tessary::apphost {

class Desk;

// The run function of "appdata": one of {"installed":false},
// {"stored":true,"hash","at"}, {"same":true}, {"newer":true,"hash","at",
// "data"} or {"need":true}. `desk` is none while the apps are switched off.
// The deadline is not used: the work is local and short.
[[nodiscard]] core::Result<core::json> runAppData(std::chrono::steady_clock::time_point deadline,
                                                  Desk* desk, const core::json& input);

}  // namespace tessary::apphost
