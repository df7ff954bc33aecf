// The health check: fixed rules over the program's own state (the desk
// preferences and their copies, the space store's folders, folder spaces,
// the apps left out while listing, the log ring) that say what is wrong
// without any AI; and an app's trouble, its recent error lines with the
// lines around the last one. Nothing here writes or keeps state; any
// request or tool-call thread may call it. The log ring is copied under its
// own lock and read outside it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"

namespace tessary::repair {

// "Lately": among the newest lines of the log ring.
inline constexpr size_t kLatelyLines = 1500;
// A copy of the settings this recent may name a lost space.
inline constexpr int64_t kLostSpaceCopyMs = 1'209'600'000;  // 14 days
inline constexpr size_t kTroubleBefore = 24;
inline constexpr size_t kTroubleAfter = 5;
inline constexpr size_t kTroubleLineBytes = 600;
inline constexpr size_t kLastErrorBytes = 300;
inline constexpr size_t kTroubleBodyLimit = 10'000;

struct Finding {
  std::string kind;  // "settings", "lost_space", "folder_space", "app_left_out", "app_errors"
  std::string target;
  std::string title;
  std::string detail;
};
// {"kind", "target", "title", "detail"}, the empty ones left out.
base::ordered_json findingJSON(const Finding& f);

// The findings, rule by rule in the order above.
std::vector<Finding> health(apphost::Desk& desk);
std::string healthText(const std::vector<Finding>& findings);

// A log line "<time> <app id>/<kind> ...": its app id and kind; false for
// any other line.
bool appLogLine(std::string_view line, std::string& appID, std::string& kind);
bool isAppError(std::string_view line);

struct AppTrouble {
  size_t count = 0;
  std::string last;
  std::vector<std::string> lines;
};
AppTrouble appTrouble(const std::string& appID);
// The same over given lines, oldest first (the ring's newest 1500).
AppTrouble appTroubleIn(const std::vector<std::string>& ring, const std::string& appID);

// The desk ops "doctor_health" and "app_trouble".
base::Response doctorHealthAPI(apphost::Desk& desk, const base::Request& r);
base::Response appTroubleAPI(apphost::Desk& desk, const base::Request& r);

// `text` cut to at most `n` bytes at a character's start, with "…" after a cut.
std::string cutWithEllipsis(std::string_view text, size_t n);

}  // namespace tessary::repair
