// The hidden page driver: one app opened in a headless browser of its own,
// with a fresh profile, driven over the DevTools protocol for as long as a
// callback runs, then everything removed again. Any thread may call; each
// call has its own browser and folder.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/sys/result.h"
#include "hub/apphost/desk.h"
#include "hub/builder/cdp_page.h"

namespace tessary::builder {

// Gets the page, ready at the given size and colour scheme, and the app's
// address (with desk_look=1 and desk_try=1, so the page keeps no saves); it
// opens the address itself.
using PageSteps = std::function<base::Status(CdpPage& page, const std::string& address)>;

// Starts the browser for app `appID` (sides outside 320 to 2400 become 1280
// and 860), connects to its page and calls `steps` with it; the whole run,
// the browser's start included, ends at `limit`. Returns the callback's
// error, or the driver's own when the browser or the page is not ready.
// Whatever happens, the browser is killed and waited for and its folder
// removed before this returns.
[[nodiscard]] base::Status drivePage(apphost::Desk& desk, const std::string& appID, int width,
                                     int height, bool dark, std::chrono::milliseconds limit,
                                     const PageSteps& steps);

}  // namespace tessary::builder
