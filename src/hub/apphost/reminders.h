// Reminders that apps with the "reminders" permission set: once at a time,
// or daily at an hour and minute (on some weekdays, in local time), shown as
// desktop notifications while the program runs. All apps' reminders and the
// person's allowances live in reminders.json of the data folder; one
// process-wide reminders lock serialises every load-change-save of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::apphost {

class Desk;

inline constexpr size_t kMostReminders = 10;  // per app

struct RemindDaily {
  int hour = 0;
  int minute = 0;
  std::vector<int> days;  // 0 Sunday … 6 Saturday; empty: every day
};

struct Reminder {
  std::string app;
  std::string rid;
  std::string title;
  std::string body;
  std::optional<RemindDaily> daily;
  int64_t at = 0;                 // one-time: Unix ms; 0 for a daily one
  std::vector<std::string> skip;  // local dates "YYYYMMDD"
  int64_t fired = 0;              // daily: the last occurrence dealt with
};

// The key of a reminder in the file: app id, NUL, reminder id.
std::string remindKey(const std::string& app, const std::string& rid);

struct RemindFile {
  std::map<std::string, Reminder> items;
  std::map<std::string, bool> allowed;

  // Writes reminders.json (mode 0600, one blank per level, atomically).
  [[nodiscard]] base::Status save() const;
};

std::string remindersPath();
// The file; a missing or damaged one reads as empty. Never fails.
RemindFile loadReminders();

// The time (Unix ms) on t's local calendar day at hour:minute:00.
int64_t on(const RemindDaily& d, int64_t t);
// Whether t's local weekday is one of the days (any day when none).
bool runsOn(const RemindDaily& d, int64_t t);
// When the reminder next goes off after now, or none.
std::optional<int64_t> next(const Reminder& r, int64_t now);

// A checked new reminder of app `appID` from the bridge's argument object,
// or the error text ("remind.set: ...").
[[nodiscard]] base::Result<Reminder> cleanReminder(const std::string& appID, const base::json& o,
                                                   int64_t now);
// {id, title, body, daily, at, next} as the bridge and the desk show it.
base::json remindItem(const Reminder& r, int64_t now);

// The bridge's "remind" {op, o} for app `appID`: the answer object that the
// bridge puts under "value" (an op's own failure is inside it). The caller
// has checked the "reminders" permission. A "skip" sent again with the same
// `key` (its answer was lost) skips nothing more and gives the first one's
// answer, while the file still holds that skip.
base::json remindBridge(const std::string& appID, const std::string& op, const base::json& o);

// The desk operations "reminders" ({cancel: {app, id}} optional, 10,000
// bytes) and "remind_allow" ({id}, 2,000 bytes); they read their own body.
base::Response remindersAPI(Desk& desk, const base::Request& r);
base::Response remindAllowAPI(Desk& desk, const base::Request& r);

// Moves an app's reminders and allowance to a new id; an empty new id
// drops its reminders and allowance (the app is gone).
void renameReminders(const std::string& oldID, const std::string& newID);

// The reminders that go off now, sorted by title, and whether the file
// changed (fired moved on, spent or stale items gone, old skips pruned).
std::pair<std::vector<Reminder>, bool> dueReminders(RemindFile& f, int64_t now);

// One tick: takes what is due, drops the reminders of apps that are gone,
// saves, then notifies outside the lock (unless notifications are off).
void remindTick(Desk& desk, int64_t now);

// Ticks every VELLUMARK_REMIND_EVERY (a duration such as "5s"; 20 s when
// unset, unreadable or not above 0) until the stop token fires. The first
// tick comes one interval after the start.
void reminderLoop(Desk& desk, std::stop_token stop);
// Runs reminderLoop on a thread of its own that keeps the desk alive.
void startReminderLoop(std::shared_ptr<Desk> desk, std::stop_token stop);

namespace detail {
// A Go duration text ("1s", "1m30s", "250ms") in nanoseconds; none when it
// does not read as one.
std::optional<int64_t> parseDuration(std::string_view text);
// An RFC 3339 date and time with a zone, in Unix ms; none otherwise.
std::optional<int64_t> parseRFC3339(std::string_view text);
// The loop's interval for the environment's VELLUMARK_REMIND_EVERY.
std::chrono::nanoseconds remindEvery();
// t's local date as "YYYYMMDD".
std::string localDate(int64_t t);
// Called by a tick that found an app missing, before it waits for appsMu
// ("apps-wait"); tests hold a link change there.
void setTickHook(std::function<void(std::string_view step)> hook);
}  // namespace detail

}  // namespace tessary::apphost
