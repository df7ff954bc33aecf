/*
 * Plays a phone against the hub's outbox: the requests go through Hub::ServeHTTP with the phone's
 * token, and replies are checked mostly as exact text, so key order counts. Stored items get in
 * through queueForPhone and live as files in the data folder; live requests come from the
 * callbacks given to setOutboxSources. A test usually queues, looks, fetches the whole item and
 * then says done. Files, sources and clock outlast a test, so the fixture resets them around each
 * one. The waiting tests run the look on a second thread and end it by a wake or a stop.
 */
#include "hub/phone/outbox.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "hub/core/dirs.h"
#include "hub/core/hub.h"
#include "hub/phone/phone_caps.h"
#include "hub/phone/phone_fixture.h"
#include "test_support.h"

namespace tessary::phone {
namespace {

using namespace std::chrono_literals;
using base::json;
using base::ordered_json;

// The hub is built with this token and every request made by call() carries it, so the two must
// stay the same.
const std::string kPhoneToken = "phone-token";

std::string dataFile(const std::string& name) { return core::DataDir() + "/" + name; }

struct Outbox : ::testing::Test {
  core::Hub hub{kPhoneToken, false, core::Config{}};

  void SetUp() override {
    // The hub finds the outbox handler through this shared table, so it has to be set before the
    // first call.
    core::hubRoutes().outboxRoute = outboxRoute;
    // The data folder is shared between tests: an item or a caps file left by an earlier one would
    // show up in the exact bodies and file lists below.
    std::filesystem::remove_all(dataFile("phone-outbox"));
    std::filesystem::remove(dataFile("phone-seen"));
    std::filesystem::remove(dataFile("phone-caps"));
    setOutboxSources({});
  }
  void TearDown() override {
    // A source may capture locals of the test body by reference, so none may stay set once that
    // body has returned.
    setOutboxSources({});
    base::setClockForTest({});
  }

  // `gone` stands for the phone's connection: a stop on it means the phone went away. The default
  // token can't be stopped.
  base::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                      std::stop_token gone = {}) {
    return hub.ServeHTTP(phonetest::phoneRequest(method, target, body, kPhoneToken, gone));
  }
  json bodyOf(const base::Response& w) {
    auto v = base::parseJSON(w.body);
    EXPECT_TRUE(v.has_value()) << w.body;
    return v ? *v : json();
  }
  std::string errorOf(const base::Response& w) { return bodyOf(w)["error"].value("message", ""); }

  // Queues through the hub's own function, with the time taken from the clock in force. A failed
  // ASSERT here leaves this helper only; the test itself runs on.
  void queue(const std::string& kind, const std::string& id, const std::string& name, ordered_json more = {}) {
    ordered_json item = {{"kind", kind}, {"id", id}, {"name", name}};
    // Without `more` the value is null, and update() throws on anything but an object.
    if (more.is_object()) item.update(more);
    auto st = queueForPhone(item);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
};

// Text that is no whole number counts as no wait, and so does a negative one. "90" is cut to 25,
// but a number too long for an integer gives 0, not 25.
TEST(LookWait, WholeSecondsClampedToTwentyFive) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {{"", 0}, {"abc", 0}, {"-5", 0}, {"2.5", 0}, {"0", 0}, {"3", 3},
               {"+2", 2}, {"25", 25}, {"90", 25}, {"99999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(lookWait(c.text), c.want) << c.text;
}

// An unusable wait is treated like a missing one: the look answers at once, and leaving out
// "waited" shows that no wait was granted.
TEST_F(Outbox, LookWithoutWaitHasNoWaitedKey) {
  for (const char* target : {"/hub/outbox", "/hub/outbox?wait=abc", "/hub/outbox?wait=-5"}) {
    SCOPED_TRACE(target);
    auto w = call("GET", target);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, R"({"items":[]})");
  }
}

TEST_F(Outbox, LookNotesThePhoneAndItsCaps) {
  // The clock is fixed so that phone-seen can be compared as exact text, in milliseconds.
  base::setClockForTest([] { return int64_t{1'700'000'000'123}; });
  // The %2C in the query is an encoded comma, stored decoded as "x,input".
  auto w = call("GET", "/hub/outbox?caps=x%2Cinput");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(testing::readAll(dataFile("phone-seen")), "1700000000123");
  EXPECT_EQ(testing::modeOf(dataFile("phone-seen")) & 0777, 0600u);
  EXPECT_EQ(testing::readAll(phoneCapsPath()), "x,input");
  EXPECT_EQ(testing::modeOf(phoneCapsPath()) & 0777, 0600u);

  // A file replaced by a rename gets a new inode, so an equal inode after two more looks shows
  // that the same caps, or none, did not replace it.
  struct stat before{}, after{};
  ASSERT_EQ(::stat(phoneCapsPath().c_str(), &before), 0);
  call("GET", "/hub/outbox?caps=x,input");
  call("GET", "/hub/outbox");  // no caps: kept
  ASSERT_EQ(::stat(phoneCapsPath().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "rewritten without a change";
  // New caps take the place of the old ones and are not merged with them: "x" is gone afterwards.
  call("GET", "/hub/outbox?caps=input");
  EXPECT_EQ(testing::readAll(phoneCapsPath()), "input");
}

TEST_F(Outbox, StoredItemsListShortAndComeWhole) {
  tessary::testing::HandClock now(1000);
  queue("backend", "lab-box", "lab-box", {{"link", "https://pair.example/#abc"}});
  // The clock goes back on purpose. Had the replacement kept the first time, 500, notes would be
  // listed before lab-box at 1000; with its own time, 2000, it comes after.
  now.set(500);
  queue("app", "notes", "Notes", {{"bundle", {{"files", {{"index.html", "<p>"}}}}}, {"phone_id", ""}});
  now.set(2000);
  queue("app", "notes", "Notes again", {{"bundle", {{"v", 2}}}});  // replaces the first

  // Items are already there, so there is nothing to wait for, yet "waited" is present: it follows
  // from a valid wait in the query.
  auto w = call("GET", "/hub/outbox?wait=25");
  ASSERT_EQ(w.status, 200);
  // The list has the four short keys only; link and bundle come with the item route.
  EXPECT_EQ(w.body,
            R"({"items":[{"kind":"backend","id":"lab-box","name":"lab-box","at":1000},)"
            R"({"kind":"app","id":"notes","name":"Notes again","at":2000}],"waited":true})");
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dataFile("phone-outbox"))) {
    files.push_back(e.path().filename().string());
    EXPECT_EQ(testing::modeOf(e.path().string()) & 0777, 0600u);
  }
  // A directory is read in no fixed order, so the names are sorted before the comparison.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"app-notes.json", "backend-lab-box.json"}));
  EXPECT_EQ(testing::modeOf(dataFile("phone-outbox")) & 0777, 0700u);

  w = call("GET", "/hub/outbox/item?kind=backend&id=lab-box");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"kind":"backend","id":"lab-box","name":"lab-box","at":1000,"link":"https://pair.example/#abc"})");
  // The whole item is the stored file byte for byte, which ties the file format to what the phone
  // receives.
  EXPECT_EQ(w.body, testing::readAll(dataFile("phone-outbox/backend-lab-box.json")));
  w = call("GET", "/hub/outbox/item?kind=app&id=notes");
  EXPECT_EQ(w.body, R"({"kind":"app","id":"notes","name":"Notes again","at":2000,"bundle":{"v":2}})");

  // The keys are matched whatever their case: "Kind" and "ID" work like "kind" and "id".
  w = call("POST", "/hub/outbox/done", R"({"Kind":"backend","ID":"lab-box"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"ok":true})");
  EXPECT_FALSE(base::fileExists(dataFile("phone-outbox/backend-lab-box.json")));
  // Done may be repeated: an item that is not there is no error, while fetching it gives 404.
  w = call("POST", "/hub/outbox/done", R"({"kind":"backend","id":"lab-box"})");  // already gone
  EXPECT_EQ(w.body, R"({"ok":true})");
  w = call("GET", "/hub/outbox/item?kind=backend&id=lab-box");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(errorOf(w), "nothing waiting");
}

// The phone takes an item, the person sends the app again, then the phone
// says it is done with what it took: the newer one still waits for it.
TEST_F(Outbox, DoneLeavesAnItemQueuedAgainAfterThePhoneTookIt) {
  tessary::testing::HandClock now(1000);
  queue("app", "notes", "Notes", {{"bundle", {{"v", 1}}}});
  // Fetching the item is what tells the hub which version the phone holds, here the one from 1000.
  auto w = call("GET", "/hub/outbox/item?kind=app&id=notes");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(bodyOf(w)["bundle"]["v"], 1);
  now.set(2000);
  queue("app", "notes", "Notes", {{"bundle", {{"v", 2}}}});
  // The body names only kind and id. The hub has to compare what was taken, 1000, with what is
  // stored, 2000, and keep the newer one.
  w = call("POST", "/hub/outbox/done", R"({"kind":"app","id":"notes"})");
  EXPECT_EQ(w.body, R"({"ok":true})");
  EXPECT_EQ(call("GET", "/hub/outbox").body, R"({"items":[{"kind":"app","id":"notes","name":"Notes","at":2000}]})");

  // Taken again, and done: gone. So is one done after a restart forgot
  // what was taken, or one the phone never fetched.
  EXPECT_EQ(bodyOf(call("GET", "/hub/outbox/item?kind=app&id=notes"))["bundle"]["v"], 2);
  call("POST", "/hub/outbox/done", R"({"kind":"app","id":"notes"})");
  EXPECT_EQ(call("GET", "/hub/outbox").body, R"({"items":[]})");
  // Never fetched, so there is no taken version to compare with, and done simply removes it.
  queue("backend", "lab", "lab");
  call("POST", "/hub/outbox/done", R"({"kind":"backend","id":"lab"})");
  EXPECT_FALSE(base::fileExists(dataFile("phone-outbox/backend-lab.json")));
}

// The phone's done sent again (its answer lost on the way, the link cut)
// after the person sent the app again: the repeat is about what the phone
// took, so the newer item still waits for it; once the phone takes that
// one, its done removes it.
TEST_F(Outbox, ADoneSentAgainLeavesTheAppSentAgainMeanwhile) {
  tessary::testing::HandClock now(1000);
  queue("app", "notes", "Notes", {{"bundle", {{"v", 1}}}});
  ASSERT_EQ(bodyOf(call("GET", "/hub/outbox/item?kind=app&id=notes"))["bundle"]["v"], 1);
  // This removes the item, but the hub must still remember that the version from 1000 was taken.
  // If it forgot, the repeat below would look like a done for an item never fetched, which removes
  // whatever is stored.
  EXPECT_EQ(call("POST", "/hub/outbox/done", R"({"kind":"app","id":"notes"})").body, R"({"ok":true})");
  now.set(2000);
  queue("app", "notes", "Notes", {{"bundle", {{"v", 2}}}});
  EXPECT_EQ(call("POST", "/hub/outbox/done", R"({"kind":"app","id":"notes"})").body, R"({"ok":true})");
  EXPECT_EQ(call("GET", "/hub/outbox").body, R"({"items":[{"kind":"app","id":"notes","name":"Notes","at":2000}]})");
  EXPECT_EQ(bodyOf(call("GET", "/hub/outbox/item?kind=app&id=notes"))["bundle"]["v"], 2);
  call("POST", "/hub/outbox/done", R"({"kind":"app","id":"notes"})");
  EXPECT_EQ(call("GET", "/hub/outbox").body, R"({"items":[]})");
}

TEST_F(Outbox, BadKindsIdsAndRoutes) {
  auto q = queueForPhone(ordered_json{{"kind", "photo"}, {"id", "abc"}});
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().message(), "no such kind");
  // The id becomes part of a file name, so a path upwards, an empty id, one over 64 characters and
  // one with a leading dot are all refused, alike when queueing, fetching and finishing.
  for (std::string id : {std::string("../x"), std::string(), std::string(65, 'a'), std::string(".hidden")}) {
    SCOPED_TRACE(id);
    auto st = queueForPhone(ordered_json{{"kind", "app"}, {"id", id}});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "no such item");
    auto w = call("GET", "/hub/outbox/item?kind=app&id=" + base::urlEncodeQueryValue(id));
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(errorOf(w), "no such item");
    w = call("POST", "/hub/outbox/done", base::toJSON(json{{"kind", "app"}, {"id", id}}));
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(errorOf(w), "no such item");
  }
  // 64 characters is the longest id that is accepted; 65 failed above.
  EXPECT_TRUE(queueForPhone(ordered_json{{"kind", "app"}, {"id", std::string(64, 'a')}}).has_value());
  EXPECT_FALSE(base::fileExists(dataFile("x.json")));

  auto w = call("GET", "/hub/outbox/item?kind=thing&id=abc");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(errorOf(w), "no such kind");
  w = call("POST", "/hub/outbox/done", "not json");
  EXPECT_EQ(w.status, 400);
  // The spaces are no JSON either, but the error is about size, so the length is checked before
  // parsing.
  w = call("POST", "/hub/outbox/done", std::string(10'001, ' '));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(errorOf(w), "request too large");

  // A known path with the wrong method gets the same 404 as an unknown one, and "/hub/outboxes"
  // shows that a matching beginning is not enough.
  for (auto [method, target] : {std::pair{"GET", "/hub/outbox/done"}, std::pair{"POST", "/hub/outbox"},
                                std::pair{"GET", "/hub/outbox/other"}, std::pair{"GET", "/hub/outboxes"}}) {
    SCOPED_TRACE(target);
    w = call(method, target);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(errorOf(w), "unknown route");
  }
}

TEST_F(Outbox, LiveRequestsComeFromTheirTables) {
  OutboxSources s;
  s.camPending = [] { return std::vector<ordered_json>{{{"kind", "photo"}, {"id", "p1"}, {"name", "Cam"}, {"at", 30}}}; };
  s.inPending = [] { return std::vector<ordered_json>{{{"kind", "input"}, {"id", "i1"}, {"name", "Box"}, {"at", 10}}}; };
  s.camItem = [](const std::string& id) -> std::optional<ordered_json> {
    if (id != "p1") return std::nullopt;
    return ordered_json{{"kind", "photo"}, {"id", "p1"}, {"name", "Cam"}, {"at", 30}, {"title", "Receipt"}};
  };
  setOutboxSources(s);
  // The stored app gets time 20, between the input at 10 and the photo at 30, so the order i1, a,
  // p1 proves that live and stored items are sorted together by time.
  base::setClockForTest([] { return int64_t{20}; });
  queue("app", "a", "A");
  auto items = bodyOf(call("GET", "/hub/outbox"))["items"];
  std::vector<std::string> ids;
  for (const auto& it : items) ids.push_back(it.value("id", ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"i1", "a", "p1"}));

  auto w = call("GET", "/hub/outbox/item?kind=photo&id=p1");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(bodyOf(w).value("title", ""), "Receipt");
  // camItem doesn't know p2; i1 is listed, but no source set here gives it whole; and there is no
  // peek k. All three read as nothing waiting.
  for (const char* target : {"/hub/outbox/item?kind=photo&id=p2", "/hub/outbox/item?kind=input&id=i1",
                             "/hub/outbox/item?kind=peek&id=k"}) {
    w = call("GET", target);
    EXPECT_EQ(w.status, 404) << target;
    EXPECT_EQ(errorOf(w), "nothing waiting");
  }
  // Done for a live request changes nothing.
  w = call("POST", "/hub/outbox/done", R"({"kind":"photo","id":"p1"})");
  EXPECT_EQ(w.body, R"({"ok":true})");
  EXPECT_EQ(bodyOf(call("GET", "/hub/outbox"))["items"].size(), 3u);
}

TEST_F(Outbox, AnItemQueuedDuringAWaitEndsIt) {
  // The look lists after it has taken the wake channel: once it has listed,
  // the item below can only reach it through the wake.
  std::promise<void> listed;
  // The look lists again after the wake, and a second set_value on the promise would throw.
  std::once_flag once;
  OutboxSources s;
  s.camPending = [&] {
    std::call_once(once, [&] { listed.set_value(); });
    return std::vector<ordered_json>{};
  };
  setOutboxSources(s);
  auto started = std::chrono::steady_clock::now();
  auto look = std::async(std::launch::async, [&] { return call("GET", "/hub/outbox?wait=25"); });
  listed.get_future().wait();
  queue("backend", "srv", "srv");
  auto w = look.get();
  // The limit is below the 25 s asked for, so a look that merely ran out of time fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(w.status, 200);
  auto v = bodyOf(w);
  ASSERT_EQ(v["items"].size(), 1u);
  EXPECT_EQ(v["items"][0].value("id", ""), "srv");
  EXPECT_EQ(v.value("waited", false), true);
}

TEST_F(Outbox, AWaitEndsWhenThePhoneGoes) {
  std::stop_source gone;
  auto started = std::chrono::steady_clock::now();
  auto look = std::async(std::launch::async, [&] { return call("GET", "/hub/outbox?wait=25", "", gone.get_token()); });
  // The stop may come before or after the look begins to wait. A stop token keeps its state, so
  // the wait ends either way.
  gone.request_stop();
  auto w = look.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(w.body, R"({"items":[],"waited":true})");
}

TEST_F(Outbox, OneWakeReleasesEveryWaiter) {
  std::vector<std::future<bool>> waiters;
  std::vector<std::shared_ptr<WakeChannel>> chans;
  // The channels are taken before the wake. Each waiter holds its own shared pointer, and one
  // whose thread starts late must still return true, because the wake lasts on that channel.
  for (int i = 0; i < 3; ++i) chans.push_back(outboxWaitCh());
  for (auto& ch : chans) {
    waiters.push_back(std::async(std::launch::async, [ch] { return ch->wait({}, 30s); }));
  }
  outboxWake();
  for (auto& w : waiters) EXPECT_TRUE(w.get());
  // The next channel is a fresh one.
  EXPECT_FALSE(outboxWaitCh()->wait({}, 0ms));
}

}  // namespace
}  // namespace tessary::phone
