// Deploys and undos whose answer is lost, over the real sshd on 127.0.0.1
// (as "web1") and on this computer: the request's connection cut while the
// files move (this computer's shell is killed with it; over ssh the
// machine's shell goes on), an undo cut while the files go back, and one
// undo pressed in two tabs or pressed again after its answer was lost.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <gmock/gmock.h>

#include "base/net/http_request.h"
#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "fakes/sshd.h"
#include "hub/core/dirs.h"
#include "hub/services/history.h"
#include "hub/services/probe.h"
#include "hub/services/servers_api.h"
#include "hub/services/ship.h"
#include "runner_support.h"
#include "services_fixture.h"

namespace tessary::services {
namespace {

namespace fs = std::filesystem;
using base::json;
using testing::readAll;
using testing::writeAll;

// Every file under `root` with its bytes, the program's own .tessary left out.
std::map<std::string, std::string> appFilesIn(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (rel == ".tessary") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[rel] = readAll(it->path().string());
  }
  return out;
}

// A stand-in for /bin/<cmd> in `bin`: its nth call says so in <cmd>.held
// and waits for <cmd>.go beside it before doing its work.
void holdNth(const std::string& bin, const std::string& cmd, int nth) {
  fs::create_directories(bin);
  for (const char* f : {".count", ".held", ".go"}) fs::remove(bin + "/" + cmd + f);
  writeAll(bin + "/" + cmd,
           "#!/bin/sh\nb=${0%/*}\necho x >> \"$b/" + cmd + ".count\"\nn=$(wc -l < \"$b/" + cmd +
               ".count\")\nif [ $n -eq " + std::to_string(nth) + " ]; then : > \"$b/" + cmd +
               ".held\"; while [ ! -e \"$b/" + cmd + ".go\" ]; do /bin/sleep 0.05; done; fi\nexec /bin/" + cmd +
               " \"$@\"\n");
  ::chmod((bin + "/" + cmd).c_str(), 0755);
}

class ShipCutTest : public fakes::WithSshd {
 protected:
  void SetUp() override {
    fakes::WithSshd::SetUp();
    if (IsSkipped()) return;
    addHostAlias(sshd_->sharedAlias(), "web1");
    desk = freshDesk(tmp);
    appDir = addApp(desk->dirs().mine, "notes", R"({"name":"Notes"})", {{"app.py", "v1\n"}, {"b.txt", "b1\n"}});
    remoteFolder = sshd_->remoteHome() + "/notes-cut";
    fs::remove_all(remoteFolder);
    fs::remove_all(core::DataDir() + "/deploys");
    detail::forgetLooksForTest();
    path = base::envOr("PATH");
  }
  void TearDown() override {
    if (IsSkipped()) return;
    base::setEnv("PATH", path);
    for (const char* cmd : {"mv", "cp", "sleep"}) ::unlink((sshd_->remoteBin() + "/" + cmd).c_str());
    fs::remove_all(remoteFolder);
    fs::remove_all(core::DataDir() + "/deploys");
    ::unlink(machines::computerPath().c_str());
  }

  json call(const json& body) { return serversCall(*desk, body); }

  // Registers notes in `folder` ("~/notes-cut" on web1, or a path here).
  std::string registered(bool here) {
    json record = {{"app", "notes"}, {"dir", here ? tmp.file("here") : std::string("~/notes-cut")}};
    if (!here) record["machine"] = "web1";
    json got = call({{"op", "register"}, {"record", record}});
    EXPECT_EQ(got["ok"], true) << got.dump();
    return got["deployment"]["id"].get<std::string>();
  }

  // Ships the app as it is now through the Services page's op.
  void shipped(const std::string& id, const std::string& version) {
    writeAll(appDir + "/app.py", version + "\n");
    writeAll(appDir + "/b.txt", "b of " + version + "\n");
    json got = call({{"op", "deploy"}, {"id", id}});
    ASSERT_EQ(got["ok"], true) << version << " " << got.dump();
  }

  std::map<std::string, std::string> filesOf(const std::string& version) {
    return {{"app.py", version + "\n"}, {"b.txt", "b of " + version + "\n"}, {"plugin.json", R"({"name":"Notes"})"}};
  }

  // Runs `act` with a cancel of its own and cuts it once `cmd` holds: on
  // this computer the shell dies with the cut; over ssh the machine's shell
  // goes on, and is let go once the program waits for it there.
  template <typename Act>
  void cutWhile(bool here, const std::string& cmd, int nth, Act act) {
    const std::string bin = here ? tmp.file("bin") : sshd_->remoteBin();
    holdNth(bin, cmd, nth);
    if (here) base::setEnv("PATH", bin + ":" + path);
    ::unlink((sshd_->remoteBin() + "/sleep.seen").c_str());
    writeAll(sshd_->remoteBin() + "/sleep", "#!/bin/sh\n: > \"${0%/*}/sleep.seen\"\nexec /bin/sleep \"$@\"\n");
    ::chmod((sshd_->remoteBin() + "/sleep").c_str(), 0755);
    std::stop_source stop;
    std::jthread t([&] { act(core::Cancel(stop.get_token())); });
    ASSERT_TRUE(waitUntil([&] { return fs::exists(bin + "/" + cmd + ".held"); }));
    stop.request_stop();
    if (!here) {
      ASSERT_TRUE(waitUntil([&] { return fs::exists(sshd_->remoteBin() + "/sleep.seen"); }));
      writeAll(bin + "/" + cmd + ".go", "");
    }
    t.join();
    base::setEnv("PATH", path);
    ::unlink((bin + "/" + cmd).c_str());
  }

  testing::TempDir tmp;
  std::shared_ptr<apphost::Desk> desk;
  std::string appDir, remoteFolder, path;
};

TEST_F(ShipCutTest, ADeployCutWhileItsFilesMove) {
  for (bool here : {true, false}) {
    SCOPED_TRACE(here ? "this computer: the shell is killed" : "web1: the machine's shell goes on");
    fs::remove_all(core::DataDir() + "/deploys");
    fs::remove_all(remoteFolder);
    const std::string folder = here ? tmp.file("here") : remoteFolder;
    fs::remove_all(folder);
    std::string id = registered(here);
    shipped(id, "v1");
    const auto sums = getDeployment(id)->sums;
    writeAll(appDir + "/app.py", "v2\n");
    writeAll(appDir + "/b.txt", "b of v2\n");
    DeployOutcome cut;
    // The second move: app.py is in place, b.txt not yet.
    cutWhile(here, "mv", 2, [&](const core::Cancel& c) {
      cut = deployAs(*desk, c, false, "person", *getDeployment(id));
    });
    auto history = deployHist(id);
    ASSERT_EQ(history.size(), 2u);
    if (here) {
      // Killed half-way: the folder is as it was, and so is the record.
      EXPECT_FALSE(cut.error);
      EXPECT_THAT(cut.error ? "" : cut.error.error().message(), ::testing::StartsWith("copying to "));
      EXPECT_EQ(appFilesIn(folder), filesOf("v1"));
      EXPECT_EQ(getDeployment(id)->sums, sums);
      EXPECT_FALSE(history.back().ok);
    } else {
      // The copy ended there: it is recorded whole.
      EXPECT_TRUE(cut.error) << cut.error.error().message();
      EXPECT_EQ(appFilesIn(folder), filesOf("v2"));
      EXPECT_EQ(getDeployment(id)->sums.at("app.py"), base::sha256Hex("v2\n"));
      EXPECT_TRUE(history.back().ok);
      EXPECT_FALSE(history.back().stamp.empty());
    }
    // The next deploy asks nothing, and the undos walk back through what
    // was shipped whole.
    shipped(id, "v3");
    EXPECT_EQ(appFilesIn(folder), filesOf("v3"));
    std::vector<std::string> back = here ? std::vector<std::string>{"v1"} : std::vector<std::string>{"v2", "v1"};
    for (const auto& v : back) {
      json undone = call({{"op", "rollback"}, {"id", id}});
      ASSERT_EQ(undone["ok"], true) << v << " " << undone.dump();
      EXPECT_EQ(appFilesIn(folder), filesOf(v));
      EXPECT_EQ(getDeployment(id)->sums.at("app.py"), base::sha256Hex(v + "\n"));
    }
    EXPECT_FALSE(fs::exists(folder + "/.tessary/.busy"));
    EXPECT_EQ(call({{"op", "forget"}, {"id", id}})["ok"], true);
  }
}

TEST_F(ShipCutTest, AnUndoCutWhileItsFilesGoBack) {
  for (bool here : {true, false}) {
    SCOPED_TRACE(here ? "this computer: the shell is killed" : "web1: the machine's shell goes on");
    fs::remove_all(core::DataDir() + "/deploys");
    const std::string folder = here ? tmp.file("here") : remoteFolder;
    fs::remove_all(folder);
    std::string id = registered(here);
    for (const char* v : {"v1", "v2", "v3"}) shipped(id, v);
    DeployOutcome cut;
    // The second file put back.
    cutWhile(here, "cp", 2, [&](const core::Cancel& c) { cut = rollback(*desk, c, "person", *getDeployment(id)); });
    if (here) {
      EXPECT_FALSE(cut.error);
    } else {
      EXPECT_TRUE(cut.error) << cut.error.error().message();
      EXPECT_EQ(appFilesIn(folder), filesOf("v2"));
      EXPECT_EQ(getDeployment(id)->sums.at("app.py"), base::sha256Hex("v2\n"));
    }
    // Pressed again: on this computer the same undo ends; over ssh the one
    // before it goes.
    json again = call({{"op", "rollback"}, {"id", id}});
    ASSERT_EQ(again["ok"], true) << again.dump();
    EXPECT_EQ(appFilesIn(folder), filesOf(here ? "v2" : "v1"));
    EXPECT_EQ(call({{"op", "forget"}, {"id", id}})["ok"], true);
  }
}

TEST_F(ShipCutTest, AnUndoThatEndedThereUnheardIsDoneWhenPressedAgain) {
  std::string id = registered(false);
  for (const char* v : {"v1", "v2", "v3"}) shipped(id, v);
  // The undo of v3 ran there, and nothing of it came back (the program
  // was gone before it could look).
  auto undo = undoableDeploy(deployHist(id));
  ASSERT_TRUE(undo);
  core::ShResult ran = targetOf(*getDeployment(id))->sh({}, undoScript(shellDir("~/notes-cut"), undo->stamp), "");
  ASSERT_TRUE(ran.ok()) << ran.output;
  ASSERT_EQ(appFilesIn(remoteFolder), filesOf("v2"));
  json again = call({{"op", "rollback"}, {"id", id}});
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(appFilesIn(remoteFolder), filesOf("v2"));
  EXPECT_EQ(getDeployment(id)->sums.at("app.py"), base::sha256Hex("v2\n"));
  json next = call({{"op", "rollback"}, {"id", id}});
  ASSERT_EQ(next["ok"], true) << next.dump();
  EXPECT_EQ(appFilesIn(remoteFolder), filesOf("v1"));
}

TEST_F(ShipCutTest, OneUndoPressedInTwoTabsOrAgainUndoesOneDeploy) {
  std::string id = registered(false);
  for (const char* v : {"v1", "v2", "v3"}) shipped(id, v);
  json list = call({{"op", "list"}});
  const json seen = list["undo"][id];  // what both tabs show
  ASSERT_TRUE(seen.contains("at")) << list.dump();

  std::vector<json> answers(2);
  {
    std::vector<std::jthread> tabs;
    for (int i = 0; i < 2; ++i)
      tabs.emplace_back([&, i] { answers[i] = call({{"op", "rollback"}, {"id", id}, {"at", seen["at"]}}); });
  }
  int done = (answers[0]["ok"] == true) + (answers[1]["ok"] == true);
  EXPECT_EQ(done, 1) << answers[0].dump() << "\n" << answers[1].dump();
  const json& refused = answers[0]["ok"] == true ? answers[1] : answers[0];
  EXPECT_THAT(refused["error"].get<std::string>(), ::testing::StartsWith("the deploy of ")) << refused.dump();
  EXPECT_THAT(refused["error"].get<std::string>(), ::testing::HasSubstr(" is undone already"));
  EXPECT_EQ(appFilesIn(remoteFolder), filesOf("v2"));

  // Its answer lost, the person presses again on the page as it was.
  json pressedAgain = call({{"op", "rollback"}, {"id", id}, {"at", seen["at"]}});
  EXPECT_EQ(pressedAgain["ok"], false);
  EXPECT_EQ(appFilesIn(remoteFolder), filesOf("v2"));
  // The page drawn again offers the one before, and that one goes.
  json next = call({{"op", "list"}})["undo"][id];
  ASSERT_NE(next["at"], seen["at"]);
  json undone = call({{"op", "rollback"}, {"id", id}, {"at", next["at"]}});
  ASSERT_EQ(undone["ok"], true) << undone.dump();
  EXPECT_EQ(appFilesIn(remoteFolder), filesOf("v1"));
  // A new deploy since the page was drawn: the undo it offered is not the newest.
  shipped(id, "v4");
  json stale = call({{"op", "rollback"}, {"id", id}, {"at", next["at"]}});
  EXPECT_EQ(stale["ok"], false);
  EXPECT_EQ(appFilesIn(remoteFolder), filesOf("v4"));
}

TEST_F(ShipCutTest, ADeployAndARemovalPressedAtOnceGoOneAfterTheOther) {
  struct Order {
    const char* name;
    bool deployFirst;
    const char* holds;  // what the first one is held at on the machine
  };
  for (const Order& o : {Order{"the deploy first", true, "mv"}, Order{"the removal first", false, "tar"}}) {
    SCOPED_TRACE(o.name);
    fs::remove_all(core::DataDir() + "/deploys");
    std::string id = registered(false);
    shipped(id, "v1");
    writeAll(appDir + "/app.py", "v2\n");
    DeployOutcome deployed;
    json removed;
    auto deploy = [&] { deployed = deployAs(*desk, {}, false, "builder", *getDeployment(id)); };
    auto remove = [&] { removed = call({{"op", "remove"}, {"id", id}}); };
    // The removal's copy is its first tar; the deploy's unpack comes before
    // its first move.
    holdNth(sshd_->remoteBin(), o.holds, 1);
    {
      std::jthread first(o.deployFirst ? std::function<void()>(deploy) : std::function<void()>(remove));
      ASSERT_TRUE(waitUntil([&] { return fs::exists(sshd_->remoteBin() + "/" + o.holds + ".held"); }));
      std::atomic<bool> secondDone = false;
      std::jthread second([&] {
        (o.deployFirst ? std::function<void()>(remove) : std::function<void()>(deploy))();
        secondDone = true;
      });
      ASSERT_TRUE(waitUntil([&] { return detail::turnAwaitedForTest(id) || secondDone; }));
      writeAll(sshd_->remoteBin() + "/" + o.holds + ".go", "");
    }
    ::unlink((sshd_->remoteBin() + "/" + o.holds).c_str());
    EXPECT_EQ(removed["ok"], true) << removed.dump();
    EXPECT_FALSE(fs::exists(remoteFolder));
    EXPECT_FALSE(getDeployment(id));
    ASSERT_TRUE(removed.contains("kept")) << removed.dump();
    if (o.deployFirst) {
      EXPECT_TRUE(deployed.error) << deployed.error.error().message();
      // What was kept here is what the deploy left there.
      EXPECT_TRUE(fs::exists(removed["kept"].get<std::string>()));
    } else {
      EXPECT_FALSE(deployed.error);
      EXPECT_EQ(deployed.error ? "" : deployed.error.error().message(), "no such deployment");
    }
  }
}

}  // namespace
}  // namespace tessary::services
