/*
 * Runs a check command at intervals, one detached loop per watch, until it passes, a day has gone
 * by or the watch is taken out. The outcome is stored in the watch, which then stays in the list
 * until it is claimed, cancelled or its thread is deleted. One mutex guards the list and the
 * watches in it, and changes are written to a JSON file under the data folder. That file is read
 * on first use, which also starts loops for the watches that had not ended, so unfinished ones
 * survive a restart.
 */
#include "hub/talk/watches.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/core/command.h"
#include "hub/core/dirs.h"
#include "hub/talk/neighbours.h"

namespace tessary::talk {
namespace {

using base::json;
using base::ordered_json;

constexpr size_t kBodyLimit = 10'000;
constexpr size_t kNoteBytes = 200;
constexpr size_t kNoteFromCheckBytes = 80;
constexpr size_t kOutBytes = 8000;
constexpr int64_t kDefaultEvery = 60, kLeastEvery = 15, kMostEvery = 3600;
constexpr int kCheckSeconds = 60;

using WatchPtr = std::shared_ptr<JobWatch>;

// A JobWatch is shared between this list and its loop, so one taken out of the list stays valid
// for the loop still holding it. A `done` other than 0 means ended, and is what tells that loop to
// stop.
struct Watches {
  std::mutex mu;
  std::vector<WatchPtr> list;  // mu
  bool loaded = false;         // mu
  std::stop_token stop;        // mu: the desk's, once it has resumed the watches
  detail::WatchSeams seams;    // set before any loop runs
};

Watches& state() {
  static Watches* w = new Watches();  // loops may outlive main's statics
  return *w;
}

std::string inputText(const json& input, const char* key) {
  if (!input.is_object()) return "";
  auto it = input.find(key);
  return it != input.end() && it->is_string() ? std::string(base::trimSpace(it->get<std::string>()))
                                              : "";
}

std::string watchesFile() { return core::DataDir() + "/desk-watches.json"; }

// The list to the file. The watch lock is held; a failed write is left for
// the next one.
void watchSave(Watches& s) {
  ordered_json all = ordered_json::array();
  for (const auto& w : s.list) all.push_back(watchJSON(*w));
  (void)base::writeIfChanged(watchesFile(), base::toJSONIndent(all, " "));
}

void watchRun(WatchPtr w, std::stop_token stop, detail::WatchSeams seams);

// The watch lock is held: the loop takes its own copy of the seams.
void startLoop(Watches& s, const WatchPtr& w) {
  std::thread(watchRun, w, s.stop, s.seams).detach();
}

// The watch lock is held.
void watchLoad(Watches& s) {
  if (s.loaded) return;
  // Set before the read, so a missing file is looked for once. Functions that change the list call
  // this first: a save before the load would replace the file with a list lacking its watches.
  s.loaded = true;
  json v;
  if (!base::readJSONFile(watchesFile(), v) || !v.is_array()) return;
  for (const auto& item : v) {
    if (!item.is_object()) continue;
    s.list.push_back(std::make_shared<JobWatch>(watchFrom(item)));
  }
  for (const auto& w : s.list) {
    if (w->done == 0) startLoop(s, w);
  }
}

// Calls `ended` on whichever return leaves watchRun. The lock guards there sit in inner scopes and
// are released first, so the callback may take the watch lock itself.
struct LoopEnd {
  std::string id;
  const std::function<void(const std::string&)>& ended;
  ~LoopEnd() {
    if (ended) ended(id);
  }
};

void watchRun(WatchPtr w, std::stop_token stop, detail::WatchSeams seams) {
  auto& s = state();
  auto runCheck = [&](const json& input, const std::string& label) {
    return seams.run ? seams.run(input, label) : core::runCommand(input, label);
  };
  auto waitEvery = [&](std::chrono::milliseconds d) {
    return seams.wait ? seams.wait(stop, d) : base::waitFor(stop, d);
  };
  std::string check, on, app, note;
  LoopEnd end{"", seams.ended};
  int64_t every, started;
  {
    // Copied under the lock because renameAppWatches may change `app` later. The label keeps the
    // name from this moment; the log line at the end reads w->app again and shows the current one.
    std::lock_guard lock(s.mu);
    check = w->check, on = w->on, app = w->app, note = w->note, end.id = w->id;
    // A file edited by hand could hold 0: never a busy loop.
    every = std::max<int64_t>(w->every, 1), started = w->started;
  }
  const std::string label = "watch " + app;
  for (;;) {
    // The wait comes before the first check. When it is cut short by a stop, `done` is left at 0,
    // so the next load of the file starts the watch again.
    if (!waitEvery(std::chrono::seconds(every))) return;
    {
      // A short lock of its own: held across the command, it would block the other watch calls
      // while the check runs, which may take up to its 60 second timeout.
      std::lock_guard lock(s.mu);
      if (w->done != 0) return;
    }
    json answer = runCheck(json{{"command", check}, {"on", on}, {"timeout", kCheckSeconds}}, label);
    bool passed = answer.is_object() && answer.value("ok", json()) == json(true);
    std::string text = answer.is_object() ? answer.value("text", json("")).get<std::string>() : "";
    if (!answer.is_object() || !answer.value("text", json()).is_string()) text.clear();
    // The day counts from `started`, which is kept in the file, so a restart does not extend it. A
    // pass is accepted however late, and a watch loaded after more than a day still gets one check
    // before it is given up.
    if (!passed && base::nowMs() - started <= kWatchDayMs) continue;
    std::lock_guard lock(s.mu);
    // A cancel while the check ran wins: nothing is written.
    if (w->done != 0) return;
    w->done = base::nowMs();
    w->ok = passed;
    // Clipped before the sentence below is put in front, so the limit cuts the command's output
    // and not that sentence.
    w->out = base::clipText(text, kOutBytes);
    if (!passed) {
      w->out = "Tessary stopped watching after a day; the check never passed. Its last output:\n" + w->out;
    }
    watchSave(s);
    base::Logf("desk: watch %q of %s %s", note, w->app, passed ? "is done" : "given up");
    return;
  }
}

// Every watch with the id marked done (when it was not) and taken out of
// the list; the last of them, or none. The watch lock is held; the caller
// saves.
WatchPtr takeOut(Watches& s, const std::string& id) {
  WatchPtr last;
  const int64_t now = base::nowMs();
  for (auto it = s.list.begin(); it != s.list.end();) {
    if ((*it)->id != id) {
      ++it;
      continue;
    }
    // The loop may be waiting or in the middle of a check with its own pointer; this mark makes it
    // leave without writing. A watch that had already ended keeps its time.
    if ((*it)->done == 0) (*it)->done = now;
    last = *it;
    it = s.list.erase(it);
  }
  return last;
}

}  // namespace

// Used for both the file and the answers. The fields left out when empty or 0 are ones watchFrom
// reads back as "" or 0, so leaving them out loses nothing.
ordered_json watchJSON(const JobWatch& w) {
  ordered_json j;
  j["id"] = w.id;
  j["app"] = w.app;
  j["thread"] = w.thread;
  if (!w.on.empty()) j["on"] = w.on;
  j["check"] = w.check;
  j["note"] = w.note;
  j["every"] = w.every;
  j["started"] = w.started;
  if (w.done != 0) j["done"] = w.done;
  j["ok"] = w.ok;
  if (!w.out.empty()) j["out"] = w.out;
  return j;
}

JobWatch watchFrom(const json& v) {
  JobWatch w;
  auto text = [&](const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto whole = [&](const char* key, int64_t dflt) {
    auto it = v.find(key);
    // Numbers go through double, so 60 and 60.0 both give 60, and 90.7 gives 90. Present-day
    // millisecond times are far below 2^53 and stay exact.
    return it != v.end() && it->is_number() ? static_cast<int64_t>(it->get<double>()) : dflt;
  };
  w.id = text("id");
  w.app = text("app");
  w.thread = text("thread");
  w.on = text("on");
  w.check = text("check");
  w.note = text("note");
  w.every = whole("every", kDefaultEvery);
  w.started = whole("started", 0);
  w.done = whole("done", 0);
  auto ok = v.find("ok");
  w.ok = ok != v.end() && ok->is_boolean() && ok->get<bool>();
  w.out = text("out");
  return w;
}

const json& watchJobTool() {
  static const json tool = {
      {"name", "watch_job"},
      {"description",
       "Watch a long job you started in the background, and be brought back into this "
       "conversation when it ends. check: a command that exits 0 only once the job has finished "
       "(e.g. `! pgrep -f pull_logs.py`, or `test -f /path/done`); its output is given to you "
       "then, so let it print what you will want (e.g. `&& tail -5 the.log`). on: the ssh host it "
       "runs on, or empty for this computer. note: what is running, in a few words (the person "
       "sees it). every: seconds between checks (default 60)."},
      {"input_schema",
       {{"type", "object"},
        {"properties",
         {{"check", {{"type", "string"}}},
          {"on", {{"type", "string"}}},
          {"note", {{"type", "string"}}},
          {"every", {{"type", "number"}}}}},
        {"required", json::array({"check", "note"})}}}};
  return tool;
}

base::Result<JobWatch> watchAdd(const std::string& app, const std::string& thread, const json& input) {
  JobWatch w;
  w.on = core::normOn(input);
  w.check = inputText(input, "check");
  w.note = base::clipText(inputText(input, "note"), kNoteBytes);
  w.id = "w" + base::randHex(5);
  w.app = app;
  w.thread = thread;
  w.every = kDefaultEvery;
  w.started = base::nowMs();
  if (w.check.empty()) return base::fail("check: the command that exits 0 once the job has finished");
  if (!w.on.empty() && !core::isSSHHost(w.on)) {
    return base::fail("on: a host name from the ssh config, or empty for this computer");
  }
  if (w.note.empty()) w.note = base::clipText(base::oneLine(w.check), kNoteFromCheckBytes);
  if (auto it = input.is_object() ? input.find("every") : input.end();
      input.is_object() && it != input.end() && it->is_number()) {
    double every = it->get<double>();
    // Too short an interval is not raised to the least one but leaves the default: 10 gives 60,
    // 20.9 gives 20 and 5000 gives 3600.
    if (std::isfinite(every) && every >= kLeastEvery) {
      w.every = static_cast<int64_t>(std::min<double>(std::floor(every), kMostEvery));
    }
  }
  std::optional<JobWatch> set;
  json answer = guardedRun(w.on, w.check, "watch " + app, [&](const core::Cancel&) -> json {
    auto& s = state();
    std::lock_guard lock(s.mu);
    watchLoad(s);
    int running = 0;
    // Counting and adding happen under one lock, so two requests cannot both take the last place.
    // Watches that ended but are not yet claimed do not count.
    for (const auto& other : s.list) running += other->done == 0 ? 1 : 0;
    if (running >= kMostWatches) {
      return json{{"ok", false},
                  {"text", base::format("%d jobs are being watched already: wait for one to end",
                                        kMostWatches)}};
    }
    auto made = std::make_shared<JobWatch>(w);
    s.list.push_back(made);
    watchSave(s);
    startLoop(s, made);
    set = w;
    return json{{"ok", true}, {"text", "watching"}};
  });
  // `set` stays empty when the callback did not run or found too many watches, so success needs
  // both it and an ok answer.
  if (set && answer.value("ok", json()) == json(true)) return *set;
  return base::fail(answer.value("text", json("")).get<std::string>());
}

core::LocalTools withWatch(const std::string& target, const std::string& thread, core::LocalTools tools) {
  // Target and thread are fixed here, not taken from the tool's input, so a watch belongs to the
  // conversation that set it. Other tool names pass to `inner`, which may be empty.
  return [target, thread, inner = std::move(tools)](const std::string& name, const json& input) -> json {
    if (name != "watch_job") return inner ? inner(name, input) : json{{"ok", false}, {"text", "no such tool: " + name}};
    auto w = watchAdd(target, thread, input);
    if (!w) return json{{"ok", false}, {"text", w.error().message()}};
    return json{{"ok", true},
                {"text", "watching (" + w->note +
                             "): end your answer now, saying what is running; Tessary brings you "
                             "back when the check passes"}};
  };
}

void resumeWatches(std::stop_token stop) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Set before the load, because a loop copies the token when it starts. Loops started by an
  // earlier call keep the token they were given, so this belongs before the other watch calls.
  s.stop = stop;
  watchLoad(s);
}

// True while an ended watch is still in the list, and then just for its own app and thread; once
// claimWatch has removed it, the answer is false.
bool watchWaits(const std::string& id, const std::string& target, const std::string& thread) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  watchLoad(s);
  return std::any_of(s.list.begin(), s.list.end(), [&](const WatchPtr& w) {
    return w->id == id && w->done != 0 && w->app == target && w->thread == thread;
  });
}

// Whether the watch has ended is not looked at: claiming a running one stops it. An unknown id
// leaves the file alone.
void claimWatch(const std::string& id) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  watchLoad(s);
  if (takeOut(s, id)) watchSave(s);
}

// deleteThread calls this with the threads' writer lock held, so nothing here may take that lock.
// Ended watches nobody has claimed go along with the running ones.
void endThreadWatches(const std::string& target, const std::string& thread) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  watchLoad(s);
  const int64_t now = base::nowMs();
  auto gone = std::erase_if(s.list, [&](const WatchPtr& w) {
    if (w->app != target || w->thread != thread) return false;
    if (w->done == 0) w->done = now;
    return true;
  });
  if (gone > 0) watchSave(s);
}

// Ended watches are renamed too, so watchWaits finds them under the new name. Running loops go on
// undisturbed.
void renameAppWatches(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty() || from == to) return;
  auto& s = state();
  std::lock_guard lock(s.mu);
  watchLoad(s);
  bool changed = false;
  for (const WatchPtr& w : s.list) {
    if (w->app != from) continue;
    w->app = to;
    changed = true;
  }
  if (changed) watchSave(s);
}

base::Response watchesAPI(const base::Request& r) {
  base::Response w;
  json body;
  if (auto st = base::readJSON(r, kBodyLimit, body); !st) {
    base::writeJSONTo(w, 400, json{{"ok", false}, {"error", st.error().message()}});
    return w;
  }
  std::string op = inputText(body, "op"), id = inputText(body, "id");
  auto& s = state();
  std::lock_guard lock(s.mu);
  watchLoad(s);
  // Both words do the same: the watch leaves the list and its last state, output included, is
  // handed back. Any other op, or none, gets the whole list.
  if (op == "cancel" || op == "claim") {
    WatchPtr last = takeOut(s, id);
    if (!last) {
      base::writeJSONTo(w, 200, json{{"ok", false}, {"error", "no such watch"}});
      return w;
    }
    watchSave(s);
    base::writeJSONTo(w, 200, ordered_json{{"ok", true}, {"watch", watchJSON(*last)}});
    return w;
  }
  ordered_json all = ordered_json::array();
  for (const auto& item : s.list) all.push_back(watchJSON(*item));
  base::writeJSONTo(w, 200, ordered_json{{"ok", true}, {"watches", std::move(all)}});
  return w;
}

namespace detail {

void setWatchSeams(WatchSeams seams) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.seams = std::move(seams);
}

void resetWatches() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  for (auto& w : s.list) {
    // Any value but 0 ends a loop, so 1 will do for a watch that is dropped without a save. With
    // `loaded` false again, the next call that needs the list reads the file afresh.
    if (w->done == 0) w->done = 1;
  }
  s.list.clear();
  s.loaded = false;
  s.stop = {};
}

std::vector<JobWatch> watchList() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  std::vector<JobWatch> out;
  // Copies, so the caller can read them without the lock while loops go on. The file is not loaded
  // here: before first use the result is empty.
  for (const auto& w : s.list) out.push_back(*w);
  return out;
}

}  // namespace detail

}  // namespace tessary::talk
