/*
 * Keeps the apps' reminders in reminders.json and sends each as a notification when its time
 * comes. Bridge calls, web requests and the background tick follow one path: take remindMu, load
 * the whole file into a RemindFile, change that copy and save it. For answers, next looks forward
 * to the coming occurrence; for the tick, dueReminders looks back to what has just fallen due. The
 * tick records due reminders as spent before it notifies, and it takes the desk's appsMu ahead of
 * remindMu when it may have to delete the reminders of an app that is gone.
 */
#include "hub/apphost/reminders.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "base/sys/calendar.h"
#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/hook_slot.h"
#include "base/sys/kept_makes.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/apphost/app.h"
#include "hub/apphost/bridge.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/notify.h"
#include "hub/core/dirs.h"

namespace tessary::apphost {
namespace {

using base::json;
using base::ordered_json;

constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kDayMs = 24 * kHourMs;
constexpr int64_t kLateOnceMs = 7 * kDayMs;  // a one-time reminder this late is dropped
// Both limits count decoded characters, not bytes, and longer text is cut rather than refused.
constexpr size_t kRemindersTitleChars = 80;
constexpr size_t kRemindersBodyChars = 240;
// Must stay well below kHourMs: a daily occurrence first noticed more than an hour late is not
// sent.
constexpr auto kDefaultEvery = std::chrono::seconds(20);

// Held from load to save, so that two changes cannot overwrite each other. It is not recursive: a
// function that holds it must not call another that takes it. Where appsMu is needed too, that one
// comes first.
std::mutex& remindMu() {
  static std::mutex mu;
  return mu;
}

// The answers of the latest skips sent with a key, by app, id and key;
// read and written under remindMu.
base::KeptMakes<json>& keptSkips() {
  static base::KeptMakes<json> kept;
  return kept;
}

// Filled by detail::setTickHook. remindTick reports a step through it just before it blocks on
// appsMu; with no hook set the step passes silently.
base::HookSlot<std::function<void(std::string_view)>>& tickHook() {
  static base::HookSlot<std::function<void(std::string_view)>> slot;
  return slot;
}

void tickStep(std::string_view step) {
  if (const auto& h = tickHook().get()) h(step);
}

std::tm localTm(int64_t ms) {
  // Rounds down for times before 1970 as well: -1 ms gives (-1 - 999) / 1000 = -1, where plain
  // division would give second 0.
  time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

int64_t fromLocal(std::tm tm) {
  // -1 makes mktime work out for itself whether summer time holds on that date; a flag carried
  // over from another day could shift the hour by one. mktime also carries days over, so 32
  // January becomes 1 February.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&tm)) * 1000;
}

// The occurrence on the local day `days` calendar days after t's.
int64_t onDay(const RemindDaily& d, int64_t t, int days) {
  // Moves the calendar day instead of adding 24-hour blocks, so a 09:00 reminder stays at 09:00
  // across days of 23 or 25 hours. A negative count goes back in time.
  std::tm tm = localTm(t);
  tm.tm_mday += days;
  tm.tm_hour = d.hour;
  tm.tm_min = d.minute;
  tm.tm_sec = 0;
  return fromLocal(tm);
}

// t moved by whole calendar days, keeping its clock time.
int64_t addDays(int64_t t, int days) {
  std::tm tm = localTm(t);
  tm.tm_mday += days;
  // localTm drops the milliseconds, so they are put back at the end. For t = -1 the remainder is
  // -1, which becomes 999 and fits the second that localTm rounded down to.
  int64_t ms = t % 1000;
  if (ms < 0) ms += 1000;
  return fromLocal(tm) + ms;
}

// The date must have the form localDate writes, since the match is plain text equality.
bool skipped(const Reminder& r, const std::string& date) {
  return std::find(r.skip.begin(), r.skip.end(), date) != r.skip.end();
}

// A whole JSON number; none for anything else.
std::optional<int64_t> wholeNumber(const json& v) {
  if (!v.is_number()) return std::nullopt;
  if (v.is_number_integer()) return v.get<int64_t>();
  double d = v.get<double>();
  // 9e15 lies just under 2^53, up to which a double holds whole numbers exactly. So 8.0 passes as
  // 8, while 8.5 gives none.
  if (std::floor(d) != d || std::fabs(d) > 9e15) return std::nullopt;
  return static_cast<int64_t>(d);
}

// The first n characters of the text.
std::string firstChars(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t kept = 0; kept < n && pos < s.size(); ++kept) pos += base::utf8::decode(s, pos).size;
  return std::string(s.substr(0, pos));
}

// The key's value, matched in any letter case when no exact key is there.
const json* anyCase(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  if (auto it = body.find(key); it != body.end()) return &*it;
  std::string want = base::toLowerASCII(key);
  // When several keys differ only in case, the first in the object's order wins.
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (base::toLowerASCII(it.key()) == want) return &*it;
  }
  return nullptr;
}

ordered_json dailyJSON(const RemindDaily& d) {
  ordered_json o = ordered_json::object();
  o["hour"] = d.hour;
  o["minute"] = d.minute;
  // No days means every day, as runsOn reads it, so the key is left out.
  if (!d.days.empty()) o["days"] = d.days;
  return o;
}

// The stored form, read back by reminderFrom. skip and fired are left out when empty or zero,
// which is just what a missing key reads as.
ordered_json reminderJSON(const Reminder& r) {
  ordered_json o = ordered_json::object();
  o["app"] = r.app;
  o["rid"] = r.rid;
  o["title"] = r.title;
  o["body"] = r.body;
  o["daily"] = r.daily ? dailyJSON(*r.daily) : ordered_json(nullptr);
  o["at"] = r.at;
  if (!r.skip.empty()) o["skip"] = r.skip;
  if (r.fired != 0) o["fired"] = r.fired;
  return o;
}

// A missing key and a value of another type both read as empty text, so one odd field does not
// cost the whole entry.
std::string textOf(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t intOf(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  return wholeNumber(*it).value_or(0);
}

// The app and rid come from the entry's own fields, not from the key it is stored under. Only an
// entry that is no object is dropped.
std::optional<Reminder> reminderFrom(const json& o) {
  if (!o.is_object()) return std::nullopt;
  Reminder r;
  r.app = textOf(o, "app");
  r.rid = textOf(o, "rid");
  r.title = textOf(o, "title");
  r.body = textOf(o, "body");
  r.at = intOf(o, "at");
  r.fired = intOf(o, "fired");
  if (auto d = o.find("daily"); d != o.end() && d->is_object()) {
    RemindDaily daily;
    daily.hour = static_cast<int>(intOf(*d, "hour"));
    daily.minute = static_cast<int>(intOf(*d, "minute"));
    if (auto days = d->find("days"); days != d->end() && days->is_array()) {
      for (const auto& v : *days) {
        if (auto n = wholeNumber(v)) daily.days.push_back(static_cast<int>(*n));
      }
    }
    r.daily = std::move(daily);
  }
  if (auto s = o.find("skip"); s != o.end() && s->is_array()) {
    for (const auto& v : *s) {
      if (v.is_string()) r.skip.push_back(v.get<std::string>());
    }
  }
  return r;
}

json orNull(std::optional<int64_t> v) { return v ? json(*v) : json(nullptr); }

// Answer items sorted by next, those without one last.
void sortByNext(std::vector<std::pair<std::optional<int64_t>, json>>& items, json& out) {
  // Two items without a next compare as equal, which keeps the ordering valid for the sort. Being
  // stable, it leaves ties in the order of the file's keys.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    if (!a.first || !b.first) return a.first.has_value() && !b.first.has_value();
    return *a.first < *b.first;
  });
  out = json::array();
  for (auto& [n, item] : items) out.push_back(std::move(item));
}

size_t countFor(const RemindFile& f, const std::string& app) {
  size_t n = 0;
  for (const auto& [key, r] : f.items) n += r.app == app;
  return n;
}

json failedWith(const std::string& text) { return json{{"ok", false}, {"error", text}}; }

base::Response remindersAnswer(int status, const json& body) {
  base::Response w;
  base::writeJSONTo(w, status, body);
  return w;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Lets the year begin in March, so that a leap day comes last. For 1970-01-01 this gives y =
  // 1969, era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division rounds towards zero, so years below 0 are shifted to round down: -1 gives -400 / 400
  // = era -1.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

// The zero byte keeps pairs apart that would otherwise run together, such as "ab" with "c" and "a"
// with "bc".
std::string remindKey(const std::string& app, const std::string& rid) {
  std::string key = app;
  key.push_back('\0');
  key += rid;
  return key;
}

std::string remindersPath() { return core::DataDir() + "/reminders.json"; }

// Rewrites the whole file from this copy. The caller must have held remindMu since the load, or a
// change saved in between would be lost.
base::Status RemindFile::save() const {
  ordered_json root = ordered_json::object();
  ordered_json list = ordered_json::object();
  for (const auto& [key, r] : items) list[key] = reminderJSON(r);  // a map: keys in byte order
  root["items"] = std::move(list);
  ordered_json allow = ordered_json::object();
  for (const auto& [id, yes] : allowed) allow[id] = yes;
  root["allowed"] = std::move(allow);
  (void)base::makeDirs(core::DataDir(), 0755);
  return base::writeFileAtomic(remindersPath(), base::toJSONIndent(root, " "), 0600);
}

// A missing file gives an empty set, so the first save creates it. Entries of the wrong shape are
// left out of the copy. The caller holds remindMu if it means to save.
RemindFile loadReminders() {
  RemindFile f;
  json root;
  if (!base::readJSONFile(remindersPath(), root) || !root.is_object()) return f;
  if (auto items = root.find("items"); items != root.end() && items->is_object()) {
    for (auto it = items->begin(); it != items->end(); ++it) {
      if (auto r = reminderFrom(it.value())) f.items[it.key()] = std::move(*r);
    }
  }
  if (auto allowed = root.find("allowed"); allowed != root.end() && allowed->is_object()) {
    for (auto it = allowed->begin(); it != allowed->end(); ++it) {
      if (it.value().is_boolean()) f.allowed[it.key()] = it.value().get<bool>();
    }
  }
  return f;
}

// The result may lie before or after t, and the weekday is not checked; that is left to runsOn.
int64_t on(const RemindDaily& d, int64_t t) { return onDay(d, t, 0); }

// The days are tm_wday numbers, from 0 for Sunday to 6 for Saturday.
bool runsOn(const RemindDaily& d, int64_t t) {
  if (d.days.empty()) return true;
  int wday = localTm(t).tm_wday;
  return std::find(d.days.begin(), d.days.end(), wday) != d.days.end();
}

std::optional<int64_t> next(const Reminder& r, int64_t now) {
  if (!r.daily) {
    if (now < r.at) return r.at;
    return std::nullopt;
  }
  // Day 0 is today, whose time may have passed already. Two weeks rather than one let a weekly
  // reminder step over a skipped day: with next Monday skipped, the Monday after is still found.
  // If that is skipped as well, there is no next.
  for (int i = 0; i <= 14; ++i) {
    int64_t c = onDay(*r.daily, now, i);
    if (c > now && runsOn(*r.daily, c) && !skipped(r, detail::localDate(c))) return c;
  }
  return std::nullopt;
}

// Turns an app's argument into a reminder, or into the refusal the app is told. A daily object
// wins over an "at" given along with it, and r.at then stays 0.
base::Result<Reminder> cleanReminder(const std::string& appID, const json& arg, int64_t now) {
  static const std::regex kID("^[A-Za-z0-9_.-]{1,40}$");
  const json o = arg.is_object() ? arg : json::object();
  Reminder r;
  r.app = appID;
  auto idIt = o.find("id");
  r.rid = std::string(base::trimSpace(textInput(o, "id")));
  // A missing or null id is refused here, whatever text textInput made of it.
  if (idIt == o.end() || idIt->is_null() || !std::regex_match(r.rid, kID)) {
    return base::fail("remind.set: id must be 1–40 letters, digits, _ . or -");
  }
  r.title = firstChars(base::trimSpace(textOf(o, "title")), kRemindersTitleChars);
  if (r.title.empty()) return base::fail("remind.set: a title is required");
  r.body = firstChars(textOf(o, "body"), kRemindersBodyChars);

  if (auto d = o.find("daily"); d != o.end() && d->is_object()) {
    const char* bad = "remind.set: daily needs {hour: 0–23, minute: 0–59}";
    // -1 stands for "not a whole number", which the range check refuses.
    int64_t hour = -1, minute = 0;
    // The hour is required but the minute is not: a missing or null minute means the full hour,
    // while a missing hour stays -1 and is refused.
    if (auto h = d->find("hour"); h != d->end()) hour = wholeNumber(*h).value_or(-1);
    if (auto m = d->find("minute"); m != d->end() && !m->is_null()) {
      minute = wholeNumber(*m).value_or(-1);
    }
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return base::fail(bad);
    RemindDaily daily;
    daily.hour = static_cast<int>(hour);
    daily.minute = static_cast<int>(minute);
    if (auto days = d->find("days"); days != d->end() && days->is_array()) {
      for (const auto& v : *days) {
        auto n = wholeNumber(v);
        // Days outside 0 to 6 are passed over, not refused, and repeats are dropped: [1, 1, 9]
        // leaves only Monday.
        if (!n || *n < 0 || *n > 6) continue;
        int day = static_cast<int>(*n);
        if (std::find(daily.days.begin(), daily.days.end(), day) == daily.days.end()) {
          daily.days.push_back(day);
        }
      }
    }
    r.daily = std::move(daily);
    // An occurrence from before the reminder was made never fires.
    r.fired = now;
    return r;
  }

  auto at = o.find("at");
  if (at == o.end() || at->is_null()) {
    return base::fail("remind.set: give daily: {hour, minute} or at: <time>");
  }
  const char* notATime = "remind.set: at must be a time (milliseconds or an ISO string)";
  if (at->is_number()) {
    double ms = at->get<double>();
    // Far outside any calendar: no time the reminder could go off.
    if (std::fabs(ms) > 9e18) return base::fail(notATime);
    // The bound above lies under 2^63, about 9.22e18, so neither conversion can overflow. A
    // fraction of a millisecond is cut off.
    r.at = at->is_number_integer() ? at->get<int64_t>() : static_cast<int64_t>(std::trunc(ms));
  } else if (at->is_string()) {
    auto parsed = detail::parseRFC3339(at->get<std::string>());
    if (!parsed) return base::fail(notATime);
    r.at = *parsed;
  } else {
    return base::fail(notATime);
  }
  if (r.at <= now) return base::fail("remind.set: at is in the past");
  return r;
}

// The form given in answers. Skipped days are not listed; they show only in what next comes to.
json remindItem(const Reminder& r, int64_t now) {
  return json{{"id", r.rid},
              {"title", r.title},
              {"body", r.body},
              {"daily", r.daily ? json(dailyJSON(*r.daily)) : json(nullptr)},
              {"at", r.at != 0 ? json(r.at) : json(nullptr)},
              {"next", orNull(next(r, now))}};
}

// Runs one op for one app. The item key is built from the caller's appID and not from anything in
// arg, so an app reaches only its own reminders. Each change is saved before it is reported as
// done; if the save fails, the error is answered and the changed copy is dropped.
json remindBridge(const std::string& appID, const std::string& op, const json& arg) {
  std::lock_guard lock(remindMu());
  RemindFile f = loadReminders();
  int64_t now = base::nowMs();
  const json o = arg.is_object() ? arg : json::object();
  std::string id(base::trimSpace(textInput(o, "id")));
  std::string key = remindKey(appID, id);

  if (op == "set") {
    // No answer yet and a stored no look the same to the app, and both come before its argument is
    // checked. Only set asks for this; cancel, skip and list work without it.
    if (auto a = f.allowed.find(appID); a == f.allowed.end() || !a->second) {
      return json{{"ok", false}, {"needs_allow", true}};
    }
    auto r = cleanReminder(appID, o, now);
    if (!r) return failedWith(r.error().message());
    key = remindKey(appID, r->rid);
    // Setting an existing id again replaces that reminder, so it passes even at the limit; only a
    // new id counts against it.
    if (!f.items.count(key) && countFor(f, appID) >= kMostReminders) {
      return failedWith(base::format("an app can keep at most %d reminders", kMostReminders));
    }
    // Worked out before the next line moves the reminder out of r.
    auto upcoming = next(*r, now);
    f.items[key] = std::move(*r);
    if (auto st = f.save(); !st) return failedWith(st.error().message());
    return json{{"ok", true}, {"id", f.items[key].rid}, {"next", orNull(upcoming)}};
  }
  if (op == "cancel") {
    // Cancelling an id that is not there succeeds with removed false and leaves the file
    // untouched.
    if (!f.items.erase(key)) return json{{"ok", true}, {"removed", false}};
    if (auto st = f.save(); !st) return failedWith(st.error().message());
    return json{{"ok", true}, {"removed", true}};
  }
  if (op == "skip") {
    auto asked = base::KeptMakes<json>::asked(textInput(o, "key"), {appID, id});
    if (!asked) return failedWith(asked.error().message());
    // Sent again after its answer was lost: the first skip's answer, while
    // the file still holds what it did.
    auto stands = [&](const json& done) {
      auto it = f.items.find(key);
      if (done.contains("removed")) return it == f.items.end();
      return it != f.items.end() && skipped(it->second, detail::localDate(done["skipped"].get<int64_t>()));
    };
    if (auto done = keptSkips().made(*asked, stands)) return *done;
    auto it = f.items.find(key);
    if (it == f.items.end()) return failedWith("no reminder " + id);
    Reminder& r = it->second;
    json done;
    if (!r.daily) {
      // From here on r refers to an erased item and must not be used.
      f.items.erase(it);
      done = json{{"ok", true}, {"removed", true}};
    } else {
      auto upcoming = next(r, now);
      // Nothing changed, so nothing is saved or kept. Each kept answer therefore has "removed" or
      // "skipped", which stands relies on when it reads them.
      if (!upcoming) return json{{"ok", true}, {"next", nullptr}};
      // For a daily 09:00 reminder skipped on Monday at 10:00, Tuesday goes on the list, and the
      // next worked out after that is Wednesday.
      r.skip.push_back(detail::localDate(*upcoming));
      done = json{{"ok", true}, {"skipped", *upcoming}, {"next", orNull(next(r, now))}};
    }
    if (auto st = f.save(); !st) return failedWith(st.error().message());
    // Kept only once the save has worked; after a failed save the app can send the same key again
    // and have the skip really done.
    keptSkips().keep(*asked, done);
    return done;
  }
  if (op == "list") {
    std::vector<std::pair<std::optional<int64_t>, json>> items;
    for (const auto& [k, r] : f.items) {
      if (r.app == appID) items.emplace_back(next(r, now), remindItem(r, now));
    }
    json list;
    sortByNext(items, list);
    return json{{"ok", true}, {"supported", true}, {"items", list}};
  }
  return failedWith("unknown reminder call");
}

// Answers with the reminders of all apps, after an optional cancel, so the list already shows its
// effect. A malformed body gets status 400; a failed save gets 200 with ok false.
base::Response remindersAPI(Desk& desk, const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, 10'000, body); !st) {
    return remindersAnswer(400, failedWith(st.error().message()));
  }
  if (!body.is_object()) return remindersAnswer(400, failedWith("the body is not a JSON object"));
  std::optional<std::pair<std::string, std::string>> cancel;
  if (const json* c = anyCase(body, "cancel"); c && !c->is_null()) {
    if (!c->is_object()) return remindersAnswer(400, failedWith("\"cancel\" must be an object"));
    std::string pick[2];
    const char* keys[2] = {"app", "id"};
    for (int i = 0; i < 2; ++i) {
      const json* v = anyCase(*c, keys[i]);
      if (v && !v->is_null() && !v->is_string()) {
        return remindersAnswer(400, failedWith(base::format("%q must be a string", keys[i])));
      }
      if (v && v->is_string()) pick[i] = v->get<std::string>();
    }
    cancel.emplace(pick[0], pick[1]);
  }

  std::lock_guard lock(remindMu());
  RemindFile f = loadReminders();
  if (cancel) {
    // A pair that matches nothing is no error: the list comes back all the same.
    f.items.erase(remindKey(cancel->first, cancel->second));
    if (auto st = f.save(); !st) return remindersAnswer(200, failedWith(st.error().message()));
  }
  int64_t now = base::nowMs();
  // Looks each app up once per request, however many reminders it has. An app that cannot be read
  // is shown under its id.
  std::map<std::string, std::string> names;
  std::vector<std::pair<std::optional<int64_t>, json>> items;
  for (const auto& [k, rem] : f.items) {
    auto known = names.find(rem.app);
    if (known == names.end()) {
      auto a = app(desk.dirs(), rem.app);
      known = names.emplace(rem.app, a ? a->name : rem.app).first;
    }
    json item = remindItem(rem, now);
    item["app"] = rem.app;
    item["name"] = known->second;
    items.emplace_back(next(rem, now), std::move(item));
  }
  json list;
  sortByNext(items, list);
  return remindersAnswer(200, json{{"ok", true}, {"items", list}});
}

// Stores the yes that the bridge's set op waits for, and only for an app whose manifest declares
// the "reminders" permission.
base::Response remindAllowAPI(Desk& desk, const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, 2'000, body); !st) {
    return remindersAnswer(400, failedWith(st.error().message()));
  }
  if (!body.is_object()) return remindersAnswer(400, failedWith("the body is not a JSON object"));
  const json* idField = anyCase(body, "id");
  if (idField && !idField->is_null() && !idField->is_string()) {
    return remindersAnswer(400, failedWith("\"id\" must be a string"));
  }
  std::string id = idField && idField->is_string() ? idField->get<std::string>() : "";
  auto a = app(desk.dirs(), id);
  if (!a) return remindersAnswer(200, failedWith(a.error().message()));
  const auto& perms = a->permissions;
  if (std::find(perms.begin(), perms.end(), "reminders") == perms.end()) {
    return remindersAnswer(200, failedWith("plugin.json does not declare the \"reminders\" permission"));
  }
  std::lock_guard lock(remindMu());
  RemindFile f = loadReminders();
  f.allowed[a->id] = true;
  if (auto st = f.save(); !st) return remindersAnswer(200, failedWith(st.error().message()));
  return remindersAnswer(200, json{{"ok", true}});
}

// An empty newID deletes the app's reminders and its answer instead of moving them.
void renameReminders(const std::string& oldID, const std::string& newID) {
  std::lock_guard lock(remindMu());
  RemindFile f = loadReminders();
  bool changed = false;
  std::vector<Reminder> moved;
  for (auto it = f.items.begin(); it != f.items.end();) {
    if (it->second.app == oldID) {
      moved.push_back(std::move(it->second));
      it = f.items.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  // Put back only after the walk over the map is done, because items inserted during it could be
  // met again. A moved reminder replaces one with the same rid already under the new id.
  if (!newID.empty()) {
    for (auto& r : moved) {
      r.app = newID;
      std::string key = remindKey(newID, r.rid);
      f.items[key] = std::move(r);
    }
  }
  if (f.allowed.erase(oldID)) {
    changed = true;
    if (!newID.empty()) f.allowed[newID] = true;
  }
  if (changed) (void)f.save();
}

// Changes only the copy in f and sends nothing: it removes one-time reminders whose time has come
// and marks daily occurrences as dealt with. The flag says whether f must be saved, which has to
// happen before the returned reminders are sent.
std::pair<std::vector<Reminder>, bool> dueReminders(RemindFile& f, int64_t now) {
  std::vector<Reminder> due;
  bool changed = false;
  // Skips from yesterday are still needed: at 00:10 the latest occurrence of a 23:50 reminder is
  // yesterday's. Dates in this form sort as text, so "20240229" < "20240301".
  std::string oldest = detail::localDate(addDays(now, -2));
  for (auto it = f.items.begin(); it != f.items.end();) {
    Reminder& r = it->second;
    if (!r.daily) {
      // The reminder goes from the file whether it is sent or too late, and it is copied to due
      // before the erase.
      if (now >= r.at) {
        if (now - r.at <= kLateOnceMs) due.push_back(r);
        it = f.items.erase(it);
        changed = true;
        continue;
      }
      ++it;
      continue;
    }
    auto stale = std::remove_if(r.skip.begin(), r.skip.end(),
                                [&](const std::string& s) { return s < oldest; });
    if (stale != r.skip.end()) {
      r.skip.erase(stale, r.skip.end());
      changed = true;
    }
    std::optional<int64_t> latest;
    // Goes back day by day to the latest occurrence that is not after now. A weekly reminder whose
    // time today is still ahead is found seven days back.
    for (int back = 0; back <= 8 && !latest; ++back) {
      int64_t c = onDay(*r.daily, now, -back);
      if (c <= now && runsOn(*r.daily, c)) latest = c;
    }
    if (r.fired > now) {
      // The clock was put back past what was dealt with: the occurrences
      // after now are still to come, so what counts as dealt with is the
      // latest one by the clock as it is.
      r.fired = latest.value_or(now);
      changed = true;
    } else if (latest && r.fired < *latest) {
      // Only the latest occurrence counts, and only within the hour.
      if (!skipped(r, detail::localDate(*latest)) && now - *latest <= kHourMs) due.push_back(r);
      // Moves on even when the occurrence was skipped or too late. If no tick ran from 08:00 to
      // 11:00, the 09:00 reminder is two hours late: it is marked here and not sent.
      r.fired = *latest;
      changed = true;
    }
    ++it;
  }
  std::stable_sort(due.begin(), due.end(),
                   [](const Reminder& a, const Reminder& b) { return a.title < b.title; });
  return {std::move(due), changed};
}

void remindTick(Desk& desk, int64_t now) {
  std::vector<Reminder> send;
  // A link change or a lay-down moves the app's folder under appsMu and
  // only then its reminders: an app not found is judged gone again holding
  // appsMu (taken before the reminders lock, as they take them), so a tick
  // between the two steps does not delete what is about to move.
  std::unique_lock apps(desk.appsMu, std::defer_lock);
  // Runs at most twice, since the second pass owns appsMu and gets past the check below. It loads
  // the file and judges the apps afresh, because both may have changed during the wait.
  while (true) {
    std::unique_lock lock(remindMu());
    RemindFile f = loadReminders();
    // Only an app that is not there counts as gone: a manifest that does
    // not read for a moment (an edit under way) keeps its reminders.
    std::map<std::string, bool> gone;
    // Remembers each app's verdict for the pass, so that the deleting and the sending below agree
    // on it.
    auto isGone = [&](const std::string& id) {
      auto it = gone.find(id);
      if (it != gone.end()) return it->second;
      auto a = app(desk.dirs(), id);
      return gone[id] = !a && a.error().is(base::ErrorKind::notFound);
    };
    bool anyGone = false;
    for (const auto& [key, r] : f.items) anyGone |= isGone(r.app);
    if (anyGone && !apps.owns_lock()) {
      // Waiting for appsMu with remindMu still held could deadlock with a thread that holds appsMu
      // and wants remindMu.
      lock.unlock();
      tickStep("apps-wait");
      apps.lock();
      continue;
    }
    auto [due, changed] = dueReminders(f, now);
    for (auto it = f.items.begin(); it != f.items.end();) {
      if (isGone(it->second.app)) {
        it = f.items.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    // Sent only once the file records them as spent: a tick whose save
    // fails (a full disk) would otherwise send them again at every tick.
    if (changed) {
      if (auto st = f.save(); !st) {
        base::Logf("reminders: %v; the due ones wait for a tick that can record them", st.error());
        return;
      }
    }
    for (auto& r : due) {
      // due was picked before the items of gone apps were erased, so it may still hold some of
      // theirs.
      if (!isGone(r.app)) send.push_back(std::move(r));
    }
    break;
  }
  // Both locks are free from here on, so a slow notification holds up neither the apps nor other
  // reminder calls.
  if (apps.owns_lock()) apps.unlock();
  // Due reminders are spent either way: with notifications off, silently.
  if (!notifyOn()) return;
  for (const auto& r : send) {
    // One failure does not stop the rest, and it is not tried again, as the file already counts
    // the reminder as spent.
    if (auto st = notify(r.title, r.body); !st) base::Logf("reminders: %s: %v", r.app, st.error());
  }
}

void reminderLoop(Desk& desk, std::stop_token stop) {
  auto every = detail::remindEvery();
  std::mutex mu;
  std::condition_variable_any cv;
  while (true) {
    std::unique_lock lock(mu);
    // The predicate is false throughout, so the wait ends after the interval or at once on a stop
    // request, which the second test tells apart. The first tick comes one interval after the
    // start. mu guards no data; the wait simply needs a lock.
    if (cv.wait_for(lock, stop, every, [] { return false; }) || stop.stop_requested()) return;
    lock.unlock();
    remindTick(desk, base::nowMs());
  }
}

// The thread shares ownership of the desk, so the desk lives at least as long as the loop. Being
// detached, it cannot be joined; the stop token is what ends it.
void startReminderLoop(std::shared_ptr<Desk> desk, std::stop_token stop) {
  std::thread([desk = std::move(desk), stop] { reminderLoop(*desk, stop); }).detach();
}

namespace detail {

void setTickHook(std::function<void(std::string_view step)> hook) { tickHook().set(std::move(hook)); }

// Adds up parts of a number and a unit, such as "1h30m", into nanoseconds, with one optional sign
// in front for the whole. Gives none for empty text, a missing or unknown unit, or a total that is
// too large.
std::optional<int64_t> parseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero is the one number that may stand without a unit.
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  struct Unit {
    std::string_view name;
    int64_t ns;
  };
  // The two micro entries use different characters that look alike, so either spelling is read.
  static const Unit kUnits[] = {
      {"ns", 1},         {"us", 1'000},        {"µs", 1'000},         {"μs", 1'000},
      {"ms", 1'000'000}, {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000}};
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  long double total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || digit(s[0]))) return std::nullopt;
    size_t i = 0;
    long double whole = 0;
    while (i < s.size() && digit(s[i])) whole = whole * 10 + (s[i++] - '0');
    bool pre = i > 0;
    long double frac = 0, scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && digit(s[i])) {
        frac = frac * 10 + (s[i++] - '0');
        scale *= 10;
        post = true;
      }
    }
    if (!pre && !post) return std::nullopt;
    // The unit runs up to the next digit or dot and must match whole, so "5ms" is never read as
    // minutes with an "s" left over.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !digit(s[u])) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return std::nullopt;
    const Unit* found = nullptr;
    for (const auto& k : kUnits) {
      if (k.name == unit) found = &k;
    }
    if (!found) return std::nullopt;
    // For "1.25h", whole is 1, frac 25 and scale 100, which gives 1.25 * 3.6e12 = 4.5e12 ns.
    total += (whole + frac / scale) * static_cast<long double>(found->ns);
    // Checked before the cast below, which is undefined for a value int64_t cannot hold.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    s.remove_prefix(u);
  }
  auto ns = static_cast<int64_t>(total);
  return neg ? -ns : ns;
}

// Reads "YYYY-MM-DDTHH:MM:SS" at fixed positions, then an optional fraction, then a required Z or
// an offset such as "+02:00". Nothing may follow, and small t or z is refused.
std::optional<int64_t> parseRFC3339(std::string_view s) {
  auto num = [&](size_t pos, size_t n) -> std::optional<int> {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto at = [&](size_t pos, char c) { return pos < s.size() && s[pos] == c; };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
       sec = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !sec || !at(4, '-') || !at(7, '-') || !at(10, 'T') ||
      !at(13, ':') || !at(16, ':')) {
    return std::nullopt;
  }
  if (*d < 1 || *d > base::daysInMonth(*y, *mo) || *h > 23 || *mi > 59 || *sec > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t fracMs = 0;
  if (at(pos, '.')) {
    size_t start = ++pos;
    int64_t scale = 100;
    // scale falls through 100, 10 and 1 to 0, so ".5" gives 500 ms and ".1239" gives 123; digits
    // after the third are read but add nothing.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fracMs += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (at(pos, 'Z')) {
    ++pos;
  } else if (at(pos, '+') || at(pos, '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    auto oh = num(pos + 1, 2), om = num(pos + 4, 2);
    if (!oh || !om || !at(pos + 3, ':') || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The offset is how far local time is ahead of UTC, so it is taken off: 12:00+02:00 is 10:00
  // UTC.
  int64_t secs = daysFromCivil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *sec - offset;
  return secs * 1000 + fracMs;
}

std::chrono::nanoseconds remindEvery() {
  auto every = parseDuration(base::envOr("VELLUMARK_REMIND_EVERY"));
  // Missing, unreadable, zero and negative settings all fall back to the default, so the loop
  // never gets a wait of zero.
  if (!every || *every <= 0) return kDefaultEvery;
  return std::chrono::nanoseconds(*every);
}

// The skip lists in the file hold this form. skipped compares it for equality and dueReminders by
// order, so it must stay fixed in width with the year first.
std::string localDate(int64_t t) {
  std::tm tm = localTm(t);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

}  // namespace detail

}  // namespace tessary::apphost
