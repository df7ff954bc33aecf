// Operating a deployment over the real sshd on 127.0.0.1 as the machine
// "web1": its service under the own runner (a Python script writing its
// heartbeat, reading config.json and writing stream rows) stopped, started
// and read; its logs; its settings and alerts; its removal with the copy
// kept here; its streams and services through the bridge ops.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "base/net/http_request.h"
#include "base/sys/clock.h"
#include "base/sys/unpack.h"
#include "fakes/sshd.h"
#include "hub/apphost/app.h"
#include "hub/core/dirs.h"
#include "hub/machines/prod_marks.h"
#include "hub/services/control.h"
#include "hub/services/history.h"
#include "hub/services/install.h"
#include "hub/services/look_space.h"
#include "hub/services/removal.h"
#include "hub/services/servers_api.h"
#include "hub/services/settings.h"
#include "hub/services/streams.h"
#include "runner_support.h"
#include "services_fixture.h"

namespace tessary::services {
namespace {

namespace fs = std::filesystem;
using base::json;
using testing::readAll;
using testing::writeAll;

// The service: a heartbeat that names the workers setting as the service
// reads it now, and one stream row per beat until there are three.
const char* const kService = R"(import json, os, sys, time
sys.path.insert(0, '.tessary')
import tessary_config, tessary_stream
n = 0
while True:
    workers = tessary_config.get().get('workers')
    with open('status/web.json.new', 'w') as f:
        json.dump({'t': time.time(), 'note': 'workers=%s' % workers}, f)
    os.replace('status/web.json.new', 'status/web.json')
    if n < 3:
        tessary_stream.write('prices', {'n': n})
        n += 1
    print('beat', flush=True)
    time.sleep(0.2)
)";

class OperateTest : public fakes::WithSshd {
 protected:
  void SetUp() override {
    fakes::WithSshd::SetUp();
    if (IsSkipped()) return;
    addHostAlias(sshd_->sharedAlias(), "web1");
    addHostAlias(sshd_->wrongKeyAlias(), "web-locked");
    desk = freshDesk(tmp);
    appDir = addApp(desk->dirs().mine, "prices", R"({"name":"Prices"})", {{"web.py", kService}});
    folder = sshd_->remoteHome() + "/prices-op";
    fs::remove_all(folder);
    fs::remove_all(core::DataDir() + "/deploys");
    fs::remove_all(removedDir());
    ::unlink(sshd_->remoteCrontab().c_str());
  }
  void TearDown() override {
    if (IsSkipped()) return;
    base::setClockForTest({});
    if (base::fileExists(folder + "/.tessary/svc.sh")) svc(folder, {"purge"});
    fs::remove_all(folder);
    fs::remove_all(core::DataDir() + "/deploys");
    fs::remove_all(removedDir());
    ::unlink(sshd_->remoteCrontab().c_str());
    (void)machines::setProdMark("web1", false);
    ::unlink(machines::computerPath().c_str());
  }

  json call(const json& body) { return serversCall(*desk, body); }

  // Registers prices on web1 with the web service and a workers setting.
  std::string registered(json more = json::object()) {
    json record = {{"app", "prices"},
                   {"machine", "web1"},
                   {"dir", "~/prices-op"},
                   {"services", json::array({{{"name", "web"}, {"run", "python3 web.py"}}})},
                   {"settings", json::array({{{"key", "workers"},
                                              {"label", "Workers"},
                                              {"type", "number"},
                                              {"default", 2},
                                              {"min", 1},
                                              {"max", 10}},
                                             {{"key", "greeting"}, {"type", "text"}, {"default", "hi"}}})}};
    for (auto it = more.begin(); it != more.end(); ++it) record[it.key()] = *it;
    json got = call({{"op", "register"}, {"record", record}});
    EXPECT_EQ(got["ok"], true) << got.dump();
    return got["deployment"]["id"].get<std::string>();
  }

  std::string deployed(json more = json::object()) {
    std::string id = registered(std::move(more));
    json got = call({{"op", "deploy"}, {"id", id}});
    EXPECT_EQ(got["ok"], true) << got.dump() << "\n" << sshd_->log();
    return id;
  }

  // The web service's state from a fresh look.
  json webState(const std::string& id) {
    json got = call({{"op", "status"}, {"id", id}});
    for (const auto& s : got["deployment"]["status"].value("services", json::array()))
      if (s["name"] == "web") return s;
    return json();
  }

  apphost::App theApp(const std::string& id) {
    auto a = apphost::app(desk->dirs(), id, apphost::AppFacts::inUse);
    EXPECT_TRUE(a.has_value());
    return a ? *a : apphost::App{};
  }

  apphost::BridgeContext ctx() { return {{}, std::chrono::steady_clock::now() + std::chrono::seconds(60)}; }

  testing::TempDir tmp;
  std::shared_ptr<apphost::Desk> desk;
  std::string appDir, folder;
};

TEST_F(OperateTest, StopsStartsAndReadsTheRealService) {
  std::string id = deployed();
  EXPECT_TRUE(waitUntil([&] { return webState(id).value("health", "") == "ok"; })) << webState(id).dump();

  EXPECT_EQ(call({{"op", "service"}, {"id", id}, {"name", "web"}, {"action", "pause"}})["error"],
            "start, stop or restart");
  struct Bad {
    std::string name, error;
  };
  for (const Bad& b : std::vector<Bad>{{"x", "no service x there"},
                                       {"'", "no service ' there"},
                                       {"$(id)", "no service $(id) there"},
                                       {"-web", "no service -web there"}}) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(call({{"op", "service"}, {"id", id}, {"name", b.name}, {"action", "stop"}})["error"], b.error);
    if (b.name != "x") {
      EXPECT_EQ(call({{"op", "log"}, {"id", id}, {"service", b.name}})["error"], "which service");
    }
  }
  EXPECT_FALSE(fs::exists(folder + "/.tessary/stop.web"));
  for (const char* op : {"start", "stop"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(call({{"op", op}, {"id", id}})["error"], std::string("no ") + op + " command is registered for it");
  }

  json stopped = call({{"op", "service"}, {"id", id}, {"name", "web"}, {"action", "stop"}});
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_EQ(stopped["deployment"]["last"]["op"], "stop web");
  EXPECT_TRUE(waitUntil([&] { return webState(id).value("health", "") == "stopped"; })) << webState(id).dump();

  json started = call({{"op", "service"}, {"id", id}, {"name", "web"}, {"action", "start"}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_TRUE(waitUntil([&] {
    json s = webState(id);
    return s.value("health", "") == "ok" && s.value("running", false);
  })) << webState(id).dump();
  json all = call({{"op", "service"}, {"id", id}, {"action", "restart"}});
  EXPECT_EQ(all["deployment"]["last"]["op"], "restart");

  // The log: 5000 lines give the last 200; a key-looking value is hidden.
  std::string log;
  for (int i = 0; i < 5000; ++i) log += "line " + std::to_string(i) + "\n";
  log += "token=ghp_" + std::string(36, 'a') + "\n";
  writeAll(folder + "/logs/web.log", log);
  json got = call({{"op", "log"}, {"id", id}, {"service", "web"}, {"lines", 5000}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  std::string text = got["text"];
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200);
  EXPECT_NE(text.find("[hidden]"), std::string::npos) << text.substr(text.size() - 200);
  EXPECT_EQ(text.find("ghp_"), std::string::npos);
}

TEST_F(OperateTest, TheDeploymentsOwnLogAndHooks) {
  std::string id = deployed({{"log", "app.log"}, {"start", "echo started > hook.txt"}});
  std::string log;
  for (int i = 0; i < 2100; ++i) log += "l" + std::to_string(i) + "\n";
  log += "password: hunter2hunter2\n";
  writeAll(folder + "/app.log", log);
  struct Case {
    int asked;
    long want;
  };
  for (const Case& c : std::vector<Case>{{0, 200}, {5000, 200}, {2000, 2000}, {7, 7}}) {
    SCOPED_TRACE(c.asked);
    json got = call({{"op", "log"}, {"id", id}, {"lines", c.asked}});
    ASSERT_EQ(got["ok"], true) << got.dump();
    std::string text = got["text"];
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.want);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
  }
  json started = call({{"op", "start"}, {"id", id}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(readAll(folder + "/hook.txt"), "started\n");
  EXPECT_EQ(getDeployment(id)->last->op, "start");
}

// The deployment's own Start pressed in two tabs at once, and again after
// an answer that did not come back: the process its pattern names is
// started once; Stop ends it.
TEST_F(OperateTest, ItsOwnStartPressedTwiceStartsItOnce) {
  std::string id = deployed({{"start", "nohup sh -c 'echo $$ >> started; exec sleep 3001' >/dev/null 2>&1 &"},
                             {"stop", "kill $(cat started) 2>/dev/null || true"},
                             {"running", "sleep 3001"}});
  const std::string started = folder + "/started";
  auto pids = [&] { return base::split(std::string(base::trimSpace(fileText(started))), "\n"); };
  json a, b;
  std::thread one([&] { a = call({{"op", "start"}, {"id", id}}); });
  std::thread two([&] { b = call({{"op", "start"}, {"id", id}}); });
  one.join();
  two.join();
  EXPECT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(b["ok"], true) << b.dump();
  json again = call({{"op", "start"}, {"id", id}});
  EXPECT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(again["text"], "it runs already: nothing was started\n");
  EXPECT_EQ(pids().size(), 1u) << fileText(started);
  auto stopAll = [&] {
    ASSERT_EQ(call({{"op", "stop"}, {"id", id}})["ok"], true);
    for (const auto& pid : pids())
      if (!pid.empty()) {
        EXPECT_TRUE(waitUntil([&] { return !processRuns(std::stoi(pid)); })) << pid;
      }
  };
  stopAll();
  // Stopped, it starts again.
  json after = call({{"op", "start"}, {"id", id}});
  EXPECT_EQ(after["ok"], true) << after.dump();
  EXPECT_EQ(after["text"], "");
  EXPECT_EQ(pids().size(), 2u) << fileText(started);
  stopAll();
}

// The deployment's own Start, whose record names no process to look for,
// sent again with its key after its answer was lost: the command runs
// once. A start that failed runs again; without a key each call runs it.
TEST_F(OperateTest, ItsOwnStartSentAgainWithItsKeyRunsOnce) {
  std::string id = deployed({{"start", "test -f ready && echo x >> started"}});
  auto runs = [&] {
    std::string text = fileText(folder + "/started");
    return std::count(text.begin(), text.end(), 'x');
  };
  auto start = [&](const std::string& key) {
    json body = {{"op", "start"}, {"id", id}};
    if (!key.empty()) body["key"] = key;
    return call(body);
  };
  json failed = start("s1");
  EXPECT_EQ(failed["ok"], false) << failed.dump();
  writeAll(folder + "/ready", "");
  for (const char* key : {"s1", "s1", "", ""}) {
    SCOPED_TRACE(key);
    json got = start(key);
    EXPECT_EQ(got["ok"], true) << got.dump();
  }
  EXPECT_EQ(runs(), 3);
  EXPECT_EQ(getDeployment(id)->last->op, "start");
}

// A Restart sent again with its key (its answer lost, or from a second
// press while it runs) is given what the first did: the service restarted
// once. A failed one is tried again; a start or stop, and a call without a
// key, act each time.
TEST_F(OperateTest, ARestartSentAgainWithItsKeyRestartsOnce) {
  // Each run of the service adds its process id to `starts`, then beats.
  writeAll(appDir + "/web.py", R"(import json, os, time
with open('starts', 'a') as f:
    f.write('%d\n' % os.getpid())
while True:
    with open('status/web.json.new', 'w') as f:
        json.dump({'t': time.time()}, f)
    os.replace('status/web.json.new', 'status/web.json')
    time.sleep(0.2)
)");
  std::string id = deployed();
  // A restart takes the old beat away; the first beat after it comes from
  // the run it started, which wrote its start before.
  auto starts = [&] {
    EXPECT_TRUE(waitUntil([&] { return fs::exists(folder + "/status/web.json"); }));
    return base::split(std::string(base::trimSpace(fileText(folder + "/starts"))), "\n").size();
  };
  auto restart = [&](const std::string& key) {
    json body = {{"op", "service"}, {"id", id}, {"name", "web"}, {"action", "restart"}};
    if (!key.empty()) body["key"] = key;
    return call(body);
  };
  size_t had = starts();

  json a, b;
  std::thread one([&] { a = restart("k1"); });
  std::thread two([&] { b = restart("k1"); });
  one.join();
  two.join();
  ASSERT_EQ(a["ok"], true) << a.dump();
  ASSERT_EQ(b["ok"], true) << b.dump();
  EXPECT_EQ(a["text"], b["text"]);
  EXPECT_EQ(restart("k1")["ok"], true);
  EXPECT_EQ(starts(), had + 1);

  // The app's own page sends its key through the bridge.
  apphost::App app = theApp("prices");
  for (int i = 0; i < 2; ++i) {
    auto st = appServices(*desk, ctx(), app, "control", "web", nullptr, "restart", "k2");
    EXPECT_TRUE(st) << st.error().message();
  }
  EXPECT_EQ(starts(), had + 2);

  // A restart that failed did nothing to keep: the same key tries again.
  fs::rename(folder + "/.tessary/svc.sh", folder + "/.tessary/svc.sh.away");
  json failed = restart("k3");
  EXPECT_THAT(failed.value("error", ""), ::testing::HasSubstr("deploy it first")) << failed.dump();
  fs::rename(folder + "/.tessary/svc.sh.away", folder + "/.tessary/svc.sh");
  EXPECT_EQ(restart("k3")["ok"], true);
  EXPECT_EQ(starts(), had + 3);

  EXPECT_EQ(restart("")["ok"], true);
  EXPECT_EQ(restart("")["ok"], true);
  EXPECT_EQ(starts(), had + 5);
  EXPECT_EQ(restart(std::string(101, 'k'))["error"], "the key is too long");

  // A stop with a key stops again after a start: it is not kept.
  for (const char* action : {"stop", "start", "stop"}) {
    SCOPED_TRACE(action);
    json got = call({{"op", "service"}, {"id", id}, {"name", "web"}, {"action", action}, {"key", "k4"}});
    ASSERT_EQ(got["ok"], true) << got.dump();
  }
  EXPECT_TRUE(fs::exists(folder + "/.tessary/stop.web"));
  EXPECT_TRUE(waitUntil([&] { return webState(id).value("health", "") == "stopped"; })) << webState(id).dump();
}

TEST_F(OperateTest, SettingsReachTheServiceAndAlertsTheirFile) {
  std::string id = deployed();
  json bad = call({{"op", "settings"}, {"id", id}, {"values", {{"workers", 11}}}});
  EXPECT_EQ(bad["error"], "Workers: between 1 and 10, please");
  EXPECT_EQ(call({{"op", "settings"}, {"id", id}, {"values", {{"nope", 1}}}})["error"], "no setting nope");
  // Values that a shell would read as code reach the machine only inside the file.
  for (std::string odd : {"it's", "$(touch pwned)", "-rf"}) {
    SCOPED_TRACE(odd);
    json got = call({{"op", "settings"}, {"id", id}, {"values", {{"greeting", odd}}}});
    ASSERT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(json::parse(readAll(folder + "/config.json"))["greeting"], odd);
  }
  EXPECT_FALSE(fs::exists(folder + "/pwned"));

  json good = call({{"op", "settings"}, {"id", id}, {"values", {{"workers", 7}, {"greeting", nullptr}}}});
  ASSERT_EQ(good["ok"], true) << good.dump();
  EXPECT_EQ(good["deployment"]["values"], json({{"workers", 7}}));
  EXPECT_EQ(readAll(folder + "/config.json"), "{\n  \"greeting\": \"hi\",\n  \"workers\": 7\n}\n");
  EXPECT_TRUE(waitUntil([&] { return webState(id).value("note", "") == "workers=7"; })) << webState(id).dump();

  EXPECT_EQ(call({{"op", "alerts"}, {"id", id}, {"stale", 9}})["error"], "between 10 seconds and a day, please");
  EXPECT_EQ(call({{"op", "alerts"}, {"id", id}, {"stale", 86401}})["error"], "between 10 seconds and a day, please");
  json off = call({{"op", "alerts"}, {"id", id}, {"off", true}});
  ASSERT_EQ(off["ok"], true) << off.dump();
  EXPECT_EQ(readAll(folder + "/.tessary/alerts"), "off\t60\n");
  ASSERT_EQ(call({{"op", "alerts"}, {"id", id}, {"stale", 86400}})["ok"], true);
  EXPECT_EQ(readAll(folder + "/.tessary/alerts"), "on\t86400\n");

  // A settings save and an alerts save at once both stay in the record.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    json a, b;
    std::thread one([&] { a = call({{"op", "settings"}, {"id", id}, {"values", {{"workers", 3 + round}}}}); });
    std::thread two([&] { b = call({{"op", "alerts"}, {"id", id}, {"stale", 100 + round}}); });
    one.join();
    two.join();
    ASSERT_EQ(a["ok"], true) << a.dump();
    ASSERT_EQ(b["ok"], true) << b.dump();
    auto stored = getDeployment(id);
    EXPECT_EQ(stored->values.at("workers"), json(3 + round));
    EXPECT_EQ(stored->alerts->stale, 100 + round);
  }
}

// Two tabs (or a tab and the app's own page) each change one setting at
// the same moment: both changes stay, in the record and in the file the
// services read, and the two agree.
TEST_F(OperateTest, TwoSettingsSavesAtOnceKeepBothChanges) {
  std::string id = deployed();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string greeting = "hello " + std::to_string(round);
    json a, b;
    std::thread one([&] {
      a = call({{"op", "settings"}, {"id", id}, {"values", {{"workers", 3 + round}}}});
    });
    std::thread two([&] {
      b = call({{"op", "settings"}, {"id", id}, {"values", {{"greeting", greeting}}}});
    });
    one.join();
    two.join();
    ASSERT_EQ(a["ok"], true) << a.dump();
    ASSERT_EQ(b["ok"], true) << b.dump();
    const json want = {{"greeting", greeting}, {"workers", 3 + round}};
    EXPECT_EQ(json(getDeployment(id)->values), want);
    EXPECT_EQ(json::parse(readAll(folder + "/config.json")), want);
  }
}

TEST_F(OperateTest, ASettingsSaveCutOnItsWayLeavesTheFileAndTheRecord) {
  std::string id = deployed();
  ASSERT_EQ(call({{"op", "settings"}, {"id", id}, {"values", {{"workers", 7}}}})["ok"], true);
  const std::string before = readAll(folder + "/config.json");
  {
    fakes::CutInput cut(*sshd_);
    cut.arm();
    json got = call({{"op", "settings"}, {"id", id}, {"values", {{"workers", 8}}}});
    EXPECT_FALSE(cut.armed());
    EXPECT_EQ(got["ok"], false) << got.dump();
    EXPECT_THAT(got["error"].get<std::string>(), ::testing::StartsWith("writing config.json on web1:"));
  }
  EXPECT_EQ(readAll(folder + "/config.json"), before);
  EXPECT_EQ(getDeployment(id)->values.at("workers"), json(7));
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_FALSE(e.path().filename().string().starts_with("config.json.")) << e.path();
}

// The runner's files cut on their way (the connection dropped mid-install,
// so tar on the machine read half of them): the folder keeps the last whole
// install, never a half runner script beside a new service list, and the
// install after it goes through.
TEST_F(OperateTest, AnInstallCutOnItsWayLeavesTheLastWholeOne) {
  std::string id = deployed();
  const std::string runner = readAll(folder + "/.tessary/svc.sh");
  const std::string list = readAll(folder + "/.tessary/services");
  const std::string shim = sshd_->remoteBin() + "/tar";
  writeAll(shim,
           "#!/bin/sh\nif [ -e \"${0%/*}/cut-tar\" ]; then rm -f \"${0%/*}/cut-tar\"; "
           "head -c 2500 | /bin/tar \"$@\"; exit 2; fi\nexec /bin/tar \"$@\"\n");
  ::chmod(shim.c_str(), 0755);
  writeAll(sshd_->remoteBin() + "/cut-tar", "");
  deployRecord r = *getDeployment(id);
  r.services.push_back({"worker", "sleep 300"});
  auto cut = installServices(*desk, {{}, std::chrono::seconds(60)}, r);
  EXPECT_FALSE(fs::exists(sshd_->remoteBin() + "/cut-tar"));
  EXPECT_FALSE(cut.has_value());
  EXPECT_EQ(readAll(folder + "/.tessary/svc.sh"), runner);
  EXPECT_EQ(readAll(folder + "/.tessary/services"), list);
  for (const std::string& in : {folder, folder + "/.tessary"})
    for (const auto& e : fs::directory_iterator(in))
      EXPECT_EQ(e.path().filename().string().find(".new"), std::string::npos) << e.path();
  EXPECT_TRUE(waitUntil([&] {
    json web = webState(id);
    return web.is_object() && web.value("health", "") == "ok";
  })) << webState(id).dump();

  auto whole = installServices(*desk, {{}, std::chrono::seconds(60)}, r);
  ::unlink(shim.c_str());
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(readAll(folder + "/.tessary/services"), list + "worker\tsleep 300\n");
}

// A person's stop that lands while an install's reload has the service
// down for its restart (held at the end of the reload's stop) is not undone
// by that restart: the service stays stopped with its marker.
TEST_F(OperateTest, AStopLandingInsideAReloadIsNotUndoneByIt) {
  std::string id = deployed();
  ASSERT_TRUE(waitUntil([&] { return webState(id).value("health", "") == "ok"; })) << webState(id).dump();
  const std::string bin = sshd_->remoteBin();
  const std::string shim = bin + "/flock";
  writeAll(shim,
           "#!/bin/sh\nd=${0%/*}\necho \"$*\" >> \"$d/flock-calls\"\n"
           "if [ \"$*\" = '-w 3 .tessary/pids/web.lock true' ] && [ -e \"$d/hold-flock\" ]; then "
           "rm -f \"$d/hold-flock\"; : > \"$d/held-flock\"; "
           "while [ ! -e \"$d/release-flock\" ]; do sleep 0.05; done; fi\n"
           "exec " +
               base::lookPath("flock", "/usr/bin:/bin").value_or("/usr/bin/flock") + " \"$@\"\n");
  ::chmod(shim.c_str(), 0755);
  writeAll(bin + "/hold-flock", "");
  deployRecord r = *getDeployment(id);
  auto reload = std::async(std::launch::async, [&] {
    return installServices(*desk, {{}, std::chrono::seconds(60)}, r);
  });
  ASSERT_TRUE(waitUntil([&] { return fs::exists(bin + "/held-flock"); }));
  auto calls = [&] {
    std::string t = fileText(bin + "/flock-calls");
    return std::count(t.begin(), t.end(), '\n');
  };
  const auto before = calls();
  auto stop = std::async(std::launch::async, [&] {
    return call({{"op", "service"}, {"id", id}, {"name", "web"}, {"action", "stop"}});
  });
  // The stop has gone as far as it can while the reload is held: it ended,
  // or it waits on a lock.
  ASSERT_TRUE(waitUntil([&] {
    return stop.wait_for(std::chrono::seconds(0)) == std::future_status::ready || calls() > before;
  }));
  writeAll(bin + "/release-flock", "");
  auto installed = reload.get();
  json stopped = stop.get();
  ::unlink(shim.c_str());
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_TRUE(fs::exists(folder + "/.tessary/stop.web"));
  json web = webState(id);
  EXPECT_EQ(web.value("health", ""), "stopped") << web.dump();
  EXPECT_FALSE(web.value("running", true)) << web.dump();
}

// An install killed with KILL while its files came (the machine's shell
// gone without its traps) leaves its staging folder; the next install
// sweeps it, and keeps one whose install still runs.
TEST_F(OperateTest, AStagingFolderOfAKilledInstallIsSweptByTheNext) {
  std::string id = deployed();
  const std::string shim = sshd_->remoteBin() + "/tar";
  const std::string held = sshd_->remoteBin() + "/held-tar";
  writeAll(shim,
           "#!/bin/sh\nif [ -e \"${0%/*}/hold-tar\" ]; then rm -f \"${0%/*}/hold-tar\"; "
           "echo $$ > \"${0%/*}/held-tar.new\"; mv \"${0%/*}/held-tar.new\" \"${0%/*}/held-tar\"; "
           "while :; do sleep 1; done; fi\nexec /bin/tar \"$@\"\n");
  ::chmod(shim.c_str(), 0755);
  writeAll(sshd_->remoteBin() + "/hold-tar", "");
  deployRecord r = *getDeployment(id);
  auto killed = std::async(std::launch::async, [&] {
    return installServices(*desk, {{}, std::chrono::seconds(60)}, r);
  });
  ASSERT_TRUE(waitUntil([&] { return fs::exists(held); }));
  std::vector<std::string> staged;
  for (const auto& e : fs::directory_iterator(folder + "/.tessary"))
    if (e.path().filename().string().starts_with("unpack.new.")) staged.push_back(e.path().string());
  ASSERT_EQ(staged.size(), 1u);
  const int shell = std::stoi(staged[0].substr(staged[0].rfind('.') + 1));
  ::kill(shell, SIGKILL);
  ::kill(std::stoi(readAll(held)), SIGKILL);
  EXPECT_FALSE(killed.get().has_value());
  ASSERT_TRUE(waitUntil([&] { return !processRuns(shell); }));
  ASSERT_TRUE(fs::exists(staged[0]));

  // One of a live process stays: another install may be unpacking there.
  const std::string live = folder + "/.tessary/unpack.new." + std::to_string(::getpid());
  fs::create_directories(live);
  auto whole = installServices(*desk, {{}, std::chrono::seconds(60)}, r);
  ::unlink(shim.c_str());
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_FALSE(fs::exists(staged[0]));
  EXPECT_TRUE(fs::exists(live));
  fs::remove_all(live);
}

// A settings or alerts save landing while a deploy is on its way (another
// tab, the app's own page): the deploy lays the runner's files from the
// record as it read it, so a save that wrote the machine's file meanwhile
// would be undone there while the record kept it. The deploy is held as it
// packs the runner's files (a website's service asks for its server files).
TEST_F(OperateTest, ASaveDuringADeployIsWhatTheMachineEndsWith) {
  std::string id = deployed({{"services", json::array({{{"name", "web"}, {"run", "python3 web.py .tessary/site.py"}}})}});
  struct Case {
    const char* name;
    json save;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"settings", {{"op", "settings"}, {"values", {{"workers", 9}}}},
       [&] {
         EXPECT_EQ(getDeployment(id)->values.at("workers"), json(9));
         EXPECT_EQ(json::parse(readAll(folder + "/config.json"))["workers"], 9);
       }},
      {"alerts", {{"op", "alerts"}, {"off", true}},
       [&] {
         EXPECT_TRUE(getDeployment(id)->alerts->off);
         EXPECT_EQ(readAll(folder + "/.tessary/alerts"), "off\t60\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done = false;
    json saved;
    std::thread other;
    std::atomic<bool> armed = true;
    setRunnerPackHooks({.publicFiles = {}, .siteFiles = [&](const deployRecord&) {
                     if (!armed.exchange(false)) return std::vector<base::PackEntry>();
                     other = std::thread([&] {
                       json body = c.save;
                       body["id"] = id;
                       saved = call(body);
                       done = true;
                     });
                     // On once the save has ended or waits for the deploy.
                     EXPECT_TRUE(waitUntil([&] { return done || detail::turnAwaitedForTest(id); }));
                     return std::vector<base::PackEntry>();
                   }});
    json got = call({{"op", "deploy"}, {"id", id}});
    if (other.joinable()) other.join();
    setRunnerPackHooks({});
    ASSERT_EQ(got["ok"], true) << got.dump();
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    c.check();
  }
}

TEST_F(OperateTest, SettingsAndAlertsOfANeverDeployedOneStayHere) {
  std::string id = registered();
  ASSERT_EQ(call({{"op", "settings"}, {"id", id}, {"values", {{"workers", 4}}}})["ok"], true);
  ASSERT_EQ(call({{"op", "alerts"}, {"id", id}, {"off", true}})["ok"], true);
  EXPECT_FALSE(fs::exists(folder));
  auto stored = getDeployment(id);
  EXPECT_EQ(stored->values.at("workers"), json(4));
  EXPECT_TRUE(stored->alerts->off);
  EXPECT_EQ(stored->alerts->stale, 60);
}

TEST_F(OperateTest, RemovalKeepsAWholeCopyFirst) {
  std::string id = deployed({{"cron", "prices-op-job"}});
  writeAll(folder + "/data/it's $(id).txt", "kept\n");
  std::string other = "0 3 * * * echo mine\n17 * * * * /bin/prices-op-job\n";
  writeAll(sshd_->remoteCrontab(), readAll(sshd_->remoteCrontab()) + other);
  std::string before = readAll(sshd_->remoteCrontab());
  ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), 5) << before;

  // A copy cut short on its way keeps nothing and removes nothing: cut in
  // its text, and cut in its bytes but sent as good base64.
  for (const char* shim : {"/usr/bin/base64 \"$@\" | head -c 3001",
                           "/usr/bin/base64 \"$@\" | /usr/bin/base64 -d | head -c 600 | /usr/bin/base64"}) {
    SCOPED_TRACE(shim);
    writeAll(sshd_->remoteBin() + "/base64", std::string("#!/bin/sh\n") + shim + "\n");
    ::chmod((sshd_->remoteBin() + "/base64").c_str(), 0755);
    json cut = call({{"op", "remove"}, {"id", id}});
    ::unlink((sshd_->remoteBin() + "/base64").c_str());
    EXPECT_EQ(cut["error"], "could not keep a copy first (the copy did not come back whole), so nothing was removed");
    EXPECT_TRUE(fs::exists(folder + "/web.py"));
    EXPECT_TRUE(getDeployment(id).has_value());
    EXPECT_TRUE(fs::is_empty(removedDir()));
  }

  // The runner's lines went with the first try; the person's own stay.
  json gone = call({{"op", "remove"}, {"id", id}});
  ASSERT_EQ(gone["ok"], true) << gone.dump();
  std::string kept = gone["kept"];
  EXPECT_THAT(kept, ::testing::MatchesRegex(".*/servers-removed/" + id + "-[0-9]{8}T[0-9]{6}\\.[0-9]{3}\\.tar\\.gz"));
  EXPECT_EQ(testing::modeOf(kept), 0600u);
  EXPECT_EQ(testing::modeOf(removedDir()), 0700u);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(getDeployment(id).has_value());
  EXPECT_EQ(readAll(sshd_->remoteCrontab()), "0 3 * * * echo mine\n");
  std::string back = tmp.file("back");
  ASSERT_TRUE(base::untarGz(kept, back, "").has_value());
  EXPECT_EQ(readAll(back + "/web.py"), kService);
  EXPECT_EQ(readAll(back + "/data/it's $(id).txt"), "kept\n");
  EXPECT_TRUE(fs::exists(back + "/.tessary/svc.sh"));
}

TEST_F(OperateTest, RemovalCopiesFirstAndASocketThereLosesNothing) {
  std::string id = deployed({{"cron", "prices-op-job"}});
  ASSERT_TRUE(waitUntil([&] { return webState(id).value("health", "") == "ok"; })) << webState(id).dump();
  writeAll(folder + "/data/orders.txt", "42 orders\n");
  writeAll(sshd_->remoteCrontab(), readAll(sshd_->remoteCrontab()) + "17 * * * * /bin/prices-op-job\n");
  const std::string crontab = readAll(sshd_->remoteCrontab());

  // A copy that cannot be made: nothing was stopped or taken out of the
  // crontab, and tar's own words are in the answer.
  writeAll(sshd_->remoteBin() + "/tar", "#!/bin/sh\necho 'tar: ./data: Cannot open: Permission denied' >&2\nexit 2\n");
  ::chmod((sshd_->remoteBin() + "/tar").c_str(), 0755);
  json refused = call({{"op", "remove"}, {"id", id}});
  ::unlink((sshd_->remoteBin() + "/tar").c_str());
  EXPECT_THAT(refused["error"].get<std::string>(),
              ::testing::StartsWith("could not keep a copy first, so nothing was removed: "));
  EXPECT_THAT(refused["error"].get<std::string>(), ::testing::HasSubstr("Permission denied"));
  EXPECT_EQ(readAll(sshd_->remoteCrontab()), crontab);
  EXPECT_FALSE(fs::exists(folder + "/.tessary/stop.web"));
  json web = webState(id);
  EXPECT_EQ(web.value("health", ""), "ok") << web.dump();
  EXPECT_EQ(web.value("running", false), true) << web.dump();
  EXPECT_TRUE(getDeployment(id).has_value());
  EXPECT_TRUE(fs::is_empty(removedDir()));

  // A service's socket in the folder: tar passes it by with a word of its
  // own, which stays out of the copy.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = folder + "/data/web.sock";
  ASSERT_LT(sockPath.size(), sizeof(addr.sun_path)) << sockPath;
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  json gone = call({{"op", "remove"}, {"id", id}});
  ::close(sock);
  ASSERT_EQ(gone["ok"], true) << gone.dump();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(readAll(sshd_->remoteCrontab()).find("prices-op"), std::string::npos) << readAll(sshd_->remoteCrontab());
  std::string back = tmp.file("back");
  ASSERT_TRUE(base::untarGz(gone["kept"].get<std::string>(), back, "").has_value());
  EXPECT_EQ(readAll(back + "/web.py"), kService);
  EXPECT_EQ(readAll(back + "/data/orders.txt"), "42 orders\n");
}

TEST_F(OperateTest, RemovalOfASharedFolderIsRefusedBeforeAnythingRuns) {
  std::string id = deployed();
  addApp(desk->dirs().mine, "other", R"({"name":"Other"})");
  // Registered beside it on purpose; its record names the same folder.
  json second = call({{"op", "register"}, {"record", {{"app", "other"}, {"machine", "web1"}, {"dir", "~/prices-op/"}}}});
  ASSERT_EQ(second["ok"], true) << second.dump();
  std::string crontab = readAll(sshd_->remoteCrontab());
  json refused = call({{"op", "remove"}, {"id", id}});
  EXPECT_EQ(refused["error"],
            "web1:~/prices-op also holds other: removing the folder would take that app's files too. Forget this one "
            "instead");
  EXPECT_EQ(readAll(sshd_->remoteCrontab()), crontab);
  EXPECT_TRUE(fs::exists(folder + "/.tessary/svc.sh"));
  EXPECT_FALSE(fs::exists(folder + "/.tessary/stop.web"));
}

TEST_F(OperateTest, RemovingAMissingFolderForgetsTheRecord) {
  std::string id = registered();
  json got = call({{"op", "remove"}, {"id", id}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  EXPECT_EQ(got["kept"], "");
  EXPECT_FALSE(getDeployment(id).has_value());
}

TEST_F(OperateTest, StreamsThroughTheBridgeWithTheirCache) {
  std::string id = deployed();
  apphost::App app = theApp("prices");
  EXPECT_TRUE(waitUntil([&] {
    auto got = appStream(*desk, ctx(), app, "read", "", 0, 0, "prices");
    return got && (*got)["rows"].size() == 3;
  }));
  auto bad = appStream(*desk, ctx(), app, "read", "", 0, 0, "Prices");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "a stream name is lowercase letters, digits, '.', '_' and '-'");
  for (std::string odd : {"'", "$(id)", "-x"}) {
    auto refused = appStream(*desk, ctx(), app, "read", "", 0, 0, odd);
    EXPECT_FALSE(refused) << odd;
  }
  EXPECT_EQ(appStream(*desk, ctx(), app, "peek", "", 0, 0, "prices").error().message(), "read or list");
  auto list = appStream(*desk, ctx(), app, "list", "", 0, 0, "");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["name"], "prices");

  // On a held clock a row written now stays unseen until 1.5 s have passed:
  // the second read made no run on the machine.
  tessary::testing::HandClock now(base::nowMs());
  auto first = appStream(*desk, ctx(), app, "read", "", 0, 0, "prices");
  ASSERT_TRUE(first);
  size_t had = (*first)["rows"].size();
  std::string day = fs::directory_iterator(folder + "/streams/prices")->path().string();
  writeAll(day, readAll(day) + "{\"t\":" + std::to_string(now.ms() / 1000 + 1) + ",\"n\":99}\n");
  EXPECT_EQ((*appStream(*desk, ctx(), app, "read", "", 0, 0, "prices"))["rows"].size(), had);
  now += 1600;
  auto later = appStream(*desk, ctx(), app, "read", "", 0, 0, "prices");
  ASSERT_EQ((*later)["rows"].size(), had + 1);
  EXPECT_EQ((*later)["rows"].back()["n"], 99);
  EXPECT_EQ((*appStream(*desk, ctx(), app, "read", "", 0, 1e12, "prices"))["rows"], json::array());
  EXPECT_EQ((*appStream(*desk, ctx(), app, "read", "", 2, 0, "prices"))["rows"].size(), 2u);

  // Other apps: none of their own, and another app's before the person allowed it.
  addApp(desk->dirs().mine, "lonely", R"({"name":"Lonely"})");
  auto none = appStream(*desk, ctx(), theApp("lonely"), "read", "", 0, 0, "prices");
  EXPECT_EQ(none.error().message(), "lonely has no services on a server, so no streams");
  addApp(desk->dirs().market, "reader", R"({"name":"Reader","permissions":["read-apps"],"reads":["prices"]})");
  auto ask = appStream(*desk, ctx(), theApp("reader"), "read", "prices", 0, 0, "prices");
  ASSERT_TRUE(ask) << ask.error().message();
  EXPECT_EQ((*ask)["need"], "allow");
  EXPECT_EQ((*ask)["url"], "/allow?c=reader&t=prices");
  auto mine = appStream(*desk, ctx(), theApp("lonely"), "read", "prices", 0, 0, "prices");
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ((*mine)["rows"].size(), had + 1);
}

TEST_F(OperateTest, ServicesThroughTheBridge) {
  std::string never = registered({{"dir", "~/prices-never"}});
  std::string locked = registered({{"machine", "web-locked"}, {"dir", "~/prices-locked"}});
  std::string id = deployed();
  apphost::App app = theApp("prices");
  EXPECT_TRUE(waitUntil([&] { return webState(id).value("health", "") == "ok"; }));
  auto list = appServices(*desk, ctx(), app, "list", "", nullptr, "");
  ASSERT_TRUE(list) << list.error().message();
  std::map<std::string, json> rows;
  for (const auto& row : *list) rows[row["deployment"]] = row;
  ASSERT_EQ(rows.size(), 3u) << list->dump();
  EXPECT_EQ(rows[never]["health"], "undeployed");
  EXPECT_EQ(rows[locked]["health"], "unreached");
  EXPECT_THAT(rows[locked]["why"].get<std::string>(), ::testing::HasSubstr("refused the login"));
  EXPECT_EQ(rows[id]["health"], "ok");
  EXPECT_EQ(rows[id]["run"], "python3 web.py");
  EXPECT_EQ(getDeployment(locked)->status->reached, false);

  auto status = appServices(*desk, ctx(), app, "status", "", nullptr, "");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->size(), 3u);

  EXPECT_EQ(appServices(*desk, ctx(), app, "control", "web", nullptr, "pause").error().message(),
            "start, stop or restart");
  EXPECT_EQ(appServices(*desk, ctx(), app, "control", "db", nullptr, "stop").error().message(),
            "this app has no service \"db\"");
  EXPECT_EQ(appServices(*desk, ctx(), app, "log", "db", nullptr, "").error().message(),
            "this app has no service \"db\"");
  EXPECT_EQ(appServices(*desk, ctx(), app, "bogus", "", nullptr, "").error().message(), "status, control or settings");

  auto settings = appServices(*desk, ctx(), app, "settings", "", nullptr, "");
  ASSERT_TRUE(settings);
  ASSERT_EQ(settings->size(), 3u);
  EXPECT_EQ((*settings)[0]["values"], json({{"greeting", "hi"}, {"workers", 2}}));
  auto set = appServices(*desk, ctx(), app, "set_settings", id, {{"workers", 5}}, "");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(*set, json({{"greeting", "hi"}, {"workers", 5}}));
  EXPECT_EQ(json::parse(readAll(folder + "/config.json"))["workers"], 5);
  EXPECT_EQ(appServices(*desk, ctx(), app, "set_settings", "nope", {{"workers", 5}}, "").error().message(),
            "this app's services declare no settings");

  // On a machine marked production the app's page reads, and changes nothing.
  ASSERT_TRUE(machines::setProdMark("web1", true).has_value());
  const std::string refusal =
      "web1 is marked production in Tessary (Settings → Machines): changes there are made on Tessary's Services "
      "page, where Tessary asks the person first";
  EXPECT_EQ(appServices(*desk, ctx(), app, "control", "web", nullptr, "stop").error().message(), refusal);
  EXPECT_EQ(appServices(*desk, ctx(), app, "control", "web", nullptr, "restart").error().message(), refusal);
  EXPECT_EQ(appServices(*desk, ctx(), app, "set_settings", id, {{"workers", 7}}, "").error().message(), refusal);
  EXPECT_FALSE(fs::exists(folder + "/.tessary/stop.web"));
  EXPECT_EQ(json::parse(readAll(folder + "/config.json"))["workers"], 5);
  EXPECT_TRUE(appServices(*desk, ctx(), app, "status", "", nullptr, "").has_value());
}

}  // namespace
}  // namespace tessary::services
