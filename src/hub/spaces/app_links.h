// An app's link is its id: its folder's name, its history folder's name,
// its origin's host name and the key other records know it by. Changing it
// moves all of those in one guarded order, journalled in desk_rename.json
// so that a run killed half-way is rolled back or finished when the desk
// is made next; the old link stays in desk_aliases.json and redirects.
//
// Locks: a change holds the desk's appsMu from its checks to its answer;
// inside it finishRename takes, one at a time, the alias lock (aliasMu),
// the run store's lock, the read permissions' lock and the spaces lock.
// Start-up recovery runs finishRename without appsMu. Any request thread
// may call everything here.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/spaces/desk_prefs.h"

namespace tessary::spaces {

inline constexpr size_t kLinkMax = 30;
inline constexpr size_t kAppNameMax = 80;
inline constexpr size_t kRenameBody = 10'000;

// "^[a-z0-9]+(-[a-z0-9]+)*$", at most 30 bytes; errors are bad requests.
[[nodiscard]] base::Status validLink(std::string_view link);

// "<data folder>/desk_aliases.json" and "<data folder>/desk_rename.json".
std::string aliasesPath();
std::string renameJournalPath();

// The whole map, keys sorted, one key a line indented by one blank, no
// final line break; atomic, 0644. The caller holds the desk's aliasMu.
[[nodiscard]] base::Status writeAliases(const std::map<std::string, std::string>& table);
// Drops every alias that leads to `id` (the app is deleted). Takes aliasMu.
void dropAliases(apphost::Desk& d, const std::string& id);

// A build of the app, the side build of it or a queued or running
// background run.
bool busy(apphost::Desk& d, const std::string& id);

// Every check of a change from `id` to `to`, the first failing one answering.
[[nodiscard]] base::Status canRename(apphost::Desk& d, const std::string& id, const std::string& to);
// The change itself; takes appsMu. `name` empty keeps the name.
[[nodiscard]] base::Result<apphost::App> renameApp(apphost::Desk& d, const std::string& id,
                                                   const std::string& to, const std::string& name);
// The journal and the two folder moves; on an error nothing is changed.
[[nodiscard]] base::Status moveApp(apphost::Desk& d, const std::string& from, const std::string& to);
// Everything else that names the app; never fails (failures are logged or
// skipped).
void finishRename(apphost::Desk& d, const std::string& from, const std::string& to);
// Rolls back or finishes a change a killed run left; once, before serving.
void recoverRename(apphost::Desk& d);
// The desk's own records (reminders, board watches, preferences); an empty
// `to` is an app that is gone. Takes the spaces lock.
void renamePref(apphost::Desk& d, const std::string& from, const std::string& to);
bool renameInLayout(DeskPrefs& prefs, const std::string& from, const std::string& to);
bool renameInSpaces(DeskPrefs& prefs, const std::string& from, const std::string& to);
// "name" of <folder>/plugin.json; keys sorted, two-blank indent, final
// line break, atomic 0644.
[[nodiscard]] base::Status setManifestName(const std::string& folder, const std::string& name);

// POST /api/apps/rename {id, newId, name, check}.
base::Response renameAPI(apphost::Desk& d, const base::Request& r);

// What a change needs of the phone bridge: moving (or, with an empty new
// id, dropping) the app's live board watches, and moving what the bridge
// keeps under the app's id (its inbox, the phone app a brought app is the
// copy of). Unset: there are none.
struct LinkNeighbours {
  std::function<void(const std::string& from, const std::string& to)> renameWatches;
  std::function<void(const std::string& from, const std::string& to)> renamePhoneRecords;
};
void setLinkNeighbours(LinkNeighbours n);

namespace detail {
// Called by moveApp once both folders are moved, before finishRename
// ("moved"); tests hold a change there.
void setMoveHook(std::function<void(std::string_view step)> hook);
}  // namespace detail

}  // namespace tessary::spaces
