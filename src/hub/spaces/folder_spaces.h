// Folder spaces: a project folder of the person's choosing that holds a
// space's shared record (tessary-space.json), its apps (apps/<link>/), notes
// and tasks, so a team can share it. Here: which folders may become spaces,
// opening one, putting an app into one, the signature the desk page polls
// to notice changes by other hands, and the desk ops "folders" and
// "to_folder". The record's split and join are the store's (desk_prefs.h).
#pragma once

#include <optional>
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

inline constexpr size_t kFoldersBodyLimit = 20'000;
inline constexpr size_t kToFolderBodyLimit = 10'000;

// Every system call stops at a NUL, and a line feed or other control
// character is no part of a folder a person chose: such a path is refused
// before any rule judges a path that is not the one that would be used.
bool hasControlChar(std::string_view path);
// The refusal of such a path, naming it with its characters escaped.
[[nodiscard]] base::Status checkFolderPathText(std::string_view dir);

// The cleaned, link-resolved folder, or why it may not become a space.
[[nodiscard]] base::Result<std::string> checkSpaceFolder(apphost::Desk& desk, const std::string& dir);

// Adds the folder as a new space and makes it current: its id, one no
// space, stored or deleted, had. Takes spacesLock() for the read and write
// of the preferences, and checks under it that no folder space holds the
// folder yet.
[[nodiscard]] base::Result<std::string> openSpaceFolder(apphost::Desk& desk, const std::string& dir,
                                                        const std::string& name, const std::string& icon);

// The folders in the space's apps/ whose link the app host resolves to an
// app elsewhere, in directory order.
std::vector<std::string> folderClashes(apphost::Desk& desk, const std::string& spaceID);

// The folder space whose "<folder>/apps" is exactly `dir`; "" for none.
std::string folderOfAppsDir(const std::string& dir);

// The folder spaces' names and metadata hashed: 16 hex digits.
std::string folderSig();

// The folder of the folder space with that id, when it is one here.
std::optional<std::string> spaceFolder(const std::string& spaceID);

// Moves (move) or copies the app into the folder space's apps/; the app as
// the app host now finds it, or the copy. A move takes the desk's appsMu.
[[nodiscard]] base::Result<apphost::App> toFolder(apphost::Desk& desk, const std::string& appID,
                                                  const std::string& spaceID, bool move);

// A text member of a request body, its name in any letter case; "" when
// missing or not text.
std::string bodyText(const base::json& body, std::string_view key);

// POST /api/apps/folders and /api/apps/to_folder.
base::Response foldersAPI(apphost::Desk& desk, const base::Request& r);
base::Response toFolderAPI(apphost::Desk& desk, const base::Request& r);

}  // namespace tessary::spaces
