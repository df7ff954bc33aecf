// Walkthroughs: a short scripted use of one app (click, type, press a key,
// choose, wait, check the words show) done in the hidden page driver with a
// picture after each step. The agent's `walkthrough` tool runs and keeps
// them; the desk's `walk` op reads, drops, re-checks and replays them.
//
// Only one run or replay goes on at a time in the whole hub (one lock held
// for the whole run). The store in "desk-walks/<app id>/<walk id>/" has no
// lock of its own: runs, serialised by that lock, and drops write it.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "hub/apphost/desk.h"

namespace tessary::builder {

struct WalkStep {
  std::string action;  // "do": click, type, key, select, wait or check
  std::string selector;
  std::string text;
  std::string value;
  std::string say;
};

struct WalkResult {
  bool ok = false;
  std::string error;
};

// A kept walkthrough, as walk.json holds it.
struct WalkRecord {
  std::string id;
  std::string title;
  std::vector<WalkStep> steps;
  std::vector<WalkResult> results;
  std::string opening;
  bool ok = false;
  std::string at;
  int width = 0;
  int height = 0;
  bool dark = false;
  // False while a check's report that it broke has reached no page (the
  // page went away first): the next check reports it again. Stored only
  // while false.
  bool told = true;
};

// One run: a result for each step performed (the last one failed when the
// run stopped early), the frames (JPEG: the app as it opened, then one per
// performed step), and what the page reported as it opened (then no step
// ran).
struct WalkRun {
  std::vector<WalkResult> results;
  std::vector<std::string> frames;
  std::string opening;
};

// The id of a title: its slug of at most 32 bytes ("walk" when none), "-"
// and six hex digits of the SHA-1 of the trimmed title.
std::string walkID(std::string_view title);

// The steps of a raw JSON value, checked; at most `max` of them. The
// error reads as the agent or the page should see it.
[[nodiscard]] base::Result<std::vector<WalkStep>> walkSteps(const nlohmann::json& raw, size_t max);

// Runs the steps on app `appID` in the hidden browser, within 90 s. The
// error is for a run that failed as a whole (the browser, the page, a
// picture, `stop` fired while it waited for its turn or between steps),
// never for a failed step.
[[nodiscard]] base::Result<WalkRun> runWalk(apphost::Desk& desk, const std::string& appID,
                                            const std::vector<WalkStep>& steps, int width,
                                            int height, bool dark, std::stop_token stop = {});

// ---- the store ----------------------------------------------------------------

std::string walksDir(const std::string& appID);
// Replaces the walkthrough's folder with the frames and walk.json, then
// keeps only the app's newest 8.
[[nodiscard]] base::Status saveWalk(const std::string& appID, const std::vector<std::string>& frames,
                                    const WalkRecord& record);
// A check's new results for a walkthrough it read at `ranAt`, kept only if
// the walkthrough is still that one: false when it was dropped or recorded
// again meanwhile, which then stands.
[[nodiscard]] base::Result<bool> saveCheckedWalk(const std::string& appID, const std::vector<std::string>& frames,
                                                 const WalkRecord& record, const std::string& ranAt);
// Marks the report of a check that the walkthrough broke as taken by a page.
void tellWalk(const std::string& appID, const std::string& walkID);
// Removes the walkthrough kept under `walkID`, if any.
void dropWalk(const std::string& appID, const std::string& walkID);
// The app's walkthroughs, newest first; unreadable folders are passed over.
std::vector<WalkRecord> listWalks(const std::string& appID);
// The walkthrough kept under `walkID`, if its folder reads as one.
std::optional<WalkRecord> readWalk(const std::string& appID, const std::string& walkID);
// Frames f0 up to f<count - 1> as data URLs, stopping at the first missing;
// all of one save.
std::vector<std::string> walkFrames(const std::string& appID, const std::string& walkID,
                                    size_t count);
// The walkthrough and its frames (f0 up to one per step), both of one save.
std::optional<std::pair<WalkRecord, std::vector<std::string>>> keptWalk(const std::string& appID,
                                                                        const std::string& walkID);
std::vector<std::string> dataURLs(const std::vector<std::string>& frames);

// ---- the tool and the op ------------------------------------------------------

// The `walkthrough` tool for app `appID`: {"ok", "text"} and, when a step or
// the opening failed, the last frame as "image_b64" / "image_mime".
nlohmann::json walkToolRun(apphost::Desk& desk, const std::string& appID, const nlohmann::json& input);

// The desk op "walk": POST {"op", "id", "title", "skip", "steps", "width",
// "height", "dark", "told"}, at most 200,000 bytes. A "get" with "told"
// true takes the walkthrough's report of a check (see `told`).
base::Response walkAPI(apphost::Desk& desk, const base::Request& r);
// Registers walkAPI as the op "walk".
void registerWalkOp();

namespace detail {
// How long a wait step without words waits.
std::chrono::milliseconds waitMillis(std::string_view value);
// "" for a blank text, else the text as %q quotes it.
std::string quoteIf(std::string_view text);
nlohmann::ordered_json recordJSON(const WalkRecord& r);
}  // namespace detail

}  // namespace tessary::builder
