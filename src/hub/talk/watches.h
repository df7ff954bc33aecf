// Long-job watches: a discussion's AI starts a job in the background and
// sets a check command; each watch's own loop runs the check every `every`
// seconds (here or on an ssh host) until it passes or a day has gone, and
// keeps the outcome for the desk page, which brings the AI back into the
// thread. Watches live in one process-wide list, kept in desk-watches.json
// of the data folder and resumed at the next start. One watch lock guards
// the list, its loaded flag and every watch's done/ok/out; it is never held
// while a check runs or the person is asked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/clock.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/builds.h"

namespace tessary::talk {

inline constexpr int kMostWatches = 20;
inline constexpr int64_t kWatchDayMs = int64_t{24} * 3600 * 1000;

struct JobWatch {
  std::string id;      // "w" and 10 hex digits
  std::string app;     // an app id or "space:<id>"
  std::string thread;
  std::string on;      // an ssh host; empty for this computer
  std::string check;
  std::string note;
  int64_t every = 60;  // seconds
  int64_t started = 0;
  int64_t done = 0;    // 0 while it runs
  bool ok = false;
  std::string out;
};

// The record in its field order; "on", "done" and "out" left out when empty.
base::ordered_json watchJSON(const JobWatch& w);
JobWatch watchFrom(const base::json& v);

// The watch_job tool's definition.
const base::json& watchJobTool();

// Sets a watch and starts its loop; the check meets the production guard
// first, and the guard's refusal is the error. Takes the watch lock (never
// while the person is asked).
[[nodiscard]] base::Result<JobWatch> watchAdd(const std::string& app, const std::string& thread,
                                              const base::json& input);

// Answers watch_job for the discussion `target`/`thread`; every other tool
// goes to `tools`.
core::LocalTools withWatch(const std::string& target, const std::string& thread,
                           core::LocalTools tools);

// A turn that continues a finished watch claims it only once it has
// started: whether watch `id` of this thread has ended and waits to be
// continued, then its claim (as the op's). Each takes the watch lock.
bool watchWaits(const std::string& id, const std::string& target, const std::string& thread);
void claimWatch(const std::string& id);

// Ends the watches of a discussion thread that is gone (marked done and
// taken out of the list, as a cancel does): nothing is checked for it any
// more and no page is sent to continue it. Takes the watch lock.
void endThreadWatches(const std::string& target, const std::string& thread);

// An app's link changed from `from` to `to`: its threads (which moved with
// it) keep their watches, under the new id. Takes the watch lock.
void renameAppWatches(const std::string& from, const std::string& to);

// Loads the file (once per process) and starts the loops of the watches
// still running; loops end when `stop` fires. Takes the watch lock.
void resumeWatches(std::stop_token stop);

// The desk op "watches": {"op", "id"}: "cancel" or "claim" an id, else the
// list. Takes the watch lock.
base::Response watchesAPI(const base::Request& r);

namespace detail {
// What the loops use, replaceable by tests: the check's run (runCommand by
// default), the wait between checks (base::waitFor), and a call as a loop
// ends, with its watch's id.
struct WatchSeams {
  std::function<base::json(const base::json& input, const std::string& label)> run;
  base::Waiter wait;
  std::function<void(const std::string& id)> ended;
};
void setWatchSeams(WatchSeams seams);
// Forgets the list and the loaded flag (the loops still running find their
// watch gone and end).
void resetWatches();
// A copy of the list.
std::vector<JobWatch> watchList();
}  // namespace detail

}  // namespace tessary::talk
