// The built-in hub action "appdata": keeps the keys an app lists under
// "sync" the same on the paired phone and on this computer, by revision
// (a hash and a time). It reads and writes the app's key-value data under
// the desk's kvMu, so it never interleaves with a kvSet of the app's page.
#pragma once

#include <chrono>

#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::apphost {

class Desk;

// The run function of "appdata": one of {"installed":false},
// {"stored":true,"hash","at"}, {"same":true}, {"newer":true,"hash","at",
// "data"} or {"need":true}. `desk` is none while the apps are switched off.
// The deadline is not used: the work is local and short.
[[nodiscard]] base::Result<base::json> runAppData(std::chrono::steady_clock::time_point deadline,
                                                  Desk* desk, const base::json& input);

}  // namespace tessary::apphost
