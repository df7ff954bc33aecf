// Installing marketplace apps: a zip bundle from beneath the maker's web
// address, checked against its published SHA-256, unpacked beside the app's
// folder and swapped in, keeping the app's own data. The desk's install lock
// serialises installs from every caller for the whole download and unpack.
// Also the copy of the Chrome extension on the person's desktop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "hub/apphost/app.h"

namespace tessary::apphost {

class Desk;

inline constexpr uint64_t kBundleLimit = 209'715'200;       // the download
inline constexpr uint64_t kBundleEntryLimit = 104'857'600;  // one file of it

// The installed app as `app` reads it. The caller's mistakes (a bad id, an
// address or sum of the wrong form) are badRequest errors. From the moment it
// is asked until it ends, the id is among installsUnderway. `stillWanted`,
// when given, is asked once the install has its turn: false ends it with a
// cancelled error before anything is downloaded. Takes installMu, appsMu
// after the download for the unpack and the swap, and kvMu for the swap.
[[nodiscard]] base::Result<App> installBundle(Desk& d, const std::string& id, const std::string& url,
                                              const std::string& sha256, int64_t version,
                                              const std::function<bool()>& stillWanted = {});

// The ids of the installs asked for and not ended, sorted. Takes
// installingMu.
std::vector<std::string> installsUnderway(Desk& d);
bool installUnderway(Desk& d, const std::string& id);
// Why the last Gallery install of `id` failed; empty when it did not, or
// another install of it started since.
std::string installFailure(Desk& d, const std::string& id);

// Counts `id` among installsUnderway for its life.
class InstallUnderway {
 public:
  InstallUnderway(Desk& d, std::string id);
  ~InstallUnderway();
  InstallUnderway(const InstallUnderway&) = delete;
  InstallUnderway& operator=(const InstallUnderway&) = delete;

 private:
  Desk& d_;
  std::string id_;
};

// POST /api/install: {"id", "url", "sha256", "version"}; with "gallery":
// true, only the id counts and the rest is the Gallery index's.
base::Response install(Desk& d, const base::Request& r);

// Puts back an app that an interrupted install left aside ("<id>.old"),
// with its data; run under the install lock.
void recoverInstall(const std::string& appDir);
// At start: settles every swap that an install, a restore or a Drive copy
// left half-done in the app roots (the marketplace's, the person's, Drive's).
// Takes the install lock and the apps lock.
void recoverInstalls(Desk& d);

struct ExtensionCopy {
  std::string path;
  bool made = false;
};
// The extension's copy on the desktop (else in the home folder): an existing
// "Tessary for Chrome" or "Desk extension" is given as it is; otherwise the
// folder is copied there. A copy error leaves the partial copy.
[[nodiscard]] base::Result<ExtensionCopy> extensionLink(const std::string& extensionDir);
// POST /api/extension_link.
base::Response extensionLinkRoute(Desk& d);

namespace detail {
// Called at each step of the swap ("aside", "data", "placed"); true stops
// the install there as a crash would, leaving what lies on disk.
void setInstallFault(std::function<bool(std::string_view step)> fault);
}  // namespace detail

}  // namespace tessary::apphost
