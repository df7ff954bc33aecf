/*
 * Decides whether a page may use a device by turning its origin into an app id and looking for the
 * device's name in that app's permissions. The hook reads the settings once per request and feeds
 * both the port and the app lookup from that one copy; a step that fails along the way means no.
 */
#include "shell/device_grants.h"

#include <algorithm>

#include "hub/apphost/app.h"
#include "hub/apphost/apps_dir.h"
#include "hub/core/plugin_id.h"

namespace tessary::shell {

namespace {

// The app id of an app's own origin on the desk's port, else empty.
std::string appOfOrigin(std::string_view origin, int deskPort) {
  constexpr std::string_view kScheme = "http://";
  const std::string tail = ".localhost:" + std::to_string(deskPort);
  if (deskPort <= 0 || !origin.starts_with(kScheme) || !origin.ends_with(tail)) return "";
  std::string_view id = origin.substr(kScheme.size(), origin.size() - kScheme.size() - tail.size());
  auto checked = core::pluginID(id);
  return checked ? *checked : "";
}

}  // namespace

bool deviceGranted(std::string_view origin, platform::Device device, int deskPort, const PermissionsOf& permissionsOf) {
  std::string id = appOfOrigin(origin, deskPort);
  if (id.empty()) return false;
  auto permissions = permissionsOf(id);
  if (!permissions) return false;
  return std::ranges::find(*permissions, platform::deviceName(device)) != permissions->end();
}

std::function<bool(const std::string& origin, platform::Device)> deviceHook(std::function<core::Config()> settings,
                                                                            int deskPort) {
  return [settings = std::move(settings), deskPort](const std::string& origin, platform::Device device) {
    const core::Config cfg = settings();
    auto read = [&](const std::string& id) -> std::optional<std::vector<std::string>> {
      auto a = apphost::app(apphost::appDirs(cfg, apphost::appsDirOf(cfg)), id, apphost::AppFacts::served);
      if (!a) return std::nullopt;
      return a->permissions;
    };
    return deviceGranted(origin, device, deskPort > 0 ? deskPort : cfg.DeskPort, read);
  };
}

}  // namespace tessary::shell
