// Team data: small JSON records that a team app's members share, kept by
// the team service only as copies sealed to each member. This computer
// holds the records it could open in memory, one cache per team app, in
// the table of its `Teams` under that object's team data lock (see
// Teams::dataOp). The types and rules here are plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/text/json.h"

namespace tessary::teams {

struct TeamError;

// One opened record.
struct TeamRecord {
  std::string Coll, ID;
  base::json Value;
  std::string Author;
  int64_t Version = 0;
  double Updated = 0;  // seconds since the Unix epoch
};

// The cache of one team app.
struct TeamDataCache {
  int64_t since = 0;
  std::map<std::string, TeamRecord> records;  // "<collection>/<id>"
  std::map<std::string, std::string> names;
  std::map<std::string, std::string> collections;
  std::string me, role;
  int64_t at = 0;  // ms of the program's clock at the last refresh; 0: never
};

// A value's JSON text is at most this long.
inline constexpr size_t kTeamRecordLimit = 16384;
// A cache this old (or older) is refreshed before it answers.
inline constexpr int64_t kTeamDataFreshMs = 2000;
inline constexpr const char* kTeamDataLabel = "tessary-team-v1";

// "^[a-z][a-z0-9_]{0,31}$" and "^[a-z0-9_-]{1,64}$".
bool teamCollectionOK(std::string_view name);
bool teamRecordIDOK(std::string_view id);

// "tessary-team-v1|<team>|<member>|data:<app>/<collection>/<id>".
std::string teamDataAAD(std::string_view team, std::string_view member, std::string_view app,
                        std::string_view collection, std::string_view id);

// A service failure as the app reads it: 401 is "gone", another refusal its
// code, no answer "offline"; anything else unchanged.
TeamError dataErr(const TeamError& e);

}  // namespace tessary::teams
