// Apps coming into being and going away: new app ids and placeholders, the
// person's own copy of an app, duplicates, and the trash that keeps deleted
// and removed apps in their history folders. No lock of its own; any desk
// request or build thread may call these. The neighbour hooks are set at
// start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/sys/stamps.h"
#include "base/text/json.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"

namespace tessary::builder {

// What these operations need of later subsystems; an empty hook does
// nothing (no Python process to stop, no aliases, no preferences).
struct AppOpsNeighbours {
  std::function<void(const std::string& id)> closeApp;
  // Old app id -> the id it now leads to.
  std::function<std::map<std::string, std::string>(apphost::Desk&)> aliases;
  std::function<void(apphost::Desk&, const std::string& id)> dropAliases;
  // An empty new id is a delete.
  std::function<void(apphost::Desk&, const std::string& oldID, const std::string& newID)> renamePref;
};
void setAppOpsNeighbours(AppOpsNeighbours n);

// A free app id made from a name: a-z, 0-9 and "-", at most 30 bytes before
// a "-<n>" suffix. Taken: an entry in any app root, a history folder, or an
// alias leading away from the id.
std::string newAppID(apphost::Desk& d, std::string_view name);

// "&", "<", ">" and the double quote as entities; nothing else.
std::string htmlEsc(std::string_view text);

// Lays out a new app's folder with a placeholder manifest and page. What was
// made before a failure stays.
[[nodiscard]] base::Result<apphost::App> scaffold(apphost::Desk& d, const std::string& appsDir,
                                                  const std::string& id, const std::string& name);

// The app if the person owns it, else the reason.
[[nodiscard]] base::Result<apphost::App> ownApp(apphost::Desk& d, std::string_view id);

// An own app's name and folder for parts that act on its code outside a
// desk request; before the desk is made, "Tessary's apps are not running".
struct OwnAppFound {
  std::string name, dir;
};
[[nodiscard]] base::Result<OwnAppFound> ownAppOf(const std::string& id);
// The same app whole, from the folders of the desk made last.
[[nodiscard]] base::Result<apphost::App> servedOwnApp(const std::string& id);
// Called as the desk is made: its folders are fixed for its life.
void setOwnAppDirs(apphost::AppDirs dirs);

// What a manifest's "owner_only" keeps out of copies.
struct OwnerOnly {
  std::set<std::string> files;
  std::set<std::string> keys;     // keys of data/kv.json
  std::vector<std::string> dirs;  // folder prefixes, each ending in "/"
  std::set<std::string> always;   // plugin.json and the entry page
  bool excludes(const std::string& path) const;
};
OwnerOnly ownerOnlyOf(const base::json& manifest);

enum class WithData { no, yes };

// The app's code files, "/"-separated, depth first in name order: regular
// files only (links are never followed), without the top-level "_attached",
// without "data" unless asked, without "__pycache__" and "node_modules".
std::vector<std::string> appFiles(const std::string& dir, WithData data);

// The person's own copy of an app they do not own ("copy"). Takes the app
// folder's lock (holdAppFolders) while it copies.
[[nodiscard]] base::Result<apphost::App> copyApp(apphost::Desk& d, std::string_view id);
// A copy of one of the person's own apps ("duplicate"), into the given
// folder space, the app's own, or the person's apps folder. Takes the app
// folder's lock (holdAppFolders) while it copies.
[[nodiscard]] base::Result<apphost::App> duplicateAppIn(apphost::Desk& d, std::string_view id,
                                                        std::string_view name, std::string_view space);
// The copy behind duplicate and moving into a folder space: owner-only
// entries and "_" data keys stay behind. On failure no new folder remains.
// The caller holds the app folder's lock (holdAppFolders), so the copy is
// of one state of the app.
[[nodiscard]] base::Result<apphost::App> copyAppTo(apphost::Desk& d, const apphost::App& a,
                                                   const std::string& newName,
                                                   const std::string& target, WithData data);

// One entry of the trash.
struct Deleted {
  std::string id;
  std::string at;    // "deleted-<stamp>" or "removed-<stamp>"
  int64_t when = 0;  // ms since the epoch
  std::string name;
  std::string icon;
  bool gallery = false;
};
base::ordered_json deletedJSON(const Deleted& d);

[[nodiscard]] base::Status deleteApp(apphost::Desk& d, const apphost::App& a);
// Newest first.
std::vector<Deleted> trash(apphost::Desk& d);
[[nodiscard]] base::Result<apphost::App> undeleteApp(apphost::Desk& d, std::string_view id,
                                                     std::string_view at);
[[nodiscard]] base::Status removeGalleryApp(apphost::Desk& d, std::string_view id);

// The stamp of now (base/sys/stamps.h); it names trash folders.
std::string stamp();
using base::stampOf;
using base::stampTime;

// The desk operations; `body` already read within the op's limit.
base::Response copyOp(apphost::Desk& d, const base::Request& r, const base::json& body);
base::Response duplicateOp(apphost::Desk& d, const base::Request& r, const base::json& body);
base::Response deleteOp(apphost::Desk& d, const base::Request& r, const base::json& body);
base::Response trashOp(apphost::Desk& d, const base::Request& r, const base::json& body);
base::Response undeleteOp(apphost::Desk& d, const base::Request& r, const base::json& body);
base::Response removeOp(apphost::Desk& d, const base::Request& r, const base::json& body);

// Registers the ops above with the router.
void registerAppOps();

}  // namespace tessary::builder
