// Long-job watches: setting one, the loop that checks it, the file that
// keeps them, and the desk op, on a test clock with stand-in checks.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "base/sys/clock.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/core/dirs.h"
#include "hub/talk/neighbours.h"
#include "hub/talk/threads.h"
#include "hub/talk/watches.h"
#include "test_support.h"

namespace tessary::talk {
namespace {

namespace fs = std::filesystem;
using base::json;
using testing::LogCapture;
using testing::readAll;
using testing::writeAll;
using namespace std::chrono_literals;

// What the loops do, held by the test: each wait lasts until the test lets
// that many waits through, each check answers what the test says after
// the test lets it through, and each loop's end is noted.
class Loops {
 public:
  // Adds n passes to a count shared by all loops: whichever loop wakes first takes one, so with
  // several watches a pass is not tied to a particular one.
  void letWait(int n) {
    std::lock_guard lock(mu_);
    waits_ += n;
    cv_.notify_all();
  }
  // Opens the checks for good: later checks also pass at once and get this same answer until
  // another is set.
  void answerChecks(json answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
    checksLet_ = true;
    cv_.notify_all();
  }
  // True once a check has been entered, even if it is still held. Like the other waits here it
  // gives up after 30 seconds, so a loop that never gets there fails the test and does not hang
  // it.
  bool waitCheckStarted() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return checksStarted_ > 0; });
  }
  bool waitEnded(const std::string& id) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return ended_.count(id) > 0; });
  }
  // Until the loops have asked to wait `n` times in all.
  bool waitWaitsAsked(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return waitsAsked_ >= n; });
  }
  // Returns a copy made under the lock, since loops may still be adding to the list.
  std::vector<json> checks() {
    std::lock_guard lock(mu_);
    return inputs_;
  }

  // Builds the three functions the watch loops call in place of real waiting and running. They
  // keep a pointer to this object and run on the loops' threads, so it has to outlive every loop.
  detail::WatchSeams seams() {
    detail::WatchSeams s;
    s.wait = [this](std::stop_token stop, std::chrono::milliseconds d) {
      std::unique_lock lock(mu_);
      waitsAsked_++;
      lastWait_ = d;
      // Wakes a test that sits in waitWaitsAsked. Tests and loops share one condition variable,
      // which is why it is always notify_all.
      cv_.notify_all();
      // A stop request does not notify cv_ by itself: a stopped loop sees it at the next
      // notification, such as one from letWait or close.
      cv_.wait(lock, [&] { return waits_ > 0 || stop.stop_requested() || closing_; });
      // Checked before a pass is taken, so a stopped loop leaves the passes to the others.
      if (closing_ || stop.stop_requested()) return false;
      waits_--;
      return true;
    };
    s.run = [this](const json& input, const std::string& label) {
      std::unique_lock lock(mu_);
      // Noted before the check is held, so a check that is cancelled halfway still shows up in
      // checks().
      inputs_.push_back(input);
      labels_.push_back(label);
      checksStarted_++;
      cv_.notify_all();
      // Closing also lets a held check go. It then returns whatever answer is set, by default the
      // failing one.
      cv_.wait(lock, [&] { return checksLet_ || closing_; });
      return answer_;
    };
    s.ended = [this](const std::string& id) {
      // Ids are only ever added, so a test may ask about a loop long after it ended.
      std::lock_guard lock(mu_);
      ended_.insert(id);
      cv_.notify_all();
    };
    return s;
  }
  // Frees every loop held in a wait or a check, and any that comes later, because closing_ is not
  // set back.
  void close() {
    std::lock_guard lock(mu_);
    closing_ = true;
    cv_.notify_all();
  }
  std::chrono::milliseconds lastWait() {
    std::lock_guard lock(mu_);
    return lastWait_;
  }
  std::vector<std::string> labels() {
    std::lock_guard lock(mu_);
    return labels_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waits_ = 0, waitsAsked_ = 0, checksStarted_ = 0;
  bool checksLet_ = false, closing_ = false;
  // The answer until a test gives another: a check that fails, so no watch ends as done by
  // accident.
  json answer_ = json{{"ok", false}, {"text", "exit 1 in 0s\n"}};
  std::vector<json> inputs_;
  std::vector<std::string> labels_;
  std::set<std::string> ended_;
  std::chrono::milliseconds lastWait_{0};
};

// Gives each test an empty list, no file, a clock that moves only when told to, and loops that
// stand still until they are let through. The tests can therefore say exactly when a check runs
// and what time it sees.
class Watches : public ::testing::Test {
 protected:
  // The clock and the seams are put in place before any watch is added, since a loop begins to use
  // them as soon as it starts. The last line drops log lines left by earlier tests, which would
  // otherwise satisfy a later contains().
  void SetUp() override {
    detail::resetWatches();
    fs::remove(file());
    base::setClockForTest([t = &now] { return t->load(); });
    detail::setWatchSeams(loops.seams());
    LogCapture::get().take();
  }
  // The loops are released first, so none stays held by this test's object. The clock has to be
  // put back because its function points at now, which goes away with the fixture, and the
  // neighbours because a test's guard refers to its local variables.
  void TearDown() override {
    loops.close();
    detail::resetWatches();
    detail::setWatchSeams({});
    setTalkNeighbours({});
    base::setClockForTest({});
  }
  static std::string file() { return core::DataDir() + "/desk-watches.json"; }
  // Expects status 200 even for refusals, which this op reports as ok false in the body. A body
  // that cannot be parsed is answered with 400, so that case calls watchesAPI directly.
  json api(const json& body) {
    base::Request r;
    r.method = "POST";
    r.body = base::toJSON(body);
    auto w = watchesAPI(r);
    EXPECT_EQ(w.status, 200) << w.body;
    return json::parse(w.body);
  }

  // Atomic because the loops read the clock on their own threads while the test moves it.
  std::atomic<int64_t> now{1'700'000'000'000};
  // Left to the detached loops, which may still be on their way out.
  Loops& loops = *new Loops();
};

// An interval that is too short falls back to the default and is not raised to the minimum: 10
// gives 60, while 15 stays 15. A fraction is cut off, so 15.9 gives 15, and 100000 is capped at
// 3600. The text "90" is not taken as a number and gives 60.
TEST_F(Watches, EveryAndTheMachineAreReadAsTheToolSays) {
  struct Case {
    json input;
    int64_t every;
    std::string on;
  } cases[] = {
      {{{"check", "true"}, {"note", "n"}}, 60, ""},
      {{{"check", "true"}, {"note", "n"}, {"every", 10}}, 60, ""},
      {{{"check", "true"}, {"note", "n"}, {"every", 15}}, 15, ""},
      {{{"check", "true"}, {"note", "n"}, {"every", 15.9}}, 15, ""},
      {{{"check", "true"}, {"note", "n"}, {"every", 100000}}, 3600, ""},
      {{{"check", "true"}, {"note", "n"}, {"every", "90"}}, 60, ""},
      {{{"check", "true"}, {"note", "n"}, {"on", "localhost"}}, 60, ""},
      {{{"check", "true"}, {"note", "n"}, {"on", " this computer "}}, 60, ""},
      {{{"check", "true"}, {"note", "n"}, {"on", " me@box.lan "}}, 60, "me@box.lan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    auto w = watchAdd("shop", "t1", c.input);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->every, c.every);
    // Both names for this machine are stored as an empty string, and blanks around a host name are
    // trimmed.
    EXPECT_EQ(w->on, c.on);
    EXPECT_EQ(w->started, now.load());
    // An id is the letter w and ten more characters.
    EXPECT_TRUE(w->id.size() == 11 && w->id[0] == 'w') << w->id;
  }
  // Every loop waits its own interval before its first check.
  auto list = detail::watchList();
  ASSERT_EQ(list.size(), std::size(cases));
  json stored = json::parse(readAll(file()));
  ASSERT_EQ(stored.size(), std::size(cases));
  // Fields without a value are left out of the file: no "on" for this computer and no "done" while
  // a watch runs. Index 8 is the last case, the one with a real host.
  EXPECT_FALSE(stored[0].contains("on"));
  EXPECT_FALSE(stored[0].contains("done"));
  EXPECT_EQ(stored[8]["on"], "me@box.lan");
}

// A missing check and a blank one get the same message. A host that begins with a dash is refused
// because ssh would read it as an option.
TEST_F(Watches, RefusesWhatCannotBeWatched) {
  struct Case {
    json input;
    std::string error;
  } cases[] = {
      {{{"note", "n"}}, "check: the command that exits 0 once the job has finished"},
      {{{"check", "   "}, {"note", "n"}}, "check: the command that exits 0 once the job has finished"},
      {{{"check", "true"}, {"on", "wsl:Ubuntu"}}, "on: a host name from the ssh config, or empty for this computer"},
      {{{"check", "true"}, {"on", "-oProxyCommand=x"}}, "on: a host name from the ssh config, or empty for this computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    auto w = watchAdd("shop", "t1", c.input);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), c.error);
  }
  EXPECT_TRUE(detail::watchList().empty());
  // A refused watch leaves no trace: nothing in the list, and the file is not even created.
  EXPECT_FALSE(fs::exists(file()));
}

// Without a note, or with a blank one, the check command stands in for it. Line breaks are
// flattened first and the result is then clipped to 80, so the note fits on one line of a log or a
// list.
TEST_F(Watches, AnEmptyNoteIsTheCheckOnOneLine) {
  auto shortOne = watchAdd("shop", "t", json{{"check", "test -f /tmp/done"}});
  ASSERT_TRUE(shortOne);
  EXPECT_EQ(shortOne->note, "test -f /tmp/done");
  std::string longCheck = "while true;\n  do test -f /a/very/long/path/that/goes/on/and/on/done && break;\n"
                          "  sleep 5; done; tail -5 /var/log/the-job.log";
  auto longOne = watchAdd("shop", "t", json{{"check", longCheck}, {"note", "  "}});
  ASSERT_TRUE(longOne);
  EXPECT_EQ(longOne->note, base::clipText(base::oneLine(longCheck), 80));
  EXPECT_EQ(longOne->note.find('\n'), std::string::npos);
  EXPECT_LE(longOne->note.size(), 80u);
}

// The file starts with 19 running watches and one that is done. The next watch is the twentieth
// running one and is accepted, the one after it is refused, and the list holds 19 + 1 + 1 = 21.
TEST_F(Watches, TheTwentyFirstRunningWatchIsRefusedAndADoneOneDoesNotCount) {
  json seeded = json::array();
  for (int i = 0; i < 19; i++) {
    seeded.push_back({{"id", "w00000000" + std::to_string(10 + i)}, {"app", "shop"}, {"thread", "t"},
                      {"check", "false"}, {"note", "n"}, {"every", 60}, {"started", now.load()}, {"ok", false}});
  }
  seeded.push_back({{"id", "wdone000000"}, {"app", "shop"}, {"thread", "t"}, {"check", "true"}, {"note", "n"},
                    {"every", 60}, {"started", now.load()}, {"done", now.load()}, {"ok", true}, {"out", "exit 0"}});
  // Written after SetUp has emptied the list and before the first watchAdd, which then counts the
  // watches from the file.
  writeAll(file(), base::toJSON(seeded));
  auto twentieth = watchAdd("shop", "t", json{{"check", "true"}, {"note", "20th"}});
  ASSERT_TRUE(twentieth) << twentieth.error().message();
  auto extra = watchAdd("shop", "t", json{{"check", "true"}, {"note", "21st"}});
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message(), "20 jobs are being watched already: wait for one to end");
  EXPECT_EQ(detail::watchList().size(), 21u);
}

// Follows one watch from being set to being taken out: one wait of its own interval, one check,
// then the result in the list, the file and the log.
TEST_F(Watches, APassingCheckEndsTheWatchAndIsKeptInTheFile) {
  auto w = watchAdd("space:lab", "t9", json{{"check", "test -f done"}, {"note", "the \"sync\""}, {"every", 20},
                                           {"on", "box"}});
  ASSERT_TRUE(w);
  // The answer is set before the wait is let through, so the check does not pause. The blanks
  // around its text are there to show that the stored output is trimmed.
  loops.answerChecks(json{{"ok", true}, {"text", "  exit 0 in 0s\nall synced\n  "}});
  loops.letWait(1);
  ASSERT_TRUE(loops.waitEnded(w->id));
  EXPECT_EQ(loops.lastWait(), 20s);
  ASSERT_EQ(loops.checks().size(), 1u);
  // The check is handed the stored command and host, with a time limit of 60 that does not follow
  // the interval of 20.
  EXPECT_EQ(loops.checks()[0], (json{{"command", "test -f done"}, {"on", "box"}, {"timeout", 60}}));
  EXPECT_EQ(loops.labels()[0], "watch space:lab");
  // The whole file is compared as text, so this also fixes the order of the fields, the indent of
  // one space and the escaping of the quotes in the note.
  std::string expected = "[\n {\n  \"id\": \"" + w->id +
                         "\",\n  \"app\": \"space:lab\",\n  \"thread\": \"t9\",\n  \"on\": \"box\",\n"
                         "  \"check\": \"test -f done\",\n  \"note\": \"the \\\"sync\\\"\",\n  \"every\": 20,\n"
                         "  \"started\": " + std::to_string(now.load()) + ",\n  \"done\": " +
                         std::to_string(now.load()) +
                         ",\n  \"ok\": true,\n  \"out\": \"exit 0 in 0s\\nall synced\"\n }\n]";
  EXPECT_EQ(readAll(file()), expected);
  EXPECT_TRUE(LogCapture::get().contains("desk: watch \"the \\\"sync\\\"\" of space:lab is done"));

  // Cancelling it afterwards keeps its end and takes it out.
  json gone = api(json{{"op", "cancel"}, {"id", w->id}});
  // The reply holds the result the check gave: ok stays true, where a cancel that ended the watch
  // itself would have no passing check to report.
  EXPECT_EQ(gone["ok"], true);
  EXPECT_EQ(gone["watch"]["ok"], true);
  EXPECT_EQ(gone["watch"]["done"], now.load());
  EXPECT_EQ(api(json{{"op", "list"}})["watches"], json::array());
  // Taking out the last watch leaves an empty array in the file and does not delete it.
  EXPECT_EQ(readAll(file()), "[]");
}

// The limit is strict. At exactly kWatchDayMs after the start a failing check still leads to
// another wait, and one millisecond later it ends the watch.
TEST_F(Watches, AFailingCheckIsGivenUpOnlyAfterADay) {
  auto w = watchAdd("shop", "t", json{{"check", "false"}, {"note", "pull"}});
  ASSERT_TRUE(w);
  loops.answerChecks(json{{"ok", false}, {"text", "exit 1 in 0s\nnot yet"}});
  // A failing check a full day after the start: the loop waits again.
  now += kWatchDayMs;
  loops.letWait(1);
  // The second request to wait shows that the first check was fully dealt with, so moving the
  // clock now cannot affect it.
  ASSERT_TRUE(loops.waitWaitsAsked(2));
  EXPECT_EQ(loops.checks().size(), 1u);
  // The next one ends past the day.
  now += 1;
  loops.letWait(1);
  ASSERT_TRUE(loops.waitEnded(w->id));
  auto list = detail::watchList();
  ASSERT_EQ(list.size(), 1u);
  // A watch that was given up stays in the list like a finished one, with ok false and the last
  // output after the explanation.
  EXPECT_FALSE(list[0].ok);
  EXPECT_EQ(list[0].out,
            "Tessary stopped watching after a day; the check never passed. Its last output:\nexit 1 in "
            "0s\nnot yet");
  EXPECT_TRUE(LogCapture::get().contains("desk: watch \"pull\" of shop given up"));
}

// The cancel arrives while the check is held, and the check passes only afterwards. That late
// success must not bring the watch back, change the file or be logged as done.
TEST_F(Watches, ACancelDuringACheckWins) {
  auto w = watchAdd("shop", "t", json{{"check", "sleep 100"}, {"note", "long"}});
  ASSERT_TRUE(w);
  loops.letWait(1);
  // Makes sure the check is really under way, since a cancel during the wait would take another
  // path.
  ASSERT_TRUE(loops.waitCheckStarted());
  json cancelled = api(json{{"op", "cancel"}, {"id", w->id}});
  EXPECT_EQ(cancelled["ok"], true);
  EXPECT_EQ(cancelled["watch"]["done"], now.load());
  std::string afterCancel = readAll(file());
  EXPECT_EQ(afterCancel, "[]");
  // The clock moves on so that a late write would carry a different time from the cancel.
  now += 5000;
  loops.answerChecks(json{{"ok", true}, {"text", "exit 0 in 0s\n"}});
  // The loop's end is noted for a cancelled watch too, so the checks below look at a loop that has
  // finished and not at one still about to write.
  ASSERT_TRUE(loops.waitEnded(w->id));
  EXPECT_EQ(readAll(file()), afterCancel);
  EXPECT_FALSE(LogCapture::get().contains("desk: watch \"long\" of shop is done"));
}

// Deleting a thread removes its watches from the list and the file at once and stops their loops,
// while a watch of another thread in the same app goes on.
TEST_F(Watches, ADeletedThreadTakesItsWatchesWithIt) {
  auto gone = newThread("shop", "Import");
  auto stays = newThread("shop", "Backup");
  ASSERT_TRUE(gone && stays);
  auto mine = watchAdd("shop", gone->id, json{{"check", "test -f import-done"}, {"note", "the import"}});
  auto other = watchAdd("shop", stays->id, json{{"check", "test -f backup-done"}, {"note", "the backup"}});
  ASSERT_TRUE(mine && other);
  ASSERT_TRUE(deleteThread("shop", gone->id));
  json listed = api(json::object());
  ASSERT_EQ(listed["watches"].size(), 1u) << listed;
  EXPECT_EQ(listed["watches"][0]["id"], other->id);
  EXPECT_EQ(json::parse(readAll(file())).size(), 1u);
  // Its loop checks nothing more and tells of no end.
  loops.answerChecks(json{{"ok", true}, {"text", "exit 0 in 0s\n"}});
  // Wakes both loops. The stopped one leaves without using a pass, and the other takes one and
  // runs its check.
  loops.letWait(2);
  ASSERT_TRUE(loops.waitEnded(mine->id));
  ASSERT_TRUE(loops.waitEnded(other->id));
  // Each recorded check must belong to the thread that stayed, so the stopped loop ran none, not
  // even one whose result was thrown away.
  for (const auto& c : loops.checks()) EXPECT_EQ(c["command"], "test -f backup-done");
  EXPECT_FALSE(LogCapture::get().contains("desk: watch \"the import\""));
  EXPECT_TRUE(LogCapture::get().contains("desk: watch \"the backup\" of shop is done"));
}

// The app's threads move with its link: so do their watches, and the page
// of the app under its new link is the one that continues them.
TEST_F(Watches, AnAppsWatchesFollowItsChangeOfLink) {
  auto mine = watchAdd("shop", "t1", json{{"check", "test -f import-done"}, {"note", "the import"}});
  auto other = watchAdd("lab", "t2", json{{"check", "test -f other-done"}, {"note", "other"}});
  ASSERT_TRUE(mine && other);
  // Renamed while both loops are waiting, so the loop of the first watch began under the old link
  // and has to end under the new one. The watch of "lab" must keep its app.
  renameAppWatches("shop", "store");
  json listed = api(json::object());
  ASSERT_EQ(listed["watches"].size(), 2u) << listed;
  EXPECT_EQ(listed["watches"][0]["app"], "store");
  EXPECT_EQ(listed["watches"][1]["app"], "lab");
  EXPECT_EQ(json::parse(readAll(file()))[0]["app"], "store");
  loops.answerChecks(json{{"ok", true}, {"text", "exit 0 in 0s\n"}});
  loops.letWait(2);
  ASSERT_TRUE(loops.waitEnded(mine->id));
  // After the check has passed, the watch waits for its thread under the new link only. The id and
  // the thread alone are not enough, as the old link gives false.
  EXPECT_TRUE(watchWaits(mine->id, "store", "t1"));
  EXPECT_FALSE(watchWaits(mine->id, "shop", "t1"));
  EXPECT_TRUE(LogCapture::get().contains("desk: watch \"the import\" of store is done"));
}

// A body without an op lists, the same as "list". Cancel and claim refuse an unknown id in the
// same words, and none of these calls creates the file.
TEST_F(Watches, TheOpListsCancelsAndClaims) {
  EXPECT_EQ(api(json::object()), (json{{"ok", true}, {"watches", json::array()}}));
  EXPECT_EQ(api(json{{"op", "cancel"}, {"id", "wnope"}}), (json{{"ok", false}, {"error", "no such watch"}}));
  EXPECT_EQ(api(json{{"op", "claim"}, {"id", "wnope"}}), (json{{"ok", false}, {"error", "no such watch"}}));
  EXPECT_FALSE(fs::exists(file()));
  auto w = watchAdd("shop", "t", json{{"check", "true"}, {"note", "n"}});
  ASSERT_TRUE(w);
  json listed = api(json{{"op", "list"}});
  ASSERT_EQ(listed["watches"].size(), 1u);
  EXPECT_EQ(listed["watches"][0]["id"], w->id);
  // Claiming hands the watch over and takes it out of the list in one step. This one was still
  // running, so its done time is the moment of the claim.
  json claimed = api(json{{"op", "claim"}, {"id", w->id}});
  EXPECT_EQ(claimed["watch"]["done"], now.load());
  EXPECT_EQ(api(json::object())["watches"], json::array());

  base::Request bad;
  bad.method = "POST";
  bad.body = "{";
  EXPECT_EQ(watchesAPI(bad).status, 400);
}

// withWatch wraps the tools of a thread: it answers watch_job itself and passes other names, such
// as read_file, on to the inner function.
TEST_F(Watches, TheToolSetsAWatchOrSaysWhyNot) {
  auto tools = withWatch("shop", "t1", [](const std::string& name, const json&) {
    return json{{"ok", true}, {"text", "inner " + name}};
  });
  EXPECT_EQ(tools("read_file", json::object())["text"], "inner read_file");
  json set = tools("watch_job", json{{"check", "true"}, {"note", "the backup"}});
  // The text is meant for the agent, which has to end its answer now, as the watch brings it back
  // later.
  EXPECT_EQ(set, (json{{"ok", true},
                       {"text",
                        "watching (the backup): end your answer now, saying what is running; Tessary "
                        "brings you back when the check passes"}}));
  // A refusal comes back as an ordinary tool result with the reason as its text, so the agent can
  // correct the call.
  EXPECT_EQ(tools("watch_job", json{{"note", "x"}}),
            (json{{"ok", false}, {"text", "check: the command that exits 0 once the job has finished"}}));
  ASSERT_EQ(detail::watchList().size(), 1u);
  // The thread comes from withWatch and not from the tool's input, and the refused call has added
  // nothing.
  EXPECT_EQ(detail::watchList()[0].thread, "t1");
}

TEST_F(Watches, ACheckOnAMarkedMachineIsSetOnlyWhenThePersonAllows) {
  std::vector<std::string> froms;
  bool allow = false;
  TalkNeighbours n;
  n.guard = [&](const std::string&, const std::string& command, const std::string& from,
                const CommandStep& run, const std::string&) -> json {
    froms.push_back(from + ": " + command);
    if (allow) return run(core::Cancel());
    return json{{"ok", false}, {"text", "prod is marked production and the person did not allow this command"}};
  };
  setTalkNeighbours(std::move(n));
  auto refused = watchAdd("shop", "t", json{{"check", "./check.sh"}, {"on", "prod"}});
  ASSERT_FALSE(refused);
  // The guard's own words become the error, so the agent learns that the person said no.
  EXPECT_EQ(refused.error().message(), "prod is marked production and the person did not allow this command");
  EXPECT_TRUE(detail::watchList().empty());
  allow = true;
  auto allowed = watchAdd("shop", "t", json{{"check", "./check.sh"}, {"on", "prod"}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(detail::watchList().size(), 1u);
  // The guard was asked both times, so an earlier refusal is not remembered. It gets the check
  // command and "watch shop" as the place the command comes from.
  EXPECT_EQ(froms, (std::vector<std::string>{"watch shop: ./check.sh", "watch shop: ./check.sh"}));
}

}  // namespace
}  // namespace tessary::talk
