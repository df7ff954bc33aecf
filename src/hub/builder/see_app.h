// One picture of a running app: the app opened once in a headless browser
// that lets its scripts run for a short virtual time and writes a PNG. Each
// call has its own browser, profile and folder, so calls may run side by
// side from any thread.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/sys/result.h"
#include "hub/apphost/app.h"
#include "hub/apphost/app_list.h"
#include "hub/apphost/desk.h"

namespace tessary::builder {

// The app `appID` at `page` (a path inside the app, perhaps with a query;
// empty: its entry page) as the tool result {"ok": true, "text",
// "image_b64", "image_mime": "image/png"}. Width and height outside 320 to
// 2400 become 1280 and 860. An error when no picture could be taken.
[[nodiscard]] base::Result<nlohmann::json> seeApp(apphost::Desk& desk, const std::string& appID,
                                                  std::string page, int width, int height,
                                                  bool dark);

// The same for the desk's app pictures (the app host's app_still).
[[nodiscard]] base::Result<apphost::Still> appStill(apphost::Desk& desk,
                                                    const apphost::StillRequest& still);
// The same for the see_app tool: a failure becomes {"ok": false, "text"}.
nlohmann::json seeAppTool(apphost::Desk& desk, const apphost::App& target, const std::string& page,
                          int width, int height, bool dark);

}  // namespace tessary::builder
