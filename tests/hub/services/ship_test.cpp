// Deploying through the Services page's op over the real sshd on 127.0.0.1,
// as the machine "web1" (and through the jump host "gate"): the deploy with
// its sums, status, service and history; the person's yes before files
// changed there are replaced (names with blanks, quotes, "$(id)" and a
// leading "-"); three kept deploys and their undos; the production rule;
// a refused login; two deploys at once; adoption.
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <gmock/gmock.h>

#include "base/net/http_request.h"
#include "base/sys/digest.h"
#include "fakes/sshd.h"
#include "hub/core/dirs.h"
#include "hub/machines/prod_marks.h"
#include "hub/services/history.h"
#include "hub/services/install.h"
#include "hub/services/look_space.h"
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

// Each name would break a command that did not quote it: the blank would split it in two, the
// leading "-" would read as an option, the quote would end a string and "$(id)" would run. The
// list is not in sorted order, so a test that compares it with an answer sorts a copy first.
const std::vector<std::string> kOddNames = {"my notes.txt", "-x.txt", "it's $(id).txt"};

// The "machine" is an sshd on this same computer, so the tests look at the deployed folder
// directly through `folder`, and change it there to play somebody working on the machine. What
// Tessary knows is read from the op's answers, getDeployment() and deployHist().
class ShipTest : public fakes::WithSshd {
 protected:
  void SetUp() override {
    // The base class comes first because the aliases and the folder below are taken from sshd_. If
    // it skips the test, desk and folder stay unset, which is why TearDown asks IsSkipped() as
    // well.
    fakes::WithSshd::SetUp();
    if (IsSkipped()) return;
    addHostAlias(sshd_->sharedAlias(), "web1");
    addHostAlias(sshd_->alias(), "gate");
    desk = freshDesk(tmp);
    appDir = addApp(desk->dirs().mine, "notes", R"({"name":"Notes"})", {{"app.py", "print('v1')\n"}});
    for (const auto& n : kOddNames) writeAll(appDir + "/" + n, "v1 " + n);
    // The same folder that registered() names as "~/notes-h6"; the two must change together, or
    // the tests would look beside the deploy.
    folder = sshd_->remoteHome() + "/notes-h6";
    fs::remove_all(folder);
    // The tests count history entries from nothing, so what an earlier test left behind must be
    // gone before the first deploy.
    fs::remove_all(core::DataDir() + "/deploys");
    detail::forgetLooksForTest();
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // svc.sh lies inside the folder, so it has to run before the folder is removed; afterwards
    // nothing would be left there to purge the services with.
    if (base::fileExists(folder + "/.tessary/svc.sh")) svc(folder, {"purge"});
    fs::remove_all(folder);
    fs::remove_all(core::DataDir() + "/deploys");
    ::unlink(sshd_->remoteCrontab().c_str());
    (void)machines::setProdMark("web1", false);
    ::unlink(machines::computerPath().c_str());
  }

  json call(const json& body) { return serversCall(*desk, body); }

  // Registers notes on web1 and gives its id.
  std::string registered(json more = json::object()) {
    json record = {{"app", "notes"}, {"machine", "web1"}, {"dir", "~/notes-h6"}};
    // Keys in `more` win over the ones above: {"machine", ...} replaces web1, while {"via",
    // "gate"} is added. Registering the same app, machine and folder again changes that record and
    // gives the same id, which several tests rely on.
    for (auto it = more.begin(); it != more.end(); ++it) record[it.key()] = *it;
    json got = call({{"op", "register"}, {"record", record}});
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot stand in a
    // function that returns a string.
    EXPECT_EQ(got["ok"], true) << got.dump();
    return got["deployment"]["id"].get<std::string>();
  }

  // `force` is the person's yes to replacing files that were changed on the machine. The yes for a
  // production machine is a key of its own, prod_yes.
  json deploy(const std::string& id, bool force = false) {
    return call({{"op", "deploy"}, {"id", id}, {"force", force}});
  }

  std::vector<std::string> keptFolders() {
    std::vector<std::string> out;
    if (!fs::exists(folder + "/.tessary/prev")) return out;
    for (const auto& e : fs::directory_iterator(folder + "/.tessary/prev")) out.push_back(e.path().filename());
    // A directory is listed in no particular order. Sorted, the newest kept deploy is the last
    // name, which is how the tests find it with back().
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before the desk so that it is destroyed after it: the desk's apps folder and plugins
  // repository lie in here.
  testing::TempDir tmp;
  std::shared_ptr<apphost::Desk> desk;
  std::string appDir, folder;
};

TEST_F(ShipTest, DeployThroughTheJumpHostWithSumsStatusServiceAndHistory) {
  int port = testing::freeLoopbackPort();
  std::string id = registered(
      {{"via", "gate"},
       {"services", json::array({{{"name", "web"},
                                  {"run", "/usr/bin/python3 -m http.server " + std::to_string(port) +
                                              " --bind 127.0.0.1"}}})}});
  json got = deploy(id);
  ASSERT_EQ(got["ok"], true) << got.dump() << "\n" << sshd_->log();
  const json& d = got["deployment"];
  EXPECT_EQ(d["sums"]["app.py"], base::sha256Hex("print('v1')\n"));
  // Sums are keyed by the path within the app's folder and taken over the file's bytes; SetUp
  // wrote "v1 " and the name into each odd file.
  EXPECT_EQ(d["sums"]["-x.txt"], base::sha256Hex("v1 -x.txt"));
  EXPECT_EQ(d["status"]["reached"], true);
  EXPECT_EQ(d["status"]["dir_exists"], true);
  EXPECT_FALSE(d["status"].contains("changed"));
  EXPECT_EQ(d["last"]["op"], "deploy");
  EXPECT_EQ(d["last"]["ok"], true);
  EXPECT_GT(d["deployed"].get<int64_t>(), 0);
  // The name arrived letter for letter: no shell on the way ran "$(id)" or ended a string at the
  // quote.
  EXPECT_EQ(readAll(folder + "/it's $(id).txt"), "v1 it's $(id).txt");
  EXPECT_TRUE(waitUntil([&] { return answers(port); })) << fileText(folder + "/logs/web.log");

  json hist = call({{"op", "history"}, {"id", id}});
  ASSERT_EQ(hist["history"].size(), 1u) << hist.dump();
  EXPECT_EQ(hist["history"][0]["op"], "deploy");
  EXPECT_EQ(hist["history"][0]["by"], "person");
  EXPECT_EQ(hist["history"][0]["ok"], true);
  // Nothing had been shipped before, so this entry has no earlier sums to carry.
  EXPECT_FALSE(hist["history"][0].contains("prev_sums"));
  EXPECT_EQ(hist["can_undo"], true);

  // The runner's own record of the process may trail the port by a moment.
  json status;
  EXPECT_TRUE(waitUntil([&] {
    status = call({{"op", "status"}, {"id", id}});
    // A key that is missing reads as null here, so is_array() has to be asked before the size and
    // the first element. `status` lies outside the lambda so that the last answer can be printed
    // and checked after the wait.
    const json& services = status["deployment"]["status"]["services"];
    return services.is_array() && services.size() == 1 && services[0]["running"] == true;
  }))
      << status.dump();
  EXPECT_EQ(status["ok"], true);

  json list = call({{"op", "list"}});
  EXPECT_EQ(list["undo"][id]["by"], "person");
  EXPECT_EQ(list["undo"][id]["files"], 5);  // plugin.json, app.py and the three odd names
  EXPECT_NE(deploymentsText("notes").find("- " + id + ": notes on web1 (via gate):~/notes-h6; services: web ("),
            std::string::npos)
      << deploymentsText("notes");
}

// Four of the five shipped files are edited on the machine and plugin.json is left alone, so
// exactly those four must be reported. The first deploy is refused and must leave no trace; the
// second, with the yes, replaces the edits but keeps them.
TEST_F(ShipTest, FilesChangedThereNeedThePersonsYes) {
  std::string id = registered();
  ASSERT_EQ(deploy(id)["ok"], true);
  auto before = getDeployment(id);
  ASSERT_TRUE(before);
  std::vector<std::string> changed = {"app.py"};
  changed.insert(changed.end(), kOddNames.begin(), kOddNames.end());
  for (const auto& n : changed) writeAll(folder + "/" + n, "edited there " + n);
  writeAll(appDir + "/app.py", "print('v2')\n");

  json refused = deploy(id);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["needs_yes"], true);
  EXPECT_THAT(refused["error"].get<std::string>(),
              ::testing::StartsWith("needs the person's yes: on web1:~/notes-h6, "));
  std::vector<std::string> sorted = changed;
  std::sort(sorted.begin(), sorted.end());
  // In byte order: "-x.txt", "app.py", "it's $(id).txt", "my notes.txt".
  EXPECT_EQ(refused["status"]["changed"], json(sorted));
  EXPECT_EQ(readAll(folder + "/app.py"), "edited there app.py");
  // Still the one folder of the first deploy: the refused one set nothing aside.
  EXPECT_TRUE(keptFolders().size() == 1u);
  auto after = getDeployment(id);
  // A refusal is not a deploy, so the record's last operation stays the earlier one.
  EXPECT_EQ(machines::deployJSON(*after)["last"], machines::deployJSON(*before)["last"]);

  json forced = deploy(id, true);
  ASSERT_EQ(forced["ok"], true) << forced.dump();
  EXPECT_EQ(readAll(folder + "/app.py"), "print('v2')\n");
  // The newest kept folder holds what the forced deploy replaced, that is the edits made there and
  // not the v1 that was shipped before them.
  auto kept = keptFolders();
  ASSERT_EQ(kept.size(), 2u);
  for (const auto& n : changed)
    EXPECT_EQ(readAll(folder + "/.tessary/prev/" + kept.back() + "/" + n), "edited there " + n) << n;
}

// Each kept folder holds what its deploy replaced. After v1 to v4 the three left are those of v4
// (holding v3), v3 (holding v2) and v2 (holding v1), so three undos end at v1 and the fourth has
// nothing to put back.
TEST_F(ShipTest, ThreeKeptDeploysAndTheirUndos) {
  std::string id = registered();
  json never = call({{"op", "rollback"}, {"id", id}});
  EXPECT_EQ(never["error"], "there is no deploy by Tessary to undo here");
  EXPECT_EQ(call({{"op", "history"}, {"id", id}}), json::parse(R"({"ok":true,"history":[],"can_undo":false})"));

  for (int v = 1; v <= 4; ++v) {
    writeAll(appDir + "/app.py", "v" + std::to_string(v) + "\n");
    // Written once and left in the app, so the fourth deploy ships it too. It must outlast the
    // undo of v4 and go with the undo of v3, which brought it.
    if (v == 3) writeAll(appDir + "/added.txt", "new in 3\n");
    json got = deploy(id);
    ASSERT_EQ(got["ok"], true) << v << got.dump();
  }
  EXPECT_EQ(keptFolders().size(), 3u);
  auto undo = [&] { return call({{"op", "rollback"}, {"id", id}}); };
  json one = undo();
  ASSERT_EQ(one["ok"], true) << one.dump();
  EXPECT_EQ(readAll(folder + "/app.py"), "v3\n");
  EXPECT_EQ(one["deployment"]["sums"]["app.py"], base::sha256Hex("v3\n"));
  EXPECT_EQ(one["deployment"]["last"]["op"], "rollback");
  ASSERT_EQ(undo()["ok"], true);
  EXPECT_EQ(readAll(folder + "/app.py"), "v2\n");
  EXPECT_FALSE(fs::exists(folder + "/added.txt"));  // added by the third, listed in .new
  ASSERT_EQ(undo()["ok"], true);
  EXPECT_EQ(readAll(folder + "/app.py"), "v1\n");
  EXPECT_TRUE(keptFolders().empty());

  // The history still names the first deploy as one to undo, but its kept files were dropped when
  // the fourth deploy came. Hence an error of its own, other than the "no deploy" answer at the
  // start.
  json fourth = undo();
  EXPECT_EQ(fourth["ok"], false);
  EXPECT_THAT(fourth["error"].get<std::string>(), ::testing::StartsWith("undoing the deploy of "));
  EXPECT_THAT(fourth["error"].get<std::string>(),
              ::testing::EndsWith(" are no longer on web1:~/notes-h6 (Tessary keeps the last 3)"));
  auto hist = deployHist(id);
  ASSERT_FALSE(hist.empty());
  EXPECT_EQ(hist.back().op, "rollback");
  EXPECT_FALSE(hist.back().ok);
  // A failed undo is recorded as well, and `of` carries the stamp of the deploy it was meant for,
  // here the first.
  EXPECT_EQ(hist.back().of, hist[0].stamp);
  EXPECT_EQ(getDeployment(id)->last->ok, false);
}

TEST_F(ShipTest, ProductionWaitsForAYes) {
  std::string id = registered();
  // The mark outlives the test's desk, so TearDown takes it off again; otherwise later tests on
  // web1 would be refused.
  ASSERT_TRUE(machines::setProdMark("web1", true).has_value());
  json refused = deploy(id);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["production"], "web1");
  EXPECT_EQ(refused["error"], "web1 is marked production");
  EXPECT_THAT(refused["plan"].get<std::string>(), ::testing::StartsWith("5 file(s) change: "));
  // The refusal comes before anything is written there; even the folder is not made.
  EXPECT_FALSE(fs::exists(folder));
  // Nothing has been deployed yet, and still the answer is about production: the rule is applied
  // before the search for a deploy to undo. The two operations after it only read, and need no
  // yes.
  EXPECT_EQ(call({{"op", "rollback"}, {"id", id}})["production"], "web1");
  EXPECT_EQ(call({{"op", "status"}, {"id", id}})["ok"], true);
  EXPECT_EQ(call({{"op", "history"}, {"id", id}})["ok"], true);

  json yes = call({{"op", "deploy"}, {"id", id}, {"prod_yes", true}});
  ASSERT_EQ(yes["ok"], true) << yes.dump();
  EXPECT_TRUE(fs::exists(folder + "/app.py"));
  EXPECT_EQ(call({{"op", "forget"}, {"id", id}}), json::parse(R"({"ok":true})"));
  EXPECT_FALSE(getDeployment(id));
  EXPECT_TRUE(fs::exists(folder + "/app.py"));  // forgetting touches nothing there
}

TEST_F(ShipTest, ARefusedLogin) {
  std::string id = registered({{"machine", sshd_->wrongKeyAlias()}});
  json got = deploy(id);
  EXPECT_EQ(got["ok"], false);
  // No yes from the person would help against a refused login, so none is asked for.
  EXPECT_EQ(got["needs_yes"], false);
  EXPECT_THAT(got["error"].get<std::string>(),
              ::testing::HasSubstr("refused the login. Tessary logs in with your SSH keys (ssh-agent) only, never a "
                                   "password"));
  EXPECT_EQ(got["status"]["reached"], false);
  // Nothing was reached, so there is nothing to record.
  EXPECT_TRUE(deployHist(id).empty());
}

TEST_F(ShipTest, TwoDeploysAtOnceRunOneAfterTheOther) {
  std::string id = registered();
  // Sized before the threads start: each writes only its own element, so the vector needs no lock.
  // The jthreads join when `ts` leaves the block, and only then are the answers read.
  std::vector<json> answersOf(2);
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 2; ++i) ts.emplace_back([&, i] { answersOf[i] = deploy(id); });
  }
  ASSERT_EQ(answersOf[0]["ok"], true) << answersOf[0].dump();
  ASSERT_EQ(answersOf[1]["ok"], true) << answersOf[1].dump();
  auto hist = deployHist(id);
  ASSERT_EQ(hist.size(), 2u);
  // An undo finds its deploy by the stamp, so two deploys close together must not share one.
  EXPECT_NE(hist[0].stamp, hist[1].stamp);
  // The second read the sums the first had stored.
  EXPECT_TRUE(hist[0].prev_sums.empty());
  EXPECT_EQ(hist[1].prev_sums, getDeployment(id)->sums);
  // Had the second compared the folder with sums read before the first ended, it could have taken
  // the first one's files for changes made on the machine.
  EXPECT_TRUE(hist[1].changed.empty());
  EXPECT_EQ(keptFolders().size(), 2u);
}

// A deploy whose answer was lost, sent again with its key (at once, while
// the first still runs, or after it): deployed once, both answered with
// what it did. Another key, or the same one with force, is another deploy;
// a failed one is tried again.
TEST_F(ShipTest, ADeploySentAgainWithItsKeyDeploysOnce) {
  std::string id = registered();
  // The program keeps answers for its whole run: each run of this test
  // has keys of its own.
  static int runs = 0;
  const std::string run = std::to_string(++runs) + "-";
  auto keyed = [&](const std::string& key, bool force = false) {
    // An empty key means no key and must stay empty, and the overlong one is sent as it is. Others
    // get the run's number in front: "k1" goes out as "1-k1" in the first run and as "2-k1" when
    // the test is repeated in the same process.
    return call({{"op", "deploy"}, {"id", id}, {"force", force}, {"key", key.empty() || key.size() > 100 ? key : run + key}});
  };
  std::vector<json> answersOf(2);
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 2; ++i) ts.emplace_back([&, i] { answersOf[i] = keyed("k1"); });
  }
  ASSERT_EQ(answersOf[0]["ok"], true) << answersOf[0].dump();
  // The whole answers are equal, not just their "ok": the second request is given what the first
  // one's deploy did.
  EXPECT_EQ(answersOf[1], answersOf[0]);
  EXPECT_EQ(keyed("k1"), answersOf[0]);
  EXPECT_EQ(deployHist(id).size(), 1u);

  struct Again {
    const char* name;
    std::string key;
    bool force;
  };
  const Again others[] = {{"another key", "k2", false}, {"the same key with force", "k1", true}, {"no key", "", false}};
  // Three requests with k1 made one deploy. Each case below adds one, which brings the count to 4
  // after the loop.
  size_t deploys = 1;
  for (const auto& c : others) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(keyed(c.key, c.force)["ok"], true);
    EXPECT_EQ(deployHist(id).size(), ++deploys);
  }

  // One that failed (a listed file is not there): the same key tries again,
  // and goes through once the file list is mended.
  ASSERT_EQ(registered({{"files", json::array({"gone.txt"})}}), id);
  EXPECT_EQ(keyed("k3")["ok"], false);
  ASSERT_EQ(registered({{"files", json::array({"app.py"})}}), id);
  EXPECT_EQ(keyed("k3")["ok"], true);
  // Two requests with k3 but one more entry: the failed try left none, and its key was not held
  // against the second.
  EXPECT_EQ(deployHist(id).size(), deploys + 1);
  EXPECT_EQ(keyed(std::string(101, 'k'))["error"], "the key is too long");
}

// Adoption takes over a folder that Tessary did not ship. The record learns which listed files are
// there and their sums, while nothing is copied.
TEST_F(ShipTest, AdoptingWhatIsThere) {
  std::string id = registered({{"files", json::array({"app.py", "notes.txt", "gone.txt"})}});
  EXPECT_EQ(call({{"op", "adopt"}, {"id", id}})["error"], "web1:~/notes-h6 is not there");
  fs::create_directories(folder);
  writeAll(folder + "/app.py", "there\n");
  writeAll(folder + "/notes.txt", "there too\n");
  json got = call({{"op", "adopt"}, {"id", id}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  // gone.txt is listed but not in the folder, so it drops out of the record. notes.txt stays
  // although the app has no file of that name: what counts is what lies on the machine.
  EXPECT_EQ(got["deployment"]["files"], json::parse(R"(["app.py","notes.txt"])"));
  EXPECT_EQ(got["deployment"]["sums"]["notes.txt"], base::sha256Hex("there too\n"));
  // No time of deploy and no history entry, so an undo has nothing to take hold of.
  EXPECT_FALSE(got["deployment"].contains("deployed"));
  EXPECT_TRUE(deployHist(id).empty());
}

TEST_F(ShipTest, AnAdoptedRecordWithoutFilesShipsAFileAddedLater) {
  std::string id = registered();
  fs::create_directories(folder);
  writeAll(folder + "/app.py", "print('v1')\n");
  writeAll(folder + "/my notes.txt", "older there\n");
  json got = call({{"op", "adopt"}, {"id", id}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  // The names found there must not become the record's file list: a list limits what ships, and
  // later.txt below would then stay behind.
  EXPECT_EQ(got["deployment"]["files"], nullptr) << got.dump();
  EXPECT_TRUE(getDeployment(id)->files.empty());
  // The sums are what the machine holds, for the app's files found there.
  std::map<std::string, std::string> there = {{"app.py", base::sha256Hex("print('v1')\n")},
                                              {"my notes.txt", base::sha256Hex("older there\n")}};
  EXPECT_EQ(getDeployment(id)->sums, there);

  writeAll(appDir + "/later.txt", "added later\n");
  json plan = call({{"op", "plan"}, {"id", id}});
  // New are the app's files without a sum in the record. "my notes.txt" is not among them, though
  // its bytes there differ from the app's.
  EXPECT_EQ(plan["plan"]["new"], json::array({"-x.txt", "it's $(id).txt", "later.txt", "plugin.json"})) << plan.dump();
  // Passes without force: "my notes.txt" still has the bytes whose sum adoption stored, so it does
  // not count as changed on the machine and may be replaced.
  json shipped = deploy(id);
  ASSERT_EQ(shipped["ok"], true) << shipped.dump();
  EXPECT_EQ(readAll(folder + "/later.txt"), "added later\n");
  EXPECT_EQ(readAll(folder + "/my notes.txt"), "v1 my notes.txt");
  EXPECT_TRUE(getDeployment(id)->files.empty());
}

TEST_F(ShipTest, AFileAddedLaterShipsUnlessTheRecordListsItsFiles) {
  std::string id = registered();
  ASSERT_EQ(deploy(id)["ok"], true);
  EXPECT_TRUE(getDeployment(id)->files.empty());
  writeAll(appDir + "/later.txt", "added later\n");
  json plan = call({{"op", "plan"}, {"id", id}});
  EXPECT_EQ(plan["plan"]["new"], json::array({"later.txt"})) << plan.dump();
  json second = deploy(id);
  ASSERT_EQ(second["ok"], true) << second.dump();
  EXPECT_EQ(readAll(folder + "/later.txt"), "added later\n");
  EXPECT_EQ(getDeployment(id)->sums.count("later.txt"), 1u);

  // A list the person gave stays the list.
  json listed = call({{"op", "register"},
                      {"record", {{"app", "notes"}, {"machine", "web1"}, {"dir", "~/notes-h6"}, {"files", json::array({"app.py"})}}}});
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  writeAll(appDir + "/latest.txt", "not listed\n");
  ASSERT_EQ(deploy(id)["ok"], true);
  EXPECT_EQ(getDeployment(id)->files, std::vector<std::string>{"app.py"});
  // With a list in the record, a file that is new in the app stays at home until somebody lists
  // it.
  EXPECT_FALSE(fs::exists(folder + "/latest.txt"));
}

// Every file and folder under `root` with its bytes.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    // Folders are entered too, so that an empty one left behind shows up in a comparison. The walk
    // includes .tessary, where a failed deploy could leave things as well.
    out[rel] = e.is_directory() ? "<folder>" : readAll(e.path().string());
  }
  return out;
}

// Three deploys fail in a row after two good ones. Each must leave the folder, the kept deploys
// and the recorded sums alone. With room for only three kept deploys, failures that took a place
// would push out the ones an undo needs.
TEST_F(ShipTest, FailedCopiesLeaveTheFolderAsItWasAndTheLastDeployUndoable) {
  std::string id = registered();
  writeAll(appDir + "/b.txt", "b1\n");
  for (const char* v : {"v1\n", "v2\n"}) {
    writeAll(appDir + "/app.py", v);
    ASSERT_EQ(deploy(id)["ok"], true) << v;
  }
  const auto kept = keptFolders();
  ASSERT_EQ(kept.size(), 2u);
  const auto sums = getDeployment(id)->sums;

  const std::string tarShim = sshd_->remoteBin() + "/tar";
  // `arrange` sets up the fault before the deploy. `undo` clears it straight after, before the
  // checks, so the next case starts from the folder of v2.
  struct Failure {
    const char* name;
    std::function<void()> arrange, undo;
  };
  // The archive unpacks whole and tar then fails, as when the connection
  // drops at its end; a folder stands where a file goes, so the files move
  // into place up to it.
  auto cutShort = [&] {
    // The real tar does its work first, so all files are unpacked by the time the status 2
    // arrives. A deploy that looked only at the files would take this for a success.
    writeAll(tarShim, "#!/bin/sh\n/bin/tar \"$@\"\necho 'tar: Unexpected EOF in archive' >&2\nexit 2\n");
    ::chmod(tarShim.c_str(), 0755);
  };
  auto noShim = [&] { ::unlink(tarShim.c_str()); };
  const std::vector<Failure> failures = {
      {"cut short", cutShort, noShim},
      {"a folder in the way",
       [&] {
         fs::remove(folder + "/b.txt");
         writeAll(folder + "/b.txt/inside", "mine\n");
       },
       [&] {
         fs::remove_all(folder + "/b.txt");
         // The same bytes that were shipped, or the next deploy would find b.txt changed on the
         // machine and ask for a yes in place of failing at the copy.
         writeAll(folder + "/b.txt", "b1\n");
       }},
      {"cut short again", cutShort, noShim},
  };
  // v1 and v2 are shipped already, so the failing deploys carry v3, v4 and v5. Each differs from
  // what is there, and a file that slipped into place would show.
  int v = 3;
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    f.arrange();
    // Taken after the fault is arranged, since the folder in the way is part of what the deploy
    // must leave as it found it.
    const auto before = treeOf(folder);
    writeAll(appDir + "/app.py", "v" + std::to_string(v++) + "\n");
    json got = deploy(id);
    f.undo();
    EXPECT_EQ(got["ok"], false);
    EXPECT_THAT(got["error"].get<std::string>(), ::testing::StartsWith("copying to web1:~/notes-h6: ")) << got.dump();
    // The tree is read after f.undo() has put the file b.txt back, while `before` still shows the
    // folder. For that case the expected tree is corrected: "b.txt/inside" goes and b.txt holds
    // "b1\n" again.
    EXPECT_EQ(treeOf(folder), [&] {
      auto t = before;
      if (std::string(f.name) == "a folder in the way") {
        t.erase("b.txt/inside");
        t["b.txt"] = "b1\n";
      }
      return t;
    }());
    EXPECT_EQ(keptFolders(), kept);
    EXPECT_EQ(getDeployment(id)->sums, sums);
  }

  // The undo takes back the last good deploy.
  json undone = call({{"op", "rollback"}, {"id", id}});
  ASSERT_EQ(undone["ok"], true) << undone.dump();
  EXPECT_EQ(readAll(folder + "/app.py"), "v1\n");
}

TEST_F(ShipTest, AnUndoWhoseServicesFailIsStillDone) {
  std::string id = registered({{"services", json::array({{{"name", "web"}, {"run", "sleep 300"}}})}});
  for (const char* v : {"v1\n", "v2\n"}) {
    writeAll(appDir + "/app.py", v);
    ASSERT_EQ(deploy(id)["ok"], true) << v;
  }
  // The runner's files cannot be unpacked: the set-up fails, the files went back.
  const std::string tarShim = sshd_->remoteBin() + "/tar";
  writeAll(tarShim, "#!/bin/sh\necho 'tar: no room left' >&2\nexit 2\n");
  ::chmod(tarShim.c_str(), 0755);
  json undone = call({{"op", "rollback"}, {"id", id}});
  ::unlink(tarShim.c_str());
  // The answer and the history differ on purpose here: the request failed because the services did
  // not start, while the entry's ok says that the files went back, with the services' trouble in
  // its error.
  EXPECT_EQ(undone["ok"], false);
  EXPECT_THAT(undone["error"].get<std::string>(), ::testing::HasSubstr("starting the services on web1:~/notes-h6"));
  EXPECT_EQ(readAll(folder + "/app.py"), "v1\n");
  auto hist = deployHist(id);
  ASSERT_EQ(hist.size(), 3u);
  EXPECT_EQ(hist.back().op, "rollback");
  EXPECT_TRUE(hist.back().ok);
  EXPECT_THAT(hist.back().error, ::testing::HasSubstr("starting the services"));
  // What Undo offers next is the first deploy, not the one just undone.
  auto next = undoableDeploy(hist);
  ASSERT_TRUE(next);
  // Were the undo recorded as failed, the second deploy would be offered again although its files
  // are already gone.
  EXPECT_EQ(next->stamp, hist[0].stamp);
}

// A key that is absent from the record leaves the stored value alone, while an empty array clears
// it. A form that does not know about services or settings therefore cannot wipe them.
TEST_F(ShipTest, RegisteringAFolderAgainFromTheFormKeepsItsServicesAndSettings) {
  json services = json::array({{{"name", "web"}, {"run", "python3 app.py"}}});
  json settings = json::array({{{"key", "limit"}, {"type", "number"}, {"default", 5}}});
  std::string id = registered({{"services", services}, {"settings", settings}});
  // The page's form: no services or settings keys.
  std::string again = registered({{"start", "python3 app.py"}});
  EXPECT_EQ(again, id);
  json got = machines::deployJSON(*getDeployment(id));
  ASSERT_EQ(got["services"].size(), 1u) << got.dump();
  EXPECT_EQ(got["services"][0]["name"], "web");
  ASSERT_EQ(got["settings"].size(), 1u) << got.dump();
  EXPECT_EQ(got["settings"][0]["key"], "limit");
  EXPECT_EQ(got["start"], "python3 app.py");
  // Said to be none, they are none.
  registered({{"services", json::array()}, {"settings", json::array()}});
  got = machines::deployJSON(*getDeployment(id));
  // Either form will do for none: the key left out, or an empty array.
  EXPECT_FALSE(got.contains("services") && !got["services"].empty()) << got.dump();
  EXPECT_FALSE(got.contains("settings") && !got["settings"].empty()) << got.dump();
}

// Registering goes through, and the name is met only at the deploy, which stops before the folder
// is made. The message shows the line feed as a backslash and an n, so it stays on one line.
TEST_F(ShipTest, ANameWithALineFeedIsRefused) {
  writeAll(appDir + "/bad\nname.txt", "x");
  std::string id = registered();
  json got = deploy(id);
  EXPECT_EQ(got["ok"], false);
  EXPECT_EQ(got["error"],
            "\"bad\\nname.txt\" has a line feed or another control character in its name: rename it, or leave it "
            "out (files)");
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace tessary::services
