// The per-team sync loop (long-polls, activation, back-off, refusal), the
// immediate refresh and the team state, against the team service stand-in.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "hub/teams/teams.h"
#include "teams_fixture.h"
#include "test_support.h"

namespace tessary::teams {
namespace {

using namespace std::chrono_literals;
using tessary::testing::LogCapture;
using tessary::testing::TempDir;
using ms = std::chrono::milliseconds;

// Drives a Teams object through whole turns of its loop: a test signs in and joins a team, steers
// the service with approve, refuse, fail, cut or release, and then reads the request log, the
// recorded waits and state(). The loop runs on its own thread, so tests count in atomics or join
// the threads before reading plain variables that its callbacks write. Tests of exact timing
// replace the pauses with a scripted waiter, whose numbered waits mark the points between two
// turns. The card test at the end needs no service and starts from a stored file instead.
class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops log lines captured before this test, so that a later contains() can't match an earlier
    // test's output.
    LogCapture::get().take();
  }
  // Order matters: the failure setting is cleared and held long-polls are let go first, because
  // joinAll would otherwise wait on a loop that still sits in a request.
  void TearDown() override {
    service.control("POST", "fail", {{"status", 0}});
    service.control("POST", "release");
    threads.joinAll();
  }
  // Signs in and joins the team by its invitation "inv"; the device is pending.
  TeamDevice joinByInvite(Teams& t, const std::string& team) {
    auto sent = t.signin("ann@example.com");
    EXPECT_TRUE(sent.has_value());
    EXPECT_TRUE(t.verify("ann@example.com", (*sent)["test_code"].get<std::string>()).has_value());
    auto d = t.join("#business=" + team + "&invite=inv", "Ann");
    EXPECT_TRUE(d.has_value()) << d.error().message;
    // On a failed join the test goes on with an empty device, and the expectation above has
    // already recorded the error.
    return d.value_or(TeamDevice{});
  }
  std::string inviteTeam(const std::string& name) {
    return service.addTeam(name, {{{"code", "inv"}, {"email", "ann@example.com"}, {"role", "member"}}});
  }

  testing::TeamService service;
  // Built from the service's address, so the service has to be declared before it.
  testing::RelayEnv relay{service.url().c_str()};
  TempDir dir;
  testing::LoopThreads threads;
};


// A waiter that returns at once, recording each wait, and runs a step of
// the test at a given wait (counted from 1); it ends the loop at `last`.
// Its waits hold until start(), once the test knows the device.
struct ScriptedWaiter {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ms> waits;
  // Steps by wait number. Tests fill this before they make the Teams, since the loop reads it from
  // its own thread.
  std::map<size_t, std::function<void()>> at;
  size_t last = 1000;
  bool open = false;

  void start() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Each call records its duration, then runs the step set for that number. Returning false ends
  // the loop, which happens at wait number `last` or once a stop is requested.
  base::Waiter fn() {
    return [this](std::stop_token stop, ms d) {
      std::function<void()> step;
      size_t n;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open; });
        waits.push_back(d);
        n = waits.size();
        // The step is copied here and run after the lock is released, so a slow call to the
        // service doesn't block waitFor().
        if (auto it = at.find(n); it != at.end()) step = it->second;
      }
      if (step) step();
      cv.notify_all();
      return !stop.stop_requested() && n < last;
    };
  }
  // Returns a copy of the waits once n are recorded, or whatever there is after 60 seconds, so
  // callers still compare the contents. The wait is recorded before its step runs, so wait n being
  // listed doesn't mean that step n has finished.
  std::vector<ms> waitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return waits.size() >= n; });
    return waits;
  }
};

TEST_F(Sync, PendingDeviceTurnsActiveAndFollowsTheCatalog) {
  std::string team = inviteTeam("Corner Shop");
  // Atomic because the callbacks run on the loop's thread while the test reads the counts.
  std::atomic<int> applied{0};
  TeamNeighbours n;
  n.applyCatalog = [&](const TeamDevice& d, const json& catalog) {
    EXPECT_EQ(d.Business, team);
    EXPECT_EQ(catalog["seq"], 1);
    ++applied;
  };
  std::atomic<int> hosts{0};
  n.startHost = [&](const TeamDevice& d) {
    EXPECT_FALSE(d.Pending);
    ++hosts;
  };
  auto teams = testing::makeTeams(dir.path(), base::waitFor, n, &threads);
  TeamDevice d = joinByInvite(*teams, team);
  // The first request asks at once; the next one long-polls from its seq.
  ASSERT_TRUE(service.waitForRequest("GET /" + team + "/me?since="));
  auto log = service.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "GET /" + team + "/me"), log.end());
  bool longPoll = false;
  for (const auto& line : log) longPoll |= line.starts_with("GET /" + team + "/me?since=") && line.ends_with("&wait=25");
  EXPECT_TRUE(longPoll) << ::testing::PrintToString(log);
  EXPECT_TRUE(teams->state()["teams"][0]["pending"].get<bool>());

  service.control("POST", "approve", {{"business", team}, {"member", d.Member}, {"role", "owner"}});
  // A poll from seq 1 shows that the first catalog was taken, which is what lets the counts and
  // the device be checked here while the loop is still running.
  ASSERT_TRUE(service.waitForRequest("GET /" + team + "/apps?since=1&wait=25"));
  EXPECT_TRUE(LogCapture::get().contains("teams: this computer is now a owner device of Corner Shop"));
  EXPECT_EQ(applied.load(), 1);
  EXPECT_EQ(hosts.load(), 1);
  auto got = teams->device(team);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->Pending);
  EXPECT_TRUE(got->SignkeyOK);
  EXPECT_EQ(got->Role, "owner");
  EXPECT_EQ(got->Name, "Corner Shop");
  auto devices = service.control("GET", "devices")["devices"];
  // The signing key the service holds for the device must be the one kept locally.
  EXPECT_EQ(devices[0]["sign"]["x"], got->Sign.X);
  auto card = teams->state()["teams"][0];
  EXPECT_EQ(card["admin"], true);
  EXPECT_EQ(card["error"], "");
  // Starting again starts nothing; forgetting ends the loop once its request returns.
  teams->startAll();
  teams->start(team);
  EXPECT_EQ(threads.started(), 1u);
  teams->forget(team);
  // The held poll was logged when it arrived, so it lies before this mark. Anything naming the
  // team after it would be a new request from a forgotten team.
  size_t before = service.log().size();
  service.control("POST", "release");
  threads.joinAll();
  auto after = service.log();
  for (size_t i = before; i < after.size(); ++i) EXPECT_EQ(after[i].find("/" + team + "/"), std::string::npos) << after[i];
}

TEST_F(Sync, FailuresBackOffAndOneGoodTurnResets) {
  std::string team = inviteTeam("Shop");
  ScriptedWaiter w;
  auto failOn = [&] { service.control("POST", "fail", {{"status", 503}, {"error", "try_later"}}); };
  auto failOff = [&] { service.control("POST", "fail", {{"status", 0}}); };
  TeamDevice d;
  // The join's own first turn succeeds (wait 1 is its 0.2 s pause); then the
  // service fails eight times, approves the device (a good turn), and
  // fails again.
  w.at[1] = failOn;
  w.at[9] = [&] {
    failOff();
    service.control("POST", "approve", {{"business", team}, {"member", d.Member}});
  };
  w.at[10] = failOn;
  w.last = 11;
  auto teams = testing::makeTeams(dir.path(), w.fn(), {}, &threads);
  d = joinByInvite(*teams, team);
  w.start();
  auto waits = w.waitFor(11);
  threads.joinAll();
  // Wait 1 follows the good first turn. Eight failed turns give waits 2 to 9, doubling from 1s and
  // stopping at 64s. The good turn after step 9 brings wait 10 back to 200ms, and the failure
  // after it starts again at 1s, not 64s.
  std::vector<ms> want = {200ms, 1s, 2s, 4s, 8s, 16s, 32s, 64s, 64s, 200ms, 1s};
  EXPECT_EQ(waits, want);
  EXPECT_EQ(teams->state()["teams"][0]["error"], "Too many tries: wait a minute and try again");
}

TEST_F(Sync, RefusedDeviceLosesItsAppsAndWaitsFiveMinutes) {
  std::string team = inviteTeam("Shop");
  ScriptedWaiter w;
  // A plain vector is enough, because it is read after joinAll.
  std::vector<std::string> removed;
  TeamNeighbours n;
  n.removeTeamApps = [&](const std::string& t) { removed.push_back(t); };
  TeamDevice d;
  // After the first turn: refused.
  w.at[1] = [&] { service.control("POST", "refuse", {{"business", team}, {"member", d.Member}}); };
  w.last = 2;
  auto teams = testing::makeTeams(dir.path(), w.fn(), n, &threads);
  d = joinByInvite(*teams, team);
  w.start();
  auto waits = w.waitFor(2);
  threads.joinAll();
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[1], 300s);
  EXPECT_EQ(removed, std::vector<std::string>{team});
  EXPECT_TRUE(LogCapture::get().contains("teams: " + team + " refused this computer (access_denied); its team apps are removed"));
  auto card = teams->state()["teams"][0];
  EXPECT_EQ(card["error"], "This computer is no longer allowed in that team");
  // The record stays until the person forgets the team.
  EXPECT_TRUE(teams->device(team).has_value());
}

TEST_F(Sync, FailedActivationAsksAgainWithoutSince) {
  std::string team = inviteTeam("Shop");
  ScriptedWaiter w;
  TeamDevice d;
  // After the first turn the owner approves, but the team's own call fails once.
  w.at[1] = [&] {
    service.control("POST", "fail", {{"status", 500}, {"error", "boom"}, {"only", "GET /" + team}});
    service.control("POST", "approve", {{"business", team}, {"member", d.Member}});
  };
  w.at[2] = [&] { service.control("POST", "fail", {{"status", 0}}); };
  w.last = 3;
  auto teams = testing::makeTeams(dir.path(), w.fn(), {}, &threads);
  d = joinByInvite(*teams, team);
  w.start();
  auto waits = w.waitFor(3);
  threads.joinAll();
  // The failed activation costs one 1s wait. Step 2 clears the failure during it, so the third
  // turn succeeds and pauses 200ms.
  EXPECT_EQ(waits, (std::vector<ms>{200ms, 1s, 200ms}));
  auto log = service.log();
  auto at = std::find(log.begin(), log.end(), "GET /" + team);
  ASSERT_NE(at, log.end());
  std::vector<std::string> after(at, log.end());
  // Starts at the first team call, the one that fails. The /me after it has no since, so it asks
  // for the current state and the activation is tried again. The signing key is sent after the
  // team call succeeds.
  EXPECT_EQ(after, (std::vector<std::string>{"GET /" + team, "GET /" + team + "/me", "GET /" + team,
                                             "PUT /" + team + "/signkey"}));
  EXPECT_FALSE(teams->device(team)->Pending);
}

// The member list's look got no answer while the catalog was taken: the
// catalog is held without it, and the next turn, though the catalog is the
// same, fetches it again instead of keeping an empty list until the catalog
// changes.
TEST_F(Sync, AListLostOnTheWayIsFetchedAgainAtTheNextTurn) {
  std::string team = inviteTeam("Shop");
  ScriptedWaiter w;
  TeamDevice d;
  w.at[1] = [&] {
    service.control("POST", "cut", {{"only", "GET /" + team + "/members"}});
    service.control("POST", "approve", {{"business", team}, {"member", d.Member}, {"role", "owner"}});
  };
  w.last = 4;
  auto teams = testing::makeTeams(dir.path(), w.fn(), {}, &threads);
  d = joinByInvite(*teams, team);
  w.start();
  // Turn 2 activates the device and turn 3 takes the catalog without its members. The fourth
  // turn's poll is held until the release below, so the state read here is still that of turn 3.
  w.waitFor(3);
  auto held = teams->heldCatalog(team);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->members.empty());
  EXPECT_TRUE(held->listsLost);
  ASSERT_TRUE(service.waitForRequest("GET /" + team + "/apps?since=1&wait=25"));
  service.control("POST", "release");
  w.waitFor(4);
  threads.joinAll();
  held = teams->heldCatalog(team);
  ASSERT_TRUE(held);
  // Still seq 1, so the list came back without a catalog change.
  EXPECT_EQ(held->body["seq"], 1);
  EXPECT_FALSE(held->listsLost);
  bool listed = false;
  for (const auto& m : held->members) listed |= m.value("id", "") == d.Member;
  EXPECT_TRUE(listed) << held->members;
}

TEST_F(Sync, RefreshNowActivatesAndApplies) {
  std::string team = inviteTeam("Shop");
  std::atomic<int> applied{0};
  std::vector<std::string> removed;
  TeamNeighbours n;
  n.applyCatalog = [&](const TeamDevice&, const json&) { ++applied; };
  n.removeTeamApps = [&](const std::string& t) { removed.push_back(t); };
  auto teams = testing::makeTeams(dir.path(), testing::endAtOnce, n, &threads);
  TeamDevice d = joinByInvite(*teams, team);
  // From here the turns run inside refreshNow() on this thread, so the checks right after each
  // call need no waiting.
  threads.joinAll();  // the join's loop ends at its first pause
  teams->refreshNow();
  EXPECT_TRUE(teams->device(team)->Pending);
  service.control("POST", "approve", {{"business", team}, {"member", d.Member}});
  teams->refreshNow();
  EXPECT_FALSE(teams->device(team)->Pending);
  // The refresh that activates the device doesn't apply a catalog yet; the next ones do.
  EXPECT_EQ(applied.load(), 0);
  teams->refreshNow();
  teams->refreshNow();
  EXPECT_EQ(applied.load(), 2);  // whatever the seq
  service.control("POST", "refuse", {{"business", team}, {"member", d.Member}});
  teams->refreshNow();
  EXPECT_EQ(removed, std::vector<std::string>{team});
  EXPECT_EQ(teams->state()["teams"][0]["error"], "This computer is no longer allowed in that team");
}

TEST(TeamState, CardsSortedByNameWithTheirFacts) {
  TempDir dir;
  auto key = must(core::newECDHKey());
  auto sign = must(core::newSigningKey());
  json devices = json::object();
  struct Row {
    const char* team;
    const char* name;
    const char* role;
    const char* kind;
    const char* account;
  };
  // Neither this order nor the order of the ids is the order of the names, so the sorted result
  // can't come about by chance.
  const Row rows[] = {
      {"bbbbbbbbbbbbbbbbbbbbbbbb", "Zebra Café", "coowner", "person", "acct"},
      {"aaaaaaaaaaaaaaaaaaaaaaaa", "Apple Stand", "owner", "station", ""},
      {"cccccccccccccccccccccccc", "Bakery", "cashier", "person", ""},
  };
  for (const auto& r : rows) {
    devices[r.team] = {{"business", r.team}, {"name", r.name}, {"member", "m"}, {"token", "t"}, {"role", r.role},
                       {"kind", r.kind}, {"account", r.account}, {"ecdh", json::parse(base::toJSON(key.toJSON()))},
                       {"sign", json::parse(base::toJSON(sign.toJSON()))}, {"pending", false}, {"joined", 1700000000}};
  }
  // In seconds and one minute ago, so the stored sign-in counts as expired.
  double past = static_cast<double>(base::nowMs()) / 1000.0 - 60;
  // Written before the Teams is made, so that it starts with these records.
  tessary::testing::writeAll(dir.file("teams/teams.json"),
                             base::toJSON(json{{"identity", {{"token", "x"}, {"email", "a@b.c"}, {"expires", past}}},
                                               {"devices", devices}}));
  auto teams = testing::makeTeams(dir.path());
  auto st = teams->state();
  EXPECT_EQ(st["expired"], true);
  ASSERT_EQ(st["teams"].size(), 3u);
  EXPECT_EQ(st["teams"][0]["name"], "Apple Stand");
  EXPECT_EQ(st["teams"][1]["name"], "Bakery");
  EXPECT_EQ(st["teams"][2]["name"], "Zebra Café");
  EXPECT_EQ(st["teams"][0]["admin"], false);  // an owner, but not a person
  EXPECT_EQ(st["teams"][1]["admin"], false);
  // Admin needs both a person and a leading role: the station fails on its kind, the cashier on
  // the role, and the coowner passes.
  EXPECT_EQ(st["teams"][2]["admin"], true);
  EXPECT_EQ(st["teams"][2]["email_bound"], true);
  EXPECT_EQ(st["teams"][0]["device"], "Linux · Tessary");
  EXPECT_EQ(st["teams"][0]["joined"], 1700000000);
  // The three records share one key, so the team id and member are part of what is compared here.
  EXPECT_EQ(st["teams"][0]["verify"], core::verifyEmoji("aaaaaaaaaaaaaaaaaaaaaaaa", "m", key.Public()));
  // Keys in their order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : st["teams"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"business", "name", "role", "kind", "pending", "verify", "admin", "error",
                                            "device", "email_bound", "joined"}));
}

}  // namespace
}  // namespace tessary::teams
