// Live board notifications: an app's boards on the relay watched in the
// background, and a desktop notification in the app's own words when a
// board gets a new record or items, a changed record, a payment, a watched
// value or new messages. The app switches watches on and off with the
// bridge op liveNotify; they live in <data>/boards_notify.json; a pass of
// LiveNotifyLoop checks every board.
//
// One process-wide watches lock guards boards_notify.json. liveNotifyBridge
// holds it for its whole call (first looks at the relay included);
// renameWatches for its read and write; a pass only to load and to merge
// and save, never during its relay calls. Notifications are sent after the
// lock is let go. Any thread may call everything here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/sys/clock.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"

namespace tessary::phone {

inline constexpr size_t kBoardsPerCall = 50;
inline constexpr size_t kWatchesMax = 200;
inline constexpr size_t kSpecNameMax = 30;      // list, key, field
inline constexpr size_t kLabelMax = 60;         // a label or a values text
inline constexpr size_t kValuesMax = 8;         // entries of values
inline constexpr size_t kValueNameMax = 40;
inline constexpr size_t kItemIDMax = 40;        // an item id, a field value
inline constexpr size_t kItemIDsKept = 60;      // the last ones of a record
inline constexpr size_t kKnownMax = 3000;       // remembered records a board
inline constexpr int kPaidDepth = 4;            // the payment search's depth
inline constexpr size_t kPaidWidth = 200;       // members or elements a level
inline constexpr size_t kBoardBodyMax = 33'554'432;
inline constexpr std::chrono::seconds kBoardCallLimit{20};
inline constexpr std::chrono::seconds kDefaultLiveEvery{60};

// How an app's records are read.
struct LiveSpec {
  std::string list, key, field;
  std::map<std::string, std::string> values;  // field value -> words
  std::map<std::string, std::string> labels;  // new, many, change, paid, ask
};

// What is remembered of one record.
struct LiveSummary {
  double paid = 0;
  std::string h;
  std::vector<std::string> ids;
  std::optional<std::string> f;
};

struct BoardWatch {
  std::string id, app, k;
  std::optional<base::json> sk;  // a JWK object; only "d" is used
  std::string t;
  LiveSpec spec;
  std::string last;               // the answers' cursor, a number's text
  std::optional<base::json> rev;  // the relay's revision marker
  std::optional<double> mlast;    // the messages' cursor
  // By record id; none until the first successful look (the baseline).
  std::optional<std::map<std::string, LiveSummary>> known;
};

struct LiveEvent {
  std::string kind;  // "new", "ask", "paid", "field", "change"
  std::string f;     // for "field"
  int64_t n = 1;
};

// "<data folder>/boards_notify.json".
std::string watchesPath();
std::mutex& watchesMu();
// The file afresh; no watches when it is missing or unreadable.
std::map<std::string, BoardWatch> loadWatches();
// The data folder made, then the file written atomically (0600). The
// caller holds watchesMu.
[[nodiscard]] base::Status saveWatches(const std::map<std::string, BoardWatch>& watches);

// The bridge op: {"op":"state"|"on"|"off", "boards":[...], "spec":{...}};
// failures are told inside the answer. Takes watchesMu.
base::json liveNotifyBridge(const apphost::App& app, const base::json& request);

// The app `from` is now `to`, or gone when `to` is empty. Takes watchesMu.
void renameWatches(const std::string& from, const std::string& to);

// One pass over every watch. Takes watchesMu (not during relay calls).
void liveTick(apphost::Desk& d);
// VELLUMARK_LIVE_EVERY as a duration above zero, else a minute.
std::chrono::milliseconds liveEvery();
// One pass every liveEvery() until `stop`, the first after one interval.
void LiveNotifyLoop(std::shared_ptr<apphost::Desk> d, std::stop_token stop, base::Waiter wait = base::waitFor);

// VELLUMARK_LIVE_RELAY without its trailing "/", else the maker's relay.
std::string liveRelay();

namespace detail {
LiveSpec cleanLiveSpec(const base::json& spec);
// The record of one answer text `a`; none when it does not open or read.
std::optional<base::json> openAnswer(const BoardWatch& w, const std::string& a);
double paidAt(const base::json& v, int depth = 0);
LiveSummary summarize(const LiveSpec& spec, const base::json& record);
std::optional<LiveEvent> classify(const LiveSpec& spec, const LiveSummary* known, const LiveSummary& now);
// The notification's words; empty for none.
std::string liveBody(const LiveSpec& spec, std::vector<LiveEvent> events);

struct BoardCheck {
  std::vector<LiveEvent> events;
  bool gone = false;
  std::optional<base::Error> error;
};
// Looks at the board at `base` and moves `w` on; on gone or an error `w`
// is as it was.
BoardCheck checkBoard(const std::string& base, BoardWatch& w);

base::ordered_json watchJSON(const BoardWatch& w);
std::optional<BoardWatch> watchFromJSON(const base::json& v);
}  // namespace detail

}  // namespace tessary::phone
