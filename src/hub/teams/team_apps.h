// Team apps on this computer: their folders under <data>/team-apps/<team>/,
// one state file per installed app in .state/<app>.json (0600), the two
// permission tables, and the small readers of catalog values. Nothing here
// takes a lock: every writer of a state file holds Teams::instMu, readers
// read without one and take what they find.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/crypto.h"

namespace tessary::teams {

using base::json;
using base::ordered_json;

// "^[a-f0-9]{24}$" and "^[a-z0-9][a-z0-9-]{0,29}$".
bool teamIDOK(std::string_view id);
bool teamAppIDOK(std::string_view id);
// "<app>--t-<team>": the app's origin id and its key on the desk.
std::string teamAppKey(std::string_view team, std::string_view app);

// A newer version waiting for the person's consent.
struct TeamPending {
  int64_t version = 0;
  std::vector<std::string> adds, permissions, hosts;
};

struct TeamAppState {
  std::string business, id;
  int64_t version = 0;
  std::string name, icon = "🧩", entry = "index.html";
  int64_t kit = 0;
  std::vector<std::string> permissions, hosts;
  std::string python = "none", host;
  core::JWK hostPub{"", "", "", "", ""};
  std::string publisherMember, publisherDevice, publisherName, notes;
  int64_t time = 0;
  std::vector<std::string> files;
  int64_t installed = 0;
  std::string disabled;
  std::optional<TeamPending> update;
  std::string updateError, galleryID, gallerySHA;
};

// The compact record, keys in their fixed order.
std::string encodeTeamState(const TeamAppState& s);
std::optional<TeamAppState> decodeTeamState(std::string_view text);

// Paths; neither checks its arguments, every caller has.
std::string teamAppsRoot(const std::string& dataDir);
std::string teamAppDir(const std::string& dataDir, const std::string& team, const std::string& app);
std::string teamStatePath(const std::string& dataDir, const std::string& team, const std::string& app);

// None for bad ids, a missing or unreadable file, or one naming another app.
std::optional<TeamAppState> readTeamState(const std::string& dataDir, const std::string& team,
                                          const std::string& app);
// Written in place, compact, 0600; folders on the way 0755.
[[nodiscard]] base::Status writeTeamState(const std::string& dataDir, const TeamAppState& s);
// By app id in byte order; what does not read is left out.
std::vector<TeamAppState> installedTeamApps(const std::string& dataDir, const std::string& team);
// Everything of a team; nothing for an id that is no team id. Silent.
void removeTeamApps(const std::string& dataDir, const std::string& team);
// "no such team app" for bad ids; the state file's removal error, if any.
[[nodiscard]] base::Status removeTeamApp(const std::string& dataDir, const std::string& team,
                                         const std::string& app);

// What a version asks for beyond an installed state: the permissions it
// lacks, then the hosts it lacks, each in the version's order.
std::vector<std::string> additions(const std::vector<std::string>& permissions,
                                   const std::vector<std::string>& hosts, const TeamAppState& installed);

// What a team app may ask for, and what it may not (fixed tables).
bool teamPermission(std::string_view p);
bool refusedTeamPermission(std::string_view p);
// Whether a text may stand as a team app's icon.
bool iconOK(std::string_view text);
// A number of a service answer as a 64-bit integer (see the .cpp for the
// rules for doubles, number texts and other values).
int64_t intOf(const json& v);
// The approved record of an entry's current version, or none.
const json* served(const json* entry);
// The texts as a JSON list.
ordered_json jsonList(const std::vector<std::string>& v);
// A JSON value as a text argument: a string unchanged, null as "", true
// and false as such, a number in its shortest form ("1e+06", "1.5e-05"),
// a list or object as its JSON text.
std::string plainText(const json& v);
// The member `key` of an object as plainText; "" when absent.
std::string plainTextOf(const json& object, std::string_view key);
// The string items of a list (anything else gives none).
std::vector<std::string> textItems(const json* v);

}  // namespace tessary::teams
