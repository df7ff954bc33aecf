// The apps half of a Drive pass against the Google stand-in and a real
// desk: the first pass, the three-way rows, conflicts, apps added from
// Drive by where they run, moves, marketplace apps, copies too big or
// trimmed, an app or deployment that changes here while Drive's copy comes,
// a pass cut part-way and what changes before the next, a pass during an
// app's Undo and an Undo during a lay-down, an app busy here whose copy waits for the next pass, the
// pass through DriveSyncNow with its error, and the loop's
// periods on the test's own time. An app being built is sent by the pass
// after its build; a take that does not go ahead leaves the app's Python.
#include "hub/repair/drive_sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "base/sys/env.h"
#include "base/text/json.h"
#include "fakes/google_fake.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/kv.h"
#include "hub/builder/history.h"
#include "hub/core/config.h"
#include "hub/core/dirs.h"
#include "hub/repair/app_copy.h"
#include "hub/repair/drive_records.h"
#include "hub/services/deployments.h"
#include "hub/spaces/desk_prefs.h"
#include "test_support.h"
#include "fakes/during_undo.h"
#include "fakes/slot_builder.h"

namespace tessary::repair {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::FakeGoogle;
using tessary::testing::LogCapture;
using tessary::testing::modeOf;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

class DriveApps : public ::testing::Test {
 protected:
  // The app "notes" and its deployment "notes-web1" with `note`, stored.
  machines::deployRecord notesDeployment(const std::string& note) {
    addApp(mine(), "notes");
    machines::deployRecord r;
    r.id = "notes-web1";
    r.app = "notes";
    r.machine = "me@web1";
    r.dir = "~/notes";
    r.note = note;
    EXPECT_TRUE(services::saveDeployment(r.id, r).has_value());
    return r;
  }
  static void SetUpTestSuite() { google = new FakeGoogle(); }
  static void TearDownTestSuite() {
    delete google;
    google = nullptr;
  }
  void SetUp() override {
    ::umask(022);
    for (const auto& [k, v] : google->env()) base::setEnv(k, v);
    google->clear();
    std::error_code ec;
    for (const char* f : {"drive-sync.json", "drive-prev", "drive-apps", "desk_aliases.json", "desk_prefs.json",
                          "apps", "drive.json"}) {
      fs::remove_all(core::DataDir() + "/" + f, ec);
    }
    writeAll(core::driveFileOf("google-drive.json"), R"({"refresh_token":"test-refresh"})");
    writeAll(core::driveFileOf("drive-device"), "pc-testdev1\n");
    // An access token another test's stand-in gave would be refused here.
    core::detail::forgetAccessForTest();
    spaces::detail::forgetForTest();
    core::Config cfg = core::Defaults();
    cfg.DeskPort = 0;
    cfg.PluginsRepo = tmp.file("repo");
    cfg.AppsDir = tmp.file("mine");
    desk = apphost::Desk::NewDesk(cfg);
    LogCapture::get().take();
  }
  void TearDown() override {
    for (const auto& [k, v] : google->env()) base::unsetEnv(k);
  }

  static void addApp(const std::string& dir, const std::string& id, const std::string& kv = "{}",
                     const json& manifest = json::object()) {
    json m = manifest;
    m["name"] = id;
    writeAll(dir + "/" + id + "/plugin.json", base::toJSON(m));
    writeAll(dir + "/" + id + "/index.html", "<p>" + id + "</p>");
    writeAll(dir + "/" + id + "/data/kv.json", kv);
  }
  std::string mine() const { return desk->dirs().mine; }
  // A copy as another device writes it.
  static std::string copyBytes(const std::string& id, const std::string& page, const std::string& kvValue) {
    AppEntry e;
    e.id = id;
    e.files = {{"index.html", page}, {"plugin.json", R"({"name":")" + id + R"("})"}};
    e.data.emplace();
    e.data->kv = {{"k", kvValue}};
    return serializeEntry(e);
  }
  static void theirs(const std::string& id, const std::string& bytes, const std::string& runs = "computer") {
    json props = {{"hash", hashOf(bytes)}, {"at", "1"}, {"by", "pc-other00"}};
    if (!runs.empty()) props["runs"] = runs;
    google->put("app." + id + ".json", bytes, props);
  }
  core::DriveCounts pass() {
    auto n = runDrivePass(*desk);
    EXPECT_TRUE(n.has_value()) << n.error().message();
    return n.value_or(core::DriveCounts{});
  }
  static int uploads() {
    int n = 0;
    json state = google->state();
    for (const auto& r : state["requests"]) n += r[0] == "POST" || r[0] == "PATCH";
    return n;
  }
  static std::string kvOf(const std::string& dir) { return readAll(dir + "/data/kv.json"); }
  // A pass that, while Drive's copy of notes is on its way, finds "typed"
  // set in the app's data here.
  base::Result<core::DriveCounts> passWithAWriteAsTheCopyComes(const apphost::App& app) {
    google->set({{"hold_get", "app.notes.json"}});
    std::optional<base::Result<core::DriveCounts>> done;
    std::thread passing([&] { done = runDrivePass(*desk); });
    EXPECT_TRUE(google->held("app.notes.json"));
    EXPECT_TRUE(apphost::kvSet(desk->kvMu, app, "typed", "while it came").has_value());
    google->set({{"hold_get", ""}});
    passing.join();
    if (!done) return base::fail("no pass");
    return std::move(*done);
  }

  static FakeGoogle* google;
  TempDir tmp;
  std::shared_ptr<apphost::Desk> desk;
};
FakeGoogle* DriveApps::google = nullptr;

// Takes one app through three passes: unknown to Drive it is sent, unchanged it is left alone, and
// changed here it replaces its file. The middle pass only works if the first one recorded what was
// agreed.
TEST_F(DriveApps, TheFirstPassSendsEachAppWithItsHashAndRecordsIt) {
  addApp(mine(), "notes", R"({"k":"v"})");
  core::DriveCounts n = pass();
  EXPECT_EQ(n.sent, 1);
  json f = google->file("app.notes.json");
  ASSERT_FALSE(f.is_null());
  std::string body = f["content"];
  EXPECT_EQ(f["appProperties"]["hash"], hashOf(body));
  EXPECT_EQ(f["appProperties"]["by"], "pc-testdev1");
  EXPECT_EQ(f["appProperties"]["runs"], "computer");
  EXPECT_TRUE(std::regex_match(f["appProperties"]["at"].get<std::string>(), std::regex("[0-9]{13}")));
  EXPECT_EQ(json::parse(body)["data"]["kv"], json({{"k", "v"}}));
  EXPECT_EQ(modeOf(core::driveFileOf("drive-sync.json")), 0600u);
  DriveMem mem = readDriveMem();
  EXPECT_GT(mem.at, 0);
  // The remembered hash covers the exact bytes uploaded, the same value as the file's own hash
  // property, and the file id is kept beside it. This is the third side of the comparison, by
  // which later passes tell which side changed.
  EXPECT_EQ(mem.apps["notes"].lhash, hashOf(body));
  EXPECT_EQ(mem.apps["notes"].fid, f["id"]);
  core::DriveStatus s = core::DriveState();
  EXPECT_EQ(s.apps, 1);
  EXPECT_EQ(s.at, mem.at);
  EXPECT_EQ(s.bytes, static_cast<int64_t>(body.size()));

  // Unchanged: nothing is sent again.
  int before = uploads();
  n = pass();
  EXPECT_EQ(n.sent, 0);
  EXPECT_EQ(uploads(), before);

  // Changed here only: replaced in place.
  writeAll(mine() + "/notes/data/kv.json", R"({"k":"here"})");
  n = pass();
  EXPECT_EQ(n.sent, 1);
  // Still one name on Drive shows that the upload went into the existing file and made no second
  // one beside it.
  EXPECT_EQ(google->names().size(), 1u);
  EXPECT_EQ(json::parse(google->file("app.notes.json")["content"].get<std::string>())["data"]["kv"]["k"], "here");
}

// The app lies in the user's own folder, so only its data follows Drive: "k" goes from "v" to
// "there" while the page stays <p>notes</p>, although the Drive copy has another page. What was
// here before the data changed goes to drive-prev.
TEST_F(DriveApps, AChangeOnDriveOnlyIsTakenAndAnOwnAppKeepsItsCode) {
  addApp(mine(), "notes", R"({"k":"v"})");
  pass();
  // Read before theirs overwrites it. Both sides were equal at this point, so these bytes are also
  // what the kept copy of the local app must hold.
  std::string mineBefore = google->file("app.notes.json")["content"];
  theirs("notes", copyBytes("notes", "<p>changed elsewhere</p>", "there"));
  core::DriveCounts n = pass();
  EXPECT_EQ(n.taken, 1);
  EXPECT_EQ(kvOf(mine() + "/notes"), R"({"k":"there"})");
  EXPECT_EQ(readAll(mine() + "/notes/index.html"), "<p>notes</p>");
  EXPECT_EQ(readAll(core::DataDir() + "/drive-prev/notes.json"), mineBefore);
  EXPECT_EQ(modeOf(core::DataDir() + "/drive-prev/notes.json"), 0600u);
  // Agreed again: the next pass sends nothing.
  int before = uploads();
  pass();
  EXPECT_EQ(uploads(), before);
}

// The app writes while Drive's copy is on its way (the download held): the
// pass decided on the app as it was, so Drive's copy must not be laid over
// the write. It stays, and the next pass keeps Drive's copy beside it.
TEST_F(DriveApps, AWriteHereWhileDrivesCopyComesIsNotLaidOver) {
  addApp(mine(), "notes", R"({"k":"v"})");
  pass();
  std::string other = copyBytes("notes", "<p>changed elsewhere</p>", "there");
  theirs("notes", other);
  auto app = apphost::app(desk->dirs(), "notes");
  ASSERT_TRUE(app.has_value());
  auto done = passWithAWriteAsTheCopyComes(*app);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->taken, 0);
  EXPECT_EQ(apphost::kvAll(*app)["typed"], "while it came");

  core::DriveCounts n = pass();
  EXPECT_EQ(n.prev, 1);
  EXPECT_EQ(google->file("app.notes.prev.json")["content"], other);
  json now = json::parse(google->file("app.notes.json")["content"].get<std::string>());
  EXPECT_EQ(now["data"]["kv"]["typed"], "while it came");
  EXPECT_EQ(apphost::kvAll(*app)["typed"], "while it came");
}

// The same with a copy that carries text files for the app folder: the
// take refused, none of them is written into the app.
TEST_F(DriveApps, ATakeRefusedAsTheAppChangedWritesNoneOfTheCopysFiles) {
  addApp(mine(), "notes", R"({"k":"v"})");
  writeAll(mine() + "/notes/notes.txt", "mine");
  pass();
  AppEntry e;
  e.id = "notes";
  e.files = {{"index.html", "<p>changed elsewhere</p>"}, {"plugin.json", R"({"name":"notes"})"}};
  e.data.emplace();
  e.data->kv = {{"k", "there"}};
  e.data->files = {{"notes.txt", "from there"}, {"extra/more.txt", "more"}};
  theirs("notes", serializeEntry(e));
  auto app = apphost::app(desk->dirs(), "notes");
  ASSERT_TRUE(app.has_value());
  auto done = passWithAWriteAsTheCopyComes(*app);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->taken, 0);
  EXPECT_EQ(readAll(mine() + "/notes/notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(mine() + "/notes/extra/more.txt"));
  EXPECT_EQ(kvOf(mine() + "/notes"), R"({"k":"v","typed":"while it came"})");
}

// The same for a deployment whose settings the person changes while
// Drive's copy of it comes.
TEST_F(DriveApps, ADeploymentChangedHereWhileDrivesCopyComesIsNotLaidOver) {
  const machines::deployRecord r = notesDeployment("as agreed");
  auto sync = [&](const DriveListing& listing, DriveRevs& mem) {
    auto n = syncKind(driveServers(*desk), listing, mem, "pc-testdev1");
    EXPECT_TRUE(n.has_value()) << n.error().message();
    return n.value_or(-1);
  };
  auto listed = [] {
    DriveListing out;
    for (auto& f : core::driveList().value_or(std::vector<core::DriveFile>{})) out.emplace(f.name, f);
    return out;
  };
  DriveRevs mem;
  ASSERT_EQ(sync(listed(), mem), 1);
  machines::deployRecord other = r;
  other.note = "changed elsewhere";
  std::string theirBytes = base::toJSON(json::parse(base::toJSON(machines::deployJSON(other))));
  google->put("server.notes-web1.json", theirBytes, {{"hash", hashOf(theirBytes)}, {"at", "1"}, {"by", "pc-other00"}});

  google->set({{"hold_get", "server.notes-web1.json"}});
  DriveListing before = listed();
  int changes = -1;
  std::thread syncing([&] { changes = sync(before, mem); });
  EXPECT_TRUE(google->held("server.notes-web1.json"));
  ASSERT_TRUE(services::updateDeployment(r.id, [](machines::deployRecord& x) -> base::Status {
                x.note = "changed here";
                return {};
              }).has_value());
  google->set({{"hold_get", ""}});
  syncing.join();
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(services::getDeployment(r.id)->note, "changed here");

  EXPECT_EQ(sync(listed(), mem), 1);
  EXPECT_EQ(google->file("server.notes-web1.prev.json")["content"], theirBytes);
  EXPECT_EQ(json::parse(google->file("server.notes-web1.json")["content"].get<std::string>())["note"], "changed here");
  EXPECT_TRUE(services::saveDeployment(r.id, std::nullopt).has_value());
}

// A deployment removed on another computer goes here only as the pass
// decided on it: changed since, or given a public address, it stays.
TEST_F(DriveApps, ADeploymentIsForgottenOnlyAsThePassDecidedOnIt) {
  const machines::deployRecord r = notesDeployment("as decided");
  DriveKind k = driveServers(*desk);
  std::string decided = k.localRecords().value().at(r.id);
  ASSERT_TRUE(services::updateDeployment(r.id, [](machines::deployRecord& x) -> base::Status {
                x.note = "changed here";
                return {};
              }).has_value());
  EXPECT_EQ(k.removeHere(r.id, decided), false);
  EXPECT_EQ(services::getDeployment(r.id)->note, "changed here");
  EXPECT_TRUE(LogCapture::get().contains(
      "drive: server notes-web1 changed here while the pass took its removal elsewhere: kept, and sent at the next "
      "pass"));

  EXPECT_EQ(k.removeHere(r.id, k.localRecords().value().at(r.id)), true);
  EXPECT_FALSE(services::getDeployment(r.id).has_value());
  EXPECT_EQ(k.removeHere(r.id, decided), false);
}

// An app whose code a pass would replace (one from Drive) while a build of
// it or its own agent runs: laid down then, its session would go on in the
// copy. The pass leaves it, goes on, and takes the copy on the next pass.
TEST_F(DriveApps, ABusyAppsCopyIsTakenOnTheNextPass) {
  auto builds = std::make_shared<fakes::SlotBuilder>();
  desk->SetBuilder(builds);
  addApp(desk->drive(), "notes", R"({"k":"v"})");
  pass();
  theirs("notes", copyBytes("notes", "<p>changed elsewhere</p>", "there"));
  builds->hold("app:notes");
  LogCapture::get().take();
  core::DriveCounts n = pass();
  EXPECT_EQ(n.taken, 0);
  EXPECT_EQ(readAll(desk->drive() + "/notes/index.html"), "<p>notes</p>");
  EXPECT_TRUE(LogCapture::get().contains("drive: notes is being built or has a run going: left for the next pass"));
  builds->hold("");
  n = pass();
  EXPECT_EQ(n.taken, 1);
  EXPECT_EQ(readAll(desk->drive() + "/notes/index.html"), "<p>changed elsewhere</p>");
  desk->SetBuilder(nullptr);
}

// A pass that meets an app while a build writes into it sends nothing of
// it (the copy could hold files of the old version beside the new) and
// leaves its memory as it was: the pass after the build's end sends the
// finished app, whether Drive had a copy of it before or not.
TEST_F(DriveApps, AnAppBeingBuiltIsSentByThePassAfterTheBuild) {
  auto builds = std::make_shared<fakes::SlotBuilder>();
  desk->SetBuilder(builds);
  struct Case {
    const char* id;
    std::string slot;
    bool sentBefore;
  } cases[] = {
      {"abuilt", "desk-app:abuilt", true},
      {"bagent", "app:bagent", true},
      {"cnew", "desk-app:cnew", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string name = std::string("app.") + c.id + ".json";
    const std::string dir = mine() + "/" + c.id;
    if (c.sentBefore) {
      addApp(mine(), c.id, R"({"k":"v"})");
      pass();
    }
    const json drive = google->file(name);
    const DriveMem memBefore = readDriveMem();
    builds->hold(c.slot);
    // Half way through the build: a new page beside the old version's files.
    if (!c.sentBefore) addApp(mine(), c.id);
    writeAll(dir + "/index.html", "<p>half built</p>");
    LogCapture::get().take();
    core::DriveCounts n = pass();
    EXPECT_EQ(n.sent, 0);
    EXPECT_EQ(google->file(name), drive);
    EXPECT_EQ(readDriveMem().apps.count(c.id), memBefore.apps.count(c.id));
    if (c.sentBefore) {
      EXPECT_EQ(readDriveMem().apps[c.id].lhash, memBefore.apps.at(c.id).lhash);
    }
    EXPECT_TRUE(LogCapture::get().contains(std::string("drive: ") + c.id +
                                           " is being built or has a run going: left for the next pass"));

    writeAll(dir + "/index.html", "<p>built</p>");
    writeAll(dir + "/app.js", "done()");
    builds->hold("");
    n = pass();
    EXPECT_EQ(n.sent, 1);
    json sent = json::parse(google->file(name)["content"].get<std::string>());
    EXPECT_EQ(sent["files"]["index.html"], "<p>built</p>");
    EXPECT_EQ(sent["files"]["app.js"], "done()");
  }
  desk->SetBuilder(nullptr);
}

// A take of Drive's copy that does not go ahead (a build of the app begins
// or the app changes here while the copy comes, or the copy does not lay
// down) leaves the app's Python running the code that stays; only a copy
// laid down starts it afresh.
TEST_F(DriveApps, OnlyATakeThatLaysTheCopyDownStopsTheAppsPython) {
  auto builds = std::make_shared<fakes::SlotBuilder>();
  desk->SetBuilder(builds);
  const std::string mainPy = "import os\n\ndef pid():\n    return os.getpid()\n";
  auto pythonPid = [&](const std::string& id) {
    auto app = apphost::app(desk->dirs(), id);
    EXPECT_TRUE(app.has_value()) << app.error().message();
    if (!app) return -1;
    auto answer = desk->py().call(*app, "pid", json::object());
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    return answer ? json::parse(*answer).value("result", -1) : -1;
  };
  enum class Meanwhile { nothing, buildBegins, writeHere };
  struct Case {
    const char* id;
    Meanwhile meanwhile;
    bool damaged;
    bool taken;
    std::string error;  // of the pass
    std::string log;
  } cases[] = {
      {"abuilt", Meanwhile::buildBegins, false, false, "",
       "drive: abuilt is being built or has a run going: its Drive copy waits for the next pass"},
      {"bwritten", Meanwhile::writeHere, false, false, "",
       "drive: bwritten changed here while its Drive copy came: kept as it is for the next pass"},
      {"cdamaged", Meanwhile::nothing, true, false, "the copy in Drive is damaged: cdamaged/d.bin", ""},
      {"dtaken", Meanwhile::nothing, false, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string id = c.id;
    const std::string manifest = base::toJSON(json{{"name", id}, {"permissions", {"python"}}});
    const std::string dir = desk->drive() + "/" + id;
    builds->hold("");
    addApp(desk->drive(), id, R"({"k":"v"})", json{{"permissions", {"python"}}});
    writeAll(dir + "/main.py", mainPy);
    pass();
    AppEntry e;
    e.id = id;
    e.files = {{"index.html", "<p>changed elsewhere</p>"}, {"main.py", mainPy}, {"plugin.json", manifest}};
    e.data.emplace();
    e.data->kv = {{"k", "there"}};
    if (c.damaged) e.data->py = {{"d.bin", "!!"}};
    theirs(id, serializeEntry(e));
    const int before = pythonPid(id);
    ASSERT_GT(before, 0);

    const std::string name = "app." + id + ".json";
    if (c.meanwhile != Meanwhile::nothing) google->set({{"hold_get", name}});
    std::optional<base::Result<core::DriveCounts>> done;
    std::thread passing([&] { done = runDrivePass(*desk); });
    if (c.meanwhile != Meanwhile::nothing) {
      EXPECT_TRUE(google->held(name));
      if (c.meanwhile == Meanwhile::buildBegins) {
        builds->hold("desk-app:" + id);
      } else {
        auto app = apphost::app(desk->dirs(), id);
        ASSERT_TRUE(app.has_value());
        EXPECT_TRUE(apphost::kvSet(desk->kvMu, *app, "typed", "while it came").has_value());
      }
      google->set({{"hold_get", ""}});
    }
    passing.join();
    builds->hold("");
    if (!c.log.empty()) {
      EXPECT_TRUE(LogCapture::get().contains(c.log));
    }
    ASSERT_TRUE(done.has_value());
    if (c.error.empty()) {
      ASSERT_TRUE(done->has_value()) << done->error().message();
      EXPECT_EQ((*done)->taken, c.taken ? 1 : 0);
    } else {
      ASSERT_FALSE(done->has_value());
      EXPECT_EQ(done->error().message(), c.error);
    }
    EXPECT_EQ(readAll(dir + "/index.html"), c.taken ? "<p>changed elsewhere</p>" : "<p>" + id + "</p>");
    if (c.taken) {
      EXPECT_NE(pythonPid(id), before);
    } else {
      EXPECT_EQ(pythonPid(id), before);
    }
    desk->py().closeApp(id);
    // The next case starts from nothing agreed (a damaged copy would fail
    // its passes).
    fs::remove_all(dir);
    google->clear();
    fs::remove(core::driveFileOf("drive-sync.json"));
  }
  desk->SetBuilder(nullptr);
}

// From the agreed "v", Drive moves to "there" and this computer to "here". The local version wins
// the main file, and Drive's bytes are saved unchanged under app.notes.prev.json, with "of"
// holding their hash, so neither change is lost.
TEST_F(DriveApps, AChangeOnBothSidesKeepsDrivesVersionBeside) {
  addApp(mine(), "notes", R"({"k":"v"})");
  pass();
  std::string other = copyBytes("notes", "<p>x</p>", "there");
  theirs("notes", other);
  writeAll(mine() + "/notes/data/kv.json", R"({"k":"here"})");
  core::DriveCounts n = pass();
  EXPECT_EQ(n.prev, 1);
  EXPECT_EQ(n.sent, 1);
  json prev = google->file("app.notes.prev.json");
  ASSERT_FALSE(prev.is_null());
  EXPECT_EQ(prev["content"], other);
  EXPECT_EQ(prev["appProperties"]["of"], hashOf(other));
  EXPECT_EQ(prev["appProperties"]["by"], "pc-testdev1");
  json now = google->file("app.notes.json");
  EXPECT_EQ(json::parse(now["content"].get<std::string>())["data"]["kv"]["k"], "here");
  EXPECT_EQ(kvOf(mine() + "/notes"), R"({"k":"here"})");
}

// With no remembered state, a difference is settled in Drive's favour, and the local copy is kept
// in drive-prev. The folder is the one for apps from Drive, so here the page is replaced as well
// as the data.
TEST_F(DriveApps, TheFirstPassTakesDrivesCopyOfAnAppOnBothSides) {
  addApp(desk->drive(), "shared", R"({"k":"old"})");
  theirs("shared", copyBytes("shared", "<p>from drive</p>", "new"));
  core::DriveCounts n = pass();
  EXPECT_EQ(n.taken, 1);
  // An app that came from Drive takes its files too.
  EXPECT_EQ(readAll(desk->drive() + "/shared/index.html"), "<p>from drive</p>");
  EXPECT_EQ(kvOf(desk->drive() + "/shared"), R"({"k":"new"})");
  EXPECT_NE(readAll(core::DataDir() + "/drive-prev/shared.json").find("old"), std::string::npos);
}

// A first pass that fails after sending some apps (here the answer to
// the second upload is lost) writes no "at": the next pass is a first pass
// again, and its rule "Drive's copy wins" would lay the computer's own old
// copy over what the person changed meanwhile.
TEST_F(DriveApps, AFirstPassCutAfterSendingKeepsWhatChangesHereBeforeTheNext) {
  addApp(mine(), "alpha", R"({"k":"v"})");
  addApp(mine(), "beta", R"({"k":"v"})");
  google->set({{"drop_answer", "app.beta.json"}});
  auto cut = runDrivePass(*desk);
  ASSERT_FALSE(cut.has_value());
  ASSERT_FALSE(google->file("app.alpha.json").is_null());
  ASSERT_FALSE(google->file("app.beta.json").is_null());
  writeAll(mine() + "/alpha/data/kv.json", R"({"k":"typed after"})");
  writeAll(mine() + "/beta/data/kv.json", R"({"k":"typed after"})");
  core::DriveCounts n = pass();
  EXPECT_EQ(n.taken, 0);
  EXPECT_EQ(n.sent, 2);
  EXPECT_EQ(n.prev, 0);
  for (const char* id : {"alpha", "beta"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(kvOf(mine() + "/" + id), R"({"k":"typed after"})");
    json f = google->file(std::string("app.") + id + ".json");
    EXPECT_EQ(json::parse(f["content"].get<std::string>())["data"]["kv"]["k"], "typed after");
    EXPECT_EQ(readDriveMem().apps[id].fid, f["id"]);
  }
  EXPECT_EQ(google->names().size(), 2u);
}

// An app's Undo or Restore moves its files out, then the version's in:
// a pass meanwhile must neither send a copy half from each version (or
// without its manifest, which every other computer refuses as damaged)
// nor take the app for one not here and add Drive's copy beside it.
TEST_F(DriveApps, APassDuringAnAppsUndoSendsItWholeAndNeverAddsItTwice) {
  auto write = [&](const std::string& v) {
    writeAll(mine() + "/alpha/plugin.json", base::toJSON(json{{"name", "alpha"}}));
    for (int i = 0; i < 20; ++i) writeAll(mine() + "/alpha/f" + std::to_string(i) + ".js", v);
  };
  write("one");
  auto app = apphost::app(desk->dirs(), "alpha");
  ASSERT_TRUE(app.has_value()) << app.error().message();
  ASSERT_TRUE(builder::snapshot(*app).has_value());
  write("two");
  pass();

  // The files swing between "one" and "two" the whole time.
  tessary::testing::RestoresMeanwhile restoring(*app);
  std::vector<std::string> faults;
  for (int round = 0; round < 60 && faults.empty(); ++round) {
    auto n = runDrivePass(*desk);
    if (!n) {
      faults.push_back("the pass failed: " + n.error().message());
      continue;
    }
    if (fs::exists(desk->drive() + "/alpha")) faults.push_back("alpha was added from Drive beside itself");
    json f = google->file("app.alpha.json");
    if (f.is_null()) {
      faults.push_back("app.alpha.json is gone");
      continue;
    }
    auto sent = parseEntry("alpha", f["content"].get<std::string>());
    if (!sent) {
      faults.push_back(sent.error().message());
      continue;
    }
    std::set<std::string> seen;
    for (const auto& [path, text] : sent->files) {
      if (path.ends_with(".js")) seen.insert(text);
    }
    if (seen.size() != 1 || sent->files.size() != 21) faults.push_back("the copy sent is not whole");
  }
  EXPECT_EQ(faults, std::vector<std::string>{});
}

// An Undo of a Drive app that starts as the pass lays Drive's copy down
// (checked as it was, not yet swapped in): the Undo moving the app's files
// out and the version's in around the swap would leave Drive's files and
// the version's mixed. One goes after the other: the version put back,
// with the data Drive's copy brought.
TEST_F(DriveApps, AnUndoAsDrivesCopyIsLaidDownComesAfterIt) {
  const std::string dir = desk->drive() + "/shared";
  addApp(desk->drive(), "shared", R"({"k":"v"})");
  writeAll(dir + "/old.js", "kept");
  auto app = apphost::app(desk->dirs(), "shared");
  ASSERT_TRUE(app.has_value()) << app.error().message();
  ASSERT_TRUE(builder::snapshot(*app).has_value());
  writeAll(dir + "/index.html", "<p>now</p>");
  fs::remove(dir + "/old.js");
  pass();
  AppEntry e;
  e.id = "shared";
  e.files = {{"index.html", "<p>from drive</p>"}, {"plugin.json", R"({"name":"shared"})"}, {"drive.js", "d"}};
  e.data.emplace();
  e.data->kv = {{"k", "there"}};
  theirs("shared", serializeEntry(e));

  std::mutex mu;
  std::condition_variable cv;
  bool undoWaits = false, movedOld = false, swapped = false;
  int passFolderWaits = 0;
  const auto passing = std::this_thread::get_id();
  std::thread undo;
  std::optional<base::Result<std::string>> undone;
  builder::detail::setStageHook([&](std::string_view step) {
    std::unique_lock lock(mu);
    if (std::this_thread::get_id() == passing) {
      passFolderWaits += step == "folder-wait";
      return;
    }
    if (step == "change-wait") undoWaits = true;
    if (step == "moved-old") movedOld = true;
    cv.notify_all();
    if (step == "moved-old") cv.wait(lock, [&] { return swapped; });
  });
  detail::setLayHook([&](std::string_view step) {
    std::unique_lock lock(mu);
    if (step == "swapped") {
      swapped = true;
      cv.notify_all();
      return;
    }
    if (step != "swap" || undo.joinable()) return;
    undo = std::thread([&] { undone = builder::revertApp(*app); });
    // A pass that waited for the app's folder again after deciding on it
    // holds it here, so the Undo waits; else it moves the files out now.
    cv.wait(lock, [&] { return movedOld || (undoWaits && passFolderWaits > 1); });
  });
  core::DriveCounts n = pass();
  if (undo.joinable()) undo.join();
  builder::detail::setStageHook({});
  detail::setLayHook({});
  EXPECT_EQ(n.taken, 1);
  ASSERT_TRUE(undone && *undone) << (undone ? undone->error().message() : "no undo");
  std::set<std::string> files;
  for (const auto& f : fs::recursive_directory_iterator(dir)) {
    if (f.is_regular_file()) files.insert(fs::relative(f.path(), dir).string());
  }
  EXPECT_EQ(files, (std::set<std::string>{"data/kv.json", "index.html", "old.js", "plugin.json"}));
  EXPECT_EQ(readAll(dir + "/index.html"), "<p>shared</p>");
  EXPECT_EQ(json::parse(kvOf(dir)), json({{"k", "there"}}));
}

// Three of the four cases are added: the phone-only one stays away, and a missing runs property
// does not keep an app off a computer.
TEST_F(DriveApps, AppsOnDriveAreAddedWhereTheyRunOnAComputer) {
  struct Case {
    std::string id, runs;
    bool added;
  };
  const Case cases[] = {
      {"phoneonly", "phone", false}, {"both", "phone,computer", true}, {"norun", "", true},
      {"pc", "computer", true},
  };
  for (const auto& c : cases) theirs(c.id, copyBytes(c.id, "<p/>", "v"), c.runs);
  // This copy and the next two have no runs property, which the norun case shows is no bar. Two
  // have ids that are not accepted, one with a capital letter and one 65 characters long.
  google->put("app.Caps.json", copyBytes("Caps", "<p/>", "v"), {{"hash", "h"}});
  std::string longID(65, 'a');
  google->put("app." + longID + ".json", copyBytes(longID, "<p/>", "v"), {{"hash", "h"}});
  // Well-formed JSON with an empty file list, so there is no plugin.json in it; such a copy is
  // logged as damaged and not added.
  google->put("app.broken.json", R"({"id":"broken","files":{}})", {{"hash", "h"}});
  core::DriveCounts n = pass();
  EXPECT_EQ(n.added, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(fs::exists(desk->drive() + "/" + c.id + "/plugin.json"), c.added);
  }
  EXPECT_FALSE(fs::exists(desk->drive() + "/Caps"));
  EXPECT_FALSE(fs::exists(desk->drive() + "/" + longID));
  EXPECT_TRUE(LogCapture::get().contains("drive: the copy in Drive is damaged: broken"));
  EXPECT_EQ(core::DriveState().added, 3);
  // Added from Drive, they are agreed: nothing goes back.
  int before = uploads();
  pass();
  EXPECT_EQ(uploads(), before);
}

TEST_F(DriveApps, ACopyThatCannotBeLaidDownIsPassedOverAndThePassGoesOn) {
  AppEntry bad;
  // The id sorts before zgood, so a pass that goes by name meets the failure first and has to
  // carry on after it. The hash is right, since theirs computes it, which leaves the path that
  // climbs out of the folder as the reason to refuse.
  bad.id = "abad";
  bad.files = {{"plugin.json", R"({"name":"abad"})"}, {"../../outside.js", "out"}};
  theirs("abad", serializeEntry(bad));
  theirs("zgood", copyBytes("zgood", "<p/>", "v"));
  core::DriveCounts n = pass();
  EXPECT_EQ(n.added, 1);
  EXPECT_TRUE(fs::exists(desk->drive() + "/zgood/plugin.json"));
  EXPECT_FALSE(fs::exists(desk->drive() + "/abad"));
  // The unfinished folder must not stay behind either.
  EXPECT_FALSE(fs::exists(desk->drive() + "/abad.new"));
  EXPECT_TRUE(LogCapture::get().contains("drive: abad: path escapes the repository: ../../outside.js"));
}

TEST_F(DriveApps, AnAppMovedElsewhereFollowsItsNewID) {
  std::string old = copyBytes("old", "<p/>", "v");
  theirs("old", old);
  pass();
  ASSERT_TRUE(fs::exists(desk->drive() + "/old/plugin.json"));
  // Another computer gave it the id "new".
  json f = google->file("app.old.json");
  // These three steps are what the other computer leaves behind: the old file gone, a marker
  // naming the new id, and a copy under that id. The pass counts the move and the added app
  // separately.
  ASSERT_TRUE(core::driveRemoveFile(f["id"]).has_value());
  google->put("moved.old.json", R"({"to":"new"})", {{"to", "new"}, {"at", "1"}, {"by", "pc-other00"}});
  theirs("new", copyBytes("new", "<p/>", "v"));
  core::DriveCounts n = pass();
  EXPECT_EQ(n.moves, 1);
  EXPECT_EQ(n.added, 1);
  EXPECT_FALSE(fs::exists(desk->drive() + "/old"));
  EXPECT_TRUE(fs::exists(desk->drive() + "/new/plugin.json"));
  EXPECT_EQ(spaces::aliases()["old"], "new");
  EXPECT_EQ(readDriveMem().apps.count("old"), 0u);
  // The old folder went into its history.
  bool kept = false;
  for (const auto& line : LogCapture::get().take()) kept = kept || line.starts_with("desk: old deleted (kept in ");
  EXPECT_TRUE(kept);
  // While the alias stands, a copy under the old id is never taken.
  theirs("old", old);
  pass();
  EXPECT_FALSE(fs::exists(desk->drive() + "/old"));
}

// Moved elsewhere while a build of it runs here: its folder is not taken
// from under the build, nor is it sent back under the old id; once the
// build is over, the next pass follows the move.
TEST_F(DriveApps, AnAppMovedElsewhereWhileBuiltHereFollowsOnceTheBuildEnds) {
  auto builds = std::make_shared<fakes::SlotBuilder>();
  desk->SetBuilder(builds);
  theirs("old", copyBytes("old", "<p/>", "v"));
  pass();
  json f = google->file("app.old.json");
  ASSERT_TRUE(core::driveRemoveFile(f["id"]).has_value());
  google->put("moved.old.json", R"({"to":"new"})", {{"to", "new"}, {"at", "1"}, {"by", "pc-other00"}});
  theirs("new", copyBytes("new", "<p/>", "v"));
  builds->hold("desk-app:old");
  core::DriveCounts n = pass();
  EXPECT_EQ(n.moves, 0);
  EXPECT_EQ(n.sent, 0);
  EXPECT_TRUE(fs::exists(desk->drive() + "/old/plugin.json"));
  EXPECT_TRUE(google->file("app.old.json").is_null());
  EXPECT_EQ(spaces::aliases().count("old"), 0u);
  EXPECT_TRUE(LogCapture::get().contains("drive: old is being built or has a run going: left for the next pass"));

  builds->hold("");
  n = pass();
  EXPECT_EQ(n.moves, 1);
  EXPECT_FALSE(fs::exists(desk->drive() + "/old"));
  EXPECT_EQ(spaces::aliases()["old"], "new");
  desk->SetBuilder(nullptr);
}

// The reverse of the test before: here the alias is local and Drive has to learn of it, so the
// marker is written by this computer's pass.
TEST_F(DriveApps, AnAppRenamedHereLeavesAMoveMarker) {
  addApp(mine(), "old");
  pass();
  // Renamed here: its folder and the alias.
  fs::rename(mine() + "/old", mine() + "/new");
  writeAll(core::DataDir() + "/desk_aliases.json", R"({"old": "new"})");
  // The pass sends the new id and, Drive's old copy being as agreed,
  // replaces it by a marker.
  core::DriveCounts n = pass();
  EXPECT_EQ(n.sent, 1);
  EXPECT_EQ(n.moves, 1);
  EXPECT_TRUE(google->file("app.old.json").is_null());
  json marker = google->file("moved.old.json");
  ASSERT_FALSE(marker.is_null());
  EXPECT_EQ(marker["content"], R"({"to":"new"})");
  EXPECT_EQ(marker["appProperties"]["to"], "new");
}

// The connection cut as the old copy goes (its removal held, the next call
// refused): the marker is up all the same, or comes with the next pass, so
// another computer still follows the move instead of keeping the app under
// its old id and sending it back.
TEST_F(DriveApps, AMoveCutAsTheOldCopyGoesStillLeavesItsMarker) {
  addApp(mine(), "old");
  pass();
  fs::rename(mine() + "/old", mine() + "/new");
  writeAll(core::DataDir() + "/desk_aliases.json", R"({"old": "new"})");

  google->set({{"hold_delete", "app.old.json"}});
  std::optional<base::Result<core::DriveCounts>> cut;
  std::thread passing([&] { cut = runDrivePass(*desk); });
  EXPECT_TRUE(google->held("app.old.json"));
  google->set({{"fail401", 1}, {"hold_delete", ""}});
  passing.join();
  google->set({{"fail401", 0}});
  ASSERT_TRUE(cut.has_value());

  pass();
  EXPECT_TRUE(google->file("app.old.json").is_null());
  json marker = google->file("moved.old.json");
  ASSERT_FALSE(marker.is_null());
  EXPECT_EQ(marker["appProperties"]["to"], "new");
}

TEST_F(DriveApps, MarketplaceAppsGoOnlyOnceDriveHasThem) {
  addApp(desk->dirs().market, "weather");
  // This pass does more than show that nothing is sent. It also records that a first pass has
  // happened; without it the difference below would be settled in Drive's favour, as in
  // TheFirstPassTakesDrivesCopyOfAnAppOnBothSides.
  pass();
  EXPECT_TRUE(google->names().empty());
  // Never agreed on and past the first pass: this copy wins, Drive's stays
  // beside it.
  theirs("weather", copyBytes("weather", "<p/>", "v"));
  core::DriveCounts n = pass();
  EXPECT_EQ(n.sent, 1);
  EXPECT_EQ(n.prev, 1);
}

// The photos app has 3 MiB and 2 MiB files; leaving out the larger one brings its copy under the
// limit. The heavy app has five files of 900,000 bytes, 4,500,000 in all, and is left out whole
// and listed in big.
TEST_F(DriveApps, CopiesOverTheLimitAreTrimmedOrLeftOut) {
  addApp(mine(), "photos");
  writeAll(mine() + "/photos/data/big.bin", std::string(3 << 20, 'x'));
  writeAll(mine() + "/photos/data/mid.bin", std::string(2 << 20, 'y'));
  addApp(mine(), "heavy");
  for (int i = 0; i < 5; ++i) writeAll(mine() + "/heavy/data/f" + std::to_string(i), std::string(900'000, 'z'));
  core::DriveCounts n = pass();
  EXPECT_EQ(n.sent, 1);
  core::DriveStatus s = core::DriveState();
  EXPECT_EQ(s.big, std::vector<std::string>{"heavy"});
  // The size is counted in units of 1,048,576 bytes: 3,145,728 gives 3.0, where decimal megabytes
  // would give 3.1. Since mid.bin isn't listed, it went along.
  EXPECT_EQ(s.left, std::vector<std::string>{"photos: big.bin (3.0 MB)"});
  json f = google->file("app.photos.json");
  EXPECT_LE(f["content"].get<std::string>().size(), kDriveCopyLimit);
  EXPECT_TRUE(google->file("app.heavy.json").is_null());
}

TEST_F(DriveApps, DriveSyncNowRunsAPassOnlyWhileOnAndKeepsTheError) {
  addApp(mine(), "notes");
  std::weak_ptr<apphost::Desk> weak = desk;
  // The hook is process-wide and can outlive this test's desk, for instance when an ASSERT returns
  // before the reset at the end. Holding the desk weakly neither keeps it alive nor leaves a
  // dangling reference; once it is gone the hook returns no result.
  core::setDrivePass([weak]() -> std::optional<base::Result<core::DriveCounts>> {
    auto d = weak.lock();
    if (!d) return std::nullopt;
    return runDrivePass(*d);
  });
  auto off = core::DriveSyncNow();
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->sent, 0);
  // The call succeeds with zero counts while sync is off, so the missing state file is what proves
  // that no pass ran.
  EXPECT_FALSE(fs::exists(core::driveFileOf("drive-sync.json")));

  core::driveSetState([](core::DriveStatus& s) { s.on = true; });
  auto on = core::DriveSyncNow();
  ASSERT_TRUE(on.has_value()) << on.error().message();
  EXPECT_EQ(on->sent, 1);

  // Google forgets the sign-in: the file goes and the window says so.
  core::detail::forgetAccessForTest();
  google->set({{"invalid_grant", true}});
  auto refused = core::DriveSyncNow();
  google->set({{"invalid_grant", false}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(fs::exists(core::driveFileOf("google-drive.json")));
  EXPECT_EQ(core::DriveState().err, "sign in to Google again in Settings");
  EXPECT_TRUE(LogCapture::get().contains("drive: sign in to Google again in Settings"));
  core::setDrivePass(nullptr);
}

// The wait is handed in, so no real time passes. It returns true for the first two waits and false
// for the third, which ends the loop: 15 seconds, then 300 seconds twice.
TEST(DriveLoop, WaitsFifteenSecondsThenFiveMinutesAfterEachPass) {
  std::vector<std::chrono::milliseconds> waits;
  driveLoop(
      [&](std::stop_token, std::chrono::milliseconds d) {
        waits.push_back(d);
        return waits.size() < 3;
      },
      std::chrono::seconds(15), std::chrono::seconds(300));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(15), std::chrono::seconds(300),
                                                          std::chrono::seconds(300)}));
}

}  // namespace
}  // namespace tessary::repair
