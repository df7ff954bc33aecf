// Fix Tessary against a real desk: the health rules over fixture data
// folders, an app's trouble window, the repair journal's states, undo and
// approval, and the repair assistant's tools as one ask's executor runs
// them.
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <latch>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/sys/log.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/kv.h"
#include "hub/apphost/notify.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/build_ask.h"
#include "hub/builder/build_state.h"
#include "hub/builder/history.h"
#include "hub/builder/log_ring.h"
#include "hub/builder/stand_in_build.h"
#include "hub/core/config.h"
#include "hub/core/dirs.h"
#include "hub/repair/doctor.h"
#include "hub/repair/doctor_tools.h"
#include "hub/repair/health.h"
#include "hub/repair/journal.h"
#include "hub/repair/prefs_copies.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/spaces/space_store.h"
#include "file_size_limit.h"
#include "test_support.h"

namespace tessary::repair {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::LogCapture;
using tessary::testing::modeOf;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

std::string data() { return core::DataDir(); }

void setMtime(const std::string& path, int64_t ms) {
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = ms / 1000;
  tv[0].tv_usec = tv[1].tv_usec = (ms % 1000) * 1000;
  ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

json spacesValue(std::vector<json> list, const std::string& current = "mine") {
  return {{"v", 1}, {"current", current}, {"spaces", json(list)}};
}

class Doctor : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    std::error_code ec;
    for (const char* d : {"desk-prefs-copies", "desk-spaces", "desk-doctor", "desk-apps-history", "apps", "drive-apps"})
      fs::remove_all(data() + "/" + d, ec);
    fs::remove(data() + "/desk_prefs.json", ec);
    spaces::detail::forgetForTest();
    spaces::setPrefsNeighbours({keepPrefsCopy});
    builder::startLogRing();
    core::Config cfg = core::Defaults();
    cfg.DeskPort = 0;
    cfg.PluginsRepo = tmp.file("repo");
    cfg.AppsDir = tmp.file("mine");
    desk = apphost::Desk::NewDesk(cfg);
    LogCapture::get().take();
  }
  void TearDown() override { spaces::setPrefsNeighbours({}); }

  std::string mine() const { return desk->dirs().mine; }
  void addApp(const std::string& id, const std::string& name, const std::string& dir = "") {
    std::string root = dir.empty() ? mine() : dir;
    writeAll(root + "/" + id + "/plugin.json", base::toJSON(json{{"name", name}}));
    writeAll(root + "/" + id + "/index.html", "<p>" + id + "</p>");
  }
  void writePrefs(const json& spaces, const json& gone = json()) {
    json prefs = {{spaces::kSpacesKey, base::toJSON(spaces)}};
    if (!gone.is_null()) prefs["desk:spaces:gone"] = base::toJSON(gone);
    // The file holds each value as a JSON text.
    json file = json::object();
    for (auto& [k, v] : prefs.items()) file[k] = json::parse(v.get<std::string>());
    writeAll(data() + "/desk_prefs.json", base::toJSON(file));
    spaces::detail::forgetForTest();
  }
  void writeCopy(const std::string& name, const std::vector<json>& list, int64_t ageMs) {
    std::string path = prefsCopiesDir() + "/" + name;
    writeAll(path, base::toJSON(json{{spaces::kSpacesKey, spacesValue(list)}}));
    setMtime(path, base::nowMs() - ageMs);
  }
  std::vector<Finding> of(const std::string& kind) {
    std::vector<Finding> out;
    for (auto& f : health(*desk))
      if (f.kind == kind) out.push_back(f);
    return out;
  }
  json call(const core::LocalTools& run, const std::string& name, json input = json::object()) {
    return run(name, input);
  }
  // Notes' data change proposed ("old" to "new"), behind a journal of a
  // hundred long entries, bigger than a small disk's room once saved again.
  core::LocalTools proposeBehindALongJournal() {
    addApp("notes", "Notes");
    writeAll(mine() + "/notes/data/notes.json", "old");
    auto run = doctorExecutor(*desk);
    EXPECT_EQ(call(run, "propose_data_change",
                   {{"app", "notes"}, {"path", "data/notes.json"}, {"content", "new"}, {"why", "w"}})["ok"],
              true);
    auto list = readDoctorChanges();
    DoctorChange filler;
    filler.kind = "space";
    filler.title = std::string(1000, 't');
    for (int i = 0; i < 100; ++i) list.insert(list.begin(), filler);
    EXPECT_TRUE(saveDoctorChanges(list));
    return run;
  }

  TempDir tmp;
  std::shared_ptr<apphost::Desk> desk;
};

json plainSpace(const std::string& id) { return {{"id", id}, {"kind", "own"}, {"name", id}}; }

// ---- health ------------------------------------------------------------------

TEST_F(Doctor, TheSettingsFileIsDamagedWhenEmptyAndFineWhenMissing) {
  EXPECT_TRUE(of("settings").empty());
  writeCopy("20261201T000000.000.json", {plainSpace("mine")}, 1000);
  writeAll(data() + "/desk_prefs.json", "");
  auto found = of("settings");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].title, "Tessary's settings file (desk_prefs.json) is damaged");
  EXPECT_EQ(found[0].detail, "Tessary reads it as empty, so spaces and choices look gone. Copies: 1.");
  EXPECT_EQ(base::toJSON(findingJSON(found[0])),
            R"({"kind":"settings","title":"Tessary's settings file (desk_prefs.json) is damaged","detail":)"
            R"("Tessary reads it as empty, so spaces and choices look gone. Copies: 1."})");
  writeAll(data() + "/desk_prefs.json", "{\"desk:spaces\":");
  EXPECT_EQ(of("settings").size(), 1u);
}

TEST_F(Doctor, LostSpacesNameTheirFolderAndTheNewestRecentCopy) {
  writePrefs(spacesValue({plainSpace("mine")}), json::array({"binned"}));
  fs::create_directories(data() + "/desk-spaces/work/versions");
  fs::create_directories(data() + "/desk-spaces/Not-An-Id");
  fs::create_directories(data() + "/desk-spaces/mine");
  const int64_t day = 86'400'000;
  writeCopy("20261210T000000.000.json", {plainSpace("mine"), plainSpace("work"), plainSpace("trip")}, 3 * day);
  writeCopy("20261212T000000.000.json",
            {plainSpace("mine"), plainSpace("work"), plainSpace("binned"), plainSpace("trip")}, 1 * day);
  writeCopy("20261101T000000.000.json", {plainSpace("mine"), plainSpace("ancient")}, 15 * day);
  auto lost = of("lost_space");
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0].target, "trip");
  EXPECT_EQ(lost[0].title, "The space trip is not in Tessary's spaces");
  std::string newest = shortTime(base::nowMs() - day);
  EXPECT_EQ(lost[0].detail, "in a copy of the settings from " + newest +
                                " (20261212T000000.000.json). It may have been removed on purpose; space_sources "
                                "shows what can bring it back.");
  EXPECT_EQ(lost[1].target, "work");
  EXPECT_EQ(lost[1].detail, "its chat and versions are still in Tessary's folder; in a copy of the settings from " +
                                newest + " (20261212T000000.000.json). It may have been removed on purpose; "
                                         "space_sources shows what can bring it back.");
}

TEST_F(Doctor, AFolderSpaceWithABadStateThatAlsoClashesGivesTwoFindingsStateFirst) {
  addApp("notes", "Notes");
  std::string folder = tmp.file("proj");
  writeAll(folder + "/tessary-space.json", "<<<<<<< HEAD\n{}\n=======\n{}\n>>>>>>> theirs\n");
  addApp("notes", "Notes there", folder + "/apps");
  writePrefs(spacesValue({plainSpace("mine"), {{"id", "proj"}, {"folder", folder}}}));
  auto found = of("folder_space");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].title, "The space proj has a merge conflict in tessary-space.json");
  EXPECT_EQ(found[0].detail, folder);
  EXPECT_EQ(found[1].title, "Apps in proj's folder are not shown: Tessary has apps with the same link");
  EXPECT_EQ(found[1].detail, "notes");

  writePrefs(spacesValue({plainSpace("mine"), {{"id", "far"}, {"folder", tmp.file("nowhere")}}}));
  found = of("folder_space");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].title, "The folder of the space far is not there");
}

TEST_F(Doctor, AnAppLeftOutIsReportedWhileItStillDoesNotRead) {
  writeAll(mine() + "/broken/plugin.json", "{");
  (void)apphost::apps(desk->dirs());
  auto found = of("app_left_out");
  auto it = std::find_if(found.begin(), found.end(), [](const Finding& f) { return f.target == "broken"; });
  ASSERT_NE(it, found.end());
  EXPECT_EQ(it->title, "The app broken is not shown: Tessary could not read it");
  EXPECT_TRUE(base::startsWith(it->detail, "broken: plugin.json is not valid JSON")) << it->detail;
  EXPECT_TRUE(base::endsWith(it->detail, " (in " + mine() + ")")) << it->detail;
  writeAll(mine() + "/broken/plugin.json", "{}");
  found = of("app_left_out");
  EXPECT_TRUE(std::none_of(found.begin(), found.end(), [](const Finding& f) { return f.target == "broken"; }));
}

TEST_F(Doctor, AppErrorsCountErrorLinesOfAppsThatRead) {
  addApp("jot", "Jot");
  struct Line {
    const char* text;
    bool error;
  };
  const Line lines[] = {
      {"jot/warn Error-ish but only a warning", false},
      {"jot/py started (python3)", false},
      {"jot/py Traceback (most recent call last):", true},
      {"jot/error Uncaught TypeError in app.js", true},
      {"jot/ notes", false},
      {"/error notes", false},
      {"jot/error", false},  // no third field
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.text);
    EXPECT_EQ(isAppError("10:42:07 " + std::string(l.text)), l.error);
    base::Logf("%s", l.text);
  }
  base::Logf("nosuchapp/error boom");
  std::string longLine = "jot/error " + std::string(400, 'x');
  base::Logf("%s", longLine);
  auto found = of("app_errors");
  auto it = std::find_if(found.begin(), found.end(), [](const Finding& f) { return f.target == "jot"; });
  ASSERT_NE(it, found.end());
  EXPECT_EQ(it->title, "The app jot reported 3 error(s) lately");
  EXPECT_TRUE(base::startsWith(it->detail, "the last: ")) << it->detail;
  EXPECT_EQ(it->detail.size(), std::string("the last: ").size() + 300 + std::string("…").size());
  EXPECT_TRUE(std::none_of(found.begin(), found.end(), [](const Finding& f) { return f.target == "nosuchapp"; }));

  EXPECT_EQ(healthText({}),
            "Nothing looks wrong: every space reads, no app is left out, no app reported an error lately.");
  EXPECT_EQ(healthText({{"settings", "", "T", ""}, {"lost_space", "x", "U", "d"}}), "- [settings] T\n- [lost_space] U: d\n");
}

TEST(AppTrouble, TheWindowRunsFrom24BeforeTheLastErrorTo5After) {
  auto lines = [](int n, std::vector<int> errors) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) {
      bool err = std::find(errors.begin(), errors.end(), i) != errors.end();
      out.push_back("10:00:00 app/" + std::string(err ? "error" : "log") + " line " + std::to_string(i));
      out.push_back("10:00:00 other/error noise");
    }
    return out;
  };
  struct Case {
    const char* name;
    int n;
    std::vector<int> errors;
    size_t count;
    int first, last;
  };
  const Case cases[] = {
      {"third line", 10, {3}, 1, 1, 8},
      {"fortieth line", 50, {2, 40}, 2, 16, 45},
      {"the last line", 3, {3}, 1, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = appTroubleIn(lines(c.n, c.errors), "app");
    EXPECT_EQ(t.count, c.count);
    ASSERT_EQ(t.lines.size(), static_cast<size_t>(c.last - c.first + 1));
    EXPECT_EQ(t.lines.front(), "10:00:00 app/log line " + std::to_string(c.first));
    EXPECT_TRUE(base::endsWith(t.lines.back(), " line " + std::to_string(c.last)));
    EXPECT_EQ(t.last, "10:00:00 app/error line " + std::to_string(c.errors.back()));
  }
  auto none = appTroubleIn(lines(5, {}), "app");
  EXPECT_EQ(none.count, 0u);
  EXPECT_TRUE(none.last.empty());
  EXPECT_TRUE(none.lines.empty());
  // Long lines are cut in the window; the last error stays whole.
  std::string big = "10:00:00 app/error " + std::string(700, 'y');
  auto cut = appTroubleIn({big}, "app");
  EXPECT_EQ(cut.last, big);
  EXPECT_EQ(cut.lines[0], big.substr(0, 600) + "…");
}

// ---- the journal ---------------------------------------------------------------

TEST_F(Doctor, JournalIdsCountUpThenGoRandomOnceTaken) {
  EXPECT_TRUE(readDoctorChanges().empty());
  DoctorChange c;
  c.kind = "space";
  c.target = "x";
  c.title = "one";
  EXPECT_EQ(recordDoctorChange(c)->id, "c1");
  EXPECT_TRUE(LogCapture::get().contains("desk: Fix Tessary: c1 one (done)"));
  EXPECT_EQ(modeOf(doctorChangesPath()), 0600);
  EXPECT_EQ(modeOf(doctorDir()), 0700);

  std::vector<DoctorChange> full;
  for (int i = 1; i <= 300; ++i) {
    DoctorChange e = c;
    e.id = "c" + std::to_string(i);
    full.push_back(e);
  }
  ASSERT_TRUE(saveDoctorChanges(full));
  EXPECT_EQ(recordDoctorChange(c)->id, "c301");
  auto list = readDoctorChanges();
  ASSERT_EQ(list.size(), 300u);
  EXPECT_EQ(list.front().id, "c2");
  auto next = *recordDoctorChange(c);
  EXPECT_TRUE(std::regex_match(next.id, std::regex("c[0-9a-f]{8}"))) << next.id;

  // A journal that does not read counts as empty; the next change is c1.
  writeAll(doctorChangesPath(), "[{\"id\":");
  EXPECT_TRUE(readDoctorChanges().empty());
  EXPECT_EQ(recordDoctorChange(c)->id, "c1");
}

TEST_F(Doctor, ADataChangeWaitsIsApprovedUndoneAndNotUndoneTwice) {
  addApp("notes", "Notes");
  writeAll(mine() + "/notes/data/notes.json", "old");
  auto run = doctorExecutor(*desk);
  auto proposed = call(run, "propose_data_change",
                       {{"app", "notes"}, {"path", "data\\notes.json"}, {"content", " new \n"}, {"why", "fix a typo"}});
  EXPECT_EQ(proposed["ok"], true) << proposed;
  EXPECT_EQ(proposed["text"],
            "proposed as c1: it waits for the person's yes beside this chat. Tell them what it changes and why.");
  auto c = readDoctorChanges().at(0);
  EXPECT_TRUE(c.waiting);
  EXPECT_EQ(c.title, "Change Notes's saved data, data\\notes.json: fix a typo");
  EXPECT_EQ(readAll(mine() + "/notes/data/notes.json"), "old");
  EXPECT_EQ(call(run, "list_changes")["text"], "- c1 waits for a yes: Change Notes's saved data, data\\notes.json: fix a typo\n");

  // Undo before the yes; the yes; undo; undo again.
  auto st = undoDoctorChange(*desk, "c1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "nothing to undo for this one");
  DoctorChange waiting = c;
  ASSERT_TRUE(doWriteData(*desk, waiting).has_value());
  EXPECT_EQ(readAll(mine() + "/notes/data/notes.json"), " new \n");
  std::string kept = data() + "/desk-doctor/kept/c1-notes.json";
  EXPECT_EQ(waiting.undo, (json{{"path", "data\\notes.json"}, {"kept", kept}}));
  EXPECT_EQ(readAll(kept), "old");
  EXPECT_EQ(modeOf(kept), 0600);
}

TEST_F(Doctor, UndoRestoresEachKindAndRefusesWhatCannotBeUndone) {
  addApp("notes", "Notes");
  struct Case {
    const char* name;
    DoctorChange change;
    std::string error;
  };
  DoctorChange declined;
  declined.kind = "app_data";
  declined.declined = true;
  DoctorChange undone;
  undone.kind = "space";
  undone.undone = true;
  DoctorChange odd;
  odd.kind = "teleport";
  DoctorChange noApp;
  noApp.kind = "app";
  noApp.target = "gone-app";
  noApp.undo = {{"snapshot", "20260101T000000.000"}};
  const Case cases[] = {
      {"declined", declined, "nothing to undo for this one"},
      {"undone", undone, "nothing to undo for this one"},
      {"another kind", odd, "this change can't be undone here"},
      {"an app that is gone", noApp, "no app \"gone-app\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = recordDoctorChange(c.change);
    ASSERT_TRUE(rec);
    auto st = undoDoctorChange(*desk, rec->id);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  auto st = undoDoctorChange(*desk, "c999");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no such change");

  // A created data file is deleted again.
  DoctorChange made;
  made.kind = "app_data";
  made.target = "notes";
  made.proposed = {{"app", "notes"}, {"path", "data/new.json"}, {"content", "{}"}, {"why", "w"}};
  made = *recordDoctorChange(made);
  ASSERT_TRUE(doWriteData(*desk, made).has_value());
  EXPECT_EQ(made.undo["kept"], "");
  auto list = readDoctorChanges();
  list.back() = made;
  ASSERT_TRUE(saveDoctorChanges(list));
  ASSERT_TRUE(undoDoctorChange(*desk, made.id).has_value());
  EXPECT_FALSE(fs::exists(mine() + "/notes/data/new.json"));
  st = undoDoctorChange(*desk, made.id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "nothing to undo for this one");
}

TEST_F(Doctor, AChangeOutsideDataFailsAtApprovalAndKeepsWaiting) {
  addApp("notes", "Notes");
  for (const char* path : {"main.py", "data/../main.py", "/data/x"}) {
    SCOPED_TRACE(path);
    DoctorChange c;
    c.kind = "app_data";
    c.target = "notes";
    c.waiting = true;
    c.proposed = {{"app", "notes"}, {"path", path}, {"content", "x"}, {"why", "w"}};
    auto st = doWriteData(*desk, c);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "a file in the app's data/ folder, please");
    EXPECT_TRUE(c.undo.is_null());
  }
  EXPECT_FALSE(fs::exists(mine() + "/notes/main.py"));
}

TEST_F(Doctor, AnApprovalIsRecordedBeforeItIsMadeAndNeverWritesOverAKeptCopy) {
  // A journal too big for the disk's room, and a kept copy of that name
  // from before.
  auto run = proposeBehindALongJournal();
  ASSERT_FALSE(HasFailure());
  std::string keptDir = data() + "/desk-doctor/kept";
  writeAll(keptDir + "/c1-notes.json", "older still");
  auto approve = [&] {
    base::Request r;
    r.method = "POST";
    r.body = R"({"id":"c1","yes":true})";
    return json::parse(doctorApproveAPI(*desk, r).body);
  };

  json refused;
  {
    tessary::testing::FileSizeLimit full(65'536);
    refused = approve();
  }
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(base::startsWith(refused.value("error", ""),
                               "the list of changes could not be written, so nothing was changed: "))
      << refused;
  EXPECT_EQ(readAll(mine() + "/notes/data/notes.json"), "old");
  EXPECT_TRUE(readDoctorChanges().back().waiting);

  EXPECT_EQ(approve()["ok"], true);
  EXPECT_EQ(readAll(mine() + "/notes/data/notes.json"), "new");
  EXPECT_EQ(readAll(keptDir + "/c1-notes.json"), "older still");
  auto done = readDoctorChanges().back();
  EXPECT_FALSE(done.waiting);
  EXPECT_EQ(done.undo["kept"].get<std::string>().substr(keptDir.size()), "/c1-2-notes.json");
  ASSERT_TRUE(undoDoctorChange(*desk, "c1").has_value());
  EXPECT_EQ(readAll(mine() + "/notes/data/notes.json"), "old");
}

// An approved change of an app's data and the app's own save of a key,
// at once: the save is neither written over by the approved content nor
// missing from the copy kept for the undo. It comes after the change, on
// top of it, as every writer of the app's data waits for the others.
TEST_F(Doctor, AnAppsOwnSaveDuringAnApprovalIsKept) {
  addApp("notes", "Notes");
  writeAll(mine() + "/notes/data/kv.json", R"({"a":"1"})");
  auto run = doctorExecutor(*desk);
  ASSERT_EQ(call(run, "propose_data_change",
                 {{"app", "notes"}, {"path", "data/kv.json"}, {"content", R"({"a":"fixed"})"}, {"why", "w"}})["ok"],
            true);
  auto app = apphost::app(desk->dirs(), "notes");
  ASSERT_TRUE(app.has_value()) << app.error().message();

  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Status> saved;
  std::thread saving;
  detail::setAfterApprovalSaved([&] {
    saving = std::thread([&] {
      auto st = apphost::kvSet(desk->kvMu, *app, "late", "saved");
      std::lock_guard lock(mu);
      saved = st;
      cv.notify_all();
    });
    // Time enough for a save that does not wait for the approval.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(1), [&] { return saved.has_value(); });
  });
  base::Request r;
  r.method = "POST";
  r.body = R"({"id":"c1","yes":true})";
  json answer = json::parse(doctorApproveAPI(*desk, r).body);
  if (saving.joinable()) saving.join();
  detail::setAfterApprovalSaved({});

  EXPECT_EQ(answer, (json{{"ok", true}}));
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(json::parse(readAll(mine() + "/notes/data/kv.json")), (json{{"a", "fixed"}, {"late", "saved"}}));
  EXPECT_EQ(readAll(data() + "/desk-doctor/kept/c1-kv.json"), R"({"a":"1"})");
}

// The program killed right after the journal took the yes: the change is
// made as the program starts again, and its undo puts the old file back.
// One whose app is gone by then waits for a yes again.
TEST_F(Doctor, AnApprovalKilledAfterTheJournalsSaveIsMadeAtTheNextStart) {
  addApp("notes", "Notes");
  addApp("gone", "Gone");
  writeAll(mine() + "/notes/data/notes.json", "old");
  auto run = doctorExecutor(*desk);
  for (const char* app : {"notes", "gone"})
    ASSERT_EQ(call(run, "propose_data_change",
                   {{"app", app}, {"path", "data/notes.json"}, {"content", "new"}, {"why", "w"}})["ok"],
              true);
  for (const char* id : {"c1", "c2"}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      detail::setAfterApprovalSaved([] { ::_exit(0); });
      base::Request r;
      r.method = "POST";
      r.body = std::string(R"({"id":")") + id + R"(","yes":true})";
      (void)doctorApproveAPI(*desk, r);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(readAll(mine() + "/notes/data/notes.json"), "old");
  fs::remove_all(mine() + "/gone");

  settleDoctorChanges(*desk);
  EXPECT_EQ(readAll(mine() + "/notes/data/notes.json"), "new");
  auto list = readDoctorChanges();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].waiting || list[0].applying);
  EXPECT_FALSE(list[0].proposed.contains("content"));
  EXPECT_TRUE(list[1].waiting);
  EXPECT_FALSE(list[1].applying);
  EXPECT_TRUE(list[1].undo.is_null());
  EXPECT_EQ(list[1].proposed.value("content", ""), "new");
  ASSERT_TRUE(undoDoctorChange(*desk, "c1").has_value());
  EXPECT_EQ(readAll(mine() + "/notes/data/notes.json"), "old");
}

// An approval whose file was written but whose last journal save failed
// (the disk full for a moment) stays recorded as being applied. Undone
// after that, it stays undone when the program starts again: the start
// does not write the approved content back over the file the undo put
// back.
TEST_F(Doctor, AnApprovalUndoneAfterItsLastSaveFailedStaysUndoneAtTheNextStart) {
  // A journal bigger than the room the disk has left once the yes is saved.
  auto run = proposeBehindALongJournal();
  ASSERT_FALSE(HasFailure());

  std::optional<tessary::testing::FileSizeLimit> full;
  detail::setAfterApprovalSaved([&] { full.emplace(65'536); });
  base::Request r;
  r.method = "POST";
  r.body = R"({"id":"c1","yes":true})";
  json answer = json::parse(doctorApproveAPI(*desk, r).body);
  full.reset();
  detail::setAfterApprovalSaved({});
  EXPECT_EQ(answer, (json{{"ok", true}}));
  EXPECT_EQ(readAll(mine() + "/notes/data/notes.json"), "new");
  ASSERT_TRUE(readDoctorChanges().back().applying);

  ASSERT_TRUE(undoDoctorChange(*desk, "c1").has_value());
  EXPECT_EQ(readAll(mine() + "/notes/data/notes.json"), "old");
  settleDoctorChanges(*desk);
  EXPECT_EQ(readAll(mine() + "/notes/data/notes.json"), "old");
  auto settled = readDoctorChanges().back();
  EXPECT_TRUE(settled.undone);
  EXPECT_FALSE(settled.applying);
  EXPECT_FALSE(undoDoctorChange(*desk, "c1").has_value());

  // A journal that holds the change both undone and being applied, as an
  // undo marked it before: the start leaves the file too.
  auto again = readDoctorChanges();
  again.back().applying = true;
  ASSERT_TRUE(saveDoctorChanges(again));
  settleDoctorChanges(*desk);
  EXPECT_EQ(readAll(mine() + "/notes/data/notes.json"), "old");
  EXPECT_FALSE(readDoctorChanges().back().applying);
}

// ---- the tools ----------------------------------------------------------------

TEST_F(Doctor, TheTableStartsWithThe27InOrder) {
  auto defs = doctorTools();
  const char* names[] = {"health", "tessary_log", "list_spaces", "read_space", "space_sources", "read_space_source",
                         "restore_space", "reopen_folder_space", "list_apps", "app_versions", "restore_app_version",
                         "recently_deleted", "bring_back_app", "app_list_files", "app_read_file", "app_read_log",
                         "app_see", "app_run_python", "app_write_file", "app_edit_file", "app_delete_file",
                         "propose_data_change", "list_deployments", "deployment_status", "deployment_log",
                         "undo_change", "list_changes"};
  ASSERT_GE(defs.size(), 27u);
  for (size_t i = 0; i < 27; ++i) EXPECT_EQ(defs[i]["name"], names[i]) << i;
  EXPECT_EQ(defs[13]["input_schema"]["properties"]["app"],
            (json{{"type", "string"}, {"description", "the app's id (list_apps)"}}));
  EXPECT_EQ(defs[1]["input_schema"]["properties"]["lines"], (json{{"type", "integer"}}));
}

TEST_F(Doctor, LookingToolsAnswerTheirEmptyForms) {
  addApp("notes", "Notes");
  auto run = doctorExecutor(*desk);
  struct Case {
    const char* tool;
    json input;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"list_changes", json::object(), true, "(none yet)"},
      {"recently_deleted", json::object(), true, "(nothing)"},
      {"app_versions", {{"app", "notes"}}, true, "(no saved versions)"},
      {"restore_space", {{"space", "Work"}, {"source", "copy:x.json"}}, false, "no such space id"},
      {"restore_space", {{"space", std::string(49, 'a')}, {"source", "copy:x.json"}}, false, "no such space id"},
      {"restore_space", {{"space", "work"}, {"source", "copy:"}}, false, "no such source: space_sources lists them"},
      {"read_space_source", {{"space", "work"}, {"source", "tape:x"}}, false,
       "a source is copy:<file> or version:<file>"},
      {"space_sources", {{"space", "work"}}, true, "No copy of the space work is kept anywhere."},
      {"app_read_file", {{"app", "ghost"}, {"path", "a"}}, false, "no app ghost (list_apps)"},
      {"propose_data_change", {{"app", "notes"}, {"path", "main.py"}, {"content", "x"}, {"why", "w"}}, false,
       "only a file in data/ needs this; fix code with app_write_file"},
      {"undo_change", {{"id", "c7"}}, false, "no such change"},
      {"teleport", json::object(), false, "no such tool: teleport"},
      {"servers", json::object(), false, "servers is not part of this build yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input.dump());
    auto r = call(run, c.tool, c.input);
    EXPECT_EQ(r, (json{{"ok", c.ok}, {"text", c.text}}));
  }
}

TEST_F(Doctor, TheLogToolTakesAtMost1000LinesAndMatchesInAnyCase) {
  for (int i = 0; i < 1100; ++i) base::Logf("doctor-log-test line %d", i);
  base::Logf("doctor-log-test MiXeD case token=sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789");
  auto run = doctorExecutor(*desk);
  auto all = call(run, "tessary_log", {{"lines", 5000}});
  EXPECT_EQ(base::split(all["text"].get<std::string>(), "\n").size(), 1000u);
  auto some = call(run, "tessary_log", {{"contains", "  mixed CASE "}, {"lines", 3.7}});
  ASSERT_EQ(some["ok"], true);
  std::string text = some["text"];
  EXPECT_NE(text.find("doctor-log-test MiXeD case"), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-ant-api03"), std::string::npos) << text;
  EXPECT_EQ(call(run, "tessary_log", {{"contains", "no line holds this 7f3a"}})["text"], "(no such lines)");
  auto three = call(run, "tessary_log", {{"contains", "doctor-log-test line"}, {"lines", 3}});
  EXPECT_EQ(base::split(three["text"].get<std::string>(), "\n").size(), 3u);
  EXPECT_TRUE(base::endsWith(three["text"].get<std::string>(), "doctor-log-test line 1099"));
}

TEST_F(Doctor, ThreeEditsInOneAskAreOneChangeWhoseUndoPutsTheCodeBack) {
  addApp("notes", "Notes");
  std::string page = mine() + "/notes/index.html";
  auto run = doctorExecutor(*desk);
  for (int i = 0; i < 3; ++i) {
    auto r = call(run, "app_edit_file",
                  {{"app", "notes"}, {"path", "index.html"}, {"old", "</p>"}, {"new", "!</p>"}});
    EXPECT_EQ(r["ok"], true) << r;
  }
  EXPECT_EQ(readAll(page), "<p>notes!!!</p>");
  auto list = readDoctorChanges();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "Fixed Notes's code");
  EXPECT_EQ(list[0].kind, "app");
  EXPECT_TRUE(LogCapture::get().contains("desk: notes changed from another context (Fix Tessary)"));

  // The next ask saves again.
  auto next = doctorExecutor(*desk);
  EXPECT_EQ(call(next, "app_write_file", {{"app", "notes"}, {"path", "extra.js"}, {"content", "x"}})["ok"], true);
  ASSERT_EQ(readDoctorChanges().size(), 2u);

  ASSERT_TRUE(undoDoctorChange(*desk, "c1").has_value());
  EXPECT_EQ(readAll(page), "<p>notes</p>");
  EXPECT_FALSE(fs::exists(mine() + "/notes/extra.js"));
  EXPECT_EQ(call(run, "list_changes")["text"], "- c1 undone: Fixed Notes's code\n- c2 done: Fixed Notes's code\n");
}

// The person presses Undo on the ask's change while the ask goes on: the
// edits after the undo are a change of their own, listed as done, whose
// undo puts back the code the first undo left.
TEST_F(Doctor, AnEditAfterItsAsksChangeWasUndoneIsAChangeOfItsOwn) {
  addApp("notes", "Notes");
  std::string page = mine() + "/notes/index.html";
  auto run = doctorExecutor(*desk);
  auto edit = [&] {
    auto r = call(run, "app_edit_file", {{"app", "notes"}, {"path", "index.html"}, {"old", "</p>"}, {"new", "!</p>"}});
    EXPECT_EQ(r["ok"], true) << r;
  };
  edit();
  ASSERT_TRUE(undoDoctorChange(*desk, "c1").has_value());
  EXPECT_EQ(readAll(page), "<p>notes</p>");

  edit();
  edit();
  EXPECT_EQ(readAll(page), "<p>notes!!</p>");
  EXPECT_EQ(call(run, "list_changes")["text"], "- c1 undone: Fixed Notes's code\n- c2 done: Fixed Notes's code\n");
  ASSERT_TRUE(undoDoctorChange(*desk, "c2").has_value());
  EXPECT_EQ(readAll(page), "<p>notes</p>");
}

// A build ask cleans up just after its build has ended: a fix of the app's
// code landing in between is refused as while it builds.
TEST_F(Doctor, AFixWaitsForTheBuildAskToCleanUp) {
  apphost::setNotifier(apphost::notifyLog(tmp.file("notices")));
  auto runner = std::make_shared<builder::buildtest::StandInRunner>();
  desk->SetBuilder(runner);
  addApp("notes", "Notes");
  auto a = apphost::app(desk->dirs(), "notes");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  auto version = builder::snapshot(*a);
  ASSERT_TRUE(version.has_value()) << version.error().message();
  writeAll(mine() + "/notes/index.html", "two");
  const json refusal = {{"ok", false}, {"text", "Notes is being built right now: try when that finishes"}};
  struct Case {
    const char* tool;
    json input;
  } cases[] = {
      {"app_write_file", {{"app", "notes"}, {"path", "index.html"}, {"content", "fixed"}}},
      {"restore_app_version", {{"app", "notes"}, {"version", *version}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto run = doctorExecutor(*desk);
    base::Request r;
    r.method = "POST";
    r.body = base::toJSON(json{{"id", "notes"}, {"prompt", "add tags"}});
    std::optional<base::Response> answer = builder::buildApp(*desk, r);
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(call(run, c.tool, c.input), refusal) << "while it is built";

    std::optional<json> inGap;
    builder::detail::setAskEndHook([&](std::string_view step) {
      if (step == "finished") inGap = call(run, c.tool, c.input);
    });
    answer.reset();  // the page went away: the build goes on unwatched
    runner->endAll();
    builder::awaitEarlierAsk("notes");
    builder::detail::setAskEndHook({});
    ASSERT_TRUE(inGap.has_value());
    EXPECT_EQ(*inGap, refusal);
    EXPECT_EQ(readAll(mine() + "/notes/index.html"), "two");
    EXPECT_TRUE(readDoctorChanges().empty());
  }
  apphost::setNotifier({});
}

// Two tabs press Undo on one change at once: it is undone once, the other
// press hears there is nothing to undo, and the app's history keeps one
// version of the state the undo replaced, not a second one.
TEST_F(Doctor, TwoUndosOfOneChangeAtOnceUndoItOnce) {
  addApp("notes", "Notes");
  std::string page = mine() + "/notes/index.html";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto run = doctorExecutor(*desk);
    ASSERT_EQ(call(run, "app_write_file", {{"app", "notes"}, {"path", "index.html"}, {"content", "fixed"}})["ok"],
              true);
    std::string id = readDoctorChanges().back().id;
    size_t versions = builder::snapshots("notes").size();
    std::latch start(2);
    base::Status results[2];
    std::thread tabs[2];
    for (int i = 0; i < 2; ++i) {
      tabs[i] = std::thread([&, i] {
        start.arrive_and_wait();
        results[i] = undoDoctorChange(*desk, id);
      });
    }
    for (auto& t : tabs) t.join();
    int ok = 0;
    for (const auto& r : results) {
      if (r) {
        ++ok;
      } else {
        EXPECT_EQ(r.error().message(), "nothing to undo for this one");
      }
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(readAll(page), "<p>notes</p>");
    EXPECT_EQ(builder::snapshots("notes").size(), versions + 1);
  }
}

TEST_F(Doctor, OverlappingEditsOfOneAskSaveTheCodeOnce) {
  addApp("notes", "Notes");
  addApp("jot", "Jot");
  auto run = doctorExecutor(*desk);
  std::vector<std::thread> calls;
  for (int i = 0; i < 6; ++i) {
    calls.emplace_back([&, i] {
      std::string app = i % 2 ? "notes" : "jot";
      auto r = run("app_write_file", {{"app", app}, {"path", "f" + std::to_string(i) + ".js"}, {"content", "x"}});
      EXPECT_EQ(r["ok"], true) << r;
    });
  }
  for (auto& c : calls) c.join();
  auto list = readDoctorChanges();
  ASSERT_EQ(list.size(), 2u);
  std::set<std::string> targets = {list[0].target, list[1].target};
  EXPECT_EQ(targets, (std::set<std::string>{"jot", "notes"}));
  EXPECT_EQ(builder::snapshots("notes").size(), 1u);
  EXPECT_EQ(builder::snapshots("jot").size(), 1u);
  std::string apps = run("list_apps", json::object())["text"];
  // The versions count comes from the history hook, not wired in this test.
  EXPECT_TRUE(std::regex_search(apps, std::regex(R"(^- jot "Jot" \(desk\), \d+ versions, code changed [A-Z][a-z]{2} \d+ \d\d:\d\d\n)")))
      << apps;
}

TEST_F(Doctor, EditsOfDataOrOfAnAppFromOutsideChangeNothing) {
  addApp("notes", "Notes");
  writeAll(mine() + "/notes/data/kv.json", "{}");
  addApp("shop", "Shop", desk->dirs().market);
  auto run = doctorExecutor(*desk);
  for (const char* path : {"data/kv.json", "./data/kv.json", "data\\kv.json", "/data/kv.json"}) {
    SCOPED_TRACE(path);
    auto r = call(run, "app_write_file", {{"app", "notes"}, {"path", path}, {"content", "x"}});
    EXPECT_EQ(r, (json{{"ok", false}, {"text", "data/ is the person's records: propose_data_change asks for their yes"}}));
  }
  auto r = call(run, "app_edit_file", {{"app", "shop"}, {"path", "index.html"}, {"old", "p"}, {"new", "q"}});
  EXPECT_EQ(r["text"], "Shop is not an app made on this computer (it is from market): its code isn't Tessary's to fix "
                       "here; say what is wrong instead");
  EXPECT_EQ(readAll(mine() + "/notes/data/kv.json"), "{}");
  EXPECT_TRUE(readDoctorChanges().empty());
  // Reading works on any app.
  EXPECT_EQ(call(run, "app_read_file", {{"app", "shop"}, {"path", "index.html"}})["ok"], true);
}

TEST_F(Doctor, RestoreSpaceBringsARemovedSpaceBackAndItsUndoRemovesIt) {
  writePrefs(spacesValue({plainSpace("mine"), plainSpace("work")}));
  auto prefs = data() + "/desk_prefs.json";
  // Removing "work" through the store leaves a copy that has it.
  ASSERT_TRUE(setSpaceTo("work", std::nullopt).has_value());
  auto copies = prefsCopies();
  ASSERT_FALSE(copies.empty());
  auto run = doctorExecutor(*desk);
  auto r = call(run, "restore_space", {{"space", "work"}, {"source", "copy:" + copies[0].name}});
  EXPECT_EQ(r, (json{{"ok", true},
                     {"text", "restored (change c1; the person sees it in their spaces now and can undo it)"}}));
  EXPECT_NE(readAll(prefs).find("\"work\""), std::string::npos);
  auto c = readDoctorChanges().at(0);
  EXPECT_EQ(c.title, "Restored the space work from copy:" + copies[0].name);
  EXPECT_EQ(c.undo, (json{{"before", nullptr}}));
  EXPECT_NE(call(run, "list_spaces")["text"].get<std::string>().find("- work \"work\", on this computer; groups "),
            std::string::npos);
  ASSERT_TRUE(undoDoctorChange(*desk, "c1").has_value());
  EXPECT_EQ(readAll(prefs).find("\"work\""), std::string::npos);
}

// The program killed right after a tool made its change: the change is in
// the journal all the same, and after the next start its undo puts back
// what was there.
TEST_F(Doctor, AToolChangeKilledBeforeItsEndKeepsItsUndo) {
  json oldWork = {{"id", "work"}, {"kind", "own"}, {"name", "Old"}};
  writePrefs(spacesValue({plainSpace("mine"), oldWork}));
  writeCopy("20261201T000000.000.json", {plainSpace("mine"), {{"id", "work"}, {"kind", "own"}, {"name", "New"}}}, 1000);
  addApp("notes", "Notes");
  auto notes = apphost::app(desk->dirs(), "notes");
  ASSERT_TRUE(notes.has_value());
  auto v1 = builder::snapshot(*notes);
  ASSERT_TRUE(v1.has_value());
  writeAll(mine() + "/notes/index.html", "v2");
  auto workName = []() -> std::string {
    auto space = spaces::readSpace("work");
    return space ? space->value("name", "") : "";
  };
  struct Case {
    const char* tool;
    json input;
    std::function<bool()> changed, asBefore;
  };
  const Case cases[] = {
      {"restore_space", {{"space", "work"}, {"source", "copy:20261201T000000.000.json"}},
       [&] { return workName() == "New"; }, [&] { return workName() == "Old"; }},
      {"restore_app_version", {{"app", "notes"}, {"version", *v1}},
       [&] { return readAll(mine() + "/notes/index.html") == "<p>notes</p>"; },
       [&] { return readAll(mine() + "/notes/index.html") == "v2"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    fs::remove_all(data() + "/desk-doctor");
    spaces::detail::forgetForTest();
    ASSERT_TRUE(c.asBefore());
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      detail::setAfterToolChange([] { ::_exit(0); });
      auto run = doctorExecutor(*desk);
      (void)run(c.tool, c.input);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    spaces::detail::forgetForTest();
    EXPECT_TRUE(c.changed());
    auto list = readDoctorChanges();
    ASSERT_EQ(list.size(), 1u);
    // Until the start settles it, it is being made, and not undone.
    EXPECT_TRUE(list[0].making);
    EXPECT_FALSE(undoDoctorChange(*desk, list[0].id).has_value());

    settleDoctorChanges(*desk);
    list = readDoctorChanges();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].making);
    ASSERT_TRUE(undoDoctorChange(*desk, list[0].id).has_value());
    spaces::detail::forgetForTest();
    EXPECT_TRUE(c.asBefore());
  }

  // A change that fails, or a journal that cannot be written first,
  // leaves no entry and nothing changed.
  fs::remove_all(data() + "/desk-doctor");
  auto run = doctorExecutor(*desk);
  auto r = run("restore_app_version", {{"app", "notes"}, {"version", "20000101T000000.000"}});
  EXPECT_EQ(r["ok"], false) << r;
  EXPECT_TRUE(readDoctorChanges().empty());
  {
    tessary::testing::FileSizeLimit full(10);
    r = run("restore_space", {{"space", "work"}, {"source", "copy:20261201T000000.000.json"}});
  }
  EXPECT_EQ(r["ok"], false) << r;
  EXPECT_TRUE(base::startsWith(r.value("text", ""), "nothing changed: the list of changes could not be written: ")) << r;
  spaces::detail::forgetForTest();
  EXPECT_EQ(workName(), "Old");
  EXPECT_TRUE(readDoctorChanges().empty());
}

TEST_F(Doctor, AFolderSpaceShownAgainLeavesTheListOnUndoAndItsFolderAlone) {
  writePrefs(spacesValue({plainSpace("mine")}));
  std::string folder = tmp.file("garden");
  writeAll(folder + "/tessary-space.json", R"({"name":"Garden","groups":[]})");
  auto run = doctorExecutor(*desk);
  auto r = call(run, "reopen_folder_space", {{"folder", " " + folder + " "}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["text"], "the space garden is back (change c1)");
  auto c = readDoctorChanges().at(0);
  EXPECT_EQ(c.title, "Showed the folder space garden again (" + folder + ")");
  EXPECT_EQ(c.kind, "folder_space");
  std::string listed = call(run, "list_spaces")["text"];
  EXPECT_NE(listed.find("- garden \"Garden\", folder " + folder + "; groups \n"), std::string::npos) << listed;
  ASSERT_TRUE(undoDoctorChange(*desk, "c1").has_value());
  EXPECT_EQ(readAll(data() + "/desk_prefs.json").find("garden"), std::string::npos);
  // The store may write the file in its own form; what it holds stays.
  EXPECT_EQ(json::parse(readAll(folder + "/tessary-space.json")), (json{{"name", "Garden"}, {"groups", json::array()}}));
  auto refused = call(run, "reopen_folder_space", {{"folder", "relative/path"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(readDoctorChanges().size(), 1u);
}

TEST_F(Doctor, BringingAnAppBackIsUndoneIntoRecentlyDeleted) {
  addApp("notes", "Notes");
  auto a = apphost::app(desk->dirs(), "notes");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(builder::deleteApp(*desk, *a).has_value());
  auto run = doctorExecutor(*desk);
  std::string listed = call(run, "recently_deleted")["text"];
  auto trashed = builder::trash(*desk);
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_TRUE(base::startsWith(listed, "- notes \"Notes\" at " + trashed[0].at + " (")) << listed;
  auto r = call(run, "bring_back_app", {{"app", "notes"}, {"at", trashed[0].at}});
  EXPECT_EQ(r, (json{{"ok", true}, {"text", "back as notes (change c1)"}}));
  EXPECT_TRUE(fs::exists(mine() + "/notes/plugin.json"));
  ASSERT_TRUE(undoDoctorChange(*desk, "c1").has_value());
  EXPECT_FALSE(fs::exists(mine() + "/notes"));
  EXPECT_EQ(builder::trash(*desk).size(), 1u);
}

}  // namespace
}  // namespace tessary::repair

namespace tessary::repair {
namespace {

base::Response ask(apphost::Desk& desk, const std::string& body) {
  base::Request r;
  r.method = "POST";
  r.path = "/api/apps/doctor";
  r.target = r.path;
  r.body = body;
  r.contentLength = body.size();
  return doctorAPI(desk, r);
}

TEST_F(Doctor, AnAskNeedsWordsAndARunningHub) {
  auto blank = ask(*desk, R"({"prompt":" \n "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(json::parse(blank.body), (json{{"ok", false}, {"error", "say what went wrong, or ask for a check"}}));
  auto noHub = ask(*desk, R"({"Prompt":"check please"})");
  EXPECT_EQ(noHub.status, 503);
  EXPECT_EQ(json::parse(noHub.body), (json{{"ok", false}, {"error", "the hub is not running"}}));
  EXPECT_EQ(ask(*desk, "{").status, 400);
  auto tooMany = ask(*desk, R"({"prompt":"look","attachments":[)" + std::string(
      R"({"name":"a.txt","mime":"text/plain","data":"eA=="},)") + R"({"name":"a.txt","mime":"text/plain","data":"eA=="},{"name":"a.txt","mime":"text/plain","data":"eA=="},{"name":"a.txt","mime":"text/plain","data":"eA=="},{"name":"a.txt","mime":"text/plain","data":"eA=="},{"name":"a.txt","mime":"text/plain","data":"eA=="},{"name":"a.txt","mime":"text/plain","data":"eA=="},{"name":"a.txt","mime":"text/plain","data":"eA=="},{"name":"a.txt","mime":"text/plain","data":"eA=="}]})");
  EXPECT_EQ(tooMany.status, 400);
  EXPECT_EQ(json::parse(tooMany.body)["error"], "at most 8 files with one ask");
  EXPECT_FALSE(fs::exists(data() + "/desk-doctor/session"));
}

TEST(DoctorPrompt, APageSentenceOnlyForAKnownPage) {
  DoctorNeighbours n;
  n.pageNames = [] { return std::map<std::string, std::string>{{"docs", "Documents (d)"}}; };
  setDoctorNeighbours(n);
  EXPECT_EQ(doctorPrompt("", "- [x] y\n", "docs", "hi", ""),
            "What health finds right now:\n- [x] y\n\n\nThe person is on the Documents (d) page and asked from "
            "there.\n\nThe person says:\n\nhi");
  EXPECT_EQ(doctorPrompt("recap\n", "none", "fix", "hi", "\n\nfiles"),
            "recap\nWhat health finds right now:\nnone\n\nThe person says:\n\nhi\n\nfiles");
  setDoctorNeighbours({});
  EXPECT_EQ(doctorReadyText("pt"), "A resposta está pronta.");
  EXPECT_EQ(doctorReadyText("zh-hant"), "回答好了。");
  EXPECT_EQ(doctorReadyText("de"), "");
}

}  // namespace
}  // namespace tessary::repair
