#include "hub/builder/history.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/sys/clock.h"
#include "base/text/json.h"
#include "fakes/desk_program.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/ops.h"
#include "hub/builder/router.h"
#include "hub/core/dirs.h"
#include "test_support.h"
#include "fakes/during_undo.h"

namespace tessary::builder {
namespace {

namespace fs = std::filesystem;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using Files = std::map<std::string, std::string>;
// Every regular file below a folder (links not followed), path -> digest.
using State = std::map<std::string, size_t>;

// Adds or overwrites files and removes nothing, so a test can put data beside code that is already
// there.
void lay(const std::string& dir, const Files& files) {
  for (const auto& [path, bytes] : files) {
    fs::create_directories(fs::path(dir + "/" + path).parent_path());
    tessary::testing::writeAll(dir + "/" + path, bytes);
  }
}

// Empty folders and links do not appear in the result, so tests that care about them check them
// separately. A missing folder gives an empty map, because the error code ends the loop instead of
// throwing. The digests come from std::hash and are comparable only within one run of the program.
State stateOf(const std::string& dir) {
  State out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // symlink_status looks at the link itself; status would follow it and count a link to a file
    // as a regular file.
    if (it->symlink_status().type() == fs::file_type::regular) {
      out[fs::relative(it->path(), dir).string()] = std::hash<std::string>{}(readAll(it->path()));
    }
  }
  return out;
}

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    app.id = "hist-" + std::to_string(++n);
    app.dir = tmp.file("apps/" + app.id);
    app.own = true;
    fs::remove_all(histDir(app.id));
    fs::create_directories(app.dir);
    setHistoryHooks({[this](const std::string& id) { closed.push_back(id); }});
  }
  void TearDown() override {
    setHistoryHooks({});
    detail::setStageHook({});
    base::setClockForTest({});
    apphost::setAppNeighbours({});
  }
  // Replaces the app's code files (data and the rest stay).
  void code(const Files& files) {
    for (const auto& f : appFiles(app.dir, WithData::no)) fs::remove(app.dir + "/" + f);
    lay(app.dir, files);
  }
  std::string keep() {
    auto name = snapshot(app);
    EXPECT_TRUE(name.has_value()) << name.error().message();
    return name.value_or("");
  }
  // Versions "one" and "two" kept, the app holding "now".
  std::vector<std::string> twoKeptThenNow() {
    std::vector<std::string> v;
    for (auto text : {"one", "two"}) {
      code({{"index.html", text}});
      v.push_back(keep());
    }
    code({{"index.html", "now"}});
    return v;
  }
  bool staged() const { return fs::exists(app.dir + ".restore-tmp"); }

  TempDir tmp;
  apphost::App app;
  std::vector<std::string> closed;
};

TEST_F(History, UndoWithoutVersionsRefuses) {
  code({{"index.html", "one"}});
  auto before = stateOf(app.dir);
  auto r = revertApp(app);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "there is no earlier version to go back to");
  // A refused Undo has no side effects: no file changes, and the hook that collects ids in closed
  // is not called.
  EXPECT_EQ(stateOf(app.dir), before);
  EXPECT_TRUE(closed.empty());
}

TEST_F(History, UndoPutsTheVersionBackAndUsesItUp) {
  apphost::setAppNeighbours(withHistory({}));
  // These paths are no part of a version: top-level data, attachments and caches at whatever
  // depth. They are laid first, so that v1 includes them and the final comparison shows the Undo
  // left them alone.
  Files others = {{"data/kv.json", "{}"},
                  {"_attached/a.png", "png"},
                  {"__pycache__/m.pyc", "pyc"},
                  {"lib/node_modules/x/i.js", "nm"}};
  lay(app.dir, others);
  code({{"plugin.json", "{}"}, {"index.html", "one"}, {"lib/a.js", "a"}, {"sub/data/d.txt", "d"}});
  auto v1 = stateOf(app.dir);
  std::string first = keep();
  // The inner "data" folder is code; the top one is not.
  EXPECT_TRUE(fs::exists(histDir(app.id) + "/" + first + "/sub/data/d.txt"));
  EXPECT_FALSE(fs::exists(histDir(app.id) + "/" + first + "/data"));
  // Nothing changed since the first keep, yet a second version is made. The Undo below must take
  // this newer one, although both hold the same files.
  std::string second = keep();
  EXPECT_EQ(apphost::snapshots(app.id).size(), 2u);

  code({{"plugin.json", "{}"}, {"index.html", "two"}, {"extra/deep/new.js", "new"}});
  lay(app.dir, {{"data/kv.json", "{\"changed\":1}"}});  // data written after the version
  auto r = revertApp(app);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, second);

  // Undo brings back code and leaves data as it is now. So the expected state is v1 with the
  // changed kv.json, without extra/deep/new.js, which v1 never had.
  auto want = v1;
  want["data/kv.json"] = std::hash<std::string>{}("{\"changed\":1}");
  EXPECT_EQ(stateOf(app.dir), want);
  EXPECT_FALSE(fs::exists(app.dir + "/extra")) << "the folder left empty goes";
  EXPECT_EQ(apphost::snapshots(app.id), std::vector<std::string>{first});
  EXPECT_FALSE(fs::exists(histDir(app.id) + "/" + second));
  EXPECT_FALSE(staged());
  EXPECT_EQ(closed, std::vector<std::string>{app.id});
  EXPECT_EQ(wentBackNote(app.id),
            "Since your last reply the person pressed Undo: the app's files are back to how they "
            "were before your last change. So what you remember changing may not be in the files "
            "any more: read them as they are now before you edit, and do not say a change is "
            "already there without checking.\n\n");
  // Reading the note uses it up, so the agent is told of an Undo once.
  EXPECT_EQ(wentBackNote(app.id), "");
}

TEST_F(History, ThreeUndosEmptyTheList) {
  std::vector<std::string> names;
  for (auto text : {"one", "two", "three"}) {
    code({{"index.html", text}});
    // Each name goes in at the front, so names runs from "three" to "one", the order in which the
    // Undos use the versions up.
    names.insert(names.begin(), keep());
  }
  code({{"index.html", "four"}});
  for (size_t i = 0; i < 3; i++) {
    auto r = revertApp(app);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, names[i]);
  }
  // The text "four" was never kept, and Undo does not keep it either. Three versions therefore
  // allow three Undos, after which there is nothing to step back or forward to.
  EXPECT_EQ(readAll(app.dir + "/index.html"), "one");
  EXPECT_TRUE(versions(app.id).empty());
  auto r = revertApp(app);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "there is no earlier version to go back to");
}

TEST_F(History, RestoreKeepsThePresentStateFirst) {
  code({{"index.html", "one"}, {"old.js", "o"}});
  auto v1 = stateOf(app.dir);
  std::string first = keep();
  code({{"index.html", "two"}});
  std::string second = keep();
  code({{"index.html", "three"}, {"later/new.js", "n"}});
  auto present = stateOf(app.dir);

  ASSERT_TRUE(restoreApp(app, first).has_value());
  EXPECT_EQ(stateOf(app.dir), v1);
  EXPECT_FALSE(fs::exists(app.dir + "/later"));
  // The list runs newest first. Two versions were kept by hand and restore added the state it was
  // about to replace, which makes three with that state at the front. This is where restore
  // differs from Undo: it uses no version up and can itself be undone.
  auto vs = versions(app.id);
  ASSERT_EQ(vs.size(), 3u);
  EXPECT_EQ(stateOf(histDir(app.id) + "/" + vs[0].at), present);
  EXPECT_EQ(vs[1].at, second);
  EXPECT_EQ(vs[2].at, first) << "the restored version stays";
  EXPECT_GT(vs[0].when, 0);
  EXPECT_NE(wentBackNote(app.id).find("restored an earlier version from History"),
            std::string::npos);
}

TEST_F(History, RestoreRefusesWhatIsNoVersion) {
  code({{"index.html", "one"}});
  keep();
  fs::create_directories(histDir(app.id) + "/deleted-20250101T000000.000");
  fs::create_directories(histDir(app.id) + "/build-chats");
  fs::create_directories(histDir(app.id) + "/discuss");
  code({{"index.html", "two"}});
  auto before = stateOf(app.dir);
  // The names cover three kinds: empty or path-like ones that could lead out of the history
  // folder, folders that exist there but hold no version, and a well-formed stamp with no folder
  // behind it.
  for (std::string name : {"", ".", "..", "a/b", "../x", "deleted-20250101T000000.000", "build-chats",
                           "discuss", "20990101T000000.000"}) {
    SCOPED_TRACE(name);
    auto st = restoreApp(app, name);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "no such version");
    EXPECT_EQ(stateOf(app.dir), before);
    // Still one version: the refusal comes before the present state is kept, and the three other
    // folders are not listed.
    EXPECT_EQ(versions(app.id).size(), 1u);
  }
}

// An Undo or Restore that names the newest version the page saw acts only
// while that is the newest: sent again after its answer was lost, or from a
// page whose list is old, it changes nothing and says why.
TEST_F(History, AChangeThatNamesAnOldNewestIsRefused) {
  std::vector<std::string> v;  // oldest first
  for (auto text : {"one", "two", "three"}) {
    code({{"index.html", text}});
    v.push_back(keep());
  }
  code({{"index.html", "now"}});
  auto undo = [&](const std::string& newest) -> base::Status {
    auto r = revertApp(app, newest);
    if (!r) return base::fail(r.error());
    return {};
  };
  struct Step {
    const char* what;
    std::function<base::Status()> act;
    const char* refusal;  // nullptr: done
    const char* page;     // the page afterwards
  };
  const Step steps[] = {
      {"Undo of the newest", [&] { return undo(v[2]); }, nullptr, "three"},
      {"the same Undo again", [&] { return undo(v[2]); }, kUndoneAlready, "three"},
      {"an Undo naming an older one", [&] { return undo(v[0]); }, kStaleUndo, "three"},
      {"a Restore from a list whose newest is gone", [&] { return restoreApp(app, v[0], v[2]); },
       kStaleRestore, "three"},
      {"a Restore from the list as it is", [&] { return restoreApp(app, v[0], v[1]); }, nullptr,
       "one"},
      {"the same Restore again", [&] { return restoreApp(app, v[0], v[1]); }, nullptr, "one"},
      {"another Restore from the list before the restore", [&] { return restoreApp(app, v[1], v[1]); },
       kStaleRestore, "one"},
      {"an Undo from the list before the restore", [&] { return undo(v[1]); }, kStaleUndo, "one"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto before = snapshots(app.id);
    auto st = s.act();
    if (s.refusal) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), s.refusal);
      EXPECT_EQ(snapshots(app.id), before);
    } else {
      ASSERT_TRUE(st.has_value()) << st.error().message();
    }
    EXPECT_EQ(readAll(app.dir + "/index.html"), s.page);
  }
  // One version kept by the one restore: an Undo takes the restore back.
  auto kept = snapshots(app.id);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[1], v[1]);
  ASSERT_TRUE(revertApp(app, kept[0]).has_value());
  EXPECT_EQ(readAll(app.dir + "/index.html"), "three");
  // A version used up and then one kept after it: the list changed.
  code({{"index.html", "changed"}});
  std::string newer = keep();
  auto r = revertApp(app, kept[0]);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kStaleUndo);
  EXPECT_EQ(readAll(app.dir + "/index.html"), "changed");
}

// What `count` senders, each sending `send(i)` at once, were answered:
// "done" or the refusal's words.
template <typename Send>
std::vector<std::string> sentAtOnce(int count, Send send) {
  std::vector<std::string> answers(static_cast<size_t>(count));
  std::vector<std::thread> senders;
  for (int i = 0; i < count; i++) {
    senders.emplace_back([&, i] {
      auto st = send(i);
      answers[static_cast<size_t>(i)] = st ? "done" : st.error().message();
    });
  }
  for (auto& t : senders) t.join();
  return answers;
}

// The same Restore sent again (its answer lost), from several requests at
// once, is done once and answered as done: one version of the state before
// it is kept. Once that version is gone, the Restore is from an old list.
TEST_F(History, OneRestoreSentManyTimesIsDoneOnce) {
  auto v = twoKeptThenNow();
  constexpr int kSenders = 6;
  auto answers = sentAtOnce(kSenders, [&](int) { return restoreApp(app, v[0], v[1]); });
  EXPECT_EQ(answers, std::vector<std::string>(kSenders, "done"));
  EXPECT_EQ(readAll(app.dir + "/index.html"), "one");
  auto kept = snapshots(app.id);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(readAll(histDir(app.id) + "/" + kept[0] + "/index.html"), "now");

  // Sent later still, it is done as well; the state is as it left it.
  ASSERT_TRUE(restoreApp(app, v[0], v[1]).has_value());
  EXPECT_EQ(snapshots(app.id), kept);

  // A change kept since (a build, a hand edit): the same Restore again is
  // from an old list, and puts nothing back.
  code({{"index.html", "edited"}});
  std::string edited = keep();
  auto st = restoreApp(app, v[0], v[1]);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), kStaleRestore);
  EXPECT_EQ(readAll(app.dir + "/index.html"), "edited");
  EXPECT_EQ(snapshots(app.id).front(), edited);
}

// Two tabs with the same list restoring two versions at once, each sent
// again: the first to come puts its version back and its repeats are
// answered as done; the other tab's, from a list that is old now, are
// refused, and undo nothing of it.
TEST_F(History, TwoRestoresOfOneListAtOnceOneIsDone) {
  std::vector<std::string> v;
  for (auto text : {"one", "two", "three"}) {
    code({{"index.html", text}});
    v.push_back(keep());
  }
  code({{"index.html", "now"}});
  const std::string wanted[] = {v[0], v[1]};
  constexpr int kEach = 3;
  auto answers = sentAtOnce(2 * kEach, [&](int i) { return restoreApp(app, wanted[i % 2], v[2]); });
  const int won = answers[0] == "done" ? 0 : 1;
  for (int i = 0; i < 2 * kEach; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i], i % 2 == won ? "done" : kStaleRestore);
  }
  EXPECT_EQ(readAll(app.dir + "/index.html"), won == 0 ? "one" : "two");
  EXPECT_EQ(snapshots(app.id).size(), 4u);
}

// The same Undo from several requests at once goes back once.
TEST_F(History, OneUndoSentManyTimesAtOnceGoesBackOnce) {
  auto v = twoKeptThenNow();
  constexpr int kSenders = 6;
  auto answers = sentAtOnce(kSenders, [&](int) { return revertApp(app, v[1]); });
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "done"), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), kUndoneAlready), kSenders - 1);
  EXPECT_EQ(readAll(app.dir + "/index.html"), "two");
  EXPECT_EQ(snapshots(app.id), std::vector<std::string>{v[0]});
}

TEST_F(History, TheNewestTwentyStay) {
  // The clock stands still unless the test moves it, so the keeps below all ask for the same
  // instant.
  static int64_t now = 1'700'000'000'000;
  base::setClockForTest([] { return now; });
  std::vector<std::string> names;
  for (int i = 0; i < 21; i++) {
    code({{"index.html", "v" + std::to_string(i)}});
    names.push_back(keep());
  }
  // One instant: each name one millisecond after the one before.
  EXPECT_EQ(stampTime(names[1]) - stampTime(names[0]), 1);
  auto kept = snapshots(app.id);
  // With 21 keeps and room for 20, the oldest, v0, is dropped and names[1] becomes the last in the
  // list.
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.back(), names[1]);
  EXPECT_FALSE(fs::exists(histDir(app.id) + "/" + names[0]));

  // Restoring the oldest of 20: its files come back, its folder is trimmed.
  code({{"index.html", "now"}});
  // The 21 names already reach 20 ms past the frozen instant. A full second puts the next one
  // clearly after them, stamped from the clock itself.
  now += 1000;
  // Restore keeps the present state as a 21st version, and the trim then drops names[1], the very
  // version being restored. Its files must be in hand before the trim, or there would be nothing
  // left to put back.
  ASSERT_TRUE(restoreApp(app, names[1]).has_value());
  EXPECT_EQ(readAll(app.dir + "/index.html"), "v1");
  kept = snapshots(app.id);
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(readAll(histDir(app.id) + "/" + kept[0] + "/index.html"), "now");
  EXPECT_EQ(std::count(kept.begin(), kept.end(), names[1]), 0);
}

// The clock set back after versions were kept (a wrong clock put right):
// a version kept then is still the newest, so the Undo after a Restore
// takes the Restore back, the Restore sent again is known as done, and the
// trimming drops the oldest, not the one just kept.
TEST_F(History, AVersionKeptAfterTheClockWentBackIsTheNewest) {
  static int64_t now = 1'700'000'000'000;
  base::setClockForTest([] { return now; });
  code({{"index.html", "one"}});
  std::string first = keep();
  now += 1000;
  code({{"index.html", "two"}});
  std::string second = keep();
  code({{"index.html", "three"}});

  now -= 3'600'000;
  ASSERT_TRUE(restoreApp(app, first, second).has_value());
  EXPECT_EQ(readAll(app.dir + "/index.html"), "one");
  auto kept = snapshots(app.id);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(stampTime(kept[0]), stampTime(second) + 1) << kept[0];
  EXPECT_EQ(readAll(histDir(app.id) + "/" + kept[0] + "/index.html"), "three");
  auto again = restoreApp(app, first, second);
  EXPECT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(snapshots(app.id), kept);
  auto undone = revertApp(app, kept[0]);
  ASSERT_TRUE(undone.has_value()) << undone.error().message();
  EXPECT_EQ(*undone, kept[0]);
  EXPECT_EQ(readAll(app.dir + "/index.html"), "three");

  // Eighteen more kept, and one over twenty, all with the clock behind.
  for (int i = 0; i < 19; i++) {
    SCOPED_TRACE(i);
    code({{"index.html", "k" + std::to_string(i)}});
    std::string name = keep();
    auto list = snapshots(app.id);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), name);
    EXPECT_EQ(readAll(histDir(app.id) + "/" + name + "/index.html"), "k" + std::to_string(i));
  }
  kept = snapshots(app.id);
  EXPECT_EQ(kept.size(), 20u);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), first), 0);
  EXPECT_EQ(kept.back(), second);
}

TEST_F(History, LinksOutOfTheAppAreInNoVersionAndNeverWrittenThrough) {
  std::string outside = tmp.file("outside");
  lay(outside, {{"secret.txt", "s"}, {"dir/f.txt", "f"}});
  code({{"index.html", "one"}, {"lib/a.js", "a"}});
  fs::create_symlink(outside + "/secret.txt", app.dir + "/link.txt");
  fs::create_symlink(outside + "/dir", app.dir + "/linkdir");
  std::string v = keep();
  EXPECT_EQ(stateOf(histDir(app.id) + "/" + v),
            (State{{"index.html", std::hash<std::string>{}("one")},
                   {"lib/a.js", std::hash<std::string>{}("a")}}));
  // Asked about the link itself: a plain exists would follow it and could miss a link whose target
  // is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(histDir(app.id) + "/" + v + "/linkdir")));

  // "lib" is now a link out of the app: putting lib/a.js back must not
  // write through it; the app stays as it was and the version stays.
  fs::remove_all(app.dir + "/lib");
  fs::create_symlink(outside + "/dir", app.dir + "/lib");
  // Writing lib/a.js through the link would show up here as a new dir/a.js in the outside folder.
  auto outsideBefore = stateOf(outside);
  auto before = stateOf(app.dir);
  auto r = revertApp(app);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(stateOf(outside), outsideBefore);
  EXPECT_EQ(stateOf(app.dir), before);
  // stateOf skips links, so the equal states above say nothing about this one.
  EXPECT_TRUE(fs::is_symlink(app.dir + "/link.txt"));
  EXPECT_EQ(snapshots(app.id), std::vector<std::string>{v});
  EXPECT_FALSE(staged());
}

TEST_F(History, KeysMapToTheirFolders) {
  struct Case {
    std::string key, rest;
  } cases[] = {
      {"space:home-1", "desk-spaces/home-1"},
      {"space:Home", "desk-apps-history/space:Home"},
      {"agent:", "desk-agent/_all"},
      {"agent: _all ", "desk-agent/_all"},
      {"agent:ops", "desk-agent/ops"},
      {"tessary:fix", "desk-doctor"},
      {"comp:lib_1/card", "component-builds/lib_1/card"},
      {"mod:ws/m-1", "module-builds/ws/m-1"},
      {"comp:nolib", "desk-apps-history/comp:nolib"},
      {"notes", "desk-apps-history/notes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(histDir(c.key), core::DataDir() + "/" + c.rest);
  }
}

TEST_F(History, WentBackNoteNamesTheLastFive) {
  for (int i = 1; i <= 6; i++) noteWentBack(app.id, "step " + std::to_string(i));
  std::string note = wentBackNote(app.id);
  // Six steps are noted and the first is forgotten. Searching backwards from position 0 can match
  // only at the start, so this tests a prefix.
  EXPECT_EQ(note.rfind("Since your last reply the person step 2; then step 3; then step 4; then "
                       "step 5; then step 6. So what",
                       0),
            0u)
      << note;
  EXPECT_EQ(wentBackNote(app.id), "");
}

// ---- the desk operations --------------------------------------------------

TEST_F(History, DeskOpsAnswerAsTheRouterExpects) {
  registerHistoryOps();
  apphost::setAppNeighbours(withHistory({}));
  core::Config cfg = core::Defaults();
  cfg.PluginsRepo = tmp.file("repo");
  cfg.AppsDir = tmp.file("apps");
  auto desk = apphost::Desk::NewDesk(cfg);
  code({{"plugin.json", "{}"}, {"index.html", "one"}});
  std::string v = keep();
  code({{"plugin.json", "{}"}, {"index.html", "two"}});
  keep();

  auto call = [&](const char* op, base::json body) {
    const OpHandler* h = findOp(op);
    EXPECT_NE(h, nullptr);
    base::Request r;
    auto w = (*h)(*desk, r, body);
    auto j = base::parseJSON(w.body);
    EXPECT_TRUE(j.has_value());
    return std::make_pair(w.status, j.value_or(base::json()));
  };
  auto [st, list] = call("versions", {{"id", app.id}, {"at", ""}});
  EXPECT_EQ(st, 200);
  ASSERT_EQ(list["versions"].size(), 2u);
  EXPECT_EQ(list["versions"][1]["at"], v);
  EXPECT_EQ(list["versions"][1]["when"], stampTime(v));
  // The app records count the versions through the hook.
  auto rec = apphost::app(desk->dirs(), app.id);
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  EXPECT_EQ(rec->snapshots, 2);

  auto [st2, undo] = call("revert", {{"id", app.id}});
  EXPECT_EQ(st2, 200);
  EXPECT_EQ(undo["ok"], true);
  EXPECT_EQ(undo["snapshots"], 1);

  auto [st3, restored] = call("restore", {{"id", app.id}, {"at", v}});
  EXPECT_EQ(st3, 200);
  EXPECT_EQ(restored["ok"], true);
  EXPECT_EQ(restored["versions"].size(), 2u);
  EXPECT_EQ(readAll(app.dir + "/index.html"), "one");

  auto [st4, bad] = call("restore", {{"id", app.id}, {"at", "nope"}});
  EXPECT_EQ(st4, 200);
  EXPECT_EQ(bad, (base::json{{"ok", false}, {"error", "no such version"}}));
  // Refused for an old list: the list as it is comes with the words.
  auto [st7, stale] = call("restore", {{"id", app.id}, {"at", v}, {"newest", v}});
  EXPECT_EQ(st7, 200);
  EXPECT_EQ(stale["ok"], false);
  EXPECT_EQ(stale["error"], kStaleRestore);
  EXPECT_EQ(stale["versions"], restored["versions"]);
  auto [st8, again] = call("revert", {{"id", app.id}, {"at", v}});
  EXPECT_EQ(again["error"], kStaleUndo);
  EXPECT_EQ(again["versions"], restored["versions"]);
  call("revert", {{"id", app.id}});
  call("revert", {{"id", app.id}});
  auto [st5, none] = call("revert", {{"id", app.id}});
  EXPECT_EQ(none["error"], "there is no earlier version to go back to");
  auto [st6, missing] = call("versions", {{"id", "no-such-app"}});
  EXPECT_EQ(st6, 400);
  EXPECT_EQ(missing["ok"], false);
}

// Another tab's asks on an app while its Undo has the app's files out (its
// manifest with them) wait for the Undo, and answer as for the app after
// it, not "no app": the versions, the same Undo again, a Restore from the
// list before, and a delete, which takes the app whole.
TEST_F(History, AsksDuringAnUndoFindTheAppAsTheUndoLeftIt) {
  registerHistoryOps();
  registerAppOps();
  apphost::setAppNeighbours(withHistory({}));
  core::Config cfg = core::Defaults();
  cfg.PluginsRepo = tmp.file("repo");
  cfg.AppsDir = tmp.file("apps");
  auto desk = apphost::Desk::NewDesk(cfg);
  std::vector<std::string> v;
  for (auto text : {"one", "two"}) {
    code({{"plugin.json", "{}"}, {"index.html", text}});
    v.push_back(keep());
  }
  code({{"plugin.json", "{}"}, {"index.html", "now"}});

  struct Ask {
    const char* op;
    base::json body;
    base::json answer;  // its "ok" and "error", "versions" as counted
  };
  std::vector<Ask> asks = {
      {"versions", {{"id", app.id}}, {{"ok", true}, {"versions", 1}}},
      {"revert", {{"id", app.id}, {"at", v[1]}}, {{"ok", false}, {"error", kUndoneAlready}, {"versions", 1}}},
      {"restore",
       {{"id", app.id}, {"at", v[0]}, {"newest", v[1]}},
       {{"ok", false}, {"error", kStaleRestore}, {"versions", 1}}},
      {"delete", {{"id", app.id}}, {{"ok", true}}},
  };
  std::vector<base::json> answers;
  auto undone = tessary::testing::duringUndo(
      "moved-old",
      [&] {
        for (const auto& a : asks) {
          base::Request r;
          r.method = "POST";
          r.body = base::toJSON(a.body);
          auto w = appsAPI(*desk, r, a.op);
          base::json got = base::parseJSON(w.body).value_or(base::json());
          base::json seen = {{"ok", got.value("ok", false)}};
          if (got.contains("error")) seen["error"] = got["error"];
          if (got.contains("versions")) seen["versions"] = got["versions"].size();
          answers.push_back(seen);
        }
      },
      [&] { return revertApp(app, v[1]); });
  setOwnAppCheck({});
  ASSERT_TRUE(undone.has_value()) << undone.error().message();
  ASSERT_EQ(answers.size(), asks.size());
  for (size_t i = 0; i < asks.size(); ++i) {
    SCOPED_TRACE(asks[i].op);
    EXPECT_EQ(answers[i], asks[i].answer);
  }
  // Deleted whole, as the Undo left it.
  EXPECT_FALSE(fs::exists(app.dir));
  std::vector<std::string> gone;
  for (const auto& x : trash(*desk)) {
    if (x.id == app.id) gone.push_back(x.at);
  }
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(readAll(histDir(app.id) + "/" + gone[0] + "/index.html"), "two");
  EXPECT_EQ(snapshots(app.id), std::vector<std::string>{v[0]});
}

// The program's own Python for the app runs the code an Undo or a Restore
// put back, the modules its main.py imports too, and a delete stops it.
TEST_F(History, TheProgramsPythonRunsTheCodePutBack) {
  auto write = [&](int n) {
    code({{"plugin.json", R"({"name":"Calc","permissions":["python"]})"},
          {"index.html", "<p>calc</p>"},
          {"main.py", "import os\nimport helper\n\n"
                      "def answer(a):\n    return helper.N\n\n"
                      "def pid(a):\n    return os.getpid()\n"},
          {"helper.py", "N = " + std::to_string(n) + "\n"}});
  };
  write(1);
  const std::string first = keep();
  write(2);
  keep();
  write(3);
  tessary::testing::Program program(tmp, "{}", {{"CORVANE_DATA", core::DataDir()}});
  auto st = program.start();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto call = [&](const char* function) {
    std::string host = app.id + ".localhost:" + std::to_string(program.deskPort());
    auto r = program.request("POST", "/bridge/" + app.id + "/py", host);
    r.headers.emplace_back("Origin", "http://" + host);
    r.body = base::toJSON(base::json{{"function", function}, {"args", base::json::object()}});
    auto got = base::httpRequest(r);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
    auto j = base::json::parse(got ? got->body : "", nullptr, false);
    EXPECT_EQ(j.value("ok", false), true) << (got ? got->body : "");
    return j.value("result", base::json());
  };
  auto asked = [&](const char* op, const base::json& body) {
    auto j = base::json::parse(program.post(std::string("/api/apps/") + op, base::toJSON(body)).body, nullptr,
                               false);
    EXPECT_EQ(j.value("ok", false), true) << op << ": " << j.dump();
  };
  EXPECT_EQ(call("answer"), 3);
  asked("revert", {{"id", app.id}});
  EXPECT_EQ(call("answer"), 2) << "the Undo's code runs";
  asked("restore", {{"id", app.id}, {"at", first}});
  EXPECT_EQ(call("answer"), 1) << "the restored code runs";

  auto pid = call("pid");
  ASSERT_TRUE(pid.is_number_integer()) << pid.dump();
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid.get<pid_t>(), 0));
  ASSERT_GE(fd, 0) << "the app's Python runs";
  asked("delete", {{"id", app.id}});
  pollfd ended{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 30'000), 1) << "the deleted app's Python still runs";
  ::close(fd);
}

// ---- stopped part-way -----------------------------------------------------

// Runs `op` in a child that is stopped part-way by `stop` (called in the
// parent with the child's pid), then lets the next history call tidy up.
void runAndStop(const std::function<void()>& op, const std::function<void(pid_t)>& stop) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child has a copy of the whole test process. It leaves through _exit, so that no fixture
    // is torn down and no test output is flushed a second time.
    op();
    ::_exit(0);
  }
  stop(pid);
  int status = 0;
  // How the child ended is not judged, as it may finish before the kill arrives. Until this wait
  // its pid cannot be reused, so a late kill hits no other process.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

class StoppedUndo : public History {
 protected:
  // Version: state A; present: state B. Each of `n` files differs.
  void layOut(int n, size_t size) {
    // Everything of an earlier run goes first, the stage and the versions included, so that
    // repeated runs start from the same files.
    fs::remove_all(app.dir);
    fs::remove_all(app.dir + ".restore-tmp");
    fs::remove_all(histDir(app.id));
    const std::string block(size, 'x');
    // The big files are written from the one block: making all their bytes
    // first (50 MB at once) took longer than writing them.
    auto layState = [&](char s) {
      // only-A.txt and only-B.txt each exist in one state. An Undo from B to A therefore has to
      // delete a file as well as add and replace others.
      code({{"plugin.json", "{}"}, {std::string("only-") + s + ".txt", "only"}});
      fs::create_directories(app.dir + "/big");
      for (int i = 0; i < n; i++) {
        std::ofstream out(app.dir + "/big/f" + std::to_string(i) + ".bin",
                          std::ios::binary | std::ios::trunc);
        // The state letter and the number come first, so every big file differs between A and B,
        // and a single file from the wrong state changes the comparison.
        out << s << i << block;
        ASSERT_TRUE(out.flush()) << i;
      }
    };
    // Laid once, before either state, so a and b both contain it; the version does not.
    lay(app.dir, {{"data/kv.json", "{\"keep\":true}"}});
    layState('A');
    oldVersion = keep();
    a = stateOf(app.dir);
    layState('B');
    b = stateOf(app.dir);
  }
  // After the stop and the next call: A whole (the Undo done, its version
  // used up) or B whole (nothing done, the version still there).
  void expectWhole() {
    // Recovery either finishes the Undo or drops it. After that the version list must agree with
    // the files: none left if A is back, the old one still there if B stayed. A mix equals neither
    // map and fails in the second branch.
    recoverHistory(app);
    EXPECT_FALSE(staged());
    auto now = stateOf(app.dir);
    if (now == a) {
      EXPECT_TRUE(snapshots(app.id).empty());
      // The counters add up over several calls; a test that judges single runs sets them back
      // itself.
      done++;
    } else {
      EXPECT_EQ(now, b) << "the app is a mix of two states";
      EXPECT_EQ(snapshots(app.id), std::vector<std::string>{oldVersion});
      untouched++;
    }
  }

  State a, b;
  std::string oldVersion;
  int done = 0, untouched = 0;
};

TEST_F(StoppedUndo, AtEachStepTheAppEndsWhole) {
  // nth says at which announcement of the step the child stops. The table shows the turning point:
  // stopped at "staged" the Undo counts as not done, while from "committed" on recovery carries it
  // through.
  struct Case {
    const char* step;
    int nth;
    bool undone;
  } cases[] = {
      {"staged", 1, false},   {"committed", 1, true}, {"moved-old", 1, true},
      {"installed", 1, true}, {"installed", 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.nth));
    layOut(10, 1000);
    runAndStop(
        [&] {
          int seen = 0;
          // Set after the fork, so the hook exists in the child alone and the parent's recovery
          // runs without it. Leaving with _exit inside it skips destructors, much as a kill would.
          detail::setStageHook([&](std::string_view step) {
            if (step == c.step && ++seen == c.nth) ::_exit(0);
          });
          (void)revertApp(app);
        },
        [](pid_t) {});
    expectWhole();
    EXPECT_EQ(done, c.undone ? 1 : 0);
    done = untouched = 0;
  }
}

// The program carries a killed Undo through as it starts: its very first
// answer finds the app whole. One app for each step, each stopped there, and
// one start of the program for them all (it carries every stage through
// before it serves any app).
TEST_F(StoppedUndo, TheRestartedProgramServesTheAppWholeAtOnce) {
  struct Case {
    const char* step;
    bool undone;
  } cases[] = {{"staged", false}, {"committed", true}, {"moved-old", true}, {"installed", true}};
  const std::string first = app.id;
  std::vector<apphost::App> apps;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // Each step gets its own id and folder, because the stopped stages must all stay in place
    // until the program starts.
    app.id = first + "-" + c.step;
    app.dir = tmp.file("apps/" + app.id);
    layOut(3, 10);
    runAndStop(
        [&] {
          detail::setStageHook([&](std::string_view step) {
            if (step == c.step) ::_exit(0);
          });
          (void)revertApp(app);
        },
        [](pid_t) {});
    // recoverHistory is not called in this test: it would do the work that is expected of the
    // starting program.
    ASSERT_TRUE(staged()) << "the Undo stopped with its stage beside the app";
    apps.push_back(app);
  }
  // The program is pointed at this process's data folder, where the versions and the stopped
  // Undos' records were written.
  tessary::testing::Program program(tmp, "{}", {{"CORVANE_DATA", core::DataDir()}});
  auto st = program.start();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  for (size_t i = 0; i < apps.size(); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.step);
    app = apps[i];
    std::string host = app.id + ".localhost:" + std::to_string(program.deskPort());
    // The two files tell the states apart: exactly one may be served. A 200 for both, or for
    // neither, would mean a mix.
    EXPECT_EQ(program.get("/app/" + app.id + "/only-A.txt", host).status, c.undone ? 200 : 404);
    EXPECT_EQ(program.get("/app/" + app.id + "/only-B.txt", host).status, c.undone ? 404 : 200);
    EXPECT_FALSE(staged());
  }
}

TEST_F(StoppedUndo, KilledAtRandomTheAppEndsWhole) {
  constexpr int kFiles = 200;
  constexpr size_t kSize = 256 * 1024;  // 50 MB in all
  layOut(kFiles, kSize);
  // One undisturbed Undo is timed first, so that the kills fit the speed of the machine.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(revertApp(app).has_value());
  auto took = std::chrono::steady_clock::now() - t0;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();

  std::mt19937 rng(12345);
  // The range goes a fifth past the measured time: for an Undo of 500,000 µs, from 0 to 600,000.
  // Kills can thus fall before, during and after the work. The seed is fixed, but the delays still
  // scale with the measurement.
  std::uniform_int_distribution<int64_t> when(0, us + us / 5);
  for (int run = 0; run < 8; run++) {
    SCOPED_TRACE(run);
    layOut(kFiles, kSize);
    runAndStop([&] { (void)revertApp(app); },
               [&](pid_t pid) {
                 // The moment of the kill is the point of the test.
                 std::this_thread::sleep_for(std::chrono::microseconds(when(rng)));
                 ::kill(pid, SIGKILL);
               });
    expectWhole();
  }
  // How the eight runs divide is left open, since it depends on timing; each must have ended in
  // one of the two states.
  EXPECT_EQ(done + untouched, 8);
}

// A version is listed only while it is whole: an Undo of a large app
// killed as it removes the version it used up, and a keep of a version
// killed as it copies, leave no half version in the list, even before the
// next call tidies up.
TEST_F(StoppedUndo, KilledAtRandomNoHalfVersionIsListed) {
  // Many small files make removing or copying a version a long row of steps, which gives the kill
  // a wide stretch to land in.
  constexpr int kFiles = 3000;
  constexpr size_t kSize = 64;
  using Clock = std::chrono::steady_clock;
  auto us = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
  // Each listed version holds exactly one of these.
  auto wholeVersions = [&](const std::vector<State>& whole) {
    // Looks at the list as the killed child left it, so it has to run before anything that
    // recovers.
    for (const auto& name : snapshots(app.id)) {
      State v = stateOf(histDir(app.id) + "/" + name);
      EXPECT_TRUE(std::find(whole.begin(), whole.end(), v) != whole.end())
          << name << " is listed with " << v.size() << " files";
    }
  };

  // When the Undo has put the last file in and is using the version up.
  layOut(kFiles, kSize);
  State version = stateOf(histDir(app.id) + "/" + oldVersion);
  // The 3,000 big files, plugin.json and only-A.txt make 3,002; data/kv.json is not in the
  // version.
  ASSERT_EQ(version.size(), kFiles + 2u);
  Clock::time_point t0 = Clock::now(), installed;
  detail::setStageHook([&](std::string_view step) {
    // Overwritten at each announcement, so it ends up holding the time of the last one.
    if (step == "installed") installed = Clock::now();
  });
  ASSERT_TRUE(revertApp(app).has_value());
  int64_t from = us(installed - t0), to = us(Clock::now() - t0);
  detail::setStageHook({});

  std::mt19937 rng(2024);
  for (int run = 0; run < 8; run++) {
    SCOPED_TRACE(run);
    layOut(kFiles, kSize);
    // Kills start where the last file was installed and end a little after the Undo returned. With
    // from at 300,000 µs and to at 400,000, the range is 300,000 to 420,000.
    std::uniform_int_distribution<int64_t> when(from, to + (to - from) / 5);
    runAndStop([&] { (void)revertApp(app); },
               [&](pid_t pid) {
                 // The moment of the kill is the point of the test.
                 std::this_thread::sleep_for(std::chrono::microseconds(when(rng)));
                 ::kill(pid, SIGKILL);
               });
    // This must come before expectWhole, whose recovery would tidy away a half version before it
    // could be seen. The map from the first layout still serves, as layOut writes the same bytes
    // each time.
    wholeVersions({version});
    expectWhole();
  }

  // A keep of the present state, killed as it copies.
  layOut(kFiles, kSize);
  State present;
  for (const auto& [path, digest] : b) {
    // b includes the data folder, which a version leaves out, so it is filtered before the two are
    // compared.
    if (!path.starts_with("data/")) present[path] = digest;
  }
  t0 = Clock::now();
  std::string kept = keep();
  int64_t keeping = us(Clock::now() - t0);
  ASSERT_EQ(stateOf(histDir(app.id) + "/" + kept), present);
  for (int run = 0; run < 8; run++) {
    SCOPED_TRACE(run);
    layOut(kFiles, kSize);
    // Here the range starts at 0, because the whole keep is under test and not just its end.
    std::uniform_int_distribution<int64_t> when(0, keeping);
    runAndStop([&] { (void)snapshot(app); },
               [&](pid_t pid) {
                 std::this_thread::sleep_for(std::chrono::microseconds(when(rng)));
                 ::kill(pid, SIGKILL);
               });
    // The old version is listed in any case; the new one may join it only when complete.
    wholeVersions({version, present});
    recoverHistory(app);
    // Checked again because recovery must not turn an unfinished copy into a listed version.
    wholeVersions({version, present});
    for (const auto& e : fs::directory_iterator(histDir(app.id))) {
      // After recovery no entry with a leading dot may remain, so unfinished work does not pile up
      // unseen beside the versions.
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
  }
}

}  // namespace
}  // namespace tessary::builder
