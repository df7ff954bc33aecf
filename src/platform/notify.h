// Desktop notifications through the desktop's notification service
// (libnotify over the session D-Bus; a toast on Windows). Any thread may
// call: calls are serialised, and the first one connects to the service.
#pragma once

#include <string>

namespace tessary::platform {

enum class NotifyOutcome { shown, unavailable, failed };

struct NotifyResult {
  NotifyOutcome outcome = NotifyOutcome::shown;
  std::string error;  // why, when not shown
};

// Shows one notification with a plain-text title and body. `appName` names
// the program to the service. When the first connection fails (no session
// bus, no notification service) every later call answers `unavailable` at
// once with the same reason, so a machine without a desktop never waits.
NotifyResult showNotification(const std::string& appName, const std::string& title,
                              const std::string& body);

}  // namespace tessary::platform
