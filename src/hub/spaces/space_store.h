// The space store: each space is an untyped record in the "desk:spaces"
// value of the desk preferences, written back whole so keys no operation
// knows survive. Every replacement keeps the record it replaced as a version
// under desk-spaces/<id>/versions (the newest 30 stay), which the
// "space_undo" op steps back through. Readers take no lock; every writer
// here takes spacesLock() for its whole read, change and write, so callers
// never hold it themselves.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"

namespace tessary::spaces {

inline constexpr size_t kKeptVersions = 30;
inline constexpr size_t kUndoBodyLimit = 10'000;

// "^[a-z0-9][a-z0-9-]{0,47}$", checked as "space:" and the id.
bool validSpaceID(std::string_view id);

// What spaceDir gives for an id outside the form: a path where every file
// operation fails.
inline constexpr std::string_view kNoSpaceDir = "/dev/null/no-such-space";

// <data folder>/desk-spaces/<id> for an id in the form; kNoSpaceDir (and a
// log line) for any other.
std::string spaceDir(std::string_view id);

// The ids of the folders under <data folder>/desk-spaces, sorted, those in
// the form only. A deleted space's folder stays (its documents, tasks and
// chat), so its id is still taken.
std::vector<std::string> spaceFolderIDs();

// The ids a new space may not take though no stored space has them: those
// of spaceFolderIDs and of "desk:spaces:gone" (what the person deleted in
// the desk page). A deleted space's files and versions would come back in
// a new space given its id. Reads the preferences afresh; no lock.
std::set<std::string> deletedSpaceIDs();

// A fresh copy of the first record whose id is `id`; the made-up home space
// for "mine" when none is stored; else notFound "no such space", also for
// an id outside the form (however it was stored).
[[nodiscard]] base::Result<base::json> readSpace(std::string_view id);

// The display name: a non-empty text `name`, else the non-empty "en" entry
// of a language object, else "My apps".
std::string spaceName(const base::json& space);

// Replaces the record with that id, or appends it, keeping the one it
// replaced as a version. Takes spacesLock().
[[nodiscard]] base::Status writeSpace(std::string_view id, const base::json& space);

// Reads the record (as readSpace does), lets `change` edit it and writes it
// back as writeSpace does, all under spacesLock(), so nothing another
// writer stores meanwhile is lost. An error from `change` writes nothing.
// `change` must not take spacesLock() nor call the writers here.
[[nodiscard]] base::Status updateSpace(std::string_view id,
                                       const std::function<base::Status(base::json& record)>& change);

// Adds a new space under spacesLock(): when no space is stored at all, the
// home space "mine" is written first (with the old layout's groups); then
// `make` gets the stored records (the home one among them) and gives the
// new record, which is appended. The new id, or the first error (nothing
// new is stored then, though the home space stays).
// `make` must not take spacesLock() nor call the writers here.
[[nodiscard]] base::Result<std::string> addSpace(
    const std::function<base::Result<base::json>(const base::json& stored)>& make);

// Takes every record with that id out of the list; keeps no version.
// Takes spacesLock().
[[nodiscard]] base::Status dropSpace(std::string_view id);

// Every record of "desk:spaces" as stored, in order (no locking).
base::json listSpaces();

// The value as a list, or an empty list.
base::json asList(const base::json& v);
// A value "written as text": a string itself, anything else its JSON.
std::string asText(const base::json& v);
// An object's string member, blanks trimmed unless `trim` is off; "" when
// it is missing or not a string (or `object` is no object).
std::string stringField(const base::json& object, std::string_view key, bool trim = true);

// The versions folder's entries in name order.
std::vector<std::string> versionFiles(std::string_view id);

// The website app that the record's `site` names, when it exists.
std::optional<apphost::App> siteOfSpace(apphost::Desk& desk, const base::json& space);

// POST /api/apps/space_undo {"space": id, "key"?: the page's key of the
// press}: one sent again with its key while the record is as that undo left
// it answers as the first did and goes back no further; a site space's names
// the version its first sending put back (revertApp's `newest`). Takes
// spacesLock().
base::Response spaceUndoAPI(apphost::Desk& desk, const base::Request& r);

}  // namespace tessary::spaces
