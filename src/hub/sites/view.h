// View-only websites: the view settings a website deployment carries (with
// an optional password), the view's own files for the machine, and the copy
// of the app's data that visitors see. The copy goes to the machine after
// every deploy and again 5 s after the app's data changes here; turning the
// view off takes it all away. The set of apps waiting for a refresh has its
// own lock, taken alone; refreshes run on threads of their own. Any thread
// may call these.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/sys/clock.h"
#include "base/sys/pack.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/targets.h"
#include "hub/machines/computer_file.h"

namespace tessary::apphost {
class Desk;
struct App;
}  // namespace tessary::apphost

namespace tessary::sites {

using machines::deployRecord;
using machines::siteView;

inline constexpr size_t kMaxCopy = 40u << 20;
inline constexpr size_t kMinPasswordChars = 4;
inline constexpr size_t kMaxPasswordBytes = 200;

// The scrypt key (N 32768, r 8, p 1, 32 bytes) of the password with the
// hex salt, as 64 lower-case hex digits.
[[nodiscard]] base::Result<std::string> pwHash(const std::string& password, const std::string& saltHex);

// The view settings for hosting: the app's facts, its open "viewer_calls",
// and the earlier view's salt, hash and secret unless a password is given
// (empty: no password). A new secret whenever the password changes.
[[nodiscard]] base::Result<siteView> viewFor(apphost::Desk& desk, const apphost::App& app,
                                             const std::optional<siteView>& earlier,
                                             const std::optional<std::string>& password);

// The view's files for the machine; none when the view is off or absent.
std::vector<base::PackEntry> siteViewFiles(const deployRecord& record);
// .tessary/view.json: compact, keys in alphabetical order.
std::string viewFileText(const deployRecord& record);

// The app's plugin.json as an object; an empty one when missing or broken.
base::json appManifest(const apphost::App& app);
// The app's key-value data as visitors see it: no "_" keys, no owner-only
// keys, no keys that look like secrets.
base::json viewKV(const apphost::App& app);

// Path → bytes.
using DataCopy = std::map<std::string, std::string>;
[[nodiscard]] base::Result<DataCopy> viewData(apphost::Desk& desk, const apphost::App& app, const siteView& view);
// A gzip tar of the copy, every entry 0600.
[[nodiscard]] base::Result<std::string> tarBodies(const DataCopy& copy);

// Copies the data to the record's machine; nothing when its view is off.
// Waits for the deployment's turn (DeployTurn) and then works on the stored
// record: nothing when it is gone or its view was turned off meanwhile.
[[nodiscard]] base::Status pushSiteData(apphost::Desk& desk, const core::Cancel& cancel, const deployRecord& record);
// Takes the view's files and the data copy off the machine, in the
// deployment's turn; nothing when its stored view is on again.
[[nodiscard]] base::Status dropSiteView(const core::Cancel& cancel, const deployRecord& record);

// Copies the data to every view-only site of the app, one after another.
void refreshViews(apphost::Desk& desk, const std::string& appID);
// The app's data changed: one refresh 5 s later carries every change until
// then. Returns at once; takes the waiting set's lock. Does nothing until a
// desk is set.
void siteDataChanged(const std::string& appID);
// The desk the refreshes use (kept weakly).
void setRefreshDesk(std::weak_ptr<apphost::Desk> desk);

namespace detail {
// What a refresh waits before it runs (the 5 s), replaceable by a test.
void setRefreshWaiter(base::Waiter waiter);
// Called after each refresh of an app, for tests.
void setRefreshDone(std::function<void(const std::string& appID)> done);
// Whether a key or path looks like it holds a secret.
bool secretLooking(const std::string& text);
std::string placeOf(const deployRecord& record);
}  // namespace detail

}  // namespace tessary::sites
