/*
 * Takes a picture request through its whole life: an app or the desk asks, the outbox lists the
 * request for the phone, the phone's answer comes in through the hub, and a wait hands the
 * pictures to the asker. Requests sit in one table shared by the process, which the fixture resets
 * around each case. Asking needs a recorded look by the phone, so nearly every case writes one
 * first. Time moves only when a case advances it, which lets the expiry limits be tested to the
 * millisecond.
 */
#include "hub/phone/photos.h"

#include <future>
#include <regex>
#include <thread>

#include "base/text/utf8.h"
#include "hub/phone/phone_fixture.h"
#include "hub/phone/pictures.h"
#include "test_support.h"

namespace tessary::phone {
namespace {

using namespace std::chrono_literals;
using base::json;
using base::ordered_json;
using phonetest::kGIF;
using phonetest::kJPEG;
using phonetest::kPNG;
using phonetest::kWebP;

// The helpers come at the table from both sides: some ask and wait as an app does, while answers
// go in as the phone's HTTP request, so routing is exercised too.
class Photos : public phonetest::PhoneTest {
 protected:
  // A refused ask fails the test but still returns an empty id, so cases that expect a refusal
  // call camAsk themselves.
  std::string ask(const std::string& app, const std::string& title = "", bool multiple = false) {
    auto id = camAsk(app, app.empty() ? "" : "App " + app, title, multiple);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id.value_or("");
  }
  base::Response answer(const std::string& id, const json& photos, bool declined = false) {
    json body = {{"id", id}, {"photos", photos}};
    if (declined) body["declined"] = true;
    return post("/hub/photo", body);
  }
  // Each picture is labelled image/jpeg whatever its bytes are, so another type in a result can
  // only have come from sniffing.
  static json pics(const std::vector<std::string>& data) {
    json out = json::array();
    for (const auto& d : data) out.push_back({{"mime", "image/jpeg"}, {"data", d}});
    return out;
  }
  json op(const std::string& app, const json& args) {
    auto v = phonePhotoOp({}, app, "App", args);
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message());
    return v.value_or(json());
  }
  // With a limit of 0 ms the wait reports the state as it stands instead of blocking. An answer
  // that has arrived is taken by this call, as by a longer wait.
  json waitNow(const std::string& app, const std::string& id) {
    CamWaited w = camWait({}, app, id, 0ms);
    json urls = json::array();
    for (const auto& p : w.photos) urls.push_back(dataURL(p.mime, p.data));
    return {{"state", w.state}, {"photos", urls}};
  }
};

// The limit counts decoded bytes, the 8-byte PNG signature included: 8 + 4,194,296 is exactly 4
// MiB and passes, while 8 + 4,194,304 is refused. Only the standard base64 alphabet is read, so
// "-_-_" fails.
TEST(Pictures, SniffedTypesAndErrors) {
  struct Case {
    const char* name;
    std::string base64;
    std::string want;  // the type, or the error
  } cases[] = {
      {"png", kPNG, "image/png"},
      {"jpeg", kJPEG, "image/jpeg"},
      {"webp", kWebP, "image/webp"},
      {"gif", kGIF, "not a picture"},
      {"riff but not webp", phonetest::b64(std::string("RIFF\x24\0\0\0WAVEfmt ", 16)), "not a picture"},
      {"text", phonetest::b64("hello"), "not a picture"},
      {"not base64", "@@@", "a picture could not be read"},
      {"url-safe alphabet", "-_-_", "a picture could not be read"},
      {"empty", "", "a picture could not be read"},
      {"too big", phonetest::b64("\x89PNG\r\n\x1a\n" + std::string(4u << 20, 'x')), "a picture is too big"},
      {"exactly 4 MiB", phonetest::b64("\x89PNG\r\n\x1a\n" + std::string((4u << 20) - 8, 'x')), "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = checkPicture(c.base64);
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

// The fixture removes phone-seen, so the first ask meets an unpaired hub.
TEST_F(Photos, AskNeedsAPairedPhoneAndIsListedForIt) {
  auto refused = camAsk("notes", "Notes", "x", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "no phone is paired with this computer");
  EXPECT_EQ(op("", {{"op", "probe"}}), json({{"paired", false}, {"open", false}}));

  seenAgo(1000);
  std::string title = "Line one\nline two\n" + std::string(130, 'x');
  std::string id = ask("notes", title, true);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{18}"))) << id;
  auto items = outbox();
  ASSERT_EQ(items.size(), 1u);
  // Line breaks turn into spaces before the cut. "Line one line two " takes 18 of the 120
  // characters, which leaves room for 102 of the 130 x's.
  std::string want = base::utf8::headRunes("Line one line two " + std::string(130, 'x'), 120);
  // Both sides are compared as text from ordered JSON, so the order of the keys is checked along
  // with their values.
  EXPECT_EQ(base::toJSON(items[0]), base::toJSON(ordered_json::parse(
                                        R"({"kind":"photo","id":")" + id + R"(","name":"App notes","at":)" +
                                        std::to_string(now.load()) + R"(,"title":")" + want +
                                        R"(","multiple":true})")));
  // The desk's own ask has no title and no name; keys that are empty stay out.
  std::string desk = ask("", "", false);
  // The name is written even when empty; the empty title and the false multiple are what stay out.
  auto item = call("GET", "/hub/outbox/item?kind=photo&id=" + desk);
  EXPECT_EQ(item.body, R"({"kind":"photo","id":")" + desk + R"(","name":"","at":)" + std::to_string(now.load()) + "}");
  EXPECT_EQ(call("GET", "/hub/outbox/item?kind=photo&id=ffff").status, 404);
}

TEST_F(Photos, AnswersKeepTheSniffedTypeAndTheAskedNumber) {
  seenAgo(0);
  struct Case {
    const char* name;
    bool multiple;
    std::vector<std::string> sent;
    std::vector<std::string> want;
  } cases[] = {
      {"png sent as jpeg", false, {kPNG}, {"data:image/png;base64," + kPNG}},
      {"three to a single ask", false, {kJPEG, kPNG, kWebP}, {"data:image/jpeg;base64," + kJPEG}},
      {"three to a multiple ask", true, {kJPEG, kPNG, kWebP},
       {"data:image/jpeg;base64," + kJPEG, "data:image/png;base64," + kPNG, "data:image/webp;base64," + kWebP}},
  };
  // The outbox is empty as soon as the answer is in, before the asker has taken it: a request is
  // listed only while it waits for the phone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = ask("app", "", c.multiple);
    auto w = answer(id, pics(c.sent));
    EXPECT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(bodyOf(w), json({{"ok", true}}));
    EXPECT_TRUE(outbox().empty());
    json got = op("app", {{"op", "wait"}, {"id", id}});
    EXPECT_EQ(got, json({{"state", "taken"}, {"photos", c.want}}));
    // Taken once: a second wait finds nothing, unless it asks again after
    // the answer was lost on the way.
    EXPECT_EQ(op("app", {{"op", "wait"}, {"id", id}}), json({{"state", "gone"}}));
    EXPECT_EQ(op("app", {{"op", "wait"}, {"id", id}, {"again", true}}), got);
  }
}

// One bad picture refuses the whole answer: in the gif case the good PNG sent before it is not
// kept either.
TEST_F(Photos, BadAnswersAreRefusedAndTheRequestWaitsOn) {
  seenAgo(0);
  std::string id = ask("app");
  struct Case {
    const char* name;
    json photos;
    std::string error;
  } cases[] = {
      {"nine pictures", pics(std::vector<std::string>(9, kPNG)), "too many pictures"},
      {"a gif", pics({kPNG, kGIF}), "not a picture"},
      {"no picture", json::array(), "no picture"},
      {"not base64", pics({"***"}), "a picture could not be read"},
  };
  // All rounds answer the same request, so each also shows that the refusal before it used nothing
  // up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = answer(id, c.photos);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(hubError(w), c.error);
    ASSERT_EQ(outbox().size(), 1u);
    EXPECT_EQ(waitNow("app", id)["state"], "waiting");
  }
  // Declined: the pictures are not looked at.
  auto w = answer(id, json::array({"junk", 12}), true);
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(op("app", {{"op", "wait"}, {"id", id}}), json({{"state", "declined"}}));
  // The request is over: a good answer is 404, a bad one still 400.
  EXPECT_EQ(answer(id, pics({kPNG})).status, 404);
  EXPECT_EQ(hubError(answer(id, pics({kPNG}))), "the computer no longer asks for this picture");
  // The 400 shows that pictures are checked before the request is looked up.
  EXPECT_EQ(answer(id, pics({kGIF})).status, 400);
  EXPECT_EQ(call("POST", "/hub/photo", "{").status, 400);
}

TEST_F(Photos, ASecondAskReplacesTheFirstAndFourOthersFillTheTable) {
  seenAgo(0);
  std::string first = ask("app");
  // The thread may reach camWait before or after the second ask. Either way it must report "gone":
  // woken if it was already waiting, or finding its id replaced.
  auto waiter = std::async(std::launch::async, [&] { return camWait({}, "app", first, 25s).state; });
  // The first's waiter is released by the second ask, however the two meet.
  std::string second = ask("app");
  EXPECT_EQ(waiter.get(), "gone");
  auto items = outbox();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], second);

  // Another app's wait on it answers gone and leaves it alone.
  EXPECT_EQ(waitNow("other", second)["state"], "gone");
  EXPECT_EQ(outbox().size(), 1u);
  // A cancel counts only from the app that asked; from another one it is ignored without an error.
  camCancel("other", second);
  EXPECT_EQ(outbox().size(), 1u);

  ask("b");
  ask("c");
  auto fifth = camAsk("d", "D", "", false);
  // "app", "b" and "c" wait, so "d" becomes the fourth. "e" would then have four others ahead of
  // it and is refused.
  ASSERT_TRUE(fifth.has_value());  // three others wait
  auto sixth = camAsk("e", "E", "", false);
  ASSERT_FALSE(sixth.has_value());
  EXPECT_EQ(sixth.error().message(), "too many pictures are already waiting for the phone");
  // An asker replaces its own ask even with the table full of others..
  auto again = camAsk("d", "D", "", false);
  // The asker's own request is not counted: "d" still sees three others.
  EXPECT_TRUE(again.has_value());

  EXPECT_EQ(op("app", {{"op", "cancel"}, {"id", second}}), json({{"ok", true}}));
  // "b", "c" and "d" remain.
  EXPECT_EQ(outbox().size(), 3u);
  EXPECT_EQ(op("app", {{"op", "wait"}, {"id", second}}), json({{"state", "gone"}}));
}

// The key makes an ask repeatable when its reply was lost. It belongs to the asker, so the same
// key from another app makes a new request.
TEST_F(Photos, AnAskSentAgainWithItsKeyGivesTheRequestItMade) {
  seenAgo(0);
  auto keyed = [&](const std::string& app, const std::string& key) {
    return op(app, {{"op", "ask"}, {"multiple", true}, {"key", key}}).value("id", "");
  };
  std::string first = keyed("", "k1");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(keyed("", "k1"), first);
  ASSERT_EQ(answer(first, pics({kPNG})).status, 200);
  // Answered before the ask came again: what the phone sent is still to be had.
  EXPECT_EQ(keyed("", "k1"), first);
  // The repeated ask has not thrown away the picture that had already arrived.
  EXPECT_EQ(waitNow("", first), json({{"state", "taken"}, {"photos", {dataURL("image/png", kPNG)}}}));
  EXPECT_NE(keyed("app", "k1"), first);
  std::string other = keyed("", "k2");
  EXPECT_NE(other, first);
  camCancel("", other);
  // A cancelled request is forgotten along with its key, so the same key now starts a new one.
  EXPECT_NE(keyed("", "k2"), other);
}

// Paired needs only the file to exist, even with unreadable text; open needs a time in it that is
// recent enough.
TEST_F(Photos, ProbeJudgesTheLatestLook) {
  struct Case {
    const char* name;
    std::optional<std::string> seen;  // the file's text; none for no file
    bool paired, open;
  } cases[] = {
      {"no look yet", std::nullopt, false, false},
      {"zero", "0", true, false},
      {"text", "soon", true, false},
      {"39 seconds ago", std::to_string(phonetest::kT0 - 39'000), true, true},
      {"41 seconds ago", std::to_string(phonetest::kT0 - 41'000), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file of the round before would otherwise stand in for "no look yet".
    std::filesystem::remove(core::DataDir() + "/phone-seen");
    if (c.seen) writeSeen(*c.seen);
    PhoneState s = phoneState();
    EXPECT_EQ(s.paired, c.paired);
    EXPECT_EQ(s.open, c.open);
    EXPECT_EQ(op("x", {{"op", "probe"}}), json({{"paired", c.paired}, {"open", c.open}}));
  }
  auto unknown = phonePhotoOp({}, "x", "X", {{"op", "snap"}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown op");
}

// A waiting request and an answered one have separate limits: five minutes for the first, six for
// the second.
TEST_F(Photos, ExpiriesFollowTheClock) {
  seenAgo(0);
  std::string waiting = ask("a");
  std::string answered = ask("b");
  ASSERT_EQ(answer(answered, pics({kPNG})).status, 200);

  advance(5 * 60'000);
  EXPECT_EQ(outbox().size(), 1u);  // exactly 5 minutes: not yet
  advance(1);
  EXPECT_TRUE(outbox().empty());   // the look's sweep took it
  EXPECT_EQ(waitNow("a", waiting)["state"], "gone");
  // At 300,001 ms the waiting request is gone, but the answered one is still within its six
  // minutes.
  EXPECT_EQ(waitNow("b", answered)["state"], "taken");

  // The last look is over five minutes old here, and the ask still succeeds: asking needs a paired
  // phone, not an open one.
  std::string late = ask("c");
  ASSERT_EQ(answer(late, pics({kPNG})).status, 200);
  advance(6 * 60'000 + 1);
  // Answered requests are not listed, yet listing is what sweeps them out.
  outbox();  // a sweep past 6 minutes
  EXPECT_EQ(waitNow("c", late)["state"], "gone");
}

// Calls the desk's handler directly, without the hub or its token. Results come wrapped as ok with
// a value, or ok false with an error.
TEST_F(Photos, TheDeskOpReadsItsBody) {
  seenAgo(0);
  base::Request r;
  r.method = "POST";
  r.body = R"({"op":"ask","multiple":true})";
  auto w = phonePhotoAPI(r);
  EXPECT_EQ(w.status, 200);
  json v = bodyOf(w);
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["value"]["id"].get<std::string>().size(), 18u);
  EXPECT_EQ(outbox().at(0)["multiple"], true);
  // 10,001 blanks are no valid JSON either, so the error shows that size is judged before content.
  r.body = std::string(10'001, ' ');
  w = phonePhotoAPI(r);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(bodyOf(w), json({{"ok", false}, {"error", "request too large"}}));
  r.body = R"({"op":"nope"})";
  EXPECT_EQ(bodyOf(phonePhotoAPI(r)), json({{"ok", false}, {"error", "unknown op"}}));
}

}  // namespace
}  // namespace tessary::phone
