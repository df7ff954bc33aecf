// Hosting a team app's shared Python backend: the host snapshot and its
// settings, the backend process, the host loop's checks of members' calls
// against the team service stand-in, and a member's call end to end.
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/sys/file_lock.h"
#include "base/sys/sys.h"
#include "base/text/json.h"
#include "hub/core/crypto.h"
#include "hub/teams/host.h"
#include "hub/teams/inspect.h"
#include "hub/teams/team_apps.h"
#include "hub/teams/teams.h"
#include "teams_fixture.h"
#include "test_support.h"

namespace tessary::teams {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using teams::testing::kTeam;
using tessary::testing::LogCapture;
using tessary::testing::modeOf;
using tessary::testing::TempDir;

// The app's main.py as the tests publish it, one function for each thing the host must cope with.
// add falls back to 0 for a missing argument, so {"a":2} gives 2. slow sleeps 40 seconds, past the
// host's 30 second limit, and big returns 300000 characters, more than the 256 KB an answer may
// hold. quit uses os._exit, which ends the process at once with no exception for a caller to
// catch. data appends one "1" per run to a relative path, so the length of its answer counts the
// runs and the backend must start in a folder that has data/.
const char* kMainPy = R"PY(import os, time

def add(args):
    return args.get("a", 0) + args.get("b", 0)

def list():
    print("printed text stays out of the answer")
    return ["x"]

def env(args):
    return os.environ.get(args["name"])

def slow():
    time.sleep(40)

def big():
    return "x" * 300000

def quit():
    os._exit(3)

def data():
    with open("data/kept.txt", "a") as f:
        f.write("1")
    return open("data/kept.txt").read()
)PY";

// The record of the hosted app that the tests pass in. Its function list is read out of kMainPy by
// pyFunctions, so a function added to the script changes the lists expected in the log line and in
// hostedList().
HostedApp record(int64_t version = 1) {
  return {kTeam, "notes", "Notes", "🗒️", version, "main.py", pyFunctions(kMainPy), 1700000000};
}

TEST(HostSnapshot, FoldersModesDataAndSettingsAcrossVersions) {
  LogCapture::get().take();
  TempDir dir;
  auto t = testing::makeTeams(dir.path());
  // old.txt is in version 1 only, so that its absence after version 2 shows the folder is replaced
  // and not merged.
  ASSERT_TRUE(t->writeHostSnapshot(kTeam, record(), {{"main.py", kMainPy}, {"index.html", "v1"}, {"old.txt", "1"}}));
  std::string root = hostRoot(dir.path());
  // The host's files belong to this user alone: 0700 on the team's folder, 0600 on the record, the
  // settings and the app's own code.
  EXPECT_EQ(modeOf(root + "/" + kTeam), 0700);
  EXPECT_EQ(modeOf(hostStatePath(dir.path(), kTeam, "notes")), 0600);
  EXPECT_EQ(modeOf(hostSettingsPath(dir.path(), kTeam, "notes")), 0600);
  EXPECT_EQ(modeOf(hostDir(dir.path(), kTeam, "notes") + "/main.py"), 0600);
  // The names come out sorted, although the script defines add, list, env, slow, big, quit and
  // data in that order.
  EXPECT_TRUE(testing::logHas("teams: this computer hosts notes v1 for " + kTeam +
                              " (functions: add, big, data, env, list, quit, slow)"));
  // Stands for a file the running app wrote. It is in no published file list, so it survives the
  // next version only if data/ is carried over.
  tessary::testing::writeAll(hostDir(dir.path(), kTeam, "notes") + "/data/kept.txt", "mine");
  ASSERT_TRUE(t->setHostSettings(kTeam, "notes", {{"API_KEY", "s3cret"}}, {}));

  ASSERT_TRUE(t->writeHostSnapshot(kTeam, record(2), {{"main.py", kMainPy}, {"index.html", "v2"}}));
  std::string snap = hostDir(dir.path(), kTeam, "notes");
  EXPECT_EQ(tessary::testing::readAll(snap + "/index.html"), "v2");
  EXPECT_FALSE(fs::exists(snap + "/old.txt"));
  // Data and settings belong to the hosted app and not to one version of it, so both outlive the
  // change from version 1 to 2.
  EXPECT_EQ(tessary::testing::readAll(snap + "/data/kept.txt"), "mine");
  EXPECT_EQ(readHostSettings(dir.path(), kTeam, "notes").at("API_KEY"), "s3cret");
  EXPECT_FALSE(fs::exists(snap + ".new"));

  // Unsafe paths leave the old snapshot whole.
  for (std::string bad : {"../x", "/abs", "a\\b", "data/x", "a/./b"}) {
    // A good file goes along with the bad path, so a snapshot that wrote files as it went would
    // leave v3 behind. One bad path must refuse the whole set. "data/x" is a harmless relative
    // path, but data/ holds what the app itself keeps, and a published file there could overwrite
    // it.
    auto r = t->writeHostSnapshot(kTeam, record(3), {{"index.html", "v3"}, {bad, "x"}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "unsafe path " + bad);
    EXPECT_EQ(tessary::testing::readAll(snap + "/index.html"), "v2");
    EXPECT_FALSE(fs::exists(snap + ".new"));
  }
  // The record still says 2 after five refused tries with version 3, so the record and the files
  // on disk keep describing the same version.
  EXPECT_EQ(readHosted(dir.path(), kTeam, "notes")->version, 2);

  // Records only count where their names agree; the runtime folder is no team.
  tessary::testing::writeAll(root + "/" + kTeam + "/other.json", R"({"business":")" + kTeam + R"(","id":"nope"})");
  fs::create_directories(root + "/runtime");
  // An empty folder whose name is 24 hex characters, unlike "runtime". It is not listed either: a
  // team counts once it has a hosted app's record.
  fs::create_directories(root + "/abcdefabcdefabcdefabcdef");
  ASSERT_EQ(hostedApps(dir.path(), kTeam).size(), 1u);
  EXPECT_EQ(hostBusinesses(dir.path()), std::vector<std::string>{kTeam});

  // Stopping without drop keeps the files; publishing again finds them.
  ASSERT_TRUE(t->stopHostingApp(kTeam, "notes", false));
  // The team is gone from the list as soon as its last record is, even though the snapshot folder
  // and its data are still on disk.
  EXPECT_TRUE(hostBusinesses(dir.path()).empty());
  EXPECT_TRUE(fs::exists(snap + "/data/kept.txt"));
  // A second stop is an error and not a silent success, because the first one already took the
  // record away.
  EXPECT_EQ(t->stopHostingApp(kTeam, "notes", false).error().message, "this computer does not host that app");
  // Version 4 ships main.py alone, so kept.txt can only come from the folder the stop left behind.
  ASSERT_TRUE(t->writeHostSnapshot(kTeam, record(4), {{"main.py", kMainPy}}));
  EXPECT_EQ(tessary::testing::readAll(snap + "/data/kept.txt"), "mine");
  EXPECT_EQ(readHostSettings(dir.path(), kTeam, "notes").size(), 1u);
  // With drop set, the snapshot folder goes with the data in it, and the settings file goes too.
  ASSERT_TRUE(t->stopHostingApp(kTeam, "notes", true));
  EXPECT_FALSE(fs::exists(snap));
  EXPECT_FALSE(fs::exists(hostSettingsPath(dir.path(), kTeam, "notes")));
}

// A stop pressed again under its key after its answer was lost answers what
// the first did; another press, or one of an app never hosted, is told it is
// not hosted; hosted again, the app is stopped by a stop under that key.
TEST(HostSnapshot, AStopSentAgainUnderItsKeyIsTheStopThatWasDone) {
  LogCapture::get().take();
  TempDir dir;
  auto t = testing::makeTeams(dir.path());
  ASSERT_TRUE(t->writeHostSnapshot(kTeam, record(), {{"main.py", kMainPy}}));
  const std::string notHosted = "this computer does not host that app";
  ASSERT_TRUE(t->stopHostingApp(kTeam, "notes", false, "press-1"));
  auto again = t->stopHostingApp(kTeam, "notes", false, "press-1");
  EXPECT_TRUE(again) << again.error().message;
  EXPECT_EQ(t->stopHostingApp(kTeam, "notes", false, "press-2").error().message, notHosted);
  EXPECT_EQ(t->stopHostingApp(kTeam, "notes", false).error().message, notHosted);
  EXPECT_EQ(t->stopHostingApp(kTeam, "notes", true, "press-1").error().message, notHosted);
  EXPECT_EQ(t->stopHostingApp(kTeam, "menu", false, "press-1").error().message, notHosted);
  EXPECT_EQ(t->stopHostingApp(kTeam, "notes", false, std::string(101, 'k')).error().message, "the key is too long");

  ASSERT_TRUE(t->writeHostSnapshot(kTeam, record(2), {{"main.py", kMainPy}}));
  ASSERT_TRUE(t->stopHostingApp(kTeam, "notes", false, "press-1"));
  EXPECT_FALSE(readHosted(dir.path(), kTeam, "notes"));
  auto lines = LogCapture::get().take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "teams: this computer stopped hosting notes for " + kTeam), 2);
}

TEST(HostSnapshot, ANewVersionThatCannotTakeItsPlaceKeepsTheOldOneAndItsData) {
  LogCapture::get().take();
  TempDir dir;
  bool refuse = false;
  TeamsOptions o = testing::teamsOptions(dir.path());
  std::string snap = hostDir(dir.path(), kTeam, "notes");
  o.rename = [&](const std::string& from, const std::string& to) -> base::Status {
    if (refuse && to == snap) return base::fail("rename: the test refuses to place it");
    return base::sys::rename(from, to);
  };
  auto t = Teams::make(std::move(o));
  ASSERT_TRUE(t->writeHostSnapshot(kTeam, record(), {{"main.py", kMainPy}, {"index.html", "v1"}}));
  tessary::testing::writeAll(snap + "/data/kept.txt", "mine");

  refuse = true;
  auto r = t->writeHostSnapshot(kTeam, record(2), {{"main.py", kMainPy}, {"index.html", "v2"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "could not put the new version in place: rename: the test refuses to place it");
  EXPECT_EQ(tessary::testing::readAll(snap + "/index.html"), "v1");
  EXPECT_EQ(tessary::testing::readAll(snap + "/data/kept.txt"), "mine");
  EXPECT_FALSE(fs::exists(snap + ".new"));
  EXPECT_FALSE(fs::exists(snap + ".old"));
  EXPECT_EQ(readHosted(dir.path(), kTeam, "notes")->version, 1);

  refuse = false;
  ASSERT_TRUE(t->writeHostSnapshot(kTeam, record(3), {{"main.py", kMainPy}, {"index.html", "v3"}}));
  EXPECT_EQ(tessary::testing::readAll(snap + "/index.html"), "v3");
  EXPECT_EQ(tessary::testing::readAll(snap + "/data/kept.txt"), "mine");
}

// Two shares of one app at once each write its host copy: the second waits
// for the first's swap (which holds the app's data in its stage) instead of
// clearing that stage under it, so both are kept, one after the other.
TEST(HostSnapshot, TwoWritersOfOneCopyOneAfterTheOther) {
  LogCapture::get().take();
  TempDir dir;
  std::string snap = hostDir(dir.path(), kTeam, "notes");
  std::mutex mu;
  std::condition_variable cv;
  bool waits = false, done = false, placing = false;
  std::thread other;
  TeamResult<void> second;
  std::shared_ptr<Teams> t;
  TeamsOptions o = testing::teamsOptions(dir.path());
  o.waits = [&](std::string_view what) {
    EXPECT_EQ(what, "host copy");
    std::lock_guard lock(mu);
    waits = true;
    cv.notify_all();
  };
  // The second share comes as the first puts its stage in place.
  o.rename = [&](const std::string& from, const std::string& to) -> base::Status {
    if (placing && to == snap && !other.joinable()) {
      other = std::thread([&] {
        second = t->writeHostSnapshot(kTeam, record(3), {{"main.py", kMainPy}, {"index.html", "v3"}});
        std::lock_guard lock(mu);
        done = true;
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return waits || done; });
    }
    return base::sys::rename(from, to);
  };
  t = Teams::make(std::move(o));
  ASSERT_TRUE(t->writeHostSnapshot(kTeam, record(), {{"main.py", kMainPy}, {"index.html", "v1"}}));
  tessary::testing::writeAll(snap + "/data/kept.txt", "mine");

  placing = true;
  auto first = t->writeHostSnapshot(kTeam, record(2), {{"main.py", kMainPy}, {"index.html", "v2"}});
  ASSERT_TRUE(other.joinable());
  other.join();
  EXPECT_TRUE(first) << first.error().message;
  EXPECT_TRUE(second) << second.error().message;
  EXPECT_EQ(tessary::testing::readAll(snap + "/index.html"), "v3");
  EXPECT_EQ(tessary::testing::readAll(snap + "/data/kept.txt"), "mine");
  EXPECT_EQ(readHosted(dir.path(), kTeam, "notes")->version, 3);
  EXPECT_FALSE(fs::exists(snap + ".new"));
}

TEST(HostSettings, NamesValuesAndTheFiftyLimit) {
  LogCapture::get().take();
  TempDir dir;
  auto t = testing::makeTeams(dir.path());
  // Settings need a hosted app. Without the record the call fails before the name or value
  // matters.
  EXPECT_EQ(t->setHostSettings(kTeam, "notes", {{"API_KEY", "x"}}, {}).error().message,
            "this computer does not host that app");
  ASSERT_TRUE(t->writeHostSnapshot(kTeam, record(), {{"main.py", kMainPy}}));
  const std::string nameSentence =
      " is not a setting name: use capitals, digits and _ (like API_KEY), not a name the system uses";
  // The edges of the name and value rules; an empty error means the pair is accepted. A name
  // starts with a capital and has at most 64 characters, so 64 K's pass and 65 fail. PATH is
  // refused as a whole name, while PATHS and HOMEPAGE only begin like reserved ones and pass. A
  // value may have 8192 bytes but not 8193. The value with a zero byte is built with an explicit
  // length of 3, since a plain literal would end at the zero, and it gets the same sentence as a
  // value that is too long.
  struct Case {
    std::string name, value, error;
  } cases[] = {
      {"API_KEY", "s3cret", ""},
      {"A", "x", ""},
      {std::string(64, 'K'), "x", ""},
      {"PATHS", "x", ""},
      {"HOMEPAGE", "x", ""},
      {"PATH", "x", "\"PATH\"" + nameSentence},
      {"api_key", "x", "\"api_key\"" + nameSentence},
      {"1KEY", "x", "\"1KEY\"" + nameSentence},
      {"_KEY", "x", "\"_KEY\"" + nameSentence},
      {std::string(65, 'K'), "x", "\"" + std::string(65, 'K') + "\"" + nameSentence},
      {"LC_ALL", "x", "\"LC_ALL\"" + nameSentence},
      {"PYTHONPATH", "x", "\"PYTHONPATH\"" + nameSentence},
      {"LD_PRELOAD", "x", "\"LD_PRELOAD\"" + nameSentence},
      {"DYLD_X", "x", "\"DYLD_X\"" + nameSentence},
      {"TESSARY_X", "x", "\"TESSARY_X\"" + nameSentence},
      {"BIG", std::string(8192, 'v'), ""},
      {"BIGGER", std::string(8193, 'v'), "the value of BIGGER is too long"},
      {"NUL", std::string("a\0b", 3), "the value of NUL is too long"},
  };
  for (const auto& c : cases) {
    auto r = t->setHostSettings(kTeam, "notes", {{c.name, c.value}}, {});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // More whole names the system uses, checked directly against the rule without writing any
  // settings.
  for (const char* reserved : {"TMP", "HOME", "TEMP", "LANG", "TMPDIR", "WINDIR", "COMSPEC", "PATHEXT",
                               "SYSTEMROOT", "USERPROFILE"}) {
    EXPECT_FALSE(settingKeyOK(reserved)) << reserved;
  }
  auto kept = readHostSettings(dir.path(), kTeam, "notes");
  // The six accepted rows: API_KEY, A, the 64 K's, PATHS, HOMEPAGE and BIG. Each call adds to the
  // settings already there and does not replace them.
  EXPECT_EQ(kept.size(), 6u);
  EXPECT_FALSE(kept.count("BIGGER"));

  // Up to 50: the 51st fails and writes nothing, unless another goes with it.
  std::map<std::string, std::string> more;
  // Fills up to exactly 50: with six kept, this adds K0 to K43.
  for (int i = 0; kept.size() + more.size() < 50; ++i) more["K" + std::to_string(i)] = "v";
  ASSERT_TRUE(t->setHostSettings(kTeam, "notes", more, {}));
  std::string before = tessary::testing::readAll(hostSettingsPath(dir.path(), kTeam, "notes"));
  auto over = t->setHostSettings(kTeam, "notes", {{"ONE_MORE", "v"}}, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "an app has at most 50 settings");
  // The comparison is byte for byte, so a refused change must not even rewrite the file.
  EXPECT_EQ(tessary::testing::readAll(hostSettingsPath(dir.path(), kTeam, "notes")), before);
  // Removals count before the limit is checked: 50 less A plus ONE_MORE is 50 again, so the same
  // name that failed above now fits.
  EXPECT_TRUE(t->setHostSettings(kTeam, "notes", {{"ONE_MORE", "v"}}, {"A"}));
  EXPECT_EQ(readHostSettings(dir.path(), kTeam, "notes").size(), 50u);
  EXPECT_TRUE(testing::logHas("teams: settings of the hosted notes changed (50 set: "));

  // A name put in by hand is dropped on reading and never reaches the backend.
  tessary::testing::writeAll(hostSettingsPath(dir.path(), kTeam, "notes"), R"({"PATH":"/evil","lower":"x","OK":"y"})");
  auto read = readHostSettings(dir.path(), kTeam, "notes");
  EXPECT_EQ(read.size(), 1u);
  // PATH is handed straight to hostEnv, past the reader's filter. Exactly one PATH= entry may
  // remain, and the accepted setting comes after the fixed entries, which begin with HOME and
  // TMPDIR.
  auto env = hostEnv("/h", {{"PATH", "/evil"}, {"OK", "y"}});
  EXPECT_EQ(env[0], "HOME=/h");
  EXPECT_EQ(env[1], "TMPDIR=/h/tmp");
  EXPECT_EQ(env.back(), "OK=y");
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("PATH="); }), 1);
  // The log may name settings but must not show their values; s3cret was set above and may not
  // turn up in a captured line.
  for (const auto& line : LogCapture::get().take()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

// A save that met "stop hosting and delete" on its way to the settings:
// the stop has taken the hosting and the table away by the time the save
// holds the table, and the save writes nothing back, so the next hosting of
// the app starts with no settings.
TEST(HostSettings, ASaveThatMeetsAStopAndDeleteWritesNothingBack) {
  TempDir dir;
  const std::string settings = hostSettingsPath(dir.path(), kTeam, "notes");
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;
  TeamsOptions o = testing::teamsOptions(dir.path());
  o.waits = [&](std::string_view what) {
    if (what != "host settings") return;
    std::lock_guard lock(mu);
    waiting = true;
    cv.notify_all();
  };
  auto t = Teams::make(std::move(o));
  ASSERT_TRUE(t->writeHostSnapshot(kTeam, record(), {{"main.py", kMainPy}}));
  ASSERT_TRUE(t->setHostSettings(kTeam, "notes", {{"API_KEY", "s3cret"}}, {}));

  TeamResult<void> saved;
  std::thread save;
  {
    // The table held as the stop holds it to take it away.
    std::lock_guard held(base::fileLock(settings));
    save = std::thread([&] { saved = t->setHostSettings(kTeam, "notes", {{"OTHER", "x"}}, {}); });
    {
      std::unique_lock lock(mu);
      // The save says when it waits for the table (bounded, so a save that
      // never says so still ends the test).
      cv.wait_for(lock, 20s, [&] { return waiting; });
    }
    // What the stop has done by then: the hosting and the table are gone.
    fs::remove(hostStatePath(dir.path(), kTeam, "notes"));
    fs::remove_all(hostDir(dir.path(), kTeam, "notes"));
    fs::remove(settings);
  }
  save.join();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "this computer does not host that app");
  EXPECT_FALSE(fs::exists(settings));
  ASSERT_TRUE(t->writeHostSnapshot(kTeam, record(2), {{"main.py", kMainPy}}));
  EXPECT_TRUE(readHostSettings(dir.path(), kTeam, "notes").empty());
}

// The settings page sends one change a press: presses at once, one adding
// and one taking away, both hold.
TEST(HostSnapshot, SettingsChangedAtOnceAllStay) {
  TempDir dir;
  auto t = testing::makeTeams(dir.path());
  ASSERT_TRUE(t->writeHostSnapshot(kTeam, record(), {{"main.py", kMainPy}}));
  for (int round = 1; round <= 20; ++round) {
    std::string gone = "OLD_" + std::to_string(round), added = "NEW_" + std::to_string(round);
    ASSERT_TRUE(t->setHostSettings(kTeam, "notes", {{gone, "v"}}, {}));
    std::thread add([&] { EXPECT_TRUE(t->setHostSettings(kTeam, "notes", {{added, "k"}}, {})); });
    std::thread remove([&] { EXPECT_TRUE(t->setHostSettings(kTeam, "notes", {}, {gone})); });
    add.join();
    remove.join();
    auto kept = readHostSettings(dir.path(), kTeam, "notes");
    EXPECT_EQ(kept.count(added), 1u) << "round " << round;
    EXPECT_EQ(kept.count(gone), 0u) << "round " << round;
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(HostProcess, CallsLimitsAndAFreshBackend) {
  TempDir dir;
  auto t = testing::makeTeams(dir.path());
  ASSERT_TRUE(t->writeHostSnapshot(kTeam, record(), {{"main.py", kMainPy}}));
  ASSERT_TRUE(t->setHostSettings(kTeam, "notes", {{"API_KEY", "s3cret"}}, {}));
  HostProcs& pool = t->hostPool();
  HostedApp r = record();
  // A run gives either an error, when the backend did not answer, or a JSON object with ok and the
  // function's result. Arguments travel as JSON text.
  auto v = pool.run(r, "add", R"({"a":1,"b":2})");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)["ok"], true);
  EXPECT_EQ((*v)["result"], 3);
  // Empty argument text is allowed. list also prints a line, which must not get mixed into the
  // result.
  EXPECT_EQ((*pool.run(r, "list", ""))["result"], json::array({"x"}));
  EXPECT_EQ((*pool.run(r, "env", R"({"name":"API_KEY"})"))["result"], "s3cret");
  // os.environ.get gives None for a name that is not set, which arrives as null: the backend does
  // not see this variable.
  EXPECT_EQ((*pool.run(r, "env", R"({"name":"CORVANE_TEAMS_RELAY"})"))["result"], nullptr);
  EXPECT_EQ((*pool.run(r, "data", ""))["result"], "1");

  // A leading underscore, a name of 65 characters and a name the script does not define all get
  // the same sentence, so the answer does not tell a private name from a missing one.
  for (std::string bad : std::vector<std::string>{"_private", std::string(65, 'a'), "nothere"}) {
    auto refused = pool.run(r, bad, "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), bad + " is not one of this app's functions");
  }
  // A backend that exits: the next call says so, the one after runs afresh.
  auto gone = pool.run(r, "quit", "");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "the app's backend stopped while answering");
  // The call that met the exit fails and is not repeated, since the function may have done part of
  // its work. The next call gets a working backend without anything being reset by hand.
  auto again = pool.run(r, "add", R"({"a":2})");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)["result"], 2);

  // Sleeps 40 seconds against a limit of 30, so this call ends through the limit and makes the
  // test a slow one.
  auto slow = pool.run(r, "slow", "");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "the function took more than 30 seconds on the team's host; it was stopped");
  // A quick call straight after the stopped one must be answered, so the sleeping function may not
  // hold up the app's next calls.
  auto after = pool.run(r, "add", R"({"b":5})");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ((*after)["result"], 5);
  pool.stopAll();
}


// A function that starts a program of its own (a date, a listing): that
// program writes where the backend's output goes and reads where its input
// comes from. Neither puts a line among the answers nor takes a call: each
// member's call gets its own function's answer, the next one too.
TEST(HostProcess, AProgramAFunctionStartsTouchesNoOtherCallsAnswer) {
  TempDir dir;
  auto t = testing::makeTeams(dir.path());
  const char* py = R"PY(import subprocess

def noisy(args):
    subprocess.run(["echo", "a line from a child"])
    subprocess.run(["sh", "-c", 'read line; echo "read: $line"'], timeout=5)
    return "noisy " + args["word"]

def quiet(args):
    return "quiet " + args["word"]
)PY";
  HostedApp r{kTeam, "notes", "Notes", "🗒️", 1, "main.py", pyFunctions(py), 1700000000};
  ASSERT_TRUE(t->writeHostSnapshot(kTeam, r, {{"main.py", py}}));
  HostProcs& pool = t->hostPool();
  struct Call {
    std::string function, word;
  };
  for (const Call& c : {Call{"noisy", "one"}, Call{"quiet", "two"}, Call{"noisy", "three"}, Call{"quiet", "four"}}) {
    SCOPED_TRACE(c.function + " " + c.word);
    auto v = pool.run(r, c.function, json{{"word", c.word}}.dump());
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ((*v)["result"], c.function + " " + c.word) << v->dump();
  }
  pool.stopAll();
}

// An owner's computer hosting "notes" for a team, a member's computer, and
// calls made by hand for the caller checks, against the stand-in.
class Hosting : public ::testing::Test {
 protected:
  void SetUp() override {
    base::setClockForTest([this] { return clockMs.load(); });
    LogCapture::get().take();
    team = service.addTeam("Corner Shop", json::array(),
                           {{{"code", "p1"}, {"purpose", "staff"}, {"role", "member"}},
                            {{"code", "p2"}, {"purpose", "staff"}, {"role", "member"}},
                            {{"code", "p3"}, {"purpose", "staff"}, {"role", "member"}}});
    host = join(hostDir, "p1", "owner");
    member = join(memberDir, "p2", "member");
  }
  void TearDown() override {
    host->stopHosting();
    service.control("POST", "release");
    for (auto* x : {&host, &member}) (*x)->forget(team);
    threads.joinAll();
    base::setClockForTest(nullptr);
  }
  std::shared_ptr<Teams> join(TempDir& dir, const std::string& code, const std::string& as) {
    TeamsOptions o = testing::teamsOptions(dir.path());
    o.spawn = threads.spawner();
    o.ownApp = [this](const std::string& id) -> base::Result<apphost::App> {
      if (id != "notes") return base::fail("no such app");
      apphost::App a;
      a.id = "notes";
      a.name = "Notes";
      a.icon = "🗒️";
      a.dir = appsDir.path() + "/notes";
      a.permissions = {"python"};
      a.python = "main.py";
      return a;
    };
    auto made = Teams::make(std::move(o));
    auto d = made->join("#business=" + team + "&pair=" + code, as == "owner" ? "Ann" : "Ben");
    EXPECT_TRUE(d.has_value());
    service.control("POST", "approve", {{"business", team}, {"member", d->Member}, {"role", as}});
    made->refreshNow();
    return made;
  }
  void publishShared() {
    fs::create_directories(appsDir.path() + "/notes");
    tessary::testing::writeAll(appsDir.path() + "/notes/main.py", kMainPy);
    tessary::testing::writeAll(appsDir.path() + "/notes/index.html", "<!doctype html><title>Notes</title>");
    tessary::testing::writeAll(appsDir.path() + "/notes/plugin.json", R"({"name":"Notes","permissions":["python"]})");
    PublishAsk a;
    a.app = "notes";
    a.business = team;
    a.python = "shared";
    a.roles = {"member"};
    auto done = host->publish(a);
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ((*done)["hosted"], true);
    ASSERT_TRUE(service.waitForRequest("GET /" + team + "/rpc?since=0&wait=25"));
  }
  TeamDevice hostDevice() { return *host->device(team); }

  // A member record with a signing key of its own, listed by the service.
  struct Person {
    std::string id;
    core::JWK sign;
  };
  // Adds one record to the team's list and sends the whole list again, so people made earlier stay
  // on it. extra is merged last and overrides the defaults: {"active", 0} makes an otherwise good
  // member inactive.
  Person person(const std::string& role, const json& extra = json::object()) {
    Person p{core::randomHex(12), *core::newSigningKey()};
    json rec = {{"id", p.id}, {"role", role}, {"person", "p_" + p.id}, {"kind", "person"},
                {"sign", json::parse(p.sign.Public().toJSON().dump())}, {"active", 1}, {"expires", 0}};
    rec.update(extra);
    people.push_back(rec);
    service.control("POST", "people", {{"business", team}, {"people", people}});
    return p;
  }
  // What a caller must keep to read the answer: the call's id, the private half of the reply key,
  // and the label the call was sealed under.
  struct Sent {
    std::string call;
    core::JWK reply;
    std::string label;
  };
  // A call sealed to the host and signed by `signer` (by `p` when none), put
  // in the host's queue as the service would hand it over.
  Sent send(const Person& p, const std::string& fn, const std::string& args, int64_t ageSeconds = 0,
            const core::JWK* signer = nullptr, std::string callID = "") {
    Sent s;
    // Passing an id already used makes a repeated call, with a new reply key and a new seal around
    // it.
    s.call = callID.empty() ? core::randomHex(12) : callID;
    s.reply = *core::newECDHKey();
    s.label = rpcLabel(team, "notes", s.call, p.id);
    // The sealed time is the test clock in seconds less the age. At 1800000000, an age of 301
    // gives 1799999699, and a negative age puts the call in the future.
    std::string req = "{\"fn\":\"" + fn + "\",\"args\":" + args + ",\"reply\":" + s.reply.Public().toJSON().dump() +
                      ",\"time\":" + std::to_string(clockMs.load() / 1000 - ageSeconds) + "}";
    core::Sealed sealed = *core::sealTo("tessary-team-rpc-v1", s.label, req, hostDevice().ECDH.Public());
    // The signature covers the label together with the sealed bytes. The label names team, app,
    // call and caller, so a signature made for one call does not fit another.
    std::string signedBytes = *rpcSigned(s.label, sealed);
    std::string sig = *core::signManifest(signedBytes, signer ? *signer : p.sign);
    // The caller block claims the role member for everybody, also for the cashier and the owner.
    // Their different outcomes below therefore come from the team's own list and not from this
    // claim.
    json call = {{"call", s.call}, {"app", "notes"},
                 {"caller", {{"id", p.id}, {"role", "member"}, {"name", "Cleo"}, {"person", "p_" + p.id}}},
                 {"sealed", json::parse(sealed.toJSON().dump())}, {"signature", sig}};
    service.control("POST", "rpc/call", {{"business", team}, {"host", hostDevice().Member}, {"call", call}});
    return s;
  }
  // The opened reply of a call, once the host sent it.
  json replyOf(const Sent& s) {
    EXPECT_TRUE(service.waitForRequest("POST /" + team + "/rpc/" + s.call + "/reply"));
    json got = service.control("GET", "rpc/reply/" + s.call);
    auto sealed = core::sealedFromJSON(got["sealed"]);
    if (!sealed) return nullptr;
    // The answer is sealed under the call's label with "|reply" added, so a request cannot pass
    // for its own answer. Only the reply key made for this call opens it.
    auto opened = core::openSealed("tessary-team-rpc-v1", s.label + "|reply", s.reply, *sealed);
    EXPECT_TRUE(opened.has_value());
    return opened ? json::parse(*opened) : json();
  }

  // Atomic because the host's loop threads read the clock while the test moves it.
  std::atomic<int64_t> clockMs{1'800'000'000'000};
  testing::TeamService service;
  // Takes its address from service, so service must be declared before it.
  testing::RelayEnv relay{service.url().c_str()};
  TempDir hostDir, memberDir, appsDir;
  testing::LoopThreads threads;
  std::string team;
  json people = json::array();
  // Declared last and so destroyed first, while the service, the folders and the threads they use
  // still exist.
  std::shared_ptr<Teams> host, member;
};

TEST_F(Hosting, CallerChecks) {
  publishShared();
  // Answering from its heartbeat on, while the first poll still waits.
  EXPECT_EQ(host->hostedList()[0]["online"], true);
  const std::string refusedMember = "The team's host refused the call: the caller is not a member this app is shared with";
  const std::string oldCall = "The team's host refused an old call (check this computer's clock)";
  Person ok = person("member");
  Person cashier = person("cashier");
  Person inactive = person("member", {{"active", 0}});
  // Ten seconds before the test clock, so the record is active but already over.
  Person expired = person("member", {{"expires", clockMs.load() / 1000 - 10}});
  Person recovery = person("member", {{"kind", "recovery"}});
  Person owner = person("owner");
  Person ownerKey = person("owner", {{"kind", "kiosk"}});
  core::JWK stranger = *core::newSigningKey();
  // The time window is 300 seconds both ways with the edge included, so 300 passes and 301 does
  // not. An owner may call whatever the audience is, but only with a record of kind person. The
  // failed caller checks share one sentence, so a caller cannot tell a wrong signature from a
  // missing role.
  struct Case {
    const char* what;
    Person who;
    int64_t age;
    const core::JWK* signer;
    std::string error;  // empty: the sum comes back
  } cases[] = {
      {"a member of the audience", ok, 0, nullptr, ""},
      {"a call 300 s old", ok, 300, nullptr, ""},
      {"a call 300 s ahead", ok, -300, nullptr, ""},
      {"a call 301 s old", ok, 301, nullptr, oldCall},
      {"a call 301 s ahead", ok, -301, nullptr, oldCall},
      {"a role the app is not shared with", cashier, 0, nullptr, refusedMember},
      {"an owner, whatever the audience", owner, 0, nullptr, ""},
      {"inactive", inactive, 0, nullptr, refusedMember},
      {"expired", expired, 0, nullptr, refusedMember},
      {"recovery", recovery, 0, nullptr, refusedMember},
      {"an owner's record that is no person's", ownerKey, 0, nullptr, refusedMember},
      {"signed with another key", ok, 0, &stranger, refusedMember},
      {"signed by another member", ok, 0, &owner.sign, refusedMember},
  };
  for (const auto& c : cases) {
    // Every case makes the same call, 2 + 3, so an accepted one returns 5 and only the caller, the
    // age or the signer differs.
    Sent s = send(c.who, "add", R"({"a":2,"b":3})", c.age, c.signer);
    json r = replyOf(s);
    if (c.error.empty()) {
      EXPECT_EQ(r["ok"], true) << c.what << ": " << r.dump();
      EXPECT_EQ(r["result"], 5) << c.what;
    } else {
      EXPECT_EQ(r["ok"], false) << c.what;
      EXPECT_EQ(r.value("error", ""), c.error) << c.what;
    }
  }
  // A member added after the kept list was fetched is found at once.
  Person late = person("member");
  // The host has already looked at the team's list for the calls before, so it has to fetch the
  // list again when it meets an unknown caller.
  EXPECT_EQ(replyOf(send(late, "add", R"({"a":1})"))["result"], 1);

  // The same call id twice runs once; a new call sees one run before it.
  Sent first = send(ok, "data", "{}");
  EXPECT_EQ(replyOf(first)["result"], "1");
  // No reply is awaited for the repeat. The next call shows what became of it: "11" means one run
  // before it, while a repeat that ran would make "111".
  send(ok, "data", "{}", 0, nullptr, first.call);
  EXPECT_EQ(replyOf(send(ok, "data", "{}"))["result"], "11");

  // A call sealed to another key is dropped with a log line and no reply.
  json hosted = host->hostedList();
  ASSERT_EQ(hosted.size(), 1u);
  // The 13 cases count, refused ones included, and so do the late member's call and the two data
  // calls that ran: 16 in all. The repeated id does not add one.
  EXPECT_EQ(hosted[0]["calls"], static_cast<int64_t>(std::size(cases)) + 3);
  EXPECT_EQ(hosted[0]["online"], true);
  EXPECT_EQ(hosted[0]["functions"], json({"add", "big", "data", "env", "list", "quit", "slow"}));
}

// The team left while this computer hosts its app's backend, joined again
// and the app shared again: the new device answers the calls, the old
// device's loop having ended with it instead of standing in for a new one.
TEST_F(Hosting, LeftJoinedAgainAndSharedAgainItAnswers) {
  publishShared();
  host->forget(team);
  service.control("POST", "release");
  threads.joinAll();  // the old device's loops have ended
  auto d = host->join("#business=" + team + "&pair=p3", "Ann");
  ASSERT_TRUE(d.has_value()) << d.error().message;
  service.control("POST", "approve", {{"business", team}, {"member", d->Member}, {"role", "owner"}});
  host->refreshNow();
  publishShared();
  EXPECT_EQ(replyOf(send(person("member"), "add", R"({"a":2,"b":3})"))["result"], 5);
  EXPECT_EQ(host->hostedList()[0]["version"], 2);
}

TEST_F(Hosting, AMembersCallEndToEndAndTheHostGoingAway) {
  publishShared();
  ASSERT_TRUE(host->setHostSettings(team, "notes", {{"API_KEY", "s3cret"}}, {}));
  auto installed = member->install(team, "notes", false);
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  auto st = readTeamState(memberDir.path(), team, "notes");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->python, "shared");
  EXPECT_FALSE(fs::exists(teamAppDir(memberDir.path(), team, "notes") + "/main.py"));
  // The catalog the member's loop would bring (the test's loops end at once).
  member->refreshNow();

  auto sum = member->rpcCall(*st, "add", R"({"a":1})");
  ASSERT_TRUE(sum.has_value()) << sum.error().message;
  EXPECT_EQ(*sum, "1");
  EXPECT_EQ(*member->rpcCall(*st, "env", R"({"name":"API_KEY"})"), "\"s3cret\"");
  // The call's answer, or a reply's, lost on the way: the call ran once
  // and its reply still comes back.
  for (const std::string& cut : std::vector<std::string>{"POST /" + team + "/apps/notes/rpc", "GET /" + team + "/rpc/"}) {
    SCOPED_TRACE(cut);
    service.control("POST", "cut", {{"only", cut}, {"prefix", true}});
    size_t before = service.control("GET", "rpc")["teams"][team]["calls"].size();
    auto again = member->rpcCall(*st, "add", R"({"a":2})");
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(*again, "2");
    EXPECT_EQ(service.control("GET", "rpc")["teams"][team]["calls"].size(), before + 1);
  }
  auto big = member->rpcCall(*st, "big", "");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "the answer is too large to send (256 KB)");
  // The host counts a call after its reply is posted: wait for its log line.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !testing::logHas("teams: host call notes.big from Ben (member, device") &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(host->hostedList()[0]["errors"], 1);
  auto [online, known] = member->hostOnline(team, "notes");
  EXPECT_TRUE(online);
  EXPECT_TRUE(known);
  EXPECT_EQ(member->rpcCall(*st, "1x", "").error().message, "\"1x\" is not a function name the team's host answers");

  // The service holds sealed bodies only.
  std::string held = service.control("GET", "rpc").dump();
  EXPECT_EQ(held.find("s3cret"), std::string::npos);
  EXPECT_EQ(held.find("\"fn\""), std::string::npos);

  host->stopHosting();
  service.control("POST", "release");
  clockMs += 6000;  // past the member's note of the host
  auto [on2, known2] = member->hostOnline(team, "notes");
  EXPECT_FALSE(on2);
  EXPECT_TRUE(known2);
  auto away = member->rpcCall(*st, "add", "{}");
  ASSERT_FALSE(away);
  EXPECT_TRUE(isHostOffline(away.error()));
  EXPECT_EQ(away.error().message, "The team's host is offline");
  json shelves = member->shelves();
  EXPECT_EQ(shelves[0]["apps"][0].value("host_offline", false), true) << shelves.dump();
}

}  // namespace
}  // namespace tessary::teams
