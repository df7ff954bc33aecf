// Walkthroughs: ids, the step checks, the store, and the walk op and the
// tool on fixture apps of the real desk server with a real headless
// Chromium.
#include "hub/builder/walks.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "browser_fixture.h"
#include "hub/core/dirs.h"
#include "hub/core/tool_call.h"
#include "skip_outside_ci.h"

namespace tessary::builder {
namespace {

using namespace std::chrono_literals;
using base::json;
using testing::BrowserDesk;
using tessary::testing::readAll;
using Clock = std::chrono::steady_clock;

TEST(WalkID, SlugAndADigestOfTheTitle) {
  // Forty letters without a break, to show the plain cut at 32.
  std::string forty(40, 'a');
  struct Case {
    std::string title;
    std::string slug;
  };
  // A slug is at most 32 characters. In the fifth row three words of ten and two dashes make
  // exactly 32, so "-xyz" falls off. In the sixth the cut lands just behind a dash
  // (10+1+10+1+9+1), and that dash is dropped, which leaves 31. A title without usable letters
  // becomes "walk".
  const Case cases[] = {
      {"Mark an order paid", "mark-an-order-paid"},
      {"  --Hello, World!--  ", "hello-world"},
      {"?!…", "walk"},
      {forty, std::string(32, 'a')},
      {"abcdefghij abcdefghij abcdefghij-xyz", "abcdefghij-abcdefghij-abcdefghij"},
      {"abcdefghij abcdefghij abcdefghi -xyz", "abcdefghij-abcdefghij-abcdefghi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::string id = walkID(c.title);
    // The seven extra characters are a dash and six hex digits.
    ASSERT_EQ(id.size(), c.slug.size() + 7) << id;
    EXPECT_EQ(id.substr(0, c.slug.size() + 1), c.slug + "-");
    EXPECT_EQ(id.substr(c.slug.size() + 1).find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // SHA-1 of "abc" begins a9993e; the digest is of the trimmed title.
  EXPECT_EQ(walkID(" abc\n"), "abc-a9993e");
  // The slug ignores case but the digest doesn't, so two titles that differ only in case get
  // separate folders.
  EXPECT_NE(walkID("Add an item"), walkID("add an item"));
  // Twelve characters are "add-an-item-", the slug with its dash.
  EXPECT_EQ(walkID("Add an item").substr(0, 12), walkID("add an item").substr(0, 12));
}

TEST(WaitMillis, AWholeNumberAtTheStartUpTo3000) {
  // Digits count only from the very first character: "250ms" gives 250, while " 20" has a space in
  // front and falls back to 1000 like a word or nothing. Negative numbers become 0 and large ones
  // are held at 3000.
  const std::pair<const char*, int> cases[] = {
      {"10000", 3000}, {"250", 250}, {"250ms", 250}, {"soon", 1000},
      {"", 1000},      {"-5", 0},    {"3000", 3000}, {" 20", 1000},
  };
  for (const auto& [value, ms] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(detail::waitMillis(value), std::chrono::milliseconds(ms));
  }
}

TEST(WalkSteps, TheFirstFailingRuleNamesTheStep) {
  // One step more than the tool allows. The same list is used below with a limit of 30, where it
  // passes.
  json eleven = json::array();
  for (int i = 0; i < 11; ++i) eleven.push_back({{"do", "wait"}, {"value", "0"}});
  struct Case {
    const char* name;
    json raw;
    size_t max;
    const char* error;
  };
  // A value of the wrong shape fails the whole list and names no step. The other rules name the
  // first bad step, counted from 1: the bare "wait" is valid, so "hover" is reported as step 2.
  // Text made of spaces counts as missing, and null reads as an empty list.
  const Case cases[] = {
      {"not a list", json{{"do", "click"}}, 10, "steps: a list of {do, selector, text, value, say}"},
      {"a text where a word goes", json::parse(R"([{"do": "click", "text": 5}])"), 10,
       "steps: a list of {do, selector, text, value, say}"},
      {"a list of texts", json::parse(R"(["click"])"), 10,
       "steps: a list of {do, selector, text, value, say}"},
      {"none", json(), 10, "give 1 to 10 steps"},
      {"empty", json::array(), 10, "give 1 to 10 steps"},
      {"too many for the tool", eleven, 10, "give 1 to 10 steps"},
      {"an unknown kind", json::parse(R"([{"do": "wait"}, {"do": "hover"}])"), 10,
       "step 2: do is one of click, type, key, select, wait, check"},
      {"a click at nothing", json::parse(R"([{"do": "click", "selector": "  ", "text": ""}])"), 10,
       "step 1: click needs a selector or the element's words"},
      {"a choice without a value", json::parse(R"([{"do": "select", "selector": "#s"}])"), 10,
       "step 1: select needs a value"},
      {"a key in lower case", json::parse(R"([{"do": "key", "value": "enter"}])"), 10,
       "step 1: key is Enter, Escape or Tab"},
      {"a check of no words", json::parse(R"([{"do": "check", "text": " "}])"), 10,
       "step 1: check needs text, the words that must show"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = walkSteps(c.raw, c.max);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The limit belongs to the caller, not to the step rules.
  EXPECT_EQ(walkSteps(eleven, 30).value().size(), 11u);
  // Keys in any case; other keys ignored.
  auto steps = walkSteps(json::parse(R"([{"DO": "type", "Selector": "#n", "VALUE": "Ann",
                                          "say": "Name", "extra": 1}, null])"),
                         10);
  ASSERT_FALSE(steps.has_value());  // the null entry has no kind
  // The first entry is accepted in spite of its mixed-case keys and the unknown one, so the error
  // is about step 2.
  EXPECT_EQ(steps.error().message(), "step 2: do is one of click, type, key, select, wait, check");
  steps = walkSteps(json::parse(R"([{"DO": "type", "Selector": "#n", "VALUE": "Ann", "say": "Name",
                                     "extra": 1}])"),
                    10);
  ASSERT_TRUE(steps.has_value()) << steps.error().message();
  EXPECT_EQ((*steps)[0].action, "type");
  EXPECT_EQ((*steps)[0].selector, "#n");
  EXPECT_EQ((*steps)[0].value, "Ann");
}

// Makes a record as a finished run would leave it, without a browser. The id comes from the title,
// so two records with one title share a folder. Each step gets the same result, whatever the app
// would really do.
WalkRecord record(const std::string& title, const std::string& at, json steps, bool ok) {
  WalkRecord r;
  r.id = walkID(title);
  r.title = title;
  r.steps = walkSteps(steps, 30).value();
  // One result for each step, as a run that got through all of them has.
  for (size_t i = 0; i < r.steps.size(); ++i) r.results.push_back({ok, ok ? "" : "nope"});
  r.ok = ok;
  // The time is text of fixed width with the largest unit first, so sorting by text also sorts by
  // time.
  r.at = at;
  r.width = 700;
  r.height = 500;
  return r;
}

// The data folder outlives a single test, so earlier walkthroughs are removed before each one;
// counts such as "eight kept" depend on that.
class WalkStore : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::remove_all(core::DataDir() + "/desk-walks"); }
};

TEST_F(WalkStore, SavedAsRecordAndFramesAndPrunedToTheNewestEight) {
  auto first = record("Add an item", "20260101T000000.000",
                      json::parse(R"([{"do": "click", "text": "Add", "say": "Add one"}])"), true);
  // Two frames for one step: the screen as it opens, and the screen after the step.
  ASSERT_TRUE(saveWalk("notes", {"F0", "F1"}, first).has_value());
  std::string dir = walksDir("notes") + "/" + first.id;
  EXPECT_EQ(readAll(dir + "/f0.jpg"), "F0");
  EXPECT_EQ(readAll(dir + "/f1.jpg"), "F1");
  // The exact text is compared, so any change of the stored form shows up here. Empty parts are
  // left out: the step has no "selector" or "value", and the good result no "error".
  EXPECT_EQ(readAll(dir + "/walk.json"),
            "{\n \"id\": \"" + first.id +
                "\",\n \"title\": \"Add an item\",\n \"steps\": [\n  {\n   \"do\": \"click\",\n   "
                "\"text\": \"Add\",\n   \"say\": \"Add one\"\n  }\n ],\n \"results\": [\n  {\n   "
                "\"ok\": true\n  }\n ],\n \"ok\": true,\n \"at\": \"20260101T000000.000\",\n "
                "\"width\": 700,\n \"height\": 500,\n \"dark\": false\n}");
  // The limit of 5 is an upper bound; the two frames that exist come back in order, as data URLs.
  EXPECT_EQ(walkFrames("notes", first.id, 5),
            (std::vector<std::string>{"data:image/jpeg;base64," + base::base64Encode("F0"),
                                      "data:image/jpeg;base64," + base::base64Encode("F1")}));
  // Saved again: the folder is replaced, not added to.
  ASSERT_TRUE(saveWalk("notes", {"G0"}, first).has_value());
  // The second save had one frame only. A second frame from the old save would be shown with a run
  // it doesn't belong to.
  EXPECT_FALSE(std::filesystem::exists(dir + "/f1.jpg"));

  // A folder that does not read as its own record is no walkthrough.
  std::filesystem::create_directories(walksDir("notes") + "/stray");
  // The record itself is valid, but its id isn't the folder's name.
  tessary::testing::writeAll(walksDir("notes") + "/stray/walk.json", readAll(dir + "/walk.json"));
  // Eight more make nine real walkthroughs, one over the limit. A single digit for i keeps the
  // date well formed.
  for (int i = 2; i <= 9; ++i) {
    auto r = record(base::format("Walk %d", i), base::format("2026010%dT000000.000", i),
                    json::parse(R"([{"do": "wait"}])"), true);
    ASSERT_TRUE(saveWalk("notes", {"x"}, r).has_value());
  }
  auto kept = listWalks("notes");
  // The list runs from newest to oldest, and "stray" takes none of the eight places.
  ASSERT_EQ(kept.size(), 8u);
  EXPECT_EQ(kept.front().title, "Walk 9");
  EXPECT_EQ(kept.back().title, "Walk 2");
  EXPECT_FALSE(std::filesystem::exists(dir));  // the oldest went
  // The pruning doesn't make "stray" readable: it is refused when asked for by name as well.
  EXPECT_FALSE(readWalk("notes", "stray").has_value());
}

// A check's results land only on the walkthrough it ran: one dropped or
// recorded again while the check ran stays as it is now.
TEST_F(WalkStore, ACheckKeepsWhatADropOrANewRecordingDidMeanwhile) {
  auto steps = json::parse(R"([{"do": "wait"}])");
  auto ran = record("Add an item", "20260101T000000.000", steps, true);
  // The check's outcome is a copy of the record with a later time and a failed result, so it keeps
  // the id and would land in the same folder.
  auto checked = ran;
  checked.at = "20260101T000100.000";
  checked.ok = false;

  ASSERT_TRUE(saveWalk("notes", {"F0"}, ran).has_value());
  dropWalk("notes", ran.id);
  // The last argument is the time of the record the check started from. The save goes ahead only
  // if the stored record still has it; otherwise the answer is false, which is a normal result and
  // not an error.
  EXPECT_EQ(saveCheckedWalk("notes", {"C0"}, checked, ran.at).value(), false);
  EXPECT_FALSE(readWalk("notes", ran.id).has_value());

  ASSERT_TRUE(saveWalk("notes", {"F0"}, ran).has_value());
  // The same title gives the same id, so only the time tells this recording from the one the check
  // ran.
  auto again = record("Add an item", "20260101T000050.000",
                      json::parse(R"([{"do": "click", "text": "Add", "say": "Add one"}])"), true);
  ASSERT_TRUE(saveWalk("notes", {"N0", "N1"}, again).has_value());
  EXPECT_EQ(saveCheckedWalk("notes", {"C0"}, checked, ran.at).value(), false);
  EXPECT_EQ(readWalk("notes", ran.id)->at, again.at);
  // The second frame is looked at because the refused save brought only one: had it replaced the
  // folder, f1.jpg would be gone.
  EXPECT_EQ(readAll(walksDir("notes") + "/" + ran.id + "/f1.jpg"), "N1");

  // Still the one it ran: the results are kept.
  EXPECT_EQ(saveCheckedWalk("notes", {"C0"}, checked, again.at).value(), true);
  // The record now has the check's own time, so a later check must pass that one to be saved.
  EXPECT_EQ(readWalk("notes", ran.id)->at, checked.at);
  EXPECT_EQ(readAll(walksDir("notes") + "/" + ran.id + "/f0.jpg"), "C0");
}

// A walkthrough saved again (a check after a build) is there whole for
// every reader the whole time: the page drawing the chat meanwhile never
// finds it gone, nor its frames from another run.
TEST_F(WalkStore, AWalkthroughSavedAgainIsNeverGoneForAReader) {
  // The reader below runs without a lock of its own, so whatever keeps it from seeing half a save
  // must come from the store.
  auto walk = record("Add an item", "20260101T000000.000",
                     json::parse(R"([{"do": "click", "text": "Add", "say": "Add one"}])"), true);
  ASSERT_TRUE(saveWalk("notes", {"A0", "A1"}, walk).has_value());
  std::atomic<bool> done{false};
  std::thread saver([&] {
    // Saves alternate between the B and the A frames, starting with B, so each replaces a pair
    // that differs from it.
    for (int i = 0; i < 300; ++i) {
      auto again = walk;
      // The seconds wrap at 60 to keep the time well formed; the times may repeat, as this test
      // doesn't depend on their order.
      again.at = base::format("20260101T0001%02d.000", i % 60);
      std::string f = i % 2 ? "A" : "B";
      (void)saveWalk("notes", {f + "0", f + "1"}, again);
    }
    done = true;
  });
  auto pair = [](const std::string& f) { return dataURLs({f + "0", f + "1"}); };
  // Both expected answers are made before the loop, so that the loop spends its time on reads.
  const auto a = pair("A"), b = pair("B");
  int missed = 0, mixed = 0, looks = 0;
  while (!done) {
    ++looks;
    // A single failed read means there was a moment without the walkthrough.
    if (!readWalk("notes", walk.id)) ++missed;
    auto frames = walkFrames("notes", walk.id, 2);
    // A frame from each run, or fewer than two, equals neither pair.
    if (frames != a && frames != b) ++mixed;
  }
  // The thread uses locals of this test, so it is joined before anything checks or returns.
  saver.join();
  EXPECT_EQ(missed, 0) << "of " << looks << " looks";
  EXPECT_EQ(mixed, 0) << "of " << looks << " looks";
  EXPECT_EQ(listWalks("notes").size(), 1u);
  // What a save leaves besides the walkthrough: nothing.
  size_t folders = 0;
  // A true is_directory adds one, so this counts folders: the walkthrough's own and any that a
  // save left behind.
  for (const auto& e : std::filesystem::directory_iterator(walksDir("notes"))) folders += e.is_directory();
  EXPECT_EQ(folders, 1u);

  // What a kill halfway leaves beside it is never listed and goes with the
  // next save; the walkthrough itself stays as it was.
  std::string left = walksDir("notes") + "/" + walk.id + ".saving-0a1b2c";
  std::filesystem::create_directories(left);
  // The record inside is a good copy, so it is the folder's name, which isn't the record's id,
  // that must keep it off the list.
  tessary::testing::writeAll(left + "/walk.json", readAll(walksDir("notes") + "/" + walk.id + "/walk.json"));
  EXPECT_EQ(listWalks("notes").size(), 1u);
  // A walkthrough with another title: the clean-up covers the app's whole folder, not just
  // leftovers of the title being saved.
  auto other = record("Pick a size", "20260102T000000.000", json::parse(R"([{"do": "wait"}])"), true);
  ASSERT_TRUE(saveWalk("notes", {"P0"}, other).has_value());
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_EQ(listWalks("notes").size(), 2u);
}

// The app of the walkthroughs: a button that adds an item and saves the
// count, a choice, a field and a key listener.
constexpr const char* kListPage = R"HTML(<!doctype html>
<html><body>
<h1>Shopping</h1>
<p id="count">0 items</p>
<button id="add">Add</button>
<input id="name" placeholder="Name">
<select id="size"><option value="s">Small</option><option value="l">Large</option></select>
<p id="echo"></p>
<script>
  let n = Number(ostrel.kv.get("count") || 0);
  const show = () => { document.getElementById("count").textContent = n + (n === 1 ? " item" : " items"); };
  show();
  document.getElementById("add").onclick = () => { n++; ostrel.kv.set("count", String(n)); show(); };
  document.getElementById("name").addEventListener("change", (e) => {
    document.getElementById("echo").textContent = "Hello " + e.target.value; });
  document.getElementById("size").addEventListener("change", (e) => {
    document.getElementById("echo").textContent = "Size " + e.target.value; });
  addEventListener("keydown", (e) => { if (e.key === "Escape") document.getElementById("echo").textContent = "Closed"; });
</script>
</body></html>)HTML";

// Runs on a real desk with two apps: "list", which works, and "broken", which throws while it
// opens.
class Walks : public BrowserDesk {
 protected:
  void SetUp() override {
    BrowserDesk::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be looked
    // for here before the desk is used.
    if (HasFatalFailure()) return;
    if (!testing::haveBrowser()) TESSARY_SKIP_OUTSIDE_CI("no Chromium here");
    // Walkthroughs kept by an earlier test would change what the checks run and count.
    std::filesystem::remove_all(core::DataDir() + "/desk-walks");
    // The stored count of 0 gives each test a known start and lets it see whether a run wrote to
    // the app's own data.
    addApp(mineDir(), "list", R"({"name": "List"})",
           {{"index.html", kListPage}, {"data/kv.json", R"({"count":"0"})"}});
    addApp(mineDir(), "broken", "{}",
           {{"index.html", "<!doctype html><p>Broken</p><script>throw new Error('no list here');"
                           "</script>"}});
  }
  // Keeps the pictures for a person to look at and checks nothing. Each frame is a data URL, so
  // the picture is what follows the comma; one that doesn't decode is passed over.
  void keepFrames(const std::string& name, const json& frames) {
    for (size_t i = 0; i < frames.size(); ++i) {
      std::string url = frames[i];
      auto jpeg = base::base64Decode(url.substr(url.find(',') + 1));
      if (jpeg) testing::keepArtifact(base::format("walk-%s-f%d.jpg", name, i), *jpeg);
    }
  }
};

TEST_F(Walks, TheToolRunsKeepsAndReportsTheFlow) {
  // The page says "1 item" for one and "items" otherwise, so the check holds only after exactly
  // one click from a count of 0.
  json steps = json::parse(R"([{"do": "click", "text": "Add", "say": "Add one"},
                               {"do": "check", "text": "1 item", "say": "One on the list"}])");
  json r = walkToolRun(*desk, "list", {{"title", "Add an item"}, {"steps", steps}});
  EXPECT_EQ(r, json({{"ok", true},
                     {"text", "All 2 steps worked. The person sees the pictures with your words; "
                              "it is kept as a check of this app."}}));
  std::string dir = walksDir("list") + "/" + walkID("Add an item");
  // Two steps give three frames: f0 as the page opens, then one after each step.
  for (const char* f : {"walk.json", "f0.jpg", "f1.jpg", "f2.jpg"}) {
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + f)) << f;
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/f3.jpg"));
  // The click made the page save a count of 1, yet the app's file still says 0: a walkthrough
  // doesn't write into the app's real data.
  EXPECT_EQ(readAll(mineDir() + "/list/data/kv.json"), R"({"count":"0"})");

  json got = walk({{"op", "get"}, {"id", "list"}, {"title", "Add an item"}});
  EXPECT_EQ(got["walk"]["ok"], true);
  // The size used when the call names none.
  EXPECT_EQ(got["walk"]["width"], 1100);
  EXPECT_EQ(got["walk"]["results"], json::parse(R"([{"ok": true}, {"ok": true}])"));
  ASSERT_EQ(got["frames"].size(), 3u);
  keepFrames("add-an-item", got["frames"]);

  // A check that fails still answers ok, with the picture of that moment.
  steps[1]["text"] = "2 items";
  // One click from 0 gives "1 item", so the second step now fails. The title is unchanged, so this
  // run replaces the good one.
  steps[1]["selector"] = "#count";
  r = walkToolRun(*desk, "list", {{"title", "Add an item"}, {"steps", steps}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["text"], "Step 2 (\"One on the list\") failed: \"2 items\" is not on the screen in "
                       "#count. The picture is the screen at that moment. Fix the app (or the "
                       "step) and run walkthrough again with the same title.");
  EXPECT_EQ(r["image_mime"], "image/jpeg");
  auto jpeg = base::base64Decode(r.value("image_b64", ""));
  // A JPEG starts with the bytes FF D8.
  ASSERT_TRUE(jpeg && jpeg->starts_with("\xFF\xD8"));
  testing::keepArtifact("walk-failed-check.jpg", *jpeg);
  got = walk({{"op", "get"}, {"id", "list"}, {"title", "Add an item"}});
  EXPECT_EQ(got["walk"]["ok"], false);
  // The store keeps the bare reason. The step number and the spoken words in the tool's answer are
  // put around it there.
  EXPECT_EQ(got["walk"]["results"][1]["error"], "\"2 items\" is not on the screen in #count");

  // A page that throws as it opens: one frame, no step.
  r = walkToolRun(*desk, "broken", {{"title", "Open"}, {"steps", steps}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_TRUE(r.value("text", "").starts_with("as it opens, the page reported: Error: no list here. "
                                              "The picture is the screen"))
      << r.value("text", "");
  got = walk({{"op", "get"}, {"id", "broken"}, {"title", "Open"}});
  EXPECT_EQ(got["walk"]["ok"], false);
  // The steps were valid but none was tried, so the list of results is empty and the reason is in
  // "opening" instead.
  EXPECT_EQ(got["walk"]["results"], json::array());
  EXPECT_TRUE(got["walk"].value("opening", "").starts_with("as it opens, the page reported: "));
  EXPECT_EQ(got["frames"].size(), 1u);

  // Drop.
  EXPECT_EQ(walk({{"op", "drop"}, {"id", "list"}, {"title", "Add an item"}}), json({{"ok", true}}));
  EXPECT_FALSE(std::filesystem::exists(dir));
  // The hidden browser's folder is gone after good runs and failed ones alike.
  EXPECT_TRUE(leftovers("desk-drive-").empty());
}

// A build stopped while its walkthrough waits for its turn, or while it
// runs, ends the walkthrough and keeps nothing of it.
TEST_F(Walks, AStoppedCallEndsItsWalkthrough) {
  // Ten waits of three seconds make about thirty, far longer than the stop takes to arrive.
  json slow = json::array();
  for (int i = 0; i < 10; ++i) slow.push_back({{"do", "wait"}, {"value", "3000"}, {"say", "Wait"}});
  const std::string stopped = "the walkthrough could not run: the walkthrough was stopped";

  std::stop_source before;
  // The stop is already requested when the call begins, so this covers the end before any step is
  // run.
  before.request_stop();
  {
    // The token reaches walkToolRun through this scope, not as an argument, so the scope must live
    // around the call and on the same thread.
    core::ToolCallScope scope(before.get_token());
    json r = walkToolRun(*desk, "list", {{"title", "Wait a while"}, {"steps", slow}});
    EXPECT_EQ(r, json({{"ok", false}, {"text", stopped}}));
  }
  // A stopped run isn't stored as a failed one; it leaves no record at all.
  EXPECT_TRUE(listWalks("list").empty());

  // Stopped once the hidden browser has its page folder.
  std::stop_source during;
  std::jthread stopper([&](std::stop_token quit) {
    while (!quit.stop_requested() && leftovers("desk-drive-").empty()) std::this_thread::sleep_for(10ms);
    // Reached when the folder appears or when the test asks the thread to quit, so a run that
    // never makes the folder can't leave the thread looping.
    during.request_stop();
  });
  json r;
  {
    core::ToolCallScope scope(during.get_token());
    r = walkToolRun(*desk, "list", {{"title", "Wait a while"}, {"steps", slow}});
  }
  // Needed if the walkthrough ended before its folder was seen; otherwise it has no effect. The
  // join then makes sure that nothing still reads the folders.
  stopper.request_stop();
  stopper.join();
  EXPECT_EQ(r, json({{"ok", false}, {"text", stopped}}));
  EXPECT_TRUE(listWalks("list").empty());
  EXPECT_TRUE(leftovers("desk-drive-").empty());
}

TEST_F(Walks, EveryStepKind) {
  // Words match in any case: "hello ann" finds "Hello Ann", and "add" the Add button. A choice may
  // be named by its label: "large" picks the option with value "l", so the page says "Size l".
  // Escape makes the page say "Closed", which the wait looks for. The last step fails on purpose.
  json steps = json::parse(R"([
      {"do": "type", "selector": "#name", "value": "Ann", "say": "A name"},
      {"do": "check", "text": "hello ann"},
      {"do": "select", "selector": "#size", "value": "large", "say": "Large"},
      {"do": "check", "text": "Size l", "selector": "#echo"},
      {"do": "key", "value": "Escape"},
      {"do": "wait", "text": "Closed"},
      {"do": "click", "selector": "button", "text": "add"},
      {"do": "select", "selector": "#size", "value": "huge"}])");
  json r = walk({{"op", "replay"}, {"id", "list"}, {"steps", steps}, {"width", 800}, {"height", 600}});
  // "ok" says that the replay ran. Whether a step failed is in the results.
  ASSERT_EQ(r.value("ok", false), true) << base::toJSON(r);
  json want = json::parse(R"([{"ok": true}, {"ok": true}, {"ok": true}, {"ok": true},
                              {"ok": true}, {"ok": true}, {"ok": true},
                              {"ok": false, "error": "no choice \"huge\" there"}])");
  EXPECT_EQ(r["results"], want);
  EXPECT_EQ(r["opening"], "");
  // Eight steps and the opening screen make nine: the failed step has its frame too.
  EXPECT_EQ(r["frames"].size(), 9u);
  keepFrames("every-kind", r["frames"]);
  EXPECT_FALSE(std::filesystem::exists(walksDir("list")));  // a replay keeps nothing

  json missing = walk({{"op", "replay"},
                       {"id", "list"},
                       {"steps", json::parse(R"([{"do": "click", "selector": "#nope", "text": "Go"},
                                                  {"do": "click", "selector": "[["}])")}});
  // Two steps but one result: the run ends at the first failure, so the broken selector in the
  // second step is never tried.
  EXPECT_EQ(missing["results"],
            json::parse(R"([{"ok": false, "error": "nothing on the screen matches #nope \"Go\""}])"));
  json invalid = walk({{"op", "replay"},
                       {"id", "list"},
                       {"steps", json::parse(R"([{"do": "click", "selector": "[["}])")}});
  EXPECT_EQ(invalid["results"],
            json::parse(R"([{"ok": false, "error": "the selector is not valid CSS"}])"));
}

// Covers what the op says without a useful run, then the limits on steps, waiting time and body
// size.
TEST_F(Walks, TheOpAnswers) {
  json eleven = json::array();
  for (int i = 0; i < 11; ++i) eleven.push_back({{"do", "wait"}, {"value", "0"}});
  struct Case {
    const char* name;
    json body;
    json want;  // the whole answer, or null to look at results below
  };
  // The wanted value is the whole answer, so an extra field would fail the row as well. Dropping
  // an unknown title is fine, while getting one is an error.
  const Case cases[] = {
      {"get of an unknown title", {{"op", "get"}, {"id", "list"}, {"title", "Nothing"}},
       {{"ok", false}, {"error", "that walkthrough is not kept"}}},
      {"another op", {{"op", "x"}, {"id", "list"}},
       {{"ok", false}, {"error", "op is get, check, drop or replay"}}},
      {"an app that is not there", {{"op", "get"}, {"id", "ghost"}},
       {{"ok", false}, {"error", "no app \"ghost\""}}},
      {"a key in lower case",
       {{"op", "replay"}, {"id", "list"}, {"steps", json::parse(R"([{"do": "key", "value": "enter"}])")}},
       {{"ok", false}, {"error", "step 1: key is Enter, Escape or Tab"}}},
      {"a drop of nothing", {{"op", "drop"}, {"id", "list"}, {"title", "Nothing"}}, {{"ok", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk(c.body), c.want);
  }
  // The tool takes 10 steps at most, a replay 30.
  EXPECT_EQ(walkToolRun(*desk, "list", {{"title", "Many"}, {"steps", eleven}}),
            json({{"ok", false}, {"text", "give 1 to 10 steps"}}));
  // Title and steps are both wrong here, and the answer is about the title, so the title is
  // checked first.
  EXPECT_EQ(walkToolRun(*desk, "list", {{"title", " "}, {"steps", eleven}}),
            json({{"ok", false}, {"text", "give the walkthrough a title (the flow it shows)"}}));
  // The names of the request's fields are read in any case, as those of the steps are.
  json many = walk({{"op", "replay"}, {"ID", "list"}, {"Steps", eleven}});
  EXPECT_EQ(many["results"].size(), 11u) << base::toJSON(many);
  // Eleven steps and the opening screen.
  EXPECT_EQ(many["frames"].size(), 12u);

  // A wait of 10000 ms waits 3000.
  json wait = json::parse(R"([{"do": "wait", "value": "0"}])");
  auto start = Clock::now();
  walk({{"op", "replay"}, {"id", "list"}, {"steps", wait}});
  // The time of a replay that waits 0 ms, taken as the cost of starting up. The variable shares
  // its name with the namespace; base:: still works below, since the lookup in front of :: passes
  // over variables.
  auto base = Clock::now() - start;
  wait[0]["value"] = "10000";
  start = Clock::now();
  json waited = walk({{"op", "replay"}, {"id", "list"}, {"steps", wait}});
  auto took = Clock::now() - start;
  EXPECT_EQ(waited["results"], json::parse(R"([{"ok": true}])"));
  // Each replay starts its own browser, whose start varies by seconds on a
  // loaded machine: the bound only tells the 3 s wait from a 10 s one.
  EXPECT_GE(took, 3000ms);
  // The start-up cost is taken off first. A full wait of 10 s would leave about 10,000 ms, over
  // the bound, and one of 3 s stays far below it.
  EXPECT_LT(took - base, 9500ms);

  // A body over 200,000 bytes.
  auto w = send("POST", "/api/apps/walk", at("127.0.0.1"),
                R"({"op": "get", "id": "list", "title": ")" + std::string(200'000, 'a') + "\"}");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(base::parseJSON(w.body).value_or(json()), json({{"ok", false}, {"error", "request too large"}}));
}

TEST_F(Walks, CheckRunsTheNewestFourAndReportsANewBreakOnce) {
  json good = json::parse(R"([{"do": "check", "text": "Shopping", "say": "Title"}])");
  json bad = json::parse(R"([{"do": "check", "text": "Checkout", "say": "The checkout"}])");
  // All six are stored as having worked, with rising dates. Only the newest, Walk 6, looks for
  // words the page doesn't show, so it alone will go from good to broken.
  for (int i = 1; i <= 6; ++i) {
    auto r = record(base::format("Walk %d", i), base::format("2026010%dT000000.000", i),
                    i == 6 ? bad : good, true);
    ASSERT_TRUE(saveWalk("list", {"x"}, r).has_value());
  }
  // The newest four are Walks 6, 5, 4 and 3. Only the change from worked to failed is listed in
  // "broke", not the runs that passed.
  json checked = walk({{"op", "check"}, {"id", "list"}});
  EXPECT_EQ(checked, json({{"ok", true},
                           {"ran", 4},
                           {"broke", json::array({json{{"title", "Walk 6"},
                                                       {"step", 1},
                                                       {"say", "The checkout"},
                                                       {"error", "\"Checkout\" is not on the screen"}}})}}));
  // The two oldest were left as they were; the others ran again.
  EXPECT_EQ(readWalk("list", walkID("Walk 2"))->at, "20260102T000000.000");
  EXPECT_EQ(readWalk("list", walkID("Walk 1"))->at, "20260101T000000.000");
  auto w3 = readWalk("list", walkID("Walk 3"));
  EXPECT_NE(w3->at, "20260103T000000.000");
  // The check ran at the size stored in the record and kept it; the desk's own default would read
  // 1100.
  EXPECT_EQ(w3->width, 700);
  EXPECT_TRUE(w3->ok);
  // The record was saved with the single frame "x". The check replaced it with its own two: the
  // opening screen and the one after the step.
  EXPECT_EQ(walkFrames("list", w3->id, 5).size(), 2u);

  // Already failing, its report taken by the page: not reported again. The
  // skipped ones are passed over.
  EXPECT_EQ(walk({{"op", "get"}, {"id", "list"}, {"title", "Walk 6"}, {"told", true}})["ok"], true);
  // Four of the six are skipped, which leaves Walk 6 and Walk 1. Walk 6 fails again but was marked
  // as told by the "get" above, so "broke" is empty.
  checked = walk({{"op", "check"}, {"id", "list"}, {"skip", {"Walk 5", "Walk 4", "Walk 3", "Walk 2"}}});
  EXPECT_EQ(checked, json({{"ok", true}, {"ran", 2}, {"broke", json::array()}}));
  // Walk 1 was too old for the first check; the skipped ones made room for it.
  EXPECT_NE(readWalk("list", walkID("Walk 1"))->at, "20260101T000000.000");
}

// The page that ran a check went away before its answer came (a reload, a
// closed tab): the break it found is reported again by the next check, and
// again while it lasts, until a page has taken it with its "get".
TEST_F(Walks, ABreakWhoseReportNoPageTookIsReportedAtTheNextCheck) {
  json good = json::parse(R"([{"do": "check", "text": "Shopping", "say": "Title"}])");
  json bad = json::parse(R"([{"do": "check", "text": "Checkout", "say": "The checkout"}])");
  ASSERT_TRUE(saveWalk("list", {"x"}, record("Pay", "20260101T000000.000", bad, true)).has_value());
  ASSERT_TRUE(saveWalk("list", {"x"}, record("Look", "20260102T000000.000", good, true)).has_value());
  // Steps are counted from 1 here as in the other messages.
  const json report = json::array({json{{"title", "Pay"},
                                        {"step", 1},
                                        {"say", "The checkout"},
                                        {"error", "\"Checkout\" is not on the screen"}}});
  const json reported = {{"ok", true}, {"ran", 2}, {"broke", report}};
  // Both still run; only the report is missing.
  const json quiet = {{"ok", true}, {"ran", 2}, {"broke", json::array()}};
  // No page takes the first answer.
  EXPECT_EQ(walk({{"op", "check"}, {"id", "list"}}), reported);
  // By now the stored record says that it failed, so the second report can't come from a change
  // since the last run. It comes from the mark that nobody has taken it.
  EXPECT_EQ(walk({{"op", "check"}, {"id", "list"}}), reported);
  // A plain "get" (a picture looked at) takes nothing.
  EXPECT_EQ(walk({{"op", "get"}, {"id", "list"}, {"title", "Pay"}})["walk"]["told"], false);
  EXPECT_EQ(walk({{"op", "check"}, {"id", "list"}}), reported);
  // Only a "get" with "told" set to true marks the break as taken. It returns the walkthrough and
  // its frames like any other.
  json took = walk({{"op", "get"}, {"id", "list"}, {"title", "Pay"}, {"told", true}});
  EXPECT_EQ(took["ok"], true) << base::toJSON(took);
  // The mark is written only while a report is waiting. Once taken, the field is gone from the
  // answer and, as checked below, from the file.
  EXPECT_FALSE(took["walk"].contains("told"));
  EXPECT_EQ(took["frames"].size(), 2u);
  EXPECT_EQ(walk({{"op", "check"}, {"id", "list"}}), quiet);
  EXPECT_TRUE(readWalk("list", walkID("Pay"))->told);
  EXPECT_EQ(readAll(walksDir("list") + "/" + walkID("Pay") + "/walk.json").find("told"), std::string::npos);

  // Mended, then broken again and the answer lost: reported again; a record
  // as the store held it before (no mark) reads as taken.
  auto fixed = record("Pay", "20260103T000000.000", good, true);
  ASSERT_TRUE(saveWalk("list", {"x"}, fixed).has_value());
  // The steps now fail while the stored results still say they worked, which looks to the check
  // like an app that broke since the last run.
  fixed.steps = walkSteps(bad, 30).value();
  ASSERT_TRUE(saveWalk("list", {"x"}, fixed).has_value());
  // A new break is reported although an earlier one of the same title was taken: the mark belongs
  // to one break, not to the walkthrough for good.
  EXPECT_EQ(walk({{"op", "check"}, {"id", "list"}}), reported);
  EXPECT_FALSE(readWalk("list", walkID("Pay"))->told);
  std::string file = walksDir("list") + "/" + walkID("Pay") + "/walk.json";
  auto stored = base::parseJSON(readAll(file)).value();
  EXPECT_EQ(stored["told"], false);
  // Without the field the record reads as told, so a failing record that never had the mark
  // doesn't raise a late report.
  stored.erase("told");
  tessary::testing::writeAll(file, base::toJSON(stored));
  EXPECT_TRUE(readWalk("list", walkID("Pay"))->told);
  EXPECT_EQ(walk({{"op", "check"}, {"id", "list"}}), quiet);
  // The 400 is the status this call must get. The text "yes" is refused rather than read as true.
  EXPECT_EQ(walk({{"op", "get"}, {"id", "list"}, {"title", "Pay"}, {"told", "yes"}}, 400),
            json({{"ok", false}, {"error", "\"told\" must be true or false"}}));
}

}  // namespace
}  // namespace tessary::builder
