// Builds that outlive their page: the desk ops "build_state" and
// "build_stop", with which a page that opens later finds a running build,
// follows it and stops it; the registry of side runs (the desk's AI
// sessions other than app builds); and a build that ended with nobody
// watching, whose events become entries of its chat.json and, unless a
// page followed it, a desktop notification. The registry has its own lock;
// the desk's `watched` is guarded by its watchMu.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/builder/history.h"
#include "hub/builder/show_tools.h"
#include "hub/core/builds.h"
#include "hub/core/event_stream.h"

namespace tessary::builder {

// A poll of build_state this recent means a page follows the build.
inline constexpr int64_t kWatchedMs = 6000;

// Registers a side build under `key` (replacing any build there); the
// result removes the entry, but only while it is still that build.
std::function<void()> sideRun(const std::string& key, std::shared_ptr<core::Build> build);
// An ask that is getting ready to start its side build (reading state,
// waiting for a stopped run): a stop of its key finds it meanwhile, and the
// ask then starts nothing. Safe from any thread.
class PendingSide {
 public:
  void stop() { stopped_.store(true); }
  bool stopped() const { return stopped_.load(); }

 private:
  std::atomic<bool> stopped_{false};
};
// Registers a starting ask under `key`; unpendSide removes it, but only
// while it is still that one.
std::shared_ptr<PendingSide> pendSide(const std::string& key);
void unpendSide(const std::string& key, const std::shared_ptr<PendingSide>& pending);
// The ask getting ready under `key`, or none.
std::shared_ptr<PendingSide> pendingSide(const std::string& key);
// The side build registered under `key`, or none.
std::shared_ptr<core::Build> sideRunOf(const std::string& key);

// The check an Undo or Restore of the app `id` makes under the app
// folder's lock: refused while a build of the app runs or its ask is
// getting ready (known before it keeps its version), since a version put
// back then is mixed with what the agent writes next, and an Undo would use
// up the version the build kept.
ChangeCheck notWhileBuilt(apphost::Desk& desk, std::string id);
inline constexpr const char* kBeingBuilt =
    "a build is changing this app right now; go back to a version when the build is done";

// Whether the app is busy: a build of it runs, it has a run going, or its
// build ask, whose build has ended, is still cleaning up after it (its
// attached files, a new app whose agent never started, by the app's id).
// The one check for every change of the app from outside its build (a
// move, a new link, a repair, a lay-down), so none lands in that gap.
bool appBusy(apphost::Desk& desk, const std::string& id);

// The check a lay-down of an app's code from elsewhere (a backup restore,
// a Drive copy, a bring from the phone) makes under the app folder's lock
// and the desk's appsMu, which a build ask holds until its build is filed:
// refused, with kind busy, while appBusy, since code laid down then takes
// the agent's later writes, and the person is told it is done while the
// build goes on changing it.
[[nodiscard]] base::Status notBusy(apphost::Desk& desk, const std::string& id);

// "build_state" (stop false) and "build_stop" (stop true).
base::Response buildStateAPI(apphost::Desk& desk, const base::Request& r, bool stop);


struct ChatEntries {
  base::json entries = base::json::array();
  bool failed = false;
};
ChatEntries chatEntriesOf(const std::vector<core::Event>& events);

// The turn of a run whose page writes the chat as the run goes: the ask as
// the page logs it (when the chat's last "user" entry is that ask, the run's
// part of the chat follows it) and, for an app build, the version kept
// before it changed the app ("" for none).
struct RunTurn {
  std::string ask;
  std::string before;
};
// The chat's text of an ask: its words, and the names of its files.
std::string askEntryText(const std::string& words, const std::vector<std::string>& files);

// Merges the entries `made` of a whole run (`ended`: it said "done") into
// `list`, a chat that its page wrote part of before it went away: `note`,
// then each entry the run's part of the chat lacks, in the run's order. A
// step counts once for each time the page logged it, an answer the page had
// only begun is completed where it stands, and a run that ended well and
// asked the person nothing gets the compare entry of `turn.before` unless
// the chat has one. A chat whose last ask is not the turn's gets the ask
// first. Gives the number of entries added, the note not counted.
size_t mergeRun(base::json& list, const ChatEntries& made, bool ended, const RunTurn& turn,
                const base::json& note);

// A build that ended with its page closed: its entries are appended to the
// chat after a note (with `turn`, the events are the whole run's, merged in
// by mergeRun), and the person is told unless a page followed it or
// notifications are off. An empty body is the "ended well" text.
void finishUnwatchedChat(apphost::Desk& desk, const std::string& chatPath, const std::string& key,
                         const std::string& title, const std::string& body,
                         const std::vector<core::Event>& events,
                         const std::optional<RunTurn>& turn = std::nullopt);
// The same for an app build, titled with the app's name; `turn.before` is
// the version the build kept before it changed the app ("" for a new app
// or a stopped build).
void finishUnwatched(apphost::Desk& desk, const std::string& appID,
                     const std::vector<core::Event>& events,
                     const std::optional<RunTurn>& turn = std::nullopt);

// A turn that its asker writes into the chat (the Agent's turn at the run's
// end, an ask from the phone when its answer has passed). When the run's
// page went away meanwhile, the run's end hands what it said to the turn if
// the asker is still to write, so the ask and every entry of the run land in
// one write and a reader never finds the answer before its ask; once the
// turn is written, the run's end merges its entries in after it.
class TurnAtEnd {
 public:
  explicit TurnAtEnd(std::string chatPath) : path_(std::move(chatPath)) {}
  const std::string& chatPath() const { return path_; }
  // The asker's write: `write` gets the turn, `ask` then the run's entries,
  // `sent` being those the asker received. Once only.
  void write(base::json ask, base::json sent, const std::function<void(base::json turn)>& write);
  // The run's end with nobody watching (`whole`: `made` is every entry of
  // the run, not only those after its reader went away, as it is with a
  // `turn`): nothing when the asker takes the entries, else the words of
  // the ask the asker wrote.
  std::optional<std::string> handOver(const ChatEntries& made, bool ended, const std::optional<RunTurn>& turn,
                                      bool whole, const base::json& note);

 private:
  struct Kept {
    ChatEntries made;
    bool ended = false;
    std::optional<RunTurn> turn;
    bool whole = false;
    base::json note;
  };
  const std::string path_;
  std::mutex mu_;
  std::optional<Kept> kept_;
  std::optional<std::string> written_;
};

// While it lives, a side run begun on this thread (keepSide) whose chat is
// `turn`'s hands its unwatched end to `turn`.
class TurnWrittenAtEnd {
 public:
  explicit TurnWrittenAtEnd(std::shared_ptr<TurnAtEnd> turn);
  ~TurnWrittenAtEnd();
  TurnWrittenAtEnd(const TurnWrittenAtEnd&) = delete;
  TurnWrittenAtEnd& operator=(const TurnWrittenAtEnd&) = delete;

 private:
  std::shared_ptr<TurnAtEnd> previous_;
};

// A side session's answer: registers the build under `key`, streams its
// events under `watcher`, and when it ended with nobody watching writes
// them to `chatPath`; then `after` runs (on a worker thread), and the entry
// is removed only once it has returned, so a page that waits for the run to
// end reads the chat that `after` completed. KeepFrom::start, for a page
// that writes the turn only at its end: what is written is every entry of
// the run. With `turn`, for a page that writes the turn as it goes, the
// whole run is merged in (mergeRun), whatever the page wrote. Begun within
// a TurnWrittenAtEnd for `chatPath`, the run hands that turn what it would
// have written.
base::Response keepSide(apphost::Desk& desk, std::shared_ptr<core::Build> build,
                        const std::string& watcher, const std::string& key,
                        const std::string& chatPath, const std::string& title,
                        const std::string& body, std::function<void()> after = {},
                        core::KeepFrom from = core::KeepFrom::leaving,
                        std::optional<RunTurn> turn = std::nullopt);

// The end of an ask's clean-up. The page sees the stream end a moment
// before the ask has freed its slot and kept its session; a next ask of the
// same thing waits for this rather than being refused as busy.
struct AskEnding {
  std::shared_ptr<core::Build> build;
  void finish();
  // Whether it ended within `longest`.
  bool waitEnded(std::chrono::milliseconds longest);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

// The endings of the asks under way, by the ask's key: an ask registers
// its ending as its build starts and ends it when its clean-up is done;
// the next ask of the same key first awaits the last one (at most 12 s,
// and only when its build has ended within a second).
std::shared_ptr<AskEnding> beginAsk(const std::string& key, std::shared_ptr<core::Build> build);
void endAsk(const std::string& key, const std::shared_ptr<AskEnding>& ending);
void awaitEarlierAsk(const std::string& key);

// Before a side session's turn: while the Builder's side build is one that
// was stopped (or has ended and is being cleaned up), looks again every
// 100 ms, at most 100 times; returns at once when there is none or it is
// still at work.
void awaitStoppedSide(core::Builder& builder);

// StartSide, and when the slot is held by a build that ends within a second
// (its stream done, its clean-up under way) or one that was stopped and is
// ending, once more after it has gone: an ask sent right after another
// session's turn, or right after a Stop, is not refused as busy.
std::shared_ptr<core::Build> startSideWhenFree(core::Builder& builder, core::LocalTools tools,
                                               core::BuildRequest request);

// Whether a run, or an ask getting ready, still holds the chat of `key` (a
// chat id: an app's, "space:<id>", "agent:<key>", "tessary:fix"); a run
// that has just ended is first given the moment its clean-up takes.
bool chatInUse(apphost::Desk& desk, const std::string& key);
inline constexpr const char* kChatInUse =
    "the AI is still at work in this chat: start a new one when it has finished";

// Registers "build_state" and "build_stop" with the desk API router.
void registerBuildStateOps();

}  // namespace tessary::builder
