// The service runner in a folder on this computer, run for real with
// /bin/sh: installed by installServices, its own keeper loop with back-off,
// stop markers, the status lines, the watch's alerts through the alert
// tool stand-in, the systemd and Docker runners against stand-ins that keep
// their state in files, and the two Python modules.
#include "hub/services/install.h"

#include <functional>
#include <future>
#include <thread>

#include "base/sys/clock.h"
#include "base/text/format.h"
#include "hub/services/control.h"
#include "runner_support.h"
#include "services_fixture.h"

namespace tessary::services {
namespace {

using testing::readAll;
using testing::writeAll;

// A title full of things a shell would act on: a command substitution, quotes and backticks. If a
// script expanded it instead of passing it on as text, `touch` would leave a file named pwned,
// which the tests look for in the deployment's folder.
constexpr const char* kTitle = "Notes $(touch pwned) 'x' `id`";

class RunnerTest : public DeskFixture {
 protected:
  void SetUp() override {
    DeskFixture::SetUp();
    // Puts `{"name":` before the quoted title and `}` after it, so the app's JSON is a single name
    // field with the title escaped.
    addApp(mine(), "notes", base::jsonString(kTitle).insert(0, R"({"name":)") + "}");
    standIns = std::make_unique<StandIns>(tmp.file("machine"));
    // No alert tool at this path unless a test calls linkTool: one test depends on its absence,
    // another on its calls.
    std::filesystem::remove(base::getEnv("HOME").value_or("") + "/.local/bin/vellumark-link");
    folder = tmp.file("dep");
  }
  void TearDown() override {
    // Whatever a test left running ends with it.
    if (base::fileExists(folder + "/.tessary/svc.sh")) svc(folder, {"purge"});
    standIns.reset();
    DeskFixture::TearDown();
  }

  // The fixed id comes back in the crontab tags, unit names, container names and image name the
  // tests expect. An empty `runner` gets the runner's own keeper, written as "tessary" in
  // .tessary/runner.
  deployRecord record(std::vector<svcSpec> services, std::string runner = "") {
    deployRecord r;
    r.id = "notes-1b4b6f";
    r.app = "notes";
    r.dir = folder;
    r.services = std::move(services);
    r.runner = std::move(runner);
    return r;
  }

  // Returns the warning of an install that succeeded, empty when there was none. A failed install
  // also returns an empty string, but has already failed the test through the expectation.
  std::string install(const deployRecord& r) {
    auto got = installServices(*desk, {{}, std::chrono::seconds(120)}, r);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? *got : std::string();
  }

  // The SVC line of one service without its time field.
  std::string svcLine(const std::string& name) {
    for (const auto& line : base::split(svc(folder, {"status"}).output, "\n")) {
      auto f = base::split(line, "\t");
      if (f.size() >= 8 && f[0] == "SVC" && f[1] == name) return f[2] + " " + f[3] + " " + f[4] + " " + f[7];
    }
    return "none";
  }
  bool running(const std::string& name) { return svcLine(name).substr(0, 3) == "1 1"; }
  // The keeper's lock of `name` held by another process for half a second
  // (a keeper on its way out, a status's look), taken by the time this
  // returns; the holder's run, which must have had the lock.
  std::future<base::Result<base::RunResult>> holdTheLockAMoment(const std::string& name) {
    const std::string held = folder + "/held." + name;
    std::filesystem::remove(held);
    auto holder = std::async(std::launch::async, [this, name, held] {
      base::RunOptions o;
      o.spawn.argv = {"flock", "-n", folder + "/.tessary/pids/" + name + ".lock", "sh", "-c",
                      "touch '" + held + "'; sleep 0.5"};
      o.timeout = std::chrono::seconds(30);
      return base::runProcess(o);
    });
    EXPECT_TRUE(waitUntil([&] { return base::fileExists(held) || holder.wait_for(std::chrono::seconds(0)) ==
                                                                       std::future_status::ready; }));
    return holder;
  }

  testing::EnvGuard env;
  std::unique_ptr<StandIns> standIns;
  std::string folder;
};

TEST_F(RunnerTest, InstallWritesTheRunnerFilesAndCronLines) {
  deployRecord r = record({{"slow", "sleep 300"}});
  r.port = 8080;
  // One setting has a default and no value, the other a value and no default. The config.json
  // below must hold both, with 5.0 written as 5.
  r.settings = {settingOf("limit", "number", 5.0), settingOf("name", "text")};
  r.values = {{"name", "x"}};
  EXPECT_EQ(install(r), "");
  EXPECT_EQ(readAll(folder + "/.tessary/services"), "slow\tsleep 300\n");
  EXPECT_EQ(readAll(folder + "/.tessary/alerts"), "on\t60\n");
  EXPECT_EQ(readAll(folder + "/.tessary/title"), std::string(kTitle) + "\n");
  EXPECT_EQ(readAll(folder + "/.tessary/runner"), "tessary\n");
  EXPECT_EQ(readAll(folder + "/.tessary/id"), "notes-1b4b6f\n");
  EXPECT_EQ(readAll(folder + "/.tessary/port"), "8080\n");
  EXPECT_EQ(readAll(folder + "/config.json"), "{\n  \"limit\": 5,\n  \"name\": \"x\"\n}\n");
  EXPECT_EQ(testing::modeOf(folder + "/.tessary/svc.sh"), 0755u);
  EXPECT_EQ(testing::modeOf(folder + "/.tessary/services"), 0644u);
  EXPECT_FALSE(base::fileExists(folder + "/pwned"));
  const std::string cd = "cd \"" + folder + "\"";
  // Two lines bring the services back, at boot and every five minutes, and one runs the watch each
  // minute. The tag with the id at the end of each tells this deployment's lines from the others
  // in the table.
  EXPECT_EQ(standIns->crontab(),
            "@reboot " + cd + " && sh .tessary/svc.sh ensure >/dev/null 2>&1 # tessary-svc:notes-1b4b6f\n"
            "*/5 * * * * " + cd + " && sh .tessary/svc.sh ensure >/dev/null 2>&1 # tessary-svc:notes-1b4b6f\n"
            "* * * * * " + cd + " && sh .tessary/svc.sh watch >/dev/null 2>&1 # tessary-svc:notes-1b4b6f\n");
  ASSERT_TRUE(waitUntil([&] { return running("slow"); }));

  // Installing again keeps one set of lines; other lines stay.
  writeAll(tmp.file("machine/crontab-table"), "0 1 * * * backup # mine\n" + standIns->crontab());
  EXPECT_EQ(install(r), "");
  auto lines = base::split(standIns->crontab(), "\n");
  // The backup line, three tagged lines and the empty piece after the last line feed. Lines added
  // twice would make eight.
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "0 1 * * * backup # mine");

  // A crontab that cannot be written: the services run, with the warning.
  writeAll(tmp.file("machine/crontab-fails"), "");
  EXPECT_EQ(install(r),
            "the services run now, but will not come back after the machine restarts: crontab: exit status 1 "
            "no room");
  // The reload starts the service in the background, as after the first install.
  EXPECT_TRUE(waitUntil([&] { return running("slow"); }));
}

TEST_F(RunnerTest, UsageAndUnknownNames) {
  install(record({{"slow", "sleep 300"}}));
  auto bogus = svc(folder, {"bogus"});
  EXPECT_EQ(bogus.exitCode, 2);
  EXPECT_EQ(bogus.output, "usage: sh .tessary/svc.sh up|down|restart [name] | ensure | watch | status | halt | purge\n");
  auto up = svc(folder, {"up", "nothere"});
  EXPECT_EQ(up.exitCode, 1);
  EXPECT_EQ(up.output, "no service nothere\n");
  // An unknown name must be refused before a keeper is started for it.
  EXPECT_FALSE(base::fileExists(folder + "/.tessary/pids/nothere.keep"));
  // A name with a path in it gets the same answer as any other name that is not in the list.
  auto exec = svc(folder, {"exec", "../x"});
  EXPECT_EQ(exec.output, "no service ../x\n");
}

TEST_F(RunnerTest, OwnRunnerBacksOffAndKeepsStoppedServicesStopped) {
  // `false` exits with 1 at once, so the keeper has to start it again and again and the waits in
  // the log grow: 1s, then 2s.
  install(record({{"web", "false"}}));
  const std::string log = folder + "/logs/web.log";
  ASSERT_TRUE(waitUntil([&] { return contains(log, "running it again in 2s"); })) << fileText(log);
  auto lines = base::split(fileText(log), "\n");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z tessary: web exited \\(1\\); "
                            "running it again in 1s"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" tessary: web exited (1); running it again in 2s"));

  EXPECT_EQ(svc(folder, {"down", "web"}).exitCode, 0);
  EXPECT_TRUE(base::fileExists(folder + "/.tessary/stop.web"));
  EXPECT_FALSE(base::fileExists(folder + "/.tessary/pids/web.keep"));
  // Neither the periodic `ensure` nor the `reload` of a deploy may start what a person stopped;
  // the stop.web marker holds until `up` removes it.
  svc(folder, {"ensure"});
  svc(folder, {"reload"});
  EXPECT_EQ(svcLine("web").substr(0, 5), "0 0 1");
  EXPECT_FALSE(base::fileExists(folder + "/.tessary/pids/web.keep"));
  EXPECT_EQ(svc(folder, {"up", "web"}).exitCode, 0);
  EXPECT_FALSE(base::fileExists(folder + "/.tessary/stop.web"));
  // Only the first flag is waited for. The command ends as soon as it starts, so the second may be
  // 0 whenever the status is read.
  EXPECT_TRUE(waitUntil([&] { return svcLine("web").substr(0, 1) == "1"; }));
}

// Starts at the same moment (cron's ensure beside a person's Start, two
// pages) each find no keeper and start one: one keeper runs the service,
// and a stop leaves nothing of it running.
TEST_F(RunnerTest, StartsAtTheSameMomentLeaveOneKeeper) {
  // Each start appends its shell's pid, and `exec` lets the sleep keep that pid. The file
  // therefore counts the starts and also names the processes to look for after the stop.
  install(record({{"web", "sh -c 'echo $$ >>started; exec sleep 300'"}}));
  const std::string started = folder + "/started";
  ASSERT_TRUE(waitUntil([&] { return running("web"); }));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(svc(folder, {"down", "web"}).exitCode, 0);
    // Removed while the service is down, so that the file holds this round's starts only.
    std::filesystem::remove(started);
    std::vector<std::future<base::RunResult>> ups;
    // std::launch::async gives each call its own thread; a deferred call would run only at get(),
    // one after the other, and the starts would never meet.
    for (int i = 0; i < 8; ++i) ups.push_back(std::async(std::launch::async, [&] { return svc(folder, {"up", "web"}); }));
    for (auto& up : ups) EXPECT_EQ(up.get().exitCode, 0);
    ASSERT_TRUE(waitUntil([&] { return running("web"); }));
    ASSERT_EQ(svc(folder, {"down", "web"}).exitCode, 0);
    // Trimmed first, as the line feed at the end would otherwise count as a second, empty pid.
    auto pids = base::split(std::string(base::trimSpace(fileText(started))), "\n");
    EXPECT_EQ(pids.size(), 1u) << fileText(started);
    for (const auto& pid : pids) EXPECT_FALSE(processRuns(std::stoi(pid))) << "still running after the stop: " << pid;
  }
}

// A stop that comes while a just started keeper has not yet written its
// pid leaves that keeper to see the marker and leave on its own. An up in
// that moment found the lock held, took the leaving keeper for the one that
// keeps the service, and nothing ran (on, off, on again quickly). Here the
// leaving keeper is a holder of the lock that ends a moment after the up.
TEST_F(RunnerTest, AnUpWhileTheKeeperIsLeavingStartsTheService) {
  install(record({{"web", "sleep 300"}}));
  ASSERT_TRUE(waitUntil([&] { return running("web"); }));
  ASSERT_EQ(svc(folder, {"down", "web"}).exitCode, 0);
  auto leaving = holdTheLockAMoment("web");
  EXPECT_EQ(svc(folder, {"up", "web"}).exitCode, 0);
  auto ended = leaving.get();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exitCode, 0) << "the holder did not get the lock";
  EXPECT_TRUE(waitUntil([&] { return running("web"); })) << svcLine("web");

  // And for real: on, off and on again at once, the last word is on.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(svc(folder, {"down", "web"}).exitCode, 0);
    ASSERT_EQ(svc(folder, {"up", "web"}).exitCode, 0);
    ASSERT_EQ(svc(folder, {"down", "web"}).exitCode, 0);
    ASSERT_EQ(svc(folder, {"up", "web"}).exitCode, 0);
    EXPECT_TRUE(waitUntil([&] { return running("web"); })) << svcLine("web");
  }
}

// Every status looks at whether a keeper lives by taking its lock for a
// moment: a keeper starting in that moment took the lock for another
// keeper's and left, and the Start ran nothing. Here the look is a holder
// of the lock that ends a moment after the keeper starts.
TEST_F(RunnerTest, AKeeperStartingWhileALookHoldsItsLockKeepsTheService) {
  install(record({{"web", "sleep 300"}}));
  ASSERT_TRUE(waitUntil([&] { return running("web"); }));
  ASSERT_EQ(svc(folder, {"down", "web"}).exitCode, 0);
  ASSERT_EQ(svc(folder, {"ensure"}).exitCode, 0);
  std::filesystem::remove(folder + "/.tessary/stop.web");
  auto looking = holdTheLockAMoment("web");
  auto keeper = std::async(std::launch::async, [&] { return svc(folder, {"keep", "web"}); });
  auto looked = looking.get();
  ASSERT_TRUE(looked.has_value());
  EXPECT_EQ(looked->exitCode, 0) << "the look did not get the lock";
  EXPECT_TRUE(waitUntil([&] { return running("web"); })) << svcLine("web");
  ASSERT_EQ(svc(folder, {"down", "web"}).exitCode, 0);
  EXPECT_EQ(keeper.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the stop left the keeper";
}

// A run line of more than one process (a pipeline, a command that starts
// helpers of its own): a stop, a restart or a reload ends every one of
// them, not only the shell that started them, and the status reads what
// runs.
TEST_F(RunnerTest, AStopEndsEveryProcessOfTheService) {
  const std::string kids = folder + "/kids";
  install(record({{"web", "sh -c 'echo $$ >>kids; exec sleep 300' | sh -c 'echo $$ >>kids; exec cat'"}}));
  auto pids = [&] {
    std::vector<int> out;
    for (const auto& p : base::split(std::string(base::trimSpace(fileText(kids))), "\n"))
      if (!p.empty()) out.push_back(std::stoi(p));
    return out;
  };
  for (const char* how : {"down", "restart", "reload"}) {
    SCOPED_TRACE(how);
    ASSERT_TRUE(waitUntil([&] { return running("web") && pids().size() == 2; })) << fileText(kids);
    const std::vector<int> before = pids();
    std::filesystem::remove(kids);
    ASSERT_EQ(svc(folder, {how}).exitCode, 0);
    for (int pid : before) EXPECT_FALSE(processRuns(pid)) << "still running after " << how << ": " << pid;
    if (std::string(how) == "down") {
      EXPECT_EQ(svcLine("web").substr(0, 5), "0 0 1");
      ASSERT_EQ(svc(folder, {"up"}).exitCode, 0);
    }
  }
}

// A keeper killed with its service leaves its pid files, whose numbers
// other programs may take: those are neither taken for the service's nor
// stopped with it, and the service starts again.
TEST_F(RunnerTest, WhatTookTheNumbersOfAKilledKeeperIsNotTheService) {
  if (!testing::inOwnPidNamespace()) return;
  install(record({{"web", "sleep 300"}}));
  ASSERT_TRUE(waitUntil([&] { return running("web"); }));
  int keeper = std::stoi(fileText(folder + "/.tessary/pids/web.keep"));
  int command = std::stoi(fileText(folder + "/.tessary/pids/web.proc"));
  ASSERT_EQ(::kill(-keeper, SIGKILL), 0);
  auto gone = [](int pid) { return !base::fileExists("/proc/" + std::to_string(pid)); };
  ASSERT_TRUE(waitUntil([&] { return gone(keeper) && gone(command); }));
  auto strangerAtKeeper = testing::leaderNumbered(keeper);
  auto strangerAtCommand = testing::leaderNumbered(command);
  ASSERT_TRUE(strangerAtKeeper && strangerAtCommand) << "the numbers " << keeper << " and " << command
                                                     << " could not be taken";

  EXPECT_EQ(svcLine("web").substr(0, 3), "0 0");
  EXPECT_EQ(svc(folder, {"down", "web"}).exitCode, 0);
  EXPECT_EQ(svc(folder, {"up", "web"}).exitCode, 0);
  EXPECT_TRUE(waitUntil([&] { return running("web"); }));
  EXPECT_TRUE(processRuns(strangerAtKeeper->pid())) << "the program at the keeper's old number was stopped";
  EXPECT_TRUE(processRuns(strangerAtCommand->pid())) << "the program at the command's old number was stopped";
  for (auto* c : {&*strangerAtKeeper, &*strangerAtCommand}) {
    c->killTree();
    c->wait();
  }
}

TEST_F(RunnerTest, ARestartForgetsTheOldHeartbeat) {
  install(record({{"slow", "sleep 300"}, {"idle", "sleep 301"}}));
  ASSERT_TRUE(waitUntil([&] { return running("slow") && running("idle"); }));
  // The heartbeats of the version that ran: a restart by reload (as a
  // deploy does) or by restart leaves none that would read as the new one's.
  for (const char* how : {"reload", "restart"}) {
    SCOPED_TRACE(how);
    // The services are plain sleeps that write no heartbeat, so a file found after the restart can
    // only be this old one.
    writeAll(folder + "/status/slow.json", "{\"t\": 5}\n");
    writeAll(folder + "/status/idle.json", "{\"t\": 5}\n");
    EXPECT_EQ(svc(folder, {how}).exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(folder + "/status/slow.json"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/status/idle.json"));
    ASSERT_TRUE(waitUntil([&] { return running("slow") && running("idle"); }));
  }
  // A stopped service is not restarted by reload: its heartbeat stays.
  svc(folder, {"down", "idle"});
  writeAll(folder + "/status/idle.json", "{\"t\": 5}\n");
  svc(folder, {"reload"});
  EXPECT_TRUE(std::filesystem::exists(folder + "/status/idle.json"));
}

// A restart, and the reload of an install (a deploy, an undo), stop a
// service on the way to starting it again. Cut between the two (the page
// that asked went away, and this computer's shell with it), the service is
// not left as if the person had stopped it: the next ensure (cron's, every
// five minutes) starts it, and the status does not read it as stopped.
TEST_F(RunnerTest, AServiceStoppedByARestartCutMidwayComesBack) {
  const deployRecord r = record({{"web", "sleep 300"}});
  install(r);
  ASSERT_TRUE(waitUntil([&] { return running("web"); }));
  // The first rm that takes the stop away again says so and waits.
  const std::string held = tmp.file("rm.held");
  writeAll(standIns->bin() + "/rm",
           "#!/bin/sh\ncase \" $* \" in *' .tessary/stop.web '*) [ -e '" + held + "' ] || { : > '" + held +
               "'; while :; do /bin/sleep 1; done; } ;; esac\nexec /bin/rm \"$@\"\n");
  std::filesystem::permissions(standIns->bin() + "/rm", std::filesystem::perms(0755));
  const struct {
    const char* name;
    std::function<void(const core::Cancel&)> act;
  } cases[] = {
      {"restart", [&](const core::Cancel& c) { (void)controlService(*desk, c, "web", "restart", r); }},
      {"install", [&](const core::Cancel& c) { (void)installServices(*desk, c, r); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(held);
    std::stop_source cut;
    std::jthread asked([&] { c.act(core::Cancel(cut.get_token(), std::chrono::seconds(120))); });
    ASSERT_TRUE(waitUntil([&] { return base::fileExists(held); }));
    cut.request_stop();
    asked.join();
    EXPECT_EQ(svcLine("web").substr(0, 5), "0 0 0");
    EXPECT_EQ(svc(folder, {"ensure"}).exitCode, 0);
    EXPECT_TRUE(waitUntil([&] { return running("web"); })) << svcLine("web");
  }
  std::filesystem::remove(standIns->bin() + "/rm");
  // A person's stop stays one.
  svc(folder, {"down", "web"});
  svc(folder, {"ensure"});
  EXPECT_EQ(svcLine("web").substr(0, 5), "0 0 1");
}

TEST_F(RunnerTest, StatusLines) {
  install(record({{"slow", "sleep 300"}, {"idle", "sleep 301"}}));
  ASSERT_TRUE(waitUntil([&] { return running("slow") && running("idle"); }));
  svc(folder, {"down", "idle"});
  // The line feed and the tab inside the heartbeat would break a status line, which is split at
  // just those characters. The last field is expected without them.
  writeAll(folder + "/status/slow.json", "{\"t\": 5,\n\t\"note\": \"warm\"}\n");
  // The clock is read on both sides of the call, so the time field can be checked without allowing
  // for a slow machine.
  int64_t before = base::nowMs() / 1000;
  auto out = base::split(svc(folder, {"status"}).output, "\n");
  int64_t after = base::nowMs() / 1000;
  // ALERTS, RUNNER, one SVC line for each of the two services, and the empty piece after the last
  // line feed.
  ASSERT_EQ(out.size(), 5u) << base::join(out, "\n");
  EXPECT_EQ(out[0], "ALERTS\ton\t0");
  EXPECT_EQ(out[1], "RUNNER\ttessary\t");
  auto slow = base::split(out[2], "\t");
  ASSERT_EQ(slow.size(), 8u);
  EXPECT_EQ(base::join({slow[0], slow[1], slow[2], slow[3], slow[4], slow[5]}, " "), "SVC slow 1 1 0 0");
  int64_t t = std::stoll(slow[6]);
  EXPECT_TRUE(t >= before && t <= after) << slow[6];
  EXPECT_EQ(slow[7], "{\"t\": 5,\"note\": \"warm\"}");
  EXPECT_THAT(out[3], ::testing::StartsWith("SVC\tidle\t0\t0\t1\t0\t"));
  EXPECT_EQ(out[4], "");
}

TEST_F(RunnerTest, WatchAlertsOnceAnHourAndOnceWhenWellAgain) {
  standIns->linkTool(base::getEnv("HOME").value_or(""));
  install(record({{"slow", "sleep 300"}}));
  ASSERT_TRUE(waitUntil([&] { return running("slow"); }));
  int64_t now = base::nowMs() / 1000;
  // The service itself runs; only its heartbeat is old, 90 s, which is enough for the watch to
  // raise an alert.
  writeAll(folder + "/status/slow.json", base::format("{\"t\": %d, \"ok\": true}", now - 90));
  svc(folder, {"watch"});
  svc(folder, {"watch"});
  std::string host(base::trimSpace(readAll("/proc/sys/kernel/hostname")));
  // The alert names the folder by its real path, which differs from `folder` if the temporary
  // directory is reached through a link.
  std::string real = std::filesystem::canonical(folder).string();
  auto calls = base::split(fileText(standIns->linkCalls()), "\n");
  // Two passes but one call: eight arguments, the "--" line and the empty piece after it. A second
  // alert within the hour would add nine more.
  ASSERT_EQ(calls.size(), 10u) << fileText(standIns->linkCalls());
  // The key is made from the folder's last name, "dep", and the service's name.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 6),
            (std::vector<std::string>{"send", "--sev2", "--service", "tessary", "--key", "svc-dep-slow"}));
  const std::string said = std::string(kTitle) + ": slow no heartbeat for ";
  EXPECT_EQ(calls[6].substr(0, said.size()), said);
  // 90 s and the moments a loaded machine takes to get to the watch.
  EXPECT_THAT(calls[6].substr(said.size()), ::testing::MatchesRegex("(9[0-9]|[1-9][0-9][0-9])s"));
  EXPECT_EQ(calls[7], host + ":" + real);
  EXPECT_EQ(calls[8], "--");
  EXPECT_FALSE(base::fileExists(folder + "/pwned"));
  EXPECT_THAT(svc(folder, {"status"}).output, ::testing::HasSubstr("ALERTS\ton\t1\nALERT\tslow\tno heartbeat for "));

  // A fresh heartbeat ends the alert. The next pass sends one message at --sev3 under a key of its
  // own, ending in "-ok", and removes alert.slow.
  writeAll(folder + "/status/slow.json", base::format("{\"t\": %d}", base::nowMs() / 1000));
  svc(folder, {"watch"});
  calls = base::split(fileText(standIns->linkCalls()), "\n");
  // The first call's nine lines, nine more for the second, and the empty piece at the end. The
  // second call's last argument is empty, hence the "" before its "--".
  ASSERT_EQ(calls.size(), 19u);
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 9, calls.end()),
            (std::vector<std::string>{"send", "--sev3", "--service", "tessary", "--key", "svc-dep-slow-ok",
                                      std::string(kTitle) + ": slow OK again", "", "--", ""}));
  EXPECT_FALSE(base::fileExists(folder + "/.tessary/alert.slow"));
}

TEST_F(RunnerTest, WatchWantsTwoPassesBeforeNotRunningAndMarksAMissingTool) {
  install(record({{"slow", "sleep 300"}}));
  ASSERT_TRUE(waitUntil([&] { return running("slow"); }));
  svc(folder, {"halt"});  // down without the marker: as if the runner lost it
  svc(folder, {"watch"});
  // The first pass notes that there is no alert tool, but does not yet call the service down: a
  // single miss may be a restart under way.
  EXPECT_TRUE(base::fileExists(folder + "/.tessary/alerts.nolink"));
  EXPECT_FALSE(base::fileExists(folder + "/.tessary/alert.slow"));
  svc(folder, {"watch"});
  // Compares from the tab on, leaving out what stands before it in the file.
  EXPECT_EQ(fileText(folder + "/.tessary/alert.slow").substr(fileText(folder + "/.tessary/alert.slow").find('\t')),
            "\tis not running\n");
}

TEST_F(RunnerTest, SwitchingToSystemdKeepsWhatRanAndWhatWasStopped) {
  install(record({{"a", "sleep 311"}, {"b", "sleep 312"}}));
  ASSERT_TRUE(waitUntil([&] { return running("a") && running("b"); }));
  svc(folder, {"down", "b"});
  // Read before the switch, which removes the file; the pid is needed to show that the old keeper
  // itself is gone.
  std::string oldKeeper = fileText(folder + "/.tessary/pids/a.keep");

  install(record({{"a", "sleep 311"}, {"b", "sleep 312"}}, "systemd"));
  const std::string units = base::getEnv("HOME").value_or("") + "/.config/systemd/user/";
  EXPECT_TRUE(base::fileExists(units + "tessary-notes-1b4b6f-a.service"));
  // b was stopped under the old runner, so it gets no unit and its marker carries over.
  EXPECT_FALSE(base::fileExists(units + "tessary-notes-1b4b6f-b.service"));
  EXPECT_EQ(svcLine("a").substr(0, 5), "1 1 0");
  EXPECT_EQ(svcLine("b").substr(0, 5), "0 0 1");
  EXPECT_FALSE(base::fileExists(folder + "/.tessary/pids/a.keep"));
  // A keeper left alive would run a second copy of the service beside the one systemd runs.
  EXPECT_FALSE(processRuns(std::stoi(oldKeeper)));
  // systemd starts the service through `svc.sh exec a`, so the command itself stays in the
  // services list and not in the unit. The title stands in the description as it is.
  EXPECT_EQ(readAll(units + "tessary-notes-1b4b6f-a.service"),
            "[Unit]\nDescription=Vellumark Tessary: " + std::string(kTitle) + " (a)\nAfter=network-online.target\n\n"
            "[Service]\nWorkingDirectory=" + folder + "\nExecStart=/bin/sh " + folder +
                "/.tessary/svc.sh exec a\nRestart=always\nRestartSec=2\n\n[Install]\nWantedBy=default.target\n");
  EXPECT_THAT(svc(folder, {"status"}).output, ::testing::HasSubstr("RUNNER\tsystemd\t\n"));
  // With this file in place status reports linger as off, and the RUNNER line's last field, empty
  // until now, carries the warning.
  writeAll(standIns->state() + "/linger-off", "");
  EXPECT_THAT(svc(folder, {"status"}).output,
              ::testing::HasSubstr("RUNNER\tsystemd\tlinger is off: the services stop when "));

  // b runs again, then leaves the list: its unit goes.
  svc(folder, {"up", "b"});
  ASSERT_TRUE(base::fileExists(units + "tessary-notes-1b4b6f-b.service"));
  // Taken while b still runs, so that the process can be followed after its unit is gone.
  std::string bPid = fileText(standIns->state() + "/tessary-notes-1b4b6f-b.service.pid");
  install(record({{"a", "sleep 311"}}, "systemd"));
  EXPECT_FALSE(base::fileExists(units + "tessary-notes-1b4b6f-b.service"));
  EXPECT_TRUE(waitUntil([&] { return ::kill(std::stoi(bPid), 0) != 0; }));
  EXPECT_EQ(svcLine("a").substr(0, 5), "1 1 0");

  // An emptied list stops everything and drops the crontab lines.
  install(record({}, "systemd"));
  EXPECT_FALSE(base::fileExists(units + "tessary-notes-1b4b6f-a.service"));
  // The tagged lines are gone and the table is written back as one empty line.
  EXPECT_EQ(standIns->crontab(), "\n");
  EXPECT_EQ(readAll(folder + "/.tessary/services"), "");
}

TEST_F(RunnerTest, DockerBuildsRunsAndRemovesWhatLeftTheList) {
  install(record({{"a", "sleep 321"}, {"b", "sleep 322"}}, "docker"));
  EXPECT_THAT(readAll(folder + "/.tessary/Dockerfile"), ::testing::HasSubstr("\nFROM python:3.12-slim\nWORKDIR /app\n"));
  // Left out of the image are the data, logs and status of the running deployment and the runner's
  // own changing files, such as pids and stop markers.
  EXPECT_EQ(readAll(folder + "/.tessary/Dockerfile.dockerignore"),
            "data\nlogs\nstatus\n.tessary/pids\n.tessary/restarts\n.tessary/stop.*\n.git\n");
  EXPECT_THAT(readAll(folder + "/logs/tessary-build.log"),
              ::testing::HasSubstr(" tessary: building tessary-notes-1b4b6f from .tessary/Dockerfile\n"));
  EXPECT_THAT(standIns->calls(), ::testing::HasSubstr("docker build -t tessary-notes-1b4b6f -f .tessary/Dockerfile .\n"));
  EXPECT_THAT(standIns->calls(),
              ::testing::HasSubstr("docker run -d --name tessary-notes-1b4b6f-a --restart unless-stopped --network host"));
  EXPECT_EQ(svcLine("a").substr(0, 5), "1 1 0");
  EXPECT_EQ(svcLine("b").substr(0, 5), "1 1 0");

  install(record({{"b", "sleep 322"}}, "docker"));
  // A service that left the list loses its container, while b, still listed, keeps one.
  EXPECT_FALSE(base::fileExists(standIns->state() + "/containers/tessary-notes-1b4b6f-a.data"));
  EXPECT_TRUE(base::fileExists(standIns->state() + "/containers/tessary-notes-1b4b6f-b.data"));

  writeAll(standIns->state() + "/build-fails", "");
  // Calls installServices directly because the helper expects success. Unlike a crontab that
  // cannot be written, an image that does not build is an error, with the place, the exit status
  // and the script's own words in its message.
  auto failed = installServices(*desk, {{}, std::chrono::seconds(120)}, record({{"b", "sleep 322"}}, "docker"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "starting the services on this computer:" + folder +
                                          ": exit status 1 the image did not build: see logs/tessary-build.log");
  std::filesystem::remove(standIns->state() + "/build-fails");

  // A purge takes the image as well as the containers.
  svc(folder, {"purge"});
  EXPECT_FALSE(base::fileExists(standIns->state() + "/containers/tessary-notes-1b4b6f-b.data"));
  EXPECT_FALSE(base::fileExists(standIns->state() + "/images/tessary-notes-1b4b6f"));
}

TEST_F(RunnerTest, AnEmptyListOnAFolderWithoutRunnerChangesNothing) {
  writeAll(tmp.file("machine/crontab-table"), "0 1 * * * backup\n");
  // With no services and nothing installed there is nothing to stop, so neither the folder nor the
  // crontab is touched. An existing runner given an empty list is stopped instead, as in the
  // systemd test.
  EXPECT_EQ(install(record({})), "");
  EXPECT_FALSE(base::fileExists(folder));
  EXPECT_EQ(standIns->crontab(), "0 1 * * * backup\n");
}

TEST_F(RunnerTest, PythonModules) {
  install(record({{"slow", "sleep 300"}}));
  // Runs the code in the deployment's folder with .tessary first on the module path, so the
  // modules the install put there are the ones imported.
  auto py = [&](const std::string& code) {
    base::RunOptions o;
    o.spawn.argv = {"/usr/bin/python3", "-c", "import sys; sys.path.insert(0, '.tessary')\n" + code};
    o.spawn.cwd = folder;
    o.timeout = std::chrono::seconds(60);
    auto r = base::runProcess(o);
    return r ? r->output : std::string("did not run");
  };
  EXPECT_EQ(py("import tessary_stream\n"
               "try:\n  tessary_stream.write('Prices', {})\nexcept ValueError as e:\n  print(e)\n"),
            "a stream name is lowercase letters, digits, \".\", \"_\" and \"-\": 'Prices'\n");
  // A line feed at the end is no part of a name ("$" of a match takes it).
  EXPECT_EQ(py("import tessary_stream\n"
               "try:\n  tessary_stream.write('prices\\n', {})\nexcept ValueError as e:\n  print(e)\n"),
            "a stream name is lowercase letters, digits, \".\", \"_\" and \"-\": 'prices\\n'\n");
  EXPECT_FALSE(std::filesystem::exists(folder + "/streams/prices\n"));
  // Rows of today; files from before the kept days go.
  int64_t now = base::nowMs() / 1000;
  // The stream keeps one file per UTC day, so the expected file name comes from the same `now` as
  // the rows.
  char day[16];
  time_t t = static_cast<time_t>(now);
  struct tm utc{};
  ::gmtime_r(&t, &utc);
  ::strftime(day, sizeof day, "%Y%m%d", &utc);
  writeAll(folder + "/streams/prices/20200101.jsonl", "{\"t\":1}\n");
  // The field named t gives way to the `t=` argument, whose fraction .12345 is kept to three
  // digits. A whole time is written without a fraction, and a row with no fields holds only its
  // time.
  EXPECT_EQ(py(base::format("import tessary_stream\n"
                            "tessary_stream.write('prices', {'eur': 1.5, 't': 9, 'name': 'n\u00e9'}, t=%d.12345)\n"
                            "tessary_stream.write('prices', {}, t=%d)\n",
                            now, now)),
            "");
  EXPECT_EQ(readAll(folder + "/streams/prices/" + day + ".jsonl"),
            base::format("{\"t\":%d.123,\"eur\":1.5,\"name\":\"né\"}\n{\"t\":%d}\n", now, now));
  EXPECT_FALSE(base::fileExists(folder + "/streams/prices/20200101.jsonl"));

  writeAll(folder + "/config.json", "{\"limit\": 5}\n");
  // Each os.utime sets a new modification time, so a change shows even if the writes fall within
  // one clock tick. A file cut off mid-write, `{"lim`, leaves the last good values in place, while
  // a removed file gives an empty set.
  EXPECT_EQ(py("import os, tessary_config\n"
               "print(tessary_config.get(), tessary_config.value('limit'), tessary_config.value('x', 7))\n"
               "open('config.json', 'w').write('{\"limit\": 6}')\n"
               "os.utime('config.json', ns=(1, 2))\n"
               "print(tessary_config.get())\n"
               "open('config.json', 'w').write('{\"lim')\n"
               "os.utime('config.json', ns=(3, 4))\n"
               "print(tessary_config.get())\n"
               "os.remove('config.json')\n"
               "print(tessary_config.get())\n"),
            "{'limit': 5} 5 7\n{'limit': 6}\n{'limit': 6}\n{}\n");
}

}  // namespace
}  // namespace tessary::services
