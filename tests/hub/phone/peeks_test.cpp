/*
 * Plays both ends of a peek, where the computer asks the phone for its app list or for one app's
 * files. The desk's request runs on its own thread and blocks, its question appears in the outbox,
 * and the test answers it through /hub/peek, which lets the request finish. Brought files end up
 * in the app's folder, the origins file ties that folder to the phone's app, and the builder's
 * history keeps the version replaced. Hooks for the wait and for the steps of a bring hold a
 * thread at a chosen point, so that races run in a known order.
 */
#include "hub/phone/peeks.h"

#include <future>

#include "hub/apphost/desk.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/history.h"
#include "hub/phone/phone_fixture.h"
#include "hub/phone/second_writer.h"
#include "hub/phone/steps.h"
#include "fakes/slot_builder.h"
#include "test_support.h"

namespace tessary::phone {
namespace {

using namespace std::chrono_literals;
using base::json;
using base::ordered_json;
namespace fs = std::filesystem;
using tessary::testing::LogCapture;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// Adds a desk with empty app folders to the phone fixture, plus helpers for asking and answering.
// The hooks it resets belong to the whole process and may point at a test's locals, so they are
// cleared before the next test.
class Peeks : public phonetest::PhoneTest {
 protected:
  void SetUp() override {
    PhoneTest::SetUp();
    // History is kept by app id in the shared data folder, and several tests reuse "notes" and
    // count its snapshots.
    fs::remove_all(core::DataDir() + "/desk-apps-history");
    cfg = core::Defaults();
    cfg.DeskPort = 0;
    cfg.PluginsRepo = tmp.file("repo");
    cfg.AppsDir = tmp.file("mine");
    desk = apphost::Desk::NewDesk(cfg);
    detail::setPeekWaiter({});
  }
  void TearDown() override {
    detail::setPeekWaiter({});
    detail::setStepHook({});
    builder::detail::setStageHook({});
    builder::setAppOpsNeighbours({});
    apphost::setAppNeighbours({});
    PhoneTest::TearDown();
  }

  // Must run on another thread: phoneAppsAPI returns only when the peek is answered, refused or
  // out of time, and the test has to play the phone meanwhile. The body is turned into text before
  // the thread starts, so the caller's json need not outlive this call.
  std::future<json> desk_op(const json& body) {
    return std::async(std::launch::async, [this, text = base::toJSON(body)] {
      base::Request r;
      r.method = "POST";
      r.body = text;
      return bodyOf(phoneAppsAPI(*desk, r));
    });
  }
  // For requests refused without asking the phone. One that does ask would sit here until its time
  // ran out, since nobody answers.
  json deskNow(const json& body) { return desk_op(body).get(); }

  // Plays the phone: the next peek that shows in the outbox.
  ordered_json nextPeek() {
    for (;;) {
      // The channel is taken before the outbox is read. A peek that arrives between the two then
      // wakes this very channel; taken afterwards, the channel would be a fresh one and the peek
      // would be missed until the next wake.
      auto ch = outboxWaitCh();
      for (auto& item : outbox()) {
        if (item["kind"] == "peek") return item;
      }
      ch->wait({}, 25s);
    }
  }
  base::Response answer(const json& body) { return post("/hub/peek", body); }

  // The phone answers the next peek with `reply` (its id added).
  json askAndAnswer(const json& ask, json reply) {
    // The request has to start first, since its peek's id is made by the hub and the reply must
    // carry it.
    auto asked = desk_op(ask);
    reply["id"] = nextPeek()["id"].get<std::string>();
    EXPECT_EQ(answer(reply).status, 200);
    return asked.get();
  }

  // A whole bring as the phone sees it: asked for by the phone's app id, answered with a bundle of
  // path to text. The id the app gets here may differ and is in the result's app.
  json bring(const std::string& phoneID, const json& files) {
    return askAndAnswer({{"op", "bring"}, {"app", phoneID}}, {{"bundle", {{"id", phoneID}, {"files", files}}}});
  }

  std::string mine() const { return desk->dirs().mine; }

  // Declared before the desk, so the folders are removed only after this fixture has let go of the
  // desk.
  TempDir tmp;
  core::Config cfg;
  std::shared_ptr<apphost::Desk> desk;
};

TEST_F(Peeks, TheListNeedsAnOpenPhone) {
  EXPECT_EQ(deskNow({{"op", "list"}}), json({{"ok", false}, {"error", "no phone is paired with this computer"}}));
  // Paired, but last seen 40 s ago, which is too long to count as open. The empty outbox below
  // shows that the phone wasn't even asked.
  seenAgo(40'000);
  EXPECT_EQ(deskNow({{"op", "list"}}),
            json({{"ok", false}, {"error", "open Tessary on your phone: it answers only while it is open"}}));
  EXPECT_TRUE(outbox().empty());
  seenAgo(0);
  // With the phone open again, the error can only be about the op.
  EXPECT_EQ(deskNow({{"op", "look"}}), json({{"ok", false}, {"error", "unknown op"}}));
  base::Request r;
  r.body = std::string(10'001, ' ');
  auto w = phoneAppsAPI(*desk, r);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(bodyOf(w), json({{"ok", false}, {"error", "request too large"}}));
}

// A link changed here moves the app's origin with it and nothing else; a
// change of an app that came from no phone, or a delete, writes nothing.
TEST_F(Peeks, AnOriginFollowsTheAppsLink) {
  setPhoneOrigin("notes", "phone-notes");
  setPhoneOrigin("todo", "phone-todo");
  const std::string file = core::DataDir() + "/phone-origins.json";
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    const char* stored;
  } cases[] = {
      {"a move", "notes", "my-notes", R"({"my-notes":"phone-notes","todo":"phone-todo"})"},
      {"an app from no phone", "other", "mine", R"({"my-notes":"phone-notes","todo":"phone-todo"})"},
      {"a delete keeps it", "todo", "", R"({"my-notes":"phone-notes","todo":"phone-todo"})"},
      {"back again", "my-notes", "notes", R"({"notes":"phone-notes","todo":"phone-todo"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renamePhoneOrigin(c.from, c.to);
    EXPECT_EQ(readAll(file), c.stored);
  }
}

TEST_F(Peeks, TheListMarksAppsAlreadyHere) {
  seenAgo(0);
  fs::create_directories(mine() + "/my-notes");
  writeAll(mine() + "/my-notes/plugin.json", R"({"name":"Notes"})");
  // The first argument is the app's id here and the second its id on the phone: the phone's
  // "notes" is this computer's "my-notes".
  setPhoneOrigin("my-notes", "notes");
  setPhoneOrigin("deleted", "todo");
  auto asked = desk_op({{"op", "list"}});
  ordered_json peek = nextPeek();
  // The list leaves out the op; only the whole item, fetched below, tells the phone what is asked.
  EXPECT_EQ(peek.size(), 4u);  // kind, id, name "", at
  EXPECT_EQ(peek["name"], "");
  std::string id = peek["id"];
  EXPECT_EQ(id.size(), 16u);
  auto full = call("GET", "/hub/outbox/item?kind=peek&id=" + id);
  EXPECT_EQ(full.body, R"({"kind":"peek","id":")" + id + R"(","name":"","at":)" + std::to_string(now.load()) +
                           R"(,"op":"apps"})");
  // The phone's entries pass through with keys the hub doesn't know, and an entry that is no
  // object, "odd", is kept as it is.
  auto w = call("POST", "/hub/peek",
                R"({"id":")" + id + R"(","apps":[{"id":"notes","zeta":1,"alpha":2},{"id":"todo"},"odd"]})");
  EXPECT_EQ(bodyOf(w), json({{"ok", true}}));
  json got = asked.get();
  EXPECT_EQ(got, json::parse(R"({"ok":true,"apps":[{"id":"notes","zeta":1,"alpha":2,"here":"my-notes"},{"id":"todo"},"odd"]})"));
  EXPECT_TRUE(outbox().empty());
  // Listing doesn't tidy the origins: the entry of the deleted app is still there.
  EXPECT_EQ(readAll(core::DataDir() + "/phone-origins.json"), R"({"deleted":"todo","my-notes":"notes"})");
  EXPECT_EQ(tessary::testing::modeOf(core::DataDir() + "/phone-origins.json") & 0777, 0644u);

  // An answer that is not JSON lists nothing.
  auto again = desk_op({{"op", "list"}});
  std::string next = nextPeek()["id"];
  // The body itself parses, but apps is text instead of a list. The phone still gets 200 and the
  // desk an empty list, not an error.
  ASSERT_EQ(call("POST", "/hub/peek", R"({"id":")" + next + R"(","apps":"no"})").status, 200);
  EXPECT_EQ(again.get(), json({{"ok", true}, {"apps", json::array()}}));
}

TEST_F(Peeks, RefusalsTimeOutsAndLateAnswers) {
  seenAgo(0);
  struct Case {
    json reply;
    std::string error;
  } cases[] = {
      {{{"refused", "off"}}, "the phone doesn't share its apps: on the phone, Settings → Let my computer see this phone's apps"},
      {{{"refused", "busy"}}, "the phone said no: busy"},
  };
  // "off" has a message of its own that says what to change on the phone; any other word is handed
  // on, as "busy" is.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(askAndAnswer({{"op", "list"}}, c.reply), json({{"ok", false}, {"error", c.error}}));
  }

  // The 45 s run out once the test says so: the peek is still open until then.
  std::promise<void> waiting;
  WakeChannel timeUp;
  // Takes the place of the real wait: it reports that it was entered, blocks until timeUp closes,
  // then returns false, which the asker takes as no answer in time. No test has to last 45 s.
  detail::setPeekWaiter([&](WakeChannel&, std::stop_token, std::chrono::milliseconds limit) {
    EXPECT_EQ(limit, 45s);
    waiting.set_value();
    timeUp.wait({}, 60s);
    return false;
  });
  auto asked = desk_op({{"op", "list"}});
  // Without this the pending list could be read before the peek was made.
  waiting.get_future().wait();
  auto open = peekPending();
  ASSERT_EQ(open.size(), 1u);
  std::string id = open[0]["id"];
  timeUp.close();
  EXPECT_EQ(asked.get(), json({{"ok", false},
                               {"error", "the phone did not answer: is Tessary open there, and is the phone online?"}}));
  // A peek that ran out of time is withdrawn, so the answer that follows finds no question and
  // gets 404.
  EXPECT_TRUE(peekPending().empty());
  auto late = answer({{"id", id}, {"apps", json::array()}});
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ(hubError(late), "nothing asked");

  struct Bad {
    std::string body;
    // The oversized body is only spaces. It gets "too big" and not "which request?", so the size
    // is checked before the JSON is read.
    std::string error;
  } bad[] = {{"not json", "which request?"}, {R"({"apps":[]})", "which request?"},
             {std::string(20'000'001, ' '), "too big"}};
  for (const auto& b : bad) {
    auto w = call("POST", "/hub/peek", b.body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(hubError(w), b.error);
  }
}

TEST_F(Peeks, ASecondAnswerChangesNothing) {
  seenAgo(0);
  // The asker holds on after the first answer until the second is in.
  std::promise<void> answered;
  WakeChannel release;
  // Does the real wait, then keeps the asker from returning. That leaves a moment in which the
  // peek is answered but not yet finished, the one the second answer has to hit.
  detail::setPeekWaiter([&](WakeChannel& done, std::stop_token stop, std::chrono::milliseconds limit) {
    bool got = done.wait(stop, limit);
    answered.set_value();
    release.wait({}, 60s);
    return got;
  });
  auto asked = desk_op({{"op", "list"}});
  std::string id = nextPeek()["id"];
  ASSERT_EQ(answer({{"id", id}, {"apps", {{{"id", "first"}}}}}).status, 200);
  answered.get_future().wait();
  EXPECT_TRUE(outbox().empty());  // answered: no longer offered
  EXPECT_FALSE(peekItem(id).has_value());
  // The phone may send its answer twice, so the repeat gets a plain ok while the asker is still
  // there; once the asker has gone, as in the test above, it is 404.
  auto second = answer({{"id", id}, {"apps", {{{"id", "second"}}}}});
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(bodyOf(second), json({{"ok", true}}));
  release.close();
  // The first answer stands, although the second came before the asker had read its result.
  EXPECT_EQ(asked.get(), json({{"ok", true}, {"apps", {{{"id", "first"}}}}}));
}

TEST_F(Peeks, BringingSkipsUnsafeFilesAndKeepsTheOldVersion) {
  seenAgo(0);
  // The id is refused before a peek is made, which is why nobody has to answer.
  EXPECT_EQ(deskNow({{"op", "bring"}, {"app", "../x"}}), json({{"ok", false}, {"error", "which app?"}}));
  EXPECT_EQ(askAndAnswer({{"op", "bring"}, {"app", "notes"}}, {{"bundle", {{"id", "notes"}}}}),
            json({{"ok", false}, {"error", "the phone sent no app"}}));
  // Both entries are skipped, one for lying under data/ and one because its content is a number
  // and not text, so nothing is left to bring.
  EXPECT_EQ(bring("notes", {{"data/kv.json", "{}"}, {"n", 1}}),
            json({{"ok", false}, {"error", "the phone's app had no files to bring"}}));

  LogCapture::get().take();
  // Seven entries, of which three are written: data/kv.json, ../x, $HOME and the 6,000,000-byte
  // file are skipped without failing the bring. The log line below counts the three.
  json files = {
      {"plugin.json", R"({"name":"Notes","inbox":{"key":"k"},"entry":"index.html"})"},
      {"index.html", "<p>one</p>"},
      {"js/app.js", "go()"},
      {"data/kv.json", R"({"secret":1})"},
      {"../x", "out"},
      {"$HOME", "odd"},
      {"big.txt", std::string(6'000'000, 'b')},
  };
  json got = bring("notes", files);
  ASSERT_EQ(got["ok"], true) << got;
  EXPECT_EQ(got["app"]["id"], "notes");
  std::string dir = mine() + "/notes";
  EXPECT_EQ(readAll(dir + "/index.html"), "<p>one</p>");
  EXPECT_EQ(readAll(dir + "/js/app.js"), "go()");
  // The manifest is not copied as sent: the phone's inbox is taken out, and the rest is written
  // with sorted keys and an indent of two.
  EXPECT_EQ(readAll(dir + "/plugin.json"), "{\n  \"entry\": \"index.html\",\n  \"name\": \"Notes\"\n}\n");
  for (const char* gone : {"data/kv.json", "big.txt", "$HOME"}) EXPECT_FALSE(fs::exists(dir + "/" + gone)) << gone;
  EXPECT_FALSE(fs::exists(mine() + "/x"));
  EXPECT_EQ(tessary::testing::modeOf(dir + "/index.html") & 0777, 0644u);
  EXPECT_TRUE(LogCapture::get().contains("phone: brought notes here as notes (3 files)"));
  EXPECT_EQ(readPhoneOrigins(), (std::map<std::string, std::string>{{"notes", "notes"}}));

  // The person changes the app; a second bring updates the same app and
  // keeps the change as a version to go back to.
  writeAll(dir + "/index.html", "<p>mine</p>");
  got = bring("notes", {{"index.html", "<p>two</p>"}});
  ASSERT_EQ(got["ok"], true) << got;
  EXPECT_EQ(got["app"]["id"], "notes");
  EXPECT_EQ(readAll(dir + "/index.html"), "<p>two</p>");
  EXPECT_EQ(readAll(dir + "/js/app.js"), "go()");  // not on the phone any more: stays
  // One version, not two: the first bring made a new app and had nothing to keep, the second kept
  // the folder as the person had changed it.
  auto kept = builder::snapshots("notes");
  ASSERT_EQ(kept.size(), 1u);
  auto app = apphost::app(desk->dirs(), "notes");
  ASSERT_TRUE(app.has_value());
  ASSERT_TRUE(builder::restoreApp(*app, kept[0]).has_value());
  EXPECT_EQ(readAll(dir + "/index.html"), "<p>mine</p>");

  // The list shows the copy while it exists; once deleted, the next bring
  // makes a new app.
  EXPECT_EQ(askAndAnswer({{"op", "list"}}, {{"apps", {{{"id", "notes"}}}}}),
            json({{"ok", true}, {"apps", {{{"id", "notes"}, {"here", "notes"}}}}}));
  // The origin entry stays behind when the folder goes, so "here" has to depend on the folder as
  // well.
  fs::remove_all(dir);
  EXPECT_EQ(askAndAnswer({{"op", "list"}}, {{"apps", {{{"id", "notes"}}}}}),
            json({{"ok", true}, {"apps", {{{"id", "notes"}}}}}));
  got = bring("notes", {{"plugin.json", R"({"name":"Notes"})"}});
  // The deleted app's id is not given out again, so the new copy becomes notes-2.
  EXPECT_EQ(got["app"]["id"], "notes-2") << got;
}

// A bring whose files cannot all be written leaves no half app behind:
// the next bring makes the app under its own id, whole.
TEST_F(Peeks, ABringCutPartWayLeavesNoHalfApp) {
  seenAgo(0);
  // "lib" as a file and "lib/a.js" under it: the second cannot be written.
  json got = bring("notes", {{"plugin.json", R"({"name":"Notes"})"}, {"index.html", "<p>one</p>"},
                             {"lib", "x"}, {"lib/a.js", "y"}});
  EXPECT_EQ(got["ok"], false) << got;
  EXPECT_FALSE(fs::exists(mine() + "/notes"));
  EXPECT_FALSE(apphost::app(desk->dirs(), "notes").has_value());
  // An origin is recorded only for a bring that went through; otherwise the next one would look
  // for a copy that doesn't exist.
  EXPECT_TRUE(readPhoneOrigins().empty());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(mine())) left.push_back(e.path().filename().string());
  // The folder in which the app was laid out must be gone as well, not just the app itself.
  EXPECT_EQ(left, std::vector<std::string>{});

  got = bring("notes", {{"plugin.json", R"({"name":"Notes"})"}, {"index.html", "<p>one</p>"}});
  ASSERT_EQ(got["ok"], true) << got;
  EXPECT_EQ(got["app"]["id"], "notes");
  EXPECT_EQ(readAll(mine() + "/notes/index.html"), "<p>one</p>");

  // An update cut part-way leaves the app as it was; a whole one keeps the
  // app's data and its files the phone did not send.
  writeAll(mine() + "/notes/data/kv.json", R"({"n":"1"})");
  writeAll(mine() + "/notes/extra.js", "kept()");
  // The same clash in an update. index.html could have been written, yet the old text must remain:
  // the files change together or not at all.
  got = bring("notes", {{"index.html", "<p>two</p>"}, {"lib", "x"}, {"lib/a.js", "y"}});
  EXPECT_EQ(got["ok"], false) << got;
  EXPECT_EQ(readAll(mine() + "/notes/index.html"), "<p>one</p>");
  EXPECT_FALSE(fs::exists(mine() + "/notes/lib"));
  got = bring("notes", {{"index.html", "<p>two</p>"}});
  ASSERT_EQ(got["ok"], true) << got;
  EXPECT_EQ(got["app"]["id"], "notes");
  EXPECT_EQ(readAll(mine() + "/notes/index.html"), "<p>two</p>");
  EXPECT_EQ(readAll(mine() + "/notes/extra.js"), "kept()");
  // The person's data is neither sent by the phone nor lost when the folder is swapped for the new
  // one.
  EXPECT_EQ(readAll(mine() + "/notes/data/kv.json"), R"({"n":"1"})");
  left.clear();
  for (const auto& e : fs::directory_iterator(mine())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"notes"});
}

// Two brings of one phone app at once (Bring pressed again after a reload):
// one copy here, updated by the second.
TEST_F(Peeks, TwoBringsAtOnceMakeOneCopy) {
  seenAgo(0);
  // Repeated because the threads may meet differently each time. Every round has its own phone id,
  // so it starts without a copy.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::string phoneID = "app" + std::to_string(round);
    json files = {{"plugin.json", R"({"name":"Twice"})"}, {"index.html", "<p>x</p>"}};
    // Forty more files make each bring take longer, which gives the two a better chance to
    // overlap.
    for (int i = 0; i < 40; ++i) files["js/part" + std::to_string(i) + ".js"] = std::string(2000, 'a' + i % 26);
    auto first = desk_op({{"op", "bring"}, {"app", phoneID}});
    std::string one = nextPeek()["id"];
    // Asked only after the first peek's id is known, so the loop below can tell the new peek by
    // its different id.
    auto second = desk_op({{"op", "bring"}, {"app", phoneID}});
    std::string two;
    while (two.empty()) {
      auto ch = outboxWaitCh();
      for (auto& item : outbox()) {
        if (item["kind"] == "peek" && item["id"] != one) two = item["id"];
      }
      if (two.empty()) ch->wait({}, 25s);
    }
    json reply = {{"bundle", {{"id", phoneID}, {"files", files}}}};
    // Each thread copies the reply before putting in its own id, because both read the shared one
    // at once.
    auto a = std::async(std::launch::async, [&] { json r = reply; r["id"] = one; return answer(r).status; });
    auto b = std::async(std::launch::async, [&] { json r = reply; r["id"] = two; return answer(r).status; });
    EXPECT_EQ(a.get(), 200);
    EXPECT_EQ(b.get(), 200);
    json x = first.get(), y = second.get();
    ASSERT_EQ(x["ok"], true) << x;
    ASSERT_EQ(y["ok"], true) << y;
    // If both had looked for a copy before either was recorded, two apps would have been made and
    // the ids would differ.
    EXPECT_EQ(x["app"]["id"], y["app"]["id"]);
  }
}

TEST_F(Peeks, ABringUpdatesTheCopyWhereItLives) {
  seenAgo(0);
  std::string space = tmp.file("space");
  apphost::AppNeighbours nb;
  // Makes the desk see a folder space whose apps lie under apps/, outside the person's own apps
  // folder.
  nb.folderSpaces = [space] { return std::vector<apphost::FolderSpace>{{"s1", space}}; };
  apphost::setAppNeighbours(std::move(nb));
  fs::create_directories(space + "/apps/notes");
  writeAll(space + "/apps/notes/plugin.json", R"({"name":"Notes"})");
  writeAll(space + "/apps/notes/index.html", "<p>in the space</p>");
  // The origin holds an id and no path, so the bring has to find out for itself that this copy
  // lives in the space.
  setPhoneOrigin("notes", "notes");

  json got = bring("notes", {{"index.html", "<p>from the phone</p>"}});
  ASSERT_EQ(got["ok"], true) << got;
  EXPECT_EQ(readAll(space + "/apps/notes/index.html"), "<p>from the phone</p>");
  // A bring that wrote to the usual place would have made a second "notes" here.
  EXPECT_FALSE(fs::exists(mine() + "/notes"));
  ASSERT_EQ(builder::snapshots("notes").size(), 1u);
}

// A second bring of an app whose build runs would lay the phone's files
// under the agent, which goes on writing into them: refused with the app
// named, nothing kept or changed; once the build is done it goes through.
TEST_F(Peeks, ABringOverAnAppBeingBuiltWaitsForTheBuild) {
  seenAgo(0);
  std::string dir = mine() + "/notes";
  writeAll(dir + "/plugin.json", R"({"name":"Notes"})");
  writeAll(dir + "/index.html", "<p>being built</p>");
  setPhoneOrigin("notes", "notes");
  auto builds = std::make_shared<fakes::SlotBuilder>();
  desk->SetBuilder(builds);
  // Makes the builder report this app's build as running; the key is the app's id after
  // "desk-app:".
  builds->hold("desk-app:notes");
  // The phone has already sent its files when this is refused, so the check must come before the
  // first change to the folder. The message uses the name from plugin.json, not the id.
  EXPECT_EQ(bring("notes", {{"index.html", "<p>from the phone</p>"}}),
            json({{"ok", false}, {"error", "Notes is being built right now: try when that finishes"}}));
  EXPECT_EQ(readAll(dir + "/index.html"), "<p>being built</p>");
  EXPECT_TRUE(builder::snapshots("notes").empty());
  builds->hold("");
  json got = bring("notes", {{"index.html", "<p>from the phone</p>"}});
  ASSERT_EQ(got["ok"], true) << got;
  EXPECT_EQ(readAll(dir + "/index.html"), "<p>from the phone</p>");
  desk->SetBuilder(nullptr);
}

// A writer of the app's folder that comes while a bring has the app laid
// out beside it (a hand save, a delete) comes before or after the bring's
// swap, never between, where the swap would put back the folder as it was
// when the bring copied it: the save undone, the deleted app here again.
TEST_F(Peeks, AWriterDuringABringIsNotUndoneByItsSwap) {
  // `write` is the competing change, run on the writer's side during the bring; `check` looks at
  // the folder once both have ended.
  struct Case {
    const char* name;
    std::function<base::Status(const apphost::App&, phonetest::SecondWriter&)> write;
    std::function<void(const std::string& id)> check;
  };
  const Case cases[] = {
      {"a hand save",
       [](const apphost::App& app, phonetest::SecondWriter& w) -> base::Status {
         // The save takes the folder first and then reports that it holds it. The snapshot and the
         // write both happen under that hold, so the bring can't swap the folder between them.
         auto held = builder::holdAppFolder(app);
         w.holding();
         TRY(builder::snapshotHeld(app));
         return base::writeFileAtomic(app.dir + "/note.txt", "saved", 0644);
       },
       [this](const std::string& id) {
         // Both changes must survive: the saved note, which the phone did not send, and the
         // phone's new index.html.
         EXPECT_EQ(readAll(mine() + "/" + id + "/note.txt"), "saved");
         EXPECT_EQ(readAll(mine() + "/" + id + "/index.html"), "<p>from the phone</p>");
       }},
      // A delete closes the app once it holds the folder.
      {"a delete",
       [this](const apphost::App& app, phonetest::SecondWriter&) { return builder::deleteApp(*desk, app); },
       [this](const std::string& id) {
         // A swap that came after the delete and put its copy in place would make the app exist
         // again.
         EXPECT_FALSE(apphost::app(desk->dirs(), id).has_value());
         EXPECT_FALSE(fs::exists(mine() + "/" + id));
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id each round, so the history and origin of one case don't reach the next.
    std::string id = "notes" + std::to_string(round++);
    fs::create_directories(mine() + "/" + id);
    writeAll(mine() + "/" + id + "/plugin.json", R"({"name":"Notes"})");
    writeAll(mine() + "/" + id + "/index.html", "<p>one</p>");
    writeAll(mine() + "/" + id + "/note.txt", "old");
    setPhoneOrigin(id, id);
    // Looked up before the bring, since the writer needs the app while its folder is being worked
    // on.
    auto app = apphost::app(desk->dirs(), id);
    ASSERT_TRUE(app) << app.error().message();

    phonetest::SecondWriter writer("folder-wait");
    builder::AppOpsNeighbours ops;
    // The delete has no line of its own for reporting its hold, so closing the app, which it does
    // while holding the folder, serves as the signal.
    ops.closeApp = [&](const std::string&) { writer.holding(); };
    builder::setAppOpsNeighbours(std::move(ops));
    detail::setStepHook([&](std::string_view step) {
      // At "laid" the new version lies ready beside the app but is not swapped in yet, the point
      // at which an unguarded writer's change would be lost.
      if (step == "laid") writer.during([&] { return c.write(*app, writer); });
    });
    // Called directly with the files, without a peek or a phone, and on this thread, so the step
    // hook runs here too.
    auto brought = bringFromPhone(*desk, id, json{{"index.html", "<p>from the phone</p>"}});
    detail::setStepHook({});
    // If the step was never reached, no writer ran and the checks below would say nothing about
    // the race.
    ASSERT_TRUE(writer.started());
    auto st = writer.result();
    // Neither side may fail because of the other: the one that comes second waits and then does
    // its work.
    ASSERT_TRUE(brought) << brought.error().message();
    ASSERT_TRUE(st) << st.error().message();
    c.check(id);
  }
}

}  // namespace
}  // namespace tessary::phone
