// The three-way sync of records against the Google stand-in: every row of
// the table on a kind kept in memory, removals with gone markers (a change
// here wins), the spaces kind on real preferences (the last space stays, a
// malformed desk_prefs.json removes nothing, a space renamed while Drive's
// copy comes keeps its name), and the forms deployments and folder remotes
// travel in.
#include "hub/repair/drive_records.h"

#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/text/json.h"
#include "fakes/google_fake.h"
#include "hub/apphost/desk.h"
#include "hub/core/config.h"
#include "hub/core/dirs.h"
#include "hub/core/drive.h"
#include "hub/repair/app_copy.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/spaces/notes.h"
#include "hub/spaces/notes_brief.h"
#include "test_support.h"

namespace tessary::repair {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::FakeGoogle;
using tessary::testing::LogCapture;
using tessary::testing::readAll;
using tessary::testing::writeAll;

class DriveRecords : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { google = new FakeGoogle(); }
  static void TearDownTestSuite() {
    delete google;
    google = nullptr;
  }
  void SetUp() override {
    for (const auto& [k, v] : google->env()) base::setEnv(k, v);
    google->clear();
    writeAll(core::driveFileOf("google-drive.json"), R"({"refresh_token":"test-refresh"})");
    std::error_code ec;
    fs::remove_all(core::DataDir() + "/drive-prev", ec);
    fs::remove(core::DataDir() + "/desk_prefs.json", ec);
    // The spaces' notes, which travel with them.
    fs::remove_all(core::DataDir() + "/desk-spaces", ec);
    // An access token another test's stand-in gave would be refused here.
    core::detail::forgetAccessForTest();
    spaces::detail::forgetForTest();
    LogCapture::get().take();
  }
  void TearDown() override {
    for (const auto& [k, v] : google->env()) base::unsetEnv(k);
  }
  static DriveListing listing() {
    auto files = core::driveList();
    EXPECT_TRUE(files.has_value()) << files.error().message();
    DriveListing out;
    for (auto& f : files.value_or(std::vector<core::DriveFile>{})) out.emplace(f.name, f);
    return out;
  }
  // A record as another computer writes it.
  static void theirs(const std::string& name, const std::string& content) {
    google->put(name, content, {{"hash", hashOf(content)}, {"at", "1"}, {"by", "pc-other00"}});
  }
  static void drop(const std::string& name) {
    json f = google->file(name);
    ASSERT_FALSE(f.is_null()) << name;
    ASSERT_TRUE(core::driveRemoveFile(f["id"]).has_value());
  }
  static std::string content(const std::string& name) {
    json f = google->file(name);
    return f.is_null() ? "<none>" : f["content"].get<std::string>();
  }
  static std::string prevHere(const std::string& name) { return readAll(core::DataDir() + "/drive-prev/" + name); }
  // One pass over the spaces from `listed`: how many records it changed.
  static int syncSpaces(const DriveListing& listed, DriveRevs& mem) {
    auto n = syncKind(driveSpaces(), listed, mem, "pc-test0000");
    EXPECT_TRUE(n.has_value()) << n.error().message();
    return n.value_or(-1);
  }
  // The person's change of the spaces, as the desk's store makes it, from
  // a file of desk preferences.
  static void changeSpacesHere(const std::string& prefsFile) {
    std::lock_guard lock(spaces::spacesLock());
    spaces::DeskPrefs prefs = spaces::readDeskPrefsOf(false);
    prefs["desk:spaces"] = json::parse(prefsFile)["desk:spaces"].dump();
    ASSERT_TRUE(spaces::writeDeskPrefs(prefs).has_value());
  }

  static FakeGoogle* google;
};
FakeGoogle* DriveRecords::google = nullptr;

// A kind whose records live in a map; presentHere also knows `stays`.
struct MemKind {
  std::map<std::string, std::string> recs;
  std::set<std::string> stays;
  DriveKind kind() {
    DriveKind k;
    k.word = "space";
    k.pattern = "[a-z0-9][a-z0-9-]{0,47}";
    k.localRecords = [this]() -> base::Result<std::map<std::string, std::string>> { return recs; };
    k.presentHere = [this](const std::string& id) { return recs.count(id) > 0 || stays.count(id) > 0; };
    k.applyFromDrive = [this](const std::string& id, const std::string& bytes,
                              const std::string*) -> base::Result<bool> {
      if (bytes == "refuse") return base::fail("not a space");
      recs[id] = bytes;
      return true;
    };
    k.removeHere = [this](const std::string& id, const std::string& decidedOn) -> base::Result<bool> {
      auto it = recs.find(id);
      if (it == recs.end() || it->second != decidedOn) return false;
      recs.erase(it);
      return true;
    };
    return k;
  }
};

TEST_F(DriveRecords, EveryRowOfTheThreeWayTable) {
  MemKind here;
  DriveRevs mem;
  DriveKind kind = here.kind();
  auto sync = [&] {
    auto n = syncKind(kind, listing(), mem, "pc-test0000");
    EXPECT_TRUE(n.has_value()) << n.error().message();
    return n.value_or(-1);
  };

  // First sync: new here is sent, new there is taken, and where both have
  // it with other content Drive's is taken and this one kept.
  here.recs = {{"a", "A1"}, {"c", "C-here"}, {"bad_id", "X"}};
  theirs("space.b.json", "B1");
  theirs("space.c.json", "C-drive");
  theirs("space.r.json", "refuse");
  EXPECT_EQ(sync(), 3);
  EXPECT_EQ(content("space.a.json"), "A1");
  json a = google->file("space.a.json");
  EXPECT_EQ(a["appProperties"]["hash"], hashOf("A1"));
  EXPECT_EQ(a["appProperties"]["by"], "pc-test0000");
  EXPECT_EQ(here.recs["b"], "B1");
  EXPECT_EQ(here.recs["c"], "C-drive");
  EXPECT_EQ(prevHere("space.c.json"), "C-here");
  EXPECT_EQ(content("space.bad_id.json"), "<none>");
  EXPECT_TRUE(LogCapture::get().contains("drive: space r from Drive: not a space"));
  EXPECT_EQ(mem.count("r"), 0u);
  EXPECT_EQ(mem["c"].lhash, hashOf("C-drive"));
  EXPECT_EQ(mem["c"].rhash, hashOf("C-drive"));

  // Nothing changed: nothing happens but the listing, and the refused
  // record is fetched again to be asked about again.
  size_t asked = google->state()["requests"].size();
  EXPECT_EQ(sync(), 0);
  EXPECT_EQ(google->state()["requests"].size(), asked + 2);

  // Changed here, changed there, changed on both sides.
  here.recs["a"] = "A2";
  theirs("space.b.json", "B2");
  here.recs["c"] = "C3";
  theirs("space.c.json", "C-other");
  EXPECT_EQ(sync(), 3);
  EXPECT_EQ(content("space.a.json"), "A2");
  EXPECT_EQ(here.recs["b"], "B2");
  EXPECT_EQ(content("space.c.json"), "C3");
  EXPECT_EQ(content("space.c.prev.json"), "C-other");
  EXPECT_EQ(google->file("space.c.prev.json")["appProperties"]["of"], hashOf("C-other"));
  EXPECT_EQ(mem["c"].lhash, hashOf("C3"));

  // Removed here after agreement: the file and its prev copy go, a marker
  // tells the others.
  here.recs.erase("c");
  EXPECT_EQ(sync(), 1);
  EXPECT_EQ(content("space.c.json"), "<none>");
  EXPECT_EQ(content("space.c.prev.json"), "<none>");
  EXPECT_EQ(content("gone.space.c.json"), R"({"gone":true})");
  EXPECT_EQ(mem.count("c"), 0u);

  // Removed elsewhere and unchanged here: removed here too, kept aside.
  drop("space.b.json");
  theirs("gone.space.b.json", R"({"gone":true})");
  EXPECT_EQ(sync(), 1);
  EXPECT_EQ(here.recs.count("b"), 0u);
  EXPECT_EQ(prevHere("space.b.json"), "B2");

  // Removed elsewhere but changed here since: the change wins.
  drop("space.a.json");
  theirs("gone.space.a.json", R"({"gone":true})");
  here.recs["a"] = "A3";
  EXPECT_EQ(sync(), 1);
  EXPECT_EQ(content("gone.space.a.json"), "<none>");
  EXPECT_EQ(content("space.a.json"), "A3");
  EXPECT_EQ(here.recs["a"], "A3");

  // New on Drive, but here in a form that does not travel: left alone.
  here.stays.insert("s");
  theirs("space.s.json", "S1");
  EXPECT_EQ(sync(), 0);
  EXPECT_EQ(here.recs.count("s"), 0u);
  EXPECT_EQ(content("space.s.json"), "S1");
}

// Another computer's pass lists Drive while this one is halfway through a
// removal (its record's file deleted, the answer held back): that computer
// must see the removal, not a record missing from Drive that it sends again
// and that then comes back here as new.
TEST_F(DriveRecords, ARemovalListedHalfwayIsStillARemoval) {
  MemKind first, second;
  DriveRevs firstMem, secondMem;
  DriveKind firstKind = first.kind(), secondKind = second.kind();
  auto sync = [](DriveKind& kind, DriveRevs& mem, const char* device) {
    auto n = syncKind(kind, listing(), mem, device);
    EXPECT_TRUE(n.has_value()) << n.error().message();
  };
  first.recs = {{"home", "H"}, {"work", "W"}};
  sync(firstKind, firstMem, "pc-first000");
  sync(secondKind, secondMem, "pc-second0");
  ASSERT_EQ(second.recs, first.recs);

  first.recs.erase("home");
  google->set({{"hold_delete", "space.home.json"}});
  DriveListing before = listing();
  std::thread removing([&] {
    auto n = syncKind(firstKind, before, firstMem, "pc-first000");
    EXPECT_TRUE(n.has_value()) << n.error().message();
  });
  EXPECT_TRUE(google->held("space.home.json"));
  sync(secondKind, secondMem, "pc-second0");
  google->set({{"hold_delete", ""}});
  removing.join();

  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass);
    sync(secondKind, secondMem, "pc-second0");
    sync(firstKind, firstMem, "pc-first000");
  }
  EXPECT_EQ(second.recs, (std::map<std::string, std::string>{{"work", "W"}}));
  EXPECT_EQ(first.recs, (std::map<std::string, std::string>{{"work", "W"}}));
  EXPECT_EQ(content("space.home.json"), "<none>");
  EXPECT_EQ(content("gone.space.home.json"), R"({"gone":true})");
  EXPECT_EQ(prevHere("space.home.json"), "H");
}

// The person renames a space while Drive's newer copy of it is on its way
// (the download held): the sync decided on the space as it was, so the
// copy must not be laid over the rename. The rename stays, and the next
// sync keeps Drive's copy beside it.
TEST_F(DriveRecords, AChangeHereWhileDrivesCopyComesIsNotLaidOver) {
  auto prefsWith = [](const std::string& homeName) {
    return R"({"desk:spaces":{"v":1,"current":"home","spaces":[{"id":"home","name":")" + homeName +
           R"("},{"id":"work","name":"Work"}]}})";
  };
  writeAll(core::DataDir() + "/desk_prefs.json", prefsWith("Home"));
  DriveRevs mem;
  auto sync = [&] { return syncSpaces(listing(), mem); };
  ASSERT_EQ(sync(), 2);
  std::string other = R"({"v":1,"space":{"id":"home","name":"Home elsewhere"},"notes":""})";
  theirs("space.home.json", other);

  google->set({{"hold_get", "space.home.json"}});
  DriveListing before = listing();
  int changes = -1;
  std::thread syncing([&] { changes = syncSpaces(before, mem); });
  EXPECT_TRUE(google->held("space.home.json"));
  changeSpacesHere(prefsWith("Renamed here"));
  google->set({{"hold_get", ""}});
  syncing.join();
  EXPECT_EQ(changes, 0);
  auto homeName = [] {
    json doc = json::parse(spaces::readDeskPrefsOf(false)["desk:spaces"]);
    return doc["spaces"][0]["name"];
  };
  EXPECT_EQ(homeName(), "Renamed here");

  EXPECT_EQ(sync(), 1);
  EXPECT_EQ(content("space.home.prev.json"), other);
  EXPECT_EQ(json::parse(content("space.home.json"))["space"]["name"], "Renamed here");
  EXPECT_EQ(homeName(), "Renamed here");
}

// The person saves a space's notes on the desk while Drive's copy of the
// space is laid down, after the pass found the notes here still those it
// decided on: the save waits for Drive's write, as any two writes of the
// notes wait for each other, and is told the notes changed since the page
// read them, instead of being written and then laid over unseen.
TEST_F(DriveRecords, ANotesSaveDuringDrivesCopyWaitsAndIsNotLaidOver) {
  writeAll(core::DataDir() + "/desk_prefs.json",
           R"({"desk:spaces":{"v":1,"current":"home","spaces":[{"id":"home","name":"Home"},{"id":"work","name":"Work"}]}})");
  const std::string notes = core::DataDir() + "/desk-spaces/home/notes.md";
  writeAll(notes, "mine");
  DriveRevs mem;
  ASSERT_EQ(syncSpaces(listing(), mem), 2);
  theirs("space.home.json", R"({"v":1,"space":{"id":"home","name":"Home"},"notes":"from elsewhere"})");

  tessary::testing::TempDir tmp;
  core::Config cfg = core::Defaults();
  cfg.DeskPort = 0;
  cfg.PluginsRepo = tmp.file("repo");
  cfg.AppsDir = tmp.file("mine");
  fs::create_directories(cfg.AppsDir);
  auto desk = apphost::Desk::NewDesk(cfg);
  auto notesOp = [&](const json& body) {
    base::Request r;
    r.method = "POST";
    r.body = base::toJSON(body);
    auto w = spaces::notesAPI(*desk, r);
    return std::make_pair(w.status, json::parse(w.body));
  };
  // The Notes tab as it opened, before the pass.
  json read = notesOp({{"scope", "space:home"}}).second;
  ASSERT_EQ(read["text"], "mine");

  // The pass lays down the notes, then stores the space, under the notes' lock.
  bool heldMidCopy = false;
  std::pair<int, json> saved;
  std::thread saving;
  spaces::setPrefsNeighbours({[&](const std::string&, const std::vector<std::string>&) {
    if (saving.joinable()) return;
    heldMidCopy = !std::async(std::launch::async, [] {
                     std::mutex& lock = spaces::notesLock("space:home");
                     bool got = lock.try_lock();
                     if (got) lock.unlock();
                     return got;
                   }).get();
    saving = std::thread(
        [&] { saved = notesOp({{"scope", "space:home"}, {"text", "saved here"}, {"updated", read["updated"]}}); });
  }});
  EXPECT_EQ(syncSpaces(listing(), mem), 1);
  spaces::setPrefsNeighbours({});
  ASSERT_TRUE(saving.joinable());
  saving.join();
  EXPECT_TRUE(heldMidCopy);
  EXPECT_EQ(saved.first, 409) << saved.second.dump();
  EXPECT_EQ(saved.second["error"], spaces::kNotesChanged);
  EXPECT_EQ(readAll(notes), "from elsewhere");
  EXPECT_EQ(syncSpaces(listing(), mem), 0);
}

// Notes from Drive that cannot be written here (something else stands
// where the space's folder goes): the space is left as it was, and once
// the way is clear the next pass brings the space and its notes together.
TEST_F(DriveRecords, NotesThatCannotBeWrittenLeaveTheSpaceForTheNextPass) {
  writeAll(core::DataDir() + "/desk_prefs.json",
           R"({"desk:spaces":{"v":1,"current":"home","spaces":[{"id":"home","name":"Home"},{"id":"work","name":"Work"}]}})");
  DriveRevs mem;
  ASSERT_EQ(syncSpaces(listing(), mem), 2);
  theirs("space.home.json", R"({"v":1,"space":{"id":"home","name":"Home there"},"notes":"from elsewhere"})");
  const std::string folder = core::DataDir() + "/desk-spaces/home";
  writeAll(folder, "not a folder");
  auto nameHere = [] {
    json doc = json::parse(spaces::readDeskPrefsOf(false)["desk:spaces"]);
    return doc["spaces"][0]["name"].get<std::string>();
  };

  EXPECT_EQ(syncSpaces(listing(), mem), 0);
  EXPECT_EQ(nameHere(), "Home");
  auto log = LogCapture::get().take();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.starts_with("drive: space home from Drive: ");
  })) << ::testing::PrintToString(log);

  fs::remove(folder);
  EXPECT_EQ(syncSpaces(listing(), mem), 1);
  EXPECT_EQ(nameHere(), "Home there");
  EXPECT_EQ(readAll(folder + "/notes.md"), "from elsewhere");
  EXPECT_EQ(syncSpaces(listing(), mem), 0);
}

// Another computer changed one space and removed another; this pass
// decided on both from what it read at its start. The person renames the
// removed one while the pass waits for the first's copy: the change here
// wins over the removal elsewhere, as it does when made before the pass.
TEST_F(DriveRecords, ASpaceChangedHereWhileThePassIsBusyIsNotRemoved) {
  auto prefsWith = [](const std::string& homeName) {
    return R"({"desk:spaces":{"v":1,"current":"work","spaces":[{"id":"alpha","name":"Alpha"},{"id":"home","name":")" +
           homeName + R"("},{"id":"work","name":"Work"}]}})";
  };
  writeAll(core::DataDir() + "/desk_prefs.json", prefsWith("Home"));
  DriveRevs mem;
  auto sync = [&] { return syncSpaces(listing(), mem); };
  ASSERT_EQ(sync(), 3);
  theirs("space.alpha.json", R"({"v":1,"space":{"id":"alpha","name":"Alpha elsewhere"},"notes":""})");
  drop("space.home.json");
  theirs("gone.space.home.json", R"({"gone":true})");

  google->set({{"hold_get", "space.alpha.json"}});
  DriveListing before = listing();
  std::thread syncing([&] { syncSpaces(before, mem); });
  EXPECT_TRUE(google->held("space.alpha.json"));
  changeSpacesHere(prefsWith("Renamed here"));
  google->set({{"hold_get", ""}});
  syncing.join();
  auto names = [] {
    std::map<std::string, std::string> out;
    json doc = json::parse(spaces::readDeskPrefsOf(false)["desk:spaces"]);
    for (const auto& s : doc["spaces"]) out[s["id"]] = s["name"];
    return out;
  };
  EXPECT_EQ(names(), (std::map<std::string, std::string>{
                         {"alpha", "Alpha elsewhere"}, {"home", "Renamed here"}, {"work", "Work"}}));

  // The next pass sends it back to Drive, and the removal marker goes.
  sync();
  EXPECT_EQ(json::parse(content("space.home.json"))["space"]["name"], "Renamed here");
  EXPECT_EQ(content("gone.space.home.json"), "<none>");
  EXPECT_EQ(names()["home"], "Renamed here");
}

// A record's first upload is made on Drive but its answer is lost; the
// person then removes the record here. The removal must reach Drive rather
// than the record coming back from there as new. And a lost first upload
// that another computer's file of the same name overtook is not taken for
// an agreement.
TEST_F(DriveRecords, AFirstUploadWhoseAnswerIsLostIsStillKnownAsSent) {
  MemKind here;
  DriveRevs mem;
  DriveKind kind = here.kind();
  auto sync = [&] { return syncKind(kind, listing(), mem, "pc-test0000"); };
  here.recs = {{"home", "H"}, {"work", "W"}};
  ASSERT_TRUE(sync().has_value());

  here.recs["trip"] = "T";
  google->set({{"drop_answer", "space.trip.json"}});
  EXPECT_FALSE(sync().has_value());
  EXPECT_EQ(content("space.trip.json"), "T");
  here.recs.erase("trip");
  ASSERT_TRUE(sync().has_value());
  EXPECT_EQ(here.recs.count("trip"), 0u);
  EXPECT_EQ(content("space.trip.json"), "<none>");
  EXPECT_EQ(content("gone.space.trip.json"), R"({"gone":true})");

  // The lost upload's file is replaced by another computer's before this
  // one lists again: theirs is kept beside, not taken over this one's.
  here.recs["camp"] = "mine";
  google->set({{"drop_answer", "space.camp.json"}});
  EXPECT_FALSE(sync().has_value());
  theirs("space.camp.json", "theirs");
  ASSERT_TRUE(sync().has_value());
  EXPECT_EQ(here.recs["camp"], "mine");
  EXPECT_EQ(content("space.camp.json"), "mine");
  EXPECT_EQ(content("space.camp.prev.json"), "theirs");
}

TEST_F(DriveRecords, TheFirstSyncOfAKindIsWhenItsMemoryIsEmpty) {
  MemKind here;
  here.recs = {{"a", "mine"}};
  theirs("space.a.json", "theirs");
  DriveRevs mem = {{"other", {"x", "y", "z"}}};  // not empty: no first sync
  auto n = syncKind(here.kind(), listing(), mem, "pc-test0000");
  ASSERT_TRUE(n.has_value());
  // Never agreed on and changed on both sides: this one wins, Drive's is kept.
  EXPECT_EQ(content("space.a.json"), "mine");
  EXPECT_EQ(content("space.a.prev.json"), "theirs");
  EXPECT_EQ(here.recs["a"], "mine");
  // The memory of a record gone from both sides is dropped.
  EXPECT_EQ(mem.count("other"), 0u);
}

TEST_F(DriveRecords, AMalformedPreferencesFileRemovesNothing) {
  std::string space = R"({"id":"home","name":"Home","groups":[]})";
  std::string prefs = R"({"desk:spaces":{"v":1,"current":"home","spaces":[)" + space + R"(]}})";
  writeAll(core::DataDir() + "/desk_prefs.json", prefs);
  DriveRevs mem;
  auto first = syncKind(driveSpaces(), listing(), mem, "pc-test0000");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first.value(), 1);
  std::string sent = content("space.home.json");
  EXPECT_EQ(sent, R"({"v":1,"space":{"groups":[],"id":"home","name":"Home"},"notes":""})");

  writeAll(core::DataDir() + "/desk_prefs.json", prefs.substr(0, prefs.size() - 3));
  auto broken = syncKind(driveSpaces(), listing(), mem, "pc-test0000");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "desk_prefs.json is not a JSON object: the spaces are left as they are");
  EXPECT_EQ(content("space.home.json"), sent);
  EXPECT_EQ(content("gone.space.home.json"), "<none>");
  EXPECT_EQ(mem.count("home"), 1u);
}

TEST_F(DriveRecords, SpacesFromDriveKeepTheUndoHereAndTheLastSpaceStays) {
  DriveKind k = driveSpaces();
  // No spaces yet: the first from Drive becomes the current one.
  auto applied = k.applyFromDrive("work", R"({"v":1,"space":{"id":"work","name":"Work"},"notes":"my notes"})", nullptr);
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  EXPECT_TRUE(*applied);
  json doc = json::parse(spaces::readDeskPrefsOf(false)["desk:spaces"]);
  EXPECT_EQ(doc["current"], "work");
  EXPECT_EQ(readAll(core::DataDir() + "/desk-spaces/work/notes.md"), "my notes");

  // The only space is never removed through Drive.
  auto removed = k.removeHere("work", k.localRecords().value().at("work"));
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(*removed);

  writeAll(core::DataDir() + "/desk_prefs.json",
           R"({"desk:spaces":{"v":1,"current":"work","spaces":[{"id":"work","name":"Old","undo":[1]},{"id":"home"}]}})");
  applied = k.applyFromDrive("work", R"({"v":1,"space":{"id":"work","name":"New","undo":[9]},"notes":""})", nullptr);
  ASSERT_TRUE(applied.has_value());
  doc = json::parse(spaces::readDeskPrefsOf(false)["desk:spaces"]);
  EXPECT_EQ(doc["spaces"][0], json({{"id", "work"}, {"name", "New"}, {"undo", {1}}}));
  EXPECT_FALSE(fs::exists(core::DataDir() + "/desk-spaces/work/notes.md"));

  struct Bad {
    const char* name;
    const char* bytes;
    const char* error;
  };
  const Bad bad[] = {
      {"not JSON", "{", "not a space"},
      {"no space", R"({"v":1})", "not a space"},
      {"another id", R"({"v":1,"space":{"id":"other"}})", "not this space"},
      {"a team space", R"({"v":1,"space":{"id":"work","kind":"team"}})", "not this space"},
      {"a folder space", R"({"v":1,"space":{"id":"work","folder":"/x"}})", "not this space"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = k.applyFromDrive("work", c.bytes, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }

  removed = k.removeHere("work", k.localRecords().value().at("work"));
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
  doc = json::parse(spaces::readDeskPrefsOf(false)["desk:spaces"]);
  EXPECT_EQ(doc["current"], "home");
  EXPECT_EQ(doc["spaces"].size(), 1u);
}

TEST(DriveForms, RemoteForDrive) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  https://github.com/me/app.git\n", "https://github.com/me/app.git"},
      {"https://me@github.com/me/app.git", "https://github.com/me/app.git"},
      {"https://me:secret@github.com/me/app.git", "https://github.com/me/app.git"},
      {"ssh://git@host.example/me/app.git", "ssh://git@host.example/me/app.git"},
      {"ssh://me:pw@host.example/app", "ssh://host.example/app"},
      {"git@github.com:me/app.git", "git@github.com:me/app.git"},
      {"file:///home/me/app", ""},
      {"/home/me/app", ""},
      {"http://host/app", ""},
      {"https://host/a b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(remoteForDrive(c.in), c.out);
  }
  EXPECT_EQ(remoteForDrive("https://h/" + std::string(491, 'a')), "");
  EXPECT_EQ(remoteForDrive("https://h/" + std::string(490, 'a')).size(), 500u);
}

TEST(DriveForms, ADeploymentTravelsWithoutWhatStaysHere) {
  machines::deployRecord r;
  r.id = "notes-web1";
  r.app = "notes";
  r.machine = "me@web1";
  r.services = {{"web", "python3 -m http.server"}, {"tessary-public", "tunnel"}};
  r.status.emplace();
  r.last.emplace();
  r.public_.emplace();
  machines::deployRecord out = serverForDrive(r);
  EXPECT_FALSE(out.status || out.last || out.public_);
  ASSERT_EQ(out.services.size(), 1u);
  EXPECT_EQ(out.services[0].name, "web");
  r.kind = "tunnel";
  EXPECT_EQ(serverForDrive(r).services.size(), 2u);
}

TEST_F(DriveRecords, FoldersFromOtherComputersAreOfferedOnce) {
  DriveKind k = driveFolders();
  auto refused = k.applyFromDrive("proj", R"({"id":"proj","name":"P","remote":"https://me:pw@host/p.git"})", nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "not a repository address");
  refused = k.applyFromDrive("proj", R"({"id":"other","name":"P","remote":"https://host/p.git"})", nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "not this folder space");
  ASSERT_TRUE(
      k.applyFromDrive("zeta", R"({"id":"zeta","name":"A","remote":"https://host/z.git"})", nullptr).has_value());
  ASSERT_TRUE(
      k.applyFromDrive("alpha", R"({"id":"alpha","name":"B","remote":"https://host/a.git"})", nullptr).has_value());
  ASSERT_TRUE(
      k.applyFromDrive("same", R"({"id":"same","name":"C","remote":"https://host/a.git"})", nullptr).has_value());
  EXPECT_EQ(tessary::testing::modeOf(core::DataDir() + "/drive-folders.json"), 0600u);
  json offered = foldersElsewhereJSON();
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0]["id"], "zeta");  // by name, then id
  EXPECT_EQ(offered[1]["remote"], "https://host/a.git");
  auto removed = k.removeHere("zeta", "");
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
  EXPECT_EQ(foldersElsewhereJSON().size(), 1u);
  std::error_code ec;
  fs::remove(core::DataDir() + "/drive-folders.json", ec);
}

}  // namespace
}  // namespace tessary::repair
