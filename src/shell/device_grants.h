// Which frames of a window on this computer's desk may use a camera, a
// microphone or the location: a frame on an app's own origin
// ("http://<id>.localhost:<desk port>") whose app's permissions name the
// device now, read afresh at each request. Pure but for `deviceHook`'s
// reads of the apps' folders; any thread may call them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/core/config.h"
#include "platform/window.h"

namespace tessary::shell {

// An app's current permissions; nothing when there is no such app.
using PermissionsOf = std::function<std::optional<std::vector<std::string>>(const std::string& appID)>;

[[nodiscard]] bool deviceGranted(std::string_view origin, platform::Device device, int deskPort,
                                 const PermissionsOf& permissionsOf);

// The window's `device` hook, with the settings as they are at each request
// (the apps' folders, and the desk's port unless `deskPort` is given: the
// port of the desk address a window shows).
std::function<bool(const std::string& origin, platform::Device)> deviceHook(std::function<core::Config()> settings,
                                                                            int deskPort = 0);

}  // namespace tessary::shell
