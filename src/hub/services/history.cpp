#include "hub/services/history.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <fstream>
#include <set>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/core/dirs.h"
#include "hub/services/deploy_files.h"
#include "hub/services/install.h"
#include "hub/services/probe.h"

namespace tessary::services {
namespace {

constexpr size_t kMaxHistoryLine = 4 << 20;
constexpr size_t kPlanNames = 6;
constexpr size_t kSummaryNames = 3;
constexpr size_t kSummaryError = 160;

std::mutex& historyLock() {
  static std::mutex mu;
  return mu;
}

std::string historyDir() { return core::DataDir() + "/deploys"; }
std::string historyPath(const std::string& id) { return historyDir() + "/" + id + ".jsonl"; }

std::string joined(const std::vector<std::string>& items) { return base::join(items, ", "); }

std::vector<std::string> stringList(const base::json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& s : v)
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

struct Turns {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> busy;
  std::map<std::string, int> waiting;
};
Turns& turns() {
  static Turns t;
  return t;
}

}  // namespace

DeployTurn::DeployTurn(const std::string& id) : id_(id) {
  auto& t = turns();
  std::unique_lock lock(t.mu);
  ++t.waiting[id_];
  t.cv.wait(lock, [&] { return !t.busy.contains(id_); });
  if (--t.waiting[id_] == 0) t.waiting.erase(id_);
  t.busy.insert(id_);
}

namespace detail {
bool turnAwaitedForTest(const std::string& id) {
  auto& t = turns();
  std::lock_guard lock(t.mu);
  return t.waiting.contains(id);
}
}  // namespace detail

DeployTurn::~DeployTurn() {
  auto& t = turns();
  {
    std::lock_guard lock(t.mu);
    t.busy.erase(id_);
  }
  // Waiters for different ids share one condition variable: notify_one could wake one whose id is
  // still busy and leave the right one asleep.
  t.cv.notify_all();
}

// Empty fields are left out and read back as empty. The stored line needs prev_sums, because
// rollback restores the record's checksums from it.
base::ordered_json entryJSON(const deployEntry& e, bool withPrevSums) {
  base::ordered_json j;
  j["at"] = e.at;
  j["op"] = e.op;
  if (!e.by.empty()) j["by"] = e.by;
  if (!e.stamp.empty()) j["stamp"] = e.stamp;
  if (!e.of.empty()) j["of"] = e.of;
  if (e.files != 0) j["files"] = e.files;
  if (!e.changed.empty()) j["changed"] = e.changed;
  if (!e.added.empty()) j["added"] = e.added;
  if (withPrevSums && !e.prev_sums.empty()) {
    base::ordered_json sums = base::ordered_json::object();
    for (const auto& [k, v] : e.prev_sums) sums[k] = v;
    j["prev_sums"] = std::move(sums);
  }
  j["ok"] = e.ok;
  if (!e.error.empty()) j["error"] = e.error;
  if (!e.warning.empty()) j["warning"] = e.warning;
  return j;
}

std::optional<deployEntry> entryFromJSON(const base::json& o) {
  if (!o.is_object()) return std::nullopt;
  auto at = o.find("at");
  auto op = o.find("op");
  // Only these two fields are required. Others fall back to their defaults, and as ok defaults to
  // false, an entry without it is not offered for undo.
  if (at == o.end() || !at->is_number_integer() || op == o.end() || !op->is_string()) return std::nullopt;
  deployEntry e;
  e.at = at->get<int64_t>();
  e.op = op->get<std::string>();
  auto text = [&](const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  e.by = text("by");
  e.stamp = text("stamp");
  e.of = text("of");
  e.error = text("error");
  e.warning = text("warning");
  if (auto f = o.find("files"); f != o.end() && f->is_number_integer()) e.files = f->get<int64_t>();
  if (auto c = o.find("changed"); c != o.end()) e.changed = stringList(*c);
  if (auto a = o.find("added"); a != o.end()) e.added = stringList(*a);
  if (auto s = o.find("prev_sums"); s != o.end() && s->is_object())
    for (auto it = s->begin(); it != s->end(); ++it)
      if (it->is_string()) e.prev_sums[it.key()] = it->get<std::string>();
  if (auto ok = o.find("ok"); ok != o.end() && ok->is_boolean()) e.ok = ok->get<bool>();
  return e;
}

// Both file results are dropped, so a history that cannot be written does not fail the operation
// it describes.
void addDeployEntry(const std::string& id, const deployEntry& entry) {
  std::string line = base::toJSON(entryJSON(entry)) + "\n";
  std::lock_guard lock(historyLock());
  (void)base::makeDirs(historyDir(), 0700);
  (void)base::appendRecord(historyPath(id), line, 0600);
}

std::vector<deployEntry> deployHist(const std::string& id) {
  std::deque<deployEntry> kept;
  std::lock_guard lock(historyLock());
  std::ifstream in(historyPath(id), std::ios::binary);
  std::string line;
  while (in.good()) {
    line.clear();
    bool ended = false;
    char c;
    while (in.get(c)) {
      if (c == '\n') {
        ended = true;
        break;
      }
      line.push_back(c);
      if (line.size() > kMaxHistoryLine) return {kept.begin(), kept.end()};
    }
    // No text and no line feed means the end of the file. A blank line goes on and is skipped as
    // unreadable; an unfinished last line is still tried.
    if (line.empty() && !ended) break;
    // With exceptions off, bad text parses to a discarded value, which is not an object, so the
    // line is skipped.
    auto e = entryFromJSON(base::json::parse(line, nullptr, false));
    if (!e) continue;
    kept.push_back(std::move(*e));
    if (kept.size() > kHistoryEntries) kept.pop_front();
  }
  return {kept.begin(), kept.end()};
}

// For deploy A, deploy B and a good rollback of B this gives A; after a good rollback of A too,
// nothing. A failed undo does not count, so its deploy stays undoable.
std::optional<deployEntry> undoableDeploy(const std::vector<deployEntry>& history) {
  std::set<std::string> undone;
  for (const auto& e : history)
    if (e.op == "rollback" && e.ok) undone.insert(e.of);
  for (auto it = history.rbegin(); it != history.rend(); ++it)
    if (it->op == "deploy" && it->ok && !it->stamp.empty() && !undone.contains(it->stamp)) return *it;
  return std::nullopt;
}

namespace {

// Shell pieces of the deploy's and the undo's scripts; each expects d to
// hold the folder.

// putback <kept folder>: every file kept there copied back into d and every
// file its .new names removed; fails when one could not be.
constexpr const char* kPutBack =
    "putback() { _r=0; (cd \"$1\" && find . -type f ! -name .new | { _e=0; while IFS= read -r f; do f=${f#./}; "
    "{ mkdir -p \"$d/$(dirname -- \"$f\")\" && cp -p \"$1/$f\" \"$d/$f\"; } || _e=1; done; exit $_e; }) || _r=1; "
    "if [ -f \"$1/.new\" ]; then while IFS= read -r g; do if [ -n \"$g\" ]; then rm -f \"$d/$g\" || _r=1; fi; "
    "done < \"$1/.new\"; fi; return $_r; }; ";

// One deploy or undo at a time in the folder, on the machine too: its
// .tessary/.busy holds the process id of the script under way. A script
// whose connection was cut goes on there (ssh leaves it running), and is
// waited for; one killed mid-way (this computer's shell dies with the
// request) is over. A mark older than ten minutes is over too, whatever
// now has its process id. `whenBusy` runs after twenty seconds of waiting.
std::string waitTurnThere(const std::string& whenBusy) {
  return "b=\"$d/.tessary/.busy\"; _n=0; while _q=$(head -n 1 \"$b\" 2>/dev/null) && [ -n \"$_q\" ] && "
         "[ \"$_q\" != \"$$\" ] && kill -0 \"$_q\" 2>/dev/null && [ -z \"$(find \"$b\" -mmin +10 2>/dev/null)\" ]; "
         "do _n=$((_n+1)); if [ $_n -gt 20 ]; then " +
         whenBusy + "; fi; sleep 1; done; ";
}

// Takes the folder's turn, then puts back what a deploy that did not end
// replaced: its hidden kept folder .tessary/prev/.<stamp> holds every file
// it was to replace once its .tessary/.kept-<stamp> is there (before that
// it had replaced none), so the folder is as it was before that deploy.
constexpr const char* kTakeTurnAndSettle =
    "printf '%s\\n' \"$$\" > \"$b\" || exit 1; "
    "for h in \"$d\"/.tessary/prev/.[0-9]*; do [ -d \"$h\" ] || continue; s=${h##*/.}; "
    "if [ -f \"$d/.tessary/.kept-$s\" ]; then putback \"$h\" || { echo \"could not put back the files of a deploy "
    "that did not end ($s)\"; exit 1; }; fi; rm -rf \"$h\"; done; "
    "rm -rf \"$d\"/.tessary/.unpack-* \"$d\"/.tessary/.kept-*; ";

constexpr const char* kAnotherThere =
    "echo 'another deploy or undo is still under way there: try again in a moment'; exit 1";

// How long the look after a cut run may take, and what is left of the
// deploy or undo after it when the copy had ended there.
constexpr auto kSettleLimit = std::chrono::seconds(45);
constexpr auto kAfterCutLimit = std::chrono::seconds(150);

// The settling scripts print WHOLE, BUSY or NONE.
ThereNow thereNow(const deployRecord& r, const std::string& script) {
  core::ShResult run = targetOf(r)->sh(core::Cancel({}, kSettleLimit), script, "");
  if (run.ok() && run.output.find("WHOLE") != std::string::npos) return ThereNow::whole;
  if (run.ok() && run.output.find("BUSY") != std::string::npos) return ThereNow::underWay;
  return ThereNow::not_;
}

}  // namespace

core::Cancel afterCut() { return core::Cancel({}, kAfterCutLimit); }

std::string shipScript(const std::string& dir, const std::string& stamp, const std::vector<std::string>& files) {
  std::string list;
  for (const auto& f : files) list += " " + shellWord(f);
  // Hidden names until the deploy is done: the prune and the undo never
  // see a deploy that did not finish.
  std::string s = base::format("d=%s; mkdir -p \"$d/.tessary/prev\" || exit 1; cd \"$d\" || exit 1; ", dir);
  s += kPutBack + waitTurnThere(kAnotherThere) + kTakeTurnAndSettle;
  s += base::format(
      "p=\"$d/.tessary/prev/.%s\"; t=\"$d/.tessary/.unpack-%s\"; k=\"$d/.tessary/.kept-%s\"; "
      "gone() { rm -rf \"$p\" \"$t\" \"$k\" \"$b\"; }; back() { putback \"$p\"; gone; }; "
      "mkdir -p \"$p\" \"$t\" || { gone; exit 1; }; "
      "tar -xzf - -C \"$t\" || { gone; echo 'the files did not arrive whole'; exit 1; }; ",
      stamp, stamp, stamp);
  // "dirname --": a name beginning with "-" is not an option.
  s += "for f in" + list +
       "; do if [ -f \"$d/$f\" ]; then { mkdir -p \"$p/$(dirname -- \"$f\")\" && cp -p \"$d/$f\" \"$p/$f\"; } || "
       "{ gone; echo \"could not keep $f\"; exit 1; }; else printf '%s\\n' \"$f\" >> \"$p/.new\"; fi; done; ";
  // From here on a file may be replaced: a deploy killed after this point
  // is put back by the next script in the folder.
  s += ": > \"$k\" || { gone; exit 1; }; ";
  s += "for f in" + list +
       "; do { [ ! -d \"$d/$f\" ] && mkdir -p \"$d/$(dirname -- \"$f\")\" && mv -f \"$t/$f\" \"$d/$f\"; } || "
       "{ echo \"could not put $f in place: the files are as they were\"; back; exit 1; }; done; ";
  s += base::format("rm -rf \"$t\"; mv \"$p\" \"$d/.tessary/prev/%s\" || { back; exit 1; }; rm -f \"$k\"; ", stamp);
  s += base::format(
      "ls -1d \"$d\"/.tessary/prev/*/ 2>/dev/null | sort -r | tail -n +%d | while IFS= read -r x; do rm -rf "
      "\"$x\"; done; rm -f \"$b\"; echo DONE",
      kKeptDeploys + 1);
  return s;
}

ThereNow settleShip(const deployRecord& r, const std::string& stamp) {
  std::string script = "d=" + shellDir(r.dir) + "; [ -d \"$d/.tessary\" ] || { echo NONE; exit 0; }; " +
                       kPutBack + waitTurnThere("echo BUSY; exit 0") + "if [ -d \"$d/.tessary/prev/\"" +
                       shellWord(stamp) + " ]; then echo WHOLE; exit 0; fi; " + kTakeTurnAndSettle +
                       "rm -f \"$b\"; echo NONE";
  return thereNow(r, script);
}

std::string undoScript(const std::string& dir, const std::string& stamp) {
  // The mark .undone-<stamp> stays after the kept folder is gone, so an
  // undo whose answer was lost is known as done when it is asked again.
  std::string s = "d=" + dir + "; p=\"$d/.tessary/prev/\"" + shellWord(stamp) + "; u=\"$d/.tessary/.undone-\"" +
                  shellWord(stamp) + "; [ -d \"$d/.tessary/prev\" ] || { echo NOPREV; exit 0; }; ";
  s += kPutBack + waitTurnThere(kAnotherThere) + kTakeTurnAndSettle;
  s += "if [ ! -d \"$p\" ]; then rm -f \"$b\"; if [ -f \"$u\" ]; then echo DONE; else echo NOPREV; fi; exit 0; fi; "
       "putback \"$p\" || { echo 'some of the files could not be put back'; exit 1; }; "
       ": > \"$u\" || exit 1; rm -rf \"$p\" || exit 1; "
       "ls -1d \"$d\"/.tessary/.undone-* 2>/dev/null | sort -r | tail -n +11 | while IFS= read -r x; do "
       "rm -f \"$x\"; done; rm -f \"$b\"; echo DONE";
  return s;
}

ThereNow settleUndo(const deployRecord& r, const std::string& stamp) {
  std::string script = "d=" + shellDir(r.dir) + "; [ -d \"$d/.tessary\" ] || { echo NONE; exit 0; }; " +
                       waitTurnThere("echo BUSY; exit 0") + "if [ -f \"$d/.tessary/.undone-\"" +
                       shellWord(stamp) + " ]; then echo WHOLE; else echo NONE; fi";
  return thereNow(r, script);
}

// Old {a:1, b:2, d:4} and new {a:1, b:3, c:5} give changed b and c, added c. A path only in the
// old map, like d, is not reported.
Changes changedFiles(const std::map<std::string, std::string>& oldSums,
                     const std::map<std::string, std::string>& newSums) {
  Changes out;
  for (const auto& [path, sum] : newSums) {
    auto it = oldSums.find(path);
    if (it == oldSums.end()) {
      out.changed.push_back(path);
      out.added.push_back(path);
    } else if (it->second != sum) {
      out.changed.push_back(path);
    }
  }
  return out;  // a std::map walks in byte order already
}

std::string deployPlan::text() const {
  std::vector<std::string> parts;
  if (!send.empty()) {
    std::string s = base::format("%d file(s) change: %s", send.size(), joined(base::firstN(send, kPlanNames)));
    if (!new_.empty()) s += base::format(" (%d new)", new_.size());
    if (same > 0) s += base::format("; %d the same", same);
    parts.push_back(std::move(s));
  } else {
    parts.push_back(base::format("Nothing changed here since the last deploy (%d files the same)", same));
  }
  if (!overwrite.empty())
    parts.push_back("changed on the server since the last deploy, and replaced: " +
                    joined(base::firstN(overwrite, kPlanNames)));
  if (!missing.empty())
    parts.push_back("gone from the server, put back: " + joined(base::firstN(missing, kPlanNames)));
  if (!services.empty()) parts.push_back("services restarted: " + joined(services));
  return base::join(parts, ". ") + ". The files replaced are kept there, so the deploy can be undone.";
}

base::ordered_json planJSON(const deployPlan& p) {
  base::ordered_json j;
  j["where"] = p.where;
  j["send"] = p.send;
  j["new"] = p.new_;
  j["same"] = p.same;
  j["overwrite"] = p.overwrite;
  j["missing"] = p.missing;
  j["services"] = p.services;
  if (!p.runner.empty()) j["runner"] = p.runner;
  return j;
}

// Compares local files with the checksums stored in the record. With a:1 and b:2 stored and a:1,
// b:3 and c here, it sends b and c, marks c new and counts one the same. An unreachable machine
// fails the plan, since the overwrite and missing lists come from that look.
base::Result<deployPlan> planDeploy(apphost::Desk& desk, const core::Cancel& cancel, const deployRecord& r) {
  deployPlan plan;
  plan.where = where(r);
  plan.runner = r.runner;
  auto app = TRY(apphost::app(desk.dirs(), r.app, apphost::AppFacts::inUse));
  auto look = deployStatus(desk, cancel, r);
  if (!look.reached) return base::fail(look.error);
  for (const auto& f : filesOf(desk, app, r)) {
    auto src = deploySource(app, f, r);
    // A file with no local source gets an empty checksum, which does not count as unchanged.
    std::string here = src ? sumOfFile(*src) : std::string();
    auto it = r.sums.find(f);
    if (it == r.sums.end()) {
      plan.send.push_back(f);
      plan.new_.push_back(f);
    } else if (!here.empty() && here == it->second) {
      ++plan.same;
    } else {
      plan.send.push_back(f);
    }
  }
  plan.overwrite = look.changed;
  plan.missing = look.missing;
  for (const auto& s : r.services) plan.services.push_back(s.name);
  return plan;
}

// Uses the hub's time zone, not the machine's, and month names that do not depend on the locale.
std::string deployTime(int64_t ms) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return base::format("%s %d %02d:%02d", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min);
}

DeployOutcome rollback(apphost::Desk& desk, const core::Cancel& cancel, const std::string& by,
                       const deployRecord& given, int64_t seenAt) {
  DeployTurn turn(given.id);
  DeployOutcome out{given, {}, {}};
  // As stored once this undo has its turn: a removal may have taken it away.
  auto stored = getDeployment(given.id);
  if (!stored) {
    out.error = base::fail(stored.error());
    return out;
  }
  const deployRecord r = std::move(*stored);
  out.record = r;
  auto history = deployHist(r.id);
  auto undo = undoableDeploy(history);
  // The deploy the person saw offered: another tab's undo, or this one's
  // own whose answer was lost, may have taken it back already.
  if (seenAt != 0 && (!undo || undo->at != seenAt)) {
    bool gone = false;
    for (const auto& e : history)
      if (e.op == "deploy" && e.ok && e.at == seenAt) gone = !undo || e.at > undo->at;
    out.stale = true;
    if (gone)
      out.error = base::fail(base::format("the deploy of %s is undone already", deployTime(seenAt)));
    else if (undo)
      out.error = base::fail(base::format("the newest deploy to undo is now the one of %s: look again before undoing",
                                          deployTime(undo->at)));
    else
      out.error = base::fail("there is no deploy by Tessary to undo here");
    return out;
  }
  if (!undo) {
    out.error = base::fail("there is no deploy by Tessary to undo here");
    return out;
  }
  const std::string when = deployTime(undo->at);
  const std::string place = where(r);
  core::ShResult run = targetOf(r)->sh(cancel, undoScript(shellDir(r.dir), undo->stamp), "");
  std::string failure;
  if (!run.ok())
    failure = base::format("%v %s", run.status.error().message(), base::lastLines(run.output, 3));
  else if (run.output.find("NOPREV") != std::string::npos)
    failure = base::format("the files kept before the deploy of %s are no longer on %s (Tessary keeps the last %d)",
                           when, place, kKeptDeploys);
  else if (run.output.find("DONE") == std::string::npos)
    failure = base::lastLines(run.output, 3);
  // A cut run may have ended there: the machine's mark decides, and what
  // is left of the undo then runs on a limit of its own.
  core::Cancel rest = cancel;
  if (!run.ok() && settleUndo(r, undo->stamp) == ThereNow::whole) {
    failure.clear();
    rest = afterCut();
  }
  if (!failure.empty()) {
    {
      deployEntry e;
      e.at = base::nowMs();
      e.op = "rollback";
      e.by = by;
      e.of = undo->stamp;
      e.ok = false;
      e.error = failure;
      addDeployEntry(r.id, e);
    }
    out.error = base::fail(base::format("undoing the deploy of %s on %s: %v", when, place, failure));
    return out;
  }
  auto saved = updateDeployment(r.id, [&](deployRecord& stored) -> base::Status {
    stored.sums = undo->prev_sums;
    stored.deployed = base::nowMs();
    out.record = stored;
    return {};
  });
  if (!saved) {
    out.error = saved;
    return out;
  }
  base::Logf("desk: servers: %s: the deploy of %s undone on %s (by %s)", r.id, when, place, by.empty() ? "?" : by);
  auto warning = installServices(desk, rest, out.record);
  {
    deployEntry e;
    e.at = base::nowMs();
    e.op = "rollback";
    e.by = by;
    e.of = undo->stamp;
    e.files = static_cast<int64_t>(undo->changed.size());
    e.changed = undo->changed;
    // The files went back whatever the services did: the deploy is undone,
    // and the set-up's error is kept beside it.
    e.ok = true;
    e.error = warning ? std::string() : warning.error().message();
    e.warning = warning ? *warning : std::string();
    addDeployEntry(r.id, e);
  }
  out.status = deployStatus(desk, rest, out.record);
  out.status.warning = warning ? *warning : std::string();
  if (!warning) out.error = base::fail(warning.error());
  return out;
}

// A line reads like "Mar 5 14:07 deploy by builder (2 file(s): a.py, b.py)". An undo whose
// services failed has ok set, so it is not shown as FAILED.
std::vector<std::string> histSummary(const std::string& id, size_t n) {
  auto history = deployHist(id);
  std::vector<std::string> out;
  for (auto it = history.rbegin(); it != history.rend() && out.size() < n; ++it) {
    std::string line = deployTime(it->at) + " " + it->op;
    if (!it->by.empty()) line += " by " + it->by;
    if (!it->changed.empty())
      line += base::format(" (%d file(s): %s)", it->changed.size(), joined(base::firstN(it->changed, kSummaryNames)));
    if (!it->ok) line += " FAILED: " + base::clipText(it->error, kSummaryError);
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace tessary::services
