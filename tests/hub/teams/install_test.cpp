// Verified installation against the team service stand-in, whose versions
// tests/fakes/team_publish.py signs, packs and seals: what installs, what
// is refused with the disk untouched, consent, updates that keep data, the
// catalog pass and the shelves.
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/sys.h"
#include "base/text/json.h"
#include "hub/apphost/kv.h"
#include "hub/teams/origin.h"
#include "hub/teams/routes.h"
#include "hub/teams/team_apps.h"
#include "hub/teams/teams.h"
#include "teams_fixture.h"
#include "test_support.h"

namespace tessary::teams {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessary::testing::LogCapture;
using tessary::testing::modeOf;
using tessary::testing::TempDir;

// Every file and folder below `root`: its mode and bytes.
std::map<std::string, std::string> snapshot(const std::string& root) {
  // Keyed by the path below root, so two calls can be compared as a whole and a file added,
  // removed, changed or given another mode shows up. Times are left out, so rewriting the same
  // bytes does not count as a change.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With the error code, a root that does not exist gives the end iterator and so an empty map,
  // not an exception.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    // lstat looks at a link itself and not at its target, so a file replaced by a link would show
    // in the mode.
    struct stat st{};
    ::lstat(it->path().c_str(), &st);
    std::string rel = fs::relative(it->path(), root).string();
    out[rel] = std::to_string(st.st_mode) + ":" +
               (S_ISREG(st.st_mode) ? tessary::testing::readAll(it->path().string()) : std::string());
  }
  return out;
}

// The files of a plain version. Tests copy this and add one entry, so what they add is the only
// thing that differs from a version that installs.
const json kNotesFiles = {{"index.html", "<!doctype html><html><head><title>Notes</title></head><body>Notes</body></html>"},
                          {"app.js", "console.log('notes')\n"}};

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = ::umask(022);
    LogCapture::get().take();
    team = service.addTeam("Corner Shop", json::array(), {{{"code", "p1"}, {"purpose", "staff"}, {"role", "member"}}});
    TeamsOptions o = testing::teamsOptions(dir.path());
    o.spawn = threads.spawner();
    o.rename = [this](const std::string& from, const std::string& to) -> base::Status {
      if (failDataMove && from.ends_with("/data")) return base::fail("rename: the test refuses to move the data");
      if (holdSwap) {
        // The swap waits until the team has left the store.
        std::unique_lock lock(forgotMu);
        swapping = true;
        forgotCv.notify_all();
        forgotCv.wait_for(lock, 60s, [&] { return forgot > 0; });
      }
      auto moved = base::sys::rename(from, to);
      if (moved && afterRename) afterRename(from);
      return moved;
    };
    // Told when a forget has taken the team out of the store.
    o.neighbours.forgetTeamData = [this](const std::string&) {
      std::lock_guard lock(forgotMu);
      ++forgot;
      forgotCv.notify_all();
    };
    // As the wiring swaps a team app's folder: under the desk's lock.
    o.neighbours.swapAppFolder = [this](const std::string& at, const std::string& fresh,
                                        const base::SwapOptions& swap) {
      return apphost::swapAppFolder(kvMu, at, fresh, swap);
    };
    t = Teams::make(std::move(o));
    auto d = t->join("#business=" + team + "&pair=p1", "Ann");
    ASSERT_TRUE(d.has_value()) << d.error().message;
    service.control("POST", "approve", {{"business", team}, {"member", d->Member}, {"role", role()}});
    t->refreshNow();
    auto active = t->device(team);
    ASSERT_TRUE(active.has_value());
    ASSERT_FALSE(active->Pending);
    device = *active;
  }
  void TearDown() override {
    t->forget(team);
    threads.joinAll();
    ::umask(old_);
  }
  virtual std::string role() const { return "member"; }
  json publish(int version, json extra = json::object()) {
    json body = {{"business", team}, {"app", "notes"}, {"version", version}, {"files", kNotesFiles},
                 {"permissions", {"kv"}}, {"name", "Notes"}};
    body.update(extra);
    return service.control("POST", "publish", body);
  }
  std::string appDir() const { return teamAppDir(dir.path(), team, "notes"); }
  std::string teamDir() const { return dir.path() + "/team-apps/" + team; }
  // The card of the app on its team's shelf.
  json card() {
    json shelves = json::parse(base::toJSON(t->shelves()));
    for (const auto& shelf : shelves) {
      for (const auto& c : shelf["apps"]) {
        if (c["id"] == "notes") return c;
      }
    }
    return nullptr;
  }

  testing::TeamService service;
  testing::RelayEnv relay{service.url().c_str()};
  TempDir dir;
  testing::LoopThreads threads;
  std::string team;
  std::shared_ptr<Teams> t;
  TeamDevice device;
  bool failDataMove = false;
  mode_t old_ = 0;
  std::mutex forgotMu;
  std::condition_variable forgotCv;
  int forgot = 0;
  bool holdSwap = false, swapping = false;
  // Told of each rename of a swap once it is made.
  std::function<void(const std::string& from)> afterRename;
  // The served desk's key-value lock, which every app's page write takes.
  std::mutex kvMu;
  // Leaves the team on a thread of its own while the version's download
  // (asked by `act`) is held on its way, then lets the download go on.
  void forgetDuring(const std::string& download, const std::function<void()>& act) {
    service.control("POST", "hold", {{"only", "GET /" + team + "/apps/notes/" + download}});
    std::thread acting(act);
    EXPECT_TRUE(service.control("POST", "held", {{"timeout", 60}}).value("held", false));
    std::thread leaving([&] { t->forget(team); });
    {
      std::unique_lock lock(forgotMu);
      EXPECT_TRUE(forgotCv.wait_for(lock, 60s, [&] { return forgot > 0; }));
    }
    service.control("POST", "unhold");
    acting.join();
    leaving.join();
  }
};

TEST_F(Install, InstallsAfterEveryCheckAndPinsThePublisher) {
  publish(1);
  // The third argument says whether the member agreed to the permissions. A first install goes
  // through with false.
  auto done = t->install(team, "notes", false);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_TRUE(testing::logHas("teams: installed notes v1 of " + team +
                                          " (2 files, signature and hashes checked)"));
  std::string state = teamStatePath(dir.path(), team, "notes");
  // The state file is this user's alone, while the app's files are readable as ordinary files.
  EXPECT_EQ(modeOf(state), 0600);
  EXPECT_EQ(modeOf(appDir() + "/index.html"), 0644);
  EXPECT_EQ(tessary::testing::readAll(appDir() + "/app.js"), "console.log('notes')\n");
  auto s = readTeamState(dir.path(), team, "notes");
  ASSERT_TRUE(s.has_value());
  // The list in the state is sorted by path, whatever order the files were packed in.
  EXPECT_EQ(s->files, (std::vector<std::string>{"app.js", "index.html"}));
  EXPECT_EQ(s->name, "Notes");
  EXPECT_EQ(s->icon, "🗒️");
  EXPECT_EQ(s->permissions, (std::vector<std::string>{"kv"}));
  // The folders used while one version replaces another must be gone once the install is done.
  EXPECT_FALSE(fs::exists(appDir() + ".new"));
  EXPECT_FALSE(fs::exists(appDir() + ".old"));
  json store = json::parse(tessary::testing::readAll(dir.path() + "/teams/teams.json"));
  // The publisher's key is remembered at the first install, one pin for the one publisher. Later
  // versions are held against it.
  EXPECT_EQ(store["pins"].size(), 1u);

  // Nothing there to install, or a pending device: refused before any download.
  auto none = t->install(team, "todo", false);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "the team does not offer this app to you");
  // An id with path characters is refused as no app at all, with another sentence than an app the
  // team merely does not offer.
  auto bad = t->install(team, "../notes", false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "no such team app");
}

// Install pressed again after its answer was lost, or in two tabs at once:
// one install; the second press finds it done.
TEST_F(Install, AnInstallPressedTwiceInstallsOnce) {
  publish(1);
  tessary::testing::LogCapture::get().take();
  std::thread other([&] {
    auto done = t->install(team, "notes", false, 1);
    EXPECT_TRUE(done.has_value()) << done.error().message;
  });
  auto done = t->install(team, "notes", false, 1);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  other.join();
  auto again = t->install(team, "notes", true, 1);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  auto lines = tessary::testing::LogCapture::get().take();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("teams: installed notes v1 of "); }),
            1);
  EXPECT_EQ(readTeamState(dir.path(), team, "notes")->version, 1);
}

// The team service's link drops halfway through a version's download: no
// part of it is taken, the install says the service did not answer, the
// installed version stays whole, and the same press again installs.
TEST_F(Install, ADownloadCutHalfwayKeepsNothingAndTryingAgainInstalls) {
  publish(1);
  const std::string lost = "the team service did not answer: ";
  service.control("POST", "cut", {{"only", "GET /" + team + "/apps/notes/1"}, {"midway", true}});
  auto cut = t->install(team, "notes", false, 1);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().message.starts_with(lost)) << cut.error().message;
  EXPECT_FALSE(readTeamState(dir.path(), team, "notes").has_value());
  EXPECT_FALSE(fs::exists(appDir()));
  EXPECT_FALSE(fs::exists(appDir() + ".new"));
  ASSERT_TRUE(t->install(team, "notes", false, 1).has_value());
  tessary::testing::writeAll(appDir() + "/data/kv.json", "{\"n\":1}");

  publish(2, {{"files", {{"index.html", "<!doctype html><p>v2</p>"}}}});
  auto before = snapshot(teamDir());
  service.control("POST", "cut", {{"only", "GET /" + team + "/apps/notes/2"}, {"midway", true}});
  cut = t->install(team, "notes", true, 2);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().message.starts_with(lost)) << cut.error().message;
  EXPECT_EQ(snapshot(teamDir()), before);
  ASSERT_TRUE(t->install(team, "notes", true, 2).has_value());
  EXPECT_EQ(readTeamState(dir.path(), team, "notes")->version, 2);
  EXPECT_EQ(tessary::testing::readAll(appDir() + "/index.html"), "<!doctype html><p>v2</p>");
  EXPECT_EQ(tessary::testing::readAll(appDir() + "/data/kv.json"), "{\"n\":1}");
}

// The automatic update's download is cut on its way: the loop's next turn
// tries it again, though the catalog is the same, instead of leaving the
// old version with a failed update until the team's catalog changes.
TEST_F(Install, AnUpdateWhoseDownloadWasCutIsTriedAgainAtTheLoopsNextTurn) {
  publish(1);
  ASSERT_TRUE(t->install(team, "notes", false).has_value());
  publish(2, {{"files", {{"index.html", "<!doctype html><p>v2</p>"}}}});
  service.control("POST", "cut", {{"only", "GET /" + team + "/apps/notes/2"}, {"midway", true}});

  // This computer started again: its loop takes the catalog afresh.
  testing::RecordingWaiter waits(2);
  TeamsOptions o = testing::teamsOptions(dir.path(), waits.fn());
  o.spawn = threads.spawner();
  o.neighbours.swapAppFolder = [this](const std::string& at, const std::string& fresh,
                                      const base::SwapOptions& swap) {
    return apphost::swapAppFolder(kvMu, at, fresh, swap);
  };
  auto looping = Teams::make(std::move(o));
  looping->startAll();
  ASSERT_TRUE(service.waitForRequest("GET /" + team + "/apps?since="));
  auto failed = readTeamState(dir.path(), team, "notes");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->version, 1);
  EXPECT_TRUE(failed->updateError.starts_with("the team service did not answer")) << failed->updateError;
  service.control("POST", "release");
  waits.waitFor(2);
  threads.joinAll();
  auto s = readTeamState(dir.path(), team, "notes");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->version, 2);
  EXPECT_EQ(s->updateError, "");
  EXPECT_EQ(tessary::testing::readAll(appDir() + "/index.html"), "<!doctype html><p>v2</p>");
}

TEST_F(Install, RefusalsLeaveTheDiskAsItWas) {
  publish(1);
  // Version 1 and a data file make something to lose, so the comparisons below cover an installed
  // app and its data, not just an empty folder.
  ASSERT_TRUE(t->install(team, "notes", false).has_value());
  fs::create_directories(appDir() + "/data");
  tessary::testing::writeAll(appDir() + "/data/kv.json", R"({"n":1})");
  json many = json::object();
  for (int i = 0; i < 1001; ++i) many["f" + std::to_string(i) + ".txt"] = "x";
  json withLong = kNotesFiles;
  withLong[std::string(201, 'a')] = "x";
  json withData = kNotesFiles;
  withData["data/kv.json"] = "{}";
  json gallery = kNotesFiles;
  gallery["plugin.json"] = R"({"name":"Notes","gallery":{"id":"notes","min":1}})";
  // Each row publishes a version that is wrong in one way and names the exact sentence the member
  // gets. The tamper rows ask the service to spoil the version while it signs, packs and seals it;
  // the others change the files, the permissions or the key.
  struct Case {
    const char* name;
    json extra;
    std::string error;
  } cases[] = {
      {"a changed byte of ct", {{"tamper", {{"ct_byte", true}}}},
       "the bundle does not decrypt: it was changed, or it is not this app's version"},
      {"a changed manifest byte", {{"tamper", {{"manifest_byte", true}}}},
       "the signature does not match the publisher's key: not installed"},
      {"another device's grant", {{"tamper", {{"grant_member", "ffffffffffffffffffffffff"}}}},
       "this computer's sealed key does not open (it was not sealed to this device)"},
      {"an extra entry", {{"tamper", {{"extra_entry", "x.js"}}}},
       "the bundle has a file the signed manifest does not list (x.js): not installed"},
      {"a missing file", {{"tamper", {{"missing_file", "app.js"}}}}, "the bundle is missing app.js: not installed"},
      {"a hash mismatch", {{"tamper", {{"bad_hash", "app.js"}}}},
       "app.js does not match its hash in the signed manifest: not installed"},
      {"a path of 201 bytes", {{"files", withLong}},
       "the manifest has an unsafe path \"" + std::string(201, 'a') + "\": not installed"},
      {"a path under data/", {{"files", withData}},
       "the manifest has an unsafe path \"data/kv.json\": not installed"},
      {"1001 files", {{"files", many}}, "the manifest lists no files, or too many"},
      {"a Gallery app", {{"files", gallery}}, "the Gallery is not part of this build yet: not installed"},
      // The pin from the first install stands before any signature check.
      {"another key offered", {{"tamper", {{"other_sign", true}}}},
       "the publisher's signing key changed since this computer first saw it: not installed"},
      {"net without hosts", {{"permissions", {"kv", "net"}}},
       "the app's network permission and its hosts disagree: not installed"},
      {"no key for this device", {{"tamper", {{"no_grant", true}}}},
       "this computer has no key for that version yet (the owner's Tessary grants it at its next sync)"},
      {"a changed publisher key", {{"new_key", true}},
       "the publisher's signing key changed since this computer first saw it: not installed"},
  };
  auto before = snapshot(dir.path() + "/team-apps");
  // Each case gets a version number of its own, from 2 to 15, so it is offered as something newer
  // than the installed version 1.
  int version = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(version++, c.extra);
    // Consent is given throughout. Otherwise a row that asks for more permissions, such as the one
    // with net, could stop at the consent question and not reach its own check.
    auto r = t->install(team, "notes", true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
    // Compared after each case and not only at the end, so a leftover is blamed on the case that
    // made it.
    EXPECT_EQ(snapshot(dir.path() + "/team-apps"), before);
  }
}

// The catalog's copy of a manifest is the service's word, the signed one
// the publisher's: the person allows what the card showed, so a signed
// version that asks for more is not installed on that allowance.
TEST_F(Install, AVersionAskingForMoreThanItsCardShowedIsNotTakenAsAllowed) {
  const json listedKV = {{"permissions", {"kv"}}, {"hosts", json::array()}};
  const json asksNet = {{"permissions", {"kv", "net"}}, {"hosts", {"api.example.test"}}, {"listed", listedKV}};
  publish(1, asksNet);
  t->refreshNow();
  EXPECT_EQ(card()["permissions"], json({"kv"}));
  auto first = t->install(team, "notes", false, 1);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message,
            "the signed version asks for more than the team's list shows (net, api.example.test): not installed");
  EXPECT_FALSE(fs::exists(appDir()));

  publish(2);
  ASSERT_TRUE(t->install(team, "notes", false, 2).has_value());
  // The card asks to allow "notify"; the signed version wants the internet.
  publish(3, {{"permissions", {"kv", "notify", "net"}}, {"hosts", {"api.example.test"}},
              {"listed", {{"permissions", {"kv", "notify"}}, {"hosts", json::array()}}}});
  t->refreshNow();
  ASSERT_EQ(card()["adds"], json({"notify"}));
  auto allowed = t->install(team, "notes", true, 3);
  ASSERT_FALSE(allowed.has_value());
  EXPECT_EQ(allowed.error().message, "this version asks for more than you allowed: Tessary asks you first");
  EXPECT_EQ(readTeamState(dir.path(), team, "notes")->version, 2);
  EXPECT_EQ(readTeamState(dir.path(), team, "notes")->permissions, (std::vector<std::string>{"kv"}));
  // The card now shows what the signed version adds; allowed, it installs.
  json c = card();
  EXPECT_EQ(c["state"], "consent");
  EXPECT_EQ(c["adds"], json({"notify", "net", "api.example.test"}));
  ASSERT_TRUE(t->install(team, "notes", true, 3).has_value());
  EXPECT_EQ(readTeamState(dir.path(), team, "notes")->hosts, (std::vector<std::string>{"api.example.test"}));
}

TEST_F(Install, MoreAskedWaitsForConsentAndUpdatesKeepData) {
  publish(1);
  ASSERT_TRUE(t->install(team, "notes", false).has_value());
  fs::create_directories(appDir() + "/data");
  tessary::testing::writeAll(appDir() + "/data/kv.json", R"({"n":1})");

  json v2 = kNotesFiles;
  // Version 2 drops app.js and brings main.js, to show later that an update removes files as well
  // as adding them.
  v2.erase("app.js");
  v2["main.js"] = "console.log(2)\n";
  publish(2, {{"files", v2}, {"permissions", {"kv", "net"}}, {"hosts", {"api.example.test"}}});
  // A refresh installs updates by itself, but this one asks for net and a host the member has not
  // allowed, so version 1 stays.
  t->refreshNow();
  EXPECT_TRUE(testing::logHas("teams: notes v2 of " + team + " asks for more (net, api.example.test): waiting for the member"));
  json c = card();
  EXPECT_EQ(c["state"], "consent");
  // Only what is new is listed: kv was allowed with version 1, and the host counts as an addition
  // of its own next to net.
  EXPECT_EQ(c["adds"], json({"net", "api.example.test"}));
  EXPECT_EQ(c["version"], 2);
  EXPECT_EQ(c["installed"], 1);
  // A second pass of the same waiting version writes nothing.
  std::string state = tessary::testing::readAll(teamStatePath(dir.path(), team, "notes"));
  // An entry with no change in it, so the next refresh meets the same waiting version again. The
  // state file must keep its exact bytes.
  service.control("POST", "entry", {{"business", team}, {"app", "notes"}});
  t->refreshNow();
  EXPECT_EQ(tessary::testing::readAll(teamStatePath(dir.path(), team, "notes")), state);

  // Waiting is enforced by the install itself and not only by the card: without consent the call
  // fails even when asked for directly.
  auto asked = t->install(team, "notes", false);
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error().message, "this version asks for more than you allowed: Tessary asks you first");
  ASSERT_TRUE(t->install(team, "notes", true).has_value());
  // The data folder moves over to the new version, while app.js, which version 2 does not list, is
  // gone.
  EXPECT_EQ(tessary::testing::readAll(appDir() + "/data/kv.json"), R"({"n":1})");
  EXPECT_TRUE(fs::exists(appDir() + "/main.js"));
  EXPECT_FALSE(fs::exists(appDir() + "/app.js"));
  EXPECT_EQ(card()["state"], "installed");

  // The same permissions again install by themselves.
  publish(3, {{"files", v2}, {"permissions", {"kv", "net"}}, {"hosts", {"api.example.test"}}});
  t->refreshNow();
  // No install call was made for version 3. Consent to net and its host was kept with version 2,
  // so the refresh had nothing to ask.
  EXPECT_EQ(readTeamState(dir.path(), team, "notes")->version, 3);
  EXPECT_EQ(tessary::testing::readAll(appDir() + "/data/kv.json"), R"({"n":1})");
}

TEST_F(Install, AFailedDataMoveLeavesTheAppAndItsDataAsTheyWere) {
  publish(1);
  ASSERT_TRUE(t->install(team, "notes", false).has_value());
  // A nested folder, so the data has to come through as a whole tree and not only as files at its
  // top.
  fs::create_directories(appDir() + "/data/files");
  tessary::testing::writeAll(appDir() + "/data/kv.json", R"({"n":1})");
  tessary::testing::writeAll(appDir() + "/data/files/a.txt", "keep me");
  auto before = snapshot(dir.path() + "/team-apps");
  publish(2);
  failDataMove = true;
  auto r = t->install(team, "notes", true);
  ASSERT_FALSE(r.has_value());
  // The error of the failed move comes through word for word.
  EXPECT_EQ(r.error().message, "rename: the test refuses to move the data");
  // The comparison covers the whole team-apps folder, so it also catches a half-placed version 2
  // or a leftover folder beside the app.
  EXPECT_EQ(snapshot(dir.path() + "/team-apps"), before);
  // The next try, with the move working, installs and keeps the data.
  failDataMove = false;
  ASSERT_TRUE(t->install(team, "notes", true).has_value());
  EXPECT_EQ(tessary::testing::readAll(appDir() + "/data/files/a.txt"), "keep me");
}

// The app's page writes its data while an update swaps its folder: the write
// waits for the swap, as it does for a Gallery app's, and lands in the data
// the new version holds.
TEST_F(Install, AnAppsWriteDuringTheUpdatesSwapWaitsAndIsKept) {
  publish(1);
  ASSERT_TRUE(t->install(team, "notes", false).has_value());
  fs::create_directories(appDir() + "/data");
  tessary::testing::writeAll(appDir() + "/data/kv.json", R"({"n":1})");
  auto notes = teamAppFor(dir.path(), teamAppKey(team, "notes"));
  ASSERT_TRUE(notes.has_value()) << notes.error().message();
  publish(2);
  bool heldMidSwap = false;
  std::optional<base::Status> wrote;
  std::thread writing;
  afterRename = [&](const std::string& from) {
    // The old folder has gone aside and the new one is not in yet.
    if (from != appDir() || writing.joinable()) return;
    heldMidSwap = !std::async(std::launch::async, [&] {
                     bool got = kvMu.try_lock();
                     if (got) kvMu.unlock();
                     return got;
                   }).get();
    writing = std::thread([&] { wrote = apphost::kvSet(kvMu, notes->app, "typed", "during the update"); });
  };
  auto updated = t->install(team, "notes", true);
  ASSERT_TRUE(updated.has_value()) << updated.error().message;
  ASSERT_TRUE(writing.joinable());
  writing.join();
  EXPECT_TRUE(heldMidSwap);
  ASSERT_TRUE(wrote && *wrote) << (wrote ? wrote->error().message() : "no write");
  EXPECT_EQ(apphost::kvAll(notes->app), (apphost::KVMap{{"n", 1.0}, {"typed", "during the update"}}));
  EXPECT_EQ(readTeamState(dir.path(), team, "notes")->version, 2);
}

TEST_F(Install, FailedAutomaticUpdateIsOnTheCard) {
  publish(1);
  ASSERT_TRUE(t->install(team, "notes", false).has_value());
  // Same permissions as version 1, so the update is tried without a question and fails on the
  // hash.
  publish(2, {{"tamper", {{"bad_hash", "app.js"}}}});
  t->refreshNow();
  json c = card();
  // The failure is shown next to the app and does not switch it off: version 1 is still installed
  // and usable.
  EXPECT_EQ(c["state"], "installed");
  EXPECT_EQ(c["installed"], 1);
  EXPECT_EQ(c["update_error"], "app.js does not match its hash in the signed manifest: not installed");
  EXPECT_TRUE(testing::logHas("teams: notes v2 of " + team + " not installed: app.js does not match"));
  // The team serving the installed version again clears it.
  service.control("POST", "entry", {{"business", team}, {"app", "notes"}, {"current", 1}});
  t->refreshNow();
  // The error belonged to an offered version 2. With version 1 served again there is no update
  // left to complain about.
  EXPECT_FALSE(card().contains("update_error"));
}

TEST_F(Install, CatalogTurnsAppsOffAndOn) {
  publish(1);
  ASSERT_TRUE(t->install(team, "notes", false).has_value());
  // The steps build on each other: an entry change stays on the service until a later step alters
  // it, so their order matters. The pause note is trimmed, and a note of spaces alone gives the
  // sentence without a colon. In the last step the app is already gone from the catalog, and the
  // withdrawn record only makes the reason more exact.
  struct Step {
    const char* name;
    json entry;           // a change of the catalog entry, or null
    json withdrawn;       // the withdrawn records, or null
    std::string reason;   // "" when the app is on
  } steps[] = {
      {"paused with a note", {{"paused", {{"note", "  back on Monday  "}}}}, nullptr,
       "Your team paused this app: back on Monday"},
      {"paused without a note", {{"paused", {{"note", "   "}}}}, nullptr, "Your team paused this app"},
      {"resumed", {{"paused", nullptr}}, nullptr, ""},
      {"current pending", {{"states", {{"1", "pending"}}}}, nullptr, "No version of this app is approved for the team yet"},
      {"every version revoked", {{"states", {{"1", "revoked"}}}}, nullptr, "The team revoked every version of this app"},
      {"approved again", {{"states", {{"1", "approved"}}}}, nullptr, ""},
      {"gone", {{"remove", true}}, nullptr, "The team revoked or removed this app, or no longer offers it to you"},
      {"gone and removed", nullptr, json::parse(R"([{"id":"notes","state":"removed"}])"), "The team removed this app"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // The last step has no entry to change, so the catalog stays as the step before left it.
    if (!s.entry.is_null()) {
      json body = s.entry;
      body["business"] = team;
      body["app"] = "notes";
      service.control("POST", "entry", body);
    }
    if (!s.withdrawn.is_null()) service.control("POST", "withdrawn", {{"business", team}, {"withdrawn", s.withdrawn}});
    t->refreshNow();
    auto st = readTeamState(dir.path(), team, "notes");
    ASSERT_TRUE(st.has_value());
    // The reason is kept in the state on disk and also shown on the card, so both are checked. An
    // empty reason is what marks the app as on.
    EXPECT_EQ(st->disabled, s.reason);
    json c = card();
    EXPECT_EQ(c["state"], s.reason.empty() ? "installed" : "disabled");
    if (!s.reason.empty()) {
      EXPECT_EQ(c["reason"], s.reason);
    }
  }
  // Turning an app off leaves its files in place. That is why resuming and approving again above
  // needed no new install.
  EXPECT_TRUE(fs::exists(appDir() + "/index.html"));
}

// Two fetchers (the loop and a refresh) can finish out of order: a catalog
// asked for before the one held was taken, and older than it, is dropped;
// one asked for afterwards is the service's word, whatever its number.
TEST_F(Install, ACatalogThatComesLateNeverPutsBackAnOlderOne) {
  publish(1);
  ASSERT_TRUE(t->install(team, "notes", false).has_value());
  // The turn is taken before the request goes out. It marks when this catalog was asked for, not
  // when it arrived.
  uint64_t askedEarly = t->catalogTurn();
  json old;
  // Fetched by hand and held back while notes is still offered. Applied later, it plays the slow
  // answer of a second fetcher.
  ASSERT_TRUE(t->callWith("GET", "/" + team + "/apps", &device, nullptr, &old).has_value());
  service.control("POST", "entry", {{"business", team}, {"app", "notes"}, {"remove", true}});
  t->refreshNow();
  const std::string gone = "The team revoked or removed this app, or no longer offers it to you";
  ASSERT_EQ(readTeamState(dir.path(), team, "notes")->disabled, gone);

  t->applyCatalog(device, old, askedEarly);
  // The late catalog still lists notes, so applying it would switch a removed app back on.
  EXPECT_EQ(readTeamState(dir.path(), team, "notes")->disabled, gone);
  EXPECT_EQ(card()["reason"], gone);
  EXPECT_TRUE(testing::logHas("came late and is dropped"));

  // The very same catalog with a turn taken now is accepted. The moment of asking decides, since
  // its content and its number are unchanged.
  t->applyCatalog(device, old, t->catalogTurn());
  EXPECT_EQ(readTeamState(dir.path(), team, "notes")->disabled, "");
  EXPECT_EQ(card()["state"], "installed");
}

TEST_F(Install, ShelfCards) {
  publish(1, {{"notes", "first"}});
  t->refreshNow();
  json shelves = json::parse(base::toJSON(t->shelves()));
  ASSERT_EQ(shelves.size(), 1u);
  EXPECT_EQ(shelves[0]["synced"], true);
  EXPECT_EQ(shelves[0]["name"], "Corner Shop");
  json c = card();
  EXPECT_EQ(c["state"], "available");
  // Nothing is installed yet, so the card shows version 0 with the state available. The refresh
  // alone put it on the shelf.
  EXPECT_EQ(c["installed"], 0);
  EXPECT_EQ(c["key"], "notes--t-" + team);
  EXPECT_EQ(c["icon"], "🗒️");
  // A member's device sees no roster: the generic words and the device's end.
  std::string publisher = c["publisher"];
  EXPECT_TRUE(publisher.starts_with("The team's owner or a co-owner (device …")) << publisher;
  // Five bytes follow the opening words: four characters of the device and the closing bracket.
  EXPECT_EQ(publisher.size(), std::string("The team's owner or a co-owner (device …").size() + 5);
  EXPECT_EQ(c["notes"], "first");
  service.control("POST", "entry", {{"business", team}, {"app", "notes"}, {"paused", {{"note", "x"}}}});
  t->refreshNow();
  c = card();
  EXPECT_EQ(c["state"], "disabled");
  // For an app that is not installed, the card gives the plain sentence and leaves out the team's
  // note "x". With the app installed, the reason does carry the note.
  EXPECT_EQ(c["reason"], "Your team paused this app");
}

// The card offered a version; the team published another before the press.
// Only what the card showed is allowed: a newer version that asks for more
// waits for the person again, and one not installed yet is not installed.
TEST_F(Install, APressAllowsOnlyTheVersionTheCardShowed) {
  auto press = [&](const std::string& op, int version) {
    base::Request r;
    r.method = "POST";
    r.path = "/api/teams/" + op;
    r.target = r.path;
    r.body = base::toJSON(json{{"business", team}, {"id", "notes"}, {"version", version}});
    r.contentLength = r.body.size();
    return json::parse(teamsAPI(*t, r, op).body);
  };
  const json net = {{"permissions", {"kv", "net"}}, {"hosts", {"api.example.test"}}};
  const json more = {{"permissions", {"kv", "net", "ai"}}, {"hosts", {"api.example.test"}}};
  publish(1);
  ASSERT_EQ(press("install", 1)["ok"], true);
  publish(2, net);
  t->refreshNow();
  ASSERT_EQ(card()["version"], 2);
  ASSERT_EQ(card()["state"], "consent");
  publish(3, more);  // before the card is drawn again

  json allowed = press("update", 2);
  EXPECT_EQ(allowed["ok"], false) << allowed;
  auto s = readTeamState(dir.path(), team, "notes");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->version, 1);
  EXPECT_EQ(s->permissions, std::vector<std::string>{"kv"});
  ASSERT_TRUE(s->update.has_value());
  EXPECT_EQ(s->update->version, 3);
  EXPECT_EQ(s->update->adds, (std::vector<std::string>{"net", "ai", "api.example.test"}));
  ASSERT_EQ(press("update", 3)["ok"], true);
  EXPECT_EQ(readTeamState(dir.path(), team, "notes")->version, 3);

  // Not installed: the card offered version 3, the team serves 4 now.
  ASSERT_EQ(press("remove", 3)["ok"], true);
  publish(4, {{"permissions", {"kv", "net", "ai", "notify"}}, {"hosts", {"api.example.test"}}});
  json offered = press("install", 3);
  EXPECT_EQ(offered["ok"], false) << offered;
  EXPECT_FALSE(readTeamState(dir.path(), team, "notes").has_value());
  ASSERT_EQ(press("install", 4)["ok"], true);
  EXPECT_EQ(readTeamState(dir.path(), team, "notes")->version, 4);
}

// Leaving a team while one of its apps installs or updates: nothing of the
// team stays on this computer, and nothing is served at the app's origin.
TEST_F(Install, LeavingTheTeamMidInstallLeavesNothingOfIt) {
  publish(1);
  TeamStatus done;
  forgetDuring("1", [&] { done = t->install(team, "notes", false); });
  EXPECT_FALSE(done.has_value());
  EXPECT_FALSE(fs::exists(teamDir()));
  EXPECT_FALSE(readTeamState(dir.path(), team, "notes").has_value());
}

TEST_F(Install, LeavingTheTeamMidUpdateLeavesNothingOfIt) {
  publish(1);
  ASSERT_TRUE(t->install(team, "notes", false).has_value());
  publish(2);
  forgetDuring("2", [&] { t->refreshNow(); });
  EXPECT_FALSE(fs::exists(teamDir()));
  EXPECT_FALSE(readTeamState(dir.path(), team, "notes").has_value());
  EXPECT_EQ(t->heldCatalog(team), nullptr);
}

TEST_F(Install, LeavingTheTeamAsAnInstallSwapsItInKeepsNoPublisherKeyOfIt) {
  publish(1);
  holdSwap = true;
  std::thread installing([&] { (void)t->install(team, "notes", false); });
  {
    std::unique_lock lock(forgotMu);
    EXPECT_TRUE(forgotCv.wait_for(lock, 60s, [&] { return swapping; }));
  }
  std::thread leaving([&] { t->forget(team); });
  installing.join();
  leaving.join();
  EXPECT_FALSE(fs::exists(teamDir()));
  json store = json::parse(tessary::testing::readAll(dir.path() + "/teams/teams.json"));
  EXPECT_EQ(store["pins"], json::object());
}

TEST_F(Install, RefusedDeviceLosesTheTeamsApps) {
  publish(1);
  ASSERT_TRUE(t->install(team, "notes", false).has_value());
  service.control("POST", "refuse", {{"business", team}, {"member", device.Member}});
  t->refreshNow();
  // A device the team refuses loses the team's whole folder at its next refresh, not only the
  // switch that turns an app on.
  EXPECT_FALSE(fs::exists(teamDir()));
}

// An owner's device sees the roster: the publisher's key comes from it.
class InstallAsOwner : public Install {
 protected:
  // SetUp asks for this when it approves the device, so the tests below run with an owner's view
  // of the team.
  std::string role() const override { return "owner"; }
};

TEST_F(InstallAsOwner, TheRosterNamesThePublishersKey) {
  // The very first version already comes with another signing key. There is no pin to compare with
  // yet, so only the roster can show that the key is not the publisher's.
  publish(1, {{"tamper", {{"other_sign", true}}}});
  auto refused = t->install(team, "notes", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "the publisher's key with this version differs from the team's roster: not installed");
  // The refusal comes before anything is written; not even the team's folder exists.
  EXPECT_FALSE(fs::exists(teamDir()));
  publish(2);
  t->refreshNow();
  ASSERT_TRUE(t->install(team, "notes", false).has_value());
  // With the roster at hand the publisher gets a person's and a device's name, where a member's
  // device shows only general words. The name is stored in the state and shown on the card.
  EXPECT_EQ(readTeamState(dir.path(), team, "notes")->publisherName, "Olga · Olga's laptop");
  EXPECT_EQ(card()["publisher"], "Olga · Olga's laptop");
}

}  // namespace
}  // namespace tessary::teams
