// The person's two switches for an app (or a discussable space), kept in
// settings.json of its history folder, out of reach of the app's code and
// its builds: the build button over the app's page, and whether the AI may
// see the app's data in discussions (kept and reported only). The "settings"
// op changes them under the desk's appsMu; readers (the app list, every
// served page) read the file without a lock, each write replacing it whole.
#pragma once

#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"

namespace tessary::spaces {

inline constexpr size_t kSettingsBodyLimit = 10'000;

std::string settingsPath(const std::string& key);
// Both false when the file is missing or unreadable.
apphost::AppSettings settings(const std::string& key);
[[nodiscard]] base::Status saveSettings(const std::string& key, bool buildButton, bool discussData);

// POST /api/apps/settings {id, set?: {build_button?, discuss_data?}}.
// Takes desk.appsMu.
base::Response appSettingsAPI(apphost::Desk& desk, const base::Request& r);

// The script tag of the build button for an own app's page opened in its
// own tab, or "".
std::string buildButtonTag(const base::Request& r, const apphost::App& app);

}  // namespace tessary::spaces
