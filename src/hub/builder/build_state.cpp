#include "hub/builder/build_state.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/sys/clock.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/notify.h"
#include "hub/apphost/runs.h"
#include "hub/builder/chat.h"
#include "hub/builder/history.h"
#include "hub/builder/ops.h"
#include "hub/builder/router.h"
#include "hub/builder/show_tools.h"
#include "hub/core/event_stream.h"

namespace tessary::builder {
namespace {

using base::json;

constexpr size_t kStateBodyLimit = 10'000;

// mu guards both maps. The keys are those buildStateAPI builds, such as "chat:notes"; a side run
// can be in pending, in runs or for a moment in both.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<core::Build>> runs;
  std::map<std::string, std::shared_ptr<PendingSide>> pending;
};
Registry& registry() {
  static Registry r;
  return r;
}

struct Notices {
  const char* lang;
  const char* note;
  const char* ready;
  const char* problem;
};
constexpr Notices kNotices[] = {
    {"en", "Tessary went on with this while the page was closed.", "The change is ready.",
     "The build stopped with a problem. Open it to see."},
    {"zh", "页面关闭期间，Tessary 继续完成了这项工作。", "改动已完成。", "构建遇到问题停止了。打开查看。"},
    {"zh-hant", "頁面關閉期間，Tessary 繼續完成了這項工作。", "變更已完成。",
     "建置遇到問題停止了。開啟查看。"},
    {"es", "Tessary siguió con esto mientras la página estaba cerrada.", "El cambio está listo.",
     "La compilación se detuvo por un problema. Ábrela para verlo."},
    {"pt", "O Tessary continuou com isto enquanto a página estava fechada.",
     "A alteração está pronta.", "A construção parou com um problema. Abra para ver."},
};

// Compares whole codes after trimming and lower-casing, so "zh-Hant" finds "zh-hant" and not "zh".
// Anything unknown gets the first row, so English has to stay first.
const Notices& noticesFor(const std::string& lang) {
  std::string want = base::toLowerASCII(base::trimSpace(lang));
  for (const auto& n : kNotices) {
    if (want == n.lang) return n;
  }
  return kNotices[0];
}

// Kinds whose runs are kept in the registry under a key that begins with the kind. Any other kind,
// the empty one included, is taken as an app build.
bool isSideKind(const std::string& kind) {
  return kind == "space" || kind == "discuss" || kind == "chat" || kind == "code" || kind == "agent";
}

// Lenient: a key that is missing or not a string reads as empty, so a state request is not refused
// for it.
std::string textOf(const json& body, std::string_view key) {
  const json* v = bodyKey(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string roleIn(const json& e) { return textIn(e, "role"); }
std::string wordsIn(const json& e) { return textIn(e, "text"); }

// Labels a step with the first non-empty string among path, function and page: "read" with the
// path "index.html" gives "read index.html". Without one the tool's name stands alone.
std::string stepOf(const std::string& name, const json& input) {
  if (input.is_object()) {
    for (const char* key : {"path", "function", "page"}) {
      auto it = input.find(key);
      if (it != input.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        return name + " " + it->get<std::string>();
      }
    }
  }
  return name;
}

}  // namespace

// Enters the build under its key, replacing an earlier one, and returns the function that takes it
// out again. The caller has to run that function at the end, since the registry's strong pointer
// keeps the build alive until then.
std::function<void()> sideRun(const std::string& key, std::shared_ptr<core::Build> build) {
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    r.runs[key] = build;
  }
  // Weak, so a remover kept for long does not hold the build by itself.
  std::weak_ptr<core::Build> weak = build;
  return [key, weak] {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.runs.find(key);
    // Removes the entry only while it is still this build; a newer run under the same key must
    // stay reachable for state and stop.
    if (it != r.runs.end() && it->second == weak.lock()) r.runs.erase(it);
  };
}

// Marks a run as being prepared before there is a build to cancel, so a stop in that gap has
// something to reach. unpendSide takes the mark away.
std::shared_ptr<PendingSide> pendSide(const std::string& key) {
  auto pending = std::make_shared<PendingSide>();
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.pending[key] = pending;
  return pending;
}

void unpendSide(const std::string& key, const std::shared_ptr<PendingSide>& pending) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // The same identity test as in sideRun: a later start under this key keeps its own mark.
  if (auto it = r.pending.find(key); it != r.pending.end() && it->second == pending) r.pending.erase(it);
}

namespace {

std::mutex askEndingsMu;
std::map<std::string, std::shared_ptr<AskEnding>>& askEndings() {
  static std::map<std::string, std::shared_ptr<AskEnding>> m;
  return m;
}

// An app's build ask from its start until its clean-up (the attached files,
// a new app whose agent never started) is done: the build ends a moment
// before that, and the app is not free for a lay-down in between.
bool askOfAppUnderWay(const std::string& id) {
  std::lock_guard lock(askEndingsMu);
  auto it = askEndings().find(id);
  return it != askEndings().end() && it->second->build && it->second->build->Project() == "desk-app:" + id;
}

std::shared_ptr<PendingSide> pendingOf(const std::string& key) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.pending.find(key);
  return it == r.pending.end() ? nullptr : it->second;
}

}  // namespace

std::shared_ptr<PendingSide> pendingSide(const std::string& key) { return pendingOf(key); }

ChangeCheck notWhileBuilt(apphost::Desk& desk, std::string id) {
  return [&desk, id = std::move(id)]() -> base::Status {
    // The ask's mark is looked at first: it lets go of it only once its
    // build is filed, so the look misses neither.
    if (pendingOf("desk-app:" + id)) return base::fail(kBeingBuilt);
    auto b = desk.builder();
    if (b && b->ActiveFor("desk-app:" + id)) return base::fail(kBeingBuilt);
    return {};
  };
}

bool appBusy(apphost::Desk& desk, const std::string& id) {
  return apphost::detail::deskBusy(desk, id) || askOfAppUnderWay(id);
}

base::Status notBusy(apphost::Desk& desk, const std::string& id) {
  if (!appBusy(desk, id)) return {};
  // A folder whose manifest does not read (an agent part way through it)
  // is named by its id.
  auto app = apphost::app(desk.dirs(), id, apphost::AppFacts::inUse);
  std::string name = app && !app->name.empty() ? app->name : id;
  return base::fail(base::Error::busy(base::format("%s is being built right now: try when that finishes", name)));
}

// The returned pointer shares ownership, so it stays valid after the lock is gone even if the run
// is removed meanwhile.
std::shared_ptr<core::Build> sideRunOf(const std::string& key) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.runs.find(key);
  return it == r.runs.end() ? nullptr : it->second;
}

base::Response buildStateAPI(apphost::Desk& desk, const base::Request& r, bool stop) {
  json body;
  if (auto st = base::readJSON(r, kStateBodyLimit, body); !st) return errorAnswer(400, st.error().message());
  std::string id = textOf(body, "id"), kind = textOf(body, "kind"), thread = textOf(body, "thread");
  std::shared_ptr<core::Build> build;
  std::shared_ptr<PendingSide> pending;
  std::string key;
  // The ask getting ready is looked at (and stopped) before its build is
  // looked for: an ask files its build before it looks at its mark and lets
  // go of it, so a stop misses neither.
  const bool side = isSideKind(kind);
  if (side) {
    key = kind == "discuss" ? "discuss:" + id + "/" + thread : kind + ":" + id;
    pending = pendingOf(key);
  } else {
    key = id;
    if (!id.empty()) pending = pendingOf("desk-app:" + id);
  }
  if (stop && pending) pending->stop();
  if (side) {
    build = sideRunOf(key);
  } else {
    if (auto builder = desk.builder()) {
      if (!id.empty()) {
        build = builder->ActiveFor("desk-app:" + id);
      } else if (auto latest = builder->Active(); latest && latest->Project().starts_with("desk-app:")) {
        build = latest;
      }
    }
  }
  if (stop) {
    // A build that had ended as the stop came stays ended, not stopped.
    bool stopped = pending != nullptr;
    if (build) {
      build->Cancel();
      stopped = stopped || build->Stopped();
    }
    return okAnswer({{"stopped", stopped}});
  }
  if (build && !key.empty()) {
    std::lock_guard lock(desk.watchMu);
    desk.watched[key] = base::nowMs();
  }
  const bool starting = pending && !pending->stopped();
  // A side run stays running until what it said is written to its chat (its
  // entry goes once that is done), so a page that waits for its end reads
  // the chat as the run left it, and its own note lands after.
  const bool live = side ? build != nullptr : build && !build->Stopped();
  return okAnswer({{"running", live || starting}});
}

ChatEntries chatEntriesOf(const std::vector<core::Event>& events) {
  ChatEntries out;
  json steps = json::array();
  json shown = json::array();
  auto close = [&] {
    if (!steps.empty()) out.entries.push_back({{"role", "steps"}, {"steps", steps}});
    steps = json::array();
  };
  for (const auto& e : events) {
    if (!e.is_object()) continue;
    std::string type = e.value("type", "");
    if (type == "assistant") {
      auto t = e.find("text");
      if (t == e.end() || !t->is_string() || t->get_ref<const std::string&>().empty()) continue;
      close();
      out.entries.push_back({{"role", "ai"}, {"text", *t}});
    } else if (type == "error") {
      // An error the stop brought about (the agent ended) is no failure.
      if (auto st = e.find("stopped"); st != e.end() && st->is_boolean() && st->get<bool>()) continue;
      close();
      auto m = e.find("message");
      std::string text = m != e.end() && m->is_string() && !m->get_ref<const std::string&>().empty()
                             ? m->get<std::string>()
                             : "the AI failed";
      out.entries.push_back({{"role", "bad"}, {"text", text}});
      out.failed = true;
    } else if (type == "tool_call") {
      auto name = e.find("name");
      auto input = e.find("input");
      if (name == e.end() || !name->is_string() || input == e.end()) continue;
      std::string tool = name->get<std::string>();
      json entry = chatShowEntry(tool, *input);
      if (entry.is_null()) {
        steps.push_back(stepOf(tool, *input));
        continue;
      }
      if (entry["role"] == "walk") {
        for (auto it = shown.begin(); it != shown.end(); ++it) {
          if ((*it)["role"] == "walk" && (*it)["title"] == entry["title"]) {
            shown.erase(it);
            break;
          }
        }
      }
      shown.push_back(std::move(entry));
    }
  }
  close();
  for (auto& s : shown) out.entries.push_back(std::move(s));
  return out;
}

std::string askEntryText(const std::string& words, const std::vector<std::string>& files) {
  return files.empty() ? words : words + "\n\n\U0001F4CE " + base::join(files, ", ");
}

size_t mergeRun(json& list, const ChatEntries& made, bool ended, const RunTurn& turn, const json& note) {
  if (!list.is_array()) list = json::array();
  // The run's part of the chat follows its ask, when the page logged it.
  std::optional<size_t> from;
  for (size_t i = list.size(); i-- > 0;) {
    if (roleIn(list[i]) != "user") continue;
    if (wordsIn(list[i]) == turn.ask) from = i + 1;
    break;
  }
  if (!from) {
    if (!turn.ask.empty()) list.push_back({{"role", "user"}, {"text", turn.ask}});
    from = list.size();
  }
  // What the page logged of the run: step lines and errors by their words,
  // answers where they stand (one begun by deltas may be completed).
  std::multiset<std::string> lines, bads;
  std::vector<size_t> answers;
  bool compared = false;
  for (size_t i = 0; i < list.size(); i++) {
    const json& e = list[i];
    std::string role = roleIn(e);
    if (role == "compare" && !turn.before.empty() && textIn(e, "before") == turn.before) compared = true;
    if (i < *from) continue;
    if (role == "steps" && e.contains("steps") && e["steps"].is_array()) {
      for (const auto& line : e["steps"]) {
        if (line.is_string()) lines.insert(line.get<std::string>());
      }
    } else if (role == "step") {
      lines.insert(textIn(e, "line"));
    } else if (role == "bad") {
      bads.insert(wordsIn(e));
    } else if (role == "ai") {
      answers.push_back(i);
    }
  }
  auto take = [](std::multiset<std::string>& set, const std::string& key) {
    auto it = set.find(key);
    if (it == set.end()) return false;
    set.erase(it);
    return true;
  };
  auto answered = [&](const std::string& text) {
    for (int prefix = 0; prefix < 2; prefix++) {
      for (auto it = answers.begin(); it != answers.end(); ++it) {
        std::string had = wordsIn(list[*it]);
        bool same = prefix ? !had.empty() && text.starts_with(had) : had == text;
        if (!same) continue;
        if (prefix) list[*it]["text"] = text;
        answers.erase(it);
        return true;
      }
    }
    return false;
  };
  json added = json::array();
  bool asked = false;
  for (const auto& e : made.entries) {
    std::string role = roleIn(e);
    if (role == "steps") {
      json missing = json::array();
      for (const auto& line : e["steps"]) {
        if (!take(lines, line.get<std::string>())) missing.push_back(line);
      }
      if (!missing.empty()) added.push_back({{"role", "steps"}, {"steps", missing}});
    } else if (role == "ai") {
      if (!answered(wordsIn(e))) added.push_back(e);
    } else if (role == "bad") {
      if (!take(bads, wordsIn(e))) added.push_back(e);
    } else {
      // What the agent showed: the page adds it only once the run has ended.
      if (role == "choose" || role == "storyboard" || role == "options" || role == "schoose") asked = true;
      added.push_back(e);
    }
  }
  if (ended && !made.failed && !asked && !turn.before.empty() && !compared) {
    added.push_back({{"role", "compare"}, {"before", turn.before}});
  }
  list.push_back(note);
  for (auto& e : added) list.push_back(std::move(e));
  return added.size();
}

void TurnAtEnd::write(json ask, json sent, const std::function<void(json)>& write) {
  json out = json::array({ask});
  // Held through the write: a run ending meanwhile finds the turn written.
  std::lock_guard lock(mu_);
  if (written_) return;
  written_ = wordsIn(ask);
  if (kept_ && kept_->whole) {
    // The run's entries stand for what was sent of them too.
    RunTurn turn = kept_->turn.value_or(RunTurn{});
    turn.ask = *written_;
    mergeRun(out, kept_->made, kept_->ended, turn, kept_->note);
  } else {
    for (auto& e : sent) out.push_back(std::move(e));
    if (kept_) {
      out.push_back(kept_->note);
      for (const auto& e : kept_->made.entries) out.push_back(e);
    }
  }
  write(std::move(out));
}

std::optional<std::string> TurnAtEnd::handOver(const ChatEntries& made, bool ended,
                                               const std::optional<RunTurn>& turn, bool whole,
                                               const json& note) {
  std::lock_guard lock(mu_);
  if (written_) return written_;
  kept_ = Kept{made, ended, turn, whole, note};
  return std::nullopt;
}

namespace {

thread_local std::shared_ptr<TurnAtEnd> turnOfThisThread;

// The turn a side run for `chatPath` begun now hands its unwatched end to.
std::shared_ptr<TurnAtEnd> turnWrittenAtEnd(const std::string& chatPath) {
  if (!turnOfThisThread || turnOfThisThread->chatPath() != chatPath) return nullptr;
  return turnOfThisThread;
}

// The person told of a run that ended with its page closed, unless a page
// followed it or notifications are off.
void tellUnwatched(apphost::Desk& desk, const std::string& key, const std::string& title,
                   const std::string& body, bool failed) {
  const Notices& notices = noticesFor(apphost::deskLang());
  int64_t seen = 0;
  {
    std::lock_guard lock(desk.watchMu);
    if (auto it = desk.watched.find(key); it != desk.watched.end()) seen = it->second;
  }
  if (base::nowMs() - seen < kWatchedMs || !apphost::notifyOn()) return;
  std::string text = failed ? notices.problem : !body.empty() ? body : notices.ready;
  if (auto st = apphost::notify(title, text); !st) {
    base::Logf("notify: build of %s: %v", key, st.error().message());
  }
}

void finishUnwatchedRun(apphost::Desk& desk, const std::string& chatPath, const std::string& key,
                        const std::string& title, const std::string& body,
                        const std::vector<core::Event>& events, const std::optional<RunTurn>& turn,
                        bool whole, TurnAtEnd* asker) {
  ChatEntries made = chatEntriesOf(events);
  tagChat(made.entries, key);
  const json note = {{"role", "note"}, {"text", noticesFor(apphost::deskLang()).note}};
  size_t count = made.entries.size();
  bool ended = std::any_of(events.begin(), events.end(), [](const core::Event& e) {
    return e.is_object() && e.value("type", "") == "done";
  });
  std::optional<RunTurn> merged = turn;
  if (asker) {
    auto written = asker->handOver(made, ended, turn, whole, note);
    if (!written) {
      base::Logf("desk: %s finished with its page closed (%d entries for its turn)", key, count);
      return tellUnwatched(desk, key, title, body, made.failed);
    }
    // Merged after the turn its asker wrote.
    if (whole) {
      merged = turn.value_or(RunTurn{});
      merged->ask = *written;
    }
  }
  // A failed write leaves the chat without these entries; the build is over.
  if (merged) {
    (void)updateChat(chatPath, [&](json& list) { count = mergeRun(list, made, ended, *merged, note); });
  } else {
    json added = json::array({note});
    for (const auto& e : made.entries) added.push_back(e);
    (void)appendChat(chatPath, added);
  }
  base::Logf("desk: %s finished with its page closed (%d entries added to its chat)", key, count);
  tellUnwatched(desk, key, title, body, made.failed);
}

}  // namespace

TurnWrittenAtEnd::TurnWrittenAtEnd(std::shared_ptr<TurnAtEnd> turn)
    : previous_(std::exchange(turnOfThisThread, std::move(turn))) {}

TurnWrittenAtEnd::~TurnWrittenAtEnd() { turnOfThisThread = std::move(previous_); }

void finishUnwatchedChat(apphost::Desk& desk, const std::string& chatPath, const std::string& key,
                         const std::string& title, const std::string& body,
                         const std::vector<core::Event>& events, const std::optional<RunTurn>& turn) {
  finishUnwatchedRun(desk, chatPath, key, title, body, events, turn, turn.has_value(), nullptr);
}

void finishUnwatched(apphost::Desk& desk, const std::string& appID,
                     const std::vector<core::Event>& events, const std::optional<RunTurn>& turn) {
  std::string title = appID;
  if (auto app = apphost::app(desk.dirs(), appID); app && !app->name.empty()) title = app->name;
  finishUnwatchedChat(desk, histDir(appID) + "/chat.json", appID, title, "", events, turn);
}

base::Response keepSide(apphost::Desk& desk, std::shared_ptr<core::Build> build,
                        const std::string& watcher, const std::string& key,
                        const std::string& chatPath, const std::string& title,
                        const std::string& body, std::function<void()> after, core::KeepFrom from,
                        std::optional<RunTurn> turn) {
  auto remove = sideRun(key, build);
  auto held = desk.shared_from_this();
  // The whole run is kept for a merge.
  if (turn) from = core::KeepFrom::start;
  const bool whole = from == core::KeepFrom::start;
  return core::streamEventsKeep(
      build, watcher,
      [held, remove, key, chatPath, title, body, after, turn, whole,
       asker = turnWrittenAtEnd(chatPath)](std::vector<core::Event> kept, bool wentOn) {
        if (wentOn) finishUnwatchedRun(*held, chatPath, key, title, body, kept, turn, whole, asker.get());
        if (after) after();
        remove();
      },
      {}, from);
}

void AskEnding::finish() {
  std::lock_guard lock(mu_);
  // Set under the mutex, so a waiter can't check the flag and then miss the wake-up.
  ended_ = true;
  cv_.notify_all();
}

bool AskEnding::waitEnded(std::chrono::milliseconds longest) {
  std::unique_lock lock(mu_);
  // The condition is tested first, so a finish that came before the wait returns true at once;
  // false means the time ran out.
  return cv_.wait_for(lock, longest, [&] { return ended_; });
}

// A newer ask takes over the key. The older ending stays valid for those who already hold it.
std::shared_ptr<AskEnding> beginAsk(const std::string& key, std::shared_ptr<core::Build> build) {
  auto ending = std::make_shared<AskEnding>();
  ending->build = std::move(build);
  std::lock_guard lock(askEndingsMu);
  askEndings()[key] = ending;
  return ending;
}

void endAsk(const std::string& key, const std::shared_ptr<AskEnding>& ending) {
  {
    std::lock_guard lock(askEndingsMu);
    // Erases only its own entry, but finishes its ending in any case, so those waiting on a
    // replaced ask are woken too.
    if (auto it = askEndings().find(key); it != askEndings().end() && it->second == ending) {
      askEndings().erase(it);
    }
  }
  ending->finish();
}

// How long an ask waits for the build that holds its slot: a moment for one
// at work, which is busy; longer for one that was stopped, which frees the
// slot once its agent is gone, and on a busy machine that takes seconds.
namespace {
std::chrono::milliseconds endingWait(core::Build& build) {
  return build.Stopped() ? std::chrono::seconds(15) : std::chrono::seconds(1);
}
}  // namespace

// Waits for the build to end, then for its clean-up: at most 1 + 12 seconds for one at work, 15 +
// 12 for a stopped one. It reports nothing, so the caller still has to check whether the project
// is busy.
void awaitEarlierAsk(const std::string& key) {
  std::shared_ptr<AskEnding> e;
  {
    std::lock_guard lock(askEndingsMu);
    auto it = askEndings().find(key);
    if (it == askEndings().end()) return;
    // The pointer is copied out so that the wait runs without the lock, which endAsk needs before
    // it can finish this ending.
    e = it->second;
  }
  // A build that still runs is busy; one that has ended is being cleaned up.
  if (!e->build->Finished().waitFor(endingWait(*e->build))) return;
  e->waitEnded(std::chrono::seconds(12));
}

// Returns at once when the slot is free or held by a build at work, and otherwise gives up after
// 100 looks of up to 100 ms, about ten seconds. The caller must try to start to learn the outcome.
void awaitStoppedSide(core::Builder& builder) {
  constexpr auto kLook = std::chrono::milliseconds(100);
  constexpr int kLooks = 100;
  for (int i = 0; i < kLooks; ++i) {
    // Asked anew each round, because another build may have taken the slot in the meantime.
    auto side = builder.Side();
    // One that has ended is only being cleaned up: its slot frees soon.
    if (!side || !(side->Stopped() || side->Finished().fired())) return;
    // Its end wakes the wait; a build that has ended but still holds the
    // slot is being finished, so look again after the pause.
    if (side->Finished().fired()) {
      std::this_thread::sleep_for(kLook);
    } else {
      side->Finished().waitFor(kLook);
    }
  }
}

std::shared_ptr<core::Build> startSideWhenFree(core::Builder& builder, core::LocalTools tools,
                                               core::BuildRequest request) {
  // Passes copies, because a refused start needs tools and request again for the second try below.
  if (auto build = builder.StartSide(tools, request)) return build;
  // The slot may have freed since: then the second start takes it.
  if (auto side = builder.Side()) {
    // Still going after the wait means really busy, and the caller gets nullptr.
    if (!side->Finished().waitFor(endingWait(*side))) return nullptr;
    awaitStoppedSide(builder);
  }
  return builder.StartSide(std::move(tools), std::move(request));
}

bool chatInUse(apphost::Desk& desk, const std::string& key) {
  // The keys a run of this chat goes by: its own, or "chat:" before it.
  const std::string keys[] = {key, "chat:" + key};
  for (const auto& k : keys) awaitEarlierAsk(k);
  for (const auto& k : keys) {
    if (pendingOf(k) || sideRunOf(k)) return true;
  }
  if (pendingOf("desk-app:" + key)) return true;
  auto builder = desk.builder();
  return builder && builder->ActiveFor("desk-app:" + key) != nullptr;
}

void registerBuildStateOps() {
  // Both operations share one handler and differ only in the stop flag; it reads the body itself,
  // so the parsed arguments go unused.
  registerOp("build_state", [](apphost::Desk& d, const base::Request& r, const json&) {
    return buildStateAPI(d, r, false);
  });
  registerOp("build_stop", [](apphost::Desk& d, const base::Request& r, const json&) {
    return buildStateAPI(d, r, true);
  });
}

}  // namespace tessary::builder
